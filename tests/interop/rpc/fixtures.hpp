// The values the Go peer (tests/interop/go/rpcpeer/fixtures.go) expects and answers: kept field for
// field identical on both sides.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "agentrpc/agent_config.hpp"
#include "agentrpc/health_records.hpp"
#include "agentrpc/relay_records.hpp"
#include "agentrpc/rpcresp.hpp"
#include "agentrpc/scanner_records.hpp"

namespace fixtures {

using namespace agentrpc;
template <class T>
using lim = std::numeric_limits<T>;

// Copies the characters as raw bytes, without a terminator.
inline base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

inline RPCResp FullResp() {
  // The message holds HTML characters and a two-byte UTF-8 letter, so escaping or re-encoding on
  // the way would show. The underlying error stays null.
  return RPCResp{true, "ErrInternalError", nullptr, "boom <&> \xc3\xbc", 503, B(R"({"a":1})")};
}
// The largest Go int, and bytes that are not text: a zero byte and 255 must both survive.
inline RPCResp OkResp() { return RPCResp{false, "", nullptr, "", lim<base::GoInt>::max(), base::Bytes{0, 1, 2, 255}}; }

// Each unsigned field at its width's maximum shows a truncation at once: the 64-bit one prints as
// 18446744073709551615, the 32-bit one as 4294967295.
inline Pyra2AgentJob Job() {
  return Pyra2AgentJob{lim<std::uint64_t>::max(), lim<std::uint32_t>::max(), 7, "/vol/prim \xc3\xbc",
                       Pyra2AgentPolicy{"gold", lim<std::uint16_t>::max(), "r1;r2"}, lim<std::uint8_t>::max(), "",
                       "1700000000"};
}

inline FileStatusRequestT FileStatus() {
  FileStatusRequestT f;
  f.FileId = "f1";
  f.FilePath = {"/a", "", "/b/c"};
  f.VolumeName = "vol";
  // One entry for each dynamic kind, including null and an array inside an object, so the decoder
  // has to rebuild nested values and not only flat ones.
  f.Metadata = {{"s", std::string("x")},
                {"n", 1.5},
                {"b", true},
                {"nil", nullptr},
                {"nested", base::Any::Object{{"k", base::Any::Array{std::string("a"), 2.0}}}}};
  // The smallest 64-bit integer, then an all-zero element that must still count as the second one.
  f.ChunkInfos = {ChunkInfoArr{"c1", lim<std::int64_t>::min(), "h"}, ChunkInfoArr{}};
  return f;
}

inline ScanRunConfig Scan() {
  ScanRunConfig s;
  s.ScannerRunID = 5;
  s.IsIncremental = true;
  // The key "v2" has an empty record, so the key itself must survive although its value carries
  // nothing.
  s.LastScannedVolumes = {{"v1", VolumeScanInfo{"id1", "a1", "done", "vol1"}}, {"v2", VolumeScanInfo{}}};
  s.ToCheckMedia = true;
  s.MediaVolPath = "/m";
  return s;
}

// The maximum, a negative number and zero cover the sign handling and the omitted zero field in
// one reply.
inline GetPendingTaskResp Pending() { return GetPendingTaskResp{lim<std::int64_t>::max(), -1, 0}; }

inline AgtOstraInfo Config() {
  AgtOstraInfo c;
  // The smallest 64-bit version; the log test in the wrappers expects it printed in full.
  c.Agi = AgtGlobalInfo{lim<std::int64_t>::min(), "cn=g", "false"};
  c.Asi.Version = 3;
  c.Asi.Fdn = "cn=s";
  c.Asi.Id = "id-1";
  c.Asi.GatewayServers = {"gw1:443", "gw2"};
  c.Asi.DataServers = {"ds1"};
  c.Asi.AgentsIsEnabled = "true";
  c.Asi.AgtPort = "8000";
  c.Asi.RcAgtPort = "8001";
  c.Asi.ScanPort = "8002";
  c.Asi.Throttleenabled = "yes";
  c.Asi.Throttleduration = 60;
  c.Asi.Throttlefilelimit = lim<std::int64_t>::max();
  c.Asi.IsOfflineModeActive = "no";
  c.Asi.LogLvl = "debug";
  return c;
}

}  // namespace fixtures
