// Driver model 3 over the whole driver: the surfaces the start builds and publishes, the requests
// that describe a surface, set its mode and quality, stop it, and present pixels or a client-encoded
// frame into it, and a surface rebuilt under a running output.
#include "driver/client/shared_surface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device/adapter.h"
#include "device/surface.h"
#include "device/profile.h"
#include "driver/client/control_codes.h"
#include "driver/client/device_interfaces.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/interface.h"
#include "kernel/io.h"
#include "tests/driver/core/driver_fixture.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

// Builds the fixed header of a present request: seven little-endian 32-bit words holding the
// rectangle's left, top, right and bottom, then the source offset, pitch and format, at byte
// offsets 0 to 24, with the rest of the kPresentHeaderBytes left zero.
std::vector<uint8_t> PresentHeader(DirtyRect rect, uint32_t offset, uint32_t pitch, uint32_t format) {
  std::vector<uint8_t> header(kPresentHeaderBytes, 0);
  usb::WriteLe32(header.data(), uint32_t(rect.left));
  usb::WriteLe32(header.data() + 4, uint32_t(rect.top));
  usb::WriteLe32(header.data() + 8, uint32_t(rect.right));
  usb::WriteLe32(header.data() + 12, uint32_t(rect.bottom));
  usb::WriteLe32(header.data() + 16, offset);
  usb::WriteLe32(header.data() + 20, pitch);
  usb::WriteLe32(header.data() + 24, format);
  return header;
}

// Builds an eight-byte mode with width at byte 2, height at 4 and refresh at 6, and the first two
// bytes zero. This is the same layout the mode list returns for each entry, which
// InfoAndModesDescribeTheSurface reads at i * 8 + 2, + 4 and + 6.
std::vector<uint8_t> SurfaceMode(uint16_t w, uint16_t h, uint16_t refresh) {
  std::vector<uint8_t> bytes(8, 0);
  usb::WriteLe16(bytes.data() + 2, w);
  usb::WriteLe16(bytes.data() + 4, h);
  usb::WriteLe16(bytes.data() + 6, refresh);
  return bytes;
}

class SharedSurfaceTest : public DriverChainTest {
 protected:
  // Every test runs on a chain started under the shared-surface model, with head 0 opened as
  // DISP00 for all of its requests.
  void SetUp() override {
    ASSERT_TRUE(StartChain(WithModel(kDriverModelSharedSurface)));
    disp0 = Open("\\DISP00");
    ASSERT_NE(disp0, nullptr);
  }
  HeadContext& head0() { return adapter().heads[0]; }
  // Dereferences clientSurface without a check, so it relies on start having built head 0's
  // surface, which the first test asserts.
  SurfaceRecord& surface() { return *head0().clientSurface; }
  // A present whose data is exactly `data`, so that a read past it is caught.
  NTSTATUS Present(const std::vector<uint8_t>& header, const std::vector<uint8_t>& data) {
    // The pixel data travels in the output-buffer slot of the request, with the header as the
    // input. The const_cast is needed only because DeviceControl takes a writable pointer.
    return kernel::io::DeviceControl(disp0, IOCTL_UD_SURFACE_PRESENT, header.data(), uint32_t(header.size()),
                                     const_cast<uint8_t*>(data.data()), uint32_t(data.size()));
  }
  // Uses a refresh of 60 and expects no output bytes; get-info later reads that 60 back at offset
  // 14.
  void SetMode(uint16_t w, uint16_t h) {
    std::vector<uint8_t> in = SurfaceMode(w, h, 60);
    ASSERT_EQ(Control(disp0, IOCTL_UD_SURFACE_SET_MODE, in, 0), STATUS_SUCCESS);
  }
  uint32_t Pixel(uint32_t x, uint32_t y) {
    kernel::MutexGuard guard(surface().pixelLock);
    uint32_t value;
    // The row stride is head 0's frameWidth in pixels at 4 bytes each, so this is meaningful only
    // after SetMode. For example, (7, 3) at width 1920 sits at (3 * 1920 + 7) * 4 = 23068 bytes.
    std::memcpy(&value, surface().pixelBuffer + (size_t(y) * head0().frameWidth + x) * 4, 4);
    return value;
  }
  kernel::FileObject* disp0 = nullptr;
};

// After start, head 0 has a surface record with a link name, the surface interface class is
// registered, and the buffer holds at least the monitor's largest mode at 4 bytes per pixel.
TEST_F(SharedSurfaceTest, StartBuildsAndPublishesTheSurfaceOfEachPresentHead) {
  ASSERT_NE(head0().clientSurface, nullptr);
  EXPECT_FALSE(surface().surfaceLink.empty());
  EXPECT_FALSE(kernel::GetDeviceInterfaces(kSurfaceInterfaceClass).empty());
  uint32_t maxW, maxH;
  {
    kernel::MutexGuard guard(head0().edidMutex);
    maxW = head0().monitorMaxWidth;
    maxH = head0().monitorMaxHeight;
  }
  kernel::MutexGuard guard(surface().pixelLock);
  EXPECT_NE(surface().pixelBuffer, nullptr);
  EXPECT_GE(surface().pixelBufferSize, uint64_t{maxW} * maxH * 4);
}

TEST_F(SharedSurfaceTest, InfoAndModesDescribeTheSurface) {
  std::vector<uint8_t> info;
  uint32_t count = 0;
  // Get-info fills 48 bytes: vendor at 0, product at 2, a zero byte at 4, output type at 5, mode
  // count at 6, current width, height and refresh at 10, 12 and 14, the value 1 at 16 and quality
  // at 18.
  ASSERT_EQ(Control(disp0, IOCTL_UD_SURFACE_GET_INFO, info, 48, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 48u);
  uint32_t entries;
  {
    kernel::MutexGuard guard(surface().modeLock);
    entries = surface().modeEntryCount;
  }
  ASSERT_GT(entries, 0u);
  EXPECT_EQ(usb::ReadLe16(info.data()), adapter().vendorId);
  EXPECT_EQ(usb::ReadLe16(info.data() + 2), adapter().productId);
  EXPECT_EQ(info[4], 0);
  EXPECT_EQ(info[5], head0().outputType);
  EXPECT_EQ(usb::ReadLe16(info.data() + 6), entries);
  EXPECT_EQ(usb::ReadLe16(info.data() + 10), 0) << "no output runs yet";
  EXPECT_EQ(usb::ReadLe16(info.data() + 16), 1);
  EXPECT_EQ(usb::ReadLe16(info.data() + 18), head0().quality);

  SetMode(1920, 1080);
  ASSERT_EQ(Control(disp0, IOCTL_UD_SURFACE_GET_INFO, info, 48), STATUS_SUCCESS);
  EXPECT_EQ(usb::ReadLe16(info.data() + 10), 1920);
  EXPECT_EQ(usb::ReadLe16(info.data() + 12), 1080);
  EXPECT_EQ(usb::ReadLe16(info.data() + 14), 60);

  std::vector<uint8_t> modes;
  // The mode list needs 8 bytes per entry, so one byte fewer than entries * 8 fails and exactly
  // entries * 8 returns every entry.
  EXPECT_EQ(Control(disp0, IOCTL_UD_SURFACE_GET_MODES, modes, entries * 8 - 1), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(Control(disp0, IOCTL_UD_SURFACE_GET_MODES, modes, entries * 8, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, entries * 8);
  // The lock is held across the whole loop so that the entry count and the entries compared come
  // from one state.
  kernel::MutexGuard guard(surface().modeLock);
  for (uint32_t i = 0; i < entries; ++i) {
    EXPECT_EQ(usb::ReadLe16(modes.data() + i * 8 + 2), surface().modeEntries[i].width);
    EXPECT_EQ(usb::ReadLe16(modes.data() + i * 8 + 4), surface().modeEntries[i].height);
    EXPECT_EQ(usb::ReadLe16(modes.data() + i * 8 + 6), surface().modeEntries[i].refresh);
  }
}

TEST_F(SharedSurfaceTest, SetModeAttachesTheSurfaceAndStopEndsIt) {
  // Setting a mode starts head 0's output thread, and the output then reads straight from the
  // surface's pixel buffer.
  SetMode(1920, 1080);
  EXPECT_EQ(head0().threadRunning.load(), 1);
  {
    kernel::MutexGuard guard(surface().pixelLock);
    EXPECT_EQ(head0().frameBuffer, surface().pixelBuffer);
  }
  // A frame larger than the surface is refused before the mode changes.
  std::vector<uint8_t> large = SurfaceMode(8000, 8000, 60);
  // An 8000 by 8000 mode fails without touching the running mode: the width stays 1920 and the
  // thread keeps running.
  EXPECT_EQ(Control(disp0, IOCTL_UD_SURFACE_SET_MODE, large, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(head0().frameWidth, 1920u);
  EXPECT_EQ(head0().threadRunning.load(), 1);

  std::vector<uint8_t> stop(4, 0);
  // Stop takes a 4-byte input and ends the output thread.
  ASSERT_EQ(Control(disp0, IOCTL_UD_SURFACE_STOP, stop, 0), STATUS_SUCCESS);
  EXPECT_EQ(head0().threadRunning.load(), 0);
}

// With useJpeg set, quality must be 1 to 100; 0 and 101 fail and leave the quality as it was. With
// useJpeg clear, the fallback flag is set and any quality value, even 999, is ignored. The cases
// share state and run in order: the fourth and fifth expect 50 only because the third set it.
TEST_F(SharedSurfaceTest, QualityIsOneToHundredOrAutomatic) {
  struct Case {
    uint16_t useJpeg, quality;
    NTSTATUS status;
    uint8_t wantQuality, wantFallback;
  };
  const uint8_t initial = head0().quality;
  const Case cases[] = {
      {1, 0, STATUS_INVALID_PARAMETER, initial, 0}, {1, 101, STATUS_INVALID_PARAMETER, initial, 0},
      {1, 50, STATUS_SUCCESS, 50, 0},          {0, 0, STATUS_SUCCESS, 50, 1},
      {0, 999, STATUS_SUCCESS, 50, 1},         {1, 100, STATUS_SUCCESS, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.useJpeg << "/" << c.quality);
    std::vector<uint8_t> in(8, 0);
    usb::WriteLe16(in.data(), c.useJpeg);
    usb::WriteLe16(in.data() + 2, c.quality);
    EXPECT_EQ(Control(disp0, IOCTL_UD_SURFACE_SET_QUALITY, in, 0), c.status);
    EXPECT_EQ(head0().quality, c.wantQuality);
    EXPECT_EQ(head0().slowEncodeFallback, c.wantFallback);
  }
}

// Format codes 1, 2, 4 and 8 take 2, 2, 3 and 4 bytes per pixel. For example, 0x7FFF in 1:5:5:5
// has each 5-bit field at 0x1F, shifted left by 3 to 0xF8. Green 0x3F in 5:6:5 shifts left by 2 to
// 0xFC. Bytes 11 22 33 give 0x00332211, and 32-bit input keeps its top byte, 0x44.
TEST_F(SharedSurfaceTest, PresentConvertsEachFormatIntoTheSurface) {
  SetMode(1920, 1080);
  struct Case {
    const char* what;
    uint32_t format;
    uint32_t bytesPerPixel;
    std::vector<uint8_t> pixel;
    uint32_t want;
  };
  const Case cases[] = {
      {"1:5:5:5, all colour bits", 1, 2, {0xFF, 0x7F}, 0x00F8F8F8},
      {"1:5:5:5, red only", 1, 2, {0x00, 0x7C}, 0x00F80000},
      {"5:6:5, all bits", 2, 2, {0xFF, 0xFF}, 0x00F8FCF8},
      {"5:6:5, green only", 2, 2, {0xE0, 0x07}, 0x0000FC00},
      {"24-bit", 4, 3, {0x11, 0x22, 0x33}, 0x00332211},
      {"32-bit", 8, 4, {0x11, 0x22, 0x33, 0x44}, 0x44332211},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two rows of two pixels at (7, 3), the source with a pitch wider than its rows and an offset.
    const uint32_t offset = 5, pitch = 2 * c.bytesPerPixel + 3;
    std::vector<uint8_t> data(offset + pitch + 2 * c.bytesPerPixel, 0);
    for (uint32_t row = 0; row < 2; ++row) {
      for (uint32_t x = 0; x < 2; ++x) {
        std::memcpy(data.data() + offset + row * pitch + x * c.bytesPerPixel, c.pixel.data(), c.bytesPerPixel);
      }
    }
    ASSERT_EQ(Present(PresentHeader({7, 3, 9, 5}, offset, pitch, c.format), data), STATUS_SUCCESS);
    EXPECT_EQ(Pixel(7, 3), c.want);
    EXPECT_EQ(Pixel(8, 4), c.want);
    EXPECT_EQ(Pixel(9, 3), 0u) << "nothing right of the rectangle";
    EXPECT_EQ(Pixel(7, 5), 0u) << "nothing below it";
  }
}

TEST_F(SharedSurfaceTest, PresentsReachingPastTheirDataOrTheFrameAreRefusedUntouched) {
  SetMode(1920, 1080);
  struct Case {
    const char* what;
    DirtyRect rect;
    uint32_t offset, pitch, format;
    size_t bytes;
    NTSTATUS status;
  };
  // "One byte short" needs 4 + 8 + 8 = 20 bytes and has 19. A pitch of 64 puts row two at 64, past
  // the 16 bytes given. 0xFFFFFFFC + 4 wraps to 0 in 32 bits, yet the request must still fail.
  const Case cases[] = {
      {"one byte short", {0, 0, 2, 2}, 4, 8, 8, 4 + 16 - 1, STATUS_INSUFFICIENT_RESOURCES},
      {"a pitch that spreads the rows past the data", {0, 0, 2, 2}, 0, 64, 8, 16, STATUS_INVALID_PARAMETER},
      {"past the right edge", {1919, 0, 1921, 1}, 0, 8, 8, 8, STATUS_INVALID_PARAMETER},
      {"past the bottom", {0, 1079, 1, 1081}, 0, 4, 8, 8, STATUS_INVALID_PARAMETER},
      {"inverted", {5, 0, 4, 1}, 0, 4, 8, 64, STATUS_INVALID_PARAMETER},
      {"an unknown format", {0, 0, 1, 1}, 0, 4, 3, 64, STATUS_INVALID_PARAMETER},
      {"an offset that wraps in 32 bits", {0, 0, 1, 1}, 0xFFFFFFFC, 4, 8, 64, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The data is filled with 0xEE, so any pixel written from it would be nonzero in the checks
    // below.
    const std::vector<uint8_t> data(c.bytes, 0xEE);
    EXPECT_EQ(Present(PresentHeader(c.rect, c.offset, c.pitch, c.format), data), c.status);
    EXPECT_EQ(Pixel(0, 0), 0u);
    EXPECT_EQ(Pixel(1, 1), 0u);
    EXPECT_EQ(Pixel(1919, 0), 0u);
  }
}

TEST_F(SharedSurfaceTest, ClientEncodedFramesNeedVersionSevenAndTheWholeFrame) {
  SetMode(1920, 1080);
  // Format 16 with pitch 0 is a client-encoded frame. It fails below version 7, when the rectangle
  // is less than the whole 1920 by 1080 frame, and when the data fills the whole transfer buffer
  // and leaves no room for the header.
  std::vector<uint8_t> frame(4000, 0x5C);
  adapter().vendorVer = 6;
  EXPECT_EQ(Present(PresentHeader({0, 0, 1920, 1080}, 0, 0, 16), frame), STATUS_INVALID_PARAMETER);
  adapter().vendorVer = 7;
  EXPECT_EQ(Present(PresentHeader({0, 0, 960, 1080}, 0, 0, 16), frame), STATUS_INVALID_PARAMETER)
      << "part of a frame";
  std::vector<uint8_t> tooLarge(head0().transferSize, 0);
  EXPECT_EQ(Present(PresentHeader({0, 0, 1920, 1080}, 0, 0, 16), tooLarge), STATUS_INVALID_PARAMETER)
      << "more than the transfer buffer holds behind its header";

  ASSERT_EQ(Present(PresentHeader({0, 0, 1920, 1080}, 0, 0, 16), frame), STATUS_SUCCESS);
  bool seen = false;
  // Polls up to 400 times at 10 ms, about 4 seconds, for a command of the client planar 4:4:4 type
  // at least as long as the 4000-byte frame.
  for (int i = 0; i < 400 && !seen; ++i) {
    for (const device::CommandRecord& command : device().Commands()) {
      seen = seen || (command.surfaceType == device::surface_type::kClientPlanar444 && command.length >= frame.size());
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << "the frame reached the device as a client-encoded command";
}

TEST_F(SharedSurfaceTest, ARebuiltSurfaceStopsTheOutputBeforeItsBufferIsReplaced) {
  SetMode(1920, 1080);
  uint8_t* old = nullptr;
  {
    // The monitor now needs more than the buffer is recorded to hold.
    kernel::MutexGuard guard(surface().pixelLock);
    old = surface().pixelBuffer;
    // Shrinking the recorded size to 4 makes BuildSurface allocate a new buffer. It must stop the
    // output first, and the new buffer must hold 1920 * 1080 * 4 bytes.
    surface().pixelBufferSize = 4;
  }
  ASSERT_EQ(BuildSurface(head0()), STATUS_SUCCESS);
  EXPECT_EQ(head0().threadRunning.load(), 0) << "the output no longer reads the old buffer";
  {
    kernel::MutexGuard guard(surface().pixelLock);
    EXPECT_NE(surface().pixelBuffer, old);
    EXPECT_GE(surface().pixelBufferSize, 1920u * 1080 * 4);
  }
  // A rebuild that needs no new buffer keeps the output running.
  SetMode(1920, 1080);
  ASSERT_EQ(BuildSurface(head0()), STATUS_SUCCESS);
  EXPECT_EQ(head0().threadRunning.load(), 1);
  std::vector<uint8_t> data(4, 0x21);
  EXPECT_EQ(Present(PresentHeader({0, 0, 1, 1}, 0, 4, 8), data), STATUS_SUCCESS);
  // Four bytes of 0x21 presented in format 8 at (0, 0) read back as 0x21212121, so presents reach
  // the buffer that is live after the rebuild.
  EXPECT_EQ(Pixel(0, 0), 0x21212121u);
}

TEST_F(SharedSurfaceTest, SurfaceRequestsNeedASurfaceRecord) {
  kernel::FileObject* disp1 = Open("\\DISP01");
  ASSERT_NE(disp1, nullptr);
  // Detaching head 1's record makes get-info and set-quality fail. The record is put back
  // afterwards so teardown finds head 1 as start built it.
  SurfaceRecord* record = adapter().heads[1].clientSurface;
  adapter().heads[1].clientSurface = nullptr;
  std::vector<uint8_t> in(8, 0);
  EXPECT_EQ(Control(disp1, IOCTL_UD_SURFACE_GET_INFO, in, 48), STATUS_INVALID_PARAMETER);
  in.assign(8, 0);
  EXPECT_EQ(Control(disp1, IOCTL_UD_SURFACE_SET_QUALITY, in, 0), STATUS_INVALID_PARAMETER);
  adapter().heads[1].clientSurface = record;
}

}  // namespace
}  // namespace driver::test
