// Status reports on interrupt IN endpoint 0x83: acknowledgements (reported at once, dropped, held
// or delayed), monitor changes, the queue a slow host reads from, and the listener it wakes.
#include "device/adapter.h"

#include <algorithm>
#include <limits>

#include "device/descriptors.h"
#include "device/wire.h"

namespace device {

namespace {
// Upper bound on queued reports. Once it is reached, QueueReport folds each new report into the
// newest queued one instead of growing the queue.
constexpr size_t kReportQueueLimit = 64;
}  // namespace

// The sequence goes in bytes 12 to 15, and byte 19 carries the valid bit. monitorBits is masked to
// the attached and detached bits so that a caller cannot set the sequence-valid bit without a
// sequence. For example, sequence 5 with monitorBits 0 gives byte 19 equal to kSequenceValid
// alone.
StatusReport BuildStatusReport(std::optional<uint32_t> sequence, uint8_t monitorBits) {
  StatusReport report{};
  report[0] = report_bits::kStatus;
  if (sequence) {
    wire::PutU32(report, 12, *sequence);
    report[19] = report_bits::kSequenceValid;
  }
  report[19] |= monitorBits & (report_bits::kMonitorAttached | report_bits::kMonitorDetached);
  return report;
}

// The listener is copied under mutex_ and called after the lock is released, so it may call back
// into the adapter. Several reports queued between two calls wake it only once, because the flag
// is cleared here.
void VirtualAdapter::Notify() {
  std::function<void()> listener;
  {
    MutexGuard guard(mutex_);
    if (!notifyPending_) return;
    notifyPending_ = false;
    listener = listener_;
  }
  if (listener) listener();
}

// Runs with mutex_ held, from CompleteCommand inside BulkOut. Delay mode stores the command count
// at which the ack falls due. For example, with commandCount_ 10 and ackDelay_ 2, releaseAfter is
// 12, and the ack is queued when command 12 completes. A delay of 0 goes out in the same command,
// because ReleaseDueAcks runs right after.
void VirtualAdapter::Acknowledge(uint32_t sequence) {
  if (!HasStatusEndpoint()) return;
  switch (ackMode_) {
    case AckMode::Normal:
      // Reports keep their order: one held earlier goes first.
      if (heldAcks_.empty()) {
        QueueReport(BuildStatusReport(sequence, 0));
      } else {
        heldAcks_.push_back({sequence, commandCount_});
      }
      break;
    case AckMode::Drop:
      ++counters_.acksDropped;
      break;
    case AckMode::Hold:
      // The maximum count is never reached by commandCount_, so only ReleaseHeldAcks frees these
      // entries.
      heldAcks_.push_back({sequence, std::numeric_limits<uint64_t>::max()});
      break;
    case AckMode::Delay:
      heldAcks_.push_back({sequence, commandCount_ + ackDelay_});
      break;
  }
}

void VirtualAdapter::ReleaseDueAcks() {
  // Stops at the first entry that is not yet due. Order is kept, but an entry in Hold mode at the
  // front also blocks later acks that are already due.
  while (!heldAcks_.empty() && heldAcks_.front().releaseAfter <= commandCount_) {
    QueueReport(BuildStatusReport(heldAcks_.front().sequence, 0));
    heldAcks_.pop_front();
  }
}

void VirtualAdapter::QueueReport(const StatusReport& report) {
  if (!HasStatusEndpoint()) return;
  ++counters_.reportsQueued;
  // Set even when the report is merged. The caller must still call Notify once mutex_ is released.
  notifyPending_ = true;
  if (reports_.size() < kReportQueueLimit) {
    reports_.push_back(report);
    return;
  }
  // A host that stops reading must not make the device grow without bound: fold the report into
  // the newest queued one. A later sequence number acknowledges the earlier ones as well.
  ++counters_.reportsMerged;
  StatusReport& last = reports_.back();
  if (report[19] & report_bits::kSequenceValid) {
    std::copy_n(report.begin() + 12, 4, last.begin() + 12);
  }
  // Monitor bits accumulate. If the newest report had no sequence, the incoming valid bit is ORed
  // in together with the copied sequence.
  last[19] |= report[19];
}

// Checks run in a fixed order: unplugged, powered down in D3, invalid endpoint, injected fault,
// then an empty queue. An empty queue answers Pending, and the host is woken later through Notify
// when QueueReport or SetPowerState sets notifyPending_.
TransferResult VirtualAdapter::InterruptIn(uint8_t endpoint, std::span<uint8_t> buffer) {
  TransferResult result;
  {
    MutexGuard guard(mutex_);
    const uint64_t id = CaptureReadArrived(endpoint, static_cast<uint32_t>(buffer.size()));
    const bool valid = endpoint == kStatusEndpoint && HasStatusEndpoint();
    // No fault is consumed by a request that cannot reach the device or that names a wrong
    // endpoint.
    const Strike fault = Unreachable() || !valid ? Strike{} : TakeFault(false, 0, endpoint);
    StatusReport report{};
    if (gone_) {
      ++counters_.requestsAfterUnplug;
      result = {TransferStatus::DeviceGone, 0};
    } else if (power_ == DevicePower::D3) {
      ++counters_.requestsWhilePoweredDown;
      result = {TransferStatus::Error, 0};
    } else if (!valid) {
      result = Refuse(Refusal::NoEndpoint);
    } else if (fault.Is(FaultKind::Stall)) {
      result = {TransferStatus::Stall, 0};
    } else if (fault.Is(FaultKind::Error)) {
      result = {TransferStatus::Error, 0};
    } else if (fault.Is(FaultKind::NeverCompletes)) {
      result = {TransferStatus::NeverCompletes, 0};
    } else if (reports_.empty()) {
      result = {TransferStatus::Pending, 0};
    } else {
      report = reports_.front();
      reports_.pop_front();
      ++counters_.reportsDelivered;
      ++counters_.interruptReads;
      // The report is popped even when the buffer is smaller. For example, an 8-byte buffer
      // receives bytes 0 to 7 and loses the sequence at byte 12.
      size_t n = std::min(buffer.size(), report.size());
      if (fault.Is(FaultKind::Short)) n = std::min<size_t>(n, fault.shortLength);
      std::copy_n(report.begin(), n, buffer.begin());
      result = {TransferStatus::Ok, static_cast<uint32_t>(n)};
    }
    if (result.status == TransferStatus::Stall) ++counters_.stalls;
    CaptureReadAnswered(id, endpoint, result,
                        std::span<const uint8_t>(report).first(
                            result.status == TransferStatus::Ok ? result.transferred : 0));
  }
  Notify();
  return result;
}

void VirtualAdapter::CancelInterruptIn(uint8_t endpoint) {
  MutexGuard guard(mutex_);
  // Only the capture records the withdrawal. The report queue and any pending notification stay as
  // they are.
  if (endpoint == kStatusEndpoint) CaptureReadWithdrawn(usbmon_status::kUnlinked);
}

void VirtualAdapter::SetReportListener(std::function<void()> listener) {
  MutexGuard guard(mutex_);
  listener_ = std::move(listener);
}

bool VirtualAdapter::ReportPending() const {
  MutexGuard guard(mutex_);
  return !reports_.empty();
}

void VirtualAdapter::SetAckMode(AckMode mode, uint32_t delayCommands) {
  MutexGuard guard(mutex_);
  // Entries already held keep their releaseAfter, so leaving Hold mode does not free them. That
  // needs ReleaseHeldAcks.
  ackMode_ = mode;
  ackDelay_ = delayCommands;
}

void VirtualAdapter::ReleaseHeldAcks() {
  {
    MutexGuard guard(mutex_);
    // Every held ack is queued in order, whatever its releaseAfter. Past the queue limit these
    // acks merge like any other report.
    for (const HeldAck& held : heldAcks_) QueueReport(BuildStatusReport(held.sequence, 0));
    heldAcks_.clear();
  }
  Notify();
}

}  // namespace device
