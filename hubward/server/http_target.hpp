// The request target of HTTP/1.1 and the :path of HTTP/2, split as the peers' server splits it: the
// percent-decoded path and the raw query.
#pragma once

#include <string>
#include <string_view>

namespace hubward::server {

// Origin form ("/a%20b?x=1"), absolute form ("https://host/a?x=1") or "*". False for anything else
// or a malformed escape in the path.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query);

}  // namespace hubward::server
