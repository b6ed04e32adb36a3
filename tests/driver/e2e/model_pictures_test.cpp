// What an output shows when the display side feeds it through driver model 2 (region writes into
// the shadow buffer) or model 3 (presents into the shared surface), over the whole driver. Model 3
// runs with raw 24-bit transfers, so every shown pixel must equal the one presented; model 2's
// update thread always encodes JPEG, so its pictures are held to a JPEG's closeness instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device/picture.h"
#include "device/profile.h"
#include "driver/client/control_codes.h"
#include "driver/client/redirect.h"
#include "driver/client/shared_surface.h"
#include "driver/link/memory_map.h"
#include "driver/pipeline/output_buffers.h"
#include "kernel/io.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/driver/e2e/e2e_fixture.h"
#include "usb/wire.h"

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
  HeadContext& head0() { return adapter().heads[0]; }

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

  // Pastes a rectangle of source pixels into the expected picture.
  static void Expect(device::Picture& picture, const DirtyRect& rect, const std::vector<uint8_t>& source,
                     uint32_t pitch, uint32_t bytesPerPixel, bool is1555) {
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      for (int32_t x = rect.left; x < rect.right; ++x) {
        ToRgb(source.data() + size_t(y - rect.top) * pitch + size_t(x - rect.left) * bytesPerPixel, bytesPerPixel,
              is1555, picture.At(x, y));
      }
    }
  }
};

TEST_F(ModelPicturesTest, RedirectOutputShowsWhatRegionWritesPut) {
  ASSERT_TRUE(StartChain(WithModel(kDriverModelRedirect)));
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  std::vector<uint8_t> stop(1, 0);
  ASSERT_EQ(Control(disp0, IOCTL_UD_STOP_OUTPUT, stop, 0), STATUS_SUCCESS);
  // Asked for raw transfers all the same: the output must come out right whatever the request.
  ASSERT_NO_FATAL_FAILURE(UseRaw24());
  std::vector<uint8_t> size(16, 0);
  usb::WriteLe32(size.data(), kWidth);
  usb::WriteLe32(size.data() + 4, kHeight);
  usb::WriteLe32(size.data() + 8, 32);
  usb::WriteLe32(size.data() + 12, 60);
  ASSERT_EQ(Control(disp0, IOCTL_UD_SET_SOURCE_SIZE, size, 0), STATUS_SUCCESS);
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
    std::vector<uint8_t> in(kWriteRegionHeaderBytes, 0);
    usb::WriteLe32(in.data() + 8, c.depth);
    usb::WriteLe32(in.data() + 20, uint32_t(c.rect.left));
    usb::WriteLe32(in.data() + 24, uint32_t(c.rect.top));
    usb::WriteLe32(in.data() + 28, uint32_t(c.rect.right));
    usb::WriteLe32(in.data() + 32, uint32_t(c.rect.bottom));
    in.insert(in.end(), pixels.begin(), pixels.end());
    ASSERT_EQ(Control(disp0, IOCTL_UD_WRITE_REGION, in, 0), STATUS_SUCCESS);
    Expect(expected, c.rect, pixels, w * bytes, bytes, false);
    EXPECT_TRUE(ShowsClose(expected, kJpegPsnr));
  }
}

TEST_F(ModelPicturesTest, SharedSurfaceOutputShowsExactlyWhatWasPresented) {
  ASSERT_TRUE(StartChain(WithModel(kDriverModelSharedSurface)));
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  ASSERT_NO_FATAL_FAILURE(UseRaw24());
  std::vector<uint8_t> mode(8, 0);
  usb::WriteLe16(mode.data() + 2, uint16_t(kWidth));
  usb::WriteLe16(mode.data() + 4, uint16_t(kHeight));
  usb::WriteLe16(mode.data() + 6, 60);
  ASSERT_EQ(Control(disp0, IOCTL_UD_SURFACE_SET_MODE, mode, 0), STATUS_SUCCESS);
  ASSERT_EQ(head0().threadRunning.load(), 1);

  // Each format from an offset into its data, with rows padded past their pixels.
  device::Picture expected = device::Picture::Black(int(kWidth), int(kHeight));
  struct Case {
    uint32_t format, bytesPerPixel;
    DirtyRect rect;
    uint32_t offset, padding;
  };
  const Case cases[] = {
      {kPresent32, 4, {0, 0, 257, 130}, 0, 0},
      {kPresent24, 3, {400, 10, 700, 300}, 5, 3},
      {kPresent565, 2, {10, 500, 333, 700}, 2, 6},
      {kPresent1555, 2, {kWidth - 150, kHeight - 60, kWidth, kHeight}, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    const uint32_t w = uint32_t(c.rect.right - c.rect.left), h = uint32_t(c.rect.bottom - c.rect.top);
    const uint32_t pitch = w * c.bytesPerPixel + c.padding;
    const std::vector<uint8_t> pixels = Pattern(w, h, pitch, c.bytesPerPixel, c.format);
    std::vector<uint8_t> data(c.offset, 0x55);
    data.insert(data.end(), pixels.begin(), pixels.end());
    std::vector<uint8_t> header(kPresentHeaderBytes, 0);
    usb::WriteLe32(header.data(), uint32_t(c.rect.left));
    usb::WriteLe32(header.data() + 4, uint32_t(c.rect.top));
    usb::WriteLe32(header.data() + 8, uint32_t(c.rect.right));
    usb::WriteLe32(header.data() + 12, uint32_t(c.rect.bottom));
    usb::WriteLe32(header.data() + 16, c.offset);
    usb::WriteLe32(header.data() + 20, pitch);
    usb::WriteLe32(header.data() + 24, c.format);
    ASSERT_EQ(kernel::io::DeviceControl(disp0, IOCTL_UD_SURFACE_PRESENT, header.data(), uint32_t(header.size()),
                                        data.data(), uint32_t(data.size())),
              STATUS_SUCCESS);
    Expect(expected, c.rect, pixels, pitch, c.bytesPerPixel, c.format == kPresent1555);
    EXPECT_TRUE(Shows(expected));
  }
}

}  // namespace
}  // namespace driver::test
