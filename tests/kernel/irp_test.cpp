// Requests: completion routines and their invoke-on conditions, STATUS_MORE_PROCESSING_REQUIRED,
// the pending mark, cancellation, reuse, requests built for a waiting caller, and the verifier's
// request rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kernel/irp.h"
#include "kernel/irp_queue.h"
#include "kernel/machine.h"
#include "kernel/sync.h"
#include "tests/kernel/io_fixture.h"
#include "tests/support/kernel_test.h"

namespace kernel {
namespace {

using test::CompleteIrp;
using test::Log;
using test::TwoDeviceStack;
using testing::ElementsAre;
using testing::HasSubstr;

// Builds the message a death test expects for a rule: the rule's text after the "VERIFIER: "
// prefix.
std::string Rule(const char* rule) { return std::string("VERIFIER: ") + rule; }

// The owner's routine for a request it allocated: takes it back and records the final status.
struct OwnerRecord {
  // called, status and pendingReturned are copied from the request when OwnerTakesBack runs.
  // status starts at STATUS_PENDING, so a routine that never ran is visible.
  bool called = false;
  NTSTATUS status = STATUS_PENDING;
  bool pendingReturned = false;
  // When log is set, the routine appends "owner", letting a test place it among other events.
  Log* log = nullptr;
};
NTSTATUS OwnerTakesBack(DeviceObject*, Irp* irp, void* context) {
  auto* record = static_cast<OwnerRecord*>(context);
  record->called = true;
  record->status = irp->ioStatus.status;
  record->pendingReturned = irp->pendingReturned;
  if (record->log) record->log->Add("owner");
  // Returning this stops completion here, so the request stays with the test, which frees it with
  // FreeIrp after each case.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request the test owns, set up for the top of the stack.
Irp* OwnedRequest(TwoDeviceStack& stack, OwnerRecord* owner) {
  // The request is sized to the upper device's stack count. The owner's routine is set on the next
  // location before the first CallDriver, so it runs after the drivers below it have completed.
  Irp* irp = AllocateIrp(stack.upper->stackSize);
  // The top driver's parameters go in the next location because CallDriver advances into it.
  GetNextIrpStackLocation(irp)->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  SetCompletionRoutine(irp, &OwnerTakesBack, owner, true, true, true);
  return irp;
}

TEST(CompletionRoutineTest, InvokedOnlyWhenItsConditionHolds) {
  struct Case {
    NTSTATUS status;
    bool cancelled;
    bool onSuccess, onError, onCancel;
    bool expectCalled;
  };
  // Each case gives the final status, whether the lower driver sets the cancel flag, the three
  // invoke flags, and whether the upper routine must run. With the cancel flag set, onCancel alone
  // is enough even for a success status. Otherwise a success status needs onSuccess, and any other
  // status, warnings included, needs onError.
  const Case cases[] = {
      {STATUS_SUCCESS, false, true, false, false, true},
      {STATUS_SUCCESS, false, false, true, true, false},
      {STATUS_UNSUCCESSFUL, false, false, true, false, true},
      {STATUS_UNSUCCESSFUL, false, true, false, false, false},
      {STATUS_BUFFER_OVERFLOW, false, false, true, false, true},  // a warning is not a success
      {STATUS_CANCELLED, true, false, false, true, true},
      {STATUS_CANCELLED, true, true, false, false, false},
      {STATUS_SUCCESS, true, false, false, true, true},  // cancelled but completed with success anyway
  };
  TwoDeviceStack stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << StatusName(c.status) << " cancelled " << c.cancelled << " on "
                                    << c.onSuccess << c.onError << c.onCancel);
    bool called = false;
    // The handlers are replaced on each round. They capture the case and called by reference,
    // which stay alive through the synchronous CallDriver below.
    stack.OnUpper([&](DeviceObject*, Irp* irp) {
      // The upper driver copies its location down so the lower driver sees the same parameters,
      // then sets its routine on that lower location.
      CopyCurrentIrpStackLocationToNext(irp);
      SetCompletionRoutine(
          irp,
          [](DeviceObject*, Irp*, void* context) -> NTSTATUS {
            *static_cast<bool*>(context) = true;
            return STATUS_SUCCESS;
          },
          &called, c.onSuccess, c.onError, c.onCancel);
      return CallDriver(stack.lower, irp);
    });
    stack.OnLower([&](DeviceObject*, Irp* irp) {
      if (c.cancelled) irp->cancel = true;
      return CompleteIrp(irp, c.status);
    });
    OwnerRecord owner;
    Irp* irp = OwnedRequest(stack, &owner);
    // The lower driver completes synchronously, so CallDriver returns its status through the upper
    // handler after both routines have been considered.
    EXPECT_EQ(CallDriver(stack.upper, irp), c.status);
    EXPECT_EQ(called, c.expectCalled);
    EXPECT_TRUE(owner.called) << "the walk goes on past a routine that is not invoked";
    EXPECT_EQ(owner.status, c.status);
    FreeIrp(irp);
  }
}

TEST(CompletionRoutineTest, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
  TwoDeviceStack stack;
  Log log;
  Irp* held = nullptr;
  // The log and the slot for the held request travel together in one pair, since a completion
  // routine receives a single context pointer.
  std::pair<Log*, Irp**> routineContext(&log, &held);
  stack.OnUpper([&](DeviceObject*, Irp* irp) {
    CopyCurrentIrpStackLocationToNext(irp);
    SetCompletionRoutine(
        irp,
        [](DeviceObject* device, Irp* irp, void* context) -> NTSTATUS {
          auto* pair = static_cast<std::pair<Log*, Irp**>*>(context);
          // The routine is handed the upper device, the device of the driver that set it, and the
          // log records this.
          pair->first->Add(std::string("upper routine, device ") + (device ? "upper" : "none"));
          *pair->second = irp;
          // Returning this halts completion, so the owner's routine does not run until someone
          // completes the request again.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &routineContext, true, true, true);
    return CallDriver(stack.lower, irp);
  });
  stack.OnLower([&](DeviceObject*, Irp* irp) {
    log.Add("lower completes");
    return CompleteIrp(irp, STATUS_SUCCESS, 7);
  });
  OwnerRecord owner{false, STATUS_PENDING, false, &log};
  Irp* irp = OwnedRequest(stack, &owner);
  (void)CallDriver(stack.upper, irp);
  ASSERT_EQ(held, irp);
  EXPECT_FALSE(owner.called);
  log.Add("upper completes again");
  irp->ioStatus.status = STATUS_UNSUCCESSFUL;  // the owner above sees what the upper driver decided
  // CompleteRequest resumes the walk above the upper location, so the owner's routine runs next
  // and adds "owner" last.
  CompleteRequest(irp);
  EXPECT_THAT(log.Entries(),
              ElementsAre("lower completes", "upper routine, device upper", "upper completes again", "owner"));
  EXPECT_EQ(owner.status, STATUS_UNSUCCESSFUL);
  FreeIrp(irp);
}

TEST(CompletionRoutineTest, PendingMarkTravelsUpToTheRoutineAbove) {
  struct Case {
    const char* name;
    bool lowerPends;
    bool upperSkips;  // else it sets a routine that propagates the mark
    bool expectPendingReturned;
  };
  // When the upper driver skips its location, the lower driver's pending mark reaches the owner
  // with no help. When it sets a routine instead, that routine re-marks the request. Either way
  // the owner should see pendingReturned, and a request completed at once should not carry the
  // mark.
  const Case cases[] = {
      {"pended below, upper skipped its location", true, true, true},
      {"pended below, upper routine propagates", true, false, true},
      {"completed at once", false, true, false},
  };
  TwoDeviceStack stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool upperSawPending = false;
    Irp* pendingAtLower = nullptr;
    stack.OnUpper([&](DeviceObject*, Irp* irp) {
      if (c.upperSkips) {
        SkipCurrentIrpStackLocation(irp);
      } else {
        CopyCurrentIrpStackLocationToNext(irp);
        SetCompletionRoutine(
            irp,
            [](DeviceObject*, Irp* irp, void* context) -> NTSTATUS {
              *static_cast<bool*>(context) = irp->pendingReturned;
              // In the routine case, this re-marking is what carries the mark up to the owner's
              // location.
              if (irp->pendingReturned) MarkIrpPending(irp);
              return STATUS_SUCCESS;
            },
            &upperSawPending, true, true, true);
      }
      return CallDriver(stack.lower, irp);
    });
    stack.OnLower([&](DeviceObject*, Irp* irp) {
      if (!c.lowerPends) return CompleteIrp(irp, STATUS_SUCCESS);
      MarkIrpPending(irp);
      pendingAtLower = irp;
      return STATUS_PENDING;
    });
    OwnerRecord owner;
    Irp* irp = OwnedRequest(stack, &owner);
    NTSTATUS returned = CallDriver(stack.upper, irp);
    // If the lower driver pended, the upper driver returns its STATUS_PENDING and the owner's
    // routine has not yet run. Completing the held request from the test finishes the walk.
    if (c.lowerPends) {
      EXPECT_EQ(returned, STATUS_PENDING);
      EXPECT_FALSE(owner.called);
      CompleteIrp(pendingAtLower, STATUS_SUCCESS);
    }
    EXPECT_TRUE(owner.called);
    EXPECT_EQ(owner.pendingReturned, c.expectPendingReturned);
    // Only the routine case has an upper routine whose observation can be checked.
    if (!c.upperSkips) {
      EXPECT_EQ(upperSawPending, c.expectPendingReturned);
    }
    FreeIrp(irp);
  }
}

TEST(CancelTest, CancellationReachesTheLowerDriversQueue) {
  TwoDeviceStack stack;
  IrpQueue queue;
  bool upperSawCancel = false;
  stack.OnUpper([&](DeviceObject*, Irp* irp) {
    CopyCurrentIrpStackLocationToNext(irp);
    // The upper routine asks only for the cancel condition and records whether the cancel flag was
    // set when it ran. It re-marks pending, since the lower driver pended the request in its
    // queue.
    SetCompletionRoutine(
        irp,
        [](DeviceObject*, Irp* irp, void* context) -> NTSTATUS {
          *static_cast<bool*>(context) = irp->cancel.load();
          if (irp->pendingReturned) MarkIrpPending(irp);
          return STATUS_SUCCESS;
        },
        &upperSawCancel, false, false, true);
    return CallDriver(stack.lower, irp);
  });
  // The lower driver parks the request in an IrpQueue and returns whatever Insert returns.
  stack.OnLower([&](DeviceObject*, Irp* irp) { return queue.Insert(irp); });

  Event done(EventType::Notification, false);
  // The status block is seeded with PENDING and 99, so the test can see both fields being
  // overwritten.
  IoStatusBlock ioStatus{STATUS_PENDING, 99};
  Irp* irp = BuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), stack.upper,
                                         nullptr, 0, nullptr, 0, true, &done, &ioStatus);
  ASSERT_NE(irp, nullptr);
  ASSERT_EQ(CallDriver(stack.upper, irp), STATUS_PENDING);
  EXPECT_FALSE(done.ReadState());
  // CancelIrp returns true here, unlike the later case with no cancel routine, so the queue has a
  // cancel routine on the request. Completion comes with STATUS_CANCELLED and zero information,
  // and it sets done.
  EXPECT_TRUE(CancelIrp(irp));
  EXPECT_EQ(WaitForSingleObject(done, Duration::Seconds(10)), STATUS_SUCCESS);
  EXPECT_EQ(ioStatus.status, STATUS_CANCELLED);
  EXPECT_EQ(ioStatus.information, 0u);
  EXPECT_TRUE(upperSawCancel);
  EXPECT_TRUE(queue.Empty());
}

TEST(CancelTest, RequestWithoutCancelRoutineOnlyGetsTheFlagAndCancelledOnesAreRefusedByTheQueue) {
  Irp* irp = AllocateIrp(1);
  // With no cancel routine, CancelIrp returns false but still sets the cancel flag.
  EXPECT_FALSE(CancelIrp(irp));
  EXPECT_TRUE(irp->cancel.load());
  FreeIrp(irp);

  // A request cancelled before it reaches the queue is completed at once.
  TwoDeviceStack stack;
  IrpQueue queue;
  stack.OnUpper([&](DeviceObject*, Irp* irp) {
    // Because the flag is set before Insert, the queue completes the request at once with
    // STATUS_CANCELLED instead of holding it. CallDriver still returns STATUS_PENDING, and done is
    // already set when it does.
    irp->cancel = true;
    return queue.Insert(irp);
  });
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  Irp* request = BuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS),
                                             stack.upper, nullptr, 0, nullptr, 0, true, &done, &ioStatus);
  EXPECT_EQ(CallDriver(stack.upper, request), STATUS_PENDING);
  EXPECT_TRUE(done.ReadState());
  EXPECT_EQ(ioStatus.status, STATUS_CANCELLED);
  EXPECT_TRUE(queue.Empty());
}

// Cancellation racing the queue's owner: each request ends exactly once (the verifier stops the
// process on a second completion), either taken by the owner or cancelled. The test owns the
// requests (its routine keeps them), so cancelling one that has just completed is safe.
TEST(CancelTest, CancelRacingRemoveCompletesEachRequestOnce) {
  TwoDeviceStack stack;
  IrpQueue queue;
  stack.OnUpper([&](DeviceObject*, Irp* irp) { return queue.Insert(irp); });
  int cancelled = 0, taken = 0;
  // One owned request serves all 200 rounds and is freed only after the loop.
  Irp* irp = AllocateIrp(stack.upper->stackSize);
  for (int round = 0; round < 200; ++round) {
    Event done(EventType::Notification, false);
    // ReuseIrp clears the last round's status, cancel flag and locations. A new routine is set
    // each round because each round has a fresh event.
    ReuseIrp(irp, STATUS_NOT_SUPPORTED);
    GetNextIrpStackLocation(irp)->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    SetCompletionRoutine(
        irp,
        [](DeviceObject*, Irp*, void* context) -> NTSTATUS {
          static_cast<Event*>(context)->Set();
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, true, true, true);
    ASSERT_EQ(CallDriver(stack.upper, irp), STATUS_PENDING);
    // The remover thread races the cancel. It may take the request first and complete it with
    // success, or the cancel wins and Remove yields no request, so there is nothing to complete.
    ThreadRef remover = test::StartThread([&] {
      if (Irp* held = queue.Remove()) CompleteIrp(held, STATUS_SUCCESS);
    });
    (void)CancelIrp(irp);
    ASSERT_EQ(WaitForSingleObject(done, Duration::Seconds(10)), STATUS_SUCCESS);
    test::WaitForThread(remover);
    ASSERT_TRUE(irp->ioStatus.status == STATUS_SUCCESS || irp->ioStatus.status == STATUS_CANCELLED);
    (irp->ioStatus.status == STATUS_CANCELLED ? cancelled : taken)++;
  }
  FreeIrp(irp);
  EXPECT_EQ(cancelled + taken, 200);
  EXPECT_TRUE(queue.Empty());
}

TEST(ReuseIrpTest, ReusedRequestStartsAfreshAndCanBeResubmittedFromItsRoutine) {
  TwoDeviceStack stack;
  int lowerCalls = 0;
  // The lower handler checks that each send arrives with the cancel flag cleared and the argument
  // the reader stored. It reports its own call count as information: 1, 2, then 3.
  stack.OnLower([&](DeviceObject*, Irp* irp) {
    ++lowerCalls;
    EXPECT_FALSE(irp->cancel.load());
    EXPECT_EQ(GetCurrentIrpStackLocation(irp)->parameters.others.argument1, &lowerCalls);
    return CompleteIrp(irp, STATUS_SUCCESS, lowerCalls);
  });
  struct Reader {
    int remaining = 3;
    int completions = 0;
    DeviceObject* target = nullptr;
    void* argument = nullptr;
    // Issue resets the request, fills the lower device's location and sends it. The test calls it
    // once; Done then calls it again from inside each completion, so the second and third sends
    // start within the completion before them.
    static void Issue(Irp* irp, Reader* reader) {
      ReuseIrp(irp, STATUS_NOT_SUPPORTED);
      IoStackLocation* next = GetNextIrpStackLocation(irp);
      next->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->parameters.others.argument1 = reader->argument;
      SetCompletionRoutine(irp, &Reader::Done, reader, true, true, true);
      (void)CallDriver(reader->target, irp);
    }
    static NTSTATUS Done(DeviceObject*, Irp* irp, void* context) {
      auto* reader = static_cast<Reader*>(context);
      ++reader->completions;
      // Information equals the completion count, so each round sees the status from its own send,
      // not the previous round's.
      EXPECT_EQ(irp->ioStatus.information, static_cast<uintptr_t>(reader->completions));
      if (--reader->remaining > 0) Issue(irp, reader);  // as a status reader keeps one read outstanding
      // Done always keeps the request, including on the last round, so the test can reuse and free
      // it afterwards.
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  } reader;
  reader.target = stack.lower;
  reader.argument = &lowerCalls;
  // The request is sized for the lower device alone, since Issue sends straight to it. The cancel
  // flag and information set next are stale values that ReuseIrp must clear before the first send.
  Irp* irp = AllocateIrp(stack.lower->stackSize);
  irp->cancel = true;
  irp->ioStatus.information = 55;
  Reader::Issue(irp, &reader);
  EXPECT_EQ(lowerCalls, 3);
  EXPECT_EQ(reader.completions, 3);

  ReuseIrp(irp, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->ioStatus.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->ioStatus.information, 0u);
  // After reuse no location is current: currentLocation sits one past stackCount, where it is
  // before any CallDriver, and the next location has no routine.
  EXPECT_EQ(irp->currentLocation, irp->stackCount + 1);
  EXPECT_EQ(GetNextIrpStackLocation(irp)->completionRoutine, nullptr);
  FreeIrp(irp);
}

TEST(BuildDeviceIoControlRequestTest, EventAndStatusBlockWhenCompletedFromAnotherThread) {
  TwoDeviceStack stack;
  Irp* pended = nullptr;
  uint32_t seenCode = 0;
  void* seenUrb = nullptr;
  // The upper handler records the major function, the control code and the first argument, then
  // pends the request and hands it to the test.
  stack.OnUpper([&](DeviceObject*, Irp* irp) {
    IoStackLocation* location = GetCurrentIrpStackLocation(irp);
    EXPECT_EQ(location->majorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    seenCode = location->parameters.deviceIoControl.ioControlCode;
    seenUrb = location->parameters.others.argument1;
    MarkIrpPending(irp);
    pended = irp;
    return STATUS_PENDING;
  });
  const uint32_t code = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus{STATUS_PENDING, 0};
  int urb = 0;
  Irp* irp = BuildDeviceIoControlRequest(code, stack.upper, nullptr, 0, nullptr, 0, true, &done, &ioStatus);
  ASSERT_NE(irp, nullptr);
  // The test stores &urb in the next location's first argument, which is where the handler reads
  // it.
  GetNextIrpStackLocation(irp)->parameters.others.argument1 = &urb;
  ASSERT_EQ(CallDriver(stack.upper, irp), STATUS_PENDING);
  EXPECT_EQ(seenCode, code);
  EXPECT_EQ(seenUrb, &urb);
  // Completion runs on another thread inside test::AtDispatch. The status block and event are
  // filled from there, which wakes the waiting test.
  ThreadRef completer = test::StartThread([&] { test::AtDispatch([&] { CompleteIrp(pended, STATUS_SUCCESS, 12); }); });
  EXPECT_EQ(WaitForSingleObject(done, Duration::Seconds(10)), STATUS_SUCCESS);
  test::WaitForThread(completer);
  EXPECT_EQ(ioStatus.status, STATUS_SUCCESS);
  EXPECT_EQ(ioStatus.information, 12u);
  EXPECT_EQ(verifier::OutstandingBlocks(PoolTag("Irp ")), 0u) << "the I/O manager frees the request";
}

TEST(BuildDeviceIoControlRequestTest, RoutineKeepingTheRequestDelaysTheEventUntilCompletedAgain) {
  TwoDeviceStack stack;
  stack.OnUpper([](DeviceObject*, Irp* irp) { return CompleteIrp(irp, STATUS_UNSUCCESSFUL); });
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus{STATUS_PENDING, 0};
  Irp* irp = BuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS), stack.upper,
                                         nullptr, 0, nullptr, 0, true, &done, &ioStatus);
  Event routineRan(EventType::Notification, false);
  // The test sets a routine on the request's top location itself before sending it. That location
  // belongs to no device.
  SetCompletionRoutine(
      irp,
      [](DeviceObject* device, Irp*, void* context) -> NTSTATUS {
        EXPECT_EQ(device, nullptr) << "the top location has no device";
        static_cast<Event*>(context)->Set();
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &routineRan, true, true, true);
  // The upper driver fails the request at once. The routine keeps it, so CallDriver returns the
  // failure while done stays clear and the status block still holds the seeded STATUS_PENDING.
  EXPECT_EQ(CallDriver(stack.upper, irp), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(routineRan.ReadState());
  EXPECT_FALSE(done.ReadState());
  EXPECT_EQ(ioStatus.status, STATUS_PENDING);
  CompleteRequest(irp);  // as a bulk transfer does once it has read the status
  // Completing again lets the request finish: the status block receives the status left in the
  // request, and done is set.
  EXPECT_TRUE(done.ReadState());
  EXPECT_EQ(ioStatus.status, STATUS_UNSUCCESSFUL);
}

TEST(MdlTest, PartialMdlDescribesASubrangeOfALockedBuffer) {
  char buffer[100] = {};
  Mdl* whole = AllocateMdl(buffer, sizeof buffer, false, false, nullptr);
  // The first death case below shows that mapping an unlocked MDL breaks a rule, so the whole
  // buffer is probed and locked before parts of it are mapped.
  ASSERT_EQ(ProbeAndLockPages(whole, UserMode, LockOperation::IoReadAccess), STATUS_SUCCESS);
  Mdl* part = AllocateMdl(buffer, sizeof buffer, false, false, nullptr);
  // The partial MDL covers bytes 40 to 59: its virtual and system addresses both point at buffer +
  // 40, and its count is 20.
  BuildPartialMdl(whole, part, buffer + 40, 20);
  EXPECT_EQ(MmGetMdlVirtualAddress(part), buffer + 40);
  EXPECT_EQ(MmGetMdlByteCount(part), 20u);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(part), buffer + 40);
  // PrepareMdlForReuse lets the same MDL take a second partial range.
  PrepareMdlForReuse(part);
  BuildPartialMdl(whole, part, buffer + 60, 0);  // zero: the rest of the source
  // Starting at offset 60 in a 100-byte source leaves 100 - 60 = 40 bytes.
  EXPECT_EQ(MmGetMdlByteCount(part), 40u);
  FreeMdl(part);
  UnlockPages(whole);
  FreeMdl(whole);
  // Mapping an MDL that was never locked ends the process with the MDL rule.
  EXPECT_DEATH(
      {
        Mdl* mdl = AllocateMdl(buffer, 10, false, false, nullptr);
        (void)MmGetSystemAddressForMdlSafe(mdl);
      },
      Rule(verifier::rule::kMdlMisuse));
  // Probing and locking a ten-byte array for write access, then freeing the MDL without
  // UnlockPages, is expected to end the process under the same rule.
  EXPECT_DEATH(
      {
        Mdl* mdl = AllocateMdl(buffer, 10, false, false, nullptr);
        (void)ProbeAndLockPages(mdl, KernelMode, LockOperation::IoWriteAccess);
        FreeMdl(mdl);
      },
      Rule(verifier::rule::kMdlMisuse));
}

TEST(IrpVerifierDeathTest, RequestRulesStopTheProcess) {
  // Each block runs in its own child process. In the first, the handler completes the request and
  // then completes it a second time.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        stack.OnUpper([](DeviceObject*, Irp* irp) {
          CompleteIrp(irp, STATUS_SUCCESS);
          CompleteRequest(irp);  // the request is gone: only the register of live requests is read
          return STATUS_SUCCESS;
        });
        Event done(EventType::Notification, false);
        IoStatusBlock ioStatus;
        Irp* irp = BuildDeviceIoControlRequest(0x220003, stack.upper, nullptr, 0, nullptr, 0, true, &done, &ioStatus);
        (void)CallDriver(stack.upper, irp);
      },
      Rule(verifier::rule::kIrpCompletedTwice));
  // A request from AllocateIrp with nothing set in it, completed by the upper handler, is reported
  // as having run off the top.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        stack.OnUpper([](DeviceObject*, Irp* irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
        Irp* irp = AllocateIrp(stack.upper->stackSize);
        (void)CallDriver(stack.upper, irp);
      },
      Rule(verifier::rule::kIrpRanOffTop));
  // Completing a request while a cancel routine is still set on it breaks a rule.
  EXPECT_DEATH(
      {
        TwoDeviceStack stack;
        stack.OnUpper([](DeviceObject*, Irp* irp) {
          (void)SetCancelRoutine(irp, [](DeviceObject*, Irp*) {});
          return CompleteIrp(irp, STATUS_SUCCESS);
        });
        Event done(EventType::Notification, false);
        IoStatusBlock ioStatus;
        Irp* irp = BuildDeviceIoControlRequest(0x220003, stack.upper, nullptr, 0, nullptr, 0, true, &done, &ioStatus);
        (void)CallDriver(stack.upper, irp);
      },
      Rule(verifier::rule::kIrpCompletedWithCancelRoutine));
  // A request from BuildDeviceIoControlRequest belongs to the I/O manager, so a driver's FreeIrp
  // on it is refused.
  EXPECT_DEATH(
      {
        Event done(EventType::Notification, false);
        IoStatusBlock ioStatus;
        TwoDeviceStack stack;
        FreeIrp(BuildDeviceIoControlRequest(0x220003, stack.upper, nullptr, 0, nullptr, 0, true, &done, &ioStatus));
      },
      Rule(verifier::rule::kIrpOwnedByIoManager));
  // For a null target device, only the verifier prefix is matched, not a particular rule.
  EXPECT_DEATH(
      {
        Irp* irp = AllocateIrp(1);
        (void)CallDriver(nullptr, irp);
      },
      "VERIFIER: ");
  // Freeing the same request twice breaks the double-free rule.
  EXPECT_DEATH(
      {
        Irp* irp = AllocateIrp(1);
        FreeIrp(irp);
        FreeIrp(irp);
      },
      Rule(verifier::rule::kIrpFreedTwice));
}

TEST(IrpVerifierTest, RequestNeverCompletedIsReportedAtShutdown) {
  // The request is allocated with a write in its next location, but it is never sent or freed.
  // Shutdown's report names it as never completed and allocated by a driver, and Boot restores the
  // machine.
  Irp* irp = AllocateIrp(2);
  GetNextIrpStackLocation(irp)->majorFunction = IRP_MJ_WRITE;
  std::string report = machine::Shutdown();
  machine::Boot();
  EXPECT_THAT(report, HasSubstr(verifier::rule::kIrpNeverCompleted));
  EXPECT_THAT(report, HasSubstr("allocated by a driver"));
}

}  // namespace
}  // namespace kernel
