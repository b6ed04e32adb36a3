// Counted strings that the kernel layer hands to a driver (symbolic link names, file names): the
// text lives in pool, so a string the driver forgets to free shows up in the leak report.
#pragma once
#include <cstddef>
#include <string_view>
#include <utility>

#include "kernel/pool.h"
#include "kernel/status.h"

namespace kernel {

inline constexpr PoolTag kStringTag{"Ustr"};

// An owned, pool-backed, zero-terminated string. Move-only; frees itself, or earlier by Free.
class PoolString {
 public:
  PoolString() = default;
  ~PoolString() { Free(); }
  PoolString(PoolString&& other) noexcept
      : text_(std::exchange(other.text_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  PoolString& operator=(PoolString&& other) noexcept {
    if (this != &other) {
      Free();
      text_ = std::exchange(other.text_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  PoolString(const PoolString&) = delete;
  PoolString& operator=(const PoolString&) = delete;

  // Copies `text` into non-paged pool; STATUS_INSUFFICIENT_RESOURCES when the pool refuses (the
  // target is then left empty).
  static NTSTATUS Create(std::string_view text, PoolString* out);

  std::string_view view() const { return text_ ? std::string_view(text_, length_) : std::string_view(); }
  const char* c_str() const { return text_ ? text_ : ""; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

  // Returns the text to pool and leaves the string empty; harmless on an empty string.
  void Free();

 private:
  char* text_ = nullptr;
  size_t length_ = 0;
};

}  // namespace kernel
