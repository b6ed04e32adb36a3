// The display association of driver model 0: the display side names a display ID for a head, the
// driver publishes an interface for that ID and waits for the display driver's object to register.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/clock.h"
#include "kernel/io_string.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/sync.h"

namespace driver {

inline constexpr kernel::PoolTag kTagAssociation("assc");
inline constexpr int32_t kNoDisplayId = -1;
inline constexpr kernel::Duration kAssociationLockWait = kernel::Duration::Seconds(5);
inline constexpr uint32_t kAssociateWaitMs = 2000;  // IOCTL_UD_ASSOCIATE_DISPLAY's wait

// Association states and results.
namespace association {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kObjectRegistered = 1;
inline constexpr uint8_t kWaitTimedOut = 2;  // a result only
inline constexpr uint8_t kPublished = 3;
}  // namespace association

struct DisplayAssociation {
  HeadContext* head = nullptr;
  kernel::DeviceObject* physicalDevice = nullptr;
  kernel::Mutex mutex;  // serialises every association operation; guards link and state changes
  kernel::PoolString link GUARDED_BY(mutex);  // the association interface; empty when none
  kernel::Event objectEvent{kernel::EventType::Notification, false};  // a display object registered
  std::atomic<int32_t> displayId{kNoDisplayId};
  std::atomic<uint8_t> state{association::kNone};
  // One for the head plus one for each call in progress that may wait (Associate,
  // RecordDisplayId). FreeAssociation gives up the head's; whoever drops the last one withdraws
  // and frees the record, so a call still holding or waiting for the mutex never finds it freed.
  std::atomic<int32_t> references{1};
};

// Allocates the head's association (non-paged, "assc") and withdraws, so it starts empty; null
// when the pool refuses. Passive level.
DisplayAssociation* CreateAssociation(HeadContext& head);

// Publishes, withdraws and waits, all under the association's mutex (at most 5 s, else
// STATUS_TIMEOUT with nothing done). `result` may be null. Passive level.
NTSTATUS Associate(DisplayAssociation* association, int32_t displayId, uint32_t waitMs, uint32_t* result,
                   bool updateId);
// Whether the association interface is published now; false when the mutex is not obtained.
bool AssociationPublished(DisplayAssociation* association);
// Remembers the ID without publishing (the monitor is not there yet).
NTSTATUS RecordDisplayId(DisplayAssociation* association, int32_t displayId, uint32_t* result);
// A display object registered for the head.
void NoteObjectRegistered(DisplayAssociation* association);
// Withdraws both heads' associations, forgetting their IDs.
void CloseAssociations(AdapterContext& adapter);
// Withdraws and frees one head's association; the head's pointer is cleared. When another call
// still uses the record (holds or waits for its mutex), the last of them frees it on its way out.
// Passive level.
void FreeAssociation(HeadContext& head);

// IOCTL_UD_ASSOCIATE_DISPLAY on a head: `buffer` is the 16-byte request, answered in place.
NTSTATUS AssociateDisplayRequest(AdapterContext& adapter, HeadContext& head, uint8_t* buffer);
// IOCTL_UD_GET_ASSOCIATION: writes the 16-byte answer; STATUS_INVALID_PARAMETER without an
// association.
NTSTATUS GetAssociationRequest(HeadContext& head, uint8_t* output);

}  // namespace driver
