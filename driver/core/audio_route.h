// The audio route: on which outputs a monitor that can play audio is connected, told to the
// device by a worker thread once monitor changes have settled for 2 seconds.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

// Output type bits that route an output's audio.
inline constexpr uint8_t kOutputTypeAudioA = 0x2;
inline constexpr uint8_t kOutputTypeAudioB = 0x8;
// How long monitor changes must settle before the route is sent.
inline constexpr int64_t kRouteSettleMs = 2000;

// Prepares the route from the outputs' types and their cached EDIDs, and starts the worker when
// an output carries a route (audioWorkerWanted then 1). Passive level, start procedure.
void SetUpAudioRoute(AdapterContext& adapter);

// The worker's thread controls (driver/core/thread_controls.h). Start does nothing without a
// routed output.
NTSTATUS StartAudioRouteWorker(AdapterContext& adapter);
void StopAudioRouteWorker(AdapterContext& adapter);

// A monitor was connected to or disconnected from the head's output: its EDID is read again
// when connected, the route's capability for that output follows, and the worker is woken.
// Passive level, monitor thread.
void AudioMonitorChanged(HeadContext& head, bool connected);

// The route value for the outputs as they are now: bit 1 output A, bit 2 output B.
uint16_t CurrentAudioRoute(AdapterContext& adapter);

}  // namespace driver
