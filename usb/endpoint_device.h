// The device end of a bus: what a bus driver hands each URB to once it has checked it. The
// virtual adapter and a real adapter behind libusb both speak it; a bus calls it from its own
// thread at passive level, one call at a time.
#pragma once
#include <cstdint>
#include <span>

#include "kernel/power_state.h"
#include "usb/urb.h"

namespace usb {

// The eight bytes of a control transfer's setup stage, as fields.
struct SetupPacket {
  uint8_t bmRequestType = 0;  // bit 7 IN; bits 6..5 type (0 standard, 1 class, 2 vendor); bits 4..0 recipient
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool IsIn() const { return (bmRequestType & 0x80) != 0; }
};

constexpr uint8_t USB_REQUEST_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_REQUEST_TYPE_CLASS = 0x20;
constexpr uint8_t USB_REQUEST_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_RECIPIENT_DEVICE = 0;
constexpr uint8_t USB_RECIPIENT_INTERFACE = 1;
constexpr uint8_t USB_RECIPIENT_ENDPOINT = 2;
constexpr uint8_t USB_RECIPIENT_OTHER = 3;

// What a transfer came to: the USBD status and the bytes moved in the data stage.
struct TransferResult {
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  uint32_t transferred = 0;
};

// How a device tells its bus about things that happen on the device's own time.
class BusPort {
 public:
  // Data has arrived for IN endpoint `endpointAddress`: the bus asks again for the transfers
  // it keeps waiting there. Any thread, any level up to dispatch.
  virtual void InDataReady(uint8_t endpointAddress) = 0;
  // The device has left the bus: every outstanding and later request fails as device gone.
  virtual void DeviceRemoved() = 0;

 protected:
  ~BusPort() = default;
};

class EndpointDevice {
 public:
  virtual ~EndpointDevice() = default;

  // The bus connects itself when it starts and disconnects (null) when it stops.
  virtual void Connect(BusPort* port) {}

  // A control transfer on the default pipe. `data` is the data stage: filled for IN (at most
  // wLength bytes), read for OUT. Standard requests included: GET_DESCRIPTOR reaches it this way.
  virtual TransferResult ControlTransfer(const SetupPacket& setup, std::span<uint8_t> data) = 0;

  // A bulk or interrupt OUT transfer of all of `data`.
  virtual TransferResult OutTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) = 0;

  // A bulk or interrupt IN transfer into `buffer`. When nothing is there yet the device returns
  // USBD_STATUS_PENDING: the bus keeps the request and asks again after InDataReady.
  virtual TransferResult InTransfer(uint8_t endpointAddress, std::span<uint8_t> buffer) = 0;

  // An IN transfer that the device left waiting (it answered USBD_STATUS_PENDING) has ended
  // without it: cancelled, its pipe aborted, or failed because the device or the bus went away.
  // Called once for such a transfer, with the status it completed with; the device forgets it.
  virtual void InTransferWithdrawn(uint8_t endpointAddress, USBD_STATUS status) {}

  // Clears a halt on the endpoint and resets its data toggle.
  virtual USBD_STATUS ResetPipe(uint8_t endpointAddress) = 0;

  // SET_CONFIGURATION; 0 puts the device back in its unconfigured state.
  virtual USBD_STATUS SelectConfiguration(uint8_t configurationValue) = 0;

  // A device set-power request has reached the bus: the device goes to `state` before the
  // request completes. Unlike the transfers, this comes on the power request's thread, possibly
  // while the bus thread is in a transfer call, so a device that keeps power state serializes it
  // with its transfers itself. A device that never loses anything ignores it.
  virtual void SetDevicePower(kernel::DevicePowerState state) {}
};

}  // namespace usb
