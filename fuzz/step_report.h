// How a fuzz target that runs steps reports a broken expectation: the step being run, named by
// Describe, and the failure, after which the process traps so that libFuzzer keeps the input.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kernel/status.h"

namespace fuzz {

// The target's name in front of every message; each target sets it once.
inline const char* gTargetName = "fuzz";
// What the current step does, for failure messages.
inline std::string gStep;

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void Fail(const char* format, ...) {
  std::fprintf(stderr, "%s: %s: ", gTargetName, gStep.c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  __builtin_trap();
}

__attribute__((format(printf, 1, 2))) inline void Describe(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gStep = text;
}

inline void Expect(NTSTATUS got, NTSTATUS wanted, const char* what) {
  if (got != wanted) Fail("%s answered %s, expected %s", what, StatusName(got), StatusName(wanted));
}

}  // namespace fuzz
