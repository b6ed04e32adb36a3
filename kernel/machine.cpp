// Boot and shutdown of the simulated machine, the registry of components with state of their
// own, and the verifier's breach.
#include "kernel/machine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/host_lock.h"
#include "kernel/kernel_internal.h"
#include "kernel/thread.h"

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace kernel {

namespace {

struct ComponentTable {
  HostMutex lock;
  std::vector<machine::ComponentHooks> hooks GUARDED_BY(lock);
};

// A function-local static so that components may register during static initialisation, in
// whatever order the translation units run.
ComponentTable& Components() {
  static ComponentTable& table = *new ComponentTable;
  return table;
}

std::vector<machine::ComponentHooks> ComponentsNow() {
  ComponentTable& table = Components();
  HostLock lock(table.lock);
  return table.hooks;
}

struct MachineState {
  HostMutex lock;  // serialises Boot and Shutdown
  std::atomic<bool> running{false};  // written under the lock; read without it by IsRunning
  // major << 8 | minor; written at Boot, read at any level without the lock.
  std::atomic<uint16_t> wdmVersion{0x0600};
  std::string pending GUARDED_BY(lock);  // report of an implicit shutdown by Boot
};

MachineState& Machine() {
  static MachineState& state = *new MachineState;
  return state;
}

void AppendLines(std::string& report, std::string part) {
  if (part.empty()) return;
  if (part.back() != '\n') part += '\n';
  report += part;
}

std::string ShutdownLocked(MachineState& state) REQUIRES(state.lock) {
  std::string report = std::move(state.pending);
  state.pending.clear();
  if (!state.running) return report;
  AppendLines(report, internal::StopWorkQueue());
  std::string held = internal::ResetCurrentThread();
  if (!held.empty()) AppendLines(report, "thread: the thread that shut the machine down was " + held);
  // Components first: one that runs system threads of its own (a bus driver) stops them here.
  std::vector<machine::ComponentHooks> components = ComponentsNow();
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (it->shutdown) AppendLines(report, it->shutdown());
  }
  AppendLines(report, internal::RunningThreadsReport());
  AppendLines(report, internal::PoolLeakReport());
  internal::ReapEndedThreads();
  state.running = false;
  return report;
}

}  // namespace

namespace machine {

void Boot(const MachineOptions& options) {
  MachineState& state = Machine();
  HostLock lock(state.lock);
  if (state.running) state.pending = ShutdownLocked(state);
  (void)internal::ResetCurrentThread();
  internal::ResetPool();
  internal::ResetClock(options.clockRate, options.holdClock);
  internal::ResetTrace();
  verifier::ClearThreadFaults();
  internal::StartWorkQueue();
  state.wdmVersion = static_cast<uint16_t>(options.wdmMajor << 8 | options.wdmMinor);
  state.running = true;
  for (const ComponentHooks& component : ComponentsNow()) {
    if (component.boot) component.boot();
  }
}

std::string Shutdown() {
  MachineState& state = Machine();
  HostLock lock(state.lock);
  return ShutdownLocked(state);
}

bool IsRunning() { return Machine().running.load(); }

bool RegisterComponent(const ComponentHooks& hooks) {
  if (!hooks.name) return false;
  {
    ComponentTable& table = Components();
    HostLock lock(table.lock);
    for (const ComponentHooks& known : table.hooks) {
      if (std::strcmp(known.name, hooks.name) == 0) return true;
    }
    table.hooks.push_back(hooks);
  }
  if (hooks.boot && IsRunning()) hooks.boot();
  return true;
}

}  // namespace machine

namespace internal {
uint16_t WdmVersion() { return Machine().wdmVersion.load(); }
}  // namespace internal

namespace verifier {

void Breach(const char* rule, const char* detail) {
  std::fprintf(stderr, "VERIFIER: %s: %s\n", rule, detail);
  std::fflush(stderr);
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  std::abort();
}

void Breachf(const char* rule, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  Breach(rule, detail);
}

}  // namespace verifier

}  // namespace kernel
