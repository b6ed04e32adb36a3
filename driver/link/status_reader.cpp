// The status reader thread, its read on endpoint 0x83 and the handling of each report.
#include "driver/link/status_reader.h"

#include <cstring>
#include <new>
#include <utility>

#include "driver/link/memory_map.h"
#include "kernel/debug.h"
#include "kernel/device.h"

namespace driver {
namespace {

uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool IsRunning(StatusReader& reader) {
  kernel::SpinLockGuard guard(reader.lock);
  return reader.running != 0;
}

bool DeviceGoneOutcome(NTSTATUS status, usb::USBD_STATUS usbdStatus) {
  return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ||
         usbdStatus == usb::USBD_STATUS_DEVICE_GONE;
}

// Dispatch level, on the bus's thread. The record stays with the reader: the IRP is reused.
NTSTATUS ReadCompleted(kernel::DeviceObject*, kernel::Irp* irp, void* context) {
  auto* reader = static_cast<StatusReader*>(context);
  {
    kernel::SpinLockGuard guard(reader->lock);
    reader->readStatus = irp->ioStatus.status;
    reader->readUsbdStatus = reader->urb->header.status;
    reader->readLength = reader->urb->bulkOrInterruptTransfer.transferred;
    reader->pending = 0;
  }
  // Failed reads wake the thread too, so that it can tell a device that has gone from one that
  // failed a single read.
  reader->reportEvent.Set();
  // The last touch of the record: a free waits for this event.
  reader->readDoneEvent.Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Issues one read. STATUS_CANCELLED when the reader is being stopped (nothing issued).
NTSTATUS IssueRead(StatusReader& reader) {
  AdapterContext& adapter = *reader.adapter;
  if (!adapter.interruptPipe) return STATUS_INVALID_HANDLE;
  if (!reader.irp || !reader.urb) return STATUS_INSUFFICIENT_RESOURCES;
  // The previous read's completion may still be on its way out; the IRP is reused after it.
  (void)kernel::WaitForSingleObject(reader.readDoneEvent);

  std::memset(reader.report, 0, sizeof reader.report);
  usb::BuildBulkOrInterruptTransfer(reader.urb, static_cast<usb::PipeHandle>(adapter.interruptPipe), reader.report,
                                    nullptr, kStatusReportBytes,
                                    usb::USBD_TRANSFER_DIRECTION_IN | usb::USBD_SHORT_TRANSFER_OK);
  kernel::ReuseIrp(reader.irp, STATUS_NOT_SUPPORTED);
  kernel::IoStackLocation* next = kernel::GetNextIrpStackLocation(reader.irp);
  next->majorFunction = kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->parameters.deviceIoControl.ioControlCode = usb::IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->parameters.others.argument1 = reader.urb;
  next->parameters.others.argument2 = nullptr;
  kernel::SetCompletionRoutine(reader.irp, &ReadCompleted, &reader, true, true, true);
  {
    // Checked together with marking the read, so that a stop either sees it pending or keeps
    // the thread from issuing it.
    kernel::SpinLockGuard guard(reader.lock);
    if (!reader.running) return STATUS_CANCELLED;
    reader.pending = 1;
    reader.readDoneEvent.Reset();
  }
  const NTSTATUS status = kernel::CallDriver(adapter.lowerDeviceObject, reader.irp);
  return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

void ReaderThread(void* context) {
  auto& reader = *static_cast<StatusReader*>(context);
  AdapterContext& adapter = *reader.adapter;
  while (IsRunning(reader)) {
    const NTSTATUS issued = IssueRead(reader);
    if (issued == STATUS_CANCELLED) break;
    if (issued == STATUS_INVALID_HANDLE || issued == STATUS_INSUFFICIENT_RESOURCES) {
      // Nothing to read from: wait until stopped.
      kernel::Trace("link", kernel::TraceLevel::Warning, "status reader cannot read: %s", StatusName(issued));
      (void)kernel::WaitForSingleObject(reader.reportEvent);
      continue;
    }
    // A read that the bus refused at once has completed as well; its completion set the event.
    (void)kernel::WaitForSingleObject(reader.reportEvent);

    NTSTATUS status;
    usb::USBD_STATUS usbdStatus;
    uint32_t length;
    {
      kernel::SpinLockGuard guard(reader.lock);
      if (!reader.running) break;
      reader.reportEvent.Reset();
      status = reader.readStatus;
      usbdStatus = reader.readUsbdStatus;
      length = reader.readLength;
    }
    if (NT_SUCCESS(status) && usb::USBD_SUCCESS(usbdStatus)) {
      HandleStatusReport(adapter, reader.report, length < kStatusReportBytes ? length : kStatusReportBytes);
      ++reader.reportsHandled;
      std::memset(reader.report, 0, sizeof reader.report);
    } else if (DeviceGoneOutcome(status, usbdStatus)) {
      adapter.deviceGone = 1;
      kernel::Trace("link", kernel::TraceLevel::Info, "status reader: device gone");
      (void)kernel::WaitForSingleObject(reader.reportEvent);  // only a stop sets it now
    } else {
      kernel::Trace("link", kernel::TraceLevel::Warning, "status read failed: %s", StatusName(status));
      (void)kernel::WaitForSingleObject(reader.reportEvent, kStatusReadRetryDelay);  // a stop cuts it short
    }
  }
  // System threads end at passive level holding nothing, which every path above leaves.
}

}  // namespace

void HandleStatusReport(AdapterContext& adapter, const uint8_t* report, uint32_t length) {
  using namespace status_report;
  if (!report || length < kMinimumBytes) return;
  if (!(report[kFlagsOffset] & kStatusFlag)) return;
  const uint8_t events = report[kEventsOffset];
  if (events & kSequenceValid) {
    const uint32_t sequence = GetLe32(report + kSequenceOffset);
    // A number the driver has not sent yet would retire blocks the device has not read.
    const uint32_t sent = uint32_t(adapter.commandSequence.load());
    if (int32_t(sequence - sent) <= 0) {
      adapter.ackedSequence = int32_t(sequence);
      kernel::SpinLockGuard guard(adapter.deviceMemory.inFlightLock);
      RetireAcknowledged(adapter, sequence);
    } else {
      kernel::Trace("link", kernel::TraceLevel::Warning, "acknowledgement of %u, but only %u sent",
                    unsigned(sequence), unsigned(sent));
    }
  }
  if (events & kMonitorChange) adapter.monitorChangeEvent.Set();
}

NTSTATUS CreateStatusReader(AdapterContext& adapter) {
  if (adapter.statusReader) return STATUS_SUCCESS;
  if (!adapter.lowerDeviceObject) return STATUS_INVALID_DEVICE_STATE;
  void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(StatusReader), kTagStatusReader,
                                     kernel::PoolFlags::Zeroed);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* reader = new (block) StatusReader(adapter);
  reader->irp = kernel::AllocateIrp(int8_t(adapter.lowerDeviceObject->stackSize + 1));
  reader->urb = reader->irp ? usb::AllocateUrb() : nullptr;
  if (!reader->irp || !reader->urb) {
    if (reader->irp) kernel::FreeIrp(reader->irp);
    reader->~StatusReader();
    kernel::FreePool(block, kTagStatusReader);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  adapter.statusReader = reader;
  return STATUS_SUCCESS;
}

NTSTATUS StartStatusReader(AdapterContext& adapter) {
  if (adapter.secondOutPipePresent) return STATUS_SUCCESS;
  StatusReader* reader = adapter.statusReader;
  if (!reader) return STATUS_UNSUCCESSFUL;
  kernel::MutexGuard control(adapter.threadControlMutex);
  {
    kernel::SpinLockGuard guard(reader->lock);
    if (reader->running) return STATUS_SUCCESS;
    reader->running = 1;
    reader->pending = 0;
    reader->reportEvent.Reset();
    reader->readDoneEvent.Set();
  }
  kernel::ThreadRef thread;
  const NTSTATUS status = kernel::CreateSystemThread(adapter.deviceObject, &ReaderThread, reader, &thread);
  if (!NT_SUCCESS(status)) {
    // The running flag stays set, so later starts do nothing until a stop clears it.
    kernel::Trace("link", kernel::TraceLevel::Warning, "status reader thread not started: %s", StatusName(status));
    return status;
  }
  reader->thread = std::move(thread);
  return STATUS_SUCCESS;
}

void StopStatusReader(AdapterContext& adapter) {
  StatusReader* reader = adapter.statusReader;
  if (!reader) return;
  // Starts and stops of every adapter thread are serialised (driver/core/thread_controls.h).
  kernel::MutexGuard control(adapter.threadControlMutex);
  {
    kernel::SpinLockGuard guard(reader->lock);
    if (reader->running) {
      reader->running = 0;
      reader->reportEvent.Set();
    }
  }
  if (kernel::WaitForSingleObject(reader->readDoneEvent, kStatusReaderStopWait) == STATUS_TIMEOUT) {
    uint32_t wasPending;
    {
      kernel::SpinLockGuard guard(reader->lock);
      wasPending = std::exchange(reader->pending, 0u);
    }
    if (wasPending) (void)kernel::CancelIrp(reader->irp);
    // Either the cancel brings the read back or its completion is already running.
    (void)kernel::WaitForSingleObject(reader->readDoneEvent);
  }
  if (reader->thread) {
    (void)kernel::WaitForSingleObject(*reader->thread.get());
    reader->thread.Reset();
  }
}

void FreeStatusReader(AdapterContext& adapter) {
  StatusReader* reader = adapter.statusReader;
  if (!reader) return;
  // Stopping first cancels a read the device never answers; waiting for it alone could hang.
  StopStatusReader(adapter);
  (void)kernel::WaitForSingleObject(reader->readDoneEvent);
  kernel::FreeIrp(reader->irp);
  usb::FreeUrb(reader->urb);
  reader->~StatusReader();
  kernel::FreePool(reader, kTagStatusReader);
  adapter.statusReader = nullptr;
}

}  // namespace driver
