// Helpers for tests written against the kernel layer: a clock run fast or held for a scope, code
// run at dispatch level, a system thread running a lambda, and a real-time poll for conditions no
// kernel object signals.
#pragma once
#include <chrono>
#include <functional>
#include <utility>

#include "kernel/clock.h"
#include "kernel/irql.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace kernel::test {

// Kernel time runs `rate` times faster than real time for the scope, so that fixed waits of
// seconds cost milliseconds.
class FastClock {
 public:
  explicit FastClock(double rate = 100.0) { clock::SetRate(rate); }
  ~FastClock() { clock::SetRate(1.0); }
  FastClock(const FastClock&) = delete;
  FastClock& operator=(const FastClock&) = delete;
};

// Kernel time stands still for the scope; it moves only by Advance, which wakes every wait and
// delay whose time-out has come.
class HeldClock {
 public:
  HeldClock() { clock::Hold(); }
  ~HeldClock() { clock::Resume(); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
  void Advance(Duration span) { clock::Advance(span); }
};

// Runs `body` at dispatch level, as a bus driver runs a completion routine.
template <typename Body>
decltype(auto) AtDispatch(Body&& body) {
  DispatchLevelScope scope;
  return std::forward<Body>(body)();
}

// Starts a system thread that runs `body`; the reference can be waited on until it ends.
ThreadRef StartThread(std::function<void()> body, DeviceObject* owner = nullptr);

// Waits without time-out until the thread has ended (a hang ends at the test's ctest time-out).
void WaitForThread(const ThreadRef& thread);

// Polls `condition` on real time until it holds or `limit` has passed; for states that no kernel
// object signals. Returns whether it held.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kernel::test
