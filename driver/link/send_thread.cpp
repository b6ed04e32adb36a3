// The send thread and the two ways onto the bulk stream around it: the producers' job hand-over
// and the direct send of a client's whole-output JPEG.
#include "driver/link/send_thread.h"

#include <cstring>

#include "driver/core/thread_controls.h"
#include "driver/link/command_builders.h"
#include "driver/link/memory_map.h"
#include "kernel/debug.h"
#include "kernel/irql.h"
#include "kernel/pool.h"
#include "kernel/thread.h"

namespace driver {
namespace {

constexpr uint8_t kNoLimit = 255;
constexpr size_t kWaitObjects = 3;
constexpr int64_t kLimiterUnit = 100'000;  // ticks of 100 ns per unit of the limiter's budget  // stop event, then each output's job-ready event

void MarkForRefresh(HeadContext& head) EXCLUDES(head.regionLock) {
  kernel::SpinLockGuard guard(head.regionLock);
  head.fullRefreshRequested = 1;
}

// Drops what either output has waiting and makes both start again with a whole frame.
void RestartOutputs(AdapterContext& adapter) {
  for (HeadContext& head : adapter.heads) {
    MarkForRefresh(head);
    head.jobReadyEvent.Reset();
    head.jobDoneEvent.Set();
  }
}

// Drops what the device has not acknowledged, and restarts both outputs.
void ResetStream(AdapterContext& adapter) {
  ResetInFlight(adapter);
  RestartOutputs(adapter);
}

}  // namespace

void ResetStreamAfterPowerLoss(AdapterContext& adapter) {
  ForgetDeviceContents(adapter);  // the in-flight queue with the rest of the map
  RestartOutputs(adapter);
}

namespace {

// The job's block must lie inside the transfer buffer; a producer's bad offset must not make the
// builders write headers outside it.
bool LocateBlock(const HeadContext& head, const TransferJob& job, uint8_t** block) {
  if (!head.transferBuffer) return false;
  if (uint64_t{job.jobOffset} + job.jobLength > head.transferSize) return false;
  *block = head.transferBuffer + job.jobOffset;
  return true;
}

// The bulk stream mutex, or false once the thread is told to stop. The direct frame send holds
// it for at most one command, whose transfers end by their own time-out; waiting for it without
// a time-out of our own keeps the memory map with one user at a time, and the stop event keeps
// the wait stoppable.
bool AcquireStreamUnlessStopped(AdapterContext& adapter) TRY_ACQUIRE(true, adapter.bulkStreamMutex)
    NO_THREAD_SAFETY_ANALYSIS {
  return kernel::WaitForAnyObject({&adapter.sendStopEvent, &adapter.bulkStreamMutex}) == STATUS_WAIT_1;
}

// Takes the output's job if it has one ready and sends it. Returns false when the pass must end
// because the stream was reset. `handledLength` receives the job's length.
bool HandleOutput(AdapterContext& adapter, HeadContext& head, uint8_t flags, uint32_t* handledLength)
    EXCLUDES(head.jobLock, adapter.bulkStreamMutex) {
  if (!head.jobReadyEvent.ReadState()) return true;
  head.jobReadyEvent.Reset();
  TransferJob job;
  {
    kernel::SpinLockGuard guard(head.jobLock);
    job = head.job;
  }
  *handledLength = job.jobLength;

  NTSTATUS status = STATUS_INVALID_PARAMETER;
  uint8_t* block = nullptr;
  if (LocateBlock(head, job, &block)) {
    if (AcquireStreamUnlessStopped(adapter)) {
      const CommandTarget target{&head, block, job.jobLength, head.transferNonPaged != 0, flags};
      status = SendJob(adapter, target, job);
      adapter.bulkStreamMutex.Release();
    } else {
      status = STATUS_CANCELLED;
    }
  }

  if (!NT_SUCCESS(status)) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "head %u: job kind %u format %u failed: 0x%08X",
                  unsigned{head.headIndex}, job.jobKind, job.jobFormat, unsigned(status));
    MarkForRefresh(head);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
      ResetStream(adapter);
      return false;
    }
  } else if (head.fpsCounting != 0 && adapter.fpsMode == 0) {
    head.frameCount.fetch_add(1);
  }
  head.jobDoneEvent.Set();
  return true;
}

// Paces a pass by the device's limit: a job of n bytes is given a budget of n / (limit x 1000)
// units, measured against the pass's elapsed milliseconds, and each unit the pass did not use
// is waited out as 100,000 ticks of 100 ns (10 ms), the pace the device's limit byte is set for.
// The stop event ends the pause early.
void Throttle(AdapterContext& adapter, uint8_t limit, int64_t start, int64_t frequency, uint32_t lastLength) {
  const int64_t now = kernel::QueryPerformanceCounter();
  const int64_t elapsed = frequency > 0 ? (now - start) * 1000 / frequency : 0;
  const uint32_t budget = lastLength / (uint32_t{limit} * 1000u);
  if (elapsed >= int64_t{budget}) return;
  (void)kernel::WaitForSingleObject(adapter.sendStopEvent, kernel::Duration{(int64_t{budget} - elapsed) * kLimiterUnit});
}

void SendThreadMain(void* context) {
  AdapterContext& adapter = *static_cast<AdapterContext*>(context);
  kernel::PoolBlock waitBlocks = kernel::PoolBlock::Allocate(
      kernel::PoolType::NonPaged, sizeof(kernel::DispatcherObject*) * kWaitObjects, kTagWaitBlocks);
  if (!waitBlocks) {
    kernel::Trace("link", kernel::TraceLevel::Error, "send thread: no wait blocks");
    adapter.sendStopEvent.Set();
    return;
  }
  auto* objects = waitBlocks.as<kernel::DispatcherObject*>();
  objects[0] = &adapter.sendStopEvent;
  objects[1] = &adapter.heads[0].jobReadyEvent;
  objects[2] = &adapter.heads[1].jobReadyEvent;
  const std::span<kernel::DispatcherObject* const> waitSet(objects, kWaitObjects);

  bool resetMarked = false;
  while (adapter.sendThreadRunning.load() != 0) {
    if (kernel::WaitForAnyObject(waitSet) == STATUS_WAIT_0) break;
    const uint8_t flags = resetMarked && adapter.transferMode == 0 ? kCommandFlagAfterReset : 0;
    resetMarked = false;

    const uint8_t limit = adapter.throughputLimit;
    const bool limited = limit != 0 && limit != kNoLimit;
    int64_t frequency = 0;
    const int64_t start = limited ? kernel::QueryPerformanceCounter(&frequency) : 0;

    uint32_t lastLength = 0;
    bool completed = true;
    for (HeadContext& head : adapter.heads) {
      if (!HandleOutput(adapter, head, flags, &lastLength)) {
        completed = false;
        break;
      }
    }
    if (!completed) {
      resetMarked = true;
      continue;
    }
    if (limited) Throttle(adapter, limit, start, frequency, lastLength);
  }
  waitBlocks.Reset();
  if (kernel::CurrentIrql() > kernel::Irql::Passive) kernel::LowerIrql(kernel::Irql::Passive);
}

}  // namespace

NTSTATUS ClaimJobSlot(HeadContext& head, kernel::Event* stopEvent, kernel::Timeout timeout) {
  NTSTATUS status;
  if (stopEvent) {
    status = kernel::WaitForAnyObject({stopEvent, &head.jobDoneEvent}, timeout);
    if (status == STATUS_WAIT_0) return STATUS_CANCELLED;
    if (status != STATUS_WAIT_1) return STATUS_TIMEOUT;
  } else if (kernel::WaitForSingleObject(head.jobDoneEvent, timeout) != STATUS_SUCCESS) {
    return STATUS_TIMEOUT;
  }
  head.jobDoneEvent.Reset();
  return STATUS_SUCCESS;
}

void PublishJob(HeadContext& head, const TransferJob& job) {
  {
    kernel::SpinLockGuard guard(head.jobLock);
    head.job = job;
    if (job.jobKind != kJobPartial || job.jobFormat != kFormatRaw24) head.job.jobPlacement = {};
  }
  head.jobReadyEvent.Set();
}

NTSTATUS PostJob(HeadContext& head, const TransferJob& job, kernel::Event* stopEvent, kernel::Timeout timeout) {
  const NTSTATUS status = ClaimJobSlot(head, stopEvent, timeout);
  if (status != STATUS_SUCCESS) return status;  // STATUS_TIMEOUT counts as a success code
  PublishJob(head, job);
  return STATUS_SUCCESS;
}

NTSTATUS SendFrameNow(AdapterContext& adapter, HeadContext& head, const uint8_t* jpeg, uint32_t jpegLength,
                      kernel::Timeout slotWait) {
  if (!jpeg || jpegLength == 0 || !head.transferBuffer) return STATUS_INVALID_PARAMETER;
  const uint64_t total = uint64_t{jpegLength} + kCommandHeaderSize + kJpegTrailer;
  if (total > head.transferSize) return STATUS_INVALID_PARAMETER;

  // The update thread places its outputs before it claims the slot: only with the producer mutex
  // is the place chosen below free of its encoding.
  if (!head.producerMutex.TryAcquire(slotWait)) return STATUS_TIMEOUT;
  NTSTATUS status = ClaimJobSlot(head, nullptr, slotWait);
  if (status != STATUS_SUCCESS) {
    head.producerMutex.Release();
    return status;  // STATUS_TIMEOUT counts as a success code
  }
  if (!adapter.bulkStreamMutex.TryAcquire(slotWait)) {
    head.jobDoneEvent.Set();
    head.producerMutex.Release();
    return STATUS_TIMEOUT;
  }

  // The block goes where the next output would, as every producer places its own, so that it
  // never overwrites a block the send thread may still be reading.
  uint32_t offset;
  {
    kernel::SpinLockGuard guard(head.jobLock);
    offset = uint64_t{head.writeOffset} + total <= head.transferSize ? head.writeOffset : 0;
    head.lastJobOffset = offset;
    head.writeOffset = offset + uint32_t(total);
  }
  uint8_t* block = head.transferBuffer + offset;
  std::memcpy(block + kCommandHeaderSize, jpeg, jpegLength);
  std::memset(block + kCommandHeaderSize + jpegLength, 0, kJpegTrailer);

  const CommandTarget target{&head, block, uint32_t(total), head.transferNonPaged != 0, 0};
  status = SendFrame(adapter, target, head.frameWidth, head.frameHeight, kFormatJpeg);
  adapter.bulkStreamMutex.Release();
  if (!NT_SUCCESS(status)) MarkForRefresh(head);
  head.jobDoneEvent.Set();
  head.producerMutex.Release();
  return status;
}

namespace {
ThreadControls SendThreadControls(AdapterContext& adapter) {
  return {adapter.sendThreadRunning, adapter.sendStopEvent, adapter.sendThread};
}
}  // namespace

NTSTATUS StartSendThread(AdapterContext& adapter) {
  return StartControlledThread(adapter, SendThreadControls(adapter), &SendThreadMain, &adapter);
}

void StopSendThread(AdapterContext& adapter) { StopControlledThread(adapter, SendThreadControls(adapter)); }

}  // namespace driver
