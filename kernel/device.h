// Device objects and device stacks: a driver creates a device object (with its extension) for
// each device it serves and attaches it on top of the stack that Plug and Play built over the
// bus driver's physical device object; requests enter at the top of the stack and go down.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/status.h"

namespace kernel {

class DriverObject;
struct DeviceObjectInternals;

// DeviceObject::flags.
constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
constexpr uint32_t DO_EXCLUSIVE = 0x00000008;
constexpr uint32_t DO_DIRECT_IO = 0x00000010;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
constexpr uint32_t DO_POWER_PAGABLE = 0x00002000;
constexpr uint32_t DO_POWER_INRUSH = 0x00004000;

// DeviceObject::characteristics.
constexpr uint32_t FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr uint32_t FILE_DEVICE_SECURE_OPEN = 0x00000100;

class DeviceObject {
 public:
  DriverObject* driverObject = nullptr;
  DeviceObject* attachedDevice = nullptr;  // the device attached directly above this one, if any
  void* deviceExtension = nullptr;         // zeroed at creation, as large as asked for
  uint32_t deviceType = 0;
  uint32_t characteristics = 0;
  std::atomic<uint32_t> flags{0};
  int8_t stackSize = 1;  // locations a request for this device needs: one more than the device below

  template <typename T>
  T* Extension() const { return static_cast<T*>(deviceExtension); }

  // The kernel layer's own bookkeeping (stack links, references, deletion).
  DeviceObjectInternals* internals_ = nullptr;
};

// Creates a device object of `driver` with a zeroed extension of `extensionSize` bytes, flags
// DO_DEVICE_INITIALIZING (the driver clears it when its add-device routine is done) and
// DO_EXCLUSIVE when asked. STATUS_INSUFFICIENT_RESOURCES when the pool refuses. Passive level.
NTSTATUS CreateDevice(DriverObject* driver, uint32_t extensionSize, uint32_t deviceType, uint32_t characteristics,
                      bool exclusive, DeviceObject** device);

// Deletes a device object: it leaves its driver's list and is freed once the last reference
// (an open file, a queued work item) is gone. The verifier stops the process when the device
// is deleted twice, while a thread it owns still runs, while a request is still pending on it,
// or while it is still attached to a lower device.
void DeleteDevice(DeviceObject* device);

// Attaches `source` on top of the stack that `target` belongs to; returns the device it attached
// to (the former top), or null when the target's stack is being torn down. The source's stack
// size becomes one more than that device's.
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
// Detaches whatever is attached directly above `lowerDevice`.
void DetachDevice(DeviceObject* lowerDevice);

// The highest device of the stack `device` belongs to, and the lowest (the physical device object).
DeviceObject* GetAttachedDevice(DeviceObject* device);
DeviceObject* GetLowestDevice(DeviceObject* device);
// The device directly below, or null for the bottom of the stack.
DeviceObject* GetLowerDevice(DeviceObject* device);

// Counted references that keep a device object's memory after DeleteDevice.
void ReferenceDevice(DeviceObject* device);
void DereferenceDevice(DeviceObject* device);

// Whether DeleteDevice has been called for it.
bool IsDeviceDeleted(const DeviceObject* device);

namespace verifier::rule {
inline constexpr char kDeviceDeletedTwice[] = "device object deleted twice";
inline constexpr char kDeviceDeletedWithThreads[] = "device deleted while its threads still run";
inline constexpr char kDeviceDeletedWithIrps[] = "device deleted with IRPs pending on it";
inline constexpr char kDeviceDeletedAttached[] = "device deleted while attached to a lower device";
inline constexpr char kDeviceNeverDeleted[] = "device object never deleted";
inline constexpr char kDeviceUnknown[] = "not a live device object";
}  // namespace verifier::rule

}  // namespace kernel
