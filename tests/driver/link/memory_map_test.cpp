// Tests of the device memory map: the layout for several memory sizes, transport modes and
// output sets, the surface slots, ring blocks with wrap-around, the in-flight queue and its
// retiring, and, against the virtual adapter, acknowledgements that free a full ring or never
// come and lead to a reset.
#include "driver/link/memory_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <vector>

#include "driver/link/status_reader.h"
#include "kernel/sync.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/link/reader_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

// Short name for kMebibyte, so that the expected addresses below read as memory sizes.
constexpr uint32_t MiB = kMebibyte;

// Start and end compared as one value, so a failed layout check prints both addresses together.
struct Range {
  uint32_t start;
  uint32_t end;
  friend bool operator==(const Range&, const Range&) = default;
};
// Prints both addresses in hex, then restores decimal so the next values gtest prints are not
// affected.
std::ostream& operator<<(std::ostream& out, const Range& r) {
  return out << "[0x" << std::hex << r.start << ", 0x" << r.end << "]" << std::dec;
}

// ---- Layout -------------------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  uint32_t mebibytes;
  // Copied into adapter.transferMode. The cases use 0 and 2, and with 2 the ring sits at the very
  // top of memory.
  int8_t transport;
  bool present0, present1;
  uint32_t widest0;  // output 0's widest mode
  uint32_t outputs;
  // Expected ringStart and ringEnd. In the transport-2 cases both equal the memory size.
  Range ring;
  Range set0, set1;
};

TEST_F(AdapterTest, LayoutFollowsMemorySizeTransportAndOutputs) {
  // Half of the space below a 118 MiB ring, less its top 1024 bytes: (123,731,968 - 1024) / 2 =
  // 61,865,472. Set 0 ends 1024 below this, and set 1 starts here after rounding up to 32 (already
  // a multiple).
  const uint32_t halfOf118 = (118 * MiB - 1024) / 2;
  // For the 20 MiB case: (10,485,760 - 1024) / 2 = 5,242,368.
  const uint32_t halfOf10 = (10 * MiB - 1024) / 2;
  const LayoutCase cases[] = {
      {"64 MiB, JPEG, one output", 64, 0, true, false, 1920, 1, {54 * MiB, 64 * MiB - 2048},
       {0, 54 * MiB - 1024}, {0, 54 * MiB - 1024}},
      {"128 MiB, two outputs below 2560", 128, 0, true, true, 1920, 2, {118 * MiB, 128 * MiB - 2048},
       {0, halfOf118 - 1024}, {(halfOf118 + 31) & ~31u, 118 * MiB - 1024}},
      {"128 MiB, two outputs, output 0 at 2560", 128, 0, true, true, 2560, 2, {120 * MiB, 128 * MiB - 2048},
       {0, 0x2500000}, {0x2500400, 120 * MiB - 1024}},
      {"128 MiB raw, wide: no ring to move", 128, 2, true, true, 3840, 2, {128 * MiB, 128 * MiB},
       {0, 0x2500000}, {0x2500400, 128 * MiB - 1024}},
      {"20 MiB raw, output 1 only", 20, 2, false, true, 1920, 1, {20 * MiB, 20 * MiB},
       {0, 20 * MiB - 1024}, {0, 20 * MiB - 1024}},
      // The fixed wide split would put output 1 past the end of 20 MiB: halves instead, and the
      // ring stays where step 1 put it.
      {"20 MiB, wide output 0", 20, 0, true, true, 3840, 2, {10 * MiB, 20 * MiB - 2048},
       {0, halfOf10 - 1024}, {(halfOf10 + 31) & ~31u, 10 * MiB - 1024}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same adapter serves every case, so each case sets every input the layout reads before
    // building the map again.
    adapter.transferMode = c.transport;
    head0.present = c.present0;
    head1.present = c.present1;
    head0.maxWidth = c.widest0;
    ASSERT_EQ(SetUpStandardMemoryMap(adapter, c.mebibytes), STATUS_SUCCESS);
    // Set up first and split second: the split works on the map that SetUpStandardMemoryMap has
    // just built.
    SplitSurfaceArea(adapter);
    const DeviceMemoryMap& map = adapter.deviceMemory;
    EXPECT_EQ(adapter.deviceMemorySize, c.mebibytes * MiB);
    EXPECT_EQ(map.outputs, c.outputs);
    EXPECT_EQ((Range{map.ringStart, map.ringEnd}), c.ring);
    // A fresh map hands out its first ring block at the ring's start.
    EXPECT_EQ(map.nextFree, map.ringStart);
    // In every case this equals c.ring.end, so a new map records its last block as lying at the
    // ring's end.
    EXPECT_EQ(map.lastBlockStart, c.mebibytes * MiB - (c.transport == 2 ? 0 : 2048));
    // In one-output cases the table gives set 1 the same range as set 0, so this is the end of the
    // only set.
    EXPECT_EQ(map.surfaceAreaEnd, c.set1.end);
    // For example, in the 64 MiB case the surfaces end at 54 MiB - 1024, just under a ring
    // starting at 54 MiB.
    EXPECT_LT(map.surfaceAreaEnd, map.ringStart) << "surfaces end before the ring";
    const Range sets[] = {c.set0, c.set1};
    for (int i = 0; i < 2; ++i) {
      const SurfaceSet& set = map.sets[i];
      EXPECT_EQ((Range{set.start, set.end}), sets[i]) << "set " << i;
      // Three slots a rounded third apart, all inside the set, none current but the first.
      const uint32_t third = ((set.end - set.start) / 3 + 31) & ~31u;
      EXPECT_EQ(set.slots[0].address, set.start);
      EXPECT_EQ(set.slots[1].address, set.start + third);
      EXPECT_EQ(set.slots[2].address, set.start + 2 * third);
      EXPECT_LT(set.slots[2].address, set.end);
      EXPECT_EQ(set.currentSlot, 0);
    }
    // Only with two outputs, because the one-output cases give both sets the same range on
    // purpose.
    if (c.outputs == 2) {
      EXPECT_LT(map.sets[0].end, map.sets[1].start) << "the two outputs' surfaces must not overlap";
    }
  }
}

// What the device writes for a whole frame of the largest mode in the layout this adapter uses
// most: 4:2:0 (JPEG or raw) at 1.5 bytes a pixel, raw 24-bit at 3, each after the 48 descriptor
// bytes a raw frame keeps in its slot. Written out here, apart from the driver's own sums.
uint64_t Surface420(uint32_t w, uint32_t h) { return 48 + uint64_t(w) * h * 3 / 2; }
// Each width is rounded up to 32 pixels, at 96 bytes per 32 pixels. For 4096x2160: 128 * 96 * 2160
// + 48 = 26,542,128. The 64-bit product keeps 4K sizes from wrapping.
uint64_t Surface24(uint32_t w, uint32_t h) { return 48 + uint64_t((w + 31) / 32 * 96) * h; }

struct SlotSizeCase {
  const char* name;
  uint32_t mebibytes;
  int8_t transport;
  uint32_t w0, h0, w1, h1;  // largest modes; 0 x 0: output absent
  bool usualSplit;          // the split above is kept
  bool holds0, holds1;      // each output's largest mode can be offered
};

TEST_F(AdapterTest, SlotsHoldEachOutputsLargestModeOrTheModeIsNotOffered) {
  const SlotSizeCase cases[] = {
      {"two 2560x1440 fit the wide split", 128, 0, 2560, 1440, 2560, 1440, true, true, true},
      {"two 4K in JPEG outgrow the wide split", 128, 0, 4096, 2160, 4096, 2160, false, true, true},
      {"1080p beside 4K raw, halves too small for the 4K", 128, 2, 1920, 1080, 4096, 2160, false, true, true},
      {"two 4K raw 24-bit need more than 128 MiB", 128, 2, 4096, 2160, 4096, 2160, false, false, false},
      {"two 4K raw 24-bit in 255 MiB", 255, 2, 4096, 2160, 4096, 2160, false, true, true},
      {"one 4K raw output takes the whole area", 128, 2, 4096, 2160, 0, 0, true, true, true},
      {"two 1080p on the smallest memory", 20, 0, 1920, 1080, 1920, 1080, false, false, false},
      {"two 1024x768 on the smallest memory", 20, 0, 1024, 768, 1024, 768, true, true, true},
  };
  for (const SlotSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.transferMode = c.transport;
    adapter.sampling = 3;
    const uint32_t widths[2] = {c.w0, c.w1};
    const uint32_t heights[2] = {c.h0, c.h1};
    HeadContext* heads[2] = {&head0, &head1};
    for (int i = 0; i < 2; ++i) {
      // A width of 0 marks the output absent, as the case table's comment says.
      heads[i]->present = widths[i] != 0;
      heads[i]->maxWidth = widths[i];
      heads[i]->maxHeight = heights[i];
    }
    // The usual split, as the largest modes alone would not change it.
    ASSERT_EQ(SetUpStandardMemoryMap(adapter, c.mebibytes), STATUS_SUCCESS);
    // Heights are cleared and widths are kept. The split made now is the reference that usualSplit
    // compares against.
    for (HeadContext* head : heads) head->maxHeight = 0;
    SplitSurfaceArea(adapter);
    // Copied by value, because the second setup below overwrites adapter.deviceMemory.
    const SurfaceSet usualSets[2] = {adapter.deviceMemory.sets[0], adapter.deviceMemory.sets[1]};
    const uint32_t usualRing = adapter.deviceMemory.ringStart;
    // Heights are restored before the real run, so only the largest modes tell the two splits
    // apart.
    for (int i = 0; i < 2; ++i) heads[i]->maxHeight = heights[i];

    // The map is set up again so that this split starts from a fresh map, not from the reference
    // split's result.
    ASSERT_EQ(SetUpStandardMemoryMap(adapter, c.mebibytes), STATUS_SUCCESS);
    SplitSurfaceArea(adapter);
    const DeviceMemoryMap& map = adapter.deviceMemory;
    for (int i = 0; i < 2; ++i) {
      if (c.usualSplit) {
        // Checked only where the case expects the largest modes to leave the split alone.
        // Otherwise the sets may move, but they must still end within the surface area.
        EXPECT_EQ((Range{map.sets[i].start, map.sets[i].end}), (Range{usualSets[i].start, usualSets[i].end}));
      }
      EXPECT_LE(map.sets[i].end, map.surfaceAreaEnd);
    }
    // Moving sets never moves the ring: only the surface area is divided again.
    EXPECT_EQ(map.ringStart, usualRing) << "the ring stays where the usual split puts it";
    if (map.outputs == 2) {
      EXPECT_LT(map.sets[0].end, map.sets[1].start) << "the outputs' surfaces do not overlap";
    }

    const bool holds[2] = {c.holds0, c.holds1};
    for (uint32_t i = 0; i < 2; ++i) {
      if (widths[i] == 0) continue;
      SCOPED_TRACE(i);
      // Whether a mode is offered follows from the slots. For example, halves of 20 MiB give
      // third-slots of 1,747,136 bytes. That holds 1024x768 (1,179,696) but not 1920x1080
      // (3,110,448).
      EXPECT_EQ(SurfaceSlotsHold(adapter, i, widths[i], heights[i]), holds[i]);
      // Transport 2 is sized as raw 24-bit, and every other transport as 4:2:0.
      const uint64_t frame = c.transport == 2 ? Surface24(widths[i], heights[i]) : Surface420(widths[i], heights[i]);
      // A refused mode needs no capacity check. Its slots may well be smaller than the frame.
      if (!holds[i]) continue;
      // Every slot, not only slot 0, must fit a whole frame, since ChooseSlot may hand out any of
      // the three.
      for (uint32_t slot = 0; slot < 3; ++slot) EXPECT_GE(SlotCapacity(adapter, i, slot), frame) << "slot " << slot;
    }
  }
}

TEST_F(AdapterTest, MemoryBelowTwentyMiBIsRefusedAndLeavesTheMapAlone) {
  ASSERT_EQ(SetUpStandardMemoryMap(adapter, 64), STATUS_SUCCESS);
  // Both refusals come after a good 64 MiB setup, so the following lines can show that nothing was
  // overwritten.
  EXPECT_EQ(SetUpStandardMemoryMap(adapter, 19), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SetUpStandardMemoryMap(adapter, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(adapter.deviceMemorySize, 64 * MiB);
  // The 54 MiB ring of the 64 MiB layout is still in place.
  EXPECT_EQ(adapter.deviceMemory.ringStart, 54 * MiB);
  // 20 MiB is the lowest size accepted.
  EXPECT_EQ(SetUpStandardMemoryMap(adapter, 20), STATUS_SUCCESS);
}

TEST_F(AdapterTest, SecondKindDeviceGetsTheFixedOneOutputMap) {
  // Setting the second bulk OUT endpoint selects the fixed map that the next call builds.
  adapter.secondOutPipePresent = 1;
  SetUpSecondKindMemoryMap(adapter);
  const DeviceMemoryMap& map = adapter.deviceMemory;
  // 0x6400000 is 100 MiB, whatever size the adapter reported before.
  EXPECT_EQ(adapter.deviceMemorySize, 0x6400000u);
  EXPECT_EQ(map.outputs, 1u);
  // The surface area ends 1024 bytes below the ring start 0x3000000, the same gap the standard
  // layout leaves.
  EXPECT_EQ((Range{map.surfaceAreaStart, map.surfaceAreaEnd}), (Range{0, 0x2FFFC00}));
  EXPECT_EQ((Range{map.ringStart, map.ringEnd}), (Range{0x3000000, 0x6400000 - 2048}));
  EXPECT_EQ(map.nextFree, 0x3000000u);
  EXPECT_EQ(map.lastBlockStart, map.ringEnd);
  EXPECT_EQ((Range{map.sets[0].start, map.sets[0].end}), (Range{0, 0x2FFFC00}));
  // With one output, set 1 is left empty at {0, 0}.
  EXPECT_EQ((Range{map.sets[1].start, map.sets[1].end}), (Range{0, 0}));
}

TEST(SurfaceSet, SlotsLieAThirdApartRoundedUpTo32) {
  SurfaceSet set;
  set.start = 0;
  set.end = 3'000'000;
  // Stale occupancy and a stale current slot are set first, to show that initialization clears
  // both.
  set.slots[1].occupied = 1;
  set.currentSlot = 2;
  InitializeSurfaceSet(set);
  EXPECT_EQ(set.slots[0].address, 0u);
  // 3,000,000 / 3 = 1,000,000 is already a multiple of 32, so no rounding happens.
  EXPECT_EQ(set.slots[1].address, 1'000'000u);
  EXPECT_EQ(set.slots[2].address, 2'000'000u);
  EXPECT_EQ(set.slots[1].occupied, 0);
  EXPECT_EQ(set.currentSlot, 0);

  set.start = 0x100;
  set.end = 0x100 + 3'000'010;  // a third of 1,000,003 rounds up to 1,000,032
  InitializeSurfaceSet(set);
  EXPECT_EQ(set.slots[1].address, 0x100u + 1'000'032u);
  // Slot 2 sits two rounded thirds from the start: 2 * 1,000,032 = 2,000,064, not a third that was
  // rounded once.
  EXPECT_EQ(set.slots[2].address, 0x100u + 2'000'064u);
}

// ---- Surface slots ------------------------------------------------------------------------------

class SlotTest : public AdapterTest {
 protected:
  // Two outputs at 128 MiB with a 1920-pixel output 0, which is the layout of the
  // two-outputs-below-2560 case above.
  SlotTest() {
    head0.present = 1;
    head1.present = 1;
    head0.maxWidth = 1920;
    EXPECT_EQ(SetUpStandardMemoryMap(adapter, 128), STATUS_SUCCESS);
    SplitSurfaceArea(adapter);
  }
  uint32_t Choose(uint32_t output) {
    uint32_t slot = 99, address = 0;
    EXPECT_EQ(ChooseSlot(adapter, output, &slot, &address), STATUS_SUCCESS);
    // The % 3 keeps the lookup inside the three slots, whatever index comes back.
    EXPECT_EQ(address, adapter.deviceMemory.sets[output].slots[slot % 3].address);
    return slot;
  }
  // The indices of the occupied slots in ascending order, so expectations can be written as
  // vectors.
  std::vector<int> Occupied(uint32_t output) {
    std::vector<int> slots;
    for (int i = 0; i < 3; ++i) {
      if (adapter.deviceMemory.sets[output].slots[i].occupied) slots.push_back(i);
    }
    return slots;
  }
};

TEST_F(SlotTest, RegionFrameKeepsThePreviousFrameAndTheNextFrameFreesEverySlot) {
  const uint32_t frame = Choose(0);
  // The search starts at currentSlot, which is 0 on a new set.
  EXPECT_EQ(frame, 0u);
  // The last argument is 0 for a whole frame and 1 for a region frame, as the test's comments use
  // them.
  ASSERT_EQ(MarkSlot(adapter, 0, frame, 0), STATUS_SUCCESS);

  const uint32_t region = Choose(0);
  EXPECT_EQ(region, 1u);
  ASSERT_EQ(MarkSlot(adapter, 0, region, 1), STATUS_SUCCESS);
  EXPECT_EQ(Occupied(0), (std::vector<int>{0, 1})) << "the frame under the region stays";

  // The next region frame replaces the earlier region frame, not the frame.
  const uint32_t region2 = Choose(0);
  EXPECT_EQ(region2, 2u);
  ASSERT_EQ(MarkSlot(adapter, 0, region2, 1), STATUS_SUCCESS);
  // Slot 1 is freed and slot 0 is kept, so a region frame replaces only the earlier region frame.
  EXPECT_EQ(Occupied(0), (std::vector<int>{0, 2}));
  // Marking a slot makes it current, so the next search starts from slot 2.
  EXPECT_EQ(adapter.deviceMemory.sets[0].currentSlot, 2);

  // Search goes on from the current slot and wraps: 2 and 0 are taken, 1 is free.
  const uint32_t next = Choose(0);
  EXPECT_EQ(next, 1u);
  ASSERT_EQ(MarkSlot(adapter, 0, next, 0), STATUS_SUCCESS);
  // A whole frame frees every slot except its own.
  EXPECT_EQ(Occupied(0), (std::vector<int>{1}));
  EXPECT_TRUE(Occupied(1).empty()) << "output 1's slots are its own";
}

TEST_F(SlotTest, AllSlotsTakenOrBadArgumentsAreRefused) {
  // Every slot of output 1 is taken, so the first refusal below comes from a full set, not from a
  // bad argument.
  for (SurfaceSlot& slot : adapter.deviceMemory.sets[1].slots) slot.occupied = 1;
  uint32_t slot = 0, address = 0;
  EXPECT_EQ(ChooseSlot(adapter, 1, &slot, &address), STATUS_UNSUCCESSFUL);
  // Only outputs 0 and 1 exist.
  EXPECT_EQ(ChooseSlot(adapter, 2, &slot, &address), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(MarkSlot(adapter, 2, 0, 0), STATUS_INVALID_PARAMETER);
  // Slot indices run from 0 to 2.
  EXPECT_EQ(MarkSlot(adapter, 0, 3, 0), STATUS_INVALID_PARAMETER);
  // Only kinds 0 and 1 are accepted.
  EXPECT_EQ(MarkSlot(adapter, 0, 0, 2), STATUS_INVALID_PARAMETER);
  // None of the refused marks touched output 0.
  EXPECT_TRUE(Occupied(0).empty());
}

TEST_F(SlotTest, CapacityIsTheDistanceToTheNextSlotOrTheSetEnd) {
  const SurfaceSet& set = adapter.deviceMemory.sets[0];
  EXPECT_EQ(SlotCapacity(adapter, 0, 0), set.slots[1].address - set.slots[0].address);
  EXPECT_EQ(SlotCapacity(adapter, 0, 2), set.end - set.slots[2].address);
  // An index out of range gives a capacity of 0, not an error status.
  EXPECT_EQ(SlotCapacity(adapter, 0, 3), 0u);
  EXPECT_EQ(SlotCapacity(adapter, 2, 0), 0u);
}

// ---- The ring and the in-flight queue -----------------------------------------------------------

class RingTest : public AdapterTest {
 protected:
  static constexpr uint32_t kRing = 64 * MiB;  // a 1 KiB ring placed here
  // The map is built and then its ring is overwritten to 1 KiB, so a few small blocks are enough
  // to reach the wrap. lastBlockStart at ringEnd matches a fresh map.
  RingTest() {
    EXPECT_EQ(SetUpStandardMemoryMap(adapter, 128), STATUS_SUCCESS);
    DeviceMemoryMap& map = adapter.deviceMemory;
    map.ringStart = kRing;
    map.ringEnd = kRing + 1024;
    map.nextFree = kRing;
    map.lastBlockStart = map.ringEnd;
  }
  // Allocates and records like the send thread; returns the address or fails the test.
  uint32_t Send(uint32_t length, uint32_t sequence) {
    uint32_t address = 0;
    EXPECT_EQ(AllocateRingBlock(adapter, length, &address), STATUS_SUCCESS) << "sequence " << sequence;
    // Allocated and recorded in that order: a block only enters the in-flight queue once it has an
    // address.
    RecordRingBlock(adapter, address, length, sequence);
    return address;
  }
  void Retire(uint32_t sequence) {
    // RetireAcknowledged is called with inFlightLock held, as Tags also reads the queue under it.
    kernel::SpinLockGuard guard(adapter.deviceMemory.inFlightLock);
    RetireAcknowledged(adapter, sequence);
  }
  std::vector<uint32_t> Tags() {
    std::vector<uint32_t> tags;
    DeviceMemoryMap& map = adapter.deviceMemory;
    kernel::SpinLockGuard guard(map.inFlightLock);
    // Walks from the read index to the write index modulo kInFlightEntries, so the tags come out
    // oldest first.
    for (uint32_t i = map.inFlightRead; i != map.inFlightWrite; i = (i + 1) % kInFlightEntries) {
      tags.push_back(map.inFlight[i].tag);
    }
    return tags;
  }
};

TEST_F(RingTest, BlocksFollowOneAnotherAndWrapOnlyPastAcknowledgedData) {
  EXPECT_EQ(Send(300, 1), kRing);
  // 300 bytes are rounded up to 320, the next multiple of 32.
  EXPECT_EQ(Send(300, 2), kRing + 320) << "next block starts on a multiple of 32";
  EXPECT_EQ(Send(300, 3), kRing + 640);
  // After three blocks of 320 bytes, only 64 bytes remain before the ring end.
  EXPECT_EQ(adapter.deviceMemory.nextFree, kRing + 960);

  // 300 more do not fit before the end; from the start they would overwrite block 1.
  uint32_t address = 0;
  EXPECT_EQ(AllocateRingBlock(adapter, 300, &address), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(adapter.deviceMemory.nextFree, kRing + 960) << "a refusal moves nothing";

  Retire(1);
  // With block 1 retired, the oldest block starts at +320, so 200 bytes fit at the start.
  EXPECT_EQ(Send(200, 4), kRing) << "wraps once block 1 is acknowledged";
  // lastBlockStart follows the block that was just placed at the ring start.
  EXPECT_EQ(adapter.deviceMemory.lastBlockStart, kRing);
  // Block 2 at +320 is the oldest now: 64 bytes still fit in front of it, 64 more do not.
  EXPECT_EQ(Send(64, 5), kRing + 224);
  EXPECT_EQ(AllocateRingBlock(adapter, 64, &address), STATUS_INSUFFICIENT_RESOURCES);
  // The queue keeps blocks oldest first; block 1 left it when it was retired.
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{2, 3, 4, 5}));
}

TEST_F(RingTest, BlockThatFitsNowhereFailsWithoutAskingForAReset) {
  uint32_t address = 0;
  // 1025 bytes exceed the whole 1 KiB ring, so no acknowledgement could ever make room.
  EXPECT_EQ(AllocateRingBlock(adapter, 1025, &address), STATUS_UNSUCCESSFUL);
  Send(600, 1);
  // Block 1 takes 608 bytes at the ring start and is retired. nextFree stays at +608, and the last
  // block still starts at +0.
  Retire(1);
  // Empty queue, but 500 bytes neither fit after the last block nor before its start.
  EXPECT_EQ(AllocateRingBlock(adapter, 500, &address), STATUS_UNSUCCESSFUL);
  // A length this large would wrap a 32-bit sum with nextFree. It must still be refused.
  EXPECT_EQ(AllocateRingBlock(adapter, 0xFFFFFFF0u, &address), STATUS_UNSUCCESSFUL) << "no 32-bit overflow";
}

TEST_F(AdapterTest, NineUnacknowledgedBlocksFillTheQueue) {
  // The 64 MiB ring has megabytes of room, so only the queue can refuse the tenth block.
  ASSERT_EQ(SetUpStandardMemoryMap(adapter, 64), STATUS_SUCCESS);
  uint32_t address = 0;
  for (uint32_t sequence = 1; sequence <= 9; ++sequence) {
    ASSERT_EQ(AllocateRingBlock(adapter, 1000, &address), STATUS_SUCCESS);
    RecordRingBlock(adapter, address, 1000, sequence);
  }
  EXPECT_EQ(InFlightCount(adapter), 9u);
  // Refused while the ring itself has room: nine unacknowledged blocks are the limit.
  EXPECT_EQ(AllocateRingBlock(adapter, 1000, &address), STATUS_INSUFFICIENT_RESOURCES);
  // Recording into a full queue keeps nothing (the block is still written to the ring).
  RecordRingBlock(adapter, adapter.deviceMemory.nextFree, 1000, 10);
  EXPECT_EQ(InFlightCount(adapter), 9u);

  // Emptying the queue is enough to allow allocation again.
  ResetInFlight(adapter);
  EXPECT_EQ(InFlightCount(adapter), 0u);
  EXPECT_EQ(AllocateRingBlock(adapter, 1000, &address), STATUS_SUCCESS);
}

TEST_F(RingTest, WithoutTrackingNothingIsComparedOrRecorded) {
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "capability bit 3" : "second bulk OUT endpoint");
    adapter.dispFuncBit3 = kind == 0;
    adapter.secondOutPipePresent = kind == 1;
    // Each kind starts from an empty queue.
    ResetInFlight(adapter);
    // Twelve blocks, past the nine that fill the queue in the test above, all succeed because none
    // is recorded.
    for (uint32_t sequence = 1; sequence <= 12; ++sequence) Send(400, sequence);
    EXPECT_EQ(InFlightCount(adapter), 0u);
  }
}

TEST_F(RingTest, AcknowledgementsRetireOldestFirstWithinReach) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sent;
    uint32_t ack;
    std::vector<uint32_t> left;
  };
  const Case cases[] = {
      {"up to and including the number", {5, 6, 7, 8, 9}, 7, {8, 9}},
      {"exactly the oldest", {5, 6, 7}, 5, {6, 7}},
      {"an older number changes nothing", {5, 6, 7}, 4, {5, 6, 7}},
      {"more than 10 ahead of the oldest retires nothing", {5, 6}, 16, {5, 6}},
      {"10 ahead is still within reach", {5, 6}, 15, {}},
      {"a gap stops at the first later number", {5, 9}, 7, {9}},
      {"numbers across the counter's wrap", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInFlight(adapter);
    // Each case places its blocks from the ring start again.
    adapter.deviceMemory.nextFree = kRing;
    // Set 100 below the first number, so that RecordRingBlock keeps every block (see the test at
    // the end of this group). The int32_t cast carries the wrapped case below zero.
    adapter.ackedSequence = int32_t(c.sent.front() - 100);
    for (uint32_t sequence : c.sent) Send(32, sequence);
    // Checks that all blocks were kept, so that the retire step alone explains what is left.
    ASSERT_EQ(Tags(), c.sent);
    Retire(c.ack);
    EXPECT_EQ(Tags(), c.left);
  }
}

TEST_F(RingTest, OutOfOrderAcknowledgementsNeverRetireNewerBlocks) {
  adapter.ackedSequence = 0;
  for (uint32_t sequence = 1; sequence <= 4; ++sequence) Send(32, sequence);
  // Retires 1 to 3 oldest first. The later, smaller numbers find nothing older left.
  Retire(3);
  Retire(2);  // late report of an earlier number
  Retire(1);
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{4}));
  Retire(4);
  EXPECT_TRUE(Tags().empty());
}

TEST_F(RingTest, BlockAcknowledgedBeforeItIsRecordedIsNotKept) {
  // The device can answer before the sender records the block; the reader stored the number.
  adapter.ackedSequence = 3;
  // A number at or below ackedSequence is never queued. Otherwise it would wait for an
  // acknowledgement that has already arrived.
  RecordRingBlock(adapter, kRing, 32, 3);
  EXPECT_TRUE(Tags().empty());
  RecordRingBlock(adapter, kRing + 32, 32, 4);
  // Block 4 is newer than the stored number, so it is queued.
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{4}));
}

// ---- Against the virtual adapter ----------------------------------------------------------------

TEST_F(ReaderTest, DeviceAcknowledgementsRetireEveryRingBlock) {
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  // 25 commands exceed the nine-entry queue, so they pass only as device acknowledgements retire
  // earlier blocks.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(SendRingCommandWhenRoom(4000), STATUS_SUCCESS) << i;
  }
  ASSERT_TRUE(kernel::test::Eventually([&] { return InFlightCount(*adapter) == 0; }));
  // The stored acknowledgement matches the last command number, as commands are numbered from 1.
  EXPECT_EQ(adapter->ackedSequence.load(), 25);
  EXPECT_EQ(device->Commands().back().sequence.value_or(0), 25u);
}

TEST_F(ReaderTest, HeldAcknowledgementsBlockTheRingUntilTheyArrive) {
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  device->SetAckMode(device::AckMode::Hold);
  // With acknowledgements held, nine commands fill the queue.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(SendRingCommand(4000), STATUS_SUCCESS);
  EXPECT_EQ(InFlightCount(*adapter), 9u);
  EXPECT_EQ(SendRingCommand(4000), STATUS_INSUFFICIENT_RESOURCES) << "refused at once, not waited for";

  device->SetAckMode(device::AckMode::Normal);
  device->ReleaseHeldAcks();
  ASSERT_TRUE(kernel::test::Eventually([&] { return InFlightCount(*adapter) == 0; }));
  // This is number 10, because the refused command took none.
  EXPECT_EQ(SendRingCommand(4000), STATUS_SUCCESS);
  ASSERT_TRUE(kernel::test::Eventually([&] { return InFlightCount(*adapter) == 0; }));
  EXPECT_EQ(adapter->ackedSequence.load(), 10);
}

TEST_F(ReaderTest, DroppedAcknowledgementsEndInAResetAndTheStreamGoesOn) {
  ASSERT_NO_FATAL_FAILURE(BringUp(device::profiles::DualOutputUsb3()));
  device->SetAckMode(device::AckMode::Drop);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(SendRingCommand(4000), STATUS_SUCCESS);
  EXPECT_EQ(SendRingCommand(4000), STATUS_INSUFFICIENT_RESOURCES);
  // The sequence counter is only advanced after AllocateRingBlock succeeds.
  EXPECT_EQ(adapter->commandSequence.load(), 9) << "the refused command took no number";

  // What the send thread's reset does to the map; the next command goes through and is retired.
  ResetInFlight(*adapter);
  device->SetAckMode(device::AckMode::Normal);
  uint32_t sequence = 0;
  ASSERT_EQ(SendRingCommand(4000, &sequence), STATUS_SUCCESS);
  // Numbering goes on from 9 across the reset.
  EXPECT_EQ(sequence, 10u);
  ASSERT_TRUE(kernel::test::Eventually([&] { return InFlightCount(*adapter) == 0; }));
  EXPECT_EQ(adapter->ackedSequence.load(), 10);
}

}  // namespace
}  // namespace driver::test
