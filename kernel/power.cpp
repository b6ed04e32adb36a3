// The power manager: requests a driver issues for its own device, each sent from a thread of its
// own; the PoStartNextPowerIrp count; the system's set-power and query-power requests.
#include "kernel/power.h"

#include <memory>

#include "kernel/io_internal.h"
#include "kernel/thread.h"

namespace kernel {

namespace {

struct PowerRequest {
  DeviceObject* device;  // as the driver named it; handed back to its completion
  DeviceObject* top;
  Irp* irp;
  uint8_t minorFunction;
  PowerState state;
  RequestPowerComplete completion;
  void* context;
};

void FinishPowerRequest(Irp* irp, void* parameter) {
  std::unique_ptr<PowerRequest> request(static_cast<PowerRequest*>(parameter));
  // The reference kept the stack while the request went through it; that is over. It goes before
  // the issuer's completion runs, since the completion is what the issuer waits for before it
  // deletes its device, and its waiter may end the machine before this thread runs again.
  DereferenceDevice(request->top);
  if (request->completion)
    request->completion(request->device, request->minorFunction, request->state, request->context, &irp->ioStatus);
}

void SendPowerRequest(void* parameter) {
  auto* request = static_cast<PowerRequest*>(parameter);
  // The request record may be gone once CallDriver returns.
  DeviceObject* top = request->top;
  Irp* irp = request->irp;
  (void)CallDriver(top, irp);
}

NTSTATUS SendSystemRequest(DeviceObject* device, uint8_t minorFunction, PowerStateType type, PowerState state,
                           PowerAction action) {
  DeviceObject* top = GetAttachedDevice(device);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  Irp* irp = BuildSynchronousRequest(IRP_MJ_POWER, minorFunction, top, &done, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->ioStatus.status = STATUS_NOT_SUPPORTED;
  IoStackLocation* location = GetNextIrpStackLocation(irp);
  location->parameters.power.type = type;
  location->parameters.power.state = state;
  location->parameters.power.shutdownType = action;
  return SendAndWait(top, irp, done, ioStatus);
}

}  // namespace

NTSTATUS PoRequestPowerIrp(DeviceObject* device, uint8_t minorFunction, PowerState state,
                           RequestPowerComplete completion, void* context, Irp** irpOut) {
  if (irpOut) *irpOut = nullptr;
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  DeviceObject* top = GetAttachedDevice(device);
  Irp* irp = BuildSynchronousRequest(IRP_MJ_POWER, minorFunction, top, nullptr, nullptr);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->ioStatus.status = STATUS_NOT_SUPPORTED;
  IoStackLocation* location = GetNextIrpStackLocation(irp);
  if (minorFunction == IRP_MN_WAIT_WAKE) {
    location->parameters.waitWake.powerState = state.systemState;
  } else {
    location->parameters.power.type = PowerStateType::Device;
    location->parameters.power.state = state;
  }
  auto* request = new PowerRequest{device, top, irp, minorFunction, state, completion, context};
  Internals(irp).finish = &FinishPowerRequest;
  Internals(irp).finishContext = request;
  ReferenceDevice(top);
  if (irpOut) *irpOut = irp;
  ThreadRef sender;
  NTSTATUS status = CreateSystemThread(nullptr, &SendPowerRequest, request, &sender);
  if (!NT_SUCCESS(status)) {
    if (irpOut) *irpOut = nullptr;
    DereferenceDevice(top);
    delete request;
    DiscardThreadedRequest(irp);
    return status;
  }
  return STATUS_PENDING;
}

void PoStartNextPowerIrp(Irp* irp) { Internals(irp).powerStarts.fetch_add(1); }

NTSTATUS PoCallDriver(DeviceObject* device, Irp* irp) { return CallDriver(device, irp); }

namespace power {

NTSTATUS SendSystemSetPower(DeviceObject* device, SystemPowerState state, PowerAction action) {
  return SendSystemRequest(device, IRP_MN_SET_POWER, PowerStateType::System, SystemState(state), action);
}

NTSTATUS SendDeviceSetPower(DeviceObject* device, DevicePowerState state) {
  return SendSystemRequest(device, IRP_MN_SET_POWER, PowerStateType::Device, DeviceState(state), PowerActionNone);
}

NTSTATUS SendSystemQueryPower(DeviceObject* device, SystemPowerState state, PowerAction action) {
  return SendSystemRequest(device, IRP_MN_QUERY_POWER, PowerStateType::System, SystemState(state), action);
}

}  // namespace power

}  // namespace kernel
