// Faults a test aims at the virtual adapter: stalls, wire errors, short answers and requests that
// never complete, by request number or endpoint; acknowledgements dropped, held and released.
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"

namespace device {
namespace {

using test::Get32;
using test::Make;
using test::MemoryWrite;
using test::Pattern;
using test::ReadReport;
using test::VendorIn;
using test::VendorOut;

// Each case sets one rule on request 0xB3, then reads 112 bytes. The short case returns 84 bytes
// with status Ok.
TEST(Faults, ControlRequestFaultsOfEachKind) {
  struct Case {
    FaultKind kind;
    uint32_t shortLength;
    TransferStatus status;
    uint32_t transferred;
  };
  const Case cases[] = {
      {FaultKind::Stall, 0, TransferStatus::Stall, 0},
      {FaultKind::Error, 0, TransferStatus::Error, 0},
      {FaultKind::NeverCompletes, 0, TransferStatus::NeverCompletes, 0},
      // An information block cut after the capability word's offset.
      {FaultKind::Short, 84, TransferStatus::Ok, 84},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // A fresh adapter per case keeps the fault counter at zero and stops earlier rules from
    // carrying over.
    auto adapter = Make(profiles::DualOutputUsb3());
    FaultRule rule = FaultRule::OnRequest(0xB3, c.kind);
    rule.shortLength = c.shortLength;
    adapter->AddFault(rule);
    std::vector<uint8_t> block;
    // VendorIn trims `block` to the transferred count when the status is Ok, so the short case
    // yields exactly 84 bytes.
    const TransferResult r = VendorIn(*adapter, 0xB3, 0, 0, 112, &block);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.transferred, c.transferred);
    if (c.kind == FaultKind::Short) {
      EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "DISP");
    }
    // Other requests are not affected.
    EXPECT_EQ(VendorIn(*adapter, 0x88, 0, 0, 1).status, TransferStatus::Ok);
    // The unrelated request 0x88 must not count, so each adapter reports exactly one injected
    // fault.
    EXPECT_EQ(adapter->Counters().faultsInjected, 1u);
  }
}

TEST(Faults, SkipAndTimesAimAtTheNthRequest) {
  auto adapter = Make(profiles::ClassicUsb2());
  FaultRule rule = FaultRule::OnRequest(0x88, FaultKind::Stall);
  // skip lets the first matching request pass, and times limits the rule to two hits. The expected
  // sequence is Ok, Stall, Stall, Ok, Ok.
  rule.skip = 1;
  rule.times = 2;
  const int id = adapter->AddFault(rule);
  std::vector<TransferStatus> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(VendorIn(*adapter, 0x88, 0, 0, 1).status);
  EXPECT_EQ(seen, (std::vector<TransferStatus>{TransferStatus::Ok, TransferStatus::Stall,
                                               TransferStatus::Stall, TransferStatus::Ok,
                                               TransferStatus::Ok}));
  adapter->RemoveFault(id);
  // An endpoint-0 rule catches every control request until it is removed.
  const int any = adapter->AddFault(FaultRule::OnEndpoint(0x00, FaultKind::Error));
  EXPECT_EQ(VendorIn(*adapter, 0xB0, 0, 2, 4).status, TransferStatus::Error);
  EXPECT_EQ(VendorOut(*adapter, 0x31, 0, 0).status, TransferStatus::Error);
  // Request 0x31 failing with Error must leave StreamStarted false, and the same request
  // succeeding after removal sets it.
  EXPECT_FALSE(adapter->StreamStarted()) << "a failed request is not carried out";
  adapter->RemoveFault(any);
  EXPECT_EQ(VendorOut(*adapter, 0x31, 0, 0).status, TransferStatus::Ok);
  EXPECT_TRUE(adapter->StreamStarted());
}

TEST(Faults, BulkFaultsLeaveTheCommandUnstoredOrCutShort) {
  // 32 header bytes, 48 descriptor bytes for sequence 2 and a 200-byte payload make 280 bytes.
  const std::vector<uint8_t> command = MemoryWrite(0x1000, Pattern(200, 3), 2);
  for (FaultKind kind : {FaultKind::Stall, FaultKind::Error, FaultKind::NeverCompletes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto adapter = Make(profiles::DualOutputUsb3());
    FaultRule rule = FaultRule::OnEndpoint(0x02, kind);
    rule.times = 1;
    adapter->AddFault(rule);
    const TransferResult r = adapter->BulkOut(0x02, command);
    EXPECT_NE(r.status, TransferStatus::Ok);
    // A failed bulk write stores no command and queues no report.
    EXPECT_TRUE(adapter->Commands().empty());
    EXPECT_FALSE(adapter->ReportPending());
    // The fault struck once; the resent command goes through.
    EXPECT_EQ(adapter->BulkOut(0x02, command).status, TransferStatus::Ok);
    EXPECT_EQ(adapter->Commands().size(), 1u);
  }
  // Short: the device takes only the header; the rest, sent again, completes the command.
  auto adapter = Make(profiles::DualOutputUsb3());
  FaultRule rule = FaultRule::OnEndpoint(0x02, FaultKind::Short);
  // The cut falls exactly at the 32-byte header. The remaining 248 bytes, sent as a second
  // transfer, complete the command, which the test expects to carry headerAlone.
  rule.shortLength = 32;
  rule.times = 1;
  adapter->AddFault(rule);
  TransferResult r = adapter->BulkOut(0x02, command);
  EXPECT_EQ(r.status, TransferStatus::Ok);
  EXPECT_EQ(r.transferred, 32u);
  EXPECT_TRUE(adapter->Commands().empty());
  r = adapter->BulkOut(0x02, std::span<const uint8_t>(command).subspan(32));
  EXPECT_EQ(r.status, TransferStatus::Ok);
  ASSERT_EQ(adapter->Commands().size(), 1u);
  EXPECT_TRUE(adapter->Commands()[0].headerAlone);
}

TEST(Faults, StatusEndpointFaultsKeepTheReportForTheNextRead) {
  for (FaultKind kind : {FaultKind::Stall, FaultKind::Error, FaultKind::NeverCompletes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto adapter = Make(profiles::DualOutputUsb3());
    ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0, Pattern(10, 0), 11)).status, TransferStatus::Ok);
    const int id = adapter->AddFault(FaultRule::OnEndpoint(0x83, kind));
    std::vector<uint8_t> buffer(64);
    // A failed interrupt read must not consume the report queued for sequence 11, so the next read
    // still returns it.
    EXPECT_NE(adapter->InterruptIn(0x83, buffer).status, TransferStatus::Ok);
    adapter->RemoveFault(id);
    const std::optional<std::vector<uint8_t>> report = ReadReport(*adapter);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Get32(*report, 12), 11u);
  }
  // A short read consumes the report.
  auto adapter = Make(profiles::DualOutputUsb3());
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0, Pattern(10, 0), 12)).status, TransferStatus::Ok);
  FaultRule rule = FaultRule::OnEndpoint(0x83, FaultKind::Short);
  // Sixteen bytes still cover the sequence at offset 12, yet the report is gone afterward.
  rule.shortLength = 16;
  adapter->AddFault(rule);
  std::vector<uint8_t> buffer(64);
  const TransferResult r = adapter->InterruptIn(0x83, buffer);
  EXPECT_EQ(r.status, TransferStatus::Ok);
  EXPECT_EQ(r.transferred, 16u);
  EXPECT_EQ(Get32(buffer, 12), 12u);
  EXPECT_FALSE(adapter->ReportPending());
}

TEST(Acknowledgements, DroppedOnesNeverArriveHeldOnesArriveWhenReleased) {
  auto adapter = Make(profiles::DualOutputUsb3());
  // In Drop mode the acknowledgement is counted but never queued.
  adapter->SetAckMode(AckMode::Drop);
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0, Pattern(10, 0), 1)).status, TransferStatus::Ok);
  EXPECT_FALSE(adapter->ReportPending());
  EXPECT_EQ(adapter->Counters().acksDropped, 1u);

  adapter->SetAckMode(AckMode::Hold);
  int notified = 0;
  // The listener counts notifications and is called inside UnplugMonitor and ReleaseHeldAcks.
  adapter->SetReportListener([&notified] { ++notified; });
  for (uint32_t sequence : {2u, 3u}) {
    ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0, Pattern(10, 0), sequence)).status,
              TransferStatus::Ok);
  }
  EXPECT_FALSE(adapter->ReportPending());
  EXPECT_EQ(notified, 0);
  // A monitor change is not an acknowledgement: it is reported at once.
  adapter->UnplugMonitor(0);
  EXPECT_EQ(notified, 1);
  ASSERT_TRUE(ReadReport(*adapter).has_value());

  // Releasing the two held acknowledgements raises a single notification, and they come out in
  // sequence order, 2 then 3, with nothing after.
  adapter->SetAckMode(AckMode::Normal);
  adapter->ReleaseHeldAcks();
  EXPECT_EQ(notified, 2);
  for (uint32_t sequence : {2u, 3u}) {
    const auto report = ReadReport(*adapter);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Get32(*report, 12), sequence);
  }
  EXPECT_FALSE(ReadReport(*adapter).has_value());
}

TEST(Acknowledgements, AHostThatStopsReadingFindsTheLatestSequenceInTheLastReport) {
  auto adapter = Make(profiles::DualOutputUsb3());
  // 70 acknowledgements plus one unplug make 71 reports for 64 slots, so 71 - 64 = 7 merge.
  for (uint32_t sequence = 1; sequence <= 70; ++sequence) {
    ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0, Pattern(4, 0), sequence)).status,
              TransferStatus::Ok);
  }
  adapter->UnplugMonitor(1);
  EXPECT_EQ(adapter->Counters().reportsMerged, 7u);
  std::vector<std::vector<uint8_t>> reports;
  while (auto report = ReadReport(*adapter)) reports.push_back(*report);
  ASSERT_EQ(reports.size(), 64u);
  // Sequences 1 to 63 keep their own reports. The last one holds 70, the newest merged sequence,
  // together with the detach flag.
  EXPECT_EQ(Get32(reports[62], 12), 63u);
  EXPECT_EQ(Get32(reports.back(), 12), 70u);
  EXPECT_EQ(reports.back()[19], 0x04 | 0x02) << "sequence valid and a monitor detached";
}

}  // namespace
}  // namespace device
