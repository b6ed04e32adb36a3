// A scripted endpoint device for the bus tests: answers descriptor reads from byte arrays and
// vendor IN requests from a table, records every control request, OUT transfer, pipe reset,
// configuration change and device power state, and hands out IN data that the test pushes.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "usb/endpoint_device.h"

namespace usb::test {

class ScriptedDevice : public EndpointDevice {
 public:
  struct ControlRecord {
    SetupPacket setup;
    std::vector<uint8_t> data;  // the OUT data stage
  };
  struct OutRecord {
    uint8_t endpoint;
    std::vector<uint8_t> data;
  };

  void SetDeviceDescriptor(std::vector<uint8_t> bytes);
  void SetConfigurationDescriptor(std::vector<uint8_t> bytes);
  // Answers vendor IN request `request` with `data` (cut to wLength); unanswered ones stall.
  void AnswerVendorIn(uint8_t request, std::vector<uint8_t> data);
  // Queues one IN packet on `endpoint` and tells the bus.
  void PushIn(uint8_t endpoint, std::vector<uint8_t> data);
  // The status every later OUT transfer ends with (its data is still recorded).
  void SetOutStatus(USBD_STATUS status);

  std::vector<ControlRecord> Controls();
  std::vector<OutRecord> Outs();
  std::vector<uint8_t> Resets();
  std::vector<uint8_t> Configurations();  // every SET_CONFIGURATION value, in order
  size_t InCalls();                       // InTransfer calls, pending or not
  std::vector<kernel::DevicePowerState> PowerStates();  // every SetDevicePower, in order

  // EndpointDevice.
  void Connect(BusPort* port) override;
  TransferResult ControlTransfer(const SetupPacket& setup, std::span<uint8_t> data) override;
  TransferResult OutTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override;
  TransferResult InTransfer(uint8_t endpointAddress, std::span<uint8_t> buffer) override;
  USBD_STATUS ResetPipe(uint8_t endpointAddress) override;
  USBD_STATUS SelectConfiguration(uint8_t configurationValue) override;
  void SetDevicePower(kernel::DevicePowerState state) override;

 private:
  std::mutex mutex_;
  BusPort* port_ = nullptr;
  std::vector<uint8_t> deviceDescriptor_;
  std::vector<uint8_t> configurationDescriptor_;
  std::map<uint8_t, std::vector<uint8_t>> vendorIn_;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> inData_;
  USBD_STATUS outStatus_ = USBD_STATUS_SUCCESS;
  std::vector<ControlRecord> controls_;
  std::vector<OutRecord> outs_;
  std::vector<uint8_t> resets_;
  std::vector<uint8_t> configurations_;
  std::vector<kernel::DevicePowerState> powerStates_;
  size_t inCalls_ = 0;
};

}  // namespace usb::test
