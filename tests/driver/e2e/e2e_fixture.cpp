// The end-to-end fixture: the driver brought up by Plug and Play and driven through the stand-in
// display driver, the test's pictures copied into its frame buffers, and the measures that compare
// what an output shows with them.
#include "tests/driver/e2e/e2e_fixture.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "driver/link/memory_map.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_queue.h"
#include "kernel/sync.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

// A deterministic integer hash made of xor-shift and multiply rounds. The same seed always draws
// the same pattern, so a failing run can be repeated.
uint32_t Mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  v ^= v >> 16;
  return v;
}

// Rounds to the nearest integer, then clamps to 0..255. For example, 255.6 rounds to 256 and gives
// 255, and -3.2 gives 0.
uint8_t Clamp8(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// ---- Frame buffer ------------------------------------------------------------------------------

void TestFrame::Resize(uint32_t w, uint32_t h) {
  width = w;
  height = h;
  // Four bytes per pixel in B, G, R, X order, all zeroed, so a new frame is black.
  bgrx.assign(size_t(w) * h * 4, 0);
}

// Stores the pixel as B, G, R with the X byte 0. ToPicture swaps the bytes back to R, G, B.
void TestFrame::Set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = At(x, y);
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 0;
}

void TestFrame::Fill(const DirtyRect& rect, uint8_t r, uint8_t g, uint8_t b) {
  // Clips to the frame, with right and bottom exclusive. For example, {-5, 0, 10, 2} on a frame 8
  // pixels wide fills x 0..7 of rows 0 and 1.
  for (int32_t y = std::max(rect.top, 0); y < std::min(rect.bottom, int32_t(height)); ++y) {
    for (int32_t x = std::max(rect.left, 0); x < std::min(rect.right, int32_t(width)); ++x) {
      Set(uint32_t(x), uint32_t(y), r, g, b);
    }
  }
}

void TestFrame::DrawPhoto(uint32_t seed) {
  // Only seed % 97 matters, so seeds 1 and 98 draw the same picture. Multiplying by 6.28318
  // spreads the phase over one full sine period.
  const double phase = double(seed % 97) / 97.0 * 6.28318;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / width;
      const double v = double(y) / height;
      const double wave = std::sin(u * 9.0 + phase) * std::cos(v * 7.0 - phase);
      const double r = 40 + 170 * u + 30 * wave;
      const double g = 60 + 120 * v + 40 * std::sin((u + v) * 5.0 + phase);
      const double b = 200 - 150 * u * v + 25 * wave;
      Set(x, y, Clamp8(r), Clamp8(g), Clamp8(b));
    }
  }
}

void TestFrame::DrawEdges(uint32_t seed) {
  for (uint32_t i = 0; i < 40; ++i) {
    // Each of the 40 rectangles takes its position, size and colour from separate bit ranges of
    // one hash. left and top fall inside the frame, but the rectangle (24..423 by 16..315 pixels)
    // may run past the edge, where Fill clips it.
    const uint32_t h = Mix(seed * 131 + i);
    const int32_t left = int32_t(h % width);
    const int32_t top = int32_t((h >> 11) % height);
    const int32_t w = 24 + int32_t((h >> 3) % 400);
    const int32_t ht = 16 + int32_t((h >> 7) % 300);
    const uint32_t c = Mix(h);
    Fill({left, top, left + w, top + ht}, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16));
  }
}

void TestFrame::DrawText(const DirtyRect& rect, uint32_t seed) {
  Fill(rect, 250, 250, 245);
  // Only whole 8 x 16 cells that fit inside rect get a glyph. Each glyph is a hash of the seed and
  // the cell's position, and the low three bits being 0 (one case in eight) leaves the cell blank.
  for (int32_t cy = rect.top; cy + 16 <= rect.bottom; cy += 16) {
    for (int32_t cx = rect.left; cx + 8 <= rect.right; cx += 8) {
      const uint32_t glyph = Mix(seed ^ uint32_t(cx * 7919 + cy * 104729));
      if ((glyph & 7) == 0) continue;  // a space
      // Strokes: two verticals, three horizontals and a diagonal, each present by one bit.
      const int32_t x0 = cx + 1, x1 = cx + 5, y0 = cy + 3, y1 = cy + 8, y2 = cy + 13;
      auto dark = [&](int32_t x, int32_t y) { Set(uint32_t(x), uint32_t(y), 20, 20, 30); };
      for (int32_t y = y0; y <= y2; ++y) {
        if (glyph & 0x08) dark(x0, y);
        if (glyph & 0x10) dark(x1, y);
      }
      for (int32_t x = x0; x <= x1; ++x) {
        if (glyph & 0x20) dark(x, y0);
        if (glyph & 0x40) dark(x, y1);
        if (glyph & 0x80) dark(x, y2);
      }
      if (glyph & 0x100) {
        for (int32_t k = 0; k <= 4; ++k) dark(x0 + k, y2 - 2 * k);
      }
    }
  }
}

void TestFrame::Move(const DirtyRect& from, int32_t x, int32_t y) {
  const int32_t w = from.right - from.left;
  const int32_t h = from.bottom - from.top;
  // Copies the source through a temporary buffer, so an overlapping destination, such as a scroll
  // by a few rows, receives the original pixels. Neither rectangle is clipped.
  std::vector<uint8_t> copy(size_t(w) * h * 4);
  for (int32_t row = 0; row < h; ++row) {
    std::copy_n(At(uint32_t(from.left), uint32_t(from.top + row)), size_t(w) * 4, copy.data() + size_t(row) * w * 4);
  }
  for (int32_t row = 0; row < h; ++row) {
    std::copy_n(copy.data() + size_t(row) * w * 4, size_t(w) * 4, At(uint32_t(x), uint32_t(y + row)));
  }
}

device::Picture TestFrame::ToPicture() const {
  device::Picture picture = device::Picture::Black(int(width), int(height));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = At(x, y);
      uint8_t* out = picture.At(int(x), int(y));
      // The picture takes R, G, B in its first three bytes, the reverse of the frame's B, G, R.
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
    }
  }
  return picture;
}

// ---- Measures ----------------------------------------------------------------------------------

Difference Compare(const device::Picture& shown, const device::Picture& expected, const DirtyRect& rect) {
  Difference d;
  const bool covers = rect.left >= 0 && rect.top >= 0 && rect.right <= std::min(shown.width, expected.width) &&
                      rect.bottom <= std::min(shown.height, expected.height);
  // If rect is not inside both pictures, the result is the worst possible, with no pixel read, so
  // the comparison fails instead of reading outside a picture.
  if (!covers) {
    d.pixelsDiffering = std::numeric_limits<uint64_t>::max();
    d.worstChannel = 255;
    return d;
  }
  double squares = 0;
  uint64_t samples = 0;
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    for (int32_t x = rect.left; x < rect.right; ++x) {
      const uint8_t* a = shown.At(x, y);
      const uint8_t* b = expected.At(x, y);
      bool differs = false;
      for (int c = 0; c < 3; ++c) {
        const int diff = std::abs(int(a[c]) - int(b[c]));
        differs |= diff != 0;
        d.worstChannel = std::max(d.worstChannel, diff);
        squares += double(diff) * diff;
        ++samples;
      }
      if (differs) ++d.pixelsDiffering;
    }
  }
  // Computes the PSNR over every channel sample. For example, one channel off by 1 in a single
  // pixel gives 10·log10(65025·3/1) ≈ 52.9 dB. Identical pixels, or an empty rect, give infinity.
  d.psnr = squares == 0 ? std::numeric_limits<double>::infinity()
                        : 10.0 * std::log10(255.0 * 255.0 * double(samples) / squares);
  return d;
}

Difference Compare(const device::Picture& shown, const device::Picture& expected) {
  // The rect is the size of expected, so a shown picture smaller than expected fails the coverage
  // check.
  return Compare(shown, expected, {0, 0, expected.width, expected.height});
}

device::Picture ChromaSubsampled(const TestFrame& frame, bool greenPlane) {
  device::Picture picture = device::Picture::Black(int(frame.width), int(frame.height));
  // Walks 2 x 2 blocks, which are partial at an odd right or bottom edge. Every pixel in a block
  // shares the block's averaged chroma (the JPEG YCbCr conversion) and keeps its own luma. With
  // greenPlane, each pixel instead keeps its own green, and red and blue are averaged over the
  // block.
  for (uint32_t cy = 0; cy < frame.height; cy += 2) {
    for (uint32_t cx = 0; cx < frame.width; cx += 2) {
      double sumCb = 0, sumCr = 0, sumB = 0, sumR = 0;
      int n = 0;
      for (uint32_t y = cy; y < std::min(cy + 2, frame.height); ++y) {
        for (uint32_t x = cx; x < std::min(cx + 2, frame.width); ++x) {
          const uint8_t* p = frame.At(x, y);
          // The frame is B, G, R, X, so p[0] is blue.
          const double b = p[0], g = p[1], r = p[2];
          sumCb += -0.168736 * r - 0.331264 * g + 0.5 * b;
          sumCr += 0.5 * r - 0.418688 * g - 0.081312 * b;
          sumB += b;
          sumR += r;
          ++n;
        }
      }
      for (uint32_t y = cy; y < std::min(cy + 2, frame.height); ++y) {
        for (uint32_t x = cx; x < std::min(cx + 2, frame.width); ++x) {
          const uint8_t* p = frame.At(x, y);
          uint8_t* out = picture.At(int(x), int(y));
          if (greenPlane) {
            out[0] = Clamp8(sumR / n);
            out[1] = p[1];
            out[2] = Clamp8(sumB / n);
            continue;
          }
          const double luma = 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
          const double cb = sumCb / n, cr = sumCr / n;
          out[0] = Clamp8(luma + 1.402 * cr);
          out[1] = Clamp8(luma - 0.344136 * cb - 0.714136 * cr);
          out[2] = Clamp8(luma + 1.772 * cb);
        }
      }
    }
  }
  return picture;
}

device::Picture LibjpegRoundTrip(const TestFrame& frame, int quality) {
  jpeg_compress_struct encoder{};
  jpeg_error_mgr encodeErrors{};
  // With the standard error manager, a libjpeg error ends the process instead of returning a
  // status.
  encoder.err = jpeg_std_error(&encodeErrors);
  jpeg_create_compress(&encoder);
  unsigned char* stream = nullptr;
  unsigned long streamSize = 0;
  jpeg_mem_dest(&encoder, &stream, &streamSize);
  encoder.image_width = frame.width;
  encoder.image_height = frame.height;
  encoder.input_components = 4;
  // JCS_EXT_BGRX lets rows be passed straight from the frame's BGRX buffer.
  encoder.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&encoder);  // 2 x 2 luma sampling: 4:2:0
  jpeg_set_quality(&encoder, quality, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  while (encoder.next_scanline < encoder.image_height) {
    // JSAMPROW is not const, but the encoder only reads input rows.
    JSAMPROW row = const_cast<uint8_t*>(frame.At(0, encoder.next_scanline));
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);

  jpeg_decompress_struct decoder{};
  jpeg_error_mgr decodeErrors{};
  decoder.err = jpeg_std_error(&decodeErrors);
  jpeg_create_decompress(&decoder);
  jpeg_mem_src(&decoder, stream, streamSize);
  jpeg_read_header(&decoder, TRUE);
  decoder.out_color_space = JCS_RGB;
  jpeg_start_decompress(&decoder);
  device::Picture picture = device::Picture::Black(int(decoder.output_width), int(decoder.output_height));
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW row = picture.At(0, int(decoder.output_scanline));
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  // jpeg_mem_dest allocated the stream with malloc because stream started null, so it is released
  // here, after decoding.
  free(stream);
  return picture;
}

// ---- The flow ----------------------------------------------------------------------------------

void E2eTest::BringUpFlow(const Options& options) {
  ChainOptions chain;
  chain.profile = options.profile;
  for (int index = 0; index < options.heads; ++index) {
    // Each requested head offers only the test's mode, and its monitor reports only that one mode.
    device::OutputProfile& output = chain.profile.outputs[size_t(index)];
    device::OfferMode(output, options.width, options.height, options.refresh);
    output.monitor = device::monitors::OneMode(uint16_t(options.width), uint16_t(options.height), options.refresh);
  }
  // The settings a registry would hold for the run, read by START as a system's start reads
  // them: the test's format over the device's, and an update policy that sends each change as it
  // comes.
  WriteSetting("YV12", options.transferMode);
  WriteSetting("ZynSample", options.sampling);
  WriteSetting("ZynQuality", options.quality);
  WriteSetting("FlipMode", 0);
  ASSERT_TRUE(StartChain(chain));
  // Not settings but controls of the test: 255 turns off the device's throughput limit, and the
  // idle refresh is off, so that what an output shows is the last update's picture. No output
  // runs before the display driver registers a frame buffer, so the transfer buffers and the
  // surface split, which an idle refresh enlarges, can be laid out again here.
  AdapterContext& a = adapter();
  // The first use of the adapter after StartChain, so these controls are set before any display
  // driver draws.
  a.throughputLimit = options.throughputLimit;
  // The buffers are laid out again only when an idle refresh had been on at start.
  if (a.idleRawRefresh != 0) {
    a.idleRawRefresh = 0;
    for (int index = 0; index < options.heads; ++index) ASSERT_TRUE(AllocateOutputBuffers(Head(index)));
    SplitSurfaceArea(a);
  }

  ASSERT_EQ(display_.Start(), STATUS_SUCCESS);
  // Waits for two heads whatever options.heads is.
  ASSERT_EQ(display_.WaitForHeads(2, kernel::Duration::Seconds(60)), STATUS_SUCCESS);
  for (int index = 0; index < options.heads; ++index) {
    ASSERT_EQ(display_.Connect(uint32_t(index)), STATUS_SUCCESS) << "head " << index;
    ASSERT_TRUE(display_.SetMode(uint32_t(index), {options.width, options.height, 32, options.refresh, 0})) << "head " << index;
    // Raised only after each head is connected and set, so that Settle, FlowState and TearDown
    // look only at heads that came up, even if a later assertion ends the test.
    heads_ = index + 1;
  }
  ASSERT_TRUE(Settle()) << "the start's blank frames did not settle: " << FlowState();
  // The outputs show their frame buffers from here on.
  for (int index = 0; index < options.heads; ++index) {
    frames_[index].Resize(options.width, options.height);
    // Each head gets a different seed, so the heads show different pictures.
    frames_[index].DrawPhoto(uint32_t(index) + 1);
    ASSERT_TRUE(PostWhole(index));
  }
  ASSERT_TRUE(Settle()) << "the first whole frames did not settle: " << FlowState();
}

void E2eTest::TearDown() {
  // The display side goes first, as it does when a system shuts down: buffers released, objects
  // withdrawn, channels closed; then the adapter is removed.
  display_.Stop();
  // Makes Settle and FlowState look at no heads once the display side is gone.
  heads_ = 0;
  DriverChainTest::TearDown();
}

bool E2eTest::Post(int head, const DirtyRect& rect) {
  const TestFrame& frame = frames_[head];
  // A post outside the frame, an empty post, or a display frame whose size differs from the test
  // frame draws nothing and returns false.
  if (rect.left < 0 || rect.top < 0 || rect.right > int32_t(frame.width) || rect.bottom > int32_t(frame.height) ||
      rect.IsEmpty() || display_.FrameWidth(uint32_t(head)) != frame.width ||
      display_.FrameHeight(uint32_t(head)) != frame.height) {
    return false;
  }
  const auto copy = [&](uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height) {
    // A buffer of another size is left untouched. Otherwise each row of rect is copied at pitch
    // bytes per row and 4 bytes per pixel.
    if (width != frame.width || height != frame.height) return;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      std::copy_n(frame.At(uint32_t(rect.left), uint32_t(y)), size_t(rect.right - rect.left) * 4,
                  pixels + size_t(y) * pitch + size_t(rect.left) * 4);
    }
  };
  return display_.Draw(uint32_t(head), copy, {rect.left, rect.top, rect.right, rect.bottom});
}

bool E2eTest::PostWhole(int head) {
  return Post(head, {0, 0, int32_t(frames_[head].width), int32_t(frames_[head].height)});
}

std::optional<uint32_t> E2eTest::PublishedErrorCode() {
  const std::optional<std::vector<uint8_t>> value = DeviceValue("ErrorCode");
  // Reads four bytes little-endian. For example, bytes 01 02 00 00 give 0x201. A missing value, or
  // one of any other size, gives nullopt.
  if (!value || value->size() != 4) return std::nullopt;
  return uint32_t((*value)[0]) | uint32_t((*value)[1]) << 8 | uint32_t((*value)[2]) << 16 |
         uint32_t((*value)[3]) << 24;
}

std::string E2eTest::FlowState() {
  // A text snapshot of the command counters and each head's events and queue, for failure
  // messages.
  std::string state = "sent " + std::to_string(adapter().commandSequence.load()) + ", acknowledged " +
                      std::to_string(adapter().ackedSequence.load());
  for (int i = 0; i < heads_; ++i) {
    HeadContext& head = Head(i);
    bool refresh = false, queued = false;
    {
      // The lock gives one consistent reading of the refresh flag and the queue together.
      kernel::SpinLockGuard guard(head.regionLock);
      refresh = head.fullRefreshRequested != 0;
      queued = !RegionQueueEmpty(head);
    }
    state += "; head " + std::to_string(i) + ": region event " + std::to_string(head.regionEvent.ReadState()) +
             ", waiting " + std::to_string(kernel::verifier::WaitersOn(head.regionEvent)) + ", job ready " +
             std::to_string(head.jobReadyEvent.ReadState()) + ", job done " +
             std::to_string(head.jobDoneEvent.ReadState()) + ", refresh " + std::to_string(refresh) + ", queued " +
             std::to_string(queued);
  }
  return state;
}

bool E2eTest::HeadIdle(HeadContext& head) {
  // The update thread is back in its main wait with nothing to wake it ...
  if (head.regionEvent.ReadState() || kernel::verifier::WaitersOn(head.regionEvent) == 0) return false;
  {
    kernel::SpinLockGuard guard(head.regionLock);
    // A pending full refresh, a pending blank, or any queued region means more work is coming.
    if (head.fullRefreshRequested || head.blankRequested || !RegionQueueEmpty(head)) return false;
  }
  // ... and the send thread has handled its last output.
  return !head.jobReadyEvent.ReadState() && head.jobDoneEvent.ReadState();
}

bool E2eTest::Settle(bool acks) {
  // With acks, the adapter must also have every sent command acknowledged.
  int quietPolls = 0;
  // Three idle looks in a row, so that a thread caught between two waits is not taken for idle.
  return kernel::test::Eventually([&] {
    bool idle = true;
    for (int i = 0; i < heads_; ++i) idle = idle && HeadIdle(Head(i));
    if (acks) idle = idle && adapter().ackedSequence.load() == adapter().commandSequence.load();
    quietPolls = idle ? quietPolls + 1 : 0;
    // Sleeps only while the state is not yet settled, between looks.
    if (quietPolls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return quietPolls >= 3;
  });
}

bool E2eTest::PostAndSettle(int head, const DirtyRect& rect, bool acks) {
  // The short-circuit means a rejected post does not wait.
  return Post(head, rect) && Settle(acks);
}

bool E2eTest::PostWholeAndSettle(int head, bool acks) {
  return PostWhole(head) && Settle(acks);
}

}  // namespace driver::test
