// The stand-in display driver: its copy of the display interface against the driver's, and the
// driver on a virtual adapter driven only through it (find the heads, take their interfaces,
// register, set modes, draw, and react to what the adapter tells its objects).
#include "display/display_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "device/profile.h"
#include "driver/client/control_handlers.h"
#include "driver/client/cursor.h"
#include "driver/client/display_interface.h"
#include "driver/core/device_events.h"
#include "kernel/irp.h"
#include "tests/driver/core/driver_fixture.h"

namespace display {
namespace {

using namespace std::chrono_literals;
// Sixty seconds of the chain's own clock, long enough for both heads to appear during setup.
constexpr kernel::Timeout kPatience = kernel::Duration::Seconds(60);

TEST(DisplayInterfaceAgreementTest, TheDisplaySidesCopyMatchesTheDriversRecordAndCodes) {
  // The whole record size comes first, then each field's offset, so a field that is added, dropped
  // or moved in either copy shows up here before any call goes through the table.
  EXPECT_EQ(kDisplayInterfaceBytes, sizeof(driver::DisplayInterfaceRecord));
  EXPECT_EQ(kInterfaceVersionOffset, offsetof(driver::DisplayInterfaceRecord, version));
  EXPECT_EQ(kInterfaceTableSizeOffset, offsetof(driver::DisplayInterfaceRecord, tableBytes));
  EXPECT_EQ(kInterfaceTableOffset, offsetof(driver::DisplayInterfaceRecord, entries));
  EXPECT_EQ(kDisplayInterfaceVersion, driver::kDisplayInterfaceVersion);
  // Slot indices into the entry table. The display side calls by index, so each one must pick the
  // same entry the driver fills.
  EXPECT_EQ(slot::kSetModeFromRecord, driver::display_entry::kSetModeFromRecord);
  EXPECT_EQ(slot::kSetFrameBuffer, driver::display_entry::kSetFrameBuffer);
  EXPECT_EQ(slot::kReleaseFrameBuffer, driver::display_entry::kReleaseFrameBuffer);
  EXPECT_EQ(slot::kAddDirtyRect, driver::display_entry::kAddDirtyRect);
  EXPECT_EQ(slot::kRegisterObject, driver::display_entry::kRegisterObject);
  EXPECT_EQ(slot::kGetObjectKind, driver::display_entry::kGetObjectKind);
  EXPECT_EQ(slot::kEnableOutput, driver::display_entry::kEnableOutput);
  EXPECT_EQ(slot::kGetEdid, driver::display_entry::kGetEdid);
  EXPECT_EQ(slot::kSetCursor, driver::display_entry::kSetCursor);
  EXPECT_EQ(slot::kQueryOrSet, driver::display_entry::kQueryOrSet);
  EXPECT_EQ(slot::kSetMode, driver::display_entry::kSetMode);
  // The cursor request travels by address: each field where the driver reads it.
  EXPECT_EQ(sizeof(CursorRequest), sizeof(driver::CursorRequest));
  EXPECT_EQ(offsetof(CursorRequest, x), offsetof(driver::CursorRequest, x));
  EXPECT_EQ(offsetof(CursorRequest, hotspotY), offsetof(driver::CursorRequest, hotspotY));
  EXPECT_EQ(offsetof(CursorRequest, mask), offsetof(driver::CursorRequest, mask));
  EXPECT_EQ(offsetof(CursorRequest, maskPitch), offsetof(driver::CursorRequest, maskPitch));
  EXPECT_EQ(offsetof(CursorRequest, color), offsetof(driver::CursorRequest, color));
  EXPECT_EQ(offsetof(CursorRequest, colorFormat), offsetof(driver::CursorRequest, colorFormat));
  EXPECT_EQ(offsetof(CursorRequest, colorPitch), offsetof(driver::CursorRequest, colorPitch));
  EXPECT_EQ(cursor_flag::kNewShape, driver::kCursorRequestShape);
  EXPECT_EQ(cursor_flag::kMove, driver::kCursorRequestMove);
  EXPECT_EQ(cursor_flag::kHide, driver::kCursorRequestHide);
  EXPECT_EQ(cursor_shape::kMonochrome, driver::kCursorMonochrome);
  EXPECT_EQ(cursor_shape::kColorWithMask, driver::kCursorColorMasked);
  EXPECT_EQ(cursor_shape::kColorWithAlpha, driver::kCursorColorAlpha);
  EXPECT_EQ(cursor_shape::kMaskFormat, driver::kCursorMaskFormat);
  EXPECT_EQ(cursor_shape::kColorFormat, driver::kCursorColorFormat);
  EXPECT_EQ(query::kModeList, driver::query_or_set::kModeList);
  EXPECT_EQ(query::kEdid, driver::query_or_set::kEdid);
  EXPECT_EQ(query::kMonitorLimits, driver::query_or_set::kMonitorLimits);
  // Callback and event codes arrive at the display driver as plain numbers, so each one must equal
  // the driver's value under the name the display side gives it.
  EXPECT_EQ(code::kLockFrameBuffer, driver::kCallbackLockFrameBuffer);
  EXPECT_EQ(code::kUnlockFrameBuffer, driver::kCallbackUnlockFrameBuffer);
  EXPECT_EQ(code::kRotationChanged, driver::kCallbackRotationChanged);
  EXPECT_EQ(code::kObjectKindChanged, driver::kCallbackObjectKindChanged);
  EXPECT_EQ(code::kRemoved, driver::display_event::kRemoving);
  EXPECT_EQ(code::kSurpriseRemoved, driver::display_event::kSurpriseRemoval);
  EXPECT_EQ(code::kStopping, driver::display_event::kStopping);
  EXPECT_EQ(code::kCancelled, driver::display_event::kCancelled);
}

// Runs the display driver against the driver chain that the base fixture builds, reaching the
// adapter and device only through the fixture's accessors.
class DisplayDriverTest : public driver::test::DriverChainTest {
 protected:
  void SetUp() override {
    // The chain must be up before the display driver starts, and both heads must be found before
    // any test connects to head 0 or 1.
    ASSERT_TRUE(StartChain());
    ASSERT_EQ(display_.Start(), STATUS_SUCCESS);
    ASSERT_EQ(display_.WaitForHeads(2, kPatience), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The display driver stops first, so its connections close while the chain they call into
    // still exists.
    display_.Stop();
    driver::test::DriverChainTest::TearDown();
  }

  // Waits until output `output` shows (r, g, b) at (x, y), within what JPEG changes of a flat colour.
  bool WaitShown(int output, int x, int y, int r, int g, int b, std::chrono::seconds patience = 30s) {
    // Polls the shown picture every 5 ms until it matches or the deadline passes, because frames
    // reach the device asynchronously.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      const device::Picture shown = device().ShowOutput(output);
      // A picture smaller than (x, y) is skipped rather than read, and the loop keeps waiting.
      if (x < shown.width && y < shown.height) {
        const uint8_t* p = shown.At(x, y);
        // The shown pixel is in r, g, b order, and each channel may be off by up to 8 to allow for
        // compression.
        if (std::abs(p[0] - r) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - b) <= 8) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static DisplayDriver::Painter Fill(uint8_t r, uint8_t g, uint8_t b) {
    // Fills the frame as 4-byte pixels stored blue, green, red, then a zero byte, stepping `pitch`
    // bytes per row.
    return [=](uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height) {
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          // Widened to size_t before multiplying, so y * pitch on a large frame is not computed in
          // 32 bits.
          uint8_t* p = pixels + size_t(y) * pitch + size_t(x) * 4;
          p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
        }
      }
    };
  }

  DisplayDriver display_;
};

TEST_F(DisplayDriverTest, EachHeadShowsWhatItsDisplayDriverDraws) {
  ASSERT_EQ(display_.Connect(0), STATUS_SUCCESS);
  ASSERT_EQ(display_.Connect(1), STATUS_SUCCESS);
  // The last mode field is 0 here and 1 for head 1, and the frame checks below tie the 1 to a
  // quarter turn.
  ASSERT_TRUE(display_.SetMode(0, {1024, 768, 32, 60, 0}));
  ASSERT_TRUE(display_.SetMode(1, {1280, 1024, 32, 60, 1}));
  EXPECT_EQ(display_.FrameWidth(1), 1024u) << "a quarter turn swaps the frame";
  EXPECT_EQ(display_.FrameHeight(1), 1280u);
  ASSERT_TRUE(display_.Draw(0, Fill(200, 40, 40), {0, 0, 1024, 768}));
  // The dirty rectangle is in frame coordinates, 1024 by 1280 after the turn, while the check
  // below samples the 1280 by 1024 output at its centre.
  ASSERT_TRUE(display_.Draw(1, Fill(30, 180, 60), {0, 0, 1024, 1280}));
  EXPECT_TRUE(WaitShown(0, 512, 384, 200, 40, 40));
  EXPECT_TRUE(WaitShown(1, 640, 512, 30, 180, 60));
  // A positive count shows the adapter read the frame through the display driver's lock callback
  // rather than around it.
  EXPECT_GT(display_.LockCount(0), 0u) << "the adapter read the frame under the display driver's lock";
  display_.Disconnect(0);
  display_.Disconnect(1);
  EXPECT_EQ(display_.LocksOutstanding(0), 0);
  EXPECT_EQ(display_.LocksOutstanding(1), 0);
  // Checked after both disconnects: head 0's output thread is no longer running once the buffer is
  // released.
  EXPECT_EQ(adapter().heads[0].threadRunning.load(), 0) << "disconnecting released the buffer first";
}

TEST_F(DisplayDriverTest, AModeSettingWaitsForAReadHeldInsideTheLockAndUnlocksThePairThatLocked) {
  ASSERT_EQ(display_.Connect(0), STATUS_SUCCESS);
  ASSERT_TRUE(display_.SetMode(0, {1024, 768, 32, 60, 0}));
  // The next lock on head 0 is kept held, so the draw below leaves a reader inside the lock for
  // the rest of the test to work against.
  display_.HoldNextLock(0);
  ASSERT_TRUE(display_.Draw(0, Fill(10, 20, 200), {0, 0, 64, 64}));
  ASSERT_TRUE(display_.WaitUntilLockHeld(0, 30s));
  // A mode setting on another thread waits for the reader inside the lock; meanwhile the object
  // kind changes, so the unlock must go to the object that locked, not to the kind now active.
  std::atomic<bool> done{false};
  // Starts true, so a false after the join can only come from SetMode's own result.
  bool modeSet = true;
  std::thread other([&] {
    modeSet = display_.SetMode(0, {800, 600, 32, 60, 0});
    done = true;
  });
  // Gives the other thread time to reach the lock. If it has already finished, the mode setting
  // did not wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "the mode setting went ahead while the frame was being read";
  // The new kind as four bytes, low byte first, giving the value 1 that the event checked at the
  // end must carry.
  std::vector<uint8_t> kind(4, 0);
  kind[0] = 1;
  kernel::FileObject* file = Open("\\DISP00");
  ASSERT_EQ(Control(file, IOCTL_UD_SET_OBJECT_KIND, kind, 4), STATUS_SUCCESS);
  // The held lock is still counted after the kind change, so the unlock still owed belongs to the
  // object that took it.
  EXPECT_EQ(display_.LocksOutstanding(0), 1);
  display_.ReleaseHeldLock(0);
  other.join();
  EXPECT_EQ(display_.LocksOutstanding(0), 0) << "the unlock reached the object that locked";
  EXPECT_EQ(adapter().heads[0].frameWidth, 800u) << "the mode was set once the reader let go";
  // The mode itself reached the adapter, but SetMode reports false.
  EXPECT_FALSE(modeSet) << "but the extended table registers no buffer while the mirror kind drives";
  const std::vector<ReceivedEvent> events = display_.Events(0);
  ASSERT_FALSE(events.empty());
  // The kind change must be the last event, and its value 1 must be the one sent through the
  // control code.
  EXPECT_EQ(events.back().code, code::kObjectKindChanged);
  EXPECT_EQ(events.back().value, 1u);
}

TEST_F(DisplayDriverTest, TheCursorPassedThroughTheInterfaceIsShownWhereItWasMoved) {
  ASSERT_EQ(display_.Connect(1), STATUS_SUCCESS);
  ASSERT_TRUE(display_.SetMode(1, {1024, 768, 32, 60, 0}));
  // A 64 x 64 colour-with-alpha square, opaque red.
  std::vector<uint8_t> square(64 * 64 * 4);
  // Each pixel is blue, green, red, alpha, so setting byte 2 and byte 3 gives opaque red.
  for (size_t i = 0; i < square.size(); i += 4) square[i + 2] = 255, square[i + 3] = 255;
  CursorRequest shape;
  shape.flags = cursor_flag::kNewShape | cursor_flag::kMove;
  shape.shapeType = 4;
  shape.width = shape.height = 64;
  shape.x = 300;
  shape.y = 200;
  shape.color = square.data();
  shape.colorFormat = cursor_shape::kColorFormat;
  shape.colorPitch = 64 * 4;
  // The chain's clock runs ten times fast, so each piece of the upload has 200 ms of real time; on
  // a loaded machine under a thread sanitizer one may run out, and a failed upload hides the
  // cursor until the next shape. The shape is passed again then, a few times at most.
  bool drawn = false;
  // Passes the same shape up to three times, stopping at the first time it is seen drawn.
  for (int attempt = 0; attempt < 3 && !drawn; ++attempt) {
    ASSERT_TRUE(display_.SetCursor(1, shape));
    // Samples the centre of the 64-pixel square placed at (300, 200), which is (332, 232).
    drawn = WaitShown(1, 300 + 32, 200 + 32, 255, 0, 0, 10s);
  }
  EXPECT_TRUE(drawn) << "the device draws the uploaded image";
  // Empty while the device reports the cursor hidden, otherwise the position where the device
  // shows it.
  const auto shownAt = [&] {
    const device::CursorState cursor = device().Output(1).cursor;
    return cursor.visible ? std::optional<std::pair<int32_t, int32_t>>({cursor.x, cursor.y}) : std::nullopt;
  };
  EXPECT_EQ(shownAt(), (std::pair<int32_t, int32_t>{300, 200}));
  CursorRequest hide;
  hide.flags = cursor_flag::kHide;
  ASSERT_TRUE(display_.SetCursor(1, hide));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shownAt() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(shownAt()) << "hidden on request";
}

TEST_F(DisplayDriverTest, ASurpriseRemovalIsAnnouncedAndTheObjectStopsCalling) {
  ASSERT_EQ(display_.Connect(0), STATUS_SUCCESS);
  ASSERT_TRUE(display_.SetMode(0, {1024, 768, 32, 60, 0}));
  // A query to remove is refused while the display driver's channel is open; pulling the
  // device is not.
  EXPECT_NE(Pnp(kernel::IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_TRUE(display_.WaitForEvent(0, code::kSurpriseRemoved, 10s));
  EXPECT_FALSE(display_.Connected(0));
  // After the announcement the display driver refuses further drawing calls itself, so a damage
  // report returns false instead of reaching the adapter.
  EXPECT_FALSE(display_.Damage(0, {0, 0, 8, 8})) << "no calls into an adapter that is gone";
}

}  // namespace
}  // namespace display
