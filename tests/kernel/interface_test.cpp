// Device interfaces: registration, enabling with arrival and removal notices, lookup, opening a
// channel through a link, and custom device-change records reaching their listeners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/interface.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "tests/kernel/io_fixture.h"

namespace kernel {
namespace {

using test::CompleteIrp;
using test::Log;
using test::TwoDeviceStack;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr Guid kHeadClass{0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kOtherClass{0x99, 0, 0, {}};

void RecordChange(const DeviceInterfaceChange& change, void* context) {
  static_cast<Log*>(context)->Add(std::string(change.event == InterfaceChange::Arrival ? "arrival " : "removal ") +
                                  std::string(change.symbolicLinkName));
}

TEST(DeviceInterfaceTest, EnablingAndDisablingNotifyListenersAndChangeTheLookup) {
  TwoDeviceStack stack;
  Log log;
  NotificationEntry* entry = nullptr;
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, false, &RecordChange, &log, &entry), STATUS_SUCCESS);
  PoolString link;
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
  FlushPlugPlayNotifications();
  EXPECT_THAT(log.Entries(), ElementsAre("arrival " + name, "removal " + name));

  // A listener that comes later can ask for what is enabled already.
  EXPECT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);
  Log late;
  NotificationEntry* lateEntry = nullptr;
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, true, &RecordChange, &late, &lateEntry), STATUS_SUCCESS);
  FlushPlugPlayNotifications();
  EXPECT_THAT(late.Entries(), ElementsAre("arrival " + name));
  EXPECT_EQ(UnregisterPlugPlayNotification(lateEntry), STATUS_SUCCESS);
  EXPECT_EQ(UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
  EXPECT_EQ(SetDeviceInterfaceState(name, false), STATUS_SUCCESS);
  FlushPlugPlayNotifications();
  EXPECT_EQ(late.Entries().size(), 1u) << "no notices after unregistering";
}

TEST(DeviceInterfaceTest, LinksAreUniquePerDeviceAndOnlyPhysicalDevicesRegister) {
  TwoDeviceStack first, second;
  PoolString a, b, again, refused;
  ASSERT_EQ(RegisterDeviceInterface(first.lower, kHeadClass, "DISP00", &a), STATUS_SUCCESS);
  ASSERT_EQ(RegisterDeviceInterface(second.lower, kHeadClass, "DISP00", &b), STATUS_SUCCESS);
  ASSERT_EQ(RegisterDeviceInterface(first.lower, kHeadClass, "DISP00", &again), STATUS_SUCCESS);
  EXPECT_NE(a.view(), b.view());
  EXPECT_EQ(a.view(), again.view()) << "registering again finds the same interface";
  EXPECT_EQ(RegisterDeviceInterface(first.upper, kHeadClass, "DISP00", &refused), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(SetDeviceInterfaceState("\\??\\NOT#REGISTERED", true), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(DeviceInterfaceTest, OpeningALinkCreatesAtTheTopOfTheStackWithTheReferenceStringAsName) {
  TwoDeviceStack stack;
  std::vector<std::string> names;
  stack.OnUpper([&](DeviceObject* device, Irp* irp) {
    IoStackLocation* location = GetCurrentIrpStackLocation(irp);
    if (location->majorFunction == IRP_MJ_CREATE) names.emplace_back(location->fileObject->fileName.view());
    return CompleteIrp(irp, STATUS_SUCCESS);
  });
  PoolString link;
  ASSERT_EQ(RegisterDeviceInterface(stack.lower, kHeadClass, "DISP01", &link), STATUS_SUCCESS);
  const std::string name(link.view());
  FileObject* file = nullptr;
  EXPECT_EQ(io::OpenChannel(name, UserMode, &file), STATUS_OBJECT_NAME_NOT_FOUND) << "disabled";
  ASSERT_EQ(SetDeviceInterfaceState(name, true), STATUS_SUCCESS);
  ASSERT_EQ(io::OpenChannel(name, UserMode, &file), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
  ASSERT_EQ(io::OpenChannel(name + "\\PIPE03", UserMode, &file), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
  EXPECT_EQ(io::OpenChannel(name + "X", UserMode, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_THAT(names, ElementsAre("\\DISP01", "\\DISP01\\PIPE03"));
  ASSERT_EQ(SetDeviceInterfaceState(name, false), STATUS_SUCCESS);
}

// The record a driver reports: version 1, size, event GUID, file object 0, no text, custom data.
std::vector<uint8_t> CustomRecord(const Guid& event, uint32_t code) {
  std::vector<uint8_t> record(36, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) record[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  record[0] = 1;
  record[2] = 32;
  put32(4, event.data1);
  record[8] = static_cast<uint8_t>(event.data2);
  record[9] = static_cast<uint8_t>(event.data2 >> 8);
  record[10] = static_cast<uint8_t>(event.data3);
  record[11] = static_cast<uint8_t>(event.data3 >> 8);
  std::memcpy(&record[12], event.data4, 8);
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
  ASSERT_EQ(RegisterTargetDeviceNotification(stack.upper, record, &seen, &entry), STATUS_SUCCESS);
  ASSERT_EQ(RegisterTargetDeviceNotification(otherStack.upper, record, &other, &otherEntry), STATUS_SUCCESS);
  const std::vector<uint8_t> bytes = CustomRecord(kHeadClass, 0x10120003);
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
  badVersion[0] = 2;
  std::vector<uint8_t> tooLong = bytes;
  tooLong[2] = 40;
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, badVersion, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReportTargetDeviceChangeAsynchronous(stack.lower, tooLong, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
  EXPECT_EQ(UnregisterPlugPlayNotification(otherEntry), STATUS_SUCCESS);
}

TEST(NotificationVerifierTest, RegistrationNeverRemovedIsReportedAtShutdown) {
  Log log;
  NotificationEntry* entry = nullptr;
  ASSERT_EQ(RegisterInterfaceNotification(kHeadClass, false, &RecordChange, &log, &entry), STATUS_SUCCESS);
  std::string report = machine::Shutdown();
  machine::Boot();
  EXPECT_THAT(report, HasSubstr(verifier::rule::kNotificationNeverUnregistered));
}

}  // namespace
}  // namespace kernel
