// Tests of the head's mode list: the list built from the common sizes and the device's timing
// records, the marks and additions the monitor's timings make, the limits over it, the timing
// records made for the monitor's own timings (checked against the virtual adapter's independent
// encoder), and the timing table's set-up against the virtual adapter.
#include "driver/client/mode_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "device/profile.h"
#include "device/timing.h"
#include "driver/link/error_code.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/head.h"
#include "kernel/machine.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/link/link_fixture.h"

namespace driver {
namespace {

using device::VideoTiming;
namespace modes = device::modes;

// A mode by its size and refresh, for comparing lists.
using Mode = std::tuple<uint32_t, uint32_t, uint32_t>;

// Gives the head device timing records as the device would answer them, and the largest of them
// as its largest mode (exchanged on a panel rotated by 90 or 270 degrees, as the set-up does).
void GiveDeviceRecords(HeadContext& head, const std::vector<VideoTiming>& timings) {
  // Frees any table left by an earlier call, so the loops that give records several times in one
  // test leave no extra tagged block behind.
  if (head.timingTable != nullptr) kernel::FreePool(head.timingTable, kTagTimingTable);
  head.timingTable = nullptr;
  // The build reads outputInfo as the number of device records; an empty vector leaves it zero
  // with no table at all.
  head.outputInfo = uint32_t(timings.size());
  if (timings.empty()) return;
  // The table holds one record of kTimingRecordBytes per timing, zeroed first, so a default
  // VideoTiming still yields a defined record.
  head.timingTable = static_cast<uint8_t*>(kernel::AllocatePool(
      kernel::PoolType::NonPaged, timings.size() * kTimingRecordBytes, kTagTimingTable, kernel::PoolFlags::Zeroed));
  ASSERT_NE(head.timingTable, nullptr);
  uint32_t width = 0;
  uint32_t height = 0;
  for (size_t i = 0; i < timings.size(); ++i) {
    // The records come from the device-side encoder, so the driver reads exactly the bytes the
    // virtual adapter would send.
    const device::TimingRecordBytes bytes = device::EncodeTimingRecord(device::MakeTimingRecord(timings[i]));
    std::memcpy(head.timingTable + i * kTimingRecordBytes, bytes.data(), bytes.size());
    // Width and height are maximised on their own, so the pair can come from different records:
    // 1920 x 1200 and 2560 x 1440 give 2560 x 1440, while 2560 x 1080 and 1920 x 1440 would also
    // give 2560 x 1440.
    width = std::max<uint32_t>(width, timings[i].hActive);
    height = std::max<uint32_t>(height, timings[i].vActive);
  }
  const uint8_t rotation = head.adapter->panelRotation;
  // Only rotations 1 and 3 exchange the pair, matching the set-up's expectations in
  // LargestRecordTest; 0 and 2 keep it.
  if (rotation == 1 || rotation == 3) std::swap(width, height);
  head.maxWidth = width;
  head.maxHeight = height;
}

// A raster of any size and refresh (flat-panel blanking).
VideoTiming Raster(uint16_t width, uint16_t height, uint32_t refresh) {
  // Every refresh gets the same flat-panel blanking, so two rasters of one size differ only in
  // clock and refresh.
  return device::ReducedBlankingTiming(width, height, refresh);
}

// The monitor's declaration of a raster, as the EDID parser hands it over.
MonitorTiming FromRaster(const VideoTiming& t) {
  MonitorTiming m;
  // VideoTiming carries its clock in kHz and MonitorTiming in Hz: 148,500 kHz becomes 148,500,000
  // Hz.
  m.clockHz = uint64_t(t.clockKhz) * 1000;
  m.width = t.hActive;
  m.height = t.vActive;
  m.refresh = t.Refresh();
  m.hBlank = t.hBlank;
  m.vBlank = t.vBlank;
  m.hFrontPorch = t.hFrontPorch;
  m.hSync = t.hSync;
  m.vFrontPorch = t.vFrontPorch;
  m.vSync = t.vSync;
  // The sync polarities become 0 or 1 flags; RecordedTimingMatchesTheDevicesOwnRecordByteForByte
  // relies on them reaching the record unchanged.
  m.syncFlagA = t.hSyncPositive ? 1 : 0;
  m.syncFlagB = t.vSyncPositive ? 1 : 0;
  return m;
}

// Fixture for one head of the adapter set up by AdapterTest; each helper takes edidMutex itself,
// so tests must not hold it while calling them.
class ModeListTest : public test::AdapterTest {
 protected:
  // head aliases head0 and does not copy it, so changes the tests make land on the adapter's own
  // head.
  HeadContext& head = head0;

  void Build() {
    kernel::MutexGuard guard(head.edidMutex);
    // An ASSERT in a helper leaves only the helper, which is why callers wrap Build in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(BuildModeList(head), STATUS_SUCCESS);
  }
  std::vector<ModeRecord> List() {
    kernel::MutexGuard guard(head.edidMutex);
    // Copies the entries under the lock so later checks never read the live table while another
    // call could change it.
    return std::vector<ModeRecord>(head.modeTable, head.modeTable + head.modeCount);
  }
  // The one entry of this size and refresh; fails the test when there is not exactly one.
  ModeRecord Entry(uint32_t width, uint32_t height, uint32_t refresh) {
    std::vector<ModeRecord> found;
    for (const ModeRecord& mode : List()) {
      if (mode.width == width && mode.height == height && mode.refresh == refresh) found.push_back(mode);
    }
    // Both a missing size and a duplicate fail here, so Entry also proves a size is listed only
    // once.
    EXPECT_EQ(found.size(), 1u) << width << "x" << height << "@" << refresh;
    // A missing entry yields a zeroed record, so the caller's own check fails on zero instead of
    // reading past an empty vector.
    return found.empty() ? ModeRecord{} : found.front();
  }
  std::vector<Mode> Usable() {
    kernel::MutexGuard guard(head.edidMutex);
    std::vector<Mode> usable;
    for (uint32_t i = 0; i < head.modeCount; ++i) {
      const ModeRecord& m = head.modeTable[i];
      // Filters through IsUsable, which looks at the supported and enabled flags and, for added
      // modes, at the recorded timings; order stays that of the list.
      if (IsUsable(head, m)) usable.emplace_back(m.width, m.height, m.refresh);
    }
    return usable;
  }
  std::vector<Mode> Supported() {
    kernel::MutexGuard guard(head.edidMutex);
    std::vector<Mode> supported;
    for (uint32_t i = 0; i < head.modeCount; ++i) {
      const ModeRecord& m = head.modeTable[i];
      // Unlike Usable, this looks only at the supported flag.
      if (m.supported != 0) supported.emplace_back(m.width, m.height, m.refresh);
    }
    return supported;
  }
};

// ------------------------------------------------------------------------------------------------
// Building the list
// ------------------------------------------------------------------------------------------------

TEST_F(ModeListTest, WithoutDeviceRecordsTheListHoldsTheCommonSizesSortedAndUnusable) {
  // No device records, so the list can hold only the common sizes.
  head.outputInfo = 0;
  ASSERT_NO_FATAL_FAILURE(Build());
  const std::vector<ModeRecord> list = List();
  ASSERT_EQ(list.size(), kBuiltInModeCount);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    // Common sizes carry index 0, the same as the first device record, so the index alone does not
    // say a record matched; the unset flags keep these unusable.
    EXPECT_EQ(list[i].timingIndex, 0u);
    EXPECT_EQ(list[i].bitsPerPixel, 32);
    EXPECT_EQ(list[i].refresh, 60);
    EXPECT_EQ(list[i].supported, 0u);
    EXPECT_EQ(list[i].enabled, 0);
    if (i > 0) {
      // Strictly increasing by size, so the common sizes hold no duplicates and every one is at 60
      // Hz.
      EXPECT_TRUE(std::tie(list[i - 1].width, list[i - 1].height) < std::tie(list[i].width, list[i].height));
    }
  }
  EXPECT_EQ(std::tie(list.front().width, list.front().height), std::make_tuple(uint16_t(320), uint16_t(240)));
  EXPECT_EQ(std::tie(list.back().width, list.back().height), std::make_tuple(uint16_t(2560), uint16_t(1600)));
  (void)Entry(852, 480, 60);
  (void)Entry(1768, 992, 60);
  (void)Entry(1366, 768, 60);
  kernel::MutexGuard guard(head.edidMutex);
  // Capacity is the common sizes plus a spare margin for modes added from the monitor's timings;
  // with device records it grows by one per record, as
  // AddedModesStopAtTheListsCapacityAndAreNotListedTwice shows.
  EXPECT_EQ(head.modeCapacity, kBuiltInModeCount + kModeListSpare);
  // The list limits come only from device records, so they stay zero here.
  EXPECT_EQ(head.listMaxWidth, 0u);
  EXPECT_EQ(head.listMaxBytes, 0u);
}

TEST_F(ModeListTest, DeviceRecordsEnableMatchingSizesAndAddTheOthersInOrder) {
  // USB 3 lets the 2560 x 1440 record through; WideRecordsNeedUsb3 shows that it is dropped below
  // that.
  adapter.usbVersion = 0x0300;
  // Record 4 is all zeros and has to be skipped without renumbering the record after it.
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(
      head, {modes::M1920x1080at60(), Raster(1920, 1080, 50), modes::M1366x768at60(), modes::M2560x1440at60(),
             VideoTiming{}, modes::M640x480at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());

  const std::vector<ModeRecord> list = List();
  // 46 common sizes; 1920 x 1080 at 50 and 2560 x 1440 are new, the empty record is skipped.
  ASSERT_EQ(list.size(), kBuiltInModeCount + 2);
  // timingIndex is the record's position in the device table: 640 x 480 gets 5, not 4, because the
  // empty record still takes its slot.
  EXPECT_EQ(Entry(1920, 1080, 60).timingIndex, 0u);
  EXPECT_EQ(Entry(1920, 1080, 50).timingIndex, 1u);
  EXPECT_EQ(Entry(1366, 768, 60).timingIndex, 2u);
  EXPECT_EQ(Entry(2560, 1440, 60).timingIndex, 3u);
  EXPECT_EQ(Entry(640, 480, 60).timingIndex, 5u);
  // A common size no record matched keeps index 0 and stays out of Usable below.
  EXPECT_EQ(Entry(1280, 720, 60).timingIndex, 0u) << "a common size no record matched";
  // Usable follows the list order, so 1920 x 1080 at 50 comes before 1920 x 1080 at 60.
  EXPECT_EQ(Usable(), (std::vector<Mode>{{640, 480, 60}, {1366, 768, 60}, {1920, 1080, 50}, {1920, 1080, 60},
                                         {2560, 1440, 60}}));
  for (size_t i = 1; i < list.size(); ++i) {
    // The order is non-decreasing by width, height and refresh, so added sizes are sorted in among
    // the common ones.
    EXPECT_FALSE(std::tie(list[i].width, list[i].height, list[i].refresh) <
                 std::tie(list[i - 1].width, list[i - 1].height, list[i - 1].refresh))
        << "entry " << i << " out of order";
  }
  kernel::MutexGuard guard(head.edidMutex);
  EXPECT_EQ(head.listMaxWidth, 2560u);
  EXPECT_EQ(head.listMaxHeight, 1440u);
  // listMaxBytes is width times height times four bytes per pixel: 2560 x 1440 x 4 = 14,745,600.
  EXPECT_EQ(head.listMaxBytes, 2560ull * 1440 * 4);
  // The build also starts the monitor limits at the list's largest record, before any EDID has
  // marked anything.
  EXPECT_EQ(head.monitorMaxWidth, 2560u);
  EXPECT_EQ(head.monitorMaxHeight, 1440u);
  EXPECT_EQ(head.monitorMaxPixels, 2560u * 1440);
}

TEST_F(ModeListTest, ListLimitsCountLinesRoundedUpToThirtyTwoPixels) {
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1366x768at60(), modes::M640x480at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  // listMaxWidth keeps the record's real width; only the byte and pixel limits use the rounded
  // line.
  EXPECT_EQ(head.listMaxWidth, 1366u);
  EXPECT_EQ(head.listMaxHeight, 768u);
  // 1366 is rounded up to the next multiple of 32, 43 x 32 = 1376, so bytes are 1376 x 768 x 4 =
  // 4,227,072 and pixels 1376 x 768 = 1,056,768.
  EXPECT_EQ(head.listMaxBytes, 1376ull * 768 * 4);
  EXPECT_EQ(head.monitorMaxPixels, 1376u * 768);
}

TEST_F(ModeListTest, WideRecordsNeedUsb3) {
  struct Case {
    uint16_t usbVersion;
    bool offered;
  };
  // Versions 0x0110 to 0x0210 hide the 2560-wide record, and 0x0300 and 0x0320 show it; the
  // 2048-wide record is usable in every case.
  for (const Case c : {Case{0x0110, false}, Case{0x0200, false}, Case{0x0210, false}, Case{0x0300, true},
                       Case{0x0320, true}}) {
    SCOPED_TRACE(c.usbVersion);
    adapter.usbVersion = c.usbVersion;
    ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M2560x1440at60(), Raster(2048, 1152, 60)}));
    ASSERT_NO_FATAL_FAILURE(Build());
    std::vector<Mode> expected = {{2048, 1152, 60}};
    if (c.offered) expected.emplace_back(2560, 1440, 60);
    // Each case rebuilds from fresh records, so nothing from the previous version can remain in
    // the list.
    EXPECT_EQ(Usable(), expected);
  }
}

TEST_F(ModeListTest, RotatedPanelListsDeviceRecordsTurned) {
  struct Case {
    uint8_t rotation;
    Mode listed;
  };
  // Rotations 1 and 3 list the 1920 x 1080 record turned to 1080 x 1920; 0 and 2 list it as it is.
  for (const Case& c : {Case{0, {1920, 1080, 60}}, Case{1, {1080, 1920, 60}}, Case{2, {1920, 1080, 60}},
                        Case{3, {1080, 1920, 60}}}) {
    SCOPED_TRACE(int(c.rotation));
    adapter.panelRotation = c.rotation;
    ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1920x1080at60()}));
    ASSERT_NO_FATAL_FAILURE(Build());
    EXPECT_EQ(Usable(), std::vector<Mode>{c.listed});
    // The turned entry still points at record 0, so the device gets the record as it stored it.
    EXPECT_EQ(Entry(std::get<0>(c.listed), std::get<1>(c.listed), 60).timingIndex, 0u);
  }
}

TEST_F(ModeListTest, RebuildDropsWhatTheLastEdidDidAndAsksForANewParse) {
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1920x1080at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  {
    kernel::MutexGuard guard(head.edidMutex);
    // Leaves behind the traces a parse would: a recorded timing, an added mode, and the parsed
    // mark.
    ASSERT_TRUE(RecordTiming(head, FromRaster(Raster(1440, 960, 60))));
    ASSERT_TRUE(AddTimingMode(head, 1440, 960, 60));
    head.edidParsed = 1;
  }
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  // 1920 x 1080 is one of the common sizes, so after the rebuild the list is back to the common
  // count and the added 1440 x 960 is gone.
  EXPECT_EQ(head.modeCount, kBuiltInModeCount);
  // The rebuild clears edidParsed so that the EDID is parsed again against the new list.
  EXPECT_EQ(head.edidParsed, 0);
  // Exactly one tagged mode-table block is left: the new one, so the list the rebuild replaced was
  // released.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kTagModeTable), 1u) << "the old list was freed";
}

TEST_F(ModeListTest, ListAllocationFailureLeavesNoList) {
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1920x1080at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  // Only allocations tagged for the mode table fail; the timing table from GiveDeviceRecords is
  // already in place.
  kernel::verifier::FailAllocationsWithTag(kTagModeTable);
  kernel::MutexGuard guard(head.edidMutex);
  EXPECT_EQ(BuildModeList(head), STATUS_INSUFFICIENT_RESOURCES);
  // Faults are cleared before the checks, so later allocations and teardown run normally.
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(head.modeTable, nullptr);
  EXPECT_EQ(head.modeCount, 0u);
  EXPECT_EQ(head.modeCapacity, 0u);
  // With no table and zero capacity, adding a mode has nowhere to go and fails.
  EXPECT_FALSE(AddTimingMode(head, 1440, 960, 60));
}

TEST_F(ModeListTest, SortKeepsEqualEntriesInTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  // The first field is used only as a tag to follow each entry through the sort; the Build above
  // makes sure the table has room for six.
  const ModeRecord input[] = {
      {1, 800, 600, 32, 60, 0, 0}, {2, 640, 480, 32, 75, 0, 0}, {3, 800, 600, 32, 60, 0, 0},
      {4, 640, 480, 32, 60, 0, 0}, {5, 800, 480, 32, 60, 0, 0}, {6, 640, 480, 32, 60, 0, 0},
  };
  std::copy(std::begin(input), std::end(input), head.modeTable);
  head.modeCount = 6;
  SortModeList(head);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < head.modeCount; ++i) order.push_back(head.modeTable[i].timingIndex);
  // Sorted by width, height and refresh, and 4 stays ahead of 6 and 1 ahead of 3: equal entries
  // keep their input order.
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 6, 2, 5, 1, 3}));
}

// ------------------------------------------------------------------------------------------------
// What the monitor declares
// ------------------------------------------------------------------------------------------------

TEST_F(ModeListTest, MarkModeMarksThatSizeUpToTheDeclaredRefresh) {
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(
      head, {Raster(1024, 768, 60), Raster(1024, 768, 70), Raster(1024, 768, 75), modes::M1280x720at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  // Clears the supported flags and the monitor limits that the build set, so only the MarkMode
  // calls below decide them.
  ClearMonitorFindings(head);
  // A declaration at 70 Hz marks the 60 and 70 Hz entries of that size but not the one at 75.
  EXPECT_TRUE(MarkMode(head, 1024, 768, 70));
  // The only 1280 x 720 entry is at 60, above 59, so nothing is marked and the call returns false.
  EXPECT_FALSE(MarkMode(head, 1280, 720, 59)) << "only refreshes up to the declared one";
  EXPECT_FALSE(MarkMode(head, 1152, 870, 75)) << "no such size";
  std::vector<Mode> supported;
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    const ModeRecord& m = head.modeTable[i];
    if (m.supported) supported.emplace_back(m.width, m.height, m.refresh);
  }
  EXPECT_EQ(supported, (std::vector<Mode>{{1024, 768, 60}, {1024, 768, 70}}));
  // The limits grow to the largest declaration, matched or not.
  EXPECT_EQ(head.monitorMaxWidth, 1280u);
  EXPECT_EQ(head.monitorMaxHeight, 870u);
  EXPECT_EQ(head.monitorMaxPixels, 1152u * 870);
}

TEST_F(ModeListTest, MarkModeMarksNothingInTheRedirectModel) {
  // In the redirect model MarkMode leaves both the flags and the limits as the build left them.
  adapter.driverModel = kDriverModelRedirect;
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1024x768at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  const uint32_t before = head.monitorMaxWidth;
  EXPECT_FALSE(MarkMode(head, 800, 600, 60));
  // Even a declaration larger than every entry leaves monitorMaxWidth as it was.
  EXPECT_FALSE(MarkMode(head, 4096, 2160, 60));
  EXPECT_EQ(head.monitorMaxWidth, before);
  for (uint32_t i = 0; i < head.modeCount; ++i) {
    const ModeRecord& m = head.modeTable[i];
    // With no marks applied, the supported flag of each entry still equals the enabled flag the
    // build gave it.
    EXPECT_EQ(m.supported, m.enabled) << m.width << "x" << m.height << ": the device's flags stay";
  }
}

TEST_F(ModeListTest, MarkModeTurnsSizesOnARotatedPanel) {
  // Rotation 3 turns the panel, so list entries are stored as 1080 x 1920.
  adapter.panelRotation = 3;
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1920x1080at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  ClearMonitorFindings(head);
  // The monitor declares its own orientation; MarkMode still finds the turned entry and returns
  // true.
  EXPECT_TRUE(MarkMode(head, 1920, 1080, 60));
  // The limits are kept in the list's orientation, turned from the declaration.
  EXPECT_EQ(head.monitorMaxWidth, 1080u);
  EXPECT_EQ(head.monitorMaxHeight, 1920u);
}

// One clock and chip version with the PLL bytes the record must carry, or accepted false when
// RecordTiming must refuse the clock.
struct PllCase {
  uint64_t clockHz;
  uint32_t chipVer;
  bool accepted;
  uint8_t integer;
  uint16_t fraction;
  uint8_t postDividerCode;
};

TEST_F(ModeListTest, RecordTimingProgramsThePllForTheClock) {
  const PllCase cases[] = {
      {25'000'000, 0, true, 16, 666, 0},   // x32: 800 MHz / 48
      {25'175'000, 0, true, 16, 783, 0},   // x32: 805.6 MHz
      {50'000'000, 0, true, 16, 666, 2},   // x16: the smallest divider reaching 800 MHz
      {100'000'000, 0, true, 16, 666, 1},  // x8
      {148'500'000, 0, true, 24, 750, 1},  // x8: 1188 MHz
      {199'990'000, 0, true, 33, 331, 1},  // just below 200 MHz still needs x8
      {200'000'000, 0, true, 16, 666, 3},  // x4
      {297'000'000, 0, true, 24, 750, 3},  // x4: 1188 MHz / 48
      {297'000'000, 1, true, 29, 700, 3},  // x4: 1188 MHz / 40
      {400'000'000, 0, true, 33, 333, 3},  // x4: 1600 MHz
      {24'999'000, 0, false, 0, 0, 0},
      {400'001'000, 0, false, 0, 0, 0},
      {148'500'000, 2, false, 0, 0, 0},  // a chip without a known reference
  };
  for (const PllCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clockHz << " Hz, chip " << c.chipVer);
    // chipVer selects the reference the divider settings are worked out against; cases with chip 1
    // and chip 2 check that it is honoured.
    adapter.chipVer = c.chipVer;
    kernel::MutexGuard guard(head.edidMutex);
    // Slots are emptied before each case so the new record always lands in slot 0.
    for (EdidTiming& t : head.edidTimings) t = {};
    MonitorTiming timing;
    timing.clockHz = c.clockHz;
    timing.width = 1920;
    timing.height = 1080;
    timing.refresh = 60;
    timing.hBlank = 280;
    timing.vBlank = 45;
    ASSERT_EQ(RecordTiming(head, timing), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(head.edidTimings[0].used, 0);
      continue;
    }
    const uint8_t* r = head.edidTimings[0].record;
    // Bytes 0 to 3 carry the clock in kHz, little-endian: 148,500,000 Hz is stored as 148,500.
    EXPECT_EQ(uint32_t(r[0] | r[1] << 8 | r[2] << 16 | r[3] << 24), uint32_t(c.clockHz / 1000));
    EXPECT_EQ(r[22] | r[23] << 8, c.fraction);
    // Bytes 24 and 25 hold 1000 in every accepted case, next to the fraction in bytes 22 and 23.
    EXPECT_EQ(r[24] | r[25] << 8, 1000);
    EXPECT_EQ(r[26], c.integer);
    // Byte 26 holds the integer part and byte 27 the post-divider code; the comment on each case
    // names the multiplier the code stands for.
    EXPECT_EQ(r[27], c.postDividerCode);
  }
}

// Chip 0 is the reference the device-side encoder expects, so the driver's records can be compared
// with it byte for byte.
TEST_F(ModeListTest, RecordedTimingMatchesTheDevicesOwnRecordByteForByte) {
  adapter.chipVer = 0;
  const VideoTiming rasters[] = {
      modes::M640x480at60(),    modes::M800x600at60(),    modes::M1280x720at60(),   modes::M1366x768at60(),
      modes::M1680x1050at60(),  modes::M1920x1080at60(),  modes::M1920x1200at60(),  modes::M2560x1440at60(),
      modes::M3840x2160at30(),  Raster(1360, 768, 60),    Raster(1024, 600, 75),
  };
  for (const VideoTiming& raster : rasters) {
    SCOPED_TRACE(testing::Message() << raster.hActive << "x" << raster.vActive << " " << raster.clockKhz << " kHz");
    kernel::MutexGuard guard(head.edidMutex);
    for (EdidTiming& t : head.edidTimings) t = {};
    ASSERT_TRUE(RecordTiming(head, FromRaster(raster)));
    const device::TimingRecordBytes expected = device::EncodeTimingRecord(device::MakeTimingRecord(raster));
    // All 32 bytes must match, padding included, so a field written at a wrong offset shows up
    // here.
    EXPECT_EQ(std::vector<uint8_t>(head.edidTimings[0].record, head.edidTimings[0].record + 32),
              std::vector<uint8_t>(expected.begin(), expected.end()));
    // The slot also keeps the size and refresh that FindEdidTiming and IsUsable look up.
    EXPECT_EQ(head.edidTimings[0].width, raster.hActive);
    EXPECT_EQ(head.edidTimings[0].height, raster.vActive);
    EXPECT_EQ(head.edidTimings[0].refresh, raster.Refresh());
  }
}

TEST_F(ModeListTest, RecordTimingRefusesWhatTheRecordCannotCarry) {
  // Each case below changes one field of a timing that is accepted as it is, so each refusal is
  // caused by that field alone.
  MonitorTiming good = FromRaster(modes::M1920x1080at60());
  struct Case {
    const char* what;
    MonitorTiming timing;
  };
  std::vector<Case> cases;
  auto with = [&](const char* what, auto change) {
    MonitorTiming t = good;
    change(t);
    cases.push_back({what, t});
  };
  with("no width", [](MonitorTiming& t) { t.width = 0; });
  with("no height", [](MonitorTiming& t) { t.height = 0; });
  with("no clock", [](MonitorTiming& t) { t.clockHz = 0; });
  with("no refresh", [](MonitorTiming& t) { t.refresh = 0; });
  // The refresh must fit in one byte: 255 is the largest a record can hold.
  with("refresh beyond a byte", [](MonitorTiming& t) { t.refresh = 256; });
  // The line's total, width plus blanking, must stay at most 0xFFFF; here it is exactly 0x10000.
  with("line beyond 16 bits", [](MonitorTiming& t) { t.hBlank = 0x10000 - t.width; });
  with("frame beyond 16 bits", [](MonitorTiming& t) { t.vBlank = 0x10000 - t.height; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::MutexGuard guard(head.edidMutex);
    for (EdidTiming& t : head.edidTimings) t = {};
    EXPECT_FALSE(RecordTiming(head, c.timing));
    // A refused timing must not take a slot.
    EXPECT_EQ(head.edidTimings[0].used, 0);
  }
}

TEST_F(ModeListTest, EightTimingsAreRecordedOnceEach) {
  kernel::MutexGuard guard(head.edidMutex);
  for (uint16_t i = 0; i < kEdidTimingSlots; ++i) {
    // Widths 1000, 1008, and so on give kEdidTimingSlots distinct timings that fill every slot.
    ASSERT_TRUE(RecordTiming(head, FromRaster(Raster(uint16_t(1000 + 8 * i), 700, 60)))) << i;
  }
  // A full set of slots refuses any further distinct timing.
  EXPECT_FALSE(RecordTiming(head, FromRaster(Raster(1200, 700, 60)))) << "a ninth distinct timing";
  for (EdidTiming& t : head.edidTimings) t = {};
  ASSERT_TRUE(RecordTiming(head, FromRaster(Raster(1000, 700, 60))));
  // A timing of a size and refresh already recorded is refused instead of taking a second slot.
  EXPECT_FALSE(RecordTiming(head, FromRaster(Raster(1000, 700, 60)))) << "the same size and refresh again";
  // The same size at another refresh counts as a different timing.
  EXPECT_TRUE(RecordTiming(head, FromRaster(Raster(1000, 700, 75))));
}

TEST_F(ModeListTest, RecordedTimingKeepsTheMonitorsRasterButTheListsOrientation) {
  // Rotation 1 turns the panel, so the list knows 1920 x 1080 as 1080 x 1920.
  adapter.panelRotation = 1;
  kernel::MutexGuard guard(head.edidMutex);
  ASSERT_TRUE(RecordTiming(head, FromRaster(modes::M1920x1080at60())));
  const EdidTiming* timing = FindEdidTiming(head, 1080, 1920, 60);
  ASSERT_NE(timing, nullptr);
  // Bytes 8 and 9 and bytes 16 and 17 keep the monitor's unturned raster; only the key used for
  // lookups is turned.
  EXPECT_EQ(timing->record[8] | timing->record[9] << 8, 1920) << "the device still gets the monitor's raster";
  EXPECT_EQ(timing->record[16] | timing->record[17] << 8, 1080);
  // Looking the timing up in the monitor's orientation finds nothing.
  EXPECT_EQ(FindEdidTiming(head, 1920, 1080, 60), nullptr);
}

TEST_F(ModeListTest, AddedModesStopAtTheListsCapacityAndAreNotListedTwice) {
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1920x1080at60()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  // AddTimingMode refuses a size and refresh the list already holds, whether a device record or a
  // common size put it there.
  EXPECT_FALSE(AddTimingMode(head, 1920, 1080, 60)) << "listed by the device already";
  EXPECT_FALSE(AddTimingMode(head, 1024, 768, 60)) << "a common size, listed already";
  ASSERT_TRUE(AddTimingMode(head, 1000, 700, 60));
  EXPECT_FALSE(AddTimingMode(head, 1000, 700, 60));
  const ModeRecord& added = head.modeTable[head.modeCount - 1];
  // An added mode goes to the end of the list, marked kAddedFromEdid, 32 bits, and both flags set;
  // it is not sorted in.
  EXPECT_EQ(added, (ModeRecord{kAddedFromEdid, 1000, 700, 32, 60, 1, 1}));
  uint32_t added_count = 1;
  while (AddTimingMode(head, 1000 + added_count, 700, 60)) ++added_count;
  EXPECT_EQ(head.modeCount, head.modeCapacity);
  // The one device record adds one slot of capacity, but 1920 x 1080 was a common size, so that
  // slot and the whole spare margin are left for added modes.
  EXPECT_EQ(head.modeCapacity, 1 + kBuiltInModeCount + kModeListSpare);
  // Every free slot takes one added mode: capacity minus the common sizes is the spare margin plus
  // one.
  EXPECT_EQ(added_count, head.modeCapacity - kBuiltInModeCount);
}

TEST_F(ModeListTest, ClearingMonitorFindingsDropsAddedModesAndKeepsTheRestInOrder) {
  // With USB 3 both records are offered; the 2560 x 1440 record adds a new entry to the built
  // list.
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M1920x1080at60(), modes::M2560x1440at60()}));
  adapter.usbVersion = 0x0300;
  ASSERT_NO_FATAL_FAILURE(Build());
  // Snapshot of the list as built, to compare with once the monitor's findings are cleared.
  const std::vector<ModeRecord> built = List();
  {
    kernel::MutexGuard guard(head.edidMutex);
    ASSERT_TRUE(MarkMode(head, 1920, 1080, 60));
    ASSERT_TRUE(RecordTiming(head, FromRaster(Raster(1000, 700, 60))));
    ASSERT_TRUE(AddTimingMode(head, 1000, 700, 60));
    ASSERT_TRUE(AddTimingMode(head, 100, 70, 60));
    // Sorting moves the added 100 x 70 to the front, so the clear has to remove added entries
    // wherever they sit.
    SortModeList(head);
    // Clearing resets the monitor limits, empties every timing slot, drops each kAddedFromEdid
    // entry and clears the supported flags.
    ClearMonitorFindings(head);
    EXPECT_EQ(head.monitorMaxWidth, 0u);
    EXPECT_EQ(head.monitorMaxHeight, 0u);
    EXPECT_EQ(head.monitorMaxPixels, 0u);
    for (const EdidTiming& t : head.edidTimings) EXPECT_EQ(t.used, 0);
  }
  std::vector<ModeRecord> expected = built;
  // The remaining entries are the built ones in their built order, with only the supported flag
  // changed.
  for (ModeRecord& m : expected) m.supported = 0;
  EXPECT_EQ(List(), expected);
}

TEST_F(ModeListTest, AnAddedModeIsUsableOnlyWhileItsTimingIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(Build());
  kernel::MutexGuard guard(head.edidMutex);
  // Only 1000 x 700 at 60 is recorded; the cases below are checked against it.
  ASSERT_TRUE(RecordTiming(head, FromRaster(Raster(1000, 700, 60))));
  struct Case {
    const char* what;
    ModeRecord mode;
    bool usable;
  };
  const Case cases[] = {
      {"device mode", {3, 1024, 768, 32, 60, 1, 1}, true},
      {"not supported", {3, 1024, 768, 32, 60, 0, 1}, false},
      {"not enabled", {3, 1024, 768, 32, 60, 1, 0}, false},
      {"added with its timing", {kAddedFromEdid, 1000, 700, 32, 60, 1, 1}, true},
      {"added, timing of another refresh", {kAddedFromEdid, 1000, 700, 32, 75, 1, 1}, false},
      {"added, no timing", {kAddedFromEdid, 1200, 700, 32, 60, 1, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUsable(head, c.mode), c.usable) << c.what;
  // Forgetting the recorded timings makes the added mode unusable again, even with its flags still
  // set.
  for (EdidTiming& t : head.edidTimings) t = {};
  EXPECT_FALSE(IsUsable(head, cases[3].mode)) << "the timing was forgotten";
}

TEST_F(ModeListTest, MonitorLimitsWithoutAnEdid) {
  struct Case {
    const char* what;
    std::vector<VideoTiming> records;
    // When set, the findings are cleared before the limits are applied, as if a parse had found
    // nothing.
    bool clearedFirst;  // as after a parse that found nothing
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t maxPixels;
    std::vector<Mode> supported;
  };
  const Case cases[] = {
      {"a small device keeps its own limits, lines counted rounded up",
       {modes::M1366x768at60(), modes::M1024x768at60()},
       false,
       1366,
       768,
       1376 * 768,
       {{1024, 768, 60}, {1366, 768, 60}}},
      {"a large device is held to 1920 wide and a 1920 x 1080 picture",
       {modes::M1920x1200at60(), modes::M2560x1440at60()},
       false,
       1920,
       1200,
       1920 * 1080,
       {}},
      {"modes within the limits that the device offers become supported again",
       {modes::M1920x1080at60(), modes::M1280x720at60()},
       true,
       1920,
       1080,
       1920 * 1080,
       {{1280, 720, 60}, {1920, 1080, 60}}},
  };
  // USB 3 keeps the 2560 x 1440 record in the list so that the limits, and not the USB version,
  // decide the second case.
  adapter.usbVersion = 0x0300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, c.records));
    ASSERT_NO_FATAL_FAILURE(Build());
    {
      kernel::MutexGuard guard(head.edidMutex);
      if (c.clearedFirst) ClearMonitorFindings(head);
      ApplyMonitorLimits(head);
      EXPECT_EQ(head.monitorMaxWidth, c.maxWidth);
      EXPECT_EQ(head.monitorMaxHeight, c.maxHeight);
      EXPECT_EQ(head.monitorMaxPixels, c.maxPixels);
    }
    // The common sizes are not offered by the device and stay unsupported.
    EXPECT_EQ(Supported(), c.supported);
  }
}

// ------------------------------------------------------------------------------------------------
// Records and wire bytes
// ------------------------------------------------------------------------------------------------

TEST_F(ModeListTest, DeviceRecordsAreFoundOnlyWithinTheTable) {
  // The head starts without a timing table, so even index 0 finds nothing.
  EXPECT_EQ(DeviceTimingRecord(head, 0), nullptr) << "no table";
  ASSERT_NO_FATAL_FAILURE(GiveDeviceRecords(head, {modes::M640x480at60(), modes::M800x600at60()}));
  ASSERT_NE(DeviceTimingRecord(head, 1), nullptr);
  // Records are 32 bytes apart, so record 1 starts 32 bytes into the table.
  EXPECT_EQ(DeviceTimingRecord(head, 1), head.timingTable + 32);
  // Two records are given, so index 2 is past the table's end.
  EXPECT_EQ(DeviceTimingRecord(head, 2), nullptr);
  // The index of an added mode names no device record.
  EXPECT_EQ(DeviceTimingRecord(head, kAddedFromEdid), nullptr);
  EXPECT_EQ(DeviceTimingRecord(head, 0xFFFFFFFF), nullptr);
}

TEST_F(ModeListTest, ModeRecordWireBytes) {
  // Fields in order: timing index, width, height, bits per pixel, refresh, supported, enabled;
  // multi-byte values make the byte order visible.
  const ModeRecord mode{0x04030201, 0x0780, 0x0438, 32, 0x013C, 0x0A0B0C0D, 1};
  uint8_t bytes[kModeRecordBytes];
  // Every byte starts as 0xEE, so any byte EncodeModeRecord leaves unwritten shows up in the
  // comparison.
  std::memset(bytes, 0xEE, sizeof bytes);
  EncodeModeRecord(mode, bytes);
  // Little-endian fields: index in bytes 0 to 3, width 4 to 5, height 6 to 7, bits per pixel 8 to
  // 9, refresh 10 to 11, supported 12 to 15, zeros in 16 to 23, enabled in byte 24 and zeros after
  // it.
  const uint8_t expected[kModeRecordBytes] = {0x01, 0x02, 0x03, 0x04, 0x80, 0x07, 0x38, 0x04, 32, 0, 0x3C,
                                              0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0,    0,    0,    0,  0, 0,
                                              0,    0,    1,    0,    0,    0,    0,    0,    0,  0};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 32), std::vector<uint8_t>(expected, expected + 32));
}

// ------------------------------------------------------------------------------------------------
// The timing table's set-up against the virtual adapter
// ------------------------------------------------------------------------------------------------

class TimingTableTest : public test::LinkTest {
 protected:
  // Starts the virtual adapter at the given USB version and creates head 0 with announced as its
  // record count; tests then call SetUpTimingTable themselves.
  void StartWith(device::AdapterProfile profile, uint16_t usbVersion, uint32_t announced) {
    profile.bcdUsb = usbVersion;
    // Below USB 3 the profile also drops to high speed.
    if (usbVersion < 0x0300) profile.speed = device::UsbSpeed::High;
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    ASSERT_EQ(adapter->usbVersion, usbVersion);
    ASSERT_EQ(CreateHead(*adapter, adapter->heads[0], 0, 10, 512), STATUS_SUCCESS);
    // Marks the head as created so TearDown destroys only a head that exists.
    created = true;
    head().present = 1;
    head().outputInfo = announced;
    // Clears the endpoint log so TimingReads sees only the requests the set-up sends.
    bus.Endpoint()->ClearLog();
  }
  void TearDown() override {
    // Faults are cleared first so no rule left by a test fails the teardown's own calls.
    kernel::verifier::ClearAllocationFaults();
    if (created) {
      EXPECT_EQ(DestroyHead(head()), STATUS_SUCCESS);
    }
    LinkTest::TearDown();
  }
  HeadContext& head() { return adapter->heads[0]; }
  static device::AdapterProfile WithRecords(std::vector<VideoTiming> timings) {
    device::AdapterProfile profile = device::profiles::DualOutputUsb3();
    // Replaces only output 0's records; the rest of the dual-output profile stays as it is.
    profile.outputs[0].timings = std::move(timings);
    return profile;
  }
  // The timing reads that reached the device: (index, length) each.
  std::vector<std::pair<uint16_t, uint16_t>> TimingReads() {
    std::vector<std::pair<uint16_t, uint16_t>> reads;
    for (const auto& record : VendorControls()) {
      // Only timing reads count; other vendor requests in the log are ignored.
      if (record.setup.bRequest == vendor_request::kReadTimings) reads.emplace_back(record.setup.wIndex, record.setup.wLength);
    }
    return reads;
  }
  std::vector<Mode> Usable() {
    kernel::MutexGuard guard(head().edidMutex);
    std::vector<Mode> usable;
    for (uint32_t i = 0; i < head().modeCount; ++i) {
      const ModeRecord& m = head().modeTable[i];
      if (IsUsable(head(), m)) usable.emplace_back(m.width, m.height, m.refresh);
    }
    return usable;
  }
  bool created = false;
};

TEST_F(TimingTableTest, AnnouncedRecordsAreReadAndBecomeTheList) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith(WithRecords({modes::M1280x720at60(), modes::M1920x1200at60(), modes::M1680x1050at60()}), 0x0300, 3));
  ASSERT_EQ(SetUpTimingTable(head()), STATUS_SUCCESS);
  // One read at index 0 of 3 x 32 = 96 bytes brings in the whole table.
  EXPECT_EQ(TimingReads(), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 96}}));
  // The largest mode is taken from the records read: 1920 x 1200.
  EXPECT_EQ(head().maxWidth, 1920u);
  EXPECT_EQ(head().maxHeight, 1200u);
  EXPECT_EQ(Usable(), (std::vector<Mode>{{1280, 720, 60}, {1680, 1050, 60}, {1920, 1200, 60}}));
  ASSERT_NE(DeviceTimingRecord(head(), 2), nullptr);
  const device::TimingRecordBytes expected = device::EncodeTimingRecord(device::MakeTimingRecord(modes::M1680x1050at60()));
  // The bytes stored in the table are the device's own record.
  EXPECT_EQ(std::memcmp(DeviceTimingRecord(head(), 2), expected.data(), 32), 0) << "records are kept unchanged";
  EXPECT_NE(head().transferBuffer, nullptr);
  EXPECT_NE(head().stagingBuffer, nullptr);
  // A set-up that succeeds leaves no error bit in the adapter's error code.
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

struct LargestRecordCase {
  uint16_t usbVersion;
  uint8_t rotation;
  uint32_t maxWidth;
  uint32_t maxHeight;
};

class LargestRecordTest : public TimingTableTest, public testing::WithParamInterface<LargestRecordCase> {};

TEST_P(LargestRecordTest, IsCappedBelowUsb3AndTurnedOnARotatedPanel) {
  const LargestRecordCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWith(WithRecords({modes::M2560x1440at60(), modes::M1920x1080at60()}), c.usbVersion, 2));
  // Rotation is set after the head is created but before SetUpTimingTable, which takes it into
  // account.
  adapter->panelRotation = c.rotation;
  ASSERT_EQ(SetUpTimingTable(head()), STATUS_SUCCESS);
  EXPECT_EQ(head().maxWidth, c.maxWidth);
  EXPECT_EQ(head().maxHeight, c.maxHeight);
}

INSTANTIATE_TEST_SUITE_P(UsbAndRotation, LargestRecordTest,
                         testing::Values(LargestRecordCase{0x0210, 0, 2048, 1200}, LargestRecordCase{0x0300, 0, 2560, 1440},
                                         LargestRecordCase{0x0300, 1, 1440, 2560}, LargestRecordCase{0x0200, 3, 1440, 2560},
                                         LargestRecordCase{0x0320, 2, 2560, 1440}));

TEST_F(TimingTableTest, UnannouncedRecordsAreCountedByReadingThem) {
  // A record of zeros ends the table even when the device would answer more.
  ASSERT_NO_FATAL_FAILURE(StartWith(
      WithRecords({modes::M1024x768at60(), modes::M1280x720at60(), modes::M1920x1080at60(), VideoTiming{},
                   modes::M800x600at60()}),
      0x0300, 0));
  ASSERT_EQ(SetUpTimingTable(head()), STATUS_SUCCESS);
  // With none announced the set-up counts by reading, and stops at the first zero record: three
  // records, though five are held.
  EXPECT_EQ(head().outputInfo, 3u);
  EXPECT_EQ(Usable(), (std::vector<Mode>{{1024, 768, 60}, {1280, 720, 60}, {1920, 1080, 60}}));
  EXPECT_EQ(head().maxWidth, 1920u);
  for (const auto& [index, length] : TimingReads()) {
    EXPECT_EQ(index, 0u);
    // Every counting read starts at index 0 and fits in one control request.
    EXPECT_LE(length, adapter->maxControlInSize) << "every read is one request";
  }
  // A zero record ends the count and sets neither error bit.
  EXPECT_EQ(CurrentErrorCode(*adapter) & (kErrorTimingTable | kErrorTransferBuffers), 0u);
}

TEST_F(TimingTableTest, CountingStopsWhereTheDeviceRunsOutOfRecords) {
  ASSERT_NO_FATAL_FAILURE(StartWith(device::profiles::ClassicUsb2(), 0x0200, 0));
  // The count expected is the number of records held by the profile, with nothing announced.
  const size_t held = device::profiles::ClassicUsb2().outputs[0].timings.size();
  ASSERT_GT(held, 1u);
  ASSERT_EQ(SetUpTimingTable(head()), STATUS_SUCCESS);
  // The count stops where the device runs out of records and comes to exactly the number it holds.
  EXPECT_EQ(head().outputInfo, held);
  EXPECT_EQ(Usable().size(), held);
}

TEST_F(TimingTableTest, CountingReadsOnPastOneRequestAndEndsWithoutAnErrorBit) {
  // More records than one request of maxControlInSize carries; the last reply comes short.
  std::vector<VideoTiming> timings;
  // Twenty records 16 pixels apart in width, all at 600 lines and 60 Hz.
  for (uint16_t i = 0; i < 20; ++i) timings.push_back(device::ReducedBlankingTiming(uint16_t(800 + 16 * i), 600, 60));
  ASSERT_NO_FATAL_FAILURE(StartWith(WithRecords(timings), 0x0300, 0));
  // One request carries 16 records of 32 bytes, so counting twenty takes a second request, whose
  // reply holds four.
  ASSERT_EQ(adapter->maxControlInSize / 32, 16u);
  ASSERT_EQ(SetUpTimingTable(head()), STATUS_SUCCESS);
  EXPECT_EQ(head().outputInfo, 20u);
  // The short second reply ends the count at 20 and leaves no error bit.
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u) << "a short reply ends the count; it is no failed request";
}

TEST_F(TimingTableTest, NoRecordsAtAllFailTheSetUp) {
  ASSERT_NO_FATAL_FAILURE(StartWith(WithRecords({}), 0x0300, 0));
  // With no record to read, the set-up fails.
  EXPECT_EQ(SetUpTimingTable(head()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(head().outputInfo, 0u);
  // After the failure no table is left and the count is zero.
  EXPECT_EQ(head().timingTable, nullptr);
  EXPECT_NE(CurrentErrorCode(*adapter) & kErrorTimingTable, 0u);
  // The timing-table bit is published as well as set in the adapter's error code.
  ASSERT_TRUE(PublishedErrorCode().has_value());
  EXPECT_NE(*PublishedErrorCode() & kErrorTimingTable, 0u);
}

TEST_F(TimingTableTest, TableAllocationFailureFailsTheSetUp) {
  ASSERT_NO_FATAL_FAILURE(StartWith(WithRecords({modes::M1920x1080at60()}), 0x0300, 1));
  kernel::verifier::FailAllocationsWithTag(kTagTimingTable);
  EXPECT_EQ(SetUpTimingTable(head()), STATUS_UNSUCCESSFUL);
  kernel::verifier::ClearAllocationFaults();
  // Among the two bits only the timing-table bit is set, since the table itself could not be
  // allocated.
  EXPECT_EQ(CurrentErrorCode(*adapter) & (kErrorTimingTable | kErrorTransferBuffers), kErrorTimingTable);
}

TEST_F(TimingTableTest, FailedReadLeavesNoRecordAndNoBuffers) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith(WithRecords({modes::M1920x1080at60(), modes::M1280x720at60()}), 0x0300, 2));
  // The first chunk arrives, the second is refused: nothing of the first may be used.
  adapter->maxControlInSize = 32;
  device::FaultRule rule = device::FaultRule::OnRequest(vendor_request::kReadTimings, device::FaultKind::Stall);
  // skip = 1 lets the first read through and stalls the second.
  rule.skip = 1;
  device->AddFault(rule);
  EXPECT_EQ(SetUpTimingTable(head()), STATUS_UNSUCCESSFUL);
  ASSERT_NE(head().timingTable, nullptr);
  // The table stays allocated but all 64 bytes are zero: the record that did arrive is not kept.
  EXPECT_TRUE(std::all_of(head().timingTable, head().timingTable + 64, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(head().maxWidth, 0u);
  EXPECT_EQ(Usable(), std::vector<Mode>{});
  EXPECT_EQ(head().transferBuffer, nullptr);
  // A failed read is reported with the transfer-buffer bit, not the timing-table bit, and no
  // transfer buffer is left.
  EXPECT_EQ(CurrentErrorCode(*adapter) & (kErrorTimingTable | kErrorTransferBuffers), kErrorTransferBuffers);
}

TEST_F(TimingTableTest, OutputBufferFailureIsReported) {
  ASSERT_NO_FATAL_FAILURE(StartWith(WithRecords({modes::M1920x1080at60()}), 0x0300, 1));
  // Only allocations tagged for the output buffer fail; the table and the list are allocated as
  // usual.
  kernel::verifier::FailAllocationsWithTag(kTagOutputBuffer);
  EXPECT_EQ(SetUpTimingTable(head()), STATUS_UNSUCCESSFUL);
  kernel::verifier::ClearAllocationFaults();
  // The failure comes after the list is built, so the device's mode stays usable.
  EXPECT_EQ(Usable(), (std::vector<Mode>{{1920, 1080, 60}})) << "the list was built";
  // The failed output buffer is reported with the transfer-buffer bit alone.
  EXPECT_EQ(CurrentErrorCode(*adapter) & (kErrorTimingTable | kErrorTransferBuffers), kErrorTransferBuffers);
}

}  // namespace
}  // namespace driver
