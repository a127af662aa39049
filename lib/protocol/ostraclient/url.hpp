// Request URLs and redirect targets: only what the client sends requests to (http and https, a host,
// an optional port, a path and query). A reference in a Location header is resolved against the URL
// that answered it. Errors are reasons, without the request's "<Op> \"<url>\": " prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostraclient {

struct Url {
  std::string scheme;      // "http" or "https"
  std::string host;        // a name or an address, IPv6 without its brackets
  std::uint16_t port = 0;  // explicit or the scheme's own
  std::string target;      // path and query as sent in the request line, at least "/"

  bool https() const { return scheme == "https"; }
  // "host" or "host:port" (brackets around IPv6), the port left out when it is the scheme's own.
  std::string Authority() const;
  std::string Text() const { return scheme + "://" + Authority() + target; }
};

// Refused: control characters or spaces, user information, schemes other than http and https, an
// empty host, a port that is not 1 to 65535. The fragment is dropped.
base::Result<Url> ParseUrl(std::string_view text);

// The absolute form of `reference` (absolute, scheme-relative, absolute-path or relative) against
// `base`, with dot segments removed; not checked further (ParseUrl does that).
std::string ResolveReference(const Url& base, std::string_view reference);

}  // namespace ostraclient
