// A head's modes as nivra reports them: the entries of the driver's mode list with what each one
// is good for, the monitor's preferred timing read from its EDID, and the text nivra prints.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nivra {

// One entry of a head's mode list, however it was read.
struct ListedMode {
  uint32_t timingIndex = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t bitsPerPixel = 0;
  uint16_t refresh = 0;
  bool supported = false;  // the monitor takes it
  bool enabled = false;    // the device offers it
  bool usable = false;     // mode setting may choose it
  bool fromEdid = false;   // the monitor's EDID added it
};

// What an entry is good for. An entry neither side offers is one of the common sizes the list
// always carries.
enum class ModeMark { Usable, SupportedOnly, DeviceOnly, Neither };
ModeMark MarkOf(const ListedMode& mode);
const char* MarkName(ModeMark mark);

// "1920x1080@60".
std::string ModeName(uint32_t width, uint32_t height, uint32_t refresh);

// The first detailed timing descriptor of an EDID base block, the monitor's preferred mode.
struct PreferredTiming {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;  // Hz, rounded
};
// Nullopt when the block is short or has no EDID header, when its first descriptor is not a
// timing (clock 0), or when that timing has no active area or no whole raster to give a refresh.
std::optional<PreferredTiming> FirstDetailedTiming(std::span<const uint8_t> edid);

// The usable entries one a line, each with its marks, then a count of the others by mark.
void PrintModeList(std::FILE* out, const char* indent, const std::vector<ListedMode>& modes);

}  // namespace nivra
