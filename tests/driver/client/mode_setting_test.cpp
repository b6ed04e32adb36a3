// Mode setting over the whole driver on a started dual-output adapter whose output 0 has a
// 1920 x 1080 desktop monitor: the entry chosen for a request, the timing the device receives,
// the geometry of the frame, and the mode requests of the display side.
#include "driver/client/mode_setting.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "device/adapter.h"
#include "device/timing.h"
#include "driver/client/control_codes.h"
#include "driver/client/mode_list.h"
#include "driver/link/vendor_requests.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/core/driver_fixture.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

// Fixture for every mode-setting test: SetUp starts the whole driver chain, and each helper reads
// head 0's state under the lock that guards that field.
class ModeSettingTest : public DriverChainTest {
 protected:
  void SetUp() override { ASSERT_TRUE(StartChain()); }
  HeadContext& head0() { return adapter().heads[0]; }
  // Copies head 0's visible rectangle under regionLock, so the tests never read it while the
  // driver is updating it.
  DirtyRect Visible() {
    kernel::SpinLockGuard guard(head0().regionLock);
    return head0().visibleRect;
  }
  // Reads head 0's enable flag under enableLock and reduces it to a bool.
  bool Enabled() {
    kernel::SpinLockGuard guard(head0().enableLock);
    return head0().outputEnabled != 0;
  }
  // Copies the head's mode table under edidMutex, so the copy matches one consistent modeCount.
  std::vector<ModeRecord> List(HeadContext& head) {
    kernel::MutexGuard guard(head.edidMutex);
    return std::vector<ModeRecord>(head.modeTable, head.modeTable + head.modeCount);
  }
};

// One mode request with the mode entry it should land on, the centring offsets, whether clipping
// is on, and the visible rectangle expected afterwards.
struct SelectCase {
  const char* what;
  ModeRequest request;
  uint32_t modeWidth, modeHeight;
  int32_t offsetX, offsetY;
  bool clip;
  DirtyRect visible;
};

// The cases run one after another on the same started head, so each ChangeMode starts from the
// mode the previous case left behind; the third argument is the rotation, which is 0 here.
TEST_F(ModeSettingTest, EachRequestGetsItsEntryCentredOrClipped) {
  // Offsets are half the spare room in the chosen entry. A 1000 x 700 request gets 1024 x 768,
  // giving (1024 - 1000) / 2 = 12 and (768 - 700) / 2 = 34. A 1024 x 768 request at 85 Hz falls
  // back to 1920 x 1080, giving 448 and 156. A 2560 x 1600 request is larger than 1920 x 1080, so
  // there is no offset and clipping turns on instead.
  const SelectCase cases[] = {
      {"exact", {1920, 1080, 32, 60}, 1920, 1080, 0, 0, false, {0, 0, 1920, 1080}},
      {"smaller: the next usable size up, centred", {1000, 700, 32, 60}, 1024, 768, 12, 34, false, {0, 0, 1000, 700}},
      {"larger than any: the largest, clipped", {2560, 1600, 32, 60}, 1920, 1080, 0, 0, true, {0, 0, 1920, 1080}},
      {"a refresh nothing offers: the largest", {1024, 768, 32, 85}, 1920, 1080, 448, 156, false, {0, 0, 1024, 768}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ChangeMode(head0(), c.request, 0));
    EXPECT_EQ(head0().modeWidth, c.modeWidth);
    EXPECT_EQ(head0().modeHeight, c.modeHeight);
    // The chosen refresh is 60 in every case, including the request that asked for 85.
    EXPECT_EQ(head0().modeRefresh, 60u);
    // The frame keeps the requested size, not the entry's size, at 4 bytes per pixel. The
    // 1000-wide request therefore has a pitch of 4000.
    EXPECT_EQ(head0().frameWidth, c.request.width);
    EXPECT_EQ(head0().frameHeight, c.request.height);
    EXPECT_EQ(head0().framePitch, c.request.width * 4);
    EXPECT_EQ(head0().bytesPerPixel, 4u);
    EXPECT_EQ(head0().centerOffsetX, c.offsetX);
    EXPECT_EQ(head0().centerOffsetY, c.offsetY);
    EXPECT_EQ(head0().clipToVisible.load() != 0, c.clip);
    EXPECT_EQ(Visible(), c.visible);
    // The device runs the chosen mode's raster.
    const device::OutputState output = device().Output(0);
    ASSERT_TRUE(output.timing.has_value());
    // The raw timing bytes the device received are decoded, so the active width and height can be
    // compared with the chosen entry.
    const device::TimingRecord timing = device::DecodeTimingRecord(*output.timing);
    EXPECT_EQ(timing.hActive, c.modeWidth);
    EXPECT_EQ(timing.vActive, c.modeHeight);
    EXPECT_TRUE(output.powered);
    EXPECT_TRUE(Enabled());
  }
}

// The timing the device received must be byte-for-byte the monitor's own detailed timing for 1920
// x 1080 at 60 Hz. FindEdidTiming is called while edidMutex is held.
TEST_F(ModeSettingTest, TheMonitorsOwnTimingProgramsItsNativeMode) {
  ASSERT_TRUE(ChangeMode(head0(), {1920, 1080, 32, 60}, 0));
  const device::OutputState output = device().Output(0);
  ASSERT_TRUE(output.timing.has_value());
  kernel::MutexGuard guard(head0().edidMutex);
  const EdidTiming* timing = FindEdidTiming(head0(), 1920, 1080, 60);
  ASSERT_NE(timing, nullptr) << "the desktop monitor's detailed timing is recorded";
  EXPECT_TRUE(std::equal(std::begin(timing->record), std::end(timing->record), output.timing->begin()));
}

// A valid 1280 x 720 mode is set first, so each refused request below can be checked against a
// known geometry.
TEST_F(ModeSettingTest, RefusedRequestsLeaveTheHeadAsItWas) {
  ASSERT_TRUE(ChangeMode(head0(), {1280, 720, 32, 60}, 0));
  // Counts the timings the device has taken so far; the count must not move while requests are
  // being refused.
  const uint32_t timingsSet = device().Output(0).timingsSet;
  // The last entry asks for a depth of 0 bits per pixel.
  const ModeRequest refused[] = {
      {800, 600, 16, 60},     // every entry has 32 bits per pixel
      {0, 600, 32, 60},       // no width
      {800, 0, 32, 60},       // no height
      {8193, 600, 32, 60},    // wider than any frame
      {800, 600, 8, 60},      // a depth the driver does not draw
      {800, 600, 0, 60},
  };
  for (const ModeRequest& r : refused) {
    SCOPED_TRACE(testing::Message() << r.width << " x " << r.height << " x " << r.bitsPerPixel);
    EXPECT_FALSE(ChangeMode(head0(), r, 0));
    EXPECT_EQ(head0().frameWidth, 1280u);
    EXPECT_EQ(head0().frameHeight, 720u);
    EXPECT_EQ(head0().framePitch, 1280u * 4);
  }
  EXPECT_EQ(device().Output(0).timingsSet, timingsSet) << "nothing was sent for a refused request";
}

// A stall on the set-timing request makes the timing send fail. ChangeMode still reports success
// and still stores the new geometry. The fault is removed before the checks, so only that one send
// was affected.
TEST_F(ModeSettingTest, AFailedTimingSendStillLeavesAUsableGeometry) {
  const int fault = device().AddFault(device::FaultRule::OnRequest(vendor_request::kSetTiming, device::FaultKind::Stall));
  EXPECT_TRUE(ChangeMode(head0(), {1024, 768, 32, 60}, 0)) << "a failed send is not the caller's failure";
  device().RemoveFault(fault);
  EXPECT_EQ(head0().framePitch, 1024u * 4);
  EXPECT_EQ(head0().bitsPerPixel, 32u);
  EXPECT_EQ(head0().modeWidth, 1024u);
  EXPECT_FALSE(Enabled()) << "the output is not switched on without its timing";
}

// Rotation 1 swaps the frame's sides: 1920 x 1080 becomes 1080 x 1920 with a pitch of 1080 * 4 =
// 4320. The device-side rectangle keeps the unrotated size.
TEST_F(ModeSettingTest, RotationTurnsTheFrameAndAddsThePanelsOwn) {
  ASSERT_TRUE(ChangeMode(head0(), {1920, 1080, 32, 60}, 1));
  EXPECT_EQ(head0().rotation.load(), 1);
  EXPECT_EQ(head0().frameWidth, 1080u);
  EXPECT_EQ(head0().frameHeight, 1920u);
  EXPECT_EQ(head0().framePitch, 1080u * 4);
  EXPECT_EQ(Visible(), (DirtyRect{0, 0, 1080, 1920}));
  {
    kernel::SpinLockGuard guard(head0().regionLock);
    EXPECT_EQ(head0().deviceRect, (DirtyRect{0, 0, 1920, 1080})) << "on the device the rectangle lies unturned";
  }
  // The adapter's panel rotation of 1 is added to the requested 1, which yields 2. It is set back
  // to 0 afterwards.
  adapter().panelRotation = 1;
  ASSERT_TRUE(ChangeMode(head0(), {1920, 1080, 32, 60}, 1));
  EXPECT_EQ(head0().rotation.load(), 2);
  adapter().panelRotation = 0;
}

// The request is four little-endian 32-bit words: width, height, bits per pixel and refresh. The
// 32-bit request succeeds and the 16-bit one fails. Both answer with zero information bytes; the
// value starts at 99 so that an untouched value would show up.
TEST_F(ModeSettingTest, SetHead0ModeAppliesTheRequestAndAnswersWhetherItWasTaken) {
  kernel::FileObject* channel = Open("");
  ASSERT_NE(channel, nullptr);
  std::vector<uint8_t> request(16);
  for (auto [values, status] : {std::pair{std::array<uint32_t, 4>{1280, 1024, 32, 60}, STATUS_SUCCESS},
                                std::pair{std::array<uint32_t, 4>{1280, 1024, 16, 60}, STATUS_UNSUCCESSFUL}}) {
    for (int i = 0; i < 4; ++i) usb::WriteLe32(request.data() + 4 * i, values[i]);
    uint32_t information = 99;
    // A fresh copy is made for each round, because the control call may write into the buffer it
    // is given.
    std::vector<uint8_t> buffer = request;
    EXPECT_EQ(Control(channel, IOCTL_UD_SET_HEAD0_MODE, buffer, 0, &information), status);
    EXPECT_EQ(information, 0u);
  }
  // The geometry is still the 1280 x 1024 set by the first round, so the refused second round
  // changed nothing.
  EXPECT_EQ(head0().frameWidth, 1280u);
  EXPECT_EQ(head0().modeHeight, 1024u);
}

class ModeListRequestTest : public DriverChainTest {};

// The count request answers with one 32-bit word. Each list entry is 32 bytes: index, width,
// height, depth, refresh and supported at fixed offsets, and the enabled flag at byte 24.
TEST_F(ModeListRequestTest, CountAndListAnswerWhatTheHeadHolds) {
  ChainOptions options;
  options.driverModel = kDriverModelRedirect;
  ASSERT_TRUE(StartChain(options));
  kernel::FileObject* channel = Open("\\DISP00");
  ASSERT_NE(channel, nullptr);
  std::vector<uint8_t> buffer;
  uint32_t information = 0;
  ASSERT_EQ(Control(channel, IOCTL_UD_GET_MODE_COUNT, buffer, 4, &information), STATUS_SUCCESS);
  ASSERT_EQ(information, 4u);
  const uint32_t count = usb::ReadLe32(buffer.data());
  std::vector<ModeRecord> list;
  {
    // The driver's own table is copied under edidMutex, so the answer can be checked against it
    // entry by entry.
    kernel::MutexGuard guard(adapter().heads[0].edidMutex);
    ASSERT_EQ(count, adapter().heads[0].modeCount);
    list.assign(adapter().heads[0].modeTable, adapter().heads[0].modeTable + count);
  }
  ASSERT_GE(count, 46u) << "at least the built-in sizes";

  // Asking for fewer gives the count to ask with.
  buffer.assign(4, 0);
  usb::WriteLe32(buffer.data(), count - 1);
  // When asked for count - 1 entries, the driver writes only the 4-byte count, which tells the
  // caller how many entries to ask for.
  ASSERT_EQ(Control(channel, IOCTL_UD_GET_MODE_LIST, buffer, (count - 1) * 32, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 4u);
  EXPECT_EQ(usb::ReadLe32(buffer.data()), count);

  // Asking for exactly the count, or for 3 more, copies count * 32 bytes. With count + 3, the
  // extra 96 bytes must stay zero.
  for (uint32_t asked : {count, count + 3}) {
    SCOPED_TRACE(asked);
    buffer.assign(4, 0);
    usb::WriteLe32(buffer.data(), asked);
    ASSERT_EQ(Control(channel, IOCTL_UD_GET_MODE_LIST, buffer, asked * 32, &information), STATUS_SUCCESS);
    ASSERT_EQ(information, count * 32);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* r = buffer.data() + i * 32;
      EXPECT_EQ(usb::ReadLe32(r), list[i].timingIndex);
      EXPECT_EQ(usb::ReadLe16(r + 4), list[i].width);
      EXPECT_EQ(usb::ReadLe16(r + 6), list[i].height);
      EXPECT_EQ(usb::ReadLe16(r + 8), 32);
      EXPECT_EQ(usb::ReadLe16(r + 10), list[i].refresh);
      EXPECT_EQ(usb::ReadLe32(r + 12), list[i].supported);
      EXPECT_EQ(r[24], list[i].enabled);
    }
    for (size_t i = count * 32; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << "nothing past the list";
  }
  // A list too large for the output is refused before anything is copied.
  buffer.assign(4, 0);
  usb::WriteLe32(buffer.data(), count);
  // An output of count * 32 - 1 bytes is one byte short of the full list, and the request fails
  // outright.
  EXPECT_EQ(Control(channel, IOCTL_UD_GET_MODE_LIST, buffer, count * 32 - 1, &information), STATUS_BUFFER_TOO_SMALL);
}

// On the second device kind, programming a mode sends no timing at all, yet it still marks output
// 0 as enabled.
TEST_F(ModeListRequestTest, ASecondKindDeviceTakesNoTimingButSwitchesTheOutputOn) {
  ChainOptions options;
  options.profile = device::profiles::SecondKind();
  ASSERT_TRUE(StartChain(options));
  HeadContext& head = adapter().heads[0];
  ModeRecord mode{.timingIndex = 7, .width = 1920, .height = 1080, .bitsPerPixel = 32, .refresh = 60,
                  .supported = 1, .enabled = 1};
  EXPECT_TRUE(ProgramMode(head, mode)) << "no timing table to index on this kind";
  EXPECT_EQ(device().Output(0).timingsSet, 0u);
  kernel::SpinLockGuard guard(head.enableLock);
  EXPECT_EQ(head.outputEnabled, 1);
}

}  // namespace
}  // namespace driver::test

namespace driver::test {
namespace {

// The usable modes each shipped adapter offers after START: what both the monitor declares and
// the output has a timing record for.
struct ProfileCase {
  const char* what;
  device::AdapterProfile (*profile)();
  int head;
  std::vector<std::string> usable;
};

std::string Name(const ModeRecord& m) {
  return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.refresh);
}

class ProfileModeListTest : public DriverChainTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileModeListTest, OffersWhatMonitorAndOutputBothHold) {
  ChainOptions options;
  options.profile = GetParam().profile();
  ASSERT_TRUE(StartChain(options));
  HeadContext& head = adapter().heads[GetParam().head];
  std::vector<std::string> usable;
  kernel::MutexGuard guard(head.edidMutex);
  ASSERT_NE(head.modeTable, nullptr);
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    if (IsUsable(head, head.modeTable[i])) usable.push_back(Name(head.modeTable[i]));
    if (i > 0) {
      const ModeRecord& a = head.modeTable[i - 1];
      const ModeRecord& b = head.modeTable[i];
      EXPECT_LE(std::tie(a.width, a.height, a.refresh), std::tie(b.width, b.height, b.refresh)) << "sorted";
    }
  }
  EXPECT_EQ(usable, GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, ProfileModeListTest,
    ::testing::Values(
        ProfileCase{"dual_usb3_desktop", &device::profiles::DualOutputUsb3, 0,
                    {"640x480@60", "800x600@60", "1024x768@60", "1280x720@60", "1280x1024@60", "1600x900@60",
                     "1680x1050@60", "1920x1080@60"}},
        ProfileCase{"classic_usb2_office", &device::profiles::ClassicUsb2, 1,
                    {"640x480@60", "800x600@60", "1024x768@60", "1280x1024@60"}}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace driver::test
