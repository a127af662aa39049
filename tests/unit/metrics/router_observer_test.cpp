// What the router tells its observer: the route (or none) and the final status of every answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rest/router.hpp"

namespace {

constexpr std::size_t kNone = rest::ServeObserver::kUnmatched;

struct Seen final : rest::ServeObserver {
  void Served(std::size_t route, int status) noexcept override { calls.emplace_back(route, status); }
  std::vector<std::pair<std::size_t, int>> calls;
};

rest::Handler Answer(int status) {
  return [status](const rest::Request&, rest::Response& res) -> boost::asio::awaitable<void> {
    res.status = status;
    co_return;
  };
}

TEST(RouterObserver, ToldTheRouteAndFinalStatusOfEveryAnswer) {
  auto seen = std::make_shared<Seen>();
  rest::Router router(
      {
          {"Jobs", "POST", "/api/v1/jobs", Answer(0)},
          {"Health", "POST", "/api/v1/health", Answer(503)},
          {"LookupGet", "GET", "/api/v1/lookup", Answer(200)},
          {"LookupPost", "POST", "/api/v1/lookup", Answer(201)},
      },
      seen);
  struct Case {
    const char* method;
    const char* path;
    std::pair<std::size_t, int> told;
  } cases[] = {
      {"POST", "/api/v1/jobs", {0, 200}},  // a status left at 0 is a 200
      {"POST", "/api/v1/health", {1, 503}},
      {"POST", "/api/v1/lookup", {3, 201}},  // the second route of a path
      {"GET", "/api/v1/jobs", {0, 405}},
      {"PUT", "/api/v1/lookup", {2, 405}},  // against the path's first route
      {"POST", "/api/v1/jobs/", {0, 301}},
      {"POST", "/api//v1/jobs", {kNone, 301}},  // not clean: no route looked at
      {"POST", "/etc/passwd", {kNone, 404}},
  };
  // Both ways a request reaches the router: Serve alone, and the server's way (the prompt answer
  // first, Serve only for what it leaves). Each tells the observer exactly once.
  for (bool prompt_first : {false, true}) {
    for (const Case& c : cases) {
      rest::Request req;
      req.method = c.method;
      req.path = c.path;
      rest::Response res;
      const std::size_t before = seen->calls.size();
      if (!prompt_first || !router.AnswerPromptly(req, res)) {
        boost::asio::io_context ioc;
        auto done = boost::asio::co_spawn(ioc, router.Serve(req, res), boost::asio::use_future);
        ioc.run();
        done.get();
      }
      ASSERT_EQ(seen->calls.size(), before + 1) << c.method << " " << c.path << (prompt_first ? " (prompt first)" : "");
      EXPECT_EQ(seen->calls.back(), c.told) << c.method << " " << c.path << (prompt_first ? " (prompt first)" : "");
    }
  }
}

}  // namespace
