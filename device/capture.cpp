// pcap writer for Linux usbmon (memory-mapped header) captures.
#include "device/capture.h"

#include <algorithm>
#include <vector>

#include "device/wire.h"

namespace device {

// Layout: id at 0, the 'S' or 'C' type at 8, transfer type at 9, endpoint at 10, address at 11,
// bus at 12, setup and data flags at 14 and 15, seconds at 16, microseconds at 24, status at 28,
// length at 32, captured length at 36, setup at 40, interval at 48.
std::array<uint8_t, 64> EncodeUsbmonHeader(const UsbPacket& p, uint32_t capturedLength) {
  std::array<uint8_t, 64> h{};
  const bool in = (p.endpoint & 0x80) != 0;
  wire::PutU64(h, 0, p.id);
  h[8] = p.completion ? 'C' : 'S';
  h[9] = static_cast<uint8_t>(p.transferType);
  h[10] = p.endpoint;
  h[11] = p.deviceAddress;
  wire::PutU16(h, 12, p.busNumber);
  // Flags are 0 when the item is present, else a character saying why it is absent.
  h[14] = p.setup ? 0 : '-';
  if (capturedLength > 0) {
    h[15] = 0;
  } else {
    // With no data captured, the flag marks the direction: '<' for IN and '>' for OUT.
    h[15] = in ? '<' : '>';
  }
  // Timestamps count in 100 ns units. For example, 12,345,678 units is 1,234,567 µs, which is 1
  // second and 234,567 µs.
  const uint64_t micros = p.timestamp / 10;
  wire::PutU64(h, 16, micros / 1'000'000);
  wire::PutU32(h, 24, static_cast<uint32_t>(micros % 1'000'000));
  wire::PutU32(h, 28, static_cast<uint32_t>(p.status));
  wire::PutU32(h, 32, p.length);
  wire::PutU32(h, 36, capturedLength);
  if (p.setup) std::copy(p.setup->begin(), p.setup->end(), h.begin() + 40);
  wire::PutU32(h, 48, static_cast<uint32_t>(p.interval));
  wire::PutU32(h, 52, 0);                  // start frame
  wire::PutU32(h, 56, in ? 0x200u : 0u);   // transfer flags: direction in
  wire::PutU32(h, 60, 0);                  // isochronous descriptors
  return h;
}

std::unique_ptr<UsbCapture> UsbCapture::Open(const std::string& path, uint32_t maxData,
                                             std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error) *error = "cannot create capture file " + path;
    return nullptr;
  }
  std::array<uint8_t, 24> header{};
  // The version is 2.4. Bytes 8 to 15, the time zone and accuracy fields, stay zero.
  wire::PutU32(header, 0, 0xA1B2C3D4);  // microsecond timestamps
  wire::PutU16(header, 4, 2);
  wire::PutU16(header, 6, 4);
  // Each record includes its 64-byte usbmon header, so the snapshot limit adds it to the data
  // limit.
  wire::PutU32(header, 16, 64 + maxData);  // snapshot length
  wire::PutU32(header, 20, kLinkType);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
    std::fclose(file);
    if (error) *error = "cannot write capture file " + path;
    return nullptr;
  }
  // The constructor is private, so Open is the only way to get a capture with a valid header
  // written. The new object owns the file and closes it on destruction.
  return std::unique_ptr<UsbCapture>(new UsbCapture(file, maxData));
}

UsbCapture::~UsbCapture() {
  MutexGuard guard(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void UsbCapture::Record(const UsbPacket& packet) {
  const uint32_t captured =
      static_cast<uint32_t>(std::min<size_t>(packet.data.size(), maxData_));
  const auto header = EncodeUsbmonHeader(packet, captured);
  std::array<uint8_t, 16> record{};
  const uint64_t micros = packet.timestamp / 10;
  wire::PutU32(record, 0, static_cast<uint32_t>(micros / 1'000'000));
  wire::PutU32(record, 4, static_cast<uint32_t>(micros % 1'000'000));
  wire::PutU32(record, 8, 64 + captured);
  wire::PutU32(record, 12, 64 + static_cast<uint32_t>(packet.data.size()));
  // The encoding happens outside the lock. The three writes happen inside it, so records from
  // different threads never interleave.
  MutexGuard guard(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(record.data(), 1, record.size(), file_);
  std::fwrite(header.data(), 1, header.size(), file_);
  if (captured > 0) std::fwrite(packet.data.data(), 1, captured, file_);
  ++records_;
}

void UsbCapture::Flush() {
  MutexGuard guard(mutex_);
  if (file_ != nullptr) std::fflush(file_);
}

uint64_t UsbCapture::Records() const {
  MutexGuard guard(mutex_);
  return records_;
}

}  // namespace device
