// The start procedures over the whole driver: the device's name under its Enum key, the settling
// wait on the kernel clock, the second kind's monitor data from the layer beneath (also when that
// layer answers with nonsense or not at all), the audio route of a television present at boot,
// and what a restart keeps and what it decides again.
#include "driver/core/start_procedure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/descriptors.h"
#include "driver/client/control_codes.h"
#include "driver/client/cursor.h"
#include "driver/client/display_objects.h"
#include "driver/client/edid_parser.h"
#include "driver/client/mode_setting.h"
#include "driver/core/device_name.h"
#include "driver/core/registry_access.h"
#include "driver/link/lower_requests.h"
#include "driver/link/vendor_requests.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"
#include "kernel/sync.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

using kernel::test::Eventually;

const std::string kSettingsKey = std::string(kDriverServicePath) + "\\Parameters";

std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The registry outlives a test: settings stored and names published are removed again.
class StartTest : public DriverChainTest {
 protected:
  void SetUp() override { ForgetPublishedNames(); }
  void TearDown() override {
    DriverChainTest::TearDown();
    kernel::RegistryHandle key{};
    if (NT_SUCCESS(kernel::OpenKey(kSettingsKey, &key))) {
      for (const std::string& name : stored_) (void)kernel::DeleteValueKey(key, name);
      (void)kernel::CloseKey(key);
    }
    ForgetPublishedNames();
  }

  void Store(const char* name, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(kernel::CreateKeyTree(kSettingsKey), STATUS_SUCCESS);
    kernel::RegistryHandle key{};
    ASSERT_EQ(kernel::CreateKey(kSettingsKey, &key), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SetValueKey(key, name, kernel::REG_BINARY, bytes.data(), uint32_t(bytes.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(kernel::CloseKey(key), STATUS_SUCCESS);
    stored_.push_back(name);
  }

  static void ForgetPublishedNames() {
    kernel::RegistryHandle key{};
    if (!NT_SUCCESS(kernel::OpenKey(kAdapterEnumPath, &key))) return;
    for (const char* name : {"FriendlyName", "DeviceDesc"}) (void)kernel::DeleteValueKey(key, name);
    (void)kernel::CloseKey(key);
  }

  // The values under the adapter's Enum instance key, in the order they were first written.
  static std::vector<kernel::RegistryValue> EnumValues() {
    std::vector<kernel::RegistryValue> values;
    EXPECT_EQ(kernel::EnumerateValues(kAdapterEnumPath, &values), STATUS_SUCCESS);
    return values;
  }
  static std::vector<std::string> PublishedNames() {
    std::vector<std::string> names;
    for (const kernel::RegistryValue& value : EnumValues()) {
      if (value.name == "FriendlyName" || value.name == "DeviceDesc") names.push_back(value.name);
    }
    return names;
  }

  ::testing::AssertionResult StartProfile(const device::AdapterProfile& profile) {
    ChainOptions options;
    options.profile = profile;
    return StartChain(options);
  }

  // Query-stop, stop and start, as a rebalance of resources sends them.
  NTSTATUS Restart() {
    for (uint8_t minor : {kernel::IRP_MN_QUERY_STOP_DEVICE, kernel::IRP_MN_STOP_DEVICE, kernel::IRP_MN_START_DEVICE}) {
      if (NTSTATUS status = Pnp(minor); !NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

  std::vector<std::string> stored_;
};

// ---- The device's name ------------------------------------------------------------------------

// REG_SZ data as the registry keeps it: UTF-16LE with its terminating zero.
std::vector<uint8_t> RegistryText(const std::string& utf8) {
  std::vector<uint8_t> text = device::EncodeUtf16Le(utf8);
  text.push_back(0);
  text.push_back(0);
  return text;
}

struct NameCase {
  const char* name;
  std::optional<std::vector<uint8_t>> policy;  // "DeviceNamePolicy" as stored; none: absent
  std::vector<std::string> published;           // in the order written
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class DeviceNameTest : public StartTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNameTest, ThePolicyChoosesWhichNamesCarryTheProductString) {
  const NameCase& c = GetParam();
  if (c.policy) Store(kDeviceNamePolicyValue, *c.policy);
  const device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  ASSERT_TRUE(StartProfile(profile));
  EXPECT_EQ(PublishedNames(), c.published);
  for (const kernel::RegistryValue& value : EnumValues()) {
    if (value.name != "FriendlyName" && value.name != "DeviceDesc") continue;
    SCOPED_TRACE(value.name);
    EXPECT_EQ(value.type, kernel::REG_SZ);
    EXPECT_EQ(value.data, RegistryText(profile.product));
  }
}

const NameCase kNameCases[] = {
    {"absent_publishes_the_description", std::nullopt, {"DeviceDesc"}},
    {"policy_0_publishes_nothing", std::vector<uint8_t>{0}, {}},
    {"policy_1_friendly_name", std::vector<uint8_t>{1}, {"FriendlyName"}},
    {"policy_2_description", std::vector<uint8_t>{2}, {"DeviceDesc"}},
    {"policy_3_friendly_name_first", std::vector<uint8_t>{3}, {"FriendlyName", "DeviceDesc"}},
    // Four bytes for a one-byte setting: read as its preset, 2.
    {"wide_value_is_the_preset", Le32(1), {"DeviceDesc"}},
};

INSTANTIATE_TEST_SUITE_P(Policies, DeviceNameTest, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

struct ProductCase {
  const char* name;
  device::AdapterProfile profile;
  std::string product;  // what the device calls itself
};
void PrintTo(const ProductCase& c, std::ostream* out) { *out << c.name; }

device::AdapterProfile Named(device::AdapterProfile profile, std::string product) {
  profile.product = std::move(product);
  return profile;
}

class ProductStringTest : public StartTest, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(ProductStringTest, EachKindOfDevicePublishesTheProductStringItReadsAtConfiguration) {
  const ProductCase& c = GetParam();
  Store(kDeviceNamePolicyValue, {3});
  ASSERT_TRUE(StartProfile(c.profile));
  EXPECT_EQ(adapter().usbConfiguration.productString.view(), c.product);
  const std::vector<kernel::RegistryValue> values = EnumValues();
  for (const char* name : {"FriendlyName", "DeviceDesc"}) {
    SCOPED_TRACE(name);
    const auto found = std::find_if(values.begin(), values.end(),
                                    [&](const kernel::RegistryValue& value) { return value.name == name; });
    const bool published = found != values.end();
    // The second kind is started without a name of its own.
    const bool expected = !c.product.empty() && c.profile.kind != device::DeviceKind::SecondKind;
    ASSERT_EQ(published, expected);
    if (published) {
      EXPECT_EQ(found->data, RegistryText(c.product));
    }
  }
}

const ProductCase kProductCases[] = {
    {"classic", device::profiles::ClassicUsb2(), device::profiles::ClassicUsb2().product},
    {"information_block", device::profiles::DualOutputUsb3(), device::profiles::DualOutputUsb3().product},
    {"second_kind_names_nothing", device::profiles::SecondKind(), device::profiles::SecondKind().product},
    // Characters beyond ASCII, one of them outside the 16-bit plane (a surrogate pair on the wire).
    {"beyond_ascii", Named(device::profiles::DualOutputUsb3(), "Nivra6 \xC3\x89" "cran \xF0\x9F\x96\xA5"),
     "Nivra6 \xC3\x89" "cran \xF0\x9F\x96\xA5"},
    {"no_product_string", Named(device::profiles::DualOutputUsb3(), ""), ""},
};

INSTANTIATE_TEST_SUITE_P(Devices, ProductStringTest, ::testing::ValuesIn(kProductCases),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

struct LinkCase {
  const char* name;
  std::string link;
  std::optional<std::string> instance;
};
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

const LinkCase kLinkCases[] = {
    {"usual", "\\??\\USB#VID_17E9&PID_4301#5&1#{8D5A6C11-3E2F-4B7A-9C41-27D05E881A63}\\DISP00",
     "USB\\VID_17E9&PID_4301\\5&1"},
    {"empty", "", std::nullopt},
    {"prefix_alone", "\\??\\", std::nullopt},
    {"shorter_than_the_prefix", "\\??", std::nullopt},
    {"other_prefix", "\\\\.\\USB#VID#1#{x}", std::nullopt},
    {"two_hashes", "\\??\\USB#VID_17E9#5&1", std::nullopt},
    {"no_hash", "\\??\\USB", std::nullopt},
    // The third '#' beyond the 255 characters a link is taken to.
    {"beyond_the_buffer", "\\??\\A#B#" + std::string(300, 'x') + "#", std::nullopt},
};

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, TheInstancePathIsTakenFromTheLinkOnlyWhenItHasItsPrefixAndThreeHashes) {
  const LinkCase& c = GetParam();
  char path[256];
  size_t length = 0;
  const bool found = InstancePathOfLink(c.link, path, &length);
  ASSERT_EQ(found, c.instance.has_value());
  if (found) {
    EXPECT_EQ(std::string(path, length), *c.instance);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// Links that pass the prefix and hash checks yet name no plain instance: the Enum key refuses
// them, and nothing is written, neither under the adapter's own key nor beside it.
TEST_F(StartTest, AHostileHeadLinkWritesNoName) {
  Store(kDeviceNamePolicyValue, {0});
  ASSERT_TRUE(StartChain());
  const auto keys = [] {
    std::vector<std::string> root;
    std::vector<std::string> own;
    EXPECT_EQ(kernel::EnumerateSubkeys(kEnumRoot, &root), STATUS_SUCCESS);
    EXPECT_EQ(kernel::EnumerateSubkeys(kAdapterEnumPath, &own), STATUS_SUCCESS);
    return std::make_pair(root, own);
  };
  const auto before = keys();
  HeadContext& head = adapter().heads[0];
  const std::string original(head.interfaceLink.view());
  for (const std::string link : {"\\??\\..#B#C#", "\\??\\A\x01#B#C#", "\\??\\A\\B#C#D#", "\\??\\#B#C#",
                                 "\\??\\A#B##", "\\??\\USB#VID_17E9&PID_4301#5&1\\..#"}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(kernel::PoolString::Create(link, &head.interfaceLink), STATUS_SUCCESS);
    PublishDeviceName(adapter(), kPublishFriendlyName | kPublishDeviceDesc);
    EXPECT_EQ(keys(), before);
    EXPECT_TRUE(PublishedNames().empty());
  }
  ASSERT_EQ(kernel::PoolString::Create(original, &head.interfaceLink), STATUS_SUCCESS);
  PublishDeviceName(adapter(), kPublishFriendlyName);
  EXPECT_EQ(PublishedNames(), std::vector<std::string>{"FriendlyName"}) << "the real link still names the device";
}

// ---- The settling wait ------------------------------------------------------------------------

// Holds the clock, sends START on a thread of its own and reports when it has returned.
class HeldStartTest : public StartTest {
 protected:
  void StartHeld(const device::AdapterProfile& profile) {
    ChainOptions options;
    options.profile = profile;
    options.start = false;
    ASSERT_TRUE(StartChain(options));
    HoldClock();
    timedWaits_ = kernel::verifier::TimedWaitsInProgress();
    start_ = kernel::test::StartThread([this] {
      status_ = kernel::pnp::SendPnp(pdo(), kernel::IRP_MN_START_DEVICE);
      done_ = true;
    });
  }
  void TearDown() override {
    if (start_) {
      // A start still waiting is let go before the chain is taken down.
      while (!done_.load()) {
        Advance(kernel::Duration::Seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      kernel::test::WaitForThread(start_);
    }
    StartTest::TearDown();
  }
  // The start waits on the kernel clock now.
  bool StartWaits() {
    return Eventually([&] { return kernel::verifier::TimedWaitsInProgress() > timedWaits_; });
  }
  // Gives a start that is about to go on the chance to do so, so that a check that it has not
  // gone on means something.
  static void Grace() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
  bool Finished() { return Eventually([&] { return done_.load(); }); }

  std::atomic<bool> done_{false};
  std::atomic<NTSTATUS> status_{STATUS_PENDING};

 private:
  kernel::ThreadRef start_;
  size_t timedWaits_ = 0;
};

TEST_F(HeldStartTest, AnInformationBlockDeviceIsAskedNothingMoreUntilThreeSecondsOfKernelTimeHavePassed) {
  StartHeld(device::profiles::DualOutputUsb3());
  // The name is published right before the wait.
  ASSERT_TRUE(Eventually([&] { return PublishedNames() == std::vector<std::string>{"DeviceDesc"}; }));
  ASSERT_TRUE(StartWaits());
  const uint64_t versionReads = device().RequestCount(vendor_request::kFirmwareInfo);
  EXPECT_EQ(versionReads, 1u) << "only the image version, which chose the start";
  Advance(kernel::Duration::Milliseconds(2900));
  Grace();
  EXPECT_FALSE(done_.load());
  EXPECT_EQ(device().RequestCount(vendor_request::kFirmwareInfo), versionReads);
  Advance(kernel::Duration::Milliseconds(200));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(status_.load(), STATUS_SUCCESS);
  EXPECT_GT(device().RequestCount(vendor_request::kFirmwareInfo), versionReads);
}

// ---- The second kind --------------------------------------------------------------------------

struct ListedMode {
  uint16_t width;
  uint16_t height;
  uint16_t refresh;
};

// A monitor-data reply laid out by hand: the head as given, then the bytes.
std::vector<uint8_t> MonitorData(uint32_t edidOffset, uint32_t edidLength, uint32_t modeOffset, uint32_t modeLength,
                                 const std::vector<uint8_t>& body) {
  std::vector<uint8_t> reply(16, 0);
  usb::WriteLe32(reply.data(), edidOffset);
  usb::WriteLe32(reply.data() + 4, edidLength);
  usb::WriteLe32(reply.data() + 8, modeOffset);
  usb::WriteLe32(reply.data() + 12, modeLength);
  reply.insert(reply.end(), body.begin(), body.end());
  return reply;
}

std::vector<uint8_t> ModeEntries(const std::vector<ListedMode>& modes) {
  std::vector<uint8_t> bytes(modes.size() * 8, 0);
  for (size_t i = 0; i < modes.size(); ++i) {
    usb::WriteLe16(bytes.data() + i * 8, modes[i].width);
    usb::WriteLe16(bytes.data() + i * 8 + 2, modes[i].height);
    usb::WriteLe16(bytes.data() + i * 8 + 6, modes[i].refresh);
  }
  return bytes;
}

std::vector<uint8_t> DesktopEdid() { return device::monitors::Desktop1080p().edid; }

// A well-formed reply: the EDID from byte 16, the modes after it.
std::vector<uint8_t> WellFormed(const std::vector<ListedMode>& modes) {
  std::vector<uint8_t> body = DesktopEdid();
  const std::vector<uint8_t> entries = ModeEntries(modes);
  body.insert(body.end(), entries.begin(), entries.end());
  return MonitorData(16, uint32_t(DesktopEdid().size()), uint32_t(16 + DesktopEdid().size()),
                     uint32_t(entries.size()), body);
}

class SecondKindTest : public StartTest {
 protected:
  HeadContext& head0() { return adapter().heads[0]; }
  std::vector<uint8_t> CachedEdid() {
    kernel::MutexGuard guard(head0().edidMutex);
    if (head0().edidBuffer == nullptr) return {};
    return {head0().edidBuffer, head0().edidBuffer + head0().edidLength};
  }
  std::vector<ModeRecord> Modes() {
    kernel::MutexGuard guard(head0().edidMutex);
    if (head0().modeTable == nullptr) return {};
    return {head0().modeTable, head0().modeTable + head0().modeCount};
  }
  uint64_t InternalRequests() { return device().Counters().internalRequests; }
};

TEST_F(SecondKindTest, TheOutputTakesTheEdidAndTheModesTheLayerBeneathOffers) {
  const device::AdapterProfile profile = device::profiles::SecondKind();
  ASSERT_TRUE(StartProfile(profile));
  const AdapterContext& a = adapter();
  EXPECT_EQ(a.imageVer, 0x16081801u);
  EXPECT_EQ(a.vendorVer, 4u);
  EXPECT_EQ(a.flipMode, 1);
  EXPECT_EQ(a.busSpeed, 1);
  EXPECT_EQ(a.deviceMemorySize, 100u * 1024 * 1024);
  EXPECT_EQ(a.deviceMemory.outputs, 1u);
  EXPECT_EQ(a.driverModel, 0u) << "nothing chooses a model for this kind";
  EXPECT_EQ(head0().present, 1);
  EXPECT_EQ(a.heads[1].present, 0);
  EXPECT_EQ(head0().cursorState->slotCount, 5);
  EXPECT_EQ(a.heads[1].cursorState->firstSlotNumber, 5);
  EXPECT_EQ(InternalRequests(), 3u) << "the query, then the monitor data's head and the whole of it";
  EXPECT_EQ(CachedEdid(), profile.outputs[0].monitor->edid);

  // The device's timings, in the list's order, each usable and numbered by its entry.
  std::vector<ModeRecord> expected;
  for (size_t i = 0; i < profile.outputs[0].timings.size(); ++i) {
    const device::VideoTiming& t = profile.outputs[0].timings[i];
    ModeRecord mode;
    mode.timingIndex = uint32_t(i);
    mode.width = t.hActive;
    mode.height = t.vActive;
    mode.bitsPerPixel = 32;
    mode.refresh = uint16_t(t.Refresh());
    mode.supported = 1;
    mode.enabled = 1;
    const auto same = std::find_if(expected.begin(), expected.end(), [&](const ModeRecord& m) {
      return m.width == mode.width && m.height == mode.height && m.refresh == mode.refresh;
    });
    if (same != expected.end()) {
      same->timingIndex = mode.timingIndex;
    } else {
      expected.push_back(mode);
    }
  }
  std::stable_sort(expected.begin(), expected.end(), [](const ModeRecord& x, const ModeRecord& y) {
    return std::tie(x.width, x.height, x.refresh) < std::tie(y.width, y.height, y.refresh);
  });
  EXPECT_EQ(Modes(), expected);
  EXPECT_EQ(head0().maxWidth, 1920u);
  EXPECT_EQ(head0().maxHeight, 1200u);
  EXPECT_NE(head0().transferBuffer, nullptr);
  EXPECT_EQ(a.sendThreadRunning.load(), 1);
  EXPECT_EQ(a.monitorThreadRunning.load(), 0);
  EXPECT_EQ(a.audioWorkerWanted, 0);
  // The list it received is what the output can be set to.
  EXPECT_TRUE(ChangeMode(head0(), {1920, 1200, 32, 60}, 0));
  EXPECT_EQ(head0().modeWidth, 1920u);
}

struct ReplyCase {
  const char* name;
  std::vector<uint8_t> reply;
  uint64_t internalRequests;       // 2: the head was refused; 3: the whole reply was asked for
  std::vector<ListedMode> modes;   // what the output offers afterwards, in order
  bool edid;                       // the desktop monitor's EDID is cached
};
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

std::vector<uint8_t> WithLength(std::vector<uint8_t> reply, size_t length) {
  reply.resize(length);
  return reply;
}

const ReplyCase kReplyCases[] = {
    {"well_formed", WellFormed({{1280, 720, 60}, {1024, 768, 60}}), 3, {{1024, 768, 60}, {1280, 720, 60}}, true},
    // A mode listed twice keeps one entry, numbered by its later place.
    {"duplicate_mode", WellFormed({{1280, 720, 60}, {1024, 768, 60}, {1280, 720, 60}}), 3,
     {{1024, 768, 60}, {1280, 720, 60}}, true},
    {"entries_without_size_skipped", WellFormed({{0, 720, 60}, {1024, 768, 0}, {800, 600, 60}}), 3, {{800, 600, 60}},
     true},
    // The head announces the modes after the EDID, but the layer beneath sends less.
    {"sections_past_the_reply", WithLength(WellFormed({{1280, 720, 60}}), 16 + 128 + 4), 3, {}, false},
    // 0xFFFFFFF0 + 0x20 ends at 0x10 in 32 bits.
    {"edid_end_wraps", MonitorData(0xFFFFFFF0u, 0x20, 16, 8, ModeEntries({{1280, 720, 60}})), 2, {}, false},
    {"mode_end_wraps", MonitorData(16, 0, 0xFFFFFFF8u, 0x10, ModeEntries({{1280, 720, 60}})), 2, {}, false},
    {"zero_mode_list", MonitorData(16, 128, 144, 0, DesktopEdid()), 2, {}, false},
    {"mode_list_shorter_than_a_mode", MonitorData(16, 0, 16, 7, ModeEntries({{1280, 720, 60}})), 2, {}, false},
    {"edid_larger_than_a_cache_grows", MonitorData(16, 4096, 16 + 4096, 8, {}), 2, {}, false},
    {"too_many_modes", MonitorData(16, 0, 16, 8 * 257, {}), 2, {}, false},
    {"section_inside_the_head", MonitorData(4, 128, 132, 8, {}), 2, {}, false},
    {"head_shorter_than_16_bytes", std::vector<uint8_t>(12, 0), 2, {}, false},
};

class MonitorDataReplyTest : public SecondKindTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MonitorDataReplyTest, AReplyIsTakenOnlyWithinWhatItAnnouncesAndWhatCame) {
  const ReplyCase& c = GetParam();
  device::AdapterProfile profile = device::profiles::SecondKind();
  profile.monitorDataOverride = c.reply;
  ASSERT_TRUE(StartProfile(profile)) << "the monitor data never decides the start";
  EXPECT_EQ(InternalRequests(), c.internalRequests);
  std::vector<ListedMode> modes;
  for (const ModeRecord& mode : Modes()) {
    EXPECT_EQ(mode.supported, 1u);
    EXPECT_EQ(mode.enabled, 1);
    modes.push_back({mode.width, mode.height, mode.refresh});
  }
  ASSERT_EQ(modes.size(), c.modes.size());
  for (size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(modes[i].width, c.modes[i].width);
    EXPECT_EQ(modes[i].height, c.modes[i].height);
    EXPECT_EQ(modes[i].refresh, c.modes[i].refresh);
  }
  EXPECT_EQ(CachedEdid(), c.edid ? DesktopEdid() : std::vector<uint8_t>{});
  EXPECT_EQ(head0().present, 1);
  EXPECT_EQ(adapter().sendThreadRunning.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Replies, MonitorDataReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(SecondKindTest, ADuplicateModeTakesTheLaterEntryNumber) {
  device::AdapterProfile profile = device::profiles::SecondKind();
  profile.monitorDataOverride = WellFormed({{1280, 720, 60}, {1024, 768, 60}, {1280, 720, 60}});
  ASSERT_TRUE(StartProfile(profile));
  const std::vector<ModeRecord> modes = Modes();
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].timingIndex, 1u) << "1024 x 768, entry 1";
  EXPECT_EQ(modes[1].timingIndex, 2u) << "1280 x 720, entries 0 and 2";
}

class SilentLayerTest : public HeldStartTest {
 protected:
  size_t Held() { return bus().HeldInternalRequests(); }
  uint64_t Cancelled() { return bus().CancelledInternalRequests(); }
};

TEST_F(SilentLayerTest, EachUnansweredRequestIsCancelledAfterFiveSecondsAndTheStartGoesOn) {
  device::AdapterProfile profile = device::profiles::SecondKind();
  profile.internalRequestsUnanswered = true;
  StartHeld(profile);
  // The query first.
  ASSERT_TRUE(Eventually([&] { return Held() == 1; }));
  ASSERT_TRUE(StartWaits());
  Advance(kernel::Duration::Milliseconds(4900));
  Grace();
  EXPECT_EQ(Cancelled(), 0u);
  EXPECT_EQ(Held(), 1u);
  Advance(kernel::Duration::Milliseconds(200));
  // Then the monitor data's head, which is cancelled the same way.
  ASSERT_TRUE(Eventually([&] { return Cancelled() == 1 && Held() == 1; }));
  ASSERT_TRUE(StartWaits());
  EXPECT_FALSE(done_.load());
  Advance(kernel::Duration::Milliseconds(5100));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(status_.load(), STATUS_SUCCESS);
  EXPECT_EQ(Cancelled(), 2u);
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(device().Counters().internalRequests, 2u) << "no head, so the whole reply is not asked for";
  kernel::MutexGuard guard(adapter().heads[0].edidMutex);
  EXPECT_EQ(adapter().heads[0].modeCount, 0u);
}

// ---- The audio route of a television present at boot -----------------------------------------

std::vector<uint8_t> RealEdid(const std::string& name) {
  const std::string path = std::string(NIVRA_EDID_DATA_DIR) + "/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TelevisionCase {
  const char* name;
  int output;      // where the television is attached
  uint16_t route;  // the route bit of that output
};
void PrintTo(const TelevisionCase& c, std::ostream* out) { *out << c.name; }

class TelevisionAtBootTest : public StartTest, public ::testing::WithParamInterface<TelevisionCase> {};

TEST_P(TelevisionAtBootTest, ATelevisionPresentAtBootGetsItsAudioRoute) {
  const TelevisionCase& c = GetParam();
  const std::vector<uint8_t> edid = RealEdid("Digital_Goldstar_GSM0001_009307C6E167");
  ASSERT_TRUE(HasAudioSupport(edid.data(), uint32_t(edid.size()))) << "an LG television that plays audio";
  device::AdapterProfile profile = device::profiles::DualOutputAudioRoute();
  profile.outputs[0].monitor = device::monitors::Desktop1080p();
  profile.outputs[1].monitor = device::monitors::Desktop1080p();
  profile.outputs[c.output].monitor = device::MonitorProfile{"LG television", edid};
  ASSERT_TRUE(StartProfile(profile));
  // No monitor comes or goes: only the start can have learnt that the television plays audio.
  ASSERT_TRUE(ChangeMode(adapter().heads[c.output], {1920, 1080, 32, 60}, 0));
  ASSERT_TRUE(Eventually([&] { return device().OutputMask() == c.route; }))
      << "mask " << device().OutputMask();
}

const TelevisionCase kTelevisionCases[] = {
    {"on_output_0_route_a", 0, 2},
    {"on_output_1_route_b", 1, 4},
};

INSTANTIATE_TEST_SUITE_P(Outputs, TelevisionAtBootTest, ::testing::ValuesIn(kTelevisionCases),
                         [](const ::testing::TestParamInfo<TelevisionCase>& info) { return info.param.name; });

// ---- What a restart keeps -----------------------------------------------------------------------

// A display object that grants every call.
uint8_t Grant(void*, uint32_t, void*) { return 1; }

TEST_F(StartTest, DisplayObjectsAndTheirKindSurviveAStopAndStart) {
  ASSERT_TRUE(StartChain());
  int extObject = 0;
  int mirObject = 0;
  HeadContext& head = adapter().heads[1];
  PublishDisplayObject(head.extPair, &extObject, &Grant);
  PublishDisplayObject(head.mirPair, &mirObject, &Grant);
  kernel::FileObject* channel = Open("\\DISP01", kernel::KernelMode);
  ASSERT_NE(channel, nullptr);
  std::vector<uint8_t> kind = Le32(1);
  ASSERT_EQ(Control(channel, IOCTL_UD_SET_OBJECT_KIND, kind, 4), STATUS_SUCCESS);
  ASSERT_EQ(Close(channel), STATUS_SUCCESS);

  ASSERT_EQ(Restart(), STATUS_SUCCESS);

  EXPECT_EQ(DisplayObjectOf(head.extPair), &extObject);
  EXPECT_EQ(DisplayObjectOf(head.mirPair), &mirObject);
  channel = Open("\\DISP01", kernel::KernelMode);
  ASSERT_NE(channel, nullptr);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Control(channel, IOCTL_UD_GET_OBJECT_KIND, answer, 4), STATUS_SUCCESS);
  EXPECT_EQ(usb::ReadLe32(answer.data()), 1u);
  answer.clear();
  ASSERT_EQ(Control(channel, IOCTL_UD_QUERY_EXT_OBJECT, answer, 4), STATUS_SUCCESS);
  EXPECT_EQ(usb::ReadLe32(answer.data()), 1u);
  // The display side withdraws its objects itself.
  WithdrawDisplayObject(head.extPair);
  WithdrawDisplayObject(head.mirPair);
}

// The first start wants the monitor thread; the second, in the frame-buffer model, does not run
// it and must not leave the first start's mark behind for the restart after a wake-up.
TEST_F(StartTest, EachStartDecidesAgainWhichThreadsItWants) {
  ASSERT_TRUE(StartProfile(device::profiles::DualOutputUsb3()));
  ASSERT_EQ(adapter().monitorThreadWanted, 1);
  ASSERT_EQ(adapter().audioWorkerWanted, 1);
  Store("DriverModel", Le32(kDriverModelRedirect));
  ASSERT_EQ(Restart(), STATUS_SUCCESS);
  EXPECT_EQ(adapter().driverModel, kDriverModelRedirect);
  EXPECT_EQ(adapter().monitorThreadWanted, 0);
  EXPECT_EQ(adapter().monitorThreadRunning.load(), 0);
  EXPECT_EQ(adapter().audioWorkerWanted, 1) << "the routed outputs are still there";

  Store("DriverModel", Le32(0));
  ASSERT_EQ(Restart(), STATUS_SUCCESS);
  EXPECT_EQ(adapter().monitorThreadWanted, 1);
}

}  // namespace
}  // namespace driver::test
