// The display interface as a display driver meets it: the record and its two tables, the kind
// check of each entry, registration of display objects, QueryOrSet, and the frame-buffer
// registration rules, on the whole driver over a virtual adapter.
#include "driver/client/display_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/client/control_codes.h"
#include "driver/client/display_objects.h"
#include "driver/client/mode_list.h"
#include "driver/pipeline/region_queue.h"
#include "tests/driver/core/driver_fixture.h"
#include "usb/wire.h"

namespace driver::test {
namespace {

using namespace display_entry;

// Builds a 36-byte request with the kind at offset 4 and the tag at offset 8, both little-endian.
// Every other byte keeps the 0xEE filler, so the request works without being zeroed. The same
// vector receives the record.
std::vector<uint8_t> InterfaceRequest(uint32_t tag, uint32_t kind) {
  std::vector<uint8_t> input(36, 0xEE);
  usb::WriteLe32(input.data() + 4, kind);
  usb::WriteLe32(input.data() + 8, tag);
  return input;
}

// A display object that records what the adapter tells it and grants every lock.
struct RecordingObject {
  // The counters are atomic, unlike codes, so lock and unlock may be counted from a thread other
  // than the test's.
  std::atomic<int> locks{0};
  std::atomic<int> unlocks{0};
  std::vector<uint32_t> codes;  // codes other than lock and unlock; test thread only
  // Returns 1 for every code, which is how every lock is granted.
  static uint8_t Callback(void* object, uint32_t code, void*) {
    auto* self = static_cast<RecordingObject*>(object);
    if (code == kCallbackLockFrameBuffer) {
      ++self->locks;
    } else if (code == kCallbackUnlockFrameBuffer) {
      ++self->unlocks;
    } else {
      self->codes.push_back(code);
    }
    return 1;
  }
};

// Every test runs on a driver chain started in SetUp, and fails at once if the start fails.
class DisplayInterfaceTest : public DriverChainTest {
 protected:
  void SetUp() override { ASSERT_TRUE(StartChain()); }

  // Opens the head's device from kernel mode and asks for the record with tag 0xF000 or 0xF001 for
  // head 0 or 1. It requires the reported length to equal the record size, then copies the bytes
  // out.
  DisplayInterfaceRecord Take(uint32_t head, uint32_t kind) {
    kernel::FileObject* file = Open(head == 0 ? "\\DISP00" : "\\DISP01", kernel::KernelMode);
    EXPECT_NE(file, nullptr);
    std::vector<uint8_t> buffer = InterfaceRequest(0xF000 | head, kind);
    uint32_t information = 0;
    EXPECT_EQ(Control(file, IOCTL_UD_GET_DISPLAY_INTERFACE, buffer, sizeof(DisplayInterfaceRecord), &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof(DisplayInterfaceRecord));
    DisplayInterfaceRecord record;
    std::memcpy(&record, buffer.data(), sizeof record);
    return record;
  }

  // Table slots hold addresses as integers; At reinterprets one slot as the entry's function type
  // so that the test can call it.
  template <typename Entry>
  static Entry At(const DisplayInterfaceRecord& record, uint32_t slot) {
    return reinterpret_cast<Entry>(record.entries[slot]);
  }
  static void* Context(const DisplayInterfaceRecord& record) { return reinterpret_cast<void*>(record.context); }

  // Packs width, height, depth 32 and refresh 60 as four little-endian words, for example 1024,
  // 768, 32, 60. The rotation travels as the second element of the pair, and a nonzero return
  // counts as success.
  static bool SetMode(const DisplayInterfaceRecord& record, uint32_t width, uint32_t height, uint32_t rotation = 0) {
    uint8_t request[16];
    usb::WriteLe32(request, width);
    usb::WriteLe32(request + 4, height);
    usb::WriteLe32(request + 8, 32);
    usb::WriteLe32(request + 12, 60);
    const uint32_t pair[2] = {0xDEAD, rotation};
    return At<SetModeEntry>(record, kSetMode)(Context(record), request, nullptr, pair) != 0;
  }

  // Sets head 0's display object kind through the control request, with the kind as four
  // little-endian bytes.
  NTSTATUS SetKind(uint32_t kind) {
    kernel::FileObject* file = Open("\\DISP00");
    std::vector<uint8_t> buffer(4);
    usb::WriteLe32(buffer.data(), kind);
    return Control(file, IOCTL_UD_SET_OBJECT_KIND, buffer, 4);
  }

  HeadContext& head0() { return adapter().heads[0]; }

  // Objects a test registers outlive the teardown, which tells every registered object that the
  // device goes away.
  RecordingObject extObject;
  RecordingObject mirObject;
};

// Both kinds share the head's context and fixed header fields, and leave the same slots empty.
// SetFrameBuffer differs between them, while GetEdid is shared. The kind constant entry tells the
// tables apart: 0 for kind 0, 1 for the table handed out for kind 7.
TEST_F(DisplayInterfaceTest, TheRecordCarriesTheHeadsContextAndTheTableOfTheAskedKind) {
  const DisplayInterfaceRecord ext = Take(0, 0);
  const DisplayInterfaceRecord mir = Take(0, 7);
  EXPECT_EQ(ext.context, reinterpret_cast<uintptr_t>(&head0()));
  EXPECT_EQ(mir.context, ext.context);
  EXPECT_EQ(ext.version, 0x00010001u);
  // tableBytes counts the whole table: one pointer-sized slot per entry.
  EXPECT_EQ(ext.tableBytes, kDisplayInterfaceEntries * sizeof(uintptr_t));
  EXPECT_TRUE(std::all_of(std::begin(ext.reserved), std::end(ext.reserved), [](uint8_t b) { return b == 0; }));
  for (uint32_t slot : {9u, 10u, 11u, 13u, 14u, 21u, 22u, 29u}) {
    EXPECT_EQ(ext.entries[slot], 0u) << slot;
    EXPECT_EQ(mir.entries[slot], 0u) << slot;
  }
  EXPECT_NE(ext.entries[kSetFrameBuffer], mir.entries[kSetFrameBuffer]) << "each kind has its own entries";
  EXPECT_EQ(ext.entries[kGetEdid], mir.entries[kGetEdid]);
  EXPECT_EQ(At<KindConstantEntry>(ext, kKindConstant)(Context(ext), 1, 2, 3, 4, 5), 0);
  EXPECT_EQ(At<KindConstantEntry>(mir, kKindConstant)(Context(mir), 1, 2, 3, 4, 5), 1);
  EXPECT_EQ(At<ConstantEntry>(ext, kAlwaysTrue)(Context(ext)), 1);
  // GetObjectKind reports 0 while no object kind has been set on the head.
  EXPECT_EQ(At<GetObjectKindEntry>(mir, kGetObjectKind)(Context(mir)), 0u);
  EXPECT_EQ(Take(1, 0).context, reinterpret_cast<uintptr_t>(&adapter().heads[1]));

  // Addresses go to kernel-mode callers only; the head must be named by a head's tag.
  kernel::FileObject* user = Open("\\DISP00", kernel::UserMode);
  std::vector<uint8_t> buffer = InterfaceRequest(0xF000, 0);
  // A user-mode caller is refused before the tag is examined, even though 0xF000 names head 0.
  EXPECT_EQ(Control(user, IOCTL_UD_GET_DISPLAY_INTERFACE, buffer, sizeof(DisplayInterfaceRecord)),
            STATUS_ACCESS_DENIED);
  kernel::FileObject* kernelFile = Open("\\DISP00", kernel::KernelMode);
  // Tag 0xF002 names no head of this two-head adapter, so the request is rejected as a parameter
  // error.
  buffer = InterfaceRequest(0xF002, 0);
  EXPECT_EQ(Control(kernelFile, IOCTL_UD_GET_DISPLAY_INTERFACE, buffer, sizeof(DisplayInterfaceRecord)),
            STATUS_INVALID_PARAMETER);
}

// For each kind, the table of the kind currently set on the head acts and the other table's
// entries return 0 without effect. Registering a frame buffer starts the reader, which sets
// threadRunning and records which kind registered it.
TEST_F(DisplayInterfaceTest, EntriesActOnlyWhileTheirKindDrivesTheHead) {
  const DisplayInterfaceRecord ext = Take(0, 0);
  const DisplayInterfaceRecord mir = Take(0, 1);
  std::vector<uint8_t> frame(1024 * 768 * 4);
  struct Case {
    uint32_t kind;
    const DisplayInterfaceRecord* acting;
    const DisplayInterfaceRecord* refused;
  };
  for (const Case& c : {Case{0, &ext, &mir}, Case{1, &mir, &ext}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(SetKind(c.kind), STATUS_SUCCESS);
    EXPECT_FALSE(SetMode(*c.refused, 1024, 768));
    ASSERT_TRUE(SetMode(*c.acting, 1024, 768));
    EXPECT_EQ(head0().frameWidth, 1024u);
    // Arguments run buffer, pitch, height, width, depth; a pitch of 4096 is 1024 pixels times 4
    // bytes at 32 bits.
    EXPECT_EQ(At<SetFrameBufferEntry>(*c.refused, kSetFrameBuffer)(Context(*c.refused), frame.data(), 4096, 768,
                                                                    1024, 32),
              0);
    EXPECT_EQ(head0().threadRunning.load(), 0) << "the refused kind registers nothing";
    EXPECT_EQ(At<SetFrameBufferEntry>(*c.acting, kSetFrameBuffer)(Context(*c.acting), frame.data(), 4096, 768, 1024,
                                                                   32),
              1);
    EXPECT_EQ(head0().threadRunning.load(), 1);
    EXPECT_EQ(head0().frameBufferKind, c.kind);
    EXPECT_EQ(At<EnableOutputEntry>(*c.refused, kEnableOutput)(Context(*c.refused), 1), 0);
    EXPECT_EQ(At<EnableOutputEntry>(*c.acting, kEnableOutput)(Context(*c.acting), 1), 1);
    EXPECT_EQ(At<ReleaseFrameBufferEntry>(*c.refused, kReleaseFrameBuffer)(Context(*c.refused)), 0);
    EXPECT_EQ(head0().threadRunning.load(), 1);
    EXPECT_EQ(At<ReleaseFrameBufferEntry>(*c.acting, kReleaseFrameBuffer)(Context(*c.acting)), 1);
    EXPECT_EQ(head0().threadRunning.load(), 0);
  }
  EXPECT_EQ(head0().mirrorMode.load(), 1) << "the extended table's mode setting ends mirroring";
}

TEST_F(DisplayInterfaceTest, ReleaseStopsTheOutputWheneverTheBufferCameThroughThatTable) {
  // The extended table registered the buffer, then the kind changed: the display driver that
  // owns the buffer may free it once its release returns, so the release must stop the reader.
  const DisplayInterfaceRecord ext = Take(0, 0);
  const DisplayInterfaceRecord mir = Take(0, 1);
  std::vector<uint8_t> frame(1024 * 768 * 4);
  ASSERT_TRUE(SetMode(ext, 1024, 768));
  ASSERT_EQ(At<SetFrameBufferEntry>(ext, kSetFrameBuffer)(Context(ext), frame.data(), 4096, 768, 1024, 32), 1);
  ASSERT_EQ(SetKind(1), STATUS_SUCCESS);
  // After the kind change, the mirror table's release returns 0 because the buffer did not come
  // through that table, and the reader keeps running.
  EXPECT_EQ(At<ReleaseFrameBufferEntry>(mir, kReleaseFrameBuffer)(Context(mir)), 0) << "not the mirror table's";
  EXPECT_EQ(head0().threadRunning.load(), 1);
  // The extended table's release still stops the reader even though kind 1 now drives the head.
  EXPECT_EQ(At<ReleaseFrameBufferEntry>(ext, kReleaseFrameBuffer)(Context(ext)), 1);
  EXPECT_EQ(head0().threadRunning.load(), 0);
}

// With a 1024x768 mode set, a buffer registers only if it is non-null at depth 32 and covers the
// mode. Width 1023, height 767 or pitch 4092 (less than 1024 times 4) are refused. A wider
// 1100-pixel row with pitch 4400 is accepted and read with that pitch.
TEST_F(DisplayInterfaceTest, AFrameBufferIsRegisteredOnlyWhenItCarriesTheFrame) {
  const DisplayInterfaceRecord ext = Take(0, 0);
  ASSERT_TRUE(SetMode(ext, 1024, 768));
  // The buffer is sized for the widest case, 4400-byte rows times 768, so every accepted case
  // stays inside it.
  std::vector<uint8_t> frame(1100 * 768 * 4);
  struct Case {
    const char* name;
    uint8_t* buffer;
    uint32_t pitch, height, width, depth;
    bool registered;
  };
  const Case cases[] = {
      {"no buffer", nullptr, 4096, 768, 1024, 32, false},
      {"another depth", frame.data(), 4096, 768, 1024, 16, false},
      {"narrower", frame.data(), 4096, 768, 1023, 32, false},
      {"lower", frame.data(), 4096, 767, 1024, 32, false},
      {"shorter rows", frame.data(), 4092, 768, 1024, 32, false},
      {"the frame", frame.data(), 4096, 768, 1024, 32, true},
      {"longer rows", frame.data(), 4400, 768, 1100, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Releasing first means each case starts with nothing registered; the result is ignored
    // because there may be nothing to release.
    At<ReleaseFrameBufferEntry>(ext, kReleaseFrameBuffer)(Context(ext));
    EXPECT_EQ(At<SetFrameBufferEntry>(ext, kSetFrameBuffer)(Context(ext), c.buffer, c.pitch, c.height, c.width,
                                                             c.depth),
              c.registered ? 1 : 0);
    EXPECT_EQ(head0().threadRunning.load(), c.registered ? 1 : 0);
    if (c.registered) {
      EXPECT_EQ(head0().framePitch, c.pitch) << "a longer row is read with its own pitch";
      EXPECT_EQ(head0().frameBuffer, c.buffer);
    }
  }
}

// A null callback registers nothing and returns 0, and the query and the ExtDispObj device value
// stay 0. A callback returns 1, sets the query to 1 and writes 1 as a little-endian word to the
// kind's device value.
TEST_F(DisplayInterfaceTest, RegisteringAnObjectPublishesItAndANullCallbackWithdrawsIt) {
  const DisplayInterfaceRecord ext = Take(0, 0);
  const DisplayInterfaceRecord mir = Take(0, 1);
  const auto registerExt = At<RegisterObjectEntry>(ext, kRegisterObject);
  const auto registerMir = At<RegisterObjectEntry>(mir, kRegisterObject);
  kernel::FileObject* file = Open("\\DISP00");
  const auto query = [&](uint32_t code) {
    std::vector<uint8_t> buffer(4);
    EXPECT_EQ(Control(file, code, buffer, 4), STATUS_SUCCESS);
    return usb::ReadLe32(buffer.data());
  };

  EXPECT_EQ(registerExt(Context(ext), &extObject, nullptr, 0), 0);
  EXPECT_EQ(query(IOCTL_UD_QUERY_EXT_OBJECT), 0u);
  EXPECT_EQ(DeviceValue("ExtDispObj"), (std::vector<uint8_t>{0, 0, 0, 0})) << "the start's reset value";
  EXPECT_EQ(registerExt(Context(ext), &extObject, &RecordingObject::Callback, 0), 1);
  EXPECT_EQ(registerMir(Context(mir), &mirObject, &RecordingObject::Callback, 0), 1);
  EXPECT_EQ(query(IOCTL_UD_QUERY_EXT_OBJECT), 1u);
  EXPECT_EQ(query(IOCTL_UD_QUERY_MIR_OBJECT), 1u);
  EXPECT_EQ(DeviceValue("ExtDispObj"), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(DeviceValue("MirDispObj"), (std::vector<uint8_t>{1, 0, 0, 0}));

  // Both kinds hear what control requests change, the extended kind first.
  std::vector<uint8_t> rotation(4);
  usb::WriteLe32(rotation.data(), 3);
  ASSERT_EQ(Control(file, IOCTL_UD_SET_ROTATION, rotation, 4), STATUS_SUCCESS);
  EXPECT_EQ(extObject.codes, std::vector<uint32_t>{21});
  EXPECT_EQ(mirObject.codes, std::vector<uint32_t>{21});

  // Registering with a null callback withdraws the mirror object and leaves the extended object in
  // place.
  EXPECT_EQ(registerMir(Context(mir), &mirObject, nullptr, 0), 0);
  EXPECT_EQ(query(IOCTL_UD_QUERY_MIR_OBJECT), 0u);
  EXPECT_EQ(DisplayObjectOf(head0().extPair), &extObject) << "the other kind keeps its object";
  ASSERT_EQ(Control(file, IOCTL_UD_SET_ROTATION, rotation, 4), STATUS_SUCCESS);
  EXPECT_EQ(mirObject.codes.size(), 1u) << "a withdrawn object hears nothing more";
  // Withdrawing on a kind that already holds an object still returns 0, as every null-callback
  // registration does.
  EXPECT_EQ(registerExt(Context(ext), nullptr, nullptr, 0), 0);
}

// Several flag bits pick the lowest set bit. Rotations above 3 are refused, and a written rotation
// is only stored until a mode setting applies it. Any flag that needs the value pointer fails
// without it, while kNothing succeeds with none, and an unknown bit such as 0x10 fails.
TEST_F(DisplayInterfaceTest, QueryOrSetTakesTheFirstBitSetAndNeedsItsPointers) {
  using namespace query_or_set;
  const DisplayInterfaceRecord ext = Take(0, 0);
  const DisplayInterfaceRecord mir = Take(0, 1);
  const auto queryExt = At<QueryOrSetEntry>(ext, kQueryOrSet);
  const auto queryMir = At<QueryOrSetEntry>(mir, kQueryOrSet);
  void* context = Context(ext);
  uint32_t value = 2;
  EXPECT_EQ(queryExt(context, kWriteRotation, &value, nullptr), 1);
  value = 99;
  // The 99 comes back as 2: the read bit was served and the write was ignored.
  EXPECT_EQ(queryExt(context, kReadRotation | kWriteRotation, &value, nullptr), 1) << "bit 0 wins";
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(head0().rotation.load(), 0) << "the rotation in use waits for a mode setting";
  value = 4;
  EXPECT_EQ(queryExt(context, kWriteRotation, &value, nullptr), 0) << "no fifth rotation";
  value = 1;
  EXPECT_EQ(queryExt(context, kWriteObjectKind, &value, nullptr), 1);
  EXPECT_EQ(head0().displayObjectKind.load(), 1u);
  value = 0;
  // The mirror table reads back the object kind written through the extended table, because both
  // use the same head context.
  EXPECT_EQ(queryMir(context, kReadObjectKind, &value, nullptr), 1);
  EXPECT_EQ(value, 1u);
  for (uint32_t flags : {kReadRotation, kWriteRotation, kReadObjectKind, kWriteObjectKind, kEdid}) {
    uint8_t buffer[128];
    EXPECT_EQ(queryExt(context, flags, nullptr, buffer), 0) << flags;
  }
  EXPECT_EQ(queryExt(context, kNothing, nullptr, nullptr), 1);
  EXPECT_EQ(queryExt(context, 0x10, &value, nullptr), 0) << "no bit it knows";

  // The EDID: as many bytes as the buffer holds, and the count copied.
  uint8_t edid[64];
  value = sizeof edid;
  EXPECT_EQ(queryExt(context, kEdid, &value, edid), 1);
  EXPECT_EQ(value, 64u);
  EXPECT_EQ(usb::ReadLe32(edid), 0xFFFFFF00u) << "the EDID header";

  // The monitor's limits, in the extended table only.
  uint8_t limits[12] = {};
  EXPECT_EQ(queryMir(context, kMonitorLimits, nullptr, limits), 0);
  EXPECT_EQ(queryExt(context, kMonitorLimits, nullptr, limits), 1);
  {
    // The limits are compared under edidMutex, the same lock that guards the EDID cache.
    kernel::MutexGuard guard(head0().edidMutex);
    EXPECT_EQ(usb::ReadLe32(limits), head0().monitorMaxWidth);
    EXPECT_EQ(usb::ReadLe32(limits + 8), head0().monitorMaxPixels);
  }
}

// The mode list copy is bounded by the last count handed out. Before any count, a copy returns 1
// and writes nothing. After a count above 4 is given, exactly that many records are written, and
// the 8 filler bytes past them stay untouched.
TEST_F(DisplayInterfaceTest, TheModeListCopyNeverExceedsTheCountTheCallerWasTold) {
  using namespace query_or_set;
  const DisplayInterfaceRecord ext = Take(0, 0);
  const auto query = At<QueryOrSetEntry>(ext, kQueryOrSet);
  // Before any count was given out nothing is copied, whatever the list holds.
  std::vector<uint8_t> buffer(4 * kModeRecordBytes, 0xAB);
  EXPECT_EQ(query(Context(ext), kModeList, nullptr, buffer.data()), 1);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }));

  uint32_t count = 0;
  ASSERT_EQ(query(Context(ext), kModeList, &count, nullptr), 1);
  ASSERT_GT(count, 4u);
  std::vector<uint8_t> list(size_t(count) * kModeRecordBytes + 8, 0xAB);
  ASSERT_EQ(query(Context(ext), kModeList, nullptr, list.data()), 1);
  EXPECT_EQ(list[list.size() - 8], 0xAB) << "no record past the count";
  // The mode table is read under edidMutex while the first record is encoded for comparison.
  kernel::MutexGuard guard(head0().edidMutex);
  uint8_t first[kModeRecordBytes];
  EncodeModeRecord(head0().modeTable[0], first);
  EXPECT_EQ(std::memcmp(list.data(), first, kModeRecordBytes), 0);
}

// A record carries little-endian 16-bit width, height, depth and refresh at offsets 4, 6, 8 and
// 10. Rotation 5 is refused there as 4 is in SetMode. Rotation 1 swaps the frame to 768 by 1024
// and becomes the rotation in use.
TEST_F(DisplayInterfaceTest, RotationsAboveThreeAreRefusedByEveryModeSetting) {
  const DisplayInterfaceRecord ext = Take(0, 0);
  EXPECT_FALSE(SetMode(ext, 1024, 768, 4));
  uint8_t record[kModeRecordBytes] = {};
  usb::WriteLe16(record + 4, 1024);
  usb::WriteLe16(record + 6, 768);
  usb::WriteLe16(record + 8, 32);
  usb::WriteLe16(record + 10, 60);
  const auto fromRecord = At<SetModeFromRecordEntry>(ext, kSetModeFromRecord);
  EXPECT_EQ(fromRecord(Context(ext), record, 5), 0);
  ASSERT_EQ(fromRecord(Context(ext), record, 1), 1);
  EXPECT_EQ(head0().frameWidth, 768u) << "a quarter turn swaps the frame";
  EXPECT_EQ(head0().frameHeight, 1024u);
  EXPECT_EQ(head0().rotation.load(), 1);
}

// While the device is stopped, SetMode, RegisterObject, QueryOrSet and GetEdid return 0.
// GetObjectKind still answers, and restarting makes SetMode work again.
TEST_F(DisplayInterfaceTest, EntriesDoNothingWhileTheDeviceIsNotStarted) {
  const DisplayInterfaceRecord ext = Take(0, 0);
  RecordingObject& object = extObject;
  // The stop is preceded by its query, the order in which Plug and Play delivers them.
  ASSERT_EQ(Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(kernel::IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(SetMode(ext, 1024, 768));
  EXPECT_EQ(At<RegisterObjectEntry>(ext, kRegisterObject)(Context(ext), &object, &RecordingObject::Callback, 0), 0);
  uint32_t value = 0;
  EXPECT_EQ(At<QueryOrSetEntry>(ext, kQueryOrSet)(Context(ext), query_or_set::kReadRotation, &value, nullptr), 0);
  uint8_t edid[128];
  EXPECT_EQ(At<GetEdidEntry>(ext, kGetEdid)(Context(ext), edid), 0);
  EXPECT_EQ(At<GetObjectKindEntry>(ext, kGetObjectKind)(Context(ext)), 0u) << "served without a reference";
  ASSERT_EQ(Pnp(kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(SetMode(ext, 1024, 768));
}

}  // namespace
}  // namespace driver::test
