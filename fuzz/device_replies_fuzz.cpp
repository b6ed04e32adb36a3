// The driver's start and device queries against a hostile device: the virtual adapter answers the
// standard requests (so that configuration succeeds), but every vendor IN request is answered with
// bytes, lengths and stalls taken from the input. Whatever comes back, START and the queries end
// with a status, read and write nothing outside their buffers, and removal leaves nothing behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "device/profile.h"
#include "driver/adapter.h"
#include "driver/core/driver_entry.h"
#include "driver/link/usb_transport.h"
#include "driver/link/vendor_requests.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "tools/nivra/session.h"
#include "usb/bus.h"
#include "usb/virtual/virtual_bus.h"

namespace {

// The honest adapter for everything but vendor IN requests, which the input answers.
class HostileEndpoint final : public usb::EndpointDevice {
 public:
  HostileEndpoint(usb::EndpointDevice& honest, FuzzedDataProvider& input) : honest_(honest), input_(input) {}

  void Connect(usb::BusPort* port) override { honest_.Connect(port); }

  usb::TransferResult ControlTransfer(const usb::SetupPacket& setup, std::span<uint8_t> data) override {
    if (!setup.IsIn() || (setup.bmRequestType & 0x60) != usb::USB_REQUEST_TYPE_VENDOR) {
      return honest_.ControlTransfer(setup, data);
    }
    if (input_.ConsumeIntegralInRange<int>(0, 15) == 0) return {usb::USBD_STATUS_STALL_PID, 0};
    const size_t length = input_.ConsumeIntegralInRange<size_t>(0, data.size());
    const std::vector<uint8_t> reply = input_.ConsumeBytes<uint8_t>(length);
    if (!reply.empty()) std::memcpy(data.data(), reply.data(), reply.size());
    return {usb::USBD_STATUS_SUCCESS, uint32_t(reply.size())};
  }
  usb::TransferResult OutTransfer(uint8_t endpoint, std::span<const uint8_t> data) override {
    return honest_.OutTransfer(endpoint, data);
  }
  usb::TransferResult InTransfer(uint8_t endpoint, std::span<uint8_t> buffer) override {
    return honest_.InTransfer(endpoint, buffer);
  }
  usb::USBD_STATUS ResetPipe(uint8_t endpoint) override { return honest_.ResetPipe(endpoint); }
  usb::USBD_STATUS SelectConfiguration(uint8_t value) override { return honest_.SelectConfiguration(value); }
  void SetDevicePower(kernel::DevicePowerState state) override { honest_.SetDevicePower(state); }

 private:
  usb::EndpointDevice& honest_;
  FuzzedDataProvider& input_;
};

// START runs every query of its start path; the queries it does not make (EDIDs, timing
// records, monitor states, every firmware item) follow on the started adapter.
void RunQueries(kernel::DeviceObject* pdo) {
  if (!NT_SUCCESS(kernel::pnp::SendPnp(pdo, kernel::IRP_MN_START_DEVICE))) return;
  driver::AdapterContext& adapter = driver::AdapterOf(kernel::GetAttachedDevice(pdo));
  for (uint16_t output = 0; output < 2; ++output) {
    uint8_t edid[512];
    uint32_t size = sizeof edid;
    (void)driver::ReadEdid(adapter, output, edid, &size);
    if (size > sizeof edid) __builtin_trap();  // a reported size past the buffer
    uint8_t records[4 * 32];
    (void)driver::ReadTimings(adapter, output, records, 4);
    uint8_t attached = 0;
    (void)driver::MonitorStatus(adapter, output, &attached);
  }
  uint32_t version = 0;
  for (uint16_t item = 0; item < 4; ++item) (void)driver::FirmwareInfo(adapter, item, &version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Kernel time runs fast: every START lets the device settle for 3 seconds of it.
  kernel::machine::Boot({.clockRate = 100.0});
  {
    std::string error;
    auto honestAdapter = device::VirtualAdapter::Create(device::profiles::DualOutputUsb3(), &error);
    if (!honestAdapter) __builtin_trap();
    usb::VirtualEndpoint honest(*honestAdapter);
    HostileEndpoint hostile(honest, input);
    usb::UsbBus bus;
    kernel::DriverObject* driver = nullptr;
    if (NT_SUCCESS(bus.Start(&hostile, nivra::AdapterBusOptions())) &&
        NT_SUCCESS(nivra::LoadDriver(&driver)) && NT_SUCCESS(kernel::pnp::AddDevice(driver, bus.Pdo()))) {
      RunQueries(bus.Pdo());
      (void)kernel::pnp::SendPnp(bus.Pdo(), kernel::IRP_MN_REMOVE_DEVICE);
    }
    if (driver != nullptr) (void)kernel::pnp::UnloadDriver(driver);
    bus.Stop();
  }
  // Leaks, unbalanced references and breaches of the kernel layer's rules.
  if (!kernel::machine::Shutdown().empty()) __builtin_trap();
  return 0;
}
