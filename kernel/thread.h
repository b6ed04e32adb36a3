// System threads: created with a routine and a context, held through a referenced thread object
// that can be waited on until the thread ends. Each thread names the device object it works for,
// so that the verifier can tell when a device goes away with its threads still running.
#pragma once
#include <atomic>
#include <cstddef>

#include "kernel/status.h"
#include "kernel/sync.h"

namespace kernel {

class DeviceObject;

using ThreadRoutine = void (*)(void* context);

// A thread object; signalled when the thread has ended. Reference-counted: the creator holds one
// reference through a ThreadRef, the running thread holds another until it ends.
class Thread : public DispatcherObject {
 public:
  void Reference();
  void Dereference();
  bool HasEnded() const;

 private:
  friend struct ThreadFactory;
  Thread();
  ~Thread();
  std::atomic<int32_t> references_{1};
};

// A counted reference to a thread object, as ObReferenceObjectByHandle hands out; dropped on
// destruction.
class ThreadRef {
 public:
  ThreadRef() = default;
  explicit ThreadRef(Thread* thread) : thread_(thread) {}
  ~ThreadRef() { Reset(); }
  ThreadRef(ThreadRef&& other) noexcept : thread_(other.thread_) { other.thread_ = nullptr; }
  ThreadRef& operator=(ThreadRef&& other) noexcept {
    if (this != &other) {
      Reset();
      thread_ = other.thread_;
      other.thread_ = nullptr;
    }
    return *this;
  }
  ThreadRef(const ThreadRef&) = delete;
  ThreadRef& operator=(const ThreadRef&) = delete;

  Thread* get() const { return thread_; }
  explicit operator bool() const { return thread_ != nullptr; }
  void Reset() {
    if (thread_) {
      thread_->Dereference();
      thread_ = nullptr;
    }
  }

 private:
  Thread* thread_ = nullptr;
};

// Starts a system thread at passive level running routine(context). `owner` is the device object
// the thread works for (null for none). On success `thread` holds a reference to the new thread.
NTSTATUS CreateSystemThread(DeviceObject* owner, ThreadRoutine routine, void* context, ThreadRef* thread);

// Ends the calling system thread from inside with the given status; never returns (passive level
// only). The thread's stack is unwound as by pthread_exit: destructors of the frames in between
// run, so a guard they hold is released; none of those frames may be noexcept.
[[noreturn]] void TerminateSystemThread(NTSTATUS status);

// An identifier of the calling thread, never 0 and never reused while the process runs; what a
// record of "who is inside" keeps (as PsGetCurrentThreadId). Any level.
uint64_t CurrentThreadId();

// Work queued to run at passive level on a worker thread of the kernel layer.
// Callable at any level up to dispatch while the machine runs; the routine must return at passive
// level holding nothing. Routines may run concurrently and in any order.
using WorkRoutine = void (*)(void* context);
void QueueWork(WorkRoutine routine, void* context);

namespace verifier {
// System threads created for `owner` that have not ended yet (the I/O manager checks it when the
// device object is deleted).
size_t RunningThreadsOwnedBy(DeviceObject* owner);
// Fault injection: creating a thread that runs `routine` fails with STATUS_INSUFFICIENT_RESOURCES
// (no thread starts) until ClearThreadFaults or the next Boot.
void FailThreadCreation(ThreadRoutine routine);
void ClearThreadFaults();
}  // namespace verifier

}  // namespace kernel
