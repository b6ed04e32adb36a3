// Driver load, add-device with each of its failures, and the slot table that names every
// adapter's registry key.
#include "driver/core/driver_entry.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/core/device_events.h"
#include "driver/core/io_reference.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "kernel/device.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"

namespace driver {
namespace {

constexpr char kServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";

// The adapter attached over `pdo`, or null.
AdapterContext* AdapterOver(kernel::DeviceObject* pdo) {
  // GetAttachedDevice returns the top of the stack. When that is the PDO itself, nothing is
  // attached and the result is null; otherwise the top's extension is the adapter.
  kernel::DeviceObject* top = kernel::GetAttachedDevice(pdo);
  return top == pdo ? nullptr : top->Extension<AdapterContext>();
}

// The driver loaded through its entry routine, with adapters added over PDOs of the built-in bus
// (add-device talks to no device, so none is needed).
class DriverEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Parameters key is created under the service path before the driver is loaded through its
    // entry routine.
    ASSERT_EQ(kernel::CreateKeyTree(std::string(kServicePath) + "\\Parameters"), STATUS_SUCCESS);
    ASSERT_EQ(kernel::pnp::LoadDriver(&DriverEntry, kServicePath, &driver), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Allocation faults are cleared first so that removal and unload allocate normally. Only PDOs
    // that still carry an attached device get a remove request, since tests may already have
    // removed theirs.
    kernel::verifier::ClearAllocationFaults();
    for (kernel::DeviceObject* pdo : pdos) {
      if (kernel::GetAttachedDevice(pdo) != pdo) {
        EXPECT_EQ(kernel::pnp::SendPnp(pdo, kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      }
      kernel::DeleteDevice(pdo);
    }
    EXPECT_EQ(kernel::pnp::UnloadDriver(driver), STATUS_SUCCESS);
  }

  kernel::DeviceObject* NewPdo() {
    kernel::DeviceObject* pdo = nullptr;
    EXPECT_EQ(kernel::pnp::CreatePhysicalDeviceObject({}, &pdo), STATUS_SUCCESS);
    pdos.push_back(pdo);
    return pdo;
  }
  void Remove(kernel::DeviceObject* pdo) {
    ASSERT_EQ(kernel::pnp::SendPnp(pdo, kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  }

  kernel::DriverObject* driver = nullptr;
  std::vector<kernel::DeviceObject*> pdos;
};

TEST_F(DriverEntryTest, AddDevicePreparesAnAdapterReadyForStart) {
  kernel::DeviceObject* pdo = NewPdo();
  // After add-device the adapter is attached directly to the PDO, so the lower device is the PDO.
  // It is stopped, holds one I/O reference, and takes slot 0 as the only adapter. The initializing
  // flag is cleared, while power-pagable and direct I/O are set.
  ASSERT_EQ(kernel::pnp::AddDevice(driver, pdo), STATUS_SUCCESS);
  AdapterContext* adapter = AdapterOver(pdo);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->physicalDeviceObject, pdo);
  EXPECT_EQ(adapter->lowerDeviceObject, pdo);
  EXPECT_EQ(adapter->driverObject, driver);
  EXPECT_EQ(CurrentPnpState(*adapter), PnpState::Stopped);
  EXPECT_EQ(IoReferenceCount(*adapter), 1);
  EXPECT_EQ(adapter->deviceSlot, 0u);
  EXPECT_NE(adapter->eventBuffer, nullptr);
  EXPECT_NE(adapter->statusReader, nullptr);
  EXPECT_EQ(adapter->maxTransferSize, kMaxTransferSizeLarge);
  const uint32_t flags = adapter->deviceObject->flags;
  EXPECT_EQ(flags & kernel::DO_DEVICE_INITIALIZING, 0u);
  EXPECT_NE(flags & kernel::DO_POWER_PAGABLE, 0u);
  EXPECT_NE(flags & kernel::DO_DIRECT_IO, 0u);
  EXPECT_EQ(adapter->deviceObject->deviceType, kernel::FILE_DEVICE_UNKNOWN);
}

// Each allocation add-device makes, failed in turn: a failure that ends add-device leaves no
// device object, no slot taken and nothing allocated behind (the verifier lists any leak by tag at
// teardown); the event buffer is the one allocation add-device can do without.
TEST_F(DriverEntryTest, EachAllocationFailureLeavesNothingBehindOrOnlyTheEventReports) {
  struct Case {
    const char* name;
    kernel::PoolTag tag;
    NTSTATUS expected;
  };
  // Each case fails only allocations with one tag. The device object, the status reader and its
  // request end add-device, while the event buffer does not.
  for (const Case& c : {Case{"device object", kernel::PoolTag("Devo"), STATUS_INSUFFICIENT_RESOURCES},
                        Case{"status reader", kernel::PoolTag("StRd"), STATUS_INSUFFICIENT_RESOURCES},
                        Case{"status reader's request", kernel::PoolTag("Irp "), STATUS_INSUFFICIENT_RESOURCES},
                        Case{"event buffer", kTagEventBuffer, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.name);
    kernel::DeviceObject* pdo = NewPdo();
    kernel::verifier::FailAllocationsWithTag(c.tag);
    EXPECT_EQ(kernel::pnp::AddDevice(driver, pdo), c.expected);
    // Faults are cleared right after add-device, so nothing that follows is affected by the
    // injected failure.
    kernel::verifier::ClearAllocationFaults();
    AdapterContext* adapter = AdapterOver(pdo);
    // A failed add-device leaves no adapter over the PDO, no device object on the driver, and no
    // outstanding event-buffer block.
    if (!NT_SUCCESS(c.expected)) {
      EXPECT_EQ(adapter, nullptr);
      EXPECT_EQ(driver->deviceObject, nullptr) << "a device object was left behind";
      EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagEventBuffer), 0u);
      continue;
    }
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->eventBuffer, nullptr);
    // The event is still recorded; only its report is skipped.
    EXPECT_EQ(ReportDeviceEvent(*adapter, 0x10120003), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->lastError.load(), 0x10120003u);
    // Slot 0 is expected each time because each failed attempt releases its slot and each
    // successful adapter is removed at the end of its iteration.
    EXPECT_EQ(adapter->deviceSlot, 0u) << "the failed attempts gave their slots back";
    Remove(pdo);
  }
}

TEST_F(DriverEntryTest, SlotsAreTheLowestFreeAndThe129thAdapterSharesSlot255) {
  std::vector<kernel::DeviceObject*> added;
  // The first kDeviceSlots adapters take slots 0 upward in order. The two added beyond them both
  // receive kSharedDeviceSlot.
  for (uint32_t i = 0; i < kDeviceSlots + 2; ++i) {
    kernel::DeviceObject* pdo = NewPdo();
    ASSERT_EQ(kernel::pnp::AddDevice(driver, pdo), STATUS_SUCCESS);
    added.push_back(pdo);
    EXPECT_EQ(AdapterOver(pdo)->deviceSlot, i < kDeviceSlots ? i : kSharedDeviceSlot) << "adapter " << i;
  }
  // A removed adapter's slot is the next one handed out; removing a sharer of 255 frees nothing.
  Remove(added[3]);
  // added[kDeviceSlots] is the first adapter sharing kSharedDeviceSlot. Removing it frees no slot,
  // so the adapter after the one that reuses slot 3 shares the slot again.
  Remove(added[kDeviceSlots]);
  kernel::DeviceObject* again = NewPdo();
  ASSERT_EQ(kernel::pnp::AddDevice(driver, again), STATUS_SUCCESS);
  EXPECT_EQ(AdapterOver(again)->deviceSlot, 3u);
  kernel::DeviceObject* beyond = NewPdo();
  ASSERT_EQ(kernel::pnp::AddDevice(driver, beyond), STATUS_SUCCESS);
  EXPECT_EQ(AdapterOver(beyond)->deviceSlot, kSharedDeviceSlot);
}

TEST(DriverEntryWdmTest, OlderStacksGetTheSmallTransferSize) {
  struct Case {
    uint8_t major, minor;
    uint32_t expected;
  };
  // Each case boots a fresh machine reporting the given WDM major and minor version. 1.0x48 gets
  // the small transfer size, while 6.0 and 1.0x10 get the large one.
  for (const Case& c : {Case{1, 0x48, kMaxTransferSizeSmall}, Case{6, 0, kMaxTransferSizeLarge},
                        Case{1, 0x10, kMaxTransferSizeLarge}}) {
    kernel::MachineOptions options;
    options.wdmMajor = c.major;
    options.wdmMinor = c.minor;
    kernel::machine::Boot(options);
    ASSERT_EQ(kernel::CreateKeyTree(std::string(kServicePath) + "\\Parameters"), STATUS_SUCCESS);
    kernel::DriverObject* loaded = nullptr;
    ASSERT_EQ(kernel::pnp::LoadDriver(&DriverEntry, kServicePath, &loaded), STATUS_SUCCESS);
    kernel::DeviceObject* pdo = nullptr;
    ASSERT_EQ(kernel::pnp::CreatePhysicalDeviceObject({}, &pdo), STATUS_SUCCESS);
    ASSERT_EQ(kernel::pnp::AddDevice(loaded, pdo), STATUS_SUCCESS);
    EXPECT_EQ(AdapterOver(pdo)->maxTransferSize, c.expected);
    EXPECT_EQ(kernel::pnp::SendPnp(pdo, kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    kernel::DeleteDevice(pdo);
    EXPECT_EQ(kernel::pnp::UnloadDriver(loaded), STATUS_SUCCESS);
    // Shutdown returning an empty string is expected after each iteration's remove, delete and
    // unload.
    EXPECT_EQ(kernel::machine::Shutdown(), "");
  }
  // Each iteration shuts its own machine down, so a default machine is booted again after the
  // loop.
  kernel::machine::Boot();
}

}  // namespace
}  // namespace driver
