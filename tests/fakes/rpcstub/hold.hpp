// Calls scripted with "hold": <path> wait until that file exists, so that a test decides exactly
// when their answers go: it sees the call in the record, does what it needs while the call is in the
// stub's hands, then creates the file.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace rpcstub {

// Returns once `path` exists (at once if it does already). Runs on the stub's one event-loop thread.
boost::asio::awaitable<base::Error> WaitForFile(std::string path);

}  // namespace rpcstub
