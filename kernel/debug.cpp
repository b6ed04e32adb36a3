// Trace lines to stderr, one whole line per write so that threads do not interleave, for the
// components named in NIVRA_TRACE (read at Boot) or by EnableTrace.
#include "kernel/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "kernel/host_lock.h"
#include "kernel/kernel_internal.h"

namespace kernel {

namespace {

// Tracing switches shared by every thread: the set of component names and the "all" switch are
// read and changed only under lock, while any mirrors whether either holds anything.
struct TraceState {
  HostMutex lock;
  // std::less<> lets find take the caller's string_view directly, with no std::string built for
  // each lookup.
  std::set<std::string, std::less<>> components GUARDED_BY(lock);
  bool all GUARDED_BY(lock) = false;
  std::atomic<bool> any{false};  // the quiet path reads only this
};

TraceState& State() {
  static TraceState& state = *new TraceState;  // never destroyed: threads may outlive main
  return state;
}

// Strips only spaces and tabs from both ends; other whitespace stays part of the name.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void EnableTrace(std::string_view components) {
  TraceState& state = State();
  HostLock lock(state.lock);
  // Splits on commas and trims each piece: " net , all," adds "net", sets all, and skips the empty
  // piece after the last comma.
  while (!components.empty()) {
    size_t comma = components.find(',');
    std::string_view name = Trim(components.substr(0, comma));
    components = comma == std::string_view::npos ? std::string_view() : components.substr(comma + 1);
    if (name.empty()) continue;
    if (name == "all") state.all = true;
    else state.components.emplace(name);
    // Set only once a real name has been taken, so an input of only commas or blanks leaves
    // tracing off.
    state.any.store(true, std::memory_order_relaxed);
  }
}

void DisableTrace() {
  TraceState& state = State();
  HostLock lock(state.lock);
  state.components.clear();
  state.all = false;
  state.any.store(false, std::memory_order_relaxed);
}

// The relaxed load keeps the common quiet case off the lock; only when some tracing is on is the
// name looked up under the lock.
bool TraceEnabled(std::string_view component) {
  TraceState& state = State();
  if (!state.any.load(std::memory_order_relaxed)) return false;
  HostLock lock(state.lock);
  return state.all || state.components.find(component) != state.components.end();
}

void Trace(std::string_view component, TraceLevel level, const char* format, ...) {
  if (!TraceEnabled(component)) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates to 1023 characters plus the terminator, so an over-long message is cut
  // rather than overflowing.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string line;
  line.reserve(component.size() + 4 + sizeof message);
  line += '[';
  line += component;
  line += "] ";
  line += message;
  // line always holds at least "[c] ", so back() is valid; a newline is added only when the
  // message lacks one, keeping one line per fwrite.
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace internal {
void ResetTrace() {
  DisableTrace();
  // The environment setting is read afresh each time, after clearing whatever EnableTrace added
  // before.
  if (const char* setting = std::getenv("NIVRA_TRACE")) EnableTrace(setting);
}
}  // namespace internal

}  // namespace kernel
