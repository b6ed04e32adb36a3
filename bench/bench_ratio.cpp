// The ratio reporter: a console reporter that also keeps the fastest per-iteration real time of
// every benchmark it reports.
#include "bench/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace nivra::bench {
namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the ratio lines that follow must start their lines for scripts/run-bench.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / double(run.iterations);
      auto [it, inserted] = fastest_.emplace(run.run_name.function_name, seconds);
      if (!inserted && seconds < it->second) it->second = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const double* Fastest(const std::string& name) const {
    auto it = fastest_.find(name);
    return it == fastest_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, double> fastest_;
};

}  // namespace

int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  // Repetitions of the benchmarks run interleaved, so that both sides of a ratio meet the same
  // load on a shared machine; an explicit flag on the command line still wins.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Ratio& ratio : ratios) {
    const double* top = reporter.Fastest(ratio.numerator);
    const double* bottom = reporter.Fastest(ratio.denominator);
    if (top && bottom && *bottom > 0) std::printf("ratio %s %.3f\n", ratio.name.c_str(), *top / *bottom);
  }
  return 0;
}

}  // namespace nivra::bench
