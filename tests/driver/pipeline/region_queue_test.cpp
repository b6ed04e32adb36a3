// Region queue: clipping, merging of touching rectangles, the 63-entry limit, oldest-first
// taking, the whole-frame post, and that damage is never lost, even to a failed allocation.
#include "driver/pipeline/region_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "driver/core/io_reference.h"
#include "kernel/machine.h"
#include "tests/driver/adapter_fixture.h"

namespace driver {

namespace {

using Slots = std::vector<std::optional<DirtyRect>>;

// The slots from the oldest to the newest, null slots as nullopt.
Slots QueuedSlots(HeadContext& head) {
  // Walks the ring from regionRead up to regionWrite, wrapping at kRegionSlots, under the region
  // lock. Slots emptied by a merge come out as nullopt, so tests can see where merges left gaps.
  Slots slots;
  kernel::SpinLockGuard guard(head.regionLock);
  for (uint32_t slot = head.regionRead; slot != head.regionWrite; slot = (slot + 1) % kRegionSlots) {
    if (head.regionQueue[slot] != nullptr) {
      slots.emplace_back(*head.regionQueue[slot]);
    } else {
      slots.emplace_back(std::nullopt);
    }
  }
  return slots;
}

// Takes everything, oldest first, as the update thread would.
std::vector<DirtyRect> TakeAll(HeadContext& head) {
  // Holds the region lock across the whole drain. Each entry is copied and then freed, and the
  // loop stops at the first null from TakeRegion, which passes over null slots on the way.
  std::vector<DirtyRect> taken;
  kernel::SpinLockGuard guard(head.regionLock);
  while (DirtyRect* entry = TakeRegion(head)) {
    taken.push_back(*entry);
    FreeRegionEntry(entry);
  }
  return taken;
}

class RegionQueueTest : public test::AdapterTest {
 protected:
  // A 1920 x 1080 mode bounds the clipping. threadRunning is set because posts are ignored without
  // it.
  RegionQueueTest() {
    test::TestAdapter::SetMode(head0, 1920, 1080);
    head0.threadRunning = 1;
  }
};

TEST_F(RegionQueueTest, PostsAreClippedAndMerged) {
  struct Case {
    const char* name;
    std::vector<DirtyRect> posts;
    Slots expected;
  };
  const Case cases[] = {
      {"shared edge merges", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {DirtyRect{0, 0, 20, 10}}},
      {"shared corner merges", {{0, 0, 10, 10}, {10, 10, 20, 20}}, {DirtyRect{0, 0, 20, 20}}},
      {"one pixel apart stays apart", {{0, 0, 10, 10}, {11, 0, 20, 10}}, {DirtyRect{0, 0, 10, 10}, DirtyRect{11, 0, 20, 10}}},
      {"contained rectangle is absorbed", {{0, 0, 100, 100}, {10, 10, 20, 20}}, {DirtyRect{0, 0, 100, 100}}},
      {"bridge unites newest and older, leaving a null slot",
       {{0, 0, 10, 10}, {100, 100, 110, 110}, {5, 5, 105, 105}},
       {std::nullopt, DirtyRect{0, 0, 110, 110}}},
      {"newest touching entry absorbs",
       {{0, 0, 10, 10}, {100, 0, 110, 10}, {105, 0, 120, 10}},
       {DirtyRect{0, 0, 10, 10}, DirtyRect{100, 0, 120, 10}}},
      {"negative and oversized clip to the frame", {{-5, -5, 3000, 3000}}, {DirtyRect{0, 0, 1920, 1080}}},
      {"right and bottom edges kept", {{1900, 1070, 1920, 1080}}, {DirtyRect{1900, 1070, 1920, 1080}}},
      {"overhanging the corner is cut", {{1910, 1075, 2000, 1200}}, {DirtyRect{1910, 1075, 1920, 1080}}},
      {"outside the frame is dropped", {{2000, 0, 2100, 10}, {0, 1080, 10, 1200}}, {}},
      {"entirely negative is dropped", {{-10, -10, -1, -1}}, {}},
      {"all-zero is ignored", {{0, 0, 0, 0}}, {}},
      {"inverted is dropped", {{10, 10, 5, 5}, {0, 10, 10, 10}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The event is reset per case, so its state reflects only this case's posts.
    head0.regionEvent.Reset();
    for (const DirtyRect& rect : c.posts) PostRegion(head0, rect);
    EXPECT_EQ(QueuedSlots(head0), c.expected);
    // The event is signalled exactly when something was queued; dropped posts leave it clear.
    EXPECT_EQ(head0.regionEvent.ReadState(), !c.expected.empty()) << "the event follows every queued post";
    const uint64_t live = std::count_if(c.expected.begin(), c.expected.end(), [](auto& s) { return s.has_value(); });
    // The kTagRegionEntry blocks still allocated must equal the non-null slots, so every entry
    // absorbed by a merge must have been freed.
    EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagRegionEntry), live) << "merged entries are freed";
    TakeAll(head0);
    // The adapter's IO reference count is back to 1 after every post.
    EXPECT_EQ(IoReferenceCount(adapter), 1) << "each post gives its reference back";
  }
}

TEST_F(RegionQueueTest, SixtyFourthRectangleIsUnitedWithTheNewest) {
  // 63 rectangles far enough apart not to touch fill the ring.
  for (int32_t i = 0; i < 63; ++i) PostRegion(head0, {i * 30, 0, i * 30 + 10, 10});
  ASSERT_EQ(QueuedSlots(head0).size(), 63u);
  // This rectangle touches none of the 63, but with the ring full it is united with the newest:
  // {1860, 0, 1870, 10} and {0, 500, 10, 510} give {0, 0, 1870, 510}.
  PostRegion(head0, {0, 500, 10, 510});
  const Slots slots = QueuedSlots(head0);
  ASSERT_EQ(slots.size(), 63u) << "the ring holds at most 63";
  // Older entries stay as they were, even where the grown newest now covers them.
  EXPECT_EQ(slots[61], (DirtyRect{61 * 30, 0, 61 * 30 + 10, 10}));
  EXPECT_EQ(slots[62], (DirtyRect{0, 0, 62 * 30 + 10, 510})) << "the damage grows the newest entry";
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagRegionEntry), 63u);
  TakeAll(head0);
}

TEST_F(RegionQueueTest, TakesOldestFirstAcrossTheWrapAndSkipsNullSlots) {
  // Rectangles 10 wide at a 40-pixel step leave 30-pixel gaps, so none of the 40 merge.
  for (int32_t i = 0; i < 40; ++i) PostRegion(head0, {i * 40, 0, i * 40 + 10, 10});
  {
    kernel::SpinLockGuard guard(head0.regionLock);
    // Taking the 30 oldest leaves 10, in slots 30 to 39, and moves the read position forward so
    // the next posts can wrap.
    for (int i = 0; i < 30; ++i) FreeRegionEntry(TakeRegion(head0));
  }
  // These wrap past slot 63; the last one bridges two of them and leaves a null slot behind.
  for (int32_t i = 0; i < 30; ++i) PostRegion(head0, {i * 40, 100, i * 40 + 10, 110});
  // Spans rectangles 28 and 29 of the second row; the newest, 29, absorbs both, and slot 28 is
  // left null.
  PostRegion(head0, {28 * 40, 100, 29 * 40 + 10, 110});
  const std::vector<DirtyRect> taken = TakeAll(head0);
  // The 10 first-row survivors, the 28 untouched second-row rectangles and the union; the null
  // slot yields nothing.
  ASSERT_EQ(taken.size(), 10u + 29u);
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(taken[i], (DirtyRect{(30 + i) * 40, 0, (30 + i) * 40 + 10, 10}));
  for (int32_t i = 0; i < 28; ++i) EXPECT_EQ(taken[10 + i], (DirtyRect{i * 40, 100, i * 40 + 10, 110}));
  EXPECT_EQ(taken.back(), (DirtyRect{28 * 40, 100, 29 * 40 + 10, 110}));
  kernel::SpinLockGuard guard(head0.regionLock);
  EXPECT_TRUE(RegionQueueEmpty(head0));
  EXPECT_EQ(TakeRegion(head0), nullptr);
}

TEST_F(RegionQueueTest, PostsAreIgnoredWithoutRunningThreadsOrStartedDevice) {
  // With threadRunning clear, a post is dropped and the event stays clear.
  head0.threadRunning = 0;
  PostRegion(head0, {0, 0, 10, 10});
  EXPECT_TRUE(QueuedSlots(head0).empty());
  EXPECT_FALSE(head0.regionEvent.ReadState());

  head0.threadRunning = 1;
  // A stop pending on the adapter also drops the post, and the IO reference it took is given back.
  SetPnpState(adapter, PnpState::StopPending);
  PostRegion(head0, {0, 0, 10, 10});
  EXPECT_TRUE(QueuedSlots(head0).empty());
  EXPECT_EQ(IoReferenceCount(adapter), 1);

  HeadContext never;  // a head that was never created belongs to no adapter
  PostRegion(never, {0, 0, 10, 10});
  // No entry was allocated for the head that has no adapter.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagRegionEntry), 0u);
}

TEST_F(RegionQueueTest, FailedEntryAllocationAsksForAWholeFrame) {
  PostRegion(head0, {0, 0, 10, 10});
  head0.regionEvent.Reset();
  // Makes the second post's entry allocation fail; the first entry stays queued.
  kernel::verifier::FailAllocationsWithTag(kTagRegionEntry);
  PostRegion(head0, {500, 500, 510, 510});
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(QueuedSlots(head0), (Slots{DirtyRect{0, 0, 10, 10}}));
  // The event is still signalled, so the update thread wakes for the full refresh.
  EXPECT_TRUE(head0.regionEvent.ReadState());
  kernel::SpinLockGuard guard(head0.regionLock);
  EXPECT_EQ(head0.fullRefreshRequested, 1) << "the lost rectangle must come back as a whole frame";
  // Empties the queue under the lock, so the test leaves no entries allocated.
  DrainRegionQueue(head0);
}

TEST_F(RegionQueueTest, WholeFrameReplacesTheQueue) {
  PostRegion(head0, {0, 0, 10, 10});
  PostRegion(head0, {100, 100, 110, 110});
  head0.regionEvent.Reset();
  // A whole-frame post frees the queued entries and leaves a single frame-sized one, as the block
  // count of 1 shows.
  EXPECT_TRUE(PostWholeFrame(head0));
  EXPECT_EQ(QueuedSlots(head0), (Slots{DirtyRect{0, 0, 1920, 1080}}));
  EXPECT_TRUE(head0.regionEvent.ReadState());
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagRegionEntry), 1u);
  TakeAll(head0);

  PostRegion(head0, {0, 0, 10, 10});
  // When the whole-frame entry cannot be allocated, the queue is still emptied and PostWholeFrame
  // still returns true. The request becomes a full refresh instead.
  kernel::verifier::FailAllocationsWithTag(kTagRegionEntry);
  EXPECT_TRUE(PostWholeFrame(head0));
  kernel::verifier::ClearAllocationFaults();
  EXPECT_TRUE(QueuedSlots(head0).empty());
  kernel::SpinLockGuard guard(head0.regionLock);
  EXPECT_EQ(head0.fullRefreshRequested, 1) << "without an entry the whole frame comes as a full refresh";
}

TEST_F(RegionQueueTest, FramesAreCountedOnlyWhenBothSwitchesAreOn) {
  struct Case {
    uint8_t fpsMode, fpsCounting;
    uint64_t counted;
  };
  // Counting needs both adapter.fpsMode and head.fpsCounting. With both on, the first post and the
  // merged one each count, giving 2, while the post outside the frame does not count.
  for (const Case c : {Case{1, 1, 2}, Case{0, 1, 0}, Case{1, 0, 0}}) {
    adapter.fpsMode = c.fpsMode;
    head0.fpsCounting = c.fpsCounting;
    head0.frameCount = 0;
    PostRegion(head0, {0, 0, 10, 10});
    PostRegion(head0, {5, 5, 20, 20});        // merged, still a queued rectangle
    PostRegion(head0, {3000, 0, 3010, 10});  // dropped: outside the frame
    EXPECT_EQ(head0.frameCount, c.counted);
    TakeAll(head0);
  }
}

TEST_F(RegionQueueTest, ConcurrentPostersLoseNoDamage) {
  // Two posters mark 10 x 10 cells of a grid while the update thread's part takes rectangles;
  // every cell posted must lie in some rectangle taken.
  constexpr int kCells = 96;  // 16 x 6 cells over the frame
  // Only the main thread touches taken, so it needs no lock.
  std::vector<DirtyRect> taken;
  std::atomic<int> postersDone{0};
  std::thread posters[2];
  for (int p = 0; p < 2; ++p) {
    // Poster p posts the 48 cells of its parity for 20 rounds. The grid step of 100 keeps the
    // 10-pixel cells from touching each other.
    posters[p] = std::thread([&, p] {
      for (int round = 0; round < 20; ++round) {
        for (int cell = p; cell < kCells; cell += 2) {
          const int32_t x = (cell % 16) * 100, y = (cell / 16) * 100;
          PostRegion(head0, {x, y, x + 10, y + 10});
        }
      }
      ++postersDone;
    });
  }
  // Meanwhile the main thread drains as the update thread would. The drain after the join picks up
  // whatever the posters queued after the last pass.
  while (postersDone < 2) {
    std::vector<DirtyRect> batch = TakeAll(head0);
    taken.insert(taken.end(), batch.begin(), batch.end());
  }
  for (std::thread& poster : posters) poster.join();
  std::vector<DirtyRect> rest = TakeAll(head0);
  taken.insert(taken.end(), rest.begin(), rest.end());
  for (int cell = 0; cell < kCells; ++cell) {
    const int32_t x = (cell % 16) * 100, y = (cell / 16) * 100;
    bool covered = false;
    // A cell counts as covered when some taken rectangle, merged or not, contains its whole 10 x
    // 10 square.
    for (const DirtyRect& r : taken) covered |= r.left <= x && r.top <= y && r.right >= x + 10 && r.bottom >= y + 10;
    EXPECT_TRUE(covered) << "cell " << cell;
  }
  // Every post gave back its IO reference, even under contention.
  EXPECT_EQ(IoReferenceCount(adapter), 1);
}

}  // namespace
}  // namespace driver
