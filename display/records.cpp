// Encoding and decoding of the display side's records, field by field.
#include "display/records.h"

#include <algorithm>

#include "display/control_codes.h"
#include "display/interface_ids.h"

namespace display {

// Lays the GUID out in its 16-byte record form: data1 as little-endian u32 at 0, data2 and data3
// as little-endian u16 at 4 and 6, and data4's 8 bytes copied unchanged at 8. `p` must have room
// for kGuidBytes.
void StoreGuid(uint8_t* p, const kernel::Guid& guid) {
  StoreLe32(p, guid.data1);
  StoreLe16(p + 4, guid.data2);
  StoreLe16(p + 6, guid.data3);
  std::copy(std::begin(guid.data4), std::end(guid.data4), p + 8);
}

// Reads exactly kGuidBytes from `p` in the same layout StoreGuid writes, so a stored GUID loads
// back equal.
kernel::Guid LoadGuid(const uint8_t* p) {
  kernel::Guid guid;
  guid.data1 = LoadLe32(p);
  guid.data2 = LoadLe16(p + 4);
  guid.data3 = LoadLe16(p + 6);
  std::copy(p + 8, p + 16, std::begin(guid.data4));
  return guid;
}

namespace {

// A header of `headerBytes` zero bytes with `data` behind it.
std::vector<uint8_t> HeaderThenData(size_t headerBytes, std::span<const uint8_t> data) {
  // The buffer starts zeroed, so every header byte an encoder does not set goes out as zero.
  // `data` always begins at `headerBytes`.
  std::vector<uint8_t> bytes(headerBytes + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(headerBytes));
  return bytes;
}

}  // namespace

std::vector<uint8_t> EncodeControlTransfer(const ControlTransferHeader& header, std::span<const uint8_t> data) {
  // The six u32 fields fill the 24-byte header in order. An empty `data`, as for a read, yields
  // the bare header.
  std::vector<uint8_t> bytes = HeaderThenData(kControlTransferHeaderBytes, data);
  StoreLe32(&bytes[0], header.timeoutMs);
  StoreLe32(&bytes[4], header.requestType);
  StoreLe32(&bytes[8], header.recipient);
  StoreLe32(&bytes[12], header.request);
  StoreLe32(&bytes[16], header.value);
  StoreLe32(&bytes[20], header.index);
  return bytes;
}

std::vector<uint8_t> EncodeVendorWrite(const VendorWriteHeader& header, std::span<const uint8_t> data) {
  std::vector<uint8_t> bytes = HeaderThenData(kVendorWriteHeaderBytes, data);
  // `request` is a single byte at 0, so byte 1 and bytes 6 to 15 stay zero.
  bytes[0] = header.request;
  StoreLe16(&bytes[2], header.value);
  StoreLe16(&bytes[4], header.index);
  return bytes;
}

std::optional<AssociationState> DecodeAssociationState(std::span<const uint8_t> bytes) {
  // A short buffer gives nullopt. Bytes past the 16th are ignored.
  if (bytes.size() < kAssociationStateBytes) return std::nullopt;
  AssociationState state;
  state.leading = LoadLe32(&bytes[0]);
  // Read as signed so that an all-ones word comes back as -1, the "none" ID.
  state.displayId = static_cast<int32_t>(LoadLe32(&bytes[4]));
  state.state = LoadLe32(&bytes[8]);
  state.trailing = LoadLe32(&bytes[12]);
  return state;
}

std::array<uint8_t, kAssociateBufferBytes> EncodeAssociateRequest(int32_t displayId, bool wait) {
  std::array<uint8_t, kAssociateBufferBytes> bytes{};
  // Bytes 4 to 7 and 12 to 15 stay zero. The adapter writes its result back at 12, where
  // DecodeAssociateResult reads it.
  StoreLe32(&bytes[0], static_cast<uint32_t>(displayId));
  StoreLe32(&bytes[8], wait ? 0 : 1);  // the adapter reads a no-wait flag
  return bytes;
}

std::optional<uint32_t> DecodeAssociateResult(std::span<const uint8_t> bytes) {
  if (bytes.size() < kAssociateBufferBytes) return std::nullopt;
  return LoadLe32(&bytes[12]);
}

std::array<uint8_t, kFrameCountingBytes> EncodeFrameCounting(bool on) {
  std::array<uint8_t, kFrameCountingBytes> bytes{};
  // Only byte 0 carries the switch; the other seven bytes stay zero.
  bytes[0] = on ? 1 : 0;
  return bytes;
}

std::array<uint8_t, kFrameCountBytes> EncodeFrameCountRequest() {
  std::array<uint8_t, kFrameCountBytes> bytes{};
  // Sets bit 0 of byte 0, which asks for the count. The rest of the 72 bytes go out zero.
  bytes[0] = 1;
  return bytes;
}

std::optional<uint64_t> DecodeFrameCount(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameCountBytes) return std::nullopt;
  // The shift binds tighter than `|`. The high half at 12 is moved up and joined with the low half
  // at 8: 1 at 12 and 5 at 8 give 0x100000005.
  return static_cast<uint64_t>(LoadLe32(&bytes[12])) << 32 | LoadLe32(&bytes[8]);
}

std::optional<SizeLimits> DecodeSizeLimits(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSizeLimitsBytes) return std::nullopt;
  return SizeLimits{LoadLe32(&bytes[0]), LoadLe32(&bytes[4]), LoadLe32(&bytes[8])};
}

std::optional<uint16_t> DecodeInterfaceVersion(std::span<const uint8_t> bytes) {
  if (bytes.size() < kInterfaceVersionBytes) return std::nullopt;
  return LoadLe16(&bytes[0]);
}

std::optional<SurfaceVersion> DecodeSurfaceVersion(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSurfaceVersionBytes) return std::nullopt;
  return SurfaceVersion{LoadLe16(&bytes[0]), LoadLe16(&bytes[2])};
}

std::optional<std::string> DecodeMonitorName(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMonitorNameBytes) return std::nullopt;
  const auto text = bytes.first(kMonitorNameBytes);
  // The name ends at the first zero byte, or after all 16 bytes when there is none. Anything past
  // byte 16 is never looked at.
  const auto end = std::find(text.begin(), text.end(), uint8_t{0});
  return std::string(text.begin(), end);
}

std::optional<EdidBlock> DecodeEdidBlock(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEdidBlockBytes) return std::nullopt;
  EdidBlock block;
  // Only the first 128 bytes are kept; a longer answer is cut to one block.
  std::copy_n(bytes.begin(), kEdidBlockBytes, block.begin());
  return block;
}

std::array<uint8_t, kModeRequestBytes> EncodeModeRequest(const ModeRequest& mode) {
  std::array<uint8_t, kModeRequestBytes> bytes{};
  StoreLe32(&bytes[0], mode.width);
  StoreLe32(&bytes[4], mode.height);
  StoreLe32(&bytes[8], mode.bitsPerPixel);
  StoreLe32(&bytes[12], mode.refreshRate);
  return bytes;
}

std::array<uint8_t, kRedirectModeBytes> EncodeRedirectMode(const ModeRequest& mode, uint32_t flags) {
  std::array<uint8_t, kRedirectModeBytes> bytes{};
  // The first 16 bytes are built by EncodeModeRequest, so both records always lay out the mode the
  // same way. Flags follow at 16.
  const std::array<uint8_t, kModeRequestBytes> request = EncodeModeRequest(mode);
  std::copy(request.begin(), request.end(), bytes.begin());
  StoreLe32(&bytes[16], flags);
  return bytes;
}

namespace {
void StoreRect(uint8_t* at, const PixelRect& rect) {
  StoreLe32(at, rect.left);
  StoreLe32(at + 4, rect.top);
  StoreLe32(at + 8, rect.right);
  StoreLe32(at + 12, rect.bottom);
}
}  // namespace

std::vector<uint8_t> EncodeWriteRegion(const PixelRect& rect, uint32_t bitsPerPixel, std::span<const uint8_t> rows) {
  // The header stays zero except for the depth at 8 and the rectangle at 20. `rows` is copied as
  // given, with no check against the rectangle's size. A 4x2 rectangle at 32 bits per pixel needs
  // 32 bytes of rows, for 68 bytes in all.
  std::vector<uint8_t> bytes(kWriteRegionHeaderBytes + rows.size(), 0);
  StoreLe32(&bytes[8], bitsPerPixel);
  // The rectangle's four u32 fill bytes 20 to 35, ending exactly at the 36-byte header size.
  StoreRect(&bytes[20], rect);
  std::copy(rows.begin(), rows.end(), bytes.begin() + kWriteRegionHeaderBytes);
  return bytes;
}

std::array<uint8_t, kSurfaceModeBytes> EncodeSurfaceMode(uint16_t width, uint16_t height, uint16_t refresh) {
  std::array<uint8_t, kSurfaceModeBytes> bytes{};
  // Bytes 0 and 1, the ignored field, stay zero.
  StoreLe16(&bytes[2], width);
  StoreLe16(&bytes[4], height);
  StoreLe16(&bytes[6], refresh);
  return bytes;
}

std::array<uint8_t, kPresentHeaderBytes> EncodePresentHeader(const PixelRect& rect, uint32_t dataOffset,
                                                             uint32_t pitch, uint32_t format) {
  std::array<uint8_t, kPresentHeaderBytes> bytes{};
  // The rectangle takes bytes 0 to 15, then the offset, pitch and format follow. Bytes 28 to 47
  // stay zero.
  StoreRect(&bytes[0], rect);
  StoreLe32(&bytes[16], dataOffset);
  StoreLe32(&bytes[20], pitch);
  StoreLe32(&bytes[24], format);
  return bytes;
}

std::vector<uint8_t> EncodeSetCursor(const CursorHeader& header, std::span<const uint8_t> shape) {
  std::vector<uint8_t> bytes(kSetCursorHeaderBytes + shape.size(), 0);
  // The signed fields go out as their two's-complement bits: x = -1 is stored as FF FF FF FF.
  const uint32_t words[8] = {header.flags,           header.shapeType,       header.width,
                             header.height,          uint32_t(header.x),     uint32_t(header.y),
                             uint32_t(header.hotspotX), uint32_t(header.hotspotY)};
  for (size_t i = 0; i < 8; ++i) StoreLe32(&bytes[i * 4], words[i]);
  // Only the 16-bit pitches are stored; each keeps its two's-complement bits.
  StoreLe16(&bytes[32], uint16_t(header.colorPitch));
  StoreLe16(&bytes[34], uint16_t(header.maskPitch));
  // `colorOffset` counts from byte 40, where `shape` begins. An offset of 0 puts the colour plane
  // at the start of `shape`.
  StoreLe32(&bytes[36], header.colorOffset);
  std::copy(shape.begin(), shape.end(), bytes.begin() + kSetCursorHeaderBytes);
  return bytes;
}

std::optional<std::vector<ModeRecord>> DecodeModeList(std::span<const uint8_t> bytes) {
  // The length must be a whole number of records. Empty input gives an empty list, and a partial
  // record gives nullopt.
  if (bytes.size() % kModeRecordBytes != 0) return std::nullopt;
  std::vector<ModeRecord> list;
  for (size_t at = 0; at < bytes.size(); at += kModeRecordBytes) {
    const uint8_t* r = &bytes[at];
    ModeRecord mode;
    mode.timingIndex = LoadLe32(r);
    mode.width = LoadLe16(r + 4);
    mode.height = LoadLe16(r + 6);
    mode.bitsPerPixel = LoadLe16(r + 8);
    mode.refresh = LoadLe16(r + 10);
    // Any non-zero word counts as supported. Bytes 16 to 23 and those after 24 are not read.
    mode.supported = LoadLe32(r + 12) != 0;
    mode.enabled = r[24] != 0;
    list.push_back(mode);
  }
  return list;
}

std::optional<uint32_t> DecodeWord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kWordBytes) return std::nullopt;
  return LoadLe32(&bytes[0]);
}

std::array<uint8_t, kWordBytes> EncodeWord(uint32_t value) {
  std::array<uint8_t, kWordBytes> bytes{};
  StoreLe32(bytes.data(), value);
  return bytes;
}

std::optional<DeviceEventRecord> DecodeDeviceEventRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDeviceEventRecordBytes) return std::nullopt;
  DeviceEventRecord record;
  record.version = LoadLe16(&bytes[0]);
  record.size = LoadLe16(&bytes[2]);
  // The GUID takes bytes 4 to 19, so the file object, name offset and code follow at 20, 24 and
  // 28.
  record.event = LoadGuid(&bytes[4]);
  record.fileObject = LoadLe32(&bytes[20]);
  // Read as signed so the "no text" value compares equal to -1.
  record.nameOffset = static_cast<int32_t>(LoadLe32(&bytes[24]));
  record.code = LoadLe32(&bytes[28]);
  return record;
}

std::optional<uint32_t> AdapterEventCode(std::span<const uint8_t> bytes) {
  const std::optional<DeviceEventRecord> record = DecodeDeviceEventRecord(bytes);
  // A record is accepted only when all four checks hold: version 1, size 32, the adapter's event
  // GUID, and name offset -1. The file object is not checked.
  if (!record || record->version != 1 || record->size != kDeviceEventRecordBytes ||
      !(record->event == kDeviceEventGuid) || record->nameOffset != -1)
    return std::nullopt;
  return record->code;
}

}  // namespace display
