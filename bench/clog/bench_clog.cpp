// Logger benchmark. Prints, from the medians of several repetitions:
//  - the cost of an entry suppressed by the level gate (Infof with a record operand at level error),
//    beside the cost of only formatting that message (what the gate saves);
//  - lines per second of Errorf lines into a file on one thread, beside a bare write() of an equal
//    pre-built line (the floor any logger pays for one write per line).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "clog/clog.hpp"

namespace {

struct RunInfo {
  std::uint64_t RunID = 0;
  std::string Name;
  std::vector<std::string> Volumes;
};

}  // namespace

template <>
struct base::RecordInfo<RunInfo> {
  static constexpr std::string_view name = "RunInfo";
  static constexpr auto fields = std::tuple{field("RunID", "runId", &RunInfo::RunID), field("Name", "name", &RunInfo::Name),
                                            field("Volumes", "volumes", &RunInfo::Volumes)};
};

namespace {

const RunInfo kRun{42, "nightly tier run", {"vol1", "vol2"}};
const base::Error kErr = base::NewError("dial tcp 127.0.0.1:65300: connect: connection refused");

// Range 0: a scratch file; range 1: /dev/null, which leaves only the cost on our side of write().
int OpenScratch(const benchmark::State& state) {
  const char* path = state.range(0) == 0 ? "/tmp/bench_clog.log" : "/dev/null";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
  if (fd < 0) std::perror(path);
  return fd;
}

void BM_SuppressedInfof(benchmark::State& state) {
  (void)clog::ClogInit({-1, "error", "BENCH"});  // never fails
  for (auto _ : state) clog::Infof("starting run %+v", kRun);
}

void BM_FormatOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Sprintf("starting run %+v", kRun));
}

void BM_ErrorfToFile(benchmark::State& state) {
  int fd = OpenScratch(state);
  (void)clog::ClogInit({fd, "error", "BENCH"});  // never fails
  std::int64_t i = 0;
  for (auto _ : state) clog::Errorf("relay of run %d failed: %v", ++i, kErr);
  state.SetItemsProcessed(state.iterations());
  (void)clog::ClogInit({-1, "error", "BENCH"});  // never fails
  ::close(fd);
}

void BM_BareWriteToFile(benchmark::State& state) {
  int fd = OpenScratch(state);
  const std::string line =
      "time=\"2026-01-01T10:00:00+01:00\" level=error msg=\"relay of run 1000000 failed: dial tcp 127.0.0.1:65300: "
      "connect: connection refused\"\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

BENCHMARK(BM_SuppressedInfof)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FormatOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ErrorfToFile)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWriteToFile)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the medians for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, benchmark::BenchmarkReporter::Run> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median") medians[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = r;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ns = [&](const char* n) { return rep.medians.count(n) ? rep.medians[n].GetAdjustedRealTime() : 0.0; };
  auto per_sec = [&](const char* n) {
    if (!rep.medians.count(n)) return 0.0;
    auto& c = rep.medians[n].counters;
    return c.count("items_per_second") ? static_cast<double>(c["items_per_second"]) : 0.0;
  };
  std::printf("\nmedians of 5 repetitions\n");
  std::printf("suppressed Infof(record):   %8.2f ns/entry (target <= 5)\n", ns("BM_SuppressedInfof"));
  std::printf("formatting that message:    %8.2f ns (gate saves x%.0f)\n", ns("BM_FormatOnly"),
              ns("BM_SuppressedInfof") > 0 ? ns("BM_FormatOnly") / ns("BM_SuppressedInfof") : 0.0);
  for (const char* arg : {"/0", "/1"}) {
    std::string logger = std::string("BM_ErrorfToFile") + arg, bare = std::string("BM_BareWriteToFile") + arg;
    double l = per_sec(logger.c_str()), b = per_sec(bare.c_str());
    std::printf("Errorf lines to %-10s  %10.0f lines/s%s\n", arg[1] == '0' ? "a file:" : "/dev/null:", l,
                arg[1] == '0' ? " (target >= 500000)" : "");
    std::printf("bare write() of equal line: %10.0f lines/s (logger reaches %.0f%% of it)\n", b, b > 0 ? 100.0 * l / b : 0.0);
  }
  ::unlink("/tmp/bench_clog.log");
  return 0;
}
