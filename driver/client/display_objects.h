// The display objects a display driver registers with a head: publishing a pair (object and
// callback) as one unit, calling it, and replacing or withdrawing it only once calls through the
// old pair on other threads have ended, so that a display driver may free its object as soon as
// its registration returns.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Stores the pair, then waits until no other thread is inside a call through the previous one.
// A call made on this thread (from inside the pair's own callback) is not waited for. Passive
// level, holding no lock that a callback could need.
void PublishDisplayObject(DisplayObjectSlot& slot, void* object, DisplayObjectCallback callback)
    EXCLUDES(slot.lock);
// Clears the object (the callback keeps its value: a pair without an object is not called) and
// waits as PublishDisplayObject does.
void WithdrawDisplayObject(DisplayObjectSlot& slot) EXCLUDES(slot.lock);

// The registered object, or null.
void* DisplayObjectOf(DisplayObjectSlot& slot) EXCLUDES(slot.lock);

// Holds the pair for calls: false when no complete pair is registered. Every true result is
// followed by exactly one ReleaseDisplayObject, on the same thread.
bool HoldDisplayObject(DisplayObjectSlot& slot, HeldDisplayObject* held) EXCLUDES(slot.lock);
void ReleaseDisplayObject(HeldDisplayObject& held);

// Calls the pair with (object, code, data) when one is registered; false when none is, else the
// callback's result. Passive level.
bool CallDisplayObject(DisplayObjectSlot& slot, uint32_t code, void* data) EXCLUDES(slot.lock);

// The slot that drives the head now: the extended pair while displayObjectKind is 0.
DisplayObjectSlot& ActiveDisplayObject(HeadContext& head);

}  // namespace driver
