// The route table and the request router: exact paths, one method per route, 405 for another
// method, 301 redirects for a trailing slash and for paths not in clean form, 404 otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rest/handler.hpp"

namespace rest {

struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;
  Handler HandlerFunc;
};

using Routes = std::vector<Route>;

// Told of every request the router answered, once its status is final: the index of the route in
// the table, or kUnmatched for a path that names none (a 404 or the redirect of an unclean path). It
// runs on the request's task and must not block. A handler that ends by an exception is not told.
class ServeObserver {
 public:
  static constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);
  virtual ~ServeObserver() = default;
  virtual void Served(std::size_t route, int status) noexcept = 0;
};

class Router {
 public:
  explicit Router(Routes routes, std::shared_ptr<ServeObserver> observer = nullptr);

  // Routes one request: the matching route's handler, or the router's own answer.
  boost::asio::awaitable<void> Serve(const Request& req, Response& res) const;

  // The router's own answers (an unclean path, no route, another method, a trailing slash) need no
  // waiting: true when `res` holds one; false when a route's handler must run (through Serve).
  bool AnswerPromptly(const Request& req, Response& res) const;

 private:
  enum class Match { kNone, kOtherMethod, kSlashed, kExact };
  // Sets `route` for every outcome but kNone.
  Match Find(const Request& req, std::size_t& route) const;
  // True, with `route` set, when that route's handler must run; false once the router has answered
  // by itself (and told the observer).
  bool RouteToRun(const Request& req, Response& res, std::size_t& route) const;

  Routes routes_;
  std::shared_ptr<ServeObserver> observer_;
};

std::shared_ptr<const Router> NewRouter(Routes routes, std::shared_ptr<ServeObserver> observer = nullptr);

// A router as a server's two steps: the prompt answer, then the handler for the rest.
PromptAnswer PromptAnswerOf(std::shared_ptr<const Router> router);
Handler HandlerOf(std::shared_ptr<const Router> router);

// The peers' path cleaning: a leading "/" added, repeated slashes, "." and ".." segments removed,
// and a trailing slash kept.
std::string CleanPath(std::string_view path);

// Whether CleanPath would leave `path` as it is, found without building the cleaned copy.
bool IsCleanPath(std::string_view path);

// Percent-encodes a path for a Location header (unreserved characters and "/;,:=@&+$" stay).
std::string EscapePath(std::string_view path);

}  // namespace rest
