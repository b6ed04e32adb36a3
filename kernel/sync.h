// Synchronisation objects of the kernel layer: spin locks, events, kernel mutexes, and waits on
// one object or any of several with an optional time-out measured on the kernel clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
  struct State;
  alignas(8) unsigned char storage_[64];
  State& state();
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
  void* waiters_ = nullptr;  // wait blocks of threads waiting on this object; dispatcher-owned
  int32_t signalState_ = 0;
  uint8_t kind_ = 0;
  uint32_t ownerThread_ = 0;  // mutexes: the owning thread's id, 0 when free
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

// A kernel mutex: owned by one thread, re-entrant for its owner, acquired by a wait (passive
// level only), released by its owner.
class CAPABILITY("kernel mutex") Mutex : public DispatcherObject {
 public:
  Mutex();
  ~Mutex();

  // Waits for ownership; STATUS_SUCCESS when owned, STATUS_TIMEOUT when the time-out passed.
  NTSTATUS Acquire(Timeout timeout = kInfinite) TRY_ACQUIRE(STATUS_SUCCESS);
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

}  // namespace kernel
