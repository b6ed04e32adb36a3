// Tests of the bus driver base against the scripted device: URBs carried out and completed on the
// bus thread at dispatch level, pipes of the selected configuration, IN transfers that wait for
// data, cancellation, the device leaving, injected faults, device power states, the wait-wake
// request the PDO holds, and the capabilities it answers.
#include "usb/bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "kernel/io.h"
#include "kernel/irql.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "tests/support/kernel_test.h"
#include "tests/usb/descriptor_builder.h"
#include "tests/usb/scripted_device.h"
#include "tests/usb/urb_client.h"
#include "usb/descriptors.h"

namespace usb {
namespace {

using kernel::DeviceObject;
using kernel::Irp;
using test::AsyncUrb;
using test::kPatience;
using test::ScriptedDevice;

constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kStatusIn = 0x83;

// Builds the device descriptor the scripted device answers with. The first test reads it back and
// checks the vendor value, so any field set here can be checked after a round trip through the
// bus.
std::vector<uint8_t> AdapterDeviceDescriptor() {
  DeviceDescriptor d;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.idVendor = 0x17E9;
  d.idProduct = 0x4301;
  d.bNumConfigurations = 1;
  auto b = DeviceDescriptorBytes(d);
  return {b.begin(), b.end()};
}

// A wait-wake request as a driver issues it, through the power manager, observed in its callback.
// The request may be cancelled only while the bus holds it: once completed it is gone.
class WakeRequest {
 public:
  WakeRequest() = default;
  // A test that failed while the bus still holds the request takes it back before it goes.
  ~WakeRequest() {
    // OnDone writes into this object through the context pointer. A request still held at
    // destruction is therefore cancelled and waited for, so the callback never runs on a destroyed
    // object. If CancelIrp finds no cancel routine, nothing is waited for.
    if (irp_ && !Done() && kernel::CancelIrp(irp_)) (void)Wait();
  }
  WakeRequest(const WakeRequest&) = delete;
  WakeRequest& operator=(const WakeRequest&) = delete;

  // Passes this object as the callback context and receives the IRP in irp_. The default state,
  // PowerSystemSleeping3, is the system wake state the bus's default capabilities name, so the bus
  // can hold the request rather than refuse it.
  NTSTATUS Issue(DeviceObject* pdo, kernel::SystemPowerState from = kernel::PowerSystemSleeping3) {
    return kernel::PoRequestPowerIrp(pdo, kernel::IRP_MN_WAIT_WAKE, kernel::SystemState(from), &OnDone, this, &irp_);
  }
  // Returns false if the callback has not signalled within kPatience. A hung request then fails
  // the test instead of blocking it.
  bool Wait() { return kernel::WaitForSingleObject(done_, kPatience) == STATUS_SUCCESS; }
  // Reads the event's state without waiting. This lets the tests check that a request has not
  // ended yet.
  bool Done() const { return done_.ReadState(); }
  // Returns what CancelIrp reports: true only when a cancel routine was found and run. A request
  // the bus has already completed, or has not yet taken, gives false.
  bool Cancel() { return kernel::CancelIrp(irp_); }

  // Stays STATUS_PENDING until OnDone copies in the final status. Read it only after Wait or Done
  // reports completion.
  NTSTATUS status = STATUS_PENDING;

 private:
  // Stores the status before setting the event. A thread released by Wait or Done therefore always
  // sees the final status, never STATUS_PENDING.
  static void OnDone(DeviceObject*, uint8_t, kernel::PowerState, void* context, const kernel::IoStatusBlock* io) {
    auto* self = static_cast<WakeRequest*>(context);
    self->status = io->status;
    self->done_.Set();
  }

  Irp* irp_ = nullptr;
  // A notification event stays signalled once set, so Done and repeated Waits keep seeing the
  // completion.
  kernel::Event done_{kernel::EventType::Notification, false};
};

class BusTest : public ::testing::Test {
 protected:
  // The scripted device is given both descriptors before the bus starts over it. Every request in
  // a test is answered from these bytes.
  void SetUp() override {
    device_.SetDeviceDescriptor(AdapterDeviceDescriptor());
    device_.SetConfigurationDescriptor(configuration_);
    ASSERT_EQ(bus_.Start(&device_), STATUS_SUCCESS);
  }
  // Runs even when a test has already stopped the bus itself, as the stop tests and the "bus
  // stopped" wake case do.
  void TearDown() override { bus_.Stop(); }

  // Stops the bus and starts a new one over the same scripted device with other options.
  // Table-driven tests call it so each case begins on a fresh bus.
  void Restart(const UsbBusOptions& options = {}) {
    bus_.Stop();
    ASSERT_EQ(bus_.Start(&device_, options), STATUS_SUCCESS);
  }

  // Issues a wait-wake and waits until the bus holds it.
  void HoldWake(WakeRequest& request) {
    ASSERT_EQ(request.Issue(bus_.Pdo()), STATUS_PENDING);
    // Polls until the bus reports the request held, or until the request has already completed. A
    // refusal must not leave the poll waiting out its whole patience.
    ASSERT_TRUE(kernel::test::Eventually([&] { return bus_.WaitWakePending() || request.Done(); }));
    // Tells the two outcomes of the poll apart. A request that completed was refused, and its
    // status is printed in hex.
    ASSERT_FALSE(request.Done()) << "refused with " << std::hex << request.status;
  }

  NTSTATUS SubmitSync(Urb* urb) { return test::SubmitSync(bus_.Pdo(), urb); }

  // Selects configuration 1 with its one interface and keeps the pipes.
  void Configure() {
    // Pipes are keyed by endpoint address. Indexing a missing address yields a null handle, which
    // the two checks below catch.
    std::map<uint8_t, PipeHandle> pipes;
    ASSERT_EQ(test::SelectInterface0(bus_.Pdo(), configuration_, &pipes), STATUS_SUCCESS);
    bulkOut_ = pipes[kBulkOut];
    statusIn_ = pipes[kStatusIn];
    ASSERT_NE(bulkOut_, nullptr);
    ASSERT_NE(statusIn_, nullptr);
  }

  // Short reads are accepted by default. Pass shortOk = false to make a packet shorter than the
  // buffer complete with an error.
  void BuildStatusRead(Urb* urb, uint8_t* report, uint32_t length, bool shortOk = true) {
    BuildBulkOrInterruptTransfer(urb, statusIn_, report, nullptr, length,
                                 USBD_TRANSFER_DIRECTION_IN | (shortOk ? USBD_SHORT_TRANSFER_OK : 0));
  }

  // The bytes the device hands out as its configuration. The first test compares the descriptor
  // read back through the bus against them byte for byte.
  std::vector<uint8_t> configuration_ = test::AdapterConfiguration();
  ScriptedDevice device_;
  UsbBus bus_;
  PipeHandle bulkOut_ = nullptr;
  PipeHandle statusIn_ = nullptr;
};

TEST_F(BusTest, DescriptorAndVendorRequestsReachTheDeviceAndComeBack) {
  // A USB device descriptor is 18 bytes long, so the full length is requested and must all come
  // back.
  uint8_t deviceBytes[18] = {};
  Urb urb;
  BuildGetDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, deviceBytes, nullptr, sizeof deviceBytes);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.header.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(urb.controlDescriptorRequest.transferred, 18u);
  DeviceDescriptor device;
  ASSERT_EQ(ParseDeviceDescriptor(deviceBytes, &device), STATUS_SUCCESS);
  EXPECT_EQ(device.idVendor, 0x17E9);

  // The header first, then the whole configuration by its total length.
  std::vector<uint8_t> config(9);
  // Only the 9-byte configuration header is read first, because its wTotalLength gives the size of
  // the full descriptor.
  BuildGetDescriptorRequest(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(), nullptr, 9);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  ConfigurationDescriptor header;
  ASSERT_EQ(ParseConfigurationHeader(config, &header), STATUS_SUCCESS);
  // The second request asks for exactly wTotalLength bytes. It becomes controls[2], whose wLength
  // is checked below against the configuration's size.
  config.resize(header.wTotalLength);
  BuildGetDescriptorRequest(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(), nullptr,
                            uint32_t(config.size()));
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  EXPECT_EQ(config, configuration_);

  // Scripts the device's answer to vendor request 0xB0. Without this the request would stall, like
  // 0x99 below.
  device_.AnswerVendorIn(0xB0, {0x00, 0x01, 0x00, 0x00});
  uint8_t version[4] = {};
  // Arguments after the reserved 0: request 0xB0, value 0, index 2. The recorded setup packet
  // below checks that wIndex arrives as 2 and that an IN vendor request has bmRequestType 0xC0.
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0,
                            0xB0, 0, 2, version, nullptr, sizeof version);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.controlVendorClassRequest.transferred, 4u);
  EXPECT_EQ(version[1], 0x01);

  std::vector<uint8_t> timing(32);
  // Fills the OUT payload with 1, 2, …, 32. The device's copy can then be compared byte for byte,
  // and a shifted or truncated copy would show.
  std::iota(timing.begin(), timing.end(), uint8_t(1));
  // With no IN flag this is host-to-device: request 0x12, value 1, index 0. It is recorded as
  // controls[4] with bmRequestType 0x40.
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x12, 1, 0, timing.data(),
                            nullptr, uint32_t(timing.size()));
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.controlVendorClassRequest.transferred, 32u);

  // A class request to interface 1 with no data stage, checked as controls[5]. Code 0x0A is sent
  // as given; the test looks only at the request type.
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, USBD_SHORT_TRANSFER_OK, 0, 0x0A, 0, 1, nullptr,
                            nullptr, 0);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);

  // A request the device does not know stalls.
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0,
                            0x99, 0, 0, version, nullptr, sizeof version);
  // The device stalls an unknown request. The IRP fails with STATUS_UNSUCCESSFUL and the URB
  // carries the stall status.
  EXPECT_EQ(SubmitSync(&urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.header.status, USBD_STATUS_STALL_PID);

  // Seven requests reached the device in order: device descriptor, configuration header, full
  // configuration, vendor IN, vendor OUT, class, and the stalled one. The stalled request still
  // counts because the device saw it before stalling.
  const auto controls = device_.Controls();
  ASSERT_EQ(controls.size(), 7u);
  EXPECT_EQ(controls[0].setup.bmRequestType, 0x80);
  EXPECT_EQ(controls[0].setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
  // Standard descriptor requests put the descriptor type in wValue's high byte: 0x0100 is the
  // device descriptor, 0x0200 below is configuration 0.
  EXPECT_EQ(controls[0].setup.wValue, 0x0100);
  EXPECT_EQ(controls[0].setup.wLength, 18);
  EXPECT_EQ(controls[2].setup.wValue, 0x0200);
  EXPECT_EQ(controls[2].setup.wLength, configuration_.size());
  EXPECT_EQ(controls[3].setup.bmRequestType, 0xC0);
  EXPECT_EQ(controls[3].setup.wIndex, 2);
  EXPECT_EQ(controls[4].setup.bmRequestType, 0x40);
  EXPECT_EQ(controls[4].setup.bRequest, 0x12);
  EXPECT_EQ(controls[4].setup.wValue, 1);
  EXPECT_EQ(controls[4].data, timing);
  EXPECT_EQ(controls[5].setup.bmRequestType, 0x21);  // class, interface recipient
}

TEST_F(BusTest, SelectConfigurationFillsPipesAndDeconfigureRetiresTheirHandles) {
  ParsedInterface interface;
  // Looks for interface 0, alternate setting 0, with class, subclass and protocol left open by
  // kAnyValue.
  ASSERT_EQ(ParseConfigurationDescriptor(configuration_, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &interface),
            STATUS_SUCCESS);
  Urb* select = nullptr;
  // Allocates a select-configuration URB sized for one interface. The URB is submitted twice and
  // released with FreeUrb at the end of the test.
  ASSERT_EQ(CreateConfigurationRequest(configuration_, {&interface, 1}, &select), STATUS_SUCCESS);
  // Set before submission. The bus fills in the endpoint fields but keeps this caller-chosen
  // value, as checked below.
  select->selectConfiguration.interfaces[0].pipes[0].maximumTransferSize = 0xFF000;
  ASSERT_EQ(SubmitSync(select), STATUS_SUCCESS);
  const InterfaceInformation& info = select->selectConfiguration.interfaces[0];
  EXPECT_NE(select->selectConfiguration.configurationHandle, nullptr);
  EXPECT_NE(info.interfaceHandle, nullptr);
  ASSERT_EQ(info.numberOfPipes, 2u);
  EXPECT_EQ(info.pipes[0].endpointAddress, kBulkOut);
  EXPECT_EQ(info.pipes[0].pipeType, PipeType::Bulk);
  EXPECT_EQ(info.pipes[0].maximumPacketSize, 512);
  EXPECT_EQ(info.pipes[0].maximumTransferSize, 0xFF000u);  // the caller's choice stays
  EXPECT_EQ(info.pipes[1].endpointAddress, kStatusIn);
  EXPECT_EQ(info.pipes[1].pipeType, PipeType::Interrupt);
  EXPECT_EQ(info.pipes[1].interval, 4);
  EXPECT_NE(info.pipes[0].pipeHandle, nullptr);
  EXPECT_NE(info.pipes[0].pipeHandle, info.pipes[1].pipeHandle);
  // The first configuration's bulk handle is kept, so the test can show that deconfiguring retires
  // it and reselecting gives a different one.
  PipeHandle oldBulk = info.pipes[0].pipeHandle;

  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Urb urb;
  BuildBulkOrInterruptTransfer(&urb, oldBulk, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  // Only this transfer reaches the device. The one after deconfiguring fails, so Outs() ends with
  // a single entry.
  EXPECT_EQ(SubmitSync(&urb), STATUS_SUCCESS);

  BuildDeconfigureRequest(&urb);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  BuildBulkOrInterruptTransfer(&urb, oldBulk, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitSync(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.header.status, USBD_STATUS_INVALID_PIPE_HANDLE);

  // Selecting again hands out handles that differ from the retired ones.
  ASSERT_EQ(SubmitSync(select), STATUS_SUCCESS);
  EXPECT_NE(select->selectConfiguration.interfaces[0].pipes[0].pipeHandle, oldBulk);
  FreeUrb(select);

  // Three configuration values reached the device: 1 from the first select, 0 from the
  // deconfigure, 1 from the reselect.
  EXPECT_EQ(device_.Configurations(), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(device_.Outs().size(), 1u);
}

TEST_F(BusTest, BulkOutReportsWhatWasSentInOrderFromABufferOrAnMdl) {
  Configure();
  std::vector<uint8_t> first(1000, 0x11), second(3, 0x22), third(4096, 0x33);
  Urb urb;
  for (auto* data : {&first, &second}) {
    BuildBulkOrInterruptTransfer(&urb, bulkOut_, data->data(), nullptr, uint32_t(data->size()),
                                 USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.bulkOrInterruptTransfer.transferred, data->size());
  }
  // Only an MDL, as the write pass-through sends.
  kernel::Mdl* mdl = kernel::AllocateMdl(third.data(), uint32_t(third.size()), false, false, nullptr);
  ASSERT_NE(mdl, nullptr);
  ASSERT_EQ(kernel::ProbeAndLockPages(mdl, kernel::KernelMode, kernel::LockOperation::IoReadAccess), STATUS_SUCCESS);
  BuildBulkOrInterruptTransfer(&urb, bulkOut_, nullptr, mdl, uint32_t(third.size()), USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.bulkOrInterruptTransfer.transferred, third.size());
  // Unlocking comes before freeing, the order an MDL locked with ProbeAndLockPages needs.
  kernel::UnlockPages(mdl);
  kernel::FreeMdl(mdl);

  const auto outs = device_.Outs();
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].endpoint, kBulkOut);
  EXPECT_EQ(outs[0].data, first);
  EXPECT_EQ(outs[1].data, second);
  EXPECT_EQ(outs[2].data, third);
}

TEST_F(BusTest, InterruptInWaitsForDataAndCompletesOnTheBusThreadAtDispatchLevel) {
  Configure();
  uint8_t report[64] = {};
  AsyncUrb read;
  BuildStatusRead(&read.urb, report, sizeof report);
  ASSERT_EQ(read.Submit(bus_.Pdo()), STATUS_PENDING);
  // Returns once the bus holds one pending read on endpoint 0x83. The checks that follow cannot
  // race the submission.
  ASSERT_TRUE(bus_.WaitForPendingIn(kStatusIn, 1));
  EXPECT_FALSE(read.Done());  // nothing has arrived, so nothing can have completed it
  // The device was asked for data once and had none, so the read stays queued inside the bus.
  EXPECT_EQ(device_.InCalls(), 1u);

  std::vector<uint8_t> packet(64, 0);
  packet[0] = 0x04;
  packet[12] = 7;
  packet[19] = 0x04;
  device_.PushIn(kStatusIn, packet);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.urb.header.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(read.urb.bulkOrInterruptTransfer.transferred, 64u);
  EXPECT_EQ(std::vector<uint8_t>(report, report + 64), packet);
  EXPECT_EQ(read.irql, kernel::Irql::Dispatch);
  EXPECT_NE(read.thread, std::this_thread::get_id());

  // Data already there completes at once; every completion comes from the same bus thread.
  device_.PushIn(kStatusIn, {1, 2, 3});
  AsyncUrb shortRead;
  BuildStatusRead(&shortRead.urb, report, sizeof report);
  shortRead.Submit(bus_.Pdo());
  ASSERT_TRUE(shortRead.Wait());
  EXPECT_EQ(shortRead.status, STATUS_SUCCESS);
  EXPECT_EQ(shortRead.urb.bulkOrInterruptTransfer.transferred, 3u);
  EXPECT_EQ(shortRead.thread, read.thread);
  EXPECT_EQ(shortRead.irql, kernel::Irql::Dispatch);

  // Without USBD_SHORT_TRANSFER_OK a short packet is an error.
  device_.PushIn(kStatusIn, {1, 2, 3});
  AsyncUrb strict;
  BuildStatusRead(&strict.urb, report, sizeof report, false);
  strict.Submit(bus_.Pdo());
  ASSERT_TRUE(strict.Wait());
  EXPECT_EQ(strict.urb.header.status, USBD_STATUS_ERROR_SHORT_TRANSFER);
  EXPECT_FALSE(NT_SUCCESS(strict.status));
}

TEST_F(BusTest, CompletionRoutineMayResubmitTheSameRequestFromDispatchLevel) {
  // As the bulk transfer does for a transfer longer than one URB carries: chunk after chunk from
  // the completion routine, without returning to the caller.
  Configure();
  // Drives one IRP through several bulk URBs. Each completion sends the next chunk until the data
  // is used up.
  struct Chunked {
    DeviceObject* pdo;
    PipeHandle pipe;
    Urb urb;
    std::vector<uint8_t> data;
    uint32_t offset = 0;
    uint32_t chunk = 0;
    uint32_t total = 0;
    int submissions = 0;
    kernel::Event done{kernel::EventType::Notification, false};
    NTSTATUS status = STATUS_PENDING;

    void SubmitNext(Irp* irp) {
      // The chunk is the smaller of the chunk size and what remains. For 10000 bytes in 4096-byte
      // chunks that is 4096, 4096, then 1808.
      const uint32_t length = std::min<uint32_t>(chunk, uint32_t(data.size()) - offset);
      BuildBulkOrInterruptTransfer(&urb, pipe, data.data() + offset, nullptr, length, USBD_SHORT_TRANSFER_OK);
      offset += length;
      ++submissions;
      // The next stack location is filled again on every submission, because each pass through the
      // bus consumes it.
      kernel::IoStackLocation* next = kernel::GetNextIrpStackLocation(irp);
      next->majorFunction = kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->parameters.deviceIoControl.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      next->parameters.others.argument1 = &urb;
      // The completion routine is set again on each submission because the completion of the
      // previous pass has used it. Without this, later chunks would never call back.
      kernel::SetCompletionRoutine(irp, &OnComplete, this, true, true, true);
      (void)kernel::CallDriver(pdo, irp);
    }
    // Always returns STATUS_MORE_PROCESSING_REQUIRED. The IRP then stays with this test: it is
    // either resubmitted or freed by the test after the event is set.
    static NTSTATUS OnComplete(DeviceObject*, Irp* irp, void* context) {
      auto* self = static_cast<Chunked*>(context);
      EXPECT_EQ(kernel::CurrentIrql(), kernel::Irql::Dispatch);
      if (NT_SUCCESS(irp->ioStatus.status)) {
        // Only successful passes add to the total. A failed pass goes straight to recording its
        // status and ending the job.
        self->total += self->urb.bulkOrInterruptTransfer.transferred;
        if (self->offset < self->data.size()) {
          self->SubmitNext(irp);
          return STATUS_MORE_PROCESSING_REQUIRED;
        }
      }
      self->status = irp->ioStatus.status;
      self->done.Set();
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  } job{bus_.Pdo(), bulkOut_, {}, std::vector<uint8_t>(10000), 0, 4096};
  std::iota(job.data.begin(), job.data.end(), uint8_t(0));

  // The IRP is allocated with the PDO's stack size, so it has a stack location for the bus's
  // dispatch on every pass.
  Irp* irp = kernel::AllocateIrp(bus_.Pdo()->stackSize);
  ASSERT_NE(irp, nullptr);
  job.SubmitNext(irp);
  ASSERT_EQ(kernel::WaitForSingleObject(job.done, kPatience), STATUS_SUCCESS);
  // Freed only after the event is set. The completion routine has returned
  // MORE_PROCESSING_REQUIRED by then, so no one else touches the IRP.
  kernel::FreeIrp(irp);

  EXPECT_EQ(job.status, STATUS_SUCCESS);
  // 10000 bytes in chunks of at most 4096 need three submissions. The last chunk is 10000 − 2 ×
  // 4096 = 1808 bytes.
  EXPECT_EQ(job.submissions, 3);
  EXPECT_EQ(job.total, 10000u);
  const auto outs = device_.Outs();
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[2].data.size(), 10000u - 2 * 4096);
  std::vector<uint8_t> joined;
  for (const auto& out : outs) joined.insert(joined.end(), out.data.begin(), out.data.end());
  EXPECT_EQ(joined, job.data);
}

TEST_F(BusTest, CancellingAHeldOrWaitingRequestCompletesItCancelled) {
  Configure();
  // The rule stops bulk transfers on endpoint 0x02 inside the bus before they reach the device, so
  // a cancel can find one held.
  bus_.AddFault({.action = FaultAction::Hold, .function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                 .endpointAddress = kBulkOut});
  uint8_t data[16] = {};
  AsyncUrb held;
  BuildBulkOrInterruptTransfer(&held.urb, bulkOut_, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  ASSERT_EQ(held.Submit(bus_.Pdo()), STATUS_PENDING);
  ASSERT_TRUE(bus_.WaitForHeld(1));
  EXPECT_FALSE(held.Done());

  EXPECT_TRUE(held.Cancel());  // the bus's cancel routine ran
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(held.status, STATUS_CANCELLED);
  EXPECT_EQ(held.urb.header.status, USBD_STATUS_CANCELED);
  EXPECT_EQ(held.irql, kernel::Irql::Dispatch);
  EXPECT_NE(held.thread, std::this_thread::get_id());
  EXPECT_EQ(bus_.HeldCount(), 0u);
  // The cancelled transfer was taken back from the hold, so its data never reached the device.
  EXPECT_TRUE(device_.Outs().empty());

  uint8_t report[64];
  AsyncUrb waiting;
  BuildStatusRead(&waiting.urb, report, sizeof report);
  waiting.Submit(bus_.Pdo());
  ASSERT_TRUE(bus_.WaitForPendingIn(kStatusIn, 1));
  EXPECT_TRUE(waiting.Cancel());
  ASSERT_TRUE(waiting.Wait());
  EXPECT_EQ(waiting.status, STATUS_CANCELLED);
  EXPECT_EQ(waiting.urb.header.status, USBD_STATUS_CANCELED);
  // Cancelling removes the read from the bus's queue, so no later data can be delivered into its
  // buffer.
  EXPECT_EQ(bus_.PendingInCount(kStatusIn), 0u);

  // Data that comes later goes to the next read, not to the cancelled one.
  device_.PushIn(kStatusIn, {9, 9});
  AsyncUrb next;
  BuildStatusRead(&next.urb, report, sizeof report);
  next.Submit(bus_.Pdo());
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.urb.bulkOrInterruptTransfer.transferred, 2u);
}

TEST_F(BusTest, HoldingARequestDecidesTheOrderOfARace) {
  Configure();
  // No endpoint is named, so the rule matches the first bulk transfer. Only the first one is held.
  bus_.AddFault({.action = FaultAction::Hold, .function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER});
  uint8_t a[1] = {0xA}, b[1] = {0xB};
  AsyncUrb first, second;
  BuildBulkOrInterruptTransfer(&first.urb, bulkOut_, a, nullptr, 1, USBD_SHORT_TRANSFER_OK);
  BuildBulkOrInterruptTransfer(&second.urb, bulkOut_, b, nullptr, 1, USBD_SHORT_TRANSFER_OK);
  first.Submit(bus_.Pdo());
  ASSERT_TRUE(bus_.WaitForHeld(1));
  second.Submit(bus_.Pdo());  // the rule fired once: this one goes through
  ASSERT_TRUE(second.Wait());
  EXPECT_FALSE(first.Done());

  // Reports that one request was let go. The held transfer then reaches the device after the one
  // submitted later.
  EXPECT_EQ(bus_.ReleaseHeld(), 1u);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  const auto outs = device_.Outs();
  ASSERT_EQ(outs.size(), 2u);
  // The device saw B before A, the reverse of the submission order, because A was held until B had
  // gone through.
  EXPECT_EQ(outs[0].data[0], 0xB);
  EXPECT_EQ(outs[1].data[0], 0xA);
}

TEST_F(BusTest, NeverCompletedRequestEndsOnlyWhenCancelled) {
  Configure();
  // A request caught by NeverComplete counts as held, but ReleaseHeld does not let it go. Only
  // cancellation ends it.
  bus_.AddFault({.action = FaultAction::NeverComplete, .function = URB_FUNCTION_VENDOR_DEVICE});
  AsyncUrb request;
  BuildVendorOrClassRequest(&request.urb, URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x31, 0, 0,
                            nullptr, nullptr, 0);
  request.Submit(bus_.Pdo());
  ASSERT_TRUE(bus_.WaitForHeld(1));
  EXPECT_EQ(bus_.ReleaseHeld(), 0u);
  EXPECT_FALSE(request.Done());
  request.Cancel();
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(request.status, STATUS_CANCELLED);
  // The vendor request was never passed on, so the device recorded no control transfer.
  EXPECT_TRUE(device_.Controls().empty());
}

TEST_F(BusTest, InjectedFaultsFailTheChosenRequestsOnly) {
  Configure();
  // One fault rule per case, applied to the same four requests. failed names which of them the
  // rule should catch.
  struct Case {
    const char* name;
    UsbFault fault;
    std::vector<bool> failed;  // for the four requests below, in order
    NTSTATUS irpStatus;
    USBD_STATUS usbdStatus;
  };
  // The four requests: vendor OUT, bulk OUT on 0x02, vendor OUT, bulk OUT on 0x02.
  const Case cases[] = {
      {"stall every vendor request",
       {.function = URB_FUNCTION_VENDOR_DEVICE, .times = 0},
       {true, false, true, false},
       STATUS_UNSUCCESSFUL,
       USBD_STATUS_STALL_PID},
      {"the third request", {.skip = 2}, {false, false, true, false}, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
      {"the second transfer on endpoint 0x02",
       {.endpointAddress = kBulkOut, .skip = 1, .usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING},
       {false, false, false, true},
       STATUS_UNSUCCESSFUL,
       USBD_STATUS_DEV_NOT_RESPONDING},
      {"control endpoint with a chosen request status",
       {.endpointAddress = 0, .usbdStatus = USBD_STATUS_ERROR_BUSY, .irpStatus = STATUS_DEVICE_NOT_CONNECTED},
       {true, false, false, false},
       STATUS_DEVICE_NOT_CONNECTED,
       USBD_STATUS_ERROR_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules are cleared for each case so an earlier rule, or one added by Configure's fixture,
    // cannot catch a request here.
    bus_.ClearFaults();
    // AddFault returns a non-negative value for an accepted rule.
    ASSERT_GE(bus_.AddFault(c.fault), 0);
    // The device's records pile up across cases, so each case counts only what is added after this
    // point.
    const size_t outsBefore = device_.Outs().size(), controlsBefore = device_.Controls().size();
    size_t reached = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = uint8_t(i);
      Urb urb;
      // Even indexes send a vendor OUT with no data and odd indexes a 1-byte bulk OUT. The order
      // is vendor, bulk, vendor, bulk, as the cases expect.
      if (i % 2 == 0) {
        BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x26, 1, 0, nullptr,
                                  nullptr, 0);
      } else {
        BuildBulkOrInterruptTransfer(&urb, bulkOut_, &byte, nullptr, 1, USBD_SHORT_TRANSFER_OK);
      }
      NTSTATUS status = SubmitSync(&urb);
      if (c.failed[i]) {
        EXPECT_EQ(status, c.irpStatus) << "request " << i;
        EXPECT_EQ(urb.header.status, c.usbdStatus) << "request " << i;
      } else {
        EXPECT_EQ(status, STATUS_SUCCESS) << "request " << i;
        ++reached;
      }
    }
    // A failed request never reaches the device.
    EXPECT_EQ(device_.Outs().size() - outsBefore + device_.Controls().size() - controlsBefore, reached);
  }
}

TEST_F(BusTest, DeviceGoneFailsWhatIsOutstandingAndEverythingAfter) {
  Configure();
  // The rule names only the endpoint, so the bulk transfer on 0x02 is held whatever its function.
  // A status read stays queued alongside it.
  bus_.AddFault({.action = FaultAction::Hold, .endpointAddress = kBulkOut});
  uint8_t data[4] = {}, report[64];
  AsyncUrb held, waiting;
  BuildBulkOrInterruptTransfer(&held.urb, bulkOut_, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  BuildStatusRead(&waiting.urb, report, sizeof report);
  held.Submit(bus_.Pdo());
  waiting.Submit(bus_.Pdo());
  ASSERT_TRUE(bus_.WaitForHeld(1));
  ASSERT_TRUE(bus_.WaitForPendingIn(kStatusIn, 1));

  // Marking the device gone completes both the held transfer and the queued read with
  // STATUS_NO_SUCH_DEVICE and USBD_STATUS_DEVICE_GONE.
  bus_.SetDeviceGone();
  for (AsyncUrb* r : {&held, &waiting}) {
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(r->status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(r->urb.header.status, USBD_STATUS_DEVICE_GONE);
  }
  const size_t controls = device_.Controls().size();
  Urb urb;
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x31, 0, 0, nullptr,
                            nullptr, 0);
  EXPECT_EQ(SubmitSync(&urb), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(urb.header.status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(device_.Controls().size(), controls);
  // The held transfer was failed, not released, so nothing was ever sent out.
  EXPECT_TRUE(device_.Outs().empty());
  EXPECT_TRUE(bus_.DeviceGone());
}

TEST_F(BusTest, DeviceReportingItselfGoneEndsTheBusForLaterRequests) {
  Configure();
  // The device answers every OUT with USBD_STATUS_DEVICE_GONE. One such answer makes the bus treat
  // the device as gone for every later request.
  device_.SetOutStatus(USBD_STATUS_DEVICE_GONE);
  uint8_t data[4] = {};
  Urb urb;
  BuildBulkOrInterruptTransfer(&urb, bulkOut_, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitSync(&urb), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(bus_.DeviceGone());
  BuildVendorOrClassRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x31, 0, 0, nullptr,
                            nullptr, 0);
  EXPECT_EQ(SubmitSync(&urb), STATUS_NO_SUCH_DEVICE);
  // The vendor request after it fails inside the bus, so the device records no control transfer.
  // Configure's select does not count as one.
  EXPECT_TRUE(device_.Controls().empty());
}

TEST_F(BusTest, AbortPipeCancelsTheTransfersWaitingOnItAndResetReachesTheDevice) {
  Configure();
  uint8_t r1[64], r2[64];
  AsyncUrb a, b;
  BuildStatusRead(&a.urb, r1, sizeof r1);
  BuildStatusRead(&b.urb, r2, sizeof r2);
  a.Submit(bus_.Pdo());
  b.Submit(bus_.Pdo());
  // Both reads must be queued on 0x83 before the abort. Otherwise the abort could run before a
  // read arrived, and that read would stay pending.
  ASSERT_TRUE(bus_.WaitForPendingIn(kStatusIn, 2));

  Urb urb;
  BuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, statusIn_);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  for (AsyncUrb* r : {&a, &b}) {
    // Checked without waiting. An abort completes every read queued on the pipe before the abort
    // itself completes.
    ASSERT_TRUE(r->Done());  // completed before the abort itself
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->urb.header.status, USBD_STATUS_CANCELED);
  }
  BuildPipeRequest(&urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkOut_);
  ASSERT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
  // The reset reached the device as a reset of endpoint 0x02 only.
  EXPECT_EQ(device_.Resets(), std::vector<uint8_t>{kBulkOut});
}

TEST_F(BusTest, MalformedRequestsAreRefusedWithoutReachingTheDevice) {
  Configure();
  uint8_t data[8] = {};
  Urb urb;

  BuildBulkOrInterruptTransfer(&urb, bulkOut_, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  // Function code 0x7777 is none the bus handles, so it is refused with
  // USBD_STATUS_INVALID_URB_FUNCTION.
  urb.header.function = 0x7777;
  EXPECT_EQ(SubmitSync(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.header.status, USBD_STATUS_INVALID_URB_FUNCTION);

  BuildBulkOrInterruptTransfer(&urb, bulkOut_, data, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  // A header length smaller than a transfer URB is refused before any field past the header is
  // read.
  urb.header.length = sizeof(UrbHeader);
  EXPECT_EQ(SubmitSync(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.header.status, USBD_STATUS_INVALID_PARAMETER);

  // IN flag on an OUT pipe, and a transfer with a length but no buffer.
  BuildBulkOrInterruptTransfer(&urb, bulkOut_, data, nullptr, sizeof data, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(SubmitSync(&urb), STATUS_INVALID_PARAMETER);
  BuildBulkOrInterruptTransfer(&urb, bulkOut_, nullptr, nullptr, sizeof data, USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitSync(&urb), STATUS_INVALID_PARAMETER);

  // A handle the bus never handed out is refused like a retired one, with
  // USBD_STATUS_INVALID_PIPE_HANDLE.
  BuildBulkOrInterruptTransfer(&urb, reinterpret_cast<PipeHandle>(uintptr_t(0x1234)), data, nullptr, sizeof data,
                               USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitSync(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.header.status, USBD_STATUS_INVALID_PIPE_HANDLE);

  // A select-configuration whose interface is not in the descriptor.
  ParsedInterface interface;
  ASSERT_EQ(ParseConfigurationDescriptor(configuration_, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &interface),
            STATUS_SUCCESS);
  Urb* select = nullptr;
  ASSERT_EQ(CreateConfigurationRequest(configuration_, {&interface, 1}, &select), STATUS_SUCCESS);
  select->selectConfiguration.interfaces[0].interfaceNumber = 5;
  EXPECT_EQ(SubmitSync(select), STATUS_INVALID_PARAMETER);
  FreeUrb(select);

  // Another internal control code is not a URB.
  kernel::Event event(kernel::EventType::Notification, false);
  kernel::IoStatusBlock iosb;
  // Function 7 of the USB device type, sent as an internal control request. The bus refuses it at
  // once because it is not the submit-URB code.
  Irp* irp = kernel::BuildDeviceIoControlRequest(CTL_CODE(kernel::FILE_DEVICE_USB, 7, kernel::METHOD_NEITHER, 0),
                                                 bus_.Pdo(), nullptr, 0, nullptr, 0, true, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(kernel::CallDriver(bus_.Pdo(), irp), STATUS_INVALID_DEVICE_REQUEST);

  EXPECT_TRUE(device_.Outs().empty());
  // Only Configure's selection reached the device. The refused selection of interface 5 added no
  // configuration value.
  EXPECT_EQ(device_.Configurations(), std::vector<uint8_t>{1});
}

TEST_F(BusTest, StoppingTheBusFailsWhatIsStillOutstanding) {
  Configure();
  uint8_t report[64];
  AsyncUrb waiting;
  BuildStatusRead(&waiting.urb, report, sizeof report);
  waiting.Submit(bus_.Pdo());
  ASSERT_TRUE(bus_.WaitForPendingIn(kStatusIn, 1));
  // Stop completes the queued read before it returns, so Done is checked without waiting.
  // Afterwards the PDO is null.
  bus_.Stop();
  ASSERT_TRUE(waiting.Done());
  EXPECT_EQ(waiting.status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(waiting.urb.header.status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(bus_.Pdo(), nullptr);
}

TEST_F(BusTest, PlugAndPlayAndPowerRequestsSucceedAtThePdo) {
  // The PDO starts NotStarted. Start and stop requests move it to Started and Stopped.
  EXPECT_EQ(bus_.PnpState(), PdoPnpState::NotStarted);
  EXPECT_EQ(kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bus_.PnpState(), PdoPnpState::Started);
  kernel::DeviceCapabilities caps{};
  EXPECT_EQ(kernel::pnp::QueryCapabilities(bus_.Pdo(), &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.surpriseRemovalOK, 1u);
  EXPECT_EQ(caps.deviceState[kernel::PowerSystemWorking], kernel::PowerDeviceD0);
  EXPECT_EQ(kernel::power::SendDeviceSetPower(bus_.Pdo(), kernel::PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bus_.PnpState(), PdoPnpState::Stopped);
  // What the bus does not handle keeps the status it came with.
  EXPECT_EQ(kernel::pnp::SendPnp(bus_.Pdo(), 0x18), STATUS_NOT_SUPPORTED);
}

TEST_F(BusTest, DevicePowerRequestsReachTheDeviceBeforeTheyComplete) {
  using kernel::power::SendDeviceSetPower;
  EXPECT_EQ(kernel::power::SendSystemQueryPower(bus_.Pdo(), kernel::PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(kernel::power::SendSystemSetPower(bus_.Pdo(), kernel::PowerSystemSleeping3), STATUS_SUCCESS);
  // The device's record stays empty after a system query and set. It grows only with device power
  // requests, in the order they were sent.
  EXPECT_TRUE(device_.PowerStates().empty()) << "system states reach the device only as device states";
  const kernel::DevicePowerState states[] = {kernel::PowerDeviceD2, kernel::PowerDeviceD3, kernel::PowerDeviceD0};
  std::vector<kernel::DevicePowerState> expected;
  for (const kernel::DevicePowerState state : states) {
    EXPECT_EQ(SendDeviceSetPower(bus_.Pdo(), state), STATUS_SUCCESS);
    expected.push_back(state);
    EXPECT_EQ(device_.PowerStates(), expected);
  }
}

TEST_F(BusTest, CapabilitiesSayWhereTheDeviceSleepsAndFromWhereItWakes) {
  using namespace kernel;  // NOLINT: the power state names
  UsbBusOptions noWake;
  // Every system state maps to D3 except the working state, which maps to D0. No wake states are
  // given.
  for (DevicePowerState& state : noWake.deviceState) state = PowerDeviceD3;
  noWake.deviceState[PowerSystemWorking] = PowerDeviceD0;
  noWake.deviceWake = PowerDeviceUnspecified;
  noWake.systemWake = PowerSystemUnspecified;
  struct Case {
    const char* name;
    UsbBusOptions options;
    // The slice from PowerSystemSleeping1 to PowerSystemMaximum holds five entries, compared with
    // S1 to S5 in order.
    std::vector<DevicePowerState> deviceState;  // S1 to S5
    DevicePowerState deviceWake;
    SystemPowerState systemWake;
    std::vector<uint32_t> wakeFrom;  // D0 to D3
  };
  const Case cases[] = {
      {"default: a USB device with remote wake-up", UsbBusOptions{},
       {PowerDeviceD2, PowerDeviceD2, PowerDeviceD2, PowerDeviceD3, PowerDeviceD3}, PowerDeviceD2,
       PowerSystemSleeping3, {1, 1, 1, 0}},
      {"no wake", noWake, {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD3},
       PowerDeviceUnspecified, PowerSystemUnspecified, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(c.options);
    DeviceCapabilities caps{};
    ASSERT_EQ(pnp::QueryCapabilities(bus_.Pdo(), &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.deviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(std::vector<DevicePowerState>(caps.deviceState + PowerSystemSleeping1,
                                            caps.deviceState + PowerSystemMaximum),
              c.deviceState);
    EXPECT_EQ(caps.deviceWake, c.deviceWake);
    EXPECT_EQ(caps.systemWake, c.systemWake);
    EXPECT_EQ((std::vector<uint32_t>{caps.wakeFromD0, caps.wakeFromD1, caps.wakeFromD2, caps.wakeFromD3}),
              c.wakeFrom);
    EXPECT_EQ(caps.deviceD2, 1u) << "USB suspend";
    EXPECT_EQ(caps.surpriseRemovalOK, 1u);
  }
}

// A held wait-wake ends once, with the status of what ended it; the bus then holds nothing, and a
// new request is held again unless the device has gone.
TEST_F(BusTest, AHeldWaitWakeEndsWhenCancelledWokenOrTheDeviceGoes) {
  struct Case {
    const char* name;
    // Ends the held wait-wake in the way the case is named for. The bus and the request are passed
    // in so each case can use either.
    std::function<void(UsbBus&, WakeRequest&)> end;
    NTSTATUS status;
    bool heldAgain;
  };
  const Case cases[] = {
      {"cancelled", [](UsbBus&, WakeRequest& r) { EXPECT_TRUE(r.Cancel()); }, STATUS_CANCELLED, true},
      {"woken", [](UsbBus& bus, WakeRequest&) { EXPECT_TRUE(bus.TriggerWake()); }, STATUS_SUCCESS, true},
      {"woken with a failure", [](UsbBus& bus, WakeRequest&) { EXPECT_TRUE(bus.TriggerWake(STATUS_UNSUCCESSFUL)); },
       STATUS_UNSUCCESSFUL, true},
      {"device gone", [](UsbBus& bus, WakeRequest&) { bus.SetDeviceGone(); }, STATUS_NO_SUCH_DEVICE, false},
      {"surprise removal",
       [](UsbBus& bus, WakeRequest&) {
         EXPECT_EQ(kernel::pnp::SendPnp(bus.Pdo(), kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
       },
       STATUS_NO_SUCH_DEVICE, false},
      {"removal",
       [](UsbBus& bus, WakeRequest&) {
         EXPECT_EQ(kernel::pnp::SendPnp(bus.Pdo(), kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
       },
       STATUS_NO_SUCH_DEVICE, false},
      {"bus stopped", [](UsbBus& bus, WakeRequest&) { bus.Stop(); }, STATUS_NO_SUCH_DEVICE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the bus. A previous case may have marked the device gone, removed the PDO
    // or stopped the bus.
    Restart();
    WakeRequest request;
    HoldWake(request);
    EXPECT_TRUE(bus_.WaitWakePending());
    c.end(bus_, request);
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.status, c.status);
    EXPECT_FALSE(bus_.WaitWakePending());
    // Once a held request has ended, TriggerWake has nothing to complete and returns false.
    EXPECT_FALSE(bus_.TriggerWake()) << "nothing is held any more";
    // After Stop the PDO is gone, so no second request can be issued for that case.
    if (!bus_.Pdo()) continue;
    WakeRequest next;
    // Issuing still returns STATUS_PENDING after the device has gone. The request is then
    // completed with STATUS_NO_SUCH_DEVICE rather than held.
    ASSERT_EQ(next.Issue(bus_.Pdo()), STATUS_PENDING);
    if (c.heldAgain) {
      // As in HoldWake, the poll also stops on completion, so a refusal shows up as Done rather
      // than a timeout.
      ASSERT_TRUE(kernel::test::Eventually([&] { return bus_.WaitWakePending() || next.Done(); }));
      EXPECT_FALSE(next.Done());
      EXPECT_TRUE(bus_.TriggerWake());
      ASSERT_TRUE(next.Wait());
      EXPECT_EQ(next.status, STATUS_SUCCESS);
    } else {
      ASSERT_TRUE(next.Wait());
      EXPECT_EQ(next.status, STATUS_NO_SUCH_DEVICE);
    }
  }
}

TEST_F(BusTest, AWaitWakeIsRefusedWhileOneIsHeldOrForAStateTheDeviceCannotWakeFrom) {
  WakeRequest held;
  HoldWake(held);
  WakeRequest second;
  ASSERT_EQ(second.Issue(bus_.Pdo()), STATUS_PENDING);
  ASSERT_TRUE(second.Wait());
  // Only one wait-wake can be held. A second is completed with STATUS_DEVICE_BUSY and leaves the
  // first held.
  EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
  EXPECT_FALSE(held.Done()) << "the first is still held";
  EXPECT_TRUE(held.Cancel());
  ASSERT_TRUE(held.Wait());

  WakeRequest fromHibernation;
  ASSERT_EQ(fromHibernation.Issue(bus_.Pdo(), kernel::PowerSystemHibernate), STATUS_PENDING);
  ASSERT_TRUE(fromHibernation.Wait());
  // PowerSystemHibernate is deeper than the Sleeping3 the default capabilities give as the system
  // wake state, so the request is refused.
  EXPECT_EQ(fromHibernation.status, STATUS_INVALID_DEVICE_STATE);

  UsbBusOptions noWake;
  noWake.deviceWake = kernel::PowerDeviceUnspecified;
  noWake.systemWake = kernel::PowerSystemUnspecified;
  // With no wake states configured, even a request from Sleeping3 is refused and nothing is held.
  Restart(noWake);
  WakeRequest unable;
  ASSERT_EQ(unable.Issue(bus_.Pdo()), STATUS_PENDING);
  ASSERT_TRUE(unable.Wait());
  EXPECT_EQ(unable.status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(bus_.WaitWakePending());
}

TEST_F(BusTest, AWaitWakeCancelledBeforeItArrivesIsCompletedCancelled) {
  // Built by hand, so that it can be cancelled before the bus sees it.
  Irp* irp = kernel::AllocateIrp(bus_.Pdo()->stackSize);
  ASSERT_NE(irp, nullptr);
  kernel::IoStackLocation* next = kernel::GetNextIrpStackLocation(irp);
  next->majorFunction = kernel::IRP_MJ_POWER;
  next->minorFunction = kernel::IRP_MN_WAIT_WAKE;
  next->parameters.waitWake.powerState = kernel::PowerSystemSleeping3;
  NTSTATUS completed = STATUS_PENDING;
  // The routine only records the status and returns STATUS_MORE_PROCESSING_REQUIRED. The IRP stays
  // with the test, which frees it at the end.
  kernel::SetCompletionRoutine(
      irp,
      [](DeviceObject*, Irp* done, void* context) -> NTSTATUS {
        *static_cast<NTSTATUS*>(context) = done->ioStatus.status;
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &completed, true, true, true);
  // The cancel finds no cancel routine to run and returns false, but it leaves the IRP marked
  // cancelled.
  EXPECT_FALSE(kernel::CancelIrp(irp)) << "no cancel routine yet";
  EXPECT_EQ(kernel::PoCallDriver(bus_.Pdo(), irp), STATUS_PENDING);
  // Checked right after the call. The bus saw the cancel mark and completed the request cancelled
  // within PoCallDriver, even though that call returned STATUS_PENDING.
  EXPECT_EQ(completed, STATUS_CANCELLED);
  EXPECT_FALSE(bus_.WaitWakePending());
  kernel::FreeIrp(irp);
}

}  // namespace
}  // namespace usb
