// Head creation and destruction, in the order the rest of the driver relies on: the head is
// complete (locks, events, job slot, EDID buffer) before anyone can reach it.
#include "driver/pipeline/head.h"

#include "driver/client/association.h"
#include "driver/client/cursor.h"
#include "driver/client/device_interfaces.h"
#include "driver/client/edid_cache.h"
#include "driver/client/mode_list.h"
#include "driver/client/shared_surface.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"

namespace driver {
namespace {

// Brings every plain field back to zero. The locks, mutexes and events are objects that live as
// long as the adapter; they are put into their initial states by the caller.
void ZeroHeadFields(HeadContext& head) {
  head.adapter = nullptr;
  head.present = 0;
  head.monitorConnected = 0;
  head.outputType = 0;
  head.headIndex = 0;
  head.currentSurface = {};
  // The interface link and its state are kept: the interface is registered once and stays
  // registered across stop and start until removal disables it.
  head.association = nullptr;
  head.cursorState = nullptr;
  // The display objects' pairs and the object kind are kept: they belong to the display side,
  // which registered them with the device object and may outlive a stop and start of the head.
  head.outputInfo = 0;
  head.timingTable = nullptr;
  head.maxWidth = 0;
  head.maxHeight = 0;
  head.frameBuffer = nullptr;
  head.framePitch = 0;
  head.frameWidth = 0;
  head.frameHeight = 0;
  head.bitsPerPixel = 0;
  head.bytesPerPixel = 0;
  head.modeRefresh = 0;
  {
    kernel::SpinLockGuard guard(head.enableLock);
    head.outputEnabled = 0;
    head.enablePending = 0;
  }
  {
    kernel::SpinLockGuard guard(head.regionLock);
    for (DirtyRect*& slot : head.regionQueue) slot = nullptr;
    head.regionRead = 0;
    head.regionWrite = 0;
    head.visibleRect = {};
    head.deviceRect = {};
    head.blankRequested = 0;
    head.fullRefreshRequested = 0;
  }
  head.modeWidth = 0;
  head.modeHeight = 0;
  head.mirrorMode = 0;
  head.rotation = 0;
  head.requestedRotation = 0;
  head.clipToVisible = 0;
  head.centerOffsetX = 0;
  head.centerOffsetY = 0;
  head.accumulatedRect = {};
  head.edidBuffer = nullptr;
  head.edidCapacity = 0;
  {
    kernel::MutexGuard guard(head.edidMutex);
    head.modeTable = nullptr;
    head.modeCount = 0;
    head.modeCapacity = 0;
    head.listMaxWidth = 0;
    head.listMaxHeight = 0;
    head.listMaxBytes = 0;
    for (EdidTiming& timing : head.edidTimings) timing = {};
    head.edidLength = 0;
    head.edidTime = 0;
    head.edidAttempted = 0;
    head.edidParsed = 0;
    head.monitorMaxWidth = 0;
    head.monitorMaxHeight = 0;
    head.monitorMaxPixels = 0;
    for (char& c : head.monitorName) c = 0;
  }
  head.threadRunning = 0;
  head.frameBufferKind = 0;
  head.updateThread.Reset();
  head.cursorThread.Reset();
  {
    kernel::SpinLockGuard guard(head.cursorLock);
    head.cursorPending = 0;
  }
  head.fpsCounting = 0;
  head.frameCount = 0;
  head.hotplugFlag = 0;
  head.slowEncodeFallback = 0;
  head.encodeTimeTotal = 0;
  head.encodeTimeCount = 0;
  head.initialized = 0;
  head.clientSurface = nullptr;
  head.quality = 0;
}

// The output part: no buffers, an empty job slot that is free for the first producer.
void PrepareOutputPart(HeadContext& head) {
  head.stagingBuffer = nullptr;
  head.stagingSize = 0;
  head.stagingNonPaged = 0;
  head.transferBuffer = nullptr;
  head.transferSize = 0;
  head.transferNonPaged = 0;
  ResetJobSlot(head);
}

}  // namespace

NTSTATUS CreateHead(AdapterContext& adapter, HeadContext& head, uint16_t headIndex, uint8_t cursorCount,
                    uint16_t cursorTransferSize) {
  if (headIndex > 1) return STATUS_INVALID_PARAMETER;
  // A restart creates the heads again; what the last start left behind is released first
  // rather than lost by zeroing.
  if (head.adapter != nullptr) {
    const NTSTATUS status = DestroyHead(head);
    if (!NT_SUCCESS(status)) return status;
  }

  ZeroHeadFields(head);
  head.headIndex = headIndex;
  head.adapter = &adapter;
  head.present = 0;
  head.association = CreateAssociation(head);
  // Head 1's device slots follow head 0's. Without the record the head has no cursor.
  head.cursorState = CreateCursorState(head, cursorCount, uint8_t(headIndex * kCursorSlotsPerHead),
                                       cursorTransferSize);
  head.stopEvent.Reset();
  head.regionEvent.Reset();
  head.enableEvent.Reset();
  head.cursorEvent.Reset();
  PrepareOutputPart(head);

  (void)EnsureEdidCache(head);  // without it the head works; a refresh tries again
  RegisterHeadInterface(head);
  head.initialized = 1;
  head.quality = kDefaultQuality;
  return STATUS_SUCCESS;
}

NTSTATUS DestroyHead(HeadContext& head) {
  if (head.adapter == nullptr) return STATUS_UNSUCCESSFUL;
  // The head's threads use its buffers: they end before anything is freed.
  (void)StopHeadThreads(head);
  if (head.threadRunning != 0) return STATUS_INVALID_DEVICE_STATE;
  FreeAssociation(head);
  FreeOutputBuffers(head);
  {
    kernel::SpinLockGuard guard(head.regionLock);
    DrainRegionQueue(head);
  }
  if (head.timingTable != nullptr) kernel::FreePool(head.timingTable, kTagTimingTable);
  head.timingTable = nullptr;
  FreeCursorState(head.cursorState);
  head.cursorState = nullptr;
  {
    kernel::MutexGuard guard(head.edidMutex);
    FreeModeList(head);
    if (head.edidBuffer != nullptr) kernel::FreePool(head.edidBuffer, kTagEdid);
    head.edidBuffer = nullptr;
    head.edidCapacity = 0;
    head.edidLength = 0;
  }
  DestroySurface(head);
  head.initialized = 0;
  head.adapter = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace driver
