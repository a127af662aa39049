// The directory client file as discovery reads it when OSTRA's address is already known: the
// server's name, context and tree picked out of loosely written lines, the dotted FDN built from
// them and turned into LDAP form. The input is the whole file; SplitFDN also gets it raw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"
#include "scratch_file.hpp"

namespace {

const testsupport::ScratchFile conf_file("fuzz_yrd_conf");

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty() || &p != &parts.front()) out.push_back(sep);
    out += p;
  }
  return out;
}

// The components are the FDN's own text between unescaped dots, in order, from past the leading
// dot: joined again they are a prefix of it.
void CheckSplit(std::string_view fdn) {
  auto parts = discovery::SplitFDN(fdn);
  if (parts.empty()) return;
  std::string joined = Join(parts, '.');
  if (fdn.size() < 1 + joined.size() || fdn.substr(1, joined.size()) != joined) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSplit(input);
  conf_file.Write(input);
  discovery::Places places;
  places.yrd_conf = conf_file.path();
  discovery::Grovex grovex(places);
  auto found = discovery::DiscoveryMyOSTRA("ostra.example:8443", grovex, nullptr, conf_file.path() + ".missing");
  if (!found.ok()) return 0;

  const std::string& fdn = grovex.ServerFDN;
  const std::string& host = grovex.ServerHostName;
  if (host.empty() || fdn.rfind(".CN=" + host + ".", 0) != 0) __builtin_trap();
  CheckSplit(fdn);
  auto parts = discovery::SplitFDN(fdn);
  // Escaped dots can hide every separator, leaving no components; otherwise the name comes first.
  if (!parts.empty() && parts.front().rfind("CN=", 0) != 0) __builtin_trap();
  const auto& record = **found;
  if (record.Fdn != Join(parts, ',') || record.ConfigServers != std::vector<std::string>{"ostra.example:8443"} ||
      !record.ServerName.empty()) {
    __builtin_trap();
  }
  auto name = grovex.GetHostName();
  if (!name.ok() || *name != host) __builtin_trap();
  return 0;
}
