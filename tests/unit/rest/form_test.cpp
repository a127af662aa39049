// Form values: body before query, only for url-encoded bodies of POST/PUT/PATCH; query decoding.
#include "rest/handler.hpp"

#include <gtest/gtest.h>

namespace {

// One request and the value expected for a single key. An empty want covers both a key that is
// absent and one present without a value, since FormValue returns an empty string for either.
struct Case {
  const char* name;
  const char* method;
  const char* content_type;  // nullptr: none
  const char* query;
  const char* body;
  const char* key;
  const char* want;
};

// A pair that does not decode is skipped on its own and the search goes on, so "root=%zz&root=ok"
// yields "ok" rather than an error or an empty value.
TEST(FormValue, ReadsBodyThenQuery) {
  const Case cases[] = {
      {"query only", "POST", nullptr, "root=%2Fdata&stop=1", "", "root", "/data"},
      {"body wins over query", "POST", "application/x-www-form-urlencoded", "runid=1", "runid=2", "runid", "2"},
      {"query when the body lacks it", "POST", "application/x-www-form-urlencoded", "runid=1", "root=x", "runid", "1"},
      {"content type with parameters and case",
       "POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "", "stop=yes", "stop", "yes"},
      {"JSON body is not a form", "POST", "application/json", "", "root=x", "root", ""},
      {"no content type is not a form", "POST", nullptr, "", "root=x", "root", ""},
      {"GET bodies are not read", "GET", "application/x-www-form-urlencoded", "", "root=x", "root", ""},
      {"PUT bodies are read", "PUT", "application/x-www-form-urlencoded", "", "root=x", "root", "x"},
      {"plus is a space", "POST", nullptr, "root=a+b%20c", "", "root", "a b c"},
      {"first of repeated keys", "POST", nullptr, "root=1&root=2", "", "root", "1"},
      {"bad escape skips the pair", "POST", nullptr, "root=%zz&root=ok", "", "root", "ok"},
      {"semicolon skips the pair", "POST", nullptr, "root=a;b&root=ok", "", "root", "ok"},
      {"key without value", "POST", nullptr, "stop", "", "stop", ""},
      {"escaped key", "POST", nullptr, "r%6Fot=1", "", "root", "1"},
      {"absent", "POST", nullptr, "a=1", "", "root", ""},
  };
  for (const Case& c : cases) {
    rest::Request req;
    req.method = c.method;
    req.raw_query = c.query;
    req.body = c.body;
    // Added in lower case, so these cases also rely on header lookup ignoring case.
    if (c.content_type) req.headers.Add("content-type", c.content_type);
    EXPECT_EQ(rest::FormValue(req, c.key), c.want) << c.name;
    // Reading a form value must leave the body as it was, so that it can still be read afterwards.
    EXPECT_EQ(req.body, c.body) << c.name;
  }
}

TEST(Unescape, RejectsBrokenEscapes) {
  std::string out;
  // With false as the second argument a plus stays a plus; %41 and %62 decode to A and b.
  EXPECT_TRUE(rest::Unescape("%41%62+", false, out));
  EXPECT_EQ(out, "Ab+");
  // Covers an escape cut off after no digit or one digit, and one with a character that is not
  // hexadecimal. What is left in out after a failure is not checked, so don't rely on it.
  for (const char* bad : {"%", "%4", "%g1", "a%"}) EXPECT_FALSE(rest::Unescape(bad, true, out)) << bad;
}

// Add keeps both entries and Get returns the first. Set then replaces the two of them with one,
// whatever case they were added in, which is why the size drops to 1.
TEST(Headers, LookupIgnoresCaseAndSetReplaces) {
  rest::Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  h.Set("X-A", "3");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("x-a"), "3");
}

}  // namespace
