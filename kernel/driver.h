// Driver objects: what a loaded driver registers (its dispatch routines by major function, its
// add-device and unload routines) and where it keeps its driver-wide state, so that a driver
// needs no C++ globals and every test starts from a freshly loaded one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "kernel/io_string.h"
#include "kernel/irp.h"
#include "kernel/status.h"

namespace kernel {

class DriverObject;
struct DriverObjectInternals;

using DriverDispatch = NTSTATUS (*)(DeviceObject* device, Irp* irp);
using DriverAddDevice = NTSTATUS (*)(DriverObject* driver, DeviceObject* physicalDeviceObject);
using DriverUnload = void (*)(DriverObject* driver);
// The driver's entry routine: registers its routines and sets up its driver-wide state.
using DriverInitialize = NTSTATUS (*)(DriverObject* driver, std::string_view registryPath);

// Completes the request with STATUS_INVALID_DEVICE_REQUEST: every major function a driver does
// not register.
NTSTATUS InvalidDeviceRequest(DeviceObject* device, Irp* irp);

class DriverObject {
 public:
  DriverDispatch majorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];  // all InvalidDeviceRequest at load
  DriverAddDevice addDevice = nullptr;
  DriverUnload driverUnload = nullptr;
  PoolString registryPath;  // the service key the driver was loaded with
  DeviceObject* deviceObject = nullptr;  // most recently created device; the rest via NextDevice

  // The kernel layer's own bookkeeping (device list, extensions).
  DriverObjectInternals* internals_ = nullptr;
};

// True when the running system's WDM version is `major`.`minor` or later (the version comes
// from the MachineOptions the machine was booted with). Any level.
bool IsWdmVersionAvailable(uint8_t major, uint8_t minor);

// The device created before `device` by the same driver, or null.
DeviceObject* NextDevice(DeviceObject* device);

// Per-driver extensions, identified by the address `clientId` (any address the caller owns):
// a zeroed block freed with the driver object. STATUS_OBJECT_NAME_COLLISION when the id has one
// already, STATUS_INSUFFICIENT_RESOURCES when the pool refuses.
NTSTATUS AllocateDriverObjectExtension(DriverObject* driver, const void* clientId, size_t size, void** extension);
void* GetDriverObjectExtension(DriverObject* driver, const void* clientId);

namespace detail {
template <typename T>
struct DriverStateId {
  static constexpr char id = 0;
};
NTSTATUS AttachDriverStateDestructor(DriverObject* driver, const void* clientId, void (*destroy)(void*));
}  // namespace detail

// The driver's state record of type T, constructed (value-initialised) in an extension of the
// driver object and destroyed when the driver object goes. One record per type and driver.
template <typename T>
NTSTATUS CreateDriverState(DriverObject* driver, T** state) {
  void* block = nullptr;
  const void* id = &detail::DriverStateId<T>::id;
  NTSTATUS status = AllocateDriverObjectExtension(driver, id, sizeof(T), &block);
  if (!NT_SUCCESS(status)) return status;
  T* record = new (block) T();
  (void)detail::AttachDriverStateDestructor(driver, id, [](void* p) { static_cast<T*>(p)->~T(); });
  *state = record;
  return STATUS_SUCCESS;
}
template <typename T>
T* DriverState(DriverObject* driver) {
  return static_cast<T*>(GetDriverObjectExtension(driver, &detail::DriverStateId<T>::id));
}

namespace verifier::rule {
inline constexpr char kDriverNeverUnloaded[] = "driver never unloaded";
inline constexpr char kDriverUnloadedWithDevices[] = "driver unloaded with device objects left";
}  // namespace verifier::rule

}  // namespace kernel
