// The request and answer records the display side exchanges with the adapter, and the adapter's
// device event record: each written and read byte by byte in little-endian order, so that no
// structure layout of this compiler is trusted to match the other side's.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/interface.h"

namespace display {

// ---- Little-endian fields -------------------------------------------------------------------

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void StoreLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A GUID as it lies in a record: data1 (u32), data2 (u16), data3 (u16), then the 8 bytes of data4.
inline constexpr size_t kGuidBytes = 16;
void StoreGuid(uint8_t* p, const kernel::Guid& guid);
kernel::Guid LoadGuid(const uint8_t* p);

// ---- Pass-through requests ------------------------------------------------------------------

// The header in front of IOCTL_UD_CONTROL_WRITE's data and of IOCTL_UD_CONTROL_READ's request.
inline constexpr size_t kControlTransferHeaderBytes = 24;
struct ControlTransferHeader {
  uint32_t timeoutMs = 2000;
  uint32_t requestType = 2;  // 1 class, 2 vendor
  uint32_t recipient = 0;    // 0 device, 1 interface, 2 endpoint, 3 other
  uint32_t request = 0;      // bRequest, low 8 bits
  uint32_t value = 0;        // wValue, low 16 bits
  uint32_t index = 0;        // wIndex, low 16 bits
};
// The header followed by `data` (the host-to-device data stage; none for a read).
std::vector<uint8_t> EncodeControlTransfer(const ControlTransferHeader& header, std::span<const uint8_t> data = {});

// The header in front of IOCTL_UD_VENDOR_WRITE's data.
inline constexpr size_t kVendorWriteHeaderBytes = 16;
struct VendorWriteHeader {
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
};
std::vector<uint8_t> EncodeVendorWrite(const VendorWriteHeader& header, std::span<const uint8_t> data = {});

// ---- Display association (driver model 0) -----------------------------------------------------

// IOCTL_UD_GET_ASSOCIATION's answer.
inline constexpr size_t kAssociationStateBytes = 16;
struct AssociationState {
  uint32_t leading = 0;    // 0 in every answer
  int32_t displayId = -1;  // -1: none
  uint32_t state = 0;      // 0 none, 3 published and waiting for a display object, 1 an object registered
  uint32_t trailing = 0;   // 1 in every answer
};
std::optional<AssociationState> DecodeAssociationState(std::span<const uint8_t> bytes);

// IOCTL_UD_ASSOCIATE_DISPLAY's buffer, in and out: the ID to associate (-1 withdraws), whether to
// wait (up to 2 s) for a display object, and the result the adapter writes back: 0 withdrawn,
// 3 published or recorded, 1 a display object registered, 2 the wait timed out.
inline constexpr size_t kAssociateBufferBytes = 16;
std::array<uint8_t, kAssociateBufferBytes> EncodeAssociateRequest(int32_t displayId, bool wait);
// The result word; nullopt when the buffer is short.
std::optional<uint32_t> DecodeAssociateResult(std::span<const uint8_t> bytes);

// ---- Counters, limits, versions ----------------------------------------------------------------

// IOCTL_UD_SET_FRAME_COUNTING's input.
inline constexpr size_t kFrameCountingBytes = 8;
std::array<uint8_t, kFrameCountingBytes> EncodeFrameCounting(bool on);

// IOCTL_UD_GET_FRAME_COUNT's record: byte 0 bit 0 set asks for the count, which comes back as two
// u32 halves at 8 and 12; the other bytes return as they went.
inline constexpr size_t kFrameCountBytes = 72;
std::array<uint8_t, kFrameCountBytes> EncodeFrameCountRequest();
std::optional<uint64_t> DecodeFrameCount(std::span<const uint8_t> bytes);

// IOCTL_UD_GET_SIZE_LIMITS's answer: three u32 followed by zeros.
inline constexpr size_t kSizeLimitsBytes = 32;
struct SizeLimits {
  uint32_t first = 0;  // 1 in every answer so far
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
};
std::optional<SizeLimits> DecodeSizeLimits(std::span<const uint8_t> bytes);

// IOCTL_UD_GET_VERSION's answer: the interface version as u16 (0x0501), then zeros.
inline constexpr size_t kInterfaceVersionBytes = 8;
std::optional<uint16_t> DecodeInterfaceVersion(std::span<const uint8_t> bytes);

// IOCTL_UD_SURFACE_GET_VERSION's answer: u16 major, u16 minor.
inline constexpr size_t kSurfaceVersionBytes = 4;
struct SurfaceVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
};
std::optional<SurfaceVersion> DecodeSurfaceVersion(std::span<const uint8_t> bytes);

// ---- Monitor ---------------------------------------------------------------------------------

// IOCTL_UD_GET_MONITOR_NAME's answer: text ending at its first zero byte, or at the 16th byte.
inline constexpr size_t kMonitorNameBytes = 16;
std::optional<std::string> DecodeMonitorName(std::span<const uint8_t> bytes);

// IOCTL_UD_GET_EDID_BLOCK's answer: the monitor's first EDID block as the adapter holds it.
inline constexpr size_t kEdidBlockBytes = 128;
using EdidBlock = std::array<uint8_t, kEdidBlockBytes>;
std::optional<EdidBlock> DecodeEdidBlock(std::span<const uint8_t> bytes);

// ---- Modes -----------------------------------------------------------------------------------

// IOCTL_UD_SET_HEAD0_MODE's input, and IOCTL_UD_SET_SOURCE_SIZE's (driver model 2).
inline constexpr size_t kModeRequestBytes = 16;
struct ModeRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t refreshRate = 0;
};
std::array<uint8_t, kModeRequestBytes> EncodeModeRequest(const ModeRequest& mode);

// One entry of IOCTL_UD_GET_MODE_LIST's answer, kModeRecordBytes long: u32 timing index, u16
// width, u16 height, u16 bits per pixel, u16 refresh (Hz), u32 supported, 8 zero bytes, u8
// enabled, 7 zero bytes.
struct ModeRecord {
  uint32_t timingIndex = 0;  // the device's timing record, or kModeFromEdid
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t bitsPerPixel = 0;
  uint16_t refresh = 0;
  bool supported = false;  // the monitor takes it
  bool enabled = false;    // the device offers it
  friend bool operator==(const ModeRecord&, const ModeRecord&) = default;
};
// The timing index of an entry that the monitor's EDID added: the adapter programs it with the
// monitor's own timing rather than one of its records.
inline constexpr uint32_t kModeFromEdid = 255;
// Every record of a list answer; nullopt when the bytes end inside a record.
std::optional<std::vector<ModeRecord>> DecodeModeList(std::span<const uint8_t> bytes);

// ---- Single words ----------------------------------------------------------------------------

// Answers of one u32 at offset 0 (instance number, last error, present flag, kinds, rotation...).
inline constexpr size_t kWordBytes = 4;
std::optional<uint32_t> DecodeWord(std::span<const uint8_t> bytes);
std::array<uint8_t, kWordBytes> EncodeWord(uint32_t value);

// ---- Frame buffers the adapter owns (driver models 2 and 3) -------------------------------------

// A rectangle in frame pixels; right and bottom exclusive.
struct PixelRect {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;
  uint32_t bottom = 0;
};

// IOCTL_UD_SET_MODE's input: a mode request and its flags (bit 0 apply to the channel's head,
// bit 1 store as the defaults, bits 2 and 3 the rotation).
inline constexpr size_t kRedirectModeBytes = 20;
std::array<uint8_t, kRedirectModeBytes> EncodeRedirectMode(const ModeRequest& mode, uint32_t flags);

// IOCTL_UD_WRITE_REGION's input: a 36-byte header (the data's depth at 8, the rectangle at 20)
// followed by the rectangle's rows of `bitsPerPixel`, packed. `rows` holds them.
inline constexpr size_t kWriteRegionHeaderBytes = 36;
std::vector<uint8_t> EncodeWriteRegion(const PixelRect& rect, uint32_t bitsPerPixel, std::span<const uint8_t> rows);

// IOCTL_UD_SURFACE_SET_MODE's input: u16 ignored, u16 width, u16 height, u16 refresh.
inline constexpr size_t kSurfaceModeBytes = 8;
std::array<uint8_t, kSurfaceModeBytes> EncodeSurfaceMode(uint16_t width, uint16_t height, uint16_t refresh);

// IOCTL_UD_SURFACE_PRESENT's 48-byte header; the pixels travel in the request's direct buffer.
inline constexpr size_t kPresentHeaderBytes = 48;
inline constexpr uint32_t kPresentFormat1555 = 1;
inline constexpr uint32_t kPresentFormat565 = 2;
inline constexpr uint32_t kPresentFormat24 = 4;
inline constexpr uint32_t kPresentFormat32 = 8;
inline constexpr uint32_t kPresentClientFrame = 16;
std::array<uint8_t, kPresentHeaderBytes> EncodePresentHeader(const PixelRect& rect, uint32_t dataOffset,
                                                             uint32_t pitch, uint32_t format);

// IOCTL_UD_SET_CURSOR's input (driver model 2): flags, shape type, width, height, x, y, hotspot x
// and y (u32 / i32), colour pitch (i16) at 32, mask pitch (i16) at 34, the colour plane's offset
// from byte 40 (u32) at 36, then the shape's planes.
inline constexpr size_t kSetCursorHeaderBytes = 40;
struct CursorHeader {
  uint32_t flags = 0;
  uint32_t shapeType = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  int16_t colorPitch = 0;
  int16_t maskPitch = 0;
  uint32_t colorOffset = 0;
};
std::vector<uint8_t> EncodeSetCursor(const CursorHeader& header, std::span<const uint8_t> shape = {});

// ---- Device event record ---------------------------------------------------------------------

// What the adapter reports against its device as a custom device-change record: version (u16 1),
// size (u16 32), the event GUID, file object (u32 0), name offset (i32 -1, no text), and the
// 32-bit device event code.
inline constexpr size_t kDeviceEventRecordBytes = 32;
struct DeviceEventRecord {
  uint16_t version = 0;
  uint16_t size = 0;
  kernel::Guid event;
  uint32_t fileObject = 0;
  int32_t nameOffset = 0;
  uint32_t code = 0;
};
std::optional<DeviceEventRecord> DecodeDeviceEventRecord(std::span<const uint8_t> bytes);
// The event code when `bytes` is a device event record of the adapter (version 1, size 32, the
// adapter's event GUID, no text); nullopt for any other record.
std::optional<uint32_t> AdapterEventCode(std::span<const uint8_t> bytes);

}  // namespace display
