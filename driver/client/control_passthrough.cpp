// Control requests that hand the caller's bytes to the device: raw bulk and control transfers,
// raw vendor requests and a client-encoded frame for head 0.
#include <algorithm>

#include "driver/client/control_handlers.h"
#include "driver/link/send_thread.h"
#include "driver/link/usb_transport.h"
#include "driver/link/vendor_requests.h"
#include "usb/wire.h"

namespace driver {
namespace {

// The 24-byte header of the control pass-through codes.
struct PassThroughHeader {
  uint32_t timeoutMs;
  uint8_t type;       // 1 class, 2 vendor
  uint8_t recipient;  // 0 device, 1 interface, 2 endpoint, 3 other
  uint8_t request;
  uint16_t value;
  uint16_t index;
};

PassThroughHeader ReadPassThroughHeader(const uint8_t* buffer) {
  PassThroughHeader header{};
  header.timeoutMs = std::min(usb::ReadLe32(buffer), kPassThroughTimeoutCapMs);
  // Values beyond the byte are kept out of range rather than cut down to a valid one.
  const uint32_t type = usb::ReadLe32(buffer + 4);
  const uint32_t recipient = usb::ReadLe32(buffer + 8);
  header.type = type <= 0xFF ? uint8_t(type) : 0xFF;
  header.recipient = recipient <= 0xFF ? uint8_t(recipient) : 0xFF;
  header.request = buffer[12];
  header.value = usb::ReadLe16(buffer + 16);
  header.index = usb::ReadLe16(buffer + 20);
  return header;
}

// A request refused before anything was sent (bad parameters, or a device asleep) is reported;
// what the device made of what it was sent is not.
NTSTATUS ReportRefusalOnly(NTSTATUS status) {
  return status == STATUS_INVALID_PARAMETER || status == STATUS_DEVICE_POWERED_OFF ? status : STATUS_SUCCESS;
}

constexpr uint8_t kHostToDevice = 0;
constexpr uint8_t kDeviceToHost = 1;
constexpr uint32_t kMaxControlData = 0xFFFF;  // wLength has 16 bits

}  // namespace

NTSTATUS BulkWriteRequest(ControlCall& call) {
  // The caller learns nothing of the transfer's outcome; a failure has left its ErrorCode bits.
  const NTSTATUS status = BulkTransfer(call.adapter, call.adapter.bulkOutPipe, call.buffer, call.inputLength, true);
  return status == STATUS_DEVICE_POWERED_OFF ? status : STATUS_SUCCESS;
}

NTSTATUS ControlWriteRequest(ControlCall& call) {
  const PassThroughHeader header = ReadPassThroughHeader(call.buffer);
  const uint32_t dataLength = call.inputLength - kPassThroughHeaderBytes;
  uint8_t* data = dataLength != 0 ? call.buffer + kPassThroughHeaderBytes : nullptr;
  return ClientControlTransfer(call.adapter, header.type, header.recipient, header.request, header.value,
                               header.index, data, dataLength, kHostToDevice, nullptr, header.timeoutMs);
}

NTSTATUS ControlReadRequest(ControlCall& call) {
  // The header is read before the data stage overwrites it.
  const PassThroughHeader header = ReadPassThroughHeader(call.buffer);
  const uint32_t dataLength = std::min(call.outputLength, kMaxControlData);
  uint32_t received = 0;
  const NTSTATUS status =
      ClientControlTransfer(call.adapter, header.type, header.recipient, header.request, header.value, header.index,
                            call.buffer, dataLength, kDeviceToHost, &received, header.timeoutMs);
  call.information = NT_SUCCESS(status) ? std::min(received, dataLength) : 0;
  return status;
}

NTSTATUS VendorWriteRequest(ControlCall& call) {
  return ReportRefusalOnly(ClientVendorRequest(call.adapter, call.buffer, call.inputLength));
}

NTSTATUS SendHead0FrameRequest(ControlCall& call) {
  // Nothing can be sent (no transfer buffer, or a frame larger than it): refused. A send that was
  // tried is the device's business; a failed one has marked the head for a whole refresh.
  return ReportRefusalOnly(SendFrameNow(call.adapter, *call.head, call.buffer, call.inputLength));
}

}  // namespace driver
