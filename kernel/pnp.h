// The Plug and Play manager, played by tests and the command-line program: a bus that creates
// physical device objects, loading and unloading drivers, calling their add-device routine, and
// sending Plug and Play requests down a device stack and waiting for their outcome.
#pragma once
#include <cstdint>
#include <string_view>

#include "kernel/driver.h"
#include "kernel/power_state.h"
#include "kernel/status.h"

namespace kernel::pnp {

// What the built-in bus says about a device it reports.
struct PhysicalDeviceOptions {
  // The bus driver whose dispatch routines serve the PDO (as usb/ supplies its own); null for
  // the built-in bus, which succeeds Plug and Play and power requests, fills the capabilities
  // below and holds wait-wake requests until TriggerWake or cancellation.
  DriverObject* busDriver = nullptr;
  uint32_t extensionSize = 0;  // the PDO's extension, for a bus driver of its own
  bool surpriseRemovalOK = false;
  SystemPowerState systemWake = PowerSystemSleeping3;
  DevicePowerState deviceWake = PowerDeviceD2;
  // The device state for each system state; the built-in default maps working to D0, the rest to D3.
  DevicePowerState deviceState[PowerSystemMaximum] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3,
                                                      PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3,
                                                      PowerDeviceD3};
};

// Creates a physical device object of the bus. Passive level.
NTSTATUS CreatePhysicalDeviceObject(const PhysicalDeviceOptions& options, DeviceObject** pdo);

// Creates a driver object and runs its entry routine with the registry path; on failure the
// driver object is gone again and the entry's status returned.
NTSTATUS LoadDriver(DriverInitialize entry, std::string_view registryPath, DriverObject** driver);

// Runs the driver's unload routine and frees the driver object. STATUS_INVALID_DEVICE_STATE
// (nothing done) while device objects of the driver remain.
NTSTATUS UnloadDriver(DriverObject* driver);

// Calls the driver's add-device routine for the PDO. STATUS_INVALID_DEVICE_REQUEST when the
// driver has none.
NTSTATUS AddDevice(DriverObject* driver, DeviceObject* pdo);

// Sends a Plug and Play request with the given minor function to the top of the stack that
// `device` belongs to and waits for it; returns its final status. The request starts with
// STATUS_NOT_SUPPORTED, as the system sends them.
// Open files hold a device in place, as on the real system: QUERY_REMOVE while any file is open
// on the stack is vetoed with STATUS_DEVICE_BUSY and nothing is sent, and REMOVE while any file
// is open is a verifier breach (kRemoveWithOpenFiles): after a surprise removal the system
// waits for the last close before it sends REMOVE, so a test must close its channels first.
NTSTATUS SendPnp(DeviceObject* device, uint8_t minorFunction);

// Sends QUERY_CAPABILITIES with a record of version 1 and size 64 (address and UI number
// 0xFFFFFFFF), or with `capabilities` as given when `prefilled`; the record holds the answer.
NTSTATUS QueryCapabilities(DeviceObject* device, DeviceCapabilities* capabilities, bool prefilled = false);

// Built-in bus: completes the wait-wake request the PDO holds with `status`; false when none is held.
bool TriggerWake(DeviceObject* pdo, NTSTATUS status = STATUS_SUCCESS);
bool WaitWakePending(DeviceObject* pdo);
// Built-in bus: the device state of the last device set-power request the PDO completed
// (PowerDeviceD0 at creation).
DevicePowerState PhysicalDevicePowerState(DeviceObject* pdo);

}  // namespace kernel::pnp

namespace kernel::verifier::rule {
inline constexpr char kRemoveWithOpenFiles[] = "REMOVE sent while files are open on the device";
}  // namespace kernel::verifier::rule
