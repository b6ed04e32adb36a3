// Display-object pairs: publication under the slot's spin lock, calls counted by thread, and the
// wait for other threads' calls that lets a registration give the old pair back to its owner.
#include "driver/client/display_objects.h"

#include "kernel/clock.h"
#include "kernel/thread.h"

namespace driver {
namespace {

// How often a registration looks again while calls drain, should an ending call's event be
// missed between the look and the wait.
constexpr kernel::Duration kDrainRecheck = kernel::Duration::Milliseconds(100);

void NoteCaller(DisplayObjectSlot& slot, uint64_t thread) REQUIRES(slot.lock) {
  ++slot.callsInFlight;
  uint32_t free = kDisplayObjectCallers;
  for (uint32_t i = 0; i < kDisplayObjectCallers; ++i) {
    if (slot.callerThread[i] == thread) {
      ++slot.callerDepth[i];
      return;
    }
    if (slot.callerThread[i] == 0 && free == kDisplayObjectCallers) free = i;
  }
  if (free < kDisplayObjectCallers) {
    slot.callerThread[free] = thread;
    slot.callerDepth[free] = 1;
  }
}

void ForgetCaller(DisplayObjectSlot& slot, uint64_t thread) REQUIRES(slot.lock) {
  --slot.callsInFlight;
  for (uint32_t i = 0; i < kDisplayObjectCallers; ++i) {
    if (slot.callerThread[i] != thread) continue;
    if (--slot.callerDepth[i] == 0) slot.callerThread[i] = 0;
    return;
  }
}

// Calls in progress on threads other than `thread`.
uint32_t OtherCallers(DisplayObjectSlot& slot, uint64_t thread) REQUIRES(slot.lock) {
  uint32_t own = 0;
  for (uint32_t i = 0; i < kDisplayObjectCallers; ++i) {
    if (slot.callerThread[i] == thread) own = slot.callerDepth[i];
  }
  return slot.callsInFlight - own;
}

void WaitForOtherCallers(DisplayObjectSlot& slot) EXCLUDES(slot.lock) {
  const uint64_t self = kernel::CurrentThreadId();
  for (;;) {
    slot.callEnded.Reset();
    {
      kernel::SpinLockGuard guard(slot.lock);
      if (OtherCallers(slot, self) == 0) return;
    }
    (void)kernel::WaitForSingleObject(slot.callEnded, kernel::Timeout{kDrainRecheck});
  }
}

}  // namespace

void PublishDisplayObject(DisplayObjectSlot& slot, void* object, DisplayObjectCallback callback) {
  {
    kernel::SpinLockGuard guard(slot.lock);
    slot.object = object;
    slot.callback = callback;
  }
  WaitForOtherCallers(slot);
}

void WithdrawDisplayObject(DisplayObjectSlot& slot) {
  {
    kernel::SpinLockGuard guard(slot.lock);
    slot.object = nullptr;
  }
  WaitForOtherCallers(slot);
}

void* DisplayObjectOf(DisplayObjectSlot& slot) {
  kernel::SpinLockGuard guard(slot.lock);
  return slot.object;
}

bool HoldDisplayObject(DisplayObjectSlot& slot, HeldDisplayObject* held) {
  kernel::SpinLockGuard guard(slot.lock);
  if (slot.object == nullptr || slot.callback == nullptr) return false;
  NoteCaller(slot, kernel::CurrentThreadId());
  *held = {&slot, slot.object, slot.callback};
  return true;
}

void ReleaseDisplayObject(HeldDisplayObject& held) {
  if (held.slot == nullptr) return;
  DisplayObjectSlot& slot = *held.slot;
  {
    kernel::SpinLockGuard guard(slot.lock);
    ForgetCaller(slot, kernel::CurrentThreadId());
  }
  slot.callEnded.Set();
  held = {};
}

bool CallDisplayObject(DisplayObjectSlot& slot, uint32_t code, void* data) {
  HeldDisplayObject held;
  if (!HoldDisplayObject(slot, &held)) return false;
  const bool result = held.callback(held.object, code, data) != 0;
  ReleaseDisplayObject(held);
  return result;
}

DisplayObjectSlot& ActiveDisplayObject(HeadContext& head) {
  return head.displayObjectKind.load() == 0 ? head.extPair : head.mirPair;
}

}  // namespace driver
