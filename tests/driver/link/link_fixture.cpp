// The device link's test fixture: a loaded function driver whose device sits on a virtual bus.
#include "tests/driver/link/link_fixture.h"

#include <new>

#include "driver/core/io_reference.h"
#include "driver/core/registry_access.h"
#include "kernel/device.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"

namespace driver::test {
namespace {

// Completes any request with success and zero bytes, so opening, cleaning up and closing a handle
// to the device all succeed.
NTSTATUS CompleteSuccess(kernel::DeviceObject*, kernel::Irp* irp) {
  irp->ioStatus.status = STATUS_SUCCESS;
  irp->ioStatus.information = 0;
  kernel::CompleteRequest(irp);
  return STATUS_SUCCESS;
}

// Registers the dispatch routines the link tests need: writes go to the pipe-write path, and
// unloading frees the service path stored first, whose status is ignored.
NTSTATUS TestDriverEntry(kernel::DriverObject* object, std::string_view registryPath) {
  (void)SetServicePath(object, registryPath);
  object->majorFunction[kernel::IRP_MJ_CREATE] = &CompleteSuccess;
  object->majorFunction[kernel::IRP_MJ_CLEANUP] = &CompleteSuccess;
  object->majorFunction[kernel::IRP_MJ_CLOSE] = &CompleteSuccess;
  object->majorFunction[kernel::IRP_MJ_WRITE] = &DispatchPipeWrite;
  object->driverUnload = &FreeServicePath;
  return STATUS_SUCCESS;
}

}  // namespace

void LinkTest::Start(const device::AdapterProfile& profile, uint32_t maxTransferSize, bool configure) {
  std::string error;
  // The profile can be rejected; the error text is then shown and the test stops.
  device = device::VirtualAdapter::Create(profile, &error);
  ASSERT_TRUE(device) << error;
  // The Parameters key is created before the bus starts, so the driver can write the published
  // values into the device's subkey below it.
  ASSERT_EQ(kernel::CreateKeyTree(std::string(kServicePath) + "\\Parameters"), STATUS_SUCCESS);
  usb::UsbBusOptions options;
  options.hardwareKeyPath = kHardwareKeyPath;
  options.deviceKeyPath = kDeviceKeyPath;
  ASSERT_EQ(bus.Start(device.get(), options), STATUS_SUCCESS);

  ASSERT_EQ(kernel::pnp::LoadDriver(&TestDriverEntry, kServicePath, &driver), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CreateDevice(driver, sizeof(AdapterContext), kernel::FILE_DEVICE_UNKNOWN, 0, false, &fdo),
            STATUS_SUCCESS);
  // The context is built in place in the device extension, so TearDown must run its destructor
  // explicitly before the device is deleted.
  adapter = new (fdo->deviceExtension) AdapterContext();
  adapter->deviceObject = fdo;
  adapter->physicalDeviceObject = bus.Pdo();
  adapter->driverObject = driver;
  // Attaching puts the function device above the bus PDO, and the requests the driver sends
  // downward reach the virtual adapter through it.
  adapter->lowerDeviceObject = kernel::AttachDeviceToDeviceStack(fdo, bus.Pdo());
  ASSERT_NE(adapter->lowerDeviceObject, nullptr);
  // Direct I/O and a cleared initializing flag are set only after the context is filled in.
  fdo->flags |= kernel::DO_DIRECT_IO;
  fdo->flags &= ~kernel::DO_DEVICE_INITIALIZING;
  adapter->deviceSlot = kTestSlot;
  adapter->maxTransferSize = maxTransferSize;
  adapter->maxCursorTxSize = 512;
  adapter->maxControlInSize = 512;
  adapter->vendorVer = profile.vendorVer;
  InitializeIoReferences(*adapter);
  // The PnP state moves through Stopped to Started, as a real start would.
  SetPnpState(*adapter, PnpState::Stopped);
  SetPnpState(*adapter, PnpState::Started);
  adapter->requestsAdmitted = 1;  // as after a successful start procedure
  if (configure) {
    ASSERT_EQ(ConfigureDevice(*adapter), STATUS_SUCCESS);
  }
  // Clearing the log means that VendorControls sees only what the test itself sends, not the
  // configuration requests.
  bus.Endpoint()->ClearLog();
}

// The order matters: the context is destroyed before DeleteDevice frees its storage, and the
// driver is unloaded before the bus and adapter go.
void LinkTest::TearDown() {
  if (adapter) {
    // Every path that took an I/O reference gave it back.
    EXPECT_EQ(IoReferenceCount(*adapter), 1);
    (void)Deconfigure(*adapter);
    kernel::DetachDevice(bus.Pdo());
    adapter->~AdapterContext();
    adapter = nullptr;
  }
  if (fdo) kernel::DeleteDevice(fdo);
  fdo = nullptr;
  if (driver) {
    EXPECT_EQ(kernel::pnp::UnloadDriver(driver), STATUS_SUCCESS);
  }
  driver = nullptr;
  bus.Stop();
  device.reset();
}

// Returns the first value with a matching name, or nothing when the key or the value is missing.
std::optional<std::vector<uint8_t>> LinkTest::DeviceValue(std::string_view name) {
  std::vector<kernel::RegistryValue> values;
  if (!NT_SUCCESS(kernel::EnumerateValues(std::string(kServicePath) + "\\Parameters\\0003", &values))) {
    return std::nullopt;
  }
  for (const kernel::RegistryValue& value : values) {
    if (value.name == name) return value.data;
  }
  return std::nullopt;
}

// ErrorCode must be a four-byte REG_BINARY value read little-endian; any other size fails the test
// and gives nothing.
std::optional<uint32_t> LinkTest::PublishedErrorCode() {
  std::vector<kernel::RegistryValue> values;
  if (!NT_SUCCESS(kernel::EnumerateValues(std::string(kServicePath) + "\\Parameters\\0003", &values))) {
    return std::nullopt;
  }
  for (const kernel::RegistryValue& value : values) {
    if (value.name == "ErrorCode") {
      EXPECT_EQ(value.type, kernel::REG_BINARY);
      EXPECT_EQ(value.data.size(), 4u);
      if (value.data.size() != 4) return std::nullopt;
      return uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 | uint32_t(value.data[2]) << 16 |
             uint32_t(value.data[3]) << 24;
    }
  }
  return std::nullopt;
}

std::vector<usb::VirtualEndpoint::ControlRecord> LinkTest::VendorControls() {
  std::vector<usb::VirtualEndpoint::ControlRecord> vendor;
  for (const auto& record : bus.Endpoint()->Controls()) {
    // Bits 5-6 of bmRequestType hold the USB request type, and only vendor requests are kept, in
    // log order.
    if ((record.setup.bmRequestType & 0x60) == usb::USB_REQUEST_TYPE_VENDOR) vendor.push_back(record);
  }
  return vendor;
}

uint32_t LinkTest::PipeNumberOf(uint8_t endpointAddress) {
  const usb::InterfaceInformation* info = adapter->usbConfiguration.interfaceInfo;
  EXPECT_NE(info, nullptr);
  for (uint32_t i = 0; info && i < info->numberOfPipes; ++i) {
    if (info->pipes[i].endpointAddress == endpointAddress) return i;
  }
  ADD_FAILURE() << "no pipe for endpoint " << int(endpointAddress);
  // With no interface information or no matching endpoint, the test fails and returns 0xFF.
  return 0xFF;
}

std::vector<uint8_t> LinkTest::MemoryWriteCommand(uint32_t total) {
  std::vector<uint8_t> bytes(total);
  // Everything after the 32-byte header is payload; for example, total 544 gives 512, and header
  // bytes 16 to 31 stay zero.
  const uint32_t payload = total - 32;
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, 0);        // operation: memory write
  put32(4, payload);  // bytes after the header
  put32(8, 0);        // device address
  put32(12, payload);
  // Byte i holds i*7 modulo 256, so byte 32 is 224 and byte 33 is 231.
  for (uint32_t i = 32; i < total; ++i) bytes[i] = uint8_t(i * 7);
  return bytes;
}

}  // namespace driver::test
