// Starting and stopping adapter threads under the adapter's thread control mutex.
#include "driver/core/thread_controls.h"

#include "kernel/debug.h"

namespace driver {

// A failed creation returns its status with no thread recorded, while the running flag stays 1, so
// later starts return success without trying again.
NTSTATUS StartControlledThread(AdapterContext& adapter, ThreadControls controls, kernel::ThreadRoutine body,
                               void* context) {
  kernel::MutexGuard guard(adapter.threadControlMutex);
  // Checking and setting the flag under threadControlMutex stops two concurrent starts from both
  // creating a thread.
  if (controls.running.load() != 0) return STATUS_SUCCESS;
  controls.running.store(1);
  controls.stopEvent.Reset();
  kernel::ThreadRef thread;
  const NTSTATUS status = kernel::CreateSystemThread(adapter.deviceObject, body, context, &thread);
  if (!NT_SUCCESS(status)) {
    kernel::Trace("core", kernel::TraceLevel::Error, "adapter thread not started: 0x%08X", unsigned(status));
    controls.thread.Reset();
    return status;
  }
  controls.thread = std::move(thread);
  return STATUS_SUCCESS;
}

void StopControlledThread(AdapterContext& adapter, ThreadControls controls) {
  kernel::MutexGuard guard(adapter.threadControlMutex);
  if (controls.running.load() != 0) {
    controls.running.store(0);
    controls.stopEvent.Set();
  }
  // Waiting while the mutex is held means a start queued behind this stop sees the old thread
  // ended and its reference dropped.
  if (controls.thread) {
    (void)kernel::WaitForSingleObject(*controls.thread.get());
    controls.thread.Reset();
  }
}

}  // namespace driver
