// The whole driver brought up by Plug and Play over a virtual adapter.
#include "tests/driver/core/driver_fixture.h"

#include <algorithm>
#include <cstdio>

#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "driver/core/settings.h"
#include "kernel/io.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"

namespace driver::test {

// Clears the 4-bit DriverModel field of the profile's capabilities by masking with
// DriverModel(0xF), then sets the requested model. It also records the model for the adapter and
// whether the chain should be started.
ChainOptions WithModel(uint32_t model, bool start) {
  ChainOptions options;
  options.profile.capabilities =
      (options.profile.capabilities & ~device::capability::DriverModel(0xF)) | device::capability::DriverModel(model);
  options.driverModel = model;
  options.start = start;
  return options;
}

::testing::AssertionResult DriverChainTest::StartChain(const ChainOptions& options) {
  // The chain is built in this order: virtual adapter, service Parameters key, USB bus with its
  // enum keys, driver load, add-device, capability query, and start if asked. Each failure returns
  // an assertion naming its step.
  std::string error;
  device_ = device::VirtualAdapter::Create(options.profile, &error);
  if (!device_) return ::testing::AssertionFailure() << "virtual adapter: " << error;
  if (!NT_SUCCESS(kernel::CreateKeyTree(std::string(kDriverServicePath) + "\\Parameters"))) {
    return ::testing::AssertionFailure() << "service key";
  }
  usb::UsbBusOptions bus;
  bus.deviceKeyPath = kAdapterEnumPath;
  bus.hardwareKeyPath = std::string(kAdapterEnumPath) + "\\Device Parameters";
  if (NTSTATUS s = bus_.Start(device_.get(), bus); !NT_SUCCESS(s)) {
    return ::testing::AssertionFailure() << "bus: " << StatusName(s);
  }
  if (NTSTATUS s = kernel::pnp::LoadDriver(&DriverEntry, kDriverServicePath, &driver_); !NT_SUCCESS(s)) {
    return ::testing::AssertionFailure() << "driver entry: " << StatusName(s);
  }
  if (NTSTATUS s = kernel::pnp::AddDevice(driver_, bus_.Pdo()); !NT_SUCCESS(s)) {
    return ::testing::AssertionFailure() << "add-device: " << StatusName(s);
  }
  fdo_ = kernel::GetAttachedDevice(bus_.Pdo());
  // The slot is kept apart from the adapter so that DeviceValue can still name the per-slot key
  // after the adapter is removed.
  slot_ = adapter().deviceSlot;
  // The system asks a new stack for its capabilities before it starts it.
  kernel::DeviceCapabilities capabilities{};
  if (NTSTATUS s = kernel::pnp::QueryCapabilities(bus_.Pdo(), &capabilities); !NT_SUCCESS(s)) {
    return ::testing::AssertionFailure() << "capabilities: " << StatusName(s);
  }
  // The model is written before start and again after it, because start replaces the value from
  // the adapter's information block.
  adapter().driverModel = options.driverModel;
  if (options.start) {
    if (NTSTATUS s = Pnp(kernel::IRP_MN_START_DEVICE); !NT_SUCCESS(s)) {
      return ::testing::AssertionFailure() << "START: " << StatusName(s);
    }
    // An information block names a model of its own; the "DriverModel" setting overrides it.
    adapter().driverModel = options.driverModel;
  }
  return ::testing::AssertionSuccess();
}

// fdo_ becomes null after a remove, so this must not be called after Pnp(IRP_MN_REMOVE_DEVICE).
AdapterContext& DriverChainTest::adapter() { return *fdo_->Extension<AdapterContext>(); }

kernel::FileObject* DriverChainTest::Open(std::string_view name, kernel::ProcessorMode mode) {
  kernel::FileObject* file = nullptr;
  // The open status is kept in lastOpenStatus so a test can inspect why an open returned null.
  // Each file that opens is tracked so Remove and TearDown can close it.
  lastOpenStatus = kernel::io::OpenDevice(fdo_, name, mode, &file);
  if (!NT_SUCCESS(lastOpenStatus)) return nullptr;
  open_.push_back(file);
  return file;
}

NTSTATUS DriverChainTest::Close(kernel::FileObject* file) {
  open_.erase(std::remove(open_.begin(), open_.end(), file), open_.end());
  return kernel::io::Close(file);
}

NTSTATUS DriverChainTest::Control(kernel::FileObject* file, uint32_t code, std::vector<uint8_t>& buffer,
                                  uint32_t outLength, uint32_t* information) {
  // The input is copied before the buffer is resized, so the request sees the caller's original
  // bytes. The buffer is grown to at least outLength for the reply, and a null output pointer is
  // passed when outLength is 0.
  const std::vector<uint8_t> input = buffer;
  buffer.resize(std::max<size_t>(buffer.size(), outLength));
  uint32_t returned = 0;
  const NTSTATUS status = kernel::io::DeviceControl(file, code, input.data(), uint32_t(input.size()),
                                                    outLength > 0 ? buffer.data() : nullptr, outLength, &returned);
  // The buffer ends exactly outLength bytes long whatever the driver returned. For example,
  // get-info with 48 leaves 48 bytes, and a request with outLength 0 leaves it empty. The byte
  // count actually returned goes to information.
  buffer.resize(outLength);
  if (information != nullptr) *information = returned;
  return status;
}

NTSTATUS DriverChainTest::Pnp(uint8_t minor) {
  const NTSTATUS status = kernel::pnp::SendPnp(bus_.Pdo(), minor);
  // Once a remove is sent, the device object is gone, so fdo_ is cleared and TearDown does not
  // remove it twice.
  if (minor == kernel::IRP_MN_REMOVE_DEVICE) fdo_ = nullptr;
  return status;
}

NTSTATUS DriverChainTest::Remove() {
  while (!open_.empty()) (void)Close(open_.back());
  return Pnp(kernel::IRP_MN_REMOVE_DEVICE);
}

void DriverChainTest::TearDown() {
  // held_ is released before anything else is torn down. The remaining order is remove while still
  // attached, close leftover files, unload the driver, stop the bus, drop the virtual adapter, and
  // finally delete the settings this test wrote.
  held_.reset();
  if (fdo_ != nullptr) {
    // Work the test started has ended: only the initial reference and no thread is left behind.
    EXPECT_EQ(Remove(), STATUS_SUCCESS);
  }
  while (!open_.empty()) (void)Close(open_.back());
  if (driver_ != nullptr) {
    EXPECT_EQ(kernel::pnp::UnloadDriver(driver_), STATUS_SUCCESS);
  }
  driver_ = nullptr;
  bus_.Stop();
  device_.reset();
  DeleteSettings();
}

void DriverChainTest::WriteSetting(std::string_view name, int64_t value) {
  const std::optional<uint8_t> width = SettingWidth(name);
  ASSERT_TRUE(width.has_value()) << "the driver reads no setting " << name;
  const std::string key = std::string(kDriverServicePath) + "\\Parameters";
  ASSERT_EQ(kernel::CreateKeyTree(key), STATUS_SUCCESS);
  uint8_t bytes[4] = {};
  // The value is stored little-endian and truncated to the setting's width as REG_BINARY. For
  // example, 0x1234 at width 2 becomes bytes 34 12.
  for (uint8_t i = 0; i < *width; ++i) bytes[i] = uint8_t(uint64_t(value) >> (8 * i));
  kernel::RegistryHandle handle{};
  ASSERT_EQ(kernel::OpenKey(key, &handle), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SetValueKey(handle, name, kernel::REG_BINARY, bytes, *width), STATUS_SUCCESS);
  (void)kernel::CloseKey(handle);
  // The name is recorded so DeleteSettings removes only what this test wrote.
  settings_.emplace_back(name);
}

void DriverChainTest::DeleteSettings() {
  const std::string key = std::string(kDriverServicePath) + "\\Parameters";
  kernel::RegistryHandle handle{};
  // When the test wrote no settings, the key is not opened at all. Delete failures are ignored and
  // the list is cleared either way.
  if (!settings_.empty() && NT_SUCCESS(kernel::OpenKey(key, &handle))) {
    for (const std::string& name : settings_) (void)kernel::DeleteValueKey(handle, name);
    (void)kernel::CloseKey(handle);
  }
  settings_.clear();
}

std::optional<std::vector<uint8_t>> DriverChainTest::DeviceValue(std::string_view name) {
  char slot[8];
  // The per-adapter key is the slot as four uppercase hex digits, so slot 10 reads from
  // Parameters\000A. The result is nullopt when the key cannot be enumerated or has no value of
  // that name.
  std::snprintf(slot, sizeof slot, "%04X", slot_);
  std::vector<kernel::RegistryValue> values;
  if (!NT_SUCCESS(kernel::EnumerateValues(std::string(kDriverServicePath) + "\\Parameters\\" + slot, &values))) {
    return std::nullopt;
  }
  for (const kernel::RegistryValue& value : values) {
    if (value.name == name) return value.data;
  }
  return std::nullopt;
}

}  // namespace driver::test
