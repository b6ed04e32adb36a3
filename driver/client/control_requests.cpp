// The control-request dispatcher: admission, the checks every row of the control table asks for,
// the handler, and a completion whose Information never exceeds the caller's output.
#include "driver/client/control_requests.h"

#include <algorithm>
#include <cstring>

#include "driver/client/channels.h"
#include "driver/client/control_table.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "usb/wire.h"

namespace driver {
namespace {

// The head a row addresses, or STATUS_INVALID_PARAMETER. Null with success for rows without one.
NTSTATUS SelectHead(const ControlRow& row, AdapterContext& adapter, uint32_t channelTag, const ControlCall& call,
                    HeadContext** head) {
  *head = nullptr;
  const uint32_t at = row.headOffset;
  const bool inputHoldsValue = call.buffer != nullptr && call.inputLength >= at + 4;
  switch (row.head) {
    case HeadSource::None:
      return STATUS_SUCCESS;
    case HeadSource::Head0:
      *head = &adapter.heads[0];
      return STATUS_SUCCESS;
    case HeadSource::ChannelTag:
      *head = HeadForTag(adapter, channelTag);
      break;
    case HeadSource::ChannelTagWhenFlag0:
      if (!inputHoldsValue || (usb::ReadLe32(call.buffer + at) & 1) == 0) return STATUS_SUCCESS;
      *head = HeadForTag(adapter, channelTag);
      break;
    case HeadSource::InputTag:
      // Only what the caller sent names the head: the bytes past the input are not its.
      if (inputHoldsValue) *head = HeadForTag(adapter, usb::ReadLe32(call.buffer + at));
      break;
  }
  return *head != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

bool LengthsSuffice(const ControlRow& row, const ControlCall& call) {
  if (call.buffer == nullptr) return false;
  if (call.inputLength < row.minInput) return false;
  if (row.outputKind == OutputMinimum::DirectBuffer) return call.mdl != nullptr;
  return call.outputLength >= RequiredOutputLength(row, call.buffer, call.inputLength);
}

// Runs one row's checks in their fixed order (driver model, lengths, head, requestor), then its
// handler. On success `information` holds the count to report.
NTSTATUS RunRow(const ControlRow& row, AdapterContext& adapter, uint32_t channelTag, ControlCall& call,
                uint32_t* information) {
  *information = 0;
  if (row.driverModel != kAnyDriverModel && adapter.driverModel != row.driverModel) return STATUS_UNSUCCESSFUL;
  if (!LengthsSuffice(row, call)) return row.shortBufferStatus;
  NTSTATUS status = SelectHead(row, adapter, channelTag, call, &call.head);
  if (!NT_SUCCESS(status)) return status;
  if (row.kernelCallersOnly && call.requestorMode != kernel::KernelMode) return STATUS_ACCESS_DENIED;
  if (!row.implemented || row.handler == nullptr) return STATUS_NOT_IMPLEMENTED;

  // The system buffer beyond the input is the caller's output and holds whatever the pool left
  // there; what a handler does not write must go back as zeros, not as old kernel memory.
  if (row.method == kernel::METHOD_BUFFERED && call.outputLength > call.inputLength) {
    std::memset(call.buffer + call.inputLength, 0, call.outputLength - call.inputLength);
  }
  status = row.handler(call);
  if (!NT_SUCCESS(status)) return status;
  const uint32_t reported = row.information == InformationKind::Fixed ? row.informationBytes : call.information;
  *information = std::min(reported, call.outputLength);
  return status;
}

}  // namespace

NTSTATUS DispatchDeviceControl(kernel::DeviceObject* device, kernel::Irp* irp) {
  AdapterContext& adapter = AdapterOf(device);
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  const uint32_t code = stack->parameters.deviceIoControl.ioControlCode;
  const uint32_t inputLength = stack->parameters.deviceIoControl.inputBufferLength;
  const uint32_t outputLength = stack->parameters.deviceIoControl.outputBufferLength;
  const uint32_t channelTag = ChannelTag(stack->fileObject);

  // Count first, then look at the state: a stop or removal that begins after this point waits for
  // the count, so nothing this request uses (the association above all) is freed under it. The
  // requests served while not started run under the same reference.
  const bool counted = AcquireIoReference(adapter) != 0;
  const bool started =
      counted && CurrentPnpState(adapter) == PnpState::Started && adapter.requestsAdmitted.load() != 0;
  const ControlRow* row = FindControlRow(code);

  NTSTATUS status;
  uint32_t information = 0;
  if (!counted || (!started && (row == nullptr || !row->servedWhileNotStarted))) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (row == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    ControlCall call{.adapter = adapter};
    call.buffer = static_cast<uint8_t*>(irp->associatedIrp.systemBuffer);
    call.inputLength = inputLength;
    call.outputLength = outputLength;
    call.requestorMode = irp->requestorMode;
    if (row->method == kernel::METHOD_BUFFERED) {
      call.bufferLength = std::max(inputLength, outputLength);
    } else {
      // Direct I/O: the system buffer holds the input only; the data lies in the caller's buffer.
      call.bufferLength = inputLength;
      call.mdl = irp->mdlAddress;
    }
    status = RunRow(*row, adapter, channelTag, call, &information);
  }

  irp->ioStatus.status = status;
  irp->ioStatus.information = NT_SUCCESS(status) ? information : 0;
  kernel::CompleteRequest(irp, kernel::IO_NO_INCREMENT);
  if (counted) ReleaseIoReference(adapter);
  return status;
}

}  // namespace driver
