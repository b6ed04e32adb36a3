// The cursor overlay: slots that take uploaded images, each output's position and visibility, and
// the packets on endpoint 0x04 that carry the cursor requests on the second kind.
#include "device/adapter.h"

#include <algorithm>

#include "device/vendor_requests.h"
#include "device/wire.h"

namespace device {

using namespace vendor_request;

namespace {
constexpr size_t kCursorPacketHeader = 16;

bool IsCursorRequest(uint8_t request) {
  return request == kCursorPosition0 || request == kCursorShow0 || request == kCursorPosition1 ||
         request == kCursorShow1 || request == kCursorShape0 || request == kCursorShape1;
}
}  // namespace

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

TransferResult VirtualAdapter::HandleCursor(uint8_t request, uint16_t value, uint16_t index,
                                            std::span<const uint8_t> data) {
  const int output = (request == kCursorPosition0 || request == kCursorShow0 ||
                      request == kCursorShape0)
                         ? 0
                         : 1;
  const TransferResult result = ApplyCursor(output, request, value, index, data);
  cursorLog_[output].push_back({request, value, index, static_cast<uint32_t>(data.size()),
                                result.status == TransferStatus::Ok});
  return result;
}

TransferResult VirtualAdapter::ApplyCursor(int output, uint8_t request, uint16_t value,
                                           uint16_t index, std::span<const uint8_t> data) {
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
      // The index is the piece's offset, no more: the device keeps no running offset that would
      // carry an upload past 64 KiB, so a host must address every piece within 16 bits.
      const size_t offset = index;
      if (data.size() > kCursorSlotCapacity - offset) return Refuse(Refusal::SlotOverflow);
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

void VirtualAdapter::ForgetCursorSlots(int output) {
  const uint8_t upload = output == 0 ? kCursorShape0 : kCursorShape1;
  for (CursorSlot& slot : slots_) {
    if (slot.lastRequest == upload) slot = CursorSlot{};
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
  // The length field has 16 bits, so no packet carries more than 65535 bytes of data (not even
  // the largest image, 65544 bytes): the field and the transfer must agree exactly.
  if (data.size() != dataLength) return Refuse(Refusal::BadCursorPacket);
  const bool shape = request == kCursorShape0 || request == kCursorShape1;
  if (!shape && !data.empty()) return Refuse(Refusal::BadCursorPacket);
  TransferResult result = HandleCursor(request, value, index, data);
  if (result.status == TransferStatus::Ok) result.transferred = static_cast<uint32_t>(packet.size());
  return result;
}

CursorSlot VirtualAdapter::Slot(size_t slot) const {
  MutexGuard guard(mutex_);
  return slots_.at(slot);
}

std::vector<CursorRequestLogEntry> VirtualAdapter::CursorLog(int output) const {
  if (output < 0 || output > 1) return {};
  MutexGuard guard(mutex_);
  return cursorLog_[output];
}

}  // namespace device
