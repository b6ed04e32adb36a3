// Helpers for the virtual adapter's tests: the host's side of control requests and bulk commands,
// written out byte by byte here so that a misreading of the wire in device/ cannot hide in both.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"

namespace device::test {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline std::array<uint8_t, 8> SetupBytes(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                    uint16_t length) {
  return {type,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

// A vendor IN request; `out` receives the bytes that came back.
inline TransferResult VendorIn(VirtualAdapter& adapter, uint8_t request, uint16_t value,
                               uint16_t index, uint16_t length, std::vector<uint8_t>* out = nullptr) {
  std::vector<uint8_t> buffer(length, 0xCC);
  const auto setup = SetupBytes(0xC0, request, value, index, length);
  const TransferResult result = adapter.ControlTransfer(setup, buffer);
  if (out) {
    buffer.resize(result.status == TransferStatus::Ok ? result.transferred : 0);
    *out = buffer;
  }
  return result;
}

inline TransferResult VendorOut(VirtualAdapter& adapter, uint8_t request, uint16_t value,
                                uint16_t index, std::vector<uint8_t> data = {}) {
  const auto setup = SetupBytes(0x40, request, value, index, static_cast<uint16_t>(data.size()));
  return adapter.ControlTransfer(setup, data);
}

inline std::unique_ptr<VirtualAdapter> Make(const AdapterProfile& profile) {
  std::string error;
  auto adapter = VirtualAdapter::Create(profile, &error);
  EXPECT_NE(adapter, nullptr) << error;
  return adapter;
}

// An operation-0 command: 32-byte header, then (with a sequence number) a 48-byte frame
// descriptor of command 3, then the payload.
inline std::vector<uint8_t> MemoryWrite(uint32_t address, std::vector<uint8_t> payload,
                                        std::optional<uint32_t> sequence = std::nullopt) {
  std::vector<uint8_t> body;
  if (sequence) {
    body.assign(48, 0);
    Put32(body, 0, 3);
    Put32(body, 4, static_cast<uint32_t>(payload.size()));
    Put32(body, 8, *sequence);
    Put32(body, 12, 11);
  }
  body.insert(body.end(), payload.begin(), payload.end());
  std::vector<uint8_t> command(32, 0);
  Put32(command, 0, 0);
  Put32(command, 4, static_cast<uint32_t>(body.size()));
  Put32(command, 8, address);
  Put32(command, 12, static_cast<uint32_t>(body.size()));
  command.insert(command.end(), body.begin(), body.end());
  return command;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Reads one status report; nullopt when none is pending.
inline std::optional<std::vector<uint8_t>> ReadReport(VirtualAdapter& adapter) {
  std::vector<uint8_t> buffer(64);
  const TransferResult result = adapter.InterruptIn(0x83, buffer);
  if (result.status != TransferStatus::Ok) return std::nullopt;
  buffer.resize(result.transferred);
  return buffer;
}

}  // namespace device::test
