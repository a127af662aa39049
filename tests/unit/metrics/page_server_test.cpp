// The loopback page server: what it answers, where it listens, how many it serves, a busy port.
#include "metrics/page_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../cluster/log_capture.hpp"
#include "test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Starts a real page server on the shared test runtime and talks to it over blocking loopback
// sockets. SetUp records a sample, starts the server with room for two connections and keeps it in
// server_; the tests learn its port from port(), and TearDown stops it. Exchange covers the usual
// path of connect, send and read to the end, while tests that need several open connections call
// Connect and ReadAll themselves. The last test stands outside the fixture because its server must
// fail to start.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Counters("app_requests_total", "Requests.", {"route"}).With({"jobs"}).Inc(2);
    auto server = metrics::PageServer::Start(testsupport::TestRuntime().executor(), reg_, {.max_connections = 2});
    // A fatal failure here skips the test body, which would otherwise use a null server_.
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = *server;
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, hence the null check.
    if (server_) server_->Stop();
  }

  // Success means only that the system completed the connection; the server may still close it
  // unanswered, as it does past the cap.
  tcp::socket Connect() {
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    return s;
  }

  // The whole answer to one request; the server closes after it.
  std::string Exchange(const std::string& request) {
    tcp::socket s = Connect();
    boost::system::error_code ec;  // a refused request may be cut off while it is being sent
    asio::write(s, asio::buffer(request), ec);
    return ReadAll(s);
  }

  // Reads until the server closes or the connection breaks, and drops the error: a reset before
  // any byte gives an empty string just as a plain close does. It would block for as long as the
  // server kept the connection open.
  static std::string ReadAll(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  asio::io_context ioc_;
  metrics::Registry reg_;
  std::shared_ptr<metrics::PageServer> server_;
};

TEST_F(PageServerTest, AnswersThePageOnlyForGetMetrics) {
  // Rendered once up front, so the comparisons also require that serving requests leaves the
  // registry's text unchanged.
  const std::string page = reg_.Render();
  struct Case {
    const char* request;
    const char* status_line;
    bool page;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET /metrics?name[]=x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
  };
  // A query string does not affect the match but a trailing slash does, and a wrong method gets
  // the same 404 as an unknown path.
  for (const Case& c : cases) {
    std::string answer = Exchange(c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.request;
    if (c.page) {
      EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), page);
    } else {
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "404 page not found\n");
    }
  }
}

TEST_F(PageServerTest, ListensOnLoopbackOnly) {
  tcp::socket s = Connect();
  EXPECT_EQ(s.remote_endpoint().address().to_string(), "127.0.0.1");
  // Any local address other than loopback is refused.
  tcp::socket other(ioc_);
  boost::system::error_code ec;
  other.connect({asio::ip::make_address("127.0.0.2"), server_->port()}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(PageServerTest, RefusesARequestLargerThanTheLimitAndConnectionsPastTheCap) {
  // Headers past the limit end the exchange without an answer.
  std::string huge = "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(8192, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(huge), "");

  // Two idle clients hold both places (accepts are taken in order); the third is closed unanswered.
  tcp::socket first = Connect();
  tcp::socket second = Connect();
  tcp::socket third = Connect();
  boost::system::error_code ec;
  // The server may already have closed this connection, so a write error is taken into ec and not
  // thrown.
  asio::write(third, asio::buffer(std::string("GET /metrics HTTP/1.1\r\n\r\n")), ec);
  EXPECT_EQ(ReadAll(third), "");
  // The holders are still served.
  asio::write(first, asio::buffer(std::string("GET /metrics HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(ReadAll(first).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(PageServer, ABusyPortIsLoggedOnceAndReported) {
  cluster_test::LogCapture log;
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, and the acceptor holds it until the test ends.
  tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  metrics::Registry reg;
  auto server = metrics::PageServer::Start(testsupport::TestRuntime().executor(), reg,
                                           {.port = taken.local_endpoint().port()});
  ASSERT_FALSE(server.ok());
  // The whole log is compared, so a second entry would fail the test too.
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"error: Metrics page not served: " + server.error()->Error()});
  EXPECT_NE(server.error()->Error().find("address already in use"), std::string::npos) << server.error();
}

}  // namespace
