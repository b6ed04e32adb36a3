// The user utility's mode list query against the fake adapter driver: the count first, then the
// list with room for that count, each record decoded field by field; a list that outgrew the room
// is asked for again with the adapter's count, and refusals and cut answers give no list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/control_codes.h"
#include "display/user_utility.h"
#include "tests/display/fake_head_driver.h"

namespace display {
namespace {

using test::CannedAnswer;
using test::FakeDriver;
using test::SeenRequest;

std::vector<uint8_t> Word(uint32_t value) {
  const auto bytes = EncodeWord(value);
  return {bytes.begin(), bytes.end()};
}

// A record as the adapter writes it, with every byte the layout leaves unused set, so that a
// decoder reading one of them shows.
std::vector<uint8_t> Record(uint32_t timingIndex, uint16_t width, uint16_t height, uint16_t bpp, uint16_t refresh,
                            uint32_t supported, uint8_t enabled) {
  std::vector<uint8_t> r(kModeRecordBytes, 0xA5);
  StoreLe32(&r[0], timingIndex);
  StoreLe16(&r[4], width);
  StoreLe16(&r[6], height);
  StoreLe16(&r[8], bpp);
  StoreLe16(&r[10], refresh);
  StoreLe32(&r[12], supported);
  r[24] = enabled;
  return r;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

class ModeListQueryTest : public testing::Test {
 protected:
  void SetUp() override {
    pdo = driver.StartAdapter("DISP00");
    ASSERT_EQ(UserUtility::OpenHead(FakeDriver::Link(pdo), "", kernel::UserMode, &channel), STATUS_SUCCESS);
  }
  // The list requests sent, as (count asked for, output length).
  std::vector<std::pair<uint32_t, uint32_t>> ListRequests() const {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const SeenRequest& r : FakeDriver::Requests(pdo)) {
      if (r.code == IOCTL_UD_GET_MODE_LIST) seen.emplace_back(LoadLe32(r.input.data()), r.outputLength);
    }
    return seen;
  }

  FakeDriver driver;
  kernel::DeviceObject* pdo = nullptr;
  Channel channel;
};

TEST_F(ModeListQueryTest, AsksWithRoomForTheCountAndDecodesEachRecordFieldByField) {
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_COUNT, {STATUS_SUCCESS, Word(3)});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_LIST,
                     {STATUS_SUCCESS, Join({Record(0, 640, 480, 32, 60, 1, 1), Record(7, 1920, 1080, 32, 60, 0x100, 0),
                                            Record(kModeFromEdid, 0x0F00, 0x0870, 16, 0x1E, 0, 2)})});
  const Answer<std::vector<ModeRecord>> answer = channel.QueryModeList();
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.bytesReturned, 3 * kModeRecordBytes);
  ASSERT_TRUE(answer.value.has_value());
  const std::vector<ModeRecord> expected = {
      {0, 640, 480, 32, 60, true, true},
      {7, 1920, 1080, 32, 60, true, false},  // any bit of the supported word counts
      {kModeFromEdid, 3840, 2160, 16, 30, false, true},
  };
  EXPECT_EQ(*answer.value, expected);
  const std::vector<SeenRequest> requests = FakeDriver::Requests(pdo);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, IOCTL_UD_GET_MODE_COUNT);
  EXPECT_EQ(requests[0].outputLength, 4u);
  EXPECT_EQ(ListRequests(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 3 * kModeRecordBytes}}));
}

TEST_F(ModeListQueryTest, AnEmptyListIsAskedForWithRoomForOneRecordAndComesBackEmpty) {
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_COUNT, {STATUS_SUCCESS, Word(0)});
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_LIST, {STATUS_SUCCESS, {}});
  const Answer<std::vector<ModeRecord>> answer = channel.QueryModeList();
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  ASSERT_TRUE(answer.value.has_value());
  EXPECT_TRUE(answer.value->empty());
  EXPECT_EQ(ListRequests(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, kModeRecordBytes}}));
}

TEST_F(ModeListQueryTest, AListThatOutgrewTheRoomIsAskedForAgainWithTheAdaptersCount) {
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_COUNT, {STATUS_SUCCESS, Word(2)});
  // This adapter keeps answering with its count of 5 whatever room it gets: asked again once with
  // room for 5, it gives no list, and the query ends there rather than asking forever.
  FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_LIST, {STATUS_SUCCESS, Word(5)});
  const Answer<std::vector<ModeRecord>> answer = channel.QueryModeList();
  EXPECT_FALSE(answer.value.has_value());
  EXPECT_EQ(ListRequests(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2 * kModeRecordBytes}, {5, 5 * kModeRecordBytes}}));
}

TEST_F(ModeListQueryTest, RefusalsAndAnswersCutInsideARecordGiveNoList) {
  struct Case {
    const char* name;
    CannedAnswer count;
    CannedAnswer list;
    NTSTATUS status;
    size_t listRequests;
  };
  const Case cases[] = {
      {"count refused", {STATUS_UNSUCCESSFUL, {}}, {STATUS_SUCCESS, {}}, STATUS_UNSUCCESSFUL, 0},
      {"count cut short", {STATUS_SUCCESS, {1, 0}}, {STATUS_SUCCESS, {}}, STATUS_SUCCESS, 0},
      {"list refused", {STATUS_SUCCESS, Word(1)}, {STATUS_INVALID_PARAMETER, Record(0, 640, 480, 32, 60, 1, 1)},
       STATUS_INVALID_PARAMETER, 1},
      {"list cut inside its second record", {STATUS_SUCCESS, Word(2)},
       {STATUS_SUCCESS, Join({Record(0, 640, 480, 32, 60, 1, 1), std::vector<uint8_t>(8, 0)})}, STATUS_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ListRequests().size();
    FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_COUNT, c.count);
    FakeDriver::Answer(pdo, IOCTL_UD_GET_MODE_LIST, c.list);
    const Answer<std::vector<ModeRecord>> answer = channel.QueryModeList();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_FALSE(answer.value.has_value());
    EXPECT_EQ(ListRequests().size() - before, c.listRequests);
  }
}

}  // namespace
}  // namespace display
