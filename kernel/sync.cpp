// The dispatcher: spin locks, events, kernel mutexes and waits. One host lock guards the signal
// state and waiter lists of every dispatcher object; a waiting thread sleeps on its own condition
// variable and is handed the object (a synchronization event cleared, a mutex owned) by the
// thread that signals it, in the order the waits began.
#include "kernel/sync.h"

#include <array>

#include "kernel/host_lock.h"
#include "kernel/kernel_internal.h"
#include "kernel/machine.h"

namespace kernel {

namespace {

// The kind decides what a satisfied wait does to the object (Consume) and whether an owned mutex
// still counts as signalled for a given thread (SignalledFor).
enum ObjectKind : uint8_t { kNone = 0, kNotificationEvent, kSynchronizationEvent, kMutexObject, kThreadObject };

// Guards every dispatcher object's signal state, owner, recursion and waiter list, and the list of
// timed waits. Waiting threads sleep with it released and wake holding it.
HostMutex g_dispatcherLock;

struct Waiter;

}  // namespace

// One object of one wait, linked into that object's waiter list.
struct WaitBlock {
  // Index is the object's position in the wait's array. It comes back to the caller as
  // STATUS_WAIT_0 + index.
  Waiter* waiter = nullptr;
  DispatcherObject* object = nullptr;
  uint32_t index = 0;
  WaitBlock* prev = nullptr;
  WaitBlock* next = nullptr;
};

namespace {

// A thread in a wait. Lives on the waiting thread's stack; every field is guarded by the
// dispatcher lock, and the signalling thread notifies it while holding that lock, so the waiter
// cannot return (and destroy it) under the signaller's hands.
struct Waiter {
  HostCondition wake;
  uint64_t thread = 0;
  // Only Signal sets it, under the dispatcher lock. The waiting thread checks it again after every
  // wake, so a wake without a signal puts it back to sleep.
  bool satisfied = false;
  uint32_t index = 0;
  // Points at an array of count blocks on the waiting thread's stack. Each block must be unlinked
  // before Wait returns.
  WaitBlock* blocks = nullptr;
  uint32_t count = 0;
  Waiter* prevTimed = nullptr;  // in the list of waits with a time-out
  Waiter* nextTimed = nullptr;
};

// Head of the timed-wait list, so a clock change can wake every wait that measures a deadline.
Waiter* g_timedWaiters GUARDED_BY(g_dispatcherLock) = nullptr;

}  // namespace

struct Dispatcher {
  static void Init(DispatcherObject& object, ObjectKind kind, int32_t signalState) {
    object.kind_ = kind;
    object.signalState_ = signalState;
  }

  static ObjectKind Kind(const DispatcherObject& object) { return static_cast<ObjectKind>(object.kind_); }

  // A mutex counts as signalled for its owner, so the owner's repeated acquire succeeds at once
  // and only raises the recursion count.
  static bool SignalledFor(const DispatcherObject& object, uint64_t thread) REQUIRES(g_dispatcherLock) {
    if (object.kind_ == kMutexObject) return object.signalState_ > 0 || object.ownerThread_ == thread;
    return object.signalState_ > 0;
  }

  // The side effect of a satisfied wait. Returns true when the thread became a mutex's owner.
  static bool Consume(DispatcherObject& object, uint64_t thread) REQUIRES(g_dispatcherLock) {
    // A notification event and a thread object stay signalled, so every waiter passes. A
    // synchronization event is cleared, so only one waiter passes per Set.
    switch (object.kind_) {
      case kSynchronizationEvent:
        object.signalState_ = 0;
        return false;
      case kMutexObject:
        if (object.ownerThread_ == thread) {
          ++object.recursion_;
          return false;
        }
        object.ownerThread_ = thread;
        object.recursion_ = 1;
        object.signalState_ = 0;
        return true;
      default:
        return false;
    }
  }

  // Appends at the tail, so the first waiter in each object's list is the oldest wait.
  static void Link(WaitBlock& block) REQUIRES(g_dispatcherLock) {
    DispatcherObject& object = *block.object;
    block.next = nullptr;
    block.prev = object.lastWaiter_;
    if (object.lastWaiter_) object.lastWaiter_->next = &block;
    else object.firstWaiter_ = &block;
    object.lastWaiter_ = &block;
  }

  static void Unlink(WaitBlock& block) REQUIRES(g_dispatcherLock) {
    DispatcherObject& object = *block.object;
    if (block.prev) block.prev->next = block.next;
    else object.firstWaiter_ = block.next;
    if (block.next) block.next->prev = block.prev;
    else object.lastWaiter_ = block.prev;
    block.prev = block.next = nullptr;
  }

  static void UnlinkAll(Waiter& waiter) REQUIRES(g_dispatcherLock) {
    for (uint32_t i = 0; i < waiter.count; ++i) Unlink(waiter.blocks[i]);
  }

  // Hands a signalled object to the waits queued on it, first come first served, for as long as
  // it stays signalled for the next one.
  static void Signal(DispatcherObject& object) REQUIRES(g_dispatcherLock) {
    // Example: three threads wait on a notification event, and all three are handed it in turn. On
    // a synchronization event, the first Consume clears the state, so only the oldest wakes. A
    // mutex becomes owned by the oldest waiter, so the loop stops.
    while (object.firstWaiter_ && SignalledFor(object, object.firstWaiter_->waiter->thread)) {
      WaitBlock& block = *object.firstWaiter_;
      Waiter& waiter = *block.waiter;
      Consume(object, waiter.thread);
      waiter.satisfied = true;
      waiter.index = block.index;
      // A satisfied waiter leaves every object it was waiting on. Another object signalled later
      // can then neither satisfy it twice nor touch its stack blocks after it returns.
      UnlinkAll(waiter);
      waiter.wake.NotifyOne();
    }
  }

  static NTSTATUS Wait(DispatcherObject* const* objects, size_t count, Timeout timeout);

  // Only reports a waiter still queued. The object's list is left as it is.
  static void Destroy(DispatcherObject& object) {
    HostLock lock(g_dispatcherLock);
    if (object.firstWaiter_) {
      verifier::Breachf(verifier::rule::kObjectDeletedWaited, "dispatcher object %p deleted with a thread waiting on it",
                        static_cast<void*>(&object));
    }
  }

  static void DestroyMutex(DispatcherObject& mutex) {
    HostLock lock(g_dispatcherLock);
    if (mutex.ownerThread_) {
      verifier::Breachf(verifier::rule::kMutexDeletedOwned, "kernel mutex %p deleted while %s owns it",
                        static_cast<void*>(&mutex),
                        mutex.ownerThread_ == internal::CurrentThreadId() ? "this thread" : "another thread");
    }
  }

  // Returns whether the event was already signalled. Setting it at once passes it to queued
  // waiters through Signal.
  static bool SetEvent(DispatcherObject& event) {
    HostLock lock(g_dispatcherLock);
    bool previous = event.signalState_ > 0;
    event.signalState_ = 1;
    Signal(event);
    return previous;
  }

  // Only clears the state. Waiters stay queued.
  static bool ResetEvent(DispatcherObject& event) {
    HostLock lock(g_dispatcherLock);
    bool previous = event.signalState_ > 0;
    event.signalState_ = 0;
    return previous;
  }

  static bool IsSignalled(const DispatcherObject& object) {
    HostLock lock(g_dispatcherLock);
    return object.signalState_ > 0;
  }

  // Each acquire by the owner adds one to recursion_. Example: acquired twice gives 2, the first
  // release leaves 1 and returns, and the second frees the mutex and hands it to the oldest
  // waiter.
  static void ReleaseMutex(DispatcherObject& mutex) {
    internal::ThreadState& self = internal::CurrentThread();
    HostLock lock(g_dispatcherLock);
    if (mutex.ownerThread_ != self.id) {
      verifier::Breachf(verifier::rule::kMutexNotOwned, "kernel mutex %p released by a thread that %s",
                        static_cast<void*>(&mutex), mutex.ownerThread_ ? "does not own it" : "finds it free");
    }
    if (--mutex.recursion_ > 0) return;
    mutex.ownerThread_ = 0;
    // The mutex is marked free before Signal so that SignalledFor lets the next waiter take it.
    // That waiter's Consume clears the state again.
    mutex.signalState_ = 1;
    if (self.ownedMutexes) --self.ownedMutexes;  // a shutdown may have reset the count
    Signal(mutex);
  }

  static size_t WaitersOn(const DispatcherObject& object) {
    HostLock lock(g_dispatcherLock);
    size_t count = 0;
    for (const WaitBlock* block = object.firstWaiter_; block; block = block->next) ++count;
    return count;
  }

  static bool OwnedBy(const DispatcherObject& mutex, uint64_t thread) {
    HostLock lock(g_dispatcherLock);
    return mutex.ownerThread_ == thread;
  }

  // Pushes at the head. Order does not matter here, because WakeTimedWaiters wakes every entry.
  static void LinkTimed(Waiter& waiter) REQUIRES(g_dispatcherLock) {
    waiter.prevTimed = nullptr;
    waiter.nextTimed = g_timedWaiters;
    if (g_timedWaiters) g_timedWaiters->prevTimed = &waiter;
    g_timedWaiters = &waiter;
  }

  static void UnlinkTimed(Waiter& waiter) REQUIRES(g_dispatcherLock) {
    if (waiter.prevTimed) waiter.prevTimed->nextTimed = waiter.nextTimed;
    else g_timedWaiters = waiter.nextTimed;
    if (waiter.nextTimed) waiter.nextTimed->prevTimed = waiter.prevTimed;
  }
};

// Tries the objects in array order first, so with A and B both signalled the result is
// STATUS_WAIT_0 and only A is consumed. Otherwise the wait queues a block on each object and
// sleeps until a signal hands one over or the deadline passes. With no objects and a non-zero
// time-out, it is a plain delay ending in STATUS_TIMEOUT.
NTSTATUS Dispatcher::Wait(DispatcherObject* const* objects, size_t count, Timeout timeout) {
  internal::ThreadState& self = internal::CurrentThread();
  // An absent timeout means wait forever. A timeout of zero or fewer ticks only polls.
  const bool blocking = !timeout || timeout->ticks > 0;
  if (count > kMaximumWaitObjects) {
    verifier::Breachf(verifier::rule::kInvalidWait, "wait on %zu objects (at most %zu)", count, kMaximumWaitObjects);
  }
  if (count == 0 && !timeout) verifier::Breach(verifier::rule::kInvalidWait, "infinite wait on no object");
  for (size_t i = 0; i < count; ++i) {
    if (!objects[i]) verifier::Breachf(verifier::rule::kInvalidWait, "wait object %zu is null", i);
    // A poll never blocks, so a kernel mutex may be tried at dispatch level, never waited for.
    if (blocking && Kind(*objects[i]) == kMutexObject && self.irql >= Irql::Dispatch) {
      verifier::Breachf(verifier::rule::kMutexAtDispatch,
                        "wait for kernel mutex %p with a %s time-out at dispatch level",
                        static_cast<void*>(objects[i]), timeout ? "non-zero" : "infinite");
    }
  }
  if (blocking && self.irql >= Irql::Dispatch) {
    verifier::Breachf(verifier::rule::kWaitAtDispatch, "wait on %zu object(s) with a %s time-out at dispatch level",
                      count, timeout ? "non-zero" : "infinite");
  }

  // Held from the first check through linking, so a signal cannot fall between finding an object
  // unsignalled and queueing on it.
  HostLock lock(g_dispatcherLock);
  for (size_t i = 0; i < count; ++i) {
    if (SignalledFor(*objects[i], self.id)) {
      if (Consume(*objects[i], self.id)) ++self.ownedMutexes;
      return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    }
  }
  // A poll returns here without linking anything, so no stack block escapes.
  if (!blocking) return STATUS_TIMEOUT;

  std::array<WaitBlock, kMaximumWaitObjects> blocks;
  Waiter waiter;
  waiter.thread = self.id;
  waiter.blocks = blocks.data();
  waiter.count = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) {
    blocks[i].waiter = &waiter;
    blocks[i].object = objects[i];
    blocks[i].index = static_cast<uint32_t>(i);
    Link(blocks[i]);
  }

  if (!timeout) {
    while (!waiter.satisfied) waiter.wake.Wait(lock);
  } else {
    // The deadline is kernel time; each wake (a signal, a clock change, the real-time estimate
    // running out) measures again against the clock as it is now.
    const int64_t deadline = internal::KernelNow() + timeout->ticks;
    LinkTimed(waiter);
    while (!waiter.satisfied) {
      int64_t now = internal::KernelNow();
      // The loop condition tests satisfied first, so a signal that arrives as the deadline passes
      // still counts as success.
      if (now >= deadline) break;
      // When RealSpan gives no estimate, the wait sleeps until a signal or WakeTimedWaiters wakes
      // it to measure again.
      if (std::optional<std::chrono::nanoseconds> real = internal::RealSpan(deadline - now)) {
        waiter.wake.WaitFor(lock, *real);
      } else {
        waiter.wake.Wait(lock);
      }
    }
    UnlinkTimed(waiter);
  }

  // The lock has been held since the last wake, so no signal can satisfy the waiter between the
  // deadline check and unlinking its blocks.
  if (!waiter.satisfied) {
    UnlinkAll(waiter);
    return STATUS_TIMEOUT;
  }
  DispatcherObject& won = *objects[waiter.index];
  // The signalling thread made this thread the owner, but it cannot touch this thread's state, so
  // the owned-mutex count is raised here. A recursion of 1 marks a fresh ownership rather than a
  // repeated one.
  if (Kind(won) == kMutexObject && won.recursion_ == 1) ++self.ownedMutexes;
  return STATUS_WAIT_0 + static_cast<NTSTATUS>(waiter.index);
}

namespace internal {
// Only waits with a deadline are woken. Infinite waits keep sleeping until signalled.
void WakeTimedWaiters() {
  HostLock lock(g_dispatcherLock);
  for (Waiter* waiter = g_timedWaiters; waiter; waiter = waiter->nextTimed) waiter->wake.NotifyOne();
}
}  // namespace internal

// --- Spin locks -------------------------------------------------------------------------------

SpinLock::SpinLock() = default;

SpinLock::~SpinLock() {
  if (owner_.load(std::memory_order_relaxed) != 0) {
    verifier::Breachf(verifier::rule::kSpinLockDeletedHeld, "spin lock %p deleted while held", static_cast<void*>(this));
  }
}

// At most one spin lock per thread. The IRQL is raised to dispatch before the host mutex is taken.
void SpinLock::Acquire() NO_THREAD_SAFETY_ANALYSIS {
  internal::ThreadState& self = internal::CurrentThread();
  if (self.spinLock == this) {
    verifier::Breachf(verifier::rule::kSpinLockTwice, "spin lock %p acquired by the thread that holds it",
                      static_cast<void*>(this));
  }
  if (self.spinLock) {
    verifier::Breachf(verifier::rule::kTwoSpinLocks, "spin lock %p acquired while holding spin lock %p",
                      static_cast<void*>(this), static_cast<const void*>(self.spinLock));
  }
  Irql previous = RaiseIrql(Irql::Dispatch);
  mutex_.lock();
  owner_.store(self.id, std::memory_order_relaxed);
  // The saved IRQL is written only while the host mutex is held, so another acquirer cannot
  // overwrite it.
  savedIrql_ = previous;
  self.spinLock = this;
}

void SpinLock::Release() NO_THREAD_SAFETY_ANALYSIS {
  internal::ThreadState& self = internal::CurrentThread();
  uint64_t owner = owner_.load(std::memory_order_relaxed);
  if (owner != self.id || self.spinLock != this) {
    verifier::Breachf(verifier::rule::kSpinLockNotHeld, "spin lock %p released by a thread that %s",
                      static_cast<void*>(this), owner ? "does not hold it" : "finds it free");
  }
  // It is read before unlocking, because the next acquirer overwrites savedIrql_ as soon as the
  // mutex is free. The IRQL drops only after the unlock.
  Irql previous = savedIrql_;
  self.spinLock = nullptr;
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
  LowerIrql(previous);
}

// --- Dispatcher objects -----------------------------------------------------------------------

DispatcherObject::DispatcherObject() = default;
DispatcherObject::~DispatcherObject() { Dispatcher::Destroy(*this); }

Event::Event(EventType type, bool signalled) {
  Dispatcher::Init(*this, type == EventType::Notification ? kNotificationEvent : kSynchronizationEvent,
                   signalled ? 1 : 0);
}
Event::~Event() = default;
bool Event::Set() { return Dispatcher::SetEvent(*this); }
bool Event::Reset() { return Dispatcher::ResetEvent(*this); }
bool Event::ReadState() const { return Dispatcher::IsSignalled(*this); }

// A new mutex starts free, with signal state 1 and no owner.
Mutex::Mutex() { Dispatcher::Init(*this, kMutexObject, 1); }
Mutex::~Mutex() { Dispatcher::DestroyMutex(*this); }

NTSTATUS Mutex::Acquire(Timeout timeout) NO_THREAD_SAFETY_ANALYSIS {
  DispatcherObject* self = this;
  NTSTATUS status = Dispatcher::Wait(&self, 1, timeout);
  return status == STATUS_WAIT_0 ? STATUS_SUCCESS : status;
}

NTSTATUS Mutex::Acquire() NO_THREAD_SAFETY_ANALYSIS { return Acquire(kInfinite); }

// Gives false for a time-out or any other failed wait. A zero-tick time-out makes it a single
// poll.
bool Mutex::TryAcquire(Timeout timeout) NO_THREAD_SAFETY_ANALYSIS { return Acquire(timeout) == STATUS_SUCCESS; }

void Mutex::Release() NO_THREAD_SAFETY_ANALYSIS { Dispatcher::ReleaseMutex(*this); }

bool Mutex::OwnedByCurrentThread() const { return Dispatcher::OwnedBy(*this, internal::CurrentThreadId()); }

NTSTATUS WaitForSingleObject(DispatcherObject& object, Timeout timeout) {
  DispatcherObject* objects[] = {&object};
  return Dispatcher::Wait(objects, 1, timeout);
}

// Returns STATUS_WAIT_0 plus the index of the object that satisfied the wait, or STATUS_TIMEOUT.
NTSTATUS WaitForAnyObject(std::span<DispatcherObject* const> objects, Timeout timeout) {
  return Dispatcher::Wait(objects.data(), objects.size(), timeout);
}

namespace verifier {
size_t WaitersOn(const DispatcherObject& object) { return Dispatcher::WaitersOn(object); }
// Counts waits currently sleeping with a deadline, under the dispatcher lock.
size_t TimedWaitsInProgress() {
  HostLock lock(g_dispatcherLock);
  size_t count = 0;
  for (const Waiter* waiter = g_timedWaiters; waiter; waiter = waiter->nextTimed) ++count;
  return count;
}
}  // namespace verifier

// Seams for thread.cpp, which signals a thread object when the thread ends.
namespace internal {
// A thread object starts unsignalled. Once set, Consume leaves it signalled, so every current and
// later wait for the thread passes at once.
void InitThreadObject(DispatcherObject& thread) { Dispatcher::Init(thread, kThreadObject, 0); }
void SignalThreadObject(DispatcherObject& thread) { Dispatcher::SetEvent(thread); }
bool IsSignalled(const DispatcherObject& object) { return Dispatcher::IsSignalled(object); }
}  // namespace internal

}  // namespace kernel
