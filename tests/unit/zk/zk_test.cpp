// The client's wire records, byte for byte, and its small helpers. The session, watches and
// reconnection are proven against a real server in tests/unit/czk.
#include <gtest/gtest.h>

#include <string>

#include "zk/client.hpp"
#include "zk/jute.hpp"

namespace {

// Builds expected frames from integers, so zero bytes and values above 0x7f can be listed
// directly. A plain string literal converted to std::string would end at its first zero byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(JuteTest, ConnectRequestIsFramedBigEndianWithItsPasswordBuffer) {
  zk::jute::ConnectRequest req;
  req.last_zxid_seen = 0x0102030405060708;
  req.timeout_ms = 1000;
  req.session_id = -2;
  req.passwd = std::string(16, '\x5a');
  // The length leaves out its own four bytes: 4 + 8 + 4 + 8 + 4 + 16 + 1 = 45. The negative
  // session id goes out in two's complement.
  std::string want = Bytes({0, 0, 0, 45,                          // frame length
                            0, 0, 0, 0,                           // protocol version
                            1, 2, 3, 4, 5, 6, 7, 8,               // last zxid seen
                            0, 0, 0x03, 0xe8,                     // timeout 1000 ms
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,  // session id -2
                            0, 0, 0, 16}) +
                     std::string(16, '\x5a') + Bytes({0});  // password, read-only flag
  EXPECT_EQ(req.Framed(), want);
}

TEST(JuteTest, CreateRequestCarriesDataAclAndFlagsAfterItsHeader) {
  zk::jute::Writer body;
  zk::jute::WriteCreate(body, "/a", "xy", {{31, {"digest", "u:h"}}}, 0);
  std::string frame = zk::jute::RequestFrame(7, zk::jute::Op::kCreate, body);
  // Length 49 is 8 for xid and op, 6 each for path and data, 4 for the ACL count, 4 + 10 + 7 for
  // its entry and 4 for the flags.
  std::string want = Bytes({0, 0, 0, 49, 0, 0, 0, 7, 0, 0, 0, 1,  // length, xid, op create
                            0, 0, 0, 2, '/', 'a', 0, 0, 0, 2, 'x', 'y',  // path, data
                            0, 0, 0, 1, 0, 0, 0, 31,                      // one ACL: perms
                            0, 0, 0, 6, 'd', 'i', 'g', 'e', 's', 't', 0, 0, 0, 3, 'u', ':', 'h',
                            0, 0, 0, 0});  // flags
  EXPECT_EQ(frame, want);
}

TEST(JuteTest, ReaderDecodesAndFlagsShortInput) {
  zk::jute::Writer w;
  w.Buffer(std::nullopt);
  w.String("path");
  w.Long(-1);
  zk::jute::Reader r(w.bytes());
  EXPECT_EQ(r.Buffer(), "");  // the null buffer
  EXPECT_EQ(r.String(), "path");
  EXPECT_EQ(r.Long(), -1);
  EXPECT_FALSE(r.failed());
  // All input is consumed by now, so this read yields 0 and sets the failure flag. The 0 alone
  // looks like a valid value; only failed() tells them apart.
  EXPECT_EQ(r.Int(), 0);
  EXPECT_TRUE(r.failed());

  // A buffer whose length runs past the end is a failure, not a short read.
  const std::string short_buffer = Bytes({0, 0, 0, 9, 'a'});
  zk::jute::Reader cut(short_buffer);
  (void)cut.Buffer();
  EXPECT_TRUE(cut.failed());

  zk::jute::ConnectResponse resp;
  // Seven bytes hold one whole int and three bytes of the next, so decoding must report failure.
  EXPECT_FALSE(resp.Decode(Bytes({0, 0, 0, 0, 0, 0, 3})));
}

TEST(JuteTest, StatHasElevenFieldsInOrder) {
  zk::jute::Writer w;
  // Each field's value is its position, 1 to 11, so a swapped or skipped field shows up as a wrong
  // number. Writing the right mix of longs and ints matters too: a wrong width would shift all
  // later fields.
  for (int i = 1; i <= 4; ++i) w.Long(i);
  for (int i = 5; i <= 7; ++i) w.Int(i);
  w.Long(8);
  w.Int(9);
  w.Int(10);
  w.Long(11);
  zk::jute::Reader r(w.bytes());
  zk::jute::Stat st;
  st.Read(r);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(st.mzxid, 2);
  EXPECT_EQ(st.version, 5);
  EXPECT_EQ(st.ephemeral_owner, 8);
  EXPECT_EQ(st.data_length, 9);
  EXPECT_EQ(st.pzxid, 11);
}

TEST(ZkTest, DigestAclIdIsUserAndBase64OfSha1) {
  auto acl = zk::DigestACL(zk::kPermAll, "user", "password");
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].perms, 31);
  EXPECT_EQ(acl[0].scheme, "digest");
  // The SHA-1 input is "user:password", and its 20 bytes become 28 base64 characters. The user
  // name stays readable in front.
  EXPECT_EQ(acl[0].id, "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=");  // as another client computes it
}

TEST(ZkTest, SplitHostPort) {
  struct Case {
    std::string address, host;
    std::uint16_t port;
    // Brackets around an IPv6 host are stripped and port 0 is accepted. 70000 must be rejected
    // rather than wrapped, since in 16 bits it would become 4464.
    bool ok;
  } cases[] = {
      {"zk1.example:2281", "zk1.example", 2281, true},
      {"[::1]:2181", "::1", 2181, true},
      {"127.0.0.1:0", "127.0.0.1", 0, true},
      {"zk1.example", "", 0, false},
      {"zk1:", "", 0, false},
      {"zk1:70000", "", 0, false},
      {"zk1:12a", "", 0, false},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    base::Error err = zk::SplitHostPort(c.address, host, port);
    // An empty error means success. Host and port are compared only then, so their values after a
    // failure are left open.
    EXPECT_EQ(!err, c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(ZkTest, ErrorsKeepTheirCode) {
  base::Error err = zk::MakeError(zk::Code::kNoNode);
  EXPECT_EQ(err->Error(), "zk: node does not exist");
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kNoNode);
  // An error from elsewhere also maps to kOk, so kOk does not prove success; test the error itself
  // first.
  EXPECT_EQ(zk::CodeOf(base::NewError("other")), zk::Code::kOk);
}

}  // namespace
