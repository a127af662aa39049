// The test binary's one ZooKeeper (and second client, kazoo) from zk_peer.py: started once, driven by
// one JSON command per line over a pipe, each answered by one JSON line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

namespace czk_test {

class ZkPeer {
 public:
  // Starts the peer in `dir` and waits for its ready line; fails the calling test when it cannot.
  void Start(const std::filesystem::path& dir);
  ~ZkPeer();

  // Sends one command and returns its answer (an object with "ok").
  boost::json::object Do(const boost::json::object& cmd);

  std::uint16_t port() const { return port_; }        // the server itself
  std::uint16_t relay_port() const { return relay_; }  // the same server through the cuttable relay
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& acl_id() const { return acl_id_; }  // the digest id as kazoo computes it

 private:
  std::string ReadLine();
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::uint16_t port_ = 0, relay_ = 0;
  std::string user_, password_, acl_id_;
};

// The binary's one peer, started before the first case and stopped after the last, and its directory
// (certificates: good/certs/... trusts the server, bad/certs/... an unrelated CA; empty/ has none).
ZkPeer& SharedPeer();
const std::filesystem::path& PeerDir();

// Sends a command to the shared peer and fails the calling test unless it succeeded.
boost::json::object Ok(boost::json::object cmd);

// "localhost:<port>": the name the server's certificate carries.
std::string Local(std::uint16_t port);

}  // namespace czk_test
