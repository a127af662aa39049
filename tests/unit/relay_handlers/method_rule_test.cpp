// The handlers' own method rule, which the router's 405 hides end to end: it matters wherever a
// handler is mounted without the router's method restriction.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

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

// These four have no method rule of their own (liveness is left out: it would dial the scanner; the
// configuration update would tell the local services and write the agent's local copy).
const std::set<std::string> kNoMethodRule = {"StartScannerRun", "StopScannerRun", "IsAlive", "UpdateAgentConfig"};

TEST(RelayHandlers, TwentyOneRoutesAllPost) {
  EXPECT_EQ(Routes().size(), 21u);
  for (const rest::Route& r : Routes()) EXPECT_EQ(r.Method, "POST") << r.Name;
}

TEST(RelayHandlers, OtherMethodsGet405WithAllowAndNoBody) {
  for (const rest::Route& route : Routes()) {
    const std::string& name = route.Name;
    const rest::Handler& handler = route.HandlerFunc;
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
