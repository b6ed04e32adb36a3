// Parsing a monitor's EDID into its head: the timings of the base block and of CTA-861
// extensions mark the mode list, the monitor's own timings become device timing records, the
// name descriptor names the monitor. Every byte comes from the monitor and is read only inside
// its block.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

inline constexpr char kUnknownMonitorName[] = "UnKnown Monitor";

// Parses `edid` (length bytes, the head's cache) into the head. May rewrite the buffer: a base
// block announcing extensions that were not read has byte 126 set to 0 (its checksum kept
// valid), and an HDMI monitor offering 3840 x 2160 at 30 Hz has that timing patched into its
// first detailed timing. Sets edidParsed.
void ParseEdid(HeadContext& head, uint8_t* edid, uint32_t length) REQUIRES(head.edidMutex);

// Names the head's monitor "UnKnown Monitor" (no valid EDID or no name descriptor).
void SetUnknownMonitorName(HeadContext& head) REQUIRES(head.edidMutex);

// Whether the EDID declares a monitor that can play audio: an extension block with an audio data
// block before any foreign vendor block.
bool HasAudioSupport(const uint8_t* edid, uint32_t length);

}  // namespace driver
