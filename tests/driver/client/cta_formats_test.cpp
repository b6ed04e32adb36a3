// The CTA-861 and HDMI video format tables checked against an independent decoder: Debian's
// edid-decode lists every VIC and HDMI_VIC it knows, and each of ours must describe the same raster.
#include "driver/client/cta_formats.h"

#include <gtest/gtest.h>

// GCC 12 warns inside <regex>'s own std::function members at -O1, a false positive of the library
// header; the parsing below is what needs regular expressions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include "tests/support/run_program.h"

namespace driver {
namespace {

constexpr uint32_t kLastVic = 107;

using test_support::ProgramOutput;

// The tool's diagnostics are not part of what it decodes.
ProgramOutput RunProgram(const std::string& command) {
  return test_support::RunProgram(command + " 2>/dev/null");
}

// edid-decode is the oracle; without it these tests must fail, never pass by default.
bool EdidDecodeInstalled() { return test_support::ProgramInstalled("edid-decode"); }
#define REQUIRE_EDID_DECODE() \
  ASSERT_TRUE(EdidDecodeInstalled()) << "edid-decode is not installed (scripts/install-deps installs it)"

// One line of edid-decode's format lists, e.g.
//   VIC   6:  1440x480i   59.940060 Hz   4:3     15.734 kHz     27.000000 MHz
// Widths are what goes over the link (a repeated 720-pixel line shows as 1440); interlaced
// heights are whole frames.
struct ListedFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  bool interlaced = false;
  double hz = 0;
  double clockMhz = 0;
};

std::map<uint32_t, ListedFormat> ParseFormatList(const std::string& text, const std::string& prefix) {
  static const std::regex line(R"(^\s*(VIC|HDMI VIC)\s+(\d+):\s+(\d+)x(\d+)(i?)\s+([0-9.]+) Hz.*?([0-9.]+) MHz)");
  std::map<uint32_t, ListedFormat> formats;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    std::smatch m;
    if (!std::regex_search(row, m, line) || m[1] != prefix) continue;
    formats[uint32_t(std::stoul(m[2]))] = {uint32_t(std::stoul(m[3])), uint32_t(std::stoul(m[4])), m[5] == "i",
                                          std::stod(m[6]), std::stod(m[7])};
  }
  return formats;
}

// Pixel repetition is not printed by edid-decode; it shows in the width instead. The formats that
// must send each pixel twice are the standard-definition ones whose 720 pixels would otherwise
// clock below the link's minimum: 1440 wide and either interlaced or of 240/288 lines. The
// 1440 and 2880 wide progressive formats whose factor the source may choose are full width.
uint8_t RequiredRepetition(const ListedFormat& f) {
  return f.width == 1440 && (f.interlaced || f.height <= 288) ? 2 : 1;
}

TEST(CtaFormatsTest, EveryVicMatchesEdidDecode) {
  REQUIRE_EDID_DECODE();
  const ProgramOutput listing = RunProgram("edid-decode --list-vics");
  ASSERT_TRUE(listing.ran) << "edid-decode --list-vics exited with " << listing.exitCode;
  const std::map<uint32_t, ListedFormat> listed = ParseFormatList(listing.text, "VIC");
  for (uint32_t vic = 1; vic <= kLastVic; ++vic) {
    SCOPED_TRACE("VIC " + std::to_string(vic));
    const auto it = listed.find(vic);
    ASSERT_NE(it, listed.end()) << "edid-decode does not list it";
    const ListedFormat& want = it->second;
    const CtaVideoFormat* ours = FindCtaVideoFormat(vic);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->pixelRepetition, RequiredRepetition(want));
    EXPECT_EQ(uint32_t(ours->width) * ours->pixelRepetition, want.width);
    EXPECT_EQ(ours->height, want.height);
    EXPECT_EQ(ours->interlaced, want.interlaced);
    EXPECT_EQ(ours->refresh, uint32_t(std::lround(want.hz))) << want.hz << " Hz";
  }
}

TEST(CtaFormatsTest, CodesOutsideTheTableHaveNoFormat) {
  EXPECT_EQ(FindCtaVideoFormat(0), nullptr);
  for (uint32_t vic = kLastVic + 1; vic <= 256; ++vic) {
    EXPECT_EQ(FindCtaVideoFormat(vic), nullptr) << "VIC " << vic;
  }
  EXPECT_EQ(FindCtaVideoFormat(0xFFFFFFFFu), nullptr);
}

// The HDMI_VIC timings are recorded for the device as they stand, so every field of the raster
// matters: each must be the one edid-decode gives for that code.
TEST(CtaFormatsTest, HdmiVicTimingsMatchEdidDecode) {
  REQUIRE_EDID_DECODE();
  static const std::regex hLine(R"(Hfront\s+(\d+) Hsync\s+(\d+) Hback\s+(\d+) Hpol ([PN]))");
  static const std::regex vLine(R"(Vfront\s+(\d+) Vsync\s+(\d+) Vback\s+(\d+) Vpol ([PN]))");
  for (uint32_t code = 1; code <= 4; ++code) {
    SCOPED_TRACE("HDMI_VIC " + std::to_string(code));
    const ProgramOutput shown = RunProgram("edid-decode --hdmi-vic " + std::to_string(code));
    ASSERT_TRUE(shown.ran);
    const std::map<uint32_t, ListedFormat> parsed = ParseFormatList(shown.text, "HDMI VIC");
    ASSERT_EQ(parsed.count(code), 1u) << shown.text;
    const ListedFormat& want = parsed.at(code);
    std::smatch h;
    std::smatch v;
    ASSERT_TRUE(std::regex_search(shown.text, h, hLine)) << shown.text;
    ASSERT_TRUE(std::regex_search(shown.text, v, vLine)) << shown.text;
    MonitorTiming t;
    ASSERT_TRUE(HdmiVicTiming(code, &t));
    EXPECT_EQ(t.width, want.width);
    EXPECT_EQ(t.height, want.height);
    EXPECT_EQ(t.refresh, uint32_t(std::lround(want.hz)));
    EXPECT_EQ(t.clockHz, uint64_t(std::llround(want.clockMhz * 1e6)));
    EXPECT_EQ(t.hFrontPorch, std::stoul(h[1]));
    EXPECT_EQ(t.hSync, std::stoul(h[2]));
    EXPECT_EQ(t.hBlank, std::stoul(h[1]) + std::stoul(h[2]) + std::stoul(h[3]));
    EXPECT_EQ(t.vFrontPorch, std::stoul(v[1]));
    EXPECT_EQ(t.vSync, std::stoul(v[2]));
    EXPECT_EQ(t.vBlank, std::stoul(v[1]) + std::stoul(v[2]) + std::stoul(v[3]));
    EXPECT_EQ(t.hBorder, 0u);
    EXPECT_EQ(t.vBorder, 0u);
    // Both syncs are positive in every HDMI 1.4b format.
    EXPECT_EQ(h[4], "P");
    EXPECT_EQ(v[4], "P");
    EXPECT_EQ(t.syncFlagA, 1);
    EXPECT_EQ(t.syncFlagB, 1);
  }
  MonitorTiming none;
  for (uint32_t code : {0u, 5u, 255u}) {
    EXPECT_FALSE(HdmiVicTiming(code, &none)) << "HDMI_VIC " << code;
  }
}

}  // namespace
}  // namespace driver
