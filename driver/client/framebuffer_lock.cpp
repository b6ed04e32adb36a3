// Frame-buffer lock per driver model: a kernel mutex with a hold count for the buffers the driver
// owns (models 2 and 3), the display driver's own lock through its callback otherwise.
#include "driver/client/framebuffer_lock.h"

#include "driver/client/display_objects.h"

namespace driver {
namespace {

// The lock analysis cannot follow a mutex held from one call to another; the hold count and the
// owner check carry that instead.
bool LockCountedMutex(kernel::Mutex& mutex, std::atomic<int32_t>& holds) NO_THREAD_SAFETY_ANALYSIS {
  // Above passive level a wait would block the processor, so the mutex is only tried: a wait with
  // a zero time-out never blocks, and may be made up to dispatch level.
  const kernel::Timeout timeout =
      kernel::CurrentIrql() == kernel::Irql::Passive ? kernel::kInfinite : kernel::Timeout{kernel::Duration{0}};
  if (kernel::WaitForSingleObject(mutex, timeout) != STATUS_SUCCESS) return false;
  holds.fetch_add(1);
  return true;
}

bool UnlockCountedMutex(kernel::Mutex& mutex, std::atomic<int32_t>& holds) NO_THREAD_SAFETY_ANALYSIS {
  // Only a hold of this thread is given back: a caller whose lock was refused must not release
  // a mutex that another thread holds.
  if (holds.load() > 0 && mutex.OwnedByCurrentThread()) {
    holds.fetch_sub(1);
    mutex.Release();
  }
  return true;
}

// The active display object's lock: the pair is held from the lock to the unlock, so that the
// unlock reaches the same object even when the kind changes or the object is withdrawn between
// the two (the withdrawal waits for the unlock).
bool LockDisplayObject(HeadContext& head) {
  HeldDisplayObject& holder = head.frameLockHolder;
  if (!HoldDisplayObject(ActiveDisplayObject(head), &holder)) return false;
  if (holder.callback(holder.object, kCallbackLockFrameBuffer, nullptr) != 0) return true;
  ReleaseDisplayObject(holder);
  return false;
}

bool UnlockDisplayObject(HeadContext& head) {
  HeldDisplayObject& holder = head.frameLockHolder;
  if (holder.slot == nullptr) return false;
  const bool result = holder.callback(holder.object, kCallbackUnlockFrameBuffer, nullptr) != 0;
  ReleaseDisplayObject(holder);
  return result;
}

}  // namespace

bool LockModelFrame(AdapterContext& adapter) { return LockCountedMutex(adapter.modelLock, adapter.modelLockCount); }

bool UnlockModelFrame(AdapterContext& adapter) {
  return UnlockCountedMutex(adapter.modelLock, adapter.modelLockCount);
}

bool LockFrameBuffer(HeadContext& head) {
  if (head.adapter == nullptr) return false;
  switch (head.adapter->driverModel) {
    case kDriverModelRedirect:
      return LockModelFrame(*head.adapter);
    case kDriverModelSharedSurface:
      if (head.clientSurface == nullptr) return false;
      return LockCountedMutex(head.clientSurface->pixelLock, head.clientSurface->pixelLockCount);
    default:
      return LockDisplayObject(head);
  }
}

bool UnlockFrameBuffer(HeadContext& head) {
  if (head.adapter == nullptr) return false;
  switch (head.adapter->driverModel) {
    case kDriverModelRedirect:
      return UnlockModelFrame(*head.adapter);
    case kDriverModelSharedSurface:
      if (head.clientSurface == nullptr) return false;
      return UnlockCountedMutex(head.clientSurface->pixelLock, head.clientSurface->pixelLockCount);
    default:
      return UnlockDisplayObject(head);
  }
}

}  // namespace driver
