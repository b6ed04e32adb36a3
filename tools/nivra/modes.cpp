// Marks, the preferred timing and the printed mode list.
#include "tools/nivra/modes.h"

#include <algorithm>

namespace nivra {
namespace {

// The eight bytes a block must start with to be read at all; FirstDetailedTiming compares them
// with the block's first eight bytes.
constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Offset of the first 18-byte descriptor in the base block, so a block shorter than 54 + 18 = 72
// bytes is refused before any byte is read.
constexpr size_t kFirstDescriptor = 54;
constexpr size_t kDescriptorBytes = 18;
// The descriptor's clock field counts in steps of 10 kHz: a stored 14850 is 148.5 MHz.
constexpr uint64_t kClockUnitHz = 10'000;

}  // namespace

// Usable wins over every other flag. An entry both supported and enabled but not usable matches
// neither middle test and is marked Neither.
ModeMark MarkOf(const ListedMode& mode) {
  if (mode.usable) return ModeMark::Usable;
  if (mode.supported && !mode.enabled) return ModeMark::SupportedOnly;
  if (mode.enabled && !mode.supported) return ModeMark::DeviceOnly;
  return ModeMark::Neither;
}

const char* MarkName(ModeMark mark) {
  switch (mark) {
    case ModeMark::Usable: return "usable";
    case ModeMark::SupportedOnly: return "supported-only";
    case ModeMark::DeviceOnly: return "device-only";
    case ModeMark::Neither: return "neither";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to ModeMark.
  return "?";
}

std::string ModeName(uint32_t width, uint32_t height, uint32_t refresh) {
  return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(refresh);
}

std::optional<PreferredTiming> FirstDetailedTiming(std::span<const uint8_t> edid) {
  if (edid.size() < kFirstDescriptor + kDescriptorBytes) return std::nullopt;
  if (!std::equal(std::begin(kEdidHeader), std::end(kEdidHeader), edid.begin())) return std::nullopt;
  const uint8_t* d = &edid[kFirstDescriptor];
  // A descriptor whose clock is 0 carries a name, limits or other text, not a timing.
  const uint32_t clock = uint32_t(d[0]) | uint32_t(d[1]) << 8;
  if (clock == 0) return std::nullopt;
  PreferredTiming timing;
  // The active size is a low byte plus the high nibble of a shared byte: d[2] = 0x80 with d[4] =
  // 0x7n gives 128 + 7 * 256 = 1920.
  timing.width = d[2] + (d[4] >> 4) * 256u;
  timing.height = d[5] + (d[7] >> 4) * 256u;
  const uint32_t hBlank = d[3] + (d[4] & 0x0F) * 256u;
  const uint32_t vBlank = d[6] + (d[7] & 0x0F) * 256u;
  // Computed in 64 bits so that the product of two 12-bit sums cannot overflow.
  const uint64_t raster = uint64_t(timing.width + hBlank) * (timing.height + vBlank);
  if (timing.width == 0 || timing.height == 0 || raster == 0) return std::nullopt;
  // Adding half the raster rounds to the nearest hertz. For example, clock 14850 with raster 2200
  // x 1125 = 2,475,000 gives (148,500,000 + 1,237,500) / 2,475,000 = 60.
  timing.refresh = uint32_t((clock * kClockUnitHz + raster / 2) / raster);
  return timing;
}

void PrintModeList(std::FILE* out, const char* indent, const std::vector<ListedMode>& modes) {
  size_t counts[4] = {};
  // The enumerator's value is the index, so counts[0..3] follow ModeMark's order.
  for (const ListedMode& mode : modes) ++counts[size_t(MarkOf(mode))];
  std::fprintf(out, "%smode list: %zu entries, %zu usable\n", indent, modes.size(), counts[size_t(ModeMark::Usable)]);
  for (const ListedMode& mode : modes) {
    if (!mode.usable) continue;
    const std::string name = ModeName(mode.width, mode.height, mode.refresh);
    std::fprintf(out, "%s  %-14s %2u bpp  usable%s\n", indent, name.c_str(), unsigned(mode.bitsPerPixel),
                 mode.fromEdid ? "  EDID" : "");
  }
  size_t fromEdid = 0;
  // Only entries not printed above are counted, since the note follows the line about the other
  // entries.
  for (const ListedMode& mode : modes) fromEdid += (mode.fromEdid && !mode.usable) ? 1 : 0;
  std::fprintf(out, "%s  and %zu supported-only, %zu device-only, %zu neither", indent,
               counts[size_t(ModeMark::SupportedOnly)], counts[size_t(ModeMark::DeviceOnly)],
               counts[size_t(ModeMark::Neither)]);
  if (fromEdid != 0) std::fprintf(out, " (%zu of them added by the EDID)", fromEdid);
  std::fprintf(out, "\n");
}

}  // namespace nivra
