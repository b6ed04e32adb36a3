// Frame-buffer lock per driver model: a kernel mutex with a hold count for the buffers the driver
// owns (models 2 and 3), the display driver's own lock through its callback otherwise.
#include "driver/client/framebuffer_lock.h"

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

// The active display object's callback with code 30 or 31; false when none is registered.
bool CallDisplayObject(HeadContext& head, uint32_t code) {
  const bool extended = head.displayObjectKind.load() == 0;
  void* object = extended ? head.extObject.load() : head.mirObject.load();
  DisplayObjectCallback callback = extended ? head.extCallback.load() : head.mirCallback.load();
  if (object == nullptr || callback == nullptr) return false;
  return callback(object, code, nullptr) != 0;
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
      return CallDisplayObject(head, kCallbackLockFrameBuffer);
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
      return CallDisplayObject(head, kCallbackUnlockFrameBuffer);
  }
}

}  // namespace driver
