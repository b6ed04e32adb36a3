// The user utility against a fake adapter driver: heads found and lost through interface notices,
// channels opened by link for either requestor, request buffers of the chosen sizes reaching the
// driver, the adapter's answers decoded, and device event records picked out per adapter.
#include "display/user_utility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/control_codes.h"
#include "kernel/interface.h"
#include "kernel/io.h"
#include "tests/display/fake_head_driver.h"
#include "tests/support/kernel_test.h"

namespace display {
namespace {

using test::CannedAnswer;
using test::FakeDriver;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Bound for waits that are expected to succeed; the tests that expect a time-out use waits of a
// few milliseconds instead.
constexpr kernel::Timeout kPatience = kernel::Duration::Seconds(20);

// Byte i is seed + 7*i modulo 256, so seed 3 gives 3, 10, 17. Since 7 is odd, the bytes repeat
// only every 256 places, and a copy shifted by fewer places does not compare equal.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

// ---- Heads ------------------------------------------------------------------------------------

TEST(UserUtilityHeadsTest, HeadsArriveWithTheirInterfaceAndLeaveWhenItIsDisabled) {
  FakeDriver driver;
  UserUtility utility;
  // Started before any adapter exists, so every head it learns of must come from an arrival
  // notice.
  ASSERT_EQ(utility.Start(), STATUS_SUCCESS);

  kernel::DeviceObject* first = driver.AddAdapter("DISP00");
  // Flushing first makes the empty list mean the notice was delivered and ignored, not still
  // queued.
  kernel::FlushPlugPlayNotifications();
  EXPECT_THAT(utility.Heads(), IsEmpty()) << "a registered interface is not a head until it is enabled";

  // The fake enables the head interface only after the START request succeeds in the driver below
  // it.
  ASSERT_EQ(kernel::pnp::SendPnp(first, kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(utility.WaitForHeadCount(1, kPatience), STATUS_SUCCESS);
  kernel::DeviceObject* second = driver.StartAdapter("DISP01");
  ASSERT_EQ(utility.WaitForHeadCount(2, kPatience), STATUS_SUCCESS);
  const std::string firstLink = FakeDriver::Link(first);
  const std::string secondLink = FakeDriver::Link(second);
  EXPECT_THAT(utility.Heads(), ElementsAre(firstLink, secondLink)) << "in the order they arrived";
  // The reference strings DISP00 and DISP01 end the two links, which gives head numbers 0 and 1.
  EXPECT_EQ(HeadNumberOfLink(firstLink), 0u);
  EXPECT_EQ(HeadNumberOfLink(secondLink), 1u);

  // A utility that starts later learns of the heads that are there already.
  UserUtility late;
  ASSERT_EQ(late.Start(), STATUS_SUCCESS);
  ASSERT_EQ(late.WaitForHeadCount(2, kPatience), STATUS_SUCCESS);

  // Surprise removal makes the fake disable the interface while the PDO and its device remain. The
  // fixture's destructor still removes them later, because the device stays attached.
  ASSERT_EQ(kernel::pnp::SendPnp(first, kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  ASSERT_EQ(utility.WaitForHeadCount(1, kPatience), STATUS_SUCCESS);
  EXPECT_THAT(utility.Heads(), ElementsAre(secondLink));
  ASSERT_EQ(late.WaitForHeadCount(1, kPatience), STATUS_SUCCESS);
  EXPECT_THAT(late.Heads(), ElementsAre(secondLink));

  // Stopped, the utility forgets its heads and hears of no more.
  utility.Stop();
  EXPECT_THAT(utility.Heads(), IsEmpty());
  // This new adapter reuses DISP00. Only the utility still running counts it, reaching two heads
  // together with the second adapter.
  driver.StartAdapter("DISP00");
  ASSERT_EQ(late.WaitForHeadCount(2, kPatience), STATUS_SUCCESS);
  EXPECT_THAT(utility.Heads(), IsEmpty());
}

TEST(UserUtilityHeadsTest, WaitsEndByTimeOutOrByStopAndAStoppedUtilityRefusesWork) {
  FakeDriver driver;
  UserUtility utility;
  // Even a count of 0 gives CANCELLED here, so the status follows the stopped state, not the
  // count.
  EXPECT_EQ(utility.WaitForHeadCount(0, kernel::Duration::Milliseconds(1)), STATUS_CANCELLED)
      << "a utility never started has nothing to wait for";
  ASSERT_EQ(utility.Start(), STATUS_SUCCESS);
  // A second Start on a running utility is refused rather than restarting it.
  EXPECT_EQ(utility.Start(), STATUS_INVALID_DEVICE_STATE);
  // No adapter exists yet, so neither a head nor a device event can arrive within the wait.
  EXPECT_EQ(utility.WaitForHeadCount(1, kernel::Duration::Milliseconds(30)), STATUS_TIMEOUT);
  EXPECT_EQ(utility.WaitForDeviceEvents(1, kernel::Duration::Milliseconds(30)), STATUS_TIMEOUT);

  // A wait blocked in another thread is released by Stop.
  NTSTATUS waited = STATUS_PENDING;
  kernel::ThreadRef waiter = kernel::test::StartThread(
      [&] { waited = utility.WaitForHeadCount(5, kernel::Duration::Seconds(60)); });
  // Stop must come after the wait is blocked. Otherwise Stop could run first, and the CANCELLED
  // check would pass without any blocked wait being released.
  ASSERT_TRUE(kernel::test::Eventually([] { return kernel::verifier::TimedWaitsInProgress() > 0; }));
  utility.Stop();
  kernel::test::WaitForThread(waiter);
  EXPECT_EQ(waited, STATUS_CANCELLED);

  kernel::DeviceObject* pdo = driver.StartAdapter("DISP00");
  Channel channel;
  // OpenDevice opens the adapter's device through its PDO rather than through an interface link.
  ASSERT_EQ(UserUtility::OpenDevice(pdo, kernel::UserMode, &channel), STATUS_SUCCESS);
  // A stopped utility refuses to listen even on a channel that is open.
  EXPECT_EQ(utility.ListenForDeviceEvents(channel), STATUS_INVALID_DEVICE_STATE);
  // Started again, it finds the head that came while it was stopped.
  ASSERT_EQ(utility.Start(), STATUS_SUCCESS);
  EXPECT_EQ(utility.WaitForHeadCount(1, kPatience), STATUS_SUCCESS);
}

// ---- Channels ---------------------------------------------------------------------------------

TEST(UserUtilityChannelTest, ChannelsOpenByLinkWithTheirSuffixAndCarryTheRequestorToTheDriver) {
  FakeDriver driver;
  kernel::DeviceObject* pdo = driver.StartAdapter("DISP01");
  // Bytes 01 05, read as a little-endian word, give the 0x0501 that each case checks.
  FakeDriver::Answer(pdo, IOCTL_UD_GET_VERSION, {STATUS_SUCCESS, {1, 5, 0, 0, 0, 0, 0, 0}});
  const std::string link = FakeDriver::Link(pdo);

  struct Case {
    bool byLink;
    const char* name;  // the suffix after the link, or the file name on the device
    kernel::ProcessorMode mode;
    const char* fileName;
  };
  // Opening by link makes the driver see the reference string "\DISP01" plus any suffix. Opening
  // the device directly makes it see only the suffix.
  const Case cases[] = {
      {true, "", kernel::UserMode, "\\DISP01"},
      {true, "", kernel::KernelMode, "\\DISP01"},
      {true, "\\PIPE03", kernel::UserMode, "\\DISP01\\PIPE03"},
      {false, "", kernel::KernelMode, ""},
      {false, "", kernel::UserMode, ""},
      {false, "\\PIPE03", kernel::UserMode, "\\PIPE03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    Channel channel;
    const NTSTATUS opened = c.byLink ? UserUtility::OpenHead(link, c.name, c.mode, &channel)
                                     : UserUtility::OpenDevice(pdo, c.mode, &channel, c.name);
    ASSERT_EQ(opened, STATUS_SUCCESS);
    ASSERT_TRUE(channel.IsOpen());
    // Opens and requests are read from the back, so each case checks the entries its own open and
    // request added.
    EXPECT_EQ(FakeDriver::Opens(pdo).back().fileName, c.fileName);
    EXPECT_EQ(FakeDriver::Opens(pdo).back().mode, c.mode);
    EXPECT_EQ(channel.QueryInterfaceVersion().value, 0x0501);
    const test::SeenRequest seen = FakeDriver::Requests(pdo).back();
    EXPECT_EQ(seen.mode, c.mode) << "every request on the channel carries the opener's mode";
    EXPECT_EQ(seen.fileName, c.fileName);
    EXPECT_EQ(channel.Close(), STATUS_SUCCESS);
    EXPECT_FALSE(channel.IsOpen());
    // A second Close, and any request on a closed channel, both give STATUS_INVALID_HANDLE.
    EXPECT_EQ(channel.Close(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(channel.Control(IOCTL_UD_GET_VERSION, {}, 8).status, STATUS_INVALID_HANDLE);
    // Each case must leave no open file, so the next case starts clean and the fixture's removal
    // at scope end finds none.
    EXPECT_EQ(kernel::io::OpenFilesOn(pdo), 0u);
  }
}

TEST(UserUtilityChannelTest, FailedOpensLeaveNoChannelAndAMovedChannelIsClosedOnce) {
  FakeDriver driver;
  kernel::DeviceObject* pdo = driver.StartAdapter("DISP00");
  const std::string link = FakeDriver::Link(pdo);

  Channel channel;
  // The extra character makes the name match no registered link, so the open fails with
  // name-not-found and the channel stays closed.
  EXPECT_EQ(UserUtility::OpenHead(link + "X", "", kernel::UserMode, &channel), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(channel.IsOpen());
  {
    // FakeCreate reads createStatus under this mutex, so the test writes it under the same lock.
    std::lock_guard<std::mutex> guard(FakeDriver::State(pdo).mutex);
    FakeDriver::State(pdo).createStatus = STATUS_INVALID_PARAMETER;
  }
  // The driver's own failure status comes back unchanged, and no file is left open.
  EXPECT_EQ(UserUtility::OpenHead(link, "\\BAD", kernel::UserMode, &channel), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(kernel::io::OpenFilesOn(pdo), 0u);
  {
    std::lock_guard<std::mutex> guard(FakeDriver::State(pdo).mutex);
    FakeDriver::State(pdo).createStatus = STATUS_SUCCESS;
  }

  ASSERT_EQ(UserUtility::OpenHead(link, "", kernel::UserMode, &channel), STATUS_SUCCESS);
  // Opening into a channel that is open closes the old file first.
  ASSERT_EQ(UserUtility::OpenHead(link, "", kernel::UserMode, &channel), STATUS_SUCCESS);
  // Still one file: the second open replaced the first rather than adding to it.
  EXPECT_EQ(kernel::io::OpenFilesOn(pdo), 1u);
  Channel moved = std::move(channel);
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  Channel assigned;
  ASSERT_EQ(UserUtility::OpenDevice(pdo, kernel::UserMode, &assigned), STATUS_SUCCESS);
  assigned = std::move(moved);  // closes the plain channel, takes over the head channel
  // One file remains after the assignment: the plain channel's file is gone and the head channel's
  // file is kept.
  EXPECT_EQ(kernel::io::OpenFilesOn(pdo), 1u);
  EXPECT_EQ(assigned.Close(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::io::OpenFilesOn(pdo), 0u);
}

// ---- Requests ---------------------------------------------------------------------------------

// One started fake adapter and a display channel opened on its head by a user-mode requestor.
class UserUtilityRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    pdo = driver.StartAdapter("DISP00");
    ASSERT_EQ(UserUtility::OpenHead(FakeDriver::Link(pdo), "", kernel::UserMode, &channel), STATUS_SUCCESS);
  }

  // Members are destroyed in reverse order, so channel, declared after driver, is closed before
  // the FakeDriver destructor removes the adapter.
  FakeDriver driver;
  kernel::DeviceObject* pdo = nullptr;
  Channel channel;  // closed before the driver removes the adapter
};

TEST_F(UserUtilityRequestTest, ChosenBufferSizesReachTheDriverAndTheReplyKeepsTheWholeOutput) {

  struct Case {
    uint32_t inputLength;
    uint32_t outputLength;
    CannedAnswer answer;
    uint32_t bytesReturned;
    uint32_t copied;  // bytes that reach the caller's output
  };
  // The fake copies min(answer size, output length) bytes into the system buffer and reports that
  // count whatever the status. So {24, 1, AB CD} copies one byte and returns 1. With {4, 16} and
  // STATUS_INVALID_PARAMETER the count 4 still comes back, but no byte reaches the caller; the
  // STATUS_BUFFER_OVERFLOW warning does copy its 8 bytes.
  const Case cases[] = {
      {0, 0, {STATUS_SUCCESS, {}}, 0, 0},
      {23, 0, {STATUS_SUCCESS, {0x11}}, 0, 0},                               // no room: nothing comes back
      {24, 1, {STATUS_SUCCESS, {0xAB, 0xCD}}, 1, 1},                         // cut to the chosen output
      {5, 300, {STATUS_SUCCESS, {1, 2, 3, 4}}, 4, 4},                        // the rest stays as it was
      {4, 16, {STATUS_INVALID_PARAMETER, {9, 9, 9, 9}}, 4, 0},               // an error copies nothing back
      {8, 8, {STATUS_BUFFER_OVERFLOW, {6, 6, 6, 6, 6, 6, 6, 6}}, 8, 8},      // a warning does
      {72, 72, {STATUS_TIMEOUT, std::vector<uint8_t>(72, 0x5A)}, 72, 72},    // a success code that is not 0
  };
  // The fake matches answers by exact code and records every code it receives.
  constexpr uint32_t kCode = 0x222FF0;  // any code: the fake answers what it is told
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputLength << " in, " << c.outputLength << " out");
    FakeDriver::Answer(pdo, kCode, c.answer);
    // Seeding by the length gives each case different input bytes, so a buffer left over from an
    // earlier case would not match.
    const std::vector<uint8_t> input = Pattern(c.inputLength, static_cast<uint8_t>(c.inputLength));
    const ControlReply reply = channel.Control(kCode, input, c.outputLength);
    const test::SeenRequest seen = FakeDriver::Requests(pdo).back();
    EXPECT_EQ(seen.code, kCode);
    EXPECT_EQ(seen.inputLength, c.inputLength);
    EXPECT_EQ(seen.outputLength, c.outputLength);
    EXPECT_EQ(seen.input, input);
    EXPECT_EQ(reply.status, c.answer.status);
    EXPECT_EQ(reply.bytesReturned, c.bytesReturned);
    // The reply's output always has the requested length. Bytes the driver did not return are
    // expected to be zero, which is how expected is built.
    ASSERT_EQ(reply.output.size(), c.outputLength);
    std::vector<uint8_t> expected(c.outputLength, 0);
    std::copy_n(c.answer.bytes.begin(), c.copied, expected.begin());
    EXPECT_EQ(reply.output, expected);
    // Returned() holds only the bytes that reached the caller, so for the refused case it is empty
    // even though bytesReturned is 4.
    EXPECT_THAT(reply.Returned(), ElementsAreArray(expected.data(), c.copied));
  }

  // A direct-I/O code: the output buffer's contents go to the driver as the direct buffer.
  const std::vector<uint8_t> header = Pattern(48, 3);
  const std::vector<uint8_t> pixels = Pattern(4096, 99);
  FakeDriver::Answer(pdo, IOCTL_UD_SURFACE_PRESENT, {STATUS_SUCCESS, {}});
  // The fake captures the MDL's bytes only for in-direct codes and copies nothing back for them.
  // This check therefore also relies on IOCTL_UD_SURFACE_PRESENT carrying that method.
  const ControlReply reply = channel.Control(IOCTL_UD_SURFACE_PRESENT, header, pixels);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  const test::SeenRequest seen = FakeDriver::Requests(pdo).back();
  EXPECT_EQ(seen.input, header);
  EXPECT_EQ(seen.direct, pixels);
}

TEST_F(UserUtilityRequestTest, TypedCallsSendTheirCodeWithTheirRecordsSizeAndContents) {

  // The frame count request is a 72-byte buffer whose first byte is 1, and the call also asks for
  // 72 bytes of output.
  std::vector<uint8_t> frameCountRequest(72, 0);
  frameCountRequest[0] = 1;
  struct Case {
    const char* name;
    std::function<void()> call;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outputLength;
  };
  // No answers are set, so the fake refuses every code; only what reached it is checked. The
  // associate input puts the display id at 0 and, at 8, a word that is 1 when not waiting and 0
  // when waiting. -1 goes out as FF FF FF FF.
  const Case cases[] = {
      {"instance", [&] { channel.QueryInstanceNumber(); }, IOCTL_UD_GET_INSTANCE_NUMBER, {}, 4},
      {"version", [&] { channel.QueryInterfaceVersion(); }, IOCTL_UD_GET_VERSION, {}, 8},
      {"surface version", [&] { channel.QuerySurfaceVersion(); }, IOCTL_UD_SURFACE_GET_VERSION, {}, 4},
      {"association", [&] { channel.QueryAssociation(); }, IOCTL_UD_GET_ASSOCIATION, {}, 16},
      {"last error", [&] { channel.QueryLastError(); }, IOCTL_UD_GET_LAST_ERROR, {}, 4},
      {"present", [&] { channel.QueryPresent(); }, IOCTL_UD_QUERY_PRESENT, {}, 4},
      {"monitor name", [&] { channel.QueryMonitorName(); }, IOCTL_UD_GET_MONITOR_NAME, {}, 16},
      {"edid", [&] { channel.QueryEdid(); }, IOCTL_UD_GET_EDID_BLOCK, {}, 128},
      {"frame count", [&] { channel.QueryFrameCount(); }, IOCTL_UD_GET_FRAME_COUNT, frameCountRequest, 72},
      {"size limits", [&] { channel.QuerySizeLimits(); }, IOCTL_UD_GET_SIZE_LIMITS, {}, 32},
      {"mirror mode", [&] { channel.QueryMirrorMode(); }, IOCTL_UD_GET_MIRROR_MODE, {}, 4},
      {"rotation", [&] { channel.QueryRotation(); }, IOCTL_UD_GET_ROTATION, {}, 4},
      {"object kind", [&] { channel.QueryObjectKind(); }, IOCTL_UD_GET_OBJECT_KIND, {}, 4},
      {"counting on", [&] { channel.SetFrameCounting(true); }, IOCTL_UD_SET_FRAME_COUNTING, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"counting off", [&] { channel.SetFrameCounting(false); }, IOCTL_UD_SET_FRAME_COUNTING, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"associate 5 without waiting", [&] { channel.Associate(5, false); }, IOCTL_UD_ASSOCIATE_DISPLAY,
       {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 16},
      {"withdraw, waiting", [&] { channel.Associate(-1, true); }, IOCTL_UD_ASSOCIATE_DISPLAY,
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call's result is dropped; the last recorded request is the one it sent.
    c.call();
    const test::SeenRequest seen = FakeDriver::Requests(pdo).back();
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.input, c.input);
    EXPECT_EQ(seen.outputLength, c.outputLength);
  }
}

// Each word is written little-endian, so 0x44332211 becomes 11 22 33 44.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  return bytes;
}

TEST_F(UserUtilityRequestTest, AnswersAreDecodedFieldByFieldAndShortOrFailedAnswersGiveNoValue) {

  // The rest of the 72 bytes is 0xEE, so a decoder that reads outside offsets 8 to 15 shows up in
  // the result.
  std::vector<uint8_t> frameCount(72, 0xEE);
  const std::vector<uint8_t> count = Words({0x44332211, 0x00000007});
  std::copy(count.begin(), count.end(), frameCount.begin() + 8);
  // The bytes after the first zero are junk that must not reach the decoded name.
  std::vector<uint8_t> name = {'P', 'L', '2', '7', '9', '2', 'Q', 0, 'J', 'U', 'N', 'K', 0, 0, 0, 0};
  const std::vector<uint8_t> edid = Pattern(128, 0x40);
  FakeDriver::Answer(pdo, IOCTL_UD_GET_INSTANCE_NUMBER, {STATUS_SUCCESS, Words({127})});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_VERSION, {STATUS_SUCCESS, {0x01, 0x05, 0, 0, 0, 0, 0, 0}});
  // Two 16-bit little-endian halves: major 1, then minor 2.
  FakeDriver::Answer(pdo, IOCTL_UD_SURFACE_GET_VERSION, {STATUS_SUCCESS, {0x01, 0x00, 0x02, 0x00}});
  // The second word, 0xFFFFFFFB, is read as signed, giving display id -5.
  FakeDriver::Answer(pdo, IOCTL_UD_GET_ASSOCIATION, {STATUS_SUCCESS, Words({0, 0xFFFFFFFB, 3, 1})});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_LAST_ERROR, {STATUS_SUCCESS, Words({0x10120003})});
  FakeDriver::Answer(pdo, IOCTL_UD_QUERY_PRESENT, {STATUS_SUCCESS, Words({0})});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MONITOR_NAME, {STATUS_SUCCESS, name});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_EDID_BLOCK, {STATUS_SUCCESS, edid});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_FRAME_COUNT, {STATUS_SUCCESS, frameCount});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_SIZE_LIMITS, {STATUS_SUCCESS, Words({1, 2048, 1152, 0, 0, 0, 0, 0})});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MIRROR_MODE, {STATUS_SUCCESS, Words({3})});
  // Only two bytes for a 4-byte record: the status is success, but the answer is cut.
  FakeDriver::Answer(pdo, IOCTL_UD_GET_ROTATION, {STATUS_SUCCESS, {2, 0}});  // short: half a word
  // The refusal still carries four bytes, so the reply reports a count of 4.
  FakeDriver::Answer(pdo, IOCTL_UD_GET_OBJECT_KIND, {STATUS_INVALID_PARAMETER, Words({1})});

  // Summarize collects the answers checked below, each with its status, byte count and decoded
  // value.
  const HeadSummary summary = Summarize(channel);
  EXPECT_EQ(summary.instanceNumber.value, 127u);
  EXPECT_EQ(summary.interfaceVersion.value, 0x0501);
  ASSERT_TRUE(summary.surfaceVersion.value);
  EXPECT_EQ(summary.surfaceVersion.value->major, 1);
  EXPECT_EQ(summary.surfaceVersion.value->minor, 2);
  ASSERT_TRUE(summary.association.value);
  EXPECT_EQ(summary.association.value->leading, 0u);
  EXPECT_EQ(summary.association.value->displayId, -5);
  EXPECT_EQ(summary.association.value->state, 3u);
  EXPECT_EQ(summary.association.value->trailing, 1u);
  EXPECT_EQ(summary.lastError.value, 0x10120003u);
  EXPECT_EQ(summary.present.value, false);
  EXPECT_EQ(summary.monitorName.value, "PL2792Q") << "the name ends at its first zero byte";
  ASSERT_TRUE(summary.edid.value);
  EXPECT_THAT(*summary.edid.value, ElementsAreArray(edid));
  EXPECT_EQ(summary.frameCount.value, 0x0000000744332211u) << "high half at 12, low half at 8";
  ASSERT_TRUE(summary.sizeLimits.value);
  EXPECT_EQ(summary.sizeLimits.value->first, 1u);
  EXPECT_EQ(summary.sizeLimits.value->maxWidth, 2048u);
  EXPECT_EQ(summary.sizeLimits.value->maxHeight, 1152u);
  EXPECT_EQ(summary.mirrorMode.value, 3u);

  EXPECT_EQ(summary.rotation.status, STATUS_SUCCESS);
  EXPECT_EQ(summary.rotation.bytesReturned, 2u);
  EXPECT_FALSE(summary.rotation.value) << "a success with half the record is no answer";
  EXPECT_EQ(summary.objectKind.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(summary.objectKind.bytesReturned, 4u);
  EXPECT_FALSE(summary.objectKind.value) << "a refusal is no answer, whatever count came with it";

  // A warning brings the bytes back, but they are not a whole answer either.
  FakeDriver::Answer(pdo, IOCTL_UD_GET_INSTANCE_NUMBER, {STATUS_BUFFER_OVERFLOW, Words({9})});
  // Under the warning the fake copies the 4 bytes and reports 4, yet no value is decoded.
  const Answer<uint32_t> partial = channel.QueryInstanceNumber();
  EXPECT_EQ(partial.bytesReturned, 4u);
  EXPECT_FALSE(partial.value);

  // A name that fills all 16 bytes has no terminator and is taken whole.
  name = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MONITOR_NAME, {STATUS_SUCCESS, name});
  EXPECT_EQ(channel.QueryMonitorName().value, "ABCDEFGHIJKLMNOP");
  // The association result is the word at 12; a success code that is not 0 still carries it.
  FakeDriver::Answer(pdo, IOCTL_UD_ASSOCIATE_DISPLAY, {STATUS_TIMEOUT, Words({5, 0, 1, 2})});
  // The answer words {5, 0, 1, 2} put 2 at offset 12, and that is the value returned.
  const Answer<uint32_t> associated = channel.Associate(5, true);
  EXPECT_EQ(associated.status, STATUS_TIMEOUT);
  EXPECT_EQ(associated.value, 2u);
}

// ---- Device events ----------------------------------------------------------------------------

// A custom device-change record written out by hand: version, size, the event GUID in its wire
// order, file object, name offset, event code.
std::vector<uint8_t> EventRecord(uint32_t code, uint8_t firstGuidByte = 0x71, int32_t nameOffset = -1,
                                 uint16_t size = 32) {
  // Version 1, then the size as a 16-bit little-endian word, then the GUID from offset 4; only the
  // GUID's first byte can be varied.
  std::vector<uint8_t> record = {0x01, 0x00, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                 firstGuidByte, 0x2E, 0x3C, 0x5A, 0x0D, 0x9B, 0x61, 0x4F,
                                 0x8E, 0x2A, 0x6C, 0x1D, 0x7B, 0x40, 0xE9, 0x13};
  // File object 0 at 20, the name offset at 24 and the code at 28, so a default record is exactly
  // 32 bytes long.
  const std::vector<uint8_t> tail = Words({0, static_cast<uint32_t>(nameOffset), code});
  record.insert(record.end(), tail.begin(), tail.end());
  // A larger size pads with zeros up to that length, so 36 adds four bytes. A size under 32 leaves
  // the 32 bytes as they are.
  record.resize(std::max<size_t>(record.size(), size), 0);
  return record;
}

TEST(UserUtilityEventTest, DeviceEventRecordsGiveEachAdapterItsLastCodeAndOthersAreIgnored) {
  FakeDriver driver;
  kernel::DeviceObject* a = driver.StartAdapter("DISP00");
  // Both adapters register DISP00, so events must be told apart by device, not by head number.
  kernel::DeviceObject* b = driver.StartAdapter("DISP00");
  UserUtility utility;
  ASSERT_EQ(utility.Start(), STATUS_SUCCESS);
  Channel channelA, channelB;
  // One channel is opened by link and one by device, so both ways of opening must be matched to
  // the adapter an event was reported against.
  ASSERT_EQ(UserUtility::OpenHead(FakeDriver::Link(a), "", kernel::UserMode, &channelA), STATUS_SUCCESS);
  ASSERT_EQ(UserUtility::OpenDevice(b, kernel::UserMode, &channelB), STATUS_SUCCESS);
  ASSERT_EQ(utility.ListenForDeviceEvents(channelA), STATUS_SUCCESS);
  ASSERT_EQ(utility.ListenForDeviceEvents(channelA), STATUS_SUCCESS);  // once per device
  ASSERT_EQ(utility.ListenForDeviceEvents(channelB), STATUS_SUCCESS);
  EXPECT_EQ(utility.LastDeviceEvent(channelA), std::nullopt);

  auto report = [](kernel::DeviceObject* pdo, const std::vector<uint8_t>& record) {
    // The asynchronous report only queues the record, hence STATUS_PENDING; the waits and flushes
    // below let delivery finish before each check.
    EXPECT_EQ(kernel::ReportTargetDeviceChangeAsynchronous(pdo, record, nullptr, nullptr), STATUS_PENDING);
  };
  report(a, EventRecord(0x10120003));
  ASSERT_EQ(utility.WaitForDeviceEvents(1, kPatience), STATUS_SUCCESS);
  EXPECT_EQ(utility.LastDeviceEvent(channelA), 0x10120003u);
  EXPECT_EQ(utility.LastDeviceEvent(channelB), std::nullopt) << "the record was reported against the other adapter";

  // Records that are not the adapter's device event leave everything as it was.
  report(b, EventRecord(1, 0x72));        // another event GUID
  report(b, EventRecord(2, 0x71, 32));    // carries text
  report(b, EventRecord(3, 0x71, -1, 36));  // another size
  // Flushing delivers the three records before the count is checked, so a count still at 1 means
  // they were dropped, not pending.
  kernel::FlushPlugPlayNotifications();
  EXPECT_EQ(utility.DeviceEventsSeen(), 1u);
  EXPECT_EQ(utility.LastDeviceEvent(channelB), std::nullopt);

  report(b, EventRecord(0x20));
  report(a, EventRecord(0x7));
  // Three records accepted in all: the first one and these two.
  ASSERT_EQ(utility.WaitForDeviceEvents(3, kPatience), STATUS_SUCCESS);
  EXPECT_EQ(utility.LastDeviceEvent(channelA), 0x7u);
  EXPECT_EQ(utility.LastDeviceEvent(channelB), 0x20u);

  utility.Stop();
  // After Stop, even channelA's earlier code 0x7 is gone; the new record is not merely ignored.
  report(a, EventRecord(0x8));
  kernel::FlushPlugPlayNotifications();
  EXPECT_EQ(utility.LastDeviceEvent(channelA), std::nullopt) << "stopped, the utility listens to nothing";
}

}  // namespace
}  // namespace display
