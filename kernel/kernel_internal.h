// The seams between the files of the kernel layer's lower half (interrupt levels, dispatcher,
// clock, pool, threads, trace, machine). Not for driver code and not for tests.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/irql.h"

namespace kernel {
class DispatcherObject;
class SpinLock;
struct ThreadRecord;
}  // namespace kernel

namespace kernel::internal {

// How long a shutdown lets what is still running finish before it reports it: a thread that has
// just signalled its last event, or run the routine that woke its waiter, is usually a few
// instructions from its end.
inline constexpr std::chrono::seconds kShutdownGrace{1};

// What the kernel layer knows about the calling host thread. Only that thread touches it.
struct ThreadState {
  uint64_t id = 0;                       // never 0 once assigned; kernel mutexes record it
  Irql irql = Irql::Passive;
  const SpinLock* spinLock = nullptr;    // the one spin lock the thread holds
  uint32_t ownedMutexes = 0;             // kernel mutexes owned (not counting recursion)
  ThreadRecord* systemThread = nullptr;  // set on system threads created by CreateSystemThread
  bool worker = false;                   // a worker thread of the work queue
};
ThreadState& CurrentThread();
uint64_t CurrentThreadId();
// Puts the calling thread back to passive level with nothing held; returns a description of
// what it still held ("" when nothing).
std::string ResetCurrentThread();
// The checks made when a thread hands control back to the kernel layer (end of a system thread,
// end of a work item): passive level, no spin lock, no kernel mutex.
void CheckThreadClean(const char* rule, const char* what);

// Clock (clock.cpp).
int64_t KernelNow();
// The real time that `ticks` of kernel time take at the current rate, or nothing while the clock
// is held (then only a clock change moves it).
std::optional<std::chrono::nanoseconds> RealSpan(int64_t ticks);
void ResetClock(double rate, bool held);

// Dispatcher (sync.cpp): wakes timed waits so that they re-read the clock.
void WakeTimedWaiters();
void InitThreadObject(DispatcherObject& thread);
void SignalThreadObject(DispatcherObject& thread);  // the thread has ended
bool IsSignalled(const DispatcherObject& object);

// Pool (pool.cpp).
void ResetPool();
std::string PoolLeakReport();  // and abandons the leaked blocks

// Threads and work queue (thread.cpp).
void StartWorkQueue();
std::string StopWorkQueue();
std::string RunningThreadsReport();
void ReapEndedThreads();

// The WDM version the machine was booted with, major << 8 | minor (machine.cpp).
uint16_t WdmVersion();

// Trace (debug.cpp).
void ResetTrace();

}  // namespace kernel::internal
