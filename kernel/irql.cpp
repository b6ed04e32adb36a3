// Interrupt levels, tracked per host thread, and the per-thread state the verifier checks
// against (the spin lock held, the kernel mutexes owned).
#include "kernel/irql.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "kernel/kernel_internal.h"
#include "kernel/thread.h"
#include "kernel/machine.h"

namespace kernel {

namespace {
// Each host thread gets its own copy, starting at passive level with nothing held and id 0 until
// CurrentThread first runs on that thread.
thread_local internal::ThreadState t_state;
// Starts at 1 so that no assigned id is 0; relaxed order is enough because only the uniqueness of
// each fetch_add result matters.
std::atomic<uint64_t> g_nextThreadId{1};

const char* IrqlName(Irql level) {
  switch (level) {
    case Irql::Passive: return "passive";
    case Irql::Apc: return "apc";
    case Irql::Dispatch: return "dispatch";
  }
  return "?";
}
}  // namespace

namespace internal {

ThreadState& CurrentThread() {
  // The id is assigned on first use, so a thread that never calls in never takes a number.
  if (t_state.id == 0) t_state.id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return t_state;
}

uint64_t CurrentThreadId() { return CurrentThread().id; }

std::string ResetCurrentThread() {
  ThreadState& self = CurrentThread();
  std::string held;
  if (self.irql != Irql::Passive) held += std::string("at ") + IrqlName(self.irql) + " level; ";
  if (self.spinLock) held += "holding a spin lock; ";
  if (self.ownedMutexes) held += "owning " + std::to_string(self.ownedMutexes) + " kernel mutex(es); ";
  // Drops the trailing "; " of the last part, e.g. "holding a spin lock; " becomes "holding a spin
  // lock"; a clean thread gives an empty string.
  if (!held.empty()) held.resize(held.size() - 2);
  self.irql = Irql::Passive;
  self.spinLock = nullptr;
  self.ownedMutexes = 0;
  return held;
}

void CheckThreadClean(const char* rule, const char* what) {
  ThreadState& self = CurrentThread();
  if (self.irql != Irql::Passive || self.spinLock || self.ownedMutexes) {
    verifier::Breachf(rule, "%s at %s level, %s spin lock, %u kernel mutex(es) owned", what, IrqlName(self.irql),
                      self.spinLock ? "holding a" : "no", self.ownedMutexes);
  }
}

}  // namespace internal

Irql CurrentIrql() { return t_state.irql; }

Irql RaiseIrql(Irql level) {
  Irql previous = t_state.irql;
  // Raising to the current level is allowed; only a strictly lower target breaches.
  if (level < previous) {
    verifier::Breachf(verifier::rule::kRaiseLowers, "RaiseIrql(%s) at %s level", IrqlName(level), IrqlName(previous));
  }
  t_state.irql = level;
  return previous;
}

void LowerIrql(Irql previous) {
  if (previous > t_state.irql) {
    verifier::Breachf(verifier::rule::kLowerRaises, "LowerIrql(%s) at %s level", IrqlName(previous),
                      IrqlName(t_state.irql));
  }
  // Holding a spin lock means staying at dispatch level, so lowering to apc or passive while one
  // is held stops the process.
  if (t_state.spinLock && previous < Irql::Dispatch) {
    verifier::Breachf(verifier::rule::kLowerHoldingSpinLock, "LowerIrql(%s)", IrqlName(previous));
  }
  t_state.irql = previous;
}

uint64_t CurrentThreadId() { return internal::CurrentThreadId(); }

}  // namespace kernel
