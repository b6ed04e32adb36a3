// The monitor-data reply of the layer beneath a second-kind device, any bytes at all, against the
// driver's reading of it: the reply's head is checked, both sections must lie inside the bytes
// that came, and the mode section becomes the head's list. No read outside the reply, and the list
// is what every reader of it relies on: sorted, 32-bit, no size and rate twice, within its room,
// with the head's limits over it.
//
// Input: the reply itself, as the layer beneath returned it (its first 16 bytes are the head).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>

#include "driver/adapter.h"
#include "driver/client/mode_list.h"
#include "driver/link/lower_requests.h"
#include "driver/pipeline/head.h"
#include "kernel/machine.h"
#include "kernel/sync.h"

namespace {

[[noreturn]] void Fail(const char* what, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "monitor_data: %s\ninput of %zu bytes:", what, size);
  for (size_t i = 0; i < size; ++i) std::fprintf(stderr, "%s%02X", i % 32 == 0 ? "\n  " : " ", data[i]);
  std::fprintf(stderr, "\n");
  __builtin_trap();
}

const char* BrokenList(driver::HeadContext& head) REQUIRES(head.edidMutex) {
  if (head.modeCount > head.modeCapacity) return "more modes than the list has room for";
  uint32_t widest = 0;
  uint32_t tallest = 0;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    const driver::ModeRecord& m = head.modeTable[i];
    if (m.bitsPerPixel != 32) return "a mode that is not 32 bits per pixel";
    if (m.width == 0 || m.height == 0 || m.refresh == 0) return "a mode without a size or rate";
    if (i > 0) {
      const driver::ModeRecord& p = head.modeTable[i - 1];
      if (std::tie(p.width, p.height, p.refresh) > std::tie(m.width, m.height, m.refresh)) return "the list is not sorted";
      if (std::tie(p.width, p.height, p.refresh) == std::tie(m.width, m.height, m.refresh)) return "a mode listed twice";
    }
    widest = std::max<uint32_t>(widest, m.width);
    tallest = std::max<uint32_t>(tallest, m.height);
  }
  if (head.modeCount != 0 && (head.maxWidth != widest || head.maxHeight != tallest)) {
    return "the head's limits are not the list's";
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kernel::machine::Boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > driver::kMaxMonitorDataBytes + 64) return 0;
  const uint64_t blocksBefore = kernel::verifier::OutstandingBlocks();
  // The reply in a buffer of exactly its length, so that any read past it is caught.
  std::unique_ptr<uint8_t[]> reply(new uint8_t[size]);
  if (size != 0) std::memcpy(reply.get(), data, size);
  const std::span<const uint8_t> bytes(reply.get(), size);

  driver::MonitorDataLayout layout;
  if (driver::ParseMonitorDataHeader(bytes.first(std::min<size_t>(size, driver::kMonitorDataHeaderBytes)), &layout) !=
      STATUS_SUCCESS) {
    return 0;
  }
  if (layout.fullSize > driver::kMaxMonitorDataBytes) Fail("a full size above the bound was accepted", data, size);
  if (layout.edidLength > driver::kMaxLowerEdidBytes) Fail("an EDID above the bound was accepted", data, size);
  if (!driver::SectionsWithin(layout, uint32_t(size))) return 0;
  // An empty section reads nothing, wherever it says it lies.
  const auto outside = [size](uint32_t offset, uint32_t length) {
    return length != 0 && uint64_t{offset} + length > size;
  };
  if (outside(layout.modeOffset, layout.modeLength) || outside(layout.edidOffset, layout.edidLength)) {
    Fail("a section outside the reply was accepted", data, size);
  }

  auto adapter = std::make_unique<driver::AdapterContext>();
  adapter->secondOutPipePresent = 1;
  adapter->usbVersion = 0x0300;
  driver::HeadContext& head = adapter->heads[0];
  if (driver::CreateHead(*adapter, head, 0, 5, 512) != STATUS_SUCCESS) Fail("head creation failed", data, size);
  head.present = 1;
  {
    kernel::MutexGuard guard(head.edidMutex);
    const NTSTATUS status = driver::BuildListedModeList(head, bytes.subspan(layout.modeOffset, layout.modeLength));
    if (status != STATUS_SUCCESS) Fail("the listed modes could not be taken", data, size);
    if (const char* broken = BrokenList(head)) Fail(broken, data, size);
  }
  (void)driver::DestroyHead(head);
  adapter.reset();
  if (kernel::verifier::OutstandingBlocks() != blocksBefore) Fail("pool blocks left behind", data, size);
  return 0;
}
