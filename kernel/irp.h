// I/O request packets: the record every request travels in, its stack of per-driver locations,
// completion routines and cancellation, and the memory descriptor lists that describe a caller's
// buffer. A request is passed down a device stack by CallDriver and walks back up through the
// completion routines when the lowest driver that handles it calls CompleteRequest.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/io_list.h"
#include "kernel/io_string.h"
#include "kernel/power_state.h"
#include "kernel/status.h"

namespace kernel {

class DeviceObject;
class Event;
struct Irp;
struct Mdl;

enum class ProcessorMode : uint8_t { KernelMode = 0, UserMode = 1 };
inline constexpr ProcessorMode KernelMode = ProcessorMode::KernelMode;
inline constexpr ProcessorMode UserMode = ProcessorMode::UserMode;

// ---- Major and minor function codes ----------------------------------------------------------

constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr uint8_t IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

constexpr uint8_t IRP_MN_WAIT_WAKE = 0x00;
constexpr uint8_t IRP_MN_POWER_SEQUENCE = 0x01;
constexpr uint8_t IRP_MN_SET_POWER = 0x02;
constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

// ---- Control codes ---------------------------------------------------------------------------

constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;

constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t FILE_READ_ACCESS = 1;
constexpr uint32_t FILE_WRITE_ACCESS = 2;

constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
constexpr uint32_t FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
constexpr uint32_t FILE_DEVICE_BUS_EXTENDER = 0x2A;

constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
#define CTL_CODE(deviceType, function, method, access) (::kernel::CtlCode((deviceType), (function), (method), (access)))
constexpr uint32_t IoctlMethod(uint32_t code) { return code & 3; }
constexpr uint32_t IoctlDeviceType(uint32_t code) { return code >> 16; }
constexpr uint32_t IoctlFunction(uint32_t code) { return (code >> 2) & 0xFFF; }

// ---- Status block, file object, stack location ------------------------------------------------

struct IoStatusBlock {
  NTSTATUS status = STATUS_SUCCESS;
  uintptr_t information = 0;
};

// An open file on a device. The driver's create handler may set the two context words (the
// channel value); they stay with the file until it is closed.
struct FileObject {
  DeviceObject* deviceObject = nullptr;  // the device the name resolved to (bottom of its stack)
  PoolString fileName;                   // what followed the device's name, e.g. "\DISP01"; may be empty
  void* fsContext = nullptr;
  void* fsContext2 = nullptr;
  ProcessorMode requestorMode = KernelMode;  // the mode of the opener, used for every request on it
};

using IoCompletionRoutine = NTSTATUS (*)(DeviceObject* device, Irp* irp, void* context);
// Called with no lock held, at dispatch level, after the request's cancel routine was taken away
// from it; it owns the request from then on (see CancelIrp).
using DriverCancel = void (*)(DeviceObject* device, Irp* irp);

// Bits of IoStackLocation::control.
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

// One driver's view of a request. The parameter groups do not overlap one another: each major
// function reads its own group.
struct IoStackLocation {
  uint8_t majorFunction = 0;
  uint8_t minorFunction = 0;
  uint8_t flags = 0;
  uint8_t control = 0;

  struct Parameters {
    struct {
      void* securityContext;
      uint32_t options;
      uint16_t fileAttributes;
      uint16_t shareAccess;
      uint32_t eaLength;
    } create;
    struct {
      uint32_t length;
      uint32_t key;
      int64_t byteOffset;
    } read, write;
    struct {
      uint32_t outputBufferLength;
      uint32_t inputBufferLength;
      uint32_t ioControlCode;
      void* type3InputBuffer;
    } deviceIoControl;
    struct {
      DeviceCapabilities* capabilities;
    } deviceCapabilities;
    struct {
      SystemPowerState powerState;
    } waitWake;
    struct {
      uint32_t systemContext;
      PowerStateType type;
      PowerState state;
      PowerAction shutdownType;
    } power;
    struct {
      void* argument1;  // IOCTL_INTERNAL_USB_SUBMIT_URB carries its URB here
      void* argument2;
      void* argument3;
      void* argument4;
    } others;
  } parameters{};

  DeviceObject* deviceObject = nullptr;  // the device this location was dispatched to
  FileObject* fileObject = nullptr;
  IoCompletionRoutine completionRoutine = nullptr;  // set by the driver above, through SetCompletionRoutine
  void* context = nullptr;
};

// ---- Memory descriptor lists ------------------------------------------------------------------

enum class LockOperation : uint8_t { IoReadAccess, IoWriteAccess, IoModifyAccess };
enum class PagePriority : uint8_t { LowPagePriority, NormalPagePriority, HighPagePriority };

// Describes a range of a caller's buffer. The kernel layer has no paging, so locking only checks
// that the range can be used and records that it is locked; the verifier holds drivers to the
// pairing (lock before mapping, unlock before freeing) that a paged system needs.
struct Mdl {
  Mdl* next = nullptr;  // chain of MDLs of one request; the driver owns the links
  const Mdl* source = nullptr;  // the MDL a partial one was built from
  char* startVa = nullptr;
  uint32_t byteCount = 0;
  bool locked = false;     // ProbeAndLockPages succeeded, UnlockPages not yet called
  bool nonPaged = false;   // BuildMdlForNonPagedPool: mapped without locking
  bool partial = false;    // built by BuildPartialMdl
  bool mapped = false;     // GetSystemAddressForMdl handed out an address
};

// Allocates an MDL for [virtualAddress, +length). With an IRP and secondaryBuffer false it
// becomes the IRP's mdlAddress (which must be empty); with secondaryBuffer true it is chained
// after the IRP's last MDL. Null when the pool refuses.
Mdl* AllocateMdl(void* virtualAddress, uint32_t length, bool secondaryBuffer, bool chargeQuota, Irp* irp);
// Frees an MDL. Freeing one whose pages are still locked stops the process.
void FreeMdl(Mdl* mdl);
// Checks the range and locks it; STATUS_INVALID_PARAMETER for a range the caller cannot use.
// (The system raises an exception here; kernel code of this layer returns the status instead.)
NTSTATUS ProbeAndLockPages(Mdl* mdl, ProcessorMode accessMode, LockOperation operation);
void UnlockPages(Mdl* mdl);
void BuildMdlForNonPagedPool(Mdl* mdl);
// Makes `target` describe [virtualAddress, +length), which must lie inside `source`.
void BuildPartialMdl(Mdl* source, Mdl* target, void* virtualAddress, uint32_t length);
// Forgets the mapping of a partial MDL before it is built again.
void PrepareMdlForReuse(Mdl* mdl);
// The system address of the described range; the pages must be locked (or the range be non-paged,
// or a partial MDL of a locked one).
void* GetSystemAddressForMdlSafe(Mdl* mdl, PagePriority priority = PagePriority::NormalPagePriority);
inline void* MmGetSystemAddressForMdlSafe(Mdl* mdl, PagePriority priority = PagePriority::NormalPagePriority) {
  return GetSystemAddressForMdlSafe(mdl, priority);
}
inline void* MmGetMdlVirtualAddress(const Mdl* mdl) { return mdl->startVa; }
inline uint32_t MmGetMdlByteCount(const Mdl* mdl) { return mdl->byteCount; }

// ---- The request packet -----------------------------------------------------------------------

struct IrpInternals;  // the kernel layer's bookkeeping of a request

struct Irp {
  IoStatusBlock ioStatus;
  Mdl* mdlAddress = nullptr;
  union {
    void* systemBuffer;
  } associatedIrp{nullptr};
  void* userBuffer = nullptr;
  ProcessorMode requestorMode = KernelMode;
  bool pendingReturned = false;
  std::atomic<bool> cancel{false};
  std::atomic<DriverCancel> cancelRoutine{nullptr};
  Event* userEvent = nullptr;         // set when the I/O manager finishes the request
  IoStatusBlock* userIosb = nullptr;  // receives the final status block
  struct {
    ListEntry listEntry;     // for the driver that currently owns the request, to queue it
    void* driverContext[4];  // likewise
  } tail{};

  int8_t stackCount = 0;
  int8_t currentLocation = 0;  // 1..stackCount while a driver owns a location; stackCount + 1 before the first call

  // The kernel layer's own: the locations and its bookkeeping. Drivers reach the locations
  // through the operations below.
  IoStackLocation* stack_ = nullptr;
  IrpInternals* internals_ = nullptr;
};

// ---- Operations -------------------------------------------------------------------------------

// A request with `stackSize` locations, owned by the caller: it sets the first location with
// GetNextIrpStackLocation, calls a driver, and gets it back through a completion routine that
// returns STATUS_MORE_PROCESSING_REQUIRED; then it frees or reuses it. Null when the pool refuses.
Irp* AllocateIrp(int8_t stackSize, bool chargeQuota = false);
// Frees a request allocated with AllocateIrp. A request built by the I/O manager is finished by
// CompleteRequest instead; freeing it, freeing twice or freeing one still in a driver's hands
// stops the process.
void FreeIrp(Irp* irp);
// Makes an allocated request new again, with ioStatus.status = `status`, keeping its memory.
void ReuseIrp(Irp* irp, NTSTATUS status);

IoStackLocation* GetCurrentIrpStackLocation(Irp* irp);
IoStackLocation* GetNextIrpStackLocation(Irp* irp);
// Moves one location down without calling a driver: the owner of an allocated request takes the
// top location for itself this way.
void SetNextIrpStackLocation(Irp* irp);
void CopyCurrentIrpStackLocationToNext(Irp* irp);
// The next driver gets this driver's location as it is; no completion routine can be set for it.
void SkipCurrentIrpStackLocation(Irp* irp);

// Installs `routine` for the driver below to call on the way back up, invoked when the request's
// final status is a success (onSuccess), a failure (onError), or when it was cancelled (onCancel).
void SetCompletionRoutine(Irp* irp, IoCompletionRoutine routine, void* context, bool onSuccess, bool onError,
                          bool onCancel);
// Records in the current location that its driver returned (or will return) STATUS_PENDING.
void MarkIrpPending(Irp* irp);

// Moves the request to the next location and hands it to `device`'s driver, by major function;
// returns what the dispatch routine returns. Any level: completion routines resubmit with it.
NTSTATUS CallDriver(DeviceObject* device, Irp* irp);

// Completes the request: walks the locations upward, calling each completion routine whose
// invoke-on condition holds and propagating the pending mark where none is called. A routine that
// returns STATUS_MORE_PROCESSING_REQUIRED stops the walk; its owner then completes the request
// again (the walk continues above it) or frees it. When the walk passes the top, the I/O manager
// finishes a request it built (copies buffered output, stores the status block, sets the event,
// frees the request). Completing a request twice stops the process.
void CompleteRequest(Irp* irp, int8_t priorityBoost = 0);
constexpr int8_t IO_NO_INCREMENT = 0;

// Cancel routines. SetCancelRoutine exchanges the request's routine atomically and returns the
// previous one. CancelIrp sets the cancel flag and, when a routine is set, takes it away and calls
// it (at dispatch level, no lock held); it returns whether a routine was called. Whoever takes
// the routine away (the canceller, or a driver's SetCancelRoutine(irp, nullptr) returning
// non-null) owns the request's completion; a driver whose exchange returns null leaves the
// request to the cancel routine that is about to run.
DriverCancel SetCancelRoutine(Irp* irp, DriverCancel routine);
bool CancelIrp(Irp* irp);

// Builds a device-control request for `device` (its stack size; the first location set up with
// the code, the lengths and the major function: IRP_MJ_INTERNAL_DEVICE_CONTROL when `internal`)
// and buffers by the code's method: METHOD_BUFFERED one system buffer of the larger length,
// holding the input, whose first `information` bytes are copied back to `outputBuffer` (the
// verifier fills the rest of that buffer with kSystemBufferFill, since the system promises nothing
// about it, and stops the process when a request that did not fail reports more `information`
// than the output length);
// METHOD_IN_DIRECT and METHOD_OUT_DIRECT the input in a system buffer and a locked MDL over the
// output; METHOD_NEITHER the caller's pointers (type3InputBuffer, userBuffer). When the request
// completes, the status block is stored in `ioStatus` (if any), `event` (if any) is set and the
// request is freed, unless a completion routine keeps it with STATUS_MORE_PROCESSING_REQUIRED;
// then its owner completes it again. Null when the pool refuses. Passive level.
Irp* BuildDeviceIoControlRequest(uint32_t ioControlCode, DeviceObject* device, const void* inputBuffer,
                                 uint32_t inputLength, void* outputBuffer, uint32_t outputLength, bool internal,
                                 Event* event, IoStatusBlock* ioStatus);

// The request that embeds `entry` as tail.listEntry.
inline Irp* IrpFromListEntry(ListEntry* entry) { return CONTAINING_RECORD(entry, Irp, tail.listEntry); }

namespace verifier::rule {
inline constexpr char kIrpCompletedTwice[] = "IRP completed twice";
inline constexpr char kIrpCompletedPending[] = "IRP completed with STATUS_PENDING";
inline constexpr char kIrpCompletedWithCancelRoutine[] = "IRP completed with a cancel routine set";
inline constexpr char kIrpNoStackLocation[] = "no IRP stack location left";
inline constexpr char kIrpFreedTwice[] = "IRP freed twice or never allocated";
inline constexpr char kIrpFreedInUse[] = "IRP freed while a driver holds it";
inline constexpr char kIrpOwnedByIoManager[] = "IRP built by the I/O manager freed by a driver";
inline constexpr char kIrpRanOffTop[] = "driver-allocated IRP completed past its top location";
inline constexpr char kIrpResubmittedWithoutMore[] =
    "completion routine passed the IRP on without returning STATUS_MORE_PROCESSING_REQUIRED";
inline constexpr char kIrpNotCompletedOrPending[] = "dispatch routine returned without completing or pending the IRP";
inline constexpr char kIrpNeverCompleted[] = "IRP never completed or freed";
inline constexpr char kIrpCompletionStillRunning[] = "IRP completion still running at shutdown";
inline constexpr char kMdlMisuse[] = "MDL misuse";
inline constexpr char kIrpInformationTooLarge[] = "IRP information exceeds its output buffer";
}  // namespace verifier::rule

namespace verifier {
// What a METHOD_BUFFERED system buffer holds past the input: a driver that reports bytes it never
// wrote hands this back to its caller instead of a harmless zero.
inline constexpr uint8_t kSystemBufferFill = 0xD5;
}  // namespace verifier

}  // namespace kernel
