// The vendor request numbers the virtual adapter answers: on its control pipe, and for the cursor
// also in packets on endpoint 0x04 of the second kind. Private to the adapter's sources.
#pragma once
#include <cstdint>

namespace device::vendor_request {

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

}  // namespace device::vendor_request
