// Driver objects: creation with every major function refused, the list of a driver's devices and
// the extensions that hold a driver's state.
#include "kernel/driver.h"

#include <cstdio>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernel/io_internal.h"
#include "kernel/kernel_internal.h"
#include "kernel/machine.h"

namespace kernel {

namespace rule = verifier::rule;

// Each extension is keyed by the caller's clientId address; destroy is null for a plain extension
// and set for a CreateDriverState record.
struct DriverObjectInternals {
  struct Extension {
    const void* clientId;
    void* block;
    void (*destroy)(void*);
  };
  // Read and changed with no lock, which holds only while nothing else touches the driver
  // concurrently.
  std::vector<Extension> extensions;  // touched by the driver's own load-time code only
};

namespace {

struct DriverRegister {
  HostMutex lock;  // also guards each driver's device list
  std::unordered_set<DriverObject*> live GUARDED_BY(lock);
};

DriverRegister& Register() {
  static DriverRegister instance;
  return instance;
}

struct DriverLayout {
  DriverObject driver;
  DriverObjectInternals internals;
};

}  // namespace

// The live drivers are copied out under the lock, so FreeDriverObject, which takes that lock
// itself, can run on each.
std::string DriverShutdownReport() {
  std::vector<DriverObject*> left;
  {
    DriverRegister& reg = Register();
    HostLock lock(reg.lock);
    left.assign(reg.live.begin(), reg.live.end());
  }
  std::string report;
  for (DriverObject* driver : left) {
    // Drivers whose registry path starts with "\Kernel\" are freed without a report line.
    if (!driver->registryPath.view().starts_with("\\Kernel\\")) {
      report += std::string(rule::kDriverNeverUnloaded) + ": " + driver->registryPath.c_str() + "\n";
    }
    FreeDriverObject(driver);
  }
  return report;
}

// Completes the request itself, so a caller sees the same status both from the return value and
// from the completed IRP.
NTSTATUS InvalidDeviceRequest(DeviceObject* device, Irp* irp) {
  irp->ioStatus.status = STATUS_INVALID_DEVICE_REQUEST;
  irp->ioStatus.information = 0;
  CompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CreateDriverObject(std::string_view registryPath, DriverObject** driver) {
  *driver = nullptr;
  void* block = AllocatePool(PoolType::NonPaged, sizeof(DriverLayout), kDriverTag, PoolFlags::Zeroed);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* layout = new (block) DriverLayout();
  DriverObject* created = &layout->driver;
  created->internals_ = &layout->internals;
  // Every slot starts out refusing requests, so a major function the driver never sets completes
  // with STATUS_INVALID_DEVICE_REQUEST.
  for (DriverDispatch& dispatch : created->majorFunction) dispatch = InvalidDeviceRequest;
  // If copying the path fails, the half-built layout is destroyed and its block freed, and the
  // driver never enters the live set.
  if (!NT_SUCCESS(PoolString::Create(registryPath, &created->registryPath))) {
    layout->~DriverLayout();
    FreePool(block, kDriverTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  DriverRegister& reg = Register();
  HostLock lock(reg.lock);
  reg.live.insert(created);
  *driver = created;
  return STATUS_SUCCESS;
}

void FreeDriverObject(DriverObject* driver) {
  {
    DriverRegister& reg = Register();
    HostLock lock(reg.lock);
    reg.live.erase(driver);
  }
  // Destroys extensions newest first: if A then B were created, B's destructor runs before A's.
  for (auto it = driver->internals_->extensions.rbegin(); it != driver->internals_->extensions.rend(); ++it) {
    if (it->destroy) it->destroy(it->block);
    FreePool(it->block, kDriverExtensionTag);
  }
  // The driver is the layout's first member, so its address is the block CreateDriverObject
  // allocated.
  auto* layout = reinterpret_cast<DriverLayout*>(driver);
  layout->~DriverLayout();
  FreePool(layout, kDriverTag);
}

void LinkDevice(DriverObject* driver, DeviceObject* device) {
  DriverRegister& reg = Register();
  HostLock lock(reg.lock);
  // Pushes at the head, so deviceObject is always the newest device and NextDevice moves toward
  // older ones.
  device->internals_->nextInDriver = driver->deviceObject;
  driver->deviceObject = device;
}

void UnlinkDevice(DriverObject* driver, DeviceObject* device) {
  DriverRegister& reg = Register();
  HostLock lock(reg.lock);
  // The walk keeps a pointer to the link itself, so the head and an inner link are removed the
  // same way; a device not in the list changes nothing.
  for (DeviceObject** link = &driver->deviceObject; *link; link = &(*link)->internals_->nextInDriver) {
    if (*link == device) {
      *link = device->internals_->nextInDriver;
      device->internals_->nextInDriver = nullptr;
      return;
    }
  }
}

size_t DevicesOf(DriverObject* driver) {
  DriverRegister& reg = Register();
  HostLock lock(reg.lock);
  size_t count = 0;
  for (DeviceObject* device = driver->deviceObject; device; device = device->internals_->nextInDriver) ++count;
  return count;
}

bool IsWdmVersionAvailable(uint8_t major, uint8_t minor) {
  // Packs the version as major·256 + minor, so the major always decides first: 1.48 is 0x130,
  // below 2.0 at 0x200.
  return (uint16_t{major} << 8 | minor) <= internal::WdmVersion();
}

DeviceObject* NextDevice(DeviceObject* device) {
  DriverRegister& reg = Register();
  HostLock lock(reg.lock);
  return device->internals_->nextInDriver;
}

NTSTATUS AllocateDriverObjectExtension(DriverObject* driver, const void* clientId, size_t size, void** extension) {
  *extension = nullptr;
  // A clientId may hold only one extension; a second request fails before any allocation.
  if (GetDriverObjectExtension(driver, clientId)) return STATUS_OBJECT_NAME_COLLISION;
  // A size of zero still allocates one byte, so the extension is a distinct non-null block.
  void* block = AllocatePool(PoolType::NonPaged, size ? size : 1, kDriverExtensionTag, PoolFlags::Zeroed);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  // destroy starts as null; CreateDriverState adds one afterwards through
  // AttachDriverStateDestructor.
  driver->internals_->extensions.push_back({clientId, block, nullptr});
  *extension = block;
  return STATUS_SUCCESS;
}

// A linear scan; the first extension with the matching id wins, and null means the id has none.
void* GetDriverObjectExtension(DriverObject* driver, const void* clientId) {
  for (const auto& extension : driver->internals_->extensions)
    if (extension.clientId == clientId) return extension.block;
  return nullptr;
}

namespace detail {
// Fails with STATUS_OBJECT_NAME_NOT_FOUND when no extension has the id.
NTSTATUS AttachDriverStateDestructor(DriverObject* driver, const void* clientId, void (*destroy)(void*)) {
  for (auto& extension : driver->internals_->extensions) {
    if (extension.clientId == clientId) {
      extension.destroy = destroy;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}
}  // namespace detail

}  // namespace kernel
