// Tests of descriptor parsing on good and malformed bytes, the interface search, the
// select-configuration request and the URB builders.
#include "usb/descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "tests/usb/descriptor_builder.h"
#include "usb/urb.h"

namespace usb {
namespace {

using test::ConfigBuilder;

// A copy on the heap of exactly the given size, so that AddressSanitizer catches any read past it.
struct ExactBytes {
  // The array holds exactly bytes.size() bytes with no slack after it, so a parser reading even
  // one byte past the end touches memory outside the allocation. An empty vector gives a
  // zero-length allocation, which no byte may be read from.
  explicit ExactBytes(const std::vector<uint8_t>& bytes) : size(bytes.size()), data(new uint8_t[bytes.size()]) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  // The span covers the whole allocation and no more, so the length a parser sees is the real end
  // of readable memory.
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// The round trip goes through DeviceDescriptorBytes and back through ParseDeviceDescriptor. The
// three refusals each change one thing in otherwise good bytes: the size, the type byte or
// bLength.
TEST(DeviceDescriptor, ParsesLittleEndianFieldsAndRefusesShortOrForeignBytes) {
  DeviceDescriptor in;
  in.bcdUSB = 0x0210;
  in.bMaxPacketSize0 = 64;
  in.idVendor = 0x17E9;
  in.idProduct = 0x4301;
  in.bcdDevice = 0x0102;
  in.bNumConfigurations = 1;
  auto bytes = DeviceDescriptorBytes(in);
  // idVendor sits at offsets 8 and 9 with its low byte first, so 0x17E9 is stored as 0xE9 then
  // 0x17.
  EXPECT_EQ(bytes[8], 0xE9);
  EXPECT_EQ(bytes[9], 0x17);

  DeviceDescriptor out;
  ASSERT_EQ(ParseDeviceDescriptor(bytes, &out), STATUS_SUCCESS);
  EXPECT_EQ(out.idVendor, 0x17E9);
  EXPECT_EQ(out.idProduct, 0x4301);
  EXPECT_EQ(out.bcdUSB, 0x0210);
  EXPECT_EQ(out.bNumConfigurations, 1);

  // Seventeen bytes is one short of the 18-byte device descriptor. It is copied through ExactBytes
  // so that reading the last field would leave the allocation.
  std::vector<uint8_t> shortBytes(bytes.begin(), bytes.begin() + 17);
  ExactBytes exact(shortBytes);
  EXPECT_EQ(ParseDeviceDescriptor(exact.span(), &out), STATUS_INVALID_PARAMETER);
  auto wrongType = bytes;
  // Byte 1 is bDescriptorType. A configuration type on otherwise valid device bytes must be
  // refused.
  wrongType[1] = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  EXPECT_EQ(ParseDeviceDescriptor(wrongType, &out), STATUS_INVALID_PARAMETER);
  auto smallLength = bytes;
  // A bLength of 8 claims fewer bytes than a device descriptor has, even though the buffer itself
  // is long enough.
  smallLength[0] = 8;
  EXPECT_EQ(ParseDeviceDescriptor(smallLength, &out), STATUS_INVALID_PARAMETER);
}

TEST(StringDescriptor, CountsWholeCharactersWithinItsLength) {
  // After the 2-byte header, bLength 7 leaves 5 bytes for characters. The trailing 0xAA and 0xBB
  // lie past bLength and must never be read as text.
  const std::vector<uint8_t> bytes = {7, USB_STRING_DESCRIPTOR_TYPE, 'N', 0, 'v', 0, 0xAA, 0xBB};
  StringDescriptor s;
  ASSERT_EQ(ParseStringDescriptor(bytes, &s), STATUS_SUCCESS);
  ASSERT_EQ(s.characters, 2u);  // bLength 7 leaves an odd byte that is not a character
  EXPECT_EQ(s.CharacterAt(0), u'N');
  EXPECT_EQ(s.CharacterAt(1), u'v');
  // This bLength of 10 claims 8 bytes of characters, but the buffer holds only 4 bytes in all.
  const std::vector<uint8_t> pastEnd = {10, USB_STRING_DESCRIPTOR_TYPE, 'N', 0};
  EXPECT_EQ(ParseStringDescriptor(pastEnd, &s), STATUS_INVALID_PARAMETER);
}

// Each malformed buffer is parsed from its own exact-size copy. A refusal reached only after
// reading past the end would therefore still be caught.
TEST(ConfigurationDescriptor, MalformedDescriptorsAreRefusedWithoutReadingPastThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const auto good = test::AdapterConfiguration();
  auto truncated = good;
  // Cutting 3 bytes removes the tail of the last endpoint descriptor while the header still counts
  // it.
  truncated.resize(good.size() - 3);  // wTotalLength says more than there is
  // The interface announces one endpoint, but the next descriptor has bLength 0. A walk that
  // advances by bLength would make no progress on it.
  auto zeroLength = ConfigBuilder().Interface(0, 0, 1).Raw({0, 5, 0x02, 2, 0, 2, 0}).Build();
  // A bLength of 1 cannot even cover the type byte that follows it.
  auto oneLength = ConfigBuilder().Interface(0, 0, 0).Raw({1, 0x24}).Build();
  // Build counts only the 4 bytes actually added, so this descriptor's bLength of 9 reaches past
  // wTotalLength.
  auto pastTotal = ConfigBuilder().Interface(0, 0, 0).Raw({9, 0x24, 1, 2}).Build();
  // One byte after the interface is too short to hold any descriptor's length and type.
  auto trailingByte = ConfigBuilder().Interface(0, 0, 0).Raw({0x05}).Build();
  // An interface descriptor needs 9 bytes, and this one claims 5.
  auto shortInterface = ConfigBuilder().Raw({5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0}).Build();
  auto shortEndpoint = ConfigBuilder().Interface(0, 0, 1).Raw({4, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x02, 2}).Build();
  // TotalLength overrides the computed value. Here 8 is smaller than the configuration header
  // itself.
  auto totalBelowHeader = ConfigBuilder().Interface(0, 0, 0).TotalLength(8).Build();
  auto headerLengthZero = good;
  headerLengthZero[0] = 0;
  auto wrongType = good;
  wrongType[1] = USB_DEVICE_DESCRIPTOR_TYPE;
  // The interface announces 2 endpoints, but only one follows before the end.
  auto missingEndpoint = ConfigBuilder().Interface(0, 0, 2).Endpoint(0x02, PipeType::Bulk, 512).Build();
  // Interface 0 announces one endpoint, but the next descriptor is interface 1. The only endpoint
  // therefore comes after interface 1 and cannot be counted for interface 0.
  auto endpointsBehindNextInterface = ConfigBuilder(1, 2)
                                          .Interface(0, 0, 1)
                                          .Interface(1, 0, 1)
                                          .Endpoint(0x02, PipeType::Bulk, 512)
                                          .Build();
  // An interface can list at most 30 endpoints, 15 numbers in each direction with endpoint 0
  // excluded, so 31 is out of range.
  auto tooManyEndpoints = ConfigBuilder().Interface(0, 0, 31).Build();
  const Case cases[] = {
      {"truncated", truncated},
      {"descriptor with bLength 0", zeroLength},
      {"descriptor with bLength 1", oneLength},
      {"descriptor running past wTotalLength", pastTotal},
      {"single trailing byte", trailingByte},
      {"interface descriptor shorter than 9", shortInterface},
      {"endpoint descriptor shorter than 7", shortEndpoint},
      {"wTotalLength below the header", totalBelowHeader},
      {"header bLength 0", headerLengthZero},
      {"not a configuration descriptor", wrongType},
      {"fewer endpoints than announced", missingEndpoint},
      {"endpoint belongs to the next interface", endpointsBehindNextInterface},
      {"more endpoints than an interface can have", tooManyEndpoints},
      {"only four bytes", std::vector<uint8_t>(good.begin(), good.begin() + 4)},
      {"empty", {}},
  };
  // Every case searches for interface 0, alternate 0. A malformed buffer must report
  // STATUS_INVALID_PARAMETER rather than STATUS_NO_MORE_ENTRIES, even when no matching interface
  // would be found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes exact(c.bytes);
    ParsedInterface found;
    EXPECT_EQ(ParseConfigurationDescriptor(exact.span(), 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &found),
              STATUS_INVALID_PARAMETER);
  }
  // The unedited buffer validates, so each failure above comes from its own edit.
  ExactBytes exact(good);
  EXPECT_EQ(ValidateConfigurationDescriptor(exact.span()), STATUS_SUCCESS);
}

// Interface 0 has two alternates. The second one puts a class-specific descriptor between its
// endpoints, and interface 1 has a different class. This lets each filter be told apart.
TEST(ConfigurationDescriptor, FindsInterfacesByNumberAlternateAndClass) {
  const auto bytes = ConfigBuilder(1, 2)
                         .Interface(0, 0, 1, 0xFF, 0x01, 0x02)
                         .Endpoint(0x02, PipeType::Bulk, 512)
                         .Interface(0, 1, 2, 0xFF, 0x01, 0x03)
                         .Raw({5, 0x25, 1, 2, 3})  // class-specific descriptor between endpoints
                         .Endpoint(0x02, PipeType::Bulk, 1024)
                         .Endpoint(0x83, PipeType::Interrupt, 64, 4)
                         .Interface(1, 0, 1, 0x03, 0, 0)
                         .Endpoint(0x81, PipeType::Interrupt, 8, 10)
                         .Build();
  ExactBytes exact(bytes);
  struct Case {
    int number, alternate, cls, subClass, protocol;
    NTSTATUS status;
    uint8_t foundAlternate;
    std::vector<uint8_t> endpoints;
  };
  // kAnyValue matches any value. In the fourth row the alternate is open, and only alternate 1 has
  // protocol 0x03. In the last row interface 1 exists but its class is 0x03, not 0xFF.
  const Case cases[] = {
      {0, 0, kAnyValue, kAnyValue, kAnyValue, STATUS_SUCCESS, 0, {0x02}},
      {0, 1, kAnyValue, kAnyValue, kAnyValue, STATUS_SUCCESS, 1, {0x02, 0x83}},
      {1, 0, kAnyValue, kAnyValue, kAnyValue, STATUS_SUCCESS, 0, {0x81}},
      {0, kAnyValue, 0xFF, 0x01, 0x03, STATUS_SUCCESS, 1, {0x02, 0x83}},
      {kAnyValue, kAnyValue, 0x03, kAnyValue, kAnyValue, STATUS_SUCCESS, 0, {0x81}},
      {0, 2, kAnyValue, kAnyValue, kAnyValue, STATUS_NO_MORE_ENTRIES, 0, {}},
      {2, 0, kAnyValue, kAnyValue, kAnyValue, STATUS_NO_MORE_ENTRIES, 0, {}},
      {1, 0, 0xFF, kAnyValue, kAnyValue, STATUS_NO_MORE_ENTRIES, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << "/" << c.alternate << " class " << c.cls);
    ParsedInterface found;
    ASSERT_EQ(ParseConfigurationDescriptor(exact.span(), 0, c.number, c.alternate, c.cls, c.subClass, c.protocol,
                                           &found),
              c.status);
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(found.descriptor.bAlternateSetting, c.foundAlternate);
    // The class-specific 0x25 descriptor is skipped, not counted. Alternate 1 still reports
    // exactly its two endpoints, in descriptor order.
    ASSERT_EQ(found.endpointCount, c.endpoints.size());
    for (size_t i = 0; i < c.endpoints.size(); ++i) EXPECT_EQ(found.endpoints[i].bEndpointAddress, c.endpoints[i]);
  }

  // A search from past the first match finds the next one; one from past the end finds none.
  ParsedInterface first, next;
  ASSERT_EQ(ParseConfigurationDescriptor(exact.span(), 0, 0, kAnyValue, kAnyValue, kAnyValue, kAnyValue, &first),
            STATUS_SUCCESS);
  // Starting one byte past the first match's offset skips that interface descriptor. The search
  // then resumes and reaches alternate 1 of interface 0.
  ASSERT_EQ(ParseConfigurationDescriptor(exact.span(), first.offset + 1, 0, kAnyValue, kAnyValue, kAnyValue,
                                         kAnyValue, &next),
            STATUS_SUCCESS);
  EXPECT_EQ(next.descriptor.bAlternateSetting, 1);
  // This confirms the endpoints belong to alternate 1, whose bulk endpoint was built with 1024
  // rather than 512.
  EXPECT_EQ(next.endpoints[0].MaximumPacketSize(), 1024);
  // An offset equal to the buffer size leaves nothing to search, which is not an error.
  EXPECT_EQ(ParseConfigurationDescriptor(exact.span(), bytes.size(), kAnyValue, kAnyValue, kAnyValue, kAnyValue,
                                         kAnyValue, &next),
            STATUS_NO_MORE_ENTRIES);
}

TEST(ConfigurationDescriptor, BytesBeyondTheTotalLengthAreNotPartOfIt) {
  // A buffer larger than the descriptor: the interface after wTotalLength must not be found.
  auto bytes = ConfigBuilder().Interface(0, 0, 0).Build();
  auto extra = ConfigBuilder().Interface(1, 0, 0).Build();
  // Only the interface part of extra is appended, without its header. The buffer keeps one header
  // whose wTotalLength still covers interface 0 alone.
  bytes.insert(bytes.end(), extra.begin() + kConfigurationDescriptorLength, extra.end());
  ParsedInterface found;
  EXPECT_EQ(ParseConfigurationDescriptor(bytes, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &found), STATUS_SUCCESS);
  EXPECT_EQ(ParseConfigurationDescriptor(bytes, 0, 1, 0, kAnyValue, kAnyValue, kAnyValue, &found),
            STATUS_NO_MORE_ENTRIES);
}

TEST(ConfigurationRequest, CarriesEveryInterfaceWithItsPipesInDescriptorOrder) {
  const auto bytes = ConfigBuilder(1, 2)
                         .Interface(0, 0, 3)
                         .Endpoint(0x02, PipeType::Bulk, 512)
                         .Endpoint(0x83, PipeType::Interrupt, 64, 4)
                         .Endpoint(0x04, PipeType::Bulk, 0x1400)  // 1024 bytes, 2 extra transactions
                         .Interface(1, 0, 1, 0x01, 0x02, 0x03)
                         .Endpoint(0x85, PipeType::Isochronous, 192, 1)
                         .Build();
  // Both interfaces are parsed from the same buffer the request is built from. The request then
  // takes all of them.
  ParsedInterface interfaces[2];
  ASSERT_EQ(ParseConfigurationDescriptor(bytes, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &interfaces[0]),
            STATUS_SUCCESS);
  ASSERT_EQ(ParseConfigurationDescriptor(bytes, 0, 1, 0, kAnyValue, kAnyValue, kAnyValue, &interfaces[1]),
            STATUS_SUCCESS);
  Urb* urb = nullptr;
  ASSERT_EQ(CreateConfigurationRequest(bytes, interfaces, &urb), STATUS_SUCCESS);
  ASSERT_NE(urb, nullptr);
  // The verifier counts live allocations carrying kUrbTag. Exactly one means the URB, the
  // interface array and the pipe arrays share a single block.
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kUrbTag), 1u);  // one block holds it all

  EXPECT_EQ(urb->header.function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_GE(urb->header.length, UrbLengthFor(URB_FUNCTION_SELECT_CONFIGURATION));
  const auto& select = urb->selectConfiguration;
  // The request points at the caller's bytes rather than a copy, so those bytes must outlive the
  // URB.
  EXPECT_EQ(select.configurationDescriptor, bytes.data());
  ASSERT_EQ(select.numberOfInterfaces, 2u);
  const InterfaceInformation& first = select.interfaces[0];
  ASSERT_EQ(first.numberOfPipes, 3u);
  EXPECT_EQ(first.interfaceHandle, nullptr);  // the bus fills it
  struct Pipe {
    uint8_t address;
    PipeType type;
    uint16_t maxPacket;
    uint8_t interval;
  };
  // The third endpoint was built with 0x1400. Only its low 11 bits, 0x1400 & 0x7FF = 0x400 = 1024,
  // reach maximumPacketSize, and the transaction bits are dropped.
  const Pipe expected[] = {{0x02, PipeType::Bulk, 512, 0},
                           {0x83, PipeType::Interrupt, 64, 4},
                           {0x04, PipeType::Bulk, 1024, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first.pipes[i].endpointAddress, expected[i].address);
    EXPECT_EQ(first.pipes[i].pipeType, expected[i].type);
    EXPECT_EQ(first.pipes[i].maximumPacketSize, expected[i].maxPacket);
    EXPECT_EQ(first.pipes[i].interval, expected[i].interval);
    EXPECT_EQ(first.pipes[i].maximumTransferSize, kDefaultMaximumTransferSize);
    EXPECT_EQ(first.pipes[i].pipeHandle, nullptr);
  }
  const InterfaceInformation& second = select.interfaces[1];
  EXPECT_EQ(second.interfaceNumber, 1);
  EXPECT_EQ(second.interfaceClass, 0x01);
  EXPECT_EQ(second.interfaceSubClass, 0x02);
  EXPECT_EQ(second.interfaceProtocol, 0x03);
  ASSERT_EQ(second.numberOfPipes, 1u);
  EXPECT_EQ(second.pipes[0].pipeType, PipeType::Isochronous);
  // The pipes of the two interfaces do not overlap.
  EXPECT_EQ(second.pipes, first.pipes + 3);
  // FreeUrb releases the single tagged block, so no allocation is left counted against the
  // verifier.
  FreeUrb(urb);
}

TEST(ConfigurationRequest, RefusesForeignInterfacesAndReportsAnEmptyPool) {
  const auto bytes = test::AdapterConfiguration();
  // fromOther was parsed from a different buffer, and its interface sits behind a 5-byte prefix.
  // It does not describe bytes, so the request must refuse it.
  const auto other = ConfigBuilder().Raw({5, 0x24, 0, 0, 0}).Interface(0, 0, 0).Build();
  ParsedInterface fromOther;
  ASSERT_EQ(ParseConfigurationDescriptor(other, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &fromOther),
            STATUS_SUCCESS);
  Urb* urb = nullptr;
  EXPECT_EQ(CreateConfigurationRequest(bytes, {&fromOther, 1}, &urb), STATUS_INVALID_PARAMETER);
  // On failure the output pointer is left null, so a caller never frees something that was not
  // allocated.
  EXPECT_EQ(urb, nullptr);

  ParsedInterface mine;
  ASSERT_EQ(ParseConfigurationDescriptor(bytes, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &mine), STATUS_SUCCESS);
  auto broken = bytes;
  // Byte 2 is the low byte of wTotalLength. The adapter configuration is 32 bytes long, so 33 fits
  // in that byte and reaches one past the buffer.
  broken[2] = uint8_t(bytes.size() + 1);  // wTotalLength past the buffer
  EXPECT_EQ(CreateConfigurationRequest(broken, {&mine, 1}, &urb), STATUS_INVALID_PARAMETER);

  // Every allocation with kUrbTag now fails, and the faults are cleared afterwards so later tests
  // allocate normally.
  kernel::verifier::FailAllocationsWithTag(kUrbTag);
  EXPECT_EQ(CreateConfigurationRequest(bytes, {&mine, 1}, &urb), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(urb, nullptr);
  kernel::verifier::ClearAllocationFaults();
}

TEST(UrbBuilders, FillTheFunctionsPartAndClearTheRest) {
  Urb urb;
  // The 0xA5 fill makes any field the builder forgets to clear show up as nonzero.
  std::memset(static_cast<void*>(&urb), 0xA5, sizeof urb);
  uint8_t buffer[4];
  // The builder sets the header, the request and the index. It zeroes the transferred count and
  // the MDL pointer, overwriting the 0xA5 fill.
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0,
                            0xB0, 0, 2, buffer, nullptr, sizeof buffer);
  EXPECT_EQ(urb.header.function, URB_FUNCTION_VENDOR_DEVICE);
  EXPECT_EQ(urb.header.length, UrbLengthFor(URB_FUNCTION_VENDOR_DEVICE));
  EXPECT_EQ(urb.header.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(urb.controlVendorClassRequest.request, 0xB0);
  EXPECT_EQ(urb.controlVendorClassRequest.index, 2);
  EXPECT_EQ(urb.controlVendorClassRequest.transferred, 0u);
  EXPECT_EQ(urb.controlVendorClassRequest.transferBufferMdl, nullptr);

  // The same URB is reused. A select-configuration request with a null descriptor and no
  // interfaces leaves the device unconfigured.
  BuildDeconfigureRequest(&urb);
  EXPECT_EQ(urb.header.function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb.selectConfiguration.configurationDescriptor, nullptr);
  EXPECT_EQ(urb.selectConfiguration.interfaces, nullptr);
  // A function code the table does not know yields length 0.
  EXPECT_EQ(UrbLengthFor(0x7777), 0);
}

// USBD_STATUS_PENDING counts as success, as USBD_STATUS_SUCCESS does. Stall and timeout both fall
// back to STATUS_UNSUCCESSFUL, while the other failures map to their own NTSTATUS.
TEST(UsbdStatus, SuccessTestAndRequestStatusFollowTheCode) {
  struct Case {
    USBD_STATUS usbd;
    bool success;
    NTSTATUS irp;
  };
  const Case cases[] = {
      {USBD_STATUS_SUCCESS, true, STATUS_SUCCESS},
      {USBD_STATUS_PENDING, true, STATUS_SUCCESS},
      {USBD_STATUS_STALL_PID, false, STATUS_UNSUCCESSFUL},
      {USBD_STATUS_ERROR_BUSY, false, STATUS_INVALID_DEVICE_STATE},
      {USBD_STATUS_DEVICE_GONE, false, STATUS_NO_SUCH_DEVICE},
      {USBD_STATUS_CANCELED, false, STATUS_CANCELLED},
      {USBD_STATUS_INVALID_PIPE_HANDLE, false, STATUS_INVALID_PARAMETER},
      {USBD_STATUS_TIMEOUT, false, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(UsbdStatusName(c.usbd));
    EXPECT_EQ(USBD_SUCCESS(c.usbd), c.success);
    EXPECT_EQ(IrpStatusFromUsbd(c.usbd), c.irp);
  }
  // The control code's value is pinned, so a change in its definition fails here.
  EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x00220003u);
}

}  // namespace
}  // namespace usb
