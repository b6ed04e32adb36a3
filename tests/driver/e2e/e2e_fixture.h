// An adapter brought up end to end as a system brings it up: the driver started by Plug and Play on
// a virtual adapter, and the stand-in display driver connected to its heads, setting their modes
// and drawing into its own frame buffers; plus the pictures and measures to compare.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/picture.h"
#include "device/profile.h"
#include "display/display_driver.h"
#include "driver/adapter.h"
#include "tests/driver/core/driver_fixture.h"

namespace driver::test {

// A 32-bit BGRX picture of a frame, drawn by the test.
struct TestFrame {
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
device::Picture ChromaSubsampled(const TestFrame& frame, bool greenPlane);

// libjpeg's own encode (quality, 4:2:0) and decode of the frame.
device::Picture LibjpegRoundTrip(const TestFrame& frame, int quality);

class E2eTest : public DriverChainTest {
 protected:
  struct Options {
    device::AdapterProfile profile = device::profiles::DualOutputUsb3();
    // The mode each head is set to; each output offers it and has a monitor that names it alone.
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint8_t refresh = 60;
    int heads = 1;  // heads 0 .. heads - 1 get a display driver, a mode and a frame buffer
    int8_t transferMode = 0;
    uint8_t sampling = 3;
    uint8_t quality = 80;
    // 255 turns off both the limiter and the idle refresh, so that what an output shows after an
    // update is that update's picture; a test about the idle refresh sets 0.
    uint8_t throughputLimit = 255;
  };

  void TearDown() override;

  // Brings the adapter up through Plug and Play, then does what a display stack does for each of
  // the first `options.heads` heads: the stand-in display driver connects, sets the mode and
  // registers its frame buffer; a photograph-like picture is
  // drawn and reported, and the flow has settled when this returns.
  void BringUpFlow(const Options& options);

  // The adapter's head, for watching the flow; the test acts on it only through the display driver.
  HeadContext& Head(int index) { return adapter().heads[index]; }
  // The picture the test means head `index` to show. Drawing into it changes nothing until Post
  // copies a rectangle of it into the display driver's frame buffer.
  TestFrame& Frame(int index) { return frames_[index]; }
  display::DisplayDriver& Display() { return display_; }

  // Copies `rect` of Frame(head) into the display driver's frame buffer under its lock and reports
  // the rectangle as changed, as a display driver does after drawing.
  bool Post(int head, const DirtyRect& rect);
  bool PostWhole(int head);

  // Waits until every running head has nothing queued or in flight and, when `acks`, the device
  // has acknowledged every command. False after 20 s of real time.
  bool Settle(bool acks = true);
  // Post and settle in one step.
  bool PostAndSettle(int head, const DirtyRect& rect, bool acks = true);
  bool PostWholeAndSettle(int head, bool acks = true);
  // What keeps the flow from settling, for failure messages.
  std::string FlowState();

  device::Picture Shown(int output) { return device().ShowOutput(output); }
  uint32_t CommandsSent() { return uint32_t(adapter().commandSequence.load()); }
  // Frame-buffer locks the adapter took through the display driver, both heads together.
  uint64_t FrameLocks() const { return display_.LockCount(0) + display_.LockCount(1); }
  // The error code the adapter published ("ErrorCode"), when there is one.
  std::optional<uint32_t> PublishedErrorCode();

 private:
  bool HeadIdle(HeadContext& head);

  display::DisplayDriver display_;
  TestFrame frames_[2];
  int heads_ = 0;
};

}  // namespace driver::test
