// The user utility against the real driver on a virtual adapter: it finds both heads by their
// interfaces, and what it reads through its own record layouts is what the adapter holds. Where
// the two sides placed a field differently, a value here comes out wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/profile.h"
#include "display/user_utility.h"
#include "kernel/irp.h"
#include "tests/driver/core/driver_fixture.h"

namespace display {
namespace {

constexpr kernel::Timeout kPatience = kernel::Duration::Seconds(60);

// The driver's own chain: loaded by its entry routine, the adapter added over a virtual adapter;
// removed and unloaded at teardown.
class UtilityOnDriverTest : public driver::test::DriverChainTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartChain({.profile = profile_, .start = false}));
  }

  const device::AdapterProfile profile_ = device::profiles::DualOutputUsb3();
};

TEST_F(UtilityOnDriverTest, TheUtilityFindsBothHeadsAndReadsWhatTheAdapterHolds) {
  UserUtility utility;
  ASSERT_EQ(utility.Start(), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(utility.WaitForHeadCount(2, kPatience), STATUS_SUCCESS);
  std::vector<std::string> heads = utility.Heads();
  std::sort(heads.begin(), heads.end(),
            [](const std::string& a, const std::string& b) { return HeadNumberOfLink(a) < HeadNumberOfLink(b); });

  for (uint32_t head = 0; head < 2; ++head) {
    SCOPED_TRACE(heads[head]);
    ASSERT_EQ(HeadNumberOfLink(heads[head]), head);
    Channel channel;
    ASSERT_EQ(UserUtility::OpenHead(heads[head], "", kernel::UserMode, &channel), STATUS_SUCCESS);
    ASSERT_EQ(channel.SetFrameCounting(true), STATUS_SUCCESS);
    const HeadSummary summary = Summarize(channel);
    EXPECT_EQ(summary.instanceNumber.value, 0u) << "the first adapter takes the first slot";
    EXPECT_EQ(summary.interfaceVersion.value, 0x0501);
    ASSERT_TRUE(summary.surfaceVersion.value);
    EXPECT_EQ(summary.surfaceVersion.value->major, 1);
    EXPECT_EQ(summary.surfaceVersion.value->minor, 0);
    ASSERT_TRUE(summary.association.value) << StatusName(summary.association.status);
    EXPECT_EQ(summary.association.value->leading, 0u);
    EXPECT_EQ(summary.association.value->displayId, -1) << "no display associated yet";
    EXPECT_EQ(summary.association.value->state, 0u);
    EXPECT_EQ(summary.association.value->trailing, 1u);
    EXPECT_EQ(summary.lastError.value, 0u);
    EXPECT_EQ(summary.present.value, true);
    EXPECT_TRUE(summary.monitorName.value);
    ASSERT_TRUE(summary.edid.value);
    const std::vector<uint8_t>& edid = profile_.outputs[head].monitor->edid;
    EXPECT_TRUE(std::equal(summary.edid.value->begin(), summary.edid.value->begin() + 18, edid.begin()))
        << "header, maker and product as the monitor gave them";
    EXPECT_EQ(summary.frameCount.value, 0u);
    ASSERT_TRUE(summary.sizeLimits.value);
    EXPECT_EQ(summary.sizeLimits.value->first, 1u);
    EXPECT_EQ(summary.sizeLimits.value->maxWidth, 2048u);
    EXPECT_EQ(summary.sizeLimits.value->maxHeight, 1152u);
    EXPECT_EQ(summary.rotation.value, 0u);
    EXPECT_EQ(summary.objectKind.value, 0u);
    EXPECT_TRUE(summary.mirrorMode.value);

    // Associating a display publishes its interface and the association reads back as set.
    const Answer<uint32_t> associated = channel.Associate(static_cast<int32_t>(5 + head), false);
    EXPECT_EQ(associated.status, STATUS_SUCCESS);
    EXPECT_EQ(associated.value, 3u) << "published";
    const Answer<AssociationState> state = channel.QueryAssociation();
    ASSERT_TRUE(state.value);
    EXPECT_EQ(state.value->displayId, static_cast<int32_t>(5 + head));
    EXPECT_EQ(state.value->state, 3u);
    EXPECT_EQ(channel.Associate(-1, false).value, 0u) << "withdrawn";
  }

  // Removal takes the heads away; the utility hears of it.
  ASSERT_EQ(Pnp(kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_EQ(utility.WaitForHeadCount(0, kPatience), STATUS_SUCCESS);
}

}  // namespace
}  // namespace display
