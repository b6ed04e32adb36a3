// The head's region queue: a ring of 64 slots of changed rectangles that posters merge into and
// the update thread takes from, oldest first.
#pragma once
#include "driver/adapter.h"

namespace driver {

// Reports a changed rectangle of the head's frame buffer. Ignored unless the adapter is started
// and the head's threads run. The rectangle is clipped to the frame, merged into the queue, and
// regionEvent is signalled. Passive or dispatch level; takes regionLock.
void PostRegion(HeadContext& head, const DirtyRect& rect) EXCLUDES(head.regionLock);

// Replaces everything queued by one whole-frame rectangle and signals regionEvent. Returns true
// once a whole frame is sure to follow. Passive or dispatch level; takes regionLock.
bool PostWholeFrame(HeadContext& head) EXCLUDES(head.regionLock);

// Removes the oldest queued rectangle and returns its entry, or null when the queue is empty.
// The caller copies the rectangle and frees the entry with FreeRegionEntry.
DirtyRect* TakeRegion(HeadContext& head) REQUIRES(head.regionLock);
bool RegionQueueEmpty(const HeadContext& head) REQUIRES(head.regionLock);

// Frees every queued entry; the queue is empty afterwards.
void DrainRegionQueue(HeadContext& head) REQUIRES(head.regionLock);

// Frees an entry handed out by TakeRegion.
void FreeRegionEntry(DirtyRect* entry);

}  // namespace driver
