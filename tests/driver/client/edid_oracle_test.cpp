// Real monitors' EDIDs (tests/data/edid) read twice: by the driver's parser and by an independent
// decoder, Debian's edid-decode. What edid-decode lists, put through the rules below where this
// driver reads an EDID its own way on purpose, must be what the parse marks, records and names.
#include <gtest/gtest.h>

// GCC 12 warns inside <regex>'s own std::function members at -O1, a false positive of the library
// header; the parsing below is what needs regular expressions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "device/timing.h"
#include "driver/adapter.h"
#include "driver/client/edid_parser.h"
#include "driver/client/mode_list.h"
#include "kernel/pool.h"
#include "kernel/sync.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/support/run_program.h"

#ifndef NIVRA_EDID_DATA_DIR
#error "NIVRA_EDID_DATA_DIR must name the folder of the monitors' EDIDs"
#endif

namespace driver {
namespace {

constexpr uint32_t kBlock = 128;
// The device reads the base block and at most this many extensions.
constexpr uint32_t kExtensionsRead = 3;

// ---------------------------------------------------------------------------------------------
// Running edid-decode
// ---------------------------------------------------------------------------------------------

using test_support::ProgramOutput;

// The tool's diagnostics are not part of what it decodes.
ProgramOutput RunProgram(const std::string& command) {
  return test_support::RunProgram(command + " 2>/dev/null");
}

bool EdidDecodeInstalled() { return test_support::ProgramInstalled("edid-decode"); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// edid-decode's long listing of bytes, through a file of their own.
ProgramOutput DecodeBytes(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/nivra-edid-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  ProgramOutput out = written ? RunProgram(std::string("edid-decode -s -L ") + path) : ProgramOutput{};
  unlink(path);
  return out;
}

// ---------------------------------------------------------------------------------------------
// What edid-decode reads
// ---------------------------------------------------------------------------------------------

enum class Kind { Established, Standard, Detailed, Name, Svd, HdmiVic };

struct Raster {
  bool shown = false;
  uint32_t hFront = 0, hSync = 0, hBack = 0, hBorder = 0;
  uint32_t vFront = 0, vSync = 0, vBack = 0, vBorder = 0;
  bool hPositive = false, vPositive = false;
};

// One thing the monitor declares, in the order edid-decode lists it.
struct Declared {
  Kind kind = Kind::Detailed;
  uint32_t width = 0, height = 0;
  bool interlaced = false;
  double hz = 0;
  uint32_t clockKhz = 0;
  // Sync polarities mean something only for digital separate sync; edid-decode names the other
  // kinds (analog, composite) in the timing's note.
  bool separateSync = true;
  Raster raster;
  uint32_t code = 0;  // VIC or HDMI_VIC
  std::string name;
  std::string line;
};

struct DecodedBlock {
  uint32_t index = 0;
  std::string type;
  std::vector<Declared> items;
  // An audio data block comes before any vendor-specific data block that is not HDMI's.
  bool audioBeforeForeignVendor = false;
};

struct DecodedEdid {
  uint32_t major = 0, minor = 0;
  std::vector<DecodedBlock> blocks;
  const DecodedBlock* Block(uint32_t index) const {
    for (const DecodedBlock& b : blocks) {
      if (b.index == index) return &b;
    }
    return nullptr;
  }
};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool IsHdmiVendorBlock(const std::string& section) {
  return StartsWith(section, "Vendor-Specific Data Block") && section.find("OUI 00-0C-03") != std::string::npos;
}

bool IsForeignVendorBlock(const std::string& section) {
  return StartsWith(section, "Vendor-Specific Data Block") && section.find("OUI 00-0C-03") == std::string::npos &&
         section.find("OUI C4-5D-D8") == std::string::npos;
}

DecodedEdid ParseDecoderOutput(const std::string& text) {
  static const std::regex blockLine(R"(^Block (\d+), (.*):$)");
  static const std::regex versionLine(R"(EDID Structure Version & Revision: (\d+)\.(\d+))");
  static const std::regex timingLine(R"(^\s*(\S.*?)\s*:\s+(\d+)x(\d+)(i?)\s+([0-9.]+) Hz(.*)$)");
  static const std::regex clock(R"(([0-9.]+) MHz)");
  static const std::regex hLine(R"(Hfront\s+(\d+) Hsync\s+(\d+) Hback\s+(-?\d+) Hpol ([PN])(?: Hborder (\d+))?)");
  static const std::regex vLine(R"(Vfront\s+(\d+) Vsync\s+(\d+) Vback\s+(-?\d+) Vpol ([PN])(?: Vborder (\d+))?)");
  static const std::regex nameLine(R"(Display Product Name: '(.*)'$)");
  static const std::regex vicLabel(R"(^VIC\s+(\d+)$)");
  static const std::regex hdmiVicLabel(R"(^HDMI VIC (\d+)$)");

  DecodedEdid edid;
  DecodedBlock* block = nullptr;
  std::string section;      // the heading at two spaces' indent
  bool inStandardIds = false;  // a standard-timing descriptor among the detailed ones
  bool foreignVendorSeen = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, blockLine)) {
      edid.blocks.push_back({uint32_t(std::stoul(m[1])), m[2], {}, false});
      block = &edid.blocks.back();
      section.clear();
      inStandardIds = false;
      foreignVendorSeen = false;
      continue;
    }
    if (block == nullptr) continue;
    if (std::regex_search(line, m, versionLine)) {
      edid.major = uint32_t(std::stoul(m[1]));
      edid.minor = uint32_t(std::stoul(m[2]));
    }
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const std::string body = line.substr(indent);
    if (indent == 2 && body.back() == ':') {
      section = body.substr(0, body.size() - 1);
      inStandardIds = false;
      if (StartsWith(section, "Audio Data Block") && !foreignVendorSeen) block->audioBeforeForeignVendor = true;
      if (IsForeignVendorBlock(section)) foreignVendorSeen = true;
      continue;
    }
    if (indent == 4 && section == "Detailed Timing Descriptors") {
      inStandardIds = body == "Standard Timing Identifications:";
    }
    Declared* last = block->items.empty() ? nullptr : &block->items.back();
    if (last != nullptr && std::regex_search(line, m, hLine) && !last->raster.shown) {
      last->raster.hFront = uint32_t(std::stoul(m[1]));
      last->raster.hSync = uint32_t(std::stoul(m[2]));
      last->raster.hBack = uint32_t(std::stol(m[3]));
      last->raster.hPositive = m[4] == "P";
      last->raster.hBorder = m[5].matched ? uint32_t(std::stoul(m[5])) : 0;
      continue;
    }
    if (last != nullptr && std::regex_search(line, m, vLine) && !last->raster.shown) {
      last->raster.vFront = uint32_t(std::stoul(m[1]));
      last->raster.vSync = uint32_t(std::stoul(m[2]));
      last->raster.vBack = uint32_t(std::stol(m[3]));
      last->raster.vPositive = m[4] == "P";
      last->raster.vBorder = m[5].matched ? uint32_t(std::stoul(m[5])) : 0;
      last->raster.shown = true;  // an interlaced format's second field line repeats the first
      continue;
    }
    if (std::regex_search(line, m, nameLine)) {
      if (section == "Detailed Timing Descriptors") {
        Declared item;
        item.kind = Kind::Name;
        item.name = m[1];
        item.line = body;
        block->items.push_back(item);
      }
      continue;
    }
    if (!std::regex_match(line, m, timingLine)) continue;
    Declared item;
    item.width = uint32_t(std::stoul(m[2]));
    item.height = uint32_t(std::stoul(m[3]));
    item.interlaced = m[4] == "i";
    item.hz = std::stod(m[5]);
    item.line = body;
    const std::string label = m[1];
    const std::string rest = m[6];
    std::smatch c;
    if (std::regex_search(rest, c, clock)) item.clockKhz = uint32_t(std::llround(std::stod(c[1]) * 1000));
    item.separateSync = rest.find("analog") == std::string::npos && rest.find("composite") == std::string::npos;
    std::smatch code;
    if (section == "Established Timings I & II") {
      item.kind = Kind::Established;
    } else if (section == "Standard Timings" || (section == "Detailed Timing Descriptors" && inStandardIds)) {
      item.kind = Kind::Standard;
    } else if (section == "Detailed Timing Descriptors" && StartsWith(label, "DTD ")) {
      item.kind = Kind::Detailed;
    } else if (section == "Video Data Block" && std::regex_match(label, code, vicLabel)) {
      item.kind = Kind::Svd;
      item.code = uint32_t(std::stoul(code[1]));
    } else if (IsHdmiVendorBlock(section) && std::regex_match(label, code, hdmiVicLabel)) {
      item.kind = Kind::HdmiVic;
      item.code = uint32_t(std::stoul(code[1]));
    } else {
      continue;  // formats of blocks the driver does not read (4:2:0 maps, DisplayID, ...)
    }
    block->items.push_back(item);
  }
  return edid;
}

// ---------------------------------------------------------------------------------------------
// The head under test
// ---------------------------------------------------------------------------------------------

// The device side of a head: its USB release and the timing records its output offers.
struct DeviceConfig {
  const char* label;
  uint16_t usbVersion;
  uint16_t largestWidth;  // the device's records go up to this size
  uint16_t largestHeight;
};

// Test names and failure messages name a configuration by its label.
void PrintTo(const DeviceConfig& config, std::ostream* out) { *out << config.label; }

constexpr DeviceConfig kUsb3Adapter{"usb3_4k", 0x0320, 3840, 2160};
constexpr DeviceConfig kUsb2Adapter{"usb2_1200", 0x0200, 1920, 1200};

// Gives the head the device's records and the mode list built from them, as the start does.
void GiveHeadDeviceModes(HeadContext& head, const DeviceConfig& config) REQUIRES(head.edidMutex) {
  const std::vector<device::VideoTiming> timings =
      device::StandardTimingTable(config.largestWidth, config.largestHeight);
  head.adapter->usbVersion = config.usbVersion;
  head.outputInfo = uint32_t(timings.size());
  head.timingTable = static_cast<uint8_t*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, timings.size() * device::kTimingRecordSize, kTagTimingTable));
  ASSERT_NE(head.timingTable, nullptr);
  head.maxWidth = 0;
  head.maxHeight = 0;
  for (size_t i = 0; i < timings.size(); ++i) {
    const device::TimingRecordBytes record = device::EncodeTimingRecord(device::MakeTimingRecord(timings[i]));
    std::memcpy(head.timingTable + i * record.size(), record.data(), record.size());
    head.maxWidth = std::max<uint32_t>(head.maxWidth, timings[i].hActive);
    head.maxHeight = std::max<uint32_t>(head.maxHeight, timings[i].vActive);
  }
  ASSERT_EQ(BuildModeList(head), STATUS_SUCCESS);
}

// A timing as the device gets it: the fields of a 32-byte record, read little-endian.
struct RecordFields {
  uint32_t clockKhz = 0, refresh = 0;
  uint32_t hTotal = 0, hActive = 0, hSyncStart = 0, hSync = 0;
  uint32_t vTotal = 0, vActive = 0, vSyncStart = 0, vSync = 0;
  uint32_t pllFraction = 0, pllDenominator = 0, pllInteger = 0, pllCode = 0;
  uint32_t flagA = 0, flagB = 0, byte30 = 0, byte31 = 0;
};

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

RecordFields ReadRecord(const uint8_t (&r)[32]) {
  RecordFields f;
  f.clockKhz = Le32(r);
  f.refresh = r[4];
  f.hTotal = Le16(r + 6);
  f.hActive = Le16(r + 8);
  f.hSyncStart = Le16(r + 10);
  f.hSync = Le16(r + 12);
  f.vTotal = Le16(r + 14);
  f.vActive = Le16(r + 16);
  f.vSyncStart = Le16(r + 18);
  f.vSync = Le16(r + 20);
  f.pllFraction = Le16(r + 22);
  f.pllDenominator = Le16(r + 24);
  f.pllInteger = r[26];
  f.pllCode = r[27];
  f.flagA = r[28];
  f.flagB = r[29];
  f.byte30 = r[30];
  f.byte31 = r[31];
  return f;
}

// The fields of a recorded timing that follow from the monitor's declaration, as one line, so
// that a failure shows both whole lists.
std::string TimingText(uint32_t width, uint32_t height, uint32_t refresh, const RecordFields& f, bool withSync) {
  std::ostringstream out;
  out << width << "x" << height << "@" << refresh << " " << f.clockKhz << " kHz, h " << f.hActive << "/" << f.hSyncStart
      << "+" << f.hSync << "/" << f.hTotal << ", v " << f.vActive << "/" << f.vSyncStart << "+" << f.vSync << "/"
      << f.vTotal << ", refresh byte " << f.refresh << ", byte 31 " << f.byte31;
  if (withSync) out << ", sync " << f.flagA << f.flagB;
  return out.str();
}

std::string ModeText(const ModeRecord& m) {
  std::ostringstream out;
  out << m.width << "x" << m.height << "@" << m.refresh << " bpp " << m.bitsPerPixel << " index " << m.timingIndex
      << (m.supported ? " supported" : "") << (m.enabled ? " enabled" : "");
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Where the driver reads an EDID its own way. Each rule turns what edid-decode lists into what
// the driver is expected to take from it.
// ---------------------------------------------------------------------------------------------
namespace rules {

// Established timings come from the 16 bits of bytes 35 and 36 through the driver's own table:
// - byte 37 (the manufacturer's timing, 1152x870 at 75) is not read;
// - bit 1 (800x600 at 56) is left out of the table: the list has no mode below 60 Hz for it;
// - bits 6 and 7 (720x400 at 88 and 70) stand for 720x480, the text-mode size the list offers;
// - bit 12 (1024x768 interlaced at 87) is taken as 1024x768 up to 87 Hz, since marking only
//   asks whether the monitor takes that size at that rate or faster.
// False when the driver does not read the timing at all.
bool EstablishedAsRead(Declared& t) {
  if (t.width == 1152 && t.height == 870) return false;
  if (t.width == 800 && t.height == 600 && std::lround(t.hz) == 56) return false;
  if (t.width == 720 && t.height == 400) t.height = 480;
  t.interlaced = false;
  return true;
}

// Aspect code 0 of a standard timing is 16:10 whatever the EDID's version; edid-decode gives it
// its old meaning, 1:1, in EDIDs before 1.3. The refresh is the entry's nominal one, which is
// what edid-decode's exact rate rounds to.
void StandardAsRead(Declared& t, const DecodedEdid& edid) {
  const bool before13 = edid.major == 1 && edid.minor < 3;
  if (before13 && t.width == t.height) t.height = t.width * 10 / 16;
}

// The device's PLL makes 25 to 400 MHz: a timing outside is never recorded.
bool ClockRecordable(uint32_t clockKhz) { return clockKhz >= 25000 && clockKhz <= 400000; }
// A mode the list lacks is added only up to 300 MHz and within the device's largest record.
bool Addable(const Declared& t, uint32_t maxWidth, uint32_t maxHeight) {
  return t.clockKhz <= 300000 && t.width <= maxWidth && t.height <= maxHeight;
}

// Only VICs 1 to 107 name a format. edid-decode also shows 108 to 219 and reads SVD bytes 193 to
// 255 as VICs of that number; the driver passes all of those over.
bool VicKnown(uint32_t vic) { return vic >= 1 && vic <= 107; }

// The standard-definition formats that send every pixel twice appear in edid-decode at their
// link width (1440); they are offered at 720 and at 1440 both.
bool PixelRepeated(const Declared& t) { return t.width == 1440 && (t.interlaced || t.height <= 288); }

// Names keep at most 12 characters from the base block and 13 from an extension (read only while
// the name is still empty): the lengths the display side has always been given. edid-decode
// shows all 13.
constexpr size_t kBaseNameLength = 12;
constexpr size_t kExtensionNameLength = 13;

// Eight recorded timings at most: the head keeps eight device records for the monitor.
constexpr size_t kTimingSlots = 8;

// How the driver reads extension block k of what the device returned (raw bytes): whether at
// all (a CTA-861 block, revision 3 or older, with a valid checksum), whether its data blocks
// (an offset d of 4 or less, or beyond the block, leaves none), and its detailed timings (none
// when d is 0 or no descriptor starts below byte 109).
struct ExtensionReading {
  bool parsed = false;
  bool dataBlocks = false;
  bool detailed = false;
  std::string unmodelled;  // a layout this oracle cannot check against edid-decode
};

ExtensionReading ReadExtension(const uint8_t* block) {
  ExtensionReading r;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kBlock; ++i) sum = uint8_t(sum + block[i]);
  r.parsed = sum == 0 && block[0] == 0x02 && block[1] <= 3;
  if (!r.parsed) return r;
  const uint32_t d = block[2];
  r.dataBlocks = d > 4 && d <= 127;
  r.detailed = d >= 4 && d < 109;
  if (d >= 1 && d <= 3) r.unmodelled = "detailed timings from offset " + std::to_string(d);
  if (r.dataBlocks) {
    // A data block running past d ends the block's parse; edid-decode reads on.
    uint32_t offset = 4;
    while (offset < d) {
      const uint32_t length = block[offset] & 0x1F;
      if (offset + 1 + length > d) r.unmodelled = "a data block running past d";
      offset += 1 + length;
    }
  }
  return r;
}

}  // namespace rules

// ---------------------------------------------------------------------------------------------
// The expected outcome of a parse
// ---------------------------------------------------------------------------------------------

struct ExpectedTiming {
  uint32_t width = 0, height = 0, refresh = 0;
  RecordFields fields;
  bool separateSync = true;
};

class Expectation {
 public:
  Expectation(std::vector<ModeRecord> list, uint32_t capacity, uint32_t maxWidth, uint32_t maxHeight)
      : modes(std::move(list)), capacity_(capacity), maxWidth_(maxWidth), maxHeight_(maxHeight) {
    for (ModeRecord& m : modes) m.supported = 0;
  }

  std::vector<ModeRecord> modes;
  std::vector<ExpectedTiming> timings;
  std::string name;
  uint32_t limitWidth = 0, limitHeight = 0;
  uint64_t limitPixels = 0;
  bool fit = false;  // the monitor offers 3840x2160 at 30 in its HDMI block and it was recorded
  std::string unmodelled;

  void Apply(const DecodedEdid& edid, const std::vector<uint8_t>& bytes) {
    const DecodedBlock* base = edid.Block(0);
    bool nameFound = false;
    for (Declared t : base->items) {
      switch (t.kind) {
        case Kind::Established:
          if (rules::EstablishedAsRead(t)) Mark(t.width, t.height, Refresh(t));
          break;
        case Kind::Standard:
          rules::StandardAsRead(t, edid);
          Mark(t.width, t.height, Refresh(t));
          break;
        case Kind::Detailed:
          Detailed(t);
          break;
        case Kind::Name:
          name = t.name.substr(0, rules::kBaseNameLength);
          nameFound = true;
          break;
        default:
          break;
      }
    }
    if (!nameFound) name = kUnknownMonitorName;

    const uint32_t announced = bytes[126];
    if (announced == 0 || bytes.size() < (announced + 1) * kBlock) return;
    for (uint32_t k = 1; k <= announced; ++k) {
      const rules::ExtensionReading reading = rules::ReadExtension(bytes.data() + k * kBlock);
      if (!reading.unmodelled.empty()) unmodelled = "block " + std::to_string(k) + ": " + reading.unmodelled;
      const DecodedBlock* block = edid.Block(k);
      if (!reading.parsed || block == nullptr) continue;
      for (Declared t : block->items) {
        switch (t.kind) {
          case Kind::Svd:
            if (reading.dataBlocks) VideoFormat(t);
            break;
          case Kind::HdmiVic:
            if (reading.dataBlocks) HdmiFormat(t);
            break;
          case Kind::Detailed:
            if (reading.detailed) Detailed(t);
            break;
          case Kind::Standard:
            if (reading.detailed) {
              rules::StandardAsRead(t, edid);
              Mark(t.width, t.height, Refresh(t));
            }
            break;
          case Kind::Name:
            if (reading.detailed && name.empty()) name = t.name.substr(0, rules::kExtensionNameLength);
            break;
          default:
            break;
        }
      }
    }
    std::stable_sort(modes.begin(), modes.end(), [](const ModeRecord& a, const ModeRecord& b) {
      return std::tie(a.width, a.height, a.refresh) < std::tie(b.width, b.height, b.refresh);
    });
  }

 private:
  static uint32_t Refresh(const Declared& t) { return uint32_t(std::lround(t.hz)); }

  // The monitor takes this size at this rate: every mode of the size up to that rate is marked.
  bool Mark(uint32_t width, uint32_t height, uint32_t refresh) {
    limitWidth = std::max(limitWidth, width);
    limitHeight = std::max(limitHeight, height);
    limitPixels = std::max<uint64_t>(limitPixels, uint64_t(width) * height);
    bool marked = false;
    for (ModeRecord& m : modes) {
      if (m.width == width && m.height == height && m.refresh <= refresh) {
        m.supported = 1;
        marked = true;
      }
    }
    return marked;
  }

  bool Record(const Declared& t, uint32_t refresh) {
    if (!rules::ClockRecordable(t.clockKhz)) return false;
    for (const ExpectedTiming& e : timings) {
      if (e.width == t.width && e.height == t.height && e.refresh == refresh) return false;
    }
    if (timings.size() == rules::kTimingSlots) return false;
    ExpectedTiming e;
    e.width = t.width;
    e.height = t.height;
    e.refresh = refresh;
    e.separateSync = t.separateSync;
    RecordFields& f = e.fields;
    f.clockKhz = t.clockKhz;
    f.refresh = refresh;
    f.hActive = t.width;
    f.hSyncStart = t.width + t.raster.hFront;
    f.hSync = t.raster.hSync;
    f.hTotal = t.width + t.raster.hFront + t.raster.hSync + t.raster.hBack;
    f.vActive = t.height;
    f.vSyncStart = t.height + t.raster.vFront;
    f.vSync = t.raster.vSync;
    f.vTotal = t.height + t.raster.vFront + t.raster.vSync + t.raster.vBack;
    f.flagA = t.raster.hPositive;
    f.flagB = t.raster.vPositive;
    // The device takes 2 in byte 31 for modes 1360 and 1680 wide.
    f.byte31 = t.width == 1360 || t.width == 1680 ? 2 : 0;
    if (!t.raster.shown || t.raster.hBorder != 0 || t.raster.vBorder != 0) {
      unmodelled = "a recorded timing without its raster or with borders: " + t.line;
    }
    timings.push_back(e);
    return true;
  }

  void Add(uint32_t width, uint32_t height, uint32_t refresh) {
    if (modes.size() >= capacity_) return;
    ModeRecord m;
    m.timingIndex = kAddedFromEdid;
    m.width = uint16_t(width);
    m.height = uint16_t(height);
    m.bitsPerPixel = 32;
    m.refresh = uint16_t(refresh);
    m.supported = 1;
    m.enabled = 1;
    modes.push_back(m);
  }

  // A detailed timing: marks its size; recorded when it marked something, else recorded and
  // added when the device can show it. Interlaced timings are skipped: the device scans
  // progressively only.
  void Detailed(const Declared& t) {
    if (t.interlaced) return;
    const uint32_t refresh = Refresh(t);
    if (Mark(t.width, t.height, refresh)) {
      Record(t, refresh);
    } else if (rules::Addable(t, maxWidth_, maxHeight_) && Record(t, refresh)) {
      Add(t.width, t.height, refresh);
    }
  }

  void VideoFormat(const Declared& t) {
    if (!rules::VicKnown(t.code) || t.interlaced) return;
    if (rules::PixelRepeated(t)) Mark(t.width / 2, t.height, Refresh(t));
    Mark(t.width, t.height, Refresh(t));
  }

  // An HDMI_VIC format, handled as a detailed timing; recording 3840x2160 at 30 this way sets
  // the fit flag.
  void HdmiFormat(const Declared& t) {
    if (t.code < 1 || t.code > 4) return;
    const uint32_t refresh = Refresh(t);
    if (Mark(t.width, t.height, refresh)) {
      if (Record(t, refresh) && t.width == 3840 && t.height == 2160 && refresh == 30) fit = true;
    } else if (rules::Addable(t, maxWidth_, maxHeight_) && Record(t, refresh)) {
      Add(t.width, t.height, refresh);
    }
  }

  uint32_t capacity_;
  uint32_t maxWidth_;
  uint32_t maxHeight_;
};

// Whether HasAudioSupport should find an audio-capable monitor in `bytes`, from edid-decode's
// order of data blocks. The audio test reads extension blocks as the parse does: only CTA blocks
// it would parse, and no data blocks where d lies beyond the block (edid-decode reads on there).
bool ExpectedAudio(const DecodedEdid& edid, const std::vector<uint8_t>& bytes) {
  const uint32_t announced = bytes[126];
  if (bytes.size() <= kBlock || announced == 0 || bytes.size() < (announced + 1) * kBlock) return false;
  for (uint32_t k = 1; k <= announced; ++k) {
    const rules::ExtensionReading reading = rules::ReadExtension(bytes.data() + k * kBlock);
    const DecodedBlock* decoded = edid.Block(k);
    if (reading.parsed && reading.dataBlocks && decoded != nullptr && decoded->audioBeforeForeignVendor) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The test
// ---------------------------------------------------------------------------------------------

const char* const kMonitors[] = {
    "Digital_Samsung_SAM010B_18A6FF8BF71E",    "Digital_Goldstar_GSM0001_009307C6E167",
    "Digital_Amazon_AMZ0000_081CE073A5FB",     "Digital_AOC_AOCA518_5D17A1BFBC64",
    "Digital_Acer_ACR0609_9B4BC6FF9641",       "Digital_Others_ZZZE435_5527AD54A530",
    "Digital_Samsung_SAM08F1_AE97CAFB96D9",    "Digital_Dell_DEL4284_438CF0F6703A",
    "Digital_Apple_APPAE22_7791A79DE7B8",      "Analog_Others_CVT4668_B310CF0C3D1A",
    "Digital_AU-Optronics_AUO0025_64FA0F5C526E", "Analog_Acer_API010D_D3421413B0A1",
    "Digital_DENON_DON0076_E48B7594FA3C",      "Analog_AOC_AOC0236_071C42F7E230",
};

using OracleCase = std::tuple<const char*, DeviceConfig>;

class EdidOracleTest : public ::testing::TestWithParam<OracleCase> {
 protected:
  test::TestAdapter testAdapter;
  HeadContext& head = testAdapter.head(0);
};

// The first descriptor of the base block with a non-zero clock.
uint32_t FirstTimingDescriptor(const std::vector<uint8_t>& bytes) {
  for (uint32_t at = 54; at <= 108; at += 18) {
    if (Le16(&bytes[at]) != 0) return at;
  }
  return 0;
}

// The 3840x2160 at 30 patch touches only the first timing descriptor (bytes 0 to 11, the borders
// and the interlace bit) and the checksum, and edid-decode then reads that descriptor as the
// HDMI format itself.
void ExpectFitPatch(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                    const DecodedEdid& original, const DecodedEdid& patched) {
  const uint32_t at = FirstTimingDescriptor(before);
  ASSERT_NE(at, 0u);
  for (uint32_t i = 0; i < before.size(); ++i) {
    const bool patchable = (i >= at && i < at + 12) || i == at + 15 || i == at + 16 || i == 127;
    if (i == at + 17) {
      EXPECT_EQ(after[i], before[i] & 0x7F) << "flags byte of the patched descriptor";
    } else if (!patchable) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kBlock; ++i) sum = uint8_t(sum + after[i]);
  EXPECT_EQ(sum, 0) << "the patched base block's checksum";

  const Declared* hdmi = nullptr;
  for (const DecodedBlock& b : original.blocks) {
    for (const Declared& t : b.items) {
      if (t.kind == Kind::HdmiVic && t.code == 1) hdmi = &t;
    }
  }
  ASSERT_NE(hdmi, nullptr);
  const Declared* first = nullptr;
  for (const Declared& t : patched.Block(0)->items) {
    if (t.kind == Kind::Detailed) {
      first = &t;
      break;
    }
  }
  ASSERT_NE(first, nullptr) << "edid-decode finds no detailed timing in the patched block";
  EXPECT_EQ(std::tie(first->width, first->height, first->interlaced, first->clockKhz),
            std::tie(hdmi->width, hdmi->height, hdmi->interlaced, hdmi->clockKhz));
  EXPECT_EQ(std::lround(first->hz), std::lround(hdmi->hz));
  EXPECT_EQ(std::tie(first->raster.hFront, first->raster.hSync, first->raster.hBack, first->raster.vFront,
                     first->raster.vSync, first->raster.vBack),
            std::tie(hdmi->raster.hFront, hdmi->raster.hSync, hdmi->raster.hBack, hdmi->raster.vFront,
                     hdmi->raster.vSync, hdmi->raster.vBack));
}

// A base block announcing more extensions than were read stands alone afterwards: byte 126 is 0
// and byte 127 makes up for it; nothing else changes.
void ExpectExtensionsDropped(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  const uint8_t announced = before[126];
  EXPECT_EQ(after[126], 0);
  EXPECT_EQ(after[127], uint8_t(before[127] + announced));
  for (uint32_t i = 0; i < before.size(); ++i) {
    if (i != 126 && i != 127) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
}

// The recorded timing's PLL makes the EDID's clock: (integer + fraction / 1000) x 48 MHz over
// the post-divider lands within the fraction's truncation of it, with the smallest divider that
// brings the oscillator to 800 MHz.
void ExpectPllMakesClock(const RecordFields& f) {
  uint32_t divider = 0;
  switch (f.pllCode) {
    case 3: divider = 4; break;
    case 1: divider = 8; break;
    case 2: divider = 16; break;
    case 0: divider = 32; break;
    default: ADD_FAILURE() << "post-divider code " << f.pllCode; return;
  }
  EXPECT_EQ(f.pllDenominator, 1000u);
  EXPECT_LT(f.pllFraction, 1000u);
  const double oscillatorKhz = (f.pllInteger * 1000.0 + f.pllFraction) * 48.0;
  EXPECT_NEAR(oscillatorKhz / divider, f.clockKhz, 48.0 / divider + 1e-6) << "PLL " << f.pllInteger << "."
                                                                          << f.pllFraction << " / " << divider;
  EXPECT_GE(uint64_t(f.clockKhz) * divider, 800000u);
  if (divider > 4) {
    EXPECT_LT(uint64_t(f.clockKhz) * divider / 2, 800000u);
  }
}

TEST_P(EdidOracleTest, ParseAgreesWithEdidDecode) {
  ASSERT_TRUE(EdidDecodeInstalled()) << "edid-decode is not installed (scripts/install-deps installs it)";
  const std::string path = std::string(NIVRA_EDID_DATA_DIR) + "/" + std::get<0>(GetParam()) + ".bin";
  const DeviceConfig& config = std::get<1>(GetParam());
  const std::vector<uint8_t> file = ReadFile(path);
  ASSERT_GE(file.size(), kBlock) << path;
  const ProgramOutput listing = RunProgram("edid-decode -s -L '" + path + "'");
  ASSERT_TRUE(listing.ran) << "edid-decode " << path << " exited with " << listing.exitCode;
  const DecodedEdid decoded = ParseDecoderOutput(listing.text);
  ASSERT_NE(decoded.Block(0), nullptr) << listing.text;

  // What the device hands over: the base block and at most three of the extensions it announces.
  const uint32_t announced = file[126];
  const std::vector<uint8_t> read(file.begin(),
                                  file.begin() + kBlock * (1 + std::min(announced, kExtensionsRead)));
  ASSERT_LE(read.size(), file.size());

  EXPECT_EQ(HasAudioSupport(read.data(), uint32_t(read.size())), ExpectedAudio(decoded, read));

  kernel::MutexGuard guard(head.edidMutex);
  ASSERT_NO_FATAL_FAILURE(GiveHeadDeviceModes(head, config));
  const std::vector<ModeRecord> built(head.modeTable, head.modeTable + head.modeCount);
  const uint32_t listMaxWidth = head.listMaxWidth;
  const uint32_t listMaxHeight = head.listMaxHeight;
  const uint64_t listMaxPixels = head.listMaxBytes / 4;

  std::vector<uint8_t> buffer = read;
  ParseEdid(head, buffer.data(), uint32_t(buffer.size()));

  Expectation want(built, head.modeCapacity, head.maxWidth, head.maxHeight);
  want.Apply(decoded, read);
  ASSERT_EQ(want.unmodelled, "") << "this EDID needs a rule the oracle does not have";
  if (want.fit) {
    // The HDMI block's 3840x2160 at 30 is written into the first detailed timing and the EDID
    // parsed again: the outcome is what edid-decode reads from the patched bytes.
    const ProgramOutput patchedListing = DecodeBytes(buffer);
    ASSERT_TRUE(patchedListing.ran);
    const DecodedEdid patched = ParseDecoderOutput(patchedListing.text);
    ASSERT_NE(patched.Block(0), nullptr);
    ExpectFitPatch(read, buffer, decoded, patched);
    want = Expectation(built, head.modeCapacity, head.maxWidth, head.maxHeight);
    want.Apply(patched, buffer);
  } else if (announced > kExtensionsRead) {
    ExpectExtensionsDropped(read, buffer);
  } else {
    EXPECT_EQ(buffer, read) << "the parse changed the EDID";
  }

  std::vector<std::string> wantModes;
  for (const ModeRecord& m : want.modes) wantModes.push_back(ModeText(m));
  std::vector<std::string> gotModes;
  for (uint32_t i = 0; i < head.modeCount; ++i) gotModes.push_back(ModeText(head.modeTable[i]));
  EXPECT_EQ(gotModes, wantModes);

  std::vector<std::string> wantTimings;
  for (const ExpectedTiming& e : want.timings) {
    wantTimings.push_back(TimingText(e.width, e.height, e.refresh, e.fields, e.separateSync));
  }
  std::vector<std::string> gotTimings;
  for (uint32_t slot = 0; slot < kEdidTimingSlots; ++slot) {
    const EdidTiming& t = head.edidTimings[slot];
    if (!t.used) continue;
    const RecordFields f = ReadRecord(t.record);
    const bool withSync = gotTimings.size() < want.timings.size() && want.timings[gotTimings.size()].separateSync;
    gotTimings.push_back(TimingText(t.width, t.height, t.refresh, f, withSync));
    SCOPED_TRACE(gotTimings.back());
    ExpectPllMakesClock(f);
    EXPECT_EQ(f.byte30, 0u);
  }
  EXPECT_EQ(gotTimings, wantTimings);

  EXPECT_EQ(std::string(head.monitorName, strnlen(head.monitorName, sizeof head.monitorName)), want.name);
  EXPECT_EQ(head.monitorMaxWidth, std::min(listMaxWidth, want.limitWidth));
  EXPECT_EQ(head.monitorMaxHeight, std::min(listMaxHeight, want.limitHeight));
  EXPECT_EQ(head.monitorMaxPixels, std::min(listMaxPixels, want.limitPixels));
}

std::string CaseName(const ::testing::TestParamInfo<OracleCase>& info) {
  std::string name = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).label;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealMonitors, EdidOracleTest,
                         ::testing::Combine(::testing::ValuesIn(kMonitors),
                                            ::testing::Values(kUsb3Adapter, kUsb2Adapter)),
                         CaseName);

}  // namespace
}  // namespace driver
