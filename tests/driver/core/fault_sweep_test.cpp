// Systematic fault injection over the whole driver: during start-up and during sleep and wake,
// the n-th pool allocation, every allocation of one pool tag, or the n-th USB request fails once,
// for n swept over what a clean run of the phase makes. Whatever fails, nothing may crash, leak or
// hang, a start may not report success while a piece it needs is missing and no error says so,
// and the adapter must still be removable. The sweep takes every point when NIVRA_FULL_FAULT_SWEEP
// is set, and a spread of them otherwise, so that the suite stays fast.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/io_reference.h"
#include "kernel/machine.h"
#include "kernel/power.h"
#include "tests/driver/core/driver_fixture.h"
#include "tests/driver/core/event_log.h"
#include "tests/support/kernel_test.h"
#include "usb/bus.h"

namespace driver::test {
namespace {

// Every tag the driver allocates with at start-up or on the way through a sleep.
const std::vector<kernel::PoolTag> kStartTags = {
    kernel::PoolTag("COMP"), kernel::PoolTag("EDID"), kernel::PoolTag("ERRP"), kernel::PoolTag("FBRB"),
    kernel::PoolTag("MMGR"), kernel::PoolTag("PosU"), kernel::PoolTag("REND"), kernel::PoolTag("SHAP"),
    kernel::PoolTag("StRd"), kernel::PoolTag("TIMB"), kernel::PoolTag("TIMP"), kernel::PoolTag("USBC"),
    kernel::PoolTag("WORK"), kernel::PoolTag("assc"), kernel::PoolTag("hwc "), kernel::PoolTag("mode"),
    kernel::PoolTag("regy"),
};

// What a sleep and a wake allocate: the wake-up work, transfer contexts and wait blocks, queued
// regions and cursor images.
const std::vector<kernel::PoolTag> kWakeTags = {kernel::PoolTag("WORK"), kernel::PoolTag("COMP"),
                                                 kernel::PoolTag("PosU"), kernel::PoolTag("hwc ")};

std::string TagName(kernel::PoolTag tag) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[size_t(i)] = char((tag.value >> (8 * i)) & 0xFF);
  return name;
}

// Points of each sweep when not all of them are asked for: fewer under ThreadSanitizer, whose
// runs are several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kSpread = 3;
#else
constexpr uint64_t kSpread = 6;
#endif

// The points of a sweep over `count` requests or allocations: all of them when asked, else an
// even spread of about `spread` (always including the first and the last).
std::vector<uint64_t> SweepPoints(uint64_t count, uint64_t spread = kSpread) {
  std::vector<uint64_t> points;
  if (count == 0) return points;
  const bool full = std::getenv("NIVRA_FULL_FAULT_SWEEP") != nullptr;
  const uint64_t step = full || count <= spread ? 1 : (count + spread - 1) / spread;
  for (uint64_t n = 1; n <= count; n += step) points.push_back(n);
  if (points.back() != count) points.push_back(count);
  return points;
}

enum class Fault { NthAllocation, Tag, NthUsbRequest };

struct Point {
  Fault fault;
  uint64_t n = 0;
  kernel::PoolTag tag;
  std::string Describe() const {
    switch (fault) {
      case Fault::NthAllocation: return "allocation " + std::to_string(n);
      case Fault::Tag: return "every allocation tagged '" + TagName(tag) + "'";
      case Fault::NthUsbRequest: return "USB request " + std::to_string(n);
    }
    return "?";
  }
};

class FaultSweepTest : public DriverChainTest {
 protected:
  void SetUp() override { baseline_ = kernel::verifier::OutstandingBlocks(); }

  void Arm(const Point& point) {
    switch (point.fault) {
      case Fault::NthAllocation: kernel::verifier::FailNthAllocation(point.n); break;
      case Fault::Tag: kernel::verifier::FailAllocationsWithTag(point.tag); break;
      case Fault::NthUsbRequest: {
        usb::UsbFault fault;
        fault.skip = uint32_t(point.n - 1);
        fault.times = 1;
        armedUsb_ = bus().Bus().AddFault(fault);
        break;
      }
    }
  }
  void Disarm() {
    kernel::verifier::ClearAllocationFaults();
    if (armedUsb_ >= 0) bus().Bus().RemoveFault(armedUsb_);
    armedUsb_ = -1;
  }

  // The adapter is gone again and with it everything it allocated.
  void EndChain(const Point& point) {
    Disarm();
    TearDown();
    EXPECT_EQ(kernel::verifier::OutstandingBlocks(), baseline_) << point.Describe() << ": blocks left behind";
    ++swept_;
  }

  // A start that reported success has every piece a running adapter needs, or says what it lacks
  // in its error code or last device event.
  ::testing::AssertionResult StartedWhole() {
    AdapterContext& a = adapter();
    std::string missing;
    if (a.sendThreadRunning.load() == 0) missing += " send thread;";
    if (a.secondOutPipePresent == 0 && !StatusReaderRuns(a)) missing += " status reader;";
    for (HeadContext& head : a.heads) {
      if (head.present == 0) continue;
      if (head.adapter == nullptr) missing += " head record;";
      if (head.transferBuffer == nullptr) missing += " transfer buffer of head " + std::to_string(head.headIndex) + ";";
    }
    if (missing.empty()) return ::testing::AssertionSuccess();
    const auto error = DeviceValue("ErrorCode");
    const bool reported = (error && error->size() == 4 && (*error)[0] | (*error)[1] | (*error)[2] | (*error)[3]) ||
                          a.lastError.load() != 0;
    if (reported) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "started without:" << missing << " and no error reported";
  }

  // The points of one sweep, counted over a clean run of `phase` after `prepare`.
  std::vector<Point> PointsOf(const std::function<void()>& prepare, const std::function<void()>& phase,
                              const std::vector<kernel::PoolTag>& tags) {
    EXPECT_TRUE(StartChain(ChainOptions{.start = false}));
    prepare();
    const uint64_t allocations = kernel::verifier::AllocationCount();
    const uint64_t urbs = bus().Bus().UrbCount();
    phase();
    const uint64_t allocated = kernel::verifier::AllocationCount() - allocations;
    const uint64_t requested = bus().Bus().UrbCount() - urbs;
    TearDown();
    std::vector<Point> points;
    for (uint64_t n : SweepPoints(allocated)) points.push_back({Fault::NthAllocation, n, {}});
    for (kernel::PoolTag tag : tags) points.push_back({Fault::Tag, 0, tag});
    for (uint64_t n : SweepPoints(requested)) points.push_back({Fault::NthUsbRequest, n, {}});
    std::printf("sweep over %llu allocations and %llu USB requests: %zu points\n",
                static_cast<unsigned long long>(allocated), static_cast<unsigned long long>(requested),
                points.size());
    return points;
  }

  NTSTATUS Start() { return Pnp(kernel::IRP_MN_START_DEVICE); }
  // Sleep and wake, then until the wake-up work has ended. The system's own requests may fail
  // under an injected fault (their allocation is one of the points); that is a clear status.
  void SleepAndWake(bool mustSucceed) {
    const NTSTATUS sleep = kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemSleeping3);
    const NTSTATUS wake = kernel::power::SendSystemSetPower(pdo(), kernel::PowerSystemWorking);
    if (mustSucceed) {
      EXPECT_EQ(sleep, STATUS_SUCCESS);
      EXPECT_EQ(wake, STATUS_SUCCESS);
    }
    EXPECT_TRUE(kernel::test::Eventually([&] { return IoReferenceCount(adapter()) == 1; }))
        << "the wake-up work never ended";
  }

  uint64_t baseline_ = 0;
  int armedUsb_ = -1;
  size_t swept_ = 0;
  EventLog log_;  // display objects that hear every code, through every failure
};

TEST_F(FaultSweepTest, EveryFailureDuringStartEndsInAClearStatusAndLeavesNothing) {
  const std::vector<Point> points = PointsOf([] {}, [&] { EXPECT_EQ(Start(), STATUS_SUCCESS); }, kStartTags);
  for (const Point& point : points) {
    SCOPED_TRACE(point.Describe());
    ASSERT_TRUE(StartChain(ChainOptions{.start = false}));
    Arm(point);
    const NTSTATUS status = Start();
    Disarm();
    if (NT_SUCCESS(status)) {
      EXPECT_TRUE(StartedWhole());
    }
    EndChain(point);
    if (HasFatalFailure()) return;
  }
  std::printf("start: %zu injection points swept\n", swept_);
}

TEST_F(FaultSweepTest, EveryFailureDuringSleepAndWakeLeavesARemovableAdapter) {
  const auto started = [&] {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    log_.Attach(adapter());
  };
  const std::vector<Point> points = PointsOf(started, [&] { SleepAndWake(true); }, kWakeTags);
  for (const Point& point : points) {
    SCOPED_TRACE(point.Describe());
    ASSERT_TRUE(StartChain(ChainOptions{.start = false}));
    ASSERT_NO_FATAL_FAILURE(started());
    Arm(point);
    SleepAndWake(false);
    Disarm();
    // Whatever the wake-up managed, a stop and a new start bring the adapter back whole.
    EXPECT_EQ(Pnp(kernel::IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_TRUE(StartedWhole());
    EndChain(point);
    if (HasFatalFailure()) return;
  }
  std::printf("sleep and wake: %zu injection points swept\n", swept_);
}

}  // namespace
}  // namespace driver::test
