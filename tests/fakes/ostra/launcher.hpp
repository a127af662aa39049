// Starts fake_ostra.py for one test: OSTRA over mutual TLS on a free loopback port, answering each
// path from a script and recording the requests it receives. Stopped when the value goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace fakeostra {

struct Answer {
  int status = 200;
  std::string body;
  double delay_seconds = 0;  // before answering
  std::map<std::string, std::string> headers;
  bool close = false;    // no answer: the connection is closed after the delay
  bool compute = false;  // answered as an unscripted computed path (tokens, dashboard) would be
};

struct Script {
  std::string cert, key;   // OSTRA's certificate chain and key
  std::string client_ca;   // the issuers client certificates must chain to; empty: none asked for
  std::string tls_min = "1.2", tls_max = "1.3";
  std::map<std::string, std::vector<Answer>> routes;  // used in order, the last one repeated
  // The token service and the dashboard's register path, answered from what the fake issued, with
  // the lifetimes of its tokens ("exp" is now plus these), in seconds. Off: those paths answer 404.
  bool token_service = false;
  long access_ttl = 3600, refresh_ttl = 7200;
};

struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
  std::string client_cn;  // the common name of the certificate the client presented
};

class FakeOstra {
 public:
  // Throws std::runtime_error when the fake does not come up.
  explicit FakeOstra(const Script& script);
  ~FakeOstra();
  FakeOstra(const FakeOstra&) = delete;
  FakeOstra& operator=(const FakeOstra&) = delete;

  int port() const { return port_; }
  // "https://localhost:PORT" + path.
  std::string Url(const std::string& path) const;
  // What it has received so far, in order (each is recorded before it is answered).
  std::vector<Request> Requests() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace fakeostra
