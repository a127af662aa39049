// Metrics for a scraper: counters, gauges and latency histograms, and their text page (the
// exposition format 0.0.4). Every series is created at start-up with label values from fixed sets
// (route names, service names, outcome words, status codes) and handed out by reference; recording
// is then one or two relaxed atomic adds on that slot: no lock, no allocation, no lookup. A label
// value must never come from a request, or one client could grow the page without bound.
//
//   metrics::Registry reg;
//   auto& requests = reg.Counters("app_requests_total", "Requests answered.", {"route", "code"});
//   metrics::Counter& ok = requests.With({"jobs", "200"});      // at start-up
//   ok.Inc();                                                    // on the request path
//   std::string page = reg.Render();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The program's metrics switch as set (VORLIN_METRICS): "off", in any letter case, turns recording
// and the page off; anything else, unset included, leaves them on.
bool SwitchedOn(std::string_view setting);

// Each slot has a cache line of its own: slots of different routes or services are bumped from
// different threads, and sharing a line would make them contend.
class alignas(64) Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class alignas(64) Gauge {
 public:
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Upper bounds in seconds for the time of a relayed call: half a millisecond (a local service that
// answers at once) to a minute (the write timeout a waiting client is given).
inline constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,     10,    30,    60};

class alignas(64) Histogram {
 public:
  // `bounds_ns` ascending, owned by the family and outliving the histogram.
  explicit Histogram(std::span<const std::int64_t> bounds_ns);

  void Observe(std::chrono::nanoseconds d) noexcept {
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    std::size_t i = 0;
    while (i < bounds_.size() && ns > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  }

  // Per bucket, not cumulative; the last one is past every bound.
  std::vector<std::uint64_t> Counts() const;
  double SumSeconds() const noexcept;

 private:
  std::span<const std::int64_t> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_ns_{0};
};

class Family {
 public:
  enum class Type { kCounter, kGauge, kHistogram };
  virtual ~Family() = default;

 protected:
  friend class Registry;
  Family(Type type, std::string name, std::string help, std::vector<std::string> label_names, std::mutex& lock);
  void AddLabels(std::initializer_list<std::string_view> values);
  virtual void RenderSeries(std::string& out) const = 0;
  void RenderFamily(std::string& out) const;

  Type type_;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  // Per series: `{a="x",b="y"` without the closing brace (empty without labels), escaped once.
  std::vector<std::string> label_texts_;
  std::mutex& lock_;                      // the registry's: series are added while the page renders
};

// The series of a counter or a gauge: one value each.
template <class Slot>
class ScalarFamily final : public Family {
 public:
  // Adds a series (start-up only); the values match the label names one for one.
  Slot& With(std::initializer_list<std::string_view> values) {
    std::lock_guard hold(lock_);
    AddLabels(values);
    return series_.emplace_back();
  }

 private:
  friend class Registry;
  using Family::Family;
  void RenderSeries(std::string& out) const override;
  std::deque<Slot> series_;
};
using CounterFamily = ScalarFamily<Counter>;
using GaugeFamily = ScalarFamily<Gauge>;

class HistogramFamily final : public Family {
 public:
  Histogram& With(std::initializer_list<std::string_view> values);

 private:
  friend class Registry;
  HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                  std::span<const double> bounds, std::mutex& lock);
  void RenderSeries(std::string& out) const override;
  std::vector<double> bounds_;
  std::vector<std::int64_t> bounds_ns_;
  std::deque<Histogram> series_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families appear on the page in the order they were added, their series likewise.
  CounterFamily& Counters(std::string name, std::string help, std::vector<std::string> label_names = {});
  GaugeFamily& Gauges(std::string name, std::string help, std::vector<std::string> label_names = {});
  HistogramFamily& Histograms(std::string name, std::string help, std::vector<std::string> label_names = {},
                              std::span<const double> bounds_seconds = kLatencyBuckets);

  // The whole page in the text exposition format 0.0.4.
  std::string Render() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Family>> families_;
};

// Adds process_start_time_seconds (the Unix time of this call, made as the program starts) to
// `registry`.
void AddProcessStartTime(Registry& registry);

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The label value and help text escapes of the text format.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);

}  // namespace metrics
