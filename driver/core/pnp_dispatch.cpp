// Plug and Play, power and system-control dispatch: the adapter's moves between its states, and
// what each move stops, waits for and frees.
#include "driver/core/pnp_dispatch.h"

#include "driver/client/association.h"
#include "driver/client/device_interfaces.h"
#include "driver/client/redirect.h"
#include "driver/core/adapter_threads.h"
#include "driver/core/device_events.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "driver/core/power_dispatch.h"
#include "driver/core/start_procedure.h"
#include "driver/link/error_code.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "driver/pipeline/head.h"
#include "kernel/device.h"
#include "kernel/sync.h"

namespace driver {
namespace {

using kernel::Irp;

NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t information = 0) {
  irp->ioStatus.status = status;
  irp->ioStatus.information = information;
  kernel::CompleteRequest(irp);
  return status;
}

// Hands a request down with success, as a function driver does for what it has agreed to.
NTSTATUS SucceedAndPassDown(AdapterContext& adapter, Irp* irp) {
  irp->ioStatus.status = STATUS_SUCCESS;
  return PassDown(adapter, irp);
}

NTSTATUS SignalForwarded(kernel::DeviceObject*, Irp*, void* context) {
  static_cast<kernel::Event*>(context)->Set();
  // The request belongs to the dispatcher again, which completes it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Requests stop being admitted, the display objects hear `code`, and the adapter's threads
// stop. What ran is remembered for a cancel.
void Quiesce(AdapterContext& adapter, uint32_t code, StopOrder order) {
  adapter.requestsAdmitted = 0;
  // A wake-up of an adapter that stops or goes away is nobody's business any more.
  CancelWaitWake(adapter);
  NotifyDisplayObjects(adapter, code, nullptr);
  adapter.quiescedThreads = StopAdapterThreads(adapter, order);
}

// Disables every interface the adapter's heads publish: association, head and surface.
void WithdrawInterfaces(AdapterContext& adapter) {
  (void)DisableHeadInterfaces(adapter);
  WithdrawSurfaces(adapter);
}

// A cancelled query-stop or query-remove: the adapter goes back to work as it was.
void ResumeAfterCancel(AdapterContext& adapter) {
  RestorePnpState(adapter);
  NotifyDisplayObjects(adapter, display_event::kCancelled, nullptr);
  RestartAdapterThreads(adapter, adapter.quiescedThreads);
  adapter.quiescedThreads = 0;
  if (CurrentPnpState(adapter) == PnpState::Started) adapter.requestsAdmitted = 1;
}

NTSTATUS HandleStart(AdapterContext& adapter, Irp* irp) {
  adapter.requestsAdmitted = 0;
  NTSTATUS status = ForwardAndWait(adapter, irp);
  // A lower driver may answer with an informational status: only errors fail the start.
  if (NT_SUCCESS(status)) status = ConfigureDevice(adapter);
  if (!NT_SUCCESS(status)) {
    AddErrorCodeBits(adapter, error_bits::kLowerStart);
    return Complete(irp, status);
  }
  irp->ioStatus.information = 0;
  SetPnpState(adapter, PnpState::Started);
  // The bus starts a device powered, whatever an earlier sleep left behind.
  MarkPoweredForStart(adapter);
  status = StartAdapter(adapter);
  if (NT_SUCCESS(status)) adapter.requestsAdmitted = 1;
  return Complete(irp, status);
}

NTSTATUS HandleQueryStopOrRemove(AdapterContext& adapter, Irp* irp, PnpState pending, StopOrder order) {
  // The dispatcher's own reference must not count as work in progress for the idle wait.
  ReleaseIoReference(adapter);
  Quiesce(adapter, display_event::kStopping, order);
  SetPnpState(adapter, pending);
  (void)kernel::WaitForSingleObject(adapter.idleEvent);
  return SucceedAndPassDown(adapter, irp);
}

NTSTATUS HandleCancel(AdapterContext& adapter, Irp* irp, PnpState pending) {
  if (CurrentPnpState(adapter) != pending) {
    const NTSTATUS status = SucceedAndPassDown(adapter, irp);
    ReleaseIoReference(adapter);
    return status;
  }
  const NTSTATUS status = ForwardAndWait(adapter, irp);
  if (NT_SUCCESS(status) && CurrentPnpState(adapter) == pending) ResumeAfterCancel(adapter);
  Complete(irp, status);
  ReleaseIoReference(adapter);
  return status;
}

NTSTATUS HandleStop(AdapterContext& adapter, Irp* irp) {
  SetPnpState(adapter, PnpState::Stopped);
  Quiesce(adapter, display_event::kStopping, StopOrder::MonitorFirst);
  adapter.quiescedThreads = 0;  // a stop is not cancelled
  // A stop may come without a query-stop: work in progress ends before its resources go.
  ReleaseIoReference(adapter);
  (void)kernel::WaitForSingleObject(adapter.idleEvent);
  ReleaseStartResources(adapter);
  irp->ioStatus.status = Deconfigure(adapter);
  irp->ioStatus.information = 0;
  return PassDown(adapter, irp);
}

NTSTATUS HandleQueryCapabilities(AdapterContext& adapter, Irp* irp) {
  kernel::DeviceCapabilities* capabilities =
      kernel::GetCurrentIrpStackLocation(irp)->parameters.deviceCapabilities.capabilities;
  if (capabilities == nullptr || capabilities->version < 1 || capabilities->size < sizeof(kernel::DeviceCapabilities)) {
    Complete(irp, STATUS_UNSUCCESSFUL);
    ReleaseIoReference(adapter);
    return STATUS_UNSUCCESSFUL;
  }
  capabilities->surpriseRemovalOK = 1;
  irp->ioStatus.status = STATUS_SUCCESS;
  const NTSTATUS status = ForwardAndWait(adapter, irp);
  if (NT_SUCCESS(status)) {
    adapter.capabilities = *capabilities;
    adapter.capabilities.surpriseRemovalOK = 1;
  }
  Complete(irp, status);
  ReleaseIoReference(adapter);
  return status;
}

NTSTATUS HandleSurpriseRemoval(AdapterContext& adapter, Irp* irp) {
  adapter.requestsAdmitted = 0;
  CloseAssociations(adapter);
  SetPnpState(adapter, PnpState::SurpriseRemoved);
  Quiesce(adapter, display_event::kSurpriseRemoval, StopOrder::MonitorFirst);
  adapter.quiescedThreads = 0;
  WithdrawInterfaces(adapter);
  const NTSTATUS status = SucceedAndPassDown(adapter, irp);
  ReleaseIoReference(adapter);
  return status;
}

NTSTATUS HandleRemove(AdapterContext& adapter, kernel::DeviceObject* device, Irp* irp) {
  adapter.requestsAdmitted = 0;
  // After a surprise removal the threads are stopped and the interfaces gone already.
  CancelWaitWake(adapter);
  if (CurrentPnpState(adapter) != PnpState::SurpriseRemoved) {
    CloseAssociations(adapter);
    (void)StopAdapterThreads(adapter, StopOrder::MonitorFirst);
    WithdrawInterfaces(adapter);
    NotifyDisplayObjects(adapter, display_event::kRemoving, nullptr);
  }
  SetPnpState(adapter, PnpState::Removed);
  // The dispatcher's reference and the one add-device took; then every other holder finishes.
  ReleaseIoReference(adapter);
  ReleaseIoReference(adapter);
  (void)kernel::WaitForSingleObject(adapter.removeEvent);

  FreeDeviceSlot(adapter.driverObject, adapter.deviceSlot);
  ReleaseStartResources(adapter);
  if (adapter.eventBuffer != nullptr) kernel::FreePool(adapter.eventBuffer, kTagEventBuffer);
  adapter.eventBuffer = nullptr;
  FreeStatusReader(adapter);

  kernel::DeviceObject* lower = adapter.lowerDeviceObject;
  const NTSTATUS status = SucceedAndPassDown(adapter, irp);
  kernel::DetachDevice(lower);
  adapter.~AdapterContext();
  kernel::DeleteDevice(device);
  return status;
}

}  // namespace

NTSTATUS ForwardAndWait(AdapterContext& adapter, Irp* irp) {
  kernel::Event forwarded(kernel::EventType::Notification, false);
  kernel::CopyCurrentIrpStackLocationToNext(irp);
  kernel::SetCompletionRoutine(irp, &SignalForwarded, &forwarded, true, true, true);
  if (kernel::CallDriver(adapter.lowerDeviceObject, irp) == STATUS_PENDING) {
    (void)kernel::WaitForSingleObject(forwarded);
  }
  return irp->ioStatus.status;
}

NTSTATUS PassDown(AdapterContext& adapter, Irp* irp) {
  kernel::SkipCurrentIrpStackLocation(irp);
  return kernel::CallDriver(adapter.lowerDeviceObject, irp);
}

void ReleaseStartResources(AdapterContext& adapter) {
  for (HeadContext& head : adapter.heads) {
    if (head.adapter != nullptr) (void)DestroyHead(head);
  }
  ForgetConfiguration(adapter);
  TearDownFbr(adapter);
}

NTSTATUS DispatchPnp(kernel::DeviceObject* device, Irp* irp) {
  AdapterContext& adapter = AdapterOf(device);
  if (CurrentPnpState(adapter) == PnpState::Removed) return Complete(irp, STATUS_DELETE_PENDING);
  (void)AcquireIoReference(adapter);

  switch (kernel::GetCurrentIrpStackLocation(irp)->minorFunction) {
    case kernel::IRP_MN_START_DEVICE: {
      const NTSTATUS status = HandleStart(adapter, irp);
      ReleaseIoReference(adapter);
      return status;
    }
    case kernel::IRP_MN_QUERY_REMOVE_DEVICE:
      return HandleQueryStopOrRemove(adapter, irp, PnpState::RemovePending, StopOrder::MonitorFirst);
    case kernel::IRP_MN_REMOVE_DEVICE:
      return HandleRemove(adapter, device, irp);
    case kernel::IRP_MN_CANCEL_REMOVE_DEVICE:
      return HandleCancel(adapter, irp, PnpState::RemovePending);
    case kernel::IRP_MN_STOP_DEVICE:
      return HandleStop(adapter, irp);
    case kernel::IRP_MN_QUERY_STOP_DEVICE:
      return HandleQueryStopOrRemove(adapter, irp, PnpState::StopPending, StopOrder::OutputsFirst);
    case kernel::IRP_MN_CANCEL_STOP_DEVICE:
      return HandleCancel(adapter, irp, PnpState::StopPending);
    case kernel::IRP_MN_QUERY_CAPABILITIES:
      return HandleQueryCapabilities(adapter, irp);
    case kernel::IRP_MN_SURPRISE_REMOVAL:
      return HandleSurpriseRemoval(adapter, irp);
    default: {
      const NTSTATUS status = PassDown(adapter, irp);
      ReleaseIoReference(adapter);
      return status;
    }
  }
}

NTSTATUS DispatchSystemControl(kernel::DeviceObject* device, Irp* irp) { return PassDown(AdapterOf(device), irp); }

}  // namespace driver
