// The handlers of the display side's control requests, one per code that has behaviour now, and
// the records through which kernel-mode callers receive addresses. The dispatcher has checked the
// row's gate, lengths, head and requestor before a handler runs (driver/client/control_table.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/irp.h"
#include "kernel/status.h"
#include "usb/wire.h"

namespace driver {

// One control request as a handler sees it. `buffer` is the request's system buffer: the input on
// entry and the output on return, the bytes between the input and the output length already
// zeroed. Handlers whose row reports a variable Information count set `information`.
struct ControlCall {
  AdapterContext& adapter;
  HeadContext* head = nullptr;  // the head the row addresses; null for rows without a head
  uint8_t* buffer = nullptr;
  uint32_t inputLength = 0;
  uint32_t outputLength = 0;      // with METHOD_IN_DIRECT: the bytes of the direct buffer
  uint32_t bufferLength = 0;      // usable bytes at `buffer`
  kernel::Mdl* mdl = nullptr;     // the direct buffer of METHOD_IN_DIRECT requests, or null
  kernel::ProcessorMode requestorMode = kernel::UserMode;
  uint32_t information = 0;
};

using ControlHandler = NTSTATUS (*)(ControlCall& call);

// ---- Records that carry kernel addresses to kernel-mode callers ----------------------------------
// Addresses are pointer-sized, so a 64-bit build widens these records; on a 32-bit build they
// have the sizes the display side was built against (4 and 164 bytes).

struct KernelAddressReply {
  uintptr_t address;
};

inline constexpr uint32_t kDisplayInterfaceEntries = 30;
inline constexpr uint32_t kDisplayInterfaceVersion = 0x00010001;

struct DisplayInterfaceRecord {
  uintptr_t context;     // the head's HeadContext, first argument of every entry point
  uint32_t version;      // kDisplayInterfaceVersion
  uint32_t tableBytes;   // sizeof entries
  uint8_t reserved[32];  // zero
  uintptr_t entries[kDisplayInterfaceEntries];
};

static_assert(sizeof(void*) != 4 || sizeof(KernelAddressReply) == 4);
static_assert(sizeof(void*) != 4 || sizeof(DisplayInterfaceRecord) == 164);
static_assert(sizeof(void*) != 4 || offsetof(DisplayInterfaceRecord, entries) == 44);

// ---- Fixed values ---------------------------------------------------------------------------------

// A client's control transfer may not hold the control mutex longer than this, whatever time-out
// it asks for: the driver's own requests wait behind it.
inline constexpr uint32_t kPassThroughTimeoutCapMs = 5000;
inline constexpr uint32_t kPassThroughHeaderBytes = 24;
inline constexpr uint16_t kInterfaceVersion = 0x0501;
inline constexpr uint32_t kFrameCountRecordBytes = 72;
inline constexpr uint32_t kSizeLimitsBytes = 32;
inline constexpr uint32_t kSizeLimitsFlag = 1;
inline constexpr uint32_t kSizeLimitsWidth = 2048;
inline constexpr uint32_t kSizeLimitsHeight = 1152;
inline constexpr uint32_t kMaxRotation = 3;

// Display-object callback codes sent by control requests.
inline constexpr uint32_t kCallbackRotationChanged = 21;
inline constexpr uint32_t kCallbackObjectKindChanged = 22;

// ---- Handlers -------------------------------------------------------------------------------------
// Passive level, in the requester's thread, with an I/O reference held.

// Pass-through to the device.
NTSTATUS BulkWriteRequest(ControlCall& call);
NTSTATUS ControlWriteRequest(ControlCall& call);
NTSTATUS ControlReadRequest(ControlCall& call);
NTSTATUS VendorWriteRequest(ControlCall& call);
NTSTATUS SendHead0FrameRequest(ControlCall& call);

// Adapter queries and constants.
NTSTATUS NoOperationRequest(ControlCall& call);
NTSTATUS QueryPresentRequest(ControlCall& call);
NTSTATUS GetInstanceNumberRequest(ControlCall& call);
NTSTATUS GetLastErrorRequest(ControlCall& call);
NTSTATUS GetVersionRequest(ControlCall& call);
NTSTATUS GetSizeLimitsRequest(ControlCall& call);
NTSTATUS GetDeviceObjectRequest(ControlCall& call);
NTSTATUS GetFbrAutoDetectRequest(ControlCall& call);
NTSTATUS SetFbrAutoDetectRequest(ControlCall& call);
// Constant answers whose meaning lies with the display side: a u32 or a single byte at offset 0.
template <uint32_t kValue>
NTSTATUS AnswerU32Request(ControlCall& call) {
  usb::WriteLe32(call.buffer, kValue);
  return STATUS_SUCCESS;
}
template <uint8_t kValue>
NTSTATUS AnswerByteRequest(ControlCall& call) {
  call.buffer[0] = kValue;
  return STATUS_SUCCESS;
}

// Head fields.
NTSTATUS SetMirrorModeRequest(ControlCall& call);
NTSTATUS GetMirrorModeRequest(ControlCall& call);
NTSTATUS GetObjectKindRequest(ControlCall& call);
NTSTATUS GetRotationRequest(ControlCall& call);
NTSTATUS SetFrameCountingRequest(ControlCall& call);
NTSTATUS GetFrameCountRequest(ControlCall& call);
NTSTATUS GetEdidBlockRequest(ControlCall& call);
NTSTATUS GetMonitorNameRequest(ControlCall& call);

// ---- Modes -------------------------------------------------------------------------------------
// The mode count after an EDID refresh with parsing.
NTSTATUS GetModeCountRequest(ControlCall& call);
// Input: u32 n. n below the mode count answers the count (Information 4); otherwise the list's
// records (Information 32 x count).
NTSTATUS GetModeListRequest(ControlCall& call);
// Input: the 16-byte mode request, applied to head 0 without rotation.
NTSTATUS SetHead0ModeRequest(ControlCall& call);

// Display objects.
NTSTATUS QueryExtObjectRequest(ControlCall& call);
NTSTATUS QueryMirObjectRequest(ControlCall& call);
NTSTATUS GetExtObjectRequest(ControlCall& call);
NTSTATUS SetObjectKindRequest(ControlCall& call);
NTSTATUS SetRotationRequest(ControlCall& call);

// Output control.
NTSTATUS StopOutputRequest(ControlCall& call);
NTSTATUS SetOutputEnableRequest(ControlCall& call);
NTSTATUS RequestBlankRequest(ControlCall& call);

// Display association.
NTSTATUS AssociateDisplayControl(ControlCall& call);
NTSTATUS GetAssociationControl(ControlCall& call);

}  // namespace driver
