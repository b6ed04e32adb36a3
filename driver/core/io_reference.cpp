// I/O reference counting and Plug and Play state changes of an adapter.
#include "driver/core/io_reference.h"

#include "kernel/debug.h"

namespace driver {

void InitializeIoReferences(AdapterContext& adapter) {
  {
    kernel::SpinLockGuard guard(adapter.ioCountLock);
    adapter.ioCount = 1;
  }
  adapter.removeEvent.Reset();
  adapter.idleEvent.Set();
}

int32_t AcquireIoReference(AdapterContext& adapter) {
  if (CurrentPnpState(adapter) == PnpState::NotAdded) return 0;
  // The event changes happen under the count lock so that a waiter never sees an event that
  // disagrees with the count.
  kernel::SpinLockGuard guard(adapter.ioCountLock);
  const int32_t count = ++adapter.ioCount;
  if (count == 2) adapter.idleEvent.Reset();
  return count;
}

int32_t ReleaseIoReference(AdapterContext& adapter) {
  if (CurrentPnpState(adapter) == PnpState::NotAdded) return 0;
  int32_t count = 0;
  {
    kernel::SpinLockGuard guard(adapter.ioCountLock);
    if (adapter.ioCount <= 0) {
      // An unbalanced release: going negative would make a later removal wait forever or pass
      // too early, so the count stays where it is.
      kernel::Trace("io", kernel::TraceLevel::Error, "release without a reference (count %d)", adapter.ioCount);
      return adapter.ioCount;
    }
    count = --adapter.ioCount;
    if (count == 1) adapter.idleEvent.Set();
  }
  // Removal waits for this event and then frees the adapter, lock and all: signalling it is the
  // last thing the releasing thread does with the adapter. Nothing takes a reference after the
  // count has reached 0, so it needs no lock to agree with the count.
  if (count == 0) adapter.removeEvent.Set();
  return count;
}

bool TryAcquireStartedReference(AdapterContext& adapter) {
  // Count first, then look at the state: removal moves the state before it waits for the count,
  // so a path that still sees "started" afterwards is already counted and removal waits for it.
  // Checking first would let a path slip in after removal has seen the count reach 0.
  if (AcquireIoReference(adapter) == 0) return false;
  if (CurrentPnpState(adapter) == PnpState::Started) return true;
  ReleaseIoReference(adapter);
  return false;
}

bool TryAcquireAdmittedReference(AdapterContext& adapter) {
  if (!TryAcquireStartedReference(adapter)) return false;
  if (adapter.requestsAdmitted.load() != 0) return true;
  ReleaseIoReference(adapter);
  return false;
}

void SetPnpState(AdapterContext& adapter, PnpState state) {
  kernel::SpinLockGuard guard(adapter.ioLock);
  adapter.previousPnpState = adapter.pnpState;
  adapter.pnpState = state;
}

void RestorePnpState(AdapterContext& adapter) {
  kernel::SpinLockGuard guard(adapter.ioLock);
  adapter.pnpState = adapter.previousPnpState;
}

PnpState CurrentPnpState(AdapterContext& adapter) {
  kernel::SpinLockGuard guard(adapter.ioLock);
  return adapter.pnpState;
}

int32_t IoReferenceCount(AdapterContext& adapter) {
  kernel::SpinLockGuard guard(adapter.ioCountLock);
  return adapter.ioCount;
}

}  // namespace driver
