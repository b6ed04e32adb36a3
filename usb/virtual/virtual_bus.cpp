// The virtual bus: forwarding to the virtual adapter, its outcomes as bus results, status reports
// as IN-data notices, device power states, and the PDO's answers to the second kind's internal
// requests.
#include "usb/virtual/virtual_bus.h"

#include <algorithm>
#include <array>

#include "device/descriptors.h"
#include "kernel/driver.h"
#include "usb/descriptors.h"

namespace usb {
namespace {

// CLEAR_FEATURE and its ENDPOINT_HALT selector, which ResetPipe sends to the endpoint.
constexpr uint8_t USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr uint16_t USB_FEATURE_ENDPOINT_HALT = 0;

// Identifies the bus driver object's extension that holds the interception record.
constexpr char kInterceptId = 0;

// Lays the setup packet out in wire order with 16-bit fields little-endian: a wValue of 0x0302
// becomes the bytes 0x02, 0x03 at offsets 2 and 3.
std::array<uint8_t, 8> SetupBytes(const SetupPacket& setup) {
  return {setup.bmRequestType,       setup.bRequest,
          uint8_t(setup.wValue),     uint8_t(setup.wValue >> 8),
          uint8_t(setup.wIndex),     uint8_t(setup.wIndex >> 8),
          uint8_t(setup.wLength),    uint8_t(setup.wLength >> 8)};
}

// The `in` flag only changes how a pending or never-completing outcome maps; the byte count passes
// through unchanged.
TransferResult FromDevice(device::TransferResult result, bool in) {
  return {UsbdStatusFor(result.status, in), result.transferred};
}

}  // namespace

// A pending IN becomes USBD_STATUS_PENDING, so the bus keeps it until InDataReady; the same
// outcome on an OUT or control transfer becomes a time-out, since only IN transfers can be left
// waiting. The final return covers a value outside the enumeration.
USBD_STATUS UsbdStatusFor(device::TransferStatus status, bool in) {
  switch (status) {
    case device::TransferStatus::Ok:
      return USBD_STATUS_SUCCESS;
    case device::TransferStatus::Stall:
      return USBD_STATUS_STALL_PID;
    case device::TransferStatus::Error:
      return USBD_STATUS_DEV_NOT_RESPONDING;
    case device::TransferStatus::Pending:
    case device::TransferStatus::NeverCompletes:
      return in ? USBD_STATUS_PENDING : USBD_STATUS_TIMEOUT;
    case device::TransferStatus::DeviceGone:
      return USBD_STATUS_DEVICE_GONE;
  }
  return USBD_STATUS_REQUEST_FAILED;
}

// NeverCompletes maps to STATUS_PENDING, but AnswerInternal holds such requests before it ever
// calls this.
NTSTATUS NtStatusFor(device::InternalStatus status) {
  switch (status) {
    case device::InternalStatus::Ok:
      return STATUS_SUCCESS;
    case device::InternalStatus::BufferTooSmall:
      return STATUS_BUFFER_TOO_SMALL;
    case device::InternalStatus::NotSupported:
      return STATUS_INVALID_DEVICE_REQUEST;
    case device::InternalStatus::DeviceGone:
      return STATUS_NO_SUCH_DEVICE;
    case device::InternalStatus::NeverCompletes:
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

// Any other power state gives no value, and SetDevicePower then leaves the adapter alone.
std::optional<device::DevicePower> DevicePowerFor(kernel::DevicePowerState state) {
  switch (state) {
    case kernel::PowerDeviceD0:
      return device::DevicePower::D0;
    case kernel::PowerDeviceD1:
      return device::DevicePower::D1;
    case kernel::PowerDeviceD2:
      return device::DevicePower::D2;
    case kernel::PowerDeviceD3:
      return device::DevicePower::D3;
    default:
      return std::nullopt;
  }
}

// ---- VirtualEndpoint ----------------------------------------------------------------------------

VirtualEndpoint::~VirtualEndpoint() { adapter_.SetReportListener(nullptr); }

// The listener captures this, so it is installed only while a port is connected; the destructor
// also clears it, so no report reaches a destroyed endpoint.
void VirtualEndpoint::Connect(BusPort* port) {
  // Under the mutex, so that a report arriving on another thread never reaches a bus that has
  // already let go of the device.
  device::MutexGuard guard(mutex_);
  port_ = port;
  if (port) {
    adapter_.SetReportListener([this] { OnDeviceEvent(); });
  } else {
    adapter_.SetReportListener(nullptr);
  }
}

// Runs on whatever thread the adapter reports from. A report while the adapter is no longer
// present means removal; otherwise it means the status endpoint has data. The port is called with
// mutex_ held, so Connect(nullptr) waits for any notice already under way.
void VirtualEndpoint::OnDeviceEvent() {
  device::MutexGuard guard(mutex_);
  if (!port_) return;
  if (!adapter_.Present()) {
    port_->DeviceRemoved();
  } else {
    port_->InDataReady(device::kStatusEndpoint);
  }
}

// Shared by ControlTransfer, ResetPipe and SelectConfiguration; only ControlTransfer logs the
// request.
TransferResult VirtualEndpoint::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  // A control transfer that never answers cannot be kept open through an endpoint device, so
  // it is mapped as an OUT transfer is: a time-out.
  const std::array<uint8_t, 8> bytes = SetupBytes(setup);
  return FromDevice(adapter_.ControlTransfer(bytes, data), false);
}

// OUT data is copied before the transfer so the log holds what was sent, and IN data is not
// logged. The adapter is called without mutex_, which guards only the log.
TransferResult VirtualEndpoint::ControlTransfer(const SetupPacket& setup, std::span<uint8_t> data) {
  ControlRecord record{setup, {}, {}};
  if (!setup.IsIn()) record.outData.assign(data.begin(), data.end());
  const TransferResult result = Control(setup, data);
  record.result = result;
  device::MutexGuard guard(mutex_);
  controls_.push_back(std::move(record));
  return result;
}

// The log keeps the full length but only the first kLoggedBytes bytes of data, so a long write
// costs a bounded copy.
TransferResult VirtualEndpoint::OutTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) {
  const TransferResult result = FromDevice(adapter_.BulkOut(endpointAddress, data), false);
  OutRecord record;
  record.endpoint = endpointAddress;
  record.length = static_cast<uint32_t>(data.size());
  record.result = result;
  record.head.assign(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), kLoggedBytes)));
  device::MutexGuard guard(mutex_);
  outs_.push_back(std::move(record));
  return result;
}

// Every IN goes to the adapter's InterruptIn and is not logged; because `in` is set, a pending
// answer stays USBD_STATUS_PENDING.
TransferResult VirtualEndpoint::InTransfer(uint8_t endpointAddress, std::span<uint8_t> buffer) {
  return FromDevice(adapter_.InterruptIn(endpointAddress, buffer), true);
}

void VirtualEndpoint::InTransferWithdrawn(uint8_t endpointAddress, USBD_STATUS status) {
  // Whether cancelled, aborted or failed with the bus, the host has taken the read back.
  adapter_.CancelInterruptIn(endpointAddress);
}

// The fields follow declaration order: bmRequestType 2 (standard, OUT, endpoint recipient), wValue
// is the halt feature, wIndex is the endpoint address, and there is no data stage.
USBD_STATUS VirtualEndpoint::ResetPipe(uint8_t endpointAddress) {
  // A host controller clears the halt with CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
  SetupPacket setup{USB_RECIPIENT_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_HALT, endpointAddress, 0};
  const USBD_STATUS status = Control(setup, {}).status;
  device::MutexGuard guard(mutex_);
  // Logged whatever the control transfer's status.
  resets_.push_back(endpointAddress);
  return status;
}

USBD_STATUS VirtualEndpoint::SelectConfiguration(uint8_t configurationValue) {
  // A bmRequestType of 0 is a standard OUT request to the device, and wValue carries the
  // configuration value; this request is not logged.
  SetupPacket setup{0, USB_REQUEST_SET_CONFIGURATION, configurationValue, 0, 0};
  return Control(setup, {}).status;
}

void VirtualEndpoint::SetDevicePower(kernel::DevicePowerState state) {
  if (const std::optional<device::DevicePower> power = DevicePowerFor(state)) adapter_.SetPowerState(*power);
}

// Each accessor returns a copy taken under mutex_, so the caller can read it while transfers keep
// logging.
std::vector<VirtualEndpoint::ControlRecord> VirtualEndpoint::Controls() {
  device::MutexGuard guard(mutex_);
  return controls_;
}

std::vector<VirtualEndpoint::OutRecord> VirtualEndpoint::Outs() {
  device::MutexGuard guard(mutex_);
  return outs_;
}

std::vector<uint8_t> VirtualEndpoint::Resets() {
  device::MutexGuard guard(mutex_);
  return resets_;
}

void VirtualEndpoint::ClearLog() {
  device::MutexGuard guard(mutex_);
  controls_.clear();
  outs_.clear();
  resets_.clear();
}

// ---- VirtualBus ---------------------------------------------------------------------------------

NTSTATUS VirtualBus::Start(device::VirtualAdapter* adapter, const UsbBusOptions& options) {
  // adapter_ is set only at the end of a successful start, so a non-null adapter_ means the bus is
  // already started.
  if (!adapter || adapter_) return STATUS_INVALID_PARAMETER;
  // The endpoint must exist before the bus starts, because the bus is handed it.
  endpoint_ = std::make_unique<VirtualEndpoint>(*adapter);
  NTSTATUS status = bus_.Start(endpoint_.get(), options);
  // On failure nothing stays behind and adapter_ is still null, so Start can be called again.
  if (!NT_SUCCESS(status)) {
    endpoint_.reset();
    return status;
  }
  // The bus base refuses every internal request but the URB one; the PDO of this bus also
  // answers the two that the second kind of adapter serves, and hands the rest on.
  kernel::DriverObject* driver = bus_.Pdo()->driverObject;
  void* block = nullptr;
  // The record lives in an extension of the PDO's driver object, keyed by the address of
  // kInterceptId, because the dispatch routine receives only a device and a request.
  status = kernel::AllocateDriverObjectExtension(driver, &kInterceptId, sizeof(Intercept), &block);
  if (!NT_SUCCESS(status)) {
    // Undoes the start in reverse order: the bus was started after the endpoint was created.
    bus_.Stop();
    endpoint_.reset();
    return status;
  }
  *static_cast<Intercept*>(block) = {this, driver->majorFunction[kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL]};
  driver->majorFunction[kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL] = &DispatchInternalControl;
  adapter_ = adapter;
  return STATUS_SUCCESS;
}

void VirtualBus::Stop() {
  // Held requests are completed first, while adapter_ is still set; stopping the bus then
  // disconnects the endpoint, and destroying the endpoint clears the report listener.
  ReleaseHeldInternal();
  bus_.Stop();
  endpoint_.reset();
  adapter_ = nullptr;
}

// A static routine: it finds the bus through the driver-object extension that Start filled.
NTSTATUS VirtualBus::DispatchInternalControl(kernel::DeviceObject* device, kernel::Irp* irp) {
  const auto* intercept =
      static_cast<const Intercept*>(kernel::GetDriverObjectExtension(device->driverObject, &kInterceptId));
  const uint32_t code = kernel::GetCurrentIrpStackLocation(irp)->parameters.deviceIoControl.ioControlCode;
  if (code == device::kInternalQueryDevice || code == device::kInternalMonitorData) {
    return intercept->bus->AnswerInternal(irp, code);
  }
  return intercept->busInternalControl(device, irp);
}

NTSTATUS VirtualBus::AnswerInternal(kernel::Irp* irp, uint32_t code) {
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  const uint32_t length = stack->parameters.deviceIoControl.outputBufferLength;
  // A buffered request: output goes to systemBuffer, and a null buffer becomes an empty span
  // whatever length is stated.
  auto* buffer = static_cast<uint8_t*>(irp->associatedIrp.systemBuffer);
  const device::InternalResult result =
      adapter_->InternalRequest(code, buffer ? std::span<uint8_t>(buffer, length) : std::span<uint8_t>());
  if (result.status == device::InternalStatus::NeverCompletes) return HoldInternal(irp);
  const NTSTATUS status = NtStatusFor(result.status);
  irp->ioStatus.status = status;
  // Information never exceeds the output buffer, so an adapter that reports 64 bytes into a
  // 16-byte buffer gives 16; failures report 0.
  irp->ioStatus.information = NT_SUCCESS(status) ? std::min(result.transferred, length) : 0;
  kernel::CompleteRequest(irp);
  return status;
}

NTSTATUS VirtualBus::HoldInternal(kernel::Irp* irp) {
  // Marked pending before it goes on the list, because once it is there a cancel or
  // ReleaseHeldInternal on another thread may complete it.
  kernel::MarkIrpPending(irp);
  bool cancelledAlready = false;
  {
    kernel::SpinLockGuard guard(heldLock_);
    kernel::InsertTailList(&held_, &irp->tail.listEntry);
    ++heldCount_;
    (void)kernel::SetCancelRoutine(irp, &CancelHeldInternal);
    // Cancelled before the routine was in place: nobody else will end it. When the exchange finds
    // no routine, the cancel routine is already on its way and ends it.
    if (irp->cancel.load() && kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
      kernel::RemoveEntryList(&irp->tail.listEntry);
      --heldCount_;
      ++cancelledCount_;
      cancelledAlready = true;
    }
  }
  // Completed only after the spin lock is released; STATUS_PENDING is still returned, matching the
  // pending mark.
  if (cancelledAlready) {
    irp->ioStatus.status = STATUS_CANCELLED;
    irp->ioStatus.information = 0;
    kernel::CompleteRequest(irp);
  }
  return STATUS_PENDING;
}

// Runs when a held request is cancelled after its routine was set. It removes the entry under the
// same lock that HoldInternal and ReleaseHeldInternal use, then completes the request outside that
// lock.
void VirtualBus::CancelHeldInternal(kernel::DeviceObject* device, kernel::Irp* irp) {
  const auto* intercept =
      static_cast<const Intercept*>(kernel::GetDriverObjectExtension(device->driverObject, &kInterceptId));
  VirtualBus* bus = intercept->bus;
  {
    kernel::SpinLockGuard guard(bus->heldLock_);
    kernel::RemoveEntryList(&irp->tail.listEntry);
    --bus->heldCount_;
    ++bus->cancelledCount_;
  }
  irp->ioStatus.status = STATUS_CANCELLED;
  irp->ioStatus.information = 0;
  kernel::CompleteRequest(irp);
}

// Works in two phases: under the lock, requests whose cancel routine it clears move to a local
// list, and they are completed only after the lock is dropped.
void VirtualBus::ReleaseHeldInternal() {
  kernel::ListEntry taken;
  kernel::InitializeListHead(&taken);
  {
    kernel::SpinLockGuard guard(heldLock_);
    for (kernel::ListEntry* entry = held_.flink; entry != &held_;) {
      // next is read first because moving the entry rewrites its links.
      kernel::ListEntry* next = entry->flink;
      kernel::Irp* irp = kernel::IrpFromListEntry(entry);
      // A request whose routine is gone is being cancelled: its cancel routine ends it.
      if (kernel::SetCancelRoutine(irp, nullptr) != nullptr) {
        kernel::RemoveEntryList(entry);
        kernel::InsertTailList(&taken, entry);
        --heldCount_;
        // Requests ended by a stop count as cancelled too.
        ++cancelledCount_;
      }
      entry = next;
    }
  }
  while (!kernel::IsListEmpty(&taken)) {
    kernel::Irp* irp = kernel::IrpFromListEntry(kernel::RemoveHeadList(&taken));
    irp->ioStatus.status = STATUS_CANCELLED;
    irp->ioStatus.information = 0;
    kernel::CompleteRequest(irp);
  }
}

size_t VirtualBus::HeldInternalRequests() {
  kernel::SpinLockGuard guard(heldLock_);
  return heldCount_;
}

// Counts requests cancelled while being held or while held, plus those released at stop.
uint64_t VirtualBus::CancelledInternalRequests() {
  kernel::SpinLockGuard guard(heldLock_);
  return cancelledCount_;
}

}  // namespace usb
