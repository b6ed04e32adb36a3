// System threads on host pthreads, their table for the verifier, and the work queue. A thread
// holds a reference to its thread object until it ends; ended threads are joined by the next
// CreateSystemThread or Shutdown, so no host thread is left behind.
#include "kernel/thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host_lock.h"
#include "kernel/kernel_internal.h"
#include "kernel/machine.h"

namespace kernel {

// A row of the thread table. Owned by the table; deleted only after its host thread is joined.
struct ThreadRecord {
  pthread_t handle{};
  DeviceObject* owner = nullptr;
  ThreadRoutine routine = nullptr;
  void* context = nullptr;
  Thread* object = nullptr;  // the running thread's reference
  NTSTATUS exitStatus = STATUS_SUCCESS;
  bool ended = false;  // guarded by the table's lock
};

namespace {

struct ThreadTable {
  HostMutex lock;
  HostCondition ended;  // a thread has ended
  std::list<ThreadRecord*> records GUARDED_BY(lock);
  std::vector<ThreadRoutine> failing GUARDED_BY(lock);  // creations refused by fault injection
};

ThreadTable& Table() {
  static ThreadTable& table = *new ThreadTable;  // never destroyed: threads may outlive main
  return table;
}

bool CreationFails(ThreadRoutine routine) {
  ThreadTable& table = Table();
  HostLock lock(table.lock);
  return std::find(table.failing.begin(), table.failing.end(), routine) != table.failing.end();
}

// Called when the routine returns or TerminateSystemThread unwinds the thread's stack.
void EndThread(ThreadRecord& record) {
  internal::CheckThreadClean(verifier::rule::kThreadEndedHolding, "system thread ended");
  Thread* object = record.object;
  {
    // Marked before the object is signalled, so that whoever waited for the end sees the thread
    // gone from the table (a device deleted right after its thread ended is clean).
    ThreadTable& table = Table();
    HostLock lock(table.lock);
    record.ended = true;
    table.ended.NotifyAll();
  }
  internal::SignalThreadObject(*object);
  object->Dereference();
}

struct ThreadEnd {
  ThreadRecord* record;
  ~ThreadEnd() { EndThread(*record); }
};

void* ThreadMain(void* argument) {
  ThreadRecord* record = static_cast<ThreadRecord*>(argument);
  internal::ThreadState& self = internal::CurrentThread();
  self.systemThread = record;
  ThreadEnd end{record};
  record->routine(record->context);
  return nullptr;
}

}  // namespace

struct ThreadFactory {
  static Thread* Create() { return new Thread; }
};

Thread::Thread() { internal::InitThreadObject(*this); }
Thread::~Thread() = default;

void Thread::Reference() { references_.fetch_add(1, std::memory_order_relaxed); }

void Thread::Dereference() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool Thread::HasEnded() const { return internal::IsSignalled(*this); }

NTSTATUS CreateSystemThread(DeviceObject* owner, ThreadRoutine routine, void* context, ThreadRef* thread) {
  if (CurrentIrql() != Irql::Passive) {
    verifier::Breach(verifier::rule::kThreadAbovePassive, "CreateSystemThread above passive level");
  }
  if (!routine) return STATUS_INVALID_PARAMETER;
  internal::ReapEndedThreads();
  if (CreationFails(routine)) return STATUS_INSUFFICIENT_RESOURCES;
  Thread* object = ThreadFactory::Create();
  object->Reference();  // one for the creator, one for the running thread
  auto* record = new ThreadRecord;
  record->owner = owner;
  record->routine = routine;
  record->context = context;
  record->object = object;

  ThreadTable& table = Table();
  {
    // The row goes in before the thread starts, so that it can mark itself ended at any time.
    HostLock lock(table.lock);
    table.records.push_back(record);
    if (pthread_create(&record->handle, nullptr, ThreadMain, record) != 0) {
      table.records.pop_back();
      delete record;
      object->Dereference();
      object->Dereference();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (thread) *thread = ThreadRef(object);
  else object->Dereference();
  return STATUS_SUCCESS;
}

void TerminateSystemThread(NTSTATUS status) {
  internal::ThreadState& self = internal::CurrentThread();
  if (!self.systemThread) {
    verifier::Breach(verifier::rule::kNotASystemThread, "TerminateSystemThread called on a thread it did not create");
  }
  if (self.irql != Irql::Passive) {
    verifier::Breach(verifier::rule::kThreadAbovePassive, "TerminateSystemThread above passive level");
  }
  self.systemThread->exitStatus = status;
  // Unwinds the stack (running the destructors of its frames, ThreadEnd last) and ends the thread.
  pthread_exit(nullptr);
}

namespace internal {

void ReapEndedThreads() {
  std::vector<ThreadRecord*> ended;
  {
    ThreadTable& table = Table();
    HostLock lock(table.lock);
    for (auto it = table.records.begin(); it != table.records.end();) {
      if ((*it)->ended) {
        ended.push_back(*it);
        it = table.records.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (ThreadRecord* record : ended) {
    pthread_join(record->handle, nullptr);
    delete record;
  }
}

std::string RunningThreadsReport() {
  ThreadTable& table = Table();
  HostLock lock(table.lock);
  auto running = [&]() REQUIRES(table.lock) {
    for (const ThreadRecord* record : table.records) {
      if (!record->ended) return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + internal::kShutdownGrace;
  while (running() && std::chrono::steady_clock::now() < until) table.ended.WaitFor(lock, internal::kShutdownGrace);
  std::string report;
  for (const ThreadRecord* record : table.records) {
    if (record->ended) continue;
    char line[160];
    std::snprintf(line, sizeof line, "thread: system thread still running (owner %p, routine %p, context %p)\n",
                  static_cast<void*>(record->owner), reinterpret_cast<void*>(record->routine), record->context);
    report += line;
  }
  return report;
}

}  // namespace internal

namespace verifier {
void FailThreadCreation(ThreadRoutine routine) {
  ThreadTable& table = Table();
  HostLock lock(table.lock);
  table.failing.push_back(routine);
}

void ClearThreadFaults() {
  ThreadTable& table = Table();
  HostLock lock(table.lock);
  table.failing.clear();
}

size_t RunningThreadsOwnedBy(DeviceObject* owner) {
  ThreadTable& table = Table();
  HostLock lock(table.lock);
  size_t count = 0;
  for (const ThreadRecord* record : table.records) count += !record->ended && record->owner == owner;
  return count;
}
}  // namespace verifier

// --- Work queue ---------------------------------------------------------------------------------

namespace {

constexpr int kWorkerThreads = 2;
// How long a shutdown waits for the queue to drain before it reports a work item that does not
// return, rather than hang the test until its time-out says nothing.
constexpr auto kDrainLimit = std::chrono::seconds(10);

struct WorkItem {
  WorkRoutine routine;
  void* context;
};

struct WorkQueue {
  HostMutex lock;
  HostCondition wake;     // work queued, or stop
  HostCondition stopped;  // a worker left
  std::deque<WorkItem> items GUARDED_BY(lock);
  bool accepting GUARDED_BY(lock) = false;
  bool stopping GUARDED_BY(lock) = false;
  uint64_t generation GUARDED_BY(lock) = 0;  // one per boot: a stuck worker of an old one leaves
  int workersLeft GUARDED_BY(lock) = 0;       // workers of this generation that have returned
  std::vector<WorkRoutine> running GUARDED_BY(lock);  // routines in progress, for the report
  std::vector<std::thread> workers;  // touched only by Boot and Shutdown
};

WorkQueue& Queue() {
  static WorkQueue& queue = *new WorkQueue;  // never destroyed: threads may outlive main
  return queue;
}

void WorkerMain(uint64_t generation) {
  internal::CurrentThread().worker = true;
  WorkQueue& queue = Queue();
  HostLock lock(queue.lock);
  for (;;) {
    if (queue.generation != generation) return;
    if (queue.items.empty()) {
      if (queue.stopping) break;
      queue.wake.Wait(lock);
      continue;
    }
    WorkItem item = queue.items.front();
    queue.items.pop_front();
    queue.running.push_back(item.routine);
    queue.lock.Unlock();
    item.routine(item.context);
    internal::CheckThreadClean(verifier::rule::kWorkItemHolding, "work item returned");
    queue.lock.Lock();
    for (auto it = queue.running.begin(); it != queue.running.end(); ++it) {
      if (*it == item.routine) {
        queue.running.erase(it);
        break;
      }
    }
  }
  ++queue.workersLeft;
  queue.stopped.NotifyAll();
}

}  // namespace

void QueueWork(WorkRoutine routine, void* context) {
  if (!routine) verifier::Breach(verifier::rule::kMachineDown, "QueueWork with no routine");
  WorkQueue& queue = Queue();
  HostLock lock(queue.lock);
  if (!queue.accepting) verifier::Breach(verifier::rule::kMachineDown, "QueueWork before Boot or after Shutdown");
  queue.items.push_back(WorkItem{routine, context});
  queue.wake.NotifyOne();
}

namespace internal {

void StartWorkQueue() {
  WorkQueue& queue = Queue();
  uint64_t generation;
  {
    HostLock lock(queue.lock);
    queue.accepting = true;
    queue.stopping = false;
    queue.workersLeft = 0;
    queue.running.clear();
    generation = ++queue.generation;
  }
  for (int i = 0; i < kWorkerThreads; ++i) queue.workers.emplace_back(WorkerMain, generation);
}

std::string StopWorkQueue() {
  WorkQueue& queue = Queue();
  std::string report;
  bool drained;
  {
    // Work already queued, and work that queued work queues, still runs: the workers leave only
    // when the queue is empty.
    HostLock lock(queue.lock);
    queue.stopping = true;
    queue.wake.NotifyAll();
    auto until = std::chrono::steady_clock::now() + kDrainLimit;
    while (queue.workersLeft < static_cast<int>(queue.workers.size()) && std::chrono::steady_clock::now() < until) {
      queue.stopped.WaitFor(lock, kDrainLimit);
    }
    drained = queue.workersLeft == static_cast<int>(queue.workers.size());
    if (!drained) {
      for (WorkRoutine routine : queue.running) {
        char line[128];
        std::snprintf(line, sizeof line, "work: work item %p still running at shutdown\n", reinterpret_cast<void*>(routine));
        report += line;
      }
      ++queue.generation;  // the stuck worker leaves when its item returns
    }
  }
  for (std::thread& worker : queue.workers) {
    if (drained) worker.join();
    else worker.detach();
  }
  queue.workers.clear();
  HostLock lock(queue.lock);
  queue.accepting = false;
  if (!queue.items.empty()) {
    report += "work: " + std::to_string(queue.items.size()) + " work item(s) never ran\n";
    queue.items.clear();
  }
  return report;
}

}  // namespace internal

}  // namespace kernel
