// What the control requests do, through the real driver over a virtual adapter: the requests
// served while the adapter is not started, the pass-through and vendor-write piece rules, frame
// counting, the client frame's bounds, kernel addresses kept from user mode, output bytes that
// carry no old memory, head fields with their display-object notices, and the I/O references.
#include "driver/client/control_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "driver/client/association.h"
#include "driver/client/control_codes.h"
#include "driver/client/display_objects.h"
#include "driver/core/io_reference.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/io.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/support/kernel_test.h"
#include "usb/endpoint_device.h"
#include "usb/urb.h"

namespace driver::test {
namespace {

// Reads a little-endian u32 at `at`; the caller must make sure four bytes exist there.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  // Grows the vector with zeros first: writing at offset 12 into a 4-byte vector pads bytes 4 to
  // 11 with 0 and leaves 16 bytes.
  if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}
std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes;
  PutLe32(bytes, 0, value);
  return bytes;
}

// The 24-byte header of the control pass-through.
std::vector<uint8_t> PassThrough(uint32_t timeoutMs, uint32_t type, uint32_t recipient, uint32_t request,
                                 uint32_t value, uint32_t index) {
  // The header holds six little-endian u32 fields in order: timeout, type, recipient, request,
  // value and index.
  std::vector<uint8_t> header(24, 0);
  PutLe32(header, 0, timeoutMs);
  PutLe32(header, 4, type);
  PutLe32(header, 8, recipient);
  PutLe32(header, 12, request);
  PutLe32(header, 16, value);
  PutLe32(header, 20, index);
  return header;
}

// The 16-byte header of the vendor write, then `data`.
std::vector<uint8_t> VendorWrite(uint8_t request, uint16_t value, uint16_t index, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> bytes(16, 0);
  bytes[0] = request;
  bytes[1] = 0x77;  // ignored
  bytes[2] = uint8_t(value), bytes[3] = uint8_t(value >> 8);
  bytes[4] = uint8_t(index), bytes[5] = uint8_t(index >> 8);
  // Bytes 6 to 15 are filled with 0x66, so a handler that read them would show it in the sent
  // request.
  std::fill(bytes.begin() + 6, bytes.end(), 0x66);  // ignored
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// A display object that records what it is told, with the value its data pointer showed.
struct RecordingObject {
  struct Notice {
    void* object;
    uint32_t code;
    uint32_t value;
  };
  static inline std::vector<Notice> notices;
  // Copies the first four bytes behind `data` when there is data; a null data pointer is recorded
  // as 0.
  static uint8_t Callback(void* object, uint32_t code, void* data) {
    uint32_t value = 0;
    if (data != nullptr) std::memcpy(&value, data, sizeof value);
    notices.push_back({object, code, value});
    return 1;
  }
};

class ControlRequestTest : public DriverChainTest {
 protected:
  void SetUp() override {
    // The notice list is static, so it is cleared per test. head0_ is a display channel of head 0,
    // and plain_ carries tag 0.
    RecordingObject::notices.clear();
    ASSERT_TRUE(StartChain());
    head0_ = Open("\\DISP00");
    plain_ = Open("");
    ASSERT_TRUE(head0_ && plain_);
  }

  // One request whose output buffer is filled with `fill` beforehand; returns the status.
  NTSTATUS Request(kernel::FileObject* file, uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength,
                   std::vector<uint8_t>* output = nullptr, uint32_t* information = nullptr, uint8_t fill = 0xC3) {
    // The output is pre-filled so that bytes the handler did not write stay visible as `fill`,
    // 0xC3 by default.
    std::vector<uint8_t> out(outLength, fill);
    uint32_t returned = 0;
    // An empty input and a zero output length are passed as null buffers rather than empty ones.
    const NTSTATUS status =
        kernel::io::DeviceControl(file, code, input.empty() ? nullptr : input.data(), uint32_t(input.size()),
                                  outLength ? out.data() : nullptr, outLength, &returned);
    if (output) *output = out;
    if (information) *information = returned;
    return status;
  }

  std::vector<usb::VirtualEndpoint::ControlRecord> VendorControls() {
    std::vector<usb::VirtualEndpoint::ControlRecord> vendor;
    for (const auto& record : bus().Endpoint()->Controls()) {
      // Bits 5 and 6 of bmRequestType hold the request type, so only vendor requests are kept and
      // standard ones are dropped.
      if ((record.setup.bmRequestType & 0x60) == usb::USB_REQUEST_TYPE_VENDOR) vendor.push_back(record);
    }
    return vendor;
  }

  kernel::FileObject* head0_ = nullptr;
  kernel::FileObject* plain_ = nullptr;
};

// ---- Admission ------------------------------------------------------------------------------------

TEST_F(ControlRequestTest, OnlyTheFiveQueriesAreServedWhileTheAdapterIsNotStarted) {
  struct Case {
    uint32_t code;
    uint32_t outLength;
    bool served;
  };
  const Case cases[] = {
      {IOCTL_UD_QUERY_PRESENT, 4, true},      {IOCTL_UD_GET_INSTANCE_NUMBER, 4, true},
      {IOCTL_UD_GET_ASSOCIATION, 16, true},   {IOCTL_UD_QUERY_EXT_OBJECT, 4, true},
      {IOCTL_UD_QUERY_MIR_OBJECT, 4, true},   {IOCTL_UD_GET_VERSION, 8, false},
      {IOCTL_UD_GET_LAST_ERROR, 4, false},    {IOCTL_UD_QUERY_911, 4, false},
      {UdCode(0x800), 4, false},  // not in the table: the state speaks first
  };
  // "Served" only means not refused for the state; such a request may still fail for its own
  // reasons.
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << when << ", code 0x" << std::hex << c.code);
      const NTSTATUS status = Request(head0_, c.code, {}, c.outLength);
      if (c.served) {
        EXPECT_NE(status, STATUS_INVALID_DEVICE_STATE);
      } else {
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
      }
    }
  };

  // While a start procedure runs (or after one failed) requests are not admitted.
  adapter().requestsAdmitted = 0;
  check("not admitted");
  std::vector<uint8_t> out;
  // Even unadmitted, QUERY_PRESENT answers 1 while the device is there.
  ASSERT_EQ(Request(head0_, IOCTL_UD_QUERY_PRESENT, {}, 4, &out), STATUS_SUCCESS);
  EXPECT_EQ(Le32(out, 0), 1u);
  adapter().requestsAdmitted = 1;

  // The stop is done through query-stop and then stop, the order that the PnP handlers accept.
  ASSERT_EQ(Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  check("stopped");
  uint32_t information = 0;
  ASSERT_EQ(Request(head0_, IOCTL_UD_QUERY_PRESENT, {}, 4, &out, &information), STATUS_SUCCESS);
  EXPECT_EQ(Le32(out, 0), 1u);
  EXPECT_EQ(information, 4u);
  ASSERT_EQ(Request(head0_, IOCTL_UD_GET_INSTANCE_NUMBER, {}, 4, &out), STATUS_SUCCESS);
  EXPECT_EQ(Le32(out, 0), adapter().deviceSlot);
  // A 3-byte output cannot hold the 4-byte answer.
  EXPECT_EQ(Request(head0_, IOCTL_UD_QUERY_PRESENT, {}, 3), STATUS_BUFFER_TOO_SMALL);
  // The one remaining reference is the adapter's initial one.
  EXPECT_EQ(IoReferenceCount(adapter()), 1) << "the not-started requests gave their references back";

  // After surprise removal, the same query still succeeds but answers 0.
  ASSERT_EQ(Pnp(kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  ASSERT_EQ(Request(head0_, IOCTL_UD_QUERY_PRESENT, {}, 4, &out), STATUS_SUCCESS);
  EXPECT_EQ(Le32(out, 0), 0u) << "gone after surprise removal";
}

TEST_F(ControlRequestTest, ARequestHoldsOneReferenceWhileItsHandlerRunsAndNoneAfter) {
  // Kept static because the callback must be captureless for `+callback` to give a plain function
  // pointer.
  static std::atomic<int32_t> countInCallback{0};
  static AdapterContext* watched = nullptr;
  watched = &adapter();
  auto callback = [](void*, uint32_t code, void*) -> uint8_t {
    // Code 21 is the notice that a rotation change sends, as the later notice test shows.
    if (code == 21) countInCallback = IoReferenceCount(*watched);
    return 1;
  };
  int object = 0;
  driver::PublishDisplayObject(adapter().heads[0].extPair, &object, +callback);
  EXPECT_EQ(Request(head0_, IOCTL_UD_SET_ROTATION, U32(1), 4), STATUS_SUCCESS);
  EXPECT_EQ(countInCallback.load(), 2) << "the initial reference and the request's";
  EXPECT_EQ(IoReferenceCount(adapter()), 1);
  // Refusals of every kind give theirs back too.
  EXPECT_EQ(Request(head0_, IOCTL_UD_SET_ROTATION, U32(9), 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Request(plain_, IOCTL_UD_SET_ROTATION, U32(1), 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Request(head0_, IOCTL_UD_SET_ROTATION, {}, 4), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(head0_, IOCTL_UD_GET_MODE_COUNT, {}, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Request(head0_, UdCode(0x800), {}, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoReferenceCount(adapter()), 1);
  driver::PublishDisplayObject(adapter().heads[0].extPair, nullptr, nullptr);
}

// ---- Pass-through ---------------------------------------------------------------------------------

TEST_F(ControlRequestTest, ControlPassThroughCarriesTheHeaderAndItsDataStage) {
  // The log is cleared so that the first vendor control is this request's.
  bus().Endpoint()->ClearLog();
  // Exactly the header: a request without a data stage.
  ASSERT_EQ(Request(plain_, IOCTL_UD_CONTROL_WRITE, PassThrough(2000, 2, 0, 0x103, 0x10000, 1), 0), STATUS_SUCCESS);
  auto controls = VendorControls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].setup.bmRequestType, 0x40);
  EXPECT_EQ(controls[0].setup.bRequest, 0x03) << "low 8 bits of bRequest";
  EXPECT_EQ(controls[0].setup.wValue, 0) << "low 16 bits of wValue";
  EXPECT_EQ(controls[0].setup.wIndex, 1);
  EXPECT_EQ(controls[0].setup.wLength, 0);
  EXPECT_TRUE(device().Output(0).powered);

  // The bytes after the header are the data stage.
  std::vector<uint8_t> withData = PassThrough(2000, 2, 0, 0x10, 2, 0);
  const std::vector<uint8_t> shape = {8, 0, 8, 0, 1, 2, 3, 4, 5, 6};
  withData.insert(withData.end(), shape.begin(), shape.end());
  (void)Request(plain_, IOCTL_UD_CONTROL_WRITE, withData, 0);
  controls = VendorControls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[1].outData, shape);

  // A read answers from the buffer's first byte, Information the bytes the device gave.
  std::vector<uint8_t> out;
  uint32_t information = 0;
  // 16 output bytes are offered and the device gives 4, which is what Information reports.
  ASSERT_EQ(Request(plain_, IOCTL_UD_CONTROL_READ, PassThrough(2000, 2, 0, 0xB0, 0, 4), 16, &out, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(information, 4u);
  EXPECT_EQ(Le32(out, 0), device().Profile().vendorVer);
  EXPECT_EQ(VendorControls().back().setup.wLength, 16) << "the whole output offered";

  // Request types and recipients outside their ranges are refused before anything is sent.
  const size_t sent = bus().Endpoint()->Controls().size();
  EXPECT_EQ(Request(plain_, IOCTL_UD_CONTROL_WRITE, PassThrough(2000, 3, 0, 3, 0, 1), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Request(plain_, IOCTL_UD_CONTROL_WRITE, PassThrough(2000, 2, 4, 3, 0, 1), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Request(plain_, IOCTL_UD_CONTROL_WRITE, PassThrough(2000, 0x102, 0, 3, 0, 1), 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Request(plain_, IOCTL_UD_CONTROL_READ, PassThrough(2000, 2, 0, 0xB0, 0, 4), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bus().Endpoint()->Controls().size(), sent);

  // A failing transfer is reported as such.
  device().AddFault(device::FaultRule::OnRequest(0x03, device::FaultKind::Stall));
  EXPECT_FALSE(NT_SUCCESS(Request(plain_, IOCTL_UD_CONTROL_WRITE, PassThrough(2000, 2, 0, 3, 0, 1), 0)));
  device().ClearFaults();
}

TEST_F(ControlRequestTest, ControlPassThroughWaitsAtMostFiveSecondsWhateverItAsks) {
  usb::UsbFault fault;
  // Vendor device requests never complete. FastClock(100.0) makes kernel time run a hundred times
  // faster than real time.
  fault.action = usb::FaultAction::NeverComplete;
  fault.function = usb::URB_FUNCTION_VENDOR_DEVICE;
  fault.times = 0;
  ASSERT_GE(bus().Bus().AddFault(fault), 0);
  kernel::test::FastClock fast(100.0);
  struct Case {
    uint32_t asked;
    int64_t least;
    int64_t most;
  };
  // Kernel milliseconds; the upper bounds leave room for a loaded machine.
  const Case cases[] = {{0xFFFFFFFF, 5000, 30000}, {60000, 5000, 30000}, {1000, 1000, 4999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    const uint64_t start = kernel::QueryInterruptTime();
    kernel::ThreadRef requester = kernel::test::StartThread([&] {
      status = Request(plain_, IOCTL_UD_CONTROL_WRITE, PassThrough(c.asked, 2, 0, 3, 0, 1), 0);
      done = true;
    });
    // 30 kernel seconds are 300 ms of real time here; an uncapped wait would take weeks.
    const bool ended = kernel::test::Eventually([&] { return done.load(); }, std::chrono::seconds(20));
    ASSERT_TRUE(ended) << "the request still waits";
    kernel::test::WaitForThread(requester);
    // Interrupt time is in 100 ns units, so dividing by 10,000 gives milliseconds: 50,000,000
    // units are 5000 ms.
    const int64_t waited = int64_t(kernel::QueryInterruptTime() - start) / 10'000;
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_GE(waited, c.least);
    EXPECT_LE(waited, c.most);
  }
  bus().Bus().ClearFaults();
}

TEST_F(ControlRequestTest, BulkWriteSendsTheWholeInputAndSucceedsWhateverTheDevice) {
  std::vector<uint8_t> bytes(40);
  // Distinct bytes make the comparison check order as well as length.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 3 + 1);
  bus().Endpoint()->ClearLog();
  ASSERT_EQ(Request(plain_, IOCTL_UD_BULK_WRITE, bytes, 0), STATUS_SUCCESS);
  auto outs = bus().Endpoint()->Outs();
  ASSERT_FALSE(outs.empty());
  EXPECT_EQ(outs.back().endpoint, 0x02);
  EXPECT_EQ(outs.back().length, 40u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), outs.back().head.begin()));

  device().AddFault(device::FaultRule::OnEndpoint(0x02, device::FaultKind::Stall));
  // A stalled bulk endpoint still gives success.
  EXPECT_EQ(Request(plain_, IOCTL_UD_BULK_WRITE, bytes, 0), STATUS_SUCCESS);
  device().ClearFaults();
  // A 23-byte input is refused.
  EXPECT_EQ(Request(plain_, IOCTL_UD_BULK_WRITE, std::vector<uint8_t>(23, 0), 0), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlRequestTest, AnAssociationThatTimesOutStillAnswersItsSixteenBytes) {
  DisplayAssociation* association = adapter().heads[0].association;
  ASSERT_NE(association, nullptr);
  kernel::Event held(kernel::EventType::Notification, false);
  kernel::Event release(kernel::EventType::Notification, false);
  // The holder thread takes the association's mutex and keeps it until `release`, so the request
  // cannot take it.
  kernel::ThreadRef holder = kernel::test::StartThread([&] {
    kernel::MutexGuard guard(association->mutex);
    held.Set();
    (void)kernel::WaitForSingleObject(release);
  });
  (void)kernel::WaitForSingleObject(held);
  // The input holds 5 at byte 0, 1 at byte 8 and 0xABCD at byte 12; PutLe32 zero-pads bytes 4 to
  // 7.
  std::vector<uint8_t> request = U32(5);
  PutLe32(request, 8, 1);  // no wait
  PutLe32(request, 12, 0xABCD);
  std::vector<uint8_t> out;
  uint32_t information = 0;
  {
    // The fast clock is scoped to the request, so its timed wait for the mutex ends quickly.
    kernel::test::FastClock fast(100.0);
    EXPECT_EQ(Request(head0_, IOCTL_UD_ASSOCIATE_DISPLAY, request, 16, &out, &information), STATUS_TIMEOUT);
  }
  // The mutex is released only after the request has returned, and then the holder is joined.
  release.Set();
  kernel::test::WaitForThread(holder);
  EXPECT_EQ(information, 16u) << "a success code, with its answer";
  EXPECT_EQ(Le32(out, 0), 5u);
  EXPECT_EQ(Le32(out, 12), 0xABCDu) << "nothing was done";
}

// ---- Vendor write ---------------------------------------------------------------------------------

TEST_F(ControlRequestTest, VendorWritePieceRules) {
  std::vector<uint8_t> data(1000);
  // A distinct pattern lets each piece be matched to its own slice of the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  struct Piece {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    uint16_t pieceSize;
    std::vector<Piece> pieces;
    NTSTATUS status;
  };
  const std::vector<Case> cases = {
      {"a plain request keeps its index", VendorWrite(0x03, 0, 1), 512, {{0x03, 0, 1, 0}}, STATUS_SUCCESS},
      {"shape data in pieces indexed by offset", VendorWrite(0x10, 2, 0x3333, data), 512,
       {{0x10, 2, 0, 512}, {0x10, 2, 512, 488}}, STATUS_SUCCESS},
      {"a smaller piece size", VendorWrite(0x10, 1, 0, data), 400,
       {{0x10, 1, 0, 400}, {0x10, 1, 400, 400}, {0x10, 1, 800, 200}}, STATUS_SUCCESS},
      {"no data: one empty piece", VendorWrite(0x10, 3, 0x1234), 512, {{0x10, 3, 0, 0}}, STATUS_SUCCESS},
      {"no data and no piece size: one empty piece", VendorWrite(0x10, 3, 0), 0, {{0x10, 3, 0, 0}},
       STATUS_SUCCESS},
      {"data and a piece size of 0: refused, nothing sent", VendorWrite(0x10, 3, 0, data), 0, {},
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // maxCursorTxSize is the piece size that splits the vendor write's data.
    adapter().maxCursorTxSize = c.pieceSize;
    bus().Endpoint()->ClearLog();
    EXPECT_EQ(Request(plain_, IOCTL_UD_VENDOR_WRITE, c.input, 0), c.status);
    const auto controls = VendorControls();
    ASSERT_EQ(controls.size(), c.pieces.size());
    // The offset sums each piece's data size, so a piece is compared with its own slice after the
    // 16-byte header. With 512-byte pieces, the second piece is compared with input bytes 528
    // onward.
    size_t offset = 0;
    for (size_t i = 0; i < controls.size(); ++i) {
      EXPECT_EQ(controls[i].setup.bmRequestType, 0x40);
      EXPECT_EQ(controls[i].setup.bRequest, c.pieces[i].request);
      EXPECT_EQ(controls[i].setup.wValue, c.pieces[i].value);
      EXPECT_EQ(controls[i].setup.wIndex, c.pieces[i].index);
      EXPECT_EQ(controls[i].setup.wLength, c.pieces[i].length);
      if (c.pieces[i].request == 0x10) {
        EXPECT_TRUE(std::equal(controls[i].outData.begin(), controls[i].outData.end(), c.input.begin() + 16 + offset));
        offset += controls[i].outData.size();
      }
    }
  }
  adapter().maxCursorTxSize = 512;

  // The first failing piece ends the sequence; the request still succeeds.
  device().AddFault([] {
    device::FaultRule rule = device::FaultRule::OnRequest(0x10, device::FaultKind::Stall);
    rule.skip = 1;
    return rule;
  }());
  bus().Endpoint()->ClearLog();
  adapter().maxCursorTxSize = 300;
  EXPECT_EQ(Request(plain_, IOCTL_UD_VENDOR_WRITE, VendorWrite(0x10, 0, 0, data), 0), STATUS_SUCCESS);
  EXPECT_EQ(VendorControls().size(), 2u) << "piece 2 failed, pieces 3 and 4 never went";
  device().ClearFaults();
  // The piece size is restored so later tests see the fixture's value.
  adapter().maxCursorTxSize = 512;
}

TEST_F(ControlRequestTest, VendorWriteStopsBetweenPiecesWhenTheDeviceIsGone) {
  std::vector<uint8_t> data(1000, 0x5A);
  usb::UsbFault hold;
  // Hold keeps the first vendor request pending until it is released, which lets the test set
  // deviceGone between pieces.
  hold.action = usb::FaultAction::Hold;
  hold.function = usb::URB_FUNCTION_VENDOR_DEVICE;
  ASSERT_GE(bus().Bus().AddFault(hold), 0);
  bus().Endpoint()->ClearLog();
  NTSTATUS status = STATUS_PENDING;
  kernel::ThreadRef requester = kernel::test::StartThread(
      [&] { status = Request(plain_, IOCTL_UD_VENDOR_WRITE, VendorWrite(0x10, 0, 0, data), 0); });
  ASSERT_TRUE(bus().Bus().WaitForHeld(1));
  adapter().deviceGone = 1;  // what a failed bulk transfer on another thread leaves behind
  // ReleaseHeld reports one held request let go.
  EXPECT_EQ(bus().Bus().ReleaseHeld(), 1u);
  kernel::test::WaitForThread(requester);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(VendorControls().size(), 1u) << "the second piece was not sent";
  adapter().deviceGone = 0;
}

// ---- Frames ---------------------------------------------------------------------------------------

TEST_F(ControlRequestTest, FrameCountingSwitchesAndReadsTheHeadsCount) {
  HeadContext& head = adapter().heads[0];
  // A nonzero count makes the reset on switching visible.
  head.frameCount = 12345;
  std::vector<uint8_t> on(8, 0);
  on[0] = 0x03;  // only bit 0 counts
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_FRAME_COUNTING, on, 0), STATUS_SUCCESS);
  EXPECT_EQ(head.fpsCounting.load(), 1);
  EXPECT_EQ(head.frameCount.load(), 0u) << "switching resets the count";

  // The low word, 5, must appear at bytes 8 to 11 and the high word, 1, at bytes 12 to 15.
  head.frameCount = 0x100000005ull;
  std::vector<uint8_t> record(72);
  // Distinct bytes show that the rest of the record comes back unchanged.
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(0x90 + i);
  record[0] = 0x01;
  std::vector<uint8_t> out;
  uint32_t information = 0;
  ASSERT_EQ(Request(head0_, IOCTL_UD_GET_FRAME_COUNT, record, 72, &out, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 72u);
  EXPECT_EQ(Le32(out, 8), 5u);
  EXPECT_EQ(Le32(out, 12), 1u);
  for (size_t i = 0; i < 72; ++i) {
    if (i >= 8 && i < 16) continue;
    EXPECT_EQ(out[i], record[i]) << "byte " << i << " comes back as it came in";
  }
  record[0] = 0xFE;  // bit 0 clear
  EXPECT_EQ(Request(head0_, IOCTL_UD_GET_FRAME_COUNT, record, 72), STATUS_INVALID_PARAMETER);

  // Bit 0 clear switches counting off.
  on[0] = 0x02;
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_FRAME_COUNTING, on, 0), STATUS_SUCCESS);
  EXPECT_EQ(head.fpsCounting.load(), 0);
}

TEST_F(ControlRequestTest, ClientFrameGoesToHeadZeroWithinItsTransferBuffer) {
  HeadContext& head = adapter().heads[0];
  const std::vector<uint8_t> jpeg = [] {
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x40 + i);
    return bytes;
  }();
  // Start-up gave the head its transfer buffer with its timing table.
  ASSERT_NE(head.transferBuffer, nullptr);
  // The command count is taken first, so exactly one new command must come from this request.
  const size_t before = device().Commands().size();
  // From any channel: the request always addresses head 0.
  ASSERT_EQ(Request(plain_, IOCTL_UD_SEND_HEAD0_FRAME, jpeg, 0), STATUS_SUCCESS);
  const auto commands = device().Commands();
  ASSERT_EQ(commands.size(), before + 1);
  // The test expects the JPEG 48 bytes after the address that the command names.
  const auto payload = device().ReadMemory(commands.back().address + 48, jpeg.size());
  EXPECT_EQ(payload, jpeg);

  // Larger than the transfer buffer holds with its header room and trailer: refused, not sent.
  std::vector<uint8_t> huge(head.transferSize, 0x11);
  EXPECT_EQ(Request(plain_, IOCTL_UD_SEND_HEAD0_FRAME, huge, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(device().Commands().size(), before + 1);
  // After the refusal the job event is left set, meaning no job was left pending.
  EXPECT_TRUE(head.jobDoneEvent.ReadState()) << "the job slot is free again";
}

// ---- Kernel addresses and output bytes -------------------------------------------------------------

TEST_F(ControlRequestTest, KernelAddressesReachKernelCallersOnly) {
  int object = 0;
  // Head 1's extended object is published without a callback. The input tag 0xF001 makes
  // GET_EXT_OBJECT address head 1.
  driver::PublishDisplayObject(adapter().heads[1].extPair, &object, nullptr);
  // The same empty name, but opened in kernel mode.
  kernel::FileObject* kernelPlain = Open("", kernel::KernelMode);
  ASSERT_NE(kernelPlain, nullptr);
  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    const void* address;
  };
  const Case cases[] = {
      {IOCTL_UD_GET_DEVICE_OBJECT, {}, fdo()},
      {IOCTL_UD_GET_EXT_OBJECT, U32(0xF001), &object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << c.code);
    std::vector<uint8_t> out;
    uint32_t information = 0;
    // A user-mode caller is denied, gets Information 0, and the output keeps its 0xC3 fill.
    EXPECT_EQ(Request(plain_, c.code, c.input, sizeof(void*), &out, &information), STATUS_ACCESS_DENIED);
    EXPECT_EQ(information, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xC3; }));

    ASSERT_EQ(Request(kernelPlain, c.code, c.input, sizeof(void*), &out, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof(void*));
    uintptr_t address = 0;
    std::memcpy(&address, out.data(), sizeof address);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(c.address)) << "the whole pointer";
    // Only where pointers are wider than 4 bytes, a 4-byte output is refused rather than given a
    // cut address.
    if (sizeof(void*) > 4) {
      EXPECT_EQ(Request(kernelPlain, c.code, c.input, 4), STATUS_BUFFER_TOO_SMALL) << "no truncated address";
    }
  }
  driver::PublishDisplayObject(adapter().heads[1].extPair, nullptr, nullptr);
  // Once unpublished, there is no object to return.
  EXPECT_EQ(Request(kernelPlain, IOCTL_UD_GET_EXT_OBJECT, U32(0xF001), sizeof(void*)), STATUS_UNSUCCESSFUL);
}

TEST_F(ControlRequestTest, ConstantAnswersAndUnwrittenOutputBytes) {
  // Stored little-endian, this value comes back as 03 00 12 10.
  adapter().lastError = 0x10120003;
  struct Case {
    uint32_t code;
    kernel::FileObject* file;
    std::vector<uint8_t> input;
    uint32_t outLength;
    std::vector<uint8_t> expected;
  };
  const std::vector<uint8_t> junk3 = {0xEE, 0xEE, 0xEE};
  const std::vector<Case> cases = {
      {IOCTL_UD_GET_VERSION, plain_, {}, 8, {0x01, 0x05, 0, 0, 0, 0, 0, 0}},
      {IOCTL_UD_GET_VERSION, plain_, std::vector<uint8_t>(8, 0xEE), 8, {0x01, 0x05, 0, 0, 0, 0, 0, 0}},
      {IOCTL_UD_QUERY_911, plain_, {}, 4, {1, 0, 0, 0}},
      {IOCTL_UD_QUERY_AA5, head0_, {}, 4, {2, 0, 0, 0}},
      {IOCTL_UD_SURFACE_GET_VERSION, plain_, {}, 4, {1, 0, 0, 0}},
      {IOCTL_UD_GET_LAST_ERROR, plain_, {}, 4, {0x03, 0x00, 0x12, 0x10}},
      // Bytes 1 to 7 are not answered: beyond the input they read as zero, never as old memory.
      {IOCTL_UD_QUERY_A07, plain_, {}, 8, {2, 0, 0, 0, 0, 0, 0, 0}},
      {IOCTL_UD_QUERY_A0D, plain_, {}, 8, {1, 0, 0, 0, 0, 0, 0, 0}},
      {IOCTL_UD_QUERY_A07, plain_, junk3, 8, {2, 0xEE, 0xEE, 0, 0, 0, 0, 0}},
      {IOCTL_UD_GET_SIZE_LIMITS, head0_, std::vector<uint8_t>(32, 0xEE), 32,
       {1, 0, 0, 0, 0x00, 0x08, 0, 0, 0x80, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // The u32 that came in goes back as it came, Information within the output.
      {IOCTL_UD_NOP_92F, plain_, {9, 8, 7, 6, 5}, 4, {9, 8, 7, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << c.code << " input " << std::dec << c.input.size());
    std::vector<uint8_t> out;
    uint32_t information = 0;
    ASSERT_EQ(Request(c.file, c.code, c.input, c.outLength, &out, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, c.expected.size());
    // The output is cut to Information so bytes past the answer are not compared.
    out.resize(information);
    EXPECT_EQ(out, c.expected);
  }
  // Information starts at 9 so that the handler's write is seen. A 4-byte echo into 2 output bytes
  // reports 2, and into none reports 0.
  uint32_t information = 9;
  EXPECT_EQ(Request(plain_, IOCTL_UD_NOP_92F, U32(5), 2, nullptr, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 2u);
  EXPECT_EQ(Request(plain_, IOCTL_UD_NOP_92F, U32(5), 0, nullptr, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 0u);
}

// ---- Head fields and display objects ----------------------------------------------------------------

TEST_F(ControlRequestTest, HeadFieldsAreSetCheckedAndReadBack) {
  struct Case {
    uint32_t setCode;
    uint32_t getCode;
    uint32_t value;
    bool accepted;
  };
  // Mirror modes 1 to 3 and rotations 0 to 3 are accepted. The object kind takes any value tried.
  const Case cases[] = {
      {IOCTL_UD_SET_MIRROR_MODE, IOCTL_UD_GET_MIRROR_MODE, 2, true},
      {IOCTL_UD_SET_MIRROR_MODE, IOCTL_UD_GET_MIRROR_MODE, 3, true},
      {IOCTL_UD_SET_MIRROR_MODE, IOCTL_UD_GET_MIRROR_MODE, 1, true},
      {IOCTL_UD_SET_MIRROR_MODE, IOCTL_UD_GET_MIRROR_MODE, 0, false},
      {IOCTL_UD_SET_MIRROR_MODE, IOCTL_UD_GET_MIRROR_MODE, 4, false},
      {IOCTL_UD_SET_ROTATION, IOCTL_UD_GET_ROTATION, 3, true},
      {IOCTL_UD_SET_ROTATION, IOCTL_UD_GET_ROTATION, 0, true},
      {IOCTL_UD_SET_ROTATION, IOCTL_UD_GET_ROTATION, 4, false},
      {IOCTL_UD_SET_ROTATION, IOCTL_UD_GET_ROTATION, 0xFFFFFFFF, false},
      {IOCTL_UD_SET_OBJECT_KIND, IOCTL_UD_GET_OBJECT_KIND, 7, true},
      {IOCTL_UD_SET_OBJECT_KIND, IOCTL_UD_GET_OBJECT_KIND, 0, true},
  };
  // Head 1 gets its own channel so that head 0's values can be checked unchanged afterwards.
  kernel::FileObject* head1 = Open("\\DISP01");
  ASSERT_NE(head1, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << c.setCode << " value " << c.value);
    std::vector<uint8_t> before;
    // The value read first shows that a refused set leaves the field as it was.
    ASSERT_EQ(Request(head1, c.getCode, {}, 4, &before), STATUS_SUCCESS);
    uint32_t information = 0;
    EXPECT_EQ(Request(head1, c.setCode, U32(c.value), 4, nullptr, &information),
              c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    // An accepted set reports 4 bytes even though it has no output buffer.
    EXPECT_EQ(information, c.accepted ? 4u : 0u);
    std::vector<uint8_t> after;
    ASSERT_EQ(Request(head1, c.getCode, {}, 4, &after), STATUS_SUCCESS);
    EXPECT_EQ(Le32(after, 0), c.accepted ? c.value : Le32(before, 0));
  }
  // Head 0 kept its own values.
  std::vector<uint8_t> out;
  ASSERT_EQ(Request(head0_, IOCTL_UD_GET_OBJECT_KIND, {}, 4, &out), STATUS_SUCCESS);
  EXPECT_EQ(Le32(out, 0), 0u);

  // The autodetect byte is kept for the display side.
  ASSERT_EQ(Request(plain_, IOCTL_UD_SET_FBR_AUTODETECT, {7, 9}, 0), STATUS_SUCCESS);
  ASSERT_EQ(Request(plain_, IOCTL_UD_GET_FBR_AUTODETECT, {}, 1, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, std::vector<uint8_t>{7});
}

TEST_F(ControlRequestTest, RotationAndKindChangesAreAnnouncedToTheHeadsObjects) {
  HeadContext& head = adapter().heads[0];
  int extended = 0, mirror = 0, otherHead = 0;
  // Both objects of head 0 and head 1's extended object record notices, so calls to the wrong head
  // would show.
  driver::PublishDisplayObject(head.extPair, &extended, &RecordingObject::Callback);
  driver::PublishDisplayObject(head.mirPair, &mirror, &RecordingObject::Callback);
  driver::PublishDisplayObject(adapter().heads[1].extPair, &otherHead, &RecordingObject::Callback);
  // Setting mirrorMode and clipToVisible first shows what each kind change leaves alone.
  head.mirrorMode = 3;
  head.clipToVisible = 1;

  // Rotation 2 reaches head 0's extended and then mirror object, never head 1's.
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_ROTATION, U32(2), 0), STATUS_SUCCESS);
  ASSERT_EQ(RecordingObject::notices.size(), 2u);
  EXPECT_EQ(RecordingObject::notices[0].object, &extended) << "extended kind first";
  EXPECT_EQ(RecordingObject::notices[1].object, &mirror);
  for (const auto& notice : RecordingObject::notices) {
    EXPECT_EQ(notice.code, 21u);
    EXPECT_EQ(notice.value, 2u);
  }

  RecordingObject::notices.clear();
  EXPECT_EQ(Request(head0_, IOCTL_UD_SET_ROTATION, U32(4), 0), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(RecordingObject::notices.empty()) << "a refused rotation tells nobody";
  // The request is stored while the applied rotation stays 0.
  EXPECT_EQ(head.requestedRotation.load(), 2);
  EXPECT_EQ(head.rotation.load(), 0) << "frames keep their shape until a mode setting turns them";

  // Kind 1 also notifies both objects, with code 22 and the kind as the value.
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_OBJECT_KIND, U32(1), 0), STATUS_SUCCESS);
  EXPECT_EQ(head.mirrorMode.load(), 3) << "a mirror kind leaves the mirror mode";
  EXPECT_EQ(head.clipToVisible, 1);
  ASSERT_EQ(RecordingObject::notices.size(), 2u);
  EXPECT_EQ(RecordingObject::notices[0].code, 22u);
  EXPECT_EQ(RecordingObject::notices[0].value, 1u);

  RecordingObject::notices.clear();
  // Kind 0 resets mirrorMode to 1 and keeps clipToVisible.
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_OBJECT_KIND, U32(0), 0), STATUS_SUCCESS);
  EXPECT_EQ(head.mirrorMode.load(), 1) << "the extended kind shows the desktop unmirrored";
  EXPECT_EQ(head.clipToVisible, 1) << "a frame larger than its mode stays clipped";
  ASSERT_EQ(RecordingObject::notices.size(), 2u);
  EXPECT_EQ(RecordingObject::notices[1].object, &mirror);
  EXPECT_EQ(RecordingObject::notices[1].code, 22u);
  EXPECT_EQ(RecordingObject::notices[1].value, 0u);

  // An object without a callback, or a callback without an object, is not called.
  RecordingObject::notices.clear();
  driver::PublishDisplayObject(head.mirPair, &mirror, nullptr);
  // With the object missing from one pair and the callback from the other, neither is called.
  driver::PublishDisplayObject(head.extPair, nullptr, &RecordingObject::Callback);
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_ROTATION, U32(1), 0), STATUS_SUCCESS);
  EXPECT_TRUE(RecordingObject::notices.empty());

  // Unpublished because the objects are locals of this test and must not be called later.
  driver::PublishDisplayObject(head.extPair, nullptr, nullptr);
  driver::PublishDisplayObject(head.mirPair, nullptr, nullptr);
  driver::PublishDisplayObject(adapter().heads[1].extPair, nullptr, nullptr);
}

TEST_F(ControlRequestTest, EdidBlockAndMonitorNameAreCopiesOfTheCache) {
  HeadContext& head = adapter().heads[0];
  std::vector<uint8_t> cache(128);
  {
    kernel::MutexGuard guard(head.edidMutex);
    ASSERT_NE(head.edidBuffer, nullptr);
    // The whole capacity is filled, but the block returned is only the first 128 bytes.
    for (uint32_t i = 0; i < head.edidCapacity; ++i) head.edidBuffer[i] = uint8_t(i ^ 0x5C);
    std::copy_n(head.edidBuffer, 128, cache.begin());
    std::memcpy(head.monitorName, "Test Monitor\0\0\0", 16);
  }
  std::vector<uint8_t> out;
  uint32_t information = 0;
  // 200 bytes are offered and 128 are returned.
  ASSERT_EQ(Request(head0_, IOCTL_UD_GET_EDID_BLOCK, {}, 200, &out, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 128u);
  out.resize(128);
  EXPECT_EQ(out, cache);
  ASSERT_EQ(Request(head0_, IOCTL_UD_GET_MONITOR_NAME, {}, 16, &out, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "Test Monitor");

  // Without a cache (its allocation failed) there is nothing to copy.
  uint8_t* kept = nullptr;
  {
    kernel::MutexGuard guard(head.edidMutex);
    // The buffer is detached under edidMutex and put back afterwards, so the head still owns it
    // when it is destroyed.
    kept = head.edidBuffer;
    head.edidBuffer = nullptr;
  }
  EXPECT_EQ(Request(head0_, IOCTL_UD_GET_EDID_BLOCK, {}, 128), STATUS_UNSUCCESSFUL);
  {
    kernel::MutexGuard guard(head.edidMutex);
    head.edidBuffer = kept;
  }
}

TEST_F(ControlRequestTest, OutputRequestsDriveTheHead) {
  // With no update thread running, turning the output off reaches the device at once.
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_OUTPUT_ENABLE, {0}, 0), STATUS_SUCCESS);
  EXPECT_FALSE(device().Output(0).powered) << "no update thread: the device is told at once";
  ASSERT_EQ(Request(head0_, IOCTL_UD_SET_OUTPUT_ENABLE, {1}, 0), STATUS_SUCCESS);
  EXPECT_TRUE(device().Output(0).powered);

  HeadContext& head = adapter().heads[0];
  head.regionEvent.Reset();
  // A blank request sets regionEvent and raises blankRequested.
  ASSERT_EQ(Request(head0_, IOCTL_UD_REQUEST_BLANK, {0}, 0), STATUS_SUCCESS);
  EXPECT_TRUE(head.regionEvent.ReadState());
  {
    kernel::SpinLockGuard guard(head.regionLock);
    EXPECT_EQ(head.blankRequested, 1);
    // The flag is cleared under regionLock and the event reset, so no blank carries over.
    head.blankRequested = 0;
  }
  head.regionEvent.Reset();

  // Both stop codes end a running output.
  head.maxWidth = head.frameWidth = head.modeWidth = 64;
  head.maxHeight = head.frameHeight = head.modeHeight = 64;
  head.bitsPerPixel = 32;
  head.bytesPerPixel = 4;
  head.framePitch = 64 * 4;
  ASSERT_TRUE(AllocateOutputBuffers(head));
  std::vector<uint8_t> frame(64 * 64 * 4, 0x80);
  for (uint32_t code : {IOCTL_UD_STOP_OUTPUT, IOCTL_UD_STOP_OUTPUT_959}) {
    SCOPED_TRACE(code);
    // Threads are started afresh for each stop code, which must leave threadRunning at 0.
    ASSERT_TRUE(StartHeadThreads(head, frame.data()));
    ASSERT_EQ(head.threadRunning.load(), 1);
    EXPECT_EQ(Request(head0_, code, {0x42}, 0), STATUS_SUCCESS);
    EXPECT_EQ(head.threadRunning.load(), 0);
  }
}

}  // namespace
}  // namespace driver::test
