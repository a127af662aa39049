// The tokenizer behind the lenient reading of cluster replies. It follows the peers' decoder byte for
// byte (including its line counting and error texts), because the cluster service's replies were
// only ever checked against that reader.
#include "manage/xml.hpp"

#include <charconv>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "manage/xml_names.hpp"

namespace manage::xml {
namespace {

constexpr std::string_view kXmlUrl = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsPrefix = "xmlns";

// Covers ASCII only. ReadName lets bytes from 0x80 up pass, and IsName judges the finished name as
// a whole.
bool IsNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-';
}

// The value of param="..." in a processing instruction's text, or empty.
std::string ProcInstParam(std::string_view param, std::string_view s) {
  // For param "version" and the text version='1.0' the key ends just before the quote, v is '1.0'
  // with its quotes, end is 4, and the three characters between are returned. An unquoted or
  // unterminated value counts as absent.
  std::string key = std::string(param) + "=";
  std::size_t at = s.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view v = s.substr(at + key.size());
  if (v.empty() || (v[0] != '\'' && v[0] != '"')) return {};
  std::size_t end = v.find(v[0], 1);
  if (end == std::string_view::npos) return {};
  return std::string(v.substr(1, end - 1));
}

// Double-quoted, for the few error texts that quote a value.
std::string Quoted(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += static_cast<char>(c);
  }
  return q + "\"";
}

}  // namespace

// End of input is a normal result between top-level tokens. MustGetc and NextToken turn it into a
// syntax error where more input was due.
const base::Error& Eof() {
  static const base::Error eof = base::NewTypedError("EOF", "*errors.errorString");
  return eof;
}

base::Error SyntaxError(int line, std::string msg) {
  return base::NewTypedError("XML syntax error on line " + std::to_string(line) + ": " + msg, "*xml.SyntaxError");
}

base::Error Decoder::Fail(std::string msg) {
  Reject(std::move(msg));  // always false: the recorded error is the answer
  return err_;
}

// Serves the readers that return bool, while Fail serves those that return the error itself. Both
// store into err_, which stops all later reading.
bool Decoder::Reject(std::string msg) {
  err_ = SyntaxError(line_, std::move(msg));
  return false;
}

// The error is sticky: once err_ is set no further byte is delivered, so a caller may check for
// failure a few steps late without reading past it.
bool Decoder::Getc(unsigned char& b) {
  if (err_) return false;
  if (pos_ >= in_.size()) {
    err_ = Eof();
    return false;
  }
  b = static_cast<unsigned char>(in_[pos_++]);
  if (b == '\n') ++line_;
  return true;
}

// For places where the input may not end. The plain end-of-input error left by Getc is replaced,
// so an outer caller cannot mistake a cut-off token for a regular end.
bool Decoder::MustGetc(unsigned char& b) {
  if (Getc(b)) return true;
  if (IsEof(err_)) return Reject("unexpected EOF");
  return false;
}

// Must follow a successful Getc of the same byte: it steps back one position and takes back the
// line count if that byte was a newline.
void Decoder::Ungetc(unsigned char b) {
  if (b == '\n') --line_;
  --pos_;
}

// Reports nothing when the input ends here; the error stays in err_ and the next MustGetc turns it
// into "unexpected EOF".
void Decoder::Space() {
  unsigned char b;
  while (Getc(b)) {
    if (b != ' ' && b != '\r' && b != '\n' && b != '\t') {
      Ungetc(b);
      return;
    }
  }
}

// Appends a run of name bytes to buf_ (any byte of a multi-byte sequence counts; the caller checks).
bool Decoder::ReadName() {
  unsigned char b;
  if (!MustGetc(b)) return false;
  // No name starts here. The byte is given back and err_ stays empty, which lets callers tell this
  // case from a recorded error and supply their own message.
  if (b < 0x80 && !IsNameByte(b)) {
    Ungetc(b);
    return false;
  }
  buf_ += static_cast<char>(b);
  for (;;) {
    if (!MustGetc(b)) return false;
    if (b < 0x80 && !IsNameByte(b)) {
      Ungetc(b);
      return true;
    }
    buf_ += static_cast<char>(b);
  }
}

bool Decoder::ReadPlainName(std::string& s) {
  // ReadName only appends, because Text uses it to collect an entity name behind text already in
  // buf_. The clearing therefore belongs here.
  buf_.clear();
  if (!ReadName()) return false;
  if (!IsName(buf_)) return Reject("invalid XML name: " + buf_);
  s = buf_;
  return true;
}

bool Decoder::ReadNsName(Name& n) {
  std::string s;
  if (!ReadPlainName(s)) return false;
  n = Name{};
  std::size_t colon = s.find(':');
  // Only a single colon with something on both sides splits the name: "a:b" gives space "a" and
  // local "b", while "a:b:c", ":a" and "a:" stay whole in local.
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos || colon == 0 ||
      colon + 1 == s.size()) {
    n.local = std::move(s);
  } else {
    n.space = s.substr(0, colon);
    n.local = s.substr(colon + 1);
  }
  return true;
}

// Character data up to "<" (quote < 0), up to the quote, or up to "]]>" (cdata), with entities
// replaced, unknown ones kept as written, and line ends normalised to "\n".
bool Decoder::Text(int quote, bool cdata, std::string& out) {
  // b0 and b1 are the last two bytes as read, before line ends are normalised. They serve to spot
  // "]]>" and "\r\n".
  unsigned char b0 = 0, b1 = 0;
  std::size_t trunc = 0;
  buf_.clear();
  for (;;) {
    unsigned char b;
    // Outside CDATA the end of input ends the text successfully and err_ keeps the end-of-input
    // error. The next read then reports it, or MustGetc does if a closing tag part was still due.
    if (!Getc(b)) {
      if (cdata) {
        if (IsEof(err_)) return Reject("unexpected EOF in CDATA section");
        return false;
      }
      break;
    }
    if (b0 == ']' && b1 == ']' && b == '>') {
      if (cdata) {
        // The two brackets were stored before the ">" revealed the end marker, so they are cut off
        // after the loop.
        trunc = 2;
        break;
      }
      return Reject("unescaped ]]> not in CDATA section");
    }
    if (b == '<' && !cdata) {
      if (quote >= 0) return Reject("unescaped < inside quoted string");
      // The "<" is left for the next token.
      Ungetc(b);
      break;
    }
    if (quote >= 0 && b == quote) break;
    if (b == '&' && !cdata) {
      // Marks where the reference starts in buf_. Its source text is collected there first, so an
      // unknown one such as "&foo;" needs no further work to be kept as written.
      const std::size_t before = buf_.size();
      buf_ += '&';
      std::string text;
      bool have_text = false;
      if (!MustGetc(b)) return false;
      if (b == '#') {
        buf_ += '#';
        if (!MustGetc(b)) return false;
        int base = 10;
        if (b == 'x') {
          base = 16;
          buf_ += 'x';
          if (!MustGetc(b)) return false;
        }
        const std::size_t start = buf_.size();
        while ((b >= '0' && b <= '9') || (base == 16 && ((b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')))) {
          buf_ += static_cast<char>(b);
          if (!MustGetc(b)) return false;
        }
        if (b != ';') {
          Ungetc(b);
        } else {
          const char* first = buf_.data() + start;
          const char* last = buf_.data() + buf_.size();
          unsigned long long n = 0;
          auto [p, ec] = std::from_chars(first, last, n, base);
          // "&#65;" and "&#x41;" both parse to 65 and give "A". No digits, a number too large for
          // n or one above 0x10FFFF leave have_text false, so the reference stays as text.
          if (first != last && ec == std::errc() && p == last && n <= 0x10FFFF) {
            base::AppendRune(text, static_cast<char32_t>(n));
            have_text = true;
          }
          buf_ += ';';  // may move the buffer: the digits are read above
        }
      } else {
        Ungetc(b);
        // A byte that cannot start a name is no error here: for "& " the "&" stays and the space
        // is read again as ordinary text. Only a recorded error stops the reading.
        if (!ReadName() && err_) return false;
        if (!MustGetc(b)) return false;
        if (b != ';') {
          Ungetc(b);
        } else {
          std::string_view name(buf_.data() + before + 1, buf_.size() - before - 1);
          if (IsName(name)) {
            static const std::map<std::string_view, std::string_view> kEntities = {
                {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
            if (auto it = kEntities.find(name); it != kEntities.end()) {
              text = it->second;
              have_text = true;
            }
          }
          buf_ += ';';
        }
      }
      if (have_text) buf_.replace(before, std::string::npos, text);
      // Unknown or malformed: left in the text as written.
      b0 = b1 = 0;
      // Clearing b0 and b1 keeps bytes before the reference from combining with those after it, so
      // "]]&gt;" is not taken for the forbidden "]]>".
      continue;
    }
    // A "\r" is stored as "\n" at once and a "\n" right behind it is dropped, so "a\r\nb" and
    // "a\rb" both become "a\nb".
    if (b == '\r') buf_ += '\n';
    else if (!(b1 == '\r' && b == '\n')) buf_ += static_cast<char>(b);
    b0 = b1;
    b1 = b;
  }
  buf_.resize(buf_.size() - trunc);

  // The check runs after references are replaced, so a character reference to a code outside the
  // permitted range is refused just like the raw character.
  std::string_view rest = buf_;
  while (!rest.empty()) {
    auto [c, len] = base::DecodeRune(rest);
    // The length tells a broken byte from a genuine U+FFFD, which decodes to the same value but
    // takes three bytes.
    if (c == base::kRuneError && len == 1) return Reject("invalid UTF-8");
    rest.remove_prefix(static_cast<std::size_t>(len));
    if (!InCharacterRange(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return Reject(std::string("illegal character code ") + code);
    }
  }
  out = buf_;
  return true;
}

bool Decoder::AttrValue(std::string& out) {
  unsigned char b;
  if (!MustGetc(b)) return false;
  if (b == '"' || b == '\'') return Text(b, false, out);
  // Unquoted: a run of letters, digits, "_", ":" and "-".
  Ungetc(b);
  out.clear();
  for (;;) {
    // References are not replaced here. Any other byte ends the value and is given back, so in <a
    // b=c/> the value is "c" and the "/" still closes the element; the value may also be empty, as
    // in <a b=>.
    if (!MustGetc(b)) return false;
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == ':' ||
        b == '-') {
      out += static_cast<char>(b);
    } else {
      Ungetc(b);
      return true;
    }
  }
}

// Gives one token with prefixes unresolved and nesting unchecked; NextToken adds both.
base::Error Decoder::RawToken(Token& t) {
  if (err_) return err_;
  t = Token{};
  if (need_close_) {
    // The second half of a self-closing element, or the end tag that closed an inner element.
    need_close_ = false;
    t.kind = Token::kEnd;
    t.name = to_close_;
    return {};
  }
  unsigned char b;
  if (!Getc(b)) return err_;
  if (b != '<') {
    Ungetc(b);
    if (!Text(-1, false, t.data)) return err_;
    t.kind = Token::kCharData;
    return {};
  }
  if (!MustGetc(b)) return err_;
  switch (b) {
    case '/': {
      // A false result with err_ empty means that no name was found, so the message for this place
      // is set here. The other name reads in this method follow the same pattern.
      if (!ReadNsName(t.name)) return err_ ? err_ : Fail("expected element name after </");
      Space();
      if (!MustGetc(b)) return err_;
      if (b != '>') return Fail("invalid characters between </" + t.name.local + " and >");
      t.kind = Token::kEnd;
      return {};
    }
    case '?': {
      std::string target;
      if (!ReadPlainName(target)) return err_ ? err_ : Fail("expected target name after <?");
      Space();
      std::string data;
      unsigned char prev = 0;
      for (;;) {
        if (!MustGetc(b)) return err_;
        data += static_cast<char>(b);
        if (prev == '?' && b == '>') break;
        prev = b;
      }
      // Drops the closing "?>". The loop ends only after both bytes were stored, so the size is at
      // least 2.
      data.resize(data.size() - 2);
      // Only the XML declaration is checked. A missing version or encoding passes, and the
      // encoding is compared without regard to case.
      if (target == "xml") {
        std::string ver = ProcInstParam("version", data);
        if (!ver.empty() && ver != "1.0")
          return err_ = base::NewTypedError(
                     "xml: unsupported version " + Quoted(ver) + "; only version 1.0 is supported",
                     "*errors.errorString");
        std::string enc = ProcInstParam("encoding", data);
        if (!enc.empty() && !base::EqualFold(enc, "utf-8"))
          return err_ = base::NewTypedError(
                     "xml: encoding " + Quoted(enc) + " declared but Decoder.CharsetReader is nil",
                     "*errors.errorString");
      }
      t.kind = Token::kProcInst;
      t.name.local = std::move(target);
      t.data = std::move(data);
      return {};
    }
    case '!': {
      if (!MustGetc(b)) return err_;
      if (b == '-') {
        if (!MustGetc(b)) return err_;
        if (b != '-') return Fail("invalid sequence <!- not part of <!--");
        std::string data;
        unsigned char b0 = 0, b1 = 0;
        for (;;) {
          if (!MustGetc(b)) return err_;
          data += static_cast<char>(b);
          // Two hyphens inside a comment must be followed at once by ">", so <!-- a -- b --> is
          // refused.
          if (b0 == '-' && b1 == '-') {
            if (b != '>') return Fail("invalid sequence \"--\" not allowed in comments");
            break;
          }
          b0 = b1;
          b1 = b;
        }
        data.resize(data.size() - 3);
        t.kind = Token::kComment;
        t.data = std::move(data);
        return {};
      }
      if (b == '[') {
        for (char want : std::string_view("CDATA[")) {
          if (!MustGetc(b)) return err_;
          if (b != static_cast<unsigned char>(want)) return Fail("invalid <![ sequence");
        }
        if (!Text(-1, true, t.data)) return err_;
        t.kind = Token::kCharData;
        return {};
      }
      // A directive (<!DOCTYPE ...>): kept as text; quoted ">" and nested "<...>" do not end it,
      // and comments inside are replaced by one space.
      std::string data(1, static_cast<char>(b));
      unsigned char inquote = 0;
      int depth = 0;
      for (;;) {
        if (!MustGetc(b)) return err_;
        // Only a ">" outside quotes and nested brackets ends the directive, and it is not stored.
        if (inquote == 0 && b == '>' && depth == 0) break;
        for (bool again = true; again;) {
          again = false;
          data += static_cast<char>(b);
          if (b == inquote) {
            inquote = 0;
          } else if (inquote != 0) {
          } else if (b == '\'' || b == '"') {
            inquote = b;
          } else if (b == '>') {
            --depth;
          } else if (b == '<') {
            constexpr std::string_view kOpen = "!--";
            std::size_t i = 0;
            for (; i < kOpen.size(); ++i) {
              if (!MustGetc(b)) return err_;
              if (b != static_cast<unsigned char>(kOpen[i])) break;
            }
            if (i < kOpen.size()) {
              // The bytes that matched before the mismatch were consumed and must be put back into
              // the text. For a nested "<!ELEMENT", i is 1, so "!" is appended, depth rises and
              // "E" goes through the loop again.
              data.append(kOpen.substr(0, i));
              ++depth;
              again = true;  // handle b as a fresh byte
              continue;
            }
            data.pop_back();  // the "<" of the comment
            // The comment body is skipped without regard to quotes or brackets, so an apostrophe
            // or ">" in it cannot upset inquote or depth.
            unsigned char c0 = 0, c1 = 0;
            for (;;) {
              if (!MustGetc(b)) return err_;
              if (c0 == '-' && c1 == '-' && b == '>') break;
              c0 = c1;
              c1 = b;
            }
            data += ' ';
          }
        }
      }
      t.kind = Token::kDirective;
      t.data = std::move(data);
      return {};
    }
    default:
      break;
  }

  // A start tag.
  Ungetc(b);
  if (!ReadNsName(t.name)) return err_ ? err_ : Fail("expected element name after <");
  bool empty = false;
  for (;;) {
    // White space before an attribute is optional, so a="1"b="2" is read as two attributes.
    Space();
    if (!MustGetc(b)) return err_;
    if (b == '/') {
      empty = true;
      if (!MustGetc(b)) return err_;
      if (b != '>') return Fail("expected /> in element");
      break;
    }
    if (b == '>') break;
    Ungetc(b);
    Attr a;
    if (!ReadNsName(a.name)) return err_ ? err_ : Fail("expected attribute name in element");
    Space();
    if (!MustGetc(b)) return err_;
    if (b != '=') {
      Ungetc(b);
      a.value = a.name.local;  // a bare attribute name stands for itself
    } else {
      Space();
      if (!AttrValue(a.value)) return err_;
    }
    t.attrs.push_back(std::move(a));
  }
  // The end token is handed out by the next call, so <a/> looks to callers just like <a></a>.
  if (empty) {
    need_close_ = true;
    to_close_ = t.name;
  }
  t.kind = Token::kStart;
  return {};
}

// Replaces a prefix by its bound namespace; a prefix without a binding is kept as it stands. An
// unprefixed element takes the default namespace, held under the empty prefix, but an unprefixed
// attribute takes none.
void Decoder::Translate(Name& n, bool element) const {
  if (n.space == kXmlnsPrefix) return;
  if (n.space.empty() && !element) return;
  if (n.space == "xml") n.space = kXmlUrl;
  else if (n.space.empty() && n.local == kXmlnsPrefix) return;
  if (auto it = ns_.find(n.space); it != ns_.end()) n.space = it->second;
}

// Expects a translated end tag, because spaces are compared as namespaces. For <a><b></a> the
// first call turns the tag into the end of b and the next one closes a. For <a><b></c> both are
// closed, then the empty stack makes it an error.
bool Decoder::PopElement(Token& t) {
  if (stack_.empty() || stack_.back().is_ns) {
    if (!stack_.empty()) stack_.pop_back();
    return Reject("unexpected end element </" + t.name.local + ">");
  }
  Frame top = std::move(stack_.back());
  stack_.pop_back();
  if (top.name.local != t.name.local) {
    // Lenient: close the open element now and deliver this end tag again for the one below.
    need_close_ = true;
    to_close_ = t.name;
    t.name = top.name;
    return true;
  }
  if (top.name.space != t.name.space) {
    return Reject("element <" + top.name.local + "> in space " + top.name.space + " closed by </" +
                  t.name.local + "> in space " + t.name.space);
  }
  // Undoes the element's bindings in reverse order. If one element binds a prefix twice, the later
  // frame restores the first value and the earlier frame restores the outer one.
  while (!stack_.empty() && stack_.back().is_ns) {
    const Frame& f = stack_.back();
    if (f.had_binding) ns_[f.name.local] = f.name.space;
    else ns_.erase(f.name.local);
    stack_.pop_back();
  }
  return true;
}

base::Error Decoder::NextToken(Token& t) {
  if (base::Error e = RawToken(t)) {
    // The input may end only when no element is open. Fail also replaces the stored error, so
    // later calls repeat the syntax error.
    if (IsEof(e) && !stack_.empty()) return Fail("unexpected EOF");
    return e;
  }
  if (t.kind == Token::kStart) {
    // Bindings declared on the element apply to its own name and attributes.
    for (const Attr& a : t.attrs) {
      std::string prefix;
      if (a.name.space == kXmlnsPrefix) prefix = a.name.local;
      else if (!(a.name.space.empty() && a.name.local == kXmlnsPrefix)) continue;
      auto it = ns_.find(prefix);
      // The frame saves the former binding: local holds the prefix, space the old namespace, and
      // the flag tells "not bound" from "bound to an empty string".
      stack_.push_back(Frame{true, Name{it != ns_.end() ? it->second : "", prefix}, it != ns_.end()});
      ns_[prefix] = a.value;
    }
    Translate(t.name, true);
    for (Attr& a : t.attrs) Translate(a.name, false);
    // The element's frame goes above its binding frames, since PopElement expects the element on
    // top and then removes the bindings below it.
    stack_.push_back(Frame{false, t.name});
  } else if (t.kind == Token::kEnd) {
    Translate(t.name, true);
    if (!PopElement(t)) return err_;
  }
  return {};
}

// Call it after a start tag has been read; it consumes everything up to and including the matching
// end tag. Inner starts raise depth and their ends lower it, so only an end met at depth 0 belongs
// to the skipped element. Self-closing elements balance too, as they yield both tokens.
base::Error Decoder::Skip() {
  long depth = 0;
  Token t;
  for (;;) {
    if (base::Error e = NextToken(t)) return e;
    if (t.kind == Token::kStart) ++depth;
    else if (t.kind == Token::kEnd && depth-- == 0) return {};
  }
}

}  // namespace manage::xml
