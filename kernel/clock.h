// The kernel clock: interrupt time in 100 ns units, the performance counter, delays and
// busy-waits. It runs at real speed by default; a test may run it faster (so that a driver's
// fixed waits of seconds cost milliseconds) or hold it and move it by hand. Every wait of the
// kernel layer measures its time-out on this clock.
#pragma once
#include <cstdint>
#include <optional>

namespace kernel {

// A span of kernel time in 100 ns units.
struct Duration {
  int64_t ticks = 0;

  static constexpr Duration Microseconds(int64_t us) { return {us * 10}; }
  static constexpr Duration Milliseconds(int64_t ms) { return {ms * 10'000}; }
  static constexpr Duration Seconds(int64_t s) { return {s * 10'000'000}; }
  constexpr int64_t ToMilliseconds() const { return ticks / 10'000; }
  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;
};

// A wait's time-out; `kInfinite` waits until the object is signalled.
using Timeout = std::optional<Duration>;
inline constexpr Timeout kInfinite = std::nullopt;

// Interrupt time: 100 ns units since the machine booted.
uint64_t QueryInterruptTime();

// Performance counter and its frequency in counts per second.
int64_t QueryPerformanceCounter(int64_t* frequency = nullptr);

// Sleeps the calling thread until kernel time has moved on by `duration` (not at dispatch
// level: the verifier stops the process).
void DelayExecution(Duration duration);

// Busy-waits without giving up the processor (any level), as KeStallExecutionProcessor. It
// measures kernel time too: on a held clock it returns once Advance has moved time past its end.
void StallExecution(Duration duration);

// Control of the clock, for tests and for the command-line program.
namespace clock {
// Kernel time runs `factor` times faster than real time (1.0 = real speed).
void SetRate(double factor);
// Stops kernel time; it then moves only through Advance.
void Hold();
// Moves held or running kernel time forward, waking every wait whose time-out has come.
void Advance(Duration duration);
// Lets held time run again at the current rate.
void Resume();
}  // namespace clock

}  // namespace kernel
