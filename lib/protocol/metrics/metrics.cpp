/*
 * Builds the scrape page's text and keeps the label texts and bucket bounds it is written from. A
 * Registry creates and owns families; a family's With escapes a series' labels once, stores that
 * text and a new slot at the same index, and hands the slot out. Render walks the families under
 * the registry's mutex, the same one With takes, writing each family's HELP and TYPE lines and
 * then its series. Recording touches only the atomic slots, so values can move while a page is
 * being written.
 */
#include "metrics/metrics.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/ascii.hpp"

namespace metrics {
namespace {

// Infinities and NaN are handled first because to_chars would spell them "inf" and "nan". Zero and
// magnitudes from 0.0001 up to, but not including, 1e15 print plainly: 0.0001 stays "0.0001",
// while 0.00005 becomes "5e-05".
void AppendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // Shortest round-trip digits, in plain notation unless the exponent is far out: bounds read
  // "0.0005" and a start time "1700000000.25", as an operator expects.
  const double magnitude = std::fabs(v);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e15);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendNumber(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so it fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

std::string_view TypeWord(Family::Type t) {
  switch (t) {
    case Family::Type::kCounter: return "counter";
    case Family::Type::kGauge: return "gauge";
    case Family::Type::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

bool SwitchedOn(std::string_view setting) { return !base::EqualFold(setting, "off"); }

namespace {

// Help text keeps its double quotes; a label value, being quoted, escapes them.
std::string Escape(std::string_view v, bool quotes) {
  std::string out;
  out.reserve(v.size());
  // A single pass, so the backslashes added here are not escaped again.
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quotes) out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return Escape(v, true); }
std::string EscapeHelp(std::string_view v) { return Escape(v, false); }

// Keeps a view of the bounds, not a copy, and one more counter than there are bounds; the extra
// one takes observations above the last bound.
Histogram::Histogram(std::span<const std::int64_t> bounds_ns)
    : bounds_(bounds_ns), counts_(new std::atomic<std::uint64_t>[bounds_ns.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Each bucket is loaded on its own, so the result is not a snapshot of one instant.
std::vector<std::uint64_t> Histogram::Counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

double Histogram::SumSeconds() const noexcept {
  return static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
}

Family::Family(Type type, std::string name, std::string help, std::vector<std::string> label_names, std::mutex& lock)
    : type_(type), name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)), lock_(lock) {}

// Builds the label text without its closing brace, so a histogram can still add its le label:
// names route and code with values jobs and 200 give {route="jobs",code="200". Without labels the
// text is empty. A wrong count throws before anything is stored, which keeps label_texts_ and the
// series the same length.
void Family::AddLabels(std::initializer_list<std::string_view> values) {
  if (values.size() != label_names_.size()) throw std::invalid_argument("metrics: wrong number of labels for " + name_);
  std::string text;
  std::size_t i = 0;
  for (std::string_view v : values) {
    text += i == 0 ? "{" : ",";
    text += label_names_[i++];
    text += "=\"";
    text += EscapeLabelValue(v);
    text += '"';
  }
  label_texts_.push_back(std::move(text));
}


void Family::RenderFamily(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += EscapeHelp(help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += TypeWord(type_);
  out += '\n';
  RenderSeries(out);
}

// Series i takes its labels from label_texts_[i]; the closing brace left off by AddLabels is added
// here.
template <class Slot>
void ScalarFamily<Slot>::RenderSeries(std::string& out) const {
  for (std::size_t i = 0; i < series_.size(); ++i) {
    out += name_;
    if (!label_texts_[i].empty()) out += label_texts_[i] + "}";
    out += ' ';
    AppendNumber(out, series_[i].Value());
    out += '\n';
  }
}
// RenderSeries is defined only in this source file, so both slot types must be instantiated here
// for other units to link.
template class ScalarFamily<Counter>;
template class ScalarFamily<Gauge>;

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                                 std::span<const double> bounds, std::mutex& lock)
    : Family(Type::kHistogram, std::move(name), std::move(help), std::move(label_names), lock),
      bounds_(bounds.begin(), bounds.end()) {
  // Bounds are kept twice, in seconds for printing and in nanoseconds for comparing. Rounding
  // keeps a product just under a whole number from losing a nanosecond; 0.0005 becomes 500000.
  for (double b : bounds_) bounds_ns_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

Histogram& HistogramFamily::With(std::initializer_list<std::string_view> values) {
  std::lock_guard hold(lock_);
  AddLabels(values);
  // The deque never moves its elements when it grows at the end, so references handed out earlier
  // stay valid. The histogram views bounds_ns_, which must not change from here on.
  return series_.emplace_back(bounds_ns_);
}

void HistogramFamily::RenderSeries(std::string& out) const {
  for (std::size_t i = 0; i < series_.size(); ++i) {
    const std::string& labels = label_texts_[i];
    const std::string open = labels.empty() ? "{" : labels + ",";
    const std::string closed = labels.empty() ? "" : labels + "}";
    // The count is the sum of the buckets read, so _count and the +Inf bucket always agree even
    // while observations land during the render.
    std::vector<std::uint64_t> counts = series_[i].Counts();
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < counts.size(); ++b) {
      // The page wants running totals: bucket counts 2, 1, 0 are written as 2, 3, 3.
      cumulative += counts[b];
      out += name_ + "_bucket" + open + "le=\"";
      AppendNumber(out, b < bounds_.size() ? bounds_[b] : HUGE_VAL);
      out += "\"} ";
      AppendNumber(out, cumulative);
      out += '\n';
    }
    out += name_ + "_sum" + closed + " ";
    AppendNumber(out, series_[i].SumSeconds());
    out += '\n' + name_ + "_count" + closed + " ";
    AppendNumber(out, cumulative);
    out += '\n';
  }
}

CounterFamily& Registry::Counters(std::string name, std::string help, std::vector<std::string> label_names) {
  std::lock_guard hold(lock_);
  // The constructor is not public, so make_unique could not call it. The family lives on the heap,
  // and the returned reference survives growth of families_.
  auto* f = new CounterFamily(Family::Type::kCounter, std::move(name), std::move(help), std::move(label_names), lock_);
  families_.emplace_back(f);
  return *f;
}

GaugeFamily& Registry::Gauges(std::string name, std::string help, std::vector<std::string> label_names) {
  std::lock_guard hold(lock_);
  auto* f = new GaugeFamily(Family::Type::kGauge, std::move(name), std::move(help), std::move(label_names), lock_);
  families_.emplace_back(f);
  return *f;
}

HistogramFamily& Registry::Histograms(std::string name, std::string help, std::vector<std::string> label_names,
                                      std::span<const double> bounds_seconds) {
  std::lock_guard hold(lock_);
  auto* f = new HistogramFamily(std::move(name), std::move(help), std::move(label_names), bounds_seconds, lock_);
  families_.emplace_back(f);
  return *f;
}

std::string Registry::Render() const {
  // Held for the whole page, so no family or series is added halfway through.
  std::lock_guard hold(lock_);
  std::string out;
  for (const auto& f : families_) f->RenderFamily(out);
  return out;
}

void AddProcessStartTime(Registry& registry) {
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Gauges releases the mutex before With takes it again. Names are not checked for duplicates, so
  // a second call on the same registry would add a second family.
  registry.Gauges("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
      .With({})
      .Set(started);
}

}  // namespace metrics
