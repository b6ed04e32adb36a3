// What an output shows when the display side feeds it through driver model 2 (region writes into
// the shadow buffer) or model 3 (presents into the shared surface), over the whole driver: the
// requests go as the display side's records over a channel the user utility opens. Model 3
// runs with raw 24-bit transfers, so every shown pixel must equal the one presented; model 2's
// update thread always encodes JPEG, so its pictures are held to a JPEG's closeness instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device/picture.h"
#include "device/profile.h"
#include "display/control_codes.h"
#include "display/records.h"
#include "display/user_utility.h"
#include "driver/core/io_reference.h"
#include "driver/link/memory_map.h"
#include "driver/pipeline/output_buffers.h"
#include "kernel/power.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/driver/e2e/e2e_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kHeight = 768;
constexpr int8_t kRaw24 = 2;
// What JPEG at the heads' quality keeps of the smooth pattern; a rectangle missing from the
// picture costs it more than 20 dB.
constexpr double kJpegPsnr = 35.0;

// Source bytes of `bytesPerPixel` each, varied along rows and columns so that a misplaced row or a
// swapped channel shows; `smooth` makes gradients that JPEG keeps close.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, uint32_t pitch, uint32_t bytesPerPixel, uint32_t seed,
                             bool smooth = false) {
  std::vector<uint8_t> bytes(size_t(pitch) * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (smooth && bytesPerPixel == 2) {
        // 5:6:5 packs channels across the two bytes: the gradients go into the channels.
        const uint32_t r = (x / 2 + seed) & 0xFF, g = (y / 3 + 40) & 0xFF, b = (x / 3 + y / 4) & 0xFF;
        const uint32_t v = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        bytes[size_t(y) * pitch + x * 2] = uint8_t(v);
        bytes[size_t(y) * pitch + x * 2 + 1] = uint8_t(v >> 8);
        continue;
      }
      for (uint32_t c = 0; c < bytesPerPixel; ++c) {
        const uint32_t along = smooth ? x / 2 + y / 3 : x * 7 + y * 13;
        bytes[size_t(y) * pitch + x * bytesPerPixel + c] = uint8_t(along + c * 71 + seed * 37);
      }
    }
  }
  return bytes;
}

// One source pixel as red, green and blue, by the format's definition.
void ToRgb(const uint8_t* p, uint32_t bytesPerPixel, bool is1555, uint8_t rgb[3]) {
  if (bytesPerPixel >= 3) {
    rgb[0] = p[2];
    rgb[1] = p[1];
    rgb[2] = p[0];
    return;
  }
  const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
  if (is1555) {
    rgb[0] = uint8_t(((v >> 10) & 31) << 3);
    rgb[1] = uint8_t(((v >> 5) & 31) << 3);
  } else {
    rgb[0] = uint8_t(((v >> 11) & 31) << 3);
    rgb[1] = uint8_t(((v >> 5) & 63) << 2);
  }
  rgb[2] = uint8_t((v & 31) << 3);
}

class ModelPicturesTest : public DriverChainTest {
 protected:
  void TearDown() override {
    (void)disp0_.Close();
    utility_.Stop();
    DriverChainTest::TearDown();
  }

  HeadContext& head0() { return adapter().heads[0]; }

  // Head 0's channel, found as a display component finds it: through the head interfaces.
  ::testing::AssertionResult OpenHead0() {
    if (!NT_SUCCESS(utility_.Start())) return ::testing::AssertionFailure() << "user utility";
    if (!NT_SUCCESS(utility_.WaitForHeadCount(2, kernel::Duration::Seconds(60)))) {
      return ::testing::AssertionFailure() << "no head interfaces";
    }
    for (const std::string& link : utility_.Heads()) {
      if (display::HeadNumberOfLink(link) != std::optional<uint32_t>(0)) continue;
      const NTSTATUS status = display::UserUtility::OpenHead(link, "", kernel::UserMode, &disp0_);
      if (NT_SUCCESS(status)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "open: " << StatusName(status);
    }
    return ::testing::AssertionFailure() << "head 0 is not announced";
  }

  NTSTATUS Send(uint32_t code, std::span<const uint8_t> input) { return disp0_.Control(code, input, 0).status; }

  // Raw 24-bit transfers, with no idle refresh or limiter between an update and its picture. The
  // transfer buffer is sized for the format while the output is stopped, as start-up sizes it.
  void UseRaw24() {
    ASSERT_EQ(head0().threadRunning.load(), 0);
    // The stopped output's last frame may still be on its way out of the transfer buffer: the
    // buffer is replaced once the device has acknowledged every command.
    ASSERT_TRUE(AllSent());
    adapter().transferMode = kRaw24;
    adapter().throughputLimit = 255;
    adapter().idleRawRefresh = 0;
    ASSERT_TRUE(AllocateOutputBuffers(head0()));
    SplitSurfaceArea(adapter());
  }

  // Every job handed to the send thread sent and every command acknowledged; false after 20 s.
  bool AllSent() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (head0().jobDoneEvent.ReadState() && adapter().ackedSequence.load() == adapter().commandSequence.load()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Waits until output 0 shows `expected`; the last picture seen on time-out.
  ::testing::AssertionResult Shows(const device::Picture& expected) {
    device::Picture shown;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      shown = device().ShowOutput(0);
      if (shown.width == expected.width && shown.height == expected.height && shown.rgb == expected.rgb) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    if (shown.width != expected.width || shown.height != expected.height) {
      return ::testing::AssertionFailure() << "shown " << shown.width << " x " << shown.height;
    }
    for (int y = 0; y < expected.height; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        if (std::memcmp(shown.At(x, y), expected.At(x, y), 3) != 0) {
          return ::testing::AssertionFailure()
                 << "first difference at (" << x << ", " << y << "): shown " << int(shown.At(x, y)[0]) << "/"
                 << int(shown.At(x, y)[1]) << "/" << int(shown.At(x, y)[2]) << ", written "
                 << int(expected.At(x, y)[0]) << "/" << int(expected.At(x, y)[1]) << "/" << int(expected.At(x, y)[2]);
        }
      }
    }
    return ::testing::AssertionFailure() << "pictures differ";
  }

  // Waits until output 0 shows `expected` as closely as a JPEG of it can: a missing, misplaced or
  // wrongly converted rectangle differs by far more.
  ::testing::AssertionResult ShowsClose(const device::Picture& expected, double psnr) {
    Difference difference;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      difference = Compare(device().ShowOutput(0), expected);
      if (difference.psnr >= psnr) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return ::testing::AssertionFailure() << "PSNR " << difference.psnr << " dB, worst channel "
                                         << difference.worstChannel;
  }

  // The system sleeps (the adapter to D3, where the device loses its memory and timings) and
  // wakes; true once the wake-up work has run.
  ::testing::AssertionResult SleepAndWake() {
    NTSTATUS status = kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemSleeping3);
    if (status != STATUS_SUCCESS) return ::testing::AssertionFailure() << "S3: " << StatusName(status);
    status = kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemWorking);
    if (status != STATUS_SUCCESS) return ::testing::AssertionFailure() << "S0: " << StatusName(status);
    // The wake-up work holds a reference until it has restored the output; the channel holds none.
    if (!kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; })) {
      return ::testing::AssertionFailure() << "the wake-up work never ended";
    }
    return ::testing::AssertionSuccess();
  }

  // Pastes a rectangle of source pixels into the expected picture.
  static display::PixelRect Pixels(const DirtyRect& r) {
    return {uint32_t(r.left), uint32_t(r.top), uint32_t(r.right), uint32_t(r.bottom)};
  }

  static void Expect(device::Picture& picture, const DirtyRect& rect, const std::vector<uint8_t>& source,
                     uint32_t pitch, uint32_t bytesPerPixel, bool is1555) {
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      for (int32_t x = rect.left; x < rect.right; ++x) {
        ToRgb(source.data() + size_t(y - rect.top) * pitch + size_t(x - rect.left) * bytesPerPixel, bytesPerPixel,
              is1555, picture.At(x, y));
      }
    }
  }

  display::UserUtility utility_;
  display::Channel disp0_;
};

TEST_F(ModelPicturesTest, RedirectOutputShowsWhatRegionWritesPut) {
  ASSERT_TRUE(StartChain(WithModel(kDriverModelRedirect)));
  ASSERT_TRUE(OpenHead0());
  const uint8_t stop[1] = {0};
  ASSERT_EQ(Send(display::IOCTL_UD_STOP_OUTPUT, stop), STATUS_SUCCESS);
  // Asked for raw transfers all the same: the output must come out right whatever the request.
  ASSERT_NO_FATAL_FAILURE(UseRaw24());
  ASSERT_EQ(Send(display::IOCTL_UD_SET_SOURCE_SIZE, display::EncodeModeRequest({kWidth, kHeight, 32, 60})),
            STATUS_SUCCESS);
  ASSERT_EQ(head0().threadRunning.load(), 1);

  // The shadow buffer starts zeroed: black around what is written. Each depth lands in its own
  // rectangle, the last one over the frame's bottom-right corner.
  device::Picture expected = device::Picture::Black(int(kWidth), int(kHeight));
  struct Case {
    uint32_t depth;
    DirtyRect rect;
  };
  const Case cases[] = {
      {32, {0, 0, 300, 200}},
      {24, {301, 17, 640, 401}},
      {16, {kWidth - 211, kHeight - 97, kWidth, kHeight}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits");
    const uint32_t w = uint32_t(c.rect.right - c.rect.left), h = uint32_t(c.rect.bottom - c.rect.top);
    const uint32_t bytes = c.depth / 8;
    const std::vector<uint8_t> pixels = Pattern(w, h, w * bytes, bytes, c.depth, true);
    ASSERT_EQ(Send(display::IOCTL_UD_WRITE_REGION, display::EncodeWriteRegion(Pixels(c.rect), c.depth, pixels)),
              STATUS_SUCCESS);
    Expect(expected, c.rect, pixels, w * bytes, bytes, false);
    EXPECT_TRUE(ShowsClose(expected, kJpegPsnr));
  }

  // The driver owns this model's frame buffer: after a wake it sets the mode again on the same
  // output and sends the whole shadow buffer, with no help from the display side.
  ASSERT_TRUE(SleepAndWake());
  EXPECT_EQ(head0().threadRunning.load(), 1);
  EXPECT_TRUE(ShowsClose(expected, kJpegPsnr)) << "after sleep and wake";
}

TEST_F(ModelPicturesTest, SharedSurfaceOutputShowsExactlyWhatWasPresented) {
  ASSERT_TRUE(StartChain(WithModel(kDriverModelSharedSurface)));
  ASSERT_TRUE(OpenHead0());
  ASSERT_NO_FATAL_FAILURE(UseRaw24());
  ASSERT_EQ(Send(display::IOCTL_UD_SURFACE_SET_MODE, display::EncodeSurfaceMode(kWidth, kHeight, 60)),
            STATUS_SUCCESS);
  ASSERT_EQ(head0().threadRunning.load(), 1);

  // Each format from an offset into its data, with rows padded past their pixels.
  device::Picture expected = device::Picture::Black(int(kWidth), int(kHeight));
  struct Case {
    uint32_t format, bytesPerPixel;
    DirtyRect rect;
    uint32_t offset, padding;
  };
  const Case cases[] = {
      {display::kPresentFormat32, 4, {0, 0, 257, 130}, 0, 0},
      {display::kPresentFormat24, 3, {400, 10, 700, 300}, 5, 3},
      {display::kPresentFormat565, 2, {10, 500, 333, 700}, 2, 6},
      {display::kPresentFormat1555, 2, {kWidth - 150, kHeight - 60, kWidth, kHeight}, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    const uint32_t w = uint32_t(c.rect.right - c.rect.left), h = uint32_t(c.rect.bottom - c.rect.top);
    const uint32_t pitch = w * c.bytesPerPixel + c.padding;
    const std::vector<uint8_t> pixels = Pattern(w, h, pitch, c.bytesPerPixel, c.format);
    std::vector<uint8_t> data(c.offset, 0x55);
    data.insert(data.end(), pixels.begin(), pixels.end());
    const auto header = display::EncodePresentHeader(Pixels(c.rect), c.offset, pitch, c.format);
    ASSERT_EQ(disp0_.Control(display::IOCTL_UD_SURFACE_PRESENT, header, std::move(data)).status, STATUS_SUCCESS);
    Expect(expected, c.rect, pixels, pitch, c.bytesPerPixel, c.format == display::kPresentFormat1555);
    EXPECT_TRUE(Shows(expected));
  }

  // The surface is the driver's: after a wake its last mode is set again and all of it is sent.
  ASSERT_TRUE(SleepAndWake());
  EXPECT_EQ(head0().threadRunning.load(), 1);
  EXPECT_TRUE(Shows(expected)) << "after sleep and wake";
}

}  // namespace
}  // namespace driver::test
