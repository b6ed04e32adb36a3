// Vendor request wrappers, the EDID and timing-table reads, the client vendor request and the
// cursor packets on bulk OUT endpoint 0x04.
#include "driver/link/vendor_requests.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/core/registry_access.h"
#include "driver/link/error_code.h"
#include "driver/link/usb_transport.h"
#include "kernel/pool.h"
#include "usb/wire.h"

namespace driver {
namespace {

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

bool SecondKind(const AdapterContext& adapter) { return adapter.secondOutPipePresent != 0; }

// One request under the control mutex. `errorBit` adds 0x80000000 on failure. `wantBytes`: an IN
// reply must bring that many bytes to count as an answer.
NTSTATUS Serialized(AdapterContext& adapter, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                    void* buffer, uint32_t length, bool errorBit, uint32_t wantBytes = 0) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (AcquireControl(adapter)) {
    uint32_t moved = 0;
    status = ControlTransfer(adapter, requestType, request, value, index, buffer, length, kControlTimeoutMs, &moved);
    ReleaseControl(adapter);
    if (NT_SUCCESS(status) && moved < wantBytes) status = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status)) {
    if (errorBit) AddErrorCodeBits(adapter, error_bits::kRequestWrapper);
    return STATUS_UNSUCCESSFUL;
  }
  return status;
}

// One cursor packet on endpoint 0x04: the 16-byte header, then `data`.
bool SendCursorPacket(AdapterContext& adapter, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                      uint32_t dataLength) {
  if (dataLength > 0xFFFF) return false;  // the packet's length field has 16 bits
  const uint32_t bytes = kCursorPacketHeaderBytes + dataLength;
  kernel::PoolBlock packet =
      kernel::PoolBlock::Allocate(kernel::PoolType::NonPaged, bytes, kTagCursorImage, kernel::PoolFlags::Zeroed);
  if (!packet) return false;
  uint8_t* p = packet.as<uint8_t>();
  p[0] = request;
  PutLe16(p + 2, value);
  PutLe16(p + 4, index);
  PutLe16(p + 6, uint16_t(dataLength));
  if (dataLength) std::memcpy(p + kCursorPacketHeaderBytes, data, dataLength);
  return NT_SUCCESS(BulkTransfer(adapter, adapter.secondOutPipe, p, bytes, true));
}

// A cursor request without data stage: on the control pipe, or as a packet.
bool CursorRequest(AdapterContext& adapter, uint8_t request, uint16_t value, uint16_t index) {
  if (SecondKind(adapter)) return SendCursorPacket(adapter, request, value, index, nullptr, 0);
  return NT_SUCCESS(Serialized(adapter, kVendorOut, request, value, index, nullptr, 0, false));
}

// Sends `data` as OUT request `request` in chunks of at most `chunkLimit` bytes, each with the
// index set to its offset; stops at the first failure. Serialised or not, by the caller's choice.
// The index has 16 bits: once the next chunk would start past 0xFFFF, the rest goes as one last
// chunk that ends with the data and starts early enough to be addressed, repeating bytes already
// sent. Data whose end no chunk can reach that way is refused before anything is sent.
// `keepGoing`, when given, is read before each chunk: 0 ends the transfer with failure.
NTSTATUS SendChunked(AdapterContext& adapter, uint8_t request, uint16_t value, const uint8_t* data, uint32_t length,
                     uint32_t chunkLimit, bool serialized, const std::atomic<uint8_t>* keepGoing = nullptr) {
  if (chunkLimit == 0) return STATUS_UNSUCCESSFUL;  // would never advance
  if (length > chunkLimit && length - chunkLimit > kLargestPieceIndex) return STATUS_INVALID_PARAMETER;
  for (uint32_t offset = 0; offset < length;) {
    // A device that left the bus takes no more pieces; each would only wait for its time-out.
    if (adapter.deviceGone.load() != 0) return STATUS_UNSUCCESSFUL;
    if (keepGoing != nullptr && keepGoing->load() == 0) return STATUS_UNSUCCESSFUL;
    uint32_t start = offset;
    if (start > kLargestPieceIndex) start = length - chunkLimit;
    const uint32_t chunk = std::min(length - start, chunkLimit);
    auto* stage = const_cast<uint8_t*>(data + start);  // OUT: the bus only reads the stage
    const auto index = uint16_t(start);
    const NTSTATUS status =
        serialized ? Serialized(adapter, kVendorOut, request, value, index, stage, chunk, false)
                   : ControlTransferUnserialized(adapter, kVendorOut, request, value, index, stage, chunk,
                                                 kControlTimeoutMs, nullptr);
    if (!NT_SUCCESS(status)) return status;
    offset = start + chunk;
  }
  return STATUS_SUCCESS;
}

void PublishEdidHeader(AdapterContext& adapter, const uint8_t* bytes, uint32_t length) {
  (void)WriteDeviceValue(adapter.driverObject, adapter.deviceSlot, kEdidHeaderValue, length, bytes);
}

constexpr uint8_t kEdidSignature[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Reads the EDID blocks into `edid` (kEdidReadBufferBytes, zeroed) under the control mutex; the
// number of bytes read goes to `bytesRead`. False when no valid EDID came.
bool ReadEdidBlocks(AdapterContext& adapter, uint16_t output, uint8_t* edid, uint32_t* bytesRead)
    REQUIRES(adapter.controlMutex) {
  uint32_t moved = 0;
  NTSTATUS status = ControlTransfer(adapter, kVendorIn, vendor_request::kReadEdid, 0, output, edid, kEdidBlockBytes,
                                    kControlTimeoutMs, &moved);
  if (!NT_SUCCESS(status)) return false;
  if (moved < kEdidBlockBytes) {
    std::memset(edid, 0, kEdidReadBufferBytes);
    const uint8_t zeros[4] = {};
    PublishEdidHeader(adapter, zeros, sizeof zeros);
    return false;
  }
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kEdidBlockBytes; ++i) sum = uint8_t(sum + edid[i]);
  if (sum != 0) {
    PublishEdidHeader(adapter, edid, kEdidBlockBytes);
    return false;
  }
  const uint32_t extensions = std::min<uint32_t>(edid[126], kEdidMaxExtensions);
  for (uint32_t block = 1; block <= extensions; ++block) {
    status = ControlTransfer(adapter, kVendorIn, vendor_request::kReadEdid, uint16_t(block * kEdidBlockBytes), output,
                             edid + block * kEdidBlockBytes, kEdidBlockBytes, kControlTimeoutMs, &moved);
    // A short extension block would pass zeros off as EDID bytes.
    if (!NT_SUCCESS(status) || moved < kEdidBlockBytes) return false;
  }
  *bytesRead = (1 + extensions) * kEdidBlockBytes;
  PublishEdidHeader(adapter, edid, *bytesRead);
  return std::memcmp(edid, kEdidSignature, sizeof kEdidSignature) == 0;
}

}  // namespace

bool OutputPower(AdapterContext& adapter, uint16_t output, bool on) {
  if (SecondKind(adapter)) return true;
  if (!NT_SUCCESS(Serialized(adapter, kVendorOut, vendor_request::kOutputPower, output, on ? 1 : 0, nullptr, 0,
                             false))) {
    return false;
  }
  // An output switched on or off changes where audio can go.
  adapter.audioRoute.routeChangeEvent.Set();
  return true;
}

bool CursorPosition(AdapterContext& adapter, uint16_t output, int32_t x, int32_t y) {
  if (output > 1) return false;
  auto encode = [](int32_t v) { return uint16_t(v < 0 ? v - 1 : v); };
  const uint8_t request = output == 0 ? vendor_request::kCursorPosition0 : vendor_request::kCursorPosition1;
  return CursorRequest(adapter, request, encode(x), encode(y));
}

bool CursorShow(AdapterContext& adapter, uint16_t output, uint16_t slot, bool show) {
  if (output > 1) return false;
  const uint8_t request = output == 0 ? vendor_request::kCursorShow0 : vendor_request::kCursorShow1;
  return CursorRequest(adapter, request, slot, show ? 1 : 0);
}

bool CursorShape(AdapterContext& adapter, uint16_t output, uint16_t slot, const uint8_t* image,
                 uint32_t pixelBytes, uint16_t pieceBytes, const std::atomic<uint8_t>* keepGoing) {
  if (output > 1 || !image || pixelBytes > UINT32_MAX - kCursorHeaderBytes) return false;
  const uint8_t request = output == 0 ? vendor_request::kCursorShape0 : vendor_request::kCursorShape1;
  const uint32_t bytes = pixelBytes + kCursorHeaderBytes;
  if (SecondKind(adapter)) return SendCursorPacket(adapter, request, slot, 0, image, bytes);
  const uint32_t piece = pieceBytes != 0 ? pieceBytes : kDefaultCursorPieceLimit;
  return NT_SUCCESS(SendChunked(adapter, request, slot, image, bytes, piece, true, keepGoing));
}

NTSTATUS SetTiming(AdapterContext& adapter, uint16_t output, const uint8_t* record, uint32_t length) {
  if (!record || length != kTimingRecordBytes) return STATUS_UNSUCCESSFUL;
  if (SecondKind(adapter)) return STATUS_SUCCESS;
  return Serialized(adapter, kVendorOut, vendor_request::kSetTiming, output, 0, const_cast<uint8_t*>(record), length,
                    true);
}

NTSTATUS StreamAbort(AdapterContext& adapter) {
  return Serialized(adapter, kVendorOut, vendor_request::kStreamAbort, 0, 0, nullptr, 0, true);
}

NTSTATUS OutputMask(AdapterContext& adapter, uint16_t mask) {
  if (adapter.vendorVer != kVendorVerAllFormats) return STATUS_SUCCESS;
  return Serialized(adapter, kVendorOut, vendor_request::kOutputMask, mask, 0, nullptr, 0, true);
}

NTSTATUS StreamStart(AdapterContext& adapter) {
  return Serialized(adapter, kVendorOut, vendor_request::kStreamStart, 0, 0, nullptr, 0, true);
}

bool ReadEdid(AdapterContext& adapter, uint16_t output, uint8_t* buffer, uint32_t* size) {
  if (!buffer || !size) return false;
  if (!AcquireControl(adapter)) return false;
  kernel::PoolBlock edid = kernel::PoolBlock::Allocate(kernel::PoolType::NonPaged, kEdidReadBufferBytes, kTagEdid,
                                                       kernel::PoolFlags::Zeroed);
  uint32_t bytesRead = 0;
  const bool valid = edid && ReadEdidBlocks(adapter, output, edid.as<uint8_t>(), &bytesRead);
  ReleaseControl(adapter);
  if (!valid) return false;
  // Never more than the caller's buffer holds, and the size says what is really there.
  const uint32_t copied = std::min(*size, bytesRead);
  std::memcpy(buffer, edid.get(), copied);
  *size = copied;
  return true;
}

NTSTATUS MonitorStatus(AdapterContext& adapter, uint16_t output, uint8_t* attached) {
  if (!attached) return STATUS_UNSUCCESSFUL;
  if (SecondKind(adapter)) {
    *attached = 1;
    return STATUS_SUCCESS;
  }
  uint8_t reply = 0;
  const NTSTATUS status =
      Serialized(adapter, kVendorIn, vendor_request::kMonitorStatus, output, 0, &reply, 1, true, 1);
  if (NT_SUCCESS(status)) *attached = reply;
  return status;
}

NTSTATUS MemorySize(AdapterContext& adapter, uint8_t* mebibytes) {
  if (!mebibytes) return STATUS_UNSUCCESSFUL;
  uint8_t reply = 0;
  const NTSTATUS status = Serialized(adapter, kVendorIn, vendor_request::kMemorySize, 0, 0, &reply, 1, true, 1);
  if (NT_SUCCESS(status)) *mebibytes = reply;
  return status;
}

NTSTATUS ReadTimings(AdapterContext& adapter, uint16_t output, uint8_t* records, uint32_t count) {
  const uint32_t limit = adapter.maxControlInSize;
  // The chunk offsets travel as 16-bit indexes, so the table must start every chunk below 64 KiB.
  if (limit == 0 || !records || uint64_t(count) * kTimingRecordBytes > 0x10000) return STATUS_UNSUCCESSFUL;
  const uint32_t perChunk = count * kTimingRecordBytes <= limit ? count : limit / kTimingRecordBytes;
  if (count != 0 && perChunk == 0) return STATUS_UNSUCCESSFUL;  // not even one record fits a request
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (AcquireControl(adapter)) {
    status = STATUS_SUCCESS;
    for (uint32_t done = 0; done < count && NT_SUCCESS(status);) {
      const uint32_t n = std::min(perChunk, count - done);
      const uint32_t offset = done * kTimingRecordBytes;
      const uint32_t bytes = n * kTimingRecordBytes;
      uint32_t moved = 0;
      status = ControlTransfer(adapter, kVendorIn, vendor_request::kReadTimings, output, uint16_t(offset),
                               records + offset, bytes, kControlTimeoutMs, &moved);
      if (NT_SUCCESS(status) && moved < bytes) status = STATUS_UNSUCCESSFUL;
      done += n;
    }
    ReleaseControl(adapter);
  }
  if (!NT_SUCCESS(status)) {
    AddErrorCodeBits(adapter, error_bits::kRequestWrapper);
    return STATUS_UNSUCCESSFUL;
  }
  return status;
}

bool TimingRecordIsEmpty(const uint8_t* record) {
  return record[4] == 0 || usb::ReadLe16(record + 8) == 0 || usb::ReadLe16(record + 16) == 0;
}

uint32_t CountTimingRecords(AdapterContext& adapter, uint16_t output) {
  const uint32_t chunk = adapter.maxControlInSize / kTimingRecordBytes * kTimingRecordBytes;
  if (chunk == 0) return 0;
  kernel::PoolBlock buffer =
      kernel::PoolBlock::Allocate(kernel::PoolType::NonPaged, chunk, kTagTimingProbe, kernel::PoolFlags::Zeroed);
  if (!buffer || !AcquireControl(adapter)) return 0;
  uint8_t* records = buffer.as<uint8_t>();
  uint32_t count = 0;
  for (bool more = true; more && count < kMaxProbedTimingRecords;) {
    // The offset travels in 16 bits; 255 records end well below that.
    uint32_t moved = 0;
    std::memset(records, 0, chunk);
    const NTSTATUS status = ControlTransfer(adapter, kVendorIn, vendor_request::kReadTimings, output,
                                            uint16_t(count * kTimingRecordBytes), records, chunk, kControlTimeoutMs,
                                            &moved);
    if (!NT_SUCCESS(status)) break;
    more = moved == chunk;
    for (uint32_t at = 0; at + kTimingRecordBytes <= moved && count < kMaxProbedTimingRecords;
         at += kTimingRecordBytes) {
      if (TimingRecordIsEmpty(records + at)) {
        more = false;
        break;
      }
      ++count;
    }
  }
  ReleaseControl(adapter);
  return count;
}

NTSTATUS FirmwareInfo(AdapterContext& adapter, uint16_t item, uint32_t* version) {
  if (!version) return STATUS_UNSUCCESSFUL;
  uint8_t reply[4] = {};
  const NTSTATUS status =
      Serialized(adapter, kVendorIn, vendor_request::kFirmwareInfo, 0, item, reply, sizeof reply, true, sizeof reply);
  if (NT_SUCCESS(status)) {
    *version = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
  }
  return status;
}

NTSTATUS DeviceInfo(AdapterContext& adapter, uint8_t* block) {
  if (!block) return STATUS_UNSUCCESSFUL;
  // The length that came back is not looked at: bytes the device does not send stay as the caller
  // zeroed them, and the block's own checks decide whether it is usable.
  return Serialized(adapter, kVendorIn, vendor_request::kDeviceInfo, 0, 0, block, kDeviceInfoBytes, true);
}

NTSTATUS ClientVendorRequest(AdapterContext& adapter, const uint8_t* buffer, uint32_t length) {
  if (!buffer || length < kClientVendorRequestMinBytes) return STATUS_INVALID_PARAMETER;
  const uint8_t request = buffer[0];
  const uint16_t value = GetLe16(buffer + 2);
  const uint16_t index = GetLe16(buffer + 4);
  NTSTATUS status;
  if (request == vendor_request::kCursorShape0) {
    const uint32_t dataLength = length - kClientVendorRequestMinBytes;
    if (dataLength == 0) {
      // No data is still one request: the device takes an empty piece at offset 0.
      status = ControlTransferUnserialized(adapter, kVendorOut, request, value, 0, nullptr, 0, kControlTimeoutMs,
                                           nullptr);
    } else {
      // Pieces of zero bytes would never get through the data.
      if (adapter.maxCursorTxSize == 0) return STATUS_INVALID_PARAMETER;
      status = SendChunked(adapter, request, value, buffer + kClientVendorRequestMinBytes, dataLength,
                           adapter.maxCursorTxSize, false);
    }
  } else {
    status = ControlTransferUnserialized(adapter, kVendorOut, request, value, index, nullptr, 0, kControlTimeoutMs,
                                         nullptr);
  }
  if (NT_SUCCESS(status) || status == STATUS_INVALID_PARAMETER || status == STATUS_DEVICE_POWERED_OFF) return status;
  return STATUS_UNSUCCESSFUL;
}

}  // namespace driver
