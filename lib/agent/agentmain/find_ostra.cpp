/*
 * Looks OSTRA up in the directory at start-up, waiting after each failure. FindOstra drives the
 * attempts and reports progress to the service manager, while the lookup itself is passed in as a
 * function, normally the one DirectoryAttempt builds.
 */
#include "agentmain/find_ostra.hpp"

#include <string>

#include "clog/clog.hpp"
#include "gofmt/gofmt.hpp"

namespace agentmain {

// The returned function keeps a reference to `rt`, so the runtime must outlive it.
DiscoveryAttempt DirectoryAttempt(runtime::Runtime& rt) {
  return [&rt]() {
    discovery::Grovex source(discovery::Places{.runtime = &rt});
    return discovery::DiscoveryMyOSTRA("", source);
  };
}

std::shared_ptr<discovery::OstraInfo> FindOstra(runtime::Runtime& rt, const DiscoveryAttempt& attempt,
                                                std::string_view after_last) {
  // Two failures cost 120 + 240 = 360 s of waiting before null is returned.
  std::chrono::seconds wait = kFirstDiscoveryWait;
  for (int attempt_no = 1; attempt_no <= kDiscoveryAttempts; ++attempt_no, wait *= 2) {
    (void)rt.service_manager().Status(base::Sprintf("directory lookup %d of the central server", attempt_no));
    auto found = attempt();
    if (found.ok()) return std::move(*found);
    clog::Errorf("Unable to fetch OSTRA configuration with error %v, going to sleep for %d seconds.", found.error(),
                 static_cast<long long>(wait.count()));
    // Every failure is followed by its wait, the last one included.
    (void)rt.service_manager().Status(base::Sprintf("directory lookup %d failed; waiting %d s before %s", attempt_no,
                                                    static_cast<long long>(wait.count()),
                                                    std::string(attempt_no < kDiscoveryAttempts ? std::string_view("the next") : after_last)));
    if (!rt.Sleep(wait)) return nullptr;
  }
  return nullptr;
}

}  // namespace agentmain
