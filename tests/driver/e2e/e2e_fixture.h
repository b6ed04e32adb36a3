// An adapter brought up end to end the way start-up brings it up: a virtual adapter on a virtual
// bus, device queries, memory map, status reader, send thread, and heads with a mode, a test-owned
// frame buffer, output on and update threads running; plus the pictures and measures to compare.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/picture.h"
#include "device/profile.h"
#include "driver/adapter.h"
#include "tests/driver/link/reader_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {

// A 32-bit BGRX frame buffer owned by the test, as a display driver owns its own.
struct FrameBuffer {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgrx;

  void Resize(uint32_t w, uint32_t h);
  uint8_t* At(uint32_t x, uint32_t y) { return bgrx.data() + (size_t(y) * width + x) * 4; }
  const uint8_t* At(uint32_t x, uint32_t y) const { return bgrx.data() + (size_t(y) * width + x) * 4; }
  void Set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b);
  void Fill(const DirtyRect& rect, uint8_t r, uint8_t g, uint8_t b);
  // A photograph-like picture: smooth colour gradients with soft low-frequency waves.
  void DrawPhoto(uint32_t seed);
  // Hard-edged blocks of saturated colour over what is there, like windows and buttons.
  void DrawEdges(uint32_t seed);
  // Dark strokes of text on a light background: glyph cells of 8 x 16 pixels inside `rect`,
  // each cell's strokes chosen from `seed` and the cell's position.
  void DrawText(const DirtyRect& rect, uint32_t seed);
  // Copies the pixels of `from` so that its top-left corner lands at (x, y), as a moved window.
  void Move(const DirtyRect& from, int32_t x, int32_t y);
  // The frame as an RGB picture, for measures shared with what an output shows.
  device::Picture ToPicture() const;
};

// What a comparison of a shown picture against an expected one found over a rectangle.
struct Difference {
  uint64_t pixelsDiffering = 0;
  int worstChannel = 0;  // largest absolute difference of one channel
  double psnr = 0;       // over R, G and B; infinity when identical
};
// A rectangle that either picture does not cover counts as wholly different.
Difference Compare(const device::Picture& shown, const device::Picture& expected, const DirtyRect& rect);
Difference Compare(const device::Picture& shown, const device::Picture& expected);

// What a 4:2:0 layout can show of a frame: full-resolution luma (or green for the green-plane
// layout) and chroma (or blue and red) averaged over each 2 x 2 cell, computed in floating point.
device::Picture ChromaSubsampled(const FrameBuffer& frame, bool greenPlane);

// libjpeg's own encode (quality, 4:2:0) and decode of the frame.
device::Picture LibjpegRoundTrip(const FrameBuffer& frame, int quality);

class E2eTest : public ReaderTest {
 public:
  // The display driver's frame-buffer lock, which the driver takes through callbacks 30 and 31.
  struct DisplayLock {
    std::mutex mutex;
    std::atomic<uint64_t> holds{0};
  };

 protected:
  struct Options {
    device::AdapterProfile profile = device::profiles::DualOutputUsb3();
    uint32_t width = 1920;
    uint32_t height = 1080;
    int heads = 1;  // heads 0 .. heads - 1 get a mode, a frame buffer and an update thread
    int8_t transferMode = 0;
    uint8_t sampling = 3;
    uint8_t quality = 80;
    // 255 turns off both the limiter and the idle refresh, so that what an output shows after an
    // update is that update's picture; a test about the idle refresh sets 0.
    uint8_t throughputLimit = 255;
  };

  void TearDown() override;

  // Brings the flow up. Each frame buffer holds a photograph-like picture before its thread
  // starts; the start's blank frames are sent and the flow has settled when this returns.
  void BringUpFlow(const Options& options);

  HeadContext& Head(int index) { return adapter->heads[index]; }
  FrameBuffer& Frame(int index) { return frames_[index]; }

  // Waits until every running head has nothing queued or in flight and, when `acks`, the device
  // has acknowledged every command. False after 20 s of real time.
  bool Settle(bool acks = true);
  // Post and settle in one step.
  bool PostAndSettle(int head, const DirtyRect& rect, bool acks = true);
  bool PostWholeAndSettle(int head, bool acks = true);
  // What keeps the flow from settling, for failure messages.
  std::string FlowState();

  device::Picture Shown(int output) { return device->ShowOutput(output); }
  uint32_t CommandsSent() const { return uint32_t(adapter->commandSequence.load()); }

  // Draws into the head's frame buffer under the display driver's lock, as a display driver
  // draws while the update thread may be reading.
  void DrawLocked(int head, const std::function<void(FrameBuffer&)>& draw);
  // Holds of the display driver's lock that the encoder took, both heads together.
  uint64_t FrameLocks() const { return displayLocks_[0].holds.load() + displayLocks_[1].holds.load(); }

  // 20 times faster: the update thread's 1 s idle wait and the status reader's 2 s stop cost
  // little, while the 10 s bulk time-out stays at half a second of real time, which a whole raw
  // frame decoded by the virtual adapter under ThreadSanitizer needs (at 100 times it timed out
  // and every frame was sent again).
  kernel::test::FastClock fastClock{20.0};

 private:
  bool HeadIdle(HeadContext& head);

  FrameBuffer frames_[2];
  DisplayLock displayLocks_[2];
  int heads_ = 0;
  bool sendStarted_ = false;
};

}  // namespace driver::test
