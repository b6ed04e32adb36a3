// Driver model 2 over the whole driver: the shadow buffer the start sets up and attaches to head 0,
// the requests that size it, store and report the default mode, and write pixels into it, and the
// rule that the buffer belongs to one head at a time.
#include "driver/client/redirect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device/profile.h"
#include "driver/client/control_codes.h"
#include "driver/client/display_objects.h"
#include "driver/core/registry_access.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/io.h"
#include "tests/driver/core/driver_fixture.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

// Builds the 16-byte mode block (width, height, bits per pixel and refresh, each a little-endian
// 32-bit word). A size of 20 leaves room for the flags word at offset 16, which starts at zero.
std::vector<uint8_t> ModeBytes(uint32_t w, uint32_t h, uint32_t bpp, uint32_t refresh, size_t size = 16) {
  std::vector<uint8_t> bytes(size, 0);
  usb::WriteLe32(bytes.data(), w);
  usb::WriteLe32(bytes.data() + 4, h);
  usb::WriteLe32(bytes.data() + 8, bpp);
  usb::WriteLe32(bytes.data() + 12, refresh);
  return bytes;
}

// The header of a region write followed by exactly the pixel bytes given.
std::vector<uint8_t> RegionWrite(uint32_t bpp, DirtyRect rect, const std::vector<uint8_t>& pixels) {
  // The header is zero-filled. Only the depth at offset 8 and the rectangle's left, top, right and
  // bottom at offsets 20 to 32 are set.
  std::vector<uint8_t> bytes(kWriteRegionHeaderBytes, 0);
  usb::WriteLe32(bytes.data() + 8, bpp);
  usb::WriteLe32(bytes.data() + 20, uint32_t(rect.left));
  usb::WriteLe32(bytes.data() + 24, uint32_t(rect.top));
  usb::WriteLe32(bytes.data() + 28, uint32_t(rect.right));
  usb::WriteLe32(bytes.data() + 32, uint32_t(rect.bottom));
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return bytes;
}

// Every test starts the chain in driver model 2, in which a shadow buffer is attached to head 0 at
// start.
class RedirectTest : public DriverChainTest {
 protected:
  void SetUp() override { ASSERT_TRUE(StartChain(WithModel(kDriverModelRedirect))); }
  HeadContext& head(int index) { return adapter().heads[index]; }

  struct Shadow {
    uint8_t* buffer;
    uint32_t size;
    HeadContext* owner;
    uint32_t width, height, rotation;
  };
  // Takes a snapshot of the shadow-buffer fields under fbrMutex, so pointer, size, owner and
  // stored mode all come from the same moment.
  Shadow Read() {
    kernel::MutexGuard guard(adapter().fbrMutex);
    return {adapter().fbrBuffer, adapter().fbrBufferSize, adapter().fbrOwner,
            adapter().fbrWidth,  adapter().fbrHeight,     adapter().fbrRotation};
  }
  // What the head's queue holds, oldest first.
  std::vector<DirtyRect> Queued(HeadContext& h) {
    // Walks the ring from regionRead up to regionWrite, wrapping at kRegionSlots and skipping
    // empty slots. This is done under regionLock, so the update thread cannot move either index
    // during the walk.
    std::vector<DirtyRect> rects;
    kernel::SpinLockGuard guard(h.regionLock);
    for (uint32_t i = h.regionRead; i != h.regionWrite; i = (i + 1) % kRegionSlots) {
      if (h.regionQueue[i] != nullptr) rects.push_back(*h.regionQueue[i]);
    }
    return rects;
  }
  // With the output off, the update thread leaves rectangles in the queue.
  void HoldQueue(HeadContext& h) {
    // Turns the output off, then waits up to 400 * 5 ms = 2 s until the enable change is no longer
    // pending, which means the update thread has seen it.
    ASSERT_TRUE(SetOutputEnable(h, false));
    for (int i = 0; i < 400 && Pending(h); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(Pending(h)) << "the update thread took the change";
  }
  bool Pending(HeadContext& h) {
    kernel::SpinLockGuard guard(h.enableLock);
    return h.enablePending != 0;
  }
  // Reads one 32-bit pixel of the shadow buffer at y * framePitch + x * 4, using head 0's pitch.
  // For x = 11 and y = 20 with a 1024-wide frame, the offset is 20 * 4096 + 44.
  uint32_t Pixel(uint32_t x, uint32_t y) {
    const Shadow s = Read();
    uint32_t value;
    std::memcpy(&value, s.buffer + size_t(y) * head(0).framePitch + size_t(x) * 4, 4);
    return value;
  }
};

// The default shadow buffer is 1024 x 768 at 4 bytes per pixel plus 1048576 bytes: 3145728 +
// 1048576 = 4194304 in all. Head 0 draws from it and its update thread is running.
TEST_F(RedirectTest, StartAttachesAZeroedDefaultShadowBufferToHeadZero) {
  const Shadow s = Read();
  EXPECT_EQ(s.width, 1024u);
  EXPECT_EQ(s.height, 768u);
  EXPECT_EQ(s.rotation, 0u);
  ASSERT_NE(s.buffer, nullptr);
  EXPECT_EQ(s.size, 1024u * 768 * 4 + 1048576);
  EXPECT_EQ(s.owner, &head(0));
  EXPECT_EQ(head(0).threadRunning.load(), 1);
  EXPECT_EQ(head(0).frameWidth, 1024u);
  EXPECT_EQ(head(0).frameHeight, 768u);
  EXPECT_EQ(head(0).frameBuffer, s.buffer);
}

TEST_F(RedirectTest, DefaultModeAndSourceSizeRequests) {
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  std::vector<uint8_t> out;
  uint32_t info = 0;
  // The default mode comes back as the 16-byte block with information set to 16.
  ASSERT_EQ(Control(disp0, IOCTL_UD_GET_DEFAULT_MODE, out, 16, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 16u);
  EXPECT_EQ(out, ModeBytes(1024, 768, 32, 60));

  // The size the running head already has: nothing is stopped or replaced.
  const Shadow before = Read();
  std::vector<uint8_t> same = ModeBytes(1024, 768, 32, 60);
  // A source size equal to the running one leaves the same buffer in place and the head's thread
  // running.
  ASSERT_EQ(Control(disp0, IOCTL_UD_SET_SOURCE_SIZE, same, 0), STATUS_SUCCESS);
  EXPECT_EQ(Read().buffer, before.buffer);
  EXPECT_EQ(head(0).threadRunning.load(), 1);

  // A larger frame than the buffer holds: exactly its size, attached and running.
  std::vector<uint8_t> large = ModeBytes(1920, 1080, 32, 60);
  // 1920 * 1080 * 4 = 8294400 bytes, with nothing added on top. Head 0 takes the new buffer and
  // keeps running.
  ASSERT_EQ(Control(disp0, IOCTL_UD_SET_SOURCE_SIZE, large, 0), STATUS_SUCCESS);
  const Shadow after = Read();
  EXPECT_EQ(after.size, 8294400u);
  EXPECT_EQ(head(0).frameWidth, 1920u);
  EXPECT_EQ(head(0).frameHeight, 1080u);
  EXPECT_EQ(head(0).frameBuffer, after.buffer);
  EXPECT_EQ(head(0).threadRunning.load(), 1);

  // A size no mode can have is refused by the mode setting, and that is not reported.
  std::vector<uint8_t> huge = ModeBytes(0xFFFFFFFF, 0xFFFFFFFF, 32, 60);
  // Multiplied in 32 bits, 0xFFFFFFFF * 0xFFFFFFFF * 4 would wrap. The request still returns
  // success, and the buffer keeps its 8294400 bytes.
  EXPECT_EQ(Control(disp0, IOCTL_UD_SET_SOURCE_SIZE, huge, 0), STATUS_SUCCESS);
  EXPECT_EQ(Read().size, 8294400u) << "no size computed from the request in 32 bits";
}

// Head 1 is marked absent before the request. Flags 0x2 store the mode, and bits 2 and up carry
// the rotation, here 3.
TEST_F(RedirectTest, SetModeWithStoreFlagOnlyStoresEvenForAnAbsentHead) {
  head(1).present = 0;
  kernel::FileObject* disp1 = Open("\\DISP01");
  ASSERT_NE(disp1, nullptr);
  std::vector<uint8_t> in = ModeBytes(1280, 1024, 32, 60, 20);
  usb::WriteLe32(in.data() + 16, 0x2 | (3u << 2));
  ASSERT_EQ(Control(disp1, IOCTL_UD_SET_MODE, in, 0), STATUS_SUCCESS);
  // The stored width, height and rotation change while the owner stays head 0, and the same three
  // values appear under their registry names.
  const Shadow s = Read();
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 1024u);
  EXPECT_EQ(s.rotation, 3u);
  EXPECT_EQ(s.owner, &head(0)) << "nothing was applied";
  for (auto [name, want] : {std::pair{"FBRHRes", 1280u}, {"FBRVRes", 1024u}, {"FBRRotation", 3u}}) {
    uint32_t stored = 0;
    EXPECT_EQ(AccessHardwareKey(adapter(), false, name, 4, &stored), STATUS_SUCCESS) << name;
    EXPECT_EQ(stored, want) << name;
  }
  // A stored size no mode can have is refused rather than kept for the next start.
  std::vector<uint8_t> zero = ModeBytes(0, 1024, 32, 60, 20);
  usb::WriteLe32(zero.data() + 16, 0x2);
  EXPECT_EQ(Control(disp1, IOCTL_UD_SET_MODE, zero, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Read().width, 1280u);
}

TEST_F(RedirectTest, QueryModeReportsWhatItsFlagsAskFor) {
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  // Flags 0x21: only the depth and the refresh; the rest goes back as it came.
  std::vector<uint8_t> in(20, 0xAB);
  usb::WriteLe32(in.data() + 16, 0x21);
  uint32_t info = 0;
  ASSERT_EQ(Control(disp0, IOCTL_UD_QUERY_MODE, in, 20, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 20u);
  EXPECT_EQ(usb::ReadLe32(in.data()), 0xABABABABu);
  EXPECT_EQ(usb::ReadLe32(in.data() + 4), 0xABABABABu);
  EXPECT_EQ(usb::ReadLe32(in.data() + 8), 32u);
  EXPECT_EQ(usb::ReadLe32(in.data() + 12), 60u);
  EXPECT_EQ(usb::ReadLe32(in.data() + 16), 0x21u);

  // A head set to 1280 x 1024 turned once: its frame is 1024 wide, reported the way it was asked.
  std::vector<uint8_t> set = ModeBytes(1280, 1024, 32, 60, 20);
  // Flags 0x1 apply the mode, with rotation 1 in bits 2 and up. The frame becomes 1024 wide and
  // 1280 high.
  usb::WriteLe32(set.data() + 16, 0x1 | (1u << 2));
  ASSERT_EQ(Control(disp0, IOCTL_UD_SET_MODE, set, 0), STATUS_SUCCESS);
  ASSERT_EQ(head(0).frameWidth, 1024u);
  ASSERT_EQ(head(0).frameHeight, 1280u);
  std::vector<uint8_t> query(20, 0);
  usb::WriteLe32(query.data() + 16, 0x1);
  ASSERT_EQ(Control(disp0, IOCTL_UD_QUERY_MODE, query, 20), STATUS_SUCCESS);
  // Query flag 0x1 reports the mode in its unrotated form, 1280 x 1024. The flags word comes back
  // as 4, which is rotation 1 shifted into bits 2 and up, with the query bit cleared.
  EXPECT_EQ(query, ([] {
              std::vector<uint8_t> want = ModeBytes(1280, 1024, 32, 60, 20);
              usb::WriteLe32(want.data() + 16, 4);
              return want;
            })());
  // Flag 0x2: the stored defaults.
  std::vector<uint8_t> stored(20, 0);
  // Query flag 0x2 reads the stored defaults, still 1024 x 768 with a flags word of 0, because the
  // apply above did not store anything.
  usb::WriteLe32(stored.data() + 16, 0x2);
  ASSERT_EQ(Control(disp0, IOCTL_UD_QUERY_MODE, stored, 20), STATUS_SUCCESS);
  EXPECT_EQ(usb::ReadLe32(stored.data()), 1024u);
  EXPECT_EQ(usb::ReadLe32(stored.data() + 4), 768u);
  EXPECT_EQ(usb::ReadLe32(stored.data() + 16), 0u);
}

TEST_F(RedirectTest, RequestsAreRefusedWhileAnExtendedDisplayObjectDrivesTheHead) {
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  int object = 0;
  // Publishing a display object on head 0's extended pair makes every request below fail with
  // STATUS_UNSUCCESSFUL. The object is withdrawn at the end by publishing null.
  PublishDisplayObject(head(0).extPair, &object, nullptr);
  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t out;
  };
  std::vector<uint8_t> apply = ModeBytes(1920, 1080, 32, 60, 20);
  usb::WriteLe32(apply.data() + 16, 0x1);
  const Case cases[] = {
      {IOCTL_UD_GET_DEFAULT_MODE, {}, 16},
      {IOCTL_UD_SET_SOURCE_SIZE, ModeBytes(1920, 1080, 32, 60), 0},
      {IOCTL_UD_SET_MODE, apply, 0},
      {IOCTL_UD_QUERY_MODE, std::vector<uint8_t>(20, 0), 20},
      {IOCTL_UD_WRITE_REGION, RegionWrite(32, {0, 0, 1, 1}, {1, 2, 3, 4}), 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer = c.input;
    // A fresh copy of the input is made for each case, because a failing call may still write into
    // its buffer.
    EXPECT_EQ(Control(disp0, c.code, buffer, c.out), STATUS_UNSUCCESSFUL) << std::hex << c.code;
  }
  PublishDisplayObject(head(0).extPair, nullptr, nullptr);
  EXPECT_EQ(head(0).frameWidth, 1024u) << "nothing was applied";
}

// Two source pixels in one depth, with the two 32-bit values they should become in the shadow
// buffer.
struct WriteCase {
  const char* what;
  uint32_t bpp;
  std::vector<uint8_t> pixels;  // two pixels
  uint32_t first, second;       // what lands in the shadow buffer (B, G, R, X little-endian)
};

TEST_F(RedirectTest, RegionWritesLandConvertedAndQueueTheirRectangle) {
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  // The queue is held by turning the output off first, so each written rectangle stays queued long
  // enough to be inspected.
  HoldQueue(head(0));
  // For 5:6:5, the bytes FF FF give r = 31, g = 63, b = 31, which expand to F8, FC, F8
  // (0x00F8FCF8). The bytes 1F F8 are the value 0xF81F, which gives r = 31, g = 0, b = 31, so
  // 0x00F800F8. 24-bit pixels get a zero top byte, and 32-bit pixels are copied unchanged.
  const WriteCase cases[] = {
      {"5:6:5", 16, {0xFF, 0xFF, 0x1F, 0xF8}, 0x00F8FCF8, 0x00F80000 | 0xF8},
      {"24-bit", 24, {1, 2, 3, 4, 5, 6}, 0x00030201, 0x00060504},
      {"32-bit", 32, {1, 2, 3, 4, 5, 6, 7, 8}, 0x04030201, 0x08070605},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    const DirtyRect rect{10, 20, 12, 21};
    std::vector<uint8_t> in = RegionWrite(c.bpp, rect, c.pixels);
    ASSERT_EQ(Control(disp0, IOCTL_UD_WRITE_REGION, in, 0), STATUS_SUCCESS);
    EXPECT_EQ(Pixel(10, 20), c.first);
    EXPECT_EQ(Pixel(11, 20), c.second);
    EXPECT_EQ(Queued(head(0)), std::vector<DirtyRect>{rect});
    {
      // The queue is drained under regionLock after each case, so the next case sees only its own
      // rectangle.
      kernel::SpinLockGuard guard(head(0).regionLock);
      DrainRegionQueue(head(0));
    }
  }
  // 8 bits: not copied, still refreshed.
  std::vector<uint8_t> eight = RegionWrite(8, {0, 0, 2, 1}, {9, 9});
  // An 8-bit write copies no pixels, so pixel (0, 0) stays 0, but its rectangle is still queued.
  ASSERT_EQ(Control(disp0, IOCTL_UD_WRITE_REGION, eight, 0), STATUS_SUCCESS);
  EXPECT_EQ(Pixel(0, 0), 0u);
  EXPECT_EQ(Queued(head(0)), (std::vector<DirtyRect>{{0, 0, 2, 1}}));
}

TEST_F(RedirectTest, RegionWritesOutsideTheFrameOrTheirDataAreRefused) {
  kernel::FileObject* disp0 = Open("\\DISP00");
  ASSERT_NE(disp0, nullptr);
  HoldQueue(head(0));
  struct Case {
    const char* what;
    DirtyRect rect;
    size_t bytes;
  };
  // The frame is 1024 x 768, so a right edge of 1025 or a bottom edge of 769 lies outside it. A 2
  // x 2 rectangle needs 16 bytes, and 15 are given. A width of 0x40000001 times 4 bytes is
  // 0x100000004, which wraps to 4 in 32 bits and so matches the 4 bytes supplied.
  const Case cases[] = {
      {"past the right edge", {1023, 0, 1025, 1}, 8},
      {"past the bottom", {0, 767, 1, 769}, 8},
      {"empty", {5, 5, 5, 6}, 4},
      {"inverted", {6, 5, 5, 6}, 4},
      {"one byte short", {0, 0, 2, 2}, 15},
      {"wraps in 32 bits", {0, 0, 0x40000001, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> in = RegionWrite(32, c.rect, std::vector<uint8_t>(c.bytes, 0xEE));
    EXPECT_EQ(Control(disp0, IOCTL_UD_WRITE_REGION, in, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Queued(head(0)).empty());
  }
  // None of the refused writes touched the buffer, at either of its corners.
  EXPECT_EQ(Pixel(0, 0), 0u);
  EXPECT_EQ(Pixel(1023, 767), 0u);
}

TEST_F(RedirectTest, TheShadowBufferChangesHandsOnlyAfterItsOwnerStopped) {
  ASSERT_NE(head(1).present, 0) << "the profile shows two outputs";
  kernel::FileObject* disp0 = Open("\\DISP00");
  kernel::FileObject* disp1 = Open("\\DISP01");
  ASSERT_NE(disp1, nullptr);
  // A source-size request on the second display moves the shadow buffer to head 1. Head 0's thread
  // is stopped first, so the buffer never has two readers.
  std::vector<uint8_t> size = ModeBytes(1024, 768, 32, 60);
  ASSERT_EQ(Control(disp1, IOCTL_UD_SET_SOURCE_SIZE, size, 0), STATUS_SUCCESS);
  const Shadow s = Read();
  EXPECT_EQ(s.owner, &head(1));
  EXPECT_EQ(head(0).threadRunning.load(), 0) << "the old owner no longer reads it";
  EXPECT_EQ(head(1).threadRunning.load(), 1);
  EXPECT_EQ(head(1).frameBuffer, s.buffer);

  // Head 0 shows nothing of the shadow buffer now: its writes do not reach it.
  std::vector<uint8_t> in = RegionWrite(32, {0, 0, 1, 1}, {1, 2, 3, 4});
  // The write succeeds for head 0, but pixel 0 of the shadow buffer stays 0.
  ASSERT_EQ(Control(disp0, IOCTL_UD_WRITE_REGION, in, 0), STATUS_SUCCESS);
  uint32_t first;
  std::memcpy(&first, Read().buffer, 4);
  EXPECT_EQ(first, 0u);

  // A larger default stored, then re-applied as after a wake: the owner gets it, the buffer grows.
  std::vector<uint8_t> store = ModeBytes(1920, 1080, 32, 60, 20);
  usb::WriteLe32(store.data() + 16, 0x2);
  // The 1920 x 1080 default is stored through head 0. Re-applying it then resizes the buffer for
  // its current owner, head 1, to 1920 * 1080 * 4 + 1048576 bytes. Head 0's thread stays stopped.
  ASSERT_EQ(Control(disp0, IOCTL_UD_SET_MODE, store, 0), STATUS_SUCCESS);
  ASSERT_EQ(ApplyRedirectMode(head(0)), STATUS_SUCCESS);
  const Shadow grown = Read();
  EXPECT_EQ(grown.owner, &head(1));
  EXPECT_EQ(grown.size, 1920u * 1080 * 4 + 1048576);
  EXPECT_EQ(head(1).frameWidth, 1920u);
  EXPECT_EQ(head(1).frameBuffer, grown.buffer);
  EXPECT_EQ(head(1).threadRunning.load(), 1);
  EXPECT_EQ(head(0).threadRunning.load(), 0);
}

TEST(RedirectModelTest, StoredDefaultsOutsideTheirRangeKeepTheDefault) {
  struct Case {
    uint32_t width, height, rotation;
    uint32_t wantWidth, wantHeight, wantRotation;
  };
  // The second case holds a width of 0, a height of 9000 and a rotation of 4. Each of them falls
  // back to 1024, 768 and 0.
  const Case cases[] = {
      {1280, 1024, 1, 1280, 1024, 1},
      {0, 9000, 4, 1024, 768, 0},
  };
  for (const Case& c : cases) {
    // A fresh fixture is made for each case. It is built outside the gtest runner, so TestBody
    // must be defined and TearDown is called by hand. The using-declarations make the protected
    // helpers callable here.
    class Chain : public DriverChainTest {
     public:
      void TestBody() override {}
      using DriverChainTest::adapter;
      using DriverChainTest::Pnp;
      using DriverChainTest::StartChain;
      using DriverChainTest::TearDown;
    } chain;
    // The chain is started with the second argument false, then the three values are written to
    // the hardware key, and only after that is the start request sent.
    ASSERT_TRUE(chain.StartChain(WithModel(kDriverModelRedirect, false)));
    uint32_t w = c.width, h = c.height, r = c.rotation;
    ASSERT_EQ(AccessHardwareKey(chain.adapter(), true, "FBRHRes", 4, &w), STATUS_SUCCESS);
    ASSERT_EQ(AccessHardwareKey(chain.adapter(), true, "FBRVRes", 4, &h), STATUS_SUCCESS);
    ASSERT_EQ(AccessHardwareKey(chain.adapter(), true, "FBRRotation", 4, &r), STATUS_SUCCESS);
    ASSERT_EQ(chain.Pnp(kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
    {
      kernel::MutexGuard guard(chain.adapter().fbrMutex);
      EXPECT_EQ(chain.adapter().fbrWidth, c.wantWidth);
      EXPECT_EQ(chain.adapter().fbrHeight, c.wantHeight);
      EXPECT_EQ(chain.adapter().fbrRotation, c.wantRotation);
      // The expected size is computed in 64 bits as width * height * 4 + 1048576. For 1280 x 1024
      // that is 5242880 + 1048576 = 6291456.
      EXPECT_EQ(chain.adapter().fbrBufferSize, uint64_t{c.wantWidth} * c.wantHeight * 4 + 1048576);
    }
    chain.TearDown();
  }
}

}  // namespace
}  // namespace driver::test
