// Work items on the kernel layer's work queue, each holding a reference on its device while it
// waits and runs.
#include "kernel/workitem.h"

#include <atomic>
#include <new>

#include "kernel/device.h"
#include "kernel/machine.h"
#include "kernel/pool.h"
#include "kernel/thread.h"

namespace kernel {

namespace {
constexpr PoolTag kWorkItemTag{"IoWk"};
}

struct IoWorkItem {
  DeviceObject* device = nullptr;
  std::atomic<bool> queued{false};
  IoWorkItemRoutine routine = nullptr;
  void* context = nullptr;
};

namespace {
void RunWorkItem(void* parameter) {
  auto* item = static_cast<IoWorkItem*>(parameter);
  DeviceObject* device = item->device;
  IoWorkItemRoutine routine = item->routine;
  void* context = item->context;
  // From here the routine may free the item or queue it again; it is not touched after this.
  item->queued = false;
  routine(device, context);
  DereferenceDevice(device);
}
}  // namespace

IoWorkItem* AllocateWorkItem(DeviceObject* device) {
  void* block = AllocatePool(PoolType::NonPaged, sizeof(IoWorkItem), kWorkItemTag);
  if (!block) return nullptr;
  auto* item = new (block) IoWorkItem();
  item->device = device;
  return item;
}

void QueueWorkItem(IoWorkItem* item, IoWorkItemRoutine routine, void* context, WorkQueueType queueType) {
  if (!routine) verifier::Breach(verifier::rule::kWorkItemMisuse, "QueueWorkItem without a routine");
  if (item->queued.exchange(true)) verifier::Breach(verifier::rule::kWorkItemMisuse, "work item queued while it waits");
  item->routine = routine;
  item->context = context;
  ReferenceDevice(item->device);
  QueueWork(&RunWorkItem, item);
}

void FreeWorkItem(IoWorkItem* item) {
  if (!item) return;
  if (item->queued.load()) verifier::Breach(verifier::rule::kWorkItemMisuse, "work item freed while it waits");
  item->~IoWorkItem();
  FreePool(item, kWorkItemTag);
}

}  // namespace kernel
