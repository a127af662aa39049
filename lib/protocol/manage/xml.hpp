// A lenient XML tokenizer for the cluster service's replies, reading exactly as the peers' lenient
// decoder reads: an end tag that does not match the open element closes that element first (so
// missing end tags are invented where needed), unknown or malformed character entities stay as
// written, attribute values may stand without quotes (and a bare attribute name takes itself as
// value). Start and end tokens always come properly nested; errors carry the peers' texts
// ("XML syntax error on line 3: unexpected EOF"). The byte offset lets a caller cut raw inner XML.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace manage::xml {

struct Name {
  std::string space;  // the namespace URL once translated (or the prefix when it is unknown)
  std::string local;
  bool operator==(const Name&) const = default;
};

struct Attr {
  Name name;
  std::string value;
};

struct Token {
  enum Kind { kStart, kEnd, kCharData, kComment, kProcInst, kDirective };
  Kind kind = kCharData;
  Name name;                // kStart, kEnd; kProcInst: the target in name.local
  std::vector<Attr> attrs;  // kStart
  std::string data;         // kCharData (entities decoded), kComment, kProcInst, kDirective
};

// The end of the input between tokens ("EOF"); compare with IsEof.
const base::Error& Eof();
inline bool IsEof(const base::Error& e) { return e == Eof(); }

// "XML syntax error on line N: msg"
base::Error SyntaxError(int line, std::string msg);

class Decoder {
 public:
  explicit Decoder(std::string_view input) : in_(input) {}

  // The next token. After an error every later call returns the same error.
  base::Error NextToken(Token& t);
  // Consumes tokens up to the end of the element whose start was the last token read.
  base::Error Skip();

  // Bytes of input consumed so far; Input().substr(a, b - a) between two offsets is raw XML.
  std::size_t Offset() const { return pos_; }
  std::string_view Input() const { return in_; }

 private:
  struct Frame {
    bool is_ns;  // a namespace binding to undo, or an open element
    Name name;   // element: its name; binding: prefix in local, previous URL in space
    bool had_binding = false;
  };

  base::Error RawToken(Token& t);
  bool Getc(unsigned char& b);
  bool MustGetc(unsigned char& b);
  void Ungetc(unsigned char b);
  void Space();
  bool ReadName();
  bool ReadPlainName(std::string& s);
  bool ReadNsName(Name& n);
  bool Text(int quote, bool cdata, std::string& out);
  bool AttrValue(std::string& out);
  base::Error Fail(std::string msg);  // records a syntax error and returns it
  bool Reject(std::string msg);       // records a syntax error; false, for the bool-returning steps
  void Translate(Name& n, bool element) const;
  bool PopElement(Token& t);

  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
  base::Error err_;
  std::string buf_;
  bool need_close_ = false;
  Name to_close_;
  std::map<std::string, std::string> ns_;
  std::vector<Frame> stack_;
};

}  // namespace manage::xml
