// A cancel-safe queue of requests: the one place where the race between a driver taking a pending
// request off its queue and the request being cancelled is settled, so that drivers holding
// requests (a bus driver's pending transfers) need no cancel logic of their own.
#pragma once
#include "kernel/annotations.h"
#include "kernel/io_list.h"
#include "kernel/irp.h"
#include "kernel/sync.h"

namespace kernel {

class IrpQueue {
 public:
  IrpQueue();
  ~IrpQueue();
  IrpQueue(const IrpQueue&) = delete;
  IrpQueue& operator=(const IrpQueue&) = delete;

  // Marks the request pending and queues it; returns STATUS_PENDING for the dispatch routine to
  // return. A request already cancelled is completed with STATUS_CANCELLED instead (still
  // STATUS_PENDING is returned: the request has been marked pending either way). A request
  // cancelled while queued is taken off and completed with STATUS_CANCELLED. Uses
  // tail.driverContext[0] of the request while it is queued.
  NTSTATUS Insert(Irp* irp) EXCLUDES(lock_);

  // Takes the oldest request off the queue (null when empty); the caller completes it.
  Irp* Remove() EXCLUDES(lock_);

  // Completes every queued request with `status`.
  void CompleteAll(NTSTATUS status) EXCLUDES(lock_);

  bool Empty() EXCLUDES(lock_);

 private:
  static void CancelRoutine(DeviceObject* device, Irp* irp);

  SpinLock lock_;
  ListEntry head_ GUARDED_BY(lock_);
};

}  // namespace kernel
