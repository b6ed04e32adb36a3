// Region queue of a head: merging on insertion keeps each screen area in at most one entry and
// the queue short; a full queue grows its newest rectangle, so damage is never lost.
#include "driver/pipeline/region_queue.h"

#include "driver/core/io_reference.h"

namespace driver {
namespace {

// One queued rectangle in its own non-paged block; the size is what the pool accounting of a
// region entry has always been.
struct RegionEntry {
  DirtyRect rect;
  uint8_t reserved[8];
};
static_assert(sizeof(RegionEntry) == 24);

uint32_t Previous(uint32_t slot) { return (slot + kRegionSlots - 1) % kRegionSlots; }
uint32_t Next(uint32_t slot) { return (slot + 1) % kRegionSlots; }

DirtyRect* AllocateEntry(const DirtyRect& rect) {
  auto* entry = static_cast<RegionEntry*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(RegionEntry), kTagRegionEntry, kernel::PoolFlags::Zeroed));
  if (entry == nullptr) return nullptr;
  entry->rect = rect;
  return &entry->rect;
}

// Uniting with the empty rectangle changes nothing.
void Unite(DirtyRect& into, const DirtyRect& other) {
  if (other.IsAllZero()) return;
  if (other.left < into.left) into.left = other.left;
  if (other.top < into.top) into.top = other.top;
  if (other.right > into.right) into.right = other.right;
  if (other.bottom > into.bottom) into.bottom = other.bottom;
}

// Rectangles that overlap or only share an edge or a corner touch; the empty rectangle touches
// everything.
bool Touches(const DirtyRect& existing, const DirtyRect& added) {
  if (added.IsAllZero()) return true;
  return !(added.top > existing.bottom || added.bottom < existing.top || added.left > existing.right ||
           added.right < existing.left);
}

// Walks from the newest entry back; the first one touching `added` absorbs it and then swallows
// every older entry that touches it. Returns whether `added` was absorbed.
bool MergeIntoQueue(HeadContext& head, const DirtyRect& added) REQUIRES(head.regionLock) {
  if (head.regionRead == head.regionWrite) return false;
  uint32_t slot = head.regionWrite;
  do {
    slot = Previous(slot);
    DirtyRect* absorbing = head.regionQueue[slot];
    if (absorbing == nullptr || !Touches(*absorbing, added)) continue;
    Unite(*absorbing, added);
    for (uint32_t older = slot; older != head.regionRead;) {
      older = Previous(older);
      DirtyRect* entry = head.regionQueue[older];
      if (entry == nullptr || !Touches(*absorbing, *entry)) continue;
      Unite(*absorbing, *entry);
      FreeRegionEntry(entry);
      head.regionQueue[older] = nullptr;
    }
    return true;
  } while (slot != head.regionRead);
  return false;
}

// Stores the entry at the write slot. A full queue instead grows its newest entry by the
// rectangle and reports false; the caller frees the entry.
bool Enqueue(HeadContext& head, DirtyRect* entry) REQUIRES(head.regionLock) {
  // Slots merged away at the old end hold nothing; letting the read index pass them frees room.
  while (head.regionRead != head.regionWrite && head.regionQueue[head.regionRead] == nullptr) {
    head.regionRead = Next(head.regionRead);
  }
  if (Next(head.regionWrite) == head.regionRead) {
    for (uint32_t slot = head.regionWrite; slot != head.regionRead;) {
      slot = Previous(slot);
      if (head.regionQueue[slot] != nullptr) {
        Unite(*head.regionQueue[slot], *entry);
        break;
      }
    }
    return false;
  }
  head.regionQueue[head.regionWrite] = entry;
  head.regionWrite = Next(head.regionWrite);
  return true;
}

}  // namespace

void FreeRegionEntry(DirtyRect* entry) {
  if (entry != nullptr) kernel::FreePool(entry, kTagRegionEntry);
}

bool RegionQueueEmpty(const HeadContext& head) { return head.regionRead == head.regionWrite; }

DirtyRect* TakeRegion(HeadContext& head) {
  while (head.regionRead != head.regionWrite) {
    const uint32_t slot = head.regionRead;
    head.regionRead = Next(slot);
    if (DirtyRect* entry = head.regionQueue[slot]) {
      head.regionQueue[slot] = nullptr;
      return entry;
    }
  }
  return nullptr;
}

void DrainRegionQueue(HeadContext& head) {
  for (; head.regionRead != head.regionWrite; head.regionRead = Next(head.regionRead)) {
    FreeRegionEntry(head.regionQueue[head.regionRead]);
    head.regionQueue[head.regionRead] = nullptr;
  }
}

void PostRegion(HeadContext& head, const DirtyRect& rect) {
  AdapterContext* adapter = head.adapter;
  if (adapter == nullptr || !TryAcquireStartedReference(*adapter)) return;
  if (head.threadRunning == 0 || rect.IsAllZero()) {
    ReleaseIoReference(*adapter);
    return;
  }

  const int32_t width = static_cast<int32_t>(head.frameWidth);
  const int32_t height = static_cast<int32_t>(head.frameHeight);
  DirtyRect clipped = rect;
  if (clipped.left < 0) clipped.left = 0;
  if (clipped.top < 0) clipped.top = 0;
  if (clipped.right < 0) clipped.right = 0;
  if (clipped.bottom < 0) clipped.bottom = 0;
  if (clipped.left > width) clipped.left = width;
  if (clipped.right > width) clipped.right = width;
  if (clipped.top > height) clipped.top = height;
  if (clipped.bottom > height) clipped.bottom = height;

  if (clipped.left < clipped.right && clipped.top < clipped.bottom) {
    {
      kernel::SpinLockGuard guard(head.regionLock);
      if (!MergeIntoQueue(head, clipped)) {
        DirtyRect* entry = AllocateEntry(clipped);
        if (entry == nullptr) {
          // Without an entry the rectangle cannot be queued; a whole frame covers it instead.
          head.fullRefreshRequested = 1;
        } else if (!Enqueue(head, entry)) {
          FreeRegionEntry(entry);
        }
      }
    }
    head.regionEvent.Set();
    if (adapter->fpsMode != 0 && head.fpsCounting != 0) ++head.frameCount;
  }
  ReleaseIoReference(*adapter);
}

bool PostWholeFrame(HeadContext& head) {
  const DirtyRect whole{0, 0, static_cast<int32_t>(head.frameWidth), static_cast<int32_t>(head.frameHeight)};
  {
    kernel::SpinLockGuard guard(head.regionLock);
    DrainRegionQueue(head);
    DirtyRect* entry = AllocateEntry(whole);
    if (entry == nullptr) {
      // The update thread turns a requested full refresh into the same whole frame.
      head.fullRefreshRequested = 1;
    } else if (!Enqueue(head, entry)) {
      FreeRegionEntry(entry);  // cannot happen on a drained queue
    }
  }
  head.regionEvent.Set();
  return true;
}

}  // namespace driver
