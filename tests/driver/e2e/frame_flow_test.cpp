// Frames end to end: the test draws, the stand-in display driver puts it into its frame buffer and
// reports the rectangles; the update thread, the send thread, the virtual bus and the virtual
// adapter's decoder carry them to an output; the picture the output shows is compared with the
// picture drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <chrono>
#include <thread>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "device/surface.h"
#include "driver/link/memory_map.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "tests/driver/e2e/e2e_fixture.h"

namespace driver::test {
namespace {

// How far the 4:2:0 layouts may stray from ChromaSubsampled: the driver rounds luma and each chroma
// average to 8 bits and the device rounds again on the way back to RGB; a chroma step of 1 moves
// blue by 1.77 and red by 1.40, so three roundings stay within 4 levels on any channel.
constexpr int kSubsamplingRounding = 4;

// ThreadSanitizer slows the virtual adapter's store and decode of a 3840 x 2160 raw frame past
// what the bulk time-out allows at the fixture's clock rate, and every frame would be sent again.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// The desktop the tests draw: a photograph-like background, hard-edged windows over it and three
// blocks of text.
void DrawDesktop(TestFrame& frame, uint32_t seed) {
  frame.DrawPhoto(seed);
  frame.DrawEdges(seed);
  const int32_t w = int32_t(frame.width), h = int32_t(frame.height);
  frame.DrawText({w / 16, h / 8, w / 16 + 480, h / 8 + 160}, seed);
  frame.DrawText({w / 2, h / 2, w / 2 + 320, h / 2 + 96}, seed + 1);
  frame.DrawText({w - 400, h - 64, w, h}, seed + 2);
}

const device::CommandRecord* LastFrameCommand(const std::vector<device::CommandRecord>& commands) {
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
    if (it->descriptorCommand == 3u || it->descriptorCommand == 4u) return &*it;
  }
  return nullptr;
}

// Every command after `from` was a partial update: a JPEG rectangle update (descriptor command 7)
// or a raw rectangle write (operations 7 and 8), never a frame.
void ExpectOnlyPartialCommandsAfter(const std::vector<device::CommandRecord>& commands, size_t from) {
  for (size_t i = from; i < commands.size(); ++i) {
    const device::CommandRecord& c = commands[i];
    const bool partial = c.descriptorCommand == 7u || c.operation == 7 || c.operation == 8;
    EXPECT_TRUE(partial) << "command " << c.index << " op " << c.operation << " descriptor "
                         << c.descriptorCommand.value_or(0);
    EXPECT_FALSE(c.refused.has_value()) << "command " << c.index << " refused by the decoder";
  }
}

class FrameFlowTest : public E2eTest {};

// ---- Whole frames per payload format -------------------------------------------------------------

struct WholeFrameCase {
  const char* name;
  int8_t transferMode;
  uint32_t width, height;
  uint32_t surfaceType;  // the frame command's type: the format sent
  bool exact;            // raw 24-bit; otherwise 4:2:0 within the rounding allowance
  bool greenPlane;
};
void PrintTo(const WholeFrameCase& c, std::ostream* out) { *out << c.name; }

// One test per format, so that each stays well inside its time-out under ThreadSanitizer.
class WholeFrameTest : public E2eTest, public ::testing::WithParamInterface<WholeFrameCase> {};

TEST_P(WholeFrameTest, WholeFramesShowTheFrameBufferInEachRawFormat) {
  const WholeFrameCase& c = GetParam();
  Options options;
  options.transferMode = c.transferMode;
  options.width = c.width;
  options.height = c.height;
  BringUpFlow(options);
  if (HasFatalFailure()) return;

  DrawDesktop(Frame(0), 7);
  const uint64_t locksBefore = FrameLocks();
  ASSERT_TRUE(PostWholeAndSettle(0));
  EXPECT_GT(FrameLocks(), locksBefore) << "the frame buffer was read without its lock";

  const auto commands = device().Commands();
  const device::CommandRecord* frame = LastFrameCommand(commands);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->surfaceType, c.surfaceType);
  EXPECT_FALSE(frame->refused.has_value());

  // The monitor shows the mode, which is the frame's size; the planar layout's padding to 16
  // pixels stays out of the picture.
  const device::Picture shown = Shown(0);
  EXPECT_EQ(shown.width, int(c.width));
  ASSERT_EQ(shown.height, int(c.height));
  const DirtyRect all{0, 0, int32_t(c.width), int32_t(c.height)};
  if (c.exact) {
    const Difference d = Compare(shown, Frame(0).ToPicture(), all);
    EXPECT_EQ(d.pixelsDiffering, 0u) << "worst channel " << d.worstChannel;
  } else {
    const Difference d = Compare(shown, ChromaSubsampled(Frame(0), c.greenPlane), all);
    EXPECT_LE(d.worstChannel, kSubsamplingRounding) << "differing pixels " << d.pixelsDiffering;
    // And the subsampling really cost something on this picture, so the check above is not the
    // identity comparison in disguise.
    EXPECT_GT(Compare(shown, Frame(0).ToPicture(), all).worstChannel, 3 * kSubsamplingRounding);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WholeFrameTest,
                         ::testing::Values(WholeFrameCase{"raw24", 2, 1920, 1080, kFormatRaw24, true, false},
                                           WholeFrameCase{"semiplanar", 1, 1920, 1080, kFormatSemiPlanar420, false,
                                                          false},
                                           // A width that is no multiple of 16 makes the planar layout.
                                           WholeFrameCase{"planar", 1, 1400, 1050, kFormatPlanar420, false, false},
                                           WholeFrameCase{"greenplane", -1, 1920, 1080, kFormatGreenBlueRed420,
                                                          false, true}),
                         [](const ::testing::TestParamInfo<WholeFrameCase>& info) { return info.param.name; });

TEST_F(FrameFlowTest, JpegWholeFrameIsAsCloseToTheSourceAsLibjpegsOwnRoundTrip) {
  BringUpFlow(Options{});
  if (HasFatalFailure()) return;
  DrawDesktop(Frame(0), 3);
  ASSERT_TRUE(PostWholeAndSettle(0));
  const auto commands = device().Commands();
  const device::CommandRecord* frame = LastFrameCommand(commands);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->surfaceType, kFormatSemiPlanar420) << "sampling 3 decodes into a 4:2:0 surface";

  const device::Picture source = Frame(0).ToPicture();
  const device::Picture shown = Shown(0);
  const device::Picture reference = LibjpegRoundTrip(Frame(0), 80);
  const double shownPsnr = Compare(shown, source).psnr;
  const double referencePsnr = Compare(reference, source).psnr;
  const double agreement = Compare(shown, reference).psnr;
  RecordProperty("shown_psnr", std::to_string(shownPsnr));
  RecordProperty("libjpeg_psnr", std::to_string(referencePsnr));
  std::printf("JPEG q80 4:2:0: shown %.2f dB, libjpeg %.2f dB, shown vs libjpeg %.2f dB\n", shownPsnr,
              referencePsnr, agreement);
  // The same quality and sampling give libjpeg's loss; the device's decoder shows chroma without
  // libjpeg's smoothing upsampler, which costs a little on the edges of text and windows, so the
  // picture may be up to 1.5 dB further from the source but no more. On this desktop that is at
  // least 35 dB over the frame (measured 35.2 dB, libjpeg 35.5 dB).
  EXPECT_GE(shownPsnr, referencePsnr - 1.5);
  EXPECT_GE(shownPsnr, 35.0);
  // Two decodes of equivalent streams agree far better than either agrees with the source.
  EXPECT_GE(agreement, referencePsnr + 3.0);
}

// ---- Partial updates ----------------------------------------------------------------------------

struct PartialCase {
  const char* name;
  int8_t transferMode;
  bool exact;
};
void PrintTo(const PartialCase& c, std::ostream* out) { *out << c.name; }

// One test per format, so that each stays well inside its time-out under ThreadSanitizer on a
// loaded machine.
class PartialUpdateTest : public E2eTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialUpdateTest, PartialUpdatesOnBothOutputsShowExactlyWhatChanged) {
  const PartialCase& c = GetParam();
  Options options;
  options.transferMode = c.transferMode;
  options.heads = 2;
  BringUpFlow(options);
  if (HasFatalFailure()) return;
  for (int h = 0; h < 2; ++h) {
    DrawDesktop(Frame(h), 11 + h);
    Frame(h).DrawText({200, 300, 520, 540}, 77 + h);  // the window that moves
    ASSERT_TRUE(PostWhole(h));
  }
  ASSERT_TRUE(Settle());
  const size_t firstPartial = device().Commands().size();
  EXPECT_NE(adapter().deviceMemory.sets[0].start, adapter().deviceMemory.sets[1].start) << "each output has its surfaces";

  // Each step changes both frame buffers, reports the changed rectangles, and the pictures follow.
  struct Step {
    const char* name;
    std::vector<DirtyRect> rects;
    void (*draw)(TestFrame&);
  };
  const Step steps[] = {
      {"a window moved",
       {{200, 300, 520, 540}, {260, 340, 580, 580}},
       [](TestFrame& f) {
         f.Move({200, 300, 520, 540}, 260, 340);
         f.Fill({200, 300, 260, 540}, 90, 90, 90);   // what the window uncovered
         f.Fill({200, 300, 520, 340}, 90, 90, 90);
       }},
      {"a line of text typed",
       {{700, 800, 1100, 816}},
       [](TestFrame& f) { f.DrawText({700, 800, 1100, 816}, 99); }},
      {"the region under a moving pointer, off the grid",
       {{1013, 517, 1045, 549}},
       [](TestFrame& f) {
         // An arrow of 32 x 32 pixels: a dark outline around a white body, one row wider per row.
         for (uint32_t row = 0; row < 32; ++row) {
           for (uint32_t column = 0; column <= row / 2 && column < 32; ++column) {
             const bool edge = column == 0 || column == row / 2 || row == 31;
             const uint8_t value = edge ? 0 : 255;
             f.Set(1013 + column, 517 + row, value, value, value);
           }
         }
       }},
      {"the frame's right and bottom edges",
       {{1900, 1000, 1920, 1080}, {1800, 1070, 1920, 1080}},
       [](TestFrame& f) {
         f.Fill({1900, 1000, 1920, 1080}, 255, 0, 0);
         f.Fill({1800, 1070, 1920, 1080}, 0, 255, 0);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<device::Picture> before;
    for (int h = 0; h < 2; ++h) {
      before.push_back(Shown(h));
      step.draw(Frame(h));
    }
    for (const DirtyRect& rect : step.rects) {
      for (int h = 0; h < 2; ++h) ASSERT_TRUE(Post(h, rect));
    }
    ASSERT_TRUE(Settle());
    for (int h = 0; h < 2; ++h) {
      SCOPED_TRACE(h == 0 ? "output 0" : "output 1");
      const device::Picture shown = Shown(h);
      const device::Picture source = Frame(h).ToPicture();
      if (c.exact) {
        const Difference d = Compare(shown, source);
        EXPECT_EQ(d.pixelsDiffering, 0u) << "worst channel " << d.worstChannel;
        continue;
      }
      const device::Picture subsampled = c.transferMode == 1 ? ChromaSubsampled(Frame(h), false) : device::Picture{};
      for (const DirtyRect& rect : step.rects) {
        const Difference now = Compare(shown, source, rect);
        const Difference stale = Compare(before[h], source, rect);
        if (c.transferMode == 1) {
          EXPECT_LE(Compare(shown, subsampled, rect).worstChannel, kSubsamplingRounding);
        } else {
          // Quality 80 keeps every changed rectangle above 26 dB, text included; the picture
          // from before the change is far below that.
          EXPECT_GE(now.psnr, 26.0);
        }
        EXPECT_LT(stale.psnr, 20.0) << "the step changed too little to tell";
      }
      // Outside the changed rectangles (the queue may merge them), grown to their 32-pixel grid,
      // nothing moved.
      device::Picture outside = shown;
      device::Picture previous = before[h];
      DirtyRect grown = step.rects.front();
      for (const DirtyRect& rect : step.rects) {
        grown = {std::min(grown.left, rect.left), std::min(grown.top, rect.top), std::max(grown.right, rect.right),
                 std::max(grown.bottom, rect.bottom)};
      }
      grown = {std::max(0, grown.left - 64), std::max(0, grown.top - 64), std::min(1920, grown.right + 64),
               std::min(1080, grown.bottom + 64)};
      for (int32_t y = grown.top; y < grown.bottom; ++y) {
        std::copy_n(previous.At(grown.left, y), size_t(grown.right - grown.left) * 3, outside.At(grown.left, y));
      }
      EXPECT_EQ(Compare(outside, previous).pixelsDiffering, 0u);
    }
  }
  ExpectOnlyPartialCommandsAfter(device().Commands(), firstPartial);
}

INSTANTIATE_TEST_SUITE_P(Formats, PartialUpdateTest,
                         ::testing::Values(PartialCase{"raw24", 2, true}, PartialCase{"jpeg", 0, false},
                                           PartialCase{"semiplanar", 1, false}),
                         [](const ::testing::TestParamInfo<PartialCase>& info) { return info.param.name; });

// ---- Wide outputs -------------------------------------------------------------------------------

struct WideCase {
  const char* name;
  int8_t transferMode;
  uint32_t memoryMiB;  // raw 24-bit takes three bytes a pixel: two such outputs need more memory
};
void PrintTo(const WideCase& c, std::ostream* out) { *out << c.name; }

class WideOutputTest : public E2eTest, public ::testing::WithParamInterface<WideCase> {};

// The first and the last byte the device writes for a surface, by its own model of the layout.
std::pair<uint64_t, uint64_t> Extent(const device::Surface& surface) {
  uint64_t first = UINT64_MAX, end = 0;
  for (const device::PlaneExtent& plane : device::SurfacePlanes(surface)) {
    first = std::min(first, plane.address);
    end = std::max(end, plane.End());
  }
  return {first, end};
}

bool Overlap(const device::Surface& a, const device::Surface& b) {
  const auto [aFirst, aEnd] = Extent(a);
  const auto [bFirst, bEnd] = Extent(b);
  return aFirst < bEnd && bFirst < aEnd;
}

// Two outputs of 3840 x 2160, the largest mode a monitor shows whole: whole frames cycle through all three slots of both outputs, and no
// surface the device decodes or stores runs into another, so each output keeps its own picture.
TEST_P(WideOutputTest, TwoWideOutputsKeepEverySurfaceInsideItsSlot) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "3840 x 2160 frames run under AddressSanitizer only";
  const WideCase& c = GetParam();
  Options options;
  options.profile.memoryMiB = c.memoryMiB;
  options.transferMode = c.transferMode;
  options.width = 3840;
  options.height = 2160;
  options.refresh = 30;
  options.heads = 2;
  BringUpFlow(options);
  if (HasFatalFailure()) return;
  for (uint32_t h = 0; h < 2; ++h) EXPECT_TRUE(SurfaceSlotsHold(adapter(), h, 3840, 2160)) << "output " << h;

  // The start's blank frame and first whole frame took two slots of each output; two more frames
  // each come round to the first again.
  std::vector<device::Surface> surfaces[2];
  for (int h = 0; h < 2; ++h) {
    const auto frame = device().CurrentFrame(h);
    ASSERT_TRUE(frame.has_value());
    surfaces[h].push_back(frame->surface);
  }
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int h = 0; h < 2; ++h) {
      DrawDesktop(Frame(h), 20 + round * 2 + uint32_t(h));
      ASSERT_TRUE(PostWholeAndSettle(h));
      const auto frame = device().CurrentFrame(h);
      ASSERT_TRUE(frame.has_value());
      surfaces[h].push_back(frame->surface);
    }
    for (int h = 0; h < 2; ++h) {
      SCOPED_TRACE(h == 0 ? "output 0" : "output 1");
      const device::Picture shown = Shown(h);
      // A mode wider than 2048 pixels leaves JPEG and raw 24-bit for the semi-planar 4:2:0
      // layout; the green-plane layout stays. A frame spoilt by its neighbour's surface or left
      // stale is far outside the rounding.
      EXPECT_LE(Compare(shown, ChromaSubsampled(Frame(h), c.transferMode == -1)).worstChannel, kSubsamplingRounding);
    }
  }
  for (const device::Surface& a : surfaces[0]) {
    for (const device::Surface& b : surfaces[1]) EXPECT_FALSE(Overlap(a, b)) << "output 0 and output 1 share memory";
  }
  for (const auto& own : surfaces) {
    for (size_t i = 0; i < own.size(); ++i) {
      for (size_t j = i + 1; j < own.size(); ++j) {
        if (own[i].plane[0] != own[j].plane[0]) {
          EXPECT_FALSE(Overlap(own[i], own[j])) << i << " and " << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WideOutputTest,
                         ::testing::Values(WideCase{"jpeg", 0, 128}, WideCase{"semiplanar", 1, 128},
                                           WideCase{"greenplane", -1, 128}, WideCase{"raw24", 2, 255}),
                         [](const ::testing::TestParamInfo<WideCase>& info) { return info.param.name; });

// ---- The stream under stress -------------------------------------------------------------------

class FrameStressTest : public E2eTest {
 protected:
  // Types `lines` lines of text on output 0, one report each, settling after each without
  // waiting for acknowledgements; returns the rectangles.
  std::vector<DirtyRect> TypeLines(int lines, uint32_t seed) {
    std::vector<DirtyRect> typed;
    for (int i = 0; i < lines; ++i) {
      const DirtyRect rect{64 + (i % 3) * 600, 64 + i * 48, 64 + (i % 3) * 600 + 512, 64 + i * 48 + 32};
      Frame(0).DrawText(rect, seed + uint32_t(i));
      EXPECT_TRUE(Post(0, rect));
      EXPECT_TRUE(Settle(false));
      typed.push_back(rect);
    }
    return typed;
  }

  // Each typed line is shown: quality 80 keeps a line of text above 26 dB, while the picture
  // under it (what a lost update leaves) is below 20 dB, as the partial-update test checks. Over
  // the whole frame a quality-80 picture measures about 35 dB; 30 dB leaves room for the
  // re-encoded partial updates and fails for a stale or blank frame.
  void ExpectTyped(const std::vector<DirtyRect>& typed) {
    const device::Picture shown = Shown(0);
    const device::Picture source = Frame(0).ToPicture();
    for (const DirtyRect& rect : typed) {
      EXPECT_GE(Compare(shown, source, rect).psnr, 26.0)
          << "text at " << rect.left << "," << rect.top << " is not shown";
    }
    EXPECT_GE(Compare(shown, source).psnr, 30.0);
  }
};

TEST_F(FrameStressTest, DelayedAcknowledgementsKeepThePictureCorrectWithoutAReset) {
  BringUpFlow(Options{});
  if (HasFatalFailure()) return;
  device().SetAckMode(device::AckMode::Delay, 4);
  const std::vector<DirtyRect> typed = TypeLines(16, 40);
  ExpectTyped(typed);
  EXPECT_EQ(device().Counters().resetMarkedCommands, 0u) << "four outstanding commands fit the ring";
  EXPECT_LT(adapter().ackedSequence.load(), adapter().commandSequence.load()) << "acknowledgements were held";

  device().ReleaseHeldAcks();
  device().SetAckMode(device::AckMode::Normal);
  EXPECT_TRUE(Settle()) << "the held acknowledgements retire every command";
}

TEST_F(FrameStressTest, DroppedAcknowledgementsResetTheStreamAndThePictureRecovers) {
  BringUpFlow(Options{});
  if (HasFatalFailure()) return;
  device().SetAckMode(device::AckMode::Drop);
  std::vector<DirtyRect> typed = TypeLines(14, 70);
  const auto commands = device().Commands();
  const bool marked = std::any_of(commands.begin(), commands.end(),
                                  [](const device::CommandRecord& c) { return c.commandFlags == 0x80; });
  EXPECT_TRUE(marked) << "a full ring resets the stream and marks the next command";
  EXPECT_GE(device().Counters().resetMarkedCommands, 1u);

  device().SetAckMode(device::AckMode::Normal);
  const std::vector<DirtyRect> more = TypeLines(2, 500);
  typed.insert(typed.end(), more.begin(), more.end());
  ASSERT_TRUE(Settle()) << "acknowledged again";
  ExpectTyped(typed);
}

TEST_F(FrameStressTest, AFailedTransferIsFollowedByAWholeFrame) {
  struct Case {
    const char* name;
    uint32_t skip;  // bulk OUT transfers let through before the one that fails
  };
  // A command goes out as its header, then the rest.
  for (const Case c : {Case{"header fails", 0}, Case{"payload fails", 1}}) {
    SCOPED_TRACE(c.name);
    BringUpFlow(Options{});
    if (HasFatalFailure()) return;
    const size_t before = device().Commands().size();
    device::FaultRule rule = device::FaultRule::OnEndpoint(0x02, device::FaultKind::Error);
    rule.skip = c.skip;
    rule.times = 1;
    device().AddFault(rule);
    const DirtyRect rect{900, 500, 1412, 532};
    Frame(0).DrawText(rect, 5);
    ASSERT_TRUE(Post(0, rect));
    ASSERT_TRUE(Settle());

    EXPECT_EQ(device().Counters().faultsInjected, 1u);
    const std::optional<uint32_t> error = PublishedErrorCode();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(*error & 0x800, 0u) << "a failed JPEG rectangle update is recorded";
    const auto commands = device().Commands();
    ASSERT_GT(commands.size(), before);
    EXPECT_EQ(commands.back().descriptorCommand, 3u) << "the whole frame follows the failure";
    EXPECT_FALSE(commands.back().refused.has_value());
    ExpectTyped({rect});
    TearDown();
  }
}

TEST_F(FrameStressTest, APulledDeviceLeavesTheThreadsConsumingUntilTheyStop) {
  Options options;
  options.heads = 2;
  BringUpFlow(options);
  if (HasFatalFailure()) return;
  device().Unplug();
  const uint64_t locksBefore = FrameLocks();
  for (int i = 0; i < 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      const DirtyRect rect{100, 100 + 40 * i, 612, 132 + 40 * i};
      Frame(h).DrawText(rect, uint32_t(i));
      EXPECT_TRUE(Post(h, rect));
    }
  }
  // Every output fails and asks for a whole frame, which fails again: the update threads keep
  // encoding and the send thread keeps taking their jobs.
  EXPECT_TRUE(kernel::test::Eventually([&] { return FrameLocks() >= locksBefore + 10; }));
  EXPECT_EQ(adapter().deviceGone.load(), 1);
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(kernel::test::Eventually([&] {
      kernel::SpinLockGuard guard(Head(h).regionLock);
      return RegionQueueEmpty(Head(h));
    })) << "the reports were consumed";
  }

  // The display driver lets go of its frame buffers, which stops the outputs.
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(Display().ReleaseFrameBuffer(uint32_t(h)));
    EXPECT_EQ(Head(h).threadRunning.load(), 0);
    EXPECT_FALSE(Head(h).updateThread);
  }
  // No thread left to produce: no more frame-buffer reads.
  const uint64_t locksAfterStop = FrameLocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(FrameLocks(), locksAfterStop);
}

}  // namespace
}  // namespace driver::test
