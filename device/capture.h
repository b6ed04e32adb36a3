// A capture of USB traffic in the pcap format of Linux USB monitoring (link type 220, the 64-byte
// memory-mapped usbmon header per packet), so that Wireshark and tshark open it. Each request is
// written as a submission record and, once answered, a completion record with the same id.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/lock.h"

namespace device {

enum class UsbTransferType : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

// Completion status values as Linux reports them (negative errno).
namespace usbmon_status {
inline constexpr int32_t kInProgress = -115;  // every submission
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kStall = -32;        // EPIPE
inline constexpr int32_t kProtocolError = -71;
inline constexpr int32_t kNoDevice = -19;
inline constexpr int32_t kUnlinked = -2;     // ENOENT: the host cancelled the request
inline constexpr int32_t kShutdown = -108;   // ESHUTDOWN: the device left while it was open
}  // namespace usbmon_status

struct UsbPacket {
  uint64_t id = 0;
  bool completion = false;            // 'C' when set, 'S' otherwise
  UsbTransferType transferType = UsbTransferType::Control;
  uint8_t endpoint = 0;               // with direction bit 0x80 for IN
  uint8_t deviceAddress = 1;
  uint16_t busNumber = 1;
  std::optional<std::array<uint8_t, 8>> setup;  // control submissions only
  uint64_t timestamp = 0;             // kernel interrupt time, 100 ns units
  int32_t status = 0;
  uint32_t length = 0;                // requested (submission) or actual (completion) length
  std::span<const uint8_t> data;      // bytes that travel with this record
  int32_t interval = 0;
};

class UsbCapture {
 public:
  static constexpr uint32_t kLinkType = 220;

  // Creates the file and writes the pcap header; null (with a message) when it cannot.
  static std::unique_ptr<UsbCapture> Open(const std::string& path, uint32_t maxData,
                                          std::string* error);
  ~UsbCapture();
  UsbCapture(const UsbCapture&) = delete;
  UsbCapture& operator=(const UsbCapture&) = delete;

  void Record(const UsbPacket& packet);
  void Flush();
  uint64_t Records() const;

 private:
  UsbCapture(std::FILE* file, uint32_t maxData) : file_(file), maxData_(maxData) {}

  mutable Mutex mutex_;
  std::FILE* file_ GUARDED_BY(mutex_);
  const uint32_t maxData_;
  uint64_t records_ GUARDED_BY(mutex_) = 0;
};

// The 64-byte usbmon header of one packet (exposed for tests of the layout).
std::array<uint8_t, 64> EncodeUsbmonHeader(const UsbPacket& packet, uint32_t capturedLength);

}  // namespace device
