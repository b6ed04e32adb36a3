// The EDID parse: base block timings and name, CTA-861 extension data blocks and detailed
// timings, the HDMI vendor block, and the audio test over the same data-block walk. The bytes come
// from a monitor, so every read stays inside its 128-byte block and every declared length is
// checked against the room it claims.
#include "driver/client/edid_parser.h"

#include <algorithm>
#include <cstring>

#include "driver/client/cta_formats.h"
#include "driver/client/mode_list.h"
#include "usb/wire.h"

namespace driver {
namespace {

constexpr uint32_t kBlockBytes = 128;
constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr uint32_t kEstablishedOffset = 35;
constexpr uint32_t kStandardOffset = 38;
constexpr uint32_t kStandardCount = 8;
constexpr uint32_t kDescriptorOffsets[] = {54, 72, 90, 108};
constexpr uint32_t kDescriptorBytes = 18;
constexpr uint32_t kExtensionCountOffset = 126;
constexpr uint32_t kChecksumOffset = 127;

constexpr uint8_t kTagMonitorName = 0xFC;
constexpr uint8_t kTagStandardTimings = 0xFA;
constexpr uint32_t kDescriptorTextOffset = 5;
constexpr uint32_t kDescriptorStandardCount = 6;
constexpr uint32_t kBaseNameChars = 12;
constexpr uint32_t kExtensionNameChars = 13;

constexpr uint8_t kCtaTag = 0x02;
constexpr uint8_t kCtaMaxRevision = 3;
constexpr uint32_t kCtaDataBlocksStart = 4;
// A detailed timing in a CTA block must start below this offset to fit before the checksum.
constexpr uint32_t kCtaDescriptorLimit = 109;
constexpr uint8_t kDataBlockAudio = 1;
constexpr uint8_t kDataBlockVideo = 2;
constexpr uint8_t kDataBlockVendor = 3;
constexpr uint8_t kOuiHdmi[3] = {0x03, 0x0C, 0x00};       // 00-0C-03, least significant byte first
constexpr uint8_t kOuiHdmiForum[3] = {0xD8, 0x5D, 0xC4};  // C4-5D-D8

// The device cannot run a pixel clock above this; faster monitor timings are not added as modes.
constexpr uint64_t kMaxAddedClockHz = 300'000'000;

struct EstablishedMode {
  uint16_t width;
  uint16_t height;
  uint16_t refresh;
};
// By bit of the 16-bit value byte 35 (low) and byte 36 (high); bit 1 names no mode we offer.
constexpr EstablishedMode kEstablishedModes[16] = {
    {800, 600, 60},   {0, 0, 0},        {640, 480, 75},  {640, 480, 72},   {640, 480, 67},   {640, 480, 60},
    {720, 480, 88},   {720, 480, 70},   {1280, 1024, 75}, {1024, 768, 75}, {1024, 768, 70}, {1024, 768, 60},
    {1024, 768, 87},  {832, 624, 75},   {800, 600, 75},  {800, 600, 72},
};

// What one parse of the EDID carries from block to block.
struct ParseState {
  bool fit = false;          // HDMI_VIC 1 recorded for 3840 x 2160 at 30 Hz of the list
  bool listChanged = false;  // modes were added: the list needs sorting again
  bool nameFound = false;    // the base block named the monitor
};

bool HasEdidHeader(const uint8_t* edid, uint32_t length) {
  return edid != nullptr && length >= kBlockBytes && std::memcmp(edid, kEdidHeader, sizeof kEdidHeader) == 0;
}

uint8_t BlockSum(const uint8_t* block) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kBlockBytes; ++i) sum = uint8_t(sum + block[i]);
  return sum;
}

// A CTA-861 extension this parser understands, with an intact checksum.
bool IsCtaBlock(const uint8_t* block) {
  return BlockSum(block) == 0 && block[0] == kCtaTag && block[1] <= kCtaMaxRevision;
}

// Where a CTA block's detailed timings start (d), or 0 when the block has neither data blocks
// nor detailed timings. d is a byte; values that would put the data blocks in front of byte 4 or
// past the block end are read as "nothing here", never followed.
uint32_t DetailedTimingOffset(const uint8_t* block) {
  const uint32_t d = block[2];
  if (d < kCtaDataBlocksStart || d >= kBlockBytes) return 0;
  return d;
}

// A walk over a CTA block's data block collection, [4, end).
enum class WalkStep {
  Block,       // a data block, whole inside the collection
  Done,        // the collection ended exactly at its end
  HeaderLast,  // the last byte before the end is a header whose payload does not fit
  Overrun,     // a data block runs past the end
};
struct DataBlock {
  uint8_t tag = 0;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
};
class DataBlockWalk {
 public:
  DataBlockWalk(const uint8_t* block, uint32_t end) : block_(block), end_(end) {}
  WalkStep Next(DataBlock* out) {
    if (offset_ >= end_) return WalkStep::Done;
    const uint8_t header = block_[offset_];
    const uint32_t length = header & 0x1F;
    if (offset_ + 1 + length > end_) return offset_ + 1 == end_ ? WalkStep::HeaderLast : WalkStep::Overrun;
    out->tag = uint8_t(header >> 5);
    out->payload = block_ + offset_ + 1;
    out->length = length;
    offset_ += 1 + length;
    return WalkStep::Block;
  }

 private:
  const uint8_t* block_;
  uint32_t end_;
  uint32_t offset_ = kCtaDataBlocksStart;
};

bool HasOui(const DataBlock& data, const uint8_t (&oui)[3]) {
  return data.length >= 3 && std::memcmp(data.payload, oui, 3) == 0;
}

// The name text of a 0xFC descriptor: up to `chars` characters, ended by a line feed; what
// follows the line feed is padding and is not kept.
void TakeName(HeadContext& head, const uint8_t* descriptor, uint32_t chars) REQUIRES(head.edidMutex) {
  std::memset(head.monitorName, 0, sizeof head.monitorName);
  for (uint32_t i = 0; i < chars; ++i) {
    const uint8_t c = descriptor[kDescriptorTextOffset + i];
    if (c == 0x0A) break;
    head.monitorName[i] = char(c);
  }
}

void DeclareStandardTiming(HeadContext& head, uint8_t first, uint8_t second) REQUIRES(head.edidMutex) {
  if (first == 0x01 && second == 0x01) return;  // unused entry
  const uint32_t width = (uint32_t(first) + 31) * 8;
  uint32_t height = 0;
  switch (second >> 6) {
    case 0:
      height = width * 10 / 16;
      break;
    case 1:
      height = width * 3 / 4;
      break;
    case 2:
      height = width * 4 / 5;
      break;
    default:
      height = width * 9 / 16;
      break;
  }
  (void)MarkMode(head, width, height, (second & 0x3F) + 60u);
}

void DeclareStandardTimings(HeadContext& head, const uint8_t* entries, uint32_t count) REQUIRES(head.edidMutex) {
  for (uint32_t i = 0; i < count; ++i) DeclareStandardTiming(head, entries[2 * i], entries[2 * i + 1]);
}

// A timing the monitor gives in full (a detailed timing, an HDMI_VIC): marks the list, and is
// recorded for the device; a mode the list lacks is added when the device can show it. True when
// the list held the mode and the timing was recorded for it.
bool DeclareMonitorTiming(HeadContext& head, const MonitorTiming& timing, ParseState* state)
    REQUIRES(head.edidMutex) {
  if (MarkMode(head, timing.width, timing.height, timing.refresh)) return RecordTiming(head, timing);
  uint32_t width = timing.width;
  uint32_t height = timing.height;
  ToListOrientation(head, &width, &height);
  if (width <= head.maxWidth && height <= head.maxHeight && timing.clockHz <= kMaxAddedClockHz &&
      RecordTiming(head, timing)) {
    if (AddTimingMode(head, timing.width, timing.height, timing.refresh)) state->listChanged = true;
  }
  return false;
}

// The 18-byte detailed timing descriptor's fields; false for one that cannot be shown (zero
// clock, interlaced, no active area or no raster).
bool DecodeDetailedTiming(const uint8_t* d, MonitorTiming* timing) {
  const uint32_t clock = usb::ReadLe16(d);
  if (clock == 0 || (d[17] & 0x80) != 0) return false;
  MonitorTiming t;
  t.clockHz = uint64_t(clock) * 10000;
  t.width = d[2] | uint32_t(d[4] >> 4) << 8;
  t.hBlank = d[3] | uint32_t(d[4] & 0x0F) << 8;
  t.height = d[5] | uint32_t(d[7] >> 4) << 8;
  t.vBlank = d[6] | uint32_t(d[7] & 0x0F) << 8;
  t.hFrontPorch = d[8] | uint32_t((d[11] >> 6) & 3) << 8;
  t.hSync = d[9] | uint32_t((d[11] >> 4) & 3) << 8;
  t.vFrontPorch = uint32_t(d[10] >> 4) | uint32_t((d[11] >> 2) & 3) << 4;
  t.vSync = uint32_t(d[10] & 0x0F) | uint32_t(d[11] & 3) << 4;
  t.hBorder = d[15];
  t.vBorder = d[16];
  t.syncFlagA = (d[17] >> 1) & 1;
  t.syncFlagB = (d[17] >> 2) & 1;
  const uint64_t total = (uint64_t(t.width) + t.hBlank) * (uint64_t(t.height) + t.vBlank);
  if (total == 0 || t.width == 0 || t.height == 0) return false;
  // Rounded to the nearest hertz; a raster far too large for its clock rounds to 0 and is no mode.
  t.refresh = uint32_t((total + 2 * t.clockHz) / (2 * total));
  if (t.refresh == 0) return false;
  *timing = t;
  return true;
}

// Bytes 0 to 11 of a detailed timing descriptor for `t` (the inverse of the decode above).
void EncodeDetailedTiming(const MonitorTiming& t, uint8_t* d) {
  usb::WriteLe16(d, uint16_t(t.clockHz / 10000));
  d[2] = uint8_t(t.width);
  d[3] = uint8_t(t.hBlank);
  d[4] = uint8_t((t.width >> 8) << 4 | ((t.hBlank >> 8) & 0x0F));
  d[5] = uint8_t(t.height);
  d[6] = uint8_t(t.vBlank);
  d[7] = uint8_t((t.height >> 8) << 4 | ((t.vBlank >> 8) & 0x0F));
  d[8] = uint8_t(t.hFrontPorch);
  d[9] = uint8_t(t.hSync);
  d[10] = uint8_t((t.vFrontPorch & 0x0F) << 4 | (t.vSync & 0x0F));
  d[11] = uint8_t(((t.hFrontPorch >> 8) & 3) << 6 | ((t.hSync >> 8) & 3) << 4 | ((t.vFrontPorch >> 4) & 3) << 2 |
                  ((t.vSync >> 4) & 3));
}

void ParseDescriptor(HeadContext& head, const uint8_t* descriptor, bool inExtension, ParseState* state)
    REQUIRES(head.edidMutex) {
  if (usb::ReadLe16(descriptor) != 0) {
    MonitorTiming timing;
    if (DecodeDetailedTiming(descriptor, &timing)) (void)DeclareMonitorTiming(head, timing, state);
    return;
  }
  switch (descriptor[3]) {
    case kTagMonitorName:
      if (!inExtension) {
        TakeName(head, descriptor, kBaseNameChars);
        state->nameFound = true;
      } else if (head.monitorName[0] == 0) {
        TakeName(head, descriptor, kExtensionNameChars);
      }
      break;
    case kTagStandardTimings:
      DeclareStandardTimings(head, descriptor + kDescriptorTextOffset, kDescriptorStandardCount);
      break;
    default:
      break;
  }
}

// HDMI 1.4b vendor block: OUI (3), physical address (2), then optional bytes, each present only
// when the block is long enough; the HDMI_VIC list follows the flags byte at payload offset 7,
// the latency fields it announces, and two bytes of 3D and list-length fields.
void ParseHdmiBlock(HeadContext& head, const DataBlock& data, ParseState* state) REQUIRES(head.edidMutex) {
  constexpr uint32_t kFlagsOffset = 7;
  if (data.length <= kFlagsOffset) return;
  const uint8_t flags = data.payload[kFlagsOffset];
  if ((flags & 0x20) == 0) return;  // HDMI_Video_present
  uint32_t at = kFlagsOffset + 1;
  if ((flags & 0x80) != 0) at += 2;  // video and audio latency
  if ((flags & 0x40) != 0) at += 2;  // interlaced video and audio latency
  const uint32_t lengthsAt = at + 1;  // after the 3D_present / Image_Size byte
  if (lengthsAt >= data.length) return;
  const uint32_t vicCount = data.payload[lengthsAt] >> 5;
  // A list longer than the payload is cut at its end: what follows is another block.
  for (uint32_t i = 0, vicAt = lengthsAt + 1; i < vicCount && vicAt < data.length; ++i, ++vicAt) {
    MonitorTiming timing;
    if (!HdmiVicTiming(data.payload[vicAt], &timing)) continue;
    if (DeclareMonitorTiming(head, timing, state) && timing.width == 3840 && timing.height == 2160 &&
        timing.refresh == 30) {
      state->fit = true;
    }
  }
}

void ParseVideoBlock(HeadContext& head, const DataBlock& data) REQUIRES(head.edidMutex) {
  for (uint32_t i = 0; i < data.length; ++i) {
    const uint8_t svd = data.payload[i];
    // 1 to 127 name the format; 129 to 192 name formats 1 to 64 marked native. 0 and 128 are
    // reserved, and 193 to 255 name formats beyond the table.
    uint32_t vic = 0;
    if (svd >= 1 && svd <= 127) {
      vic = svd;
    } else if (svd >= 129 && svd <= 192) {
      vic = svd & 0x7F;
    }
    const CtaVideoFormat* format = FindCtaVideoFormat(vic);
    if (format == nullptr || format->interlaced) continue;
    (void)MarkMode(head, format->width, format->height, format->refresh);
    if (format->pixelRepetition == 2) (void)MarkMode(head, format->width * 2u, format->height, format->refresh);
  }
}

void ParseCeaBlock(HeadContext& head, const uint8_t* block, ParseState* state) REQUIRES(head.edidMutex) {
  if (!IsCtaBlock(block)) return;
  const uint32_t d = DetailedTimingOffset(block);
  if (d == 0) return;
  DataBlockWalk walk(block, d);
  DataBlock data;
  for (;;) {
    const WalkStep step = walk.Next(&data);
    if (step == WalkStep::Overrun) return;  // the block is damaged; its timings are not trusted
    if (step != WalkStep::Block) break;
    if (data.tag == kDataBlockVideo) {
      ParseVideoBlock(head, data);
    } else if (data.tag == kDataBlockVendor && HasOui(data, kOuiHdmi)) {
      // The HDMI Forum block (C4-5D-D8) has no HDMI_VIC list; it and other vendors' blocks are
      // passed over, whatever the block's revision.
      ParseHdmiBlock(head, data, state);
    }
  }
  for (uint32_t at = d; at < kCtaDescriptorLimit; at += kDescriptorBytes) {
    ParseDescriptor(head, block + at, true, state);
  }
}

void ParseBaseBlock(HeadContext& head, uint8_t* edid, uint32_t length, ParseState* state) REQUIRES(head.edidMutex) {
  const uint32_t established = edid[kEstablishedOffset] | uint32_t(edid[kEstablishedOffset + 1]) << 8;
  for (uint32_t bit = 0; bit < 16; ++bit) {
    const EstablishedMode& mode = kEstablishedModes[bit];
    if ((established & (1u << bit)) != 0 && mode.width != 0) (void)MarkMode(head, mode.width, mode.height, mode.refresh);
  }
  DeclareStandardTimings(head, edid + kStandardOffset, kStandardCount);
  for (uint32_t offset : kDescriptorOffsets) ParseDescriptor(head, edid + offset, false, state);
  if (!state->nameFound) SetUnknownMonitorName(head);

  const uint32_t extensions = edid[kExtensionCountOffset];
  if (extensions != 0 && length < (extensions + 1) * kBlockBytes) {
    // Extensions that were not read: the buffer stands for the base block alone from now on, with
    // its checksum kept.
    edid[kChecksumOffset] = uint8_t(edid[kChecksumOffset] + extensions);
    edid[kExtensionCountOffset] = 0;
  } else {
    for (uint32_t k = 1; k <= extensions; ++k) ParseCeaBlock(head, edid + k * kBlockBytes, state);
  }
  if (state->listChanged) SortModeList(head);
}

// Writes 3840 x 2160 at 30 Hz into the first detailed timing of the base block, for monitors that
// list it only as an HDMI_VIC: the device then finds it where it looks first.
void PatchFor3840x2160At30(uint8_t* edid) {
  for (uint32_t offset : kDescriptorOffsets) {
    uint8_t* d = edid + offset;
    if (usb::ReadLe16(d) == 0) continue;
    MonitorTiming timing;
    (void)HdmiVicTiming(1, &timing);
    EncodeDetailedTiming(timing, d);
    d[15] = 0;
    d[16] = 0;
    d[17] = uint8_t(d[17] & 0x7F);
    edid[kChecksumOffset] = uint8_t(edid[kChecksumOffset] - BlockSum(edid));
    return;
  }
}

}  // namespace

void SetUnknownMonitorName(HeadContext& head) {
  static_assert(sizeof kUnknownMonitorName <= sizeof head.monitorName);
  std::memset(head.monitorName, 0, sizeof head.monitorName);
  std::memcpy(head.monitorName, kUnknownMonitorName, sizeof kUnknownMonitorName);
}

void ParseEdid(HeadContext& head, uint8_t* edid, uint32_t length) {
  const bool valid = HasEdidHeader(edid, length);
  std::memset(head.monitorName, 0, sizeof head.monitorName);
  const bool redirectModel = head.adapter != nullptr && head.adapter->driverModel == kDriverModelRedirect;
  if (redirectModel) {
    // Nothing is marked in this model, so the device's modes keep their flags; only the timings
    // and the modes the last EDID added are replaced.
    ForgetEdidTimings(head);
    ParseState state;
    if (valid) {
      ParseBaseBlock(head, edid, length, &state);
    } else {
      SetUnknownMonitorName(head);
    }
    head.edidParsed = 1;
    return;
  }

  ClearMonitorFindings(head);
  if (!valid) {
    ApplyMonitorLimits(head);
    SetUnknownMonitorName(head);
    head.edidParsed = 1;
    return;
  }
  ParseState state;
  ParseBaseBlock(head, edid, length, &state);
  if (state.fit) {
    PatchFor3840x2160At30(edid);
    ClearMonitorFindings(head);
    std::memset(head.monitorName, 0, sizeof head.monitorName);
    ParseState again;
    ParseBaseBlock(head, edid, length, &again);
  }
  head.monitorMaxWidth = std::min(head.listMaxWidth, head.monitorMaxWidth);
  head.monitorMaxHeight = std::min(head.listMaxHeight, head.monitorMaxHeight);
  const uint64_t listPixels = head.listMaxBytes / 4;
  if (listPixels < head.monitorMaxPixels) head.monitorMaxPixels = uint32_t(listPixels);
  head.edidParsed = 1;
}

bool HasAudioSupport(const uint8_t* edid, uint32_t length) {
  if (length <= kBlockBytes || !HasEdidHeader(edid, length)) return false;
  const uint32_t extensions = edid[kExtensionCountOffset];
  if (extensions == 0 || length < (extensions + 1) * kBlockBytes) return false;
  for (uint32_t k = 1; k <= extensions; ++k) {
    const uint8_t* block = edid + k * kBlockBytes;
    if (!IsCtaBlock(block)) continue;
    const uint32_t d = DetailedTimingOffset(block);
    if (d <= kCtaDataBlocksStart) continue;
    DataBlockWalk walk(block, d);
    DataBlock data;
    while (walk.Next(&data) == WalkStep::Block) {
      if (data.tag == kDataBlockAudio) return true;
      // Audio is trusted only from a monitor whose vendor blocks are HDMI's own: a block of
      // another vendor before the audio block rules the extension out.
      if (data.tag == kDataBlockVendor && !HasOui(data, kOuiHdmi) && !HasOui(data, kOuiHdmiForum)) break;
    }
  }
  return false;
}

}  // namespace driver
