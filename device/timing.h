// Video timings as the adapter holds them: the monitor-independent description of a mode, the
// 32-byte timing record the device keeps per output and takes in SetTiming, and a table of common
// modes for the shipped profiles.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace device {

// One display mode's raster, as an EDID detailed timing describes it.
struct VideoTiming {
  uint32_t clockKhz = 0;
  uint16_t hActive = 0;
  uint16_t hBlank = 0;
  uint16_t hFrontPorch = 0;
  uint16_t hSync = 0;
  uint16_t vActive = 0;
  uint16_t vBlank = 0;
  uint16_t vFrontPorch = 0;
  uint16_t vSync = 0;
  bool hSyncPositive = true;
  bool vSyncPositive = true;

  // Refresh rate in Hz, rounded to the nearest integer; 0 for an empty raster.
  uint32_t Refresh() const;
};

inline constexpr size_t kTimingRecordSize = 32;
using TimingRecordBytes = std::array<uint8_t, kTimingRecordSize>;

// The fields of a 32-byte timing record, decoded.
struct TimingRecord {
  uint32_t clockKhz = 0;
  uint8_t refresh = 0;
  uint16_t hTotal = 0;
  uint16_t hActive = 0;
  uint16_t hSyncStart = 0;
  uint16_t hSyncWidth = 0;
  uint16_t vTotal = 0;
  uint16_t vActive = 0;
  uint16_t vSyncStart = 0;
  uint16_t vSyncWidth = 0;
  uint16_t pllFraction = 0;
  uint16_t pllDenominator = 0;
  uint8_t pllInteger = 0;
  uint8_t pllPostDivider = 0;
  uint8_t hSyncPositive = 0;
  uint8_t vSyncPositive = 0;
  uint8_t widthQuirk = 0;

  friend bool operator==(const TimingRecord&, const TimingRecord&) = default;
};

// The record the device keeps for a mode: its PLL is programmed from the device's 48 MHz reference.
TimingRecord MakeTimingRecord(const VideoTiming& timing);
TimingRecordBytes EncodeTimingRecord(const TimingRecord& record);
TimingRecord DecodeTimingRecord(std::span<const uint8_t, kTimingRecordSize> bytes);

// Common modes (VESA DMT and CTA-861 rasters).
namespace modes {
VideoTiming M640x480at60();
VideoTiming M800x600at60();
VideoTiming M1024x768at60();
VideoTiming M1280x720at60();
VideoTiming M1280x1024at60();
VideoTiming M1366x768at60();
VideoTiming M1600x900at60();
VideoTiming M1680x1050at60();
VideoTiming M1920x1080at60();
VideoTiming M1920x1200at60();
VideoTiming M2560x1440at60();
VideoTiming M3840x2160at30();
}  // namespace modes

// A reduced-blanking raster for any active size (the short blanking of flat panels: 160 pixels a
// line, at least 460 microseconds a frame), for monitors and outputs that offer a mode outside the
// common table.
VideoTiming ReducedBlankingTiming(uint16_t width, uint16_t height, uint32_t refresh);

// The device's timing table for an output that drives up to the given size.
std::vector<VideoTiming> StandardTimingTable(uint16_t maxWidth, uint16_t maxHeight);

}  // namespace device
