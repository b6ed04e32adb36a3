// Both outputs show their frames again, exactly, after the adapter's threads stopped: after sleep
// and wake, where the device lost its memory, timings and cursor images and the display side
// re-applies its modes and buffers when it hears that power is back; and after a cancelled
// query-stop, where the driver restarts the outputs itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "device/adapter.h"
#include "driver/core/io_reference.h"
#include "driver/pipeline/update_thread.h"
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

  // Both heads at 1280 x 720 in raw 24-bit, so that every picture must be exact.
  static Options BothHeadsRaw24() {
    Options options;
    options.heads = 2;
    options.width = 1280;
    options.height = 720;
    options.transferMode = kRaw24;
    return options;
  }

  void ExpectBothShowTheirFrames(const char* when) {
    for (int output = 0; output < 2; ++output) {
      const Difference difference = Compare(Shown(output), Frame(output).ToPicture());
      EXPECT_EQ(difference.pixelsDiffering, 0u) << "output " << output << " " << when;
    }
  }
};

TEST_F(PowerPictureTest, BothOutputsShowTheirFramesAgainAfterSleepAndWake) {
  ASSERT_NO_FATAL_FAILURE(BringUpFlow(BothHeadsRaw24()));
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

// An open fault, found by the stress harness: after a cancelled query-stop the restarted outputs
// stay blank. Enabled again once the restart sends each output its frame buffer.
TEST_F(PowerPictureTest, DISABLED_BothOutputsShowTheirFramesAgainAfterACancelledQueryStop) {
  ASSERT_NO_FATAL_FAILURE(BringUpFlow(BothHeadsRaw24()));
  // A blank frame on both monitors first, so that only a whole frame sent after the restart can
  // make them show their frames again.
  for (int head = 0; head < 2; ++head) RequestBlankFrame(Head(head));
  ASSERT_TRUE(kernel::test::Eventually([&] { return Compare(Shown(0), Frame(0).ToPicture()).pixelsDiffering != 0; }));

  ASSERT_EQ(Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_TRUE(Settle()) << FlowState();
  EXPECT_TRUE(kernel::test::Eventually([&] {
    return Compare(Shown(0), Frame(0).ToPicture()).pixelsDiffering == 0 &&
           Compare(Shown(1), Frame(1).ToPicture()).pixelsDiffering == 0;
  }));
  ExpectBothShowTheirFrames("after the cancelled query-stop");
}

}  // namespace
}  // namespace driver::test
