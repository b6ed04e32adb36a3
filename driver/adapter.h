// The adapter record (device extension) and the two head records embedded in it, with the small
// records every subsystem shares through them: rectangles, the one-slot transfer job, raw-update
// placement and the payload format codes.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/annotations.h"
#include "kernel/io_string.h"
#include "kernel/power_state.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace kernel {
class DeviceObject;
class DriverObject;
struct Irp;
}  // namespace kernel
namespace usb {
struct InterfaceInformation;
}  // namespace usb

namespace driver {

struct AdapterContext;
struct HeadContext;

// ---------------------------------------------------------------------------------------------
// Shared small records
// ---------------------------------------------------------------------------------------------

// One screen rectangle in frame-buffer pixels; right and bottom are exclusive. All four zero is
// the empty rectangle.
struct DirtyRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool IsAllZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  // Covers no pixel (includes the all-zero rectangle).
  bool IsEmpty() const { return left >= right || top >= bottom; }
  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

// Placement of a partial raw 24-bit update in device memory; all zero for every other output.
struct RawGeometry {
  uint32_t x = 0;              // left edge, a multiple of 48 pixels
  uint32_t y = 0;              // top row
  uint32_t width = 0;          // pixels
  uint32_t height = 0;         // rows, a multiple of 3
  uint32_t devicePitch = 0;    // bytes per device row
  uint32_t rowBytes = 0;       // width x 3
  uint32_t twoThirdsRows = 0;  // height / 3 x 2
  uint32_t startOffset = 0;    // byte offset of the region in the device frame
  uint32_t splitOffset = 0;    // startOffset + twoThirdsRows x devicePitch
  friend bool operator==(const RawGeometry&, const RawGeometry&) = default;
};

// Payload formats, shared by the pipeline (jobFormat) and the command stream (sent to the device).
inline constexpr uint32_t kFormatPlanar420 = 4;         // planar YCbCr 4:2:0 (Y, Cb, Cr planes)
inline constexpr uint32_t kFormatSemiPlanar420 = 6;     // Y plane, then interleaved Cb/Cr pairs
inline constexpr uint32_t kFormatRaw24 = 9;             // B, G, R per pixel
inline constexpr uint32_t kFormatJpeg = 13;             // baseline JPEG + 1024 zero bytes
inline constexpr uint32_t kFormatGreenBlueRed420 = 20;  // G plane, then (B, R) 4:2:0 pairs
inline constexpr uint32_t kFormatClientJpeg = 21;       // a frame the client encoded itself

// Header space the command stream needs in front of a payload.
inline constexpr uint32_t kHeaderSpace = 80;
inline constexpr uint32_t kPartialHeaderSpace = 32;  // partial updates in formats 6 and 9

// Job kinds.
inline constexpr uint32_t kJobAccumulatedHead0 = 1;
inline constexpr uint32_t kJobAccumulatedHead1 = 2;
inline constexpr uint32_t kJobWholeFrameHead0 = 3;
inline constexpr uint32_t kJobWholeFrameHead1 = 4;
inline constexpr uint32_t kJobPartial = 7;
inline constexpr uint32_t WholeFrameJobKind(uint16_t headIndex) {
  return headIndex == 0 ? kJobWholeFrameHead0 : kJobWholeFrameHead1;
}
inline constexpr uint32_t AccumulatedJobKind(uint16_t headIndex) {
  return headIndex == 0 ? kJobAccumulatedHead0 : kJobAccumulatedHead1;
}

// The one-slot hand-over of an encoded output to the send thread. Lives in HeadContext::job,
// guarded by that head's jobLock.
struct TransferJob {
  uint32_t jobKind = 0;
  DirtyRect jobRect;       // device area the output covers
  uint32_t jobOffset = 0;  // output start in transferBuffer (header space first)
  uint32_t jobLength = 0;  // bytes, header space included
  uint32_t jobFormat = 0;  // one of the kFormat codes
  RawGeometry jobPlacement;
  friend bool operator==(const TransferJob&, const TransferJob&) = default;
};

// The device surface an output shows now; written by the command stream after each frame command.
struct CurrentSurface {
  uint32_t surfaceType = 0;
  uint32_t planeAddress[3] = {0, 0, 0};  // device byte addresses
  uint32_t pitch[2] = {0, 0};            // bytes
};

// Callback of a registered display object: (object, code, data) -> non-zero on success. Codes 30
// and 31 lock and unlock the display driver's frame buffer.
using DisplayObjectCallback = uint8_t (*)(void* object, uint32_t code, void* data);
inline constexpr uint32_t kCallbackLockFrameBuffer = 30;
inline constexpr uint32_t kCallbackUnlockFrameBuffer = 31;

// A registered display object and its callback, published as one unit. Calls through the pair
// are counted with the threads that make them, so that a registration replacing or withdrawing
// the pair returns only when calls on other threads have ended (driver/client/display_objects.h).
inline constexpr uint32_t kDisplayObjectCallers = 8;  // callers tracked by thread at once
struct DisplayObjectSlot {
  DisplayObjectSlot() = default;
  DisplayObjectSlot(const DisplayObjectSlot&) = delete;
  DisplayObjectSlot& operator=(const DisplayObjectSlot&) = delete;

  kernel::SpinLock lock;
  void* object GUARDED_BY(lock) = nullptr;
  DisplayObjectCallback callback GUARDED_BY(lock) = nullptr;
  uint32_t callsInFlight GUARDED_BY(lock) = 0;
  // The threads inside a call and how deep; a caller beyond the table is counted in callsInFlight
  // alone.
  uint64_t callerThread[kDisplayObjectCallers] GUARDED_BY(lock) = {};
  uint32_t callerDepth[kDisplayObjectCallers] GUARDED_BY(lock) = {};
  kernel::Event callEnded{kernel::EventType::Notification, false};  // set whenever a call ends
};

// The pair a frame-buffer lock called, so that the unlock calls exactly that pair.
struct HeldDisplayObject {
  DisplayObjectSlot* slot = nullptr;
  void* object = nullptr;
  DisplayObjectCallback callback = nullptr;
};

// Surface offered to the display side in driver model 3 (8 bytes, returned unchanged).
struct SurfaceMode {
  uint16_t timingIndex = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t refresh = 0;
};

// A head's shared surface in driver model 3 (non-paged pool, tag "REND"). pixelLock is the
// frame-buffer lock of that model; pixelLockCount counts its holds not yet released.
struct SurfaceRecord {
  // The offered modes are rebuilt when the surface is published again (a monitor comes back)
  // while a request may be copying them out: both fields only under modeLock.
  kernel::Mutex modeLock;
  uint32_t modeEntryCount GUARDED_BY(modeLock) = 0;
  SurfaceMode* modeEntries GUARDED_BY(modeLock) = nullptr;  // non-paged pool, "REND"
  // The pixels the head's output reads. pixelBuffer and pixelBufferSize are replaced only with
  // the head's output stopped and pixelLock held, and read by writers only under pixelLock (taken
  // through LockFrameBuffer, which the lock analysis cannot follow, hence no annotation).
  uint32_t pixelBufferSize = 0;
  kernel::Mutex pixelLock;
  std::atomic<int32_t> pixelLockCount{0};
  uint8_t* pixelBuffer = nullptr;  // 32 bits per pixel, paged pool, "REND"
  kernel::PoolString surfaceLink;  // empty when the surface interface is not registered
};

// Records owned by other features; declared here so the head and adapter can point at them.
struct DisplayAssociation;  // channels and device interfaces
struct CursorState;         // cursor

// One entry of a head's mode list (driver/client/mode_list.h); 32 bytes on the wire.
struct ModeRecord {
  uint32_t timingIndex = 0;  // device timing record; kAddedFromEdid for a mode the EDID added
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t bitsPerPixel = 0;
  uint16_t refresh = 0;      // Hz
  uint32_t supported = 0;    // the monitor accepts the mode
  uint8_t enabled = 0;       // the device offers the mode
  friend bool operator==(const ModeRecord&, const ModeRecord&) = default;
};
inline constexpr uint32_t kAddedFromEdid = 255;

// A timing the monitor's EDID declares, kept as the device record that programs it.
inline constexpr uint32_t kEdidTimingSlots = 8;
struct EdidTiming {
  uint8_t used = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t refresh = 0;
  uint8_t record[32] = {};  // timing record as SetTiming sends it
};

// Opaque handle of a USB pipe, as the bus driver hands it out at configuration.
using UsbPipeHandle = void*;

// Pool tags of the records kept in these two records.
inline constexpr kernel::PoolTag kTagRegionEntry("PosU");
inline constexpr kernel::PoolTag kTagOutputBuffer("MMGR");
inline constexpr kernel::PoolTag kTagEdid("EDID");
inline constexpr kernel::PoolTag kTagModeTable("mode");
inline constexpr kernel::PoolTag kTagTimingTable("TIMB");
inline constexpr kernel::PoolTag kTagRedirectBuffer("FBRB");

inline constexpr uint32_t kRegionSlots = 64;
inline constexpr uint32_t kEdidBufferSize = 512;
inline constexpr uint8_t kDefaultQuality = 80;

// Plug and Play state of the adapter.
enum class PnpState : uint32_t {
  NotAdded = 0,  // extension freshly zeroed
  Stopped = 1,   // added, or stopped
  Started = 2,
  StopPending = 3,
  RemovePending = 4,
  SurpriseRemoved = 5,
  Removed = 6,
};

// ---------------------------------------------------------------------------------------------
// Device memory map: where surfaces and the command ring lie in the adapter's on-board memory,
// and which ring blocks the device has not acknowledged yet (driver/link/memory_map.h).
// ---------------------------------------------------------------------------------------------

inline constexpr uint32_t kSurfaceSlots = 3;
inline constexpr uint32_t kInFlightEntries = 10;  // a ring of 10 holds at most 9 blocks

// One of an output's three surface slots: a frame the device decodes into or shows.
struct SurfaceSlot {
  uint32_t address = 0;  // device byte address
  uint8_t occupied = 0;
  uint32_t tag = 0;  // 0 a frame, 1 a region frame
};

// The surfaces of one output: [start, end] split into three slots.
struct SurfaceSet {
  uint32_t start = 0;
  uint32_t end = 0;
  SurfaceSlot slots[kSurfaceSlots];
  uint8_t currentSlot = 0;
};

// A ring block sent but not yet acknowledged.
struct InFlightEntry {
  uint32_t tag = 0;  // the command's sequence number
  uint32_t address = 0;
  uint32_t length = 0;
  uint8_t valid = 0;
};

struct DeviceMemoryMap {
  DeviceMemoryMap() = default;
  DeviceMemoryMap(const DeviceMemoryMap&) = delete;
  DeviceMemoryMap& operator=(const DeviceMemoryMap&) = delete;

  // The layout. Written by the start procedure before any thread runs, then used by the send
  // thread alone (and the direct frame send, which holds the bulk stream mutex as the send
  // thread does), so it needs no lock.
  uint32_t outputs = 0;  // 1 or 2: how the surface area is shared
  uint32_t surfaceAreaStart = 0;
  uint32_t surfaceAreaEnd = 0;
  uint32_t ringStart = 0;
  uint32_t ringEnd = 0;
  uint32_t nextFree = 0;        // where the next ring block starts
  uint32_t lastBlockStart = 0;  // start of the most recent ring block
  SurfaceSet sets[2];

  // The in-flight queue, shared by the send thread and the status reader. Empty when the indices
  // are equal, full when write + 1 (mod 10) equals read.
  kernel::SpinLock inFlightLock;
  InFlightEntry inFlight[kInFlightEntries] GUARDED_BY(inFlightLock);
  uint32_t inFlightRead GUARDED_BY(inFlightLock) = 0;   // the oldest entry
  uint32_t inFlightWrite GUARDED_BY(inFlightLock) = 0;  // the next free entry
};

struct StatusReader;  // the asynchronous status reader's record (driver/link/status_reader.h)

// Which outputs carry audio to a monitor that can play it (driver/core/audio_route.h). Zeroed by
// SetUpAudioRoute; the worker's controls are changed like every adapter thread's.
struct AudioRouteState {
  AudioRouteState() = default;
  AudioRouteState(const AudioRouteState&) = delete;
  AudioRouteState& operator=(const AudioRouteState&) = delete;

  AdapterContext* adapter = nullptr;
  kernel::Event routeChangeEvent{kernel::EventType::Notification, false};  // a monitor changed
  kernel::Event routeStopEvent{kernel::EventType::Notification, false};
  kernel::ThreadRef routeThread;
  std::atomic<uint8_t> routeRunning{0};
  HeadContext* routeOutputA = nullptr;  // set at set-up, before the worker starts
  HeadContext* routeOutputB = nullptr;
  // Written by the monitor thread before it sets routeChangeEvent, read by the worker.
  std::atomic<uint8_t> audioCapableA{0};
  std::atomic<uint8_t> audioCapableB{0};
  uint16_t lastRoute = 0;  // the last value the device accepted; worker only
};

// Adapter driver models ("DriverModel").
inline constexpr uint32_t kDriverModelRedirect = 2;       // the driver keeps a shadow buffer
inline constexpr uint32_t kDriverModelSharedSurface = 3;  // surfaces shared with the display side

// ---------------------------------------------------------------------------------------------
// HeadContext: one display output. Two per adapter, embedded in AdapterContext::heads.
// ---------------------------------------------------------------------------------------------
struct HeadContext {
  HeadContext() = default;
  HeadContext(const HeadContext&) = delete;
  HeadContext& operator=(const HeadContext&) = delete;

  AdapterContext* adapter = nullptr;  // owning adapter; null until the head is created
  uint8_t present = 0;                // the device reports this output
  uint8_t monitorConnected = 0;
  uint8_t outputType = 0;
  uint16_t headIndex = 0;
  CurrentSurface currentSurface;
  // This head's display device interface: registered once, kept across stop and start, freed
  // only when it is disabled at removal. interfaceState is 1 while it is enabled.
  kernel::PoolString interfaceLink;
  uint8_t interfaceState = 0;
  DisplayAssociation* association = nullptr;
  CursorState* cursorState = nullptr;
  // The registered display objects: extPair holds extObject and extCallback (the extended
  // kind), mirPair mirObject and mirCallback (the mirror kind). They survive stop and start;
  // only the display side changes them.
  DisplayObjectSlot extPair;
  DisplayObjectSlot mirPair;
  // The pair the update thread's frame-buffer lock called; update thread only.
  HeldDisplayObject frameLockHolder;
  // The mode count last written to a display object's QueryOrSet (bit 5): a later copy of the
  // list never writes more records than that caller was told. Guarded by edidMutex.
  uint32_t modeCountTold GUARDED_BY(edidMutex) = 0;
  uint32_t outputInfo = 0;  // device timing records of this output
  // The device's timing records (outputInfo x 32 bytes, non-paged pool, "TIMB"). Written at start
  // before any reader runs.
  uint8_t* timingTable = nullptr;
  // Serialises a display object's EDID refresh with its read of the mode count (it is taken
  // before edidMutex).
  kernel::Mutex headMutex;
  uint32_t maxWidth = 0;  // largest device record; sizes the output buffers
  uint32_t maxHeight = 0;
  // The mode list and the limits derived from it (driver/client/mode_list.h). The EDID parse
  // and the monitor thread rebuild and re-mark it while requests and display objects read it,
  // so every access is under edidMutex; readers copy out under it.
  ModeRecord* modeTable GUARDED_BY(edidMutex) = nullptr;  // non-paged pool, "mode"
  uint32_t modeCount GUARDED_BY(edidMutex) = 0;
  uint32_t modeCapacity GUARDED_BY(edidMutex) = 0;  // entries modeTable has room for
  uint32_t listMaxWidth GUARDED_BY(edidMutex) = 0;   // over the usable entries
  uint32_t listMaxHeight GUARDED_BY(edidMutex) = 0;
  uint64_t listMaxBytes GUARDED_BY(edidMutex) = 0;
  EdidTiming edidTimings[kEdidTimingSlots] GUARDED_BY(edidMutex);

  // The registered frame buffer. Read only between LockFrameBuffer and UnlockFrameBuffer.
  uint8_t* frameBuffer = nullptr;
  uint32_t framePitch = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t bytesPerPixel = 0;
  uint32_t modeRefresh = 0;

  // exitLock is taken by the update thread at its end. The enable state it clears there is
  // still guarded by enableLock: clearing it under exitLock alone would race with
  // SetOutputEnable.
  kernel::SpinLock exitLock;
  uint8_t outputEnabled GUARDED_BY(enableLock) = 0;
  uint8_t enablePending GUARDED_BY(enableLock) = 0;

  // Region queue: a ring of 64 slots, each null (merged away) or a "PosU" entry.
  kernel::SpinLock regionLock;
  DirtyRect* regionQueue[kRegionSlots] GUARDED_BY(regionLock) = {};
  uint32_t regionRead GUARDED_BY(regionLock) = 0;   // oldest queued slot
  uint32_t regionWrite GUARDED_BY(regionLock) = 0;  // next free slot

  uint32_t modeWidth = 0;  // the device mode; swapped when the panel is rotated
  uint32_t modeHeight = 0;
  kernel::Event regionEvent{kernel::EventType::Notification, false};
  // Set by control requests while the update thread reads them.
  std::atomic<uint32_t> displayObjectKind{0};  // 0 extended kind, otherwise mirror kind
  std::atomic<int32_t> mirrorMode{0};
  std::atomic<int32_t> rotation{0};  // in use: changed only by mode setting
  // What the display side last asked for (control request or entry point); it takes effect when
  // a mode setting applies it.
  std::atomic<int32_t> requestedRotation{0};
  DirtyRect visibleRect GUARDED_BY(regionLock);
  DirtyRect deviceRect GUARDED_BY(regionLock);
  std::atomic<uint8_t> clipToVisible{0};  // set by a control request, read by the update thread
  int32_t centerOffsetX = 0;
  int32_t centerOffsetY = 0;
  DirtyRect accumulatedRect;  // update thread only

  // Monitor data: the EDID cache (driver/client/edid_cache.h) and what its parse found.
  // edidBuffer and edidCapacity change only at head creation and teardown and in a refresh that
  // needs a larger cache; its bytes, like the fields below, are read and written under edidMutex.
  uint8_t* edidBuffer = nullptr;  // 512 bytes, non-paged pool, "EDID"
  uint32_t edidCapacity = 0;      // 512, or 0 when the allocation failed
  kernel::Mutex edidMutex;
  uint32_t edidLength GUARDED_BY(edidMutex) = 0;  // 0 after a failed read
  uint64_t edidTime GUARDED_BY(edidMutex) = 0;    // interrupt time of the last read attempt
  uint8_t edidAttempted GUARDED_BY(edidMutex) = 0;  // a read was attempted since creation
  // The cached EDID has been parsed into the current mode list; a rebuild of the list clears it.
  uint8_t edidParsed GUARDED_BY(edidMutex) = 0;
  uint32_t monitorMaxWidth GUARDED_BY(edidMutex) = 0;
  uint32_t monitorMaxHeight GUARDED_BY(edidMutex) = 0;
  uint32_t monitorMaxPixels GUARDED_BY(edidMutex) = 0;
  char monitorName[16] GUARDED_BY(edidMutex) = {};

  // Output buffers, sized from the largest mode (pool tag "MMGR").
  uint8_t* stagingBuffer = nullptr;
  uint32_t stagingSize = 0;
  uint8_t stagingNonPaged = 0;
  uint8_t* transferBuffer = nullptr;
  uint32_t transferSize = 0;
  uint8_t transferNonPaged = 0;
  uint32_t writeOffset GUARDED_BY(jobLock) = 0;    // where the next output goes
  uint32_t lastJobOffset GUARDED_BY(jobLock) = 0;  // the most recently published output
  uint32_t encodedLength = 0;                      // producer (update thread) only

  // The one-slot hand-over to the send thread.
  kernel::SpinLock jobLock;
  // Held by whoever places an output in the transfer buffer until it is published: the update
  // thread for each pass (blank frames included) and a client-encoded frame. Without it a client
  // frame could land where the update thread is encoding. Taken before jobLock and modelLock.
  kernel::Mutex producerMutex;
  kernel::Event jobReadyEvent{kernel::EventType::Notification, false};
  kernel::Event jobDoneEvent{kernel::EventType::Notification, true};
  TransferJob job GUARDED_BY(jobLock);

  // Held across every sequence that changes what the head's output reads: stop, mode change and
  // frame-buffer attach (driver/client/frame_buffer.h), and panning, so that a second caller
  // never interleaves with them. Re-entrant; taken before threadMutex, headMutex and edidMutex.
  kernel::Mutex registrationMutex;

  // Threads. threadRunning is set and cleared under threadMutex and read without it by posters
  // and by the threads themselves.
  std::atomic<uint8_t> threadRunning{0};
  uint8_t frameBufferKind = 0;  // 0 extended, 1 mirror
  kernel::ThreadRef updateThread;
  kernel::Event stopEvent{kernel::EventType::Notification, false};
  kernel::Mutex threadMutex;
  // The client sets blankRequested, the send thread sets fullRefreshRequested, and the update
  // thread takes and clears both; every access is under regionLock.
  uint8_t blankRequested GUARDED_BY(regionLock) = 0;
  uint8_t fullRefreshRequested GUARDED_BY(regionLock) = 0;
  kernel::Event enableEvent{kernel::EventType::Notification, false};
  kernel::SpinLock enableLock;

  // Cursor.
  kernel::Event cursorEvent{kernel::EventType::Notification, false};
  kernel::ThreadRef cursorThread;
  uint32_t cursorPending GUARDED_BY(cursorLock) = 0;
  kernel::SpinLock cursorLock;

  std::atomic<uint8_t> fpsCounting{0};  // set by a control request, read by posters
  std::atomic<uint64_t> frameCount{0};  // posters and the send thread count concurrently
  // The head's timing records are kept by the mode list feature.
  uint8_t hotplugFlag = 0;
  uint8_t slowEncodeFallback = 0;
  uint32_t encodeTimeTotal = 0;  // milliseconds, update thread only
  uint16_t encodeTimeCount = 0;
  uint8_t initialized = 0;  // the head has been created; stop requests are refused before
  SurfaceRecord* clientSurface = nullptr;
  uint8_t quality = 0;  // JPEG quality 1 to 100
};

// ---------------------------------------------------------------------------------------------
// AdapterContext: the device extension of the driver's device object, one per adapter.
// ---------------------------------------------------------------------------------------------
struct AdapterContext {
  AdapterContext() = default;
  AdapterContext(const AdapterContext&) = delete;
  AdapterContext& operator=(const AdapterContext&) = delete;

  kernel::DeviceObject* deviceObject = nullptr;
  kernel::DeviceObject* physicalDeviceObject = nullptr;
  kernel::DriverObject* driverObject = nullptr;
  kernel::DeviceObject* lowerDeviceObject = nullptr;  // every USB request goes here

  // Plug and Play state and I/O references.
  kernel::SpinLock ioLock;
  PnpState pnpState GUARDED_BY(ioLock) = PnpState::NotAdded;
  PnpState previousPnpState GUARDED_BY(ioLock) = PnpState::NotAdded;
  kernel::Event removeEvent{kernel::EventType::Synchronization, false};  // set when ioCount hits 0
  kernel::Event idleEvent{kernel::EventType::Synchronization, true};     // set when ioCount hits 1
  std::atomic<int32_t> openCount{0};  // channels open on the adapter
  kernel::SpinLock ioCountLock;
  int32_t ioCount GUARDED_BY(ioCountLock) = 0;
  // Set when a start procedure has succeeded; cleared at the top of every quiesce, stop, removal
  // and start. Channels open and control requests run only while it is set (the few requests
  // served while not started aside), so nothing reaches a half-started or half-stopped adapter.
  std::atomic<uint8_t> requestsAdmitted{0};
  // What the last quiesce stopped (bits of driver/core/adapter_threads.h), so that a cancelled
  // query-stop or query-remove restarts exactly that. Plug and Play thread only.
  uint32_t quiescedThreads = 0;

  // USB pipes: bulk OUT 0x02, interrupt IN 0x83, bulk IN 0x81, bulk OUT 0x04.
  UsbPipeHandle bulkOutPipe = nullptr;
  UsbPipeHandle interruptPipe = nullptr;
  UsbPipeHandle bulkInPipe = nullptr;
  UsbPipeHandle secondOutPipe = nullptr;
  // The bus driver's device capabilities as the last QUERY_CAPABILITIES returned them, with
  // surprise removal allowed: the device state for each system state and the deepest state the
  // device can wake from.
  kernel::DeviceCapabilities capabilities{};

  // Power (driver/core/power_dispatch.h). devicePowerState is the last device state entered: 0
  // before the first, then 1 (D0) to 4 (D3); a successful start sets D0. The power dispatcher
  // and its completion routines write it; others read it.
  std::atomic<int32_t> devicePowerState{0};
  // The system set-power request held while the driver's own device request runs. Power path
  // only, and without a lock: the power manager sends a device one system set-power at a time.
  kernel::Irp* pendingSystemPowerRequest = nullptr;
  // Set from the moment a D3 request arrives until the wake-up work has re-sent what the device
  // lost: head-thread starts are refused, device transfers fail with STATUS_DEVICE_POWERED_OFF and
  // EDID refreshes answer from the cache. A successful start clears it.
  std::atomic<uint8_t> poweredDown{0};
  // Which threads ran when the adapter went to D3 (bits of driver/core/adapter_threads.h): the
  // outputs the driver owns the frame buffers of restart from them after wake. Power path only.
  uint32_t threadsAtSleep = 0;
  // The wait-wake request forwarded to the bus and not yet completed. waitWakeLock guards the
  // pointer and the two flags that settle a cancel racing with the bus's completion: the request
  // is completed upward by whichever of the completion routine and the canceller comes second.
  std::atomic<uint8_t> waitWakeArmed{0};
  kernel::SpinLock waitWakeLock;
  kernel::Irp* waitWakeIrp GUARDED_BY(waitWakeLock) = nullptr;
  uint8_t waitWakeCancelling GUARDED_BY(waitWakeLock) = 0;
  uint8_t waitWakeDoneDuringCancel GUARDED_BY(waitWakeLock) = 0;
  // Update-thread starts since the device object was created, published as "hThread".
  std::atomic<uint32_t> updateThreadStarts{0};
  int32_t busSpeed = 0;  // 0 full, 1 high, 2 SuperSpeed
  std::atomic<uint8_t> deviceGone{0};
  // What the USB transport keeps from configuration. ConfigureDevice writes it and Deconfigure
  // frees it, both on the Plug and Play thread while no transfer runs (start, stop, removal);
  // the transfer paths only read it in between, so it needs no lock.
  struct UsbConfiguration {
    uint8_t* descriptor = nullptr;  // the whole configuration descriptor, non-paged pool "USBC"
    uint32_t descriptorLength = 0;
    // Copy of the selected interface with its pipe list (one block, non-paged pool "USBC");
    // the write pass-through looks pipes up in it by number.
    usb::InterfaceInformation* interfaceInfo = nullptr;
    // The device's product string (UTF-8, from its string descriptor), published as the device's
    // name; empty when the device names no product.
    kernel::PoolString productString;
  } usbConfiguration;
  uint32_t maxTransferSize = 0;
  kernel::Mutex bulkStreamMutex;  // serialises the bulk command stream
  uint16_t usbVersion = 0;        // USB release from the device descriptor
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  void* eventBuffer = nullptr;        // 36-byte notification record, "ERRP"
  std::atomic<uint32_t> lastError{0};  // last device event code, read by a control request
  // The asynchronous status reader: created with the device object, freed with it
  // (driver/link/status_reader.h). Only the Plug and Play and power paths change the pointer.
  StatusReader* statusReader = nullptr;
  kernel::Mutex controlMutex;  // serialises vendor control requests
  uint32_t deviceSlot = 0;     // names the registry key "Parameters\%04lX"
  // errorCodeMutex is held across adding bits and writing the word to the registry, so that the
  // registry always ends with the latest word (AddErrorCodeBits, driver/link/error_code.h).
  kernel::Mutex errorCodeMutex;
  uint32_t errorCode GUARDED_BY(errorCodeMutex) = 0;  // only ever gains bits
  uint64_t lastLargeTransferTime = 0;

  // Frame buffer redirect (driver model 2). modelLock is the frame-buffer lock of that model;
  // modelLockCount counts its holds not yet released.
  // fbrMutex serialises every request that stores the defaults, resizes, replaces, attaches or
  // writes into the shadow buffer, and the re-apply after start and wake. It is taken before any
  // head's registrationMutex and before modelLock. The shadow buffer belongs to one head at a
  // time (fbrOwner); it is replaced only with that head's output stopped and modelLock held too,
  // so that no encoder reads it meanwhile. SetUpFbr and the teardown write these fields while no
  // request runs.
  kernel::Mutex fbrMutex;
  uint32_t fbrWidth GUARDED_BY(fbrMutex) = 0;
  uint32_t fbrHeight GUARDED_BY(fbrMutex) = 0;
  uint32_t fbrRotation GUARDED_BY(fbrMutex) = 0;
  uint32_t fbrBufferSize GUARDED_BY(fbrMutex) = 0;
  uint8_t* fbrBuffer GUARDED_BY(fbrMutex) = nullptr;  // paged pool, "FBRB"
  HeadContext* fbrOwner GUARDED_BY(fbrMutex) = nullptr;  // the head the shadow buffer is attached to
  kernel::Mutex modelLock;
  std::atomic<int32_t> modelLockCount{0};

  // Layout of the adapter's on-board memory (driver/link/memory_map.h).
  DeviceMemoryMap deviceMemory;
  // Every start and stop of an adapter thread (send thread, status reader, monitor thread, audio
  // route worker) holds threadControlMutex, so that Plug and Play, power and the wake-up work
  // item never start a thread twice or wait for it from two places (driver/core/
  // thread_controls.h). It is never taken while a head mutex or an EDID mutex is held.
  kernel::Mutex threadControlMutex;
  // Send thread controls (driver/link/send_thread.h): running flag, stop event, thread. Changed
  // by its start and stop; the thread reads the flag.
  std::atomic<uint8_t> sendThreadRunning{0};
  kernel::Event sendStopEvent{kernel::EventType::Notification, false};
  kernel::ThreadRef sendThread;
  // Monitor thread controls (driver/client/monitor_thread.h), changed like the send thread's.
  std::atomic<uint8_t> monitorThreadRunning{0};
  kernel::Event monitorStopEvent{kernel::EventType::Notification, false};
  kernel::ThreadRef monitorThread;
  // Set by the status reader when a report announces a monitor attached or detached; the
  // monitor thread waits on it and clears it.
  kernel::Event monitorChangeEvent{kernel::EventType::Notification, false};
  // Set when a start procedure started the thread; read by the restart after wake. A stop
  // leaves them set.
  uint8_t monitorThreadWanted = 0;
  uint8_t audioWorkerWanted = 0;
  AudioRouteState audioRoute;

  // Settings and device facts. The extension starts zeroed; start-up loads the settings with
  // their defaults.
  uint32_t driverModel = 0;
  uint8_t sampling = 0;  // JPEG chroma subsampling code
  uint8_t numCursor = 0;
  uint8_t qualitySetting = 0;  // "ZynQuality" when valid (1 to 100), else 0; given to the heads
  uint16_t maxCursorTxSize = 0;
  uint16_t maxControlInSize = 0;
  uint8_t videoSource = 0;
  uint8_t flipMode = 0;
  uint8_t singlePhase = 0;
  int8_t transferMode = 0;  // 0 JPEG, 1 YCbCr 4:2:0, 2 raw 24-bit, -1 green with blue/red 4:2:0
  std::atomic<uint8_t> fbrAutoDetect{0};  // set and read by control requests
  uint8_t dispFuncBit3 = 0;
  uint8_t throughputLimit = 0;
  uint8_t idleRawRefresh = 0;  // enlarges the transfer buffer
  std::atomic<int32_t> commandSequence{0};
  std::atomic<int32_t> ackedSequence{0};
  uint32_t imageVer = 0;
  uint32_t chipVer = 0;
  uint32_t vendorVer = 0;
  uint32_t deviceMemorySize = 0;
  uint32_t dispFunc = 0;
  uint8_t panelRotation = 0;
  uint8_t fpsMode = 0;
  // The audio route worker's record and the restart marks are added by the worker feature.
  uint32_t maxPartialUpdate = 0;

  HeadContext heads[2];  // head 0, then head 1

  uint8_t secondOutPipePresent = 0;
};

// The first firmware vendor version that sends uncompressed formats (raw 24-bit, the YCbCr
// layouts); older firmware, and classic devices that report no vendor version, take JPEG.
inline constexpr uint32_t kFirstRawVendorVersion = 3;
// "YV12" = 2: raw 24-bit frames, which need no command ring.
inline constexpr int8_t kTransferRaw24 = 2;

// Internal error code stored in lastError when the output buffers cannot be allocated.
inline constexpr uint32_t kErrorOutputBufferAllocation = 0x10120003;

}  // namespace driver
