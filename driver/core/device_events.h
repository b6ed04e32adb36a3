// How the adapter tells others what happens to it: event codes to the registered display objects,
// and the device event record (a custom target-device-change notice) that listeners outside the
// driver receive.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/interface.h"
#include "kernel/pool.h"
#include "kernel/status.h"

namespace driver {

// Codes passed to the display objects' callbacks.
namespace display_event {
inline constexpr uint32_t kRemoving = 10;          // removal (not after a surprise removal)
inline constexpr uint32_t kFullPower = 11;         // back at full power
inline constexpr uint32_t kEnteringLowPower = 13;  // going to a low-power state
inline constexpr uint32_t kSurpriseRemoval = 14;
inline constexpr uint32_t kStopping = 16;  // query-remove, query-stop and stop
inline constexpr uint32_t kCancelled = 19;  // a pending remove or stop was cancelled
}  // namespace display_event

// The device event GUID that the record carries: {5A3C2E71-9B0D-4F61-8E2A-6C1D7B40E913}.
inline constexpr kernel::Guid kDeviceEventGuid{0x5A3C2E71, 0x9B0D, 0x4F61, {0x8E, 0x2A, 0x6C, 0x1D, 0x7B, 0x40, 0xE9, 0x13}};

inline constexpr kernel::PoolTag kTagEventBuffer("ERRP");
inline constexpr uint32_t kEventBufferBytes = 36;  // allocated; the record uses 32
inline constexpr uint32_t kEventRecordBytes = 32;

// Calls the head's extended-kind object's callback and then the mirror-kind object's, each with
// (object, code, argument) when both halves of its pair are set. Each pair is read once.
void NotifyHeadDisplayObjects(HeadContext& head, uint32_t code, void* argument);

// Calls, for output 0 and then output 1, the extended-kind object's callback and then the
// mirror-kind object's, each with (object, code, argument) when both halves of its pair are set.
// Each pair is read once. Every code goes to both pairs whatever the object kind. Passive level.
void NotifyDisplayObjects(AdapterContext& adapter, uint32_t code, void* argument);

// Stores `code` in lastError and, when the event buffer exists, fills the 32-byte record and
// reports it asynchronously against the physical device object. Returns the report's status, or
// STATUS_INVALID_PARAMETER when there is no buffer. Passive level.
NTSTATUS ReportDeviceEvent(AdapterContext& adapter, uint32_t code);

}  // namespace driver
