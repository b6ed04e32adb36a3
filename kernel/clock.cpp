// The kernel clock: kernel time = boot offset + real time elapsed × rate + manual advances.
// Every change of the clock wakes the timed waits so that they measure again against the new
// time (a wait's deadline is kernel time, never a fixed real time).
#include "kernel/clock.h"

#include <cmath>
#include <thread>

#include "kernel/host_lock.h"
#include "kernel/kernel_internal.h"
#include "kernel/machine.h"
#include "kernel/sync.h"

namespace kernel {

namespace {

using RealClock = std::chrono::steady_clock;

// A machine has been up a little while when a test starts, so that zero never reads as a time.
constexpr int64_t kBootOffset = Duration::Seconds(10).ticks;
constexpr int64_t kPerformanceFrequency = 10'000'000;  // counts per second of kernel time

struct ClockState {
  HostMutex lock;
  int64_t baseKernel GUARDED_BY(lock) = kBootOffset;  // kernel time at baseReal
  RealClock::time_point baseReal GUARDED_BY(lock) = RealClock::now();
  double rate GUARDED_BY(lock) = 1.0;
  bool held GUARDED_BY(lock) = false;

  int64_t NowLocked(RealClock::time_point real) REQUIRES(lock) {
    if (held) return baseKernel;
    double elapsedNs = std::chrono::duration<double, std::nano>(real - baseReal).count();
    return baseKernel + static_cast<int64_t>(elapsedNs * rate / 100.0);
  }
  // Restarts the running sum at the present moment, so that a change of rate applies from now.
  void RebaseLocked() REQUIRES(lock) {
    RealClock::time_point real = RealClock::now();
    baseKernel = NowLocked(real);
    baseReal = real;
  }
};

ClockState& State() {
  static ClockState& state = *new ClockState;  // never destroyed: threads may outlive main
  return state;
}

}  // namespace

namespace internal {

int64_t KernelNow() {
  ClockState& c = State();
  HostLock lock(c.lock);
  return c.NowLocked(RealClock::now());
}

std::optional<std::chrono::nanoseconds> RealSpan(int64_t ticks) {
  ClockState& c = State();
  HostLock lock(c.lock);
  if (c.held) return std::nullopt;
  // Round up so that the wait never wakes before its kernel deadline; a wait re-checks anyway
  // after any wake, so the cap only bounds the sleep, not the wait.
  double ns = std::ceil(static_cast<double>(ticks) * 100.0 / c.rate);
  constexpr double kMaxSleepNs = 60e9;
  if (ns > kMaxSleepNs) ns = kMaxSleepNs;
  if (ns < 1) ns = 1;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void ResetClock(double rate, bool held) {
  if (!(rate > 0)) verifier::Breachf(verifier::rule::kClockMisuse, "clock rate %g is not positive", rate);
  {
    ClockState& c = State();
    HostLock lock(c.lock);
    c.baseKernel = kBootOffset;
    c.baseReal = RealClock::now();
    c.rate = rate;
    c.held = held;
  }
  WakeTimedWaiters();
}

}  // namespace internal

uint64_t QueryInterruptTime() { return static_cast<uint64_t>(internal::KernelNow()); }

int64_t QueryPerformanceCounter(int64_t* frequency) {
  static_assert(kPerformanceFrequency == 10'000'000, "the counter counts kernel ticks of 100 ns");
  if (frequency) *frequency = kPerformanceFrequency;
  return internal::KernelNow();
}

void DelayExecution(Duration duration) {
  if (CurrentIrql() >= Irql::Dispatch) {
    verifier::Breachf(verifier::rule::kWaitAtDispatch, "DelayExecution(%lld ms) at dispatch level",
                      static_cast<long long>(duration.ToMilliseconds()));
  }
  if (duration.ticks <= 0) {
    std::this_thread::yield();
    return;
  }
  // A wait on no objects ends only by its time-out, measured on the kernel clock.
  (void)WaitForAnyObject(std::span<DispatcherObject* const>(), duration);
}

void StallExecution(Duration duration) {
  int64_t until = internal::KernelNow() + duration.ticks;
  while (internal::KernelNow() < until) {
    // Busy, as the processor would be; yielding keeps a loaded two-core machine responsive.
    std::this_thread::yield();
  }
}

namespace clock {

void SetRate(double factor) {
  if (!(factor > 0)) verifier::Breachf(verifier::rule::kClockMisuse, "clock rate %g is not positive", factor);
  {
    ClockState& c = State();
    HostLock lock(c.lock);
    c.RebaseLocked();
    c.rate = factor;
  }
  internal::WakeTimedWaiters();
}

void Hold() {
  ClockState& c = State();
  HostLock lock(c.lock);
  if (c.held) return;
  c.RebaseLocked();
  c.held = true;
}

void Advance(Duration duration) {
  if (duration.ticks < 0) {
    verifier::Breachf(verifier::rule::kClockMisuse, "Advance by a negative span (%lld ticks)",
                      static_cast<long long>(duration.ticks));
  }
  {
    ClockState& c = State();
    HostLock lock(c.lock);
    c.RebaseLocked();
    c.baseKernel += duration.ticks;
  }
  internal::WakeTimedWaiters();
}

void Resume() {
  {
    ClockState& c = State();
    HostLock lock(c.lock);
    if (!c.held) return;
    c.baseReal = RealClock::now();
    c.held = false;
  }
  internal::WakeTimedWaiters();
}

}  // namespace clock

}  // namespace kernel
