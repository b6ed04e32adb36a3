// A started adapter with both heads created, for driver tests: head 0 reports an output, head 1
// does not, the settings hold their start-up defaults. Heads get a mode and buffers on request.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>

#include "driver/adapter.h"

namespace driver {

// Rectangles print as (left, top, right, bottom) in test failure messages.
inline std::ostream& operator<<(std::ostream& out, const DirtyRect& r) {
  return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

}  // namespace driver

namespace driver::test {

class TestAdapter {
 public:
  TestAdapter();
  ~TestAdapter();
  TestAdapter(const TestAdapter&) = delete;
  TestAdapter& operator=(const TestAdapter&) = delete;

  AdapterContext& adapter() { return *adapter_; }
  HeadContext& head(int index) { return adapter_->heads[index]; }

  // Gives the head a mode of width x height at 32 bits per pixel, a frame buffer of the same size
  // (the caller's memory, or none) and that mode as its largest.
  static void SetMode(HeadContext& head, uint32_t width, uint32_t height, uint8_t* frameBuffer = nullptr);
  // SetMode, then the output buffers for it; fails the test when they cannot be allocated.
  static void SetModeWithBuffers(HeadContext& head, uint32_t width, uint32_t height);

 private:
  std::unique_ptr<AdapterContext> adapter_;
};

// GoogleTest fixture over one TestAdapter.
class AdapterTest : public ::testing::Test {
 protected:
  TestAdapter testAdapter;
  AdapterContext& adapter = testAdapter.adapter();
  HeadContext& head0 = testAdapter.head(0);
  HeadContext& head1 = testAdapter.head(1);
};

}  // namespace driver::test
