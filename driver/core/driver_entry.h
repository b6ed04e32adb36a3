// Driver load and unload, the table of adapter slots that names each adapter's registry key, and
// add-device, which creates an adapter for each physical device Plug and Play reports.
#pragma once
#include <cstdint>
#include <string_view>

#include "driver/adapter.h"
#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/status.h"

namespace driver {

inline constexpr uint32_t kDeviceSlots = 128;
// The slot of every adapter beyond the 128th; shared, never written into the table.
inline constexpr uint32_t kSharedDeviceSlot = 255;

// The driver's entry routine: registers its routines (add-device, unload, create, close, write,
// device control, power, system control, Plug and Play) and keeps the service path. A failed copy
// of the path does not fail the load. Passive level.
NTSTATUS DriverEntry(kernel::DriverObject* driver, std::string_view registryPath);
void DriverUnload(kernel::DriverObject* driver);

// Creates the adapter's device object over `physicalDeviceObject`, attaches it and prepares the
// AdapterContext (state 1, one reference, a slot, event buffer, status reader). On any failure
// nothing is left behind and the status says why. Passive level.
NTSTATUS AddDevice(kernel::DriverObject* driver, kernel::DeviceObject* physicalDeviceObject);

// The slot table, guarded by its own lock: the lowest free entry, or kSharedDeviceSlot when all
// are taken; freeing kSharedDeviceSlot does nothing.
uint32_t TakeDeviceSlot(kernel::DriverObject* driver);
void FreeDeviceSlot(kernel::DriverObject* driver, uint32_t slot);

// The adapter of a device object of this driver.
inline AdapterContext& AdapterOf(kernel::DeviceObject* device) { return *device->Extension<AdapterContext>(); }

}  // namespace driver
