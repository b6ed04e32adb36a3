// A monitor's EDID, any bytes at all, against the driver's EDID parser and audio test, on a head
// with a device mode list: no read outside the EDID, and the list, the recorded timings and the
// name stay what every reader of them relies on.
//
// Input: four control bytes, then the EDID (longer inputs than kLargestEdid are passed over).
//   byte 0: driver model, 0, 2 or 3 (value % 3 picks one)
//   byte 1: panel rotation (low two bits)
//   byte 2: chip version 0, 1 or 2 (value % 3; 2 is a chip whose PLL the driver does not know)
//   byte 3: bit 0 set: a USB 3 device; bits 1-2: the device's timing records, up to 3840x2160,
//           up to 1920x1200, a single 2560x1440 record, or a single 640x480 one
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "device/timing.h"
#include "driver/adapter.h"
#include "driver/client/edid_parser.h"
#include "driver/client/mode_list.h"
#include "driver/pipeline/head.h"
#include "kernel/machine.h"
#include "kernel/pool.h"
#include "kernel/sync.h"

namespace {

constexpr size_t kControlBytes = 4;
// A device returns at most four blocks; a little more lets the parser meet lengths that are not
// a whole number of blocks and extension counts beyond what arrived.
constexpr size_t kLargestEdid = 1024;
constexpr uint32_t kDriverModels[] = {0, driver::kDriverModelRedirect, driver::kDriverModelSharedSurface};

[[noreturn]] void Fail(const char* what, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "edid_parse: %s\ninput of %zu bytes:", what, size);
  for (size_t i = 0; i < size; ++i) std::fprintf(stderr, "%s%02X", i % 32 == 0 ? "\n  " : " ", data[i]);
  std::fprintf(stderr, "\n");
  __builtin_trap();
}

std::vector<device::VideoTiming> DeviceTimings(uint8_t choice) {
  switch (choice & 3) {
    case 0: return device::StandardTimingTable(3840, 2160);
    case 1: return device::StandardTimingTable(1920, 1200);
    case 2: return {device::modes::M2560x1440at60()};
    default: return {device::modes::M640x480at60()};
  }
}

// The device records and the limits over them, as the start leaves a head.
bool GiveHeadDeviceRecords(driver::HeadContext& head, const std::vector<device::VideoTiming>& timings) {
  head.outputInfo = uint32_t(timings.size());
  head.timingTable = static_cast<uint8_t*>(kernel::AllocatePool(
      kernel::PoolType::NonPaged, timings.size() * device::kTimingRecordSize, driver::kTagTimingTable));
  if (head.timingTable == nullptr) return false;
  uint32_t width = 0;
  uint32_t height = 0;
  for (size_t i = 0; i < timings.size(); ++i) {
    const device::TimingRecordBytes record = device::EncodeTimingRecord(device::MakeTimingRecord(timings[i]));
    std::memcpy(head.timingTable + i * device::kTimingRecordSize, record.data(), record.size());
    width = std::max<uint32_t>(width, timings[i].hActive);
    height = std::max<uint32_t>(height, timings[i].vActive);
  }
  const uint8_t rotation = head.adapter->panelRotation;
  if (rotation == 1 || rotation == 3) std::swap(width, height);
  if (head.adapter->usbVersion < 0x0300 && width > 2048) {
    width = 2048;
    height = 1200;
  }
  head.maxWidth = width;
  head.maxHeight = height;
  return true;
}

bool BlockSumsToZero(const uint8_t* block) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 128; ++i) sum = uint8_t(sum + block[i]);
  return sum == 0;
}

// What a parse left in the head, for comparing two parses.
struct Findings {
  std::vector<driver::ModeRecord> modes;
  std::vector<driver::EdidTiming> timings;
  char name[16] = {};
  uint32_t limits[3] = {};
};

Findings Snapshot(driver::HeadContext& head) REQUIRES(head.edidMutex) {
  Findings f;
  f.modes.assign(head.modeTable, head.modeTable + head.modeCount);
  for (const driver::EdidTiming& t : head.edidTimings) {
    if (t.used) f.timings.push_back(t);
  }
  std::memcpy(f.name, head.monitorName, sizeof f.name);
  f.limits[0] = head.monitorMaxWidth;
  f.limits[1] = head.monitorMaxHeight;
  f.limits[2] = head.monitorMaxPixels;
  return f;
}

bool SameFindings(const Findings& a, const Findings& b) {
  if (a.modes != b.modes || a.timings.size() != b.timings.size()) return false;
  for (size_t i = 0; i < a.timings.size(); ++i) {
    const driver::EdidTiming& x = a.timings[i];
    const driver::EdidTiming& y = b.timings[i];
    if (x.width != y.width || x.height != y.height || x.refresh != y.refresh ||
        std::memcmp(x.record, y.record, sizeof x.record) != 0) {
      return false;
    }
  }
  return std::memcmp(a.name, b.name, sizeof a.name) == 0 && std::memcmp(a.limits, b.limits, sizeof a.limits) == 0;
}

// What every reader of the head may rely on after a parse; null when it holds, else the breach.
const char* BrokenInvariant(driver::HeadContext& head) REQUIRES(head.edidMutex) {
  if (head.modeCount > head.modeCapacity) return "more modes than the list has room for";
  const bool rotated = head.adapter->panelRotation == 1 || head.adapter->panelRotation == 3;
  for (uint32_t i = 0; i < driver::kEdidTimingSlots; ++i) {
    const driver::EdidTiming& t = head.edidTimings[i];
    if (!t.used) continue;
    // The record is the one the device will be programmed with for this size and rate.
    const uint32_t clockKhz = uint32_t(t.record[0]) | uint32_t(t.record[1]) << 8 | uint32_t(t.record[2]) << 16 |
                              uint32_t(t.record[3]) << 24;
    if (clockKhz < 25000 || clockKhz > 400000) return "a recorded timing with a clock the PLL cannot make";
    if (t.width == 0 || t.height == 0) return "a recorded timing without a size";
    for (uint32_t j = 0; j < i; ++j) {
      const driver::EdidTiming& u = head.edidTimings[j];
      if (u.used && u.width == t.width && u.height == t.height && u.refresh == t.refresh) {
        return "the same timing recorded twice";
      }
    }
  }
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    const driver::ModeRecord& m = head.modeTable[i];
    if (m.bitsPerPixel != 32) return "a mode that is not 32 bits per pixel";
    if (i > 0) {
      const driver::ModeRecord& p = head.modeTable[i - 1];
      if (std::tie(p.width, p.height, p.refresh) > std::tie(m.width, m.height, m.refresh)) return "the list is not sorted";
    }
    for (uint32_t j = 0; j < i; ++j) {
      const driver::ModeRecord& o = head.modeTable[j];
      if (o.width == m.width && o.height == m.height && o.refresh == m.refresh) return "two modes of one size and rate";
    }
    if (m.supported && m.enabled && m.timingIndex == driver::kAddedFromEdid) {
      // A mode the EDID added is only ever programmed from its recorded timing (which may be
      // kept in the monitor's orientation on a rotated panel).
      bool found = false;
      for (const driver::EdidTiming& t : head.edidTimings) {
        const bool same = t.width == m.width && t.height == m.height;
        const bool turned = rotated && t.width == m.height && t.height == m.width;
        found = found || (t.used && t.refresh == m.refresh && (same || turned));
      }
      if (!found) return "a mode added from the EDID without its recorded timing";
    }
  }
  if (std::memchr(head.monitorName, 0, sizeof head.monitorName) == nullptr) return "the name is not terminated";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kernel::machine::Boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes || size - kControlBytes > kLargestEdid) return 0;
  const uint8_t* edid = data + kControlBytes;
  const size_t length = size - kControlBytes;
  const uint64_t blocksBefore = kernel::verifier::OutstandingBlocks();

  auto adapter = std::make_unique<driver::AdapterContext>();
  adapter->driverModel = kDriverModels[data[0] % 3];
  adapter->panelRotation = data[1] & 3;
  adapter->chipVer = data[2] % 3;
  adapter->usbVersion = (data[3] & 1) != 0 ? 0x0300 : 0x0210;
  driver::HeadContext& head = adapter->heads[0];
  if (driver::CreateHead(*adapter, head, 0, 10, 512) != STATUS_SUCCESS) Fail("head creation failed", data, size);
  head.present = 1;
  if (!GiveHeadDeviceRecords(head, DeviceTimings(data[3] >> 1))) Fail("no pool for the device records", data, size);

  {
    kernel::MutexGuard guard(head.edidMutex);
    if (driver::BuildModeList(head) != STATUS_SUCCESS) Fail("the mode list could not be built", data, size);
    // The parser gets a buffer of exactly the EDID's length, so that any read past it is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
    std::memcpy(buffer.get(), edid, length);
    const bool checksumValid = length >= 128 && BlockSumsToZero(buffer.get());
    driver::ParseEdid(head, buffer.get(), uint32_t(length));
    if (const char* broken = BrokenInvariant(head)) Fail(broken, data, size);
    if (checksumValid && !BlockSumsToZero(buffer.get())) Fail("the parse broke the base block's checksum", data, size);

    // Parsing what the first parse left behind finds the same again: nothing of one parse leaks
    // into the next.
    const Findings first = Snapshot(head);
    driver::ParseEdid(head, buffer.get(), uint32_t(length));
    if (!SameFindings(first, Snapshot(head))) Fail("a second parse of the same EDID found something else", data, size);
  }
  // The audio test reads the bytes as the monitor sent them; the input ends exactly where they do.
  (void)driver::HasAudioSupport(edid, uint32_t(length));

  if (driver::DestroyHead(head) != STATUS_SUCCESS) Fail("the head could not be destroyed", data, size);
  if (kernel::verifier::OutstandingBlocks() != blocksBefore) Fail("pool blocks left behind", data, size);
  return 0;
}
