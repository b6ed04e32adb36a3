// The bus driver base: the PDO's dispatch routines, the request lists with their cancel
// discipline, the bus thread that carries URBs out against the endpoint device, fault injection,
// and the power requests: device states handed to the device, the held wait-wake request.
#include "usb/bus.h"

#include <cstring>

#include "kernel/irql.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "kernel/registry.h"
#include "usb/wire.h"

namespace usb {
namespace {

using kernel::Irp;
using kernel::ListEntry;
using kernel::SpinLockGuard;

// Bits kept in tail.driverContext[1] while the bus owns a request.
constexpr uintptr_t kReleased = 1;  // let go from hold: fault rules are not applied again
// The three flag bits sit below bit 8, so they never overlap the endpoint address that kWaiting
// keeps in bits 8 to 15. Submit clears the whole slot when a request arrives.
constexpr uintptr_t kSticky = 2;    // held by a NeverComplete rule: ReleaseHeld leaves it
// Answered PENDING by the device, which knows the transfer as waiting; the endpoint address is
// kept in bits 8 to 15, since its pipe may be gone by the time the transfer ends.
constexpr uintptr_t kWaiting = 4;

// The slot is a pointer: the bits go in and out as its value, never through a reference of
// another type.
uintptr_t Flags(Irp* irp) { return reinterpret_cast<uintptr_t>(irp->tail.driverContext[1]); }
// Overwrites the whole slot. A caller that adds a bit reads Flags first and ORs it in, as
// ReleaseHeld does with kReleased.
void SetFlags(Irp* irp, uintptr_t flags) { irp->tail.driverContext[1] = reinterpret_cast<void*>(flags); }

// The URB travels in argument1 of the current stack location. DispatchInternalControl has already
// refused a request whose argument1 is null, so a request that reaches the bus's lists yields a
// URB here.
Urb* UrbOf(Irp* irp) {
  return static_cast<Urb*>(kernel::GetCurrentIrpStackLocation(irp)->parameters.others.argument1);
}

// The transfer part's buffer address: the address when given, else the MDL's system address.
uint8_t* BufferOf(void* buffer, kernel::Mdl* mdl) {
  // A caller that gives both a buffer and an MDL gets the plain buffer, and the MDL is not
  // consulted. With neither, callers accept a zero length but refuse a nonzero one as an invalid
  // parameter.
  if (buffer) return static_cast<uint8_t*>(buffer);
  if (mdl) return static_cast<uint8_t*>(kernel::GetSystemAddressForMdlSafe(mdl));
  return nullptr;
}

// The endpoint a request addresses for fault matching: control transfers use endpoint 0.
bool IsPipeFunction(uint16_t function) {
  // Only these three functions carry a pipe handle. Process resolves it for them and leaves the
  // endpoint at 0 for every other function, and fault rules are matched against that endpoint.
  return function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
         function == URB_FUNCTION_ABORT_PIPE;
}

// Gives only the type and recipient bits of bmRequestType. Process ORs in the direction bit and
// the caller's reserved bits. Any function not listed here falls to class with recipient other.
uint8_t RequestTypeFor(uint16_t function) {
  switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
      return USB_REQUEST_TYPE_VENDOR | USB_RECIPIENT_DEVICE;
    case URB_FUNCTION_VENDOR_INTERFACE:
      return USB_REQUEST_TYPE_VENDOR | USB_RECIPIENT_INTERFACE;
    case URB_FUNCTION_VENDOR_ENDPOINT:
      return USB_REQUEST_TYPE_VENDOR | USB_RECIPIENT_ENDPOINT;
    case URB_FUNCTION_VENDOR_OTHER:
      return USB_REQUEST_TYPE_VENDOR | USB_RECIPIENT_OTHER;
    case URB_FUNCTION_CLASS_DEVICE:
      return USB_REQUEST_TYPE_CLASS | USB_RECIPIENT_DEVICE;
    case URB_FUNCTION_CLASS_INTERFACE:
      return USB_REQUEST_TYPE_CLASS | USB_RECIPIENT_INTERFACE;
    case URB_FUNCTION_CLASS_ENDPOINT:
      return USB_REQUEST_TYPE_CLASS | USB_RECIPIENT_ENDPOINT;
    default:
      return USB_REQUEST_TYPE_CLASS | USB_RECIPIENT_OTHER;
  }
}

// A device reporting more bytes than the buffer holds is a device fault; the count never
// reaches the function driver.
TransferResult Bounded(TransferResult result, uint32_t length) {
  // Example: with a 64-byte buffer, a device that claims 70 bytes yields DATA_OVERRUN with 64
  // transferred, so the count written into the URB never exceeds the buffer.
  if (result.transferred > length) return {USBD_STATUS_DATA_OVERRUN, length};
  return result;
}

// An IN transfer that came back short is an error unless the request allows it.
TransferResult CheckShort(TransferResult result, bool in, uint32_t flags, uint32_t length) {
  // Example: an IN request for 512 bytes that succeeds with 100 becomes ERROR_SHORT_TRANSFER
  // unless USBD_SHORT_TRANSFER_OK is set. The count of 100 is kept either way. OUT transfers and
  // results that already failed pass through unchanged.
  if (in && USBD_SUCCESS(result.status) && result.transferred < length && !(flags & USBD_SHORT_TRANSFER_OK)) {
    result.status = USBD_STATUS_ERROR_SHORT_TRANSFER;
  }
  return result;
}

// Ends a power request the bus held or refuses.
NTSTATUS CompletePower(Irp* irp, NTSTATUS status) {
  // Information is always zero for power requests. Returning the status lets a dispatch routine
  // hand it straight back.
  irp->ioStatus = kernel::IoStatusBlock{status, 0};
  kernel::CompleteRequest(irp);
  return status;
}

// The service key that Start passes to LoadDriver together with the bus's own DriverEntry.
constexpr char kBusServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\NivraUsbBus";

}  // namespace

// The lists are initialised once, here. Start does not initialise them again: by the time Stop
// returns, the bus thread has left every list empty.
UsbBus::UsbBus() {
  SpinLockGuard guard(lock_);
  kernel::InitializeListHead(&queue_);
  kernel::InitializeListHead(&held_);
  kernel::InitializeListHead(&cancelled_);
  for (ListEntry& list : pendingIn_) kernel::InitializeListHead(&list);
}

// Stop returns at once when there is no PDO, so destroying a bus that was never started, or was
// already stopped, does nothing more.
UsbBus::~UsbBus() { Stop(); }

// The PDO handles only these three major functions. The bus sets no routine for any other.
NTSTATUS UsbBus::DriverEntry(kernel::DriverObject* driver, std::string_view) {
  driver->majorFunction[kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL] = &DispatchInternalControl;
  driver->majorFunction[kernel::IRP_MJ_PNP] = &DispatchPnp;
  driver->majorFunction[kernel::IRP_MJ_POWER] = &DispatchPower;
  return STATUS_SUCCESS;
}

NTSTATUS UsbBus::Start(EndpointDevice* device, const UsbBusOptions& options) {
  // A second Start without a Stop in between is refused, because the PDO from the first one still
  // exists.
  if (!device || pdo_) return STATUS_INVALID_PARAMETER;
  options_ = options;
  NTSTATUS status = kernel::pnp::LoadDriver(&DriverEntry, kBusServicePath, &driver_);
  if (!NT_SUCCESS(status)) return status;
  kernel::pnp::PhysicalDeviceOptions pdoOptions;
  pdoOptions.busDriver = driver_;
  pdoOptions.extensionSize = sizeof(PdoExtension);
  // Surprise removal is declared acceptable, to match the removable and surpriseRemovalOK
  // capabilities reported in IRP_MN_QUERY_CAPABILITIES.
  pdoOptions.surpriseRemovalOK = true;
  status = kernel::pnp::CreatePhysicalDeviceObject(pdoOptions, &pdo_);
  if (NT_SUCCESS(status)) {
    pdo_->Extension<PdoExtension>()->bus = this;
    // Keys are registered only when at least one path is given. keysRegistered_ records success,
    // so both the cleanup below and Stop unregister only what was registered.
    if (!options.hardwareKeyPath.empty() || !options.deviceKeyPath.empty()) {
      status = kernel::RegisterDeviceKeys(pdo_, options.hardwareKeyPath, options.deviceKeyPath);
      keysRegistered_ = NT_SUCCESS(status);
    }
  }
  if (NT_SUCCESS(status)) {
    device_ = device;
    {
      SpinLockGuard guard(lock_);
      // The flags are reset under the lock because Submit, HoldWaitWake and the bus thread read
      // them under it. Clearing stopped_ lets a bus restarted after Stop accept requests again.
      stopped_ = stopping_ = gone_ = goneFlushed_ = false;
      readyMask_ = 0;
      urbCount_ = 0;
      pnpState_ = PdoPnpState::NotStarted;
    }
    // With configurationValue_ at 0, ResolvePipe refuses every handle until a SELECT_CONFIGURATION
    // succeeds.
    generation_ = 0;
    configurationValue_ = 0;
    for (Pipe& pipe : pipes_) pipe = Pipe{};
    // The device gets the bus as its port before the thread exists, so InDataReady and
    // DeviceRemoved have somewhere to go.
    device_->Connect(this);
    status = kernel::CreateSystemThread(pdo_, &ThreadMain, this, &thread_);
    // Without a thread nothing would ever drain the queue. So the device is let go, and stopped_
    // makes Submit refuse requests instead of queueing them.
    if (!NT_SUCCESS(status)) {
      device_->Connect(nullptr);
      device_ = nullptr;
      SpinLockGuard guard(lock_);
      stopped_ = true;
    }
  }
  // Unwinds in the reverse order of bring-up. Each step is guarded by what actually succeeded, so
  // this also serves a failure at any earlier point.
  if (!NT_SUCCESS(status)) {
    if (keysRegistered_) kernel::UnregisterDeviceKeys(pdo_);
    keysRegistered_ = false;
    if (pdo_) kernel::DeleteDevice(pdo_);
    pdo_ = nullptr;
    (void)kernel::pnp::UnloadDriver(driver_);
    driver_ = nullptr;
  }
  return status;
}

void UsbBus::Stop() {
  // No PDO means the bus was never started or has already been stopped.
  if (!pdo_) return;
  // Order matters. The thread calls device_ in Process, ServiceIn and Complete, so it must have
  // left before the device is disconnected and device_ cleared below.
  if (thread_) {
    {
      SpinLockGuard guard(lock_);
      stopping_ = true;
    }
    // Run sees stopping_ in NextWork, fails everything still held, and returns only when every
    // list is empty. The wait on the thread object blocks until then.
    workEvent_.Set();
    (void)kernel::WaitForSingleObject(*thread_.get());
    thread_.Reset();
  }
  device_->Connect(nullptr);
  device_ = nullptr;
  if (keysRegistered_) kernel::UnregisterDeviceKeys(pdo_);
  keysRegistered_ = false;
  // The PDO is deleted only after the thread has completed every request, the wait-wake request
  // included.
  kernel::DeleteDevice(pdo_);
  pdo_ = nullptr;
  (void)kernel::pnp::UnloadDriver(driver_);
  driver_ = nullptr;
}

// Read under the lock, because DispatchPnp writes the state under it.
PdoPnpState UsbBus::PnpState() {
  SpinLockGuard guard(lock_);
  return pnpState_;
}

// ---- Dispatch routines of the PDO ----------------------------------------------------------------

NTSTATUS UsbBus::DispatchInternalControl(kernel::DeviceObject* device, Irp* irp) {
  // Any control code other than submit-URB is completed at once, and the bus keeps nothing.
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  if (stack->parameters.deviceIoControl.ioControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    irp->ioStatus.status = STATUS_INVALID_DEVICE_REQUEST;
    irp->ioStatus.information = 0;
    kernel::CompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // A null URB is refused here, so UrbOf never returns null on the bus thread.
  if (!stack->parameters.others.argument1) {
    irp->ioStatus.status = STATUS_INVALID_PARAMETER;
    irp->ioStatus.information = 0;
    kernel::CompleteRequest(irp);
    return STATUS_INVALID_PARAMETER;
  }
  // The bus pointer was placed in the PDO extension by Start.
  return device->Extension<PdoExtension>()->bus->Submit(irp);
}

NTSTATUS UsbBus::Submit(Irp* irp) {
  Urb* urb = UrbOf(irp);
  // Marked pending before anything else, because Submit returns STATUS_PENDING even when it
  // completes the request itself just below.
  kernel::MarkIrpPending(irp);
  SetFlags(irp, 0);
  bool refuse = false;
  {
    SpinLockGuard guard(lock_);
    // Once Stop has begun, nothing new joins the queue. This lets the drain in Run reach an empty
    // state and end.
    if (stopped_ || stopping_) {
      refuse = true;
    } else {
      // PENDING is what the URB shows while it waits in the queue or is held.
      urb->header.status = USBD_STATUS_PENDING;
      Enqueue(&queue_, irp, false);
    }
  }
  if (refuse) {
    // No thread to hand it to: the device has left with the bus.
    urb->header.status = USBD_STATUS_DEVICE_GONE;
    irp->ioStatus.status = STATUS_NO_SUCH_DEVICE;
    irp->ioStatus.information = 0;
    // Completed at dispatch level, like every completion in Complete. Completion routines
    // therefore see the same level whether the request was refused here or ended on the bus
    // thread.
    kernel::DispatchLevelScope dispatch;
    kernel::CompleteRequest(irp);
  } else {
    // The thread is woken outside the lock, so it can take the lock at once.
    workEvent_.Set();
  }
  return STATUS_PENDING;
}

NTSTATUS UsbBus::DispatchPnp(kernel::DeviceObject* device, Irp* irp) {
  UsbBus* bus = device->Extension<PdoExtension>()->bus;
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->ioStatus.status;  // what the bus does not handle keeps its status
  auto setState = [bus](PdoPnpState state) {
    SpinLockGuard guard(bus->lock_);
    bus->pnpState_ = state;
  };
  switch (stack->minorFunction) {
    case kernel::IRP_MN_START_DEVICE:
      // A device is started at full power, whatever a sleep it never woke from left behind.
      if (bus->device_) bus->device_->SetDevicePower(kernel::PowerDeviceD0);
      // Only the state is recorded, and the queue is untouched. The bus never refuses a transfer
      // because of its Plug and Play state.
      setState(PdoPnpState::Started);
      status = STATUS_SUCCESS;
      break;
    case kernel::IRP_MN_STOP_DEVICE:
      // Stopping only records the state. Requests already queued or held keep going.
      setState(PdoPnpState::Stopped);
      status = STATUS_SUCCESS;
      break;
    case kernel::IRP_MN_SURPRISE_REMOVAL:
      // Only the state changes and the wait-wake request ends. gone_ is not set, so queued
      // transfers still reach the device.
      setState(PdoPnpState::SurpriseRemoved);
      // A device that has left cannot wake anything.
      (void)bus->EndWaitWake(STATUS_NO_SUCH_DEVICE);
      status = STATUS_SUCCESS;
      break;
    case kernel::IRP_MN_REMOVE_DEVICE:
      // The PDO itself stays until the bus stops: the bus, not Plug and Play, owns it.
      setState(PdoPnpState::Removed);
      (void)bus->EndWaitWake(STATUS_NO_SUCH_DEVICE);
      status = STATUS_SUCCESS;
      break;
    // The bus never vetoes a query, and a cancel has nothing to undo.
    case kernel::IRP_MN_QUERY_STOP_DEVICE:
    case kernel::IRP_MN_CANCEL_STOP_DEVICE:
    case kernel::IRP_MN_QUERY_REMOVE_DEVICE:
    case kernel::IRP_MN_CANCEL_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case kernel::IRP_MN_QUERY_CAPABILITIES:
      // With no capabilities buffer, the status stays as it came in and nothing is filled.
      if (kernel::DeviceCapabilities* caps = stack->parameters.deviceCapabilities.capabilities) {
        const UsbBusOptions& options = bus->options_;
        caps->removable = 1;
        caps->surpriseRemovalOK = 1;
        // USB suspend serves as both D1 and D2.
        caps->deviceD1 = 1;
        caps->deviceD2 = 1;
        // Each system state maps to the device state configured for it in the options, copied one
        // for one.
        for (int s = 0; s < kernel::PowerSystemMaximum; ++s) caps->deviceState[s] = options.deviceState[s];
        caps->systemWake = options.systemWake;
        caps->deviceWake = options.deviceWake;
        // A device that wakes from a state wakes from the shallower ones as well.
        caps->wakeFromD0 = options.deviceWake >= kernel::PowerDeviceD0 ? 1 : 0;
        caps->wakeFromD1 = options.deviceWake >= kernel::PowerDeviceD1 ? 1 : 0;
        caps->wakeFromD2 = options.deviceWake >= kernel::PowerDeviceD2 ? 1 : 0;
        caps->wakeFromD3 = options.deviceWake >= kernel::PowerDeviceD3 ? 1 : 0;
        status = STATUS_SUCCESS;
      }
      break;
    // The PDO is the bottom of the stack, so unhandled minor codes are completed here with their
    // incoming status rather than passed on.
    default:
      break;
  }
  irp->ioStatus.status = status;
  kernel::CompleteRequest(irp);
  return status;
}

NTSTATUS UsbBus::DispatchPower(kernel::DeviceObject* device, Irp* irp) {
  UsbBus* bus = device->Extension<PdoExtension>()->bus;
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->ioStatus.status;  // what the bus does not handle keeps its status
  // Called first, for every power request, the held wait-wake request included.
  kernel::PoStartNextPowerIrp(irp);
  switch (stack->minorFunction) {
    case kernel::IRP_MN_WAIT_WAKE:
      // HoldWaitWake completes or pends the request itself, so it must not reach the common
      // completion below.
      return bus->HoldWaitWake(irp);
    case kernel::IRP_MN_SET_POWER:
      // The device is in the new state by the time the request completes: the driver above
      // counts on it being powered at D0 and on nothing reaching it after D3. The system's own
      // states concern the bus only through the device requests the driver derives from them.
      if (stack->parameters.power.type == kernel::PowerStateType::Device && bus->device_) {
        bus->device_->SetDevicePower(stack->parameters.power.state.deviceState);
      }
      status = STATUS_SUCCESS;
      break;
    // The bus never refuses a power query.
    case kernel::IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  irp->ioStatus.status = status;
  kernel::CompleteRequest(irp);
  return status;
}

// ---- Wait-wake ---------------------------------------------------------------------------------

NTSTATUS UsbBus::HoldWaitWake(Irp* irp) {
  // The system state the wake is armed for. It is compared against options_.systemWake in the
  // enum's order.
  const kernel::SystemPowerState from = kernel::GetCurrentIrpStackLocation(irp)->parameters.waitWake.powerState;
  NTSTATUS refusal = STATUS_SUCCESS;
  bool cancelledAlready = false;
  {
    SpinLockGuard guard(lock_);
    // The refusals are checked in order. A device that has gone or been removed gives
    // NO_SUCH_DEVICE. A device with no wake state, or a request for a system state past
    // systemWake, gives INVALID_DEVICE_STATE. A second request while one is held gives
    // DEVICE_BUSY.
    if (stopped_ || stopping_ || gone_ || pnpState_ == PdoPnpState::SurpriseRemoved ||
        pnpState_ == PdoPnpState::Removed) {
      refusal = STATUS_NO_SUCH_DEVICE;
    } else if (options_.deviceWake == kernel::PowerDeviceUnspecified || from > options_.systemWake) {
      refusal = STATUS_INVALID_DEVICE_STATE;
    } else if (waitWake_) {
      refusal = STATUS_DEVICE_BUSY;
    } else {
      // Marked pending before the cancel routine can run, because every path past this point
      // returns STATUS_PENDING.
      kernel::MarkIrpPending(irp);
      (void)kernel::SetCancelRoutine(irp, &CancelWaitWake);
      // Cancelled before the routine was in place: nobody else will end it. If the exchange finds
      // no routine, the canceller has it and CancelWaitWake waits for this lock to take it off.
      if (irp->cancel.load() && kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
        cancelledAlready = true;
      } else {
        waitWake_ = irp;
      }
    }
  }
  // Refusals are completed outside the lock, and their status is returned, since the request was
  // not marked pending.
  if (refusal != STATUS_SUCCESS) return CompletePower(irp, refusal);
  // The request was marked pending, so STATUS_PENDING is still returned after completing it.
  if (cancelledAlready) (void)CompletePower(irp, STATUS_CANCELLED);
  return STATUS_PENDING;
}

void UsbBus::CancelWaitWake(kernel::DeviceObject* device, Irp* irp) {
  UsbBus* bus = device->Extension<PdoExtension>()->bus;
  {
    SpinLockGuard guard(bus->lock_);
    // Still in the slot: TakeWaitWake leaves a request whose routine is gone. The bus thread
    // completes it, so that the PDO is not deleted under a completion still running.
    bus->waitWake_ = nullptr;
    // Parked for the thread, which takes it in NextWork as WakeCancelled and completes it with
    // STATUS_CANCELLED.
    bus->waitWakeCancelled_ = irp;
  }
  bus->workEvent_.Set();
}

// The caller holds lock_. The exchange decides who ends the request. If no routine is found, the
// request stays in the slot for CancelWaitWake to clear, and nullptr is returned.
Irp* UsbBus::TakeWaitWake() {
  Irp* irp = waitWake_;
  if (!irp || kernel::SetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
  waitWake_ = nullptr;
  return irp;
}

// Returns false when no request is held or the held one is being cancelled. Completion happens
// outside the lock.
bool UsbBus::EndWaitWake(NTSTATUS status) {
  Irp* irp = nullptr;
  {
    SpinLockGuard guard(lock_);
    irp = TakeWaitWake();
  }
  if (!irp) return false;
  (void)CompletePower(irp, status);
  return true;
}

// Called when the device has gone or the bus is stopping. A request that was already cancelled
// ends as cancelled, and one still held ends as NO_SUCH_DEVICE.
void UsbBus::FailWaitWake() {
  Irp* cancelled = nullptr;
  {
    SpinLockGuard guard(lock_);
    cancelled = waitWakeCancelled_;
    waitWakeCancelled_ = nullptr;
  }
  if (cancelled) (void)CompletePower(cancelled, STATUS_CANCELLED);
  (void)EndWaitWake(STATUS_NO_SUCH_DEVICE);
}

// Completing the held wait-wake request with the given status is the wake signal. Returns false
// when nothing is armed.
bool UsbBus::TriggerWake(NTSTATUS status) { return EndWaitWake(status); }

// A request whose cancellation has begun, but which CancelWaitWake has not yet cleared, still
// counts as pending.
bool UsbBus::WaitWakePending() {
  SpinLockGuard guard(lock_);
  return waitWake_ != nullptr;
}

// ---- Lists and cancellation ----------------------------------------------------------------------

void UsbBus::Enqueue(ListEntry* list, Irp* irp, bool atHead) {
  // The caller holds lock_. atHead puts a request back first in line, as ReleaseHeld and ServiceIn
  // need.
  if (atHead) {
    kernel::InsertHeadList(list, &irp->tail.listEntry);
  } else {
    kernel::InsertTailList(list, &irp->tail.listEntry);
  }
  (void)kernel::SetCancelRoutine(irp, &CancelRoutine);
  // Cancelled before the routine was in place: the canceller found none to call, so the bus
  // completes it. If the exchange finds none, the cancel routine is already on its way.
  if (irp->cancel.load() && kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
    // The caller holds the lock, so the request is not completed here. It moves to cancelled_,
    // which NextWork serves first, ending it as CANCELED on the bus thread.
    kernel::RemoveEntryList(&irp->tail.listEntry);
    kernel::InsertTailList(&cancelled_, &irp->tail.listEntry);
  }
}

Irp* UsbBus::TakeFirst(ListEntry* list) {
  // The caller holds lock_. Entries whose routine has already been taken stay linked until
  // CancelRoutine moves them, and CancelRoutine needs this same lock. Returns null when every
  // entry is being cancelled.
  for (ListEntry* entry = list->flink; entry != list; entry = entry->flink) {
    Irp* irp = kernel::IrpFromListEntry(entry);
    // A request whose routine is gone is being cancelled: its cancel routine takes it.
    if (kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
      kernel::RemoveEntryList(entry);
      return irp;
    }
  }
  return nullptr;
}

Irp* UsbBus::TakeFirstOnPipe(ListEntry* list, uint8_t endpointAddress) {
  // Only bulk and interrupt transfers whose handle still resolves to this address are taken.
  // Resets, aborts, and transfers from an earlier configuration are left on the list.
  for (ListEntry* entry = list->flink; entry != list; entry = entry->flink) {
    Irp* irp = kernel::IrpFromListEntry(entry);
    Urb* urb = UrbOf(irp);
    uint8_t address = 0;
    if (urb->header.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
        !ResolvePipe(urb->bulkOrInterruptTransfer.pipeHandle, &address) || address != endpointAddress) {
      continue;
    }
    if (kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
      kernel::RemoveEntryList(entry);
      return irp;
    }
  }
  return nullptr;
}

bool UsbBus::NothingOutstanding() {
  // The caller holds lock_. Run lets the thread end only when this is true, which covers every
  // list and both wait-wake slots.
  if (!kernel::IsListEmpty(&queue_) || !kernel::IsListEmpty(&held_) || !kernel::IsListEmpty(&cancelled_) ||
      waitWake_ || waitWakeCancelled_) {
    return false;
  }
  for (ListEntry& list : pendingIn_) {
    if (!kernel::IsListEmpty(&list)) return false;
  }
  return true;
}

void UsbBus::CancelRoutine(kernel::DeviceObject* device, Irp* irp) {
  UsbBus* bus = device->Extension<PdoExtension>()->bus;
  {
    SpinLockGuard guard(bus->lock_);
    // Still on the list it was queued on; the bus thread completes it, so that every URB ends on
    // the bus thread as the host controller ends it.
    kernel::RemoveEntryList(&irp->tail.listEntry);
    kernel::InsertTailList(&bus->cancelled_, &irp->tail.listEntry);
  }
  bus->workEvent_.Set();
}

// ---- BusPort ------------------------------------------------------------------------------------

void UsbBus::InDataReady(uint8_t endpointAddress) {
  {
    SpinLockGuard guard(lock_);
    // One bit per endpoint slot. Several signals before the thread runs collapse into one
    // ServiceIn call, which serves that endpoint's list until it is empty or parked.
    readyMask_ |= 1u << EndpointIndex(endpointAddress);
  }
  workEvent_.Set();
}

// Removal and a DEVICE_GONE answer lead to the same state.
void UsbBus::DeviceRemoved() { SetDeviceGone(); }

void UsbBus::SetDeviceGone() {
  {
    SpinLockGuard guard(lock_);
    // NextWork acts on this once, through goneFlushed_, to fail everything outstanding. After
    // that, Process fails each new request itself through DeviceGone.
    gone_ = true;
  }
  workEvent_.Set();
}

bool UsbBus::DeviceGone() {
  SpinLockGuard guard(lock_);
  return gone_;
}

// Counts requests that reached Process, those failing validation included. A request that is held
// and later released is counted on each pass. Requests refused in Submit, or cancelled while
// queued, are not counted.
uint64_t UsbBus::UrbCount() {
  SpinLockGuard guard(lock_);
  return urbCount_;
}

// ---- Faults -------------------------------------------------------------------------------------

int UsbBus::AddFault(const UsbFault& fault) {
  SpinLockGuard guard(lock_);
  // Takes the first free slot and returns its index as the id, so an id can be reused after
  // RemoveFault. Returns -1 when all kMaxFaults slots are in use. The seen and fired counters
  // start at 0.
  for (size_t i = 0; i < kMaxFaults; ++i) {
    if (!faults_[i].used) {
      faults_[i] = FaultSlot{true, fault, 0, 0};
      return int(i);
    }
  }
  return -1;
}

void UsbBus::RemoveFault(int id) {
  SpinLockGuard guard(lock_);
  // Ids out of range, -1 included, are ignored.
  if (id >= 0 && size_t(id) < kMaxFaults) faults_[id].used = false;
}

void UsbBus::ClearFaults() {
  SpinLockGuard guard(lock_);
  for (FaultSlot& slot : faults_) slot.used = false;
}

// Slots are tried in index order, and the first rule that fires wins. A rule still skipping, or
// one that is used up, lets later slots try the same request.
const UsbBus::FaultSlot* UsbBus::MatchFault(uint16_t function, uint8_t endpointAddress, UsbFault* fault) {
  SpinLockGuard guard(lock_);
  for (FaultSlot& slot : faults_) {
    if (!slot.used) continue;
    const UsbFault& rule = slot.fault;
    if (rule.function != kAnyValue && rule.function != int(function)) continue;
    if (rule.endpointAddress != kAnyValue && rule.endpointAddress != int(endpointAddress)) continue;
    // seen counts every request matching the function and endpoint. Example: with skip 2 and times
    // 1, the first two matches pass, the third fires, and the fourth and later pass again. A times
    // value of 0 never runs out.
    if (slot.seen++ < rule.skip) continue;
    if (rule.times != 0 && slot.fired >= rule.times) continue;
    ++slot.fired;
    *fault = rule;
    return &slot;
  }
  return nullptr;
}

size_t UsbBus::HeldCount() {
  SpinLockGuard guard(lock_);
  size_t count = 0;
  // The count includes sticky requests and requests whose cancellation has begun but that are
  // still linked.
  for (ListEntry* e = held_.flink; e != &held_; e = e->flink) ++count;
  return count;
}

size_t UsbBus::PendingInCount(uint8_t endpointAddress) {
  SpinLockGuard guard(lock_);
  ListEntry* list = &pendingIn_[EndpointIndex(endpointAddress)];
  size_t count = 0;
  for (ListEntry* e = list->flink; e != list; e = e->flink) ++count;
  return count;
}

// Each wake restarts the wait with the full timeout, so the whole call can last longer than one
// timeout. On timeout it reports a last fresh count.
bool UsbBus::WaitForHeld(size_t count, kernel::Timeout timeout) {
  for (;;) {
    changedEvent_.Reset();  // before looking, so that a change after the look wakes the wait
    if (HeldCount() >= count) return true;
    if (kernel::WaitForSingleObject(changedEvent_, timeout) == STATUS_TIMEOUT) return HeldCount() >= count;
  }
}

// Same scheme as WaitForHeld. ServiceIn signals changedEvent_ when an IN transfer parks on the
// endpoint.
bool UsbBus::WaitForPendingIn(uint8_t endpointAddress, size_t count, kernel::Timeout timeout) {
  for (;;) {
    changedEvent_.Reset();
    if (PendingInCount(endpointAddress) >= count) return true;
    if (kernel::WaitForSingleObject(changedEvent_, timeout) == STATUS_TIMEOUT) {
      return PendingInCount(endpointAddress) >= count;
    }
  }
}

// Releases up to count requests, oldest first. Sticky requests and requests being cancelled are
// passed over. kReleased makes Process skip fault matching when the request comes back through the
// queue.
size_t UsbBus::ReleaseHeld(size_t count) {
  size_t released = 0;
  {
    SpinLockGuard guard(lock_);
    ListEntry taken;
    kernel::InitializeListHead(&taken);
    for (ListEntry* entry = held_.flink; entry != &held_ && released < count;) {
      ListEntry* next = entry->flink;
      Irp* irp = kernel::IrpFromListEntry(entry);
      // Clearing the routine claims the request. Enqueue sets it again on the queue, so the
      // request can still be cancelled there.
      if (!(Flags(irp) & kSticky) && kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
        kernel::RemoveEntryList(entry);
        kernel::InsertTailList(&taken, entry);
        SetFlags(irp, Flags(irp) | kReleased);
        ++released;
      }
      entry = next;
    }
    // Released requests go ahead of newer submissions, in the order they were held.
    while (!kernel::IsListEmpty(&taken)) {
      // Taking from the tail and inserting at the head keeps the held order. Example: held A, B, C
      // go in as C, then B, then A, leaving the queue as A, B, C, then the older entries.
      ListEntry* last = taken.blink;
      kernel::RemoveEntryList(last);
      Enqueue(&queue_, kernel::IrpFromListEntry(last), true);
    }
  }
  // The thread is woken only when something actually moved.
  if (released) workEvent_.Set();
  return released;
}

// Wakes WaitForHeld and WaitForPendingIn. Process calls it after holding a request, and ServiceIn
// after parking one.
void UsbBus::NotifyChanged() { changedEvent_.Set(); }

// ---- The bus thread -----------------------------------------------------------------------------

void UsbBus::ThreadMain(void* context) { static_cast<UsbBus*>(context)->Run(); }

// Returns one item per call, in priority order: cancelled requests, a cancelled wait-wake, stop,
// the gone flush (once), ready endpoints, then the queue. Stop comes before the queue, so queued
// requests end as device gone instead of reaching the device.
UsbBus::Work UsbBus::NextWork() {
  SpinLockGuard guard(lock_);
  Work work;
  if (ListEntry* entry = kernel::RemoveHeadList(&cancelled_)) {
    work.kind = WorkKind::Cancelled;
    work.irp = kernel::IrpFromListEntry(entry);
  } else if (waitWakeCancelled_) {
    work.kind = WorkKind::WakeCancelled;
    work.irp = waitWakeCancelled_;
    waitWakeCancelled_ = nullptr;
  } else if (stopping_) {
    work.kind = WorkKind::Stop;
  } else if (gone_ && !goneFlushed_) {
    goneFlushed_ = true;
    work.kind = WorkKind::FlushGone;
  } else if (readyMask_) {
    // The lowest set bit wins. The loop ends because readyMask_ is known to be nonzero here.
    uint8_t index = 0;
    while (!(readyMask_ & (1u << index))) ++index;
    readyMask_ &= ~(1u << index);
    work.kind = WorkKind::InReady;
    work.endpointIndex = index;
  } else if (Irp* irp = TakeFirst(&queue_)) {
    work.kind = WorkKind::Request;
    work.irp = irp;
    // kReleased is read here and passed to Process. The flags are cleared only when Complete ends
    // the request.
    work.released = (Flags(irp) & kReleased) != 0;
  }
  return work;
}

void UsbBus::Run() {
  for (;;) {
    (void)kernel::WaitForSingleObject(workEvent_);
    for (;;) {
      Work work = NextWork();
      if (work.kind == WorkKind::None) break;
      switch (work.kind) {
        case WorkKind::Cancelled:
          // A cancelled URB ends as CANCELED. Complete derives the IRP status from that.
          Complete(work.irp, USBD_STATUS_CANCELED);
          break;
        case WorkKind::WakeCancelled:
          (void)CompletePower(work.irp, STATUS_CANCELLED);
          break;
        case WorkKind::FlushGone:
          // Done once per departure. From then on, Process fails new requests itself.
          FailAllOutstanding(USBD_STATUS_DEVICE_GONE);
          FailWaitWake();
          break;
        case WorkKind::InReady:
          ServiceIn(work.endpointIndex);
          break;
        case WorkKind::Request:
          Process(work.irp, work.released);
          break;
        case WorkKind::Stop: {
          // Everything still here fails as device gone; a request being cancelled meanwhile
          // reaches the cancelled list, so the thread leaves only when every list is empty.
          {
            SpinLockGuard guard(lock_);
            gone_ = true;
          }
          // FailAllOutstanding passes over requests being cancelled. Their cancel routines move
          // them to cancelled_ and set workEvent_, which is why the loop waits and then tries
          // again.
          for (;;) {
            FailAllOutstanding(USBD_STATUS_DEVICE_GONE);
            FailWaitWake();
            bool empty;
            {
              SpinLockGuard guard(lock_);
              empty = NothingOutstanding();
              // stopped_ is set under the same lock as the emptiness check. Submit already refuses
              // while stopping_ is set, so nothing can slip in between.
              if (empty) stopped_ = true;
            }
            if (empty) return;
            (void)kernel::WaitForSingleObject(workEvent_);
          }
        }
        // Not reached: None leaves the inner loop before the switch.
        case WorkKind::None:
          break;
      }
    }
  }
}

// Takes one request per lock hold and completes it outside the lock. The order is cancelled (as
// CANCELED), held, queued, then each endpoint's waiting IN transfers.
void UsbBus::FailAllOutstanding(USBD_STATUS status) {
  for (;;) {
    Irp* irp = nullptr;
    USBD_STATUS usbd = status;
    {
      SpinLockGuard guard(lock_);
      if (ListEntry* entry = kernel::RemoveHeadList(&cancelled_)) {
        irp = kernel::IrpFromListEntry(entry);
        usbd = USBD_STATUS_CANCELED;
      }
      if (!irp) irp = TakeFirst(&held_);
      if (!irp) irp = TakeFirst(&queue_);
      for (size_t i = 0; !irp && i < kEndpointSlots; ++i) irp = TakeFirst(&pendingIn_[i]);
    }
    if (!irp) return;
    Complete(irp, usbd);
  }
}

// An explicit irpStatus, as a Fail fault rule gives, is used as it is. Otherwise the IRP status is
// derived from the USBD status. Information is always 0, and byte counts live in the URB's
// transferred fields.
void UsbBus::Complete(Irp* irp, USBD_STATUS usbdStatus, NTSTATUS irpStatus) {
  // A transfer the device left waiting ends without its answer: cancelled, aborted or failed.
  if (Flags(irp) & kWaiting) device_->InTransferWithdrawn(uint8_t(Flags(irp) >> 8), usbdStatus);
  // The flags are cleared before completion because driverContext belongs to the bus only while it
  // owns the request.
  Urb* urb = UrbOf(irp);
  urb->header.status = usbdStatus;
  irp->ioStatus.status = irpStatus != STATUS_SUCCESS ? irpStatus : IrpStatusFromUsbd(usbdStatus);
  irp->ioStatus.information = 0;
  SetFlags(irp, 0);
  kernel::DispatchLevelScope dispatch;
  kernel::CompleteRequest(irp);
}

// Example: generation 3 and endpoint 0x81 give the handle value 0x381.
PipeHandle UsbBus::MakePipeHandle(uint8_t endpointAddress) const {
  // Generation and address: a handle from an earlier configuration never resolves again.
  return reinterpret_cast<PipeHandle>((uintptr_t(generation_) << 8) | endpointAddress);
}

// Example: 0x381 resolves to endpoint 0x81 while the generation is 3. After the next select or
// unconfigure raises it to 4, the same handle fails.
bool UsbBus::ResolvePipe(PipeHandle handle, uint8_t* endpointAddress) const {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (configurationValue_ == 0 || (value >> 8) != generation_) return false;
  const uint8_t address = uint8_t(value & 0xFF);
  // Bits 4 to 6 must be clear and the endpoint number nonzero, since endpoint 0 has no pipe
  // handle. The current configuration must also hold a pipe at that slot.
  if ((address & 0x70) != 0 || (address & 0x0F) == 0 || !pipes_[EndpointIndex(address)].present) return false;
  *endpointAddress = address;
  return true;
}

void UsbBus::Process(Irp* irp, bool released) {
  Urb* urb = UrbOf(irp);
  const uint16_t function = urb->header.function;
  {
    SpinLockGuard guard(lock_);
    ++urbCount_;
  }
  // Fails at once, without touching the device.
  if (DeviceGone()) return Complete(irp, USBD_STATUS_DEVICE_GONE);
  const uint16_t needed = UrbLengthFor(function);
  // UrbLengthFor returning 0 means an unknown function. SELECT_CONFIGURATION is the one function
  // let through with a required length of 0.
  if (needed == 0 && function != URB_FUNCTION_SELECT_CONFIGURATION) {
    return Complete(irp, USBD_STATUS_INVALID_URB_FUNCTION);
  }
  if (urb->header.length < needed) return Complete(irp, USBD_STATUS_INVALID_PARAMETER);

  uint8_t endpoint = 0;
  if (IsPipeFunction(function)) {
    // Bulk transfers keep their handle in bulkOrInterruptTransfer, while reset and abort keep it
    // in pipeRequest.
    PipeHandle handle = function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ? urb->bulkOrInterruptTransfer.pipeHandle
                                                                            : urb->pipeRequest.pipeHandle;
    if (!ResolvePipe(handle, &endpoint)) return Complete(irp, USBD_STATUS_INVALID_PIPE_HANDLE);
  }

  // Fault rules apply only on a request's first pass. A released request goes straight to the
  // device.
  if (!released) {
    UsbFault fault;
    if (MatchFault(function, endpoint, &fault)) {
      // Otherwise the request is held. A NeverComplete rule marks it sticky, so ReleaseHeld passes
      // it over. Cancellation, an abort of its pipe, or a stop still ends it.
      if (fault.action == FaultAction::Fail) return Complete(irp, fault.usbdStatus, fault.irpStatus);
      {
        SpinLockGuard guard(lock_);
        SetFlags(irp, fault.action == FaultAction::NeverComplete ? kSticky : 0);
        Enqueue(&held_, irp, false);
      }
      NotifyChanged();
      return;
    }
  }

  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return SelectConfiguration(irp, urb);

    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& part = urb->controlDescriptorRequest;
      part.transferred = 0;
      uint8_t* buffer = BufferOf(part.transferBuffer, part.transferBufferMdl);
      // wLength in the setup packet is 16 bits, so longer buffers are refused instead of being
      // truncated.
      if ((part.transferBufferLength && !buffer) || part.transferBufferLength > 0xFFFF) {
        return Complete(irp, USBD_STATUS_INVALID_PARAMETER);
      }
      // Example: descriptor type 2 with index 0 gives wValue 0x0200. Short answers stay
      // successful, since CheckShort is not applied to descriptors.
      SetupPacket setup{USB_ENDPOINT_DIRECTION_IN, USB_REQUEST_GET_DESCRIPTOR,
                        uint16_t(part.descriptorType << 8 | part.index), part.languageId,
                        uint16_t(part.transferBufferLength)};
      TransferResult result =
          Bounded(device_->ControlTransfer(setup, {buffer, part.transferBufferLength}), part.transferBufferLength);
      part.transferred = result.transferred;
      // Marking the device gone makes the thread fail everything else outstanding on its next
      // pass.
      if (result.status == USBD_STATUS_DEVICE_GONE) SetDeviceGone();
      return Complete(irp, result.status);
    }

    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& part = urb->bulkOrInterruptTransfer;
      part.transferred = 0;
      const Pipe& pipe = pipes_[EndpointIndex(endpoint)];
      const bool in = (endpoint & USB_ENDPOINT_DIRECTION_IN) != 0;
      uint8_t* buffer = BufferOf(part.transferBuffer, part.transferBufferMdl);
      // The pipe must be bulk or interrupt, and the transfer's direction flag must agree with bit
      // 7 of the endpoint address.
      if ((pipe.type != PipeType::Bulk && pipe.type != PipeType::Interrupt) ||
          ((part.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in || (part.transferBufferLength && !buffer)) {
        return Complete(irp, USBD_STATUS_INVALID_PARAMETER);
      }
      if (in) {
        // Joins the endpoint's waiting transfers, which are served in order.
        {
          SpinLockGuard guard(lock_);
          Enqueue(&pendingIn_[EndpointIndex(endpoint)], irp, false);
        }
        // ServiceIn serves the endpoint's list from its head. If an older transfer is parked
        // there, this one simply waits behind it.
        return ServiceIn(uint8_t(EndpointIndex(endpoint)));
      }
      // OUT transfers complete in this call. They are bounded but not checked for shortness.
      TransferResult result =
          Bounded(device_->OutTransfer(endpoint, {buffer, part.transferBufferLength}), part.transferBufferLength);
      part.transferred = result.transferred;
      if (result.status == USBD_STATUS_DEVICE_GONE) SetDeviceGone();
      return Complete(irp, result.status);
    }

    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
      USBD_STATUS status = device_->ResetPipe(endpoint);
      if (status == USBD_STATUS_DEVICE_GONE) SetDeviceGone();
      return Complete(irp, status);
    }

    case URB_FUNCTION_ABORT_PIPE:
      // Waiting IN transfers and held bulk transfers on the pipe end as CANCELED. Transfers still
      // in queue_ are not searched. The abort itself then succeeds.
      AbortPipe(endpoint);
      return Complete(irp, USBD_STATUS_SUCCESS);

    default: {
      // Vendor and class requests.
      auto& part = urb->controlVendorClassRequest;
      part.transferred = 0;
      const bool in = (part.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      uint8_t* buffer = BufferOf(part.transferBuffer, part.transferBufferMdl);
      // Same wLength limit as for descriptors.
      if ((part.transferBufferLength && !buffer) || part.transferBufferLength > 0xFFFF) {
        return Complete(irp, USBD_STATUS_INVALID_PARAMETER);
      }
      // The requestTypeReservedBits are ORed in unchanged, after the direction, type and recipient
      // bits.
      SetupPacket setup{uint8_t((in ? USB_ENDPOINT_DIRECTION_IN : 0) | RequestTypeFor(function) |
                                part.requestTypeReservedBits),
                        part.request, part.value, part.index, uint16_t(part.transferBufferLength)};
      // Unlike descriptors, vendor and class IN requests fail when short unless the request allows
      // it.
      TransferResult result = CheckShort(
          Bounded(device_->ControlTransfer(setup, {buffer, part.transferBufferLength}), part.transferBufferLength),
          in, part.transferFlags, part.transferBufferLength);
      part.transferred = result.transferred;
      if (result.status == USBD_STATUS_DEVICE_GONE) SetDeviceGone();
      return Complete(irp, result.status);
    }
  }
}

// Serves the endpoint's waiting transfers in order, until the list is empty or the device answers
// PENDING. Only one transfer per endpoint is left with the device at a time.
void UsbBus::ServiceIn(uint8_t endpointIndex) {
  ListEntry* list = &pendingIn_[endpointIndex];
  bool parked = false;
  for (;;) {
    Irp* irp = nullptr;
    {
      SpinLockGuard guard(lock_);
      irp = TakeFirst(list);
    }
    if (!irp) break;
    Urb* urb = UrbOf(irp);
    auto& part = urb->bulkOrInterruptTransfer;
    uint8_t endpoint = 0;
    // The handle is resolved again, because a select or unconfigure may have come between queueing
    // and service.
    if (!ResolvePipe(part.pipeHandle, &endpoint)) {
      // Its configuration went away while it waited.
      Complete(irp, USBD_STATUS_INVALID_PIPE_HANDLE);
      continue;
    }
    uint8_t* buffer = BufferOf(part.transferBuffer, part.transferBufferMdl);
    TransferResult result = device_->InTransfer(endpoint, {buffer, part.transferBufferLength});
    // PENDING is checked before Bounded, which would otherwise rewrite an oversized count.
    if (result.status == USBD_STATUS_PENDING) {
      SpinLockGuard guard(lock_);
      // Example: endpoint 0x81 gives flags 0x8104. If the transfer ends unanswered, Complete tells
      // the device about endpoint 0x81.
      SetFlags(irp, kWaiting | uintptr_t(endpoint) << 8);
      Enqueue(list, irp, true);  // still first in line
      parked = true;
      break;
    }
    // Cleared so that Complete does not report an answered transfer to the device as withdrawn.
    SetFlags(irp, 0);  // answered: the device is done with it
    result = CheckShort(Bounded(result, part.transferBufferLength), true, part.transferFlags,
                        part.transferBufferLength);
    part.transferred = result.transferred;
    if (result.status == USBD_STATUS_DEVICE_GONE) SetDeviceGone();
    Complete(irp, result.status);
  }
  // Wakes WaitForPendingIn.
  if (parked) NotifyChanged();
}

void UsbBus::AbortPipe(uint8_t endpointAddress) {
  // Takes one request per lock hold and completes it outside the lock. A waiting transfer is
  // reported to the device through the kWaiting path in Complete.
  for (;;) {
    Irp* irp = nullptr;
    {
      SpinLockGuard guard(lock_);
      irp = TakeFirstOnPipe(&pendingIn_[EndpointIndex(endpointAddress)], endpointAddress);
      if (!irp) irp = TakeFirstOnPipe(&held_, endpointAddress);
    }
    if (!irp) return;
    Complete(irp, USBD_STATUS_CANCELED);
  }
}

void UsbBus::SelectConfiguration(Irp* irp, Urb* urb) {
  auto& part = urb->selectConfiguration;
  // A null descriptor unconfigures. On success, the generation step and the zero configuration
  // value make every earlier handle fail. On failure, the pipes and generation are left as they
  // were.
  if (!part.configurationDescriptor) {
    USBD_STATUS status = device_->SelectConfiguration(0);
    if (USBD_SUCCESS(status)) {
      ++generation_;
      configurationValue_ = 0;
      for (Pipe& pipe : pipes_) pipe = Pipe{};
    } else if (status == USBD_STATUS_DEVICE_GONE) {
      SetDeviceGone();
    }
    part.configurationHandle = nullptr;
    return Complete(irp, status);
  }

  // The descriptor is the caller's and whole: its own wTotalLength says how far it reaches.
  const uint8_t* descriptor = part.configurationDescriptor;
  // The first byte (bLength) must cover the fixed descriptor. wTotalLength is read little-endian
  // from offset 2.
  if (descriptor[0] < kConfigurationDescriptorLength) return Complete(irp, USBD_STATUS_INVALID_PARAMETER);
  const std::span<const uint8_t> bytes(descriptor, ReadLe16(descriptor + 2));
  ConfigurationDescriptor config;
  // When interfaces are requested, the interfaces array is required.
  if (!NT_SUCCESS(ValidateConfigurationDescriptor(bytes, &config)) || (part.numberOfInterfaces && !part.interfaces)) {
    return Complete(irp, USBD_STATUS_INVALID_PARAMETER);
  }

  // The new pipe table is built locally, so a bad interface or a refusal from the device leaves
  // the current configuration untouched.
  Pipe pipes[kEndpointSlots] = {};
  for (uint32_t i = 0; i < part.numberOfInterfaces; ++i) {
    InterfaceInformation& info = part.interfaces[i];
    ParsedInterface found;
    // Each requested interface must exist in the descriptor, and the caller must have room for all
    // of its endpoints.
    if (ParseConfigurationDescriptor(bytes, 0, info.interfaceNumber, info.alternateSetting, kAnyValue, kAnyValue,
                                     kAnyValue, &found) != STATUS_SUCCESS ||
        info.numberOfPipes < found.endpointCount || (found.endpointCount && !info.pipes)) {
      return Complete(irp, USBD_STATUS_INVALID_PARAMETER);
    }
    for (size_t p = 0; p < found.endpointCount; ++p) {
      const EndpointDescriptor& endpoint = found.endpoints[p];
      Pipe& pipe = pipes[EndpointIndex(endpoint.bEndpointAddress)];
      pipe.present = true;
      pipe.type = endpoint.Type();
      pipe.maximumPacketSize = endpoint.MaximumPacketSize();
    }
  }

  // The device is asked to select the descriptor's bConfigurationValue.
  USBD_STATUS status = device_->SelectConfiguration(config.bConfigurationValue);
  if (!USBD_SUCCESS(status)) {
    if (status == USBD_STATUS_DEVICE_GONE) SetDeviceGone();
    return Complete(irp, status);
  }
  // Commit point: the new generation, configuration value and pipe table take effect together.
  ++generation_;
  configurationValue_ = config.bConfigurationValue;
  std::memcpy(pipes_, pipes, sizeof pipes_);
  // Example: generation 2 gives the handle value 0x2C0.
  part.configurationHandle = reinterpret_cast<ConfigurationHandle>((uintptr_t(generation_) << 8) | 0xC0);

  // The first pass already checked the parse for each interface with the same inputs, so its
  // result is not tested here.
  for (uint32_t i = 0; i < part.numberOfInterfaces; ++i) {
    InterfaceInformation& info = part.interfaces[i];
    ParsedInterface found;
    (void)ParseConfigurationDescriptor(bytes, 0, info.interfaceNumber, info.alternateSetting, kAnyValue, kAnyValue,
                                       kAnyValue, &found);
    info.interfaceClass = found.descriptor.bInterfaceClass;
    info.interfaceSubClass = found.descriptor.bInterfaceSubClass;
    info.interfaceProtocol = found.descriptor.bInterfaceProtocol;
    // Example: generation 2 and interface 1 give the handle value 0x201.
    info.interfaceHandle = reinterpret_cast<InterfaceHandle>((uintptr_t(generation_) << 8) | info.interfaceNumber);
    // Overwritten with the actual endpoint count. The caller's larger capacity is not kept.
    info.numberOfPipes = found.endpointCount;
    for (size_t p = 0; p < found.endpointCount; ++p) {
      const EndpointDescriptor& endpoint = found.endpoints[p];
      PipeInformation& pipe = info.pipes[p];
      pipe.endpointAddress = endpoint.bEndpointAddress;
      pipe.pipeType = endpoint.Type();
      pipe.maximumPacketSize = endpoint.MaximumPacketSize();
      pipe.interval = endpoint.bInterval;
      // Handles carry the new generation, so the previous configuration's handles no longer
      // resolve.
      pipe.pipeHandle = MakePipeHandle(endpoint.bEndpointAddress);
    }
  }
  return Complete(irp, USBD_STATUS_SUCCESS);
}

}  // namespace usb
