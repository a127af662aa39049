// What the server adds to every handler response, for both protocols: the date, the sniffed
// content type of a body without one, and which statuses carry no body.
#pragma once

#include <string>
#include <string_view>

namespace hubward::server {

// "Mon, 02 Jan 2006 15:04:05 GMT" for now (cached per second and thread).
const std::string& HttpDate();

// "text/plain; charset=utf-8" for text, "text/html; charset=utf-8" for HTML, "text/xml;
// charset=utf-8" for XML and "application/octet-stream" for binary data.
std::string_view SniffContentType(std::string_view body);

// 1xx, 204 and 304 carry no body.
bool BodyAllowedForStatus(int status);

// "content-type" => "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace hubward::server
