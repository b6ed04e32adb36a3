// The cursor thread of a head: the only sender of the device's cursor requests. It takes what the
// caller's updates left pending and uploads, shows, hides and positions the cursor, in that order.
#include <atomic>

#include "driver/client/cursor.h"
#include "driver/link/vendor_requests.h"
#include "kernel/thread.h"
#include "kernel/clock.h"
#include "kernel/debug.h"
#include "kernel/sync.h"

namespace driver {
namespace {

class CursorLoop {
 public:
  CursorLoop(HeadContext& head, CursorState& state) : head_(head), state_(state), adapter_(*head.adapter) {}

  void Run() {
    // Moves made while no thread ran are pending without an event: the start cleared it.
    Pass();
    for (;;) {
      const NTSTATUS woke = kernel::WaitForAnyObject({&head_.stopEvent, &head_.cursorEvent},
                                                     kernel::Duration::Milliseconds(kCursorThreadWaitMs));
      if (woke == STATUS_WAIT_0) return;
      Pass();
      if (head_.threadRunning.load() == 0) return;
    }
  }

 private:
  struct Taken {
    uint32_t pending = 0;
    bool visible = false;
    uint8_t slot = kNoCursorSlot;
  };

  Taken Take() {
    Taken taken;
    kernel::SpinLockGuard guard(state_.head->cursorLock);
    taken.pending = state_.head->cursorPending;
    taken.visible = state_.visible != 0;
    taken.slot = state_.currentSlot;
    uint32_t keep = state_.head->cursorPending & kCursorPendingShape;
    // A shape that arrives while the cursor is hidden waits for the next show.
    if (taken.visible) keep = 0;
    state_.head->cursorPending = keep;
    state_.head->cursorEvent.Reset();
    return taken;
  }

  uint16_t SlotNumber(uint8_t slot) const {
    return uint16_t(state_.firstSlotNumber + (slot < state_.slotCount ? slot : 0));
  }

  void Pass() {
    const Taken taken = Take();
    if (taken.pending & kCursorPendingHide) {
      (void)CursorShow(adapter_, head_.headIndex, SlotNumber(taken.slot), false);
      return;
    }
    if (!taken.visible) return;
    const bool noSlot = taken.slot >= state_.slotCount;
    // After a reset or a failed upload nothing is on the device: a show brings the last shape.
    if ((taken.pending & kCursorPendingShape) || ((taken.pending & kCursorPendingShow) && noSlot)) {
      ShowNewShape(taken.slot);
      return;
    }
    if (noSlot) return;
    if (taken.pending & kCursorPendingShow) {
      if (CursorShow(adapter_, head_.headIndex, SlotNumber(taken.slot), true)) SendPosition();
    } else if (taken.pending & kCursorPendingMove) {
      SendPosition();
    }
  }

  void ShowNewShape(uint8_t previous) {
    uint8_t chosen = kNoCursorSlot;
    SlotChoice choice;
    {
      kernel::MutexGuard guard(state_.imageMutex);
      choice = SelectSlot(state_, &chosen);
    }
    if (choice == SlotChoice::None) return;
    CursorSlot& slot = state_.slots[chosen];
    if (choice == SlotChoice::NeedsUpload) {
      // Only this thread writes the slots while it runs, so the upload reads them unlocked.
      const bool uploaded = CursorShape(adapter_, head_.headIndex, SlotNumber(chosen), slot.buffer,
                                        slot.imageLength, state_.pieceBytes, &head_.threadRunning);
      if (!uploaded) {
        Forget(slot, previous);
        return;
      }
      slot.onDevice = 1;
    }
    {
      kernel::SpinLockGuard guard(state_.head->cursorLock);
      state_.currentSlot = chosen;
      state_.shownWidth = slot.width;
      state_.shownHeight = slot.height;
    }
    if (CursorShow(adapter_, head_.headIndex, SlotNumber(chosen), true)) SendPosition();
  }

  // The device holds part of an image at best: nothing may show the slot, and what was shown
  // before no longer matches the shape, so the cursor is hidden until the next shape.
  void Forget(CursorSlot& slot, uint8_t previous) {
    slot.onDevice = 0;
    slot.kind = kForgottenSlotKind;
    {
      kernel::SpinLockGuard guard(state_.head->cursorLock);
      state_.currentSlot = kNoCursorSlot;
      state_.shownWidth = kCursorImageMaxSide;
      state_.shownHeight = kCursorImageMaxSide;
    }
    kernel::Trace("cursor", kernel::TraceLevel::Warning, "head %u: cursor upload failed, cursor hidden",
                  unsigned{head_.headIndex});
    if (head_.threadRunning.load() != 0) (void)CursorShow(adapter_, head_.headIndex, SlotNumber(previous), false);
  }

  // The position of the last move, computed again for the size of the slot now shown, sent once.
  void SendPosition() {
    int32_t x, y;
    uint32_t width, height;
    {
      kernel::SpinLockGuard guard(state_.head->cursorLock);
      x = state_.framePosX;
      y = state_.framePosY;
      width = state_.shownWidth;
      height = state_.shownHeight;
    }
    const CursorPoint device = DevicePosition(head_, x, y, width, height);
    {
      // A move that came meanwhile has stored its own position and asked for another send.
      kernel::SpinLockGuard guard(state_.head->cursorLock);
      if (state_.framePosX == x && state_.framePosY == y) {
        state_.devicePosX = device.x;
        state_.devicePosY = device.y;
      }
    }
    (void)CursorPosition(adapter_, head_.headIndex, device.x, device.y);
  }

  HeadContext& head_;
  CursorState& state_;
  AdapterContext& adapter_;
};

void CursorThreadMain(void* context) {
  HeadContext& head = *static_cast<HeadContext*>(context);
  CursorLoop loop(head, *head.cursorState);
  loop.Run();
}

}  // namespace

bool StartCursorThread(HeadContext& head) {
  if (head.cursorState == nullptr || head.adapter == nullptr) return false;
  const NTSTATUS status =
      kernel::CreateSystemThread(head.adapter->deviceObject, &CursorThreadMain, &head, &head.cursorThread);
  if (!NT_SUCCESS(status)) {
    kernel::Trace("cursor", kernel::TraceLevel::Error, "head %u: cursor thread not created: %s",
                  unsigned{head.headIndex}, StatusName(status));
    head.cursorThread.Reset();
    return false;
  }
  return true;
}

}  // namespace driver
