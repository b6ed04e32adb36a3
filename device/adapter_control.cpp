// Control requests on the default pipe: the standard requests of enumeration and the vendor
// requests (identification, monitors and EDID, timings, output power, stream start and abort).
#include "device/adapter.h"

#include <algorithm>

#include "device/descriptors.h"
#include "device/vendor_requests.h"
#include "device/wire.h"

namespace device {

using namespace vendor_request;

namespace {
// A monitor's DDC memory: 128 segments of 256 bytes.
constexpr uint32_t kDdcAddressSpace = 32768;

// Copies what fits of `source` into `out`; returns the count.
uint32_t Answer(std::span<uint8_t> out, std::span<const uint8_t> source) {
  // Copies the smaller of the two sizes: an 18-byte descriptor into an 8-byte buffer copies 8
  // bytes, and into a 64-byte buffer copies 18.
  const size_t n = std::min(out.size(), source.size());
  std::copy_n(source.begin(), n, out.begin());
  return static_cast<uint32_t>(n);
}
}  // namespace

// Fields sit at byte offsets 0, 1, 2, 4 and 6: requestType, request, value, index and length. The
// 16-bit fields are read with wire::GetU16.
SetupPacket SetupPacket::Parse(std::span<const uint8_t, 8> bytes) {
  return {wire::GetU8(bytes, 0), wire::GetU8(bytes, 1), wire::GetU16(bytes, 2),
          wire::GetU16(bytes, 4), wire::GetU16(bytes, 6)};
}

// The inverse of Parse, using the same offsets.
std::array<uint8_t, 8> SetupPacket::Encode() const {
  std::array<uint8_t, 8> bytes{};
  wire::PutU8(bytes, 0, requestType);
  wire::PutU8(bytes, 1, request);
  wire::PutU16(bytes, 2, value);
  wire::PutU16(bytes, 4, index);
  wire::PutU16(bytes, 6, length);
  return bytes;
}

TransferResult VirtualAdapter::ControlTransfer(std::span<const uint8_t, 8> setupBytes,
                                               std::span<uint8_t> data) {
  const SetupPacket setup = SetupPacket::Parse(setupBytes);
  // An array copy of the setup bytes is kept because CaptureRecord takes an optional array. Only
  // the submission record carries it.
  std::array<uint8_t, 8> setupCopy{};
  std::copy(setupBytes.begin(), setupBytes.end(), setupCopy.begin());
  // The data stage is clipped to wLength. A 64-byte buffer with length 18 gives an 18-byte stage,
  // while a buffer shorter than wLength keeps its own size.
  const std::span<uint8_t> stage = data.first(std::min<size_t>(data.size(), setup.length));
  // The capture records endpoint 0x80 for IN control transfers and 0x00 for OUT.
  const uint8_t endpoint = setup.In() ? 0x80 : 0x00;
  TransferResult result;
  {
    MutexGuard guard(mutex_);
    const uint64_t id = ++nextPacketId_;
    // OUT data travels with the submission record because the host sends it. IN data is recorded
    // with the completion instead.
    CaptureRecord(id, false, UsbTransferType::Control, endpoint, setupCopy,
                  usbmon_status::kInProgress, setup.length,
                  setup.In() ? std::span<const uint8_t>() : std::span<const uint8_t>(stage));
    ++counters_.controlRequests;
    ++requestCounts_[setup.request];
    // While Unreachable() holds, TakeFault is not called, so no rule's seen or struck counts
    // advance.
    const Strike fault = Unreachable() ? Strike{} : TakeFault(true, setup.request, 0);
    // An unplugged or powered-down device, and stall, error and never-completes faults, answer
    // without running a handler, so no device state changes.
    if (const auto failed = FailedBeforeHandling(fault)) {
      result = *failed;
    } else if (fault.Is(FaultKind::Short) && !setup.In()) {
      result = HandleControl(setup, stage.first(std::min<size_t>(stage.size(), fault.shortLength)));
    } else {
      // IN requests run in full, and the reported count is cut to shortLength afterwards.
      result = HandleControl(setup, stage);
      if (fault.Is(FaultKind::Short)) result.transferred = std::min(result.transferred, fault.shortLength);
    }
    // Refusals also return Stall, so they are counted here too.
    if (result.status == TransferStatus::Stall) ++counters_.stalls;
    // A never-completing transfer gets no completion record, so its submission stays open in the
    // capture.
    if (result.status != TransferStatus::NeverCompletes) {
      // Only a successful IN carries data, and only up to the transferred count.
      CaptureRecord(id, true, UsbTransferType::Control, endpoint, std::nullopt,
                    CaptureStatus(result.status), result.transferred,
                    setup.In() && result.status == TransferStatus::Ok
                        ? std::span<const uint8_t>(stage.first(result.transferred))
                        : std::span<const uint8_t>());
    }
  }
  // Notify runs after the lock is released.
  Notify();
  return result;
}

TransferResult VirtualAdapter::HandleControl(const SetupPacket& setup, std::span<uint8_t> data) {
  // Bits 5 and 6 of requestType give the request type: 0x00 is standard and 0x40 is vendor. Any
  // other type is refused. Vendor requests must also name the device as recipient, meaning the low
  // five bits are zero.
  switch (setup.requestType & 0x60) {
    case 0x00:
      return HandleStandard(setup, data);
    case 0x40:
      if ((setup.requestType & 0x1F) != 0) return Refuse(Refusal::UnknownRequest);
      return HandleVendor(setup, data);
    default:
      return Refuse(Refusal::UnknownRequest);
  }
}

TransferResult VirtualAdapter::HandleStandard(const SetupPacket& setup, std::span<uint8_t> data) {
  // Recipient 0 is the device and 2 is an endpoint.
  const uint8_t recipient = setup.requestType & 0x1F;
  switch (setup.request) {
    case 0x06: {  // GET_DESCRIPTOR
      if (!setup.In() || recipient != 0) return Refuse(Refusal::WrongDirection);
      // The high byte of value is the descriptor type and the low byte its index, so 0x0200 asks
      // for configuration descriptor 0. String descriptors accept any index, and an empty optional
      // from a builder means a refusal.
      const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
      const uint8_t index = static_cast<uint8_t>(setup.value);
      std::optional<std::vector<uint8_t>> descriptor;
      if (type == 1 && index == 0) descriptor = BuildDeviceDescriptor(profile_);
      if (type == 2 && index == 0) descriptor = BuildConfigurationDescriptor(profile_);
      if (type == 3) descriptor = BuildStringDescriptor(profile_, index);
      if (type == 0x0F && index == 0) descriptor = BuildBosDescriptor(profile_);
      if (!descriptor) return Refuse(Refusal::BadValue);
      // Answer truncates to the host's buffer, so a host asking for 8 bytes of the device
      // descriptor gets 8.
      return {TransferStatus::Ok, Answer(data, *descriptor)};
    }
    case 0x05:  // SET_ADDRESS
      // The address must be 0 to 127 with no data stage. It takes effect at once and appears in
      // the deviceAddress of later capture records.
      if (setup.In() || setup.value > 127 || setup.length != 0) return Refuse(Refusal::BadValue);
      busAddress_ = static_cast<uint8_t>(setup.value);
      return {TransferStatus::Ok, 0};
    case 0x09:  // SET_CONFIGURATION
      // Values 0 to kConfigurationValue are accepted; 0 is stored like any other.
      if (setup.In() || setup.value > kConfigurationValue) return Refuse(Refusal::BadValue);
      configuration_ = static_cast<uint8_t>(setup.value);
      return {TransferStatus::Ok, 0};
    case 0x08: {  // GET_CONFIGURATION
      if (!setup.In()) return Refuse(Refusal::WrongDirection);
      const uint8_t value[1] = {configuration_};
      return {TransferStatus::Ok, Answer(data, value)};
    }
    case 0x00: {  // GET_STATUS: bus powered, no remote wake-up, no endpoint halted
      if (!setup.In()) return Refuse(Refusal::WrongDirection);
      const uint8_t value[2] = {0, 0};
      return {TransferStatus::Ok, Answer(data, value)};
    }
    case 0x0A: {  // GET_INTERFACE
      if (!setup.In() || setup.index != 0) return Refuse(Refusal::BadValue);
      const uint8_t value[1] = {0};
      return {TransferStatus::Ok, Answer(data, value)};
    }
    case 0x0B:  // SET_INTERFACE: one interface with one alternate setting
      if (setup.In() || setup.index != 0 || setup.value != 0) return Refuse(Refusal::BadValue);
      return {TransferStatus::Ok, 0};
    case 0x01:  // CLEAR_FEATURE
      if (setup.In()) return Refuse(Refusal::WrongDirection);
      // Only ENDPOINT_HALT on an endpoint recipient has an effect. Other CLEAR_FEATURE requests
      // succeed without changing anything.
      if (recipient == 2 && setup.value == 0) {  // ENDPOINT_HALT
        const uint8_t endpoint = static_cast<uint8_t>(setup.index);
        if (!HasEndpoint(profile_, endpoint)) return Refuse(Refusal::NoEndpoint);
        // The host restarts the stream after a failed transfer: a half-received command is gone.
        if (endpoint == kBulkOutEndpoint) ResetStream();
      }
      return {TransferStatus::Ok, 0};
    case 0x03:  // SET_FEATURE
      if (setup.In()) return Refuse(Refusal::WrongDirection);
      // SET_FEATURE succeeds without changing anything.
      return {TransferStatus::Ok, 0};
    default:
      return Refuse(Refusal::UnknownRequest);
  }
}

TransferResult VirtualAdapter::HandleVendor(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t request = setup.request;
  bool wantIn = false;
  // This first switch only sorts the known requests into IN and OUT. Unknown numbers are refused
  // before the direction check.
  switch (request) {
    case kReadEdid:
    case kMonitorStatus:
    case kMemorySize:
    case kReadTimings:
    case kFirmwareInfo:
    case kDeviceInfo:
      wantIn = true;
      break;
    case kOutputPower:
    case kCursorPosition0:
    case kCursorShow0:
    case kCursorPosition1:
    case kCursorShow1:
    case kCursorShape0:
    case kCursorShape1:
    case kSetTiming:
    case kStreamAbort:
    case kOutputMask:
    case kStreamStart:
      break;
    default:
      return Refuse(Refusal::UnknownRequest);
  }
  if (setup.In() != wantIn) return Refuse(Refusal::WrongDirection);
  // The second kind takes its cursor on endpoint 0x04 and its modes from the layer below the
  // driver; of the control requests it answers only the identification reads.
  if (profile_.kind == DeviceKind::SecondKind && request != kFirmwareInfo &&
      request != kMemorySize) {
    return Refuse(Refusal::UnsupportedOnKind);
  }

  switch (request) {
    case kFirmwareInfo: {
      // Value must be 0. Index selects the version: 0 for chip, 2 for image, 4 for vendor. The
      // answer is a 4-byte field.
      if (setup.value != 0) return Refuse(Refusal::BadValue);
      uint32_t version = 0;
      if (setup.index == 0) {
        version = profile_.chipVer;
      } else if (setup.index == 2) {
        version = profile_.imageVer;
      } else if (setup.index == 4) {
        version = profile_.vendorVer;
      } else {
        return Refuse(Refusal::BadValue);
      }
      std::array<uint8_t, 4> bytes{};
      wire::PutU32(bytes, 0, version);
      return {TransferStatus::Ok, Answer(data, bytes)};
    }
    case kDeviceInfo:
      // The device info block is answered only by the InfoBlock kind.
      if (profile_.kind != DeviceKind::InfoBlock) return Refuse(Refusal::UnsupportedOnKind);
      return {TransferStatus::Ok, Answer(data, infoBlock_)};
    case kMemorySize: {
      // memoryMiB is truncated to 8 bits.
      const uint8_t size[1] = {static_cast<uint8_t>(profile_.memoryMiB)};
      return {TransferStatus::Ok, Answer(data, size)};
    }
    case kMonitorStatus: {
      // Value names output 0 or 1. The one-byte answer is 1 when a monitor is attached.
      if (setup.value > 1) return Refuse(Refusal::BadOutput);
      const uint8_t status[1] = {static_cast<uint8_t>(outputs_[setup.value].monitor ? 1 : 0)};
      return {TransferStatus::Ok, Answer(data, status)};
    }
    case kReadEdid: {
      // Index names the output and value is the byte offset. Offset 32700 with a 256-byte buffer
      // returns 68 bytes. Offset 128 on a 128-byte EDID returns only zeros.
      if (setup.index > 1) return Refuse(Refusal::BadOutput);
      const std::optional<MonitorProfile>& monitor = outputs_[setup.index].monitor;
      if (!monitor) return Refuse(Refusal::NoMonitor);
      const uint32_t offset = setup.value;
      if (offset >= kDdcAddressSpace) return Refuse(Refusal::OffsetOutOfRange);
      // The monitor's DDC memory reads as zeros past the bytes it holds.
      const size_t n = std::min<size_t>(data.size(), kDdcAddressSpace - offset);
      for (size_t i = 0; i < n; ++i) {
        data[i] = offset + i < monitor->edid.size() ? monitor->edid[offset + i] : 0;
      }
      return {TransferStatus::Ok, static_cast<uint32_t>(n)};
    }
    case kReadTimings: {
      if (setup.value > 1) return Refuse(Refusal::BadOutput);
      const std::vector<uint8_t>& table = outputs_[setup.value].timingTable;
      const size_t offset = setup.index;
      // Value names the output and index is an offset into its timing table. An offset at or past
      // the end is refused; otherwise the rest of the table is returned, clipped to the buffer.
      if (offset >= table.size()) return Refuse(Refusal::OffsetOutOfRange);
      return {TransferStatus::Ok,
              Answer(data, std::span<const uint8_t>(table).subspan(offset))};
    }
    case kSetTiming: {
      if (setup.value > 1) return Refuse(Refusal::BadOutput);
      if (setup.index != 0) return Refuse(Refusal::BadValue);
      // The size checked is the stage already clipped to wLength and to any Short fault.
      if (data.size() != kTimingRecordSize) return Refuse(Refusal::BadLength);
      TimingRecordBytes record{};
      std::copy(data.begin(), data.end(), record.begin());
      outputs_[setup.value].state.timing = record;
      ++outputs_[setup.value].state.timingsSet;
      // A new timing empties every cursor slot whose last upload was this output's shape request.
      ForgetCursorSlots(setup.value);
      return {TransferStatus::Ok, static_cast<uint32_t>(data.size())};
    }
    case kCursorShape0:
    case kCursorShape1:
      // Shape uploads carry data, so they are handled before the no-data length check below.
      return HandleCursor(request, setup.value, setup.index, data);
    default:
      break;
  }

  // The remaining requests carry everything in value and index.
  if (setup.length != 0) return Refuse(Refusal::BadLength);
  switch (request) {
    case kOutputPower:
      if (setup.value > 1) return Refuse(Refusal::BadOutput);
      if (setup.index > 1) return Refuse(Refusal::BadValue);
      // Index 1 powers the output and 0 turns it off; every request is counted either way.
      outputs_[setup.value].state.powered = setup.index == 1;
      ++outputs_[setup.value].state.powerRequests;
      return {TransferStatus::Ok, 0};
    case kCursorPosition0:
    case kCursorShow0:
    case kCursorPosition1:
    case kCursorShow1:
      // Position and show requests carry no data, so an empty span is passed.
      return HandleCursor(request, setup.value, setup.index, {});
    case kStreamAbort:
      ++counters_.streamAborts;
      // Does the same stream reset as CLEAR_FEATURE ENDPOINT_HALT on the bulk OUT endpoint.
      ResetStream();
      return {TransferStatus::Ok, 0};
    case kOutputMask:
      if (setup.index != 0) return Refuse(Refusal::BadValue);
      outputMask_ = setup.value;
      return {TransferStatus::Ok, 0};
    case kStreamStart:
      // Only sets the flag and counts; the stream is not reset here.
      streamStarted_ = true;
      ++counters_.streamStarts;
      return {TransferStatus::Ok, 0};
    default:
      return Refuse(Refusal::UnknownRequest);
  }
}

uint64_t VirtualAdapter::RequestCount(uint8_t request) const {
  MutexGuard guard(mutex_);
  // Every accessor below reads its field under mutex_, since ControlTransfer writes these fields
  // under the same lock.
  return requestCounts_[request];
}

uint16_t VirtualAdapter::OutputMask() const {
  MutexGuard guard(mutex_);
  return outputMask_;
}

bool VirtualAdapter::StreamStarted() const {
  MutexGuard guard(mutex_);
  return streamStarted_;
}

uint8_t VirtualAdapter::BusAddress() const {
  MutexGuard guard(mutex_);
  return busAddress_;
}

uint8_t VirtualAdapter::Configuration() const {
  MutexGuard guard(mutex_);
  return configuration_;
}

}  // namespace device
