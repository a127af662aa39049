/*
 * Turns request and service-call events into labelled counters and histograms in one registry. The
 * constructor decides whether metrics are on; when they are off the registry stays null, Start
 * does nothing and both observer getters give null. Both observers look up their metrics once,
 * when built, and keep raw pointers into the registry, so recording an event is only array
 * indexing and an update, and the registry has to outlive them.
 */
#include "agent_metrics.hpp"

#include <array>
#include <string>
#include <vector>

#include "relay/clients.hpp"
#include "metrics/metrics.hpp"
#include "metrics/page_server.hpp"

namespace hubward {
namespace {

// The statuses the router and the handlers answer; a local service may choose another (up to 999),
// which is counted as "other" so the page keeps its fixed size.
constexpr int kCodes[] = {200, 301, 400, 404, 405, 500, 502, 503};
// One slot more than the listed codes, for "other": 8 + 1 = 9.
constexpr std::size_t kCodeSlots = std::size(kCodes) + 1;

// Gives the column of a status: 404 is 3, while an unlisted 418 gives 8, the "other" column.
std::size_t CodeSlot(int status) {
  for (std::size_t i = 0; i < std::size(kCodes); ++i)
    if (kCodes[i] == status) return i;
  return std::size(kCodes);
}

// A table of counters with a row per route and a column per CodeSlot result, filled in the
// constructor and not changed afterwards.
class RouteCounters final : public rest::ServeObserver {
 public:
  RouteCounters(metrics::Registry& reg, const rest::Routes& routes) {
    auto& family = reg.Counters(
        "hubward_http_requests_total", "Requests answered, by route (\"unmatched\": a path of no route) and status.",
        {"route", "code"});
    auto add_route = [&](const std::string& route) {
      std::array<metrics::Counter*, kCodeSlots> row{};
      for (std::size_t i = 0; i < kCodeSlots; ++i)
        row[i] = &family.With({route, i < std::size(kCodes) ? std::to_string(kCodes[i]) : "other"});
      slots_.push_back(row);
    };
    // Rows follow the order of the route table, because Served uses the route's index as the row
    // number; "unmatched" has to come last.
    for (const rest::Route& route : routes) add_route(route.Name);
    add_route("unmatched");
  }

  void Served(std::size_t route, int status) noexcept override {
    // With 3 routes there are 4 rows, so index 3 or anything larger lands on row 3, "unmatched".
    if (route >= slots_.size() - 1) route = slots_.size() - 1;
    slots_[route][CodeSlot(status)]->Inc();
  }

 private:
  std::vector<std::array<metrics::Counter*, kCodeSlots>> slots_;  // the last row: unmatched
};

}  // namespace


// Stays outside the unnamed namespace because the header declares this class and holds a pointer
// to it.
class ServiceCalls final : public agentrpc::CallObserver {
 public:
  explicit ServiceCalls(metrics::Registry& reg) {
    auto& failures = reg.Counters("hubward_rpc_failures_total",
                                  "Calls to a local service that failed, by service and stage (dial or call).",
                                  {"service", "stage"});
    auto& durations = reg.Histograms("hubward_rpc_call_duration_seconds",
                                     "Time of the calls relayed to a local service, from request sent to reply read.",
                                     {"service"});
    for (std::size_t i = 0; i < agentrpc::kServiceCount; ++i) {
      const std::string name(agentrpc::ServiceName(static_cast<agentrpc::Service>(i)));
      slots_[i] = {&failures.With({name, "dial"}), &failures.With({name, "call"}), &durations.With({name})};
    }
  }

  void DialFailed(agentrpc::Service service) noexcept override { slots_[Index(service)].dial_failed->Inc(); }

  // Failed calls are timed too, so the histogram covers both outcomes; a failed dial adds no
  // duration.
  void CallEnded(agentrpc::Service service, std::chrono::nanoseconds took, bool failed) noexcept override {
    const Slots& s = slots_[Index(service)];
    s.duration->Observe(took);
    if (failed) s.call_failed->Inc();
  }

 private:
  struct Slots {
    metrics::Counter* dial_failed;
    metrics::Counter* call_failed;
    metrics::Histogram* duration;
  };
  // The enum value is the array index, unchecked, so it has to be below kServiceCount.
  static std::size_t Index(agentrpc::Service s) { return static_cast<std::size_t>(s); }
  std::array<Slots, agentrpc::kServiceCount> slots_{};
};


AgentMetrics::AgentMetrics(std::string_view setting) {
  if (!metrics::SwitchedOn(setting)) return;
  registry_ = std::make_unique<metrics::Registry>();
  calls_ = std::make_unique<ServiceCalls>(*registry_);
}

// Defined here, where ServiceCalls is complete, as unique_ptr needs in order to delete it.
AgentMetrics::~AgentMetrics() = default;

void AgentMetrics::Start(runtime::Runtime& rt) {
  if (!registry_) return;
  metrics::ServeProcessPage(rt.executor(), *registry_, kMetricsPort);
}

agentrpc::CallObserver* AgentMetrics::call_observer() const { return calls_.get(); }

// The route names are read only during this call; the observer keeps no reference to the table,
// but its row order has to match the indexes later passed to Served.
std::shared_ptr<rest::ServeObserver> AgentMetrics::RequestObserver(const rest::Routes& routes) {
  if (!registry_) return nullptr;
  return std::make_shared<RouteCounters>(*registry_, routes);
}

}  // namespace hubward
