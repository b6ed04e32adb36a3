// The adapter's own memory, addressed by 32-bit byte addresses as the host names them. Pages are
// allocated on first write, so a 255 MiB device costs only what the host actually fills.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace device {

class DeviceMemory {
 public:
  explicit DeviceMemory(uint64_t size) : size_(size) {}

  uint64_t Size() const { return size_; }
  // Whether [address, address + length) lies inside the memory.
  bool Contains(uint64_t address, uint64_t length) const {
    return address <= size_ && length <= size_ - address;
  }
  // Both refuse (return false, touch nothing) a range that leaves the memory.
  bool Write(uint64_t address, std::span<const uint8_t> bytes);
  bool Read(uint64_t address, std::span<uint8_t> out) const;
  std::vector<uint8_t> Read(uint64_t address, size_t length) const;

  // Power has gone: from now on every byte not written again reads as kLostPattern (by address),
  // not as zero, so that a host that counts on its old surfaces shows visibly wrong pictures.
  void LoseContents();
  static constexpr std::array<uint8_t, 4> kLostPattern = {0xDE, 0xAD, 0xBE, 0xEF};
  static uint8_t LostByte(uint64_t address) { return kLostPattern[address % kLostPattern.size()]; }

 private:
  static constexpr uint64_t kPageSize = 64 * 1024;
  static_assert(kPageSize % kLostPattern.size() == 0, "pages start at the pattern's first byte");

  // What a byte holds before it is first written: zero from the factory, the pattern after a loss.
  void FillUnwritten(uint64_t address, std::span<uint8_t> out) const;

  uint64_t size_;
  bool lost_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};

}  // namespace device
