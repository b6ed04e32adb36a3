// The scripted endpoint device of the bus tests.
#include "tests/usb/scripted_device.h"

#include <algorithm>
#include <cstring>

#include "usb/descriptors.h"

namespace usb::test {

// The device descriptor is taken under mutex_ because ControlTransfer reads it under the same
// lock, so a test may replace it while the bus is running.
void ScriptedDevice::SetDeviceDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  deviceDescriptor_ = std::move(bytes);
}

void ScriptedDevice::SetConfigurationDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  configurationDescriptor_ = std::move(bytes);
}

// Assigning through the map means a second call for the same request code replaces the earlier
// answer instead of adding to it.
void ScriptedDevice::AnswerVendorIn(uint8_t request, std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  vendorIn_[request] = std::move(data);
}

void ScriptedDevice::PushIn(uint8_t endpoint, std::vector<uint8_t> data) {
  BusPort* port;
  {
    std::lock_guard lock(mutex_);
    inData_[endpoint].push_back(std::move(data));
    // The port is copied while the lock is held, and InDataReady is called after the lock is
    // released. The std::mutex is not recursive, so a port that calls straight back into
    // InTransfer would deadlock if the lock were still held. With no port connected, the packet is
    // only queued.
    port = port_;
  }
  if (port) port->InDataReady(endpoint);
}

void ScriptedDevice::SetOutStatus(USBD_STATUS status) {
  std::lock_guard lock(mutex_);
  outStatus_ = status;
}

// Each getter returns a copy taken under the lock, so the caller can inspect it while the device
// keeps recording.
std::vector<ScriptedDevice::ControlRecord> ScriptedDevice::Controls() {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::vector<ScriptedDevice::OutRecord> ScriptedDevice::Outs() {
  std::lock_guard lock(mutex_);
  return outs_;
}

std::vector<uint8_t> ScriptedDevice::Resets() {
  std::lock_guard lock(mutex_);
  return resets_;
}

std::vector<uint8_t> ScriptedDevice::Configurations() {
  std::lock_guard lock(mutex_);
  return configurations_;
}

size_t ScriptedDevice::InCalls() {
  std::lock_guard lock(mutex_);
  return inCalls_;
}

std::vector<kernel::DevicePowerState> ScriptedDevice::PowerStates() {
  std::lock_guard lock(mutex_);
  return powerStates_;
}

void ScriptedDevice::Connect(BusPort* port) {
  std::lock_guard lock(mutex_);
  port_ = port;
}

TransferResult ScriptedDevice::ControlTransfer(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  ControlRecord record{setup, {}};
  // Every request is recorded before it is answered, including ones that go on to stall. Only OUT
  // requests keep their data stage; IN records hold an empty vector.
  if (!setup.IsIn()) record.data.assign(data.begin(), data.end());
  controls_.push_back(record);

  auto answer = [&](const std::vector<uint8_t>& bytes) {
    // The reply is cut to the smallest of three lengths: the scripted bytes, the caller's buffer
    // and wLength. For example, an 18-byte descriptor read with wLength 8 into a 64-byte buffer
    // copies 8 bytes and reports 8 transferred.
    const size_t n = std::min({bytes.size(), data.size(), size_t(setup.wLength)});
    if (n) std::memcpy(data.data(), bytes.data(), n);
    return TransferResult{USBD_STATUS_SUCCESS, uint32_t(n)};
  };
  // The mask keeps bits 5–6 of bmRequestType, which select the standard, class or vendor request
  // type.
  const uint8_t type = setup.bmRequestType & 0x60;
  if (type == USB_REQUEST_TYPE_STANDARD && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && setup.IsIn()) {
    const uint8_t descriptorType = uint8_t(setup.wValue >> 8);
    const uint8_t index = uint8_t(setup.wValue);
    if (descriptorType == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) return answer(deviceDescriptor_);
    if (descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) return answer(configurationDescriptor_);
    // Any other descriptor type, or index 0 with a nonzero index byte, stalls.
    return {USBD_STATUS_STALL_PID, 0};
  }
  if (type == USB_REQUEST_TYPE_VENDOR && setup.IsIn()) {
    auto it = vendorIn_.find(setup.bRequest);
    if (it == vendorIn_.end()) return {USBD_STATUS_STALL_PID, 0};
    return answer(it->second);
  }
  // Every other request succeeds. IN requests report 0 bytes, and OUT requests report their whole
  // data stage. This includes class requests, vendor OUT and standard requests other than
  // GET_DESCRIPTOR.
  return {USBD_STATUS_SUCCESS, uint32_t(setup.IsIn() ? 0 : data.size())};
}

TransferResult ScriptedDevice::OutTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  outs_.push_back(OutRecord{endpointAddress, std::vector<uint8_t>(data.begin(), data.end())});
  // The data is recorded even when outStatus_ fails. A failing status reports 0 bytes transferred.
  return {outStatus_, USBD_SUCCESS(outStatus_) ? uint32_t(data.size()) : 0};
}

TransferResult ScriptedDevice::InTransfer(uint8_t endpointAddress, std::span<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  // The call is counted before the queue is checked, so calls that return pending count too.
  ++inCalls_;
  auto& queue = inData_[endpointAddress];
  // operator[] creates an empty queue for an unseen endpoint. That call returns pending and
  // consumes nothing.
  if (queue.empty()) return {USBD_STATUS_PENDING, 0};
  std::vector<uint8_t> packet = std::move(queue.front());
  queue.pop_front();
  // A packet longer than the buffer is truncated, and its remainder is dropped rather than kept
  // for the next call.
  const size_t n = std::min(packet.size(), buffer.size());
  if (n) std::memcpy(buffer.data(), packet.data(), n);
  return {USBD_STATUS_SUCCESS, uint32_t(n)};
}

// Resets, configurations and power states are only recorded, and the first two always succeed.
USBD_STATUS ScriptedDevice::ResetPipe(uint8_t endpointAddress) {
  std::lock_guard lock(mutex_);
  resets_.push_back(endpointAddress);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS ScriptedDevice::SelectConfiguration(uint8_t configurationValue) {
  std::lock_guard lock(mutex_);
  configurations_.push_back(configurationValue);
  return USBD_STATUS_SUCCESS;
}

void ScriptedDevice::SetDevicePower(kernel::DevicePowerState state) {
  std::lock_guard lock(mutex_);
  powerStates_.push_back(state);
}

}  // namespace usb::test
