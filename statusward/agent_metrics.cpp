/*
 * Counts probe runs and health queries in a metrics registry and serves them as a page. The
 * constructor decides once whether metrics are on; if not, both pointers stay null, Start does
 * nothing and probe_observer returns null. Otherwise ProbeCounters looks up its metrics at
 * construction, and each probe event only updates them through stored pointers.
 */
#include "agent_metrics.hpp"

#include <array>

#include "health/probe_runner.hpp"
#include "metrics/metrics.hpp"
#include "metrics/page_server.hpp"

namespace statusward {

class ProbeCounters final : public health::ProbeObserver {
 public:
  explicit ProbeCounters(metrics::Registry& reg) {
    auto& runs = reg.Counters("statusward_probe_runs_total",
                              "Probe runs by outcome: ok (report taken), failed (did not start, exit status not 0, "
                              "output too large), timed_out (killed at the deadline), rejected (no usable report).",
                              {"outcome"});
    // In the order of health::ProbeOutcome.
    constexpr const char* kOutcomes[] = {"ok", "failed", "timed_out", "rejected"};
    // Slot i belongs to the outcome whose enum value is i, because ProbeEnded indexes by that
    // value; a new outcome needs a label here and a larger array.
    for (std::size_t i = 0; i < outcomes_.size(); ++i) outcomes_[i] = &runs.With({kOutcomes[i]});
    duration_ = &reg.Histograms("statusward_probe_duration_seconds", "Time of each probe run.").With({});
    queries_ = &reg.Counters("statusward_health_queries_total", "Health queries whose probes were run.").With({});
  }

  void ProbeEnded(health::ProbeOutcome outcome, std::chrono::nanoseconds took) noexcept override {
    outcomes_[static_cast<std::size_t>(outcome)]->Inc();
    duration_->Observe(took);
  }
  void QueryEnded() noexcept override { queries_->Inc(); }

 private:
  std::array<metrics::Counter*, 4> outcomes_{};
  metrics::Histogram* duration_ = nullptr;
  metrics::Counter* queries_ = nullptr;
};

AgentMetrics::AgentMetrics(std::string_view setting) {
  if (!metrics::SwitchedOn(setting)) return;
  registry_ = std::make_unique<metrics::Registry>();
  probes_ = std::make_unique<ProbeCounters>(*registry_);
}

// Defined here because destroying the unique_ptr needs the complete ProbeCounters, which the
// header only declares.
AgentMetrics::~AgentMetrics() = default;

void AgentMetrics::Start(runtime::Runtime& rt) {
  if (!registry_) return;
  metrics::ServeProcessPage(rt.executor(), *registry_, kMetricsPort);
}

health::ProbeObserver* AgentMetrics::probe_observer() const { return probes_.get(); }

}  // namespace statusward
