// The head and surface device interfaces: registered once per adapter, enabled once per
// registration, withdrawn and freed at removal, and the EDID a head's interface brings along.
#include "driver/client/device_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/edid.h"
#include "device/profile.h"
#include "driver/client/association.h"
#include "driver/pipeline/head.h"
#include "kernel/machine.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/client/client_fixture.h"

namespace driver {
namespace {

// HeadReferenceString writes "DISP" followed by the index as two zero-padded digits, so 7 becomes
// "DISP07" and 42 stays "DISP42"; the test reads the result as a terminated C string.
TEST(HeadReferenceStringTest, NamesTheHeadInTwoDigits) {
  struct Case {
    uint16_t index;
    std::string text;
  };
  for (const Case& c : {Case{0, "DISP00"}, Case{1, "DISP01"}, Case{7, "DISP07"}, Case{42, "DISP42"}}) {
    // "DISP42" plus its terminator takes 7 bytes, so 8 leaves room for any two-digit index.
    char text[8];
    HeadReferenceString(c.index, text);
    EXPECT_EQ(std::string(text), c.text);
  }
}

class HeadInterfaceTest : public test::ClientTest {};

// Each head gets a link at creation whose text ends in its reference string, but the class lists
// nothing until EnableHeadInterfaces runs, and then only head 0, whose output is present.
TEST_F(HeadInterfaceTest, RegisteredAtCreationAndAnnouncedOnlyWhenAPresentHeadIsEnabled) {
  HeadContext& head0 = adapter->heads[0];
  HeadContext& head1 = adapter->heads[1];
  EXPECT_TRUE(head0.interfaceLink.view().ends_with("\\DISP00")) << head0.interfaceLink.view();
  EXPECT_TRUE(head1.interfaceLink.view().ends_with("\\DISP01")) << head1.interfaceLink.view();
  // Registration alone publishes nothing: no interface of the class is listed before an enable.
  EXPECT_TRUE(kernel::GetDeviceInterfaces(kHeadInterfaceClass).empty());

  // InterfaceNotices records each arrival as "+link" and each removal as "-link" for the class,
  // starting from its construction.
  test::InterfaceNotices notices(kHeadInterfaceClass);
  EXPECT_EQ(EnableHeadInterfaces(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(head0.interfaceState, 1);
  EXPECT_EQ(head1.interfaceState, 0) << "head 1 reports no output";
  EXPECT_EQ(kernel::GetDeviceInterfaces(kHeadInterfaceClass), std::vector<std::string>{std::string(head0.interfaceLink.view())});
  EXPECT_EQ(notices.Seen(), std::vector<std::string>{"+" + std::string(head0.interfaceLink.view())});
}

// With head 0 marked absent and head 1 reporting no output, no head qualifies, and the call
// reports STATUS_UNSUCCESSFUL instead of a success that enabled nothing.
TEST_F(HeadInterfaceTest, NoPresentHeadEnablesNothing) {
  adapter->heads[0].present = 0;
  EXPECT_EQ(EnableHeadInterfaces(*adapter), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(kernel::GetDeviceInterfaces(kHeadInterfaceClass).empty());
}

TEST_F(HeadInterfaceTest, RestartKeepsTheLinkAndAnnouncesNoSecondArrival) {
  HeadContext& head0 = adapter->heads[0];
  test::InterfaceNotices notices(kHeadInterfaceClass);
  ASSERT_EQ(EnableHeadInterfaces(*adapter), STATUS_SUCCESS);
  const std::string link(head0.interfaceLink.view());
  // The raw pointer lets the test check later that recreation kept the same string storage instead
  // of allocating a new link.
  const char* kept = head0.interfaceLink.c_str();
  // The count of outstanding string-tagged blocks is compared after the restart to show that no
  // second link string was allocated.
  const uint64_t strings = kernel::verifier::OutstandingBlocks(kernel::kStringTag);

  // A stop and start create the heads again and enable their interfaces again.
  ASSERT_EQ(CreateHead(*adapter, head0, 0, 10, 512), STATUS_SUCCESS);
  // The test marks head 0 present again after recreation so that the following enable considers
  // it.
  head0.present = 1;
  EXPECT_EQ(head0.interfaceLink.c_str(), kept) << "the link is kept, not registered again";
  // interfaceState stays 1 across recreation, which is why the next enable announces no second
  // arrival and only one "+" notice appears.
  EXPECT_EQ(head0.interfaceState, 1);
  EXPECT_EQ(EnableHeadInterfaces(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(kernel::verifier::OutstandingBlocks(kernel::kStringTag), strings);
  EXPECT_EQ(notices.Seen(), std::vector<std::string>{"+" + link});

  // Removal withdraws and frees; only then does a new registration announce itself again.
  EXPECT_EQ(DisableHeadInterfaces(*adapter), STATUS_SUCCESS);
  // Disabling withdraws the interface and frees the link, leaving the string empty.
  EXPECT_TRUE(head0.interfaceLink.empty());
  EXPECT_TRUE(adapter->heads[1].interfaceLink.empty()) << "registered but never enabled: freed too";
  EXPECT_EQ(head0.interfaceState, 0);
  // With every link already freed, a second disable finds nothing and reports STATUS_UNSUCCESSFUL.
  EXPECT_EQ(DisableHeadInterfaces(*adapter), STATUS_UNSUCCESSFUL) << "nothing left to disable";
  // Once removal has freed the link, creation registers again, and the new link has the same text
  // as the old one.
  ASSERT_EQ(CreateHead(*adapter, head0, 0, 10, 512), STATUS_SUCCESS);
  head0.present = 1;
  EXPECT_EQ(EnableHeadInterfaces(*adapter), STATUS_SUCCESS);
  // One arrival, one removal, one arrival: the restart in the middle added no notice.
  EXPECT_EQ(notices.Seen(), (std::vector<std::string>{"+" + link, "-" + link, "+" + link}));
}

// Disabling heads that were registered but never enabled still frees both links, yet reports
// STATUS_UNSUCCESSFUL because no interface was actually disabled.
TEST_F(HeadInterfaceTest, DisablingHeadsThatWereNeverEnabledFreesTheirLinksAndReportsNothingDisabled) {
  EXPECT_EQ(DisableHeadInterfaces(*adapter), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(adapter->heads[0].interfaceLink.empty());
  EXPECT_TRUE(adapter->heads[1].interfaceLink.empty());
}

// With enable calls forced to fail, the call reports STATUS_INSUFFICIENT_RESOURCES and leaves
// interfaceState at 0, so the next EnableHeadInterfaces tries that head again.
TEST_F(HeadInterfaceTest, AFailedEnableIsTriedAgainAtTheNextStart) {
  kernel::verifier::FailInterfaceCalls(kernel::verifier::InterfaceFault::Enable);
  EXPECT_EQ(EnableHeadInterfaces(*adapter), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(adapter->heads[0].interfaceState, 0);
  EXPECT_TRUE(kernel::GetDeviceInterfaces(kHeadInterfaceClass).empty());
  // After the injected fault is lifted, the retry enables head 0 and lists exactly one interface.
  kernel::verifier::ClearInterfaceFaults();
  EXPECT_EQ(EnableHeadInterfaces(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(adapter->heads[0].interfaceState, 1);
  EXPECT_EQ(kernel::GetDeviceInterfaces(kHeadInterfaceClass).size(), 1u);
}

// A failed registration must leave an empty link rather than a partial one. Enabling such a head
// fails, and a later creation registers normally.
TEST_F(HeadInterfaceTest, AFailedRegistrationLeavesNoLinkAndTheNextCreationRegisters) {
  HeadContext& head0 = adapter->heads[0];
  (void)DisableHeadInterfaces(*adapter);
  kernel::verifier::FailInterfaceCalls(kernel::verifier::InterfaceFault::Registration);
  // CreateHead still succeeds when registration fails; the head simply carries no link.
  ASSERT_EQ(CreateHead(*adapter, head0, 0, 10, 512), STATUS_SUCCESS);
  head0.present = 1;
  EXPECT_TRUE(head0.interfaceLink.empty());
  // A head without a link cannot be enabled, and its state stays 0.
  EXPECT_FALSE(NT_SUCCESS(EnableHeadInterface(head0)));
  EXPECT_EQ(head0.interfaceState, 0);
  kernel::verifier::ClearInterfaceFaults();
  ASSERT_EQ(CreateHead(*adapter, head0, 0, 10, 512), STATUS_SUCCESS);
  head0.present = 1;
  EXPECT_FALSE(head0.interfaceLink.empty());
  EXPECT_EQ(EnableHeadInterface(head0), STATUS_SUCCESS);
}

// Adapters that no bus reported (unit-test adapters) still get complete heads.
class DetachedAdapterTest : public test::AdapterTest {};

// An adapter without a physical device registers no links, yet each head still gets an association
// object. Associating through it fails without writing the result, the association stays at kNone
// with kNoDisplayId, and disabling finds nothing.
TEST_F(DetachedAdapterTest, WithoutAPhysicalDeviceNothingRegistersAndNothingBreaks) {
  for (HeadContext* head : {&head0, &head1}) {
    EXPECT_TRUE(head->interfaceLink.empty());
    ASSERT_NE(head->association, nullptr);
  }
  // The 0x55 filler shows that the failed Associate leaves the result untouched.
  uint32_t result = 0x55;
  EXPECT_FALSE(NT_SUCCESS(Associate(head0.association, 5, 0, &result, true)));
  EXPECT_EQ(result, 0x55u);
  EXPECT_EQ(head0.association->state.load(), association::kNone);
  EXPECT_EQ(head0.association->displayId.load(), kNoDisplayId);
  EXPECT_EQ(DisableHeadInterfaces(adapter), STATUS_UNSUCCESSFUL);
}

class SurfaceInterfaceTest : public test::ClientTest {
 protected:
  void TearDown() override {
    // The record is the test's own, not the head's to free.
    for (HeadContext& head : adapter->heads) head.clientSurface = nullptr;
    ClientTest::TearDown();
  }
  // What a successful publish leaves: the head's surface interface registered and enabled.
  void PublishByHand(HeadContext& head, SurfaceRecord& record) {
    head.clientSurface = &record;
    ASSERT_EQ(kernel::RegisterDeviceInterface(bus.Pdo(), kSurfaceInterfaceClass, head.headIndex == 0 ? "DISP00" : "DISP01",
                                              &record.surfaceLink),
              STATUS_SUCCESS);
    ASSERT_EQ(kernel::SetDeviceInterfaceState(record.surfaceLink.view(), true), STATUS_SUCCESS);
  }
};

// PublishSurface refuses a head without a record with STATUS_UNSUCCESSFUL. With a record but no
// built surface it passes STATUS_INVALID_PARAMETER through and leaves the record's link empty.
TEST_F(SurfaceInterfaceTest, NothingIsPublishedWithoutARecordOrABuiltSurface) {
  HeadContext& head0 = adapter->heads[0];
  EXPECT_EQ(PublishSurface(head0), STATUS_UNSUCCESSFUL) << "no surface record";
  SurfaceRecord record;
  head0.clientSurface = &record;
  // A head without a usable mode has no surface to offer: the refusal reaches the caller and no
  // interface appears.
  EXPECT_EQ(PublishSurface(head0), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(record.surfaceLink.empty());
  EXPECT_TRUE(kernel::GetDeviceInterfaces(kSurfaceInterfaceClass).empty());
  // The record is a local, so the head must stop pointing at it before it goes out of scope.
  head0.clientSurface = nullptr;
}

TEST_F(SurfaceInterfaceTest, APublishedSurfaceIsNotPublishedTwiceAndWithdrawingFreesIt) {
  SurfaceRecord records[2];
  PublishByHand(adapter->heads[0], records[0]);
  PublishByHand(adapter->heads[1], records[1]);
  const std::string link0(records[0].surfaceLink.view());
  const std::string link1(records[1].surfaceLink.view());
  // Notices start after both publishes, so only the removals below are recorded.
  test::InterfaceNotices notices(kSurfaceInterfaceClass);

  // A head whose record already holds a link is refused, and the link keeps its text.
  EXPECT_EQ(PublishSurface(adapter->heads[0]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(records[0].surfaceLink.view(), link0);

  // WithdrawSurface disables and frees only head 0's link; head 1's interface stays listed.
  WithdrawSurface(adapter->heads[0]);
  EXPECT_TRUE(records[0].surfaceLink.empty());
  EXPECT_EQ(kernel::GetDeviceInterfaces(kSurfaceInterfaceClass), std::vector<std::string>{link1});
  WithdrawSurface(adapter->heads[0]);  // nothing left: harmless

  // Surprise removal withdraws every head's surface.
  WithdrawSurfaces(*adapter);
  EXPECT_TRUE(records[1].surfaceLink.empty());
  EXPECT_TRUE(kernel::GetDeviceInterfaces(kSurfaceInterfaceClass).empty());
  // Two removals in head order; the second withdrawal of head 0 and the bulk withdrawal of its
  // empty link added none.
  EXPECT_EQ(notices.Seen(), (std::vector<std::string>{"-" + link0, "-" + link1}));
}

// EnableHeadInterface reads the monitor's EDID into edidBuffer and edidLength under edidMutex. A
// head without a monitor still comes up, with its length reset to 0 and no leftover value.
TEST_F(HeadInterfaceTest, EnablingAHeadInterfaceReadsTheMonitorsEdidIntoTheCache) {
  const device::AdapterProfile profile = device::profiles::ClassicUsb2();  // the fixture's device
  ASSERT_TRUE(profile.outputs[0].monitor.has_value());
  const std::vector<uint8_t> edid = profile.outputs[0].monitor->edid;
  HeadContext& head0 = adapter->heads[0];
  HeadContext& head1 = adapter->heads[1];
  {
    kernel::MutexGuard guard(head1.edidMutex);
    head1.edidLength = 99;  // stale: a head without a monitor must not keep it
  }
  // Head 1's monitor is unplugged from the virtual device before any enable, so its read finds no
  // EDID.
  ASSERT_TRUE(device->UnplugMonitor(1));

  EXPECT_EQ(EnableHeadInterface(head0), STATUS_SUCCESS);
  {
    kernel::MutexGuard guard(head0.edidMutex);
    ASSERT_EQ(head0.edidLength, edid.size());
    EXPECT_TRUE(std::equal(edid.begin(), edid.end(), head0.edidBuffer));
  }
  EXPECT_EQ(EnableHeadInterface(head1), STATUS_SUCCESS) << "the interface comes up without a monitor";
  {
    kernel::MutexGuard guard(head1.edidMutex);
    EXPECT_EQ(head1.edidLength, 0u);
  }
  EXPECT_EQ(head1.interfaceState, 1);
}

// PublishSurfaces considers only heads that are present and have a record, and reports
// STATUS_UNSUCCESSFUL when there are none. Among those heads, only the ones with hotplugFlag set
// cause a monitor status request. In "one of each", only head 1 is asked.
TEST_F(SurfaceInterfaceTest, PublishingSurfacesAsksTheDeviceOnlyForPresentHotPlugHeadsWithARecord) {
  struct Case {
    const char* what;
    uint8_t present[2];
    bool record[2];
    uint8_t hotplug[2];
    NTSTATUS expected;
    std::vector<uint16_t> asked;
  };
  const Case cases[] = {
      {"no record", {1, 1}, {false, false}, {1, 1}, STATUS_UNSUCCESSFUL, {}},
      {"record on an absent head", {1, 0}, {false, true}, {1, 1}, STATUS_UNSUCCESSFUL, {}},
      {"no hot plug: published without asking", {1, 1}, {true, true}, {0, 0}, STATUS_SUCCESS, {}},
      {"hot plug: asked per head", {1, 1}, {true, true}, {1, 1}, STATUS_SUCCESS, {0, 1}},
      {"one of each", {1, 1}, {true, true}, {0, 1}, STATUS_SUCCESS, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SurfaceRecord records[2];
    for (int i = 0; i < 2; ++i) {
      HeadContext& head = adapter->heads[i];
      head.present = c.present[i];
      head.hotplugFlag = c.hotplug[i];
      head.clientSurface = c.record[i] ? &records[i] : nullptr;
    }
    // The endpoint log is cleared for each case, so MonitorStatusRequests reports only that case's
    // requests.
    bus.Endpoint()->ClearLog();
    EXPECT_EQ(PublishSurfaces(*adapter), c.expected);
    EXPECT_EQ(MonitorStatusRequests(), c.asked);
    // The records are local to the iteration, so the heads drop their pointers before the next
    // case.
    for (HeadContext& head : adapter->heads) head.clientSurface = nullptr;
  }
}

}  // namespace
}  // namespace driver
