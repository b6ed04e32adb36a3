// The asynchronous status reader: a thread that keeps one read outstanding on interrupt IN
// endpoint 0x83 with an IRP and URB of its own, retires acknowledged commands from the in-flight
// queue and wakes the monitor thread when a report announces a monitor change.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/clock.h"
#include "kernel/irp.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "usb/urb.h"

namespace driver {

inline constexpr kernel::PoolTag kTagStatusReader("StRd");
inline constexpr uint32_t kStatusReportBytes = 64;
// A stop waits this long for an outstanding read to come back before it cancels it.
inline constexpr kernel::Duration kStatusReaderStopWait = kernel::Duration::Seconds(2);
// After a read that failed while the device is still there, the reader pauses this long before
// it reads again, so that a pipe that fails at once cannot make it spin.
inline constexpr kernel::Duration kStatusReadRetryDelay = kernel::Duration::Milliseconds(200);

// Report layout.
namespace status_report {
inline constexpr uint32_t kFlagsOffset = 0;
inline constexpr uint8_t kStatusFlag = 0x04;  // in byte 0: this is a status report
inline constexpr uint32_t kSequenceOffset = 12;
inline constexpr uint32_t kEventsOffset = 19;
inline constexpr uint8_t kSequenceValid = 0x04;  // in byte 19
inline constexpr uint8_t kMonitorChange = 0x03;  // in byte 19: attached or detached
inline constexpr uint32_t kMinimumBytes = 20;    // a report that ends before byte 19 says nothing
}  // namespace status_report

// One per adapter, from non-paged pool ("StRd"), created with the device object.
struct StatusReader {
  explicit StatusReader(AdapterContext& owner) : adapter(&owner) {}
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;

  AdapterContext* adapter;
  // The reader thread while it exists; set and cleared only by start, stop and free, which the
  // Plug and Play and power paths never run concurrently.
  kernel::ThreadRef thread;
  // Set by the read's completion and by a stop; cleared by the thread under `lock`.
  kernel::Event reportEvent{kernel::EventType::Notification, false};
  kernel::SpinLock lock;
  uint8_t running GUARDED_BY(lock) = 0;
  // 1 from issuing a read until its completion; exchanged under `lock` so that a stop and the
  // completion agree on whether a cancel is needed.
  uint32_t pending GUARDED_BY(lock) = 0;
  // Outcome of the last read, written by its completion.
  NTSTATUS readStatus GUARDED_BY(lock) = STATUS_SUCCESS;
  usb::USBD_STATUS readUsbdStatus GUARDED_BY(lock) = usb::USBD_STATUS_SUCCESS;
  uint32_t readLength GUARDED_BY(lock) = 0;
  // Clear while a read is outstanding or its completion is still running; set otherwise.
  kernel::Event readDoneEvent{kernel::EventType::Notification, true};
  // Allocated once and reused for every read; never completed to anyone.
  kernel::Irp* irp = nullptr;
  usb::Urb* urb = nullptr;
  // The bus writes the report while a read is outstanding, the thread reads it in between.
  uint8_t report[kStatusReportBytes] = {};
  // Reports the thread has handled, for diagnostics.
  std::atomic<uint64_t> reportsHandled{0};
};

// Allocates the record, its IRP (one stack location more than the lower device needs) and its
// URB and keeps it in adapter.statusReader. STATUS_INSUFFICIENT_RESOURCES (nothing kept) when an
// allocation fails. Passive level, after the device object is attached to the bus.
NTSTATUS CreateStatusReader(AdapterContext& adapter);

// Starts the reader thread. Success without a thread on devices with endpoint 0x04 and when it
// runs already; STATUS_UNSUCCESSFUL without a record; the thread creation's status when that
// fails. Passive level.
NTSTATUS StartStatusReader(AdapterContext& adapter);

// Stops the thread: waits at most 2 s for an outstanding read, then cancels it and waits for it
// to come back, then waits for the thread. Harmless when not running. Passive level.
void StopStatusReader(AdapterContext& adapter);

// Stops the reader if needed and frees the record, its IRP and URB. Passive level.
void FreeStatusReader(AdapterContext& adapter);

// Acts on one report of `length` bytes: retires acknowledged commands and stores the last
// acknowledged number, sets the monitor-change event. Reports without the status flag, shorter
// than 20 bytes or acknowledging a number the driver has not sent yet change nothing of what
// they would have touched. Any level up to dispatch.
void HandleStatusReport(AdapterContext& adapter, const uint8_t* report, uint32_t length);

}  // namespace driver
