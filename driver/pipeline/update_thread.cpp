// The update thread: takes the head's changed rectangles one at a time, shapes them, has them
// encoded into the transfer buffer and hands each output to the send thread through the head's
// job slot; forwards output enable changes, sends blank frames and the idle refresh.
#include "driver/pipeline/update_thread.h"

#include <atomic>
#include <cstring>

#include "driver/client/cursor.h"
#include "driver/client/framebuffer_lock.h"
#include "driver/core/io_reference.h"
#include "driver/core/registry_access.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/blank_frame.h"
#include "driver/pipeline/rect_shaping.h"
#include "driver/pipeline/region_encoder.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/rotate.h"
#include "kernel/clock.h"
#include "kernel/debug.h"
#include "kernel/pool.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace driver {
namespace {

constexpr kernel::Duration kIdleWait = kernel::Duration::Milliseconds(kIdleWaitMs);
constexpr kernel::Duration kBusyWait = kernel::Duration::Milliseconds(kBusyWaitMs);

// The registered frame buffer pointer is also swapped by the mirrored encode on the update thread
// while a registration may replace it; both sides go through these.
uint8_t* LoadFrameBuffer(HeadContext& head) { return std::atomic_ref<uint8_t*>(head.frameBuffer).load(); }
void StoreFrameBuffer(HeadContext& head, uint8_t* buffer) { std::atomic_ref<uint8_t*>(head.frameBuffer).store(buffer); }

// Takes the head's producer mutex, or false once the head is told to stop: a client frame holds
// it for at most its own bounded wait.
bool AcquireProducerUnlessStopped(HeadContext& head) TRY_ACQUIRE(true, head.producerMutex) NO_THREAD_SAFETY_ANALYSIS {
  return kernel::WaitForAnyObject({&head.stopEvent, &head.producerMutex}) == STATUS_WAIT_1;
}

// Waits until the send thread has handled the last hand-over; false when the head is stopping.
bool WaitForJobSlot(HeadContext& head) {
  return kernel::WaitForAnyObject({&head.stopEvent, &head.jobDoneEvent}) == STATUS_WAIT_1;
}

// The request wakes the thread's next wait: a refresh nobody signals would wait behind the next
// rectangle, and so would the rectangles kept queued while the output was off.
void RequestFullRefresh(HeadContext& head) EXCLUDES(head.regionLock) {
  {
    kernel::SpinLockGuard guard(head.regionLock);
    head.fullRefreshRequested = 1;
  }
  head.regionEvent.Set();
}

// What one pass took from the queue and the client's flags.
struct Taken {
  DirtyRect rect;
  bool blank = false;
  bool fullRefresh = false;
  DirtyRect visible;
};

class UpdateLoop {
 public:
  explicit UpdateLoop(HeadContext& head) : head_(head), adapter_(*head.adapter) {}
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  void Start();
  void Run();
  void End();

 private:
  enum class Pass { Next, Stop };
  Pass RunOnce();
  Pass RunPass(NTSTATUS woke) REQUIRES(head_.producerMutex);
  Pass ForwardEnable(bool on);
  Taken TakeWork() EXCLUDES(head_.regionLock);
  NTSTATUS Encode(const EncodeRequest& request, EncodeResult* result);
  NTSTATUS EncodeMirrored(const EncodeRequest& request, EncodeResult* result);
  Pass Publish(const EncodeResult& result, uint32_t offset, const ShapeResult& shape, bool keepOnRefresh);

  HeadContext& head_;
  AdapterContext& adapter_;
  kernel::Duration timeout_ = kIdleWait;
  bool lastEnable_ = false;
  bool idleRefreshDone_ = false;
  bool rawRefreshPending_ = false;
  bool ringWasShort_ = false;
  bool timingOn_ = false;
  uint32_t lastFormat_ = kFormatJpeg;
  // The mirrored picture of a mirrored head, frame sized; paged pool "MMGR", owned by this thread.
  uint8_t* mirrorBuffer_ = nullptr;
  size_t mirrorSize_ = 0;
};

void UpdateLoop::Start() {
  {
    kernel::SpinLockGuard guard(head_.enableLock);
    lastEnable_ = head_.outputEnabled != 0;
  }
  if (AcquireProducerUnlessStopped(head_)) {
    (void)SendBlankFrame(head_, kStartBlankRepeat);
    head_.producerMutex.Release();
  }
  head_.encodeTimeTotal = 0;
  head_.encodeTimeCount = 0;
  if (adapter_.driverModel == kDriverModelRedirect || adapter_.secondOutPipePresent != 0) {
    head_.slowEncodeFallback = 0;
    // The format is the adapter's, read by the other head and by requests: start-up has made it
    // JPEG for these devices already, so this writes only after someone changed it.
    if (adapter_.transferMode != 0) adapter_.transferMode = 0;
    timingOn_ = false;
  } else {
    // Only SuperSpeed links carry JPEG fast enough for the encode time to be the limit.
    timingOn_ = head_.slowEncodeFallback == 0 && adapter_.transferMode == 0 && adapter_.busSpeed == 2;
  }
  timeout_ = kIdleWait;
}

void UpdateLoop::Run() {
  while (head_.threadRunning == 1) {
    if (RunOnce() == Pass::Stop) break;
  }
}

void UpdateLoop::End() {
  {
    kernel::SpinLockGuard guard(head_.enableLock);
    head_.outputEnabled = 0;
    head_.enablePending = 0;
  }
  {
    kernel::SpinLockGuard guard(head_.regionLock);
    DrainRegionQueue(head_);
  }
  if (mirrorBuffer_ != nullptr) kernel::FreePool(mirrorBuffer_, kTagOutputBuffer);
  mirrorBuffer_ = nullptr;
  if (TryAcquireStartedReference(adapter_)) {
    (void)OutputPower(adapter_, head_.headIndex, false);
    ReleaseIoReference(adapter_);
  }
}

UpdateLoop::Pass UpdateLoop::ForwardEnable(bool on) {
  // The output already handed over goes out under the old state.
  if (!WaitForJobSlot(head_)) return Pass::Stop;
  if (!OutputPower(adapter_, head_.headIndex, on)) {
    kernel::Trace("pipeline", kernel::TraceLevel::Warning, "head %u: output power %d not accepted",
                  unsigned{head_.headIndex}, on ? 1 : 0);
  }
  return Pass::Next;
}

Taken UpdateLoop::TakeWork() {
  Taken taken;
  DirtyRect* entry = nullptr;
  {
    kernel::SpinLockGuard guard(head_.regionLock);
    entry = TakeRegion(head_);
    if (entry != nullptr) taken.rect = *entry;
    taken.blank = head_.blankRequested != 0;
    taken.fullRefresh = head_.fullRefreshRequested != 0;
    head_.blankRequested = 0;
    head_.fullRefreshRequested = 0;
    taken.visible = head_.visibleRect;
    if (RegionQueueEmpty(head_)) head_.regionEvent.Reset();
  }
  if (entry != nullptr) FreeRegionEntry(entry);
  return taken;
}

UpdateLoop::Pass UpdateLoop::RunOnce() {
  // 1. Wait.
  const NTSTATUS woke =
      kernel::WaitForAnyObject({&head_.stopEvent, &head_.enableEvent, &head_.regionEvent}, timeout_);
  if (woke == STATUS_WAIT_0) return Pass::Stop;
  // From placement to publish the transfer buffer is this thread's alone.
  if (!AcquireProducerUnlessStopped(head_)) return Pass::Stop;
  const Pass pass = RunPass(woke);
  head_.producerMutex.Release();
  return pass;
}

UpdateLoop::Pass UpdateLoop::RunPass(NTSTATUS woke) {
  const bool timedOut = woke == STATUS_TIMEOUT;
  const uint32_t policyRead = adapter_.flipMode;

  // 2 and 3. Output enable changes.
  bool changed = false;
  {
    kernel::SpinLockGuard guard(head_.enableLock);
    const bool now = head_.outputEnabled != 0;
    if (now != lastEnable_) {
      changed = true;
      lastEnable_ = now;
    }
    head_.enablePending = 0;
    head_.enableEvent.Reset();
  }
  if (changed) {
    if (ForwardEnable(lastEnable_) == Pass::Stop) return Pass::Stop;
    if (lastEnable_) {
      RequestFullRefresh(head_);
      if (NT_SUCCESS(SendBlankFrame(head_, 1))) return Pass::Next;
    }
  }

  // 4. While the output is off, rectangles wait in the queue.
  if (!lastEnable_) {
    if (woke == STATUS_WAIT_0 + 2) head_.regionEvent.Reset();
    return Pass::Next;
  }

  // 5. Take the work.
  Taken taken = TakeWork();

  // 6. Encode timing verdict, once.
  if (timingOn_ && TimingDecisionDue(head_.encodeTimeCount)) {
    if (EncodeTooSlow(head_.encodeTimeTotal, head_.encodeTimeCount)) {
      kernel::Trace("pipeline", kernel::TraceLevel::Info, "head %u: JPEG encodes average %u ms, falling back",
                    unsigned{head_.headIndex}, head_.encodeTimeTotal / head_.encodeTimeCount);
      head_.slowEncodeFallback = 1;
      taken.fullRefresh = true;
    }
    timingOn_ = false;
  }

  // 7. The rectangle.
  const DirtyRect whole = {0, 0, int32_t(head_.frameWidth), int32_t(head_.frameHeight)};
  uint32_t policy = policyRead;
  uint32_t quality = head_.quality;
  DirtyRect rect = taken.rect;
  const bool fromFullRefresh = taken.fullRefresh;
  if (taken.fullRefresh) {
    rect = whole;
  } else if (taken.blank) {
    if (NT_SUCCESS(SendBlankFrame(head_, 1))) {
      // The rectangle taken with the request still has to reach the device; it goes back to the
      // queue instead of being lost under the blank frame.
      if (!rect.IsEmpty()) PostRegion(head_, rect);
      return Pass::Next;
    }
  }
  if (!taken.fullRefresh) {
    if (rect.IsEmpty()) {
      if (!timedOut || idleRefreshDone_) return Pass::Next;
      // Idle refresh: the whole screen once more, now that it has stood still.
      if (adapter_.idleRawRefresh != 0) {
        rawRefreshPending_ = true;
        rect = whole;
      } else if (lastFormat_ == kFormatJpeg && adapter_.throughputLimit == 0) {
        quality = kIdleRefreshQuality;
        rect = whole;
      }
      timeout_ = kIdleWait;
      idleRefreshDone_ = true;
    } else {
      timeout_ = kBusyWait;
      if (policy == kPolicyWholeFrame) rect = whole;
      if (rawRefreshPending_) {
        rect = whole;
        rawRefreshPending_ = false;
      }
      idleRefreshDone_ = false;
    }
  }
  if (rect.IsEmpty()) return Pass::Next;

  // 8. The format and the room it needs.
  FormatInput formatInput;
  formatInput.vendorVer = adapter_.vendorVer;
  formatInput.transferMode = adapter_.transferMode;
  formatInput.slowEncodeFallback = head_.slowEncodeFallback != 0;
  formatInput.rawRefreshPending = rawRefreshPending_;
  formatInput.ringWasShort = ringWasShort_;
  formatInput.rotation = head_.rotation;
  formatInput.frameWidth = head_.frameWidth;
  formatInput.frameHeight = head_.frameHeight;
  const FormatChoice format = ChooseFormat(formatInput);
  if (format.ringShortConsumed) ringWasShort_ = false;
  if (format.forcesWholeFrame) policy = kPolicyWholeFrame;
  if (policy == kPolicyWholeFrame) rect = whole;

  uint32_t offset = 0;
  uint32_t room = 0;
  {
    kernel::SpinLockGuard guard(head_.jobLock);
    const uint64_t rest = head_.writeOffset <= head_.transferSize ? head_.transferSize - head_.writeOffset : 0;
    if (rest >= format.room) {
      offset = head_.writeOffset;
      room = uint32_t(format.room);
    } else {
      // Wrap: in front of the output the send thread may still be reading.
      offset = 0;
      room = head_.lastJobOffset;
    }
  }

  // 9. Shape and encode.
  ShapeInput shapeInput;
  shapeInput.rect = rect;
  shapeInput.frameWidth = head_.frameWidth;
  shapeInput.frameHeight = head_.frameHeight;
  shapeInput.visibleRect = taken.visible;
  shapeInput.clipToVisible = head_.clipToVisible != 0;
  shapeInput.rotation = head_.rotation;
  shapeInput.policy = policy;
  shapeInput.format = format.format;
  shapeInput.modeWidth = head_.modeWidth;
  shapeInput.maxPartialUpdate = adapter_.maxPartialUpdate;
  shapeInput.accumulatedRect = head_.accumulatedRect;
  ShapeResult shape;
  if (!ShapeRectangle(shapeInput, &shape)) return Pass::Next;
  head_.accumulatedRect = shape.accumulatedRect;
  // Outputs that must reach the device even when a full refresh was asked for meanwhile.
  const bool keepOnRefresh = policy != kPolicyPartial && (fromFullRefresh || shape.policyMadeWhole);

  EncodeRequest request;
  request.writeOffset = offset;
  request.room = room;
  request.rect = shape.rect;
  request.format = format.format;
  request.quality = quality;
  request.flags = (shape.wholeFrame ? kEncodeWholeFrame : 0) | (shape.accumulated ? kEncodeAccumulated : 0);
  request.timing = timingOn_;
  EncodeResult result;
  const NTSTATUS status = Encode(request, &result);
  if (!NT_SUCCESS(status)) {
    kernel::Trace("pipeline", kernel::TraceLevel::Warning, "head %u: encode of format %u failed: %s",
                  unsigned{head_.headIndex}, format.format, StatusName(status));
    RequestFullRefresh(head_);
    if (status == STATUS_INSUFFICIENT_RESOURCES) ringWasShort_ = true;
    return Pass::Next;
  }
  head_.encodedLength = result.length;

  // 10. Publish.
  return Publish(result, offset, shape, keepOnRefresh);
}

NTSTATUS UpdateLoop::Encode(const EncodeRequest& request, EncodeResult* result) {
  if (head_.rotation != 0) return EncodeRotatedRegion(head_, request, result);
  if (head_.mirrorMode == 2 || head_.mirrorMode == 3) return EncodeMirrored(request, result);
  return EncodeRegion(head_, request, result);
}

// A mirrored head shows its frame buffer mirrored: the region is copied mirrored (under the frame
// buffer lock) into a frame-sized private picture at its mirrored place, and that place is
// encoded from the private picture as any region is from the frame buffer.
NTSTATUS UpdateLoop::EncodeMirrored(const EncodeRequest& request, EncodeResult* result) {
  const uint32_t width = head_.frameWidth, height = head_.frameHeight, bpp = head_.bytesPerPixel;
  if (bpp != 2 && bpp != 4) return STATUS_UNSUCCESSFUL;
  const size_t size = size_t(head_.framePitch) * height;
  if (mirrorBuffer_ == nullptr || mirrorSize_ != size) {
    if (mirrorBuffer_ != nullptr) kernel::FreePool(mirrorBuffer_, kTagOutputBuffer);
    mirrorBuffer_ = static_cast<uint8_t*>(kernel::AllocatePool(kernel::PoolType::Paged, size, kTagOutputBuffer));
    mirrorSize_ = mirrorBuffer_ != nullptr ? size : 0;
    if (mirrorBuffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  const int32_t mirrorMode = head_.mirrorMode;
  auto mirror = [&](const DirtyRect& r) { return MirrorRect(r, mirrorMode, width, height); };
  DirtyRect deviceRect = mirror(request.rect);
  if (request.format == kFormatRaw24 && (request.flags & (kEncodeWholeFrame | kEncodeAccumulated)) == 0) {
    // The encoder widens a partial raw update to its stripe; all of the stripe must be fresh.
    RawGeometry unused;
    const NTSTATUS status = AdjustRawStripe(deviceRect, width, height, &deviceRect, &unused);
    if (!NT_SUCCESS(status)) return status;
  }
  const DirtyRect frameRect = mirror(deviceRect);
  const uint32_t w = uint32_t(frameRect.right - frameRect.left), h = uint32_t(frameRect.bottom - frameRect.top);
  uint8_t* registered = LoadFrameBuffer(head_);
  if (registered == nullptr || head_.stagingBuffer == nullptr || uint64_t(w) * h * bpp > head_.stagingSize) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (!LockFrameBuffer(head_)) return STATUS_INVALID_DEVICE_STATE;
  const NTSTATUS copied = CopyMirroredRegion(
      registered + size_t(frameRect.top) * head_.framePitch + size_t(frameRect.left) * bpp, head_.framePitch, bpp, w,
      h, head_.mirrorMode, head_.stagingBuffer);
  UnlockFrameBuffer(head_);
  if (!NT_SUCCESS(copied)) return copied;
  for (uint32_t row = 0; row < h; ++row) {
    std::memcpy(mirrorBuffer_ + size_t(deviceRect.top + row) * head_.framePitch + size_t(deviceRect.left) * bpp,
                head_.stagingBuffer + size_t(row) * w * bpp, size_t(w) * bpp);
  }

  EncodeRequest mirrored = request;
  mirrored.rect = deviceRect;
  StoreFrameBuffer(head_, mirrorBuffer_);
  const NTSTATUS status = EncodeRegion(head_, mirrored, result);
  // A registration that replaced the buffer meanwhile keeps its new buffer.
  uint8_t* expected = mirrorBuffer_;
  std::atomic_ref<uint8_t*>(head_.frameBuffer).compare_exchange_strong(expected, registered);
  return status;
}

UpdateLoop::Pass UpdateLoop::Publish(const EncodeResult& result, uint32_t offset, const ShapeResult& shape,
                                     bool keepOnRefresh) {
  if (!WaitForJobSlot(head_)) return Pass::Stop;
  bool dropped = false;
  if (!keepOnRefresh) {
    // The send thread lost an output meanwhile: a partial update would land on a stale picture,
    // and the whole frame that follows covers it anyway.
    kernel::SpinLockGuard guard(head_.regionLock);
    dropped = head_.fullRefreshRequested != 0;
  }
  if (dropped) return Pass::Next;

  head_.jobDoneEvent.Reset();
  uint32_t kind = kJobPartial;
  if (shape.wholeFrame) {
    kind = WholeFrameJobKind(head_.headIndex);
    head_.accumulatedRect = {};
  } else if (shape.accumulated) {
    kind = AccumulatedJobKind(head_.headIndex);
  }
  {
    kernel::SpinLockGuard guard(head_.jobLock);
    head_.lastJobOffset = offset;
    const uint64_t end = uint64_t(offset) + result.length;
    head_.writeOffset = end < head_.transferSize ? uint32_t(end) : head_.transferSize;
    head_.job.jobKind = kind;
    head_.job.jobFormat = result.format;
    head_.job.jobRect = result.rect;
    head_.job.jobOffset = offset;
    head_.job.jobLength = result.length;
    head_.job.jobPlacement = result.placement;
  }
  head_.jobReadyEvent.Set();
  lastFormat_ = result.format;
  return Pass::Next;
}

void UpdateThreadMain(void* context) {
  HeadContext& head = *static_cast<HeadContext*>(context);
  UpdateLoop loop(head);
  loop.Start();
  loop.Run();
  loop.End();
}

}  // namespace

bool StartHeadThreads(HeadContext& head, uint8_t* frameBuffer) {
  if (head.adapter == nullptr) return false;
  AdapterContext& adapter = *head.adapter;
  if (adapter.deviceGone != 0 || CurrentPnpState(adapter) != PnpState::Started) return false;
  kernel::MutexGuard guard(head.threadMutex);
  StoreFrameBuffer(head, frameBuffer);
  if (head.threadRunning != 0) return true;
  // Checked under threadMutex, which the power-down's stop takes after setting the flag: no
  // start slips in between the flag and the stop.
  if (adapter.poweredDown.load() != 0) return false;

  head.threadRunning = 1;
  {
    kernel::SpinLockGuard regionGuard(head.regionLock);
    DrainRegionQueue(head);
    head.regionRead = 0;
    head.regionWrite = 0;
  }
  head.stopEvent.Reset();
  head.jobReadyEvent.Reset();
  head.cursorEvent.Reset();
  head.enableEvent.Reset();
  head.jobDoneEvent.Set();
  const NTSTATUS status = kernel::CreateSystemThread(adapter.deviceObject, &UpdateThreadMain, &head, &head.updateThread);
  if (!NT_SUCCESS(status)) {
    kernel::Trace("pipeline", kernel::TraceLevel::Error, "head %u: update thread not created: %s",
                  unsigned{head.headIndex}, StatusName(status));
    head.updateThread.Reset();
    return false;
  }
  // The display side only learns how many update threads have started; a kernel address is no
  // business of the registry. Best effort: the head works without the value.
  const uint32_t starts = adapter.updateThreadStarts.fetch_add(1) + 1;
  (void)WriteDeviceValue(adapter.driverObject, adapter.deviceSlot, "hThread", sizeof(starts), &starts);
  // The cursor thread shares threadRunning and stopEvent. Driver model 3's display side draws its
  // own cursor into the shared surfaces.
  // A head whose cursor record could not be allocated works without a cursor.
  const bool wantsCursor = adapter.driverModel != kDriverModelSharedSurface && head.cursorState != nullptr;
  if (wantsCursor && !StartCursorThread(head)) return false;
  return true;
}

bool StopHeadThreads(HeadContext& head) {
  if (head.adapter == nullptr || head.initialized == 0) return false;
  kernel::MutexGuard guard(head.threadMutex);
  if (head.threadRunning == 1) {
    head.threadRunning = 0;
    head.stopEvent.Set();
    if (head.updateThread) (void)kernel::WaitForSingleObject(*head.updateThread.get());
    head.updateThread.Reset();
    if (head.cursorThread) (void)kernel::WaitForSingleObject(*head.cursorThread.get());
    head.cursorThread.Reset();
  }
  return true;
}

bool SetOutputEnable(HeadContext& head, bool on) {
  if (head.adapter == nullptr) return false;
  AdapterContext& adapter = *head.adapter;
  if (!TryAcquireStartedReference(adapter)) return false;
  if (head.threadRunning != 0) {
    {
      kernel::SpinLockGuard guard(head.enableLock);
      head.enablePending = 1;
      head.outputEnabled = on ? 1 : 0;
    }
    head.enableEvent.Set();
  } else {
    (void)OutputPower(adapter, head.headIndex, on);
    kernel::SpinLockGuard guard(head.enableLock);
    head.outputEnabled = on ? 1 : 0;
  }
  ReleaseIoReference(adapter);
  return true;
}

void RequestBlankFrame(HeadContext& head) {
  {
    kernel::SpinLockGuard guard(head.regionLock);
    head.blankRequested = 1;
  }
  head.regionEvent.Set();
}

}  // namespace driver
