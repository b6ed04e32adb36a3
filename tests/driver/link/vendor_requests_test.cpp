// Tests of the vendor request wrappers against the virtual adapter: what goes on the wire for
// each request, the chunked timing-table, EDID and cursor-shape transfers, the packets on
// endpoint 0x04, the client vendor request, and the ErrorCode bits and registry values left
// after failures.
#include "driver/link/vendor_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <vector>

#include "device/edid.h"
#include "driver/link/error_code.h"
#include "driver/link/usb_transport.h"
#include "tests/driver/link/link_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

using device::FaultKind;
using device::FaultRule;

// Fills `count` bytes with seed + 13*i, wrapping at 256; seed 5 gives 5, 18, 31, and so on.
// Because 13 is odd, the pattern repeats only every 256 bytes, so a chunk written at the wrong
// offset shows up as a mismatch.
std::vector<uint8_t> Bytes(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t(seed + i * 13);
  return bytes;
}

// An EDID whose block 0 announces `extensions` blocks; `validChecksum` false spoils block 0.
std::vector<uint8_t> MakeEdid(uint8_t extensions, bool validChecksum = true, bool signature = true) {
  // The block starts as the first 128 bytes of the Desktop1080p EDID. The checksum is set only
  // after byte 0 and the extension count at byte 126 are changed, so those edits stay valid.
  // Adding 1 to byte 127 afterwards is what makes it wrong.
  device::EdidBlock block{};
  const std::vector<uint8_t> base = device::monitors::Desktop1080p().edid;
  std::copy_n(base.begin(), 128, block.begin());
  if (!signature) block[0] = 0x12;
  block[126] = extensions;
  device::SetEdidChecksum(block);
  if (!validChecksum) block[127] = uint8_t(block[127] + 1);
  std::vector<uint8_t> edid(block.begin(), block.end());
  // Each extension block is 128 copies of 0x20 + b, so the first is all 0x21 and the second all
  // 0x22. Blocks in the wrong order therefore do not compare equal.
  for (uint8_t b = 1; b <= extensions; ++b) {
    std::vector<uint8_t> extension(128, uint8_t(0x20 + b));
    edid.insert(edid.end(), extension.begin(), extension.end());
  }
  return edid;
}

// Starts from the ClassicUsb2 profile and replaces only the monitor on output 0, leaving the other
// outputs as the profile defines them.
device::AdapterProfile WithMonitor(std::vector<uint8_t> edid) {
  device::AdapterProfile profile = device::profiles::ClassicUsb2();
  device::MonitorProfile monitor;
  monitor.description = "test monitor";
  monitor.edid = std::move(edid);
  profile.outputs[0].monitor = monitor;
  return profile;
}

// ---- Request table ------------------------------------------------------------------------------

TEST_F(LinkTest, ReadRequestsReturnWhatTheDeviceHolds) {
  // Each read wrapper is compared with the profile field the virtual adapter answers from, so
  // these values can only match if the request reached the device.
  const device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  Start(profile);
  uint32_t version = 0;
  EXPECT_EQ(FirmwareInfo(*adapter, kFirmwareChipVer, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, profile.chipVer);
  EXPECT_EQ(FirmwareInfo(*adapter, kFirmwareImageVer, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, profile.imageVer);
  EXPECT_EQ(FirmwareInfo(*adapter, kFirmwareVendorVer, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, profile.vendorVer);
  uint8_t size = 0;
  EXPECT_EQ(MemorySize(*adapter, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, profile.memoryMiB);
  uint8_t block[kDeviceInfoBytes] = {};
  EXPECT_EQ(DeviceInfo(*adapter, block), STATUS_SUCCESS);
  const device::InfoBlockBytes expected = device::BuildInfoBlock(profile);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block));
  // Starts at 7, not 0, so the later check on output 1 can only pass if the wrapper really wrote 0
  // after the unplug.
  uint8_t attached = 7;
  EXPECT_EQ(MonitorStatus(*adapter, 0, &attached), STATUS_SUCCESS);
  EXPECT_NE(attached, 0);
  device->UnplugMonitor(1);
  EXPECT_EQ(MonitorStatus(*adapter, 1, &attached), STATUS_SUCCESS);
  EXPECT_EQ(attached, 0);
  // A null result pointer is refused with STATUS_UNSUCCESSFUL. The ErrorCode check that follows
  // shows this refusal sets no bit.
  EXPECT_EQ(MonitorStatus(*adapter, 0, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

TEST_F(LinkTest, WriteRequestsChangeTheDevice) {
  device::AdapterProfile profile = device::profiles::ClassicUsb2();
  // kVendorVerAllFormats is needed so the OutputMask request is actually sent; with another vendor
  // version the wrapper reports success without any transfer.
  profile.vendorVer = kVendorVerAllFormats;
  Start(profile);
  EXPECT_TRUE(OutputPower(*adapter, 1, true));
  EXPECT_TRUE(device->Output(1).powered);
  EXPECT_TRUE(OutputPower(*adapter, 1, false));
  EXPECT_FALSE(device->Output(1).powered);
  const std::vector<uint8_t> record = Bytes(kTimingRecordBytes, 5);
  EXPECT_EQ(SetTiming(*adapter, 0, record.data(), kTimingRecordBytes), STATUS_SUCCESS);
  ASSERT_TRUE(device->Output(0).timing.has_value());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), device->Output(0).timing->begin()));
  // Mask 6 sets bits 1 and 2, and the device is expected to hold exactly that value.
  EXPECT_EQ(OutputMask(*adapter, 6), STATUS_SUCCESS);
  EXPECT_EQ(device->OutputMask(), 6);
  EXPECT_EQ(StreamStart(*adapter), STATUS_SUCCESS);
  EXPECT_TRUE(device->StreamStarted());
  EXPECT_EQ(StreamAbort(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(device->Counters().streamAborts, 1u);
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

TEST_F(LinkTest, RequestsThatAreNotSent) {
  device::AdapterProfile profile = device::profiles::ClassicUsb2();
  // A vendor version of 4 is not the all-formats value. OutputMask then returns success while
  // sending nothing, as the device mask still at 0 confirms.
  profile.vendorVer = 4;
  Start(profile);
  EXPECT_EQ(OutputMask(*adapter, 6), STATUS_SUCCESS);  // only with vendorVer 0xFFFFFFFF
  // The buffer is one byte longer than a record, so the oversized SetTiming call below stays
  // inside it. Lengths one byte short or one byte long, and a null pointer, are all refused before
  // any transfer.
  const std::vector<uint8_t> record = Bytes(kTimingRecordBytes + 1, 5);
  EXPECT_EQ(SetTiming(*adapter, 0, record.data(), kTimingRecordBytes - 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SetTiming(*adapter, 0, record.data(), kTimingRecordBytes + 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SetTiming(*adapter, 0, nullptr, kTimingRecordBytes), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(bus.Endpoint()->Controls().empty());
  EXPECT_EQ(device->OutputMask(), 0);
}

// Which wrappers add ErrorCode bit 0x80000000 when the device refuses them.
struct FailureCase {
  // `request` is the bRequest the stall fault is attached to. `wrapperBit` says whether
  // kRequestWrapper is expected on top of kControlFailed.
  const char* name;
  uint8_t request;
  std::function<bool(AdapterContext&)> call;  // true when the wrapper reported success
  bool wrapperBit;
};

class WrapperFailureTest : public LinkTest, public ::testing::WithParamInterface<FailureCase> {};

// The profile has a monitor with one extension and the all-formats vendor version. That way
// ReadEdid and OutputMask really send their request, and the stall is what makes them fail.
TEST_P(WrapperFailureTest, FailureBitsFollowTheTable) {
  const FailureCase& c = GetParam();
  device::AdapterProfile profile = WithMonitor(MakeEdid(1));
  profile.vendorVer = kVendorVerAllFormats;
  Start(profile);
  device->AddFault(FaultRule::OnRequest(c.request, FaultKind::Stall));
  EXPECT_FALSE(c.call(*adapter));
  uint32_t expected = error_bits::kControlFailed;
  if (c.wrapperBit) expected |= error_bits::kRequestWrapper;
  EXPECT_EQ(CurrentErrorCode(*adapter), expected);
  // The registry copy must equal the in-memory ErrorCode, so a failure is published, not only
  // recorded.
  EXPECT_EQ(PublishedErrorCode(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, WrapperFailureTest,
    ::testing::Values(
        FailureCase{"MemorySize", vendor_request::kMemorySize,
                    [](AdapterContext& a) {
                      uint8_t v = 0;
                      return NT_SUCCESS(MemorySize(a, &v));
                    },
                    true},
        FailureCase{"FirmwareInfo", vendor_request::kFirmwareInfo,
                    [](AdapterContext& a) {
                      uint32_t v = 0;
                      return NT_SUCCESS(FirmwareInfo(a, kFirmwareChipVer, &v));
                    },
                    true},
        FailureCase{"StreamStart", vendor_request::kStreamStart,
                    [](AdapterContext& a) { return NT_SUCCESS(StreamStart(a)); }, true},
        FailureCase{"OutputMask", vendor_request::kOutputMask,
                    [](AdapterContext& a) { return NT_SUCCESS(OutputMask(a, 2)); }, true},
        FailureCase{"ReadTimings", vendor_request::kReadTimings,
                    [](AdapterContext& a) {
                      // Two records of 32 bytes each fit in 64 bytes.
                      uint8_t records[64];
                      return NT_SUCCESS(ReadTimings(a, 0, records, 2));
                    },
                    true},
        FailureCase{"OutputPower", vendor_request::kOutputPower,
                    [](AdapterContext& a) { return OutputPower(a, 0, true); }, false},
        FailureCase{"CursorPosition", vendor_request::kCursorPosition0,
                    [](AdapterContext& a) { return CursorPosition(a, 0, 3, 4); }, false},
        FailureCase{"ReadEdid", vendor_request::kReadEdid,
                    [](AdapterContext& a) {
                      uint8_t edid[512];
                      uint32_t size = sizeof edid;
                      return ReadEdid(a, 0, edid, &size);
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Timing table -------------------------------------------------------------------------------

device::AdapterProfile WithTimings(size_t count) {
  device::AdapterProfile profile = device::profiles::ClassicUsb2();
  const std::vector<device::VideoTiming> base = profile.outputs[0].timings;
  profile.outputs[0].timings.clear();
  for (size_t i = 0; i < count; ++i) profile.outputs[0].timings.push_back(base[i % base.size()]);
  return profile;
}

TEST_F(LinkTest, TimingTableIsReadInChunksThatFitTheControlInSize) {
  Start(WithTimings(40));
  // Filled with 0xEE so any byte the chunked read fails to write differs from the single-request
  // read below.
  std::vector<uint8_t> records(40 * kTimingRecordBytes, 0xEE);
  ASSERT_EQ(ReadTimings(*adapter, 0, records.data(), 40), STATUS_SUCCESS);
  const auto controls = VendorControls();
  ASSERT_EQ(controls.size(), 3u);
  // 40 records of 32 bytes make 1280 bytes. Split into 512-byte requests, that is offsets 0, 512
  // and 1024, with the last request only 256 bytes long. wIndex is a byte offset, not a record
  // number.
  const uint16_t indexes[] = {0, 512, 1024};
  const uint16_t lengths[] = {512, 512, 256};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(controls[i].setup.bmRequestType, kVendorIn);
    EXPECT_EQ(controls[i].setup.bRequest, vendor_request::kReadTimings);
    EXPECT_EQ(controls[i].setup.wValue, 0);
    EXPECT_EQ(controls[i].setup.wIndex, indexes[i]);
    EXPECT_EQ(controls[i].setup.wLength, lengths[i]);
  }
  // Put together, the chunks are the table one large request reads.
  adapter->maxControlInSize = 0xFFFF;
  std::vector<uint8_t> whole(40 * kTimingRecordBytes);
  ASSERT_EQ(ReadTimings(*adapter, 0, whole.data(), 40), STATUS_SUCCESS);
  EXPECT_EQ(VendorControls().size(), 4u);
  EXPECT_EQ(records, whole);
}

TEST_F(LinkTest, TimingTableReadRefusesSizesThatCannotWork) {
  Start(WithTimings(4));
  uint8_t records[4 * kTimingRecordBytes];
  // A limit of 0 could never make progress, so it is refused.
  adapter->maxControlInSize = 0;
  EXPECT_EQ(ReadTimings(*adapter, 0, records, 4), STATUS_UNSUCCESSFUL);
  // A record is 32 bytes, so a 31-byte limit cannot carry even one.
  adapter->maxControlInSize = 31;  // not one record per request
  EXPECT_EQ(ReadTimings(*adapter, 0, records, 4), STATUS_UNSUCCESSFUL);
  adapter->maxControlInSize = 512;
  EXPECT_EQ(ReadTimings(*adapter, 0, nullptr, 4), STATUS_UNSUCCESSFUL);
  // All three refusals happen before any control transfer is issued.
  EXPECT_TRUE(bus.Endpoint()->Controls().empty());
}

// ---- EDID ---------------------------------------------------------------------------------------

struct EdidCase {
  const char* name;
  std::vector<uint8_t> edid;
  // `delivered` is what ReadEdid returns; `publishedBytes` is the expected length of the
  // "EDIDHeader" value, whether or not the read was delivered.
  bool delivered;
  std::vector<uint16_t> valuesRead;  // the byte offsets asked for, in order
  uint32_t publishedBytes;           // length of "EDIDHeader"
};

class EdidReadTest : public LinkTest, public ::testing::WithParamInterface<EdidCase> {};

TEST_P(EdidReadTest, ReadsBlocksAndRecordsThem) {
  const EdidCase& c = GetParam();
  Start(WithMonitor(c.edid));
  // The buffer is filled with 0xAA and `size` starts at 512. A refused read must leave both
  // unchanged; a delivered one sets `size` to the number of bytes read.
  std::vector<uint8_t> buffer(512, 0xAA);
  uint32_t size = 512;
  EXPECT_EQ(ReadEdid(*adapter, 0, buffer.data(), &size), c.delivered);
  std::vector<uint16_t> values;
  for (const auto& control : VendorControls()) {
    EXPECT_EQ(control.setup.bRequest, vendor_request::kReadEdid);
    EXPECT_EQ(control.setup.wIndex, 0);
    EXPECT_EQ(control.setup.wLength, kEdidBlockBytes);
    values.push_back(control.setup.wValue);
  }
  EXPECT_EQ(values, c.valuesRead);
  const auto published = DeviceValue(kEdidHeaderValue);
  ASSERT_TRUE(published.has_value());
  ASSERT_EQ(published->size(), c.publishedBytes);
  // The published value holds the bytes read from the device even when ReadEdid returns false, so
  // a rejected EDID can still be inspected.
  EXPECT_TRUE(std::equal(published->begin(), published->end(), c.edid.begin()));
  if (c.delivered) {
    EXPECT_EQ(size, c.publishedBytes);
    EXPECT_TRUE(std::equal(c.edid.begin(), c.edid.begin() + size, buffer.begin()));
  } else {
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xAA));
  }
  // A rejected checksum or signature is not a transfer failure, so the ErrorCode stays 0 in every
  // case.
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, EdidReadTest,
    ::testing::Values(EdidCase{"BlockZeroOnly", MakeEdid(0), true, {0}, 128},
                      EdidCase{"OneExtension", MakeEdid(1), true, {0, 128}, 256},
                      EdidCase{"FiveExtensionsReadAsFourBlocks", MakeEdid(5), true, {0, 128, 256, 384}, 512},
                      EdidCase{"BadChecksumStillRecorded", MakeEdid(1, false), false, {0}, 128},
                      EdidCase{"NoSignature", MakeEdid(1, true, false), false, {0, 128}, 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ShortEdidBlockZeroRecordsFourZeroBytes) {
  Start(WithMonitor(MakeEdid(1)));
  // The device answers block 0 with only 100 of its 128 bytes.
  FaultRule shortRead = FaultRule::OnRequest(vendor_request::kReadEdid, FaultKind::Short);
  shortRead.shortLength = 100;
  device->AddFault(shortRead);
  uint8_t buffer[512];
  uint32_t size = sizeof buffer;
  EXPECT_FALSE(ReadEdid(*adapter, 0, buffer, &size));
  // After a short block 0, four zero bytes are published instead of partial EDID data, and no
  // further block is asked for.
  EXPECT_EQ(DeviceValue(kEdidHeaderValue), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(VendorControls().size(), 1u);
}

TEST_F(LinkTest, EdidIsNeverCopiedBeyondTheCallersBuffer) {
  const std::vector<uint8_t> edid = MakeEdid(3);
  Start(WithMonitor(edid));
  // Three extensions make 512 bytes on the device, but the caller allows only 128. Exactly 128
  // bytes are copied, `size` stays 128, and byte 128 of the buffer keeps its 0xAA.
  std::vector<uint8_t> buffer(200, 0xAA);
  uint32_t size = 128;
  EXPECT_TRUE(ReadEdid(*adapter, 0, buffer.data(), &size));
  EXPECT_EQ(size, 128u);
  EXPECT_TRUE(std::equal(edid.begin(), edid.begin() + 128, buffer.begin()));
  EXPECT_EQ(buffer[128], 0xAA);
  // The published value still holds all four blocks, whatever the caller's buffer size.
  EXPECT_EQ(DeviceValue(kEdidHeaderValue)->size(), 512u);
}

// ---- Cursor -------------------------------------------------------------------------------------

TEST_F(LinkTest, CursorPositionSendsNegativeValuesLessOne) {
  Start(device::profiles::ClassicUsb2());
  // Only negative coordinates are shifted down by one in 16 bits: -1 becomes -2, which is 0xFFFE,
  // and -20 becomes -21. Positive values such as 300 and 5 go out unchanged, and the device
  // decodes both back to the original numbers.
  EXPECT_TRUE(CursorPosition(*adapter, 0, -1, 5));
  EXPECT_TRUE(CursorPosition(*adapter, 1, 300, -20));
  const auto controls = VendorControls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].setup.bRequest, vendor_request::kCursorPosition0);
  EXPECT_EQ(controls[0].setup.wValue, 0xFFFE);
  EXPECT_EQ(controls[0].setup.wIndex, 5);
  EXPECT_EQ(controls[1].setup.bRequest, vendor_request::kCursorPosition1);
  EXPECT_EQ(controls[1].setup.wValue, 300);
  EXPECT_EQ(controls[1].setup.wIndex, uint16_t(-21));
  EXPECT_EQ(device->Output(0).cursor.x, -1);
  EXPECT_EQ(device->Output(1).cursor.y, -20);
  EXPECT_TRUE(CursorShow(*adapter, 1, 7, true));
  EXPECT_EQ(device->Output(1).cursor.slot, 7);
  EXPECT_TRUE(device->Output(1).cursor.visible);
  // Output 2 is refused and the call returns false.
  EXPECT_FALSE(CursorPosition(*adapter, 2, 0, 0));
}

TEST_F(LinkTest, CursorShapeGoesInChunksOfTheTransferSize) {
  Start(device::profiles::ClassicUsb2());
  // The image handed over is the 8-byte header plus 1000 bytes, while the size argument counts
  // only the 1000. So 1008 bytes go out: a 512-byte piece at offset 0 and a 496-byte piece at
  // offset 512, with the slot number in wValue.
  const std::vector<uint8_t> image = Bytes(1000 + kCursorHeaderBytes, 1);
  EXPECT_TRUE(CursorShape(*adapter, 0, 4, image.data(), 1000, 512));
  const auto controls = VendorControls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].setup.bRequest, vendor_request::kCursorShape0);
  EXPECT_EQ(controls[0].setup.wValue, 4);
  EXPECT_EQ(controls[0].setup.wIndex, 0);
  EXPECT_EQ(controls[0].setup.wLength, 512);
  EXPECT_EQ(controls[1].setup.wIndex, 512);
  EXPECT_EQ(controls[1].setup.wLength, 496);
  EXPECT_EQ(device->Slot(4).bytes, image);
}

TEST_F(LinkTest, CursorShapeStopsAtTheFirstFailingChunk) {
  Start(device::profiles::ClassicUsb2());
  FaultRule stall = FaultRule::OnRequest(vendor_request::kCursorShape1, FaultKind::Stall);
  // With skip = 1 the first kCursorShape1 piece succeeds and the second stalls. The 2008 bytes
  // would need four 512-byte pieces, but sending stops after two.
  stall.skip = 1;
  device->AddFault(stall);
  const std::vector<uint8_t> image = Bytes(2000 + kCursorHeaderBytes, 1);
  EXPECT_FALSE(CursorShape(*adapter, 1, 2, image.data(), 2000, 512));
  EXPECT_EQ(VendorControls().size(), 2u);
  // Only kControlFailed is set, which matches the CursorPosition and OutputPower rows of the
  // failure table: the cursor wrappers add no wrapper bit.
  EXPECT_EQ(CurrentErrorCode(*adapter), error_bits::kControlFailed);
  // Told to stop, it sends no further piece.
  const std::atomic<uint8_t> stop{0};
  // With the stop flag passed, no control transfer is issued at all, so the count stays at 2.
  EXPECT_FALSE(CursorShape(*adapter, 1, 2, image.data(), 2000, 512, &stop));
  EXPECT_EQ(VendorControls().size(), 2u);
}

// The largest image: the 8-byte header and 128 x 128 pixels. wIndex has 16 bits.
constexpr uint32_t kCursorImageBufferBytes = 8 + 128 * 128 * 4;

TEST_F(LinkTest, CursorShapePiecesNeverIndexPast16Bits) {
  // `pieces` is the number of control transfers expected; `lastIndex` and `lastLength` describe
  // the final one.
  struct Case {
    const char* what;
    uint16_t pieceBytes;
    bool sent;
    uint32_t pieces;
    uint32_t lastIndex;
    uint32_t lastLength;
  };
  // The buffer is 65544 bytes. With 512-byte pieces, the 129th piece would start at 65536, which
  // does not fit in wIndex, so it starts early at 65032 and overlaps the one before. With
  // 4096-byte pieces, 17 are needed and the last starts at 61448. With 8-byte pieces, even the
  // highest start, 65535, ends at 65543, one byte short, so nothing is sent.
  const Case cases[] = {
      {"pieces of 512: the last starts early", 512, true, 129, 65544 - 512, 512},
      {"piece size 0 keeps 512", 0, true, 129, 65544 - 512, 512},
      {"pieces of 4096", 4096, true, 17, 65544 - 4096, 4096},
      {"pieces of 8 cannot reach the end", 8, false, 0, 0, 0},
  };
  Start(device::profiles::ClassicUsb2());
  std::vector<uint8_t> image = Bytes(kCursorImageBufferBytes, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = VendorControls().size();
    // The size argument leaves out the 8-byte header, as in the other cursor tests.
    EXPECT_EQ(CursorShape(*adapter, 0, 1, image.data(), kCursorImageBufferBytes - 8, c.pieceBytes), c.sent);
    const auto controls = VendorControls();
    ASSERT_EQ(controls.size() - before, c.pieces);
    if (!c.sent) continue;
    uint32_t covered = 0;
    for (size_t i = before; i < controls.size(); ++i) {
      // Each piece carries the bytes of its offset, so a repeated range repeats the same bytes.
      covered = std::max<uint32_t>(covered, controls[i].setup.wIndex + controls[i].setup.wLength);
    }
    EXPECT_EQ(covered, kCursorImageBufferBytes);
    EXPECT_EQ(controls.back().setup.wIndex, c.lastIndex);
    EXPECT_EQ(controls.back().setup.wLength, c.lastLength);
    EXPECT_EQ(device->Slot(1).bytes, image);
    // Changing one byte means a slot left over from the previous case no longer equals the image.
    image[100]++;  // the next case must bring its own bytes
  }
}

TEST_F(LinkTest, SecondKindRefusesAnImageItsPacketCannotCarry) {
  // On this profile the shape goes as a single packet on the out endpoint. The 65544-byte image is
  // refused before anything is sent, while 96 x 96 x 4 = 36864 bytes goes out as one packet.
  Start(device::profiles::SecondKind());
  const std::vector<uint8_t> image = Bytes(kCursorImageBufferBytes, 7);
  EXPECT_FALSE(CursorShape(*adapter, 0, 1, image.data(), kCursorImageBufferBytes - 8, 512));
  EXPECT_TRUE(bus.Endpoint()->Outs().empty());
  // 96 x 96 fits.
  EXPECT_TRUE(CursorShape(*adapter, 0, 1, image.data(), 96 * 96 * 4, 512));
  EXPECT_EQ(bus.Endpoint()->Outs().size(), 1u);
}

TEST_F(LinkTest, SecondKindSendsCursorPacketsOnEndpoint4) {
  Start(device::profiles::SecondKind());
  // The 16-byte packet header is laid out as follows: byte 0 holds the request code and byte 1 is
  // 0. Then come little-endian slot, index and data length. Bytes 8 to 15 are zero, and the data
  // starts at byte 16. The data length is the 1008 bytes of header plus image.
  const std::vector<uint8_t> image = Bytes(1000 + kCursorHeaderBytes, 9);
  EXPECT_TRUE(CursorShape(*adapter, 0, 3, image.data(), 1000, 512));
  EXPECT_TRUE(CursorPosition(*adapter, 0, -1, 2));
  EXPECT_TRUE(CursorShow(*adapter, 0, 3, true));
  const auto outs = bus.Endpoint()->Outs();
  ASSERT_EQ(outs.size(), 3u);
  for (const auto& out : outs) EXPECT_EQ(out.endpoint, kSecondOutEndpoint);
  const std::vector<uint8_t>& shape = outs[0].head;
  ASSERT_EQ(outs[0].length, kCursorPacketHeaderBytes + 1008);
  EXPECT_EQ(shape[0], vendor_request::kCursorShape0);
  EXPECT_EQ(shape[1], 0);
  EXPECT_EQ(shape[2] | shape[3] << 8, 3);     // slot
  EXPECT_EQ(shape[4] | shape[5] << 8, 0);     // index
  EXPECT_EQ(shape[6] | shape[7] << 8, 1008);  // data length
  EXPECT_TRUE(std::all_of(shape.begin() + 8, shape.begin() + 16, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), shape.begin() + 16));
  // The position packet is header only. Its value field carries -1 shifted to 0xFFFE, the same as
  // the control form.
  ASSERT_EQ(outs[1].length, kCursorPacketHeaderBytes);
  EXPECT_EQ(outs[1].head[0], vendor_request::kCursorPosition0);
  EXPECT_EQ(outs[1].head[2] | outs[1].head[3] << 8, 0xFFFE);
  EXPECT_EQ(device->Slot(3).bytes, image);
  EXPECT_EQ(device->Output(0).cursor.x, -1);
  EXPECT_TRUE(device->Output(0).cursor.visible);
  // The other requests of this kind are answered without asking the device.
  EXPECT_TRUE(OutputPower(*adapter, 0, true));
  const std::vector<uint8_t> record = Bytes(kTimingRecordBytes, 1);
  EXPECT_EQ(SetTiming(*adapter, 0, record.data(), kTimingRecordBytes), STATUS_SUCCESS);
  uint8_t attached = 0;
  // With this profile the monitor is reported as attached (1) without a request. The final counts
  // show no control transfer and no fourth packet.
  EXPECT_EQ(MonitorStatus(*adapter, 0, &attached), STATUS_SUCCESS);
  EXPECT_EQ(attached, 1);
  EXPECT_TRUE(bus.Endpoint()->Controls().empty());
  EXPECT_EQ(bus.Endpoint()->Outs().size(), 3u);
}

// ---- Client vendor request ----------------------------------------------------------------------

TEST_F(LinkTest, ClientVendorRequestChunksCursorDataAndGoesWithoutTheMutex) {
  Start(device::profiles::ClassicUsb2());
  // The client buffer is a 16-byte header followed by 1000 data bytes. Byte 0 is the request,
  // bytes 2 and 3 the value, and bytes 4 and 5 the index.
  std::vector<uint8_t> request(16 + 1000);
  request[0] = vendor_request::kCursorShape0;
  request[2] = 6;     // value: slot 6
  request[4] = 0x34;  // index: replaced by the chunk offsets
  const std::vector<uint8_t> shape = Bytes(1000, 3);
  std::copy(shape.begin(), shape.end(), request.begin() + 16);

  // Sent while another thread holds the control mutex: this request does not wait for it.
  kernel::Event held(kernel::EventType::Notification, false);
  kernel::Event release(kernel::EventType::Notification, false);
  // The holder keeps the control mutex until `release` is set, and that happens only after
  // ClientVendorRequest returns. If the request waited for the mutex, this test would never
  // finish.
  kernel::ThreadRef holder = kernel::test::StartThread([&] {
    (void)adapter->controlMutex.Acquire();
    held.Set();
    (void)kernel::WaitForSingleObject(release);
    adapter->controlMutex.Release();
  });
  (void)kernel::WaitForSingleObject(held);
  EXPECT_EQ(ClientVendorRequest(*adapter, request.data(), uint32_t(request.size())), STATUS_SUCCESS);
  release.Set();
  kernel::test::WaitForThread(holder);

  const auto controls = VendorControls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].setup.wValue, 6);
  EXPECT_EQ(controls[0].setup.wIndex, 0);
  // Unlike CursorShape, no 8-byte header is added here. The 1000 data bytes split into 512 and
  // 488, and the slot holds exactly those bytes.
  EXPECT_EQ(controls[0].setup.wLength, 512);
  EXPECT_EQ(controls[1].setup.wIndex, 512);
  EXPECT_EQ(controls[1].setup.wLength, 488);
  EXPECT_EQ(device->Slot(6).bytes, shape);

  std::vector<uint8_t> start(16);
  start[0] = vendor_request::kStreamStart;
  EXPECT_EQ(ClientVendorRequest(*adapter, start.data(), 16), STATUS_SUCCESS);
  EXPECT_TRUE(device->StreamStarted());
  // A request with nothing after its 16-byte header sends a transfer with wLength 0.
  EXPECT_EQ(VendorControls().back().setup.wLength, 0);
  // Fifteen bytes cannot hold the header, so STATUS_INVALID_PARAMETER comes back and the control
  // count stays at 3.
  EXPECT_EQ(ClientVendorRequest(*adapter, start.data(), 15), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(VendorControls().size(), 3u);
}

}  // namespace
}  // namespace driver::test
