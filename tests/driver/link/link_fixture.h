// A function device over a virtual bus, for the device link's tests: the adapter record is the
// extension of a device object attached to the bus PDO, the service key and the adapter's
// hardware key exist, and the bus's log shows what reached the virtual adapter.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/adapter.h"
#include "device/profile.h"
#include "driver/adapter.h"
#include "driver/link/usb_transport.h"
#include "kernel/driver.h"
#include "usb/virtual/virtual_bus.h"

namespace driver::test {

inline constexpr char kServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";
inline constexpr char kDeviceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_17E9&PID_4301\\5&1";
inline constexpr char kHardwareKeyPath[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_17E9&PID_4301\\5&1\\Device Parameters";
inline constexpr uint32_t kTestSlot = 3;

class LinkTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Puts an adapter of `profile` on a virtual bus under a started function device (slot 3), and
  // configures it unless asked not to.
  void Start(const device::AdapterProfile& profile, uint32_t maxTransferSize = kMaxTransferSizeLarge,
             bool configure = true);

  // A value of the adapter's Parameters\0003 key; nothing when absent.
  std::optional<std::vector<uint8_t>> DeviceValue(std::string_view name);
  std::optional<uint32_t> PublishedErrorCode();

  // Vendor control requests that reached the adapter, in order.
  std::vector<usb::VirtualEndpoint::ControlRecord> VendorControls();
  // Pipe number of the endpoint in the kept interface copy (the write channel's number).
  uint32_t PipeNumberOf(uint8_t endpointAddress);

  // A command for bulk OUT 0x02 of exactly `total` bytes (at least 32): a memory write of the
  // bytes after its header to device address 0, payload bytes counting up.
  static std::vector<uint8_t> MemoryWriteCommand(uint32_t total);

  std::unique_ptr<device::VirtualAdapter> device;
  usb::VirtualBus bus;
  kernel::DriverObject* driver = nullptr;
  kernel::DeviceObject* fdo = nullptr;
  AdapterContext* adapter = nullptr;
};

}  // namespace driver::test
