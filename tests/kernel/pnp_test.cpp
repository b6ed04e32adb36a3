// The Plug and Play and power managers driving a function driver attached over a physical device
// object of the built-in bus: requests down the stack, capabilities, removal and the open files
// that hold it off, driver state, power requests the driver issues for itself, wait-wake, and the
// PoStartNextPowerIrp rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "tests/kernel/io_fixture.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::CompleteIrp;
using test::Log;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

std::string Rule(const char* rule) { return std::string("VERIFIER: ") + rule; }

// Driver-wide state of the function driver below; counts its destructions to show it goes with
// the driver object.
int g_stateDestroyed = 0;  // test bookkeeping only; the driver itself keeps nothing global
struct FunctionDriverState {
  Log* log = nullptr;
  bool forgetPoStartNext = false;
  ~FunctionDriverState() { ++g_stateDestroyed; }
};

struct Fdo {
  DeviceObject* self;
  DeviceObject* lower;
  DeviceObject* pdo;
  Irp* heldSystemRequest;
};

FunctionDriverState* StateOf(DeviceObject* device) { return DriverState<FunctionDriverState>(device->driverObject); }
void Note(DeviceObject* device, std::string what) {
  if (Log* log = StateOf(device)->log) log->Add(std::move(what));
}

// Returns STATUS_MORE_PROCESSING_REQUIRED so that the lower driver's completion stops here and the
// request stays with the function driver, which reads its status and completes it again through
// CompleteIrp.
NTSTATUS SignalDone(DeviceObject*, Irp*, void* context) {
  static_cast<Event*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request to the next driver and blocks until it is done. The event lives on this stack
// frame, so the wait is needed whenever the call pends. When the call does not pend, the routine
// has already set the event and nothing is waited for.
NTSTATUS ForwardAndWait(Fdo* fdo, Irp* irp) {
  Event done(EventType::Notification, false);
  CopyCurrentIrpStackLocationToNext(irp);
  // The three true flags run the routine on success, on error and on cancel alike, so every
  // outcome sets the event and ForwardAndWait always returns.
  SetCompletionRoutine(irp, &SignalDone, &done, true, true, true);
  if (CallDriver(fdo->lower, irp) == STATUS_PENDING) (void)WaitForSingleObject(done);
  return irp->ioStatus.status;
}

// Each call logs to the test's Log through Note, and the tests compare the exact order of those
// lines. START and QUERY_CAPABILITIES wait for the bus below before completing. REMOVE tears the
// device down. Every other minor goes down unchanged and keeps whatever status the bus gives it.
NTSTATUS FunctionPnp(DeviceObject* device, Irp* irp) {
  Fdo* fdo = device->Extension<Fdo>();
  IoStackLocation* location = GetCurrentIrpStackLocation(irp);
  switch (location->minorFunction) {
    case IRP_MN_START_DEVICE: {
      Note(device, "fdo start");
      NTSTATUS status = ForwardAndWait(fdo, irp);
      Note(device, std::string("fdo start after lower: ") + StatusName(status));
      return CompleteIrp(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      // The flag is set before forwarding, so the bus fills in the rest of the structure around it
      // and the caller sees both parts.
      location->parameters.deviceCapabilities.capabilities->surpriseRemovalOK = 1;
      NTSTATUS status = ForwardAndWait(fdo, irp);
      return CompleteIrp(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
      Note(device, "fdo remove");
      // The success status is set before the request is passed down. Detach and delete come only
      // after the call, so the lower device still receives REMOVE while it is attached.
      irp->ioStatus.status = STATUS_SUCCESS;
      SkipCurrentIrpStackLocation(irp);
      NTSTATUS status = CallDriver(fdo->lower, irp);
      DetachDevice(fdo->lower);
      DeleteDevice(device);
      return status;
    }
    default:
      // The minor is logged in decimal: the test's 0x18 shows up as "fdo passes minor 24".
      Note(device, "fdo passes minor " + std::to_string(location->minorFunction));
      SkipCurrentIrpStackLocation(irp);
      return CallDriver(fdo->lower, irp);
  }
}

// The device request's callback sends the held system request on, whatever its outcome.
void DevicePowerDone(DeviceObject*, uint8_t minor, PowerState state, void* context, const IoStatusBlock* ioStatus) {
  // The system request was parked in the extension by FunctionPower. It is cleared here before
  // being forwarded, so each held request is sent on once.
  auto* fdo = static_cast<Fdo*>(context);
  // Subtracting one turns the enum value into the D-number shown in the log. PowerDeviceD3 appears
  // as "D3".
  Note(fdo->self, "callback D" + std::to_string(state.deviceState - 1) + " " + StatusName(ioStatus->status));
  Irp* system = fdo->heldSystemRequest;
  fdo->heldSystemRequest = nullptr;
  CopyCurrentIrpStackLocationToNext(system);
  // PoStartNextPowerIrp is called before PoCallDriver because the process dies when a power
  // request is passed on without it, as the last death test shows.
  PoStartNextPowerIrp(system);
  (void)PoCallDriver(fdo->lower, system);
}

// A system set-power is held and pended, and a device request for D0 (working) or D3 (anything
// else) is issued to the stack's top through the PDO. That device request comes back into this
// same function through the second branch. Its callback, DevicePowerDone, then releases the held
// system request. In the log this gives "fdo system S3", then "fdo device D3", then "callback D3
// ...".
NTSTATUS FunctionPower(DeviceObject* device, Irp* irp) {
  Fdo* fdo = device->Extension<Fdo>();
  IoStackLocation* location = GetCurrentIrpStackLocation(irp);
  if (location->minorFunction == IRP_MN_SET_POWER && location->parameters.power.type == PowerStateType::System) {
    SystemPowerState s = location->parameters.power.state.systemState;
    Note(device, "fdo system S" + std::to_string(s - 1));
    // The request is stored before PoRequestPowerIrp, since the callback may run before that call
    // returns and reads this field.
    fdo->heldSystemRequest = irp;
    MarkIrpPending(irp);
    NTSTATUS status = PoRequestPowerIrp(fdo->pdo, IRP_MN_SET_POWER,
                                        DeviceState(s == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3),
                                        &DevicePowerDone, fdo, nullptr);
    // The test expects the issued request always to pend, so the held system request is only ever
    // released from the callback.
    EXPECT_EQ(status, STATUS_PENDING);
    return STATUS_PENDING;
  }
  if (location->minorFunction == IRP_MN_SET_POWER) {
    Note(device, "fdo device D" + std::to_string(location->parameters.power.state.deviceState - 1));
  } else if (location->minorFunction == IRP_MN_WAIT_WAKE) {
    Note(device, "fdo wait-wake");
  }
  // forgetPoStartNext is set only by the death test, to break the rule the power manager enforces.
  if (!StateOf(device)->forgetPoStartNext) PoStartNextPowerIrp(irp);
  SkipCurrentIrpStackLocation(irp);
  return PoCallDriver(fdo->lower, irp);
}

NTSTATUS FunctionAddDevice(DriverObject* driver, DeviceObject* pdo) {
  DeviceObject* device = nullptr;
  // The extension is sized for an Fdo. Its fields are filled here and read by every dispatch
  // routine.
  NTSTATUS status = CreateDevice(driver, sizeof(Fdo), FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  Fdo* fdo = device->Extension<Fdo>();
  fdo->self = device;
  fdo->pdo = pdo;
  fdo->lower = AttachDeviceToDeviceStack(device, pdo);
  // If attaching fails, the new device is deleted so that no unattached device holds off unload.
  if (!fdo->lower) {
    DeleteDevice(device);
    return STATUS_UNSUCCESSFUL;
  }
  device->flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;
  // DO_DEVICE_INITIALIZING is cleared last, after the extension and the attachment are in place.
  device->flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Files may be opened on the function driver's device and closed again.
NTSTATUS FunctionFileRequest(DeviceObject*, Irp* irp) { return CompleteIrp(irp, STATUS_SUCCESS); }

// The driver state is created first, so that StateOf never finds it absent in any dispatch
// routine. A second CreateDriverState on the same driver fails with STATUS_OBJECT_NAME_COLLISION.
NTSTATUS FunctionDriverEntry(DriverObject* driver, std::string_view registryPath) {
  FunctionDriverState* state = nullptr;
  NTSTATUS status = CreateDriverState(driver, &state);
  if (!NT_SUCCESS(status)) return status;
  for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver->majorFunction[major] = &FunctionFileRequest;
  driver->majorFunction[IRP_MJ_PNP] = &FunctionPnp;
  driver->majorFunction[IRP_MJ_POWER] = &FunctionPower;
  driver->addDevice = &FunctionAddDevice;
  return STATUS_SUCCESS;
}

// A function driver loaded and added over a fresh PDO of the built-in bus.
class FunctionStack {
 public:
  explicit FunctionStack(pnp::PhysicalDeviceOptions options = {}) {
    EXPECT_EQ(pnp::LoadDriver(&FunctionDriverEntry, "\\Registry\\Machine\\System\\Function", &driver), STATUS_SUCCESS);
    // The log pointer is set only after LoadDriver returns. FunctionDriverEntry therefore cannot
    // log, and Note skips logging while the pointer is null.
    DriverState<FunctionDriverState>(driver)->log = &log;
    EXPECT_EQ(pnp::CreatePhysicalDeviceObject(options, &pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp::AddDevice(driver, pdo), STATUS_SUCCESS);
    // The top of the PDO's stack is now the function driver's device.
    fdo = GetAttachedDevice(pdo);
  }
  // Removes the device (if not done), deletes the PDO and unloads the driver.
  void TearDown() {
    // While the FDO is still attached, the top of the stack differs from the PDO, so REMOVE is
    // sent. FunctionPnp then detaches and deletes the FDO. A test that already removed the device
    // skips this step.
    if (GetAttachedDevice(pdo) != pdo) {
      EXPECT_EQ(pnp::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    }
    // The PDO is deleted before unload because unload fails with STATUS_INVALID_DEVICE_STATE while
    // any of the driver's devices remain.
    DeleteDevice(pdo);
    EXPECT_EQ(pnp::UnloadDriver(driver), STATUS_SUCCESS);
  }

  Log log;
  DriverObject* driver = nullptr;
  DeviceObject* pdo = nullptr;
  DeviceObject* fdo = nullptr;
};

TEST(PnpTest, RequestsGoDownTheStackFromTheTopAndReturnTheFinalStatus) {
  FunctionStack stack;
  EXPECT_NE(stack.fdo, stack.pdo);
  // The FDO sits one above the PDO, so a request sent to it needs two stack locations.
  EXPECT_EQ(stack.fdo->stackSize, 2);
  EXPECT_EQ(GetLowerDevice(stack.fdo), stack.pdo);
  EXPECT_EQ(GetLowestDevice(stack.fdo), stack.pdo);

  // The request is sent to the PDO, but it enters at the top of the stack, which is why the FDO's
  // log shows it.
  EXPECT_EQ(pnp::SendPnp(stack.pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(pnp::SendPnp(stack.pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  // 0x18 reaches no handler. Since FunctionPnp passes unknown minors down unchanged, the bus's
  // STATUS_NOT_SUPPORTED comes back as the final status.
  EXPECT_EQ(pnp::SendPnp(stack.pdo, 0x18), STATUS_NOT_SUPPORTED) << "a minor no one handles keeps its status";
  stack.TearDown();
  EXPECT_THAT(stack.log.Entries(), ElementsAre("fdo start", "fdo start after lower: STATUS_SUCCESS",
                                               "fdo passes minor 5", "fdo passes minor 24", "fdo remove"));
}

TEST(PnpTest, CapabilitiesComeFromTheBusWithTheFunctionDriversAdditions) {
  pnp::PhysicalDeviceOptions options;
  options.deviceWake = PowerDeviceD2;
  options.deviceState[PowerSystemSleeping3] = PowerDeviceD2;
  FunctionStack stack(options);
  DeviceCapabilities caps;
  ASSERT_EQ(pnp::QueryCapabilities(stack.pdo, &caps), STATUS_SUCCESS);
  // size and version are filled in by the query itself.
  EXPECT_EQ(caps.size, 64);
  EXPECT_EQ(caps.version, 1);
  EXPECT_EQ(caps.surpriseRemovalOK, 1u);
  EXPECT_EQ(caps.deviceWake, PowerDeviceD2);
  EXPECT_EQ(caps.deviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.deviceState[PowerSystemSleeping3], PowerDeviceD2);
  // Hibernate was left out of the options, so it falls back to D3.
  EXPECT_EQ(caps.deviceState[PowerSystemHibernate], PowerDeviceD3);

  DeviceCapabilities old{};
  old.size = 64;
  old.version = 0;
  // A structure with version 0 is refused with STATUS_UNSUCCESSFUL when the third argument is
  // true.
  EXPECT_EQ(pnp::QueryCapabilities(stack.pdo, &old, true), STATUS_UNSUCCESSFUL);
  stack.TearDown();
}

TEST(PnpTest, DriverStateLivesWithTheDriverObjectAndUnloadWaitsForItsDevices) {
  const int destroyedBefore = g_stateDestroyed;
  FunctionStack stack;
  EXPECT_NE(DriverState<FunctionDriverState>(stack.driver), nullptr);
  FunctionDriverState* second = nullptr;
  EXPECT_EQ(CreateDriverState(stack.driver, &second), STATUS_OBJECT_NAME_COLLISION);
  // Unload is refused while the FDO and PDO exist, and the state must survive that refusal.
  EXPECT_EQ(pnp::UnloadDriver(stack.driver), STATUS_INVALID_DEVICE_STATE) << "its device is still there";
  EXPECT_EQ(g_stateDestroyed, destroyedBefore);
  stack.TearDown();
  // TearDown removes the devices and unloads the driver, which destroys the state exactly once.
  EXPECT_EQ(g_stateDestroyed, destroyedBefore + 1);
}

// Open files hold a device in place: a query-remove is vetoed before any driver sees it while a
// file is open anywhere on the stack, and only there.
TEST(PnpTest, QueryRemoveIsVetoedWhileAFileIsOpenOnTheStack) {
  // The second stack, other, shows that a file on an unrelated device does not count against this
  // one.
  FunctionStack stack, other;
  FileObject* first = nullptr;
  FileObject* second = nullptr;
  FileObject* elsewhere = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.fdo, "\\A", KernelMode, &first), STATUS_SUCCESS);
  ASSERT_EQ(io::OpenDevice(stack.pdo, "\\B", KernelMode, &second), STATUS_SUCCESS);
  ASSERT_EQ(io::OpenDevice(other.pdo, "", KernelMode, &elsewhere), STATUS_SUCCESS);
  // A file opened on either the FDO or the PDO counts for the whole stack, so both devices report
  // two.
  EXPECT_EQ(io::OpenFilesOn(stack.fdo), 2u);
  EXPECT_EQ(io::OpenFilesOn(stack.pdo), 2u);

  EXPECT_EQ(pnp::SendPnp(stack.pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(io::Close(first), STATUS_SUCCESS);
  EXPECT_EQ(io::OpenFilesOn(stack.pdo), 1u);
  EXPECT_EQ(pnp::SendPnp(stack.fdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY) << "one file is enough";
  EXPECT_EQ(io::Close(second), STATUS_SUCCESS);
  EXPECT_EQ(io::OpenFilesOn(stack.pdo), 0u);
  EXPECT_EQ(pnp::SendPnp(stack.pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS)
      << "a file open on another device does not hold this one";
  // The log holds one entry because only the unvetoed query-remove reached the FDO.
  EXPECT_THAT(stack.log.Entries(), ElementsAre("fdo passes minor 1")) << "the vetoed requests reached no driver";

  EXPECT_EQ(io::Close(elsewhere), STATUS_SUCCESS);
  stack.TearDown();
  other.TearDown();
}

// After a surprise removal the device stays until its last file is closed; then REMOVE follows.
TEST(PnpTest, SurpriseRemovalGoesThroughWithFilesOpenAndRemoveFollowsTheLastClose) {
  FunctionStack stack;
  FileObject* file = nullptr;
  ASSERT_EQ(io::OpenDevice(stack.pdo, "", KernelMode, &file), STATUS_SUCCESS);
  // Surprise removal goes through even though a file is open.
  EXPECT_EQ(pnp::SendPnp(stack.pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_EQ(io::Close(file), STATUS_SUCCESS);
  // REMOVE is sent after the last close, and the verifier allows it then.
  EXPECT_EQ(pnp::SendPnp(stack.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_THAT(stack.log.Entries(), ElementsAre("fdo passes minor 23", "fdo remove"));
  stack.TearDown();
}

TEST(PnpVerifierDeathTest, RemoveWhileAFileIsOpenStopsTheProcess) {
  // EXPECT_DEATH runs the block in a child process, once per order. The query-remove path opens
  // its file after the query, so it is not vetoed.
  for (bool surpriseFirst : {false, true}) {
    SCOPED_TRACE(surpriseFirst ? "after a surprise removal" : "after a query-remove");
    EXPECT_DEATH(
        {
          FunctionStack stack;
          if (!surpriseFirst) (void)pnp::SendPnp(stack.pdo, IRP_MN_QUERY_REMOVE_DEVICE);
          FileObject* file = nullptr;
          (void)io::OpenDevice(stack.fdo, "", KernelMode, &file);
          if (surpriseFirst) (void)pnp::SendPnp(stack.pdo, IRP_MN_SURPRISE_REMOVAL);
          (void)pnp::SendPnp(stack.pdo, IRP_MN_REMOVE_DEVICE);
        },
        Rule(verifier::rule::kRemoveWithOpenFiles));
  }
}

TEST(PowerTest, SystemSleepBecomesTheDriversOwnDeviceRequestBeforeGoingDown) {
  FunctionStack stack;
  // One system set-power runs the whole chain of held request, device request and callback before
  // the call returns success.
  EXPECT_EQ(power::SendSystemSetPower(stack.pdo, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(pnp::PhysicalDevicePowerState(stack.pdo), PowerDeviceD3);
  EXPECT_EQ(power::SendSystemSetPower(stack.pdo, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(pnp::PhysicalDevicePowerState(stack.pdo), PowerDeviceD0);
  EXPECT_THAT(stack.log.Entries(),
              ElementsAre("fdo system S3", "fdo device D3", "callback D3 STATUS_SUCCESS", "fdo system S0",
                          "fdo device D0", "callback D0 STATUS_SUCCESS"));
  // PoRequestPowerIrp accepts IRP_MN_SET_POWER and IRP_MN_WAIT_WAKE in these tests.
  // IRP_MN_POWER_SEQUENCE is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_POWER_SEQUENCE, DeviceState(PowerDeviceD0), nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  stack.TearDown();
}

// status starts as STATUS_PENDING, so a test that reads it before done is set sees no final
// result.
struct WakeResult {
  Event done{EventType::Notification, false};
  NTSTATUS status = STATUS_PENDING;
};
// The routine checks that the completion concerns a wait-wake. It stores the final status before
// setting the event, because the waiting test reads status right after the wait.
void WakeDone(DeviceObject*, uint8_t minor, PowerState, void* context, const IoStatusBlock* ioStatus) {
  auto* result = static_cast<WakeResult*>(context);
  EXPECT_EQ(minor, IRP_MN_WAIT_WAKE);
  result->status = ioStatus->status;
  result->done.Set();
}

TEST(PowerTest, WaitWakeIsHeldByTheBusUntilTriggeredOrCancelled) {
  FunctionStack stack;
  // Triggered.
  WakeResult woken;
  ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_WAIT_WAKE, SystemState(PowerSystemSleeping3), &WakeDone, &woken, nullptr),
            STATUS_PENDING);
  // The request reaches the bus asynchronously, so the test polls until the bus holds it before
  // triggering.
  ASSERT_TRUE(test::Eventually([&] { return pnp::WaitWakePending(stack.pdo); }));
  EXPECT_FALSE(woken.done.ReadState());
  EXPECT_TRUE(pnp::TriggerWake(stack.pdo));
  ASSERT_EQ(WaitForSingleObject(woken.done, Duration::Seconds(10)), STATUS_SUCCESS);
  EXPECT_EQ(woken.status, STATUS_SUCCESS);
  EXPECT_FALSE(pnp::TriggerWake(stack.pdo)) << "nothing held any more";

  // Cancelled by its issuer.
  WakeResult cancelled;
  Irp* request = nullptr;
  // The last argument receives the issued request, so the test can cancel it.
  ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_WAIT_WAKE, SystemState(PowerSystemSleeping1), &WakeDone, &cancelled,
                              &request),
            STATUS_PENDING);
  ASSERT_TRUE(test::Eventually([&] { return pnp::WaitWakePending(stack.pdo); }));
  EXPECT_TRUE(CancelIrp(request));
  ASSERT_EQ(WaitForSingleObject(cancelled.done, Duration::Seconds(10)), STATUS_SUCCESS);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);

  // Deeper than the device can wake from: refused at once.
  WakeResult refused;
  // Even a refused wait-wake reports STATUS_PENDING from PoRequestPowerIrp. The refusal arrives as
  // STATUS_INVALID_DEVICE_STATE through the completion.
  ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_WAIT_WAKE, SystemState(PowerSystemHibernate), &WakeDone, &refused,
                              nullptr),
            STATUS_PENDING);
  ASSERT_EQ(WaitForSingleObject(refused.done, Duration::Seconds(10)), STATUS_SUCCESS);
  EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_STATE);
  stack.TearDown();
}

// An issuer's completion that stays in its routine until the test lets it go: the thread that ran
// it is still inside the power manager when the test, woken by the completion, tears its device
// down and ends, as a thread preempted right after waking its waiter would be.
class HeldCompletion {
 public:
  // The routine runs on the power manager's thread. It records entry, wakes WaitEntered, then
  // blocks under the shared mutex until Release sets released_.
  static void Routine(DeviceObject*, uint8_t, PowerState, void* context, const IoStatusBlock*) {
    auto* self = static_cast<HeldCompletion*>(context);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->entered_ = true;
    self->changed_.notify_all();
    // The predicate guards against spurious wakeups and against Release having already run.
    self->changed_.wait(lock, [self] { return self->released_; });
  }
  // The waiting test thread blocks until Routine has started.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Issues a device power request whose completion is held, and tears the stack down once the
// completion runs.
void IssueHeldRequestAndTearDown(FunctionStack& stack, HeldCompletion& held) {
  // D2 is requested straight on the stack, with no system request held. The held routine keeps the
  // power manager's thread busy while TearDown deletes the devices.
  ASSERT_EQ(PoRequestPowerIrp(stack.pdo, IRP_MN_SET_POWER, DeviceState(PowerDeviceD2), &HeldCompletion::Routine,
                              &held, nullptr),
            STATUS_PENDING);
  held.WaitEntered();
  stack.TearDown();
}

TEST(PowerVerifierTest, ShutdownWaitsForAPowerRequestWhoseCompletionIsStillRunning) {
  FunctionStack stack;
  HeldCompletion held;
  IssueHeldRequestAndTearDown(stack, held);
  // Let go once the shutdown has begun; well within the time a shutdown gives a completion.
  std::thread releaser([&] {
    // The 200 ms delay lets Shutdown begin and start waiting before the routine is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.Release();
  });
  // Shutdown returns a report, and an empty string means nothing was left behind.
  const std::string report = machine::Shutdown();
  releaser.join();
  // Boot restores the machine for later tests after this test shut it down.
  machine::Boot();
  EXPECT_EQ(report, "") << "the request ends, its device goes and its thread ends while the shutdown waits";
}

TEST(PowerVerifierTest, ACompletionThatDoesNotReturnIsReportedWithNothingFreedUnderIt) {
  FunctionStack stack;
  HeldCompletion held;
  IssueHeldRequestAndTearDown(stack, held);
  // Nothing releases the routine before Shutdown, so the report must name the still-running
  // completion.
  const std::string report = machine::Shutdown();
  EXPECT_THAT(report, HasSubstr(verifier::rule::kIrpCompletionStillRunning));
  EXPECT_THAT(report, Not(HasSubstr("reference(s) never dropped")))
      << "the power manager lets go of the device before the issuer's completion runs";
  EXPECT_THAT(report, Not(HasSubstr(verifier::rule::kIrpNeverCompleted)));
  // The completion returns after the machine is gone; its thread then ends (the next shutdown
  // waits for that, and so for the last use of `held`) without freeing what was left to it.
  held.Release();
  machine::Boot();
  // The second shutdown is empty because the released thread has ended and the earlier shutdown
  // already reported everything.
  EXPECT_EQ(machine::Shutdown(), "");
  machine::Boot();
}

TEST(PowerVerifierDeathTest, PowerRequestPassedOnWithoutPoStartNextPowerIrpStopsTheProcess) {
  EXPECT_DEATH(
      {
        FunctionStack stack;
        DriverState<FunctionDriverState>(stack.driver)->forgetPoStartNext = true;
        (void)power::SendDeviceSetPower(stack.pdo, PowerDeviceD2);
      },
      Rule(verifier::rule::kPowerIrpNotStarted));
}

}  // namespace
}  // namespace kernel
