// The two inputs of the directory's TLS check: the trust set gathered from the certificate directory
// and the name the directory's certificate must carry (this server's certificate's common name).
#pragma once

#include <string>

#include "base/result.hpp"

namespace discovery::detail {

// The subject common name of the certificate in the file's first PEM block, or why it has none.
base::Result<std::string> ServerCertCommonName(const std::string& path);

}  // namespace discovery::detail
