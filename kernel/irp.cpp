// Requests: allocation and the verifier's register of live requests, stack locations, dispatch,
// the completion walk, cancellation, memory descriptor lists and the requests the I/O manager
// builds for a caller that waits.
#include "kernel/irp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "kernel/io_internal.h"
#include "kernel/kernel_internal.h"
#include "kernel/machine.h"
#include "kernel/power.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace kernel {

namespace rule = verifier::rule;

namespace {

// Rule text for uses of a request that has left the register, by operations that have no rule of
// their own in the header.
constexpr char kIrpNotLive[] = "IRP used after it was completed or freed";

// One register for every request allocated and not yet freed. Its lock also guards each layout's
// finishing and abandoned flags, and `finished` wakes a shutdown that waits for finish routines.
struct IrpRegister {
  HostMutex lock;
  HostCondition finished;  // a request's finish routine has returned
  std::unordered_set<Irp*> live GUARDED_BY(lock);
};

// A function-local static is built on first use, so allocating a request does not depend on the
// order in which other files' statics start up.
IrpRegister& Register() {
  static IrpRegister instance;
  return instance;
}

// Where the locations the drivers hold end: locations currentLocation..dispatchedTop went through
// CallDriver and have not been completed past. 0 when no driver holds the request.
struct IrpLayout {
  // Layout turns an Irp* back into its whole block by a cast, which holds only while irp stays the
  // first member.
  Irp irp;
  IrpInternals internals;
  int8_t dispatchedTop = 0;
  // Both guarded by the register's lock. While its finish routine runs, a request belongs to the
  // thread running it, which frees it when the routine returns; a shutdown that stops waiting for
  // that takes it out of the register and leaves it to that thread (abandoned: never freed, a leak).
  bool finishing = false;
  bool abandoned = false;
};

IrpLayout& Layout(Irp* irp) { return *reinterpret_cast<IrpLayout*>(irp); }
int8_t& DispatchedTop(Irp* irp) { return Layout(irp).dispatchedTop; }

// Example with 3 locations: a fresh request sits at 4 with dispatchedTop 0, so false; after
// CallDriver it is at 3 with dispatchedTop 3, so true. A location the owner took with
// SetNextIrpStackLocation alone leaves dispatchedTop 0 and does not count.
bool InDriverHands(Irp* irp) { return DispatchedTop(irp) != 0 && irp->currentLocation <= DispatchedTop(irp); }

// The null check comes first so the report names a null request rather than looking it up. Both
// checks report under the caller's rule, so a second FreeIrp reads as a double free.
void RequireLive(Irp* irp, const char* rule, const char* operation) {
  if (!irp) verifier::Breachf(rule, "%s of a null IRP", operation);
  if (!IrpIsLive(irp)) verifier::Breachf(rule, "%s of IRP %p, which is no longer live", operation, static_cast<void*>(irp));
}

// Popped locations are reset so that their completion routine and control bits cannot act a second
// time.
void ClearStackLocation(IoStackLocation* location) { *location = IoStackLocation{}; }

// Returns the memory of a request that is out of the register.
void FreeIrpMemory(Irp* irp) {
  // Destroys the locations and then the layout, the reverse of AllocateIrpOfKind, and returns the
  // single pool block that holds both. The caller must already have taken the request out of the
  // register.
  IrpLayout* layout = &Layout(irp);
  for (int i = 0; i < irp->stackCount; ++i) irp->stack_[i].~IoStackLocation();
  layout->~IrpLayout();
  FreePool(layout, kIrpTag);
}

// Takes the request out of the register and returns its memory.
void DestroyIrp(Irp* irp) {
  {
    IrpRegister& reg = Register();
    HostLock lock(reg.lock);
    // The entry goes before the memory does, so IrpIsLive and IrpsPendingOn never find a block
    // that is being freed. The free itself happens outside the lock.
    reg.live.erase(irp);
  }
  FreeIrpMemory(irp);
}

// Releases what the I/O manager attached to a threaded request; copies buffered output back
// when asked (and the status is not an error, as the system does for warnings too). Information
// is held to the output length whenever the I/O manager acts on it, also for a request with no
// output at all, where anything but 0 would copy bytes the caller never offered room for.
void ReleaseThreadedBuffers(Irp* irp, bool copyBack) {
  IrpInternals& in = Internals(irp);
  // Bits 31..30 of an NTSTATUS are its severity, and 3 marks an error. A status 0x80000005 gives 2
  // and is copied back; 0xC0000001 gives 3 and is not.
  if (copyBack && in.bufferedControl && (static_cast<uint32_t>(irp->ioStatus.status) >> 30) != 3) {
    if (irp->ioStatus.information > in.bufferedOutputLength) {
      verifier::Breachf(rule::kIrpInformationTooLarge, "information %zu for an output buffer of %u bytes",
                        static_cast<size_t>(irp->ioStatus.information), in.bufferedOutputLength);
    }
    // With no output buffer (length 0), nothing is copied even when information is 0.
    if (irp->ioStatus.information > 0 && in.bufferedOutput)
      std::memcpy(in.bufferedOutput, irp->associatedIrp.systemBuffer, irp->ioStatus.information);
  }
  // next is read before FreeMdl because the MDL is gone afterwards. Locked pages are unlocked
  // first since FreeMdl treats a locked MDL as misuse. Secondary MDLs chained by AllocateMdl go
  // the same way.
  for (Mdl* mdl = irp->mdlAddress; mdl;) {
    Mdl* next = mdl->next;
    if (mdl->locked) UnlockPages(mdl);
    FreeMdl(mdl);
    mdl = next;
  }
  irp->mdlAddress = nullptr;
  // Only a system buffer this layer allocated is freed. Clearing the pointers and the flag lets a
  // later call on the same request find nothing left to release.
  if (in.ownsSystemBuffer && irp->associatedIrp.systemBuffer) FreePool(irp->associatedIrp.systemBuffer, kSystemBufferTag);
  irp->associatedIrp.systemBuffer = nullptr;
  in.ownsSystemBuffer = false;
}

// The I/O manager's part once the walk has passed the top location.
void FinishAtTop(Irp* irp) {
  IrpInternals& in = Internals(irp);
  // Each IRP_MJ_POWER dispatch counted in CallDriver needs a matching start. A request that passed
  // 2 drivers with 1 start is a breach.
  if (in.powerStarts.load() < in.powerDispatches.load()) {
    verifier::Breachf(rule::kPowerIrpNotStarted, "IRP %p passed %u driver(s), PoStartNextPowerIrp called %u time(s)",
                      static_cast<void*>(irp), in.powerDispatches.load(), in.powerStarts.load());
  }
  // A driver-allocated request must be stopped by its owner's routine returning
  // STATUS_MORE_PROCESSING_REQUIRED; arriving here means nobody kept it.
  if (in.kind == IrpKind::DriverAllocated) {
    verifier::Breachf(rule::kIrpRanOffTop, "IRP %p (status %s): its owner's completion routine must return "
                      "STATUS_MORE_PROCESSING_REQUIRED", static_cast<void*>(irp), StatusName(irp->ioStatus.status));
  }
  // The finishing flag is set under the lock before the routine runs, so a shutdown counts the
  // request as completed and waits for it. The routine runs outside the lock, and the register is
  // locked again only after it returns.
  if (in.finish) {
    IrpRegister& reg = Register();
    {
      HostLock lock(reg.lock);
      Layout(irp).finishing = true;
    }
    in.finish(irp, in.finishContext);
    {
      HostLock lock(reg.lock);
      reg.finished.NotifyAll();
      if (Layout(irp).abandoned) return;  // reported by a shutdown; its memory is a leak now
      reg.live.erase(irp);
    }
    // No copy-back on this path.
    ReleaseThreadedBuffers(irp, false);
    FreeIrpMemory(irp);
    return;
  }
  ReleaseThreadedBuffers(irp, true);
  // The status block and the event pointer are taken before DestroyIrp, because both live in the
  // request's memory.
  if (irp->userIosb) *irp->userIosb = irp->ioStatus;
  Event* event = irp->userEvent;
  DestroyIrp(irp);
  // Set last, so that a waiter that wakes finds the request gone.
  if (event) event->Set();
}

}  // namespace

// Works in two phases. First, under the lock, it waits for running finish routines and marks those
// still running as abandoned, reporting them and taking them out. Then, after the lock is
// released, it reports the remaining requests as never completed and destroys them, since
// DestroyIrp takes the lock itself.
std::string IrpShutdownReport() {
  std::vector<Irp*> left;
  std::string report;
  {
    IrpRegister& reg = Register();
    HostLock lock(reg.lock);
    // A request whose finish routine runs is completed, not left behind: the routine has woken its
    // issuer, which may have ended the test while the thread that runs it has not run again.
    auto finishing = [&]() REQUIRES(reg.lock) {
      return std::any_of(reg.live.begin(), reg.live.end(), [](Irp* irp) { return Layout(irp).finishing; });
    };
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so repeated wakeups do not stretch the grace; each wait gets
    // only what is left of it.
    const Clock::time_point until = Clock::now() + internal::kShutdownGrace;
    for (Clock::time_point now = Clock::now(); finishing() && now < until; now = Clock::now())
      reg.finished.WaitFor(lock, until - now);
    for (Irp* irp : reg.live) {
      if (!Layout(irp).finishing) {
        left.push_back(irp);
        continue;
      }
      // Set under the lock, so the finishing thread sees it when its routine returns and leaves
      // the memory alone.
      Layout(irp).abandoned = true;
      char line[160];
      std::snprintf(line, sizeof line, "%s: IRP %p, its issuer's completion has not returned\n",
                    rule::kIrpCompletionStillRunning, static_cast<void*>(irp));
      report += line;
    }
    // Erased after the loop, because erasing inside the range-for would invalidate its iterator.
    std::erase_if(reg.live, [](Irp* irp) { return Layout(irp).abandoned; });
  }
  for (Irp* irp : left) {
    char line[200];
    // A request never dispatched sits at stackCount + 1, has no location, and is reported with
    // major and minor 0xFF.
    const IoStackLocation* location =
        irp->currentLocation >= 1 && irp->currentLocation <= irp->stackCount ? &irp->stack_[irp->currentLocation - 1] : nullptr;
    std::snprintf(line, sizeof line, "%s: IRP %p, %s, major 0x%02X minor 0x%02X, status %s\n", rule::kIrpNeverCompleted,
                  static_cast<void*>(irp),
                  Internals(irp).kind == IrpKind::Threaded ? "built by the I/O manager" : "allocated by a driver",
                  location ? location->majorFunction : 0xFF, location ? location->minorFunction : 0xFF,
                  StatusName(irp->ioStatus.status));
    report += line;
    // No copy-back: the output is dropped along with the request.
    ReleaseThreadedBuffers(irp, false);
    DestroyIrp(irp);
  }
  return report;
}

// ---- Register -----------------------------------------------------------------------------------

bool IrpIsLive(Irp* irp) {
  IrpRegister& reg = Register();
  HostLock lock(reg.lock);
  return reg.live.count(irp) != 0;
}

// Counts requests, not locations: the break stops a request that passes the device twice from
// counting twice. Example: at location 2 with dispatchedTop 3, it checks stack_[1] and stack_[2].
size_t IrpsPendingOn(DeviceObject* device) {
  IrpRegister& reg = Register();
  HostLock lock(reg.lock);
  size_t count = 0;
  for (Irp* irp : reg.live) {
    if (!InDriverHands(irp)) continue;
    for (int i = irp->currentLocation; i <= DispatchedTop(irp); ++i) {
      if (irp->stack_[i - 1].deviceObject == device) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// Zero and negative sizes fail. The block holds the layout followed by the location array; with 3
// locations, currentLocation starts at 4. The request is registered only once it is fully built.
Irp* AllocateIrpOfKind(int8_t stackSize, IrpKind kind) {
  if (stackSize < 1) return nullptr;
  size_t bytes = sizeof(IrpLayout) + sizeof(IoStackLocation) * static_cast<size_t>(stackSize);
  void* block = AllocatePool(PoolType::NonPaged, bytes, kIrpTag);
  if (!block) return nullptr;
  auto* layout = new (block) IrpLayout();
  Irp* irp = &layout->irp;
  irp->internals_ = &layout->internals;
  irp->internals_->kind = kind;
  irp->stack_ = new (static_cast<char*>(block) + sizeof(IrpLayout)) IoStackLocation[stackSize];
  irp->stackCount = stackSize;
  irp->currentLocation = static_cast<int8_t>(stackSize + 1);
  InitializeListHead(&irp->tail.listEntry);
  IrpRegister& reg = Register();
  HostLock lock(reg.lock);
  reg.live.insert(irp);
  return irp;
}

// ---- Allocation ---------------------------------------------------------------------------------

Irp* AllocateIrp(int8_t stackSize, bool chargeQuota) { return AllocateIrpOfKind(stackSize, IrpKind::DriverAllocated); }

void FreeIrp(Irp* irp) {
  RequireLive(irp, rule::kIrpFreedTwice, "FreeIrp");
  if (Internals(irp).kind == IrpKind::Threaded)
    verifier::Breach(rule::kIrpOwnedByIoManager, "complete it with CompleteRequest instead");
  // completing is false while a completion routine runs, so an owner's routine may free its
  // request; it is true only inside the walk itself.
  if (InDriverHands(irp) || Internals(irp).completing.load())
    verifier::Breachf(rule::kIrpFreedInUse, "IRP %p is at location %d of %d", static_cast<void*>(irp),
                      irp->currentLocation, irp->stackCount);
  DestroyIrp(irp);
}

// Resets what a trip through drivers changed, keeping the pool block and the register entry. MDLs
// and buffers are dropped from the request without being freed.
void ReuseIrp(Irp* irp, NTSTATUS status) {
  RequireLive(irp, kIrpNotLive, "ReuseIrp");
  if (InDriverHands(irp)) verifier::Breach(rule::kIrpFreedInUse, "ReuseIrp of an IRP a driver still holds");
  for (int i = 0; i < irp->stackCount; ++i) ClearStackLocation(&irp->stack_[i]);
  IrpInternals& in = Internals(irp);
  in.powerDispatches = 0;
  in.powerStarts = 0;
  irp->ioStatus = IoStatusBlock{status, 0};
  irp->mdlAddress = nullptr;
  irp->associatedIrp.systemBuffer = nullptr;
  irp->userBuffer = nullptr;
  irp->requestorMode = KernelMode;
  irp->pendingReturned = false;
  irp->cancel = false;
  irp->cancelRoutine = nullptr;
  // Zeroing leaves the list entry with null links, so it is made to point at itself again.
  irp->tail = {};
  InitializeListHead(&irp->tail.listEntry);
  irp->currentLocation = static_cast<int8_t>(irp->stackCount + 1);
  DispatchedTop(irp) = 0;
}

// ---- Stack locations ----------------------------------------------------------------------------

IoStackLocation* GetCurrentIrpStackLocation(Irp* irp) {
  // Valid current locations are 1..stackCount, stored at stack_[location - 1].
  if (irp->currentLocation < 1 || irp->currentLocation > irp->stackCount)
    verifier::Breachf(rule::kIrpNoStackLocation, "current location %d of %d", irp->currentLocation, irp->stackCount);
  return &irp->stack_[irp->currentLocation - 1];
}

// The next location is stack_[currentLocation - 2]. With 2 locations at 3 it is stack_[1]; at 1
// there is none below.
IoStackLocation* GetNextIrpStackLocation(Irp* irp) {
  if (irp->currentLocation < 2 || irp->currentLocation > irp->stackCount + 1)
    verifier::Breachf(rule::kIrpNoStackLocation, "no location below location %d of %d", irp->currentLocation,
                      irp->stackCount);
  return &irp->stack_[irp->currentLocation - 2];
}

void SetNextIrpStackLocation(Irp* irp) {
  (void)GetNextIrpStackLocation(irp);
  --irp->currentLocation;
}

void CopyCurrentIrpStackLocationToNext(Irp* irp) {
  IoStackLocation* current = GetCurrentIrpStackLocation(irp);
  IoStackLocation* next = GetNextIrpStackLocation(irp);
  *next = *current;
  // The copy drops this driver's completion routine and every control bit, the pending mark
  // included, so they do not fire for the driver below.
  next->completionRoutine = nullptr;
  next->context = nullptr;
  next->control = 0;
}

void SkipCurrentIrpStackLocation(Irp* irp) {
  (void)GetCurrentIrpStackLocation(irp);
  // Moving up means the CallDriver that follows lands on this same location. For example, 2
  // becomes 3, then CallDriver brings it back to 2.
  ++irp->currentLocation;
}

void SetCompletionRoutine(Irp* irp, IoCompletionRoutine routine, void* context, bool onSuccess, bool onError,
                          bool onCancel) {
  IoStackLocation* next = GetNextIrpStackLocation(irp);
  next->completionRoutine = routine;
  next->context = context;
  // Of the old bits, only the pending mark survives; the invoke bits are replaced.
  next->control = static_cast<uint8_t>((next->control & SL_PENDING_RETURNED) | (onSuccess ? SL_INVOKE_ON_SUCCESS : 0) |
                                       (onError ? SL_INVOKE_ON_ERROR : 0) | (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

void MarkIrpPending(Irp* irp) { GetCurrentIrpStackLocation(irp)->control |= SL_PENDING_RETURNED; }

// ---- Dispatch and completion --------------------------------------------------------------------

NTSTATUS CallDriver(DeviceObject* device, Irp* irp) {
  RequireLive(irp, kIrpNotLive, "CallDriver");
  if (!device || !device->driverObject) verifier::Breach(rule::kDeviceUnknown, "CallDriver to a device with no driver");
  // Below 2, the lowest location is already in use.
  if (irp->currentLocation < 2)
    verifier::Breachf(rule::kIrpNoStackLocation, "CallDriver to a device with the IRP at location %d of %d",
                      irp->currentLocation, irp->stackCount);
  --irp->currentLocation;
  // Example with an owner: 2 locations, SetNextIrpStackLocation to 2, CallDriver to 1 with
  // dispatchedTop 1. The walk pops to 2, which is above 1, so dispatchedTop is cleared and FreeIrp
  // is allowed in the owner's routine.
  if (DispatchedTop(irp) == 0 || irp->currentLocation > DispatchedTop(irp)) DispatchedTop(irp) = irp->currentLocation;
  IoStackLocation* location = &irp->stack_[irp->currentLocation - 1];
  location->deviceObject = device;
  // Checked before the value indexes the driver's majorFunction table.
  if (location->majorFunction > IRP_MJ_MAXIMUM_FUNCTION)
    verifier::Breachf(kIrpNotLive, "major function 0x%02X out of range", location->majorFunction);
  IrpInternals& in = Internals(irp);
  // CompleteRequest compares this across a completion routine to see whether the routine passed
  // the request on.
  in.dispatchGeneration.fetch_add(1);
  if (location->majorFunction == IRP_MJ_POWER) in.powerDispatches.fetch_add(1);
  DriverDispatch dispatch = device->driverObject->majorFunction[location->majorFunction];
  if (!dispatch) dispatch = InvalidDeviceRequest;
  return dispatch(device, irp);
}

void CompleteRequest(Irp* irp, int8_t priorityBoost) {
  RequireLive(irp, rule::kIrpCompletedTwice, "CompleteRequest");
  IrpInternals& in = Internals(irp);
  // The exchange catches a second completion that starts while a walk is running.
  if (in.completing.exchange(true))
    verifier::Breachf(rule::kIrpCompletedTwice, "IRP %p completed while its completion was in progress",
                      static_cast<void*>(irp));
  if (irp->ioStatus.status == STATUS_PENDING) verifier::Breach(rule::kIrpCompletedPending, "set the final status first");
  if (irp->cancelRoutine.load() != nullptr)
    verifier::Breach(rule::kIrpCompletedWithCancelRoutine, "clear it with SetCancelRoutine(irp, nullptr) first");

  // Each pass pops one location, clears it, and either calls its routine or carries the pending
  // mark up.
  while (irp->currentLocation <= irp->stackCount) {
    IoStackLocation* popped = &irp->stack_[irp->currentLocation - 1];
    ++irp->currentLocation;
    if (irp->currentLocation > DispatchedTop(irp)) DispatchedTop(irp) = 0;
    irp->pendingReturned = (popped->control & SL_PENDING_RETURNED) != 0;
    const bool success = NT_SUCCESS(irp->ioStatus.status);
    const bool invoke = popped->completionRoutine &&
                        ((success && (popped->control & SL_INVOKE_ON_SUCCESS)) ||
                         (!success && (popped->control & SL_INVOKE_ON_ERROR)) ||
                         (irp->cancel.load() && (popped->control & SL_INVOKE_ON_CANCEL)));
    IoCompletionRoutine routine = popped->completionRoutine;
    void* context = popped->context;
    ClearStackLocation(popped);
    // The routine receives the device of the location above, the driver that set the routine. For
    // the top location this is null.
    DeviceObject* owner =
        irp->currentLocation <= irp->stackCount ? irp->stack_[irp->currentLocation - 1].deviceObject : nullptr;
    if (invoke) {
      // The routine's driver owns the request while its routine runs: it may pass it on again.
      const uint32_t generation = in.dispatchGeneration.load();
      // The routine's driver may complete the request or call a driver again, so the flag is
      // lowered while it runs and raised again on return.
      in.completing = false;
      NTSTATUS result = routine(owner, irp, context);
      // The request may be gone, so nothing touches it after this.
      if (result == STATUS_MORE_PROCESSING_REQUIRED) return;  // the request may be gone already
      if (in.dispatchGeneration.load() != generation)
        verifier::Breachf(rule::kIrpResubmittedWithoutMore, "routine returned %s", StatusName(result));
      if (in.completing.exchange(true))
        verifier::Breach(rule::kIrpCompletedTwice, "completion routine completed the IRP and let the walk go on");
    } else if (irp->pendingReturned && irp->currentLocation <= irp->stackCount) {
      irp->stack_[irp->currentLocation - 1].control |= SL_PENDING_RETURNED;
    }
  }
  FinishAtTop(irp);
}

// ---- Cancellation -------------------------------------------------------------------------------

DriverCancel SetCancelRoutine(Irp* irp, DriverCancel routine) { return irp->cancelRoutine.exchange(routine); }

bool CancelIrp(Irp* irp) {
  RequireLive(irp, kIrpNotLive, "CancelIrp");
  irp->cancel = true;
  // Only one of the canceller and a driver's SetCancelRoutine(irp, nullptr) can get a non-null
  // routine back, so only one side ends up owning completion.
  DriverCancel routine = irp->cancelRoutine.exchange(nullptr);
  if (!routine) return false;
  // The device is null when no location is current.
  DeviceObject* device = irp->currentLocation >= 1 && irp->currentLocation <= irp->stackCount
                             ? irp->stack_[irp->currentLocation - 1].deviceObject
                             : nullptr;
  DispatchLevelScope atDispatch;
  routine(device, irp);
  return true;
}

// ---- Memory descriptor lists --------------------------------------------------------------------

Mdl* AllocateMdl(void* virtualAddress, uint32_t length, bool secondaryBuffer, bool chargeQuota, Irp* irp) {
  void* block = AllocatePool(PoolType::NonPaged, sizeof(Mdl), kMdlTag);
  if (!block) return nullptr;
  Mdl* mdl = new (block) Mdl();
  mdl->startVa = static_cast<char*>(virtualAddress);
  mdl->byteCount = length;
  if (irp) {
    if (!secondaryBuffer) {
      if (irp->mdlAddress) verifier::Breach(rule::kMdlMisuse, "AllocateMdl for an IRP that has an MDL already");
      irp->mdlAddress = mdl;
    } else {
      // The pointer-to-pointer walk also covers an empty chain, where mdlAddress itself receives
      // the MDL.
      Mdl** link = &irp->mdlAddress;
      while (*link) link = &(*link)->next;
      *link = mdl;
    }
  }
  return mdl;
}

void FreeMdl(Mdl* mdl) {
  // A null MDL is ignored. The MDL is not unlinked from any request's chain.
  if (!mdl) return;
  if (mdl->locked) verifier::Breach(rule::kMdlMisuse, "MDL freed with its pages still locked");
  mdl->~Mdl();
  FreePool(mdl, kMdlTag);
}

NTSTATUS ProbeAndLockPages(Mdl* mdl, ProcessorMode accessMode, LockOperation operation) {
  if (mdl->locked) verifier::Breach(rule::kMdlMisuse, "pages locked twice");
  if (mdl->partial) verifier::Breach(rule::kMdlMisuse, "a partial MDL is not locked; lock its source");
  // Only a null start with a nonzero length fails; a null, zero-length range locks.
  if (!mdl->startVa && mdl->byteCount > 0) return STATUS_INVALID_PARAMETER;
  mdl->locked = true;
  return STATUS_SUCCESS;
}

void UnlockPages(Mdl* mdl) {
  if (!mdl->locked) verifier::Breach(rule::kMdlMisuse, "unlock of pages that are not locked");
  mdl->locked = false;
  // Unlocking also invalidates any address handed out.
  mdl->mapped = false;
}

void BuildMdlForNonPagedPool(Mdl* mdl) { mdl->nonPaged = true; }

void BuildPartialMdl(Mdl* source, Mdl* target, void* virtualAddress, uint32_t length) {
  char* start = static_cast<char*>(virtualAddress);
  char* sourceEnd = source->startVa + source->byteCount;
  if (start < source->startVa || start > sourceEnd)
    verifier::Breach(rule::kMdlMisuse, "partial MDL starts outside its source");
  // Length 0 means the rest of the source. With a 100-byte source and a start at +40, length 0
  // gives 60, and 70 is a breach.
  if (length == 0) length = static_cast<uint32_t>(sourceEnd - start);
  if (length > static_cast<size_t>(sourceEnd - start)) verifier::Breach(rule::kMdlMisuse, "partial MDL ends outside its source");
  if (target->mapped) verifier::Breach(rule::kMdlMisuse, "partial MDL rebuilt while mapped; PrepareMdlForReuse first");
  target->source = source;
  target->startVa = start;
  target->byteCount = length;
  target->partial = true;
}

void PrepareMdlForReuse(Mdl* mdl) { mdl->mapped = false; }

void* GetSystemAddressForMdlSafe(Mdl* mdl, PagePriority priority) {
  const bool usable = mdl->locked || mdl->nonPaged ||
                      (mdl->partial && mdl->source && (mdl->source->locked || mdl->source->nonPaged));
  if (!usable) verifier::Breach(rule::kMdlMisuse, "system address of an MDL whose pages are not locked");
  mdl->mapped = true;
  // With no paging, the system address is the start address itself.
  return mdl->startVa;
}

// ---- Requests the I/O manager builds ------------------------------------------------------------

Irp* BuildSynchronousRequest(uint8_t majorFunction, uint8_t minorFunction, DeviceObject* device, Event* event,
                             IoStatusBlock* ioStatus) {
  // With 2 locations the request is at 3, and the next location, stack_[1], gets the function
  // codes; CallDriver then makes it current.
  Irp* irp = AllocateIrpOfKind(device->stackSize, IrpKind::Threaded);
  if (!irp) return nullptr;
  irp->userEvent = event;
  irp->userIosb = ioStatus;
  IoStackLocation* location = GetNextIrpStackLocation(irp);
  location->majorFunction = majorFunction;
  location->minorFunction = minorFunction;
  return irp;
}

Irp* BuildDeviceIoControlRequest(uint32_t ioControlCode, DeviceObject* device, const void* inputBuffer,
                                 uint32_t inputLength, void* outputBuffer, uint32_t outputLength, bool internal,
                                 Event* event, IoStatusBlock* ioStatus) {
  Irp* irp = BuildSynchronousRequest(internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL, 0, device,
                                     event, ioStatus);
  if (!irp) return nullptr;
  IoStackLocation* location = GetNextIrpStackLocation(irp);
  location->parameters.deviceIoControl.ioControlCode = ioControlCode;
  location->parameters.deviceIoControl.inputBufferLength = inputLength;
  location->parameters.deviceIoControl.outputBufferLength = outputLength;
  irp->userBuffer = outputBuffer;
  IrpInternals& in = Internals(irp);

  // The buffer is filled and then the input is copied over its start. Input 8 with output 32 gives
  // bytes 0..7 of input and 8..31 of fill. Length 0 attaches no buffer.
  auto systemBufferOf = [&](uint32_t length) -> bool {
    if (length == 0) return true;
    void* buffer = AllocatePool(PoolType::NonPaged, length, kSystemBufferTag);
    if (!buffer) return false;
    std::memset(buffer, verifier::kSystemBufferFill, length);
    if (inputBuffer && inputLength > 0) std::memcpy(buffer, inputBuffer, inputLength);
    irp->associatedIrp.systemBuffer = buffer;
    in.ownsSystemBuffer = true;
    return true;
  };
  bool ok = true;
  switch (IoctlMethod(ioControlCode)) {
    case METHOD_BUFFERED:
      ok = systemBufferOf(std::max(inputLength, outputLength));
      in.bufferedControl = true;
      in.bufferedOutput = outputBuffer;
      in.bufferedOutputLength = outputLength;
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      ok = systemBufferOf(inputLength);
      // The MDL over the caller's output becomes mdlAddress, locked for reading under
      // METHOD_IN_DIRECT and for writing otherwise.
      if (ok && outputLength > 0) {
        Mdl* mdl = AllocateMdl(outputBuffer, outputLength, false, false, irp);
        ok = mdl && NT_SUCCESS(ProbeAndLockPages(mdl, KernelMode,
                                                 IoctlMethod(ioControlCode) == METHOD_IN_DIRECT
                                                     ? LockOperation::IoReadAccess
                                                     : LockOperation::IoWriteAccess));
      }
      break;
    default:
      // METHOD_NEITHER: nothing is copied, and the caller's pointers go through as they are.
      location->parameters.deviceIoControl.type3InputBuffer = const_cast<void*>(inputBuffer);
      break;
  }
  if (!ok) {
    // Releases whatever was already attached, the system buffer or the MDL, before the request is
    // removed.
    ReleaseThreadedBuffers(irp, false);
    DestroyIrp(irp);
    return nullptr;
  }
  return irp;
}

void DiscardThreadedRequest(Irp* irp) {
  // For a built request that was never sent: nothing is copied back.
  ReleaseThreadedBuffers(irp, false);
  DestroyIrp(irp);
}

NTSTATUS SendAndWait(DeviceObject* device, Irp* irp, Event& event, IoStatusBlock& ioStatus) {
  NTSTATUS status = CallDriver(device, irp);
  // A pending request is waited for through the event that FinishAtTop sets after storing the
  // status block. Any other return needs the event set already, since the request must have
  // completed during the call.
  if (status == STATUS_PENDING) {
    (void)WaitForSingleObject(event);
  } else if (!event.ReadState()) {
    verifier::Breachf(rule::kIrpNotCompletedOrPending, "returned %s", StatusName(status));
  }
  // Returns the status block's status, not the dispatch routine's return value.
  return ioStatus.status;
}

namespace {

// The I/O half of the kernel layer is one component of the machine: its registers start empty at
// every boot and report, and free, what a test left behind at shutdown, in an order that lets every
// report name what it found (files and requests before devices, devices before their drivers).

void Boot() {
  InterfaceBoot();
  PnpBoot();
}

std::string Shutdown() {
  std::string report = InterfaceShutdownReport();
  report += io::FileShutdownReport();
  report += IrpShutdownReport();
  report += DeviceShutdownReport();
  report += DriverShutdownReport();
  return report;
}

// Registration runs during static initialisation; the flag exists only to hold the call.
[[maybe_unused]] const bool registered = machine::RegisterComponent({"io", &Boot, &Shutdown});

}  // namespace

}  // namespace kernel
