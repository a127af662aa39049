// The method rule of the relay routes, which the route table states once and the router alone
// enforces; and the scanner routes that read their body whatever the method they are handed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rest/router.hpp"
#include "routes.hpp"
#include "test_runtime.hpp"

namespace {

rest::Response Serve(const rest::Handler& handler, std::string method, std::string body = {}) {
  rest::Request req;
  req.method = std::move(method);
  req.body = std::move(body);
  rest::Response res;
  testsupport::RunBlocking(handler(req, res));
  return res;
}

const rest::Routes& Routes() {
  static hubward::AgentState state(testsupport::TestRuntime());
  static const rest::Routes routes = hubward::routesInit(state);
  return routes;
}

const rest::Handler& RouteHandler(const std::string& name) {
  for (const rest::Route& r : Routes())
    if (r.Name == name) return r.HandlerFunc;
  throw std::out_of_range(name);
}

TEST(RelayHandlers, TwentyOneRoutesAllPost) {
  EXPECT_EQ(Routes().size(), 21u);
  for (const rest::Route& r : Routes()) EXPECT_EQ(r.Method, "POST") << r.Name;
}

// Another method never reaches a handler (liveness would dial the scanner, the configuration
// update would tell the local services): the router's bare 405, without an Allow field or a body.
TEST(RelayHandlers, OtherMethodsGetTheRoutersBare405) {
  const rest::Router router(Routes());
  for (const rest::Route& route : Routes()) {
    for (const char* method : {"GET", "PUT", "post", "HEAD"}) {
      rest::Request req;
      req.method = method;
      req.path = route.Pattern;
      req.body = "{}";
      rest::Response res;
      EXPECT_TRUE(router.AnswerPromptly(req, res)) << route.Name << " " << method;
      EXPECT_EQ(res.status, 405) << route.Name << " " << method;
      EXPECT_FALSE(res.headers.Has("Allow")) << route.Name;
      EXPECT_EQ(res.body, "") << route.Name;
    }
  }
}

TEST(RelayHandlers, ScannerStartAndStopReadTheBodyWhateverTheMethod) {
  for (const char* name : {"StartScannerRun", "StopScannerRun"}) {
    rest::Response res = Serve(RouteHandler(name), "GET", "");
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_FALSE(res.headers.Has("Allow")) << name;
    EXPECT_EQ(res.body,
              "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"An internal error occurred\",\"detail\":\"Error "
              "in decoding scanner configuration information, EOF\"}}\n")
        << name;
  }
}

}  // namespace
