// Pool memory with four-character tags. Everything the driver allocates comes from here; the
// verifier accounts for each block by tag, reports what is left at shutdown as a leak, and can
// fail chosen allocations so that every failure path can be driven by a test.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kernel {

enum class PoolType : uint8_t { NonPaged, Paged };

// A pool tag as the four characters read in a dump: PoolTag("PosU").
struct PoolTag {
  uint32_t value = 0;
  constexpr PoolTag() = default;
  constexpr explicit PoolTag(const char (&text)[5])
      : value(uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
              uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24) {}
  friend constexpr bool operator==(PoolTag, PoolTag) = default;
};

enum class PoolFlags : uint8_t { None = 0, Zeroed = 1 };

// Returns null when the pool is exhausted or the verifier injects a failure. Paged pool may not
// be taken at dispatch level (the verifier stops the process).
void* AllocatePool(PoolType type, size_t bytes, PoolTag tag, PoolFlags flags = PoolFlags::None);

// Frees a block; the tag must be the one it was allocated with.
void FreePool(void* block, PoolTag tag);

// A pool block that frees itself: the owner of a temporary buffer.
class PoolBlock {
 public:
  PoolBlock() = default;
  PoolBlock(void* block, PoolTag tag) : block_(block), tag_(tag) {}
  ~PoolBlock() { Reset(); }
  PoolBlock(PoolBlock&& other) noexcept : block_(std::exchange(other.block_, nullptr)), tag_(other.tag_) {}
  PoolBlock& operator=(PoolBlock&& other) noexcept {
    if (this != &other) {
      Reset();
      block_ = std::exchange(other.block_, nullptr);
      tag_ = other.tag_;
    }
    return *this;
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;

  static PoolBlock Allocate(PoolType type, size_t bytes, PoolTag tag, PoolFlags flags = PoolFlags::None) {
    return PoolBlock(AllocatePool(type, bytes, tag, flags), tag);
  }
  void* get() const { return block_; }
  template <typename T>
  T* as() const { return static_cast<T*>(block_); }
  explicit operator bool() const { return block_ != nullptr; }
  // Gives up ownership; the caller frees the block with FreePool.
  void* Release() { return std::exchange(block_, nullptr); }
  void Reset() {
    if (block_) FreePool(std::exchange(block_, nullptr), tag_);
  }

 private:
  void* block_ = nullptr;
  PoolTag tag_;
};

}  // namespace kernel
