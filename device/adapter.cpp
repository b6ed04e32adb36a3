// The virtual adapter's request handling: standard and vendor control requests, the bulk command
// stream, cursor packets, status reports, hot-plug, faults and the traffic capture.
#include "device/adapter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "device/descriptors.h"
#include "device/wire.h"
#include "kernel/clock.h"

namespace device {

namespace {
// Vendor requests.
constexpr uint8_t kOutputPower = 0x03;
constexpr uint8_t kCursorPosition0 = 0x04;
constexpr uint8_t kCursorShow0 = 0x05;
constexpr uint8_t kCursorPosition1 = 0x06;
constexpr uint8_t kCursorShow1 = 0x07;
constexpr uint8_t kCursorShape0 = 0x10;
constexpr uint8_t kCursorShape1 = 0x11;
constexpr uint8_t kSetTiming = 0x12;
constexpr uint8_t kStreamAbort = 0x14;
constexpr uint8_t kOutputMask = 0x26;
constexpr uint8_t kStreamStart = 0x31;
constexpr uint8_t kReadEdid = 0x80;
constexpr uint8_t kMonitorStatus = 0x87;
constexpr uint8_t kMemorySize = 0x88;
constexpr uint8_t kReadTimings = 0x89;
constexpr uint8_t kFirmwareInfo = 0xB0;
constexpr uint8_t kDeviceInfo = 0xB3;

// A monitor's DDC memory: 128 segments of 256 bytes.
constexpr uint32_t kDdcAddressSpace = 32768;
constexpr size_t kCommandLogLimit = 4096;
constexpr size_t kReportQueueLimit = 64;
constexpr size_t kCursorPacketHeader = 16;

bool IsCursorRequest(uint8_t request) {
  return request == kCursorPosition0 || request == kCursorShow0 || request == kCursorPosition1 ||
         request == kCursorShow1 || request == kCursorShape0 || request == kCursorShape1;
}

std::vector<uint8_t> BuildTimingTable(const OutputProfile& output) {
  std::vector<uint8_t> table;
  if (output.typeNibble == 0) return table;
  for (const VideoTiming& t : output.timings) {
    const TimingRecordBytes record = EncodeTimingRecord(MakeTimingRecord(t));
    table.insert(table.end(), record.begin(), record.end());
  }
  return table;
}

std::vector<uint8_t> InfoBlockOf(const AdapterProfile& profile) {
  if (profile.kind != DeviceKind::InfoBlock) return {};
  if (profile.infoBlockOverride) return *profile.infoBlockOverride;
  const InfoBlockBytes block = BuildInfoBlock(profile);
  return {block.begin(), block.end()};
}

// Copies what fits of `source` into `out`; returns the count.
uint32_t Answer(std::span<uint8_t> out, std::span<const uint8_t> source) {
  const size_t n = std::min(out.size(), source.size());
  std::copy_n(source.begin(), n, out.begin());
  return static_cast<uint32_t>(n);
}
}  // namespace

const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::UnknownRequest: return "unknown request";
    case Refusal::WrongDirection: return "wrong direction";
    case Refusal::BadLength: return "bad length";
    case Refusal::BadValue: return "bad value or index";
    case Refusal::BadOutput: return "no such output";
    case Refusal::NoMonitor: return "no monitor";
    case Refusal::OffsetOutOfRange: return "offset out of range";
    case Refusal::BadSlot: return "no such cursor slot";
    case Refusal::SlotOverflow: return "cursor upload past the slot";
    case Refusal::UnsupportedOnKind: return "not supported by this kind of device";
    case Refusal::NoEndpoint: return "no such endpoint";
    case Refusal::BadCommandHeader: return "malformed command header";
    case Refusal::CommandOutOfRange: return "command outside device memory";
    case Refusal::BadCursorPacket: return "malformed cursor packet";
    case Refusal::kCount: break;
  }
  return "?";
}

SetupPacket SetupPacket::Parse(std::span<const uint8_t, 8> bytes) {
  return {wire::GetU8(bytes, 0), wire::GetU8(bytes, 1), wire::GetU16(bytes, 2),
          wire::GetU16(bytes, 4), wire::GetU16(bytes, 6)};
}

std::array<uint8_t, 8> SetupPacket::Encode() const {
  std::array<uint8_t, 8> bytes{};
  wire::PutU8(bytes, 0, requestType);
  wire::PutU8(bytes, 1, request);
  wire::PutU16(bytes, 2, value);
  wire::PutU16(bytes, 4, index);
  wire::PutU16(bytes, 6, length);
  return bytes;
}

FaultRule FaultRule::OnRequest(uint8_t request, FaultKind kind) {
  FaultRule rule;
  rule.onControlRequest = true;
  rule.request = request;
  rule.kind = kind;
  return rule;
}

FaultRule FaultRule::OnEndpoint(uint8_t endpoint, FaultKind kind) {
  FaultRule rule;
  rule.endpoint = endpoint;
  rule.kind = kind;
  return rule;
}

std::optional<CursorImage> DecodeCursorImage(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  CursorImage image;
  image.format = wire::GetU16(bytes, 0);
  image.width = wire::GetU16(bytes, 2);
  image.height = wire::GetU16(bytes, 4);
  image.pitch = wire::GetU16(bytes, 6);
  const size_t size = static_cast<size_t>(image.pitch) * image.height;
  if (bytes.size() - 8 < size) return std::nullopt;
  image.pixels.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<long>(size));
  return image;
}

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

std::unique_ptr<VirtualAdapter> VirtualAdapter::Create(const AdapterProfile& profile,
                                                       std::string* error) {
  const std::string problem = ValidateProfile(profile);
  if (!problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  return std::unique_ptr<VirtualAdapter>(new VirtualAdapter(profile));
}

VirtualAdapter::VirtualAdapter(const AdapterProfile& profile)
    : profile_(profile),
      infoBlock_(InfoBlockOf(profile)),
      memory_(static_cast<uint64_t>(profile.memoryMiB) << 20) {
  MutexGuard guard(mutex_);
  for (size_t i = 0; i < 2; ++i) {
    outputs_[i].monitor = profile.outputs[i].monitor;
    outputs_[i].state.monitorAttached = profile.outputs[i].monitor.has_value();
    outputs_[i].timingTable = BuildTimingTable(profile.outputs[i]);
  }
}

VirtualAdapter::~VirtualAdapter() = default;

std::vector<uint8_t> VirtualAdapter::DeviceDescriptor() const {
  return BuildDeviceDescriptor(profile_);
}

std::vector<uint8_t> VirtualAdapter::ConfigurationDescriptor() const {
  return BuildConfigurationDescriptor(profile_);
}

std::optional<std::vector<uint8_t>> VirtualAdapter::StringDescriptor(uint8_t index) const {
  return BuildStringDescriptor(profile_, index);
}

// --- faults, refusals, capture ---------------------------------------------------------------

std::optional<TransferResult> VirtualAdapter::FailedByFaultOrUnplug(const Strike& fault) {
  if (gone_) {
    ++counters_.requestsAfterUnplug;
    return TransferResult{TransferStatus::DeviceGone, 0};
  }
  if (fault.Is(FaultKind::Stall)) return TransferResult{TransferStatus::Stall, 0};
  if (fault.Is(FaultKind::Error)) return TransferResult{TransferStatus::Error, 0};
  if (fault.Is(FaultKind::NeverCompletes)) return TransferResult{TransferStatus::NeverCompletes, 0};
  return std::nullopt;
}

VirtualAdapter::Strike VirtualAdapter::TakeFault(bool control, uint8_t request,
                                                 uint8_t endpoint) {
  for (Fault& fault : faults_) {
    const FaultRule& rule = fault.rule;
    bool match = false;
    if (rule.onControlRequest) {
      match = control && rule.request == request;
    } else {
      match = control ? rule.endpoint == 0 : rule.endpoint == endpoint;
    }
    if (!match) continue;
    if (fault.seen++ < rule.skip) continue;
    if (rule.times != 0 && fault.struck >= rule.times) continue;
    ++fault.struck;
    ++counters_.faultsInjected;
    return {true, rule.kind, rule.shortLength};
  }
  return {};
}

TransferResult VirtualAdapter::Refuse(Refusal refusal) {
  ++refusals_[static_cast<size_t>(refusal)];
  ++counters_.refusals;
  return {TransferStatus::Stall, 0};
}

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

void VirtualAdapter::CaptureRecord(uint64_t id, bool completion, UsbTransferType type,
                                   uint8_t endpoint,
                                   const std::optional<std::array<uint8_t, 8>>& setup,
                                   int32_t status, uint32_t length,
                                   std::span<const uint8_t> data) {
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
  packet.interval = type == UsbTransferType::Interrupt ? 1 : 0;
  capture_->Record(packet);
}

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

// --- control requests ------------------------------------------------------------------------

TransferResult VirtualAdapter::ControlTransfer(std::span<const uint8_t, 8> setupBytes,
                                               std::span<uint8_t> data) {
  const SetupPacket setup = SetupPacket::Parse(setupBytes);
  std::array<uint8_t, 8> setupCopy{};
  std::copy(setupBytes.begin(), setupBytes.end(), setupCopy.begin());
  const std::span<uint8_t> stage = data.first(std::min<size_t>(data.size(), setup.length));
  const uint8_t endpoint = setup.In() ? 0x80 : 0x00;
  TransferResult result;
  {
    MutexGuard guard(mutex_);
    const uint64_t id = ++nextPacketId_;
    CaptureRecord(id, false, UsbTransferType::Control, endpoint, setupCopy,
                  usbmon_status::kInProgress, setup.length,
                  setup.In() ? std::span<const uint8_t>() : std::span<const uint8_t>(stage));
    ++counters_.controlRequests;
    const Strike fault = gone_ ? Strike{} : TakeFault(true, setup.request, 0);
    if (const auto failed = FailedByFaultOrUnplug(fault)) {
      result = *failed;
    } else if (fault.Is(FaultKind::Short) && !setup.In()) {
      result = HandleControl(setup, stage.first(std::min<size_t>(stage.size(), fault.shortLength)));
    } else {
      result = HandleControl(setup, stage);
      if (fault.Is(FaultKind::Short)) result.transferred = std::min(result.transferred, fault.shortLength);
    }
    if (result.status == TransferStatus::Stall) ++counters_.stalls;
    if (result.status != TransferStatus::NeverCompletes) {
      CaptureRecord(id, true, UsbTransferType::Control, endpoint, std::nullopt,
                    CaptureStatus(result.status), result.transferred,
                    setup.In() && result.status == TransferStatus::Ok
                        ? std::span<const uint8_t>(stage.first(result.transferred))
                        : std::span<const uint8_t>());
    }
  }
  Notify();
  return result;
}

TransferResult VirtualAdapter::HandleControl(const SetupPacket& setup, std::span<uint8_t> data) {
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
  const uint8_t recipient = setup.requestType & 0x1F;
  switch (setup.request) {
    case 0x06: {  // GET_DESCRIPTOR
      if (!setup.In() || recipient != 0) return Refuse(Refusal::WrongDirection);
      const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
      const uint8_t index = static_cast<uint8_t>(setup.value);
      std::optional<std::vector<uint8_t>> descriptor;
      if (type == 1 && index == 0) descriptor = BuildDeviceDescriptor(profile_);
      if (type == 2 && index == 0) descriptor = BuildConfigurationDescriptor(profile_);
      if (type == 3) descriptor = BuildStringDescriptor(profile_, index);
      if (type == 0x0F && index == 0) descriptor = BuildBosDescriptor(profile_);
      if (!descriptor) return Refuse(Refusal::BadValue);
      return {TransferStatus::Ok, Answer(data, *descriptor)};
    }
    case 0x05:  // SET_ADDRESS
      if (setup.In() || setup.value > 127 || setup.length != 0) return Refuse(Refusal::BadValue);
      busAddress_ = static_cast<uint8_t>(setup.value);
      return {TransferStatus::Ok, 0};
    case 0x09:  // SET_CONFIGURATION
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
      if (recipient == 2 && setup.value == 0) {  // ENDPOINT_HALT
        const uint8_t endpoint = static_cast<uint8_t>(setup.index);
        if (!HasEndpoint(profile_, endpoint)) return Refuse(Refusal::NoEndpoint);
        // The host restarts the stream after a failed transfer: a half-received command is gone.
        if (endpoint == kBulkOutEndpoint) ResetStream();
      }
      return {TransferStatus::Ok, 0};
    case 0x03:  // SET_FEATURE
      if (setup.In()) return Refuse(Refusal::WrongDirection);
      return {TransferStatus::Ok, 0};
    default:
      return Refuse(Refusal::UnknownRequest);
  }
}

TransferResult VirtualAdapter::HandleVendor(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t request = setup.request;
  bool wantIn = false;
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
      if (profile_.kind != DeviceKind::InfoBlock) return Refuse(Refusal::UnsupportedOnKind);
      return {TransferStatus::Ok, Answer(data, infoBlock_)};
    case kMemorySize: {
      const uint8_t size[1] = {static_cast<uint8_t>(profile_.memoryMiB)};
      return {TransferStatus::Ok, Answer(data, size)};
    }
    case kMonitorStatus: {
      if (setup.value > 1) return Refuse(Refusal::BadOutput);
      const uint8_t status[1] = {static_cast<uint8_t>(outputs_[setup.value].monitor ? 1 : 0)};
      return {TransferStatus::Ok, Answer(data, status)};
    }
    case kReadEdid: {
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
      if (offset >= table.size()) return Refuse(Refusal::OffsetOutOfRange);
      return {TransferStatus::Ok,
              Answer(data, std::span<const uint8_t>(table).subspan(offset))};
    }
    case kSetTiming: {
      if (setup.value > 1) return Refuse(Refusal::BadOutput);
      if (setup.index != 0) return Refuse(Refusal::BadValue);
      if (data.size() != kTimingRecordSize) return Refuse(Refusal::BadLength);
      TimingRecordBytes record{};
      std::copy(data.begin(), data.end(), record.begin());
      outputs_[setup.value].state.timing = record;
      ++outputs_[setup.value].state.timingsSet;
      return {TransferStatus::Ok, static_cast<uint32_t>(data.size())};
    }
    case kCursorShape0:
    case kCursorShape1:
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
      outputs_[setup.value].state.powered = setup.index == 1;
      ++outputs_[setup.value].state.powerRequests;
      return {TransferStatus::Ok, 0};
    case kCursorPosition0:
    case kCursorShow0:
    case kCursorPosition1:
    case kCursorShow1:
      return HandleCursor(request, setup.value, setup.index, {});
    case kStreamAbort:
      ++counters_.streamAborts;
      ResetStream();
      return {TransferStatus::Ok, 0};
    case kOutputMask:
      if (setup.index != 0) return Refuse(Refusal::BadValue);
      outputMask_ = setup.value;
      return {TransferStatus::Ok, 0};
    case kStreamStart:
      streamStarted_ = true;
      ++counters_.streamStarts;
      return {TransferStatus::Ok, 0};
    default:
      return Refuse(Refusal::UnknownRequest);
  }
}

TransferResult VirtualAdapter::HandleCursor(uint8_t request, uint16_t value, uint16_t index,
                                            std::span<const uint8_t> data) {
  const int output = (request == kCursorPosition0 || request == kCursorShow0 ||
                      request == kCursorShape0)
                         ? 0
                         : 1;
  CursorState& cursor = outputs_[output].state.cursor;
  switch (request) {
    case kCursorPosition0:
    case kCursorPosition1: {
      // Negative coordinates come reduced by one before truncation to 16 bits.
      auto decode = [](uint16_t raw) {
        const auto s = static_cast<int16_t>(raw);
        return s < 0 ? static_cast<int32_t>(s) + 1 : static_cast<int32_t>(s);
      };
      cursor.rawX = value;
      cursor.rawY = index;
      cursor.x = decode(value);
      cursor.y = decode(index);
      ++cursor.moves;
      return {TransferStatus::Ok, 0};
    }
    case kCursorShow0:
    case kCursorShow1:
      if (value >= kCursorSlots) return Refuse(Refusal::BadSlot);
      if (index > 1) return Refuse(Refusal::BadValue);
      cursor.slot = value;
      cursor.visible = index == 1;
      return {TransferStatus::Ok, 0};
    case kCursorShape0:
    case kCursorShape1: {
      if (value >= kCursorSlots) return Refuse(Refusal::BadSlot);
      CursorSlot& slot = slots_[value];
      // The offset travels in 16 bits, but the largest image is 65544 bytes: its last piece
      // starts at 65536 and arrives with index 0. A piece whose index continues the running
      // upload modulo 2^16, and which fits behind it, belongs there and not over the header.
      size_t offset = index;
      if (slot.nextOffset > 0xFFFF && index == (slot.nextOffset & 0xFFFF) &&
          data.size() <= kCursorSlotCapacity - slot.nextOffset) {
        offset = slot.nextOffset;
      }
      if (offset > kCursorSlotCapacity || data.size() > kCursorSlotCapacity - offset) {
        return Refuse(Refusal::SlotOverflow);
      }
      slot.nextOffset = offset + data.size();
      if (slot.bytes.size() < offset + data.size()) slot.bytes.resize(offset + data.size());
      std::copy(data.begin(), data.end(), slot.bytes.begin() + static_cast<long>(offset));
      ++slot.chunks;
      slot.lastRequest = request;
      return {TransferStatus::Ok, static_cast<uint32_t>(data.size())};
    }
    default:
      return Refuse(Refusal::UnknownRequest);
  }
}

TransferResult VirtualAdapter::HandleCursorPacket(std::span<const uint8_t> packet) {
  if (packet.size() < kCursorPacketHeader) return Refuse(Refusal::BadCursorPacket);
  const uint8_t request = wire::GetU8(packet, 0);
  const uint16_t value = wire::GetU16(packet, 2);
  const uint16_t index = wire::GetU16(packet, 4);
  const uint16_t dataLength = wire::GetU16(packet, 6);
  if (!IsCursorRequest(request) || wire::GetU8(packet, 1) != 0 || wire::GetU64(packet, 8) != 0) {
    return Refuse(Refusal::BadCursorPacket);
  }
  const std::span<const uint8_t> data = packet.subspan(kCursorPacketHeader);
  // The length field has 16 bits but the largest shape (128 x 128 pixels and the 8-byte header)
  // needs 17: the transfer's own length decides, as long as the field agrees modulo 2^16.
  if ((data.size() & 0xFFFF) != dataLength) return Refuse(Refusal::BadCursorPacket);
  const bool shape = request == kCursorShape0 || request == kCursorShape1;
  if (!shape && !data.empty()) return Refuse(Refusal::BadCursorPacket);
  TransferResult result = HandleCursor(request, value, index, data);
  if (result.status == TransferStatus::Ok) result.transferred = static_cast<uint32_t>(packet.size());
  return result;
}

// --- bulk OUT ---------------------------------------------------------------------------------

TransferResult VirtualAdapter::BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes) {
  TransferResult result;
  {
    MutexGuard guard(mutex_);
    const uint64_t id = ++nextPacketId_;
    CaptureRecord(id, false, UsbTransferType::Bulk, endpoint, std::nullopt,
                  usbmon_status::kInProgress, static_cast<uint32_t>(bytes.size()), bytes);
    const Strike fault = gone_ ? Strike{} : TakeFault(false, 0, endpoint);
    std::span<const uint8_t> taken = bytes;
    if (fault.Is(FaultKind::Short)) {
      taken = bytes.first(std::min<size_t>(bytes.size(), fault.shortLength));
    }
    if (const auto failed = FailedByFaultOrUnplug(fault)) {
      result = *failed;
    } else if (!HasEndpoint(profile_, endpoint) || (endpoint & 0x80) != 0) {
      result = Refuse(Refusal::NoEndpoint);
    } else {
      ++counters_.bulkTransfers;
      counters_.bulkBytes += taken.size();
      if (endpoint == kCursorEndpoint) {
        result = HandleCursorPacket(taken);
      } else {
        result = ReceiveStream(taken);
      }
    }
    if (result.status == TransferStatus::Stall) ++counters_.stalls;
    if (result.status != TransferStatus::NeverCompletes) {
      CaptureRecord(id, true, UsbTransferType::Bulk, endpoint, std::nullopt,
                    CaptureStatus(result.status), result.transferred, {});
    }
  }
  Notify();
  return result;
}

TransferResult VirtualAdapter::ReceiveStream(std::span<const uint8_t> bytes) {
  if (headerFill_ > 0 || inPayload_) ++commandTransfers_;
  size_t at = 0;
  while (at < bytes.size()) {
    if (!inPayload_) {
      if (headerFill_ == 0) {
        commandTransfers_ = 1;
        headerAlone_ = false;
      }
      const size_t n = std::min(header_.size() - headerFill_, bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<long>(at), n, header_.begin() + static_cast<long>(headerFill_));
      headerFill_ += n;
      at += n;
      if (headerFill_ < header_.size()) break;
      uint64_t payloadLength = 0;
      if (const std::optional<Refusal> refusal = CheckHeader(&payloadLength)) {
        // The announced length cannot be trusted, so neither can anything after it: drop the
        // rest of this transfer and expect a fresh header.
        ++counters_.commandsRefused;
        ResetStream();
        return Refuse(*refusal);
      }
      payloadExpected_ = payloadLength;
      payload_.clear();
      inPayload_ = true;
      headerAlone_ = at == bytes.size() && payloadLength > 0;
    }
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(payloadExpected_ - payload_.size(), bytes.size() - at));
    payload_.insert(payload_.end(), bytes.begin() + static_cast<long>(at),
                    bytes.begin() + static_cast<long>(at + n));
    at += n;
    if (payload_.size() == payloadExpected_) CompleteCommand();
  }
  return {TransferStatus::Ok, static_cast<uint32_t>(bytes.size())};
}

std::optional<Refusal> VirtualAdapter::CheckHeader(uint64_t* payloadLength) {
  const std::span<const uint8_t> h = header_;
  const uint32_t operation = wire::GetU32(h, 0);
  const uint32_t length = wire::GetU32(h, 4);
  *payloadLength = length;
  if (operation == 0) {
    if (wire::GetU32(h, 12) != length) return Refusal::BadCommandHeader;
    if (!memory_.Contains(wire::GetU32(h, 8), length)) return Refusal::CommandOutOfRange;
    return std::nullopt;
  }
  if (operation == 7 || operation == 8) {
    const uint64_t dest0 = wire::GetU32(h, 8);
    const uint64_t dest1 = wire::GetU32(h, 12);
    const uint64_t pitch0 = wire::GetU16(h, 16);
    const uint64_t pitch1 = wire::GetU16(h, 18);
    const uint64_t width = wire::GetU16(h, 20);
    const uint64_t height = wire::GetU16(h, 22);
    if (length == 0) return std::nullopt;
    if (width == 0) return Refusal::BadCommandHeader;
    // Rows of `width` bytes fill plane 0 (height rows), the rest plane 1 (half as many rows).
    const uint64_t plane0 = width * height;
    const uint64_t plane1Rows = (height + 1) / 2;
    if (length > plane0 + width * plane1Rows) return Refusal::BadCommandHeader;
    const uint64_t rows0 = std::min<uint64_t>(height, (length + width - 1) / width);
    const uint64_t rest = length > plane0 ? length - plane0 : 0;
    const uint64_t rows1 = (rest + width - 1) / width;
    if ((rows0 > 1 && pitch0 < width) || (rows1 > 1 && pitch1 < width)) {
      return Refusal::BadCommandHeader;
    }
    if (rows0 > 0 && !memory_.Contains(dest0 + (rows0 - 1) * pitch0, width)) {
      return Refusal::CommandOutOfRange;
    }
    if (rows1 > 0 && !memory_.Contains(dest1 + (rows1 - 1) * pitch1, width)) {
      return Refusal::CommandOutOfRange;
    }
    return std::nullopt;
  }
  return Refusal::BadCommandHeader;
}

void VirtualAdapter::StoreRectangle(CommandRecord& record) {
  const std::span<const uint8_t> bytes = payload_;
  const size_t width = record.width;
  size_t at = 0;
  for (size_t row = 0; row < record.height && at < bytes.size(); ++row) {
    const size_t n = std::min(width, bytes.size() - at);
    memory_.Write(static_cast<uint64_t>(record.address) + row * record.pitch0, bytes.subspan(at, n));
    at += n;
  }
  for (size_t row = 0; at < bytes.size(); ++row) {
    const size_t n = std::min(width, bytes.size() - at);
    memory_.Write(static_cast<uint64_t>(record.address1) + row * record.pitch1, bytes.subspan(at, n));
    at += n;
  }
}

void VirtualAdapter::CompleteCommand() {
  CommandRecord record;
  record.index = ++commandCount_;
  record.header = header_;
  const std::span<const uint8_t> h = header_;
  record.operation = wire::GetU32(h, 0);
  record.length = wire::GetU32(h, 4);
  record.address = wire::GetU32(h, 8);
  record.transfers = commandTransfers_;
  record.headerAlone = headerAlone_;
  record.time = kernel::QueryInterruptTime();
  if (record.operation == 0) {
    record.hintCommand = wire::GetU8(h, 24);
    record.hintAddress = wire::GetU32(h, 25);
    memory_.Write(record.address, payload_);
    if (payload_.size() >= 48) {
      const std::span<const uint8_t> d = payload_;
      const uint32_t command = wire::GetU32(d, 0);
      if (command == 1 || command == 2 || command == 3 || command == 4 || command == 7) {
        record.descriptorCommand = command;
        record.descriptorLengthMatches = wire::GetU32(d, 4) == payload_.size() - 48;
        record.sequence = wire::GetU32(d, 8);
        record.surfaceType = wire::GetU32(d, 12);
        record.commandFlags = wire::GetU8(d, 47);
        if (record.commandFlags & 0x80) ++counters_.resetMarkedCommands;
      }
    }
    record.refused = decoder_.DecodeMemoryWrite(header_, payload_, memory_, ModeSizes());
  } else {
    record.address1 = wire::GetU32(h, 12);
    record.pitch0 = wire::GetU16(h, 16);
    record.pitch1 = wire::GetU16(h, 18);
    record.width = wire::GetU16(h, 20);
    record.height = wire::GetU16(h, 22);
    // These rows go straight into a surface the output may be showing: a rectangle that leaves
    // it is not stored at all.
    record.refused = decoder_.CheckRectangleWrite(header_);
    if (!record.refused) StoreRectangle(record);
  }
  ++counters_.commandsStored;
  if (handler_ != nullptr) handler_->OnCommand(record, payload_, memory_);
  // The command is done with, decoded or refused: a host waiting for it may reuse its memory.
  if (record.sequence) Acknowledge(*record.sequence);
  ReleaseDueAcks();
  commandLog_.push_back(record);
  if (commandLog_.size() > kCommandLogLimit) commandLog_.pop_front();
  inPayload_ = false;
  headerFill_ = 0;
  payload_.clear();
  payloadExpected_ = 0;
}

void VirtualAdapter::ResetStream() {
  if (headerFill_ > 0 || inPayload_) ++counters_.partialCommandsDropped;
  headerFill_ = 0;
  inPayload_ = false;
  payload_.clear();
  payload_.shrink_to_fit();
  payloadExpected_ = 0;
}

// --- status reports ---------------------------------------------------------------------------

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
      heldAcks_.push_back({sequence, std::numeric_limits<uint64_t>::max()});
      break;
    case AckMode::Delay:
      heldAcks_.push_back({sequence, commandCount_ + ackDelay_});
      break;
  }
}

void VirtualAdapter::ReleaseDueAcks() {
  while (!heldAcks_.empty() && heldAcks_.front().releaseAfter <= commandCount_) {
    QueueReport(BuildStatusReport(heldAcks_.front().sequence, 0));
    heldAcks_.pop_front();
  }
}

std::array<std::optional<FrameSize>, 2> VirtualAdapter::ModeSizes() const {
  std::array<std::optional<FrameSize>, 2> modes;
  for (size_t i = 0; i < 2; ++i) {
    const std::optional<TimingRecordBytes>& timing = outputs_[i].state.timing;
    if (!timing) continue;
    const TimingRecord record = DecodeTimingRecord(*timing);
    if (record.hActive != 0 && record.vActive != 0) {
      modes[i] = FrameSize{record.hActive, record.vActive};
    }
  }
  return modes;
}

void VirtualAdapter::QueueReport(const StatusReport& report) {
  if (!HasStatusEndpoint()) return;
  ++counters_.reportsQueued;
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
  last[19] |= report[19];
}

TransferResult VirtualAdapter::InterruptIn(uint8_t endpoint, std::span<uint8_t> buffer) {
  TransferResult result;
  {
    MutexGuard guard(mutex_);
    const bool valid = endpoint == kStatusEndpoint && HasStatusEndpoint();
    const Strike fault = gone_ || !valid ? Strike{} : TakeFault(false, 0, endpoint);
    StatusReport report{};
    if (gone_) {
      ++counters_.requestsAfterUnplug;
      result = {TransferStatus::DeviceGone, 0};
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
      size_t n = std::min(buffer.size(), report.size());
      if (fault.Is(FaultKind::Short)) n = std::min<size_t>(n, fault.shortLength);
      std::copy_n(report.begin(), n, buffer.begin());
      result = {TransferStatus::Ok, static_cast<uint32_t>(n)};
    }
    if (result.status == TransferStatus::Stall) ++counters_.stalls;
    // A read that waits for a report is recorded once it is answered.
    if (result.status != TransferStatus::Pending) {
      const uint64_t id = ++nextPacketId_;
      CaptureRecord(id, false, UsbTransferType::Interrupt, endpoint, std::nullopt,
                    usbmon_status::kInProgress, static_cast<uint32_t>(buffer.size()), {});
      if (result.status != TransferStatus::NeverCompletes) {
        CaptureRecord(id, true, UsbTransferType::Interrupt, endpoint, std::nullopt,
                      CaptureStatus(result.status), result.transferred,
                      std::span<const uint8_t>(report).first(
                          result.status == TransferStatus::Ok ? result.transferred : 0));
      }
    }
  }
  Notify();
  return result;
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
  ackMode_ = mode;
  ackDelay_ = delayCommands;
}

void VirtualAdapter::ReleaseHeldAcks() {
  {
    MutexGuard guard(mutex_);
    for (const HeldAck& held : heldAcks_) QueueReport(BuildStatusReport(held.sequence, 0));
    heldAcks_.clear();
  }
  Notify();
}

// --- second kind: the layer below the driver --------------------------------------------------

std::vector<uint8_t> VirtualAdapter::MonitorDataReply() const {
  const std::optional<MonitorProfile>& monitor = outputs_[0].monitor;
  const std::vector<uint8_t> edid = monitor ? monitor->edid : std::vector<uint8_t>();
  std::vector<uint8_t> modes;
  for (const VideoTiming& t : profile_.outputs[0].timings) {
    std::array<uint8_t, 8> entry{};
    wire::PutU16(entry, 0, t.hActive);
    wire::PutU16(entry, 2, t.vActive);
    wire::PutU16(entry, 6, static_cast<uint16_t>(t.Refresh()));
    modes.insert(modes.end(), entry.begin(), entry.end());
  }
  std::vector<uint8_t> reply(16);
  wire::PutU32(reply, 0, 16);
  wire::PutU32(reply, 4, static_cast<uint32_t>(edid.size()));
  wire::PutU32(reply, 8, static_cast<uint32_t>(16 + edid.size()));
  wire::PutU32(reply, 12, static_cast<uint32_t>(modes.size()));
  reply.insert(reply.end(), edid.begin(), edid.end());
  reply.insert(reply.end(), modes.begin(), modes.end());
  return reply;
}

InternalResult VirtualAdapter::InternalRequest(uint32_t code, std::span<uint8_t> output) {
  MutexGuard guard(mutex_);
  if (gone_) {
    ++counters_.requestsAfterUnplug;
    return {InternalStatus::DeviceGone, 0};
  }
  if (profile_.kind != DeviceKind::SecondKind) return {InternalStatus::NotSupported, 0};
  if (code == kInternalQueryDevice) {
    // Outputs driven and whether a monitor is attached to the first.
    if (output.size() < 8) return {InternalStatus::BufferTooSmall, 0};
    wire::PutU32(output, 0, 1);
    wire::PutU32(output, 4, outputs_[0].monitor ? 1 : 0);
    return {InternalStatus::Ok, 8};
  }
  if (code == kInternalMonitorData) {
    if (output.size() < 16) return {InternalStatus::BufferTooSmall, 0};
    const std::vector<uint8_t> reply = MonitorDataReply();
    // A buffer too small for everything learns the sizes from the first 16 bytes.
    const size_t n = output.size() >= reply.size() ? reply.size() : 16;
    std::copy_n(reply.begin(), n, output.begin());
    return {InternalStatus::Ok, static_cast<uint32_t>(n)};
  }
  return {InternalStatus::NotSupported, 0};
}

// --- hot-plug, unplug, faults, capture, state --------------------------------------------------

bool VirtualAdapter::PlugMonitor(int output, const MonitorProfile& monitor) {
  if (output < 0 || output > 1) return false;
  {
    MutexGuard guard(mutex_);
    outputs_[output].monitor = monitor;
    outputs_[output].state.monitorAttached = true;
    if (!gone_) QueueReport(BuildStatusReport(std::nullopt, report_bits::kMonitorAttached));
  }
  Notify();
  return true;
}

bool VirtualAdapter::UnplugMonitor(int output) {
  if (output < 0 || output > 1) return false;
  {
    MutexGuard guard(mutex_);
    const bool had = outputs_[output].monitor.has_value();
    outputs_[output].monitor.reset();
    outputs_[output].state.monitorAttached = false;
    if (had && !gone_) QueueReport(BuildStatusReport(std::nullopt, report_bits::kMonitorDetached));
  }
  Notify();
  return true;
}

void VirtualAdapter::Unplug() {
  {
    MutexGuard guard(mutex_);
    gone_ = true;
    reports_.clear();
    heldAcks_.clear();
    notifyPending_ = true;
  }
  Notify();
}

bool VirtualAdapter::Present() const {
  MutexGuard guard(mutex_);
  return !gone_;
}

int VirtualAdapter::AddFault(const FaultRule& rule) {
  MutexGuard guard(mutex_);
  const int id = nextFaultId_++;
  faults_.push_back({id, rule});
  return id;
}

void VirtualAdapter::RemoveFault(int id) {
  MutexGuard guard(mutex_);
  std::erase_if(faults_, [id](const Fault& f) { return f.id == id; });
}

void VirtualAdapter::ClearFaults() {
  MutexGuard guard(mutex_);
  faults_.clear();
}

bool VirtualAdapter::StartCapture(const std::string& path, std::string* error, uint32_t maxData) {
  std::unique_ptr<UsbCapture> capture = UsbCapture::Open(path, maxData, error);
  if (!capture) return false;
  MutexGuard guard(mutex_);
  capture_ = std::move(capture);
  return true;
}

void VirtualAdapter::StopCapture() {
  std::unique_ptr<UsbCapture> capture;
  {
    MutexGuard guard(mutex_);
    capture = std::move(capture_);
  }
  // Closing the file happens outside the adapter's lock.
}

void VirtualAdapter::SetCommandHandler(CommandHandler* handler) {
  MutexGuard guard(mutex_);
  handler_ = handler;
}

OutputState VirtualAdapter::Output(int output) const {
  MutexGuard guard(mutex_);
  return outputs_.at(static_cast<size_t>(output)).state;
}

CursorSlot VirtualAdapter::Slot(size_t slot) const {
  MutexGuard guard(mutex_);
  return slots_.at(slot);
}

uint16_t VirtualAdapter::OutputMask() const {
  MutexGuard guard(mutex_);
  return outputMask_;
}

bool VirtualAdapter::StreamStarted() const {
  MutexGuard guard(mutex_);
  return streamStarted_;
}

std::vector<CommandRecord> VirtualAdapter::Commands() const {
  MutexGuard guard(mutex_);
  return {commandLog_.begin(), commandLog_.end()};
}

std::vector<uint8_t> VirtualAdapter::ReadMemory(uint32_t address, size_t length) const {
  MutexGuard guard(mutex_);
  return memory_.Read(address, length);
}

DeviceCounters VirtualAdapter::Counters() const {
  MutexGuard guard(mutex_);
  return counters_;
}

uint64_t VirtualAdapter::Refusals(Refusal refusal) const {
  MutexGuard guard(mutex_);
  return refusals_.at(static_cast<size_t>(refusal));
}

uint64_t VirtualAdapter::DecodeRefusals(DecodeRefusal refusal) const {
  MutexGuard guard(mutex_);
  return decoder_.Counters().refusals.at(static_cast<size_t>(refusal));
}

DecoderCounters VirtualAdapter::DecoderStats() const {
  MutexGuard guard(mutex_);
  return decoder_.Counters();
}

std::optional<OutputFrame> VirtualAdapter::CurrentFrame(int output) const {
  if (output < 0 || output > 1) return std::nullopt;
  MutexGuard guard(mutex_);
  return decoder_.Current(output);
}

Picture VirtualAdapter::ShowOutput(int output) const {
  if (output < 0 || output > 1) return {};
  MutexGuard guard(mutex_);
  const OutputState& state = outputs_[output].state;
  const std::optional<OutputFrame>& frame = decoder_.Current(output);
  const std::optional<FrameSize> mode = ModeSizes()[output];
  Picture picture;
  if (mode) {
    picture = Picture::Black(static_cast<int>(mode->width), static_cast<int>(mode->height));
  } else if (frame) {
    picture = Picture::Black(static_cast<int>(frame->placementX + frame->surface.width),
                             static_cast<int>(frame->placementY + frame->surface.height));
  }
  // The second kind has no power request: its output is on whenever it has a picture.
  const bool on = profile_.kind == DeviceKind::SecondKind || state.powered;
  if (!on) return picture;
  if (frame) {
    if (const std::optional<Picture> surface = decoder_.Render(output, memory_)) {
      picture.Paste(*surface, static_cast<int>(frame->placementX),
                    static_cast<int>(frame->placementY));
    }
  }
  const CursorState& cursor = state.cursor;
  if (cursor.visible && cursor.slot < kCursorSlots) {
    if (const std::optional<CursorImage> image = DecodeCursorImage(slots_[cursor.slot].bytes)) {
      DrawCursor(picture, image->format, image->width, image->height, image->pitch,
                 image->pixels, cursor.x, cursor.y);
    }
  }
  return picture;
}

bool VirtualAdapter::SavePng(int output, const std::string& path, std::string* error) const {
  const Picture picture = ShowOutput(output);
  return WritePng(picture, path, error);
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
