// The display association of driver model 0: publishing and withdrawing the association interface
// of a head, waiting for the display driver's object, and the two control requests about it.
#include "driver/client/association.h"

#include <cstring>
#include <new>
#include <utility>

#include "driver/client/device_interfaces.h"
#include "driver/core/registry_access.h"
#include "kernel/interface.h"
#include "kernel/registry.h"
#include "usb/wire.h"

namespace driver {
namespace {

constexpr char kAssocDisplayIdValue[] = "AssocDispID";

// Callers that pass no result pointer (head creation, the monitor thread, removal) get nothing
// written.
void WriteResult(uint32_t* result, uint32_t value) {
  if (result != nullptr) *result = value;
}

// The association interface class of a display ID: the base with the ID added to its first field
// (wrapping, so every ID has a class).
kernel::Guid AssociationClass(int32_t displayId) {
  kernel::Guid guid = kAssociationInterfaceBase;
  guid.data1 += static_cast<uint32_t>(displayId);
  return guid;
}

void WithdrawLocked(DisplayAssociation& association, uint32_t* result, bool updateId) REQUIRES(association.mutex) {
  if (!association.link.empty()) {
    // The link goes whatever the disable says: a link kept after a failed disable would make every
    // later publish of this head believe it is still published.
    (void)kernel::SetDeviceInterfaceState(association.link.view(), false);
    association.link.Free();
  }
  WriteResult(result, association::kNone);
  association.objectEvent.Reset();
  association.state = association::kNone;
  if (updateId) association.displayId = kNoDisplayId;
}

// Registers and enables the interface of `displayId`. The link is kept only when both succeed, so
// that a failed enable leaves nothing that a later call could mistake for a published interface.
NTSTATUS PublishLocked(DisplayAssociation& association, int32_t displayId) REQUIRES(association.mutex) {
  char reference[8];
  HeadReferenceString(association.head->headIndex, reference);
  kernel::PoolString link;
  NTSTATUS status =
      kernel::RegisterDeviceInterface(association.physicalDevice, AssociationClass(displayId), reference, &link);
  if (!NT_SUCCESS(status)) return status;
  status = kernel::SetDeviceInterfaceState(link.view(), true);
  if (!NT_SUCCESS(status)) return status;
  association.link = std::move(link);
  return STATUS_SUCCESS;
}

NTSTATUS AssociateLocked(DisplayAssociation& association, int32_t displayId, uint32_t waitMs, uint32_t* result,
                         bool updateId) REQUIRES(association.mutex) {
  if (displayId == kNoDisplayId) {
    WithdrawLocked(association, result, updateId);
    return STATUS_SUCCESS;
  }
  if (!association.link.empty()) {
    // Another ID is published: the display side must withdraw it first.
    if (association.displayId.load() != displayId) return STATUS_SUCCESS;
    // Already published for this ID: only a caller still waiting for the display object has
    // anything left to do.
    if (association.state.load() != association::kPublished || waitMs == 0) return STATUS_SUCCESS;
  } else {
    const NTSTATUS status = PublishLocked(association, displayId);
    if (!NT_SUCCESS(status)) return status;
    association.state = association::kPublished;
    WriteResult(result, association::kPublished);
  }
  if (waitMs != 0) {
    // The display object's registration sets the event without this mutex, so it can arrive
    // while this wait holds it.
    if (kernel::WaitForSingleObject(association.objectEvent, kernel::Duration::Milliseconds(waitMs)) ==
        STATUS_SUCCESS) {
      association.state = association::kObjectRegistered;
      WriteResult(result, association::kObjectRegistered);
    } else {
      WriteResult(result, association::kWaitTimedOut);
    }
  }
  if (updateId) association.displayId = displayId;
  return STATUS_SUCCESS;
}

void AddReference(DisplayAssociation* association) { association->references.fetch_add(1); }

// The last reference withdraws and frees. Nobody else can hold the mutex then: every holder holds
// a reference, so the wait below never blocks, and the mutex is never destroyed while owned.
void DropReference(DisplayAssociation* association) {
  if (association->references.fetch_sub(1) != 1) return;
  {
    kernel::MutexGuard guard(association->mutex);
    WithdrawLocked(*association, nullptr, true);
  }
  association->~DisplayAssociation();
  kernel::FreePool(association, kTagAssociation);
}

}  // namespace

DisplayAssociation* CreateAssociation(HeadContext& head) {
  void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(DisplayAssociation), kTagAssociation,
                                     kernel::PoolFlags::Zeroed);
  if (block == nullptr) return nullptr;
  auto* association = new (block) DisplayAssociation();
  association->head = &head;
  association->physicalDevice = head.adapter != nullptr ? head.adapter->physicalDeviceObject : nullptr;
  (void)Associate(association, kNoDisplayId, 0, nullptr, true);
  return association;
}

NTSTATUS Associate(DisplayAssociation* association, int32_t displayId, uint32_t waitMs, uint32_t* result,
                   bool updateId) {
  if (association == nullptr) return STATUS_UNSUCCESSFUL;
  AddReference(association);
  NTSTATUS status = STATUS_TIMEOUT;
  if (association->mutex.TryAcquire(kAssociationLockWait)) {
    status = AssociateLocked(*association, displayId, waitMs, result, updateId);
    association->mutex.Release();
  }
  DropReference(association);
  return status;
}

bool AssociationPublished(DisplayAssociation* association) {
  if (association == nullptr) return false;
  AddReference(association);
  bool published = false;
  if (association->mutex.TryAcquire(kAssociationLockWait)) {
    published = !association->link.empty();
    association->mutex.Release();
  }
  DropReference(association);
  return published;
}

NTSTATUS RecordDisplayId(DisplayAssociation* association, int32_t displayId, uint32_t* result) {
  WriteResult(result, association::kNone);
  if (association == nullptr || displayId == kNoDisplayId) return STATUS_UNSUCCESSFUL;
  AddReference(association);
  // The mutex makes "nothing is published" and the new ID one step against a concurrent publish.
  NTSTATUS status = STATUS_TIMEOUT;
  if (association->mutex.TryAcquire(kAssociationLockWait)) {
    status = STATUS_UNSUCCESSFUL;
    if (association->link.empty()) {
      association->displayId = displayId;
      WriteResult(result, association::kPublished);
      status = STATUS_SUCCESS;
    }
    association->mutex.Release();
  }
  DropReference(association);
  return status;
}

void NoteObjectRegistered(DisplayAssociation* association) {
  if (association == nullptr) return;
  association->objectEvent.Set();
  association->state = association::kObjectRegistered;
}

void CloseAssociations(AdapterContext& adapter) {
  for (HeadContext& head : adapter.heads) (void)Associate(head.association, kNoDisplayId, 0, nullptr, true);
}

void FreeAssociation(HeadContext& head) {
  DisplayAssociation* association = std::exchange(head.association, nullptr);
  if (association == nullptr) return;
  // Without other users this withdraws and frees at once; a call still holding or waiting for the
  // mutex does both when it leaves, so removal never waits on it and never frees under it.
  DropReference(association);
}

NTSTATUS AssociateDisplayRequest(AdapterContext& adapter, HeadContext& head, uint8_t* buffer) {
  const int32_t displayId = static_cast<int32_t>(usb::ReadLe32(buffer));
  const bool noWait = usb::ReadLe32(buffer + 8) != 0;
  // Paths that leave the result alone return the caller's own bytes.
  uint32_t result = usb::ReadLe32(buffer + 12);

  uint8_t stored[4];
  usb::WriteLe32(stored, static_cast<uint32_t>(displayId));
  (void)WriteDeviceValueTyped(adapter.driverObject, adapter.deviceSlot, kAssocDisplayIdValue, kernel::REG_DWORD,
                              sizeof stored, stored);

  NTSTATUS status;
  // A head that reports hot plug publishes only with a monitor (a failed question counts as none);
  // otherwise the ID waits for the monitor thread to publish it on arrival. Heads without hot
  // plug never ask the device.
  if (displayId != kNoDisplayId && head.hotplugFlag != 0 && !MonitorAttached(adapter, head)) {
    status = RecordDisplayId(head.association, displayId, &result);
  } else {
    status = Associate(head.association, displayId, noWait ? 0 : kAssociateWaitMs, &result, true);
  }
  usb::WriteLe32(buffer + 12, result);
  return status;
}

NTSTATUS GetAssociationRequest(HeadContext& head, uint8_t* output) {
  DisplayAssociation* association = head.association;
  if (association == nullptr) return STATUS_INVALID_PARAMETER;
  std::memset(output, 0, 16);
  usb::WriteLe32(output + 0, 0);
  usb::WriteLe32(output + 4, static_cast<uint32_t>(association->displayId.load()));
  usb::WriteLe32(output + 8, association->state.load());
  usb::WriteLe32(output + 12, 1);
  return STATUS_SUCCESS;
}

}  // namespace driver
