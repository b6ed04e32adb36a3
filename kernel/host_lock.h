// Host locks for the kernel layer's own bookkeeping (the dispatcher, pool accounting, the thread
// table), annotated for clang's lock analysis. Driver code never uses them: it takes SpinLock and
// Mutex from kernel/sync.h, which the verifier watches.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kernel/annotations.h"

namespace kernel {

class CAPABILITY("host mutex") HostMutex {
 public:
  constexpr HostMutex() = default;
  HostMutex(const HostMutex&) = delete;
  HostMutex& operator=(const HostMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY HostLock {
 public:
  explicit HostLock(HostMutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~HostLock() RELEASE() {}
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a HostLock held; the lock stays held as far as the
// analysis is concerned.
class HostCondition {
 public:
  void Wait(HostLock& lock) { cv_.wait(lock.native()); }
  template <typename Rep, typename Period>
  void WaitFor(HostLock& lock, std::chrono::duration<Rep, Period> span) {
    cv_.wait_for(lock.native(), span);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kernel
