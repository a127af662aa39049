// The LDAP messages as bytes: the requests against encodings worked out by hand from RFC 4511, and the
// reader against well-formed answers (including the four-octet lengths slapd writes) and a table of
// malformed ones.
#include <gtest/gtest.h>

#include <string>

#include "discovery/ber.hpp"
#include "discovery/discovery.hpp"
#include "discovery/ldap_proto.hpp"

namespace {

namespace ber = discovery::ber;
namespace ldap = discovery::ldap;

using namespace std::string_literals;

// One element, written independently of the writer under test (contents under 64 KiB).
std::string T(int tag, const std::string& content) {
  // Picks the length form by size: under 128 one octet, under 256 0x81 and one octet, otherwise
  // 0x82 and two. Content of 300 bytes gives 82 01 2c.
  std::size_t n = content.size();
  std::string length = n < 128 ? std::string(1, static_cast<char>(n))
                       : n < 256 ? "\x81"s + static_cast<char>(n)
                                 : "\x82"s + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff);
  return std::string(1, static_cast<char>(tag)) + length + content;
}
// Writes one content octet, so it is right for -128 to 127 alone; Int(200) would be read back as
// -56.
std::string Int(int v) { return T(0x02, std::string(1, static_cast<char>(v))); }

TEST(Ber, IntegersAndLengthsInTheirShortestForms) {
  // The s suffix keeps the zero bytes inside the literals. A leading octet is there where the sign
  // needs it: 128 is 00 80, because 80 alone means -128, and -129 is ff 7f, because 7f alone means
  // 127.
  const std::pair<std::int64_t, std::string> ints[] = {
      {0, "\x02\x01\x00"s},          {127, "\x02\x01\x7f"s},          {128, "\x02\x02\x00\x80"s},
      {256, "\x02\x02\x01\x00"s},    {-1, "\x02\x01\xff"s},           {-128, "\x02\x01\x80"s},
      {-129, "\x02\x02\xff\x7f"s},   {2147483647, "\x02\x04\x7f\xff\xff\xff"s},
  };
  for (const auto& [v, want] : ints) {
    ber::Writer w;
    w.Integer(v);
    EXPECT_EQ(w.Take(), want) << v;
    // And back.
    ber::Reader r(want);
    std::int64_t got = 0;
    ASSERT_TRUE(r.Integer(ber::kInteger, got)) << v;
    EXPECT_EQ(got, v);
  }
  // Up to 127 the length is the octet itself; from 128 on, the first octet is 0x80 plus the number
  // of length octets, so 65536 is 83 01 00 00.
  const std::pair<std::size_t, std::string> lengths[] = {
      {0, "\x00"s}, {127, "\x7f"s}, {128, "\x81\x80"s}, {256, "\x82\x01\x00"s}, {65536, "\x83\x01\x00\x00"s},
  };
  for (const auto& [n, want] : lengths) EXPECT_EQ(ber::EncodeLength(n), want) << n;
}

TEST(LdapMessages, RequestsAsRfc4511EncodesThem) {
  EXPECT_EQ(ldap::UnbindRequest(3), std::string("\x30\x05\x02\x01\x03\x42\x00", 7));
  EXPECT_EQ(ldap::StartTlsRequest(1), T(0x30, Int(1) + T(0x77, T(0x80, "1.3.6.1.4.1.1466.20037"))));
  // The 2 is the message id, the 3 inside the operation the LDAP version. The password goes in as
  // the simple choice, context tag 0.
  EXPECT_EQ(ldap::BindRequest(2, "cn=proxy,o=corp", "pw"),
            T(0x30, Int(2) + T(0x60, Int(3) + T(0x04, "cn=proxy,o=corp") + T(0x80, "pw"))));

  auto eq = [](const std::string& attr, const std::string& value) { return T(0xa3, T(0x04, attr) + T(0x04, value)); };
  auto search = ldap::SearchRequest(4, "OU=srv,O=corp", discovery::kSearchFilter, discovery::kOstraAttribute);
  ASSERT_TRUE(search.ok()) << search.error()->Error();
  std::string filter = T(0xa1, eq("objectClass", "Organization") + eq("objectClass", "OrganizationalUnit") +
                                   eq("objectClass", "ZRPServer"));
  // After the base come scope and alias handling (both enumerated 0: the base object alone,
  // aliases not followed), size and time limits (0, none) and typesOnly as a false boolean, then
  // the filter and the wanted attribute. The explicit length of 3 keeps the final zero byte.
  std::string enumerated_zero("\x0a\x01\x00", 3);
  EXPECT_EQ(*search, T(0x30, Int(4) + T(0x63, T(0x04, "OU=srv,O=corp") + enumerated_zero + enumerated_zero + Int(0) +
                                                  Int(0) + std::string("\x01\x01\x00", 3) + filter +
                                                  T(0x30, T(0x04, "ostrahost-info")))));
}

TEST(LdapMessages, FiltersOutsideTheSupportedFormsAreRefused) {
  // Each text breaks a rule, and its partner is a piece of the error expected for it. The ~= form
  // is an approximate match and b*c a substring match, both outside the supported set; \4 has one
  // hex digit where an escape needs two.
  const std::pair<const char*, std::string> cases[] = {
      {"(a=b", "filter cut short"},
      {"a=b", "\"(\" expected"},
      {"(&)", "empty list"},
      {"(a~=b)", "only equality and presence"},
      {"(a=b*c)", "only equality and presence"},
      {"(!(a=b)(c=d))", "\"!\" takes one filter"},
      {"(a=\\4)", "bad escape"},
      {"(a=b))", "trailing text"},
      {"(&(&(&(&(&(&(&(&(&(&(a=b))))))))))", "nested too deeply"},
  };
  for (const auto& [filter, want] : cases) {
    auto got = ldap::SearchRequest(1, "o=corp", filter, "x");
    ASSERT_FALSE(got.ok()) << filter;
    EXPECT_NE(got.error()->Error().find(want), std::string::npos) << filter << ": " << got.error()->Error();
  }
  // Presence and escapes are the other forms the text may take.
  auto ok = ldap::SearchRequest(1, "o=corp", "(&(cn=*)(!(sn=a\\2ab)))", "x");
  // The escape \2a stands for a star, so sn=a\2ab is equality with the text a*b and not a
  // substring match. Presence is context tag 7 holding the bare attribute name; "not" (0xa2) wraps
  // its one filter.
  ASSERT_TRUE(ok.ok()) << ok.error()->Error();
  EXPECT_NE(ok->find(T(0x87, "cn")), std::string::npos);
  EXPECT_NE(ok->find(T(0xa2, T(0xa3, T(0x04, "sn") + T(0x04, "a*b")))), std::string::npos);
}

std::string Result(int op, int code, const std::string& diagnostic) {
  // An LDAP result is the code as an enumerated, the matched DN (empty here) and the diagnostic
  // text. The op passed in is the whole tag octet, 0x61 for a bind answer and 0x65 for the end of
  // a search.
  return T(op, T(0x0a, std::string(1, static_cast<char>(code))) + T(0x04, "") + T(0x04, diagnostic));
}

TEST(LdapMessages, AnswersAreRead) {
  // slapd writes every length in four octets.
  std::string slapd_bind("\x30\x84\x00\x00\x00\x10\x02\x01\x01\x61\x84\x00\x00\x00\x07\x0a\x01\x00\x04\x00\x04\x00", 22);
  std::string entry = T(0x30, Int(2) + T(0x64, T(0x04, "cn=fs1,o=corp") +
                                                   T(0x30, T(0x30, T(0x04, "ostrahost-info") + T(0x31, T(0x04, "{}") + T(0x04, "second"))))));
  struct Case {
    const char* name;
    std::string message;
    std::uint8_t op;
    std::int64_t id, code;
    std::string diagnostic;
    bool has_value;
    std::string value;
  };
  // An entry without attributes or values still decodes, with has_value false, which sets it apart
  // from an empty value. The disconnection notice has message id 0, which belongs to no request,
  // and its 0x34 is code 52.
  const Case cases[] = {
      {"slapd's bind success", slapd_bind, ldap::kBindResponse, 1, 0, "", false, ""},
      {"refused bind with its text", T(0x30, Int(1) + Result(0x61, 49, "no")), ldap::kBindResponse, 1, 49, "no", false, ""},
      {"entry: the first value of the first attribute", entry, ldap::kSearchResultEntry, 2, 0, "", true, "{}"},
      {"entry without attributes", T(0x30, Int(2) + T(0x64, T(0x04, "cn=x") + T(0x30, ""))), ldap::kSearchResultEntry,
       2, 0, "", false, ""},
      {"attribute without values", T(0x30, Int(2) + T(0x64, T(0x04, "cn=x") + T(0x30, T(0x30, T(0x04, "a") + T(0x31, ""))))),
       ldap::kSearchResultEntry, 2, 0, "", false, ""},
      {"reference", T(0x30, Int(2) + T(0x73, T(0x04, "ldap://elsewhere/"))), ldap::kSearchResultReference, 2, 0, "",
       false, ""},
      {"done, no such object", T(0x30, Int(2) + Result(0x65, 32, "")), ldap::kSearchResultDone, 2, 32, "", false, ""},
      {"with controls", T(0x30, Int(2) + Result(0x65, 0, "") + T(0xa0, T(0x30, T(0x04, "1.2.3")))),
       ldap::kSearchResultDone, 2, 0, "", false, ""},
      {"notice of disconnection", T(0x30, Int(0) + T(0x78, T(0x0a, "\x34") + T(0x04, "") + T(0x04, "bye") +
                                                       T(0x8a, "1.3.6.1.4.1.1466.20036"))),
       ldap::kExtendedResponse, 0, 52, "bye", false, ""},
  };
  for (const Case& c : cases) {
    ldap::Response r;
    std::string why;
    ASSERT_TRUE(ldap::Decode(c.message, r, why)) << c.name << ": " << why;
    EXPECT_EQ(r.op, c.op) << c.name;
    EXPECT_EQ(r.id, c.id) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.diagnostic, c.diagnostic) << c.name;
    EXPECT_EQ(r.has_value, c.has_value) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
  }
  // Every cut of a good answer is refused, never read past.
  for (std::size_t n = 0; n < entry.size(); ++n) {
    ldap::Response r;
    std::string why;
    EXPECT_FALSE(ldap::Decode(entry.substr(0, n), r, why)) << n;
  }
}

TEST(LdapMessages, MalformedAnswersAreRefused) {
  // This assignment stops at the zero byte and leaves one character. data() is followed by a
  // terminating zero, so taking two bytes from it gives 04 00, an empty octet string. Twelve
  // wrappings then exceed the depth of 10 the reader allows.
  std::string deep = "\x04\x00";
  deep = std::string(deep.data(), 2);
  for (int i = 0; i < 12; ++i) deep = T(0x30, deep);
  // Length octet 80 is the indefinite form, 85 announces five length octets and ff 127. Tag 7f has
  // its low five bits all set, which marks a long-form tag. The container that runs over claims 00
  // 00 10 00, 4096 bytes, with three present. Int(7) is extra inside the outer sequence, Int(5)
  // after it.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x30\x80\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00\x00\x00", 16), "indefinite length"},
      {std::string("\x30\x85\x00\x00\x00\x00\x0c", 7) + Int(1) + Result(0x61, 0, ""), "length of 5 octets"},
      {std::string("\x30\xff", 2), "length of 127 octets"},
      {T(0x30, Int(1) + std::string("\x7f\x01\x00", 3)), "tag of the long form"},
      {std::string("\x30\x84\x00\x00\x10\x00\x02\x01\x01", 9), "runs past its container"},
      {T(0x30, Int(1) + Result(0x65, 0, "") + T(0xa0, deep)), "nested more than 10 deep"},
      {T(0x30, T(0x02, std::string("\x01\x00\x00\x00\x00", 5)) + Result(0x61, 0, "")), "integer of 5 octets"},
      {T(0x30, T(0x02, "\xff") + Result(0x61, 0, "")), "negative message id"},
      {T(0x30, Int(1) + T(0x60, Int(3))), "unexpected operation 0x60"},
      {T(0x30, Int(1) + Result(0x61, 0, "")) + Int(5), "trailing data after the message"},
      {T(0x30, Int(1) + T(0x61, T(0x0a, std::string(1, '\0')) + T(0x04, "") + T(0x24, T(0x04, "x")))), "unexpected tag 0x24"},
      {T(0x30, Int(1) + T(0x61, T(0x0a, std::string(1, '\0')) + T(0x04, ""))), "element missing"},
      {T(0x31, Int(1) + Result(0x61, 0, "")), "unexpected tag 0x31"},
      {T(0x30, Int(1)), "operation missing"},
      {T(0x30, Int(1) + Result(0x61, 0, "") + Int(7)), "trailing data in the message"},
  };
  for (const auto& [message, want] : cases) {
    ldap::Response r;
    std::string why;
    EXPECT_FALSE(ldap::Decode(message, r, why)) << want;
    EXPECT_NE(why.find(want), std::string::npos) << "want \"" << want << "\", got \"" << why << "\"";
  }
}

}  // namespace
