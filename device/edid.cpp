// EDID and CTA-861 block builders and the shipped monitor profiles.
#include "device/edid.h"

#include <algorithm>
#include <numeric>

#include "device/wire.h"

namespace device {

// Makes all 128 bytes sum to zero modulo 256. For example, if the other bytes sum to 0x1234, the
// low byte is 0x34 and the checksum is 0x100 - 0x34 = 0xCC. When the low byte is already 0, the
// value 0x100 narrows to 0.
void SetEdidChecksum(EdidBlock& block) {
  const unsigned sum = std::accumulate(block.begin(), block.end() - 1, 0u);
  block[127] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// The stored checksum takes part in the sum, so a valid block sums to zero modulo 256.
bool EdidChecksumValid(const EdidBlock& block) {
  return (std::accumulate(block.begin(), block.end(), 0u) & 0xFF) == 0;
}

// Packs the 18-byte detailed timing. Each 12-bit horizontal or vertical size is split into a low
// byte and a high nibble that it shares with its partner: an active width of 1920 (0x780) stores
// 0x80 and high nibble 7. The horizontal porch and sync get 10 bits each; the vertical porch and
// sync get 6 bits each, with their low 4 bits in byte 10 and their top 2 bits in byte 11.
std::array<uint8_t, 18> EncodeDetailedTiming(const VideoTiming& t, uint16_t widthMm,
                                             uint16_t heightMm) {
  std::array<uint8_t, 18> d{};
  // Pixel clock in 10 kHz units, truncated: 148500 kHz is stored as 14850.
  wire::PutU16(d, 0, static_cast<uint16_t>(t.clockKhz / 10));
  d[2] = static_cast<uint8_t>(t.hActive);
  d[3] = static_cast<uint8_t>(t.hBlank);
  d[4] = static_cast<uint8_t>(((t.hActive >> 8) & 0xF) << 4 | ((t.hBlank >> 8) & 0xF));
  d[5] = static_cast<uint8_t>(t.vActive);
  d[6] = static_cast<uint8_t>(t.vBlank);
  d[7] = static_cast<uint8_t>(((t.vActive >> 8) & 0xF) << 4 | ((t.vBlank >> 8) & 0xF));
  d[8] = static_cast<uint8_t>(t.hFrontPorch);
  d[9] = static_cast<uint8_t>(t.hSync);
  d[10] = static_cast<uint8_t>((t.vFrontPorch & 0xF) << 4 | (t.vSync & 0xF));
  d[11] = static_cast<uint8_t>(((t.hFrontPorch >> 8) & 3) << 6 | ((t.hSync >> 8) & 3) << 4 |
                               ((t.vFrontPorch >> 4) & 3) << 2 | ((t.vSync >> 4) & 3));
  d[12] = static_cast<uint8_t>(widthMm);
  d[13] = static_cast<uint8_t>(heightMm);
  d[14] = static_cast<uint8_t>(((widthMm >> 8) & 0xF) << 4 | ((heightMm >> 8) & 0xF));
  // Digital separate sync; bit 2 vertical, bit 1 horizontal polarity.
  d[17] = static_cast<uint8_t>(0x18 | (t.vSyncPositive ? 0x04 : 0) | (t.hSyncPositive ? 0x02 : 0));
  return d;
}

namespace {
// A display descriptor (pixel clock 0) with a tag and 13 bytes of text or data.
std::array<uint8_t, 18> TextDescriptor(uint8_t tag, const std::string& text) {
  std::array<uint8_t, 18> d{};
  d[3] = tag;
  // Text longer than 13 bytes is cut. Shorter text ends with a line feed and is padded with
  // spaces; "UHD TV 55" (9 bytes) gets the line feed at position 9 and spaces at 10 to 12. Text of
  // exactly 13 bytes gets no line feed.
  const size_t n = std::min<size_t>(text.size(), 13);
  for (size_t i = 0; i < 13; ++i) {
    if (i < n) {
      d[5 + i] = static_cast<uint8_t>(text[i]);
    } else {
      d[5 + i] = (i == n) ? 0x0A : 0x20;
    }
  }
  return d;
}
}  // namespace

// Fills in the fixed fields. All eight standard timing slots start as 0x01 0x01, which marks a
// slot unused, so Standard only overwrites slots from the front and leaves the rest marked unused.
EdidBuilder::EdidBuilder() {
  static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(kHeader), std::end(kHeader), block_.begin());
  block_[18] = 1;     // EDID 1.4
  block_[19] = 4;
  block_[20] = 0x80;  // digital input
  block_[23] = 120;   // gamma 2.2
  block_[24] = 0x0A;  // RGB 4:4:4, preferred timing is native
  // sRGB primaries and white point.
  static constexpr uint8_t kChroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  std::copy(std::begin(kChroma), std::end(kChroma), block_.begin() + 25);
  for (size_t i = 0; i < 8; ++i) {
    block_[38 + 2 * i] = 0x01;
    block_[39 + 2 * i] = 0x01;
  }
}

// Each letter is packed into 5 bits with A = 1, so "ABC" gives 1<<10 | 2<<5 | 3 = 0x0443. The
// letters must be capitals for this to hold.
EdidBuilder& EdidBuilder::Manufacturer(const char id[3], uint16_t productCode, uint32_t serial) {
  const uint16_t packed = static_cast<uint16_t>(((id[0] - 'A' + 1) & 0x1F) << 10 |
                                                ((id[1] - 'A' + 1) & 0x1F) << 5 |
                                                ((id[2] - 'A' + 1) & 0x1F));
  block_[8] = static_cast<uint8_t>(packed >> 8);  // big-endian, unlike every other field
  block_[9] = static_cast<uint8_t>(packed);
  wire::PutU16(block_, 10, productCode);
  wire::PutU32(block_, 12, serial);
  return *this;
}

EdidBuilder& EdidBuilder::Made(uint8_t week, uint16_t year) {
  block_[16] = week;
  // The year is stored as its offset from 1990: 2021 becomes 31.
  block_[17] = static_cast<uint8_t>(year - 1990);
  return *this;
}

EdidBuilder& EdidBuilder::ScreenSizeCm(uint8_t width, uint8_t height) {
  block_[21] = width;
  block_[22] = height;
  return *this;
}

EdidBuilder& EdidBuilder::Established(uint16_t bits) {
  block_[35] = static_cast<uint8_t>(bits);
  block_[36] = static_cast<uint8_t>(bits >> 8);
  return *this;
}

// Takes at most eight standard timings; later calls change nothing. The width is stored as width /
// 8 - 31, so 1920 becomes 209. The aspect ratio goes into the top two bits and refresh - 60 into
// the low six.
EdidBuilder& EdidBuilder::Standard(uint16_t width, Aspect aspect, uint8_t refresh) {
  if (standardCount_ < 8) {
    block_[38 + 2 * standardCount_] = static_cast<uint8_t>(width / 8 - 31);
    block_[39 + 2 * standardCount_] =
        static_cast<uint8_t>(static_cast<uint8_t>(aspect) << 6 | ((refresh - 60) & 0x3F));
    ++standardCount_;
  }
  return *this;
}

// Hands out the four 18-byte slots at offsets 54, 72, 90 and 108 in call order, then null.
// DetailedTiming, Name, SerialText and RangeLimits therefore drop a fifth descriptor without
// notice. Whatever is added first sits in the slot that byte 24 declares the native preferred
// timing.
uint8_t* EdidBuilder::NextDescriptor() {
  if (descriptorCount_ >= 4) return nullptr;
  return block_.data() + 54 + 18 * descriptorCount_++;
}

EdidBuilder& EdidBuilder::DetailedTiming(const VideoTiming& timing, uint16_t widthMm,
                                         uint16_t heightMm) {
  if (uint8_t* slot = NextDescriptor()) {
    const auto d = EncodeDetailedTiming(timing, widthMm, heightMm);
    std::copy(d.begin(), d.end(), slot);
  }
  return *this;
}

EdidBuilder& EdidBuilder::Name(const std::string& name) {
  if (uint8_t* slot = NextDescriptor()) {
    const auto d = TextDescriptor(0xFC, name);
    std::copy(d.begin(), d.end(), slot);
  }
  return *this;
}

EdidBuilder& EdidBuilder::SerialText(const std::string& text) {
  if (uint8_t* slot = NextDescriptor()) {
    const auto d = TextDescriptor(0xFF, text);
    std::copy(d.begin(), d.end(), slot);
  }
  return *this;
}

EdidBuilder& EdidBuilder::RangeLimits(uint8_t minVHz, uint8_t maxVHz, uint8_t minHKhz,
                                      uint8_t maxHKhz, uint16_t maxClockMhz) {
  if (uint8_t* slot = NextDescriptor()) {
    slot[3] = 0xFD;
    slot[5] = minVHz;
    slot[6] = maxVHz;
    slot[7] = minHKhz;
    slot[8] = maxHKhz;
    // The maximum clock is rounded up to whole 10 MHz units: 165 becomes 17 and 300 becomes 30.
    slot[9] = static_cast<uint8_t>((maxClockMhz + 9) / 10);
    slot[10] = 0x01;  // range limits only, no secondary timing formula
    slot[11] = 0x0A;
    for (int i = 12; i < 18; ++i) slot[i] = 0x20;
  }
  return *this;
}

EdidBuilder& EdidBuilder::Extensions(uint8_t count) {
  block_[126] = count;
  return *this;
}

// Works on a copy, so Build can be called again. Unclaimed slots become dummy descriptors (tag
// 0x10), and the checksum is written last, after everything else is final.
EdidBlock EdidBuilder::Build() const {
  EdidBlock block = block_;
  for (size_t i = descriptorCount_; i < 4; ++i) block[54 + 18 * i + 3] = 0x10;  // dummy
  SetEdidChecksum(block);
  return block;
}

// These flags fill the top four bits of byte 3. Build sets bit 0 when any detailed timing was
// added.
CtaBlockBuilder& CtaBlockBuilder::Flags(bool underscan, bool basicAudio, bool ycbcr444,
                                        bool ycbcr422) {
  flags_ = static_cast<uint8_t>((underscan ? 0x80 : 0) | (basicAudio ? 0x40 : 0) |
                                (ycbcr444 ? 0x20 : 0) | (ycbcr422 ? 0x10 : 0));
  return *this;
}

// The header byte holds the tag in its top 3 bits and the length in its low 5, so each payload
// must stay within 31 bytes.
void CtaBlockBuilder::AddDataBlock(uint8_t tag, const std::vector<uint8_t>& payload) {
  dataBlocks_.push_back(static_cast<uint8_t>(tag << 5 | (payload.size() & 0x1F)));
  dataBlocks_.insert(dataBlocks_.end(), payload.begin(), payload.end());
}

CtaBlockBuilder& CtaBlockBuilder::Video(const std::vector<uint8_t>& vics, uint8_t nativeVic) {
  std::vector<uint8_t> payload;
  for (uint8_t vic : vics) {
    // Codes 1 to 64 carry the native flag in bit 7; higher codes use all eight bits.
    payload.push_back(vic == nativeVic && vic <= 64 ? static_cast<uint8_t>(vic | 0x80) : vic);
  }
  AddDataBlock(2, payload);
  return *this;
}

// Three bytes per format: the format code in bits 6 to 3 and the channel count minus one in bits 2
// to 0, so format 2 with 6 channels gives 0x15. Sample rates are limited to seven bits, and the
// third byte is copied as given.
CtaBlockBuilder& CtaBlockBuilder::Audio(const std::vector<AudioFormat>& formats) {
  std::vector<uint8_t> payload;
  for (const AudioFormat& f : formats) {
    payload.push_back(static_cast<uint8_t>((f.format & 0xF) << 3 | ((f.channels - 1) & 7)));
    payload.push_back(f.sampleRates & 0x7F);
    payload.push_back(f.detail);
  }
  AddDataBlock(1, payload);
  return *this;
}

CtaBlockBuilder& CtaBlockBuilder::SpeakerAllocation(uint8_t speakers) {
  AddDataBlock(4, {speakers, 0, 0});
  return *this;
}

// The block starts with a fixed three-byte identifier and the physical address, high byte first
// (0x1000 gives 0x10 0x00). The extended fields are appended only when a TMDS clock, a latency or
// HDMI video codes are given. The clock is stored in 5 MHz units (300 becomes 60). Interlaced
// latency is written only alongside progressive latency. At most 7 video codes fit the 3-bit
// count.
CtaBlockBuilder& CtaBlockBuilder::Hdmi(const HdmiVendorBlock& b) {
  std::vector<uint8_t> payload = {0x03, 0x0C, 0x00, static_cast<uint8_t>(b.physicalAddress >> 8),
                                  static_cast<uint8_t>(b.physicalAddress)};
  const bool extended = b.maxTmdsClockMhz != 0 || b.latency || b.interlacedLatency ||
                        !b.hdmiVics.empty();
  if (extended) {
    payload.push_back(b.flags);
    payload.push_back(static_cast<uint8_t>(b.maxTmdsClockMhz / 5));
    const bool video = !b.hdmiVics.empty();
    uint8_t presence = 0;
    if (b.latency) presence |= 0x80;
    if (b.latency && b.interlacedLatency) presence |= 0x40;
    if (video) presence |= 0x20;
    payload.push_back(presence);
    if (b.latency) {
      payload.push_back(b.latency->first);
      payload.push_back(b.latency->second);
      if (b.interlacedLatency) {
        payload.push_back(b.interlacedLatency->first);
        payload.push_back(b.interlacedLatency->second);
      }
    }
    if (video) {
      payload.push_back(0);  // no 3D, no image size information
      payload.push_back(static_cast<uint8_t>((b.hdmiVics.size() & 7) << 5));
      payload.insert(payload.end(), b.hdmiVics.begin(), b.hdmiVics.end());
    }
  }
  AddDataBlock(3, payload);
  return *this;
}

CtaBlockBuilder& CtaBlockBuilder::DetailedTiming(const VideoTiming& timing, uint16_t widthMm,
                                                 uint16_t heightMm) {
  timings_.push_back(EncodeDetailedTiming(timing, widthMm, heightMm));
  return *this;
}

// Tag 2, revision 3. Byte 2 is where detailed timings begin: 4 plus the data block bytes. For
// TelevisionCta those bytes are 9 + 7 + 4 + 16 = 36, so the offset is 40 and its one timing fills
// bytes 40 to 57. Any timing that would reach the checksum byte is left out.
EdidBlock CtaBlockBuilder::Build() const {
  EdidBlock block{};
  block[0] = 0x02;
  block[1] = 0x03;
  const size_t dtdOffset = 4 + dataBlocks_.size();
  block[2] = static_cast<uint8_t>(dtdOffset);
  block[3] = static_cast<uint8_t>(flags_ | (timings_.empty() ? 0 : 1));
  std::copy(dataBlocks_.begin(), dataBlocks_.end(), block.begin() + 4);
  size_t at = dtdOffset;
  for (const auto& t : timings_) {
    if (at + 18 > 127) break;
    std::copy(t.begin(), t.end(), block.begin() + static_cast<long>(at));
    at += 18;
  }
  SetEdidChecksum(block);
  return block;
}

namespace monitors {
namespace {
// Concatenates the base block and its extensions into the EDID bytes that a monitor profile
// carries.
std::vector<uint8_t> Join(std::initializer_list<EdidBlock> blocks) {
  std::vector<uint8_t> bytes;
  for (const EdidBlock& b : blocks) bytes.insert(bytes.end(), b.begin(), b.end());
  return bytes;
}

// The extension count is written to byte 126 as given. This monitor fills all four descriptor
// slots, and its 3840 x 2160 timing comes first, so that timing is the preferred one.
EdidBlock TelevisionBase(uint8_t extensions) {
  return EdidBuilder()
      .Manufacturer("NVT", 0x5501, 0x00000B1E)
      .Made(12, 2021)
      .ScreenSizeCm(121, 68)
      .Established(established::k640x480at60 | established::k800x600at60 |
                   established::k1024x768at60)
      .Standard(1280, Aspect::k16x9, 60)
      .Standard(1280, Aspect::k5x4, 60)
      .Standard(1920, Aspect::k16x9, 60)
      .DetailedTiming(modes::M3840x2160at30(), 1210, 680)
      .DetailedTiming(modes::M1920x1080at60(), 1210, 680)
      .RangeLimits(24, 75, 15, 135, 300)
      .Name("UHD TV 55")
      .Extensions(extensions)
      .Build();
}

EdidBlock TelevisionCta() {
  return CtaBlockBuilder()
      .Flags(true, true, true, true)
      .Video({16, 4, 3, 2, 1, 95, 94, 93}, 16)
      .Audio({{1, 2, 0x07, 0x07}, {2, 6, 0x07, 640 / 8}})
      .SpeakerAllocation(0x0F)
      .Hdmi({0x1000, 0x78, 300, std::make_pair<uint8_t, uint8_t>(20, 20), std::nullopt, {1, 2, 3}})
      .DetailedTiming(modes::M1280x720at60(), 1210, 680)
      .Build();
}

EdidBlock DesktopBase() {
  return EdidBuilder()
      .Manufacturer("NVM", 0x2401, 0x0001E240)
      .Made(30, 2019)
      .ScreenSizeCm(53, 30)
      .Established(established::k640x480at60 | established::k720x400at70 |
                   established::k800x600at60 | established::k800x600at75 |
                   established::k1024x768at60 | established::k1024x768at75 |
                   established::k1280x1024at75)
      .Standard(1280, Aspect::k16x9, 60)
      .Standard(1280, Aspect::k5x4, 60)
      .Standard(1600, Aspect::k16x9, 60)
      .Standard(1680, Aspect::k16x10, 60)
      .DetailedTiming(modes::M1920x1080at60(), 527, 296)
      .RangeLimits(50, 76, 30, 83, 170)
      .Name("FHD Desk 24")
      .SerialText("NV24A0001")
      .Build();
}
}  // namespace

MonitorProfile Desktop1080p() { return {"24-inch 1920 x 1080 desktop monitor", Join({DesktopBase()})}; }

MonitorProfile HdmiTelevision4k() {
  return {"55-inch 3840 x 2160 HDMI television", Join({TelevisionBase(1), TelevisionCta()})};
}

MonitorProfile UnnamedOffice() {
  const EdidBlock base = EdidBuilder()
                             .Manufacturer("NVO", 0x1901, 0x00000101)
                             .Made(5, 2012)
                             .ScreenSizeCm(38, 30)
                             .Established(established::k640x480at60 | established::k800x600at60 |
                                          established::k1024x768at60 |
                                          established::k1280x1024at75)
                             .Standard(1280, Aspect::k5x4, 60)
                             .DetailedTiming(modes::M1280x1024at60(), 376, 301)
                             .RangeLimits(56, 76, 30, 81, 140)
                             .SerialText("OFFICE-19")
                             .Build();
  return {"19-inch 1280 x 1024 monitor without a name", Join({base})};
}

MonitorProfile OneMode(uint16_t width, uint16_t height, uint8_t refresh) {
  const VideoTiming timing = ReducedBlankingTiming(width, height, refresh);
  // Line rate in kHz is the pixel clock divided by the total horizontal pixels. The range limits
  // then allow 10 either side of the refresh and line rates, with floors of 24 Hz and 1 kHz and a
  // ceiling of 255 kHz.
  const uint32_t lineKhz = timing.clockKhz / (uint32_t(timing.hActive) + timing.hBlank);
  const EdidBlock base = EdidBuilder()
                             .Manufacturer("NVO", 0x1A00, 0x00000202)
                             .Made(10, 2020)
                             .ScreenSizeCm(60, 34)
                             .DetailedTiming(timing, 600, 340)
                             .Name("ONE MODE")
                             .RangeLimits(uint8_t(std::max(24, refresh - 10)), uint8_t(refresh + 10),
                                          uint8_t(std::max<uint32_t>(1, lineKhz - 10)),
                                          uint8_t(std::min<uint32_t>(255, lineKhz + 10)),
                                          uint16_t(timing.clockKhz / 1000 + 10))
                             .Build();
  return {"monitor offering " + std::to_string(width) + " x " + std::to_string(height) + " only", Join({base})};
}

MonitorProfile BadChecksum() {
  EdidBlock base = DesktopBase();
  // Adding one leaves the block summing to 1 modulo 256, so EdidChecksumValid rejects it.
  base[127] = static_cast<uint8_t>(base[127] + 1);
  return {"desktop monitor with a corrupted checksum", Join({base})};
}

MonitorProfile OverstatedExtensions() {
  // The base block claims 3 extensions, but only the one CTA block follows it.
  return {"television announcing more extension blocks than it has",
          Join({TelevisionBase(3), TelevisionCta()})};
}
}  // namespace monitors

}  // namespace device
