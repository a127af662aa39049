/*
 * Settles a handler's answer before either protocol writes it out. CallHandler lets the handler
 * fill a response and turns a throw into text. FinishResponse then derives the status, body,
 * length flag, content type and date flag from that response, using BodyAllowedForStatus and
 * SniffContentType. Nothing is kept between calls, and the finished body is a view, so the
 * response must outlive it.
 */
#include "server/response_head.hpp"

#include <exception>

#include "base/ascii.hpp"

namespace hubward::server {
namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does
// everything from 0x20 up, so UTF-8 bytes never make a body binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool HasHtmlPrefix(std::string_view s) {
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kTags) {
    // The byte after the tag is needed below, so a body that is exactly "<B" cannot match. That
    // byte also keeps "<Bold>" from passing as "<B".
    if (s.size() <= tag.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < tag.size() && match; ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      match = c == tag[i];
    }
    if (match && (s[tag.size()] == ' ' || s[tag.size()] == '>')) return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  std::size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view rest = data.substr(first);
  if (HasHtmlPrefix(rest)) return "text/html; charset=utf-8";
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The scan covers the skipped whitespace too, but not bytes past the first 512: a NUL at offset
  // 600 still gives text/plain.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

FinishedResponse FinishResponse(const rest::Response& res, bool head) {
  FinishedResponse f{};
  f.status = res.status == 0 ? 200 : res.status;
  const bool body_allowed = BodyAllowedForStatus(f.status);
  if (body_allowed && !head) f.body = res.body;
  // An empty GET answer announces length 0, but an empty HEAD answer announces none.
  f.send_length = body_allowed && (!head || !res.body.empty());
  bool have_type = false;
  f.send_date = true;
  for (const auto& [name, value] : res.headers) {
    have_type = have_type || base::EqualFold(name, "Content-Type");
    f.send_date = f.send_date && !base::EqualFold(name, "Date");
  }
  // Sniffs the handler's body, not f.body, which is empty for HEAD, so HEAD and GET report the
  // same type.
  if (body_allowed && !have_type && !res.body.empty()) f.sniffed_type = SniffContentType(res.body);
  return f;
}

boost::asio::awaitable<std::optional<std::string>> CallHandler(const rest::Handler& handler, const rest::Request& req,
                                                rest::Response& res) {
  try {
    co_await handler(req, res);
  } catch (const std::exception& e) {
    // Even an empty message comes back as an engaged optional, so callers must test for presence,
    // not for text.
    co_return e.what();
  } catch (...) {
    co_return "unknown exception";
  }
  co_return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  // A letter is raised at the start or after a hyphen and lowered elsewhere: "x-REQUEST-id"
  // becomes "X-Request-Id".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

}  // namespace hubward::server
