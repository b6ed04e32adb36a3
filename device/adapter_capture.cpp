// The traffic capture: each transfer as the submission and completion records of Linux USB
// monitoring, written to a pcap file while a capture runs.
#include "device/adapter.h"

#include "device/descriptors.h"
#include "kernel/clock.h"

namespace device {

// Maps a transfer outcome to the usbmon status written into its completion record. Pending and
// NeverCompletes both map to in-progress, and the return after the switch covers values outside
// the listed ones.
int32_t VirtualAdapter::CaptureStatus(TransferStatus status) {
  switch (status) {
    case TransferStatus::Ok: return usbmon_status::kOk;
    case TransferStatus::Stall: return usbmon_status::kStall;
    case TransferStatus::Error: return usbmon_status::kProtocolError;
    case TransferStatus::DeviceGone: return usbmon_status::kNoDevice;
    case TransferStatus::Pending:
    case TransferStatus::NeverCompletes: return usbmon_status::kInProgress;
  }
  return usbmon_status::kProtocolError;
}

// Builds one packet and passes it to the running capture. Callers use the same id twice: with
// completion false for the submission record and true for the completion record. ControlTransfer
// and Unplug reach it with mutex_ held, the same lock StartCapture and StopCapture take when they
// swap capture_.
void VirtualAdapter::CaptureRecord(uint64_t id, bool completion, UsbTransferType type,
                                   uint8_t endpoint,
                                   const std::optional<std::array<uint8_t, 8>>& setup,
                                   int32_t status, uint32_t length,
                                   std::span<const uint8_t> data) {
  // With no capture running, the record is dropped, but callers have already advanced
  // nextPacketId_.
  if (!capture_) return;
  UsbPacket packet;
  packet.id = id;
  packet.completion = completion;
  packet.transferType = type;
  packet.endpoint = endpoint;
  packet.deviceAddress = busAddress_;
  packet.busNumber = 1;
  packet.setup = setup;
  packet.timestamp = kernel::QueryInterruptTime();
  packet.status = status;
  packet.length = length;
  packet.data = data;
  // Interrupt transfers are recorded with an interval of 1; all other types get 0.
  packet.interval = type == UsbTransferType::Interrupt ? 1 : 0;
  capture_->Record(packet);
}

uint64_t VirtualAdapter::CaptureReadArrived(uint8_t endpoint, uint32_t length) {
  // A status-endpoint read left waiting reuses the id of its earlier submission, so a read the bus
  // asks again gets no second submission record. If read 7 went pending, the next status read
  // returns 7.
  if (endpoint == kStatusEndpoint && waitingRead_) return *waitingRead_;
  const uint64_t id = ++nextPacketId_;
  CaptureRecord(id, false, UsbTransferType::Interrupt, endpoint, std::nullopt,
                usbmon_status::kInProgress, length, {});
  return id;
}

void VirtualAdapter::CaptureReadAnswered(uint64_t id, uint8_t endpoint,
                                         const TransferResult& result,
                                         std::span<const uint8_t> data) {
  // A pending or never-completing answer writes nothing, so the submission stays open until a
  // final answer closes it.
  if (result.status == TransferStatus::Pending || result.status == TransferStatus::NeverCompletes) {
    // The bus keeps the read and asks again once the device has something to say.
    if (endpoint == kStatusEndpoint) waitingRead_ = id;
    return;
  }
  // Clearing the waiting id here gives the next status read a fresh id.
  if (endpoint == kStatusEndpoint) waitingRead_.reset();
  CaptureRecord(id, true, UsbTransferType::Interrupt, endpoint, std::nullopt,
                CaptureStatus(result.status), result.transferred, data);
}

// Closes a status read that is still waiting, with the given status and no data. Does nothing when
// no read waits.
void VirtualAdapter::CaptureReadWithdrawn(int32_t status) {
  if (!waitingRead_) return;
  CaptureRecord(*waitingRead_, true, UsbTransferType::Interrupt, kStatusEndpoint, std::nullopt,
                status, 0, {});
  waitingRead_.reset();
}

bool VirtualAdapter::StartCapture(const std::string& path, std::string* error, uint32_t maxData) {
  // The file is opened before the lock is taken. On failure, capture_ is left unchanged and false
  // is returned.
  std::unique_ptr<UsbCapture> capture = UsbCapture::Open(path, maxData, error);
  if (!capture) return false;
  MutexGuard guard(mutex_);
  // Assigning here destroys any earlier capture while the lock is held.
  capture_ = std::move(capture);
  return true;
}

void VirtualAdapter::StopCapture() {
  std::unique_ptr<UsbCapture> capture;
  {
    MutexGuard guard(mutex_);
    // Moves capture_ out under the lock, so records made afterwards see no capture and are
    // dropped. The moved capture is destroyed when the local goes out of scope.
    capture = std::move(capture_);
  }
  // Closing the file happens outside the adapter's lock.
}

}  // namespace device
