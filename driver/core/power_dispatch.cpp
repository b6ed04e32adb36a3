// Power dispatch: system set-power becomes a device request of the driver's own, D3 stops every
// thread before the bus powers the device down, D0 queues the wake-up work, and wait-wake goes
// down without blocking the dispatch thread.
#include "driver/core/power_dispatch.h"

#include <utility>

#include "driver/client/cursor.h"
#include "driver/client/monitor_thread.h"
#include "driver/client/redirect.h"
#include "driver/client/shared_surface.h"
#include "driver/core/adapter_threads.h"
#include "driver/core/audio_route.h"
#include "driver/core/device_events.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "driver/link/send_thread.h"
#include "driver/link/status_reader.h"
#include "driver/link/vendor_requests.h"
#include "kernel/power.h"
#include "kernel/workitem.h"

namespace driver {
namespace {

using kernel::DevicePowerState;
using kernel::Irp;

// The wake-up work item's context: what RestartAfterWake needs and frees.
struct WakeWork {
  AdapterContext* adapter;
  kernel::IoWorkItem* item;
};

NTSTATUS CompletePowerRequest(Irp* irp, NTSTATUS status) {
  irp->ioStatus.status = status;
  irp->ioStatus.information = 0;
  kernel::CompleteRequest(irp);
  return status;
}

// Passes the request on with this location copied and drops the dispatcher's reference.
NTSTATUS PassPowerDown(AdapterContext& adapter, Irp* irp) {
  kernel::CopyCurrentIrpStackLocationToNext(irp);
  kernel::PoStartNextPowerIrp(irp);
  const NTSTATUS status = kernel::PoCallDriver(adapter.lowerDeviceObject, irp);
  ReleaseIoReference(adapter);
  return status;
}

// ---- System requests ---------------------------------------------------------------------------

// The driver's own device request has ended: the held system request goes down whatever its
// outcome.
void DeviceRequestDone(kernel::DeviceObject*, uint8_t, kernel::PowerState, void* context, const kernel::IoStatusBlock*) {
  AdapterContext& adapter = *static_cast<AdapterContext*>(context);
  Irp* system = std::exchange(adapter.pendingSystemPowerRequest, nullptr);
  (void)PassPowerDown(adapter, system);
}

NTSTATUS HandleSystemSetPower(AdapterContext& adapter, Irp* irp) {
  const auto systemState = kernel::GetCurrentIrpStackLocation(irp)->parameters.power.state.systemState;
  const DevicePowerState wanted = DeviceStateForSystemState(adapter, systemState);
  if (int32_t(wanted) == adapter.devicePowerState.load()) return PassPowerDown(adapter, irp);

  adapter.pendingSystemPowerRequest = irp;
  kernel::MarkIrpPending(irp);
  kernel::PowerState state;
  state.deviceState = wanted;
  const NTSTATUS status = kernel::PoRequestPowerIrp(adapter.physicalDeviceObject, kernel::IRP_MN_SET_POWER, state,
                                                    &DeviceRequestDone, &adapter, nullptr);
  if (!NT_SUCCESS(status)) {
    adapter.pendingSystemPowerRequest = nullptr;
    kernel::PoStartNextPowerIrp(irp);
    (void)CompletePowerRequest(irp, status);
    ReleaseIoReference(adapter);
  }
  return STATUS_PENDING;
}

// ---- Device requests ---------------------------------------------------------------------------

// Before the bus powers the device down: nothing may start and nothing may touch the device any
// more, every thread stops, and what the device is about to lose is forgotten, so that the
// wake-up sends it again (cursor images, the output route).
void PowerDownForSleep(AdapterContext& adapter) {
  adapter.poweredDown = 1;
  adapter.threadsAtSleep |= StopAdapterThreads(adapter, StopOrder::MonitorFirst);
  for (HeadContext& head : adapter.heads) {
    if (head.adapter != nullptr) ResetCursorSlots(head, true);
  }
  adapter.audioRoute.lastRoute = 0;
}

// Queues the wake-up work with an I/O reference of its own, so that removal waits for it. Any
// level up to dispatch. False (nothing queued, nothing left allocated) when the pool refuses.
bool QueueWakeWork(AdapterContext& adapter);

NTSTATUS FullPowerReached(kernel::DeviceObject*, Irp* irp, void* context) {
  AdapterContext& adapter = *static_cast<AdapterContext*>(context);
  if (irp->pendingReturned) kernel::MarkIrpPending(irp);
  adapter.devicePowerState = kernel::PowerDeviceD0;
  // The device is powered whatever the bus said; the wake-up work copes with a dead device.
  irp->ioStatus.status = STATUS_SUCCESS;
  if (!QueueWakeWork(adapter)) {
    // Without the work nothing restarts until the next start; the display side still hears
    // that power is back.
    NotifyDisplayObjects(adapter, display_event::kFullPower, nullptr);
  }
  ReleaseIoReference(adapter);
  return STATUS_SUCCESS;
}

NTSTATUS HandleDeviceSetPower(AdapterContext& adapter, Irp* irp) {
  const DevicePowerState state = kernel::GetCurrentIrpStackLocation(irp)->parameters.power.state.deviceState;
  switch (state) {
    case kernel::PowerDeviceD0:
      // A wake-up that the system did itself leaves no reason to wait for one.
      CancelWaitWake(adapter);
      kernel::CopyCurrentIrpStackLocationToNext(irp);
      kernel::SetCompletionRoutine(irp, &FullPowerReached, &adapter, true, true, true);
      kernel::PoStartNextPowerIrp(irp);
      return kernel::PoCallDriver(adapter.lowerDeviceObject, irp);
    case kernel::PowerDeviceD1:
    case kernel::PowerDeviceD2:
      NotifyDisplayObjects(adapter, display_event::kEnteringLowPower, nullptr);
      adapter.devicePowerState = state;
      return PassPowerDown(adapter, irp);
    case kernel::PowerDeviceD3:
      PowerDownForSleep(adapter);
      NotifyDisplayObjects(adapter, display_event::kEnteringLowPower, nullptr);
      adapter.devicePowerState = state;
      return PassPowerDown(adapter, irp);
    default:
      return PassPowerDown(adapter, irp);
  }
}

// ---- Wait-wake -----------------------------------------------------------------------------------

// The request is no longer outstanding: the adapter forgets it and drops its reference.
void EndWaitWake(AdapterContext& adapter) {
  adapter.waitWakeArmed = 0;
  ReleaseIoReference(adapter);
}

// The bus finished the request. While a cancel is under way the canceller owns the request and
// completes it once CancelIrp has returned; otherwise it completes upward from here.
NTSTATUS WaitWakeDone(kernel::DeviceObject*, Irp* irp, void* context) {
  AdapterContext& adapter = *static_cast<AdapterContext*>(context);
  if (irp->pendingReturned) kernel::MarkIrpPending(irp);
  {
    kernel::SpinLockGuard guard(adapter.waitWakeLock);
    if (adapter.waitWakeCancelling != 0) {
      adapter.waitWakeDoneDuringCancel = 1;
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (adapter.waitWakeIrp == irp) adapter.waitWakeIrp = nullptr;
  }
  EndWaitWake(adapter);
  return STATUS_SUCCESS;
}

NTSTATUS HandleWaitWake(AdapterContext& adapter, Irp* irp) {
  const int32_t current = adapter.devicePowerState.load();
  if (current == kernel::PowerDeviceD0 || int32_t(adapter.capabilities.deviceWake) > current) {
    kernel::PoStartNextPowerIrp(irp);
    const NTSTATUS status = CompletePowerRequest(irp, STATUS_INVALID_DEVICE_STATE);
    ReleaseIoReference(adapter);
    return status;
  }
  {
    kernel::SpinLockGuard guard(adapter.waitWakeLock);
    if (adapter.waitWakeIrp != nullptr) {
      // One wait is enough: the bus holds only one.
      kernel::PoStartNextPowerIrp(irp);
      const NTSTATUS status = CompletePowerRequest(irp, STATUS_DEVICE_BUSY);
      ReleaseIoReference(adapter);
      return status;
    }
    adapter.waitWakeIrp = irp;
  }
  // The dispatcher's reference now belongs to the request; WaitWakeDone or the canceller drops it.
  adapter.waitWakeArmed = 1;
  kernel::MarkIrpPending(irp);
  kernel::CopyCurrentIrpStackLocationToNext(irp);
  kernel::SetCompletionRoutine(irp, &WaitWakeDone, &adapter, true, true, true);
  kernel::PoStartNextPowerIrp(irp);
  (void)kernel::PoCallDriver(adapter.lowerDeviceObject, irp);
  return STATUS_PENDING;
}

// ---- Wake-up -------------------------------------------------------------------------------------

// The frame buffers the driver owns show their pictures again: the redirect model's mode on the
// head the start chose, each shared surface's last mode; either restarts the head's threads with a
// whole frame. In the display-object model the display side does this when it hears code 11.
void RestoreDriverOwnedFrames(AdapterContext& adapter, uint32_t threadsAtSleep) {
  if (adapter.driverModel == kDriverModelRedirect) {
    HeadContext* owner;
    {
      kernel::MutexGuard guard(adapter.fbrMutex);
      owner = adapter.fbrOwner;
    }
    if (owner != nullptr) (void)ApplyRedirectMode(*owner);
    return;
  }
  if (adapter.driverModel != kDriverModelSharedSurface) return;
  for (HeadContext& head : adapter.heads) {
    if ((threadsAtSleep & quiesced::HeadBit(head)) != 0) (void)ReapplySurfaceMode(head);
  }
}

// Starts what is wanted and not running, in the order a start uses.
void RestartWorkers(AdapterContext& adapter, bool lostPower) {
  if (adapter.audioWorkerWanted != 0) {
    (void)StartAudioRouteWorker(adapter);
    // The device lost its output mask: the worker works out the route and sends it again.
    if (lostPower) adapter.audioRoute.routeChangeEvent.Set();
  }
  if (adapter.monitorThreadWanted != 0) {
    (void)StartMonitorThread(adapter);
    // A monitor plugged or pulled while the device slept is noticed by one pass.
    if (lostPower) adapter.monitorChangeEvent.Set();
  }
  (void)StartSendThread(adapter);
  (void)StartStatusReader(adapter);
}

void RestoreAfterWake(AdapterContext& adapter) {
  const uint32_t threadsAtSleep = std::exchange(adapter.threadsAtSleep, 0);
  const bool lostPower = adapter.poweredDown.load() != 0;
  for (HeadContext& head : adapter.heads) {
    if (head.present != 0 && head.adapter != nullptr) ResetCursorSlots(head, true);
  }
  // The device's memory is gone: nothing sent before counts any more.
  if (lostPower) ResetStreamAfterPowerLoss(adapter);
  adapter.poweredDown = 0;
  RestartWorkers(adapter, lostPower);
  // Devices with the second bulk OUT endpoint take no start command.
  if (adapter.secondOutPipePresent == 0) (void)StreamStart(adapter);
  RestoreDriverOwnedFrames(adapter, threadsAtSleep);
  // Last, so that a display side that sets its mode and buffer again finds an adapter that takes
  // frames.
  NotifyDisplayObjects(adapter, display_event::kFullPower, nullptr);
}

void RestartAfterWake(kernel::DeviceObject*, void* context) {
  auto* work = static_cast<WakeWork*>(context);
  AdapterContext& adapter = *work->adapter;
  // A stop or removal that came first owns the adapter's threads now.
  if (CurrentPnpState(adapter) == PnpState::Started) RestoreAfterWake(adapter);
  kernel::FreeWorkItem(work->item);
  kernel::FreePool(work, kTagWakeWork);
  ReleaseIoReference(adapter);
}

bool QueueWakeWork(AdapterContext& adapter) {
  auto* work = static_cast<WakeWork*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(WakeWork), kTagWakeWork, kernel::PoolFlags::Zeroed));
  kernel::IoWorkItem* item = kernel::AllocateWorkItem(adapter.deviceObject);
  if (work == nullptr || item == nullptr) {
    if (work != nullptr) kernel::FreePool(work, kTagWakeWork);
    if (item != nullptr) kernel::FreeWorkItem(item);
    return false;
  }
  work->adapter = &adapter;
  work->item = item;
  (void)AcquireIoReference(adapter);
  kernel::QueueWorkItem(item, &RestartAfterWake, work, kernel::WorkQueueType::DelayedWorkQueue);
  return true;
}

}  // namespace

kernel::DevicePowerState DeviceStateForSystemState(const AdapterContext& adapter, kernel::SystemPowerState state) {
  if (state == kernel::PowerSystemWorking) return kernel::PowerDeviceD0;
  if (adapter.waitWakeArmed.load() == 0 || state <= kernel::PowerSystemUnspecified ||
      state >= kernel::PowerSystemMaximum) {
    return kernel::PowerDeviceD3;
  }
  const DevicePowerState mapped = adapter.capabilities.deviceState[state];
  return mapped >= kernel::PowerDeviceD0 && mapped <= kernel::PowerDeviceD3 ? mapped : kernel::PowerDeviceD3;
}

void CancelWaitWake(AdapterContext& adapter) {
  Irp* irp;
  {
    kernel::SpinLockGuard guard(adapter.waitWakeLock);
    irp = adapter.waitWakeIrp;
    if (irp == nullptr || adapter.waitWakeCancelling != 0) return;
    adapter.waitWakeCancelling = 1;
  }
  (void)kernel::CancelIrp(irp);
  bool completed;
  {
    kernel::SpinLockGuard guard(adapter.waitWakeLock);
    adapter.waitWakeCancelling = 0;
    completed = std::exchange(adapter.waitWakeDoneDuringCancel, 0) != 0;
    // Not yet completed: the bus has it marked cancelled, and WaitWakeDone forgets it when it
    // ends; until then a new wait-wake is refused as busy.
    if (completed) adapter.waitWakeIrp = nullptr;
  }
  if (!completed) return;
  EndWaitWake(adapter);
  kernel::CompleteRequest(irp);
}

void MarkPoweredForStart(AdapterContext& adapter) {
  adapter.devicePowerState = kernel::PowerDeviceD0;
  adapter.poweredDown = 0;
  adapter.threadsAtSleep = 0;
}

NTSTATUS DispatchPower(kernel::DeviceObject* device, Irp* irp) {
  AdapterContext& adapter = AdapterOf(device);
  const PnpState state = CurrentPnpState(adapter);
  if (state == PnpState::Removed) {
    kernel::PoStartNextPowerIrp(irp);
    return CompletePowerRequest(irp, STATUS_DELETE_PENDING);
  }
  if (state == PnpState::NotAdded) {
    kernel::PoStartNextPowerIrp(irp);
    kernel::SkipCurrentIrpStackLocation(irp);
    return kernel::PoCallDriver(adapter.lowerDeviceObject, irp);
  }
  (void)AcquireIoReference(adapter);
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  switch (stack->minorFunction) {
    case kernel::IRP_MN_SET_POWER:
      return stack->parameters.power.type == kernel::PowerStateType::System ? HandleSystemSetPower(adapter, irp)
                                                                             : HandleDeviceSetPower(adapter, irp);
    case kernel::IRP_MN_WAIT_WAKE:
      return HandleWaitWake(adapter, irp);
    default:
      return PassPowerDown(adapter, irp);
  }
}

}  // namespace driver
