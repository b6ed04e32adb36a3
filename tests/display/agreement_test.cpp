// The display side's copy of the control vocabulary against the driver's: every code by name, the
// interface and event identifiers, and the least input and output each code needs. Each side
// keeps its own copy on purpose; a disagreement means one of them is wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "display/control_codes.h"
#include "display/interface_ids.h"
#include "display/records.h"
#include "driver/client/control_codes.h"
#include "driver/client/control_table.h"
#include "driver/client/device_interfaces.h"
#include "driver/client/shared_surface.h"
#include "driver/core/device_events.h"
#include "kernel/interface.h"

namespace {

// One row of the comparison: the code's name as text, and the value that name has in each side's
// header.
struct CodePair {
  const char* name;
  uint32_t display;
  uint32_t driver;
};

// Turns the name into text for traces and failure messages and reads that same identifier from
// both namespaces, so a code that one side lacks stops the build before any test runs.
#define NIVRA_CODE_PAIR(name) CodePair{#name, display::name, driver::name}
// Every check below starts from this list. A code added to either table without a row here is
// caught by the coverage loops at the end of the first test.
constexpr CodePair kCodePairs[] = {
    NIVRA_CODE_PAIR(IOCTL_UD_BULK_WRITE),
    NIVRA_CODE_PAIR(IOCTL_UD_CONTROL_WRITE),
    NIVRA_CODE_PAIR(IOCTL_UD_CONTROL_READ),
    NIVRA_CODE_PAIR(IOCTL_UD_NOP_850),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_EXT_OBJECT),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_OBJECT_KIND),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_MIR_OBJECT),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_EXT_OBJECT),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_ROTATION),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_EDID_BLOCK),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_PRESENT),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_INSTANCE_NUMBER),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_MONITOR_NAME),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_911),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_MIRROR_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_MIRROR_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_OBJECT_KIND),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_ROTATION),
    NIVRA_CODE_PAIR(IOCTL_UD_NOP_92F),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_DEVICE_OBJECT),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_DISPLAY_INTERFACE),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_MODE_COUNT),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_MODE_LIST),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_SOURCE_SIZE),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_DEFAULT_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_WRITE_REGION),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_CURSOR),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_STOP_OUTPUT),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_OUTPUT_ENABLE),
    NIVRA_CODE_PAIR(IOCTL_UD_REQUEST_BLANK),
    NIVRA_CODE_PAIR(IOCTL_UD_STOP_OUTPUT_959),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_FBR_AUTODETECT),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_FBR_AUTODETECT),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_HEAD0_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_SEND_HEAD0_FRAME),
    NIVRA_CODE_PAIR(IOCTL_UD_VENDOR_WRITE),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_VERSION),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_ASSOCIATION),
    NIVRA_CODE_PAIR(IOCTL_UD_ASSOCIATE_DISPLAY),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_A07),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_LAST_ERROR),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_A0D),
    NIVRA_CODE_PAIR(IOCTL_UD_SET_FRAME_COUNTING),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_FRAME_COUNT),
    NIVRA_CODE_PAIR(IOCTL_UD_GET_SIZE_LIMITS),
    NIVRA_CODE_PAIR(IOCTL_UD_QUERY_AA5),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_GET_VERSION),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_GET_INFO),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_GET_MODES),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_SET_MODE),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_STOP),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_PRESENT),
    NIVRA_CODE_PAIR(IOCTL_UD_SURFACE_SET_QUALITY),
};
#undef NIVRA_CODE_PAIR

TEST(DisplayDriverAgreementTest, EveryCodeHasTheSameValueOnBothSidesAndBothTablesCoverThemAll) {
  // Holds the display-side value of each pair so that the loops after the first one can find table
  // rows that no pair names.
  std::set<uint32_t> paired;
  for (const CodePair& pair : kCodePairs) {
    // Adds the code's name to every failure reported in this iteration, so a mismatch names the
    // code and not just a number.
    SCOPED_TRACE(pair.name);
    EXPECT_EQ(pair.display, pair.driver);
    paired.insert(pair.display);
    const display::ControlCodeInfo* mine = display::FindControlCode(pair.display);
    const driver::ControlRow* theirs = driver::FindControlRow(pair.driver);
    // These are assertions, not expectations, because the name checks below dereference both rows.
    // A missing row ends the test here instead of crashing.
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(std::string_view(mine->name), pair.name);
    EXPECT_EQ(theirs->name, pair.name);
  }
  // Nothing in either table beyond the pairs above.
  for (const display::ControlCodeInfo& row : display::kControlCodes) EXPECT_TRUE(paired.count(row.code)) << row.name;
  // Only membership is checked here. A duplicated row in the driver table would still pass this
  // loop.
  for (const driver::ControlRow& row : driver::kControlTable) EXPECT_TRUE(paired.count(row.code)) << row.name;
  // Each display row was just found in the set, so the sizes differ only when two pairs share one
  // value. For example, two names on one value leave the set one entry short of the table's row
  // count.
  EXPECT_EQ(paired.size(), display::kControlCodes.size()) << "two names share a value";
}

// The GUIDs and the head reference strings must match exactly, because a mismatch on either side
// means a lookup or event on one side never meets the other.
TEST(DisplayDriverAgreementTest, InterfaceClassesAndTheDeviceEventIdentifierAreTheSameGuids) {
  EXPECT_EQ(display::kHeadInterfaceClass, driver::kHeadInterfaceClass);
  EXPECT_EQ(display::kAssociationInterfaceBase, driver::kAssociationInterfaceBase);
  EXPECT_EQ(display::kSurfaceInterfaceClass, driver::kSurfaceInterfaceClass);
  EXPECT_EQ(display::kDeviceEventGuid, driver::kDeviceEventGuid);
  // Zeroed once and reused for both heads, so the text that std::string reads ends at the
  // terminator the driver writes, or at the trailing zeroes.
  char reference[8] = {};
  for (uint16_t head : {0, 1}) {
    driver::HeadReferenceString(head, reference);
    // The expected text is the display's prefix followed by a two-digit head number, for example
    // the prefix then "01" for head 1.
    EXPECT_EQ(std::string(reference), std::string(display::kHeadReferencePrefix) + "0" + std::to_string(head));
  }
}

// The least output the driver's row lets through for a request asking for `count` records: a
// direct buffer exists only when the output has at least one byte.
uint64_t DriverLeastOutput(const driver::ControlRow& row, uint32_t count) {
  // A direct buffer needs only one byte, whatever was asked, so the count is not encoded at all
  // for these rows.
  if (row.outputKind == driver::OutputMinimum::DirectBuffer) return 1;
  // The count goes in as the request's input would carry it, low byte first: 0x08000001 becomes
  // the bytes 01 00 00 08.
  uint8_t input[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                      static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  // The driver works out the length from its row and those four bytes, the same way a real request
  // reaches it.
  return driver::RequiredOutputLength(row, input, sizeof input);
}

// Method and least input are fixed per code and compared once. Least output can depend on the
// count, so it is compared for several counts.
TEST(DisplayDriverAgreementTest, EveryCodeNeedsTheSameLeastInputAndOutputOnBothSides) {
  for (const display::ControlCodeInfo& mine : display::kControlCodes) {
    SCOPED_TRACE(mine.name);
    const driver::ControlRow* theirs = driver::FindControlRow(mine.code);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(mine.method, theirs->method);
    EXPECT_EQ(mine.minInput, theirs->minInput);
    // Counts that tell a fixed minimum from one that grows per record, and a product that would
    // wrap in 32 bits.
    for (uint32_t count : {0u, 1u, 3u, 0x08000001u}) {
      // With a 32-byte record, for example, 0x08000001 records need 0x100000020 bytes, and in 32
      // bits that wraps to 0x20. Both sides must agree on the full 64-bit value.
      EXPECT_EQ(display::LeastOutput(mine, count), DriverLeastOutput(*theirs, count)) << "asking for " << count;
    }
  }
}

// Format codes and byte sizes shared by the present path, where a mismatch would make one side
// read the other's records at the wrong size.
TEST(DisplayDriverAgreementTest, PresentFormatsAndRecordSizesAreTheSameOnBothSides) {
  EXPECT_EQ(display::kPresentFormat1555, driver::kPresent1555);
  EXPECT_EQ(display::kPresentFormat565, driver::kPresent565);
  EXPECT_EQ(display::kPresentFormat24, driver::kPresent24);
  EXPECT_EQ(display::kPresentFormat32, driver::kPresent32);
  EXPECT_EQ(display::kPresentClientFrame, driver::kPresentClientFrame);
  EXPECT_EQ(display::kPresentHeaderBytes, driver::kPresentHeaderBytes);
  EXPECT_EQ(display::kSurfaceModeBytes, driver::kSurfaceModeBytes);
}

}  // namespace
