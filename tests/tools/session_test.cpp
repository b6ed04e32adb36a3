// The session the command-line program runs: the settings it writes for START and deletes after;
// its capture, a file that holds every USB transfer from the device's first request on, read back
// by tshark; the mode it sets on each head through the driver's mode setting, from a size or from
// the monitor's preferred timing; and the mode list it and the display side read.
#include "tools/nivra/session.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/edid.h"
#include "device/timing.h"
#include "display/user_utility.h"
#include "kernel/registry.h"
#include "tests/device/tshark.h"
#include "tools/nivra/modes.h"

namespace nivra {
namespace {

using device::test::CaptureFile;
using device::test::Lines;
using device::test::RunCommand;
using device::test::TsharkInstalled;

struct Packet {
  std::string id, type, transfer, endpoint, request, descriptorType;
};

std::vector<Packet> ReadCapture(const CaptureFile& file) {
  const std::string text =
      file.Tshark("-T fields -E separator=, -E occurrence=f -e usb.urb_id -e usb.urb_type -e usb.transfer_type "
                  "-e usb.endpoint_address -e usb.setup.bRequest -e usb.bDescriptorType");
  std::vector<Packet> packets;
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    f.resize(6);
    packets.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return packets;
}

TEST(SessionCapture, StartsWithTheDeviceDescriptorRequestAndHoldsStartUp) {
  if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  const CaptureFile file("nivra-session");
  {
    Session session;
    SessionOptions options;
    options.width = 640;
    options.height = 480;
    options.capture = file.Path();
    ASSERT_TRUE(session.Start(options)) << session.Error();
    session.Stop();
  }
  const std::vector<Packet> packets = ReadCapture(file);
  ASSERT_FALSE(packets.empty());
  const Packet& first = packets.front();
  EXPECT_EQ(first.type, "'S'");
  EXPECT_EQ(first.transfer, "0x02") << "control";
  EXPECT_EQ(first.request, "6") << "GET_DESCRIPTOR";
  EXPECT_EQ(first.descriptorType, "0x01") << "of the device";

  // Start-up comes before the first command: the configuration and the device queries.
  const auto firstCommand = std::find_if(packets.begin(), packets.end(),
                                         [](const Packet& p) { return p.type == "'S'" && p.transfer == "0x03"; });
  ASSERT_NE(firstCommand, packets.end());
  for (const char* request : {"9", "176", "179", "136"}) {  // SET_CONFIGURATION, firmware, info block, memory
    EXPECT_TRUE(std::any_of(packets.begin(), firstCommand,
                            [&](const Packet& p) { return p.type == "'S'" && p.request == request; }))
        << "request " << request;
  }

  // The status reader's first read is outstanding while the first command goes out, and the
  // acknowledgement completes that same read.
  const auto firstRead = std::find_if(packets.begin(), packets.end(),
                                      [](const Packet& p) { return p.endpoint == "0x83"; });
  ASSERT_LT(firstRead, firstCommand);
  EXPECT_EQ(firstRead->type, "'S'");
  const auto answered = std::find_if(firstRead + 1, packets.end(),
                                     [](const Packet& p) { return p.endpoint == "0x83"; });
  ASSERT_NE(answered, packets.end());
  EXPECT_GT(answered, firstCommand);
  EXPECT_EQ(answered->type, "'C'");
  EXPECT_EQ(answered->id, firstRead->id);

  // No status read completes that was not submitted, and none completes twice.
  std::map<std::string, int> open;
  for (const Packet& p : packets) {
    if (p.endpoint != "0x83") continue;
    if (p.type == "'S'") {
      EXPECT_EQ(open[p.id]++, 0) << "read " << p.id << " submitted twice";
    } else {
      EXPECT_EQ(open[p.id]--, 1) << "read " << p.id << " completed without being open";
    }
  }
  // And every read ends in the capture, the one the driver cancels at shutdown included.
  for (const auto& [id, count] : open) EXPECT_EQ(count, 0) << "read " << id << " never completed";
}

// ---- The monitor's preferred timing -----------------------------------------------------------

std::vector<uint8_t> Bytes(const device::EdidBlock& block) { return {block.begin(), block.end()}; }

device::EdidBlock WithFirstTiming(const device::VideoTiming& timing) {
  return device::EdidBuilder().Manufacturer("NVT", 1, 1).DetailedTiming(timing, 500, 300).Name("T").Build();
}

TEST(FirstDetailedTiming, ReadsTheFirstDescriptorsSizeAndRoundedRefresh) {
  struct Case {
    const char* name;
    device::VideoTiming timing;
  };
  // Sizes past 255 pixels use the upper nibbles; 59.94 and 60.02 Hz round to 60.
  const Case cases[] = {
      {"1920x1080 at 60", device::modes::M1920x1080at60()},
      {"1280x1024 at 60.02", device::modes::M1280x1024at60()},
      {"640x480 at 59.94", device::modes::M640x480at60()},
      {"3840x2160 at 30", device::modes::M3840x2160at30()},
      {"1920x1080 at 120", device::ReducedBlankingTiming(1920, 1080, 120)},
      {"2560x1600 at 120, a clock past 500 MHz", device::ReducedBlankingTiming(2560, 1600, 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const device::EdidBlock block = WithFirstTiming(c.timing);
    const std::optional<PreferredTiming> timing = FirstDetailedTiming(block);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->width, c.timing.hActive);
    EXPECT_EQ(timing->height, c.timing.vActive);
    EXPECT_EQ(timing->refresh, c.timing.Refresh());
  }
}

TEST(FirstDetailedTiming, NamesNoneForBlocksWithoutATimingFirst) {
  const device::EdidBlock good = WithFirstTiming(device::modes::M1920x1080at60());
  device::EdidBlock noHeader = good;
  noHeader[1] = 0x00;
  device::EdidBlock noRaster = good;  // a clock but no active area or blanking
  std::fill(noRaster.begin() + 56, noRaster.begin() + 62, uint8_t{0});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"a name first", Bytes(device::EdidBuilder()
                                 .Name("NAME FIRST")
                                 .DetailedTiming(device::modes::M1920x1080at60(), 500, 300)
                                 .Build())},
      {"no descriptor at all", Bytes(device::EdidBuilder().Established(device::established::k640x480at60).Build())},
      {"no EDID header", Bytes(noHeader)},
      {"no raster", Bytes(noRaster)},
      {"cut before the descriptor ends", std::vector<uint8_t>(good.begin(), good.begin() + 71)},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(FirstDetailedTiming(c.bytes).has_value());
  }
  EXPECT_TRUE(FirstDetailedTiming(std::span(good).first(72)).has_value()) << "72 bytes hold the first descriptor";
}

// edid-decode's reading of the first descriptor: "WxH@Hz" when it is a detailed timing ("DTD 1"
// as the first entry of the descriptor list), "none" when it is something else.
std::string EdidDecodeFirstTiming(const std::string& path) {
  const std::string text = RunCommand("edid-decode '" + path + "' 2>/dev/null");
  const size_t list = text.find("Detailed Timing Descriptors:");
  if (list == std::string::npos) return "no descriptor list";
  std::istringstream rest(text.substr(list));
  std::string line;
  std::getline(rest, line);
  std::getline(rest, line);
  // "    DTD 1:  1920x1080   60.000000 Hz ..."
  unsigned width = 0, height = 0;
  double hertz = 0;
  if (std::sscanf(line.c_str(), " DTD 1: %ux%u %lf Hz", &width, &height, &hertz) != 3) return "none";
  return ModeName(width, height, uint32_t(std::lround(hertz)));
}

TEST(FirstDetailedTiming, AgreesWithEdidDecodeOnRealAndBuiltMonitors) {
  if (RunCommand("command -v edid-decode").empty()) GTEST_SKIP() << "edid-decode is not installed";
  std::vector<std::pair<std::string, std::vector<uint8_t>>> monitors = {
      {"desktop", device::monitors::Desktop1080p().edid},
      {"television", device::monitors::HdmiTelevision4k().edid},
      {"office", device::monitors::UnnamedOffice().edid},
      {"name first", Bytes(device::EdidBuilder()
                               .Name("NAME FIRST")
                               .DetailedTiming(device::modes::M1280x720at60(), 500, 300)
                               .Build())},
  };
  // Real monitors' EDIDs, where the tree carries them.
  const std::filesystem::path real = std::filesystem::path(NIVRA_SOURCE_DIR) / "tests/data/edid";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(real, ec)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    monitors.emplace_back(entry.path().filename().string(),
                          std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  const std::filesystem::path file = std::filesystem::path(testing::TempDir()) /
                                     ("nivra-edid-" + std::to_string(getpid()) + ".bin");
  for (const auto& [name, bytes] : monitors) {
    SCOPED_TRACE(name);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const std::optional<PreferredTiming> mine = FirstDetailedTiming(bytes);
    EXPECT_EQ(mine ? ModeName(mine->width, mine->height, mine->refresh) : "none", EdidDecodeFirstTiming(file));
  }
  std::filesystem::remove(file);
}

// ---- The mode each head gets ------------------------------------------------------------------

// A monitor that names a preferred timing no mode of this adapter can have: 2560 x 1600 at 120 Hz
// needs a pixel clock beyond what the chip's PLL makes, and the device has no record of it. It
// takes the common sizes up to 1280 x 1024 besides.
device::MonitorProfile UnreachablePreference() {
  const device::EdidBlock block = device::EdidBuilder()
                                      .Manufacturer("NVT", 2, 2)
                                      .Established(device::established::k640x480at60 |
                                                   device::established::k800x600at60 |
                                                   device::established::k1024x768at60)
                                      .Standard(1280, device::Aspect::k5x4, 60)
                                      .DetailedTiming(device::ReducedBlankingTiming(2560, 1600, 120), 640, 400)
                                      .Name("FAST WIDE")
                                      .Build();
  return {"unreachable preference", Bytes(block)};
}

// A monitor with the common sizes only: its descriptors hold a name and limits, no timing.
device::MonitorProfile NoPreference() {
  const device::EdidBlock block = device::EdidBuilder()
                                      .Manufacturer("NVT", 3, 3)
                                      .Established(device::established::k640x480at60 |
                                                   device::established::k800x600at60 |
                                                   device::established::k1024x768at60)
                                      .Standard(1280, device::Aspect::k16x9, 60)
                                      .Name("PLAIN")
                                      .RangeLimits(56, 76, 30, 81, 140)
                                      .Build();
  return {"no preference", Bytes(block)};
}

struct ModeCase {
  const char* name = "";
  uint32_t width = 0;  // 0 x 0: the monitor's choice
  uint32_t height = 0;
  std::optional<device::MonitorProfile> monitor{};  // none: the adapter profile's desktop monitor
  // What is expected; a requested size of 0 x 0 means the largest usable entry of the list.
  std::optional<PreferredTiming> preferred{};
  bool preferredTaken = false;
  driver::ModeRequest requested{};
  uint32_t modeWidth = 0;  // 0: the requested size
  uint32_t modeHeight = 0;
  int32_t centreX = 0;
  int32_t centreY = 0;
  bool clipped = false;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class SessionMode : public testing::TestWithParam<ModeCase> {};

TEST_P(SessionMode, ModeSettingGetsTheSizeOrTheMonitorsChoiceAndTheDeviceShowsItsMode) {
  const ModeCase& c = GetParam();
  SessionOptions options;
  options.width = c.width;
  options.height = c.height;
  options.monitors[0] = c.monitor;
  Session session;
  ASSERT_TRUE(session.Start(options)) << session.Error();
  const HeadMode& mode = session.Mode(0);
  const std::vector<ListedMode> list = session.ModeList(0);

  driver::ModeRequest expected = c.requested;
  if (expected.width == 0) {
    const auto largest = std::find_if(list.rbegin(), list.rend(), [](const ListedMode& m) { return m.usable; });
    ASSERT_NE(largest, list.rend());
    expected = {largest->width, largest->height, 32, largest->refresh};
  }
  EXPECT_EQ(mode.requested.width, expected.width);
  EXPECT_EQ(mode.requested.height, expected.height);
  EXPECT_EQ(mode.requested.bitsPerPixel, 32u);
  EXPECT_EQ(mode.requested.refresh, expected.refresh);
  ASSERT_EQ(mode.preferred.has_value(), c.preferred.has_value());
  if (c.preferred) {
    EXPECT_EQ(ModeName(mode.preferred->width, mode.preferred->height, mode.preferred->refresh),
              ModeName(c.preferred->width, c.preferred->height, c.preferred->refresh));
  }
  EXPECT_EQ(mode.preferredTaken, c.preferredTaken);
  if (c.preferred && !c.preferredTaken) {
    // Only because the list has no usable entry for it.
    EXPECT_FALSE(std::any_of(list.begin(), list.end(), [&](const ListedMode& m) {
      return m.usable && m.width == c.preferred->width && m.height == c.preferred->height &&
             m.refresh == c.preferred->refresh;
    }));
  }

  // The frame the display side draws has the requested size; the device shows the mode.
  EXPECT_EQ(session.FrameWidth(0), expected.width);
  EXPECT_EQ(session.FrameHeight(0), expected.height);
  const uint32_t modeWidth = c.modeWidth ? c.modeWidth : expected.width;
  const uint32_t modeHeight = c.modeHeight ? c.modeHeight : expected.height;
  EXPECT_EQ(mode.modeWidth, modeWidth);
  EXPECT_EQ(mode.modeHeight, modeHeight);
  EXPECT_EQ(mode.centreX, c.centreX);
  EXPECT_EQ(mode.centreY, c.centreY);
  EXPECT_EQ(mode.clipped, c.clipped);
  const device::Picture shown = session.Device().ShowOutput(0);
  EXPECT_EQ(shown.width, int(modeWidth));
  EXPECT_EQ(shown.height, int(modeHeight));
  session.Stop();
}

// The desktop monitor takes 640 x 480 to 1680 x 1050 and 1920 x 1080 at 60 Hz; its first timing
// is 1920 x 1080 at 60 Hz.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionMode,
    testing::Values(
        ModeCase{.name = "a size the monitor takes", .width = 1920, .height = 1080,
                 .requested = {1920, 1080, 32, 60}},
        // The next mode up at 60 Hz is 1600 x 900: the frame sits in its middle.
        ModeCase{.name = "a size centred in the next mode up", .width = 1366, .height = 768,
                 .requested = {1366, 768, 32, 60}, .modeWidth = 1600, .modeHeight = 900, .centreX = 117,
                 .centreY = 66},
        ModeCase{.name = "a size beyond the monitor, clipped", .width = 4096, .height = 2160,
                 .requested = {4096, 2160, 32, 60}, .modeWidth = 1920, .modeHeight = 1080, .clipped = true},
        ModeCase{.name = "the adapter's monitor's own choice", .preferred = PreferredTiming{1920, 1080, 60},
                 .preferredTaken = true, .requested = {1920, 1080, 32, 60}},
        ModeCase{.name = "an office monitor's own choice", .monitor = device::monitors::UnnamedOffice(),
                 .preferred = PreferredTiming{1280, 1024, 60}, .preferredTaken = true,
                 .requested = {1280, 1024, 32, 60}},
        ModeCase{.name = "a preference no mode can have", .monitor = UnreachablePreference(),
                 .preferred = PreferredTiming{2560, 1600, 120}},
        ModeCase{.name = "no preference", .monitor = NoPreference()}),
    [](const testing::TestParamInfo<ModeCase>& info) {
      std::string name = info.param.name;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
                      '_');
      return name;
    });

// ---- The mode list the display side reads -------------------------------------------------------

// Both heads' lists through the list requests, in the session's driver model, with the office
// monitor on output 1.
class SessionModeList : public testing::Test {
 protected:
  void StartIn(uint32_t model) {
    SessionOptions options;
    // Model 2's one shadow buffer shows on output 0; both heads answer the list requests.
    options.outputs = model == driver::kDriverModelRedirect ? 1 : 2;
    options.driverModel = model;
    options.monitors[1] = device::monitors::UnnamedOffice();
    ASSERT_TRUE(session.Start(options)) << session.Error();
    for (int head = 0; head < 2; ++head) {
      display::Channel channel;
      ASSERT_EQ(session.OpenHeadChannel(head, &channel), STATUS_SUCCESS);
      answers.push_back(channel.QueryModeList());
    }
  }
  void TearDown() override { session.Stop(); }

  Session session;
  std::vector<display::Answer<std::vector<display::ModeRecord>>> answers;
};

TEST_F(SessionModeList, TheRequestsGiveEachHeadsListRecordByRecordInModelTwo) {
  StartIn(driver::kDriverModelRedirect);
  ASSERT_EQ(answers.size(), 2u);
  for (int head = 0; head < 2; ++head) {
    SCOPED_TRACE("head " + std::to_string(head));
    const display::Answer<std::vector<display::ModeRecord>>& answer = answers[size_t(head)];
    ASSERT_TRUE(answer.value.has_value()) << StatusName(answer.status);
    const std::vector<ListedMode> held = session.ModeList(head);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(answer.value->size(), held.size());
    for (size_t i = 0; i < held.size(); ++i) {
      const display::ModeRecord& wire = (*answer.value)[i];
      const ListedMode& mine = held[i];
      SCOPED_TRACE(ModeName(mine.width, mine.height, mine.refresh));
      EXPECT_EQ(wire.timingIndex, mine.timingIndex);
      EXPECT_EQ(wire.width, mine.width);
      EXPECT_EQ(wire.height, mine.height);
      EXPECT_EQ(wire.bitsPerPixel, mine.bitsPerPixel);
      EXPECT_EQ(wire.refresh, mine.refresh);
      EXPECT_EQ(wire.supported, mine.supported);
      EXPECT_EQ(wire.enabled, mine.enabled);
      EXPECT_EQ(wire.timingIndex == display::kModeFromEdid, mine.fromEdid);
    }
  }
}

TEST_F(SessionModeList, TheRequestsAreRefusedInModelZero) {
  StartIn(0);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(answer.value.has_value());
  }
  EXPECT_FALSE(session.ModeList(0).empty()) << "the head holds its list all the same";
}

// ---- The settings a session writes --------------------------------------------------------------

TEST(ParseSetting, TakesANameTheDriverReadsWithAValueItsWidthHolds) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;  // nullopt: refused
    const char* error = "";         // a part of the refusal's message
  };
  const Case cases[] = {
      {"ZynSample=3", 3},
      {"YV12=-1", -1},  // the green-plane layout, a signed byte
      {"ZynQuality=0x64", 100},
      {"MaxPartialUpdate=4294967295", 4294967295},
      {"ZynSample=256", std::nullopt, "read as 1 byte(s)"},
      {"ZynSample=-129", std::nullopt, "does not fit"},
      {"ZynQuality=4294967296", std::nullopt, "read as 4 byte(s)"},
      {"ZynSample=3x", std::nullopt, "does not fit"},
      {"ZynSample=", std::nullopt, "does not fit"},
      {"NoSuchSetting=1", std::nullopt, "reads no setting \"NoSuchSetting\""},
      {"ZynSample", std::nullopt, "Name=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<Setting> setting = ParseSetting(c.text, &error);
    ASSERT_EQ(setting.has_value(), c.value.has_value()) << error;
    if (setting) {
      EXPECT_EQ(setting->value, *c.value);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

std::map<std::string, std::vector<uint8_t>> SettingsKey() {
  std::vector<kernel::RegistryValue> values;
  (void)kernel::EnumerateValues("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB\\Parameters",
                                &values);
  std::map<std::string, std::vector<uint8_t>> byName;
  for (const kernel::RegistryValue& v : values) {
    if (v.type == kernel::REG_BINARY) byName[v.name] = v.data;
  }
  return byName;
}

TEST(SessionSettings, AreWrittenWithTheDriversWidthsBeforeStartTakenByItAndDeletedAtStop) {
  SessionOptions options;
  options.width = 640;
  options.height = 480;
  options.quality = 70;
  options.settings = {{"NumCursor", 4}, {"ZynQuality", 55}};  // the latter over --quality's
  Session session;
  ASSERT_TRUE(session.Start(options)) << session.Error();
  const std::map<std::string, std::vector<uint8_t>> written = SettingsKey();
  const std::map<std::string, std::vector<uint8_t>> expected = {
      {"DriverModel", {0, 0, 0, 0}}, {"YV12", {0}},           {"ZynSample", {3}},
      {"ZynQuality", {55, 0, 0, 0}}, {"FlipMode", {0}},       {"NumCursor", {4}},
  };
  for (const auto& [name, bytes] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(written.count(name), 1u);
    EXPECT_EQ(written.at(name), bytes);
  }
  EXPECT_EQ(session.Head(0).quality, 55) << "the start took the quality";
  EXPECT_EQ(session.Adapter().numCursor, 4);
  session.Stop();
  const std::map<std::string, std::vector<uint8_t>> left = SettingsKey();
  for (const auto& [name, bytes] : expected) EXPECT_EQ(left.count(name), 0u) << name << " is left behind";
}

}  // namespace
}  // namespace nivra
