// Timing records of the virtual adapter: encoding, decoding and the common mode table.
#include "device/timing.h"

#include <algorithm>

#include "device/wire.h"

namespace device {

// Pixel clock over pixels per frame, rounded to nearest: 148,500 kHz over 2200 x 1125 = 2,475,000
// pixels gives 60.
uint32_t VideoTiming::Refresh() const {
  const uint64_t total = static_cast<uint64_t>(hActive + hBlank) * (vActive + vBlank);
  if (total == 0) return 0;
  const uint64_t clockHz = static_cast<uint64_t>(clockKhz) * 1000;
  return static_cast<uint32_t>((clockHz + total / 2) / total);
}

// Converts the blanking-relative description into totals and sync-start positions. For 1920 x 1080
// the horizontal total is 2200 and sync starts at 1920 + 88 = 2008.
TimingRecord MakeTimingRecord(const VideoTiming& timing) {
  TimingRecord record;
  record.clockKhz = timing.clockKhz;
  record.refresh = static_cast<uint8_t>(timing.Refresh());
  record.hTotal = static_cast<uint16_t>(timing.hActive + timing.hBlank);
  record.hActive = timing.hActive;
  record.hSyncStart = static_cast<uint16_t>(timing.hActive + timing.hFrontPorch);
  record.hSyncWidth = timing.hSync;
  record.vTotal = static_cast<uint16_t>(timing.vActive + timing.vBlank);
  record.vActive = timing.vActive;
  record.vSyncStart = static_cast<uint16_t>(timing.vActive + timing.vFrontPorch);
  record.vSyncWidth = timing.vSync;
  // The pixel PLL runs its VCO at 800 MHz or more: pick the smallest post-divider that gets there,
  // then the multiplier of the 48 MHz reference in thousandths.
  constexpr uint32_t kReferenceKhz = 48'000;
  static constexpr struct {
    uint32_t divider;
    uint8_t code;
  } kDividers[] = {{4, 3}, {8, 1}, {16, 2}, {32, 0}};
  // The defaults are the table's largest divider, kept when even 32 times the clock stays under
  // 800 MHz.
  uint32_t divider = 32;
  uint8_t code = 0;
  // The table is in ascending divider order, so the first match is the smallest divider.
  for (const auto& d : kDividers) {
    if (static_cast<uint64_t>(timing.clockKhz) * d.divider >= 800'000) {
      divider = d.divider;
      code = d.code;
      break;
    }
  }
  // Example: at 148,500 kHz, 4x gives 594,000 (too low) and 8x gives 1,188,000. The multiplier is
  // 1,188,000 * 1000 / 48,000 = 24,750, stored as integer 24 and fraction 750 of 1000.
  const uint64_t vcoKhz = static_cast<uint64_t>(timing.clockKhz) * divider;
  const uint64_t multiplierMilli = vcoKhz * 1000 / kReferenceKhz;
  record.pllInteger = static_cast<uint8_t>(multiplierMilli / 1000);
  record.pllFraction = static_cast<uint16_t>(multiplierMilli % 1000);
  record.pllDenominator = 1000;
  record.pllPostDivider = code;
  record.hSyncPositive = timing.hSyncPositive ? 1 : 0;
  record.vSyncPositive = timing.vSyncPositive ? 1 : 0;
  record.widthQuirk = (timing.hActive == 1680 || timing.hActive == 1360) ? 2 : 0;
  return record;
}

// Fields sit at fixed offsets. Bytes 5 and 30 are never written and stay zero from the
// value-initialised array.
TimingRecordBytes EncodeTimingRecord(const TimingRecord& r) {
  TimingRecordBytes bytes{};
  wire::PutU32(bytes, 0, r.clockKhz);
  wire::PutU8(bytes, 4, r.refresh);
  wire::PutU16(bytes, 6, r.hTotal);
  wire::PutU16(bytes, 8, r.hActive);
  wire::PutU16(bytes, 10, r.hSyncStart);
  wire::PutU16(bytes, 12, r.hSyncWidth);
  wire::PutU16(bytes, 14, r.vTotal);
  wire::PutU16(bytes, 16, r.vActive);
  wire::PutU16(bytes, 18, r.vSyncStart);
  wire::PutU16(bytes, 20, r.vSyncWidth);
  wire::PutU16(bytes, 22, r.pllFraction);
  wire::PutU16(bytes, 24, r.pllDenominator);
  wire::PutU8(bytes, 26, r.pllInteger);
  wire::PutU8(bytes, 27, r.pllPostDivider);
  wire::PutU8(bytes, 28, r.hSyncPositive);
  wire::PutU8(bytes, 29, r.vSyncPositive);
  wire::PutU8(bytes, 31, r.widthQuirk);
  return bytes;
}

// Reads the same offsets EncodeTimingRecord writes, so decoding an encoded record gives back an
// equal record.
TimingRecord DecodeTimingRecord(std::span<const uint8_t, kTimingRecordSize> bytes) {
  TimingRecord r;
  r.clockKhz = wire::GetU32(bytes, 0);
  r.refresh = wire::GetU8(bytes, 4);
  r.hTotal = wire::GetU16(bytes, 6);
  r.hActive = wire::GetU16(bytes, 8);
  r.hSyncStart = wire::GetU16(bytes, 10);
  r.hSyncWidth = wire::GetU16(bytes, 12);
  r.vTotal = wire::GetU16(bytes, 14);
  r.vActive = wire::GetU16(bytes, 16);
  r.vSyncStart = wire::GetU16(bytes, 18);
  r.vSyncWidth = wire::GetU16(bytes, 20);
  r.pllFraction = wire::GetU16(bytes, 22);
  r.pllDenominator = wire::GetU16(bytes, 24);
  r.pllInteger = wire::GetU8(bytes, 26);
  r.pllPostDivider = wire::GetU8(bytes, 27);
  r.hSyncPositive = wire::GetU8(bytes, 28);
  r.vSyncPositive = wire::GetU8(bytes, 29);
  r.widthQuirk = wire::GetU8(bytes, 31);
  return r;
}

namespace modes {
namespace {
// Mode tables list totals, so blanking is stored as total minus active. Each total must be at
// least its active size, or the uint16 subtraction wraps.
VideoTiming Raster(uint32_t clockKhz, uint16_t hActive, uint16_t hTotal, uint16_t hFront,
                   uint16_t hSync, uint16_t vActive, uint16_t vTotal, uint16_t vFront, uint16_t vSync,
                   bool hPositive, bool vPositive) {
  return VideoTiming{clockKhz,
                     hActive,
                     static_cast<uint16_t>(hTotal - hActive),
                     hFront,
                     hSync,
                     vActive,
                     static_cast<uint16_t>(vTotal - vActive),
                     vFront,
                     vSync,
                     hPositive,
                     vPositive};
}
}  // namespace

VideoTiming M640x480at60() { return Raster(25'175, 640, 800, 16, 96, 480, 525, 10, 2, false, false); }
VideoTiming M800x600at60() { return Raster(40'000, 800, 1056, 40, 128, 600, 628, 1, 4, true, true); }
VideoTiming M1024x768at60() {
  return Raster(65'000, 1024, 1344, 24, 136, 768, 806, 3, 6, false, false);
}
VideoTiming M1280x720at60() { return Raster(74'250, 1280, 1650, 110, 40, 720, 750, 5, 5, true, true); }
VideoTiming M1280x1024at60() {
  return Raster(108'000, 1280, 1688, 48, 112, 1024, 1066, 1, 3, true, true);
}
VideoTiming M1366x768at60() { return Raster(85'500, 1366, 1792, 70, 143, 768, 798, 3, 3, true, true); }
VideoTiming M1600x900at60() { return Raster(108'000, 1600, 1800, 24, 80, 900, 1000, 1, 3, true, true); }
VideoTiming M1680x1050at60() {
  return Raster(146'250, 1680, 2240, 104, 176, 1050, 1089, 3, 6, false, true);
}
VideoTiming M1920x1080at60() {
  return Raster(148'500, 1920, 2200, 88, 44, 1080, 1125, 4, 5, true, true);
}
VideoTiming M1920x1200at60() {
  return Raster(154'000, 1920, 2080, 48, 32, 1200, 1235, 3, 6, true, false);
}
VideoTiming M2560x1440at60() {
  return Raster(241'500, 2560, 2720, 48, 32, 1440, 1481, 3, 5, true, false);
}
VideoTiming M3840x2160at30() {
  return Raster(297'000, 3840, 4400, 176, 88, 2160, 2250, 8, 10, true, true);
}
}  // namespace modes

// blankShare is the fraction of each frame, in millionths, that must be blanking. Solving blank /
// (height + blank) >= share for blank gives height * share / (1e6 - share), rounded up. For 1080
// lines at 60 Hz: the share is 27,600, the bound is 29,808,000 / 972,400, which rounds up to 31,
// plus one gives 32 blank lines. The clock is 2080 * 1112 * 60 = 138,777,600 Hz, which rounds to
// 138,778 kHz.
VideoTiming ReducedBlankingTiming(uint16_t width, uint16_t height, uint32_t refresh) {
  constexpr uint32_t kMinBlankMicros = 460;
  constexpr uint16_t kFrontLines = 3;
  constexpr uint16_t kSyncLines = 6;
  VideoTiming t;
  t.hActive = width;
  t.hBlank = 160;
  t.hFrontPorch = 48;
  t.hSync = 32;
  t.vActive = height;
  // Lines of blanking that last the minimum: the frame period less the blanking is the active
  // lines' share, so blank / (height + blank) >= minimum x refresh.
  const uint64_t blankShare = static_cast<uint64_t>(kMinBlankMicros) * refresh;  // of 1,000,000
  // When refresh reaches 2174 Hz the share is a whole frame or more, and the bound falls back to
  // 0.
  uint64_t blank = 1'000'000 > blankShare
                       ? (height * blankShare + (1'000'000 - blankShare) - 1) / (1'000'000 - blankShare)
                       : 0;
  // One line past the bound, and never fewer than the front porch plus sync plus one back-porch
  // line.
  blank = std::max<uint64_t>(blank + 1, kFrontLines + kSyncLines + 1);
  t.vBlank = static_cast<uint16_t>(blank);
  t.vFrontPorch = kFrontLines;
  t.vSync = kSyncLines;
  t.hSyncPositive = true;
  t.vSyncPositive = false;
  const uint64_t total = static_cast<uint64_t>(t.hActive + t.hBlank) * (t.vActive + t.vBlank);
  // Pixels per frame times refresh, rounded to whole kHz.
  t.clockKhz = static_cast<uint32_t>((total * refresh + 500) / 1000);
  return t;
}

// Keeps the modes whose active size fits, in the order of the list below.
std::vector<VideoTiming> StandardTimingTable(uint16_t maxWidth, uint16_t maxHeight) {
  const VideoTiming all[] = {modes::M640x480at60(),   modes::M800x600at60(),
                             modes::M1024x768at60(),  modes::M1280x720at60(),
                             modes::M1280x1024at60(), modes::M1366x768at60(),
                             modes::M1600x900at60(),  modes::M1680x1050at60(),
                             modes::M1920x1080at60(), modes::M1920x1200at60(),
                             modes::M2560x1440at60(), modes::M3840x2160at30()};
  std::vector<VideoTiming> table;
  for (const VideoTiming& t : all) {
    if (t.hActive <= maxWidth && t.vActive <= maxHeight) table.push_back(t);
  }
  return table;
}

}  // namespace device
