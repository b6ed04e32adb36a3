// Runs an independent tool (tshark, edid-decode) as an oracle for a test: its standard output
// and how it exited.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_support {

struct ProgramOutput {
  bool ran = false;   // started and exited with 0
  int exitCode = -1;  // 127: not installed
  std::string text;   // standard output
};

inline ProgramOutput RunProgram(const std::string& command) {
  ProgramOutput out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.text.append(chunk, n);
  const int status = pclose(pipe);
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.ran = out.exitCode == 0;
  return out;
}

inline bool ProgramInstalled(const std::string& name) { return RunProgram("command -v " + name).ran; }

}  // namespace test_support
