// The update thread's per-rectangle decisions: the payload format per device version and
// settings, and the rectangle shaping of every update policy, as tables of cases.
#include "driver/pipeline/rect_shaping.h"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/driver/adapter_fixture.h"

namespace driver {

namespace {

// Each case fills only the FormatInput fields it names and checks format, room and
// forcesWholeFrame together. Read across the table: version 2 never yields format 9, even in raw
// mode or with a raw refresh pending. On version 3 a pending raw refresh outranks 4:2:0 mode and
// slow encodes. Mode -1 yields format 20 only from version 7.
TEST(ChooseFormatTest, FollowsDeviceVersionAndSettings) {
  struct Case {
    const char* name;
    uint32_t vendorVer;
    int8_t transferMode;
    bool slow;
    bool rawPending;
    int32_t rotation;
    uint32_t width, height;
    uint32_t format;
    uint64_t room;
    bool forcesWhole;
  };
  // 60 is 1920 / 32. The 1366 case below uses 43, which is 1366 / 32 rounded up (42.7 → 43), so
  // the raw room follows the width in whole 32-pixel columns.
  constexpr uint64_t kRaw1920 = 60 * 1080 * 96 + 80;
  // In the 4:2:0 rows, format 6 needs the dimension that counts to be a multiple of 16; otherwise
  // it falls back to format 4 with the whole frame forced. Turns 1 and 3 check the height (1366 →
  // 4, 1920 → 6) and turn 2 checks the width (1366 → 4). Formats 4, 6 and 20 reserve twice the
  // pixel count, JPEG once.
  const Case cases[] = {
      {"old device, JPEG", 2, 0, false, false, 0, 1920, 1080, 13, 1920 * 1080, false},
      {"old device, 4:2:0 mode", 2, 1, false, false, 0, 1920, 1080, 4, 1920 * 1080 * 2, true},
      {"old device, slow encodes", 2, 0, true, false, 0, 1920, 1080, 4, 1920 * 1080 * 2, true},
      {"old device ignores raw mode", 2, 2, false, false, 0, 1920, 1080, 13, 1920 * 1080, false},
      {"old device ignores raw refresh", 2, 0, false, true, 0, 1920, 1080, 13, 1920 * 1080, false},
      {"raw refresh first", 3, 1, true, true, 0, 1920, 1080, 9, kRaw1920, false},
      {"raw refresh, width not on the grid", 3, 0, false, true, 0, 1366, 768, 9, 43 * 768 * 96 + 80, false},
      {"green plane on version 7", 7, -1, false, false, 0, 1920, 1080, 20, 1920 * 1080 * 2, true},
      {"no green plane before version 7", 6, -1, false, false, 0, 1920, 1080, 13, 1920 * 1080, false},
      {"4:2:0, width a multiple of 16", 3, 1, false, false, 0, 1920, 1080, 6, 1920 * 1080 * 2, false},
      {"4:2:0, width not a multiple of 16", 3, 1, false, false, 0, 1366, 768, 4, 1366 * 768 * 2, true},
      {"slow encodes on a new device", 3, 0, true, false, 0, 1920, 1080, 6, 1920 * 1080 * 2, false},
      {"quarter turn: the height counts", 3, 1, false, false, 1, 1920, 1366, 4, 1920 * 1366 * 2, true},
      {"quarter turn back: the height counts", 3, 1, false, false, 3, 1366, 1920, 6, 1366 * 1920 * 2, false},
      {"half turn: the width counts", 3, 1, false, false, 2, 1366, 1920, 4, 1366 * 1920 * 2, true},
      {"raw mode", 3, 2, false, false, 0, 1920, 1080, 9, kRaw1920, false},
      {"JPEG", 3, 0, false, false, 0, 1920, 1080, 13, 1920 * 1080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatInput in;
    in.vendorVer = c.vendorVer;
    in.transferMode = c.transferMode;
    in.slowEncodeFallback = c.slow;
    in.rawRefreshPending = c.rawPending;
    in.rotation = c.rotation;
    in.frameWidth = c.width;
    in.frameHeight = c.height;
    const FormatChoice choice = ChooseFormat(in);
    EXPECT_EQ(choice.format, c.format);
    EXPECT_EQ(choice.room, c.room);
    EXPECT_EQ(choice.forcesWholeFrame, c.forcesWhole);
    // No case sets ringWasShort, so the short-ring flag must never be reported as consumed here.
    EXPECT_FALSE(choice.ringShortConsumed);
  }
}

// The same FormatInput serves both calls. The first call doubles the room the table gives JPEG at
// 1920 x 1080 and consumes the flag. The second keeps ringWasShort set but switches the mode.
TEST(ChooseFormatTest, ShortRingDoublesOnlyTheJpegRoom) {
  FormatInput in;
  in.vendorVer = 3;
  in.frameWidth = 1920;
  in.frameHeight = 1080;
  in.ringWasShort = true;
  FormatChoice choice = ChooseFormat(in);
  EXPECT_EQ(choice.format, kFormatJpeg);
  EXPECT_EQ(choice.room, 1920u * 1080 * 2);
  EXPECT_TRUE(choice.ringShortConsumed);

  in.transferMode = 1;  // 4:2:0: the flag waits for the next JPEG
  choice = ChooseFormat(in);
  EXPECT_EQ(choice.format, kFormatSemiPlanar420);
  EXPECT_FALSE(choice.ringShortConsumed);
}

struct ShapeCase {
  const char* name;
  DirtyRect rect;
  DirtyRect expected;  // all zero with `sent` false: dropped
  // sent defaults to true, so only dropped cases spell it out; ExpectShapes compares expected only
  // when the rectangle was sent.
  bool sent = true;
};

// Baseline input: the visible part is the whole frame, the mode width equals the frame width, the
// format is JPEG and maxPartialUpdate is 2073600 (1920 * 1080). Each test then changes only the
// fields its cases are about.
ShapeInput Input(uint32_t width, uint32_t height, uint32_t policy = kPolicyPartial) {
  ShapeInput in;
  in.frameWidth = width;
  in.frameHeight = height;
  in.visibleRect = {0, 0, int32_t(width), int32_t(height)};
  in.policy = policy;
  in.format = kFormatJpeg;
  in.modeWidth = width;
  in.maxPartialUpdate = 2073600;
  return in;
}

// in is taken by value, so setting rect never leaks into the caller's input for the next case. The
// ASSERT stops at a wrong send decision before any rectangle is compared.
void ExpectShapes(ShapeInput in, const ShapeCase& c) {
  SCOPED_TRACE(c.name);
  in.rect = c.rect;
  ShapeResult result;
  const bool sent = ShapeRectangle(in, &result);
  ASSERT_EQ(sent, c.sent);
  if (sent) {
    EXPECT_EQ(result.rect, c.expected) << "from " << c.rect;
  }
}

// The grid is 32 pixels. Right and bottom edges round up to a multiple of 32 (65 → 96), while left
// and top edges drop to the greatest multiple strictly below them (64 → 32, 33 → 32, 1 → 0); then
// everything is clipped to the frame. In the bottom-right case the top drops to 1056 and the
// clipped bottom of 1080 leaves only 24 rows, so the top moves one more cell to 1024.
TEST(ShapeRectangleTest, GrowsToTheGridAndToAtLeastOneCell) {
  const ShapeCase cases[] = {
      {"a pixel at the origin", {0, 0, 1, 1}, {0, 0, 32, 32}},
      {"a pixel inside a cell", {100, 100, 101, 101}, {96, 96, 128, 128}},
      {"an edge on the grid moves one cell out", {64, 64, 65, 65}, {32, 32, 96, 96}},
      {"left 1 becomes 0", {1, 200, 40, 240}, {0, 192, 64, 256}},
      {"left 32 becomes 0", {32, 200, 40, 240}, {0, 192, 64, 256}},
      {"left 33 becomes 32", {33, 200, 40, 240}, {32, 192, 64, 256}},
      {"bottom-right corner", {1900, 1070, 1910, 1075}, {1888, 1024, 1920, 1080}},
      {"negative edges clip to 0", {-50, -50, 10, 10}, {0, 0, 32, 32}},
      {"beyond the frame clips to it", {1910, 1075, 3000, 3000}, {1888, 1024, 1920, 1080}},
      {"outside the frame is dropped", {2000, 0, 2100, 10}, {}, false},
      {"an empty rectangle is dropped", {10, 10, 10, 20}, {}, false},
  };
  for (const ShapeCase& c : cases) ExpectShapes(Input(1920, 1080), c);
}

// 1890 drops to 1888 and 1895 rounds up to 1920, then clips to 1900. That leaves 12 columns, under
// a cell, so the left moves one more cell to 1856, giving 44 columns that still end at the frame
// edge.
TEST(ShapeRectangleTest, MinimumSizeNeverLeavesTheFrame) {
  const ShapeCase cases[] = {
      // 1900 wide: the far cell is 12 pixels, so the rectangle grows left.
      {"narrow far cell grows left", {1890, 0, 1895, 10}, {1856, 0, 1900, 32}},
  };
  for (const ShapeCase& c : cases) ExpectShapes(Input(1900, 1080), c);
  // A frame smaller than a cell: the rectangle is the frame, never more.
  ExpectShapes(Input(20, 20), {"frame smaller than a cell", {0, 0, 5, 5}, {0, 0, 20, 20}});
}

// The rectangle is intersected with the visible part, and an overlap that is only an edge
// ({0,0,100,100} against a left of 100) is dropped. In the last case the top drops to 672 and the
// bottom clips from 704 to 700, leaving 28 rows, so the top moves on to 640.
TEST(ShapeRectangleTest, ClipsToTheVisiblePartWhenAsked) {
  ShapeInput in = Input(1920, 1080);
  in.clipToVisible = true;
  in.visibleRect = {100, 100, 900, 700};
  const ShapeCase cases[] = {
      {"entirely outside", {0, 0, 50, 50}, {}, false},
      {"touching the left edge only", {0, 0, 100, 100}, {}, false},
      {"overlapping: intersected, grid stops at the visible edge", {50, 50, 150, 150}, {100, 100, 160, 160}},
      {"grid stops at the far visible edge", {880, 690, 890, 695}, {864, 640, 896, 700}},
  };
  for (const ShapeCase& c : cases) ExpectShapes(in, c);

  // Without clipping the same rectangle is only limited by the frame.
  in.clipToVisible = false;
  ExpectShapes(in, {"no clipping", {0, 0, 50, 50}, {0, 0, 64, 64}});
  // A visible part that was never set does not hide the frame.
  in.clipToVisible = true;
  in.visibleRect = {};
  ExpectShapes(in, {"no visible part set", {0, 0, 50, 50}, {0, 0, 64, 64}});
}

// The 70 percent test applies to the shaped rectangle. A right edge of 2241 rounds up to 2272,
// which is 71 percent of 3200, and becomes a whole frame; 2240 sits on the grid and stays at
// exactly 70 percent. The 4:2:0 rows show a size-blind trigger: a mode wider than 2048 with
// maxPartialUpdate below 4096 forces the whole frame for 4:2:0 but not for JPEG.
TEST(ShapeRectangleTest, DefaultPolicySendsTheWholeFrameAboveSeventyPercent) {
  struct Case {
    const char* name;
    DirtyRect rect;
    uint32_t format;
    uint32_t modeWidth;
    uint32_t maxPartialUpdate;
    bool whole;
  };
  // 3200 x 320: 70 percent is 2240 columns, exactly on the grid.
  const Case cases[] = {
      {"exactly 70 percent stays partial", {0, 0, 2240, 320}, kFormatJpeg, 3200, 2073600, false},
      {"71 percent is a whole frame", {0, 0, 2272, 320}, kFormatJpeg, 3200, 2073600, true},
      {"a pixel more than 70 percent grows to 71", {0, 0, 2241, 320}, kFormatJpeg, 3200, 2073600, true},
      {"4:2:0 on a wide mode above the limit", {0, 0, 64, 64}, kFormatSemiPlanar420, 2049, 4095, true},
      {"4:2:0 on a wide mode at the limit", {0, 0, 64, 64}, kFormatSemiPlanar420, 2049, 4096, false},
      {"4:2:0 on a mode of 2048", {0, 0, 64, 64}, kFormatSemiPlanar420, 2048, 4095, false},
      {"JPEG on a wide mode above the limit", {0, 0, 64, 64}, kFormatJpeg, 2049, 4095, false},
  };
  // Each case starts from a fresh 3200 x 320 default-policy input. policyMadeWhole must match
  // wholeFrame in every case, and accumulated stays false under this policy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeInput in = Input(3200, 320, kPolicyDefault);
    in.rect = c.rect;
    in.format = c.format;
    in.modeWidth = c.modeWidth;
    in.maxPartialUpdate = c.maxPartialUpdate;
    ShapeResult result;
    ASSERT_TRUE(ShapeRectangle(in, &result));
    EXPECT_EQ(result.wholeFrame, c.whole);
    EXPECT_EQ(result.policyMadeWhole, c.whole);
    EXPECT_FALSE(result.accumulated);
    if (c.whole) {
      EXPECT_EQ(result.rect, (DirtyRect{0, 0, 3200, 320}));
    }
  }
}

// The whole-frame policy turns even a single pixel into the whole frame. A policy value of 4 is
// not one the shaper accepts, so the call must return false.
TEST(ShapeRectangleTest, WholeAndPartialPolicies) {
  ShapeResult result;
  ShapeInput in = Input(1920, 1080, kPolicyWholeFrame);
  in.rect = {100, 100, 101, 101};
  ASSERT_TRUE(ShapeRectangle(in, &result));
  EXPECT_EQ(result.rect, (DirtyRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(result.wholeFrame);
  EXPECT_TRUE(result.policyMadeWhole);

  in.policy = kPolicyPartial;
  in.rect = {0, 0, 1920, 1080};
  ASSERT_TRUE(ShapeRectangle(in, &result));
  EXPECT_EQ(result.rect, (DirtyRect{0, 0, 1920, 1080}));
  EXPECT_FALSE(result.wholeFrame) << "policy 2 never sends whole frames";
  EXPECT_FALSE(result.accumulated);

  in.policy = 4;
  EXPECT_FALSE(ShapeRectangle(in, &result)) << "an unknown policy drops the rectangle";

  // On a clipped head the whole frame is the visible part.
  in = Input(1920, 1080, kPolicyWholeFrame);
  in.clipToVisible = true;
  in.visibleRect = {0, 0, 1280, 720};
  in.rect = {10, 10, 20, 20};
  ASSERT_TRUE(ShapeRectangle(in, &result));
  EXPECT_EQ(result.rect, (DirtyRect{0, 0, 1280, 720}));
}

// Under this policy the left edge drops to a multiple of 512 (600 → 512), while the other edges
// follow the 32-pixel grid (100 → 96, 200 → 224); a quarter turn moves the 512 step to the top
// edge. The shaped rectangle is joined with accumulatedRect: {1000,500,1010,510} shapes to
// {512,480,1024,512}, and its union with {0,0,100,100} is {0,0,1024,512}.
TEST(ShapeRectangleTest, AccumulatePolicyGrowsRegionFramesUntilTheyCoverTheFrame) {
  struct Case {
    const char* name;
    int32_t rotation;
    DirtyRect accumulated;
    DirtyRect rect;
    DirtyRect expected;
    bool whole;
  };
  const Case cases[] = {
      {"left edge down to 512", 0, {}, {600, 100, 700, 200}, {512, 96, 704, 224}, false},
      {"half turn aligns the left edge too", 2, {}, {600, 100, 700, 200}, {512, 96, 704, 224}, false},
      {"quarter turn aligns the top edge", 1, {}, {600, 600, 700, 700}, {576, 512, 704, 704}, false},
      {"joined with what came before", 0, {0, 0, 100, 100}, {1000, 500, 1010, 510}, {0, 0, 1024, 512}, false},
      {"covering the frame makes a whole frame", 0, {0, 0, 1920, 1056}, {100, 1050, 200, 1080},
       {0, 0, 1920, 1080}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rotated cases use a frame on the grid both ways, so that anchoring at the far edge moves
    // nothing here (it has its own test).
    ShapeInput in = Input(1920, c.rotation == 0 ? 1080 : 1088, kPolicyAccumulate);
    in.rotation = c.rotation;
    in.accumulatedRect = c.accumulated;
    in.rect = c.rect;
    ShapeResult result;
    ASSERT_TRUE(ShapeRectangle(in, &result));
    EXPECT_EQ(result.rect, c.expected);
    EXPECT_EQ(result.wholeFrame, c.whole);
    EXPECT_EQ(result.accumulated, !c.whole);
    EXPECT_FALSE(result.policyMadeWhole);
    EXPECT_EQ(result.accumulatedRect, c.whole ? c.accumulated : c.expected)
        << "a whole frame leaves the accumulated area to the publisher";
  }
}

// With 766 % 32 = 30, a turn of 1 moves the rows from 96..128 to 94..158: the top moves 2 (32 -
// 30) toward 0 and the bottom moves 30 further out. Turn 3 does the same to the columns with 22
// (96 → 86, 128 → 150), and turn 2 shifts both.
TEST(ShapeRectangleTest, RotatedHeadsAnchorTheGridAtTheFarEdge) {
  struct Case {
    const char* name;
    int32_t rotation;
    uint32_t width, height;
    DirtyRect rect;
    DirtyRect expected;
  };
  // 1366 % 32 = 22, 766 % 32 = 30.
  const Case cases[] = {
      {"unrotated: no shift", 0, 1366, 766, {100, 100, 101, 101}, {96, 96, 128, 128}},
      {"quarter turn: rows shift", 1, 1366, 766, {100, 100, 101, 101}, {96, 94, 128, 158}},
      {"half turn: both shift", 2, 1366, 766, {100, 100, 101, 101}, {86, 94, 150, 158}},
      {"quarter turn back: columns shift", 3, 1366, 766, {100, 100, 101, 101}, {86, 96, 150, 128}},
      {"frame on the grid: nothing moves", 2, 1920, 1088, {100, 100, 101, 101}, {96, 96, 128, 128}},
      {"shift stops at the frame edges", 2, 1366, 766, {1350, 0, 1360, 10}, {1302, 0, 1366, 62}},
  };
  // In the last case the right edge clips from 1376 to 1366, leaving 22 columns, so the left moves
  // a cell to 1312 before the shift takes it to 1302. The shifted right and top stop at the frame,
  // and the bottom goes from 32 to 62.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeInput in = Input(c.width, c.height);
    in.rotation = c.rotation;
    in.rect = c.rect;
    ShapeResult result;
    ASSERT_TRUE(ShapeRectangle(in, &result));
    EXPECT_EQ(result.rect, c.expected);
  }
}

// TimingDecisionDue is false at 500 encodes and true at 501. EncodeTooSlow compares the average of
// total over count with 40, and the 501 * 41 - 1 case shows the average is truncated (40.99 → 40),
// so it must exceed 40 whole milliseconds. A count of 0 must give false.
TEST(EncodeTimingTest, DecidesOnceMoreThan500EncodesAveragedAbove40Ms) {
  EXPECT_FALSE(TimingDecisionDue(500));
  EXPECT_TRUE(TimingDecisionDue(501));
  EXPECT_TRUE(EncodeTooSlow(501 * 41, 501));
  EXPECT_FALSE(EncodeTooSlow(501 * 41 - 1, 501)) << "an average of 40.99 ms is 40";
  EXPECT_FALSE(EncodeTooSlow(0, 0));
}

}  // namespace
}  // namespace driver
