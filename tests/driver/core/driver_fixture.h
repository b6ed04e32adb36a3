// The whole driver as Plug and Play brings it up, for tests of the driver core and the control
// surface: a virtual adapter on a virtual bus, the driver loaded through its entry routine, the
// adapter added by add-device and started by START; channels opened and closed through the I/O
// manager. Teardown closes the channels, removes the adapter and unloads the driver, so the
// verifier sees every path end cleanly.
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
#include "kernel/driver.h"
#include "kernel/irp.h"
#include "tests/support/kernel_test.h"
#include "usb/virtual/virtual_bus.h"

namespace driver::test {

inline constexpr char kDriverServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";
inline constexpr char kAdapterEnumPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_17E9&PID_4301\\5&1";

struct ChainOptions {
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  // Set before START and again after it, as the "DriverModel" setting overrides what an
  // information block says (the start does not read the settings yet).
  uint32_t driverModel = 0;
  bool start = true;         // send START after add-device
};

// The usual dual-output adapter with its information block naming `model`, as the start reads it.
ChainOptions WithModel(uint32_t model, bool start = true);

class DriverChainTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Loads the driver, puts the adapter of `options.profile` on a bus, adds it and (unless asked
  // not to) starts it. The result says which step failed.
  ::testing::AssertionResult StartChain(const ChainOptions& options = {});

  // Opens a channel on the adapter with `name` ("", "\DISP00", "\PIPE03"); null when the create
  // fails (its status in lastOpenStatus). Closed at teardown unless closed with Close.
  kernel::FileObject* Open(std::string_view name, kernel::ProcessorMode mode = kernel::UserMode);
  NTSTATUS Close(kernel::FileObject* file);
  NTSTATUS lastOpenStatus = STATUS_SUCCESS;

  // One control request. `buffer` holds the input; on return it is resized to `outLength` and
  // holds what the I/O manager copied back (the rest as it was). `information` may be null.
  NTSTATUS Control(kernel::FileObject* file, uint32_t code, std::vector<uint8_t>& buffer, uint32_t outLength,
                   uint32_t* information = nullptr);

  // A Plug and Play request to the adapter's stack. After REMOVE the chain has no adapter.
  NTSTATUS Pnp(uint8_t minor);
  // Closes every open channel, then REMOVE.
  NTSTATUS Remove();

  bool added() const { return fdo_ != nullptr; }
  AdapterContext& adapter();
  device::VirtualAdapter& device() { return *device_; }
  usb::VirtualBus& bus() { return bus_; }
  kernel::DeviceObject* fdo() { return fdo_; }
  kernel::DeviceObject* pdo() { return bus_.Pdo(); }
  kernel::DriverObject* driverObject() { return driver_; }

  // Writes a setting under the driver's settings key with the width the driver reads it with, for
  // the next START; the teardown deletes it (the registry outlives the test's adapter).
  void WriteSetting(std::string_view name, int64_t value);

  // A value under the adapter's per-device key Parameters\<slot>; nothing when absent.
  std::optional<std::vector<uint8_t>> DeviceValue(std::string_view name);

  // Holds kernel time until the teardown, which lets it go first (the status reader's stop waits
  // on kernel time); Advance moves it. For tests about the driver's own waits of seconds.
  void HoldClock() { held_.emplace(); }
  void Advance(kernel::Duration span) { held_->Advance(span); }

 private:
  void DeleteSettings();
  // The driver's fixed waits (the status reader's 2 s before it cancels its read) cost little; a
  // test that holds the clock takes over from it. Not faster: every control transfer's 2 s
  // time-out shrinks with it, and a start makes dozens of them on a loaded machine.
  kernel::test::FastClock fastClock_{10.0};
  std::optional<kernel::test::HeldClock> held_;
  std::unique_ptr<device::VirtualAdapter> device_;
  usb::VirtualBus bus_;
  kernel::DriverObject* driver_ = nullptr;
  kernel::DeviceObject* fdo_ = nullptr;
  uint32_t slot_ = 0;
  std::vector<kernel::FileObject*> open_;
  std::vector<std::string> settings_;  // written by WriteSetting
};

}  // namespace driver::test
