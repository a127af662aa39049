// The handlers' own method rule, which the router's 405 hides end to end: it matters wherever a
// handler is mounted without the router's method restriction.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "handlers/handlers.hpp"

namespace {

rest::Response Serve(const rest::Handler& handler, std::string method, std::string body = {}) {
  boost::asio::io_context io;
  rest::Request req;
  req.method = std::move(method);
  req.body = std::move(body);
  rest::Response res;
  boost::asio::co_spawn(io, handler(req, res), boost::asio::detached);
  io.run();
  return res;
}

// These three have no method rule of their own (liveness is left out: it would dial the scanner).
const std::set<std::string> kNoMethodRule = {"ScannerStartRunHandler", "ScannerStopRunHandler", "IsAliveHandler"};

TEST(RelayHandlers, AllTwentyAreRegistered) {
  EXPECT_EQ(hubward::handlers::RelayHandlers().size(), 20u);
}

TEST(RelayHandlers, OtherMethodsGet405WithAllowAndNoBody) {
  for (const auto& [name, handler] : hubward::handlers::RelayHandlers()) {
    if (kNoMethodRule.count(name)) continue;
    for (const char* method : {"GET", "PUT", "post", "HEAD"}) {
      rest::Response res = Serve(handler, method, "{}");
      EXPECT_EQ(res.status, 405) << name << " " << method;
      EXPECT_EQ(res.headers.Get("Allow"), "POST") << name;
      EXPECT_EQ(res.body, "") << name;
    }
  }
}

TEST(RelayHandlers, ScannerStartAndStopReadTheBodyWhateverTheMethod) {
  for (const char* name : {"ScannerStartRunHandler", "ScannerStopRunHandler"}) {
    rest::Response res = Serve(hubward::handlers::RelayHandlers().at(name), "GET", "");
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_FALSE(res.headers.Has("Allow")) << name;
    EXPECT_EQ(res.body,
              "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"An internal error occurred\",\"detail\":\"Error "
              "in decoding scanner configuration information, EOF\"}}\n")
        << name;
  }
}

}  // namespace
