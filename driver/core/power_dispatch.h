// Power: the dispatch routine for system and device set-power and wait-wake requests, the stops
// before the bus powers the device down, and the wake-up work that restarts the adapter's threads
// and sends the device again what it lost (start command, cursor images, output route, pictures).
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/irp.h"
#include "kernel/status.h"

namespace driver {

inline constexpr kernel::PoolTag kTagWakeWork("WORK");

// IRP_MJ_POWER. Passive level (the device object is power-pageable).
NTSTATUS DispatchPower(kernel::DeviceObject* device, kernel::Irp* irp);

// The device state a system state asks for: D0 for the working state; while a wait-wake request
// is armed the capabilities' state for it (D3 where they name none), else D3.
kernel::DevicePowerState DeviceStateForSystemState(const AdapterContext& adapter, kernel::SystemPowerState state);

// Cancels the wait-wake request forwarded to the bus, if one is outstanding. The request ends
// through its completion (its reference is dropped there), so removal waits for it. Passive or
// dispatch level.
void CancelWaitWake(AdapterContext& adapter) EXCLUDES(adapter.waitWakeLock);

// Before a start: the device is in D0 and nothing is refused for power, so the first working-state
// request after the start is no wake-up.
void MarkPoweredForStart(AdapterContext& adapter);

}  // namespace driver
