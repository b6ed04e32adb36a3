// Driver load and unload, the slot table and add-device.
#include "driver/core/driver_entry.h"

#include <new>

#include "driver/client/channels.h"
#include "driver/client/control_requests.h"
#include "driver/core/device_events.h"
#include "driver/core/io_reference.h"
#include "driver/core/pnp_dispatch.h"
#include "driver/core/power_dispatch.h"
#include "driver/core/registry_access.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "kernel/debug.h"
#include "kernel/device.h"
#include "kernel/sync.h"

namespace driver {
namespace {

inline constexpr uint32_t kSlotTaken = 255;

// What the driver keeps for all of its adapters, with the driver object.
struct DriverGlobals {
  kernel::SpinLock slotLock;
  uint32_t slots[kDeviceSlots] GUARDED_BY(slotLock) = {};  // kSlotTaken or 0
};

DriverGlobals* Globals(kernel::DriverObject* driver) { return kernel::DriverState<DriverGlobals>(driver); }

// Undoes what add-device built before a failure: the adapter record, its slot and the device.
void DiscardNewDevice(kernel::DriverObject* driver, kernel::DeviceObject* device, AdapterContext* adapter) {
  FreeDeviceSlot(driver, adapter->deviceSlot);
  adapter->~AdapterContext();
  kernel::DeleteDevice(device);
}

}  // namespace

uint32_t TakeDeviceSlot(kernel::DriverObject* driver) {
  DriverGlobals* globals = Globals(driver);
  if (globals == nullptr) return kSharedDeviceSlot;
  kernel::SpinLockGuard guard(globals->slotLock);
  for (uint32_t slot = 0; slot < kDeviceSlots; ++slot) {
    if (globals->slots[slot] != kSlotTaken) {
      globals->slots[slot] = kSlotTaken;
      return slot;
    }
  }
  return kSharedDeviceSlot;
}

void FreeDeviceSlot(kernel::DriverObject* driver, uint32_t slot) {
  DriverGlobals* globals = Globals(driver);
  // The shared slot is not an entry of the table: the 129th adapter and beyond all hold it.
  if (globals == nullptr || slot >= kDeviceSlots) return;
  kernel::SpinLockGuard guard(globals->slotLock);
  globals->slots[slot] = 0;
}

NTSTATUS DriverEntry(kernel::DriverObject* driver, std::string_view registryPath) {
  DriverGlobals* globals = nullptr;
  const NTSTATUS status = kernel::CreateDriverState(driver, &globals);
  if (!NT_SUCCESS(status)) return status;

  driver->addDevice = &AddDevice;
  driver->driverUnload = &DriverUnload;
  driver->majorFunction[kernel::IRP_MJ_CREATE] = &DispatchCreate;
  driver->majorFunction[kernel::IRP_MJ_CLOSE] = &DispatchClose;
  driver->majorFunction[kernel::IRP_MJ_WRITE] = &DispatchPipeWrite;
  driver->majorFunction[kernel::IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  driver->majorFunction[kernel::IRP_MJ_POWER] = &DispatchPower;
  driver->majorFunction[kernel::IRP_MJ_SYSTEM_CONTROL] = &DispatchSystemControl;
  driver->majorFunction[kernel::IRP_MJ_PNP] = &DispatchPnp;

  // Without the path every registry access fails later with STATUS_UNSUCCESSFUL; the driver
  // still serves its adapters.
  if (!NT_SUCCESS(SetServicePath(driver, registryPath))) {
    kernel::Trace("core", kernel::TraceLevel::Error, "no copy of the service path; settings are not available");
  }
  return STATUS_SUCCESS;
}

void DriverUnload(kernel::DriverObject* driver) { FreeServicePath(driver); }

NTSTATUS AddDevice(kernel::DriverObject* driver, kernel::DeviceObject* physicalDeviceObject) {
  kernel::DeviceObject* device = nullptr;
  NTSTATUS status =
      kernel::CreateDevice(driver, sizeof(AdapterContext), kernel::FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;

  // The extension is zeroed memory; the record's own members (locks, events) are built in it.
  AdapterContext& adapter = *new (device->deviceExtension) AdapterContext();
  adapter.deviceObject = device;
  adapter.physicalDeviceObject = physicalDeviceObject;
  adapter.driverObject = driver;
  InitializeIoReferences(adapter);
  adapter.deviceSlot = TakeDeviceSlot(driver);

  adapter.lowerDeviceObject = kernel::AttachDeviceToDeviceStack(device, physicalDeviceObject);
  if (adapter.lowerDeviceObject == nullptr) {
    DiscardNewDevice(driver, device, &adapter);
    return STATUS_UNSUCCESSFUL;
  }

  device->flags &= ~kernel::DO_DEVICE_INITIALIZING;
  device->flags |= kernel::DO_POWER_PAGABLE | kernel::DO_DIRECT_IO;
  adapter.maxTransferSize = SystemMaxTransferSize();

  // Device events are still recorded in lastError without the buffer; only their reports are
  // skipped, so its absence does not fail the device.
  adapter.eventBuffer = kernel::AllocatePool(kernel::PoolType::NonPaged, kEventBufferBytes, kTagEventBuffer,
                                             kernel::PoolFlags::Zeroed);
  status = CreateStatusReader(adapter);
  if (!NT_SUCCESS(status)) {
    if (adapter.eventBuffer != nullptr) kernel::FreePool(adapter.eventBuffer, kTagEventBuffer);
    adapter.eventBuffer = nullptr;
    kernel::DetachDevice(adapter.lowerDeviceObject);
    DiscardNewDevice(driver, device, &adapter);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  SetPnpState(adapter, PnpState::Stopped);
  return STATUS_SUCCESS;
}

}  // namespace driver
