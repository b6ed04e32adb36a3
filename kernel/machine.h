// The machine the kernel layer simulates, and its verifier. A test boots a fresh machine before
// it runs and shuts it down after: what is still allocated then is a leak, listed by tag; an IRP
// never completed, a thread still running or a device object never deleted are reported too.
// Rule breaches at run time (a blocking wait at dispatch level, two spin locks held, an IRP
// completed twice...) stop the process at once with a message naming the rule.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/pool.h"

namespace kernel {

struct MachineOptions {
  double clockRate = 1.0;  // kernel time runs this many times faster than real time
};

namespace machine {
// Resets every piece of kernel state (pool accounting, clock, registry, device interfaces,
// fault injection) to a freshly booted machine.
void Boot(const MachineOptions& options = {});

// Shuts the machine down: stops the work queue and returns the verifier's report of what was
// left behind, empty when clean.
std::string Shutdown();
}  // namespace machine

namespace verifier {
// Stops the process with "VERIFIER: <rule>: <detail>". Used by the kernel layer and the bus
// drivers; not for driver code.
[[noreturn]] void Breach(const char* rule, const char* detail);

// Pool accounting.
uint64_t OutstandingBlocks(PoolTag tag);
uint64_t OutstandingBlocks();  // all tags

// Fault injection. Allocations are counted from 1 after the call.
void FailNthAllocation(uint64_t n);
void FailAllocationsWithTag(PoolTag tag);
void ClearAllocationFaults();
uint64_t AllocationCount();  // allocations attempted since boot, for finding an n to fail
}  // namespace verifier

}  // namespace kernel
