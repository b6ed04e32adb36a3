// The bulk command stream on endpoint 0x02: headers and payloads assembled across transfers, each
// command stored in device memory, handed to the decoder, logged and acknowledged.
#include "device/adapter.h"

#include <algorithm>

#include "device/descriptors.h"
#include "device/wire.h"
#include "kernel/clock.h"

namespace device {

namespace {
// The command log keeps only the newest 4096 records. Older ones are dropped from the front.
constexpr size_t kCommandLogLimit = 4096;
}  // namespace

TransferResult VirtualAdapter::BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes) {
  TransferResult result;
  {
    MutexGuard guard(mutex_);
    // The submission is captured with the full bytes before any fault is applied. The completion
    // uses the same id, so both records pair up.
    const uint64_t id = ++nextPacketId_;
    CaptureRecord(id, false, UsbTransferType::Bulk, endpoint, std::nullopt,
                  usbmon_status::kInProgress, static_cast<uint32_t>(bytes.size()), bytes);
    const Strike fault = Unreachable() ? Strike{} : TakeFault(false, 0, endpoint);
    std::span<const uint8_t> taken = bytes;
    if (fault.Is(FaultKind::Short)) {
      // A Short fault makes the device take only a prefix. The reported transferred length is then
      // the shortened size.
      taken = bytes.first(std::min<size_t>(bytes.size(), fault.shortLength));
    }
    if (const auto failed = FailedBeforeHandling(fault)) {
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
    // A request that never completes gets no completion record, just as a real device would never
    // answer it.
    if (result.status != TransferStatus::NeverCompletes) {
      CaptureRecord(id, true, UsbTransferType::Bulk, endpoint, std::nullopt,
                    CaptureStatus(result.status), result.transferred, {});
    }
  }
  Notify();
  return result;
}

TransferResult VirtualAdapter::ReceiveStream(std::span<const uint8_t> bytes) {
  // Counts the transfers that make up one command. A transfer that continues a partial header or
  // payload adds one, and a header that starts fresh resets the count to 1.
  if (headerFill_ > 0 || inPayload_) ++commandTransfers_;
  size_t at = 0;
  // One transfer may carry several whole commands, part of one, or the tail of one followed by the
  // head of the next.
  while (at < bytes.size()) {
    if (!inPayload_) {
      if (headerFill_ == 0) {
        commandTransfers_ = 1;
        headerAlone_ = false;
      }
      // Fills the 32-byte header across transfers. For example, a 20-byte transfer leaves
      // headerFill_ at 20 and breaks, and the next transfer supplies the remaining 12.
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
      // True only when the header ended exactly at the end of this transfer and payload bytes must
      // follow in later transfers.
      headerAlone_ = at == bytes.size() && payloadLength > 0;
    }
    // For a payload length of 0, n is 0 and the command completes at once. CompleteCommand clears
    // the state, so the loop then reads the next header.
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(payloadExpected_ - payload_.size(), bytes.size() - at));
    payload_.insert(payload_.end(), bytes.begin() + static_cast<long>(at),
                    bytes.begin() + static_cast<long>(at + n));
    at += n;
    if (payload_.size() == payloadExpected_) CompleteCommand();
  }
  // Reports every byte of the transfer as taken, including bytes still waiting inside a partial
  // command.
  return {TransferStatus::Ok, static_cast<uint32_t>(bytes.size())};
}

// payloadLength is written before any check, but on refusal the stream is reset, so that value is
// never used. Operation 0 is a plain memory write: header word 12 must repeat the length, and the
// target range must lie inside memory. Any operation other than 0, 7 or 8 is refused.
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
    // A zero-length rectangle writes nothing, so its geometry is not checked.
    if (length == 0) return std::nullopt;
    if (width == 0) return Refusal::BadCommandHeader;
    // Rows of `width` bytes fill plane 0 (height rows), the rest plane 1 (half as many rows).
    const uint64_t plane0 = width * height;
    const uint64_t plane1Rows = (height + 1) / 2;
    // For example, width 4 and height 3 give plane 0 = 12 bytes, 2 rows in plane 1 and a limit of
    // 20 bytes. Length 14 then gives rows0 = 3, rest = 2 and rows1 = 1.
    if (length > plane0 + width * plane1Rows) return Refusal::BadCommandHeader;
    const uint64_t rows0 = std::min<uint64_t>(height, (length + width - 1) / width);
    const uint64_t rest = length > plane0 ? length - plane0 : 0;
    const uint64_t rows1 = (rest + width - 1) / width;
    // A pitch below the width would overlap rows. A single row needs no pitch.
    if ((rows0 > 1 && pitch0 < width) || (rows1 > 1 && pitch1 < width)) {
      return Refusal::BadCommandHeader;
    }
    // Only the last row is checked, since earlier rows start lower. Sixteen-bit pitches and 32-bit
    // addresses cannot overflow the 64-bit sum.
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

// Lays the payload out exactly as CheckHeader measured it. The last row may be short, and plane 1
// takes rows until the bytes run out, which is bounded by the length check.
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

// The order matters. The count increments first so that delayed acks due at this count are
// released. The handler sees the command before its ack is queued. The stream state is cleared
// last, so the loop in ReceiveStream reads a fresh header.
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
    // Memory is written before decoding. The decoder expects raw frames to be in place already,
    // since the descriptor's data address is inside this write.
    memory_.Write(record.address, payload_);
    // Only payloads with a full 48-byte descriptor are inspected. The accepted command values
    // match the decoder's list.
    if (payload_.size() >= 48) {
      const std::span<const uint8_t> d = payload_;
      const uint32_t command = wire::GetU32(d, 0);
      if (command == 1 || command == 2 || command == 3 || command == 4 || command == 7) {
        record.descriptorCommand = command;
        // Recorded only. The decoder is what refuses a mismatched length.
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
    // A rectangle refused by the decoder changes no memory.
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
  // Used on refusal and on power loss. shrink_to_fit frees a large payload buffer.
  // commandTransfers_ and headerAlone_ are left alone, because the next header resets them.
  if (headerFill_ > 0 || inPayload_) ++counters_.partialCommandsDropped;
  headerFill_ = 0;
  inPayload_ = false;
  payload_.clear();
  payload_.shrink_to_fit();
  payloadExpected_ = 0;
}

void VirtualAdapter::SetCommandHandler(CommandHandler* handler) {
  MutexGuard guard(mutex_);
  handler_ = handler;
}

std::vector<CommandRecord> VirtualAdapter::Commands() const {
  MutexGuard guard(mutex_);
  // Returns a copy, oldest first, so callers can read it without holding mutex_.
  return {commandLog_.begin(), commandLog_.end()};
}

uint64_t VirtualAdapter::DecodeRefusals(DecodeRefusal refusal) const {
  MutexGuard guard(mutex_);
  return decoder_.Counters().refusals.at(static_cast<size_t>(refusal));
}

DecoderCounters VirtualAdapter::DecoderStats() const {
  MutexGuard guard(mutex_);
  return decoder_.Counters();
}

}  // namespace device
