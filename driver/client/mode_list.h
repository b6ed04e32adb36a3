// A head's list of display modes: common desktop sizes and the device's own timing records,
// marked and extended by what the monitor's EDID declares, and the device timing records that
// the monitor's own timings become.
#pragma once
#include <cstdint>
#include <span>

#include "driver/adapter.h"
#include "driver/link/error_code.h"
#include "kernel/status.h"

namespace driver {

inline constexpr uint32_t kBuiltInModeCount = 46;
inline constexpr uint32_t kModeRecordBytes = 32;
// Room the list keeps for modes beyond the built-in sizes and one per device record: the
// monitor's own timings (at most kEdidTimingSlots of them are recorded).
inline constexpr uint32_t kModeListSpare = 56 - kBuiltInModeCount;
// Refresh of every built-in size.
inline constexpr uint16_t kBuiltInRefresh = 60;
// Largest timing record count a device can announce (one byte).
inline constexpr uint32_t kMaxTimingRecords = 255;

// ErrorCode bits of the timing table's set-up.
inline constexpr uint32_t kErrorTimingTable = error_bits::kTimingTable;
inline constexpr uint32_t kErrorTransferBuffers = error_bits::kOutputBuffers;

// A detailed timing as the monitor declares it (EDID detailed timing descriptor or HDMI video
// format), in the units RecordTiming takes.
struct MonitorTiming {
  uint64_t clockHz = 0;
  uint32_t width = 0;  // active pixels
  uint32_t height = 0;  // active lines
  uint32_t refresh = 0;  // Hz, rounded
  uint32_t hBlank = 0;
  uint32_t vBlank = 0;
  uint32_t hFrontPorch = 0;
  uint32_t hSync = 0;
  uint32_t vFrontPorch = 0;
  uint32_t vSync = 0;
  uint32_t hBorder = 0;
  uint32_t vBorder = 0;
  uint8_t syncFlagA = 0;  // bit 1 of the descriptor's flags byte
  uint8_t syncFlagB = 0;  // bit 2 of the descriptor's flags byte
};

// The PLL programming of a pixel clock.
struct PllSettings {
  uint8_t integer = 0;
  uint16_t fraction = 0;  // thousandths
  uint16_t denominator = 1000;
  uint8_t postDividerCode = 0;  // 3 for 4, 1 for 8, 2 for 16, 0 for 32
};

// The PLL for a clock of clockKhz on a chip of chipVer (reference 48 MHz for 0, 40 MHz for 1).
// False for another chip or a clock outside 25000 to 400000 kHz.
bool ComputePll(uint32_t clockKhz, uint32_t chipVer, PllSettings* pll);

// Reads the device's timing records for the head and builds its first mode list (start time,
// passive level, before any reader can reach the head). A device without an information block
// announces no record count (outputInfo 0): the records are then counted by reading them. On
// failure adds the ErrorCode bits above and returns STATUS_UNSUCCESSFUL.
NTSTATUS SetUpTimingTable(HeadContext& head);

// Builds the mode list again from the built-in sizes and the device records, and the limits
// over it. Clears edidParsed: the next refresh with parsing parses the cached EDID again.
NTSTATUS BuildModeList(HeadContext& head) REQUIRES(head.edidMutex);

// The mode list of a device whose layer beneath hands the modes over (8 bytes each: width,
// height, an unused word, refresh; 16 bits each): a mode listed twice keeps its place and takes
// the later entry number, a new one is appended as a usable 32-bit mode numbered by its entry;
// then sorted, with the limits over it. The head's largest width and height (maxWidth, maxHeight)
// come from the list. Entries without a size or refresh are skipped. STATUS_INSUFFICIENT_RESOURCES
// when the list cannot be allocated; passive level, start time, before any reader reaches the head.
NTSTATUS BuildListedModeList(HeadContext& head, std::span<const uint8_t> entries) REQUIRES(head.edidMutex);

// A size as the monitor declares it, turned the way the list holds it: width and height are
// exchanged on a panel rotated by 90 or 270 degrees, as the device records are.
void ToListOrientation(const HeadContext& head, uint32_t* width, uint32_t* height);

// What the monitor declares, applied to the list (see the EDID parser). Sizes are the monitor's;
// these turn them with ToListOrientation themselves.
// Raises the monitor limits and marks the entries of that size up to that refresh as supported;
// true when one was marked. Marks nothing in driver model 2.
bool MarkMode(HeadContext& head, uint32_t width, uint32_t height, uint32_t refresh) REQUIRES(head.edidMutex);
// Keeps the timing as a device record in a free slot of edidTimings; false when a value is out of
// what the record carries, the chip's PLL cannot make the clock, the timing is recorded already
// or all slots are taken.
bool RecordTiming(HeadContext& head, const MonitorTiming& timing) REQUIRES(head.edidMutex);
// Appends a usable mode the EDID added; false when the list is full or holds it already.
bool AddTimingMode(HeadContext& head, uint32_t width, uint32_t height, uint32_t refresh)
    REQUIRES(head.edidMutex);
void ApplyMonitorLimits(HeadContext& head) REQUIRES(head.edidMutex);
void SortModeList(HeadContext& head) REQUIRES(head.edidMutex);
// Forgets what the last EDID parse found: supported flags, monitor limits, recorded timings and
// the modes it added.
void ClearMonitorFindings(HeadContext& head) REQUIRES(head.edidMutex);
// Forgets only the recorded timings and the modes they added (driver model 2, where the parse
// marks nothing and the device's own modes keep their flags).
void ForgetEdidTimings(HeadContext& head) REQUIRES(head.edidMutex);

// The recorded monitor timing with this size (as the list holds it) and refresh, or null.
const EdidTiming* FindEdidTiming(const HeadContext& head, uint32_t width, uint32_t height, uint32_t refresh)
    REQUIRES(head.edidMutex);
// Both supported and enabled, and for a mode the EDID added, its timing is still recorded.
bool IsUsable(const HeadContext& head, const ModeRecord& mode) REQUIRES(head.edidMutex);

// The device record at `index`, or null when the table does not hold it.
const uint8_t* DeviceTimingRecord(const HeadContext& head, uint32_t index);

// The 32 wire bytes of a mode record.
void EncodeModeRecord(const ModeRecord& mode, uint8_t (&bytes)[kModeRecordBytes]);

// Frees the list (head teardown).
void FreeModeList(HeadContext& head) REQUIRES(head.edidMutex);

}  // namespace driver
