// The LDAPv3 messages discovery exchanges (RFC 4511): the StartTLS extended request, a simple bind,
// a base-object search for one attribute and the unbind; and the directory's answers to them, read
// from one whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace discovery::ldap {

// The largest message taken from a directory; its header is refused before anything is buffered.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;
// The largest attribute value taken (the JSON list of OSTRA's servers: a few hundred bytes in life).
inline constexpr std::size_t kMaxValue = 64 * 1024;

inline constexpr std::string_view kStartTlsOid = "1.3.6.1.4.1.1466.20037";

// The protocol operations' tags as they appear on the wire.
inline constexpr std::uint8_t kBindResponse = 0x61;
inline constexpr std::uint8_t kSearchResultEntry = 0x64;
inline constexpr std::uint8_t kSearchResultDone = 0x65;
inline constexpr std::uint8_t kSearchResultReference = 0x73;
inline constexpr std::uint8_t kExtendedResponse = 0x78;

inline constexpr std::int64_t kSuccess = 0;

std::string StartTlsRequest(std::int64_t id);
std::string BindRequest(std::int64_t id, std::string_view dn, std::string_view password);
std::string UnbindRequest(std::int64_t id);
// A base-object search, aliases never dereferenced, no limits, values wanted, for one attribute.
// The filter is in its text form (RFC 4515: "&", "|", "!", equality and presence items).
base::Result<std::string> SearchRequest(std::int64_t id, std::string_view base_dn, std::string_view filter,
                                        std::string_view attribute);

// One answer. The views point into the message it was read from.
struct Response {
  std::int64_t id = 0;
  std::uint8_t op = 0;  // one of the tags above
  // Bind, search done and extended responses.
  std::int64_t code = 0;
  std::string_view matched_dn, diagnostic;
  // A search entry: the first value of its first attribute, when it has one.
  bool has_value = false;
  std::string_view value;
};

// Reads one whole LDAPMessage; false with `why` when it is malformed or not an answer discovery
// expects (the extended response of a notice of disconnection is an answer, with id 0).
bool Decode(std::string_view message, Response& r, std::string& why);

// The result code's name as directories' clients print it ("Invalid credentials").
std::string_view ResultName(std::int64_t code);

}  // namespace discovery::ldap
