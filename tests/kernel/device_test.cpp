// Device objects: extensions, stacks, references that outlive deletion, and the verifier's rules
// for deleting a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/device.h"
#include "kernel/irp_queue.h"
#include "kernel/machine.h"
#include "kernel/thread.h"
#include "tests/kernel/io_fixture.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::TwoDeviceStack;
using testing::HasSubstr;

// Verifier stops are matched by their rule text after this prefix.
std::string Rule(const char* rule) { return std::string("VERIFIER: ") + rule; }

TEST(DeviceObjectTest, ExtensionIsZeroedAndStacksGrowByOneLocationPerDevice) {
  TwoDeviceStack stack;
  DeviceObject* third = nullptr;
  // The 3592-byte extension must come back all zero; passing true marks the device exclusive.
  ASSERT_EQ(CreateDevice(stack.driver, 3592, FILE_DEVICE_UNKNOWN, 0, true, &third), STATUS_SUCCESS);
  const auto* bytes = static_cast<const unsigned char*>(third->deviceExtension);
  EXPECT_EQ(std::count(bytes, bytes + 3592, 0), 3592);
  EXPECT_TRUE(third->flags & DO_DEVICE_INITIALIZING);
  EXPECT_TRUE(third->flags & DO_EXCLUSIVE);
  EXPECT_EQ(third->driverObject, stack.driver);

  // The new device lands on the top of the stack, the upper device, and its stack size is one more
  // than that device's: 1 for lower, 2 for upper, 3 here.
  EXPECT_EQ(AttachDeviceToDeviceStack(third, stack.lower), stack.upper) << "attaches to the top, not to the target";
  EXPECT_EQ(third->stackSize, 3);
  EXPECT_EQ(GetAttachedDevice(stack.lower), third);
  EXPECT_EQ(GetLowestDevice(third), stack.lower);
  // Detaching upper removes whatever sits on it, the third device; the lower device's top is upper
  // again and the third has no lower device.
  DetachDevice(stack.upper);
  EXPECT_EQ(GetAttachedDevice(stack.lower), stack.upper);
  EXPECT_EQ(GetLowerDevice(third), nullptr);
  DeleteDevice(third);
}

TEST(DeviceObjectTest, ReferencedDeviceKeepsItsMemoryAfterDeletion) {
  TwoDeviceStack stack;
  DeviceObject* device = nullptr;
  ASSERT_EQ(CreateDevice(stack.driver, 16, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
  // Taken after CreateDevice, so the count already includes this device's block.
  const uint64_t before = verifier::OutstandingBlocks(PoolTag("Devo"));
  ReferenceDevice(device);
  // The held reference keeps the block through deletion; only the last dereference frees it,
  // leaving the count one below.
  DeleteDevice(device);
  EXPECT_TRUE(IsDeviceDeleted(device));
  std::memset(device->deviceExtension, 1, 16);  // still its memory
  EXPECT_EQ(verifier::OutstandingBlocks(PoolTag("Devo")), before);
  DereferenceDevice(device);
  EXPECT_EQ(verifier::OutstandingBlocks(PoolTag("Devo")), before - 1);
}

// Whoever still holds a reference when the machine shuts down (a thread the shutdown could not wait
// for) drops it later: the report names the device and leaves its memory alone, a leak rather
// than a block freed under its holder.
TEST(DeviceVerifierTest, ShutdownNeverFreesADeviceThatIsStillReferenced) {
  struct Case {
    const char* name;
    bool deleted;
    const char* finding;
  };
  const Case cases[] = {
      {"deleted", true, "deleted but 1 reference(s) never dropped"},
      {"never deleted", false, verifier::rule::kDeviceNeverDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverObject* driver = nullptr;
    // Each pass loads its own driver, since the pass shuts the machine down and boots it again.
    ASSERT_EQ(pnp::LoadDriver(&test::TestDriverEntry, "\\Registry\\Machine\\System\\Test", &driver), STATUS_SUCCESS);
    DeviceObject* device = nullptr;
    ASSERT_EQ(CreateDevice(driver, 16, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
    ReferenceDevice(device);
    // The deleted case leaves only the extra reference behind; the other leaves the device and its
    // driver for shutdown to find.
    if (c.deleted) {
      DeleteDevice(device);
      EXPECT_EQ(pnp::UnloadDriver(driver), STATUS_SUCCESS);
    }
    const std::string report = machine::Shutdown();
    EXPECT_THAT(report, HasSubstr(c.finding));
    // Either way the device's block stays allocated and is reported as a leak.
    EXPECT_THAT(report, HasSubstr("leak: 1 block tagged 'Devo'"));
    std::memset(device->deviceExtension, 1, 16);  // still its memory
    DereferenceDevice(device);                   // and the last holder's going frees nothing twice
    // Boots again so the next pass, and whatever runs after this test, finds a running machine.
    machine::Boot();
  }
}

TEST(DeviceVerifierDeathTest, DeletionRulesStopTheProcess) {
  // Each block runs in a child process that must die with the named rule's message.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        DeviceObject* device = nullptr;
        (void)CreateDevice(stack.driver, 0, FILE_DEVICE_UNKNOWN, 0, false, &device);
        ReferenceDevice(device);  // keeps the memory, so the second call is seen for what it is
        DeleteDevice(device);
        DeleteDevice(device);
      },
      Rule(verifier::rule::kDeviceDeletedTwice));
  // The system thread waits on an event nothing sets, so it is still running when the device is
  // deleted.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        DeviceObject* device = nullptr;
        (void)CreateDevice(stack.driver, 0, FILE_DEVICE_UNKNOWN, 0, false, &device);
        Event stop(EventType::Notification, false);
        ThreadRef thread;
        (void)CreateSystemThread(
            device, [](void* context) { (void)WaitForSingleObject(*static_cast<Event*>(context)); }, &stop, &thread);
        DeleteDevice(device);
      },
      Rule(verifier::rule::kDeviceDeletedWithThreads));
  // The upper handler queues the IRP, so it stays pending; detaching upper from lower first means
  // only the pending-IRP rule applies.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        IrpQueue queue;
        stack.OnUpper([&](DeviceObject*, Irp* irp) { return queue.Insert(irp); });
        Event done(EventType::Notification, false);
        IoStatusBlock ioStatus;
        Irp* irp = BuildDeviceIoControlRequest(0x220003, stack.upper, nullptr, 0, nullptr, 0, true, &done, &ioStatus);
        (void)CallDriver(stack.upper, irp);
        DetachDevice(stack.lower);
        DeleteDevice(stack.upper);
      },
      Rule(verifier::rule::kDeviceDeletedWithIrps));
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        DeleteDevice(stack.upper);  // still attached
      },
      Rule(verifier::rule::kDeviceDeletedAttached));
}

TEST(DeviceVerifierTest, DeletionOnceItsThreadHasEndedIsClean) {
  TwoDeviceStack stack;
  DeviceObject* device = nullptr;
  ASSERT_EQ(CreateDevice(stack.driver, 0, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
  ThreadRef thread;
  ASSERT_EQ(CreateSystemThread(device, [](void*) {}, nullptr, &thread), STATUS_SUCCESS);
  // Waiting on the thread returns once it has ended, so no thread of the device remains at
  // deletion.
  ASSERT_EQ(WaitForSingleObject(*thread.get()), STATUS_SUCCESS);
  DeleteDevice(device);
}

}  // namespace
}  // namespace kernel
