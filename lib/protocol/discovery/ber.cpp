/*
 * Encodes integers, booleans and octet strings as BER elements and takes received elements apart
 * without copying their content. The writer appends to one string and can fill in a constructed
 * element's length only once its content is complete, so elements are ended innermost first. On
 * the reading side ReadHeader decodes one tag and length; CheckStructure applies it to a whole
 * tree, while a Reader applies it to one container at a time. The views and inner readers handed
 * out point into the caller's input, which must outlive them.
 */
#include "discovery/ber.hpp"

#include <cassert>

namespace discovery::ber {

std::string EncodeLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string octets;
  // Octets go in front, so the highest ends up first: 300 (0x12c) gives 01 2c, and the result is
  // 82 01 2c.
  for (std::size_t v = n; v != 0; v >>= 8) octets.insert(octets.begin(), static_cast<char>(v & 0xff));
  return static_cast<char>(0x80 | octets.size()) + octets;
}

void Writer::Integer(std::int64_t v, std::uint8_t tag) {
  // Two's complement, shortest form: drop leading octets that only repeat the sign.
  std::string octets;
  for (int i = 7; i >= 0; --i) octets.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
  std::size_t skip = 0;
  // The last octet is never dropped, so 0 is still written as one 00 octet.
  while (skip + 1 < octets.size()) {
    auto b = static_cast<std::uint8_t>(octets[skip]);
    auto next = static_cast<std::uint8_t>(octets[skip + 1]);
    // An octet may go only while the next one carries the same sign bit: 127 shrinks to 7f, but
    // 128 stays 00 80, since 80 alone would read back as -128.
    if ((b == 0x00 && (next & 0x80) == 0) || (b == 0xff && (next & 0x80) != 0)) ++skip;
    else break;
  }
  Octets(std::string_view(octets).substr(skip), tag);
}

// The explicit length 1 matters: taken as a C string, "\x00" would be empty and false would lose
// its content octet.
void Writer::Boolean(bool v, std::uint8_t tag) { Octets(std::string_view(v ? "\xff" : "\x00", 1), tag); }

void Writer::Octets(std::string_view v, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  out_ += EncodeLength(v.size());
  out_ += v;
}

void Writer::Begin(std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag | kConstructed));
  open_.push_back(out_.size());
}

void Writer::End() {
  assert(!open_.empty());
  std::size_t start = open_.back();
  open_.pop_back();
  // The insertion shifts only what follows start. Elements still open began earlier, so their
  // saved positions stay right, and their own lengths will count these octets too.
  out_.insert(start, EncodeLength(out_.size() - start));
}

std::string Writer::Take() {
  assert(open_.empty());
  return std::move(out_);
}

HeaderStatus ReadHeader(std::string_view in, Header& h, std::string& why) {
  if (in.empty()) return HeaderStatus::kNeedMore;
  auto tag = static_cast<std::uint8_t>(in[0]);
  if ((tag & 0x1f) == 0x1f) {
    why = "tag of the long form";
    return HeaderStatus::kBad;
  }
  if (in.size() < 2) return HeaderStatus::kNeedMore;
  auto first = static_cast<std::uint8_t>(in[1]);
  h.tag = tag;
  if (first < 0x80) {
    h.header_size = 2;
    h.length = first;
    return HeaderStatus::kOk;
  }
  std::size_t count = first & 0x7f;
  if (count == 0) {
    why = "indefinite length";
    return HeaderStatus::kBad;
  }
  // Four octets hold at most 0xffffffff, so the shift below cannot overflow. Longer forms than
  // necessary are accepted: 81 05 reads as 5.
  if (count > 4) {  // also 0xff, reserved
    why = "length of " + std::to_string(count) + " octets";
    return HeaderStatus::kBad;
  }
  if (in.size() < 2 + count) return HeaderStatus::kNeedMore;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(in[2 + i]);
  h.header_size = 2 + count;
  h.length = length;
  return HeaderStatus::kOk;
}

bool CheckStructure(std::string_view in, std::string& why, int depth) {
  // Tested on entry: the outermost elements are at depth 0, and a constructed element met at depth
  // 9 is refused even when it is empty.
  if (depth >= kMaxDepth) {
    why = "elements nested more than " + std::to_string(kMaxDepth) + " deep";
    return false;
  }
  while (!in.empty()) {
    Header h;
    HeaderStatus st = ReadHeader(in, h, why);
    if (st == HeaderStatus::kNeedMore) why = "element cut short";
    if (st != HeaderStatus::kOk) return false;
    // kOk means the whole header was present, so the subtraction cannot wrap, whereas adding the
    // two lengths might where size_t is 32 bits.
    if (h.length > in.size() - h.header_size) {
      why = "element runs past its container";
      return false;
    }
    std::string_view content = in.substr(h.header_size, h.length);
    if ((h.tag & kConstructed) != 0 && !CheckStructure(content, why, depth + 1)) return false;
    in.remove_prefix(h.header_size + h.length);
  }
  return true;
}

bool Reader::Fail(std::string why) {
  if (ok_) {
    ok_ = false;
    why_ = std::move(why);
  }
  return false;
}

bool Reader::Next(std::uint8_t& tag, std::string_view& content) {
  if (!ok_) return false;
  if (in_.empty()) return Fail("element missing");
  Header h;
  std::string why;
  HeaderStatus st = ReadHeader(in_, h, why);
  if (st == HeaderStatus::kNeedMore) return Fail("element cut short");
  if (st == HeaderStatus::kBad) return Fail(why);
  if (h.length > in_.size() - h.header_size) return Fail("element runs past its container");
  tag = h.tag;
  content = in_.substr(h.header_size, h.length);
  in_.remove_prefix(h.header_size + h.length);
  return true;
}

bool Reader::PeekTag(std::uint8_t& tag) {
  if (!ok_ || in_.empty()) return false;
  tag = static_cast<std::uint8_t>(in_[0]);
  return true;
}

bool Reader::Element(std::uint8_t tag, std::string_view& content) {
  std::uint8_t got = 0;
  if (!Next(got, content)) return false;
  // The element is already consumed here and the failure sticks, so a caller cannot try another
  // tag; PeekTag is the way to test for an optional element.
  if (got != tag) return Fail("unexpected tag 0x" + std::string(1, "0123456789abcdef"[got >> 4]) +
                              std::string(1, "0123456789abcdef"[got & 0xf]));
  return true;
}

// This reader moves past the whole element at once. A later failure in inner does not reach it, so
// the caller must check inner as well.
bool Reader::Enter(std::uint8_t tag, Reader& inner) {
  std::string_view content;
  if ((tag & kConstructed) == 0) return Fail("a primitive element cannot be entered");
  if (!Element(tag, content)) return false;
  if (depth_ + 1 >= kMaxDepth) return Fail("elements nested more than " + std::to_string(kMaxDepth) + " deep");
  inner = Reader(content, depth_ + 1);
  return true;
}

bool Reader::Integer(std::uint8_t tag, std::int64_t& v) {
  std::string_view content;
  if (!Element(tag, content)) return false;
  if (content.empty() || content.size() > 4) return Fail("integer of " + std::to_string(content.size()) + " octets");
  // Only the first octet carries the sign: ff 7f gives -1 * 256 + 127 = -129.
  std::int64_t value = static_cast<std::int8_t>(content[0]);  // sign-extended
  for (std::size_t i = 1; i < content.size(); ++i) value = value * 256 + static_cast<std::uint8_t>(content[i]);
  v = value;
  return true;
}

bool Reader::Boolean(std::uint8_t tag, bool& v) {
  std::string_view content;
  if (!Element(tag, content)) return false;
  if (content.size() != 1) return Fail("boolean of " + std::to_string(content.size()) + " octets");
  // Any nonzero octet counts as true, not just the ff that Writer produces.
  v = content[0] != 0;
  return true;
}

bool Reader::Skip() {
  std::uint8_t tag = 0;
  std::string_view content;
  return Next(tag, content);
}

}  // namespace discovery::ber
