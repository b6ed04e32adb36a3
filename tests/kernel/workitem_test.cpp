// Work items: they run at passive level with their device object alive, even when the device is
// deleted while they wait, and may free themselves.
#include <gtest/gtest.h>

#include "kernel/device.h"
#include "kernel/irql.h"
#include "kernel/machine.h"
#include "kernel/workitem.h"
#include "tests/kernel/io_fixture.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

// State shared between a test and Routine, passed to the work item as its context.
struct WorkRun {
  // Holds the routine back until the test sets it, which lets a test act while the item is queued.
  Event gate{EventType::Notification, false};
  Event done{EventType::Notification, false};
  IoWorkItem* item = nullptr;
  DeviceObject* device = nullptr;
  // Starts at dispatch so that a routine that never ran cannot pass the passive-level check.
  Irql irql = Irql::Dispatch;
  bool deletedWhenRun = false;
  uint32_t extensionWord = 0;
};

// Records what it sees once the gate opens, then frees its own item before signalling done, so the
// test also shows an item may be freed from inside its routine.
void Routine(DeviceObject* device, void* context) {
  auto* run = static_cast<WorkRun*>(context);
  (void)WaitForSingleObject(run->gate);
  run->device = device;
  run->irql = CurrentIrql();
  run->deletedWhenRun = IsDeviceDeleted(device);
  run->extensionWord = *device->Extension<uint32_t>();  // the device's memory is still there
  FreeWorkItem(run->item);                              // as a restart routine frees its own item
  run->done.Set();
}

TEST(WorkItemTest, RunsAtPassiveLevelWithItsDevice) {
  test::TwoDeviceStack stack;
  DeviceObject* device = nullptr;
  // Four bytes of extension, room for the one uint32_t the routine reads back.
  ASSERT_EQ(CreateDevice(stack.driver, 4, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
  *device->Extension<uint32_t>() = 0x5A5A;
  WorkRun run;
  // Opened in advance, so the routine runs as soon as a worker picks it up.
  run.gate.Set();
  run.item = AllocateWorkItem(device);
  ASSERT_NE(run.item, nullptr);
  // Queued from dispatch level; the routine must still run at passive level.
  test::AtDispatch([&] { QueueWorkItem(run.item, &Routine, &run, WorkQueueType::DelayedWorkQueue); });
  ASSERT_EQ(WaitForSingleObject(run.done, Duration::Seconds(10)), STATUS_SUCCESS);
  EXPECT_EQ(run.device, device);
  EXPECT_EQ(run.irql, Irql::Passive);
  EXPECT_FALSE(run.deletedWhenRun);
  EXPECT_EQ(run.extensionWord, 0x5A5Au);
  // Count of device blocks before the delete; once the device is deleted and the item's reference
  // gone, it drops by one.
  const uint64_t devices = verifier::OutstandingBlocks(PoolTag("Devo"));
  DeleteDevice(device);
  // Eventually polls, because the reference may be dropped only after done has been set.
  EXPECT_TRUE(test::Eventually([&] { return verifier::OutstandingBlocks(PoolTag("Devo")) == devices - 1; }))
      << "the item's reference is dropped once it has run";
}

TEST(WorkItemTest, DeviceDeletedWhileItsItemWaitsStaysUntilTheItemHasRun) {
  test::TwoDeviceStack stack;
  DeviceObject* device = nullptr;
  ASSERT_EQ(CreateDevice(stack.driver, 4, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
  *device->Extension<uint32_t>() = 7;
  const uint64_t devices = verifier::OutstandingBlocks(PoolTag("Devo"));
  WorkRun run;
  run.item = AllocateWorkItem(device);
  // Queued with the gate still closed, so the routine is held until the device has been deleted.
  QueueWorkItem(run.item, &Routine, &run, WorkQueueType::DelayedWorkQueue);
  DeleteDevice(device);
  EXPECT_EQ(verifier::OutstandingBlocks(PoolTag("Devo")), devices) << "the queued item holds the device";
  run.gate.Set();
  ASSERT_EQ(WaitForSingleObject(run.done, Duration::Seconds(10)), STATUS_SUCCESS);
  // The routine sees the device as deleted, yet its extension still holds the value written before
  // the delete.
  EXPECT_TRUE(run.deletedWhenRun);
  EXPECT_EQ(run.extensionWord, 7u);
  EXPECT_TRUE(test::Eventually([&] { return verifier::OutstandingBlocks(PoolTag("Devo")) == devices - 1; }));
}

}  // namespace
}  // namespace kernel
