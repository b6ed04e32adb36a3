// Tests of the USB transport against a virtual adapter on the virtual bus: configuration and
// pipes, bulk transfers with their chunking, time-out, device-gone and stall handling, control
// transfers with their ErrorCode bits, the control mutex, and the write pass-through.
#include "driver/link/usb_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "driver/client/channels.h"
#include "driver/core/io_reference.h"
#include "driver/link/error_code.h"
#include "driver/link/vendor_requests.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "kernel/sync.h"
#include "tests/driver/link/link_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver::test {
namespace {

using device::AdapterProfile;
using device::FaultKind;
using device::FaultRule;

// A USB 2 adapter forced to full speed. Configuration gives it bus speed 0 and lowers the transfer
// size to the small one.
AdapterProfile FullSpeed() {
  AdapterProfile profile = device::profiles::ClassicUsb2();
  profile.speed = device::UsbSpeed::Full;
  return profile;
}

// ---- Configuration ------------------------------------------------------------------------------

struct ConfigurationCase {
  const char* name;
  AdapterProfile profile;
  // Speed code set by configuration: 2 for SuperSpeed, 1 for high speed, 0 for full speed in the
  // cases below.
  int busSpeed;
  uint32_t maxTransferSize;  // after configuration, starting from the large size
  // Whether an interrupt pipe (the status pipe) is found.
  bool statusPipe;
  // Whether the second bulk-out pipe is found. secondOutPipePresent must then be 1.
  bool secondPipe;
};

class ConfigurationTest : public LinkTest, public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ConfigurationTest, FindsPipesSpeedAndIdentity) {
  const ConfigurationCase& c = GetParam();
  // The fixture starts from kMaxTransferSizeLarge, so a lowered size comes from the configuration
  // alone.
  Start(c.profile);
  EXPECT_NE(adapter->bulkOutPipe, nullptr);
  EXPECT_EQ(adapter->interruptPipe != nullptr, c.statusPipe);
  EXPECT_EQ(adapter->secondOutPipe != nullptr, c.secondPipe);
  EXPECT_EQ(adapter->secondOutPipePresent, c.secondPipe ? 1 : 0);
  EXPECT_EQ(adapter->busSpeed, c.busSpeed);
  EXPECT_EQ(adapter->maxTransferSize, c.maxTransferSize);
  EXPECT_EQ(adapter->vendorId, c.profile.vendorId);
  EXPECT_EQ(adapter->productId, c.profile.productId);
  EXPECT_EQ(adapter->usbVersion, c.profile.bcdUsb);
  ASSERT_NE(adapter->usbConfiguration.interfaceInfo, nullptr);
  // At least the bulk-out pipe and one more pipe appear in every profile.
  EXPECT_GE(adapter->usbConfiguration.interfaceInfo->numberOfPipes, 2u);
  EXPECT_EQ(device->Configuration(), 1);

  // Deconfiguring sets the device's configuration back to 0 and clears the pipe and configuration
  // pointers, so no stale pointer survives.
  ASSERT_EQ(Deconfigure(*adapter), STATUS_SUCCESS);
  EXPECT_EQ(device->Configuration(), 0);
  EXPECT_EQ(adapter->bulkOutPipe, nullptr);
  EXPECT_EQ(adapter->usbConfiguration.interfaceInfo, nullptr);
  EXPECT_EQ(adapter->usbConfiguration.descriptor, nullptr);
}

// The second kind has no status pipe but does have the second out pipe. The other profiles are the
// reverse.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ConfigurationTest,
    ::testing::Values(
        ConfigurationCase{"SuperSpeed", device::profiles::DualOutputUsb3(), 2, kMaxTransferSizeLarge, true, false},
        ConfigurationCase{"HighSpeed", device::profiles::ClassicUsb2(), 1, kMaxTransferSizeLarge, true, false},
        ConfigurationCase{"FullSpeedLowersTransferSize", FullSpeed(), 0, kMaxTransferSizeSmall, true, false},
        ConfigurationCase{"SecondKind", device::profiles::SecondKind(), 1, kMaxTransferSizeLarge, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only WDM 1.48 through 5.x get the small maximum, for example 1.47 and 6.0 get the large one. The
// minors are hex, so 0x48 is the 1.48 bound.
TEST(MaxTransferSizeTest, SmallOnlyFromWdm148UpToBefore60) {
  struct Case {
    uint8_t major, minor;
    uint32_t expected;
  };
  for (const Case& c : {Case{1, 0x30, kMaxTransferSizeLarge}, Case{1, 0x47, kMaxTransferSizeLarge},
                        Case{1, 0x48, kMaxTransferSizeSmall}, Case{5, 0x99, kMaxTransferSizeSmall},
                        Case{6, 0, kMaxTransferSizeLarge}, Case{6, 1, kMaxTransferSizeLarge}}) {
    kernel::MachineOptions options;
    options.wdmMajor = c.major;
    options.wdmMinor = c.minor;
    // Each case boots a fresh machine with its WDM version before the size is read.
    kernel::machine::Boot(options);
    EXPECT_EQ(SystemMaxTransferSize(), c.expected) << int(c.major) << "." << std::hex << int(c.minor);
  }
  // Reboots with default options, so later tests do not inherit the last case's version.
  kernel::machine::Boot();
}

// ---- Bulk transfers -----------------------------------------------------------------------------

struct ChunkCase {
  const char* name;
  uint32_t length;
  // True passes the buffer as nonpaged memory. False sends it through an MDL, as the third case's
  // name says.
  bool nonPaged;
  // Expected length of each URB on the bulk endpoint, in order.
  std::vector<uint32_t> urbLengths;
};

class BulkChunkTest : public LinkTest, public ::testing::WithParamInterface<ChunkCase> {};

// The whole length goes out in one request, cut into URBs of at most the configured maximum.
TEST_P(BulkChunkTest, OneUrbPerChunkInOneRequest) {
  const ChunkCase& c = GetParam();
  Start(device::profiles::ClassicUsb2(), kMaxTransferSizeSmall);
  std::vector<uint8_t> command = MemoryWriteCommand(c.length);
  ASSERT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), c.length, c.nonPaged), STATUS_SUCCESS);

  std::vector<uint32_t> lengths;
  for (const auto& out : bus.Endpoint()->Outs()) lengths.push_back(out.length);
  EXPECT_EQ(lengths, c.urbLengths);
  // The device put the chunks back together into the one command it was sent.
  const auto commands = device->Commands();
  ASSERT_EQ(commands.size(), 1u);
  // The first 32 bytes of the buffer are not payload. The device's command length and the memory
  // it wrote both start after them.
  EXPECT_EQ(commands[0].length, c.length - 32);
  EXPECT_EQ(device->ReadMemory(0, c.length - 32), std::vector<uint8_t>(command.begin() + 32, command.end()));
}

// For example, 3 * max + 5 bytes give three full chunks and one of 5 bytes. One byte over the
// maximum gives a 1-byte chunk.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BulkChunkTest,
    ::testing::Values(ChunkCase{"ExactlyMaximum", kMaxTransferSizeSmall, true, {kMaxTransferSizeSmall}},
                      ChunkCase{"OneByteMore", kMaxTransferSizeSmall + 1, true, {kMaxTransferSizeSmall, 1}},
                      ChunkCase{"ThreeChunksThroughMdl",
                                3 * kMaxTransferSizeSmall + 5,
                                false,
                                {kMaxTransferSizeSmall, kMaxTransferSizeSmall, kMaxTransferSizeSmall, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Although the small maximum is configured, this kind takes all 5 MiB in a single URB.
TEST_F(LinkTest, SecondKindSendsFiveMegabytesAsOneUrb) {
  Start(device::profiles::SecondKind(), kMaxTransferSizeSmall);
  const uint32_t length = 5 * 1024 * 1024;
  std::vector<uint8_t> command = MemoryWriteCommand(length);
  ASSERT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), length, true), STATUS_SUCCESS);
  const auto outs = bus.Endpoint()->Outs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].length, length);
  EXPECT_EQ(device->Commands().size(), 1u);
}

TEST_F(LinkTest, BulkTransferOnStoppedDeviceSendsNothing) {
  Start(device::profiles::ClassicUsb2());
  // In the stopped PnP state the transfer fails before any URB is built. The state is restored at
  // 399 for the rest of the test.
  SetPnpState(*adapter, PnpState::Stopped);
  std::vector<uint8_t> command = MemoryWriteCommand(64);
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 64, true), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(bus.Endpoint()->Outs().empty());
  RestorePnpState(*adapter);
}

TEST_F(LinkTest, BulkTransferWithoutPoolFailsCleanly) {
  Start(device::profiles::ClassicUsb2());
  std::vector<uint8_t> command = MemoryWriteCommand(64);
  // Fails the context allocation, then the URB allocation. Each must give INSUFFICIENT_RESOURCES
  // with nothing sent.
  for (kernel::PoolTag tag : {kTagTransferContext, usb::kUrbTag}) {
    kernel::verifier::FailAllocationsWithTag(tag);
    EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 64, true), STATUS_INSUFFICIENT_RESOURCES);
    kernel::verifier::ClearAllocationFaults();
  }
  EXPECT_TRUE(bus.Endpoint()->Outs().empty());
  // The I/O reference count is back at 1 after both failures, so neither failed transfer leaves a
  // reference held.
  EXPECT_EQ(IoReferenceCount(*adapter), 1);
}

struct GoneCase {
  const char* name;
  bool unplug;               // the adapter leaves the bus
  NTSTATUS irpStatus;        // otherwise the bus fails the transfer with these statuses
  usb::USBD_STATUS urbStatus;
  // What the first transfer returns. deviceGone is set by then in every case.
  NTSTATUS firstResult;
};

class DeviceGoneTest : public LinkTest, public ::testing::WithParamInterface<GoneCase> {};

// Once deviceGone is set, every later bulk transfer returns INVALID_DEVICE_STATE without a URB
// reaching the bus. The unchanged UrbCount proves this.
TEST_P(DeviceGoneTest, LaterTransfersNeverReachTheStack) {
  const GoneCase& c = GetParam();
  Start(device::profiles::ClassicUsb2());
  std::vector<uint8_t> command = MemoryWriteCommand(64);
  if (c.unplug) {
    device->Unplug();
  } else {
    usb::UsbFault fault;
    fault.function = usb::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    fault.usbdStatus = c.urbStatus;
    fault.irpStatus = c.irpStatus;
    ASSERT_GE(bus.Bus().AddFault(fault), 0);
  }
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 64, true), c.firstResult);
  EXPECT_EQ(adapter->deviceGone, 1);
  const uint64_t urbs = bus.Bus().UrbCount();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 64, true), STATUS_INVALID_DEVICE_STATE);
  }
  EXPECT_EQ(bus.Bus().UrbCount(), urbs);
  // No pipe reset was tried on a device that is gone.
  EXPECT_TRUE(bus.Endpoint()->Resets().empty());
}

// A USBD_STATUS_DEVICE_GONE URB with a plain UNSUCCESSFUL IRP still marks the device gone, though
// the caller only sees UNSUCCESSFUL.
INSTANTIATE_TEST_SUITE_P(
    Causes, DeviceGoneTest,
    ::testing::Values(
        GoneCase{"Unplugged", true, STATUS_SUCCESS, usb::USBD_STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE},
        GoneCase{"NotConnected", false, STATUS_DEVICE_NOT_CONNECTED, usb::USBD_STATUS_DEV_NOT_RESPONDING,
                 STATUS_DEVICE_NOT_CONNECTED},
        GoneCase{"UrbSaysGone", false, STATUS_UNSUCCESSFUL, usb::USBD_STATUS_DEVICE_GONE, STATUS_UNSUCCESSFUL}),
    [](const auto& info) { return std::string(info.param.name); });

// A single stall fails the transfer and resets only pipe 0x02, and the device is not marked gone.
// The retry then delivers the one command the device records.
TEST_F(LinkTest, FailedBulkTransferResetsThePipeAndTheNextOneGoesThrough) {
  Start(device::profiles::ClassicUsb2());
  std::vector<uint8_t> command = MemoryWriteCommand(256);
  FaultRule stall = FaultRule::OnEndpoint(0x02, FaultKind::Stall);
  stall.times = 1;
  device->AddFault(stall);
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 256, true), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bus.Endpoint()->Resets(), std::vector<uint8_t>{0x02});
  EXPECT_EQ(adapter->deviceGone, 0);
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 256, true), STATUS_SUCCESS);
  EXPECT_EQ(device->Commands().size(), 1u);
}

TEST_F(LinkTest, ChunkTheDeviceTookOnlyPartOfEndsTheTransferAsAFailure) {
  Start(device::profiles::ClassicUsb2(), kMaxTransferSizeSmall);
  const uint32_t length = 2 * kMaxTransferSizeSmall;
  std::vector<uint8_t> command = MemoryWriteCommand(length);
  FaultRule shortOut = FaultRule::OnEndpoint(0x02, FaultKind::Short);
  // The device accepts only 1000 bytes of the first chunk.
  shortOut.shortLength = 1000;
  shortOut.times = 1;
  device->AddFault(shortOut);
  // The transfer fails as a whole. Only the first URB went out, the device recorded no complete
  // command, and the pipe was reset.
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), length, false), STATUS_UNSUCCESSFUL);
  // The second chunk would have landed where the missing bytes belong: it is not sent.
  EXPECT_EQ(bus.Endpoint()->Outs().size(), 1u);
  EXPECT_TRUE(device->Commands().empty());
  EXPECT_EQ(bus.Endpoint()->Resets(), std::vector<uint8_t>{0x02});
}

// The wait allows 10 seconds: at 9 s the sender is still blocked, and at 10 s the transfer is
// cancelled.
TEST_F(LinkTest, BulkTransferTimesOutCancelsAndAbortsTheStream) {
  Start(device::profiles::ClassicUsb2());
  kernel::test::HeldClock clock;
  usb::UsbFault never;
  never.action = usb::FaultAction::NeverComplete;
  never.function = usb::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  never.endpointAddress = 0x02;
  ASSERT_GE(bus.Bus().AddFault(never), 0);
  std::vector<uint8_t> command = MemoryWriteCommand(128);
  NTSTATUS result = STATUS_PENDING;
  kernel::ThreadRef sender = kernel::test::StartThread(
      [&] { result = BulkTransfer(*adapter, adapter->bulkOutPipe, command.data(), 128, true); });
  // The URB is held on the bus before time moves, so the advance runs the transfer's own time-out.
  ASSERT_TRUE(bus.Bus().WaitForHeld(1));
  ASSERT_TRUE(kernel::test::Eventually([] { return kernel::verifier::TimedWaitsInProgress() >= 1; }));
  clock.Advance(kernel::Duration::Seconds(9));
  EXPECT_FALSE(sender.get()->HasEnded());
  clock.Advance(kernel::Duration::Seconds(1));
  kernel::test::WaitForThread(sender);
  EXPECT_EQ(result, STATUS_CANCELLED);
  const auto vendor = VendorControls();
  ASSERT_EQ(vendor.size(), 1u);
  // After the time-out exactly one vendor control request goes out, the stream abort, and the
  // device counts it.
  EXPECT_EQ(vendor[0].setup.bRequest, vendor_request::kStreamAbort);
  EXPECT_EQ(device->Counters().streamAborts, 1u);
  EXPECT_EQ(adapter->deviceGone, 0);
  // A bulk time-out sets no error bits and does not mark the device gone.
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

// ---- Control transfers --------------------------------------------------------------------------

TEST_F(LinkTest, ControlTransferDirectionComesFromTheRequestType) {
  // In bmRequestType, bit 7 chooses the direction: 0xC0 is vendor device-to-host and 0x40 vendor
  // host-to-device. Standard-type requests (0x00, 0x80) are refused before anything is sent.
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  Start(profile);
  // ControlTransfer is called with the control mutex held. Returning early here keeps a failed
  // acquire from running the calls without it.
  if (!AcquireControl(*adapter)) {
    ADD_FAILURE() << "control mutex not obtained";
    return;
  }
  uint8_t reply[4] = {};
  // Starts at 99 so the check at 526 shows the call wrote the moved count.
  uint32_t moved = 99;
  EXPECT_EQ(ControlTransfer(*adapter, 0xC0, vendor_request::kFirmwareInfo, 0, kFirmwareImageVer, reply, 4, 2000,
                            &moved),
            STATUS_SUCCESS);
  EXPECT_EQ(moved, 4u);
  // Assembles the 4 reply bytes little-endian and compares the result with the profile's image
  // version.
  EXPECT_EQ(uint32_t(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24), profile.imageVer);
  EXPECT_EQ(ControlTransfer(*adapter, 0x40, vendor_request::kStreamStart, 0, 0, nullptr, 0, 2000, &moved),
            STATUS_SUCCESS);
  EXPECT_TRUE(device->StreamStarted());
  const size_t sent = bus.Endpoint()->Controls().size();
  EXPECT_EQ(ControlTransfer(*adapter, 0x00, vendor_request::kStreamStart, 0, 0, nullptr, 0, 2000, &moved),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ControlTransfer(*adapter, 0x80, vendor_request::kMemorySize, 0, 0, reply, 1, 2000, &moved),
            STATUS_INVALID_PARAMETER);
  ReleaseControl(*adapter);
  // The two refused requests added no control transfer to the endpoint's list.
  EXPECT_EQ(bus.Endpoint()->Controls().size(), sent);
  EXPECT_EQ(CurrentErrorCode(*adapter), 0u);
}

// With the clock held, the control request stays unanswered until time is advanced by its 2000 ms
// limit.
TEST_F(LinkTest, ControlTransferTimeOutCancelsAndPublishesBothBits) {
  Start(device::profiles::ClassicUsb2());
  kernel::test::HeldClock clock;
  usb::UsbFault never;
  never.action = usb::FaultAction::NeverComplete;
  never.function = usb::URB_FUNCTION_VENDOR_DEVICE;
  ASSERT_GE(bus.Bus().AddFault(never), 0);
  NTSTATUS result = STATUS_PENDING;
  uint8_t size = 0;
  kernel::ThreadRef caller = kernel::test::StartThread([&] { result = MemorySize(*adapter, &size); });
  ASSERT_TRUE(bus.Bus().WaitForHeld(1));
  ASSERT_TRUE(kernel::test::Eventually([] { return kernel::verifier::TimedWaitsInProgress() >= 1; }));
  clock.Advance(kernel::Duration::Milliseconds(2000));
  kernel::test::WaitForThread(caller);
  EXPECT_EQ(result, STATUS_UNSUCCESSFUL);
  // A time-out sets the timed-out bit and also the failed bit, together with the wrapper's own
  // bit.
  const uint32_t expected = error_bits::kRequestWrapper | error_bits::kControlTimedOut | error_bits::kControlFailed;
  EXPECT_EQ(CurrentErrorCode(*adapter), expected);
  // The same word is both in adapter memory and in the published copy.
  EXPECT_EQ(PublishedErrorCode(), expected);
}

TEST_F(LinkTest, ControlFailureSetsItsBitAndTheWordOnlyGrows) {
  Start(device::profiles::ClassicUsb2());
  // The stall applies to every memory-size request, with no count set.
  device->AddFault(FaultRule::OnRequest(vendor_request::kMemorySize, FaultKind::Stall));
  uint8_t size = 0;
  EXPECT_EQ(MemorySize(*adapter, &size), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(PublishedErrorCode(), error_bits::kRequestWrapper | error_bits::kControlFailed);
  // A later success leaves every bit in place, in memory and in the registry.
  uint32_t version = 0;
  EXPECT_EQ(FirmwareInfo(*adapter, kFirmwareImageVer, &version), STATUS_SUCCESS);
  EXPECT_EQ(CurrentErrorCode(*adapter), error_bits::kRequestWrapper | error_bits::kControlFailed);
  EXPECT_EQ(PublishedErrorCode(), error_bits::kRequestWrapper | error_bits::kControlFailed);
}

// Holds the control mutex on a thread of its own until released.
class MutexHolder {
 public:
  // The constructor returns only after the worker thread holds the mutex. held_ is waited on for
  // that.
  explicit MutexHolder(kernel::Mutex& mutex) {
    thread_ = kernel::test::StartThread([&] {
      (void)mutex.Acquire();
      held_.Set();
      (void)kernel::WaitForSingleObject(release_);
      mutex.Release();
    });
    (void)kernel::WaitForSingleObject(held_);
  }
  // Lets the worker release the mutex and then joins it, so the mutex is free again once the
  // holder goes out of scope.
  ~MutexHolder() {
    release_.Set();
    kernel::test::WaitForThread(thread_);
  }

 private:
  // Notification events, both starting unsignalled. A Set stays visible to any later wait.
  kernel::Event held_{kernel::EventType::Notification, false};
  kernel::Event release_{kernel::EventType::Notification, false};
  kernel::ThreadRef thread_;
};

TEST_F(LinkTest, RequestsThatCannotGetTheControlMutexAreNotSent) {
  Start(device::profiles::ClassicUsb2());
  kernel::test::HeldClock clock;
  // The mutex stays held for the whole test, so every request below has to wait for it.
  MutexHolder holder(adapter->controlMutex);
  // Sentinels: STATUS_PENDING and cursor true can only change if the calls returned.
  struct Outcome {
    NTSTATUS memory = STATUS_PENDING;
    bool cursor = true;
    NTSTATUS client = STATUS_PENDING;
    // Counts the calls that have returned, so the loop below knows which wait it is releasing.
    std::atomic<int> calls{0};
  } outcome;
  kernel::ThreadRef caller = kernel::test::StartThread([&] {
    uint8_t size = 0;
    outcome.memory = MemorySize(*adapter, &size);
    ++outcome.calls;
    outcome.cursor = CursorShow(*adapter, 0, 1, true);
    ++outcome.calls;
    uint8_t status[2] = {};
    outcome.client = ClientControlTransfer(*adapter, 2, 0, vendor_request::kMonitorStatus, 0, 0, status, 1, 1,
                                           nullptr, 2000);
    ++outcome.calls;
  });
  // Three waits of 5 s each, one after the other: each is let run out once it is in progress,
  // and the next one is looked for only after its call has returned.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kernel::test::Eventually([] { return kernel::verifier::TimedWaitsInProgress() >= 1; }));
    // Each request waits at most 5 s for the mutex.
    clock.Advance(kernel::Duration::Seconds(5));
    ASSERT_TRUE(kernel::test::Eventually([&] { return outcome.calls.load() == i + 1; }));
  }
  kernel::test::WaitForThread(caller);
  // Each wrapper reports the mutex time-out its own way: UNSUCCESSFUL for MemorySize, false for
  // CursorShow and STATUS_TIMEOUT for the client call.
  EXPECT_EQ(outcome.memory, STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(outcome.cursor);
  EXPECT_EQ(outcome.client, STATUS_TIMEOUT);
  // Nothing reached the device while the mutex was held elsewhere.
  EXPECT_TRUE(bus.Endpoint()->Controls().empty());
  // Only the wrapper with a bit of its own recorded the failure.
  EXPECT_EQ(PublishedErrorCode(), error_bits::kRequestWrapper);
}

struct ClientCase {
  const char* name;
  // Request type: 0 standard, 1 class, 2 vendor, 3 reserved.
  uint8_t type;
  // Recipient: 0 device, 1 interface, 2 endpoint, 3 other. 4 is not a valid recipient.
  uint8_t recipient;
  uint8_t direction;
  NTSTATUS result;            // STATUS_INVALID_PARAMETER: refused before sending
  // By the USB layout, bmRequestType is direction << 7 | type << 5 | recipient. For example,
  // vendor, other, out gives 0x00 | 0x40 | 0x03 = 0x43, and class, endpoint, in gives 0x80 | 0x20
  // | 0x02 = 0xA2.
  uint8_t bmRequestType;      // what reached the device otherwise
};

class ClientControlTest : public LinkTest, public ::testing::WithParamInterface<ClientCase> {};

// Only vendor and class types with recipients 0 to 3 are sent. Of those, only the vendor device
// request is answered by the device, while the others reach it and fail.
TEST_P(ClientControlTest, TypeAndRecipientChooseTheRequest) {
  const ClientCase& c = GetParam();
  Start(device::profiles::ClassicUsb2());
  uint8_t buffer[4] = {};
  uint32_t moved = 0;
  const NTSTATUS status = ClientControlTransfer(*adapter, c.type, c.recipient, vendor_request::kMemorySize, 0, 0,
                                                buffer, 1, c.direction, &moved, 2000);
  const auto controls = bus.Endpoint()->Controls();
  if (c.result == STATUS_INVALID_PARAMETER) {
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(controls.empty());
  } else {
    EXPECT_EQ(status, c.result);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].setup.bmRequestType, c.bmRequestType);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(moved, 1u);
      // The one byte read back is the profile's memory size in MiB.
      EXPECT_EQ(buffer[0], device->Profile().memoryMiB);
    }
  }
  // The mutex was given back on every path.
  if (AcquireControl(*adapter)) {
    ReleaseControl(*adapter);
  } else {
    ADD_FAILURE() << "control mutex still held";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientControlTest,
    ::testing::Values(ClientCase{"VendorDeviceIn", 2, 0, 1, STATUS_SUCCESS, 0xC0},
                      ClientCase{"VendorInterfaceIn", 2, 1, 1, STATUS_UNSUCCESSFUL, 0xC1},
                      ClientCase{"VendorOtherOut", 2, 3, 0, STATUS_UNSUCCESSFUL, 0x43},
                      ClientCase{"ClassEndpointIn", 1, 2, 1, STATUS_UNSUCCESSFUL, 0xA2},
                      ClientCase{"StandardRefused", 0, 0, 1, STATUS_INVALID_PARAMETER, 0},
                      ClientCase{"ReservedTypeRefused", 3, 0, 1, STATUS_INVALID_PARAMETER, 0},
                      ClientCase{"RecipientRefused", 2, 4, 1, STATUS_INVALID_PARAMETER, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe reset that fails because the device left the bus also sets deviceGone.
TEST_F(LinkTest, PipeResetOnAGoneDeviceMarksItGone) {
  Start(device::profiles::ClassicUsb2());
  device->Unplug();
  ASSERT_TRUE(kernel::test::Eventually([&] { return bus.Bus().DeviceGone(); }));
  EXPECT_EQ(ResetPipe(*adapter, adapter->bulkOutPipe), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(adapter->deviceGone, 1);
}

// ---- Write pass-through -------------------------------------------------------------------------

class PipeWriteTest : public LinkTest {
 protected:
  // The write path takes the channel from the file's fsContext, so each test sets it right after
  // opening.
  kernel::FileObject* Open(uint32_t channel) {
    kernel::FileObject* file = nullptr;
    EXPECT_EQ(kernel::io::OpenDevice(fdo, "", kernel::KernelMode, &file), STATUS_SUCCESS);
    if (file) file->fsContext = reinterpret_cast<void*>(uintptr_t(channel));
    return file;
  }
};

TEST_F(PipeWriteTest, WritesGoToTheChannelsPipeInChunks) {
  Start(device::profiles::ClassicUsb2(), kMaxTransferSizeSmall);
  // The pipe tag together with the pipe number of endpoint 0x02 selects the bulk-out pipe.
  kernel::FileObject* file = Open(kPipeChannelTag | PipeNumberOf(0x02));
  const uint32_t length = kMaxTransferSizeSmall + 10;
  std::vector<uint8_t> command = MemoryWriteCommand(length);
  uint32_t written = 0;
  EXPECT_EQ(kernel::io::Write(file, command.data(), length, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, length);
  std::vector<uint32_t> lengths;
  for (const auto& out : bus.Endpoint()->Outs()) lengths.push_back(out.length);
  // A write of max + 10 bytes goes out as two URBs, one of max and one of 10, and the device
  // records one command.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{kMaxTransferSizeSmall, 10}));
  EXPECT_EQ(device->Commands().size(), 1u);
  EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
}

TEST_F(PipeWriteTest, ZeroByteWriteCompletesAtOnce) {
  Start(device::profiles::ClassicUsb2());
  kernel::FileObject* file = Open(kPipeChannelTag | PipeNumberOf(0x02));
  uint8_t byte = 0;
  // Starts at 99 so the check shows the byte count was set to 0.
  uint32_t written = 99;
  EXPECT_EQ(kernel::io::Write(file, &byte, 0, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(bus.Endpoint()->Outs().empty());
  EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
}

TEST_F(PipeWriteTest, FailuresReachTheWriterAndReleaseEverything) {
  Start(device::profiles::ClassicUsb2(), kMaxTransferSizeSmall);
  kernel::FileObject* file = Open(kPipeChannelTag | PipeNumberOf(0x02));
  std::vector<uint8_t> command = MemoryWriteCommand(3 * kMaxTransferSizeSmall);
  // Allocation failures reach the writer as INSUFFICIENT_RESOURCES before any URB is sent.
  for (kernel::PoolTag tag : {kTagTransferContext, usb::kUrbTag}) {
    kernel::verifier::FailAllocationsWithTag(tag);
    EXPECT_EQ(kernel::io::Write(file, command.data(), uint32_t(command.size())), STATUS_INSUFFICIENT_RESOURCES);
    kernel::verifier::ClearAllocationFaults();
  }
  EXPECT_TRUE(bus.Endpoint()->Outs().empty());
  // The second chunk stalls: the write ends there with the failure, the third is never sent.
  FaultRule stall = FaultRule::OnEndpoint(0x02, FaultKind::Stall);
  // skip = 1 lets the first chunk through, so the stall hits the second chunk.
  stall.skip = 1;
  stall.times = 1;
  device->AddFault(stall);
  uint32_t written = 0;
  EXPECT_EQ(kernel::io::Write(file, command.data(), uint32_t(command.size()), &written), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bus.Endpoint()->Outs().size(), 2u);
  // After the failed write the I/O reference count is back at 1.
  EXPECT_EQ(IoReferenceCount(*adapter), 1);
  EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
}

TEST_F(PipeWriteTest, RefusesChannelsThatAreNotPipesOfTheInterface) {
  Start(device::profiles::ClassicUsb2());
  struct Case {
    uint32_t channel;
    NTSTATUS result;
  };
  // Pipe numbers run from 0 to pipes - 1, so kPipeChannelTag | pipes is the first number that does
  // not exist.
  const uint32_t pipes = adapter->usbConfiguration.interfaceInfo->numberOfPipes;
  for (const Case& c : {Case{0, STATUS_INVALID_HANDLE},
                        Case{kDisplayChannelTag | 1, STATUS_INVALID_HANDLE},
                        // A display name whose "digits" are letters spills into the pipe bits.
                        Case{kDisplayChannelTag | 0x32E, STATUS_INVALID_HANDLE},
                        Case{kPipeChannelTag | pipes, STATUS_INVALID_PARAMETER},
                        Case{kPipeChannelTag | 0xFF, STATUS_INVALID_PARAMETER}}) {
    kernel::FileObject* file = Open(c.channel);
    uint8_t bytes[64] = {};
    EXPECT_EQ(kernel::io::Write(file, bytes, sizeof bytes), c.result) << std::hex << c.channel;
    EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
  }
  // A valid pipe channel is still refused with INVALID_DEVICE_STATE while the device is stopped.
  SetPnpState(*adapter, PnpState::Stopped);
  kernel::FileObject* file = Open(kPipeChannelTag | PipeNumberOf(0x02));
  uint8_t bytes[64] = {};
  EXPECT_EQ(kernel::io::Write(file, bytes, sizeof bytes), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(kernel::io::Close(file), STATUS_SUCCESS);
  RestorePnpState(*adapter);
  // None of the refused writes sent any URB.
  EXPECT_TRUE(bus.Endpoint()->Outs().empty());
}

}  // namespace
}  // namespace driver::test
