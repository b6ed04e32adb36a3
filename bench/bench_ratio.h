// Ratios between benchmarks of one program, computed from the times Google Benchmark measured in
// this run: each program names its pairs, runs its benchmarks and prints `ratio <name> <value>`.
#pragma once
#include <string>
#include <vector>

namespace nivra::bench {

// value = time of `numerator` / time of `denominator`, benchmarks named as registered (without
// arguments); each time is per iteration, real time, the fastest of the repetitions. A throughput ratio is the inverse pair: time of the reference over time of
// the subject.
struct Ratio {
  std::string name;
  std::string numerator;
  std::string denominator;
};

// Initializes Google Benchmark with the command line, runs the selected benchmarks and prints the
// ratios whose two benchmarks ran. Returns the program's exit status.
int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios);

}  // namespace nivra::bench
