// A directory's answers as the directory client reads them: the input is the byte stream after the
// TLS handshake, taken apart into messages the way the client frames them (header first, refused
// past the message cap before anything is buffered) and each message decoded. Whatever the bytes,
// the reader stays inside what it was given and a decoded answer's texts point into its message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/ber.hpp"
#include "discovery/ldap_proto.hpp"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ber = discovery::ber;
  namespace ldap = discovery::ldap;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  while (!stream.empty()) {
    ber::Header h;
    std::string why;
    ber::HeaderStatus st = ber::ReadHeader(stream, h, why);
    if (st != ber::HeaderStatus::kOk) break;
    if (h.header_size > stream.size() || h.header_size < 2 || h.header_size > 6) std::abort();
    if (h.tag != ber::kSequence || h.length > ldap::kMaxMessage - h.header_size) break;
    std::size_t total = h.header_size + h.length;
    if (total > stream.size()) break;  // the client would read on
    // A copy of exactly the message, so a read past it is caught.
    std::string message(stream.substr(0, total));
    ldap::Response r;
    if (ldap::Decode(message, r, why)) {
      if (!Inside(r.diagnostic, message) || !Inside(r.matched_dn, message) || !Inside(r.value, message)) std::abort();
      if (r.id < 0 || (r.has_value && r.op != ldap::kSearchResultEntry)) std::abort();
      (void)ldap::ResultName(r.code);
    } else if (why.empty()) {
      std::abort();  // every refusal says why
    }
    stream.remove_prefix(total);
  }
  std::string why;
  (void)ber::CheckStructure(std::string_view(reinterpret_cast<const char*>(data), size), why);
  return 0;
}
