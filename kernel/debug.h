// The driver's trace lines. Quiet by default; turned on per component by the setting
// NIVRA_TRACE (a comma-separated list of component names, or "all") or by EnableTrace. A trace
// line never carries a secret: callers print codes and sizes, never buffers or credentials.
#pragma once
#include <string_view>

namespace kernel {

enum class TraceLevel { Error, Warning, Info, Verbose };

// Turns tracing on for more components (same syntax as NIVRA_TRACE); Boot starts again from
// NIVRA_TRACE alone.
void EnableTrace(std::string_view components);
void DisableTrace();  // every component quiet
bool TraceEnabled(std::string_view component);

// Prints one formatted line, "[component] message", to stderr when that component is enabled.
// Callable at any level.
void Trace(std::string_view component, TraceLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kernel
