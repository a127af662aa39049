// The router's answers: handler, 405, 301 for a trailing slash and for unclean paths, 404; all but the
// handler's also at once, without a task.
#include "rest/router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

// The name is captured by value because the handler outlives the call. The coroutine body reads it
// through the closure, so the closure, held by the router, has to stay alive until the run ends.
rest::Handler Named(const std::string& name) {
  return [name](const rest::Request&, rest::Response& res) -> boost::asio::awaitable<void> {
    res.body = "handled by " + name;
    co_return;
  };
}

// Runs Serve to its end on a private io_context. The request is a by-value parameter, so it lives
// in this frame while the coroutine refers to it.
rest::Response Route(const rest::Router& router, rest::Request req) {
  boost::asio::io_context ioc;
  rest::Response res;
  auto done = boost::asio::co_spawn(ioc, router.Serve(req, res), boost::asio::use_future);
  ioc.run();
  // Only after run() has returned: nothing else drives the context, so waiting earlier would block
  // for ever. It also rethrows whatever the coroutine threw.
  done.get();
  return res;
}

struct Case {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  int status;
  const char* location;  // nullptr: no Location header
  const char* body;
};

// The cases fix the order of the checks. An unclean path is redirected first, whether or not its
// clean form is a route ("//a b" gives 301, not 404). Next comes the exact path, then the path
// less one trailing slash; there a wrong method gives 405 rather than a redirect.
TEST(Router, AnswersEveryKindOfRequest) {
  // Two routes share /api/v1/lookup, so a method mismatch on the first must not end the search
  // with 405 while a later route still fits.
  rest::Router router({
      {"RunPolicyHandler", "POST", "/api/v1/jobs", Named("jobs")},
      {"GetHealth", "POST", "/api/v1/hubward/gethealth", Named("health")},
      {"Lookup", "GET", "/api/v1/lookup", Named("lookup-get")},
      {"LookupPost", "POST", "/api/v1/lookup", Named("lookup-post")},
  });
  // A redirect does one step at a time: "/api/v1/jobs//" is cleaned to "/api/v1/jobs/", and only a
  // further request would lose the last slash. The HTML link in the body appears for GET, not for
  // POST.
  const Case cases[] = {
      {"exact path and method", "POST", "/api/v1/jobs", "", 200, nullptr, "handled by jobs"},
      {"nested path", "POST", "/api/v1/hubward/gethealth", "a=1", 200, nullptr, "handled by health"},
      {"second route with the same path", "POST", "/api/v1/lookup", "", 200, nullptr, "handled by lookup-post"},
      {"other method", "GET", "/api/v1/jobs", "", 405, nullptr, ""},
      {"method names are case-sensitive", "post", "/api/v1/jobs", "", 405, nullptr, ""},
      {"other method with a trailing slash", "GET", "/api/v1/jobs/", "", 405, nullptr, ""},
      {"trailing slash", "POST", "/api/v1/jobs/", "", 301, "/api/v1/jobs", ""},
      {"trailing slash keeps the query", "POST", "/api/v1/jobs/", "root=%2Fx", 301, "/api/v1/jobs?root=%2Fx", ""},
      {"trailing slash on GET carries a link", "GET", "/api/v1/lookup/", "", 301, "/api/v1/lookup",
       "<a href=\"/api/v1/lookup\">Moved Permanently</a>.\n\n"},
      {"repeated slashes", "POST", "/api//v1///jobs", "", 301, "/api/v1/jobs", ""},
      {"dot segment", "POST", "/api/./v1/jobs", "x=1", 301, "/api/v1/jobs?x=1", ""},
      {"dot-dot segment", "POST", "/api/v2/../v1/jobs", "", 301, "/api/v1/jobs", ""},
      {"dot-dot above the root", "POST", "/../api/v1/jobs", "", 301, "/api/v1/jobs", ""},
      {"cleaning keeps a trailing slash", "POST", "/api//v1/jobs/", "", 301, "/api/v1/jobs/", ""},
      {"cleaned location is escaped", "POST", "//a b", "", 301, "/a%20b", ""},
      {"unknown path", "POST", "/api/v1/nothing", "", 404, nullptr, "404 page not found\n"},
      {"case matters", "POST", "/API/v1/jobs", "", 404, nullptr, "404 page not found\n"},
      {"prefix of a route", "POST", "/api/v1", "", 404, nullptr, "404 page not found\n"},
      {"route plus a segment", "POST", "/api/v1/jobs/x", "", 404, nullptr, "404 page not found\n"},
      {"two trailing slashes clean first", "POST", "/api/v1/jobs//", "", 301, "/api/v1/jobs/", ""},
      {"root", "POST", "/", "", 404, nullptr, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    rest::Request req;
    req.method = c.method;
    req.path = c.path;
    req.raw_query = c.query;
    rest::Response res = Route(router, req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.headers.Has("Location"), c.location != nullptr) << c.name;
    if (c.location) {
      EXPECT_EQ(res.headers.Get("Location"), c.location) << c.name;
    }
    EXPECT_FALSE(res.headers.Has("Allow")) << c.name;
    // The router's own answers come at once and the same; a handler's request is left untouched.
    rest::Response prompt;
    const bool handler_case = c.status == 200;
    // True means the router has answered by itself. False leaves the request to Serve, and prompt
    // must then still be a fresh response: status 200, no body, no headers.
    EXPECT_EQ(router.AnswerPromptly(req, prompt), !handler_case) << c.name;
    EXPECT_EQ(prompt.status, handler_case ? 200 : res.status) << c.name;
    EXPECT_EQ(prompt.body, handler_case ? "" : res.body) << c.name;
    EXPECT_EQ(prompt.headers.size(), handler_case ? 0 : res.headers.size()) << c.name;
    EXPECT_EQ(prompt.headers.Get("Location"), res.headers.Get("Location")) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The result always starts with a slash, and a trailing slash survives: "/a/b/.." gives "/a" but
// "/a/b/../" gives "/a/". Going above the root stays at the root. Only whole segments count as
// dots, so "/..a/b" is left alone.
TEST(Router, CleanPathFollowsThePathRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"a/b", "/a/b"},     {"/a/b/", "/a/b/"},   {"/a/../..", "/"},
      {"/a/b/..", "/a"},   {"/a/b/../", "/a/"}, {"/./", "/"},         {"/..a/b", "/..a/b"},
      {"/a/.b/./c", "/a/.b/c"}, {"///", "/"},   {"/a/b/c/../../d", "/a/d"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(rest::CleanPath(in), want) << in;
}

// The quick test of clean form agrees with the cleaning itself on every path of up to seven
// characters made of the characters that matter.
TEST(Router, IsCleanPathAgreesWithCleanPath) {
  // Grows the list by length, starting from the empty path: 1 + 3 + 9 and so on up to 3^7, 3280
  // paths in all.
  std::vector<std::string> paths{""};
  for (std::size_t start = 0, len = 0; len < 7; ++len) {
    // The end is fixed before the inner loop appends, and the loop uses indexes because push_back
    // may move the elements and would invalidate iterators.
    const std::size_t end = paths.size();
    for (std::size_t i = start; i < end; ++i) {
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    // The next round extends just the strings added in this one; starting again from 0 would
    // repeat the shorter ones.
    start = end;
  }
  for (const std::string& p : paths) EXPECT_EQ(rest::IsCleanPath(p), rest::CleanPath(p) == p) << "\"" << p << "\"";
}

// Each adapter notes its entry and exit around the inner handler, so the trace shows the nesting
// as well as the order.
TEST(Adapt, AppliesAdaptersInOrderAndDropsRequestValues) {
  std::vector<std::string> trace;
  auto tag = [&trace](std::string name) -> rest::Adapter {
    return [&trace, name](rest::Handler next) -> rest::Handler {
      return [&trace, name, next](const rest::Request& req, rest::Response& res) -> boost::asio::awaitable<void> {
        trace.push_back(name + ">");
        // Writable although the request is const: values is how wrappers pass data inward to the
        // handler.
        req.values[name] = 1;
        co_await next(req, res);
        trace.push_back("<" + name);
      };
    };
  };
  rest::Handler inner = [&trace](const rest::Request& req, rest::Response&) -> boost::asio::awaitable<void> {
    trace.push_back("handler saw " + std::to_string(req.values.size()) + " values");
    co_return;
  };
  // Adapt wraps in list order, "first" around the handler and then "second" around that, so
  // "second" is entered first and left last.
  rest::Router router({{"X", "POST", "/x", rest::Adapt(inner, {tag("first"), tag("second")})}});
  rest::Request req;
  req.method = "POST";
  req.path = "/x";
  // Set before routing to show that such a value reaches the handler too: with one from each
  // adapter that makes the 3 it reports.
  req.values["from before"] = 0;
  boost::asio::io_context ioc;
  rest::Response res;
  // Serve gets this very object and not a copy, as the Route helper would make, so its values can
  // be inspected afterwards.
  auto done = boost::asio::co_spawn(ioc, router.Serve(req, res), boost::asio::use_future);
  ioc.run();
  done.get();
  // The last adapter is outermost.
  EXPECT_EQ(trace, (std::vector<std::string>{"second>", "first>", "handler saw 3 values", "<first", "<second"}));
  // Once Serve is done nothing is left, not even the value set before the call, so values must be
  // read while the handler runs.
  EXPECT_TRUE(req.values.empty());
}

}  // namespace
