// The power manager: power requests a driver issues for its own device (PoRequestPowerIrp) with a
// callback when they end, the pairing of PoStartNextPowerIrp, and the system's set-power and
// query-power requests that tests and the command-line program send.
#pragma once
#include <cstdint>

#include "kernel/irp.h"
#include "kernel/power_state.h"
#include "kernel/status.h"

namespace kernel {

using RequestPowerComplete = void (*)(DeviceObject* device, uint8_t minorFunction, PowerState state, void* context,
                                      const IoStatusBlock* ioStatus);

// Issues a power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER for a device state, or
// IRP_MN_WAIT_WAKE with the system state to wake from) to the top of the stack `device` belongs
// to. The request is sent from a thread of the power manager, so a request that a driver holds
// (wait-wake) blocks no one; `completion` (may be null) runs when it has completed, after every
// completion routine and with no reference of the power manager's left on the stack, and the
// request is then freed. `irp` (may be null) receives the request, valid until the completion
// runs, so that a wait-wake can be cancelled. STATUS_PENDING when issued;
// STATUS_INVALID_PARAMETER for another minor function.
NTSTATUS PoRequestPowerIrp(DeviceObject* device, uint8_t minorFunction, PowerState state,
                           RequestPowerComplete completion, void* context, Irp** irp);

// Every driver a power request passes through calls this once for it, before passing it on or
// completing it. The verifier checks the count when the request ends.
void PoStartNextPowerIrp(Irp* irp);

// Passes a power request to `device`'s driver.
NTSTATUS PoCallDriver(DeviceObject* device, Irp* irp);

namespace power {
// The system's requests, sent to the top of the stack `device` belongs to and waited for.
NTSTATUS SendSystemSetPower(DeviceObject* device, SystemPowerState state, PowerAction action = PowerActionSleep);
NTSTATUS SendDeviceSetPower(DeviceObject* device, DevicePowerState state);
NTSTATUS SendSystemQueryPower(DeviceObject* device, SystemPowerState state, PowerAction action = PowerActionSleep);
}  // namespace power

namespace verifier::rule {
inline constexpr char kPowerIrpNotStarted[] = "power IRP ended without PoStartNextPowerIrp from each driver";
}  // namespace verifier::rule

}  // namespace kernel
