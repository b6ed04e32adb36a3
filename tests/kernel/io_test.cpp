// The I/O manager: control requests by method, what a buffered request's system buffer holds and
// how much of it comes back, writes with direct I/O, the file object a create hands to the
// driver, close, and the rule that a dispatch routine completes or pends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "kernel/io.h"
#include "kernel/machine.h"
#include "tests/kernel/io_fixture.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::CompleteIrp;
using test::Log;
using test::TwoDeviceStack;
using testing::ElementsAre;
using testing::HasSubstr;

// The four codes share device type and access and differ in function number and transfer method.
// ReverseInput and the tests below branch on the method alone, so each code exercises one way the
// I/O manager hands buffers to the driver.
constexpr uint32_t kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr uint32_t kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr uint32_t kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_NEITHER, FILE_ANY_ACCESS);

// CTL_CODE packs the device type from bit 16, the access at bit 14, the function at bit 2 and the
// method in the low two bits. 0x22<<16 is 0x220000, and METHOD_NEITHER (3) makes 0x220003. With
// FILE_WRITE_ACCESS (2<<14 = 0x8000) and function 0x801<<2 = 0x2004, the sum is 0x22A004. The
// accessors read those fields back out.
TEST(CtlCodeTest, FieldsAreWhereTheSystemPutsThem) {
  EXPECT_EQ(CTL_CODE(0x22, 0, METHOD_NEITHER, FILE_ANY_ACCESS), 0x220003u);
  EXPECT_EQ(CTL_CODE(0x22, 0x801, METHOD_BUFFERED, FILE_WRITE_ACCESS), 0x22A004u);
  EXPECT_EQ(IoctlMethod(kOutDirect), METHOD_OUT_DIRECT);
  EXPECT_EQ(IoctlFunction(kInDirect), 0x802u);
  EXPECT_EQ(IoctlDeviceType(kBuffered), 0x22u);
}

// A device-control handler that answers with the input reversed, read and written the way the
// code's method gives the buffers to the driver.
NTSTATUS ReverseInput(Irp* irp) {
  IoStackLocation* location = GetCurrentIrpStackLocation(irp);
  const auto& p = location->parameters.deviceIoControl;
  const uint32_t method = IoctlMethod(p.ioControlCode);
  const char* in = nullptr;
  char* out = nullptr;
  // A buffered request has one system buffer for both directions, so in and out alias. That is why
  // the bytes are reversed in a separate std::string before being written back.
  switch (method) {
    case METHOD_BUFFERED:
      in = out = static_cast<char*>(irp->associatedIrp.systemBuffer);
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      in = static_cast<char*>(irp->associatedIrp.systemBuffer);
      // Both direct methods describe the output with an MDL over the caller's buffer. A missing
      // MDL, or one whose byte count differs from the declared output length, is refused with
      // STATUS_INVALID_PARAMETER instead of being written through.
      if (!irp->mdlAddress || MmGetMdlByteCount(irp->mdlAddress) != p.outputBufferLength)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      out = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->mdlAddress));
      break;
    // METHOD_NEITHER gives the driver the caller's own pointers: the input in type3InputBuffer and
    // the output in userBuffer.
    default:
      in = static_cast<const char*>(p.type3InputBuffer);
      out = static_cast<char*>(irp->userBuffer);
  }
  // Only as many bytes as both buffers hold are reversed and reported. With 4 in and 6 out, n is
  // 4, so information is 4 and the rest of the output is never written.
  const uint32_t n = std::min(p.inputBufferLength, p.outputBufferLength);
  std::string reversed(in, n);
  std::reverse(reversed.begin(), reversed.end());
  std::memcpy(out, reversed.data(), n);
  return CompleteIrp(irp, STATUS_SUCCESS, n);
}

// A handler for the device-control requests only; the creates, cleanups and closes around them succeed.
test::Handler OnControl(std::function<NTSTATUS(Irp*)> control) {
  // The control function is moved into the lambda, so the handler owns it after OnControl returns.
  // Every other major function, including the create and close sent by io::OpenDevice and
  // io::Close, completes with success and no information.
  return [control = std::move(control)](DeviceObject*, Irp* irp) {
    if (GetCurrentIrpStackLocation(irp)->majorFunction != IRP_MJ_DEVICE_CONTROL) return CompleteIrp(irp, STATUS_SUCCESS);
    return control(irp);
  };
}

TEST(DeviceControlTest, EachMethodCarriesTheBuffersAndReturnsTheBytes) {
  TwoDeviceStack stack;
  stack.OnUpper(OnControl(&ReverseInput));
  FileObject* file = nullptr;
  // The file is opened on the lower device, yet only the upper handler is set. The lower handler
  // would refuse the request, so the expected success shows that requests enter at the top of the
  // stack the lower device is attached under.
  ASSERT_EQ(io::OpenDevice(stack.lower, "", UserMode, &file), STATUS_SUCCESS);
  for (uint32_t code : {kBuffered, kInDirect, kOutDirect, kNeither}) {
    SCOPED_TRACE(IoctlMethod(code));
    char output[8];
    // The output is prefilled with '#' so that any byte the driver did not report stays visible.
    std::memset(output, '#', sizeof output);
    uint32_t returned = 99;
    // Four input bytes against a declared output of six in an eight-byte array. ReverseInput
    // reports min(4, 6) = 4, and for every method only those four bytes change; bytes 4 to 7 keep
    // their '#'.
    EXPECT_EQ(io::DeviceControl(file, code, "abcd", 4, output, 6, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(output, 8), "dcba####") << "only the returned bytes reach the caller";
  }
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

TEST(DeviceControlTest, BufferedOutputIsCopiedBackByInformationEvenWhenLargerThanTheInput) {
  TwoDeviceStack stack;
  stack.OnUpper(OnControl([](Irp* irp) {
    // One system buffer of the larger length holds the input and takes the output.
    char* buffer = static_cast<char*>(irp->associatedIrp.systemBuffer);
    // The system buffer starts with the two input bytes, although it must also have room for the
    // ten-byte output.
    EXPECT_EQ(std::string(buffer, 2), "in");
    std::memcpy(buffer, "output", 6);
    return CompleteIrp(irp, STATUS_BUFFER_OVERFLOW, 6);  // a warning still copies, as the system does
  }));
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.upper, "", KernelMode, &file), STATUS_SUCCESS);
  char output[10] = {};
  uint32_t returned = 0;
  // The warning status comes back to the caller, and all six reported bytes are copied although
  // only two went in. Because output was zero-initialised, std::string(output) stops after byte 6.
  EXPECT_EQ(io::DeviceControl(file, kBuffered, "in", 2, output, sizeof output, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 6u);
  EXPECT_EQ(std::string(output), "output");
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

TEST(DeviceControlTest, DriverThatPendsAndCompletesFromItsThreadIsWaitedFor) {
  TwoDeviceStack stack;
  Event pended(EventType::Notification, false);
  Irp* held = nullptr;
  stack.OnUpper(OnControl([&](Irp* irp) {
    // The handler marks the request pending and stores it in held before setting the event, so the
    // driver thread never reads held before it is assigned.
    MarkIrpPending(irp);
    held = irp;
    pended.Set();
    return STATUS_PENDING;
  }));
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.upper, "", KernelMode, &file), STATUS_SUCCESS);
  // The driver thread waits up to ten seconds for the handler to pend, then writes into the same
  // system buffer and completes. io::DeviceControl is expected to block until then and only
  // afterwards copy the four bytes back.
  ThreadRef driverThread = test::StartThread([&] {
    ASSERT_EQ(WaitForSingleObject(pended, Duration::Seconds(10)), STATUS_SUCCESS);
    std::memcpy(held->associatedIrp.systemBuffer, "late", 4);
    CompleteIrp(held, STATUS_SUCCESS, 4);
  });
  char output[4] = {};
  uint32_t returned = 0;
  EXPECT_EQ(io::DeviceControl(file, kBuffered, nullptr, 0, output, 4, &returned), STATUS_SUCCESS);
  // The thread is joined before the stack and event go out of scope, so its assertions have
  // finished before teardown.
  test::WaitForThread(driverThread);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::string(output, 4), "late");
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

// The platform promises nothing about a buffered request's system buffer past the input; the
// verifier fills it so that a driver that reports bytes it never wrote is caught.
TEST(DeviceControlTest, BufferedSystemBufferHoldsTheInputThenTheFill) {
  struct Case {
    uint32_t inputLength, outputLength;
  };
  // The cases cover output larger than input, no input, equal lengths, input larger than output,
  // and no output at all.
  const Case cases[] = {{2, 8}, {0, 5}, {4, 4}, {6, 3}, {3, 0}};
  TwoDeviceStack stack;
  std::string seen;
  stack.OnUpper(OnControl([&](Irp* irp) {
    const auto& p = GetCurrentIrpStackLocation(irp)->parameters.deviceIoControl;
    // The handler reads max(input, output) bytes, the size the system buffer is expected to have.
    seen.assign(static_cast<const char*>(irp->associatedIrp.systemBuffer),
                std::max(p.inputBufferLength, p.outputBufferLength));
    return CompleteIrp(irp, STATUS_SUCCESS);
  }));
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.upper, "", KernelMode, &file), STATUS_SUCCESS);
  const char input[] = "abcdef";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.inputLength << ", output " << c.outputLength);
    char output[8] = {};
    EXPECT_EQ(io::DeviceControl(file, kBuffered, input, c.inputLength, output, c.outputLength), STATUS_SUCCESS);
    // The expected buffer is the input bytes followed by the fill for the part only the output
    // length covers. {2, 8} gives "ab" plus six fill bytes, {6, 3} gives all six input bytes and
    // no fill, and {0, 5} gives five fill bytes.
    const std::string expected = std::string(input, c.inputLength) +
                                 std::string(c.outputLength > c.inputLength ? c.outputLength - c.inputLength : 0,
                                             static_cast<char>(verifier::kSystemBufferFill));
    EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

TEST(DeviceControlTest, BytesADriverReportsButNeverWroteReachTheCallerAsTheFill) {
  TwoDeviceStack stack;
  stack.OnUpper(OnControl([](Irp* irp) {
    std::memcpy(irp->associatedIrp.systemBuffer, "ok", 2);
    return CompleteIrp(irp, STATUS_SUCCESS, 4);  // claims four bytes, wrote two
  }));
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.upper, "", KernelMode, &file), STATUS_SUCCESS);
  char output[6];
  std::memset(output, 0, sizeof output);
  uint32_t returned = 0;
  // Reporting four bytes against a six-byte output is within bounds. The caller therefore gets
  // "ok", then two fill bytes that came from the system buffer, and its own last two zero bytes
  // untouched.
  EXPECT_EQ(io::DeviceControl(file, kBuffered, nullptr, 0, output, sizeof output, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 4u);
  const char fill = static_cast<char>(verifier::kSystemBufferFill);
  EXPECT_EQ(std::string(output, sizeof output), std::string("ok") + fill + fill + std::string(2, '\0'));
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

// The I/O manager acts on the information of a buffered request that did not fail: it copies that
// many bytes to the caller, so more than the output length is a breach, also with no output at all.
TEST(IoVerifierDeathTest, BufferedInformationBeyondTheOutputLengthStopsTheProcess) {
  struct Case {
    const char* name;
    uint32_t outputLength;
    uintptr_t information;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"no output, one byte reported", 0, 1, STATUS_SUCCESS},
      {"four bytes of output, five reported", 4, 5, STATUS_SUCCESS},
      {"a warning is copied back too", 4, 8, STATUS_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its stack inside the death-test block, so the whole setup runs in the child
    // process. The results of OpenDevice and DeviceControl are ignored; only the process ending
    // with the rule's message is checked.
    EXPECT_DEATH(
        {
          TwoDeviceStack stack;
          stack.OnUpper(OnControl([&](Irp* irp) { return CompleteIrp(irp, c.status, c.information); }));
          FileObject* file = nullptr;
          (void)io::OpenDevice(stack.upper, "", KernelMode, &file);
          char output[8];
          (void)io::DeviceControl(file, kBuffered, "in", 2, c.outputLength ? output : nullptr, c.outputLength);
        },
        std::string("VERIFIER: ") + verifier::rule::kIrpInformationTooLarge);
  }
}

TEST(DeviceControlTest, InformationOfAFailedOrUnbufferedRequestIsNotHeldToTheOutputLength) {
  TwoDeviceStack stack;
  stack.OnUpper(OnControl([](Irp* irp) {
    // Buffered requests fail with 64 bytes of information against a four-byte output, and
    // METHOD_NEITHER requests succeed with 64 against no output. Neither case is expected to stop
    // the process.
    if (IoctlMethod(GetCurrentIrpStackLocation(irp)->parameters.deviceIoControl.ioControlCode) == METHOD_BUFFERED)
      return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 64);  // the size it wanted; never copied
    return CompleteIrp(irp, STATUS_SUCCESS, 64);
  }));
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.upper, "", KernelMode, &file), STATUS_SUCCESS);
  char output[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(io::DeviceControl(file, kBuffered, "in", 2, output, sizeof output), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(output, 4), "----") << "nothing is copied back for an error";
  EXPECT_EQ(io::DeviceControl(file, kNeither, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

TEST(WriteTest, DirectIoDescribesTheCallersBufferWithALockedMdl) {
  TwoDeviceStack stack;
  // DO_DIRECT_IO on the upper device makes writes arrive with an MDL that describes the caller's
  // own bytes.
  stack.upper->flags |= DO_DIRECT_IO;
  const char data[] = "pixels";
  std::string seen;
  bool sawMdl = false;
  stack.OnUpper([&](DeviceObject*, Irp* irp) {
    IoStackLocation* location = GetCurrentIrpStackLocation(irp);
    // The creates and closes from OpenDevice and Close are simply completed; only writes are
    // inspected.
    if (location->majorFunction != IRP_MJ_WRITE) return CompleteIrp(irp, STATUS_SUCCESS);
    // sawMdl is overwritten by every write, so after the second write it reflects only the
    // zero-length case.
    sawMdl = irp->mdlAddress != nullptr;
    if (!sawMdl) return CompleteIrp(irp, STATUS_SUCCESS, 0);
    // The MDL's virtual address is the caller's array itself, and its byte count equals the write
    // length.
    EXPECT_EQ(MmGetMdlVirtualAddress(irp->mdlAddress), static_cast<const void*>(data));
    EXPECT_EQ(MmGetMdlByteCount(irp->mdlAddress), location->parameters.write.length);
    seen.assign(static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->mdlAddress)), location->parameters.write.length);
    return CompleteIrp(irp, STATUS_SUCCESS, location->parameters.write.length);
  });
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.upper, "\\PIPE00", UserMode, &file), STATUS_SUCCESS);
  uint32_t written = 0;
  // Six bytes are written, leaving out the terminating zero of data.
  EXPECT_EQ(io::Write(file, data, 6, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(seen, "pixels");
  EXPECT_TRUE(sawMdl);
  EXPECT_EQ(io::Write(file, data, 0, &written), STATUS_SUCCESS);
  EXPECT_FALSE(sawMdl) << "a zero-length write carries no MDL";
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
}

TEST(FileObjectTest, CreateSeesTheSuffixAndItsContextFollowsTheFileUntilClose) {
  TwoDeviceStack stack;
  Log log;
  stack.OnUpper([&](DeviceObject*, Irp* irp) {
    IoStackLocation* location = GetCurrentIrpStackLocation(irp);
    FileObject* file = location->fileObject;
    switch (location->majorFunction) {
      case IRP_MJ_CREATE:
        // The log line records the name suffix given to OpenDevice and whether the requestor mode
        // was user or kernel.
        log.Add(std::string("create ") + file->fileName.c_str() + (irp->requestorMode == UserMode ? " user" : " kernel"));
        if (file->fileName.view() == "\\BAD") return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        // The context stored at create should be seen by later requests on the same file object.
        // 0xF001 appears in the log in decimal, as 61441.
        file->fsContext = reinterpret_cast<void*>(uintptr_t{0xF001});
        return CompleteIrp(irp, STATUS_SUCCESS);
      case IRP_MJ_DEVICE_CONTROL:
        log.Add("control on " + std::to_string(reinterpret_cast<uintptr_t>(file->fsContext)));
        return CompleteIrp(irp, STATUS_SUCCESS);
      case IRP_MJ_CLOSE:
        log.Add("close");
        return CompleteIrp(irp, STATUS_SUCCESS);
      default:
        return InvalidDeviceRequest(nullptr, irp);  // cleanup is not served, as by the driver
    }
  });
  FileObject* file = nullptr;
  // The file is opened through the lower device, and the file object records that device, while
  // the requests reach the handler set on the upper device.
  ASSERT_EQ(io::OpenDevice(stack.lower, "\\DISP01", UserMode, &file), STATUS_SUCCESS);
  EXPECT_EQ(file->deviceObject, stack.lower);
  EXPECT_EQ(io::DeviceControl(file, kNeither, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
  FileObject* refused = nullptr;
  // A refused create leaves the out pointer null. No close follows it, so the log ends with the
  // refused create.
  EXPECT_EQ(io::OpenDevice(stack.lower, "\\BAD", KernelMode, &refused), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(refused, nullptr);
  EXPECT_THAT(log.Entries(), ElementsAre("create \\DISP01 user", "control on 61441", "close", "create \\BAD kernel"));
}

TEST(IoVerifierDeathTest, DispatchThatNeitherCompletesNorPendsStopsTheProcess) {
  // The handler returns success without completing the request or marking it pending. The create
  // that OpenDevice sends is expected to end the process with this rule's message.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        stack.OnUpper([](DeviceObject*, Irp*) { return STATUS_SUCCESS; });
        FileObject* file = nullptr;
        (void)io::OpenDevice(stack.upper, "", KernelMode, &file);
      },
      std::string("VERIFIER: ") + verifier::rule::kIrpNotCompletedOrPending);
}

TEST(IoVerifierTest, FileNeverClosedAndDeviceNeverDeletedAreReportedAtShutdown) {
  DriverObject* driver = nullptr;
  // This test builds its device without TwoDeviceStack, so nothing is closed, deleted or unloaded.
  // Shutdown returns the verifier's report, and Boot restores a machine for the tests that follow.
  ASSERT_EQ(pnp::LoadDriver(&test::TestDriverEntry, "\\Registry\\Leaky", &driver), STATUS_SUCCESS);
  DeviceObject* device = nullptr;
  ASSERT_EQ(CreateDevice(driver, sizeof(test::TestDevice), FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
  device->Extension<test::TestDevice>()->handler = [](DeviceObject*, Irp* irp) {
    return CompleteIrp(irp, STATUS_SUCCESS);
  };
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(device, "\\LEFT", KernelMode, &file), STATUS_SUCCESS);
  // The extension was constructed with placement new, so its std::function is destroyed by hand
  // before shutdown. The device itself stays undeleted so the report lists it.
  device->Extension<test::TestDevice>()->~TestDevice();
  std::string report = machine::Shutdown();
  machine::Boot();
  // The file is reported by the name it was opened with, and the driver by its registry path.
  EXPECT_THAT(report, HasSubstr(std::string(verifier::rule::kFileNeverClosed) + ": \"\\LEFT\""));
  EXPECT_THAT(report, HasSubstr(verifier::rule::kDeviceNeverDeleted));
  EXPECT_THAT(report, HasSubstr(std::string(verifier::rule::kDriverNeverUnloaded) + ": \\Registry\\Leaky"));
}

}  // namespace
}  // namespace kernel
