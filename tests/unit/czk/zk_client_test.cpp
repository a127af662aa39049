// The ZooKeeper client itself against the binary's real server: a session resumed after a short cut,
// replaced after the server expired it, a dial bounded against a server that never answers, close.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "runtime/runtime.hpp"
#include "zk/client.hpp"
#include "zk/tls_dialer.hpp"
#include "zk_peer.hpp"

using namespace std::chrono_literals;

namespace czk_test {
namespace {

// Drives zk::Client directly, with short timeouts, on a node that is recreated with the data "1"
// for each test. Tests that cut the connection use the relay port, the others the server's own
// port.
class ZkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ok({{"op", "wipe"}});
    Ok({{"op", "create"}, {"path", "/tandrel/zkt"}, {"data", "1"}});
  }
  zk::Options Settings(std::uint16_t port) {
    const auto good = PeerDir() / "good/certs";
    zk::Options o;
    o.servers = {Local(port)};
    o.session_timeout = 2000ms;
    o.reconnect_pause = 50ms;  // back well within the session's life after a short cut
    // The dialer gets a function that names the files, not the files themselves. It captures the
    // directory by value because it outlives this call.
    o.dialer = zk::TlsDialer([good] {
      return zk::TlsFiles{(good / "rootCAs/SSCert.pem").string(), (good / "servercert.pem").string(),
                          (good / "serverkey.pem").string()};
    });
    return o;
  }
  // Blocks the test thread until the client is open. A failure is recorded and gives nullptr, so
  // each test checks the pointer before using it.
  std::shared_ptr<zk::Client> Open(zk::Options o) {
    auto c = rt_.Block(zk::Client::Open(rt_, std::move(o)));
    EXPECT_TRUE(c) << c.error()->Error();
    return c ? *c : nullptr;
  }
  static void Set(const std::string& data) { Ok({{"op", "set"}, {"path", "/tandrel/zkt"}, {"data", data}}); }

  runtime::Runtime rt_{{.threads = 2}};
};

TEST_F(ZkClientTest, ASessionIsResumedAfterAShortCutAndReplacedAfterExpiryWithItsWatchReSet) {
  auto c = Open(Settings(SharedPeer().relay_port()));
  ASSERT_TRUE(c);
  // Kept as the reference: the same id later means the session was resumed, a different one that
  // it was replaced.
  const std::int64_t first = rt_.Block(c->SessionId());

  auto got = rt_.Block(c->GetW("/tandrel/zkt"));
  ASSERT_TRUE(got) << got.error()->Error();
  EXPECT_EQ(got->data, "1");
  Ok({{"op", "cut"}});
  // Written by the peer's own client, which does not go through the cut relay. The watch must
  // still report it after the reconnect.
  Set("2");  // while the client is away
  Ok({{"op", "heal"}});
  zk::Event ev = rt_.Block(got->watch->Wait());
  EXPECT_EQ(ev.type, zk::EventType::kNodeDataChanged);
  EXPECT_FALSE(ev.err);
  EXPECT_EQ(rt_.Block(c->SessionId()), first) << "the session should have been resumed";
  EXPECT_EQ(rt_.Block(c->SessionsOpened()), 1);

  // ZooKeeper watches fire once, so the one used up above has to be replaced before the second
  // cut.
  got = rt_.Block(c->GetW("/tandrel/zkt"));
  ASSERT_TRUE(got) << got.error()->Error();
  EXPECT_EQ(got->data, "2");
  Ok({{"op", "cut"}});
  // Stops the test if the server has not expired the session, since the checks for a replaced
  // session would then mean nothing.
  ASSERT_TRUE(SharedPeer().Do({{"op", "wait_expired"}}).at("ok").as_bool());
  Set("3");
  Ok({{"op", "heal"}});
  // The watch was set on the session that expired, so this event can arrive only if the client set
  // it again on the new one.
  ev = rt_.Block(got->watch->Wait());
  EXPECT_EQ(ev.type, zk::EventType::kNodeDataChanged);
  EXPECT_NE(rt_.Block(c->SessionId()), first);
  EXPECT_EQ(rt_.Block(c->SessionsOpened()), 2);
  auto now = rt_.Block(c->Get("/tandrel/zkt"));
  ASSERT_TRUE(now) << now.error()->Error();
  EXPECT_EQ(now->data, "3");
  rt_.Block(c->Close());
}

TEST_F(ZkClientTest, DigestAclAdmitsOnlyTheUserAndCloseEndsWatches) {
  auto c = Open(Settings(SharedPeer().port()));
  ASSERT_TRUE(c);
  const auto acl = zk::DigestACL(zk::kPermAll, SharedPeer().user(), SharedPeer().password());
  // The session has not authenticated yet. It may create the node, because that is decided by the
  // parent's ACL, but it cannot read it afterwards.
  auto made = rt_.Block(c->Create("/tandrel/zkt/locked", "x", 0, acl));
  ASSERT_TRUE(made) << made.error()->Error();
  EXPECT_EQ(*made, "/tandrel/zkt/locked");
  auto again = rt_.Block(c->Create("/tandrel/zkt/locked", "x", 0, acl));
  EXPECT_EQ(zk::CodeOf(again.error()), zk::Code::kNodeExists);

  auto denied = rt_.Block(c->Get("/tandrel/zkt/locked"));
  EXPECT_EQ(zk::CodeOf(denied.error()), zk::Code::kNoAuth);
  // Authenticates the session already open, so the read refused just above now succeeds on the
  // same client.
  base::Error err = rt_.Block(c->AddAuth("digest", SharedPeer().user() + ":" + SharedPeer().password()));
  ASSERT_FALSE(err) << err->Error();
  auto got = rt_.Block(c->GetW("/tandrel/zkt/locked"));
  ASSERT_TRUE(got) << got.error()->Error();
  EXPECT_EQ(got->data, "x");
  // A missing node is a successful answer of false and not an error.
  auto missing = rt_.Block(c->Exists("/tandrel/zkt/none"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The watch on the locked node is still armed here. Closing must wake its waiter with kClosing
  // instead of leaving it blocked, and later requests get the same code.
  rt_.Block(c->Close());
  zk::Event ev = rt_.Block(got->watch->Wait());
  EXPECT_EQ(ev.type, zk::EventType::kNotWatching);
  EXPECT_EQ(zk::CodeOf(ev.err), zk::Code::kClosing);
  EXPECT_EQ(zk::CodeOf(rt_.Block(c->Exists("/tandrel")).error()), zk::Code::kClosing);
}

TEST_F(ZkClientTest, ARequestWaitsForAConnectionNoLongerThanTheSessionTimeout) {
  zk::Options o = Settings(SharedPeer().relay_port());
  // Bounds how long the request below can wait, as the relay stays cut until it has returned.
  o.session_timeout = 1000ms;
  auto c = Open(o);
  ASSERT_TRUE(c);
  Ok({{"op", "cut"}});
  auto got = rt_.Block(c->Get("/tandrel/zkt"));
  // Healed before the result is checked, because the relay is shared by the whole binary and later
  // tests need it open.
  Ok({{"op", "heal"}});
  EXPECT_EQ(zk::CodeOf(got.error()), zk::Code::kConnectionLoss);
  rt_.Block(c->Close());
}

TEST_F(ZkClientTest, AServerThatNeverAnswersFailsTheDialWithinItsBound) {
  // Listening, never accepting: the connection completes in the kernel and the handshake gets no answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the initialiser, so the kernel picks a free one and getsockname reads
  // it back for the client.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  zk::Options o = Settings(ntohs(a.sin_port));
  // Only the handshake can use up these 300 ms, because the TCP connection itself succeeds.
  o.connect_timeout = 300ms;
  auto c = rt_.Block(zk::Client::Open(rt_, o));
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error()->Error(), "tls: handshake timed out");
}

}  // namespace
}  // namespace czk_test
