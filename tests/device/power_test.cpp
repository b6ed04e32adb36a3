// The adapter's power states: D3 loses what volatile memory held and keeps what the device stores,
// fails every transfer until D0 and ends a status read left waiting; D1 and D2 keep everything and
// keep answering; queued reports survive a loss unless the adapter is told to drop them.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"
#include "frame_builders.h"

namespace device {
namespace {

using namespace test;  // NOLINT: the helpers are this test's own host side

constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr uint32_t kFrameSlot[2] = {0x100000, 0x200000};
constexpr uint32_t kScratch = 0x400000;  // plain memory write, no frame descriptor
constexpr uint16_t kCursorSlot[2] = {2, 3};
constexpr uint8_t kBusAddress = 7;

std::vector<uint8_t> RawFrame(int output, uint32_t sequence, const Picture& p) {
  const uint16_t pitch = static_cast<uint16_t>((p.width + 31) / 32 * 96);
  const uint32_t slot = kFrameSlot[output];
  return FrameCommand(output, sequence, slot, Planes{9, pitch, 0, slot + 48, 0, 0}, 9, Bgr24(p, pitch));
}

// An 8 x 8 image of 4-byte pixels, opaque in `colour`, with its 8-byte header.
std::vector<uint8_t> CursorImage8(uint32_t colour) {
  std::vector<uint8_t> image(8 + 8 * 8 * 4);
  Put16(image, 0, 2);
  Put16(image, 2, 8);
  Put16(image, 4, 8);
  Put16(image, 6, 8 * 4);
  for (size_t i = 0; i < 64; ++i) Put32(image, 8 + i * 4, colour);
  return image;
}

TransferResult Standard(VirtualAdapter& adapter, uint8_t request, uint16_t value) {
  std::vector<uint8_t> none;
  return adapter.ControlTransfer(SetupBytes(0x00, request, value, 0, 0), none);
}

std::vector<uint8_t> LostBytes(uint32_t address, size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = DeviceMemory::LostByte(address + i);
  return bytes;
}

// What a driver has set up on a dual-output adapter by the time the system sleeps: addressed and
// configured, both outputs on with a mode, a picture and a visible cursor, a route, the stream
// started, and bytes of its own in memory. Each picture has been acknowledged.
class PoweredAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = Make(profiles::DualOutputUsb3());
    ASSERT_NE(adapter_, nullptr);
    ASSERT_EQ(Standard(*adapter_, 0x05, kBusAddress).status, TransferStatus::Ok);
    ASSERT_EQ(Standard(*adapter_, 0x09, 1).status, TransferStatus::Ok);
    for (int output : {0, 1}) {
      pictures_[output] = TestPicture(kWidth, kHeight, 10 + output);
      PowerOn(*adapter_, output);
      SetMode(*adapter_, output, kWidth, kHeight);
      Send(*adapter_, RawFrame(output, static_cast<uint32_t>(1 + output), pictures_[output]));
      const uint8_t offset = static_cast<uint8_t>(output * 2);
      ASSERT_EQ(VendorOut(*adapter_, static_cast<uint8_t>(0x10 + output), kCursorSlot[output], 0,
                          CursorImage8(output == 0 ? 0x00FF0000 : 0x0000FF00))
                    .status,
                TransferStatus::Ok);
      ASSERT_EQ(VendorOut(*adapter_, static_cast<uint8_t>(0x04 + offset), 30, 40).status, TransferStatus::Ok);
      ASSERT_EQ(VendorOut(*adapter_, static_cast<uint8_t>(0x05 + offset), kCursorSlot[output], 1).status,
                TransferStatus::Ok);
    }
    ASSERT_EQ(VendorOut(*adapter_, 0x26, 3, 0).status, TransferStatus::Ok);
    ASSERT_EQ(VendorOut(*adapter_, 0x31, 0, 0).status, TransferStatus::Ok);
    Send(*adapter_, MemoryWrite(kScratch, Pattern(300, 5)));
  }

  // Everything the outputs show and the device keeps for them, to compare before and after.
  struct Snapshot {
    std::array<Picture, 2> shown;
    std::array<OutputState, 2> outputs;
    std::vector<std::vector<uint8_t>> slots;
    uint16_t mask = 0;
    bool started = false;
    std::vector<uint8_t> scratch;
  };
  Snapshot Take() const {
    Snapshot s;
    for (int output : {0, 1}) {
      s.shown[output] = adapter_->ShowOutput(output);
      s.outputs[output] = adapter_->Output(output);
    }
    for (size_t slot = 0; slot < kCursorSlots; ++slot) s.slots.push_back(adapter_->Slot(slot).bytes);
    s.mask = adapter_->OutputMask();
    s.started = adapter_->StreamStarted();
    s.scratch = adapter_->ReadMemory(kScratch, 300);
    return s;
  }
  static void ExpectSame(const Snapshot& a, const Snapshot& b) {
    for (int output : {0, 1}) {
      SCOPED_TRACE(output);
      EXPECT_EQ(a.shown[output].width, b.shown[output].width);
      EXPECT_EQ(a.shown[output].rgb, b.shown[output].rgb);
      EXPECT_EQ(a.outputs[output].powered, b.outputs[output].powered);
      EXPECT_EQ(a.outputs[output].timing, b.outputs[output].timing);
      EXPECT_EQ(a.outputs[output].cursor.visible, b.outputs[output].cursor.visible);
      EXPECT_EQ(a.outputs[output].cursor.x, b.outputs[output].cursor.x);
    }
    EXPECT_EQ(a.slots, b.slots);
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.scratch, b.scratch);
  }

  std::unique_ptr<VirtualAdapter> adapter_;
  std::array<Picture, 2> pictures_;
};

TEST_F(PoweredAdapter, D3LosesWhatVolatileMemoryHeld) {
  // Something to lose: each output shows its picture with the cursor over it.
  const Snapshot before = Take();
  for (int output : {0, 1}) {
    ASSERT_EQ(before.shown[output].width, kWidth);
    ASSERT_NE(before.shown[output].rgb, pictures_[output].rgb) << "the cursor is drawn";
    ASSERT_EQ(Crop(before.shown[output], 0, 0, 30, kHeight).rgb, Crop(pictures_[output], 0, 0, 30, kHeight).rgb);
    ASSERT_FALSE(before.slots[kCursorSlot[output]].empty());
  }
  ASSERT_EQ(before.mask, 3);
  ASSERT_TRUE(before.started);

  adapter_->SetPowerState(DevicePower::D3);
  EXPECT_EQ(adapter_->PowerState(), DevicePower::D3);
  for (int output : {0, 1}) {
    SCOPED_TRACE(output);
    const OutputState state = adapter_->Output(output);
    EXPECT_FALSE(state.powered);
    EXPECT_FALSE(state.timing.has_value());
    EXPECT_FALSE(state.cursor.visible);
    EXPECT_EQ(state.cursor.x, 0);
    EXPECT_EQ(state.cursor.y, 0);
    EXPECT_FALSE(adapter_->CurrentFrame(output).has_value());
    // Where its picture lay, the memory now holds the pattern of lost contents.
    EXPECT_EQ(adapter_->ReadMemory(kFrameSlot[output], 4096), LostBytes(kFrameSlot[output], 4096));
    EXPECT_TRUE(state.monitorAttached) << "the monitor is on the far side of the cable";
  }
  for (size_t slot = 0; slot < kCursorSlots; ++slot) EXPECT_TRUE(adapter_->Slot(slot).bytes.empty()) << slot;
  EXPECT_EQ(adapter_->OutputMask(), 0);
  EXPECT_FALSE(adapter_->StreamStarted());
  EXPECT_EQ(adapter_->ReadMemory(kScratch, 300), LostBytes(kScratch, 300));
  // Memory the host never wrote reads the same way: no zeros that a picture could pass for black.
  const std::vector<uint8_t> untouched = adapter_->ReadMemory(0x800001, 7);
  EXPECT_EQ(untouched, LostBytes(0x800001, 7));
  EXPECT_NE(untouched, std::vector<uint8_t>(7, 0));

  // Back in D0 it shows nothing: no mode, no picture, no power.
  adapter_->SetPowerState(DevicePower::D0);
  for (int output : {0, 1}) EXPECT_TRUE(adapter_->ShowOutput(output).rgb.empty()) << output;
  EXPECT_EQ(adapter_->ReadMemory(kScratch, 300), LostBytes(kScratch, 300));
}

TEST_F(PoweredAdapter, D3KeepsWhatTheDeviceStoresAndTheBusRestores) {
  struct Read {
    const char* name;
    uint8_t type, request;
    uint16_t value, index, length;
  };
  const Read reads[] = {
      {"device descriptor", 0x80, 0x06, 0x0100, 0, 18},
      {"configuration descriptor", 0x80, 0x06, 0x0200, 0, 255},
      {"product string", 0x80, 0x06, 0x0302, 0x0409, 255},
      {"configuration", 0x80, 0x08, 0, 0, 1},
      {"chip version", 0xC0, 0xB0, 0, 0, 4},
      {"image version", 0xC0, 0xB0, 0, 2, 4},
      {"information block", 0xC0, 0xB3, 0, 0, 112},
      {"memory size", 0xC0, 0x88, 0, 0, 1},
      {"monitor 0", 0xC0, 0x87, 0, 0, 1},
      {"monitor 1", 0xC0, 0x87, 1, 0, 1},
      {"EDID 0", 0xC0, 0x80, 0, 0, 256},
      {"EDID 1", 0xC0, 0x80, 0, 1, 256},
      {"timings 0", 0xC0, 0x89, 0, 0, 64},
      {"timings 1", 0xC0, 0x89, 1, 0, 64},
  };
  auto answer = [this](const Read& r) {
    std::vector<uint8_t> bytes(r.length, 0xCC);
    const TransferResult result =
        adapter_->ControlTransfer(SetupBytes(r.type, r.request, r.value, r.index, r.length), bytes);
    EXPECT_EQ(result.status, TransferStatus::Ok) << r.name;
    bytes.resize(result.transferred);
    return bytes;
  };
  std::vector<std::vector<uint8_t>> before;
  for (const Read& r : reads) before.push_back(answer(r));

  adapter_->SetPowerState(DevicePower::D3);
  adapter_->SetPowerState(DevicePower::D0);
  for (size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(reads[i].name);
    EXPECT_FALSE(before[i].empty());
    EXPECT_EQ(answer(reads[i]), before[i]);
  }
  EXPECT_EQ(adapter_->BusAddress(), kBusAddress);
  // The request counters belong to the observer, not to the device.
  EXPECT_EQ(adapter_->Output(0).timingsSet, 1u);
  EXPECT_EQ(adapter_->Output(0).powerRequests, 1u);
}

TEST_F(PoweredAdapter, BackInD0TheDeviceStartsFromScratch) {
  // Half a command arrives before the power goes; what follows the loss is a fresh command.
  const std::vector<uint8_t> half = MemoryWrite(kScratch, Pattern(200, 9));
  ASSERT_EQ(adapter_->BulkOut(0x02, std::span(half).first(32 + 50)).status, TransferStatus::Ok);
  adapter_->SetPowerState(DevicePower::D3);
  adapter_->SetPowerState(DevicePower::D0);
  EXPECT_EQ(adapter_->Counters().partialCommandsDropped, 1u);

  // A host that counts on its old surface gets its region refused: the device has none.
  const uint16_t pitch = 32;
  const uint32_t regionAt = 0xC00000 + 48;
  const Picture region = TestPicture(32, 16, 3);
  const uint64_t noSurface = adapter_->DecodeRefusals(DecodeRefusal::NoSurface);
  Send(*adapter_, RegionCommand(0, 3, 0xC00000, 8, 8, 32, 16, Planes{6, pitch, pitch, regionAt, regionAt + pitch * 16,
                                                                    regionAt},
                                6, SemiPlanar(region, pitch)));
  EXPECT_EQ(adapter_->DecodeRefusals(DecodeRefusal::NoSurface), noSurface + 1);
  const std::vector<CommandRecord> commands = adapter_->Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().sequence, 3u) << "not taken as the rest of the half command";
  EXPECT_TRUE(adapter_->ShowOutput(0).rgb.empty());

  // Set up again as after power-on, it shows the new picture, and the cursor once re-sent.
  PowerOn(*adapter_, 0);
  SetMode(*adapter_, 0, kWidth, kHeight);
  const Picture again = TestPicture(kWidth, kHeight, 20);
  Send(*adapter_, RawFrame(0, 4, again));
  EXPECT_EQ(adapter_->ShowOutput(0).rgb, again.rgb) << "no cursor until its image comes again";
  ASSERT_EQ(VendorOut(*adapter_, 0x05, kCursorSlot[0], 1).status, TransferStatus::Ok);
  EXPECT_EQ(adapter_->ShowOutput(0).rgb, again.rgb) << "an empty slot draws nothing";
  ASSERT_EQ(VendorOut(*adapter_, 0x10, kCursorSlot[0], 0, CursorImage8(0x00FF0000)).status, TransferStatus::Ok);
  EXPECT_NE(adapter_->ShowOutput(0).rgb, again.rgb);
}

TEST_F(PoweredAdapter, D1AndD2KeepEverythingAndKeepAnswering) {
  for (const DevicePower state : {DevicePower::D1, DevicePower::D2}) {
    SCOPED_TRACE(DevicePowerName(state));
    const Snapshot before = Take();
    adapter_->SetPowerState(state);
    EXPECT_EQ(adapter_->PowerState(), state);
    EXPECT_EQ(VendorIn(*adapter_, 0x88, 0, 0, 1).status, TransferStatus::Ok);
    ExpectSame(before, Take());
    adapter_->SetPowerState(DevicePower::D0);
    ExpectSame(before, Take());
    EXPECT_EQ(adapter_->PowerEntries(state), 1u);
  }
  EXPECT_EQ(adapter_->PowerEntries(DevicePower::D0), 2u);
  EXPECT_EQ(adapter_->PowerEntries(DevicePower::D3), 0u);
  EXPECT_EQ(adapter_->Counters().requestsWhilePoweredDown, 0u);
}

TEST_F(PoweredAdapter, ARequestForTheCurrentStateIsNoTransition) {
  adapter_->SetPowerState(DevicePower::D0);
  EXPECT_EQ(adapter_->PowerEntries(DevicePower::D0), 0u);
  ExpectSame(Take(), Take());
  adapter_->SetPowerState(DevicePower::D3);
  adapter_->SetPowerState(DevicePower::D3);
  EXPECT_EQ(adapter_->PowerEntries(DevicePower::D3), 1u);
  adapter_->SetPowerState(DevicePower::D0);
  EXPECT_EQ(adapter_->PowerEntries(DevicePower::D0), 1u);
}

// Every kind of transfer: in D3 no handshake (an error, not a stall), no fault rule consulted, and
// counted; in D0 again the answer of a powered device. A rule armed before D3 strikes the first
// request after it.
TEST(Power, EveryTransferFailsInD3AndIsAnsweredAgainInD0) {
  struct Case {
    const char* name;
    AdapterProfile profile;
    FaultRule fault;
    std::function<TransferResult(VirtualAdapter&)> transfer;
    TransferStatus inD0;
  };
  const std::vector<uint8_t> command = MemoryWrite(kScratch, Pattern(64, 1));
  std::vector<uint8_t> cursorPacket(16, 0);
  cursorPacket[0] = 0x04;  // a cursor position, no data
  const Case cases[] = {
      {"vendor IN", profiles::DualOutputUsb3(), FaultRule::OnRequest(0x88, FaultKind::Stall),
       [](VirtualAdapter& a) { return VendorIn(a, 0x88, 0, 0, 1); }, TransferStatus::Ok},
      {"vendor OUT", profiles::ClassicUsb2(), FaultRule::OnRequest(0x31, FaultKind::Stall),
       [](VirtualAdapter& a) { return VendorOut(a, 0x31, 0, 0); }, TransferStatus::Ok},
      {"standard request", profiles::DualOutputUsb3(), FaultRule::OnRequest(0x06, FaultKind::Stall),
       [](VirtualAdapter& a) {
         std::vector<uint8_t> bytes(18);
         return a.ControlTransfer(SetupBytes(0x80, 0x06, 0x0100, 0, 18), bytes);
       },
       TransferStatus::Ok},
      {"command stream", profiles::DualOutputUsb3(), FaultRule::OnEndpoint(0x02, FaultKind::Stall),
       [&command](VirtualAdapter& a) { return a.BulkOut(0x02, command); }, TransferStatus::Ok},
      {"cursor packet", profiles::SecondKind(), FaultRule::OnEndpoint(0x04, FaultKind::Stall),
       [&cursorPacket](VirtualAdapter& a) { return a.BulkOut(0x04, cursorPacket); }, TransferStatus::Ok},
      {"status read", profiles::DualOutputUsb3(), FaultRule::OnEndpoint(0x83, FaultKind::Stall),
       [](VirtualAdapter& a) {
         std::vector<uint8_t> report(64);
         return a.InterruptIn(0x83, report);
       },
       TransferStatus::Pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = Make(c.profile);
    ASSERT_NE(adapter, nullptr);
    FaultRule once = c.fault;
    once.times = 1;
    adapter->AddFault(once);
    adapter->SetPowerState(DevicePower::D3);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const TransferResult failed = c.transfer(*adapter);
      EXPECT_EQ(failed.status, TransferStatus::Error);
      EXPECT_EQ(failed.transferred, 0u);
    }
    EXPECT_EQ(adapter->Counters().requestsWhilePoweredDown, 2u);
    EXPECT_EQ(adapter->Counters().faultsInjected, 0u);
    EXPECT_TRUE(adapter->Present()) << "unpowered is not unplugged";

    adapter->SetPowerState(DevicePower::D0);
    EXPECT_EQ(c.transfer(*adapter).status, TransferStatus::Stall) << "the rule armed before D3";
    EXPECT_EQ(c.transfer(*adapter).status, c.inD0);
    EXPECT_EQ(adapter->Counters().requestsWhilePoweredDown, 2u);
  }
}

TEST(Power, AStatusReadLeftWaitingIsAnsweredWhenThePowerGoes) {
  auto adapter = Make(profiles::DualOutputUsb3());
  int notices = 0;
  adapter->SetReportListener([&notices] { ++notices; });
  std::vector<uint8_t> report(64);
  ASSERT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Pending);
  adapter->SetPowerState(DevicePower::D3);
  // The bus asks again on the notice, and the read ends instead of waiting for ever.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Error);
  adapter->SetPowerState(DevicePower::D0);
  EXPECT_EQ(adapter->InterruptIn(0x83, report).status, TransferStatus::Pending);
  adapter->SetReportListener(nullptr);
}

// Two acknowledgements queued and one held back when the power goes.
TEST(Power, QueuedReportsSurviveALossUnlessTheAdapterDropsThem) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "kept");
    auto adapter = Make(profiles::DualOutputUsb3());
    adapter->SetPowerLossDropsReports(drop);
    Send(*adapter, MemoryWrite(kScratch, Pattern(16, 1), 1));
    Send(*adapter, MemoryWrite(kScratch, Pattern(16, 2), 2));
    adapter->SetAckMode(AckMode::Hold);
    Send(*adapter, MemoryWrite(kScratch, Pattern(16, 3), 3));
    adapter->SetPowerState(DevicePower::D3);
    adapter->SetPowerState(DevicePower::D0);
    adapter->ReleaseHeldAcks();
    std::vector<uint32_t> sequences;
    while (const auto r = ReadReport(*adapter)) sequences.push_back(Get32(*r, 12));
    EXPECT_EQ(sequences, drop ? std::vector<uint32_t>{} : (std::vector<uint32_t>{1, 2, 3}));
  }
}

TEST(Power, MonitorsThatComeOrGoWhileUnpoweredAreNotReportedButAnsweredFor) {
  AdapterProfile profile = profiles::DualOutputUsb3();
  const MonitorProfile monitor = *profile.outputs[1].monitor;
  auto adapter = Make(profile);
  adapter->SetPowerState(DevicePower::D3);
  ASSERT_TRUE(adapter->UnplugMonitor(1));
  ASSERT_TRUE(adapter->UnplugMonitor(0));
  ASSERT_TRUE(adapter->PlugMonitor(0, monitor));
  EXPECT_FALSE(adapter->ReportPending());
  adapter->SetPowerState(DevicePower::D0);
  EXPECT_FALSE(adapter->ReportPending());
  std::vector<uint8_t> status;
  ASSERT_EQ(VendorIn(*adapter, 0x87, 1, 0, 1, &status).status, TransferStatus::Ok);
  EXPECT_EQ(status, std::vector<uint8_t>{0});
  std::vector<uint8_t> edid;
  ASSERT_EQ(VendorIn(*adapter, 0x80, 0, 0, 128, &edid).status, TransferStatus::Ok);
  EXPECT_EQ(edid, std::vector<uint8_t>(monitor.edid.begin(), monitor.edid.begin() + 128));
}

}  // namespace
}  // namespace device
