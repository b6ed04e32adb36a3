// Output buffers of a head: sizing from the largest mode, paged pool with a non-paged fallback
// that the send path needs to know about.
#include "driver/pipeline/output_buffers.h"

#include <limits>

#include "kernel/debug.h"

namespace driver {
namespace {

constexpr uint64_t kTransferReserve = 1048576;

// Paged pool when there is some, otherwise non-paged; `nonPaged` records which.
uint8_t* AllocateOutputBlock(uint32_t bytes, uint8_t* nonPaged) {
  void* block = kernel::AllocatePool(kernel::PoolType::Paged, bytes, kTagOutputBuffer);
  *nonPaged = 0;
  if (block == nullptr) {
    block = kernel::AllocatePool(kernel::PoolType::NonPaged, bytes, kTagOutputBuffer);
    *nonPaged = block != nullptr ? 1 : 0;
  }
  return static_cast<uint8_t*>(block);
}

void FreeOutputBlock(uint8_t*& block) {
  if (block != nullptr) kernel::FreePool(block, kTagOutputBuffer);
  block = nullptr;
}

}  // namespace

bool ComputeOutputBufferSizes(uint32_t maxWidth, uint32_t maxHeight, bool enlarged, OutputBufferSizes* sizes) {
  const uint64_t staging = (uint64_t{maxWidth} + 31) / 32 * maxHeight * 128;
  const uint64_t transfer = (enlarged ? 3 : 2) * staging + kTransferReserve;
  *sizes = {};
  if (staging == 0 || transfer > std::numeric_limits<uint32_t>::max()) return false;
  sizes->stagingSize = static_cast<uint32_t>(staging);
  sizes->transferSize = static_cast<uint32_t>(transfer);
  return true;
}

void ResetJobSlot(HeadContext& head) {
  head.encodedLength = 0;
  {
    kernel::SpinLockGuard guard(head.jobLock);
    head.job = {};
    head.writeOffset = 0;
    head.lastJobOffset = 0;
  }
  head.jobReadyEvent.Reset();
  head.jobDoneEvent.Set();
}

void FreeOutputBuffers(HeadContext& head) {
  FreeOutputBlock(head.stagingBuffer);
  FreeOutputBlock(head.transferBuffer);
  head.stagingSize = 0;
  head.stagingNonPaged = 0;
  head.transferSize = 0;
  head.transferNonPaged = 0;
}

bool AllocateOutputBuffers(HeadContext& head) {
  AdapterContext& adapter = *head.adapter;
  // A mode list rebuilt after a monitor change calls this again; the old buffers go first.
  FreeOutputBuffers(head);
  ResetJobSlot(head);

  OutputBufferSizes sizes;
  const bool enlarged = adapter.idleRawRefresh != 0 || adapter.transferMode == 2;
  if (!ComputeOutputBufferSizes(head.maxWidth, head.maxHeight, enlarged, &sizes)) {
    kernel::Trace("pipeline", kernel::TraceLevel::Error, "head %u: no output buffer size for %ux%u",
                  unsigned{head.headIndex}, head.maxWidth, head.maxHeight);
    return false;
  }

  head.stagingBuffer = AllocateOutputBlock(sizes.stagingSize, &head.stagingNonPaged);
  if (head.stagingBuffer != nullptr) {
    head.transferBuffer = AllocateOutputBlock(sizes.transferSize, &head.transferNonPaged);
  }
  if (head.stagingBuffer == nullptr || head.transferBuffer == nullptr) {
    // Half a set of buffers is no use to the pipeline; the head keeps neither. The device event
    // that reports this code is sent by the start-up feature.
    FreeOutputBuffers(head);
    adapter.lastError = kErrorOutputBufferAllocation;
    return false;
  }
  head.stagingSize = sizes.stagingSize;
  head.transferSize = sizes.transferSize;
  return true;
}

}  // namespace driver
