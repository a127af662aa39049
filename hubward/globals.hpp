// The process-wide values of the front agent, shared between its tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/https_server.hpp"

namespace hubward {

inline constexpr const char* kDefaultAgentPort = "8000";

// A value written by one task and read by others, always as a whole.
template <class T>
class Published {
 public:
  T Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The agent port ("8000"): set by the start-up bootstrap, replaced by configuration updates.
inline Published<std::string> agentPort;

// The running HTTPS server, once the serving task has built it.
inline Published<std::shared_ptr<server::HttpsServer>> agentHTTPServer;

}  // namespace hubward
