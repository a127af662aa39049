// ZooKeeper's record serialisation (jute): big-endian integers, length-prefixed byte buffers and
// texts (length -1 for a null buffer), one-byte booleans, count-prefixed vectors; and the records the
// client exchanges with a server. Every client packet travels as a 4-byte length and the record bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::jute {

class Writer {
 public:
  void Int(std::int32_t v);
  void Long(std::int64_t v);
  void Bool(bool v) { out_.push_back(v ? '\1' : '\0'); }
  void Buffer(std::optional<std::string_view> b);  // nullopt: the null buffer
  void String(std::string_view s) { Buffer(s); }
  void Strings(const std::vector<std::string>& v);
  // The bytes written so far, behind the 4-byte length that frames them on the wire.
  std::string Framed() const;
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads a record; a read past the end leaves zero values and sets failed(), so a decoder reads all
// its fields and checks once.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  explicit Reader(std::string&&) = delete;  // the reader only views its input
  std::int32_t Int();
  std::int64_t Long();
  bool Bool();
  std::string Buffer();  // the null buffer reads as empty
  std::string String() { return Buffer(); }
  bool failed() const { return failed_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  bool Take(std::size_t n);
  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Operation codes and the fixed request ids of the client's own packets.
enum class Op : std::int32_t {
  kCreate = 1,
  kDelete = 2,
  kExists = 3,
  kGetData = 4,
  kPing = 11,
  kCloseSession = -11,
  kAuth = 100,
  kSetWatches = 101,
};
inline constexpr std::int32_t kNotificationXid = -1;
inline constexpr std::int32_t kPingXid = -2;
inline constexpr std::int32_t kAuthXid = -4;
inline constexpr std::int32_t kSetWatchesXid = -8;

struct ConnectRequest {
  std::int32_t protocol_version = 0;
  std::int64_t last_zxid_seen = 0;
  std::int32_t timeout_ms = 0;
  std::int64_t session_id = 0;
  std::string passwd;  // 16 bytes; zeros for a new session
  bool read_only = false;
  std::string Framed() const;
};

struct ConnectResponse {
  std::int32_t protocol_version = 0;
  std::int32_t timeout_ms = 0;  // 0 or less: the session has expired
  std::int64_t session_id = 0;
  std::string passwd;
  // False when `payload` (the frame without its length) is cut short.
  bool Decode(std::string_view payload);
};

struct ReplyHeader {
  std::int32_t xid = 0;
  std::int64_t zxid = 0;
  std::int32_t err = 0;
};

struct Stat {
  std::int64_t czxid = 0, mzxid = 0, ctime = 0, mtime = 0;
  std::int32_t version = 0, cversion = 0, aversion = 0;
  std::int64_t ephemeral_owner = 0;
  std::int32_t data_length = 0, num_children = 0;
  std::int64_t pzxid = 0;
  void Read(Reader& r);
};

struct Id {
  std::string scheme, id;
};
struct ACL {
  std::int32_t perms = 0;
  Id id;
};

struct WatcherEvent {
  std::int32_t type = 0;
  std::int32_t state = 0;
  std::string path;
  void Read(Reader& r);
};

// A request's frame: length, xid, op, then the body.
std::string RequestFrame(std::int32_t xid, Op op, const Writer& body);

void WriteCreate(Writer& w, std::string_view path, std::string_view data, const std::vector<ACL>& acl, std::int32_t flags);
void WritePathWatch(Writer& w, std::string_view path, bool watch);  // exists and getData
void WriteAuth(Writer& w, std::string_view scheme, std::string_view auth);
void WriteSetWatches(Writer& w, std::int64_t relative_zxid, const std::vector<std::string>& data_watches);

}  // namespace zk::jute
