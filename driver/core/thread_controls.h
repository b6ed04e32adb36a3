// How every adapter thread is started and stopped: its running flag, stop event and referenced
// thread object, changed only under the adapter's threadControlMutex so that the Plug and Play,
// power and wake-up paths can start and stop threads at the same time without a thread started
// twice or waited for from two places.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace driver {

// The three control members of one thread, wherever its record keeps them.
struct ThreadControls {
  std::atomic<uint8_t>& running;  // 1 from a start until a stop
  kernel::Event& stopEvent;       // notification event the body watches in every wait
  kernel::ThreadRef& thread;      // null while no thread exists
};

// Starts `body(context)` as a system thread of the adapter: success without doing anything when
// the running flag is set already. A failed creation leaves the flag set and no thread (later
// starts do nothing until a stop) and returns the status. Passive level.
NTSTATUS StartControlledThread(AdapterContext& adapter, ThreadControls controls, kernel::ThreadRoutine body,
                               void* context);

// Clears the running flag, sets the stop event and waits for the thread to end. Harmless when it
// does not run. Passive level; never from the thread itself.
void StopControlledThread(AdapterContext& adapter, ThreadControls controls);

}  // namespace driver
