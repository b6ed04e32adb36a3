// The machine the kernel layer simulates, and its verifier. A test boots a fresh machine before
// it runs and shuts it down after: what is still allocated then is a leak, listed by tag; an IRP
// never completed, a thread still running or a device object never deleted are reported too.
// Rule breaches at run time (a blocking wait at dispatch level, two spin locks held, an IRP
// completed twice...) stop the process at once with a message naming the rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "kernel/pool.h"

namespace kernel {

class DeviceObject;

struct MachineOptions {
  double clockRate = 1.0;  // kernel time runs this many times faster than real time
  bool holdClock = false;  // boot with the clock held (it then moves only by clock::Advance)
  // The WDM version the simulated system reports to IsWdmVersionAvailable (6.0 by default).
  uint8_t wdmMajor = 6;
  uint8_t wdmMinor = 0;
};

namespace machine {
// Resets every piece of kernel state (pool accounting, clock, registry, device interfaces,
// fault injection) to a freshly booted machine.
void Boot(const MachineOptions& options = {});

// Shuts the machine down: drains and stops the work queue, asks the components, gives system
// threads a moment to end, and returns the verifier's report of what was left behind, empty
// when clean, otherwise one line per finding, e.g.
//   leak: 3 blocks tagged 'PosU' (144 bytes)
//   thread: system thread still running (owner 0x..., routine 0x..., context 0x...)
// Leaked blocks are forgotten (kept allocated, never reported again); the calling thread is put
// back to passive level with nothing held.
std::string Shutdown();

// Booting a machine that runs shuts it down first; what that shutdown reports is not lost but
// heads the report of the next Shutdown. Shutdown of a machine that is down returns only that.
bool IsRunning();

// A part of the kernel layer (or a bus driver) with state of its own: boot() runs on every Boot
// after the lower half is reset, shutdown() on every Shutdown (in reverse order of registration)
// and returns its part of the report ("" when clean; otherwise one line per finding). Either may
// be null. Registration is idempotent by name and may run during static initialisation:
//   static const bool registered = kernel::machine::RegisterComponent({"registry", Boot, Shutdown});
// A component registered while the machine runs gets its boot() at once.
struct ComponentHooks {
  const char* name;
  void (*boot)();
  std::string (*shutdown)();
};
bool RegisterComponent(const ComponentHooks& hooks);
}  // namespace machine

namespace verifier {
// Stops the process with "VERIFIER: <rule>: <detail>". Used by the kernel layer and the bus
// drivers; not for driver code.
[[noreturn]] void Breach(const char* rule, const char* detail);
[[noreturn]] void Breachf(const char* rule, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The rules the lower half of the kernel layer enforces, as they appear in a breach message
// (death tests match on them).
namespace rule {
inline constexpr char kRaiseLowers[] = "raise to a lower level";
inline constexpr char kLowerRaises[] = "lower to a higher level";
inline constexpr char kLowerHoldingSpinLock[] = "lower below dispatch level holding a spin lock";
inline constexpr char kWaitAtDispatch[] = "blocking wait at dispatch level";
inline constexpr char kMutexAtDispatch[] = "kernel mutex waited for at dispatch level";
inline constexpr char kPagedAtDispatch[] = "paged pool at dispatch level";
inline constexpr char kTwoSpinLocks[] = "two spin locks held";
inline constexpr char kSpinLockTwice[] = "spin lock acquired twice";
inline constexpr char kSpinLockNotHeld[] = "release of a spin lock not held";
inline constexpr char kSpinLockDeletedHeld[] = "spin lock deleted while held";
inline constexpr char kMutexNotOwned[] = "release of a kernel mutex not owned";
inline constexpr char kObjectDeletedWaited[] = "object deleted while waited on";
inline constexpr char kMutexDeletedOwned[] = "kernel mutex deleted while owned";
inline constexpr char kInvalidWait[] = "invalid wait";
inline constexpr char kDoubleFree[] = "double free";
inline constexpr char kUnknownBlock[] = "free of a block not from pool";
inline constexpr char kTagMismatch[] = "pool tag mismatch";
inline constexpr char kThreadAbovePassive[] = "thread call above passive level";
inline constexpr char kThreadEndedHolding[] = "thread ended at raised level or holding a lock";
inline constexpr char kWorkItemHolding[] = "work item returned at raised level or holding a lock";
inline constexpr char kNotASystemThread[] = "TerminateSystemThread outside a system thread";
inline constexpr char kMachineDown[] = "work queued while the machine is down";
inline constexpr char kClockMisuse[] = "clock misuse";
}  // namespace rule

// Pool accounting.
uint64_t OutstandingBlocks(PoolTag tag);
uint64_t OutstandingBlocks();  // all tags
// Every tag with blocks outstanding and their count, keyed by the tag's four characters (a
// character outside printable ASCII reads '.'), for comparing the pool with a baseline.
std::map<std::string, uint64_t> OutstandingBlocksByTag();

// Fault injection. Allocations are counted from 1 after the call.
void FailNthAllocation(uint64_t n);
void FailAllocationsWithTag(PoolTag tag);
void ClearAllocationFaults();
uint64_t AllocationCount();  // allocations attempted since boot, for finding an n to fail

// System threads created for `owner` that have not ended yet (also declared in kernel/thread.h).
size_t RunningThreadsOwnedBy(DeviceObject* owner);
}  // namespace verifier

}  // namespace kernel
