// The device cursor over the whole driver: where an image lands on the monitor for every turn and
// mirror, hiding off the frame, panning a clipped frame, the slots the device keeps, how uploads
// are cut, the order of the requests, resets by mode setting, IOCTL_UD_SET_CURSOR, and concurrent use.
#include "driver/client/cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/adapter.h"
#include "driver/client/control_codes.h"
#include "driver/client/display_objects.h"
#include "driver/client/mode_setting.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/update_thread.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

using device::CursorRequestLogEntry;

// A ready-made shape of side x side pixels, distinct per seed and asymmetric, so that turned,
// mirrored and different shapes never compare equal.
struct Shape {
  // Edge length in pixels; `pixels` holds side x side pixels of four bytes each, row after row
  // with no padding, which is why Request gives a pitch of side * 4.
  uint32_t side = 64;
  std::vector<uint8_t> pixels;
  // Each pixel's 32-bit value is computed from its index and the seed and copied in native byte
  // order, so two seeds give different images and no row repeats another.
  Shape(uint32_t s, uint32_t seed) : side(s), pixels(size_t(s) * s * 4) {
    for (uint32_t i = 0; i < s * s; ++i) {
      // The mask clears the top byte, so every ready-made pixel has a zero high byte.
      const uint32_t v = (i * 2654435761u + seed * 40503u) & 0x00FFFFFFu;
      std::memcpy(pixels.data() + 4 * i, &v, 4);
    }
  }
  // The request points into this Shape's own `pixels`, so the Shape must outlive the request's
  // use. A temporary such as Shape(c.side, seed++).Request(...) passed straight to Update lives
  // until that full expression ends, which covers the whole call.
  CursorRequest Request(uint32_t flags, int32_t x = 0, int32_t y = 0) const {
    CursorRequest r;
    r.flags = flags;
    r.shapeType = kCursorReadyMade;
    r.width = side;
    r.height = side;
    r.x = x;
    r.y = y;
    r.color = pixels.data();
    r.colorFormat = kCursorColorFormat;
    r.colorPitch = int32_t(side * 4);
    return r;
  }
};

// A pure move: no shape flag, so the shape fields stay at their defaults and the cursor thread
// only repositions the current image.
CursorRequest Move(int32_t x, int32_t y) {
  CursorRequest r;
  r.flags = kCursorRequestMove;
  r.x = x;
  r.y = y;
  return r;
}

// Runs the whole driver chain on a simulated adapter, drives head 0's cursor through UpdateCursor
// and MoveCursor, and reads back what the simulated device logged and shows.
class CursorTest : public DriverChainTest {
 protected:
  // The head's threads are stopped before the base TearDown, so the cursor and update threads no
  // longer run against the chain while it is taken down; added() guards the case where the chain
  // never started.
  void TearDown() override {
    if (added()) (void)StopHeadThreads(head());
    DriverChainTest::TearDown();
  }
  HeadContext& head() { return adapter().heads[0]; }

  // Gives head 0 a frame of w x h without programming the device, so that turns, mirrors and
  // centring can be chosen freely.
  void SetGeometry(uint32_t w, uint32_t h) {
    HeadContext& h0 = head();
    // Frame, mode and maximum are all set to the same size, so there is no centring offset and no
    // clipping unless a test sets them afterwards.
    h0.frameWidth = h0.modeWidth = h0.maxWidth = w;
    h0.frameHeight = h0.modeHeight = h0.maxHeight = h;
    h0.bitsPerPixel = 32;
    h0.bytesPerPixel = 4;
    h0.framePitch = w * 4;
    SetVisibleRect(h0, {0, 0, int32_t(w), int32_t(h)});
    // The cursor limits follow the frame, so a test such as the off-the-frame one hides the cursor
    // exactly at the frame's edge.
    SetCursorLimits(h0, w, h);
  }
  void StartWithGeometry(uint32_t w, uint32_t h,
                         const device::AdapterProfile& profile = device::profiles::DualOutputUsb3()) {
    // The order matters: the chain starts first, the geometry is then set on the live head, and
    // the threads start last so they begin with that geometry.
    ChainOptions options;
    options.profile = profile;
    ASSERT_TRUE(StartChain(options));
    SetGeometry(w, h);
    RunThreads();
  }
  // Starts the chain and sets a mode through mode setting (the device receives the timing).
  void StartWithMode(uint32_t w, uint32_t h) {
    // Unlike StartWithGeometry this goes through ChangeMode, so the device receives the timing and
    // mode-setting side effects such as slot resets take place.
    ASSERT_TRUE(StartChain());
    ASSERT_TRUE(ChangeMode(head(), {w, h, 32, 60}, 0));
    RunThreads();
  }
  void RunThreads() {
    // frame_ is a member so the buffer handed to StartHeadThreads outlives the threads; it is
    // filled with 0x40 and sized frameWidth * frameHeight * 4 from the head's current geometry.
    ASSERT_TRUE(AllocateOutputBuffers(head()));
    frame_.assign(size_t(head().frameWidth) * head().frameHeight * 4, 0x40);
    ASSERT_TRUE(StartHeadThreads(head(), frame_.data()));
  }

  // True once the cursor thread waits with nothing to do.
  bool Idle() {
    // Both conditions are needed: a waiter alone could still have a signal pending, and an
    // unsignalled event alone could mean the thread is still busy with the last request.
    return WaitUntil([&] {
      return !head().cursorEvent.ReadState() && kernel::verifier::WaitersOn(head().cursorEvent) > 0;
    });
  }
  static bool WaitUntil(const std::function<bool()>& done) {
    // The deadline is real steady-clock time, not kernel time, so polling still ends after 20
    // seconds while a test holds the kernel clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Sends the request and waits until the cursor thread has done what it asked.
  void Update(const CursorRequest& r) {
    // The ASSERTs only leave this helper on failure; gtest then records the failure and the
    // calling test continues.
    ASSERT_TRUE(UpdateCursor(head(), r));
    ASSERT_TRUE(Idle());
  }
  std::vector<CursorRequestLogEntry> Log() { return device().CursorLog(0); }
  // The requests after the first `from`, as "request:value:index".
  std::vector<std::string> LogSince(size_t from) {
    // Each kCursorShape0 piece carries its slot in value, so consecutive pieces collapse into one
    // "upload:slot" entry; two uploads in a row to the same slot would show as one. Every other
    // request that is not a show is labelled "position", with x in value and y in index; a show
    // has the slot in value and 1 for shown, 0 for hidden, in index.
    std::vector<std::string> out;
    const std::vector<CursorRequestLogEntry> log = Log();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].request == vendor_request::kCursorShape0) {
        // Pieces of one upload are summarised by the slot.
        const std::string s = "upload:" + std::to_string(log[i].value);
        if (out.empty() || out.back() != s) out.push_back(s);
      } else {
        const char* name = log[i].request == vendor_request::kCursorShow0 ? "show" : "position";
        out.push_back(std::string(name) + ":" + std::to_string(log[i].value) + ":" + std::to_string(log[i].index));
      }
    }
    return out;
  }
  uint8_t CurrentSlot() {
    // The state is read under its head's cursorLock, the same lock the cursor code uses, so the
    // slot number is not read mid-update.
    CursorState& state = *head().cursorState;
    kernel::SpinLockGuard guard(state.head->cursorLock);
    return state.currentSlot;
  }

  std::vector<uint8_t> frame_;
};

// ---- Device positions -------------------------------------------------------------------------

TEST_F(CursorTest, TheDevicePositionIsTheImagesTopLeftAsTheMonitorShowsIt) {
  // The expected positions follow from the 1280 x 1024 frame: with rotation 0, mirror 2 flips x to
  // 1280 - 10 - side (1206 for 64) and mirror 3 flips y to 1024 - 20 - side (940 for 64); rotation
  // 1 gives (1024 - 20 - side, 10), rotation 2 flips both, rotation 3 gives (20, 1280 - 10 -
  // side). The rows with rotation 1 or 2 expect the same position under mirrors 2 and 3 as under
  // mirror 1.
  StartWithGeometry(1280, 1024);
  struct Case {
    int32_t rotation, mirror;
    uint32_t side;
    int32_t x, y;
  };
  // Frame 1280 x 1024, image top-left at (10, 20).
  const Case cases[] = {
      {0, 1, 64, 10, 20},    {0, 2, 64, 1206, 20},  {0, 3, 64, 10, 940},   {1, 1, 64, 940, 10},
      {2, 1, 64, 1206, 940}, {3, 1, 64, 20, 1206},  {0, 1, 96, 10, 20},    {0, 2, 96, 1174, 20},
      {0, 3, 96, 10, 908},   {1, 2, 96, 908, 10},   {2, 3, 96, 1174, 908}, {3, 1, 96, 20, 1174},
      {0, 1, 128, 10, 20},   {0, 2, 128, 1142, 20}, {0, 3, 128, 10, 876},  {1, 1, 128, 876, 10},
      {2, 1, 128, 1142, 876}, {3, 1, 128, 20, 1142},
  };
  // A fresh seed per case makes each request a new shape, so every case uploads and shows a new
  // image rather than finding an earlier one in a slot.
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotation " << c.rotation << " mirror " << c.mirror << " side " << c.side);
    head().rotation = c.rotation;
    head().mirrorMode = c.mirror;
    Update(Shape(c.side, seed++).Request(kCursorRequestShape | kCursorRequestMove, 10, 20));
    const device::CursorState shown = device().Output(0).cursor;
    EXPECT_TRUE(shown.visible);
    EXPECT_EQ(shown.x, c.x);
    EXPECT_EQ(shown.y, c.y);
  }
  // Centring in a larger mode moves the device position with it.
  head().rotation = 0;
  head().mirrorMode = 1;
  // Centre offsets are added to the frame position: (100 + 12, 200 + 34) = (112, 234).
  head().centerOffsetX = 12;
  head().centerOffsetY = 34;
  Update(Move(100, 200));
  EXPECT_EQ(device().Output(0).cursor.x, 112);
  EXPECT_EQ(device().Output(0).cursor.y, 234);
}

TEST_F(CursorTest, OffTheFrameHidesAndBackOnShowsAgain) {
  StartWithGeometry(800, 600);
  Update(Shape(64, 1).Request(kCursorRequestShape | kCursorRequestMove, 5, 5));
  ASSERT_TRUE(device().Output(0).cursor.visible);
  struct Case {
    int32_t x, y;
    bool visible;
  };
  // A position equal to the frame's width or height still shows (800 and 600 on an 800 x 600
  // frame); one past it, or any negative coordinate, hides.
  const Case cases[] = {{-1, 5, false}, {800, 5, true}, {801, 5, false}, {5, 600, true},
                        {5, 601, false}, {5, -1, false}, {0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    Update(Move(c.x, c.y));
    EXPECT_EQ(device().Output(0).cursor.visible, c.visible);
    if (c.visible) {
      EXPECT_EQ(device().Output(0).cursor.x, c.x);
    }
  }
}

TEST_F(CursorTest, AClippedFramePansToTheCursorAndPostsAWholeFrame) {
  // Threads are not started in this test, so the region posted by the pan is not consumed and can
  // be read from the queue.
  ASSERT_TRUE(StartChain());
  // Larger than any mode the monitor offers: the 1920 x 1080 mode shows part of the frame.
  ASSERT_TRUE(ChangeMode(head(), {2560, 1600, 32, 60}, 0));
  // A nonzero clipToVisible shows ChangeMode chose a mode smaller than the frame and shows only
  // the visible part.
  ASSERT_NE(head().clipToVisible.load(), 0);
  // Without threads the posted frame stays queued where the test can see it.
  MoveCursor(head(), 1900, 500);
  DirtyRect visible, queued;
  {
    // The visible rectangle and the queue are read together under regionLock;
    // regionQueue[regionRead] is the oldest entry not yet taken.
    kernel::SpinLockGuard guard(head().regionLock);
    visible = head().visibleRect;
    ASSERT_NE(head().regionQueue[head().regionRead], nullptr);
    queued = *head().regionQueue[head().regionRead];
  }
  // Rectangles here are left, top, right, bottom: 2000 - 80 = 1920 columns, the mode's width,
  // panned so that x = 1900 lies inside it; the queued region is the whole 2560 x 1600 frame, not
  // just the newly visible part.
  EXPECT_EQ(visible, (DirtyRect{80, 0, 2000, 1080}));
  EXPECT_EQ(queued, (DirtyRect{0, 0, 2560, 1600}));
  {
    CursorState& state = *head().cursorState;
    kernel::SpinLockGuard guard(state.head->cursorLock);
    const int32_t x = state.devicePosX, y = state.devicePosY;
    // The device position is relative to the visible rectangle: 1900 - 80 = 1820.
    EXPECT_EQ(x, 1900 - 80);
    EXPECT_EQ(y, 500);
  }
  // A move inside the margin pans nothing.
  head().regionEvent.Reset();
  MoveCursor(head(), 1700, 500);
  EXPECT_FALSE(head().regionEvent.ReadState());
}

// ---- Slots and uploads -------------------------------------------------------------------------

TEST_F(CursorTest, FiveSlotsKeepTheFirstShapeAndReplaceFromTheTop) {
  StartWithGeometry(1024, 768);
  std::vector<Shape> shapes;
  for (uint32_t i = 0; i < 7; ++i) shapes.emplace_back(64, 100 + i);
  // A move first, because a shape is not shown before the cursor has a position; after it each
  // shape is uploaded, shown and positioned at once.
  Update(Move(10, 10));
  // The first five shapes fill slots 0 to 4; later ones replace from the top, slot 4 then slot 3,
  // so slot 0 keeps the first shape.
  const uint32_t expectedSlot[] = {0, 1, 2, 3, 4, 4, 3};
  for (uint32_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const size_t before = Log().size();
    Update(shapes[i].Request(kCursorRequestShape));
    const std::string slot = std::to_string(expectedSlot[i]);
    EXPECT_EQ(LogSince(before), (std::vector<std::string>{"upload:" + slot, "show:" + slot + ":1", "position:10:10"}));
    // A slot holds an 8-byte header then the pixels: 8 + 64 * 64 * 4 = 16392 bytes.
    EXPECT_EQ(device().Slot(expectedSlot[i]).bytes.size(), 8u + 64 * 64 * 4);
  }
  // The first shape is still in slot 0: shown without an upload.
  const size_t before = Log().size();
  Update(shapes[0].Request(kCursorRequestShape));
  EXPECT_EQ(LogSince(before), (std::vector<std::string>{"show:0:1", "position:10:10"}));
  // Slot 2 still holds the third shape.
  const size_t again = Log().size();
  // Only slots 4 and 3 were replaced, so slot 2 still holds the third shape.
  Update(shapes[2].Request(kCursorRequestShape));
  EXPECT_EQ(LogSince(again), (std::vector<std::string>{"show:2:1", "position:10:10"}));
}

TEST_F(CursorTest, OneSlotUploadsEveryShapeEvenAnIdenticalOne) {
  ASSERT_TRUE(StartChain());
  FreeCursorState(head().cursorState);
  // From how it is called elsewhere, the arguments are the slot count asked for, the first slot
  // number and the piece size; here one slot, numbered 0, uploaded in 512-byte pieces.
  head().cursorState = CreateCursorState(head(), 1, 0, 512);
  ASSERT_NE(head().cursorState, nullptr);
  SetGeometry(640, 640);
  RunThreads();
  const Shape shape(64, 7);
  Update(shape.Request(kCursorRequestShape | kCursorRequestMove, 1, 1));
  for (int i = 0; i < 2; ++i) {
    const size_t before = Log().size();
    Update(shape.Request(kCursorRequestShape));
    // With a single slot the shape is uploaded again every time, even though the slot already
    // holds identical pixels.
    EXPECT_EQ(LogSince(before), (std::vector<std::string>{"upload:0", "show:0:1", "position:1:1"}));
  }
}

TEST_F(CursorTest, SlotCountsAndNumbersStayInsideEachHeadsRange) {
  ASSERT_TRUE(StartChain());
  struct Case {
    uint8_t asked, count;
  };
  // The slot count asked is clamped into 1 to 5: 0 becomes 1, and 10 or 255 become 5. A piece size
  // of 0 selects kDefaultCursorPieceBytes.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{5, 5}, Case{10, 5}, Case{255, 5}}) {
    CursorState* state = CreateCursorState(head(), c.asked, 5, 0);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->slotCount, c.count) << int(c.asked);
    EXPECT_EQ(state->pieceBytes, kDefaultCursorPieceBytes);
    FreeCursorState(state);
  }
  // The head's own states, made by the chain, number their slots apart: head 0 from 0 and head 1
  // from 5, so the two heads never use the same slot number.
  EXPECT_EQ(adapter().heads[0].cursorState->firstSlotNumber, 0);
  EXPECT_EQ(adapter().heads[1].cursorState->firstSlotNumber, 5);
}

TEST_F(CursorTest, TheLargestImageIsUploadedWithinSixteenBitOffsetsAndArrivesWhole) {
  StartWithGeometry(1024, 768);
  // The image is 8 + 128 * 128 * 4 = 65544 bytes; every piece must end within
  // kCursorImageBufferBytes, and the test expects 129 pieces with the last starting 512 bytes
  // before that end.
  const Shape shape(128, 3);
  Update(shape.Request(kCursorRequestShape | kCursorRequestMove, 50, 60));
  uint32_t pieces = 0, last = 0;
  for (const CursorRequestLogEntry& e : Log()) {
    if (e.request != vendor_request::kCursorShape0) continue;
    ++pieces;
    last = e.index;
    EXPECT_LE(e.index + e.length, kCursorImageBufferBytes);
  }
  EXPECT_EQ(pieces, 129u);
  EXPECT_EQ(last, kCursorImageBufferBytes - 512);
  const std::optional<device::CursorImage> image = device::DecodeCursorImage(device().Slot(0).bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 128);
  EXPECT_EQ(image->pixels, shape.pixels);  // ready-made pixels go unchanged
  EXPECT_TRUE(device().Output(0).cursor.visible);
}

TEST_F(CursorTest, OnTheSecondKindAnImageTooLargeForOnePacketIsHiddenAndForgotten) {
  // On SecondKind the first shape goes to slot 4, as the comment below notes, rather than slot 0.
  StartWithGeometry(1024, 768, device::profiles::SecondKind());
  Update(Shape(64, 1).Request(kCursorRequestShape | kCursorRequestMove, 5, 6));
  ASSERT_TRUE(device().Output(0).cursor.visible);
  const size_t before = Log().size();
  Update(Shape(128, 2).Request(kCursorRequestShape));
  // Every new shape replaces a slot from the top: the first went to slot 4, this one to slot 3.
  // Nothing reached the device; the cursor still showing slot 4 no longer matches and is hidden.
  EXPECT_EQ(LogSince(before), (std::vector<std::string>{"show:4:0"}));
  EXPECT_FALSE(device().Output(0).cursor.visible);
  EXPECT_EQ(CurrentSlot(), kNoCursorSlot);
  EXPECT_EQ(head().cursorState->slots[3].onDevice, 0);
  EXPECT_EQ(head().cursorState->slots[3].kind, kForgottenSlotKind);
  // Moves show nothing until a shape the device can take.
  Update(Move(20, 20));
  EXPECT_FALSE(device().Output(0).cursor.visible);
  // A 96-pixel shape is accepted on this profile and shows at the last move's position, (20, 20),
  // although the hidden cursor never moved there on the device.
  Update(Shape(96, 3).Request(kCursorRequestShape));
  EXPECT_TRUE(device().Output(0).cursor.visible);
  EXPECT_EQ(device().Output(0).cursor.x, 20);
}

TEST_F(CursorTest, AFailedUploadNeverShowsItsSlot) {
  StartWithGeometry(1024, 768);
  // skip = 3 lets the first three pieces through and stalls the fourth, so the upload fails part
  // way; the fault is removed right after, so later uploads succeed.
  device::FaultRule stall = device::FaultRule::OnRequest(vendor_request::kCursorShape0, device::FaultKind::Stall);
  stall.skip = 3;
  const int fault = device().AddFault(stall);
  Update(Shape(64, 1).Request(kCursorRequestShape | kCursorRequestMove, 5, 6));
  device().RemoveFault(fault);
  // No show of any slot with index 1 may appear: the partly uploaded slot was never made visible.
  for (const CursorRequestLogEntry& e : Log()) EXPECT_FALSE(e.request == vendor_request::kCursorShow0 && e.index == 1);
  EXPECT_EQ(CurrentSlot(), kNoCursorSlot);
  // The next shape (the same one) is uploaded again and shown.
  const size_t before = Log().size();
  Update(Shape(64, 1).Request(kCursorRequestShape));
  // The failed slot is not taken as holding the shape: the same shape is uploaded again into slot
  // 0.
  EXPECT_EQ(LogSince(before), (std::vector<std::string>{"upload:0", "show:0:1", "position:5:6"}));
}

// ---- Order and what is sent -------------------------------------------------------------------

TEST_F(CursorTest, AShapeIsUploadedThenShownThenPositionedOnce) {
  StartWithGeometry(1024, 768);
  Update(Shape(64, 1).Request(kCursorRequestShape));
  // A shape with no position yet sends nothing; the upload waits for the first move.
  EXPECT_TRUE(Log().empty()) << "nothing is shown before the first move";
  Update(Move(30, 40));
  EXPECT_EQ(LogSince(0), (std::vector<std::string>{"upload:0", "show:0:1", "position:30:40"}));
  // A move sends its position once; one to the same place sends nothing.
  size_t before = Log().size();
  Update(Move(31, 40));
  Update(Move(31, 40));
  // The two identical moves yield one position request: the second finds the cursor already there.
  EXPECT_EQ(LogSince(before), (std::vector<std::string>{"position:31:40"}));
  // An image half off the left edge, its hotspot on the frame: -3 goes as -4 in 16 bits.
  const Shape first(64, 1);
  CursorRequest r = first.Request(kCursorRequestShape | kCursorRequestMove, -3, 2);
  // With the hotspot 10 pixels in, the point it marks is at x = -3 + 10 = 7, inside the frame, so
  // the cursor stays visible though its left edge is off.
  r.hotspotX = 10;
  Update(r);
  EXPECT_EQ(Log().back().request, vendor_request::kCursorPosition0);
  // The last request is the position, with x in value as a 16-bit pattern.
  EXPECT_EQ(Log().back().value, 0xFFFC);
  EXPECT_EQ(device().Output(0).cursor.x, -3);
  EXPECT_TRUE(device().Output(0).cursor.visible);
}

TEST_F(CursorTest, AShapeWhileHiddenIsUploadedOnlyWhenShownAgain) {
  StartWithGeometry(1024, 768);
  Update(Shape(64, 1).Request(kCursorRequestShape | kCursorRequestMove, 30, 40));
  CursorRequest hide;
  hide.flags = kCursorRequestHide;
  Update(hide);
  EXPECT_FALSE(device().Output(0).cursor.visible);
  const size_t before = Log().size();
  Update(Shape(64, 2).Request(kCursorRequestShape));
  // While hidden, a new shape sends no request at all.
  EXPECT_EQ(Log().size(), before);
  Update(Move(50, 60));
  // The new shape goes to slot 1 because slot 0 still holds the first one; it is uploaded, shown
  // and positioned only with the move that shows the cursor again.
  EXPECT_EQ(LogSince(before), (std::vector<std::string>{"upload:1", "show:1:1", "position:50:60"}));
}

TEST_F(CursorTest, AModeSettingForgetsTheSlotsAndTheNextMoveUploadsAgain) {
  StartWithMode(1280, 1024);
  const Shape shape(64, 9);
  Update(shape.Request(kCursorRequestShape | kCursorRequestMove, 30, 40));
  ASSERT_FALSE(device().Slot(0).bytes.empty());
  // Switching to a new mode clears what the device held: the slot bytes are gone and the cursor is
  // hidden.
  ASSERT_TRUE(ChangeMode(head(), {1024, 768, 32, 60}, 0));
  // The device lost the image with the new timing, and nothing is shown.
  EXPECT_TRUE(device().Slot(0).bytes.empty());
  EXPECT_FALSE(device().Output(0).cursor.visible);
  // Threads are started again with a frame of the new size before any more cursor work.
  RunThreads();
  const size_t before = Log().size();
  Update(Move(35, 45));
  // The driver kept the image, so the first move after the mode change uploads it again into slot
  // 0 with no new shape request.
  EXPECT_EQ(LogSince(before), (std::vector<std::string>{"upload:0", "show:0:1", "position:35:45"}));
  const std::optional<device::CursorImage> image = device::DecodeCursorImage(device().Slot(0).bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->pixels.size(), shape.pixels.size());
  EXPECT_TRUE(device().Output(0).cursor.visible);
}

TEST_F(CursorTest, AHeadWithoutCursorStateIgnoresCursorRequests) {
  ASSERT_TRUE(StartChain());
  FreeCursorState(head().cursorState);
  // With no cursor state every cursor entry point below must do nothing; UpdateCursor still
  // reports success.
  head().cursorState = nullptr;
  SetGeometry(256, 256);
  const Shape shape(64, 1);
  EXPECT_TRUE(UpdateCursor(head(), shape.Request(kCursorRequestShape | kCursorRequestMove, 1, 1)));
  ResetCursorSlots(head(), true);
  HideDeviceCursor(head());
  SetCursorLimits(head(), 10, 10);
  RunThreads();  // the output runs without a cursor thread
  // No cursor thread is started for a head without cursor state, and the device logs no cursor
  // request.
  EXPECT_FALSE(head().cursorThread);
  EXPECT_TRUE(Log().empty());
}

// ---- IOCTL_UD_SET_CURSOR ----------------------------------------------------------------------

class SetCursorRequestTest : public CursorTest {
 protected:
  void SetUp() override {
    ChainOptions options;
    // The redirect driver model exposes the \\DISP00 channel used for IOCTL_UD_SET_CURSOR. No head
    // threads are started, so accepted requests stay pending and the built image stays in the
    // state where the tests read it.
    options.driverModel = kDriverModelRedirect;
    ASSERT_TRUE(StartChain(options));
    channel_ = Open("\\DISP00");
    ASSERT_NE(channel_, nullptr);
  }
  static std::vector<uint8_t> Input(uint32_t flags, uint32_t type, uint32_t w, uint32_t h, int16_t colorPitch,
                                    int16_t maskPitch, uint32_t colorOffset, size_t dataBytes) {
    // Flags at 0, type at 4, width at 8, height at 12, 16-bit colour and mask pitches at 32 and
    // 34, colour offset at 36; the rest of the header stays zero. The tests put shape data from
    // byte 40 on, and a colour offset of 4 lands at byte 44. Negative pitches go in as their
    // 16-bit two's-complement pattern.
    std::vector<uint8_t> in(kSetCursorHeaderBytes + dataBytes, 0);
    usb::WriteLe32(in.data(), flags);
    usb::WriteLe32(in.data() + 4, type);
    usb::WriteLe32(in.data() + 8, w);
    usb::WriteLe32(in.data() + 12, h);
    usb::WriteLe16(in.data() + 32, uint16_t(colorPitch));
    usb::WriteLe16(in.data() + 34, uint16_t(maskPitch));
    usb::WriteLe32(in.data() + 36, colorOffset);
    return in;
  }
  uint32_t ImagePixel(uint32_t x, uint32_t y) {
    CursorState& state = *head().cursorState;
    kernel::MutexGuard guard(state.imageMutex);
    uint32_t v;
    // The image is an 8-byte header then width pixels per row of 4 bytes each, so pixel (1, 0)
    // starts at byte 12; read under imageMutex, which guards the built image.
    std::memcpy(&v, state.image.buffer + 8 + 4 * (size_t(y) * state.image.width + x), 4);
    return v;
  }
  uint32_t Pending() {
    // cursorPending holds request bits under the head's cursorLock; with no cursor thread running
    // nothing clears them between cases.
    kernel::SpinLockGuard guard(head().cursorLock);
    return head().cursorPending;
  }
  kernel::FileObject* channel_ = nullptr;
};

TEST_F(SetCursorRequestTest, EachShapeTypeIsReadFromItsPlanes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    uint32_t pixel00, pixel10;  // image pixels (0, 0) and (1, 0)
  };
  // Monochrome 8 x 2, pitch 1: AND plane then XOR plane. Pixel 0: AND 1 XOR 1 (invert); pixel 1:
  // AND 0 XOR 1 (white).
  std::vector<uint8_t> mono = Input(1, 1, 8, 2, 0, 1, 0, 4);
  // Each plane has height rows of the mask pitch: the AND plane is bytes 40 and 41, the XOR plane
  // bytes 42 and 43; 0x80 sets the first pixel's bit, 0xC0 the first two.
  mono[40] = 0x80, mono[41] = 0x80, mono[42] = 0xC0, mono[43] = 0xC0;
  // Colour with mask 2 x 1: mask pitch 1, colour at offset 4, pitch 8.
  std::vector<uint8_t> masked = Input(1, 2, 2, 1, 8, 1, 4, 12);
  // Mask byte 0 keeps both pixels, so their colours pass unchanged at 44 and 48, eight bytes apart
  // by the pitch.
  masked[40] = 0x00;
  usb::WriteLe32(masked.data() + 44, 0x00123456);
  usb::WriteLe32(masked.data() + 48, 0x00FFFFFF);
  // Alpha 2 x 2 stored bottom-up (negative pitch): the last row in memory is the top row.
  std::vector<uint8_t> alpha = Input(1, 4, 2, 2, -8, 0, 0, 16);
  // Rows are at 40 and 48; the row at 48 is the top. 0x11111111 at 40 is the bottom row's first
  // pixel, so reading rows in memory order would give a wrong pixel (0, 0).
  usb::WriteLe32(alpha.data() + 40, 0x11111111);
  usb::WriteLe32(alpha.data() + 48, 0x80AABBCC);
  usb::WriteLe32(alpha.data() + 52, 0x80DDEEFF);
  const Case cases[] = {
      {"monochrome", mono, 0xFFFFFFFF, 0x00FFFFFF},
      {"colour with mask", masked, 0x00123456, 0x00FFFFFF},
      {"alpha, bottom-up", alpha, 0x80AABBCC, 0x80DDEEFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer = c.input;
    // information starts at 9 so the check that it becomes 0 shows the request wrote it.
    uint32_t information = 9;
    ASSERT_EQ(Control(channel_, IOCTL_UD_SET_CURSOR, buffer, 0, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(ImagePixel(0, 0), c.pixel00);
    EXPECT_EQ(ImagePixel(1, 0), c.pixel10);
    EXPECT_NE(Pending() & kCursorPendingShape, 0u);
  }
}

TEST_F(SetCursorRequestTest, ShapesOutsideTheInputAndUnusableFormsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
  };
  // Worked sizes: 8 x 4 with pitch 1 needs 8 bytes for its two planes but has 7; a 16-pixel mask
  // row needs 2 bytes, not 1; 2 x 2 colour at offset 50 with pitch 8 ends at 66, past 64; 64 alpha
  // rows of pitch 256 need 16384 bytes, 256 fewer are given; 4 alpha pixels need 16 bytes against
  // a pitch of 8. Flags 3 asks for a shape and a move at once; types 8 and 3 are refused.
  const Case cases[] = {
      {"monochrome XOR plane past the input", Input(1, 1, 8, 4, 0, 1, 0, 7)},
      {"mask pitch negative", Input(1, 1, 8, 2, 0, -1, 0, 64)},
      {"mask pitch shorter than a row", Input(1, 2, 16, 1, 64, 1, 4, 64)},
      {"colour offset past the input", Input(1, 2, 2, 1, 8, 1, 60, 64)},
      {"colour plane ends past the input", Input(1, 2, 2, 2, 8, 1, 50, 64)},
      {"colour pitch negative for a masked shape", Input(1, 2, 2, 1, -8, 1, 4, 64)},
      {"alpha plane past the input", Input(1, 4, 64, 64, 256, 0, 0, 256 * 63)},
      {"alpha rows wider than the pitch", Input(1, 4, 4, 1, 8, 0, 0, 64)},
      {"a shape together with a move", Input(3, 4, 2, 2, 8, 0, 0, 64)},
      {"ready-made shapes have no layout here", Input(1, 8, 2, 2, 8, 0, 0, 64)},
      {"unknown type", Input(1, 3, 2, 2, 8, 0, 0, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer = c.input;
    EXPECT_EQ(Control(channel_, IOCTL_UD_SET_CURSOR, buffer, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Pending(), 0u);
    // After each refusal nothing is pending and no image is marked ready; the guard lasts until
    // the end of the iteration.
    kernel::MutexGuard guard(head().cursorState->imageMutex);
    EXPECT_EQ(head().cursorState->imageReady, 0);
  }
  // Moves need no shape data.
  std::vector<uint8_t> move = Input(2, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(Control(channel_, IOCTL_UD_SET_CURSOR, move, 0), STATUS_SUCCESS);
  // A registered extended-kind display object owns the cursor.
  int object = 0;
  // Any non-null object published on extPair blocks shape requests with STATUS_UNSUCCESSFUL;
  // publishing null afterwards removes it again before the fixture ends.
  PublishDisplayObject(head().extPair, &object, nullptr);
  std::vector<uint8_t> again = Input(1, 4, 2, 2, 8, 0, 0, 64);
  EXPECT_EQ(Control(channel_, IOCTL_UD_SET_CURSOR, again, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Pending() & kCursorPendingShape, 0u);
  PublishDisplayObject(head().extPair, nullptr, nullptr);
}

// ---- Concurrency --------------------------------------------------------------------------------

TEST_F(CursorTest, UpdatesFromTwoThreadsLeaveACoherentCursor) {
  StartWithGeometry(1024, 768);
  std::vector<Shape> shapes;
  // Even indexes are 96 pixels and odd ones 64, so concurrent requests mix image sizes; the vector
  // is not changed while the threads run, so requests pointing into it stay valid.
  for (uint32_t i = 0; i < 8; ++i) shapes.emplace_back(i % 2 ? 64 : 96, 50 + i);
  auto body = [&](int who) {
    for (int i = 0; i < 60; ++i) {
      const Shape& s = shapes[(i + who * 3) % shapes.size()];
      (void)UpdateCursor(head(), s.Request(i % 5 == 0 ? kCursorRequestShape | kCursorRequestMove : kCursorRequestMove,
                                           10 + i + who, 20 + i));
    }
  };
  kernel::ThreadRef a = kernel::test::StartThread([&] { body(0); });
  kernel::ThreadRef b = kernel::test::StartThread([&] { body(1); });
  (void)kernel::WaitForSingleObject(*a.get());
  (void)kernel::WaitForSingleObject(*b.get());
  // A last request after both threads ends decides the outcome: shapes[0] is 96 x 96 at (300,
  // 200), and the shown slot's image must match its size and first row.
  Update(shapes[0].Request(kCursorRequestShape | kCursorRequestMove, 300, 200));
  const device::CursorState shown = device().Output(0).cursor;
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.x, 300);
  EXPECT_EQ(shown.y, 200);
  const std::optional<device::CursorImage> image = device::DecodeCursorImage(device().Slot(shown.slot).bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->pixels.size(), size_t(96) * 96 * 4);
  EXPECT_EQ(std::vector<uint8_t>(image->pixels.begin(), image->pixels.begin() + 96 * 4),
            std::vector<uint8_t>(shapes[0].pixels.begin(), shapes[0].pixels.begin() + 96 * 4));
}

TEST_F(CursorTest, MovesDuringAnUploadEndAtTheLastPosition) {
  StartWithGeometry(1024, 768);
  // The mover's last request is Move(199, 398), so once all work is done the cursor must be there
  // even though 128-pixel uploads ran alongside.
  kernel::ThreadRef mover = kernel::test::StartThread([&] {
    for (int i = 0; i < 200; ++i) (void)UpdateCursor(head(), Move(i, 2 * i));
  });
  for (uint32_t i = 0; i < 4; ++i) (void)UpdateCursor(head(), Shape(128, i).Request(kCursorRequestShape));
  (void)kernel::WaitForSingleObject(*mover.get());
  ASSERT_TRUE(Idle());
  EXPECT_EQ(device().Output(0).cursor.x, 199);
  EXPECT_EQ(device().Output(0).cursor.y, 398);
}

TEST_F(CursorTest, StoppingDuringAnUploadEndsTheCursorThread) {
  StartWithGeometry(1024, 768);
  // The third piece is never answered; kernel time stands still until the stop has begun.
  HoldClock();
  device::FaultRule hang = device::FaultRule::OnRequest(vendor_request::kCursorShape0, device::FaultKind::NeverCompletes);
  // skip = 2 lets two pieces through; the third never completes, and the wait for two log entries
  // confirms the upload has reached it.
  hang.skip = 2;
  device().AddFault(hang);
  ASSERT_TRUE(UpdateCursor(head(), Shape(128, 1).Request(kCursorRequestShape | kCursorRequestMove, 1, 1)));
  ASSERT_TRUE(WaitUntil([&] { return Log().size() >= 2; }));
  std::atomic<bool> stopped{false};
  // StopHeadThreads runs on its own thread because it cannot return until the hung piece ends;
  // threadRunning reaching 0 shows the stop has begun before time is advanced.
  kernel::ThreadRef stopper = kernel::test::StartThread([&] { stopped = StopHeadThreads(head()); });
  ASSERT_TRUE(WaitUntil([&] { return head().threadRunning.load() == 0; }));
  // The hung piece ends with its time-out; no further piece follows it and the partly uploaded
  // slot is never shown (a hide may follow).
  Advance(kernel::Duration::Seconds(3));
  (void)kernel::WaitForSingleObject(*stopper.get());
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(head().cursorThread);
  size_t pieces = 0;
  for (const CursorRequestLogEntry& e : Log()) {
    if (e.request == vendor_request::kCursorShape0) ++pieces;
    EXPECT_FALSE(e.request == vendor_request::kCursorShow0 && e.index == 1);
    EXPECT_NE(e.request, vendor_request::kCursorPosition0);
  }
  // Only the two pieces that went through are logged; no show of index 1 and no position request
  // appear.
  EXPECT_EQ(pieces, 2u);
}

}  // namespace
}  // namespace driver::test
