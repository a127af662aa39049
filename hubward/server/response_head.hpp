// What the server adds to every handler response, for both protocols: the date, the sniffed
// content type of a body without one, and which statuses carry no body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http_date.hpp"
#include "rest/handler.hpp"

namespace hubward::server {

using base::HttpDate;  // the Date header every answer carries

// "text/plain; charset=utf-8" for text, "text/html; charset=utf-8" for HTML, "text/xml;
// charset=utf-8" for XML and "application/octet-stream" for binary data.
std::string_view SniffContentType(std::string_view body);

// 1xx, 204 and 304 carry no body.
bool BodyAllowedForStatus(int status);

// What the server settles for a handler's answer, the same over both protocols; each protocol only
// writes it in its own framing.
struct FinishedResponse {
  int status;                     // 200 when the handler set none
  std::string_view body;          // what is sent: nothing for HEAD or for a status without a body
  bool send_length;               // a Content-Length of the handler's whole body (HEAD included)
  std::string_view sniffed_type;  // the Content-Type to add when the handler set none, else empty
  bool send_date;                 // the handler set no Date
};
FinishedResponse FinishResponse(const rest::Response& res, bool head);

// Runs the handler. A handler that throws is the peers' panic: the text of what it threw comes back
// for the "panic serving" line, and its answer is not sent; nothing when it returned.
boost::asio::awaitable<std::optional<std::string>> CallHandler(const rest::Handler& handler, const rest::Request& req,
                                                rest::Response& res);

// "content-type" => "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace hubward::server
