// A head's mode list: built from the common desktop sizes and the device's timing records, then
// marked and extended by what the monitor declares; and the timing records made from the
// monitor's own timings.
#include "driver/client/mode_list.h"

#include <algorithm>
#include <cstring>

#include "driver/link/error_code.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/output_buffers.h"
#include "kernel/pool.h"
#include "usb/wire.h"

namespace driver {
namespace {

// Width and height of a built-in entry, 16 bits each like the ModeRecord fields they are copied
// into.
struct Size {
  uint16_t width;
  uint16_t height;
};

// Common desktop sizes the list always offers, whether or not the device has a record for them.
constexpr Size kBuiltInSizes[kBuiltInModeCount] = {
    {320, 240},   {400, 300},   {512, 384},   {640, 350},   {640, 400},   {640, 480},   {720, 400},
    {720, 480},   {720, 576},   {800, 480},   {800, 600},   {840, 480},   {852, 480},   {960, 600},
    {1024, 576},  {1024, 600},  {1024, 768},  {1088, 612},  {1152, 864},  {1176, 664},  {1280, 600},
    {1280, 720},  {1280, 768},  {1280, 800},  {1280, 960},  {1280, 1024}, {1360, 768},  {1360, 1024},
    {1366, 768},  {1400, 1050}, {1440, 900},  {1600, 900},  {1600, 1000}, {1600, 1024}, {1600, 1200},
    {1680, 1050}, {1768, 992},  {1792, 1344}, {1800, 1440}, {1856, 1392}, {1920, 1080}, {1920, 1200},
    {1920, 1440}, {2048, 1152}, {2048, 1536}, {2560, 1600},
};

// Every mode the list makes carries 32 bits per pixel; ComputeListLimits and FinishModeList count
// 4 bytes per pixel to match.
constexpr uint16_t kBitsPerPixel = 32;
// Below USB 3 the link cannot carry more than a 2048-wide picture at a usable rate.
constexpr uint16_t kUsb3Release = 0x0300;
// BuildModeList leaves out a record wider than this, while ReadTimingTable replaces the largest
// size with 2048 x 1200 instead of dropping it.
constexpr uint32_t kUsb2WidthLimit = 2048;
constexpr uint32_t kUsb2CappedWidth = 2048;
constexpr uint32_t kUsb2CappedHeight = 1200;
// Without an EDID the monitor is assumed to take what a common 1920 x 1200 monitor takes.
constexpr uint32_t kDefaultMonitorWidth = 1920;
constexpr uint32_t kDefaultMonitorHeight = 1200;
// ApplyMonitorLimits compares the list's byte limit with this: below it the pixel cap is the
// list's own bytes / 4, at or above it the cap is these 1920 x 1080 pixels.
constexpr uint64_t kDefaultMonitorBytesLimit = 8294400;  // 1920 x 1080 x 4
constexpr uint32_t kDefaultMonitorPixels = 2073600;      // 1920 x 1080

// Fields of a 32-byte timing record.
constexpr uint32_t kRecordClock = 0;
constexpr uint32_t kRecordRefresh = 4;
constexpr uint32_t kRecordHTotal = 6;
constexpr uint32_t kRecordHActive = 8;
constexpr uint32_t kRecordHSyncStart = 10;
constexpr uint32_t kRecordHSyncWidth = 12;
constexpr uint32_t kRecordVTotal = 14;
constexpr uint32_t kRecordVActive = 16;
constexpr uint32_t kRecordVSyncStart = 18;
constexpr uint32_t kRecordVSyncWidth = 20;
constexpr uint32_t kRecordPllFraction = 22;
constexpr uint32_t kRecordPllDenominator = 24;
constexpr uint32_t kRecordPllInteger = 26;
constexpr uint32_t kRecordPllPostDivider = 27;
constexpr uint32_t kRecordSyncFlagA = 28;
constexpr uint32_t kRecordSyncFlagB = 29;
// Byte 30 is not written by RecordTiming and stays zero from the cleared slot.
constexpr uint32_t kRecordWidthQuirk = 31;

// Readers of the same layout RecordTiming writes; the refresh is a single byte, the sizes
// little-endian 16-bit values.
uint32_t RecordRefresh(const uint8_t* record) { return record[kRecordRefresh]; }
uint32_t RecordWidth(const uint8_t* record) { return usb::ReadLe16(record + kRecordHActive); }
uint32_t RecordHeight(const uint8_t* record) { return usb::ReadLe16(record + kRecordVActive); }

// Only rotation values 1 and 3 swap width and height between device records and the list; every
// other value leaves them as they are.
bool RotatedPanel(const HeadContext& head) {
  return head.adapter != nullptr && (head.adapter->panelRotation == 1 || head.adapter->panelRotation == 3);
}

// Step one of the set-up: the table and the largest record. A failed read leaves an all-zero
// table and no size, and still counts as success.
NTSTATUS ReadTimingTable(HeadContext& head) {
  // The caller has already checked the adapter; SetUpTimingTable returns before calling here when
  // it is missing.
  AdapterContext& adapter = *head.adapter;
  // The record count is asked of the device only while it is still zero; a device reporting no
  // records fails the whole set-up.
  if (head.outputInfo == 0) head.outputInfo = CountTimingRecords(adapter, head.headIndex);
  if (head.outputInfo == 0) return STATUS_INVALID_PARAMETER;
  // A table from an earlier set-up is freed before its replacement is allocated.
  if (head.timingTable != nullptr) kernel::FreePool(head.timingTable, kTagTimingTable);
  const uint32_t bytes = head.outputInfo * kTimingRecordBytes;
  head.timingTable = static_cast<uint8_t*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, bytes, kTagTimingTable, kernel::PoolFlags::Zeroed));
  if (head.timingTable == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Cleared before the read, so a failed read leaves no size behind.
  head.maxWidth = 0;
  head.maxHeight = 0;
  if (!NT_SUCCESS(ReadTimings(adapter, head.headIndex, head.timingTable, head.outputInfo))) {
    // A read that failed part-way leaves some records behind; none of them may become a mode.
    std::memset(head.timingTable, 0, bytes);
    return STATUS_SUCCESS;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  // Width and height are maxima taken separately and may come from different records: 2560 x 1080
  // and 1920 x 1200 give 2560 x 1200.
  for (uint32_t i = 0; i < head.outputInfo; ++i) {
    const uint8_t* record = head.timingTable + i * kTimingRecordBytes;
    width = std::max(width, RecordWidth(record));
    height = std::max(height, RecordHeight(record));
  }
  if (RotatedPanel(head)) std::swap(width, height);
  // The cap is applied after the rotation swap, so it tests the list-orientation width; a USB 2
  // device whose widest record is 2560 x 1440 reports 2048 x 1200.
  if (adapter.usbVersion < kUsb3Release && width > kUsb2WidthLimit) {
    width = kUsb2CappedWidth;
    height = kUsb2CappedHeight;
  }
  head.maxWidth = width;
  head.maxHeight = height;
  return STATUS_SUCCESS;
}

// Ascending by width, then height, then refresh, so the largest sizes end the list.
bool Precedes(const ModeRecord& a, const ModeRecord& b) {
  if (a.width != b.width) return a.width < b.width;
  if (a.height != b.height) return a.height < b.height;
  return a.refresh < b.refresh;
}

// The limits over the usable entries, which the monitor limits start from.
void ComputeListLimits(HeadContext& head) REQUIRES(head.edidMutex) {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    const ModeRecord& mode = head.modeTable[i];
    if (!IsUsable(head, mode)) continue;
    width = std::max<uint32_t>(width, mode.width);
    height = std::max<uint32_t>(height, mode.height);
    // The device's lines start on 32-pixel boundaries.
    const uint64_t pitchPixels = (uint64_t(mode.width) + 31) / 32 * 32;
    bytes = std::max<uint64_t>(bytes, pitchPixels * mode.height * 4);
  }
  head.listMaxWidth = width;
  head.listMaxHeight = height;
  head.listMaxBytes = bytes;
}

// No bound check here: BuildModeList sizes the table for every built-in size plus one entry per
// record, BuildListedModeList for one per entry plus two, and AddTimingMode checks the capacity
// itself.
void AppendMode(HeadContext& head, const ModeRecord& mode) REQUIRES(head.edidMutex) {
  head.modeTable[head.modeCount++] = mode;
}

// A mode both the device and the monitor take: a device record's size the list lacked, or a
// monitor timing added with the record made from it.
void AppendUsableMode(HeadContext& head, uint32_t timingIndex, uint32_t width, uint32_t height, uint32_t refresh)
    REQUIRES(head.edidMutex) {
  ModeRecord mode;
  // The index of the device record or list entry the mode is programmed from, or kAddedFromEdid
  // for a monitor timing.
  mode.timingIndex = timingIndex;
  mode.width = uint16_t(width);
  mode.height = uint16_t(height);
  mode.bitsPerPixel = kBitsPerPixel;
  mode.refresh = uint16_t(refresh);
  // Both flags are set so the entry is usable at once, without waiting for a monitor mark.
  mode.supported = 1;
  mode.enabled = 1;
  AppendMode(head, mode);
}

// A built list in its order, with the limits over it, which the monitor limits start from.
void FinishModeList(HeadContext& head) REQUIRES(head.edidMutex) {
  SortModeList(head);
  ComputeListLimits(head);
  // The monitor limits start equal to the list's; MarkMode only raises them and ApplyMonitorLimits
  // replaces them.
  head.monitorMaxWidth = head.listMaxWidth;
  head.monitorMaxHeight = head.listMaxHeight;
  // Pixels of the padded pitch, clamped to 32 bits: the 1366 x 768 example gives 4227072 / 4 =
  // 1056768.
  head.monitorMaxPixels = uint32_t(std::min<uint64_t>(head.listMaxBytes / 4, UINT32_MAX));
}

}  // namespace

// Device records and monitor timings are in panel orientation; the list, and every lookup into it,
// is in list orientation.
void ToListOrientation(const HeadContext& head, uint32_t* width, uint32_t* height) {
  if (RotatedPanel(head)) std::swap(*width, *height);
}

bool ComputePll(uint32_t clockKhz, uint32_t chipVer, PllSettings* pll) {
  uint32_t referenceKhz = 0;
  // The reference clock is 48 MHz for chip version 0 and 40 MHz for version 1; any other version
  // gets no settings.
  if (chipVer == 0) {
    referenceKhz = 48000;
  } else if (chipVer == 1) {
    referenceKhz = 40000;
  } else {
    return false;
  }
  if (pll == nullptr || clockKhz < 25000 || clockKhz > 400000) return false;
  // The oscillator runs at 800 MHz or more: the smallest post-divider that gets it there.
  static constexpr struct {
    uint32_t divider;
    uint8_t code;
  } kDividers[] = {{4, 3}, {8, 1}, {16, 2}, {32, 0}};
  // With a clock of at least 25000 kHz the loop always ends by the divider 32 at the latest (25000
  // x 32 = 800000), so these initial values are never kept.
  uint32_t divider = 32;
  uint8_t code = 0;
  for (const auto& d : kDividers) {
    // Example: 148500 kHz gives 594000 with 4, below the mark, and 1188000 with 8, so the divider
    // is 8 and its code 1.
    if (uint64_t(clockKhz) * d.divider >= 800000) {
      divider = d.divider;
      code = d.code;
      break;
    }
  }
  // The multiplier is truncated to thousandths: 148500 x 8 x 1000 / 48000 = 24750, giving integer
  // 24 and fraction 750 over 1000 (24.75 x 48 MHz = 1188 MHz).
  const uint64_t multiplierThousandths = uint64_t(clockKhz) * divider * 1000 / referenceKhz;
  pll->integer = uint8_t(multiplierThousandths / 1000);
  pll->fraction = uint16_t(multiplierThousandths % 1000);
  pll->denominator = 1000;
  pll->postDividerCode = code;
  return true;
}

// Reads the device table, builds the list from it, then allocates the output buffers; a failure in
// the first two steps and one in the last each add their own error bit to the adapter, and both
// return only STATUS_UNSUCCESSFUL.
NTSTATUS SetUpTimingTable(HeadContext& head) {
  if (head.adapter == nullptr) return STATUS_UNSUCCESSFUL;
  AdapterContext& adapter = *head.adapter;
  uint32_t failure = 0;
  NTSTATUS status = ReadTimingTable(head);
  if (NT_SUCCESS(status)) {
    // The list is rebuilt under the EDID mutex, the one ParseEdid requires while it marks the
    // list, so a parse never sees a half-built list.
    kernel::MutexGuard guard(head.edidMutex);
    status = BuildModeList(head);
  }
  if (!NT_SUCCESS(status)) {
    failure = kErrorTimingTable;
  } else if (!AllocateOutputBuffers(head)) {
    failure = kErrorTransferBuffers;
  }
  if (failure != 0) {
    AddErrorCodeBits(adapter, failure);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS BuildModeList(HeadContext& head) {
  // The new list carries no monitor marks, so edidParsed is cleared until the EDID is parsed
  // again.
  FreeModeList(head);
  head.edidParsed = 0;
  // One entry per device record, every built-in size, and spare room for entries the monitor's
  // timings add.
  const uint32_t capacity = head.outputInfo + kBuiltInModeCount + kModeListSpare;
  head.modeTable = static_cast<ModeRecord*>(kernel::AllocatePool(
      kernel::PoolType::NonPaged, size_t(capacity) * sizeof(ModeRecord), kTagModeTable, kernel::PoolFlags::Zeroed));
  if (head.modeTable == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  head.modeCapacity = capacity;
  // A built-in size is tied to a device record only when a record of the same size and refresh
  // matches it in the loop below; every one is listed at kBuiltInRefresh.
  for (const Size& size : kBuiltInSizes) {
    ModeRecord mode;
    mode.width = size.width;
    mode.height = size.height;
    mode.bitsPerPixel = kBitsPerPixel;
    mode.refresh = kBuiltInRefresh;
    AppendMode(head, mode);
  }

  // Without an adapter the version counts as 0, so the USB 2 width limit applies.
  const uint16_t usbVersion = head.adapter != nullptr ? head.adapter->usbVersion : 0;
  for (uint32_t i = 0; head.timingTable != nullptr && i < head.outputInfo; ++i) {
    const uint8_t* record = head.timingTable + i * kTimingRecordBytes;
    // Records a failed read left zeroed are skipped and never become modes.
    if (TimingRecordIsEmpty(record)) continue;
    uint32_t width = RecordWidth(record);
    uint32_t height = RecordHeight(record);
    const uint32_t refresh = RecordRefresh(record);
    ToListOrientation(head, &width, &height);
    if (usbVersion < kUsb3Release && width > kUsb2WidthLimit) continue;
    bool matched = false;
    // The search does not stop at the first match: every equal entry is marked, and a later record
    // of the same size and refresh takes over timingIndex, so the last record wins.
    for (uint32_t m = 0; m < head.modeCount; ++m) {
      ModeRecord& mode = head.modeTable[m];
      if (mode.width == width && mode.height == height && mode.refresh == refresh) {
        mode.supported = 1;
        mode.enabled = 1;
        mode.timingIndex = i;
        matched = true;
      }
    }
    if (!matched) AppendUsableMode(head, i, width, height, refresh);  // room: one spare entry per record
  }

  FinishModeList(head);
  return STATUS_SUCCESS;
}

NTSTATUS BuildListedModeList(HeadContext& head, std::span<const uint8_t> entries) {
  constexpr uint32_t kEntryBytes = 8;
  constexpr uint32_t kListSpare = 2;
  FreeModeList(head);
  head.edidParsed = 0;
  // Entries are 8 bytes: width at 0, height at 2, refresh at 6; bytes 4 and 5 are not read, and a
  // trailing partial entry is ignored (20 bytes give 2 entries).
  const uint32_t count = uint32_t(entries.size() / kEntryBytes);
  const uint32_t capacity = count + kListSpare;
  head.modeTable = static_cast<ModeRecord*>(kernel::AllocatePool(
      kernel::PoolType::NonPaged, size_t(capacity) * sizeof(ModeRecord), kTagModeTable, kernel::PoolFlags::Zeroed));
  if (head.modeTable == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  head.modeCapacity = capacity;
  // The largest size is taken straight from the entries, with no rotation swap or USB 2 cap.
  head.maxWidth = 0;
  head.maxHeight = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries.data() + size_t(i) * kEntryBytes;
    const uint32_t width = usb::ReadLe16(entry);
    const uint32_t height = usb::ReadLe16(entry + 2);
    const uint32_t refresh = usb::ReadLe16(entry + 6);
    // A skipped entry still uses up its index, so timingIndex stays the entry's position in the
    // list.
    if (width == 0 || height == 0 || refresh == 0) continue;
    bool listed = false;
    for (uint32_t m = 0; m < head.modeCount; ++m) {
      ModeRecord& mode = head.modeTable[m];
      // The list starts empty, so a match is an earlier entry of the same list, already usable; it
      // only takes over the later index.
      if (mode.width == width && mode.height == height && mode.refresh == refresh) {
        mode.timingIndex = i;
        listed = true;
      }
    }
    if (!listed) AppendUsableMode(head, i, width, height, refresh);
    head.maxWidth = std::max(head.maxWidth, width);
    head.maxHeight = std::max(head.maxHeight, height);
  }
  FinishModeList(head);
  return STATUS_SUCCESS;
}

bool MarkMode(HeadContext& head, uint32_t width, uint32_t height, uint32_t refresh) {
  // In the redirect model nothing is marked and the monitor limits stay as they are.
  if (head.adapter == nullptr || head.adapter->driverModel == kDriverModelRedirect) return false;
  ToListOrientation(head, &width, &height);
  head.monitorMaxWidth = std::max(head.monitorMaxWidth, width);
  head.monitorMaxHeight = std::max(head.monitorMaxHeight, height);
  // The product is clamped to 32 bits before it can raise the pixel limit.
  const uint64_t pixels = std::min<uint64_t>(uint64_t(width) * height, UINT32_MAX);
  head.monitorMaxPixels = std::max(head.monitorMaxPixels, uint32_t(pixels));
  bool marked = false;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    ModeRecord& mode = head.modeTable[i];
    // Every entry of that size at or below the monitor's refresh is marked: a 1920 x 1080 monitor
    // at 60 marks entries at 30, 50 and 60 but not 75; enabled is left untouched.
    if (mode.width == width && mode.height == height && mode.refresh <= refresh) {
      mode.supported = 1;
      marked = true;
    }
  }
  return marked;
}

bool RecordTiming(HeadContext& head, const MonitorTiming& timing) {
  if (head.adapter == nullptr) return false;
  if (timing.width == 0 || timing.height == 0 || timing.clockHz == 0) return false;
  // The record has one byte for the refresh and 16 bits for every horizontal and vertical value.
  const uint64_t hTotal = uint64_t(timing.width) + timing.hBlank;
  const uint64_t vTotal = uint64_t(timing.height) + timing.vBlank;
  const uint64_t hSyncStart = uint64_t(timing.width) + timing.hFrontPorch;
  const uint64_t vSyncStart = uint64_t(timing.height) + timing.vFrontPorch;
  if (timing.refresh == 0 || timing.refresh > 0xFF) return false;
  for (uint64_t value : {hTotal, vTotal, hSyncStart, vSyncStart, uint64_t(timing.hSync), uint64_t(timing.vSync)}) {
    if (value > 0xFFFF) return false;
  }
  // Sub-kHz parts are dropped: 148500000 Hz becomes 148500 kHz.
  const uint64_t clockKhz = timing.clockHz / 1000;
  PllSettings pll;
  if (clockKhz > UINT32_MAX || !ComputePll(uint32_t(clockKhz), head.adapter->chipVer, &pll)) return false;

  uint32_t width = timing.width;
  uint32_t height = timing.height;
  ToListOrientation(head, &width, &height);
  // A timing whose list-orientation size and refresh are already recorded is refused, and so is
  // any timing once every slot is used.
  if (FindEdidTiming(head, width, height, timing.refresh) != nullptr) return false;
  EdidTiming* slot = nullptr;
  for (EdidTiming& candidate : head.edidTimings) {
    if (candidate.used == 0) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return false;

  *slot = {};
  slot->used = 1;
  // The slot keeps the list-orientation size for lookups, while the record below keeps the
  // panel-orientation active size the device is programmed with.
  slot->width = uint16_t(width);
  slot->height = uint16_t(height);
  slot->refresh = uint16_t(timing.refresh);
  uint8_t* r = slot->record;
  usb::WriteLe32(r + kRecordClock, uint32_t(clockKhz));
  r[kRecordRefresh] = uint8_t(timing.refresh);
  usb::WriteLe16(r + kRecordHTotal, uint16_t(hTotal));
  usb::WriteLe16(r + kRecordHActive, uint16_t(timing.width));
  usb::WriteLe16(r + kRecordHSyncStart, uint16_t(hSyncStart));
  usb::WriteLe16(r + kRecordHSyncWidth, uint16_t(timing.hSync));
  usb::WriteLe16(r + kRecordVTotal, uint16_t(vTotal));
  usb::WriteLe16(r + kRecordVActive, uint16_t(timing.height));
  usb::WriteLe16(r + kRecordVSyncStart, uint16_t(vSyncStart));
  usb::WriteLe16(r + kRecordVSyncWidth, uint16_t(timing.vSync));
  usb::WriteLe16(r + kRecordPllFraction, pll.fraction);
  usb::WriteLe16(r + kRecordPllDenominator, pll.denominator);
  r[kRecordPllInteger] = pll.integer;
  r[kRecordPllPostDivider] = pll.postDividerCode;
  r[kRecordSyncFlagA] = timing.syncFlagA;
  r[kRecordSyncFlagB] = timing.syncFlagB;
  // The device needs a different line fetch for these two widths.
  r[kRecordWidthQuirk] = (timing.width == 1680 || timing.width == 1360) ? 2 : 0;
  return true;
}

bool AddTimingMode(HeadContext& head, uint32_t width, uint32_t height, uint32_t refresh) {
  // A full table refuses the mode, so capacity is never exceeded.
  if (head.modeTable == nullptr || head.modeCount >= head.modeCapacity) return false;
  ToListOrientation(head, &width, &height);
  // ModeRecord keeps 16-bit sizes and refresh, so larger values are refused instead of truncated.
  if (width > 0xFFFF || height > 0xFFFF || refresh > 0xFFFF) return false;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    const ModeRecord& mode = head.modeTable[i];
    if (mode.width == width && mode.height == height && mode.refresh == refresh) return false;
  }
  // Marked kAddedFromEdid, the entry is usable only while its EdidTiming exists and is removed by
  // ForgetEdidTimings; it is appended, not sorted in.
  AppendUsableMode(head, kAddedFromEdid, width, height, refresh);
  return true;
}

void ApplyMonitorLimits(HeadContext& head) {
  // Limits for an assumed 1920 x 1200 monitor, never above the list's own; the height is stored
  // but the loop below tests only width and pixels.
  head.monitorMaxWidth = std::min(head.listMaxWidth, kDefaultMonitorWidth);
  head.monitorMaxHeight = std::min(head.listMaxHeight, kDefaultMonitorHeight);
  head.monitorMaxPixels =
      head.listMaxBytes < kDefaultMonitorBytesLimit ? uint32_t(head.listMaxBytes / 4) : kDefaultMonitorPixels;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    ModeRecord& mode = head.modeTable[i];
    // Example: a list reaching 2560 x 1600 has 16384000 bytes, above the limit, so the cap is
    // 2073600 pixels; 1920 x 1200 (2304000) loses support while an enabled 1920 x 1080 keeps it.
    if (mode.width > head.monitorMaxWidth || uint64_t(mode.width) * mode.height > head.monitorMaxPixels) {
      mode.supported = 0;
    } else if (mode.enabled != 0) {
      mode.supported = 1;
    }
  }
}

void SortModeList(HeadContext& head) {
  // An exchange sort keeps entries that compare equal in their order, so that a search from the
  // end of the list finds the same entry every time.
  for (uint32_t pass = 0; pass + 1 < head.modeCount; ++pass) {
    bool swapped = false;
    for (uint32_t i = 0; i + 1 < head.modeCount - pass; ++i) {
      if (Precedes(head.modeTable[i + 1], head.modeTable[i])) {
        std::swap(head.modeTable[i], head.modeTable[i + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

void ForgetEdidTimings(HeadContext& head) {
  // Every EDID timing slot is emptied, used flag included.
  for (EdidTiming& timing : head.edidTimings) timing = {};
  // The entries the last EDID added go with it; the rest keep their order.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    if (head.modeTable[i].timingIndex == kAddedFromEdid) continue;
    head.modeTable[kept++] = head.modeTable[i];
  }
  // Entries past the new count are cleared so no stale mode stays behind.
  for (uint32_t i = kept; i < head.modeCount; ++i) head.modeTable[i] = {};
  head.modeCount = kept;
}

// Removes what the last monitor added and unmarks every remaining entry; the zeroed limits let the
// next MarkMode calls raise them from nothing.
void ClearMonitorFindings(HeadContext& head) {
  ForgetEdidTimings(head);
  for (uint32_t i = 0; i < head.modeCount; ++i) head.modeTable[i].supported = 0;
  head.monitorMaxWidth = 0;
  head.monitorMaxHeight = 0;
  head.monitorMaxPixels = 0;
}

// Returns the first used slot with that size and refresh; RecordTiming refuses duplicates, so
// there is at most one.
const EdidTiming* FindEdidTiming(const HeadContext& head, uint32_t width, uint32_t height, uint32_t refresh) {
  for (const EdidTiming& timing : head.edidTimings) {
    if (timing.used != 0 && timing.width == width && timing.height == height && timing.refresh == refresh) {
      return &timing;
    }
  }
  return nullptr;
}

bool IsUsable(const HeadContext& head, const ModeRecord& mode) {
  if (mode.supported == 0 || mode.enabled == 0) return false;
  // A mode the EDID added can only be programmed with the timing it came with.
  if (mode.timingIndex == kAddedFromEdid) {
    return FindEdidTiming(head, mode.width, mode.height, mode.refresh) != nullptr;
  }
  return true;
}

// Returns null for a missing table or an index past the record count.
const uint8_t* DeviceTimingRecord(const HeadContext& head, uint32_t index) {
  if (head.timingTable == nullptr || index >= head.outputInfo) return nullptr;
  return head.timingTable + size_t(index) * kTimingRecordBytes;
}

// Bytes 16 to 23 and any past byte 24 stay zero; only the low byte of enabled is written.
void EncodeModeRecord(const ModeRecord& mode, uint8_t (&bytes)[kModeRecordBytes]) {
  std::memset(bytes, 0, sizeof bytes);
  usb::WriteLe32(bytes + 0, mode.timingIndex);
  usb::WriteLe16(bytes + 4, mode.width);
  usb::WriteLe16(bytes + 6, mode.height);
  usb::WriteLe16(bytes + 8, mode.bitsPerPixel);
  usb::WriteLe16(bytes + 10, mode.refresh);
  usb::WriteLe32(bytes + 12, mode.supported);
  bytes[24] = mode.enabled;
}

// Can be called with no list; count and capacity go to zero with the table so later bound checks
// agree with it.
void FreeModeList(HeadContext& head) {
  if (head.modeTable != nullptr) kernel::FreePool(head.modeTable, kTagModeTable);
  head.modeTable = nullptr;
  head.modeCount = 0;
  head.modeCapacity = 0;
}

}  // namespace driver
