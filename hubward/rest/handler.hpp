// The request handler interface of the agent's HTTPS server, the same for HTTP/1.1 and HTTP/2.
//
// A handler is a coroutine: it gets the whole request (the body is read completely before the
// handler runs) and fills in the response; the server sends the response when the coroutine ends.
// The router has already checked the method its route names, so a handler does not check it again.
//
//   boost::asio::awaitable<void> MyHandler(const rest::Request& req, rest::Response& res) {
//     std::string root = rest::FormValue(req, "root");
//     if (root.empty()) co_return rest::HttpError(res, "Please specify a path", 400);
//     ... co_await some RPC call ...;
//     res.headers.Set("Content-Type", "application/json");
//     res.body = json;                          // status stays 200
//   }
//
// Every request runs on a task of its own, an HTTP/1.1 request beside its connection's reader (which
// watches the client meanwhile), each HTTP/2 stream on a coroutine of its own, so the streams of one
// connection run concurrently, interleaved on the connection's strand. The coroutine's executor
// (co_await boost::asio::this_coro::executor) is that strand; create sockets and timers on it. A
// handler is cancelled (its waits end with operation_aborted) once nobody is left to take its answer.
// A handler must never block the thread (no blocking I/O, no sleeps, no long computations); blocking
// work goes to the runtime's blocking pool, awaited.
//
// What the server adds to the response, as the peers' servers do: "Date"; "Content-Length";
// "Content-Type: text/plain; charset=utf-8" for a non-empty body without a content type (binary
// bodies get "application/octet-stream"); the status text. A status set to 0 means 200. An exception
// escaping a handler closes the HTTP/1.1 connection or resets the HTTP/2 stream without an answer (the
// peers' server treats a handler panic the same way).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace rest {

// Header fields in arrival order; names compare without regard to letter case. HTTP/2 requests
// carry lower-case names, HTTP/1.1 requests the names as sent.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;      // as sent: "POST"
  std::string path;        // percent-decoded path: "/api/v1/jobs"
  std::string raw_query;   // undecoded query without "?": "root=%2Fa&stop=1"
  std::string proto;       // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string host;        // the Host header or the :authority
  Headers headers;         // without Host
  std::string body;        // the whole body
  std::string remote_addr; // "ip:port" of the client

  // Values an adapter attaches for the length of one request; cleared when the request ends.
  mutable std::map<std::string, std::any> values;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

// A server's first step with a request, before any Handler: answer it at once, without waiting on
// anything (true, `res` filled in), or leave it to the Handler (false). A server watches the client
// of a handler that waits, so that it can cancel the handler once nobody is left to answer; an
// answer given at once needs no such watch. It must not throw or block.
using PromptAnswer = std::function<bool(const Request&, Response&)>;

// Wraps a handler (middleware).
using Adapter = std::function<Handler(Handler)>;

// Applies the adapters in order (the first one wraps the handler innermost), then wraps the result
// so that the request's `values` are discarded when the request ends.
Handler Adapt(Handler handler, std::vector<Adapter> adapters = {});

// The plain-text error answer of the peers' servers: status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", body = text + "\n".
void HttpError(Response& res, std::string_view text, int status);

// A form value: from an application/x-www-form-urlencoded body of a POST, PUT or PATCH first, then
// from the query; the first value of the key, or "" when absent. Malformed pairs are skipped.
// Unlike the peers' FormValue it leaves `body` as it is, so a handler may still decode it.
std::string FormValue(const Request& req, std::string_view key);

// Decodes a query or form text ("a=1&b=x+y") into key/value pairs in order, skipping malformed
// pairs (bad escapes, a ";" in the pair) as the peers' parser does.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text);

// Percent-decoding; '+' becomes a space when `plus_is_space`. False on a malformed escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out);

// The status text of a code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace rest
