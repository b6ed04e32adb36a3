// tshark as an independent reader of the adapter's captures: a capture file in the test's
// temporary folder, an adapter that records into it, and the fields tshark decodes from it, one
// line per packet. Tests that use it skip when tshark is not installed.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "tests/support/run_program.h"

namespace device::test {

inline std::string RunCommand(const std::string& command) { return test_support::RunProgram(command).text; }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

inline bool TsharkInstalled() { return !RunCommand("command -v tshark").empty(); }

// Removed when the test is done with it.
class CaptureFile {
 public:
  explicit CaptureFile(const std::string& name)
      : path_((std::filesystem::path(testing::TempDir()) /
               (name + "-" + std::to_string(getpid()) + ".pcap"))
                  .string()) {}
  ~CaptureFile() { std::filesystem::remove(path_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  const std::string& Path() const { return path_; }
  // What tshark prints for the file with these options (a display filter, the fields).
  std::string Tshark(const std::string& options) const {
    return RunCommand("tshark -r '" + path_ + "' " + options + " 2>/dev/null");
  }

 private:
  std::string path_;
};

// A dual-output adapter that records its traffic into `file`; null (with a test failure) when the
// capture cannot start.
inline std::unique_ptr<VirtualAdapter> CapturingAdapter(const CaptureFile& file) {
  std::string error;
  std::unique_ptr<VirtualAdapter> adapter = VirtualAdapter::Create(profiles::DualOutputUsb3(), &error);
  if (adapter && !adapter->StartCapture(file.Path(), &error)) adapter.reset();
  EXPECT_NE(adapter, nullptr) << error;
  return adapter;
}

}  // namespace device::test
