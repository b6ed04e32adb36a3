// The main of every test program: boots a fresh kernel machine before each test and shuts it
// down after; a non-empty verifier report fails that test and the program's exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "kernel/machine.h"

namespace {

bool g_verifierFound = false;

class KernelMachineListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { kernel::machine::Boot(); }

  // Runs before the result printer's OnTestEnd (end events go to listeners in reverse order),
  // so the failure added here is printed with the test.
  void OnTestEnd(const testing::TestInfo& test) override {
    std::string report = kernel::machine::Shutdown();
    if (report.empty()) return;
    g_verifierFound = true;
    std::fprintf(stderr, "VERIFIER REPORT after %s.%s:\n%s", test.test_suite_name(), test.name(), report.c_str());
    ADD_FAILURE() << "the verifier found what the test left behind:\n" << report;
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Death tests re-run the program for the dying statement: safe with the threads a machine runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::UnitTest::GetInstance()->listeners().Append(new KernelMachineListener);
  int result = RUN_ALL_TESTS();
  return result != 0 || g_verifierFound ? 1 : 0;
}
