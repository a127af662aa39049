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

class Router {
 public:
  explicit Router(Routes routes);

  // Routes one request: the matching route's handler, or the router's own answer.
  boost::asio::awaitable<void> Serve(const Request& req, Response& res) const;

 private:
  Routes routes_;
};

std::shared_ptr<const Router> NewRouter(Routes routes);

// The peers' path cleaning: a leading "/" added, repeated slashes, "." and ".." segments removed,
// and a trailing slash kept.
std::string CleanPath(std::string_view path);

// Percent-encodes a path for a Location header (unreserved characters and "/;,:=@&+$" stay).
std::string EscapePath(std::string_view path);

}  // namespace rest
