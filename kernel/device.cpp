// Device objects: creation with their extension, stacks (attach, detach, top and bottom),
// references that outlive deletion, and the verifier's checks when a device is deleted.
#include "kernel/device.h"

#include <cstdio>
#include <new>
#include <string>
#include <unordered_set>

#include "kernel/io_internal.h"
#include "kernel/machine.h"
#include "kernel/thread.h"

namespace kernel {

namespace rule = verifier::rule;

namespace {

struct DeviceRegister {
  // Taking this one lock for every stack walk and link change keeps attach, detach and delete from
  // seeing a half-changed stack.
  HostMutex lock;  // also guards every device's lowerDevice and attachedDevice links
  std::unordered_set<const DeviceObject*> live GUARDED_BY(lock);
};

DeviceRegister& Register() {
  static DeviceRegister instance;
  return instance;
}

// The device object and its internals share one pool block; the extension follows at
// ExtensionOffset within that same block.
struct DeviceLayout {
  DeviceObject device;
  DeviceObjectInternals internals;
};

// Rounds the layout's size up to a multiple of 16, so the extension is 16-byte aligned: a size of
// 100 gives (100 + 15) & ~15 = 112.
size_t ExtensionOffset() { return (sizeof(DeviceLayout) + 15) & ~size_t{15}; }

// Leaves the live set first, so DeviceIsLive is already false before the memory goes back to the
// pool.
void FreeDeviceMemory(DeviceObject* device) {
  {
    DeviceRegister& reg = Register();
    HostLock lock(reg.lock);
    reg.live.erase(device);
  }
  // Relies on device being the layout's first member, at the start of the block that CreateDevice
  // allocated.
  auto* layout = reinterpret_cast<DeviceLayout*>(device);
  layout->~DeviceLayout();
  FreePool(layout, kDeviceTag);
}

}  // namespace

std::string DeviceShutdownReport() {
  struct Left {
    DeviceObject* device;
    int32_t references;
  };
  std::vector<Left> left;
  {
    // A device that someone still references is left to that holder, whose dereference may come
    // at any time: decided under the lock that dereferences decide under, it leaves the register
    // and keeps its memory for good (the pool then lists it as a leak).
    DeviceRegister& reg = Register();
    HostLock lock(reg.lock);
    for (const DeviceObject* device : reg.live) {
      DeviceObjectInternals& in = *device->internals_;
      const int32_t references = in.references.load();
      // Every device with references is marked, whether or not it was deleted; a marked device is
      // never freed by DereferenceDevice afterwards.
      in.abandoned = references > 0;
      left.push_back(Left{const_cast<DeviceObject*>(device), references});
    }
    std::erase_if(reg.live, [](const DeviceObject* device) { return device->internals_->abandoned; });
  }
  std::string report;
  for (const Left& found : left) {
    DeviceObject* device = found.device;
    DeviceObjectInternals& in = *device->internals_;
    // A never-deleted device is reported whatever its references; a deleted one is still listed
    // only because references keep it alive.
    if (!in.deleted) {
      char line[200];
      std::snprintf(line, sizeof line, "%s: device %p%s of driver %s\n", rule::kDeviceNeverDeleted,
                    static_cast<void*>(device), in.isPdo ? " (physical device object)" : "",
                    device->driverObject ? device->driverObject->registryPath.c_str() : "?");
      report += line;
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "device: device %p deleted but %d reference(s) never dropped\n",
                    static_cast<void*>(device), found.references);
      report += line;
    }
    if (in.builtInPdo) ForgetBuiltInPdo(device);
    // Only unreferenced devices are freed here; abandoned ones keep their memory, and the pool
    // reports them.
    if (found.references == 0) FreeDeviceMemory(device);
  }
  return report;
}

bool DeviceIsLive(const DeviceObject* device) {
  DeviceRegister& reg = Register();
  HostLock lock(reg.lock);
  return reg.live.count(device) != 0;
}

void MarkPhysicalDevice(DeviceObject* device, uint32_t number) {
  device->internals_->isPdo = true;
  device->internals_->pdoNumber = number;
}

NTSTATUS CreateDevice(DriverObject* driver, uint32_t extensionSize, uint32_t deviceType, uint32_t characteristics,
                      bool exclusive, DeviceObject** device) {
  *device = nullptr;
  // The block is zeroed, so the extension starts as all zeros without a separate clear.
  void* block = AllocatePool(PoolType::NonPaged, ExtensionOffset() + extensionSize, kDeviceTag, PoolFlags::Zeroed);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* layout = new (block) DeviceLayout();
  DeviceObject* created = &layout->device;
  created->internals_ = &layout->internals;
  created->driverObject = driver;
  // An extension size of zero leaves deviceExtension null rather than pointing past the layout.
  created->deviceExtension = extensionSize ? static_cast<char*>(block) + ExtensionOffset() : nullptr;
  created->deviceType = deviceType;
  created->characteristics = characteristics;
  created->flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  created->stackSize = 1;
  {
    DeviceRegister& reg = Register();
    HostLock lock(reg.lock);
    // Registered as live before it joins its driver's list, so DeleteDevice accepts it as soon as
    // the caller has it.
    reg.live.insert(created);
  }
  LinkDevice(driver, created);
  *device = created;
  return STATUS_SUCCESS;
}

void DeleteDevice(DeviceObject* device) {
  // Checks run in order: unknown device, double delete, running threads, pending IRPs, then
  // attachment below. Each one reports through the verifier.
  if (!device || !DeviceIsLive(device)) verifier::Breach(rule::kDeviceUnknown, "DeleteDevice");
  DeviceObjectInternals& in = *device->internals_;
  // exchange makes the deleted mark and the double-delete test one step, so of two concurrent
  // calls only one passes.
  if (in.deleted.exchange(true)) verifier::Breachf(rule::kDeviceDeletedTwice, "device %p", static_cast<void*>(device));
  if (size_t threads = verifier::RunningThreadsOwnedBy(device))
    verifier::Breachf(rule::kDeviceDeletedWithThreads, "%zu thread(s) of device %p still run", threads,
                      static_cast<void*>(device));
  if (size_t irps = IrpsPendingOn(device))
    verifier::Breachf(rule::kDeviceDeletedWithIrps, "%zu IRP(s) still pending on device %p", irps,
                      static_cast<void*>(device));
  {
    DeviceRegister& reg = Register();
    HostLock lock(reg.lock);
    if (in.lowerDevice)
      verifier::Breachf(rule::kDeviceDeletedAttached, "device %p is attached to %p; DetachDevice first",
                        static_cast<void*>(device), static_cast<void*>(in.lowerDevice));
    // A device above that never detached now sits on nothing.
    if (device->attachedDevice) device->attachedDevice->internals_->lowerDevice = nullptr;
    device->attachedDevice = nullptr;
  }
  // Only physical device objects carry interfaces; forgetting them sends removal notices for any
  // that were enabled.
  if (in.isPdo) {
    ForgetDeviceInterfaces(device);
    ForgetBuiltInPdo(device);
  }
  UnlinkDevice(device->driverObject, device);
  bool unreferenced;
  {
    DeviceRegister& reg = Register();
    HostLock lock(reg.lock);
    // deleteFinished and the reference test are read under the register lock that
    // DereferenceDevice uses, so exactly one of them frees the device.
    in.deleteFinished = true;
    unreferenced = in.references.load() == 0;
  }
  if (unreferenced) FreeDeviceMemory(device);
}

// Walks to the current top under the lock, so the stack cannot change between finding the top and
// linking above it.
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
  DeviceRegister& reg = Register();
  HostLock lock(reg.lock);
  DeviceObject* top = target;
  while (top->attachedDevice) top = top->attachedDevice;
  // Refuses a deleted top, or a source already sitting on some device, leaving both stacks
  // unchanged.
  if (top->internals_->deleted || source->internals_->lowerDevice) return nullptr;
  top->attachedDevice = source;
  source->internals_->lowerDevice = top;
  // One more location than the device below: attaching over a top with stackSize 2 gives the
  // source 3.
  source->stackSize = static_cast<int8_t>(top->stackSize + 1);
  return top;
}

void DetachDevice(DeviceObject* lowerDevice) {
  DeviceRegister& reg = Register();
  HostLock lock(reg.lock);
  DeviceObject* above = lowerDevice->attachedDevice;
  // Nothing attached above: a no-op.
  if (!above) return;
  above->internals_->lowerDevice = nullptr;
  lowerDevice->attachedDevice = nullptr;
}

// The walk goes up through attachedDevice links; GetLowestDevice goes down through lowerDevice.
DeviceObject* GetAttachedDevice(DeviceObject* device) {
  DeviceRegister& reg = Register();
  HostLock lock(reg.lock);
  while (device->attachedDevice) device = device->attachedDevice;
  return device;
}

DeviceObject* GetLowestDevice(DeviceObject* device) {
  DeviceRegister& reg = Register();
  HostLock lock(reg.lock);
  while (device->internals_->lowerDevice) device = device->internals_->lowerDevice;
  return device;
}

DeviceObject* GetLowerDevice(DeviceObject* device) {
  DeviceRegister& reg = Register();
  HostLock lock(reg.lock);
  return device->internals_->lowerDevice;
}

// Atomic and lock-free; only the decrement needs the lock, to decide about freeing.
void ReferenceDevice(DeviceObject* device) { device->internals_->references.fetch_add(1); }

void DereferenceDevice(DeviceObject* device) {
  DeviceObjectInternals& in = *device->internals_;
  bool lastOfDeleted;
  {
    // Decided under the register's lock so that DeleteDevice and the last dereference never both
    // free the device, and neither touches it after the other has.
    DeviceRegister& reg = Register();
    HostLock lock(reg.lock);
    // fetch_sub returns the old value, so left is the count after this dereference.
    const int32_t left = in.references.fetch_sub(1) - 1;
    if (left < 0) verifier::Breach(rule::kDeviceUnknown, "device dereferenced more often than referenced");
    // Frees only when deletion has finished, this was the last reference, and shutdown did not
    // abandon the device.
    lastOfDeleted = left == 0 && in.deleteFinished && !in.abandoned;
  }
  if (lastOfDeleted) FreeDeviceMemory(device);
}

// True from the very start of DeleteDevice, before its checks and unlinking finish.
bool IsDeviceDeleted(const DeviceObject* device) { return device->internals_->deleted.load(); }

}  // namespace kernel
