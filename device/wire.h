// Little-endian field access for the adapter's wire formats. Every field the device reads from or
// writes to the host goes through these helpers; no struct layout is trusted to match the wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace device::wire {

inline uint8_t GetU8(std::span<const uint8_t> bytes, size_t offset) { return bytes[offset]; }

inline uint16_t GetU16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline uint32_t GetU32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

inline uint64_t GetU64(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint64_t>(GetU32(bytes, offset)) |
         (static_cast<uint64_t>(GetU32(bytes, offset + 4)) << 32);
}

inline void PutU8(std::span<uint8_t> bytes, size_t offset, uint8_t value) { bytes[offset] = value; }

inline void PutU16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutU64(std::span<uint8_t> bytes, size_t offset, uint64_t value) {
  PutU32(bytes, offset, static_cast<uint32_t>(value));
  PutU32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

inline void PutBytes(std::span<uint8_t> bytes, size_t offset, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) bytes[offset + i] = static_cast<uint8_t>(text[i]);
}

}  // namespace device::wire
