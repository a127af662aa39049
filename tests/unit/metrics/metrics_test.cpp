// The page's text and the recording path under concurrent writers.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Drives a metrics registry through its public calls: a family is made by name, With picks one
// series by its label values, samples go into that series, and Render turns everything into one
// text page. The tests compare that page, or pieces of it, with literal text, so spacing, escaping
// and order all count. The last test shares one counter and one histogram between threads while
// the page is being rendered, then checks the exact totals.
TEST(Registry, RendersTheTextFormat) {
  metrics::Registry reg;
  auto& requests = reg.Counters("app_requests_total", "Requests by route.\nSecond line with a \\ in it.",
                                {"route", "code"});
  requests.With({"jobs", "200"}).Inc(3);
  // A label value has its quotes, backslash and newline escaped; the help text above has a
  // backslash and a newline to escape.
  requests.With({"a \"quoted\" \\ name\nsplit", "404"}).Inc();
  // With alone creates the series, so it shows on the page with 0 before anything is counted.
  requests.With({"idle", "500"});
  reg.Gauges("app_start_time_seconds", "Start.").With({}).Set(1700000000.25);
  const double bounds[] = {0.001, 0.5, 1};
  auto& latency = reg.Histograms("app_call_seconds", "Call time.", {"service"}, bounds);
  metrics::Histogram& scanner = latency.With({"scanner"});
  // Buckets are cumulative on the page: 0, 1 ms and -5 ns fall within 0.001 (3), 300 ms brings 0.5
  // to 4, and 2 s is seen only in +Inf (5). The sum is 0.001 + 0.3 + 2 = 2.301, with nothing taken
  // off for the negative time.
  scanner.Observe(nanoseconds(0));
  scanner.Observe(milliseconds(1));  // on a bound: counted in that bucket
  scanner.Observe(milliseconds(300));
  scanner.Observe(milliseconds(2000));
  scanner.Observe(nanoseconds(-5));  // a clock step back counts as no time at all
  reg.Histograms("app_unlabelled_seconds", "No labels.", {}, bounds).With({}).Observe(milliseconds(750));

  // Families and series must come out in the order they were created: sorted by label, the quoted
  // route would come before jobs.
  EXPECT_EQ(reg.Render(),
            "# HELP app_requests_total Requests by route.\\nSecond line with a \\\\ in it.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"jobs\",code=\"200\"} 3\n"
            "app_requests_total{route=\"a \\\"quoted\\\" \\\\ name\\nsplit\",code=\"404\"} 1\n"
            "app_requests_total{route=\"idle\",code=\"500\"} 0\n"
            "# HELP app_start_time_seconds Start.\n"
            "# TYPE app_start_time_seconds gauge\n"
            "app_start_time_seconds 1700000000.25\n"
            "# HELP app_call_seconds Call time.\n"
            "# TYPE app_call_seconds histogram\n"
            "app_call_seconds_bucket{service=\"scanner\",le=\"0.001\"} 3\n"
            "app_call_seconds_bucket{service=\"scanner\",le=\"0.5\"} 4\n"
            "app_call_seconds_bucket{service=\"scanner\",le=\"1\"} 4\n"
            "app_call_seconds_bucket{service=\"scanner\",le=\"+Inf\"} 5\n"
            "app_call_seconds_sum{service=\"scanner\"} 2.301\n"
            "app_call_seconds_count{service=\"scanner\"} 5\n"
            "# HELP app_unlabelled_seconds No labels.\n"
            "# TYPE app_unlabelled_seconds histogram\n"
            "app_unlabelled_seconds_bucket{le=\"0.001\"} 0\n"
            "app_unlabelled_seconds_bucket{le=\"0.5\"} 0\n"
            "app_unlabelled_seconds_bucket{le=\"1\"} 1\n"
            "app_unlabelled_seconds_bucket{le=\"+Inf\"} 1\n"
            "app_unlabelled_seconds_sum 0.75\n"
            "app_unlabelled_seconds_count 1\n");
}

TEST(Registry, DefaultLatencyBucketsSpanHalfAMillisecondToAMinute) {
  metrics::Registry reg;
  // 61 s lies past the last bound of 60, so only +Inf may count it.
  reg.Histograms("h", "h").With({}).Observe(std::chrono::seconds(61));
  const std::string page = reg.Render();
  EXPECT_NE(page.find("h_bucket{le=\"0.0005\"} 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("h_bucket{le=\"60\"} 0\nh_bucket{le=\"+Inf\"} 1\n"), std::string::npos) << page;
}

TEST(Registry, RefusesAWrongNumberOfLabelValues) {
  metrics::Registry reg;
  auto& family = reg.Counters("c", "c", {"route", "code"});
  EXPECT_THROW(family.With({"jobs"}), std::invalid_argument);
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  metrics::Registry reg;
  // The references are taken once, before the threads start, so the writers contend on the samples
  // themselves and not on looking up the series.
  metrics::Counter& shared = reg.Counters("c_total", "c").With({});
  metrics::Histogram& latency = reg.Histograms("h_seconds", "h").With({});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        shared.Inc();
        latency.Observe(std::chrono::microseconds(i % 2 ? 100 : 2000));  // 0.0005 and 0.0025 buckets
      }
    });
  }
  // The page renders while the writers run: it must stay well-formed (count equal to +Inf).
  for (int i = 0; i < 20; ++i) {
    std::string page = reg.Render();
    auto inf = page.find("h_seconds_bucket{le=\"+Inf\"} ");
    auto count = page.find("h_seconds_count ");
    ASSERT_NE(inf, std::string::npos);
    ASSERT_NE(count, std::string::npos);
    // Offset 27 lands on the space before the number, which stoull skips; 16 lands on the number
    // itself. Parsing stops at the end of the line.
    EXPECT_EQ(std::stoull(page.substr(inf + 27)), std::stoull(page.substr(count + 16)));
  }
  for (auto& w : writers) w.join();

  // One factor is widened first so that the product, 800000, is computed in 64 bits.
  constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(shared.Value(), kTotal);
  // Counts gives each bucket on its own, unlike the page: index 2 holds 400000, where a cumulative
  // figure would be 800000.
  std::vector<std::uint64_t> counts = latency.Counts();
  EXPECT_EQ(counts[0], kTotal / 2);  // le 0.0005
  EXPECT_EQ(counts[2], kTotal / 2);  // le 0.0025
  EXPECT_DOUBLE_EQ(latency.SumSeconds(), 840.0);  // 400000 x (0.1 ms + 2 ms)
}

}  // namespace
