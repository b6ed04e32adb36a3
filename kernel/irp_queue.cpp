// The cancel-safe request queue. Its cancel routine and Remove settle the race through the
// request's cancel routine slot: whoever takes the routine away owns the request.
#include "kernel/irp_queue.h"

namespace kernel {

IrpQueue::IrpQueue() {
  SpinLockGuard guard(lock_);
  InitializeListHead(&head_);
}

IrpQueue::~IrpQueue() = default;

NTSTATUS IrpQueue::Insert(Irp* irp) {
  MarkIrpPending(irp);
  irp->tail.driverContext[0] = this;
  bool cancelledAlready = false;
  {
    SpinLockGuard guard(lock_);
    (void)SetCancelRoutine(irp, &IrpQueue::CancelRoutine);
    if (irp->cancel.load() && SetCancelRoutine(irp, nullptr) != nullptr) {
      cancelledAlready = true;
    } else {
      // Queued even when a canceller has just taken the routine: its cancel routine waits for
      // this lock and then takes the request off again.
      InsertTailList(&head_, &irp->tail.listEntry);
    }
  }
  if (cancelledAlready) {
    irp->ioStatus = IoStatusBlock{STATUS_CANCELLED, 0};
    CompleteRequest(irp, IO_NO_INCREMENT);
  }
  return STATUS_PENDING;
}

Irp* IrpQueue::Remove() {
  SpinLockGuard guard(lock_);
  while (ListEntry* entry = RemoveHeadList(&head_)) {
    Irp* irp = IrpFromListEntry(entry);
    // A null routine means a canceller owns the request; its cancel routine will find the entry
    // unlinked (it points at itself) and complete the request.
    if (SetCancelRoutine(irp, nullptr) != nullptr) return irp;
  }
  return nullptr;
}

void IrpQueue::CompleteAll(NTSTATUS status) {
  while (Irp* irp = Remove()) {
    irp->ioStatus = IoStatusBlock{status, 0};
    CompleteRequest(irp, IO_NO_INCREMENT);
  }
}

bool IrpQueue::Empty() {
  SpinLockGuard guard(lock_);
  return IsListEmpty(&head_);
}

void IrpQueue::CancelRoutine(DeviceObject* device, Irp* irp) {
  auto* queue = static_cast<IrpQueue*>(irp->tail.driverContext[0]);
  {
    SpinLockGuard guard(queue->lock_);
    RemoveEntryList(&irp->tail.listEntry);
  }
  irp->ioStatus = IoStatusBlock{STATUS_CANCELLED, 0};
  CompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace kernel
