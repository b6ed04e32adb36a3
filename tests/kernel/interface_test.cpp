// Device interfaces: registration, link names, enabling with arrival and removal notices, lookup,
// opening a channel through a link, custom device-change records reaching their listeners, and
// the failures the verifier injects into these calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/interface.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "kernel/registry.h"
#include "tests/kernel/io_fixture.h"

namespace kernel {
namespace {

using test::CompleteIrp;
using test::Log;
using test::TwoDeviceStack;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The interface class used throughout, and the event GUID in the custom records.
constexpr Guid kHeadClass{0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// A class nothing registers under, so lookups for it stay empty.
constexpr Guid kOtherClass{0x99, 0, 0, {}};

// Listener that logs "arrival " or "removal " followed by the link name; the context is the Log to
// write to.
void RecordChange(const DeviceInterfaceChange& change, void* context) {
  static_cast<Log*>(context)->Add(std::string(change.event == InterfaceChange::Arrival ? "arrival " : "removal ") +
                                  std::string(change.symbolicLinkName));
}

TEST(DeviceInterfaceTest, EnablingAndDisablingNotifyListenersAndChangeTheLookup) {
  TwoDeviceStack stack;
  Log log;
  NotificationEntry* entry = nullptr;
  // false: no notices for interfaces already enabled when the listener registers.
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, false, &RecordChange, &log, &entry), STATUS_SUCCESS);
  PoolString link;
  // The link holds the class's GUID string and ends with a backslash and the reference string.
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP00", &link), STATUS_SUCCESS);
  EXPECT_THAT(std::string(link.view()), HasSubstr(GuidToString(kHeadClass)));
  EXPECT_TRUE(link.view().ends_with("\\DISP00"));
  EXPECT_THAT(GetDeviceInterfaces(kHeadClass), IsEmpty()) << "registered interfaces start disabled";

  const std::string name(link.view());
  EXPECT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);
  EXPECT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);  // no second notice
  EXPECT_THAT(GetDeviceInterfaces(kHeadClass), ElementsAre(name));
  EXPECT_THAT(GetDeviceInterfaces(kOtherClass), IsEmpty());
  EXPECT_EQ(SetDeviceInterfaceState(name, false), STATUS_SUCCESS);
  EXPECT_THAT(GetDeviceInterfaces(kHeadClass), IsEmpty());
  // Notices are queued and delivered only on flush; the doubled enable produced a single arrival.
  FlushPlugPlayNotifications();
  EXPECT_THAT(log.Entries(), ElementsAre("arrival " + name, "removal " + name));

  // A listener that comes later can ask for what is enabled already.
  EXPECT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);
  Log late;
  NotificationEntry* lateEntry = nullptr;
  // true: the listener is told of the interface enabled before it registered.
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, true, &RecordChange, &late, &lateEntry), STATUS_SUCCESS);
  FlushPlugPlayNotifications();
  EXPECT_THAT(late.Entries(), ElementsAre("arrival " + name));
  EXPECT_EQ(UnregisterPlugPlayNotification(lateEntry), STATUS_SUCCESS);
  EXPECT_EQ(UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
  // Neither listener gets this removal, since both are unregistered.
  EXPECT_EQ(SetDeviceInterfaceState(name, false), STATUS_SUCCESS);
  FlushPlugPlayNotifications();
  EXPECT_EQ(late.Entries().size(), 1u) << "no notices after unregistering";
}

TEST(DeviceInterfaceTest, LinksAreUniquePerDeviceAndOnlyPhysicalDevicesRegister) {
  TwoDeviceStack first, second;
  PoolString a, b, again, refused;
  // Two devices with the same class and reference string still get different links, and the same
  // device asking again gets its existing one.
  ASSERT_EQ(RegisterDeviceInterface(first.lower, kHeadClass, "DISP00", &a), STATUS_SUCCESS);
  ASSERT_EQ(RegisterDeviceInterface(second.lower, kHeadClass, "DISP00", &b), STATUS_SUCCESS);
  ASSERT_EQ(RegisterDeviceInterface(first.lower, kHeadClass, "DISP00", &again), STATUS_SUCCESS);
  EXPECT_NE(a.view(), b.view());
  EXPECT_EQ(a.view(), again.view()) << "registering again finds the same interface";
  // upper is not the lowest device of its stack, so it is refused.
  EXPECT_EQ(RegisterDeviceInterface(first.upper, kHeadClass, "DISP00", &refused), STATUS_INVALID_DEVICE_REQUEST);
  // An unknown link is reported as not found rather than created.
  EXPECT_EQ(SetDeviceInterfaceState("\\??\\NOT#REGISTERED", true), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(DeviceInterfaceTest, OpeningALinkCreatesAtTheTopOfTheStackWithTheReferenceStringAsName) {
  TwoDeviceStack stack;
  std::vector<std::string> names;
  // Records the file name of each create reaching the top of the stack and completes every IRP
  // with success.
  stack.OnUpper([&](DeviceObject* device, Irp* irp) {
    IoStackLocation* location = GetCurrentIrpStackLocation(irp);
    if (location->majorFunction == IRP_MJ_CREATE) names.emplace_back(location->fileObject->fileName.view());
    return CompleteIrp(irp, STATUS_SUCCESS);
  });
  PoolString link;
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP01", &link), STATUS_SUCCESS);
  const std::string name(link.view());
  FileObject* file = nullptr;
  // A link opens only while its interface is enabled.
  EXPECT_EQ(io::OpenChannel(name, UserMode, &file), STATUS_OBJECT_NAME_NOT_FOUND) << "disabled";
  ASSERT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);
  ASSERT_EQ(io::OpenChannel(name, UserMode, &file), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
  // A path after the link reaches the driver as part of the file name, after the reference string.
  ASSERT_EQ(io::OpenChannel(name + "\\PIPE03", UserMode, &file), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
  // The extra character lengthens the reference string, so no link matches and the driver never
  // sees this create.
  EXPECT_EQ(io::OpenChannel(name + "X", UserMode, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_THAT(names, ElementsAre("\\DISP01", "\\DISP01\\PIPE03"));
  ASSERT_EQ(SetDeviceInterfaceState(name, false), STATUS_SUCCESS);
}

// A device path must start with this root, matched without regard to case, for its instance part
// to go into the link.
constexpr char kEnumRoot[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

// A link names the device by its instance path when the bus registered the device's keys, so
// that a driver holding only the link can find the device's own Enum key.
TEST(DeviceInterfaceTest, LinkCarriesTheInstancePathOfTheDevicesKeysOrElseItsNumber) {
  struct Case {
    const char* name;
    std::string devicePath;  // empty: no keys registered
    std::string prefix;      // what the link starts with, before the class
  };
  const Case cases[] = {
      {"bus, hardware id and instance", std::string(kEnumRoot) + "USB\\VID_17E9&PID_4301\\5&1",
       "\\??\\USB#VID_17E9&PID_4301#5&1#"},
      {"the root named in another case",
       "\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\ENUM\\USB\\VID_1\\7", "\\??\\USB#VID_1#7#"},
      {"no keys", "", "\\??\\NIVRA#DEV#"},
      {"outside the Enum root", "\\Registry\\Machine\\Software\\USB\\VID_1\\7", "\\??\\NIVRA#DEV#"},
      {"two parts", std::string(kEnumRoot) + "USB\\VID_1", "\\??\\NIVRA#DEV#"},
      {"four parts", std::string(kEnumRoot) + "USB\\VID_1\\7\\X", "\\??\\NIVRA#DEV#"},
      {"a '#' that would not turn back", std::string(kEnumRoot) + "USB\\VID#1\\7", "\\??\\NIVRA#DEV#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDeviceStack stack;
    if (!c.devicePath.empty()) {
      // Registers the device's parameters key and its own key; the link is built from the own
      // key's path.
      ASSERT_EQ(RegisterDeviceKeys(stack.lower, c.devicePath + "\\Device Parameters", c.devicePath), STATUS_SUCCESS);
    }
    PoolString link;
    ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP00", &link), STATUS_SUCCESS);
    const std::string name(link.view());
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    // After the prefix come the class's GUID string, which begins with '{', and the reference
    // string.
    EXPECT_EQ(name.substr(name.find('{')), GuidToString(kHeadClass) + "\\DISP00");
    ASSERT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);
    FileObject* file = nullptr;
    // Completes the create so the open succeeds; the file then belongs to stack.lower, the device
    // that registered the interface, although the create goes to the top.
    stack.OnUpper([](DeviceObject*, Irp* irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
    ASSERT_EQ(io::OpenChannel(name, KernelMode, &file), STATUS_SUCCESS);
    EXPECT_EQ(file->deviceObject, stack.lower);
    EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
    EXPECT_EQ(SetDeviceInterfaceState(name, false), STATUS_SUCCESS);
    // The keys go with each pass's stack, so the next case starts without them.
    UnregisterDeviceKeys(stack.lower);
  }
}

// What a driver does with a link: "\??\" off, the three '#' back to '\', and the value written
// beneath the Enum root lands in the device's own key.
TEST(DeviceInterfaceTest, ALinkTurnsBackIntoTheDevicesOwnEnumKey) {
  TwoDeviceStack stack;
  const std::string devicePath = std::string(kEnumRoot) + "USB\\VID_17E9&PID_4301\\5&1";
  ASSERT_EQ(RegisterDeviceKeys(stack.lower, devicePath + "\\Device Parameters", devicePath), STATUS_SUCCESS);
  PoolString link;
  // An empty reference string leaves the class last in the link, so cutting at the last backslash
  // after the swaps leaves only the instance path.
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "", &link), STATUS_SUCCESS);
  std::string instance(link.view().substr(4));
  for (int i = 0; i < 3; ++i) {
    const size_t at = instance.find('#');
    ASSERT_NE(at, std::string::npos);
    instance[at] = '\\';
  }
  instance.resize(instance.rfind('\\'));  // the class that followed the third '#'
  RegistryHandle key;
  // The root plus the instance path is the devicePath registered above, so the value written here
  // is the single value found there.
  ASSERT_EQ(OpenKey(kEnumRoot + instance, &key), STATUS_SUCCESS);
  EXPECT_EQ(SetStringValue(key, "DeviceDesc", "Nivra adapter"), STATUS_SUCCESS);
  EXPECT_EQ(CloseKey(key), STATUS_SUCCESS);
  std::vector<RegistryValue> values;
  ASSERT_EQ(EnumerateValues(devicePath, &values), STATUS_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "DeviceDesc");
  UnregisterDeviceKeys(stack.lower);
}

TEST(DeviceInterfaceTest, TwoDevicesClaimingOneInstancePathDoNotShareALink) {
  TwoDeviceStack first, second;
  const std::string devicePath = std::string(kEnumRoot) + "USB\\VID_17E9&PID_4301\\5&1";
  for (DeviceObject* pdo : {first.lower, second.lower}) {
    // Both devices register the same own key.
    ASSERT_EQ(RegisterDeviceKeys(pdo, devicePath + "\\Device Parameters", devicePath), STATUS_SUCCESS);
  }
  PoolString a, b;
  ASSERT_EQ(RegisterDeviceInterface(first.lower, kHeadClass, "DISP00", &a), STATUS_SUCCESS);
  // The same instance path, class and reference string would give the same link, so the second
  // device is refused.
  EXPECT_EQ(RegisterDeviceInterface(second.lower, kHeadClass, "DISP00", &b), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(RegisterDeviceInterface(second.lower, kHeadClass, "DISP01", &b), STATUS_SUCCESS)
      << "only the same class and reference string collide";
  for (DeviceObject* pdo : {first.lower, second.lower}) UnregisterDeviceKeys(pdo);
}

// ---- Fault injection ----

TEST(InterfaceFaultTest, FailedRegistrationRegistersNothingUntilCleared) {
  TwoDeviceStack stack;
  const std::string devicePath = std::string(kEnumRoot) + "USB\\VID_1\\7";
  ASSERT_EQ(RegisterDeviceKeys(stack.lower, devicePath + "\\Device Parameters", devicePath), STATUS_SUCCESS);
  const std::string name = "\\??\\USB#VID_1#7#" + GuidToString(kHeadClass) + "\\DISP00";
  // Every registration fails with the given status until cleared; the two attempts show the fault
  // does not wear off, and the out string stays empty.
  verifier::FailInterfaceCalls(verifier::InterfaceFault::Registration, STATUS_NO_MEMORY);
  PoolString link;
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP00", &link), STATUS_NO_MEMORY) << attempt;
  EXPECT_TRUE(link.view().empty());
  EXPECT_EQ(SetDeviceInterfaceState(name, true), STATUS_OBJECT_NAME_NOT_FOUND) << "nothing was registered";
  EXPECT_EQ(RegisterDeviceInterface(stack.upper, kHeadClass, "DISP00", &link), STATUS_INVALID_DEVICE_REQUEST)
      << "a call that is wrong in itself still says so";

  verifier::ClearInterfaceFaults();
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP00", &link), STATUS_SUCCESS);
  // The link equals the name built above from the instance path.
  EXPECT_EQ(link.view(), name);
  UnregisterDeviceKeys(stack.lower);
}

TEST(InterfaceFaultTest, FailedEnableLeavesTheInterfaceDisabledButDisablingStillWorks) {
  TwoDeviceStack stack;
  Log log;
  NotificationEntry* entry = nullptr;
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, false, &RecordChange, &log, &entry), STATUS_SUCCESS);
  PoolString enabledLink, disabledLink;
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "ON", &enabledLink), STATUS_SUCCESS);
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "OFF", &disabledLink), STATUS_SUCCESS);
  const std::string on(enabledLink.view()), off(disabledLink.view());
  ASSERT_EQ(SetDeviceInterfaceState(on, true), STATUS_SUCCESS);

  // With no status given, enabling fails with STATUS_INSUFFICIENT_RESOURCES.
  verifier::FailInterfaceCalls(verifier::InterfaceFault::Enable);
  EXPECT_EQ(SetDeviceInterfaceState(off, true), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(SetDeviceInterfaceState(off, true), STATUS_INSUFFICIENT_RESOURCES) << "every later call fails";
  EXPECT_THAT(GetDeviceInterfaces(kHeadClass), ElementsAre(on));
  EXPECT_EQ(SetDeviceInterfaceState(on, false), STATUS_SUCCESS) << "a driver can always clean up";
  EXPECT_THAT(GetDeviceInterfaces(kHeadClass), IsEmpty());
  // Re-enabling the interface just disabled fails too.
  EXPECT_EQ(SetDeviceInterfaceState(on, true), STATUS_INSUFFICIENT_RESOURCES);
  // The name lookup still comes first, so an unknown link is reported as not found.
  EXPECT_EQ(SetDeviceInterfaceState("\\??\\NOT#REGISTERED", true), STATUS_OBJECT_NAME_NOT_FOUND);
  FlushPlugPlayNotifications();
  EXPECT_THAT(log.Entries(), ElementsAre("arrival " + on, "removal " + on)) << "no arrival for a failed enable";

  verifier::ClearInterfaceFaults();
  // After clearing, the interface that failed to enable now enables normally.
  EXPECT_EQ(SetDeviceInterfaceState(off, true), STATUS_SUCCESS);
  EXPECT_THAT(GetDeviceInterfaces(kHeadClass), ElementsAre(off));
  EXPECT_EQ(SetDeviceInterfaceState(off, false), STATUS_SUCCESS);
  EXPECT_EQ(UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
}

TEST(InterfaceFaultTest, FaultsEndWithTheMachineThatSetThem) {
  // Shutdown returns an empty report, so pending faults are not findings, and the new machine
  // starts with none.
  verifier::FailInterfaceCalls(verifier::InterfaceFault::Registration);
  verifier::FailInterfaceCalls(verifier::InterfaceFault::Enable);
  ASSERT_EQ(machine::Shutdown(), "");
  machine::Boot();
  TwoDeviceStack stack;
  PoolString link;
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP00", &link), STATUS_SUCCESS);
  EXPECT_EQ(SetDeviceInterfaceState(link.view(), true), STATUS_SUCCESS);
  EXPECT_EQ(SetDeviceInterfaceState(link.view(), false), STATUS_SUCCESS);
}

// The record a driver reports: version 1, size, event GUID, file object 0, no text, custom data.
std::vector<uint8_t> CustomRecord(const Guid& event, uint32_t code) {
  // 36 bytes: the size field at offset 2 says 32, so listeners see a 32-byte record whose custom
  // data is the 4 bytes at offset 28; the last 4 bytes of the vector lie outside it.
  std::vector<uint8_t> record(36, 0);
  // Writes a 32-bit value low byte first.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) record[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  record[0] = 1;
  record[2] = 32;
  // The GUID fills offsets 4 to 19: data1 in 4 bytes, data2 and data3 in 2 each, low byte first,
  // then the 8 bytes of data4; offsets 20 to 23 stay zero.
  put32(4, event.data1);
  record[8] = static_cast<uint8_t>(event.data2);
  record[9] = static_cast<uint8_t>(event.data2 >> 8);
  record[10] = static_cast<uint8_t>(event.data3);
  record[11] = static_cast<uint8_t>(event.data3 >> 8);
  std::memcpy(&record[12], event.data4, 8);
  // The name offset at 24, all ones, is read back by listeners as -1.
  put32(24, 0xFFFFFFFF);
  put32(28, code);
  return record;
}

TEST(TargetDeviceChangeTest, RecordReportedAgainstThePdoReachesListenersOfItsStack) {
  TwoDeviceStack stack, otherStack;
  struct Seen {
    Log log;
    Guid event;
    uint32_t code = 0;
    int32_t nameOffset = 0;
  } seen, other;
  auto record = [](const TargetDeviceChange& change, void* context) {
    auto* s = static_cast<Seen*>(context);
    s->event = change.event;
    s->nameOffset = change.nameBufferOffset;
    EXPECT_EQ(change.customData.size(), 4u);
    EXPECT_EQ(change.record.size(), 32u);
    std::memcpy(&s->code, change.customData.data(), 4);
    s->log.Add("change");
  };
  NotificationEntry* entry = nullptr;
  NotificationEntry* otherEntry = nullptr;
  // Both listeners watch an upper device; the report goes against stack.lower, and only the
  // listener on that stack hears it.
  ASSERT_EQ(RegisterTargetDeviceNotification(stack.upper, record, &seen, &entry), STATUS_SUCCESS);
  ASSERT_EQ(RegisterTargetDeviceNotification(otherStack.upper, record, &other, &otherEntry), STATUS_SUCCESS);
  const std::vector<uint8_t> bytes = CustomRecord(kHeadClass, 0x10120003);
  // The report is queued and returns STATUS_PENDING; on flush the listener runs first, then the
  // completion callback with its own context.
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(
                stack.lower, bytes, [](void* context) { static_cast<Seen*>(context)->log.Add("reported"); }, &seen),
            STATUS_PENDING);
  FlushPlugPlayNotifications();
  EXPECT_THAT(seen.log.Entries(), ElementsAre("change", "reported"));
  EXPECT_EQ(seen.event, kHeadClass);
  EXPECT_EQ(seen.code, 0x10120003u);
  EXPECT_EQ(seen.nameOffset, -1);
  EXPECT_THAT(other.log.Entries(), IsEmpty());

  std::vector<uint8_t> badVersion = bytes;
  // Only version 1 is accepted.
  badVersion[0] = 2;
  std::vector<uint8_t> tooLong = bytes;
  // A size of 40 claims more than the 36 bytes given.
  tooLong[2] = 40;
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, badVersion, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, tooLong, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
  EXPECT_EQ(UnregisterPlugPlayNotification(otherEntry), STATUS_SUCCESS);
}

TEST(InterfaceFaultTest, FailedReportIsNotDeliveredAndItsCompletionDoesNotRun) {
  TwoDeviceStack stack;
  Log log;
  NotificationEntry* entry = nullptr;
  ASSERT_EQ(RegisterTargetDeviceNotification(
                stack.upper, [](const TargetDeviceChange&, void* context) { static_cast<Log*>(context)->Add("change"); },
                &log, &entry),
            STATUS_SUCCESS);
  const std::vector<uint8_t> bytes = CustomRecord(kHeadClass, 7);
  auto reported = [](void* context) { static_cast<Log*>(context)->Add("reported"); };
  // Every report now fails with STATUS_UNSUCCESSFUL, whether or not a completion callback is
  // passed.
  verifier::FailInterfaceCalls(verifier::InterfaceFault::TargetDeviceChangeReport, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, bytes, reported, &log), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, bytes, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  std::vector<uint8_t> badVersion = bytes;
  badVersion[0] = 2;
  // The record's own check still comes before the injected fault.
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, badVersion, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  FlushPlugPlayNotifications();
  // Neither the listener nor the completion callback ran for the failed reports.
  EXPECT_THAT(log.Entries(), IsEmpty());

  verifier::ClearInterfaceFaults();
  // Once cleared, the same record is queued and delivered as before.
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, bytes, reported, &log), STATUS_PENDING);
  FlushPlugPlayNotifications();
  EXPECT_THAT(log.Entries(), ElementsAre("change", "reported"));
  EXPECT_EQ(UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
}

TEST(NotificationVerifierTest, RegistrationNeverRemovedIsReportedAtShutdown) {
  Log log;
  NotificationEntry* entry = nullptr;
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, false, &RecordChange, &log, &entry), STATUS_SUCCESS);
  // A notification registration still present at shutdown is reported; the machine is booted again
  // before checking.
  std::string report = machine::Shutdown();
  machine::Boot();
  EXPECT_THAT(report, HasSubstr(verifier::rule::kNotificationNeverUnregistered));
}

}  // namespace
}  // namespace kernel
