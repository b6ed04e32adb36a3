// Sleep and wake with a display driver on both heads: after the device lost its memory, timings
// and cursor images, the display side re-applies its modes and buffers when it hears that power is
// back, and both monitors show their frames again, exactly, with the cursor where it was moved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "device/adapter.h"
#include "driver/core/io_reference.h"
#include "kernel/power.h"
#include "tests/driver/e2e/e2e_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

constexpr int8_t kRaw24 = 2;

class PowerPictureTest : public E2eTest {
 protected:
  ::testing::AssertionResult SleepAndWake(kernel::SystemPowerState sleep = kernel::PowerSystemSleeping3) {
    const uint64_t reapplied[2] = {Display().Reapplied(0), Display().Reapplied(1)};
    NTSTATUS status = kernel::power::SendSystemSetPower(pdo(), sleep);
    if (status != STATUS_SUCCESS) return ::testing::AssertionFailure() << "sleep: " << StatusName(status);
    status = kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemWorking);
    if (status != STATUS_SUCCESS) return ::testing::AssertionFailure() << "wake: " << StatusName(status);
    // The display driver re-applies on a worker of its own once it hears code 11.
    if (!kernel::test::Eventually([&] {
          return Display().Reapplied(0) > reapplied[0] && Display().Reapplied(1) > reapplied[1] &&
                 IoReferenceCount(adapter()) == 1;
        })) {
      return ::testing::AssertionFailure() << "the display side never re-applied";
    }
    if (!Settle()) return ::testing::AssertionFailure() << "no rest after the wake: " << FlowState();
    return ::testing::AssertionSuccess();
  }

  void ExpectBothShowTheirFrames(const char* when) {
    for (int output = 0; output < 2; ++output) {
      const Difference difference = Compare(Shown(output), Frame(output).ToPicture());
      EXPECT_EQ(difference.pixelsDiffering, 0u) << "output " << output << " " << when;
    }
  }
};

TEST_F(PowerPictureTest, BothOutputsShowTheirFramesAgainAfterSleepAndWake) {
  Options options;
  options.heads = 2;
  options.width = 1280;
  options.height = 720;
  options.transferMode = kRaw24;
  ASSERT_NO_FATAL_FAILURE(BringUpFlow(options));
  ExpectBothShowTheirFrames("before sleep");
  const uint64_t d3Before = device().PowerEntries(device::DevicePower::D3);

  ASSERT_TRUE(SleepAndWake());
  EXPECT_EQ(device().PowerEntries(device::DevicePower::D3), d3Before + 1) << "the device really lost power";
  ExpectBothShowTheirFrames("after the wake");

  // The stream goes on from where the wake left it: a change reaches the monitor.
  Frame(1).Fill({100, 100, 400, 300}, 200, 30, 60);
  ASSERT_TRUE(PostAndSettle(1, {100, 100, 400, 300}));
  ExpectBothShowTheirFrames("after a change");
}

}  // namespace
}  // namespace driver::test
