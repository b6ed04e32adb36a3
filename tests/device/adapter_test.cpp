// The virtual adapter's control side: descriptors, the vendor request table per device kind,
// timing and EDID reads by offset, the state that OUT requests change, cursor uploads, the second
// kind's cursor packets and internal requests, hot-plug and unplug.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device/descriptors.h"
#include "device_test_util.h"

namespace device {
namespace {

using test::Get16;
using test::Get32;
using test::Make;
using test::SetupBytes;
using test::VendorIn;
using test::VendorOut;

// One endpoint descriptor's fields: the address byte (high bit set for IN endpoints), the
// attributes byte whose low two bits give the transfer type (2 bulk, 3 interrupt), and the maximum
// packet size.
struct Endpoint {
  uint8_t address, attributes;
  uint16_t maxPacket;
};

// Walks a configuration descriptor set one descriptor at a time, each starting with its own length
// byte. It keeps those of type 5 (endpoint), reading the address at +2, the attributes at +3 and
// the little-endian packet size at +4.
std::vector<Endpoint> EndpointsOf(const std::vector<uint8_t>& config) {
  std::vector<Endpoint> endpoints;
  // The zero-length check ends the walk instead of looping forever on a malformed descriptor, and
  // at + 1 < size makes sure the type byte exists.
  for (size_t at = 0; at + 1 < config.size() && config[at] > 0; at += config[at]) {
    if (config[at + 1] == 5) {
      endpoints.push_back({config[at + 2], config[at + 3],
                           static_cast<uint16_t>(Get16(config, at + 4))});
    }
  }
  return endpoints;
}

// Skips the string descriptor's length and type bytes and joins each little-endian byte pair into
// a UTF-16 code unit, keeping only its low byte as a char. So it reproduces only names written in
// ASCII, and an odd trailing byte is ignored.
std::string DecodeUtf16(const std::vector<uint8_t>& descriptor) {
  std::string text;
  for (size_t at = 2; at + 1 < descriptor.size(); at += 2) {
    text += static_cast<char>(descriptor[at] | (descriptor[at + 1] << 8));
  }
  return text;
}

// Reads each profile the way a host enumerates it: the device descriptor, then the configuration
// in two reads, then the product string. It compares the USB version, the bulk packet size and
// whether the status and cursor endpoints are present.
TEST(Descriptors, EachProfilePresentsItsSpeedEndpointsAndProduct) {
  struct Case {
    AdapterProfile profile;
    uint16_t bcdUsb;
    uint16_t bulkPacket;
    bool statusEndpoint;
    bool cursorEndpoint;
  };
  // A full-speed variant of the classic profile; USB full speed limits bulk packets to 64 bytes,
  // which its case expects.
  AdapterProfile fullSpeed = profiles::ClassicUsb2();
  fullSpeed.speed = UsbSpeed::Full;
  fullSpeed.bcdUsb = 0x0110;
  const Case cases[] = {
      {profiles::DualOutputUsb3(), 0x0320, 1024, true, false},
      {profiles::ClassicUsb2(), 0x0200, 512, true, false},
      {fullSpeed, 0x0110, 64, true, false},
      {profiles::SecondKind(), 0x0210, 512, false, true},
  };
  for (const Case& c : cases) {
    // The classic and full-speed cases share a profile name, so the packet size is added to tell
    // them apart.
    SCOPED_TRACE(c.profile.name + " " + std::to_string(c.bulkPacket));
    auto adapter = Make(c.profile);
    // Through the control pipe, as the bus reads them.
    std::vector<uint8_t> device(18);
    // Standard GET_DESCRIPTOR (request 6, device-to-host) for descriptor type 1, the 18-byte
    // device descriptor; bytes 2, 8, 10 and 17 are bcdUSB, vendor, product and the configuration
    // count.
    TransferResult r = adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0100, 0, 18), device);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    ASSERT_EQ(r.transferred, 18u);
    EXPECT_EQ(device[1], 1);
    EXPECT_EQ(Get16(device, 2), c.bcdUsb);
    EXPECT_EQ(Get16(device, 8), c.profile.vendorId);
    EXPECT_EQ(Get16(device, 10), c.profile.productId);
    EXPECT_EQ(device[17], 1);

    // First the 9-byte head to learn the total length, then the whole configuration.
    std::vector<uint8_t> head(9);
    // wValue 0x0200 asks for configuration 0. Its wTotalLength at offset 2 covers the interface
    // and endpoint descriptors that follow, which a 9-byte read cannot return.
    r = adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0200, 0, 9), head);
    ASSERT_EQ(r.transferred, 9u);
    const uint16_t total = static_cast<uint16_t>(Get16(head, 2));
    std::vector<uint8_t> config(total);
    r = adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0200, 0, total), config);
    ASSERT_EQ(r.transferred, total);
    EXPECT_EQ(config[5], 1) << "configuration value";
    const std::vector<Endpoint> endpoints = EndpointsOf(config);
    auto find = [&](uint8_t address) {
      return std::find_if(endpoints.begin(), endpoints.end(),
                          [&](const Endpoint& e) { return e.address == address; });
    };
    // 0x02 is bulk OUT endpoint 2, which carries the command stream. 0x83 is IN endpoint 3, of
    // interrupt type, for status reports. 0x04 is OUT endpoint 4, expected only on the second
    // kind.
    ASSERT_NE(find(0x02), endpoints.end());
    EXPECT_EQ(find(0x02)->attributes, 2);
    EXPECT_EQ(find(0x02)->maxPacket, c.bulkPacket);
    EXPECT_EQ(find(0x83) != endpoints.end(), c.statusEndpoint);
    if (c.statusEndpoint) {
      EXPECT_EQ(find(0x83)->attributes, 3);
    }
    EXPECT_EQ(find(0x04) != endpoints.end(), c.cursorEndpoint);

    std::vector<uint8_t> product(255);
    // String descriptor index 2 in US English (0x0409). 255 is the most a one-byte descriptor
    // length can hold, so the answer is trimmed to what was transferred before its length byte and
    // text are checked.
    r = adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0302, 0x0409, 255), product);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    product.resize(r.transferred);
    EXPECT_EQ(product[1], 3);
    EXPECT_EQ(product[0], product.size());
    EXPECT_EQ(DecodeUtf16(product), c.profile.product);
  }
}

// String index 9 and the BOS descriptor (type 15) are not served and stall. SET_ADDRESS (5) stores
// the address, and SET_CONFIGURATION (9) accepts 1, the only configuration value, but stalls on 2.
TEST(Descriptors, UnknownDescriptorsStallAndSetAddressIsKept) {
  auto adapter = Make(profiles::ClassicUsb2());
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0309, 0, 64), buffer).status,
            TransferStatus::Stall);
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0x80, 6, 0x0F00, 0, 64), buffer).status,
            TransferStatus::Stall) << "a USB 2.0 device has no BOS descriptor";
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0x00, 5, 7, 0, 0), {}).status, TransferStatus::Ok);
  EXPECT_EQ(adapter->BusAddress(), 7);
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0x00, 9, 1, 0, 0), {}).status, TransferStatus::Ok);
  EXPECT_EQ(adapter->Configuration(), 1);
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0x00, 9, 2, 0, 0), {}).status, TransferStatus::Stall);
}

// U+1F600 minus 0x10000 is 0xF600; its high ten bits 0x3D give 0xD83D and its low ten bits 0x200
// give 0xDE00, each written low byte first.
TEST(Descriptors, Utf16EncodesBeyondAscii) {
  // "é" (2 bytes in UTF-8) and U+1F600 (a surrogate pair).
  EXPECT_EQ(EncodeUtf16Le("A\xC3\xA9\xF0\x9F\x98\x80"),
            (std::vector<uint8_t>{'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

// One IN vendor request: the setup's request code, value, index and requested length, with the
// expected status.
struct VendorCase {
  const char* label;
  uint8_t request;
  uint16_t value, index, length;
  TransferStatus status;
  std::vector<uint8_t> answer;  // compared when the status is Ok
};

// All cases run on one adapter, so its refusal counters add up over the whole list, and a caller
// checking Refusals afterwards counts every stalled case. Answers to stalled requests are not
// compared.
void RunVendorCases(VirtualAdapter& adapter, const std::vector<VendorCase>& cases) {
  for (const VendorCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> answer;
    const TransferResult r = VendorIn(adapter, c.request, c.value, c.index, c.length, &answer);
    EXPECT_EQ(r.status, c.status);
    if (c.status == TransferStatus::Ok) {
      EXPECT_EQ(answer, c.answer);
    }
  }
}

// Little-endian bytes of a 32-bit value, the form in which the identification reads answer;
// U32(0x0210) is {0x10, 0x02, 0, 0}.
std::vector<uint8_t> U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Request 0xB0 picks its item by index (0 chip, 2 image, 4 vendor version; 1 stalls). 0x88 answers
// the memory size in one byte. 0x87 answers whether a monitor is present on the output given in
// value, and only outputs 0 and 1 exist.
TEST(VendorRequests, InformationBlockFirmwareAnswersTheIdentificationReads) {
  const AdapterProfile profile = profiles::DualOutputUsb3();
  auto adapter = Make(profile);
  RunVendorCases(*adapter, {
      {"chip version", 0xB0, 0, 0, 4, TransferStatus::Ok, U32(profile.chipVer)},
      {"image version", 0xB0, 0, 2, 4, TransferStatus::Ok, U32(0x0210)},
      {"vendor version", 0xB0, 0, 4, 4, TransferStatus::Ok, U32(7)},
      {"no such item", 0xB0, 0, 1, 4, TransferStatus::Stall, {}},
      {"memory", 0x88, 0, 0, 1, TransferStatus::Ok, {128}},
      {"monitor on output 0", 0x87, 0, 0, 1, TransferStatus::Ok, {1}},
      {"monitor on output 1", 0x87, 1, 0, 1, TransferStatus::Ok, {1}},
      {"output 2", 0x87, 2, 0, 1, TransferStatus::Stall, {}},
      {"unknown request", 0x55, 0, 0, 4, TransferStatus::Stall, {}},
  });

  std::vector<uint8_t> block;
  // Request 0xB3 returns a 112-byte information block beginning with the characters DISP. The
  // words at 88 and 92 pack a record type in the low byte and a count of twelve in the next byte,
  // matching output 0's twelve timing records.
  ASSERT_EQ(VendorIn(*adapter, 0xB3, 0, 0, 112, &block).status, TransferStatus::Ok);
  ASSERT_EQ(block.size(), 112u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "DISP");
  EXPECT_EQ(Get32(block, 84), profile.capabilities);
  EXPECT_EQ(Get32(block, 88), 0x2u | (12u << 8)) << "type 2, twelve timing records";
  EXPECT_EQ(Get32(block, 92), 0x8u | (12u << 8));
  EXPECT_EQ(block[100], 85);
  EXPECT_EQ(block[101], 0);
  // The unknown request and output 2 are each counted under their own refusal kind; the kind for
  // the stall on item 1 is not checked here.
  EXPECT_EQ(adapter->Refusals(Refusal::UnknownRequest), 1u);
  EXPECT_EQ(adapter->Refusals(Refusal::BadOutput), 1u);
}

// The classic kind answers an image version below 256 and stalls the information block. The second
// kind answers identification and memory but refuses monitor status, EDID and cursor requests on
// the control pipe, giving three UnsupportedOnKind refusals.
TEST(VendorRequests, ClassicAndSecondKindRefuseWhatTheirFirmwareLacks) {
  auto classic = Make(profiles::ClassicUsb2());
  RunVendorCases(*classic, {
      {"image version below 256", 0xB0, 0, 2, 4, TransferStatus::Ok, U32(0x0090)},
      {"no information block", 0xB3, 0, 0, 112, TransferStatus::Stall, {}},
      {"memory", 0x88, 0, 0, 1, TransferStatus::Ok, {64}},
      {"monitor on output 1", 0x87, 1, 0, 1, TransferStatus::Ok, {1}},
  });
  EXPECT_EQ(classic->Refusals(Refusal::UnsupportedOnKind), 1u);

  auto second = Make(profiles::SecondKind());
  RunVendorCases(*second, {
      {"image version", 0xB0, 0, 2, 4, TransferStatus::Ok, U32(0x16081801)},
      {"memory", 0x88, 0, 0, 1, TransferStatus::Ok, {100}},
      {"monitor status goes elsewhere", 0x87, 0, 0, 1, TransferStatus::Stall, {}},
      {"EDID goes elsewhere", 0x80, 0, 0, 128, TransferStatus::Stall, {}},
  });
  EXPECT_EQ(VendorOut(*second, 0x04, 10, 10).status, TransferStatus::Stall)
      << "the cursor travels on endpoint 0x04";
  EXPECT_EQ(second->Refusals(Refusal::UnsupportedOnKind), 3u);
}

TEST(VendorRequests, DirectionAndDataStageMustMatchTheRequest) {
  auto adapter = Make(profiles::DualOutputUsb3());
  std::vector<uint8_t> one(1);
  // 0x40 sends the IN-only memory query (0x88) as a host-to-device request, and the IN form of
  // 0x31 is wrong the same way: two WrongDirection refusals. 0x31 with two data bytes is a
  // BadLength, and none of the three starts the stream.
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0x40, 0x88, 0, 0, 1), one).status, TransferStatus::Stall);
  EXPECT_EQ(VendorIn(*adapter, 0x31, 0, 0, 0).status, TransferStatus::Stall);
  EXPECT_EQ(VendorOut(*adapter, 0x31, 0, 0, {1, 2}).status, TransferStatus::Stall);
  EXPECT_EQ(adapter->Refusals(Refusal::WrongDirection), 2u);
  EXPECT_EQ(adapter->Refusals(Refusal::BadLength), 1u);
  EXPECT_FALSE(adapter->StreamStarted());
  // A vendor request to an interface is not one the device knows.
  EXPECT_EQ(adapter->ControlTransfer(SetupBytes(0xC1, 0x88, 0, 0, 1), one).status, TransferStatus::Stall);
  // The three stalls above plus the interface-recipient request (0xC1) make four.
  EXPECT_EQ(adapter->Counters().stalls, 4u);
}

// Request 0x89 reads the timing table of the output named in value, starting at the byte offset in
// index. Each record is 32 bytes, with the refresh at +4, the active width at +8 and the active
// height at +16.
TEST(VendorRequests, TimingTableReadsInChunksByByteOffset) {
  AdapterProfile profile = profiles::DualOutputUsb3();
  // Forty records, read as 16, 16 and 8 with a 512-byte data stage.
  std::vector<VideoTiming> forty;
  for (size_t i = 0; i < 40; ++i) {
    VideoTiming t = modes::M1920x1080at60();
    t.hActive = static_cast<uint16_t>(1000 + i);
    t.hBlank = static_cast<uint16_t>(2200 - t.hActive);  // same total: still 60 Hz
    forty.push_back(t);
  }
  profile.outputs[1].timings = forty;
  auto adapter = Make(profile);

  std::vector<uint8_t> table;
  for (uint16_t offset : {0, 512, 1024}) {
    std::vector<uint8_t> chunk;
    // Forty records make 1280 bytes, so the reads at offsets 0 and 512 return 512 bytes each and
    // the read at 1024 returns only the remaining 256.
    const uint16_t want = static_cast<uint16_t>(std::min(512, 40 * 32 - offset));
    ASSERT_EQ(VendorIn(*adapter, 0x89, 1, offset, 512, &chunk).status, TransferStatus::Ok);
    EXPECT_EQ(chunk.size(), want) << offset;
    table.insert(table.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(table.size(), 40u * 32);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(Get16(table, i * 32 + 8), 1000 + i) << "record " << i;
    EXPECT_EQ(table[i * 32 + 4], 60);
  }
  // Output 0's twelve records in one read end with 3840 x 2160.
  std::vector<uint8_t> whole;
  ASSERT_EQ(VendorIn(*adapter, 0x89, 0, 0, 12 * 32, &whole).status, TransferStatus::Ok);
  EXPECT_EQ(Get16(whole, 11 * 32 + 8), 3840u);
  EXPECT_EQ(Get16(whole, 11 * 32 + 16), 2160u);
  EXPECT_EQ(whole[11 * 32 + 4], 30);

  // Offset 1280, the table's end, is refused as out of range, and output 5 does not exist.
  EXPECT_EQ(VendorIn(*adapter, 0x89, 1, 40 * 32, 512).status, TransferStatus::Stall);
  EXPECT_EQ(VendorIn(*adapter, 0x89, 5, 0, 512).status, TransferStatus::Stall);
  EXPECT_EQ(adapter->Refusals(Refusal::OffsetOutOfRange), 1u);
  EXPECT_EQ(adapter->Refusals(Refusal::BadOutput), 1u);
}

// Request 0x80 reads EDID from the output named in index, starting at the byte offset in value.
// Output 0's monitor holds 256 bytes but claims three extensions, and output 1 has no monitor at
// all.
TEST(VendorRequests, EdidReadsByOffsetAndPastTheMonitorsBytes) {
  AdapterProfile profile = profiles::DualOutputUsb3();
  profile.outputs[0].monitor = monitors::OverstatedExtensions();
  profile.outputs[1].monitor.reset();
  auto adapter = Make(profile);
  const std::vector<uint8_t> edid = monitors::OverstatedExtensions().edid;

  std::vector<uint8_t> block;
  ASSERT_EQ(VendorIn(*adapter, 0x80, 0, 0, 128, &block).status, TransferStatus::Ok);
  EXPECT_EQ(block, std::vector<uint8_t>(edid.begin(), edid.begin() + 128));
  EXPECT_EQ(block[126], 3) << "the monitor claims three extensions";
  ASSERT_EQ(VendorIn(*adapter, 0x80, 128, 0, 128, &block).status, TransferStatus::Ok);
  EXPECT_EQ(block, std::vector<uint8_t>(edid.begin() + 128, edid.end()));
  // Blocks 2 and 3 lie past what the monitor holds: its DDC memory reads as zeros.
  for (uint16_t offset : {256, 384}) {
    ASSERT_EQ(VendorIn(*adapter, 0x80, offset, 0, 128, &block).status, TransferStatus::Ok);
    EXPECT_EQ(block, std::vector<uint8_t>(128, 0)) << offset;
  }
  // Past the DDC address space, on an output without a monitor, and on a third output: refused.
  EXPECT_EQ(VendorIn(*adapter, 0x80, 32768, 0, 128).status, TransferStatus::Stall);
  // 32704 plus 128 would pass 32768, so the read returns the 64 bytes up to that end instead of
  // stalling.
  EXPECT_EQ(VendorIn(*adapter, 0x80, 32704, 0, 128, &block).status, TransferStatus::Ok);
  EXPECT_EQ(block.size(), 64u) << "the read stops at the end of the DDC address space";
  EXPECT_EQ(VendorIn(*adapter, 0x80, 0, 1, 128).status, TransferStatus::Stall);
  EXPECT_EQ(VendorIn(*adapter, 0x80, 0, 2, 128).status, TransferStatus::Stall);
  // Of the refused reads, offset 32768 counts as out of range, output 1 as having no monitor and
  // output 2 as a bad output.
  EXPECT_EQ(adapter->Refusals(Refusal::OffsetOutOfRange), 1u);
  EXPECT_EQ(adapter->Refusals(Refusal::NoMonitor), 1u);
  EXPECT_EQ(adapter->Refusals(Refusal::BadOutput), 1u);
}

// A base EDID block's bytes must sum to 0 modulo 256. This one does not, and the adapter still
// returns it unchanged from output 1.
TEST(VendorRequests, BrokenChecksumIsPassedOnAsTheMonitorSentIt) {
  AdapterProfile profile = profiles::ClassicUsb2();
  profile.outputs[1].monitor = monitors::BadChecksum();
  auto adapter = Make(profile);
  std::vector<uint8_t> block;
  ASSERT_EQ(VendorIn(*adapter, 0x80, 0, 1, 128, &block).status, TransferStatus::Ok);
  EXPECT_EQ(block, monitors::BadChecksum().edid);
  unsigned sum = 0;
  for (uint8_t b : block) sum += b;
  EXPECT_NE(sum & 0xFF, 0u);
}

// Request 0x12 sets the timing of the output in value from a 32-byte record, and 0x03 switches
// output value on or off as index gives (1 or 0). 0x26 stores an output mask and 0x31 starts the
// stream. Output 0 is never addressed and must stay untouched.
TEST(VendorRequests, OutRequestsChangeTheOutputsState) {
  auto adapter = Make(profiles::DualOutputUsb3());
  const TimingRecordBytes record = EncodeTimingRecord(MakeTimingRecord(modes::M1280x720at60()));
  EXPECT_EQ(VendorOut(*adapter, 0x12, 1, 0, {record.begin(), record.end()}).status,
            TransferStatus::Ok);
  EXPECT_EQ(VendorOut(*adapter, 0x03, 1, 1).status, TransferStatus::Ok);
  EXPECT_EQ(VendorOut(*adapter, 0x26, 0x6, 0).status, TransferStatus::Ok);
  EXPECT_EQ(VendorOut(*adapter, 0x31, 0, 0).status, TransferStatus::Ok);

  const OutputState one = adapter->Output(1);
  ASSERT_TRUE(one.timing.has_value());
  EXPECT_EQ(*one.timing, record);
  EXPECT_EQ(one.timingsSet, 1u);
  EXPECT_TRUE(one.powered);
  EXPECT_FALSE(adapter->Output(0).powered);
  EXPECT_FALSE(adapter->Output(0).timing.has_value());
  EXPECT_EQ(adapter->OutputMask(), 0x6);
  EXPECT_TRUE(adapter->StreamStarted());

  EXPECT_EQ(VendorOut(*adapter, 0x03, 1, 0).status, TransferStatus::Ok);
  EXPECT_FALSE(adapter->Output(1).powered);
  // Both power requests to output 1, on and then off, are counted.
  EXPECT_EQ(adapter->Output(1).powerRequests, 2u);

  // Malformed: a timing record of 31 bytes, power to output 2, power value 2.
  EXPECT_EQ(VendorOut(*adapter, 0x12, 0, 0, std::vector<uint8_t>(31)).status, TransferStatus::Stall);
  EXPECT_EQ(VendorOut(*adapter, 0x03, 2, 1).status, TransferStatus::Stall);
  EXPECT_EQ(VendorOut(*adapter, 0x03, 0, 2).status, TransferStatus::Stall);
  // None of the refused requests changed output 0. Only the 31-byte record counts as BadLength;
  // the two power refusals fall under other kinds.
  EXPECT_FALSE(adapter->Output(0).timing.has_value());
  EXPECT_FALSE(adapter->Output(0).powered);
  EXPECT_EQ(adapter->Refusals(Refusal::BadLength), 1u);
}

// A cursor image: 8-byte header (format 2, 64 x 64, pitch 256) and pixels.
std::vector<uint8_t> CursorImageBytes() {
  // 8 + 64 * 64 * 4 = 16392 bytes, and pitch 256 is 64 pixels of 4 bytes. The header fields are
  // written at 0, 2, 4 and 6. Each pixel byte depends on its position, so a chunk stored at the
  // wrong place changes the assembled image.
  std::vector<uint8_t> image(8 + 64 * 64 * 4);
  test::Put16(image, 0, 2);
  test::Put16(image, 2, 64);
  test::Put16(image, 4, 64);
  test::Put16(image, 6, 256);
  for (size_t i = 8; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  return image;
}

// Request 0x11 uploads into the slot named in value at the byte offset in index, and 0x07 and 0x06
// show and move the cursor. As the other tests show, these three act on output 1, while 0x10, 0x05
// and 0x04 act on output 0.
TEST(Cursor, ShapeChunksAssembleInTheSlotAndShowMovesFollow) {
  auto adapter = Make(profiles::DualOutputUsb3());
  const std::vector<uint8_t> image = CursorImageBytes();
  // Chunks of 512 bytes at their offsets, the last one short; sent out of order.
  std::vector<size_t> offsets;
  // 16392 bytes give 33 chunks at offsets 0 to 16384, the last of 8 bytes. Reversing them sends
  // the end first, so the slot must grow to hold a chunk beyond what it already holds.
  for (size_t offset = 0; offset < image.size(); offset += 512) offsets.push_back(offset);
  std::reverse(offsets.begin(), offsets.end());
  for (size_t offset : offsets) {
    const size_t n = std::min<size_t>(512, image.size() - offset);
    ASSERT_EQ(VendorOut(*adapter, 0x11, 6, static_cast<uint16_t>(offset),
                        {image.begin() + static_cast<long>(offset),
                         image.begin() + static_cast<long>(offset + n)})
                  .status,
              TransferStatus::Ok);
  }
  const CursorSlot slot = adapter->Slot(6);
  EXPECT_EQ(slot.bytes, image);
  EXPECT_EQ(slot.chunks, offsets.size());
  EXPECT_EQ(slot.lastRequest, 0x11);
  const std::optional<CursorImage> decoded = DecodeCursorImage(slot.bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 64);
  EXPECT_EQ(decoded->height, 64);
  EXPECT_EQ(decoded->pixels.size(), 64u * 64 * 4);

  // Show takes the slot in value and the visibility in index; move takes x in value and y in
  // index.
  EXPECT_EQ(VendorOut(*adapter, 0x07, 6, 1).status, TransferStatus::Ok);
  EXPECT_EQ(VendorOut(*adapter, 0x06, 0xFFFE, 300).status, TransferStatus::Ok);  // x = -1
  CursorState cursor = adapter->Output(1).cursor;
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.slot, 6);
  // The raw value is kept as sent. As the test expects, 0xFFFE yields x = -1, one more than a
  // two's-complement reading would give, and output 0's cursor records no moves.
  EXPECT_EQ(cursor.rawX, 0xFFFE);
  EXPECT_EQ(cursor.x, -1);
  EXPECT_EQ(cursor.y, 300);
  EXPECT_EQ(adapter->Output(0).cursor.moves, 0u);
  EXPECT_EQ(VendorOut(*adapter, 0x07, 6, 0).status, TransferStatus::Ok);
  EXPECT_FALSE(adapter->Output(1).cursor.visible);
}

// The largest image: 128 x 128 pixels and the header, 65544 bytes.
std::vector<uint8_t> LargestCursorImage() {
  std::vector<uint8_t> image(kCursorSlotCapacity);
  test::Put16(image, 0, 2);
  test::Put16(image, 2, 128);
  test::Put16(image, 4, 128);
  // Pitch 512 is 128 pixels of 4 bytes.
  test::Put16(image, 6, 512);
  for (size_t i = 8; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 5 + 1);
  return image;
}

// Uploads bytes [offset, offset + n) of image to a slot with request 0x10, with the offset cut to
// the 16-bit index. A failed ASSERT here returns from this helper only, and the test goes on.
void SendPiece(VirtualAdapter& adapter, uint16_t slot, const std::vector<uint8_t>& image,
               size_t offset, size_t n) {
  ASSERT_EQ(VendorOut(adapter, 0x10, slot, static_cast<uint16_t>(offset),
                      {image.begin() + static_cast<long>(offset),
                       image.begin() + static_cast<long>(offset + n)})
                .status,
            TransferStatus::Ok)
      << offset;
}

TEST(Cursor, TheLargestImageArrivesWholeOnlyWhenItsLastPieceIsAddressedIn16Bits) {
  auto adapter = Make(profiles::DualOutputUsb3());
  const std::vector<uint8_t> image = LargestCursorImage();
  // Pieces of 512 up to 65536, then a last piece that starts early enough to be addressed.
  for (size_t offset = 0; offset < 65536; offset += 512) SendPiece(*adapter, 1, image, offset, 512);
  // So the final piece starts at 65544 - 512 = 65032: it rewrites 504 bytes already sent with the
  // same values and adds the last 8.
  SendPiece(*adapter, 1, image, image.size() - 512, 512);
  EXPECT_EQ(adapter->Slot(1).bytes, image);
  const std::optional<CursorImage> decoded = DecodeCursorImage(adapter->Slot(1).bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 128);

  // A last piece whose offset wrapped to 0 is taken for what its index says: it lands on the
  // header, and the slot holds no image.
  for (size_t offset = 0; offset < 65536; offset += 512) SendPiece(*adapter, 2, image, offset, 512);
  // The 8-byte tail sent with index 0 overwrites the header; the slot stays 65536 bytes long and
  // does not match the image.
  ASSERT_EQ(VendorOut(*adapter, 0x10, 2, 0, {image.begin() + 65536, image.end()}).status,
            TransferStatus::Ok);
  EXPECT_NE(adapter->Slot(2).bytes, image);
  EXPECT_EQ(adapter->Slot(2).bytes.size(), 65536u);
}

// A timing on output 0 empties slot 0, which was written with 0x10, but leaves slot 5, written
// with 0x11; a timing on output 1 then empties slot 5.
TEST(Cursor, ATimingLosesTheImagesOfThatOutputOnly) {
  auto adapter = Make(profiles::DualOutputUsb3());
  const std::vector<uint8_t> image = CursorImageBytes();
  ASSERT_EQ(VendorOut(*adapter, 0x10, 0, 0, image).status, TransferStatus::Ok);
  ASSERT_EQ(VendorOut(*adapter, 0x11, 5, 0, image).status, TransferStatus::Ok);
  const TimingRecordBytes record = EncodeTimingRecord(MakeTimingRecord(modes::M1280x720at60()));
  ASSERT_EQ(VendorOut(*adapter, 0x12, 0, 0, {record.begin(), record.end()}).status, TransferStatus::Ok);
  EXPECT_TRUE(adapter->Slot(0).bytes.empty());
  EXPECT_EQ(adapter->Slot(5).bytes, image);
  ASSERT_EQ(VendorOut(*adapter, 0x12, 1, 0, {record.begin(), record.end()}).status, TransferStatus::Ok);
  EXPECT_TRUE(adapter->Slot(5).bytes.empty());
}

// Each request goes into the log of the output its code addresses, refused ones included. An entry
// keeps the value, index, data length and whether the request was accepted.
TEST(Cursor, EachOutputLogsItsCursorRequests) {
  auto adapter = Make(profiles::DualOutputUsb3());
  ASSERT_EQ(VendorOut(*adapter, 0x10, 2, 0, std::vector<uint8_t>(8, 1)).status, TransferStatus::Ok);
  ASSERT_EQ(VendorOut(*adapter, 0x06, 3, 4).status, TransferStatus::Ok);
  // kCursorSlots is one past the last slot, so the show request is refused, yet it is still logged
  // for output 0.
  EXPECT_EQ(VendorOut(*adapter, 0x05, kCursorSlots, 1).status, TransferStatus::Stall);
  const std::vector<CursorRequestLogEntry> log0 = adapter->CursorLog(0);
  ASSERT_EQ(log0.size(), 2u);
  EXPECT_EQ(log0[0].request, 0x10);
  EXPECT_EQ(log0[0].value, 2);
  EXPECT_EQ(log0[0].length, 8u);
  EXPECT_TRUE(log0[0].accepted);
  EXPECT_EQ(log0[1].request, 0x05);
  EXPECT_FALSE(log0[1].accepted);
  const std::vector<CursorRequestLogEntry> log1 = adapter->CursorLog(1);
  ASSERT_EQ(log1.size(), 1u);
  EXPECT_EQ(log1[0].request, 0x06);
  EXPECT_EQ(log1[0].value, 3);
  EXPECT_EQ(log1[0].index, 4);
}

// 65530 + 14 = 65544 ends exactly at the slot capacity and is taken; 15 bytes would end at 65545
// and overflow. Slot kCursorSlots is refused for both the upload and the show.
TEST(Cursor, UploadsPastTheSlotOrToMissingSlotsAreRefused) {
  auto adapter = Make(profiles::DualOutputUsb3());
  EXPECT_EQ(VendorOut(*adapter, 0x10, 0, 65530, std::vector<uint8_t>(14, 1)).status,
            TransferStatus::Ok);
  EXPECT_EQ(VendorOut(*adapter, 0x10, 0, 65530, std::vector<uint8_t>(15, 1)).status,
            TransferStatus::Stall);
  EXPECT_EQ(VendorOut(*adapter, 0x10, kCursorSlots, 0, std::vector<uint8_t>(8, 1)).status,
            TransferStatus::Stall);
  EXPECT_EQ(VendorOut(*adapter, 0x05, kCursorSlots, 1).status, TransferStatus::Stall);
  EXPECT_EQ(adapter->Refusals(Refusal::SlotOverflow), 1u);
  EXPECT_EQ(adapter->Refusals(Refusal::BadSlot), 2u);
  // The refused upload neither counts as a chunk nor changes the slot, which grew to 65530 + 14
  // bytes with the first upload.
  EXPECT_EQ(adapter->Slot(0).chunks, 1u);
  EXPECT_EQ(adapter->Slot(0).bytes.size(), kCursorSlotCapacity);
}

// Builds a second-kind cursor packet: a 16-byte header with the request at byte 0, value at 2,
// index at 4 and a 16-bit data length at 6, all other header bytes zero, then the data. A
// non-negative lengthField replaces the true length so that a mismatch can be built.
std::vector<uint8_t> CursorPacket(uint8_t request, uint16_t value, uint16_t index,
                                  const std::vector<uint8_t>& data, int lengthField = -1) {
  std::vector<uint8_t> packet(16, 0);
  packet[0] = request;
  test::Put16(packet, 2, value);
  test::Put16(packet, 4, index);
  // The data size is written in 16 bits, so a 65544-byte image gets a length field of 8.
  test::Put16(packet, 6, lengthField < 0 ? static_cast<uint32_t>(data.size()) : lengthField);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// On endpoint 0x04 the packet request codes match output 0's control requests: 0x10 uploads to the
// slot in value, 0x05 shows, 0x04 moves.
TEST(SecondKind, CursorPacketsOnEndpoint4) {
  auto adapter = Make(profiles::SecondKind());
  // A 96 x 96 image and its header: the largest that the 16-bit length field can carry.
  std::vector<uint8_t> image(8 + 96 * 96 * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> shape = CursorPacket(0x10, 3, 0, image);
  TransferResult r = adapter->BulkOut(0x04, shape);
  ASSERT_EQ(r.status, TransferStatus::Ok);
  // The whole packet, header and data together, counts as transferred.
  EXPECT_EQ(r.transferred, shape.size());
  EXPECT_EQ(adapter->Slot(3).bytes, image);
  EXPECT_EQ(adapter->BulkOut(0x04, CursorPacket(0x05, 3, 1, {})).status, TransferStatus::Ok);
  // 0xFFF5 gives x = -10, the same reading as for a move on the control pipe.
  EXPECT_EQ(adapter->BulkOut(0x04, CursorPacket(0x04, 0xFFF5, 20, {})).status, TransferStatus::Ok);
  const CursorState cursor = adapter->Output(0).cursor;
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.slot, 3);
  EXPECT_EQ(cursor.x, -10);
  EXPECT_EQ(cursor.y, 20);

  struct Bad {
    const char* label;
    std::vector<uint8_t> packet;
  };
  std::vector<uint8_t> dirty = CursorPacket(0x04, 1, 1, {});
  // Byte 12 lies in the header's reserved part, which must be zero.
  dirty[12] = 1;
  const Bad bad[] = {
      {"shorter than its header", std::vector<uint8_t>(15, 0)},
      {"length field disagrees", CursorPacket(0x10, 0, 0, {1, 2, 3}, 4)},
      // 65544 bytes whose length field says 8: it agrees only modulo 65536.
      {"length field wrapped", CursorPacket(0x10, 4, 0, LargestCursorImage())},
      {"data on a position packet", CursorPacket(0x04, 0, 0, {1, 2})},
      {"not a cursor request", CursorPacket(0x12, 0, 0, {})},
      {"reserved bytes not zero", dirty},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(adapter->BulkOut(0x04, b.packet).status, TransferStatus::Stall) << b.label;
  }
  // Every bad packet is refused as BadCursorPacket. The refused position packets leave the move
  // count at the single accepted move.
  EXPECT_EQ(adapter->Refusals(Refusal::BadCursorPacket), std::size(bad));
  EXPECT_EQ(adapter->Output(0).cursor.moves, 1u);
  // Endpoint 0x04 belongs to the second kind only.
  auto classic = Make(profiles::ClassicUsb2());
  EXPECT_EQ(classic->BulkOut(0x04, CursorPacket(0x04, 0, 0, {})).status, TransferStatus::Stall);
  // The classic adapter has no endpoint 0x04, so it counts the packet under NoEndpoint.
  EXPECT_EQ(classic->Refusals(Refusal::NoEndpoint), 1u);
}

// The monitor-data request answers in two steps. A 16-byte buffer gets four 32-bit words: the
// EDID's offset and length and the mode list's offset and length. A buffer reaching the farther
// end of the two parts then gets everything.
TEST(SecondKind, InternalRequestsGiveSizesThenEdidAndModes) {
  const AdapterProfile profile = profiles::SecondKind();
  auto adapter = Make(profile);
  std::vector<uint8_t> sizes(16);
  InternalResult r = adapter->InternalRequest(kInternalMonitorData, sizes);
  ASSERT_EQ(r.status, InternalStatus::Ok);
  ASSERT_EQ(r.transferred, 16u);
  const uint32_t edidOffset = Get32(sizes, 0), edidLength = Get32(sizes, 4);
  const uint32_t modeOffset = Get32(sizes, 8), modeLength = Get32(sizes, 12);
  EXPECT_EQ(edidLength, 128u);
  // Each mode entry is 8 bytes, with the width at 0, the height at 2 and the refresh at 6.
  EXPECT_EQ(modeLength, profile.outputs[0].timings.size() * 8);
  // The reply must reach whichever part ends later, whatever order the two offsets place them in.
  const size_t full = std::max(edidOffset + edidLength, modeOffset + modeLength);

  std::vector<uint8_t> reply(full);
  r = adapter->InternalRequest(kInternalMonitorData, reply);
  ASSERT_EQ(r.status, InternalStatus::Ok);
  ASSERT_EQ(r.transferred, full);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + edidOffset, reply.begin() + edidOffset + edidLength),
            monitors::Desktop1080p().edid);
  for (size_t i = 0; i < modeLength / 8; ++i) {
    const VideoTiming& t = profile.outputs[0].timings[i];
    EXPECT_EQ(Get16(reply, modeOffset + i * 8), t.hActive);
    EXPECT_EQ(Get16(reply, modeOffset + i * 8 + 2), t.vActive);
    EXPECT_EQ(Get16(reply, modeOffset + i * 8 + 6), t.Refresh());
  }

  std::vector<uint8_t> eight(8);
  EXPECT_EQ(adapter->InternalRequest(kInternalQueryDevice, eight).status, InternalStatus::Ok);
  // 15 bytes cannot hold the four size words, so 16 is the smallest buffer answered.
  std::vector<uint8_t> small(15);
  EXPECT_EQ(adapter->InternalRequest(kInternalMonitorData, small).status,
            InternalStatus::BufferTooSmall);
  // An unknown control code is refused, and the dual-output kind answers no internal requests at
  // all.
  EXPECT_EQ(adapter->InternalRequest(0x222408, sizes).status, InternalStatus::NotSupported);
  auto dual = Make(profiles::DualOutputUsb3());
  EXPECT_EQ(dual->InternalRequest(kInternalMonitorData, sizes).status, InternalStatus::NotSupported);
}

// Plugging or unplugging a monitor queues a 64-byte report on the status endpoint and calls the
// listener once. Byte 0 is 0x04, and byte 19 is 0x02 for an unplug and 0x01 for a plug. Monitor
// status and EDID reads then follow the change.
TEST(HotPlug, MonitorChangesRaiseTheMonitorBitsAndChangeWhatIsRead) {
  auto adapter = Make(profiles::DualOutputUsb3());
  int notified = 0;
  adapter->SetReportListener([&notified] { ++notified; });

  ASSERT_TRUE(adapter->UnplugMonitor(1));
  EXPECT_EQ(notified, 1);
  std::optional<std::vector<uint8_t>> report = test::ReadReport(*adapter);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)[0], 0x04);
  EXPECT_EQ((*report)[19], 0x02);
  std::vector<uint8_t> status;
  ASSERT_EQ(VendorIn(*adapter, 0x87, 1, 0, 1, &status).status, TransferStatus::Ok);
  EXPECT_EQ(status, std::vector<uint8_t>{0});
  EXPECT_EQ(VendorIn(*adapter, 0x80, 0, 1, 128).status, TransferStatus::Stall);
  EXPECT_FALSE(adapter->Output(1).monitorAttached);

  ASSERT_TRUE(adapter->PlugMonitor(1, monitors::UnnamedOffice()));
  EXPECT_EQ(notified, 2);
  report = test::ReadReport(*adapter);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)[19], 0x01);
  // A monitor report carries 0 in the word at 12, where acknowledgments carry their sequence
  // number.
  EXPECT_EQ(Get32(*report, 12), 0u);
  ASSERT_EQ(VendorIn(*adapter, 0x87, 1, 0, 1, &status).status, TransferStatus::Ok);
  EXPECT_EQ(status, std::vector<uint8_t>{1});
  std::vector<uint8_t> block;
  ASSERT_EQ(VendorIn(*adapter, 0x80, 0, 1, 128, &block).status, TransferStatus::Ok);
  EXPECT_EQ(block, monitors::UnnamedOffice().edid);

  // Nothing further to report; outputs other than 0 and 1 do not exist.
  std::vector<uint8_t> buffer(64);
  // With no report queued, an interrupt read stays pending instead of returning data.
  EXPECT_EQ(adapter->InterruptIn(0x83, buffer).status, TransferStatus::Pending);
  EXPECT_FALSE(adapter->PlugMonitor(2, monitors::Desktop1080p()));
  EXPECT_FALSE(adapter->UnplugMonitor(-1));
}

// The second kind has no status endpoint, so a plug leaves nothing to read on 0x83. The new
// monitor's 256-byte EDID shows up in the monitor-data size words.
TEST(HotPlug, SecondKindChangesItsEdidWithoutAStatusEndpoint) {
  auto adapter = Make(profiles::SecondKind());
  ASSERT_TRUE(adapter->PlugMonitor(0, monitors::HdmiTelevision4k()));
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(adapter->InterruptIn(0x83, buffer).status, TransferStatus::Stall);
  EXPECT_EQ(adapter->Refusals(Refusal::NoEndpoint), 1u);
  std::vector<uint8_t> sizes(16);
  ASSERT_EQ(adapter->InternalRequest(kInternalMonitorData, sizes).status, InternalStatus::Ok);
  EXPECT_EQ(Get32(sizes, 4), 256u);
}

// Once unplugged, the adapter answers each of the four requests below with DeviceGone and counts
// it, and the bulk write is not stored.
TEST(Unplug, EveryLaterRequestEndsWithDeviceGone) {
  auto adapter = Make(profiles::DualOutputUsb3());
  adapter->UnplugMonitor(0);  // a report is waiting when the device goes
  int notified = 0;
  adapter->SetReportListener([&notified] { ++notified; });
  adapter->Unplug();
  EXPECT_FALSE(adapter->Present());
  // The listener was set after the monitor report was queued; Unplug itself calls it once.
  EXPECT_EQ(notified, 1);
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(VendorIn(*adapter, 0x88, 0, 0, 1).status, TransferStatus::DeviceGone);
  EXPECT_EQ(adapter->BulkOut(0x02, test::MemoryWrite(0, {1, 2, 3}, 1)).status,
            TransferStatus::DeviceGone);
  EXPECT_EQ(adapter->InterruptIn(0x83, buffer).status, TransferStatus::DeviceGone);
  EXPECT_EQ(adapter->InternalRequest(kInternalMonitorData, buffer).status, InternalStatus::DeviceGone);
  EXPECT_EQ(adapter->Counters().requestsAfterUnplug, 4u);
  EXPECT_EQ(adapter->Counters().commandsStored, 0u);
}

// Create returns null and fills error for profiles the device's answers cannot represent. These
// are a memory size that does not fit the one-byte 0x88 answer or is zero, more timing records
// than a one-byte count holds, and EDID bytes past the 32768-byte DDC space.
TEST(Profiles, ImpossibleDevicesAreNotCreated) {
  struct Case {
    const char* label;
    void (*change)(AdapterProfile&);
  };
  const Case cases[] = {
      {"memory beyond one byte", [](AdapterProfile& p) { p.memoryMiB = 256; }},
      {"no memory", [](AdapterProfile& p) { p.memoryMiB = 0; }},
      {"timing count beyond one byte",
       [](AdapterProfile& p) { p.outputs[0].timings.resize(256); }},
      {"EDID past the DDC space",
       [](AdapterProfile& p) { p.outputs[0].monitor->edid.resize(32768 + 128); }},
  };
  for (const Case& c : cases) {
    AdapterProfile profile = profiles::DualOutputUsb3();
    c.change(profile);
    std::string error;
    EXPECT_EQ(VirtualAdapter::Create(profile, &error), nullptr) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
  }
}

}  // namespace
}  // namespace device
