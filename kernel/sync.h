// Synchronisation objects of the kernel layer: spin locks, events, kernel mutexes, and waits on
// one object or any of several with an optional time-out measured on the kernel clock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

#include "kernel/annotations.h"
#include "kernel/clock.h"
#include "kernel/irql.h"
#include "kernel/status.h"

namespace kernel {

// A spin lock. Acquiring raises the thread to dispatch level and Release restores the level it
// had. It guards a few stores only: the verifier stops the process when a second spin lock is
// taken while one is held, or when a lock that is not held is released.
class CAPABILITY("spin lock") SpinLock {
 public:
  SpinLock();
  ~SpinLock();
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Acquire() ACQUIRE();
  void Release() RELEASE();

 private:
  std::mutex mutex_;                // the real exclusion underneath
  std::atomic<uint64_t> owner_{0};  // id of the holding thread, 0 when free
  Irql savedIrql_ = Irql::Passive;  // written and read by the holder only
};

class SCOPED_CAPABILITY SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Acquire(); }
  ~SpinLockGuard() RELEASE() { lock_.Release(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

struct WaitBlock;

// Base of every object a thread can wait on (events, mutexes, threads). Its signal state lives
// with the dispatcher of the kernel layer.
class DispatcherObject {
 public:
  DispatcherObject(const DispatcherObject&) = delete;
  DispatcherObject& operator=(const DispatcherObject&) = delete;

 protected:
  DispatcherObject();
  ~DispatcherObject();

 private:
  friend struct Dispatcher;
  // Every field is guarded by the dispatcher's lock (kernel/sync.cpp).
  WaitBlock* firstWaiter_ = nullptr;  // wait blocks of threads waiting on this object, in order
  WaitBlock* lastWaiter_ = nullptr;
  int32_t signalState_ = 0;           // > 0: signalled
  uint8_t kind_ = 0;
  uint32_t recursion_ = 0;            // mutexes: how often the owner has acquired it
  uint64_t ownerThread_ = 0;          // mutexes: the owning thread's id, 0 when free
};

enum class EventType : uint8_t {
  Notification,     // stays signalled until reset; releases every waiter
  Synchronization,  // releases one waiter and clears itself
};

class Event : public DispatcherObject {
 public:
  Event(EventType type, bool signalled);
  ~Event();

  // Returns the previous state.
  bool Set();
  bool Reset();
  void Clear() { Reset(); }
  bool ReadState() const;
};

// A kernel mutex: owned by one thread, re-entrant for its owner, acquired by a wait, released by
// its owner. Waiting for it needs passive level; at dispatch level it may only be tried, with a
// zero time-out.
class CAPABILITY("kernel mutex") Mutex : public DispatcherObject {
 public:
  Mutex();
  ~Mutex();

  // Waits for ownership without time-out; always STATUS_SUCCESS.
  NTSTATUS Acquire() ACQUIRE();
  // Waits for ownership; STATUS_SUCCESS when owned, STATUS_TIMEOUT when the time-out passed.
  // The lock analysis cannot follow a status, so code it checks writes a timed acquire as
  // `if (!mutex.TryAcquire(timeout)) return ...;`.
  NTSTATUS Acquire(Timeout timeout) TRY_ACQUIRE(STATUS_SUCCESS);
  // The same, true when owned.
  bool TryAcquire(Timeout timeout) TRY_ACQUIRE(true);
  void Release() RELEASE();
  bool OwnedByCurrentThread() const;
};

// Holds a mutex acquired without time-out for a scope.
class SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { (void)mutex_.Acquire(); }
  ~MutexGuard() RELEASE() { mutex_.Release(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
};

// At most this many objects in one WaitForAnyObject, as MAXIMUM_WAIT_OBJECTS.
inline constexpr size_t kMaximumWaitObjects = 64;

// Waits for one object: STATUS_SUCCESS when it is signalled (a synchronization event is cleared,
// a mutex becomes owned), STATUS_TIMEOUT otherwise. A zero time-out polls. Waits with a time-out
// other than zero, and every infinite wait, need passive level.
NTSTATUS WaitForSingleObject(DispatcherObject& object, Timeout timeout = kInfinite);

// Waits until any of the objects is signalled: STATUS_WAIT_0 + its index, or STATUS_TIMEOUT.
// When several are signalled, the lowest index wins.
NTSTATUS WaitForAnyObject(std::span<DispatcherObject* const> objects, Timeout timeout = kInfinite);
inline NTSTATUS WaitForAnyObject(std::initializer_list<DispatcherObject*> objects, Timeout timeout = kInfinite) {
  return WaitForAnyObject(std::span<DispatcherObject* const>(objects.begin(), objects.size()), timeout);
}

// What tests need to make a race deterministic: they wait (by polling) until a thread is known
// to be blocked before they let it go.
namespace verifier {
// Waits queued on the object right now.
size_t WaitersOn(const DispatcherObject& object);
// Waits and delays with a finite time-out in progress right now (DelayExecution included).
size_t TimedWaitsInProgress();
}  // namespace verifier

}  // namespace kernel
