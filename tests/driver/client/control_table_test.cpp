// The control vocabulary, row by row: the driver's table against the vocabulary the display side
// was built for, and every row driven through the real driver for its driver-model gate, its
// minimum lengths, where its head comes from, who may call it and what Information it reports,
// with guard bytes behind every output buffer.
#include "driver/client/control_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/client/display_objects.h"
#include "kernel/io.h"
#include "tests/driver/core/driver_fixture.h"

namespace driver::test {
namespace {

// ---- The vocabulary, written down independently of the driver's table ---------------------------

enum class Head { None, Tag, TagWhenFlag0, InputAt0, InputAt8, Always0 };

constexpr uint32_t kAnyModel = 0xFFFFFFFF;
constexpr uint32_t kVariable = 0xFFFFFFFF;  // Information depends on the answer
constexpr uint32_t kDirect = 0xFFFFFFFE;    // the output is a direct buffer
constexpr uint32_t kPtr = sizeof(void*);
// Context, version, table size, 32 zero bytes, then 30 pointer-sized entries.
constexpr uint32_t kInterfaceBytes = kPtr + 4 + 4 + 32 + 30 * kPtr;

struct Row {
  uint32_t code;
  const char* name;
  uint32_t in;
  uint32_t out;  // bytes; for the mode list: bytes per requested record
  Head head;
  uint32_t model;
  bool notStarted;  // served while the adapter is not started
  uint32_t info;
  bool implemented;
};

// clang-format off
const std::vector<Row> kVocabulary = {
  {0x222028, "IOCTL_UD_BULK_WRITE",            24, 0,   Head::None,  kAnyModel, false, 0,   true},
  {0x222030, "IOCTL_UD_CONTROL_WRITE",         24, 0,   Head::None,  kAnyModel, false, 0,   true},
  {0x222034, "IOCTL_UD_CONTROL_READ",          24, 1,   Head::None,  kAnyModel, false, kVariable, true},
  {0x222140, "IOCTL_UD_NOP_850",               4,  0,   Head::None,  kAnyModel, false, 0,   true},
  {0x222144, "IOCTL_UD_QUERY_EXT_OBJECT",      0,  4,   Head::Tag,   kAnyModel, true,  4,   true},
  {0x222148, "IOCTL_UD_SET_OBJECT_KIND",       4,  0,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x22214C, "IOCTL_UD_QUERY_MIR_OBJECT",      0,  4,   Head::Tag,   kAnyModel, true,  4,   true},
  {0x222154, "IOCTL_UD_GET_EXT_OBJECT",        0,  kPtr, Head::InputAt0, kAnyModel, false, kPtr, true},
  {0x22217C, "IOCTL_UD_SET_ROTATION",          4,  0,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x22218C, "IOCTL_UD_GET_EDID_BLOCK",        0,  128, Head::Tag,   kAnyModel, false, 128, true},
  {0x222194, "IOCTL_UD_QUERY_PRESENT",         0,  4,   Head::None,  kAnyModel, true,  4,   true},
  {0x2221A0, "IOCTL_UD_GET_INSTANCE_NUMBER",   0,  4,   Head::None,  kAnyModel, true,  4,   true},
  {0x2221A4, "IOCTL_UD_GET_MONITOR_NAME",      0,  16,  Head::Tag,   kAnyModel, false, 16,  true},
  {0x222444, "IOCTL_UD_QUERY_911",             0,  4,   Head::None,  kAnyModel, false, 4,   true},
  {0x222448, "IOCTL_UD_SET_MIRROR_MODE",       4,  0,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x22244C, "IOCTL_UD_GET_MIRROR_MODE",       0,  4,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x222450, "IOCTL_UD_GET_OBJECT_KIND",       0,  4,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x222454, "IOCTL_UD_GET_ROTATION",          0,  4,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x2224BC, "IOCTL_UD_NOP_92F",               4,  0,   Head::None,  kAnyModel, false, 4,   true},
  {0x222500, "IOCTL_UD_GET_DEVICE_OBJECT",     0,  kPtr, Head::None, kAnyModel, false, kPtr, true},
  {0x22250C, "IOCTL_UD_GET_DISPLAY_INTERFACE", 36, kInterfaceBytes, Head::InputAt8, kAnyModel, false, kInterfaceBytes, true},
  {0x222538, "IOCTL_UD_GET_MODE_COUNT",        0,  4,   Head::Tag,   2,         false, 4,   true},
  {0x22253C, "IOCTL_UD_GET_MODE_LIST",         4,  32,  Head::Tag,   2,         false, kVariable, true},
  {0x222540, "IOCTL_UD_SET_SOURCE_SIZE",       16, 0,   Head::Tag,   2,         false, 0,   true},
  {0x222544, "IOCTL_UD_GET_DEFAULT_MODE",      0,  16,  Head::Tag,   2,         false, 16,  true},
  {0x222549, "IOCTL_UD_WRITE_REGION",          37, 0,   Head::Tag,   2,         false, 0,   true},
  {0x22254C, "IOCTL_UD_SET_CURSOR",            40, 0,   Head::Tag,   2,         false, 0,   true},
  {0x222550, "IOCTL_UD_QUERY_MODE",            0,  20,  Head::Tag,   2,         false, 20,  true},
  {0x222554, "IOCTL_UD_SET_MODE",              20, 0,   Head::TagWhenFlag0, 2,  false, 0,   true},
  {0x222558, "IOCTL_UD_STOP_OUTPUT",           1,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x22255C, "IOCTL_UD_SET_OUTPUT_ENABLE",     1,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x222560, "IOCTL_UD_REQUEST_BLANK",         1,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x222564, "IOCTL_UD_STOP_OUTPUT_959",       1,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x222570, "IOCTL_UD_GET_FBR_AUTODETECT",    0,  1,   Head::None,  kAnyModel, false, 1,   true},
  {0x222574, "IOCTL_UD_SET_FBR_AUTODETECT",    1,  0,   Head::None,  kAnyModel, false, 0,   true},
  {0x2225C0, "IOCTL_UD_SET_HEAD0_MODE",        16, 0,   Head::Always0, kAnyModel, false, 0, true},
  {0x2225C4, "IOCTL_UD_SEND_HEAD0_FRAME",      1,  0,   Head::Always0, kAnyModel, false, 0, true},
  {0x2225C8, "IOCTL_UD_VENDOR_WRITE",          16, 0,   Head::Always0, kAnyModel, false, 0, true},
  {0x222800, "IOCTL_UD_GET_VERSION",           0,  8,   Head::None,  kAnyModel, false, 8,   true},
  {0x222808, "IOCTL_UD_GET_ASSOCIATION",       0,  16,  Head::Tag,   kAnyModel, true,  16,  true},
  {0x22280C, "IOCTL_UD_ASSOCIATE_DISPLAY",     16, 16,  Head::Tag,   0,         false, 16,  true},
  {0x22281C, "IOCTL_UD_QUERY_A07",             0,  8,   Head::None,  kAnyModel, false, 8,   true},
  {0x222828, "IOCTL_UD_GET_LAST_ERROR",        0,  4,   Head::None,  kAnyModel, false, 4,   true},
  {0x222834, "IOCTL_UD_QUERY_A0D",             0,  8,   Head::None,  kAnyModel, false, 8,   true},
  {0x222838, "IOCTL_UD_SET_FRAME_COUNTING",    8,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x22283C, "IOCTL_UD_GET_FRAME_COUNT",       72, 72,  Head::Tag,   kAnyModel, false, 72,  true},
  {0x222840, "IOCTL_UD_GET_SIZE_LIMITS",       0,  32,  Head::Tag,   kAnyModel, false, 32,  true},
  {0x222A94, "IOCTL_UD_QUERY_AA5",             0,  4,   Head::Tag,   kAnyModel, false, 4,   true},
  {0x222C00, "IOCTL_UD_SURFACE_GET_VERSION",   0,  4,   Head::None,  kAnyModel, false, 4,   true},
  {0x222C04, "IOCTL_UD_SURFACE_GET_INFO",      0,  48,  Head::Tag,   kAnyModel, false, 48,  true},
  {0x222C08, "IOCTL_UD_SURFACE_GET_MODES",     0,  8,   Head::Tag,   kAnyModel, false, kVariable, true},
  {0x222C0C, "IOCTL_UD_SURFACE_SET_MODE",      8,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x222C10, "IOCTL_UD_SURFACE_STOP",          4,  0,   Head::Tag,   kAnyModel, false, 0,   true},
  {0x222C15, "IOCTL_UD_SURFACE_PRESENT",       48, kDirect, Head::Tag, kAnyModel, false, 0, true},
  {0x222C18, "IOCTL_UD_SURFACE_SET_QUALITY",   8,  0,   Head::Tag,   kAnyModel, false, 0,   true},
};
// clang-format on

bool IsPassThrough(uint32_t code) { return code == 0x222028 || code == 0x222030 || code == 0x222034; }
bool IsKernelOnly(uint32_t code) { return code == 0x222154 || code == 0x222500 || code == 0x22250C; }

HeadSource DriverHeadSource(Head head) {
  switch (head) {
    case Head::None: return HeadSource::None;
    case Head::Tag: return HeadSource::ChannelTag;
    case Head::TagWhenFlag0: return HeadSource::ChannelTagWhenFlag0;
    case Head::InputAt0:
    case Head::InputAt8: return HeadSource::InputTag;
    case Head::Always0: return HeadSource::Head0;
  }
  return HeadSource::None;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", value);
  return text;
}

// ---- The driver's table against the vocabulary -----------------------------------------------------

TEST(ControlTableTest, EveryCodeHasTheRowTheDisplaySideWasBuiltFor) {
  ASSERT_EQ(kControlTable.size(), kVocabulary.size());
  for (const Row& want : kVocabulary) {
    SCOPED_TRACE(want.name);
    const ControlRow* row = FindControlRow(want.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, want.name);
    EXPECT_EQ(row->method, want.code & 3);
    EXPECT_EQ(row->minInput, want.in);
    if (want.out == kDirect) {
      EXPECT_EQ(row->outputKind, OutputMinimum::DirectBuffer);
    } else if (want.code == IOCTL_UD_GET_MODE_LIST) {
      EXPECT_EQ(row->outputKind, OutputMinimum::PerInputCount);
      EXPECT_EQ(row->minOutput, want.out);
    } else {
      EXPECT_EQ(row->outputKind, OutputMinimum::Bytes);
      EXPECT_EQ(row->minOutput, want.out);
    }
    EXPECT_EQ(row->head, DriverHeadSource(want.head));
    if (want.head == Head::InputAt8) {
      EXPECT_EQ(row->headOffset, 8);
    } else if (want.head == Head::InputAt0) {
      EXPECT_EQ(row->headOffset, 0);
    } else if (want.head == Head::TagWhenFlag0) {
      EXPECT_EQ(row->headOffset, 16);
    }
    EXPECT_EQ(row->driverModel, want.model);
    EXPECT_EQ(row->servedWhileNotStarted, want.notStarted);
    EXPECT_EQ(row->kernelCallersOnly, IsKernelOnly(want.code));
    EXPECT_EQ(row->shortBufferStatus, IsPassThrough(want.code) ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL);
    if (want.info == kVariable) {
      EXPECT_NE(row->information, InformationKind::Fixed);
    } else {
      EXPECT_EQ(row->information, InformationKind::Fixed);
      EXPECT_EQ(row->informationBytes, want.info);
    }
    EXPECT_EQ(row->implemented, want.implemented);
    EXPECT_EQ(row->handler != nullptr, row->implemented);
  }
}

TEST(ControlTableTest, LookupComparesTheWholeCode) {
  for (const Row& want : kVocabulary) {
    SCOPED_TRACE(want.name);
    const uint32_t neighbours[] = {
        want.code ^ (1u << 14),       // read access
        want.code ^ (2u << 14),       // write access
        want.code ^ 1u,               // another method
        (want.code & 0xFFFFu) | (0x23u << 16),  // another device type
        want.code | 0x80000000u,
    };
    for (uint32_t code : neighbours) {
      if (std::any_of(kVocabulary.begin(), kVocabulary.end(), [&](const Row& r) { return r.code == code; })) continue;
      EXPECT_EQ(FindControlRow(code), nullptr) << Hex(code);
    }
  }
  EXPECT_EQ(FindControlRow(UdCode(0x800)), nullptr);
  EXPECT_EQ(FindControlRow(0), nullptr);
}

TEST(ControlTableTest, RowsWaitingForTheirFeaturesAreExactlyThese) {
  const std::set<std::string> expected = {};
  std::set<std::string> waiting;
  for (const ControlRow& row : kControlTable) {
    if (!row.implemented) waiting.insert(std::string(row.name));
  }
  EXPECT_EQ(waiting, expected);
}

TEST(ControlTableTest, ModeListOutputIsCountedInSixtyFourBits) {
  const ControlRow& row = *FindControlRow(IOCTL_UD_GET_MODE_LIST);
  const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(RequiredOutputLength(row, huge, 4), uint64_t{0xFFFFFFFF} * 32);
  const uint8_t three[4] = {3, 0, 0, 0};
  EXPECT_EQ(RequiredOutputLength(row, three, 4), 96u);
  EXPECT_EQ(RequiredOutputLength(row, three, 3), 0u);  // no count without its four bytes
}

// ---- Every row through the driver ------------------------------------------------------------------

constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kUntouched = 0xA5;

struct Outcome {
  NTSTATUS status = STATUS_SUCCESS;
  uint32_t information = 0;
  std::vector<uint8_t> output;  // what the caller's output buffer holds afterwards
};

class ControlRowTest : public DriverChainTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartChain({.driverModel = GetParam()}));
    // The device's information block may settle another model at start; the rows are checked
    // against the one this instance names.
    adapter().driverModel = GetParam();
    // An extended-kind object without a callback: its address can be asked for, nothing is
    // called back.
    driver::PublishDisplayObject(adapter().heads[0].extPair, &dummyObject_, nullptr);
    kernelHead0_ = Open("\\DISP00", kernel::KernelMode);
    kernelHead1_ = Open("\\DISP01", kernel::KernelMode);
    userHead0_ = Open("\\DISP00", kernel::UserMode);
    kernelPlain_ = Open("", kernel::KernelMode);
    kernelHead2_ = Open("\\DISP02", kernel::KernelMode);
    kernelPipe_ = Open("\\PIPE00", kernel::KernelMode);
    ASSERT_TRUE(kernelHead0_ && kernelHead1_ && userHead0_ && kernelPlain_ && kernelHead2_ && kernelPipe_);
  }
  void TearDown() override {
    if (added()) driver::PublishDisplayObject(adapter().heads[0].extPair, nullptr, nullptr);
    DriverChainTest::TearDown();
  }

  // One request with guard bytes behind the output. Whatever the outcome, the guard bytes stay,
  // Information stays within the output, and a failure leaves Information 0 and the output as
  // it was.
  Outcome Call(kernel::FileObject* file, uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength) {
    std::vector<uint8_t> output(outLength + kGuardBytes, kUntouched);
    uint32_t information = 0;
    Outcome outcome;
    outcome.status = kernel::io::DeviceControl(file, code, input.empty() ? nullptr : input.data(),
                                               uint32_t(input.size()), outLength != 0 ? output.data() : nullptr,
                                               outLength, &information);
    outcome.information = information;
    EXPECT_TRUE(std::all_of(output.begin() + outLength, output.end(), [](uint8_t b) { return b == kUntouched; }))
        << "guard bytes overwritten";
    EXPECT_LE(information, outLength);
    if (!NT_SUCCESS(outcome.status)) {
      EXPECT_EQ(information, 0u);
      EXPECT_TRUE(std::all_of(output.begin(), output.begin() + outLength, [](uint8_t b) { return b == kUntouched; }))
          << "a failure wrote the caller's output";
    }
    output.resize(outLength);
    outcome.output = std::move(output);
    return outcome;
  }

  // An input that every check of the row accepts and that the row's own conditions accept too.
  static std::vector<uint8_t> GoodInput(const Row& row) {
    std::vector<uint8_t> input(row.in, 0);
    auto put32 = [&](size_t at, uint32_t value) {
      if (input.size() < at + 4) input.resize(at + 4, 0);
      for (int i = 0; i < 4; ++i) input[at + i] = uint8_t(value >> (8 * i));
    };
    switch (row.code) {
      case IOCTL_UD_CONTROL_WRITE:  // vendor request to the device: output 0 power on
        put32(0, 2000), put32(4, 2), put32(8, 0), put32(12, 0x03), put32(16, 0), put32(20, 1);
        break;
      case IOCTL_UD_CONTROL_READ:  // vendor request from the device: its vendor version
        put32(0, 2000), put32(4, 2), put32(8, 0), put32(12, 0xB0), put32(16, 0), put32(20, 4);
        break;
      case IOCTL_UD_GET_EXT_OBJECT:
        put32(0, 0xF000);
        break;
      case IOCTL_UD_GET_DISPLAY_INTERFACE:
        put32(8, 0xF000);
        break;
      case IOCTL_UD_GET_MODE_LIST:
        put32(0, 1);
        break;
      case IOCTL_UD_SET_HEAD0_MODE:  // a mode every monitor of the chain takes
        put32(0, 1024), put32(4, 768), put32(8, 32), put32(12, 60);
        break;
      case IOCTL_UD_SET_MIRROR_MODE:
        put32(0, 1);
        break;
      case IOCTL_UD_VENDOR_WRITE:  // output 0 power on
        input[0] = 0x03, input[2] = 0, input[4] = 1;
        break;
      case IOCTL_UD_ASSOCIATE_DISPLAY:  // withdraw, without waiting
        put32(0, 0xFFFFFFFF), put32(8, 1);
        break;
      case IOCTL_UD_GET_FRAME_COUNT:
        input[0] = 1;
        break;
      default:
        break;
    }
    return input;
  }
  // The row's minimum output, or room for all the row reports when that is more.
  static uint32_t GoodOutput(const Row& row) {
    if (row.out == kDirect) return 64;
    if (row.info != kVariable && row.info > row.out) return row.info;
    return row.out;
  }
  // What a request that passes every check answers in the chain's state. This instance names its
  // driver model only after START, so no head has a shared surface; and head 0 carries an
  // extended-kind object, which the redirect requests (SET_MODE when it applies to the head) and
  // the cursor request defer to.
  NTSTATUS GoodStatus(const Row& row, kernel::FileObject* file, const std::vector<uint8_t>& input) const {
    if (!row.implemented) return STATUS_NOT_IMPLEMENTED;
    if (row.code >= IOCTL_UD_SURFACE_GET_INFO && row.code <= IOCTL_UD_SURFACE_SET_QUALITY) {
      return STATUS_INVALID_PARAMETER;
    }
    const bool deferring = row.code == IOCTL_UD_GET_DEFAULT_MODE || row.code == IOCTL_UD_SET_SOURCE_SIZE ||
                           row.code == IOCTL_UD_WRITE_REGION || row.code == IOCTL_UD_QUERY_MODE ||
                           row.code == IOCTL_UD_SET_CURSOR ||
                           (row.code == IOCTL_UD_SET_MODE && input.size() > 16 && (input[16] & 1) != 0);
    if (deferring && (file == kernelHead0_ || file == userHead0_)) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
  }

  void CheckGood(const Row& row, kernel::FileObject* file, const std::vector<uint8_t>& input, uint32_t outLength) {
    const Outcome outcome = Call(file, row.code, input, outLength);
    EXPECT_EQ(outcome.status, GoodStatus(row, file, input)) << ::StatusName(outcome.status);
    if (!NT_SUCCESS(outcome.status)) return;
    if (row.info == kVariable) {
      EXPECT_GT(outcome.information, 0u);
    } else {
      EXPECT_EQ(outcome.information, std::min(row.info, outLength));
    }
  }

  kernel::FileObject* kernelHead0_ = nullptr;
  kernel::FileObject* kernelHead1_ = nullptr;
  kernel::FileObject* userHead0_ = nullptr;
  kernel::FileObject* kernelPlain_ = nullptr;
  kernel::FileObject* kernelHead2_ = nullptr;
  kernel::FileObject* kernelPipe_ = nullptr;

 private:
  int dummyObject_ = 0;
};

TEST_P(ControlRowTest, EveryRowHonoursItsGateLengthsHeadRequestorAndInformation) {
  const uint32_t model = GetParam();
  for (const Row& row : kVocabulary) {
    SCOPED_TRACE(std::string(row.name) + " in driver model " + std::to_string(model));
    const uint32_t code = row.code;
    const NTSTATUS shortStatus = IsPassThrough(code) ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;

    // The model gate comes before any length check: empty buffers are refused by it alone.
    if (row.model != kAnyModel && row.model != model) {
      EXPECT_EQ(Call(kernelHead0_, code, {}, 0).status, STATUS_UNSUCCESSFUL);
      continue;
    }

    const std::vector<uint8_t> good = GoodInput(row);
    const uint32_t goodOut = GoodOutput(row);
    CheckGood(row, kernelHead0_, good, goodOut);

    // Minimum lengths, one byte short each; for a direct buffer, none at all.
    if (row.in > 0) {
      const std::vector<uint8_t> shorter(good.begin(), good.begin() + (row.in - 1));
      EXPECT_EQ(Call(kernelHead0_, code, shorter, goodOut).status, shortStatus) << "input one byte short";
    }
    if (row.out == kDirect) {
      EXPECT_EQ(Call(kernelHead0_, code, good, 0).status, shortStatus) << "no direct buffer";
    } else if (row.out > 0) {
      EXPECT_EQ(Call(kernelHead0_, code, good, row.out - 1).status, shortStatus) << "output one byte short";
    }
    // Rows that report more than they require get less room: Information stays within it.
    if (row.info != kVariable && row.out < row.info) {
      CheckGood(row, kernelHead0_, good, row.out);
      if (row.info > 1) CheckGood(row, kernelHead0_, good, row.info - 1);
    }

    // Where the head comes from.
    switch (row.head) {
      case Head::Tag:
        for (kernel::FileObject* file : {kernelPlain_, kernelHead2_, kernelPipe_}) {
          EXPECT_EQ(Call(file, code, good, goodOut).status, STATUS_INVALID_PARAMETER)
              << "channel " << file->fileName.c_str();
        }
        CheckGood(row, kernelHead1_, good, goodOut);
        break;
      case Head::TagWhenFlag0: {
        std::vector<uint8_t> applied = good;
        applied[16] |= 1;
        EXPECT_EQ(Call(kernelPlain_, code, applied, goodOut).status, STATUS_INVALID_PARAMETER);
        CheckGood(row, kernelHead0_, applied, goodOut);
        CheckGood(row, kernelPlain_, good, goodOut);
        break;
      }
      case Head::InputAt0:
      case Head::InputAt8: {
        const size_t at = row.head == Head::InputAt0 ? 0 : 8;
        CheckGood(row, kernelPlain_, good, goodOut);
        for (uint32_t tag : {0xF002u, 0x0F00u, 0u}) {
          std::vector<uint8_t> other = good;
          for (int i = 0; i < 4; ++i) other[at + i] = uint8_t(tag >> (8 * i));
          EXPECT_EQ(Call(kernelHead0_, code, other, goodOut).status, STATUS_INVALID_PARAMETER) << Hex(tag);
        }
        if (row.in < at + 4) {
          // Only the two bytes of the tag that name head 0 are sent: the rest is not the caller's.
          const std::vector<uint8_t> partial(good.begin(), good.begin() + at + 2);
          EXPECT_EQ(Call(kernelHead0_, code, partial, goodOut).status, STATUS_INVALID_PARAMETER);
        }
        break;
      }
      case Head::None:
      case Head::Always0:
        for (kernel::FileObject* file : {kernelPlain_, kernelPipe_, kernelHead2_}) {
          CheckGood(row, file, good, goodOut);
        }
        break;
    }

    // Addresses of kernel objects reach kernel-mode callers only.
    if (IsKernelOnly(code)) {
      EXPECT_EQ(Call(userHead0_, code, good, goodOut).status, STATUS_ACCESS_DENIED);
    } else {
      CheckGood(row, userHead0_, good, goodOut);
    }
  }

  // A code outside the table, in the same device type.
  std::vector<uint8_t> buffer(64, 0);
  EXPECT_EQ(Call(kernelHead0_, UdCode(0x800), buffer, 64).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(kernelHead0_, IOCTL_UD_GET_VERSION | (1u << 14), {}, 8).status, STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(DriverModels, ControlRowTest, ::testing::Values(0u, 2u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Model" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace driver::test
