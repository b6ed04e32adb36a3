// The monitor thread of an adapter: notices monitors attached to and detached from its outputs,
// waits until each output's state has been the same for about three seconds, then tells the
// audio route and the display side (by publishing or withdrawing the head's interfaces).
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/clock.h"
#include "kernel/status.h"

namespace driver {

// Samples a second apart; four equal ones make a state stable.
inline constexpr int64_t kMonitorSampleMs = 1000;
inline constexpr uint32_t kStableSamples = 4;

// Starts and stops the thread (driver/core/thread_controls.h). A device with the second bulk OUT
// endpoint has no monitor detection: start succeeds without a thread. Passive level.
NTSTATUS StartMonitorThread(AdapterContext& adapter);
void StopMonitorThread(AdapterContext& adapter);

// What the thread does once a head's monitor state s (0 none, 1 attached) is stable. `swapped`:
// the monitor was seen gone during the wait although the state is what it was, so another
// monitor may be there now. Monitor thread only.
void ActOnStableMonitorState(HeadContext& head, uint8_t state, bool swapped);

}  // namespace driver
