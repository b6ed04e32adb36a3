// EDIDs of the virtual adapter's monitors: a builder for the 128-byte base block and CTA-861
// extension blocks (with checksums), and the monitor profiles the shipped adapters attach.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/timing.h"

namespace device {

inline constexpr size_t kEdidBlockSize = 128;
using EdidBlock = std::array<uint8_t, kEdidBlockSize>;

// Sets byte 127 so that the block sums to 0 modulo 256.
void SetEdidChecksum(EdidBlock& block);
bool EdidChecksumValid(const EdidBlock& block);

// Established timing bits (byte 35 low, byte 36 high).
namespace established {
inline constexpr uint16_t k800x600at60 = 1u << 0;
inline constexpr uint16_t k640x480at60 = 1u << 5;
inline constexpr uint16_t k720x400at70 = 1u << 7;
inline constexpr uint16_t k1280x1024at75 = 1u << 8;
inline constexpr uint16_t k1024x768at75 = 1u << 9;
inline constexpr uint16_t k1024x768at60 = 1u << 11;
inline constexpr uint16_t k800x600at75 = 1u << 14;
}  // namespace established

// Aspect ratio code of a standard timing entry.
enum class Aspect : uint8_t { k16x10 = 0, k4x3 = 1, k5x4 = 2, k16x9 = 3 };

// Builds the base block. Descriptors fill the four 18-byte slots in the order they are added;
// unused slots become dummy descriptors.
class EdidBuilder {
 public:
  EdidBuilder();
  EdidBuilder& Manufacturer(const char id[3], uint16_t productCode, uint32_t serial);
  EdidBuilder& Made(uint8_t week, uint16_t year);
  EdidBuilder& ScreenSizeCm(uint8_t width, uint8_t height);
  EdidBuilder& Established(uint16_t bits);
  // At most eight; width a multiple of 8 from 256 to 2288, refresh 60 to 123.
  EdidBuilder& Standard(uint16_t width, Aspect aspect, uint8_t refresh);
  EdidBuilder& DetailedTiming(const VideoTiming& timing, uint16_t widthMm, uint16_t heightMm);
  EdidBuilder& Name(const std::string& name);
  EdidBuilder& SerialText(const std::string& text);
  EdidBuilder& RangeLimits(uint8_t minVHz, uint8_t maxVHz, uint8_t minHKhz, uint8_t maxHKhz,
                           uint16_t maxClockMhz);
  EdidBuilder& Extensions(uint8_t count);
  EdidBlock Build() const;

 private:
  // The next free descriptor slot, or null when all four are taken.
  uint8_t* NextDescriptor();

  EdidBlock block_{};
  size_t standardCount_ = 0;
  size_t descriptorCount_ = 0;
};

// 18-byte detailed timing descriptor of a timing (also used inside CTA-861 blocks).
std::array<uint8_t, 18> EncodeDetailedTiming(const VideoTiming& timing, uint16_t widthMm,
                                             uint16_t heightMm);

// Short audio descriptor.
struct AudioFormat {
  uint8_t format = 1;      // 1 LPCM, 2 AC-3, ...
  uint8_t channels = 2;    // 1 to 8
  uint8_t sampleRates = 0; // bit 0 32 kHz, 1 44.1, 2 48, 3 88.2, 4 96, 5 176.4, 6 192
  uint8_t detail = 0;      // LPCM: sample sizes (bit 0 16, 1 20, 2 24); others: max bitrate / 8 kHz
};

// HDMI 1.4b vendor-specific data block.
struct HdmiVendorBlock {
  uint16_t physicalAddress = 0x1000;
  uint8_t flags = 0;             // Supports_AI, deep colour, DVI_Dual
  uint16_t maxTmdsClockMhz = 0;  // in MHz, a multiple of 5; 0 leaves the field out
  std::optional<std::pair<uint8_t, uint8_t>> latency;            // video, audio
  std::optional<std::pair<uint8_t, uint8_t>> interlacedLatency;  // video, audio
  std::vector<uint8_t> hdmiVics;
};

// Builds a CTA-861 extension block (revision 3): data blocks then detailed timings.
class CtaBlockBuilder {
 public:
  CtaBlockBuilder& Flags(bool underscan, bool basicAudio, bool ycbcr444, bool ycbcr422);
  // Video identification codes; the native flag is bit 7 of the short descriptor.
  CtaBlockBuilder& Video(const std::vector<uint8_t>& vics, uint8_t nativeVic = 0);
  CtaBlockBuilder& Audio(const std::vector<AudioFormat>& formats);
  CtaBlockBuilder& SpeakerAllocation(uint8_t speakers);
  CtaBlockBuilder& Hdmi(const HdmiVendorBlock& block);
  CtaBlockBuilder& DetailedTiming(const VideoTiming& timing, uint16_t widthMm, uint16_t heightMm);
  EdidBlock Build() const;

 private:
  void AddDataBlock(uint8_t tag, const std::vector<uint8_t>& payload);

  uint8_t flags_ = 0;
  std::vector<uint8_t> dataBlocks_;
  std::vector<std::array<uint8_t, 18>> timings_;
};

// A monitor as the adapter sees it through its DDC lines.
struct MonitorProfile {
  std::string description;
  std::vector<uint8_t> edid;
};

namespace monitors {
// A 24-inch 1920 x 1080 desktop monitor with a name, range limits and a serial number.
MonitorProfile Desktop1080p();
// A 55-inch 3840 x 2160 HDMI television; its CTA-861 block holds video, audio, speaker and HDMI
// vendor data blocks, the latter listing HDMI_VIC 1, 2 and 3.
MonitorProfile HdmiTelevision4k();
// A 1280 x 1024 office monitor whose EDID carries no name descriptor.
MonitorProfile UnnamedOffice();
// A monitor that names one mode, a reduced-blanking width x height at refresh Hz, as its preferred
// timing (the width at most 4095, as a detailed timing holds it), with range limits around it.
MonitorProfile OneMode(uint16_t width, uint16_t height, uint8_t refresh);
// The desktop monitor with a corrupted base block checksum.
MonitorProfile BadChecksum();
// The television claiming three extension blocks while holding only one.
MonitorProfile OverstatedExtensions();
}  // namespace monitors

}  // namespace device
