// Arbitrary bytes as a token from OSTRA's login answer. Its claims are read unverified, so whatever
// the bytes are, reading must end in claims or the invalid-token error, and claims must print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/auth.hpp"
#include "gofmt/gofmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto claims = auth::RetriveClaimsFromToken(token);
  if (!claims.ok()) {
    if (base::Sprintf("%v", claims.error()).empty()) std::abort();
    return 0;
  }
  // Only three dot-separated parts can read.
  std::size_t dots = 0;
  for (char c : token) dots += c == '.';
  if (dots != 2) std::abort();
  (void)base::Sprintf("%v", *claims);
  return 0;
}
