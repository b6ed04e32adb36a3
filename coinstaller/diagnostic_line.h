// Diagnostic lines of the two installation programs: each message is formatted into a fixed
// buffer, as the debugger output receives it, so an over-long message is cut rather than grown.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace nivra {

// Formats into a buffer of `bufferBytes` bytes: at most bufferBytes - 1 characters survive.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 0)))
#endif
inline std::string FormatDiagnosticV(std::size_t bufferBytes, const char* format, va_list args) {
  std::vector<char> buffer(bufferBytes, '\0');
  int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  if (written < 0) {
    return {};
  }
  return std::string(buffer.data());
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline std::string FormatDiagnostic(std::size_t bufferBytes, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatDiagnosticV(bufferBytes, format, args);
  va_end(args);
  return line;
}

}  // namespace nivra
