// Channel names and the tags they give, the head a tag addresses, and the create and close
// handlers that admit channels only on a started adapter and count them.
#include "driver/client/channels.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/client/association.h"
#include "driver/client/device_interfaces.h"
#include "driver/core/io_reference.h"
#include "kernel/io.h"
#include "tests/driver/client/client_fixture.h"

namespace driver {
namespace {

// Each case starts the tag at 0xDEAD so that a tag left unwritten fails the check. The prefix
// matches in any letter case and the next two characters form a decimal number: "\pipe12" gives
// 10*1+2 = 12 = 0x0C, so 0x0F0C, and "\DISP99" gives 99 = 0x63, so 0xF063. The "\DISPab" case
// expects 'A' and 'B', so letters are upper-cased before the subtraction: 10*17+18 = 188.
TEST(ChannelNameTest, TagsComeFromThePrefixAndTheTwoCharactersAfterIt) {
  struct Case {
    std::string name;
    uint32_t tag;
  };
  // Characters after the prefix count as digits unchecked; a missing one counts as a zero
  // character, which makes a number no head check accepts.
  const uint32_t bare = uint32_t(10 * (0 - '0') + (0 - '0'));
  // Traces "\DISP1": '1' gives 10 and the missing second character gives -48, so the sum is -38,
  // which wraps to 2^32 - 38.
  const uint32_t oneDigit = uint32_t(10 * ('1' - '0') + (0 - '0'));
  // The empty name is accepted and gives tag 0, the tag a plain channel carries. The last case
  // sits exactly at the length limit that the next test passes by one character.
  for (const Case& c : {Case{"", 0},
                        Case{"\\DISP00", 0xF000},
                        Case{"\\disp01", 0xF001},
                        Case{"\\DiSp01", 0xF001},
                        Case{"\\PIPE03", 0x0F03},
                        Case{"\\pipe12", 0x0F0C},
                        Case{"\\DISP99", 0xF063},
                        Case{"\\DISP017", 0xF001},  // what follows the two characters is ignored
                        Case{"\\DISPab", 0xF000 | (10 * ('A' - '0') + ('B' - '0'))},
                        Case{"\\DISP", 0xF000 | bare},
                        Case{"\\DISP1", 0xF000 | oneDigit},
                        Case{"\\PIPE", 0x0F00 | bare},
                        Case{"\\DISP01" + std::string(25, 'x'), 0xF001}}) {  // exactly 32 characters
    SCOPED_TRACE(c.name);
    uint32_t tag = 0xDEAD;
    EXPECT_EQ(ParseChannelName(c.name, &tag), STATUS_SUCCESS);
    EXPECT_EQ(tag, c.tag);
  }
}

// The refused names are: no leading backslash, a short prefix, a wrong fourth letter, an extra
// letter before PIPE, a lone backslash, a forward slash, 33 characters and 300 characters. Each
// refusal must also write 0 through the tag pointer, so a caller never keeps the 0xDEAD start
// value.
TEST(ChannelNameTest, OtherNamesAndLongNamesAreRefused) {
  for (const std::string& name : {std::string("DISP01"), std::string("\\DIS"), std::string("\\DISQ01"),
                                  std::string("\\XPIPE03"), std::string("\\"), std::string("/DISP01"),
                                  std::string("\\DISP01" + std::string(26, 'x')),  // 33 characters
                                  std::string(300, 'a')}) {
    // Only the first 40 characters are traced, so the 300-character name does not flood the
    // failure output.
    SCOPED_TRACE(name.substr(0, 40));
    uint32_t tag = 0xDEAD;
    EXPECT_EQ(ParseChannelName(name, &tag), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tag, 0u);
  }
  // A null tag pointer is refused even when the name itself is valid.
  EXPECT_EQ(ParseChannelName("\\DISP01", nullptr), STATUS_INVALID_PARAMETER);
}

// A display tag whose number is 2 or 255 addresses no head. Pipe tags, tag 0 and a 0x7001 prefix
// address none either. So do the 0xF0BC that "\DISPAB" gives and the wrapped tag of a bare
// "\DISP".
TEST(ChannelNameTest, OnlyDisplayTagsOfHeadZeroAndOneAddressAHead) {
  struct Case {
    uint32_t tag;
    int head;  // -1: none
  };
  // A default adapter is enough here, because the expected results are addresses inside this
  // adapter's heads array and nothing is created.
  auto adapter = std::make_unique<AdapterContext>();
  uint32_t letters = 0;
  ASSERT_EQ(ParseChannelName("\\DISPAB", &letters), STATUS_SUCCESS);
  uint32_t bare = 0;
  ASSERT_EQ(ParseChannelName("\\DISP", &bare), STATUS_SUCCESS);
  for (const Case& c : {Case{0xF000, 0}, Case{0xF001, 1}, Case{0xF002, -1}, Case{0xF0FF, -1}, Case{0x0F00, -1},
                        Case{0x0F01, -1}, Case{0, -1}, Case{0x7001, -1}, Case{letters, -1}, Case{bare, -1},
                        // Only the low byte numbers the head: "\DISPI6" counts to 256.
                        Case{0xF100, 0}}) {
    SCOPED_TRACE(c.tag);
    HeadContext* head = HeadForTag(*adapter, c.tag);
    EXPECT_EQ(head, c.head < 0 ? nullptr : &adapter->heads[c.head]);
  }
}

class ChannelTest : public test::ClientTest {};

// The empty name opens with tag 0 but still counts as an open file. The refused "\MONITOR" leaves
// the count at 3, so a failed create does not count. Closing all three brings the count back to 0.
TEST_F(ChannelTest, CreateKeepsTheTagInTheFileAndCountsOpenFiles) {
  struct Case {
    const char* name;
    uint32_t tag;
  };
  std::vector<kernel::FileObject*> files;
  for (const Case& c : {Case{"", 0}, Case{"\\disp01", 0xF001}, Case{"\\PIPE03", 0x0F03}}) {
    SCOPED_TRACE(c.name);
    kernel::FileObject* file = nullptr;
    ASSERT_EQ(Open(c.name, &file), STATUS_SUCCESS);
    EXPECT_EQ(ChannelTag(file), c.tag);
    files.push_back(file);
  }
  EXPECT_EQ(adapter->openCount.load(), 3);
  kernel::FileObject* refused = nullptr;
  EXPECT_EQ(Open("\\MONITOR", &refused), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(adapter->openCount.load(), 3);
  for (kernel::FileObject* file : files) EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
  EXPECT_EQ(adapter->openCount.load(), 0);
  EXPECT_EQ(ChannelTag(nullptr), 0u);
}

// Only Started together with requests admitted opens a channel. Admission alone, or Started alone,
// is refused.
TEST_F(ChannelTest, CreateIsRefusedUnlessStartedWithRequestsAdmitted) {
  struct Case {
    PnpState state;
    uint8_t admitted;
    NTSTATUS expected;
  };
  for (const Case& c : {Case{PnpState::Started, 0, STATUS_INVALID_DEVICE_STATE},
                        Case{PnpState::Stopped, 1, STATUS_INVALID_DEVICE_STATE},
                        Case{PnpState::StopPending, 1, STATUS_INVALID_DEVICE_STATE},
                        Case{PnpState::RemovePending, 1, STATUS_INVALID_DEVICE_STATE},
                        Case{PnpState::SurpriseRemoved, 1, STATUS_INVALID_DEVICE_STATE},
                        Case{PnpState::Started, 1, STATUS_SUCCESS}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    SetPnpState(*adapter, c.state);
    adapter->requestsAdmitted = c.admitted;
    kernel::FileObject* file = nullptr;
    // A valid name: only the state can refuse it.
    EXPECT_EQ(Open("\\DISP00", &file), c.expected);
    // A successful open is closed at once, so every iteration starts from a count of 0.
    EXPECT_EQ(adapter->openCount.load(), NT_SUCCESS(c.expected) ? 1 : 0);
    if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
    }
  }
}

// The file is opened while started, then admission is withdrawn and the adapter surprise-removed.
// Close must still count down, or openCount could never return to 0 after a removal.
TEST_F(ChannelTest, CloseCountsDownWhateverStateTheAdapterReachedSince) {
  kernel::FileObject* file = nullptr;
  ASSERT_EQ(Open("\\DISP00", &file), STATUS_SUCCESS);
  adapter->requestsAdmitted = 0;
  SetPnpState(*adapter, PnpState::SurpriseRemoved);
  EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
  EXPECT_EQ(adapter->openCount.load(), 0);
}

// Head 1 is marked present before EnableHeadInterfaces, and head 1 is then associated under number
// 7. Links are then sought for head 0 and head 1 under the head interface class, and for head 1
// under the association class of 7.
TEST_F(ChannelTest, EveryInterfaceOfAHeadOpensAsThatHeadsDisplayChannel) {
  adapter->heads[1].present = 1;
  ASSERT_EQ(EnableHeadInterfaces(*adapter), STATUS_SUCCESS);
  uint32_t result = 0;
  ASSERT_EQ(Associate(adapter->heads[1].association, 7, 0, &result, true), STATUS_SUCCESS);

  kernel::Guid association = kAssociationInterfaceBase;
  // The association's interface class is the base GUID with data1 raised by the association
  // number, 7 here.
  association.data1 += 7;
  struct Case {
    kernel::Guid interfaceClass;
    uint16_t head;
  };
  for (const Case& c : {Case{kHeadInterfaceClass, 0}, Case{kHeadInterfaceClass, 1}, Case{association, 1}}) {
    SCOPED_TRACE(kernel::GuidToString(c.interfaceClass) + " head " + std::to_string(c.head));
    std::string link;
    for (const std::string& candidate : kernel::GetDeviceInterfaces(c.interfaceClass)) {
      // A link is chosen by its "\DISP00" or "\DISP01" ending, the file name that the create
      // handler parses, so opening the link must give that head's display tag.
      if (candidate.ends_with(c.head == 0 ? "\\DISP00" : "\\DISP01")) link = candidate;
    }
    ASSERT_FALSE(link.empty());
    kernel::FileObject* file = nullptr;
    ASSERT_EQ(kernel::io::OpenChannel(link, kernel::UserMode, &file), STATUS_SUCCESS);
    EXPECT_EQ(ChannelTag(file), kDisplayChannelTag | c.head);
    EXPECT_EQ(HeadForTag(*adapter, ChannelTag(file)), &adapter->heads[c.head]);
    EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace driver
