/*
 * Encodes and decodes ZooKeeper's binary records: big-endian integers, with strings, buffers and
 * lists preceded by a length or count. Writer appends to a string, and the request helpers build
 * bodies that RequestFrame wraps with a length, an xid and an operation. Reader consumes its input
 * in order and remembers a failure, so decoders read all their fields and check failed() once at
 * the end.
 */
#include "zk/jute.hpp"

namespace zk::jute {

void Writer::Int(std::int32_t v) {
  // The unsigned copy makes the shifts well defined for negative values. 2181 is 0x885 and is
  // written as 00 00 08 85.
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((u >> shift) & 0xff));
}

void Writer::Long(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((u >> shift) & 0xff));
}

void Writer::Buffer(std::optional<std::string_view> b) {
  if (!b) {
    // A length of -1 marks an absent buffer, distinct from the 0 written for an empty one.
    Int(-1);
    return;
  }
  Int(static_cast<std::int32_t>(b->size()));
  out_.append(*b);
}

void Writer::Strings(const std::vector<std::string>& v) {
  Int(static_cast<std::int32_t>(v.size()));
  for (const auto& s : v) String(s);
}

std::string Writer::Framed() const {
  Writer w;
  // The length does not count its own four bytes: 10 bytes of content make a 14-byte result.
  w.Int(static_cast<std::int32_t>(out_.size()));
  return w.out_ + out_;
}

bool Reader::Take(std::size_t n) {
  // Once set, failed_ makes all later reads fail too. pos_ never passes the end, so the
  // subtraction cannot wrap.
  if (failed_ || in_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

std::int32_t Reader::Int() {
  if (!Take(4)) return 0;
  std::uint32_t u = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and overwrite
  // the higher bits.
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(in_[pos_++]);
  return static_cast<std::int32_t>(u);
}

std::int64_t Reader::Long() {
  if (!Take(8)) return 0;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(in_[pos_++]);
  return static_cast<std::int64_t>(u);
}

bool Reader::Bool() {
  if (!Take(1)) return false;
  return in_[pos_++] != 0;
}

std::string Reader::Buffer() {
  std::int32_t n = Int();
  // Absent and empty buffers both come back as an empty string without counting as a failure.
  if (n <= 0) return {};
  if (!Take(static_cast<std::size_t>(n))) return {};
  std::string s(in_.substr(pos_, static_cast<std::size_t>(n)));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

std::string ConnectRequest::Framed() const {
  // The handshake comes before any numbered request, so it is framed without an xid or operation.
  Writer w;
  w.Int(protocol_version);
  w.Long(last_zxid_seen);
  w.Int(timeout_ms);
  w.Long(session_id);
  w.Buffer(passwd);
  w.Bool(read_only);
  return w.Framed();
}

bool ConnectResponse::Decode(std::string_view payload) {
  Reader r(payload);
  protocol_version = r.Int();
  timeout_ms = r.Int();
  session_id = r.Long();
  passwd = r.Buffer();
  // Servers add a read-only flag that older ones leave out; it is not needed here.
  return !r.failed();
}

void Stat::Read(Reader& r) {
  czxid = r.Long();
  mzxid = r.Long();
  ctime = r.Long();
  mtime = r.Long();
  version = r.Int();
  cversion = r.Int();
  aversion = r.Int();
  ephemeral_owner = r.Long();
  data_length = r.Int();
  num_children = r.Int();
  pzxid = r.Long();
}

void WatcherEvent::Read(Reader& r) {
  type = r.Int();
  state = r.Int();
  path = r.String();
}

std::string RequestFrame(std::int32_t xid, Op op, const Writer& body) {
  Writer w;
  w.Int(xid);
  w.Int(static_cast<std::int32_t>(op));
  Writer framed;
  // Counts the 8 header bytes plus the body; a ping with no body has length 8 and takes 12 bytes
  // in all.
  framed.Int(static_cast<std::int32_t>(w.bytes().size() + body.bytes().size()));
  return framed.bytes() + w.bytes() + body.bytes();
}

void WriteCreate(Writer& w, std::string_view path, std::string_view data, const std::vector<ACL>& acl,
                 std::int32_t flags) {
  w.String(path);
  w.Buffer(data);
  w.Int(static_cast<std::int32_t>(acl.size()));
  for (const auto& a : acl) {
    w.Int(a.perms);
    w.String(a.id.scheme);
    w.String(a.id.id);
  }
  w.Int(flags);
}

void WritePathWatch(Writer& w, std::string_view path, bool watch) {
  w.String(path);
  w.Bool(watch);
}

void WriteAuth(Writer& w, std::string_view scheme, std::string_view auth) {
  w.Int(0);
  w.String(scheme);
  w.Buffer(auth);
}

void WriteSetWatches(Writer& w, std::int64_t relative_zxid, const std::vector<std::string>& data_watches) {
  w.Long(relative_zxid);
  w.Strings(data_watches);
  w.Strings({});  // exist watches: this client sets none
  w.Strings({});  // child watches: likewise
}

}  // namespace zk::jute
