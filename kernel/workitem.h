// Work items: a driver's way to get work done at passive level on a worker thread. A queued item
// holds a reference on its device object, so the device may be deleted while the item waits.
#pragma once
#include "kernel/status.h"

namespace kernel {

class DeviceObject;
struct IoWorkItem;

enum class WorkQueueType : uint8_t { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue };
using IoWorkItemRoutine = void (*)(DeviceObject* device, void* context);

// Null when the pool refuses. Any level up to dispatch.
IoWorkItem* AllocateWorkItem(DeviceObject* device);
// Queues the item to run routine(device, context) once. An item may be queued again once its
// routine has started; queueing it while it waits stops the process.
void QueueWorkItem(IoWorkItem* item, IoWorkItemRoutine routine, void* context, WorkQueueType queueType);
// Frees the item; it may be freed from inside its own routine, but not while it waits.
void FreeWorkItem(IoWorkItem* item);

namespace verifier::rule {
inline constexpr char kWorkItemMisuse[] = "work item misuse";
}  // namespace verifier::rule

}  // namespace kernel
