// The device's vendor requests, one wrapper each: the control mutex around the request, the
// ErrorCode bit on failure, the chunked EDID, timing-table and cursor-shape transfers, the
// client's raw vendor request, and the cursor packets that devices with bulk OUT endpoint 0x04
// take instead of cursor control requests.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

namespace vendor_request {
inline constexpr uint8_t kOutputPower = 0x03;
inline constexpr uint8_t kCursorPosition0 = 0x04;
inline constexpr uint8_t kCursorShow0 = 0x05;
inline constexpr uint8_t kCursorPosition1 = 0x06;
inline constexpr uint8_t kCursorShow1 = 0x07;
inline constexpr uint8_t kCursorShape0 = 0x10;
inline constexpr uint8_t kCursorShape1 = 0x11;
inline constexpr uint8_t kSetTiming = 0x12;
inline constexpr uint8_t kStreamAbort = 0x14;
inline constexpr uint8_t kOutputMask = 0x26;
inline constexpr uint8_t kStreamStart = 0x31;
inline constexpr uint8_t kReadEdid = 0x80;
inline constexpr uint8_t kMonitorStatus = 0x87;
inline constexpr uint8_t kMemorySize = 0x88;
inline constexpr uint8_t kReadTimings = 0x89;
inline constexpr uint8_t kFirmwareInfo = 0xB0;
inline constexpr uint8_t kDeviceInfo = 0xB3;
}  // namespace vendor_request

inline constexpr uint8_t kVendorOut = 0x40;  // vendor request to the device, host to device
inline constexpr uint8_t kVendorIn = 0xC0;   // vendor request to the device, device to host

// FirmwareInfo items.
inline constexpr uint16_t kFirmwareChipVer = 0;
inline constexpr uint16_t kFirmwareImageVer = 2;
inline constexpr uint16_t kFirmwareVendorVer = 4;

inline constexpr uint32_t kTimingRecordBytes = 32;
inline constexpr uint32_t kEdidBlockBytes = 128;
inline constexpr uint32_t kEdidMaxExtensions = 3;       // at most 4 blocks, 512 bytes
inline constexpr uint32_t kEdidReadBufferBytes = 1024;
inline constexpr uint32_t kDeviceInfoBytes = 112;
inline constexpr uint32_t kCursorHeaderBytes = 8;       // in front of every cursor shape
inline constexpr uint32_t kCursorPacketHeaderBytes = 16;
inline constexpr uint32_t kClientVendorRequestMinBytes = 16;
inline constexpr uint32_t kVendorVerAllFormats = 0xFFFFFFFF;
// wIndex carries a piece's offset in 16 bits.
inline constexpr uint32_t kLargestPieceIndex = 0xFFFF;
inline constexpr uint16_t kDefaultCursorPieceLimit = 512;

inline constexpr char kEdidHeaderValue[] = "EDIDHeader";
inline constexpr kernel::PoolTag kTagCursorImage("hwc ");

// Every wrapper runs at passive level. Unless said otherwise a wrapper takes the control mutex
// (at most 5 s), sends with a 2000 ms time-out and, when the mutex is not obtained or the request
// fails, adds ErrorCode bit 0x80000000 and returns STATUS_UNSUCCESSFUL. An IN reply shorter than
// its data stage counts as a failure.

// Output video on or off. False when the mutex or the request fails (no ErrorCode bit of its
// own). Devices with endpoint 0x04 are not asked (true).
bool OutputPower(AdapterContext& adapter, uint16_t output, bool on);

// Cursor requests for output 0 or 1; no ErrorCode bit of their own. On devices with endpoint
// 0x04 each becomes one packet on that endpoint.
// Negative coordinates go out as the value minus one in 16 bits (-1 as 0xFFFE).
bool CursorPosition(AdapterContext& adapter, uint16_t output, int32_t x, int32_t y);
bool CursorShow(AdapterContext& adapter, uint16_t output, uint16_t slot, bool show);
// `image` holds the 8-byte cursor header followed by `pixelBytes` bytes; all pixelBytes + 8 go
// out, in pieces of at most `pieceBytes` (0: 512) indexed by their offset. No index exceeds 0xFFFF:
// past it the last piece starts early and repeats bytes. Stops at the first failing piece, before
// any piece once the device is gone, and before the next piece when `keepGoing` reads 0. On
// devices with endpoint 0x04 the image is one packet, whose 16-bit length field refuses (false,
// nothing sent) an image of more than 65535 bytes.
bool CursorShape(AdapterContext& adapter, uint16_t output, uint16_t slot, const uint8_t* image,
                 uint32_t pixelBytes, uint16_t pieceBytes, const std::atomic<uint8_t>* keepGoing = nullptr);

// One 32-byte timing record; another length or no record is refused with STATUS_UNSUCCESSFUL.
// Devices with endpoint 0x04 are not asked (success).
NTSTATUS SetTiming(AdapterContext& adapter, uint16_t output, const uint8_t* record, uint32_t length);
NTSTATUS StreamAbort(AdapterContext& adapter);
// Sent only when vendorVer is 0xFFFFFFFF; otherwise success without sending.
NTSTATUS OutputMask(AdapterContext& adapter, uint16_t mask);
NTSTATUS StreamStart(AdapterContext& adapter);

// Reads the EDID of an output: block 0, then up to three extension blocks. Records what it read
// in "EDIDHeader" (4 zero bytes for a short block 0). True when a valid EDID was delivered:
// *size (in: the buffer's capacity) becomes the bytes copied, at most the capacity. No ErrorCode
// bit.
bool ReadEdid(AdapterContext& adapter, uint16_t output, uint8_t* buffer, uint32_t* size);

// 0 in *attached: no monitor; anything else: a monitor. Devices with endpoint 0x04 answer 1
// without being asked. No result pointer: STATUS_UNSUCCESSFUL.
NTSTATUS MonitorStatus(AdapterContext& adapter, uint16_t output, uint8_t* attached);
NTSTATUS MemorySize(AdapterContext& adapter, uint8_t* mebibytes);
// `count` records of 32 bytes into `records`, in as many requests as maxControlInSize needs.
NTSTATUS ReadTimings(AdapterContext& adapter, uint16_t output, uint8_t* records, uint32_t count);
// For a device that does not say how many timing records an output has: reads them from offset 0
// in requests of maxControlInSize until a reply comes short, the device refuses or a record is
// empty, and returns how many full records it found (at most 255). A refusal is the expected end
// here, so it adds no ErrorCode bit.
inline constexpr uint32_t kMaxProbedTimingRecords = 255;
// A 32-byte timing record without refresh, active width or active height: no mode, and the end of
// a table whose length the device does not say.
bool TimingRecordIsEmpty(const uint8_t* record);
inline constexpr kernel::PoolTag kTagTimingProbe("TIMP");
uint32_t CountTimingRecords(AdapterContext& adapter, uint16_t output);
NTSTATUS FirmwareInfo(AdapterContext& adapter, uint16_t item, uint32_t* version);
// The 112-byte information block into `block`.
NTSTATUS DeviceInfo(AdapterContext& adapter, uint8_t* block);

// A client's raw vendor OUT request, sent without the control mutex: byte 0 the request, bytes
// 2-3 the value, 4-5 the index. For request 0x10 the bytes from 16 on are the data stage, in
// chunks of at most maxCursorTxSize indexed by their offset (one empty chunk when there are no
// data bytes; no index past 0xFFFF, as CursorShape); the first failing chunk ends it, and so does
// a device gone between chunks. STATUS_INVALID_PARAMETER, nothing sent, for fewer than 16 bytes,
// for data with a chunk size of 0 and for data no 16-bit index can reach the end of;
// STATUS_DEVICE_POWERED_OFF, nothing sent, while the adapter sleeps; STATUS_UNSUCCESSFUL when a
// request failed.
NTSTATUS ClientVendorRequest(AdapterContext& adapter, const uint8_t* buffer, uint32_t length);

}  // namespace driver
