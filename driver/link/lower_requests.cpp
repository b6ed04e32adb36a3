// The second kind's internal requests to the driver beneath: sent synchronously with a time-out
// and a cancel, and the monitor-data reply checked against what it announces and what came.
#include "driver/link/lower_requests.h"

#include <algorithm>

#include "kernel/irp.h"
#include "kernel/sync.h"
#include "usb/wire.h"

namespace driver {
namespace {

// Keeps the request after the lower driver ends it, so that a cancel after the time-out never
// meets a freed request.
NTSTATUS KeepRequest(kernel::DeviceObject*, kernel::Irp*, void* context) {
  static_cast<kernel::Event*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool SectionFits(uint64_t offset, uint64_t length, uint64_t end) {
  return length == 0 || (offset >= kMonitorDataHeaderBytes && offset + length <= end);
}

}  // namespace

NTSTATUS ParseMonitorDataHeader(std::span<const uint8_t> head, MonitorDataLayout* layout) {
  if (head.size() < kMonitorDataHeaderBytes) return STATUS_INVALID_PARAMETER;
  MonitorDataLayout read;
  read.edidOffset = usb::ReadLe32(head.data());
  read.edidLength = usb::ReadLe32(head.data() + 4);
  read.modeOffset = usb::ReadLe32(head.data() + 8);
  read.modeLength = usb::ReadLe32(head.data() + 12);
  if (read.modeLength < kListedModeBytes) return STATUS_INSUFFICIENT_RESOURCES;
  if (read.edidLength > kMaxLowerEdidBytes || read.modeLength / kListedModeBytes > kMaxListedModes) {
    return STATUS_INVALID_PARAMETER;
  }
  // Whichever section ends last ends the reply; in 64 bits, so that no offset wraps to a small end.
  const uint64_t edidEnd = uint64_t(read.edidOffset) + read.edidLength;
  const uint64_t modeEnd = uint64_t(read.modeOffset) + read.modeLength;
  const uint64_t fullSize = std::max(edidEnd, modeEnd);
  if (fullSize > kMaxMonitorDataBytes || !SectionFits(read.edidOffset, read.edidLength, fullSize) ||
      !SectionFits(read.modeOffset, read.modeLength, fullSize)) {
    return STATUS_INVALID_PARAMETER;
  }
  read.fullSize = uint32_t(fullSize);
  *layout = read;
  return STATUS_SUCCESS;
}

bool SectionsWithin(const MonitorDataLayout& layout, uint32_t returned) {
  return SectionFits(layout.edidOffset, layout.edidLength, returned) &&
         SectionFits(layout.modeOffset, layout.modeLength, returned);
}

NTSTATUS SendLowerRequest(AdapterContext& adapter, uint32_t code, void* output, uint32_t length,
                          uint32_t* returned) {
  *returned = 0;
  kernel::Event done(kernel::EventType::Notification, false);
  kernel::Irp* irp = kernel::BuildDeviceIoControlRequest(code, adapter.lowerDeviceObject, nullptr, 0, output, length,
                                                         true, nullptr, nullptr);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  kernel::SetCompletionRoutine(irp, &KeepRequest, &done, true, true, true);
  if (kernel::CallDriver(adapter.lowerDeviceObject, irp) == STATUS_PENDING &&
      kernel::WaitForSingleObject(done, kLowerRequestTimeout) == STATUS_TIMEOUT) {
    (void)kernel::CancelIrp(irp);
  }
  (void)kernel::WaitForSingleObject(done);
  const NTSTATUS status = irp->ioStatus.status;
  const uint32_t information = uint32_t(std::min<uintptr_t>(irp->ioStatus.information, length));
  // Completing it again lets the I/O manager copy the reply out and free the request.
  kernel::CompleteRequest(irp);
  if (NT_SUCCESS(status)) *returned = information;
  return status;
}

NTSTATUS ReadMonitorData(AdapterContext& adapter, kernel::PoolBlock* reply, MonitorDataLayout* layout) {
  reply->Reset();
  uint8_t head[kMonitorDataHeaderBytes] = {};
  uint32_t returned = 0;
  NTSTATUS status = SendLowerRequest(adapter, kLowerMonitorData, head, sizeof head, &returned);
  if (!NT_SUCCESS(status)) return status;
  MonitorDataLayout read;
  status = ParseMonitorDataHeader({head, returned}, &read);
  if (!NT_SUCCESS(status)) return status;
  kernel::PoolBlock whole =
      kernel::PoolBlock::Allocate(kernel::PoolType::NonPaged, read.fullSize, kTagMonitorData, kernel::PoolFlags::Zeroed);
  if (!whole) return STATUS_INSUFFICIENT_RESOURCES;
  status = SendLowerRequest(adapter, kLowerMonitorData, whole.get(), read.fullSize, &returned);
  if (!NT_SUCCESS(status)) return status;
  // Only what the layer below actually wrote is its reply; a section beyond it is not trusted.
  if (!SectionsWithin(read, returned)) return STATUS_INVALID_PARAMETER;
  *reply = std::move(whole);
  *layout = read;
  return STATUS_SUCCESS;
}

}  // namespace driver
