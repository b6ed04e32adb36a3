// The Plug and Play manager and the built-in bus: physical device objects whose driver succeeds
// Plug and Play and power requests, answers capabilities from its options and holds wait-wake
// requests; loading drivers, add-device, and synchronous Plug and Play requests.
#include "kernel/pnp.h"

#include <atomic>

#include "kernel/io.h"
#include "kernel/io_internal.h"
#include "kernel/irp_queue.h"
#include "kernel/machine.h"
#include "kernel/power.h"

namespace kernel {

// Per-device state of a physical device object on the built-in bus, reached through the device's
// internals; the power state is atomic so that PhysicalDevicePowerState reads it without a lock.
struct BuiltInPdo {
  pnp::PhysicalDeviceOptions options;
  // Holds at most one wait-wake request at a time, since BusPower refuses a second while one is
  // queued.
  IrpQueue waitWake;
  std::atomic<DevicePowerState> powerState{PowerDeviceD0};
};

namespace {

constexpr char kBuiltInBusPath[] = "\\Kernel\\BuiltInBus";

struct PnpState {
  HostMutex lock;
  DriverObject* builtInBus GUARDED_BY(lock) = nullptr;
  uint32_t nextPdoNumber GUARDED_BY(lock) = 0;
};

PnpState& TheState() {
  static PnpState instance;
  return instance;
}

}  // namespace

void PnpBoot() {
  PnpState& state = TheState();
  HostLock lock(state.lock);
  state.builtInBus = nullptr;  // the driver register freed the last machine's
  state.nextPdoNumber = 0;
}

namespace {

// Sets only the status, leaving the information field as it came, and returns that status for the
// dispatch routine.
NTSTATUS CompleteWith(Irp* irp, NTSTATUS status) {
  irp->ioStatus.status = status;
  CompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS BusPnp(DeviceObject* device, Irp* irp) {
  BuiltInPdo& pdo = *device->internals_->builtInPdo;
  IoStackLocation* location = GetCurrentIrpStackLocation(irp);
  switch (location->minorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
      DeviceCapabilities* caps = location->parameters.deviceCapabilities.capabilities;
      // Refuses a missing buffer, or one whose version is below 1 or whose size cannot hold the
      // structure, before anything is written to it.
      if (!caps || caps->version < 1 || caps->size < sizeof(DeviceCapabilities))
        return CompleteWith(irp, STATUS_UNSUCCESSFUL);
      const pnp::PhysicalDeviceOptions& options = pdo.options;
      caps->deviceD1 = 1;
      caps->deviceD2 = 1;
      caps->surpriseRemovalOK = caps->surpriseRemovalOK | (options.surpriseRemovalOK ? 1 : 0);
      for (int s = 0; s < PowerSystemMaximum; ++s) caps->deviceState[s] = options.deviceState[s];
      caps->systemWake = options.systemWake;
      caps->deviceWake = options.deviceWake;
      // With the usual order of device power states, a deviceWake option of D2 sets wakeFromD0, D1
      // and D2 and leaves wakeFromD3 at 0.
      caps->wakeFromD0 = options.deviceWake >= PowerDeviceD0;
      caps->wakeFromD1 = options.deviceWake >= PowerDeviceD1;
      caps->wakeFromD2 = options.deviceWake >= PowerDeviceD2;
      caps->wakeFromD3 = options.deviceWake >= PowerDeviceD3;
      return CompleteWith(irp, STATUS_SUCCESS);
    }
    default: {
      // A bus driver leaves requests it does not know with the status they came with.
      NTSTATUS status = irp->ioStatus.status;
      CompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
  }
}

NTSTATUS BusPower(DeviceObject* device, Irp* irp) {
  BuiltInPdo& pdo = *device->internals_->builtInPdo;
  IoStackLocation* location = GetCurrentIrpStackLocation(irp);
  // Called for every power request before it is handled, whatever its minor code.
  PoStartNextPowerIrp(irp);
  switch (location->minorFunction) {
    case IRP_MN_SET_POWER:
      // Only device power changes are recorded; a system power set is succeeded without touching
      // powerState.
      if (location->parameters.power.type == PowerStateType::Device)
        pdo.powerState = location->parameters.power.state.deviceState;
      return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
      return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE:
      // Refused when the requested system state is past the options' systemWake or a request is
      // already queued; otherwise it stays pending until TriggerWake or cancellation completes it.
      if (location->parameters.waitWake.powerState > pdo.options.systemWake || !pdo.waitWake.Empty())
        return CompleteWith(irp, STATUS_INVALID_DEVICE_STATE);
      return pdo.waitWake.Insert(irp);
    default: {
      NTSTATUS status = irp->ioStatus.status;
      CompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
  }
}

DriverObject* BuiltInBus() {
  PnpState& state = TheState();
  HostLock lock(state.lock);
  // Created on the first call after boot; when creation fails nothing is stored, so the next call
  // tries again.
  if (!state.builtInBus) {
    DriverObject* bus = nullptr;
    if (!NT_SUCCESS(CreateDriverObject(kBuiltInBusPath, &bus))) return nullptr;
    bus->majorFunction[IRP_MJ_PNP] = &BusPnp;
    bus->majorFunction[IRP_MJ_POWER] = &BusPower;
    state.builtInBus = bus;
  }
  return state.builtInBus;
}

BuiltInPdo* BuiltIn(DeviceObject* pdo) {
  // Stops the process for a null device, one that fails DeviceIsLive, or one created for a bus
  // driver of its own, which has no built-in state.
  if (!pdo || !DeviceIsLive(pdo) || !pdo->internals_->builtInPdo)
    verifier::Breach(verifier::rule::kDeviceUnknown, "not a physical device object of the built-in bus");
  return pdo->internals_->builtInPdo;
}

}  // namespace

void ForgetBuiltInPdo(DeviceObject* pdo) {
  // Nulling the pointer makes later BuiltIn calls on this device breach instead of reaching freed
  // state.
  delete pdo->internals_->builtInPdo;
  pdo->internals_->builtInPdo = nullptr;
}

namespace pnp {

NTSTATUS CreatePhysicalDeviceObject(const PhysicalDeviceOptions& options, DeviceObject** pdo) {
  *pdo = nullptr;
  // A device created for a caller's bus driver gets no built-in state, so TriggerWake,
  // WaitWakePending and PhysicalDevicePowerState refuse it.
  DriverObject* bus = options.busDriver ? options.busDriver : BuiltInBus();
  if (!bus) return STATUS_INSUFFICIENT_RESOURCES;
  DeviceObject* created = nullptr;
  NTSTATUS status = CreateDevice(bus, options.extensionSize, FILE_DEVICE_BUS_EXTENDER, 0, false, &created);
  if (!NT_SUCCESS(status)) return status;
  uint32_t number;
  {
    PnpState& state = TheState();
    HostLock lock(state.lock);
    // Taken only after CreateDevice succeeds, so a failed creation uses no number.
    number = state.nextPdoNumber++;
  }
  MarkPhysicalDevice(created, number);
  if (!options.busDriver) created->internals_->builtInPdo = new BuiltInPdo{options, {}, {}};
  created->flags &= ~DO_DEVICE_INITIALIZING;
  *pdo = created;
  return STATUS_SUCCESS;
}

NTSTATUS LoadDriver(DriverInitialize entry, std::string_view registryPath, DriverObject** driver) {
  *driver = nullptr;
  DriverObject* created = nullptr;
  NTSTATUS status = CreateDriverObject(registryPath, &created);
  if (!NT_SUCCESS(status)) return status;
  // The entry routine receives the driver object's own registry path; on failure the object is
  // freed and *driver stays null.
  status = entry(created, created->registryPath.view());
  if (!NT_SUCCESS(status)) {
    FreeDriverObject(created);
    return status;
  }
  *driver = created;
  return STATUS_SUCCESS;
}

NTSTATUS UnloadDriver(DriverObject* driver) {
  if (DevicesOf(driver) != 0) return STATUS_INVALID_DEVICE_STATE;
  if (driver->driverUnload) driver->driverUnload(driver);
  FreeDriverObject(driver);
  return STATUS_SUCCESS;
}

NTSTATUS AddDevice(DriverObject* driver, DeviceObject* pdo) {
  if (!driver->addDevice) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = driver->addDevice(driver, pdo);
  if (NT_SUCCESS(status)) {
    DeviceObject* top = GetAttachedDevice(pdo);
    // Checks the top of the stack after the routine attached its device; a failing add-device is
    // not checked and its status is returned as is.
    if (top->flags & DO_DEVICE_INITIALIZING)
      verifier::Breach("device still initializing after add-device",
                       "clear DO_DEVICE_INITIALIZING before the add-device routine returns");
  }
  return status;
}

namespace {
NTSTATUS SendPnpWith(DeviceObject* device, uint8_t minorFunction, DeviceCapabilities* capabilities) {
  DeviceObject* top = GetAttachedDevice(device);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  Irp* irp = BuildSynchronousRequest(IRP_MJ_PNP, minorFunction, top, &done, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->ioStatus.status = STATUS_NOT_SUPPORTED;
  // Set in the next stack location, which the top driver sees as current; for minor codes other
  // than capabilities it is null.
  GetNextIrpStackLocation(irp)->parameters.deviceCapabilities.capabilities = capabilities;
  return SendAndWait(top, irp, done, ioStatus);
}
}  // namespace

NTSTATUS SendPnp(DeviceObject* device, uint8_t minorFunction) {
  // Open files hold the device: a query-remove is vetoed before any driver sees it, and a remove
  // comes only after the last close (after a surprise removal the system waits for it).
  if (minorFunction == IRP_MN_QUERY_REMOVE_DEVICE || minorFunction == IRP_MN_REMOVE_DEVICE) {
    const size_t open = io::OpenFilesOn(device);
    // A query-remove is refused before any request is built; a remove with files open breaches.
    if (open > 0 && minorFunction == IRP_MN_QUERY_REMOVE_DEVICE) return STATUS_DEVICE_BUSY;
    if (open > 0)
      verifier::Breachf(verifier::rule::kRemoveWithOpenFiles, "%zu file(s) still open; close them first", open);
  }
  return SendPnpWith(device, minorFunction, nullptr);
}

NTSTATUS QueryCapabilities(DeviceObject* device, DeviceCapabilities* capabilities, bool prefilled) {
  if (!prefilled) {
    *capabilities = DeviceCapabilities{};
    capabilities->size = sizeof(DeviceCapabilities);
    capabilities->version = 1;
    capabilities->address = 0xFFFFFFFF;
    capabilities->uiNumber = 0xFFFFFFFF;
  }
  return SendPnpWith(device, IRP_MN_QUERY_CAPABILITIES, capabilities);
}

bool TriggerWake(DeviceObject* pdo, NTSTATUS status) {
  Irp* irp = BuiltIn(pdo)->waitWake.Remove();
  // False when no wait-wake request is queued, or when the queued one has already been taken by
  // cancellation.
  if (!irp) return false;
  irp->ioStatus = IoStatusBlock{status, 0};
  CompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}

bool WaitWakePending(DeviceObject* pdo) { return !BuiltIn(pdo)->waitWake.Empty(); }

DevicePowerState PhysicalDevicePowerState(DeviceObject* pdo) { return BuiltIn(pdo)->powerState.load(); }

}  // namespace pnp

}  // namespace kernel
