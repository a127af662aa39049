// The subset of BER that LDAP uses (RFC 4511 section 5.1): one-octet tags, definite lengths only,
// primitive strings. The writer builds requests; the reader takes a directory's answers apart with a
// limit on every length and on how deeply elements nest, and never reads past what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace discovery::ber {

// Universal tags LDAP uses; application and context tags are built by the LDAP layer.
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kEnumerated = 0x0a;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kConstructed = 0x20;

// How deeply elements may nest in one message. An LDAP answer needs six levels (message, operation,
// attribute list, attribute, value set, value); controls a few more.
inline constexpr int kMaxDepth = 10;

class Writer {
 public:
  void Integer(std::int64_t v, std::uint8_t tag = kInteger);
  void Boolean(bool v, std::uint8_t tag = kBoolean);
  void Octets(std::string_view v, std::uint8_t tag = kOctetString);
  // A constructed element: everything written until the matching End is its content.
  void Begin(std::uint8_t tag);
  void End();
  // The encoding; every Begin must have been ended.
  std::string Take();

 private:
  std::string out_;
  std::vector<std::size_t> open_;  // where each open element's content starts
};

// The length octets for `n` (short form below 128, else the shortest long form).
std::string EncodeLength(std::size_t n);

enum class HeaderStatus { kOk, kNeedMore, kBad };

// The tag and length at the front of `in`, whose content is `length` octets after `header_size`.
struct Header {
  std::uint8_t tag = 0;
  std::size_t header_size = 0;
  std::size_t length = 0;
};

// Reads one element's header. kNeedMore: `in` ends inside it. kBad: `why` says what is refused
// (a tag number of the long form, the indefinite length, a length of more than four octets).
HeaderStatus ReadHeader(std::string_view in, Header& h, std::string& why);

// Walks every element of `in` (a sequence of whole elements) and of the constructed ones inside,
// `depth` levels already taken: false with `why` when an element is refused, runs past its
// container, or nests deeper than kMaxDepth.
bool CheckStructure(std::string_view in, std::string& why, int depth = 0);

// A cursor over the elements of one container. The first failure is sticky: later calls fail too,
// and error() says what went wrong first.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view in, int depth = 0) : in_(in), depth_(depth) {}

  bool AtEnd() const { return ok_ && in_.empty(); }
  bool ok() const { return ok_; }
  const std::string& error() const { return why_; }

  // The tag of the next element, without taking it; false at the end or after a failure.
  bool PeekTag(std::uint8_t& tag);
  // The next element, which must carry `tag`: its content.
  bool Element(std::uint8_t tag, std::string_view& content);
  // The next constructed element carrying `tag`: a reader over its content, one level deeper.
  bool Enter(std::uint8_t tag, Reader& inner);
  // An INTEGER or ENUMERATED of at most four octets, as the protocol's values are.
  bool Integer(std::uint8_t tag, std::int64_t& v);
  bool Boolean(std::uint8_t tag, bool& v);
  // Takes the next element whatever it is.
  bool Skip();
  // Marks the reader failed (for checks made by the caller).
  bool Fail(std::string why);

 private:
  bool Next(std::uint8_t& tag, std::string_view& content);

  std::string_view in_;
  int depth_ = 0;
  bool ok_ = true;
  std::string why_;
};

}  // namespace discovery::ber
