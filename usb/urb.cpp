// URB builders, lengths and the mapping of USBD status codes to request status.
#include "usb/urb.h"

#include <cstring>

namespace usb {

// Only the listed codes get a specific request status; the three invalid-argument codes all become
// STATUS_INVALID_PARAMETER, and USBD_STATUS_PENDING, whose top bit is clear, falls to the default
// and becomes STATUS_SUCCESS.
NTSTATUS IrpStatusFromUsbd(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS:
      return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_NO_SUCH_DEVICE;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
      return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_ERROR_BUSY:
      return STATUS_INVALID_DEVICE_STATE;
    default:
      // A success code other than plain success still completes the request as a success; every
      // transfer error (stall, no response, CRC, time-out...) surfaces as a plain failure.
      return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
}

// The NAME macro turns each listed constant into a case that returns its own spelling, so
// USBD_STATUS_STALL_PID yields the text "USBD_STATUS_STALL_PID"; every result is a string literal
// and needs no freeing.
const char* UsbdStatusName(USBD_STATUS status) {
  switch (status) {
#define NAME(s) \
  case s:       \
    return #s;
    NAME(USBD_STATUS_SUCCESS)
    NAME(USBD_STATUS_PENDING)
    NAME(USBD_STATUS_CRC)
    NAME(USBD_STATUS_STALL_PID)
    NAME(USBD_STATUS_DEV_NOT_RESPONDING)
    NAME(USBD_STATUS_DATA_OVERRUN)
    NAME(USBD_STATUS_BUFFER_OVERRUN)
    NAME(USBD_STATUS_INVALID_URB_FUNCTION)
    NAME(USBD_STATUS_INVALID_PARAMETER)
    NAME(USBD_STATUS_ERROR_BUSY)
    NAME(USBD_STATUS_REQUEST_FAILED)
    NAME(USBD_STATUS_INVALID_PIPE_HANDLE)
    NAME(USBD_STATUS_ERROR_SHORT_TRANSFER)
    NAME(USBD_STATUS_NOT_SUPPORTED)
    NAME(USBD_STATUS_INSUFFICIENT_RESOURCES)
    NAME(USBD_STATUS_TIMEOUT)
    NAME(USBD_STATUS_DEVICE_GONE)
    NAME(USBD_STATUS_CANCELED)
#undef NAME
    default:
      // Any value not listed gets this one fixed text, so callers never receive null.
      return "USBD_STATUS_(unknown)";
  }
}

// The vendor codes 0x17 to 0x19 and 0x20 and the class codes 0x1A to 0x1C and 0x1F are not one
// contiguous range, because 0x1E (reset pipe) lies among them, so each code is listed.
bool IsVendorOrClassFunction(uint16_t function) {
  switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return true;
    default:
      return false;
  }
}

// A length is the header plus only the function's own union member, not the whole Urb; for
// example, the pipe functions declare the header plus one handle.
uint16_t UrbLengthFor(uint16_t function) {
  constexpr size_t header = sizeof(UrbHeader);
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return uint16_t(header + sizeof(UrbSelectConfiguration));
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return uint16_t(header + sizeof(UrbControlDescriptorRequest));
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return uint16_t(header + sizeof(UrbBulkOrInterruptTransfer));
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_ABORT_PIPE:
      return uint16_t(header + sizeof(UrbPipeRequest));
    default:
      return IsVendorOrClassFunction(function) ? uint16_t(header + sizeof(UrbControlVendorOrClassRequest)) : 0;
  }
}

// Sized for the whole Urb, so any builder can fill the result whatever its function.
Urb* AllocateUrb() {
  return static_cast<Urb*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(Urb), kUrbTag, kernel::PoolFlags::Zeroed));
}

// Null is accepted and ignored, and the tag matches the one used to allocate.
void FreeUrb(Urb* urb) {
  if (urb) kernel::FreePool(urb, kUrbTag);
}

namespace {
// Zeroes the entire Urb, not just the new part, so no field from an earlier use survives and every
// transferred count starts at 0; for an unknown function the header length ends up 0.
void Start(Urb* urb, uint16_t function) {
  std::memset(static_cast<void*>(urb), 0, sizeof(Urb));
  urb->header.function = function;
  urb->header.length = UrbLengthFor(function);
  urb->header.status = USBD_STATUS_SUCCESS;
}
}  // namespace

// languageId matters for string descriptors, and index picks which descriptor of the type to read.
void BuildGetDescriptorRequest(Urb* urb, uint8_t descriptorType, uint8_t index, uint16_t languageId,
                               void* transferBuffer, kernel::Mdl* transferBufferMdl, uint32_t transferBufferLength) {
  Start(urb, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
  auto& part = urb->controlDescriptorRequest;
  part.descriptorType = descriptorType;
  part.index = index;
  part.languageId = languageId;
  part.transferBuffer = transferBuffer;
  part.transferBufferMdl = transferBufferMdl;
  part.transferBufferLength = transferBufferLength;
}

// transferFlags carries the direction in bit 0 and may add USBD_SHORT_TRANSFER_OK, so an IN read
// that accepts a short packet passes 1 | 2 = 3.
void BuildBulkOrInterruptTransfer(Urb* urb, PipeHandle pipe, void* transferBuffer, kernel::Mdl* transferBufferMdl,
                                  uint32_t transferBufferLength, uint32_t transferFlags) {
  Start(urb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  auto& part = urb->bulkOrInterruptTransfer;
  part.pipeHandle = pipe;
  part.transferFlags = transferFlags;
  part.transferBuffer = transferBuffer;
  part.transferBufferMdl = transferBufferMdl;
  part.transferBufferLength = transferBufferLength;
}

// Direction comes from transferFlags, while type and recipient come from the function code alone;
// reservedBits is stored as given.
void BuildVendorOrClassRequest(Urb* urb, uint16_t function, uint32_t transferFlags, uint8_t reservedBits,
                               uint8_t request, uint16_t value, uint16_t index, void* transferBuffer,
                               kernel::Mdl* transferBufferMdl, uint32_t transferBufferLength) {
  Start(urb, function);
  auto& part = urb->controlVendorClassRequest;
  part.transferFlags = transferFlags;
  part.requestTypeReservedBits = reservedBits;
  part.request = request;
  part.value = value;
  part.index = index;
  part.transferBuffer = transferBuffer;
  part.transferBufferMdl = transferBufferMdl;
  part.transferBufferLength = transferBufferLength;
}

void BuildPipeRequest(Urb* urb, uint16_t function, PipeHandle pipe) {
  Start(urb, function);
  urb->pipeRequest.pipeHandle = pipe;
}

// Start leaves the select-configuration part zero, so configurationDescriptor is null and
// numberOfInterfaces is 0, which is what makes this a deconfigure request.
void BuildDeconfigureRequest(Urb* urb) { Start(urb, URB_FUNCTION_SELECT_CONFIGURATION); }

}  // namespace usb
