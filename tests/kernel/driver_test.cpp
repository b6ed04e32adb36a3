// What a loaded driver asks of the system about itself: the WDM version it runs on, which it
// checks before relying on what a later version brings.
#include <gtest/gtest.h>

#include <cstdint>

#include "kernel/driver.h"
#include "kernel/machine.h"

namespace kernel {
namespace {

TEST(WdmVersionTest, ABootedMachineReportsVersionSixZero) {
  EXPECT_TRUE(IsWdmVersionAvailable(6, 0));
  EXPECT_TRUE(IsWdmVersionAvailable(1, 0x30));
  EXPECT_FALSE(IsWdmVersionAvailable(6, 1));
  EXPECT_FALSE(IsWdmVersionAvailable(7, 0));
}

// A version is available when the system's is the same or later: majors first, minors only
// between equal majors.
TEST(WdmVersionTest, AvailableWhenTheSystemsVersionIsTheSameOrLater) {
  struct Case {
    uint8_t systemMajor, systemMinor;
    uint8_t major, minor;
    bool available;
  };
  const Case cases[] = {
      {1, 0x30, 1, 0x30, true},     // the same
      {1, 0x30, 1, 0x10, true},     // an earlier minor
      {1, 0x30, 1, 0x31, false},    // a later minor
      {1, 0x30, 6, 0, false},       // a later major with a smaller minor
      {6, 0, 1, 0x30, true},        // an earlier major with a larger minor
      {6, 2, 6, 1, true},
      {6, 2, 6, 3, false},
      {6, 2, 7, 0, false},
      {0, 0, 0, 0, true},
      {255, 255, 255, 255, true},   // the largest version fits
      {255, 254, 255, 255, false},
      {1, 255, 2, 0, false},        // the minor does not carry into the major
  };
  for (const Case& c : cases) {
    machine::Boot({.wdmMajor = c.systemMajor, .wdmMinor = c.systemMinor});
    EXPECT_EQ(IsWdmVersionAvailable(c.major, c.minor), c.available)
        << "system " << int{c.systemMajor} << "." << int{c.systemMinor} << ", asked " << int{c.major} << "."
        << int{c.minor};
    EXPECT_EQ(machine::Shutdown(), "");
  }
  machine::Boot();
}

}  // namespace
}  // namespace kernel
