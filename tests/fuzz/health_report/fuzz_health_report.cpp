// Arbitrary bytes as a probe's output. Whatever reads as a report must write as one JSON value that
// reads back and writes again to the same text, print in its log form, and merge into a report that
// writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <string_view>

#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "health/ranking.hpp"
#include "health/report.hpp"

namespace {

void Check(std::string_view out) {
  health::ServiceHealth first;
  if (health::ReadServiceHealth(out, first)) return;
  const std::string text = base::JsonEncode(first);
  if (text.empty() || !health::IsOneJsonValue(text)) std::abort();
  health::ServiceHealth second;
  if (health::ReadServiceHealth(text, second)) std::abort();
  if (base::JsonEncode(second) != text) std::abort();
  if (base::Sprintf("%+v", first).empty()) std::abort();

  health::RunHealthResp merged;
  merged.ServiceHealth.push_back(first);
  health::AddFinalHealthStatus(merged, first);
  if (!merged.Health.empty() && health::HealthRank(merged.Health) == 0) std::abort();
  if (!health::WriteHealthReport(merged).ok()) std::abort();
}

void* RunCheck(void* arg) {
  Check(*static_cast<std::string_view*>(arg));
  return nullptr;
}

}  // namespace

// Reports may nest "children" to the reader's depth limit, and reading, writing and printing them
// recurse once per level in instrumented frames: run on a thread with a big stack.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, RunCheck, &out) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
