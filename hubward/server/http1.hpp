// HTTP/1.x on a connection: Beast's parser reads each request whole (headers and body), the
// handler runs, and the answer is written the way the peers' server writes it (sorted header
// fields, then Date, Content-Length, a sniffed Content-Type and Connection). One request at a time;
// a request sent ahead while a handler runs waits in the buffer for the next round.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace hubward::server {

class Connection;

class Http1Session {
 public:
  explicit Http1Session(Connection& conn);
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  // Serves requests until the connection closes, fails, or is refused.
  boost::asio::awaitable<void> Serve();

  // Whether a request is being read or answered: a shutdown then lets it finish.
  bool busy() const { return busy_; }

 private:
  // After a refusal: the client's side heard out, within bounds, before the connection closes.
  boost::asio::awaitable<void> Linger();

  Connection& conn_;
  bool busy_ = false;
};

}  // namespace hubward::server
