// Frame-buffer lock for each driver model: the display object's callback in the default models,
// a counted kernel mutex for the driver's own buffers in models 2 and 3.
#include "driver/client/framebuffer_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/client/display_objects.h"
#include "tests/driver/adapter_fixture.h"

namespace driver {
namespace {

// A display object that answers codes 30 and 31 and records them.
struct FakeDisplayObject {
  // Value the callback returns for every code; zero makes the adapter treat the lock as refused.
  uint8_t answer = 1;
  std::vector<uint32_t> codes;
  // Records each code in call order, so a test can tell a lock (30) from an unlock (31) and see
  // which object was reached.
  static uint8_t Callback(void* object, uint32_t code, void* data) {
    auto* self = static_cast<FakeDisplayObject*>(object);
    EXPECT_EQ(data, nullptr);
    self->codes.push_back(code);
    return self->answer;
  }
};

// Holds a counted lock on another thread until told to let go.
class OtherThreadHolder {
 public:
  // The constructor spins until the thread has finished its lock attempt, so once it returns,
  // locked() is final and any hold is already counted.
  explicit OtherThreadHolder(HeadContext& head)
      : thread_([this, &head] {
          locked_ = LockFrameBuffer(head);
          held_ = true;
          while (!release_) std::this_thread::yield();
          // Unlocks only after a successful lock, so a refused attempt gives back nothing.
          if (locked_) UnlockFrameBuffer(head);
        }) {
    while (!held_) std::this_thread::yield();
  }
  // Must run before the test's other state goes away: it releases the hold and joins, so the mutex
  // is free again afterwards.
  ~OtherThreadHolder() {
    release_ = true;
    thread_.join();
  }
  bool locked() const { return locked_; }

 private:
  // Atomic because the test thread reads these flags while the holder thread writes them.
  std::atomic<bool> locked_{false}, held_{false}, release_{false};
  std::thread thread_;
};

class FrameBufferLockTest : public test::AdapterTest {
 protected:
  // The surface is the test's own: the head's teardown must not free it.
  ~FrameBufferLockTest() override { head0.clientSurface = nullptr; }
  // The two models whose lock is a counted kernel mutex, with the surface model 3 needs in place.
  struct MutexModel {
    uint32_t driverModel;
    kernel::Mutex* mutex;
    std::atomic<int32_t>* count;
  };
  // Model 2 counts on the adapter's lock, and model 3 on the pixel lock of the head's client
  // surface, which is set here; the fixture's destructor clears it again.
  std::vector<MutexModel> MutexModels() {
    head0.clientSurface = &surface;
    return {{2, &adapter.modelLock, &adapter.modelLockCount}, {3, &surface.pixelLock, &surface.pixelLockCount}};
  }

  FakeDisplayObject ext, mir;
  SurfaceRecord surface;
};

TEST_F(FrameBufferLockTest, DefaultModelsUseTheActiveDisplayObjectsCallback) {
  struct Case {
    const char* name;
    uint32_t driverModel;
    uint32_t objectKind;
    bool extRegistered, mirRegistered;
    uint8_t answer;
    bool locked;
    bool extCalled, mirCalled;
  };
  // Kind 0 selects the extended object and a nonzero kind the mirror one; in the kind-5 case the
  // mirror object is missing, and the adapter does not fall back to the extended object.
  const Case cases[] = {
      {"nothing registered", 0, 0, false, false, 1, false, false, false},
      {"extended object", 0, 0, true, true, 1, true, true, false},
      {"mirror object", 0, 1, true, true, 1, true, false, true},
      {"mirror kind, only extended registered", 0, 5, true, false, 1, false, false, false},
      {"display driver refuses", 0, 0, true, false, 0, false, true, false},
      {"another model behaves as model 0", 1, 0, true, false, 1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.driverModel = c.driverModel;
    head0.displayObjectKind = c.objectKind;
    // Fresh objects for each case, so codes from earlier cases do not carry over.
    ext = FakeDisplayObject{c.answer, {}};
    mir = FakeDisplayObject{c.answer, {}};
    // A null object and callback leave the slot empty, as in the "nothing registered" case.
    driver::PublishDisplayObject(head0.extPair, c.extRegistered ? &ext : nullptr, c.extRegistered ? &FakeDisplayObject::Callback : nullptr);
    driver::PublishDisplayObject(head0.mirPair, c.mirRegistered ? &mir : nullptr, c.mirRegistered ? &FakeDisplayObject::Callback : nullptr);

    EXPECT_EQ(LockFrameBuffer(head0), c.locked);
    if (c.locked) {
      EXPECT_TRUE(UnlockFrameBuffer(head0));
    }
    const std::vector<uint32_t> lockThenUnlock{30, 31}, lockOnly{30}, none{};
    // A refused lock still reaches the object once, so "display driver refuses" expects {30}, with
    // no 31.
    const std::vector<uint32_t>& expected = c.locked ? lockThenUnlock : lockOnly;
    EXPECT_EQ(ext.codes, c.extCalled ? expected : none);
    EXPECT_EQ(mir.codes, c.mirCalled ? expected : none);
  }
  // An object without a callback is not called.
  head0.displayObjectKind = 0;
  // The object is published but has no callback, so both lock and unlock fail without any call.
  driver::PublishDisplayObject(head0.extPair, &ext, nullptr);
  EXPECT_FALSE(LockFrameBuffer(head0));
  EXPECT_FALSE(UnlockFrameBuffer(head0));
}

TEST_F(FrameBufferLockTest, MutexModelsCountHoldsAndReleaseThem) {
  for (const MutexModel& c : MutexModels()) {
    SCOPED_TRACE(c.driverModel);
    adapter.driverModel = c.driverModel;
    ASSERT_TRUE(LockFrameBuffer(head0));
    // The second lock by the same thread does not block, and it raises the count to 2.
    ASSERT_TRUE(LockFrameBuffer(head0));  // holds nest for their owner
    EXPECT_EQ(c.count->load(), 2);
    EXPECT_TRUE(UnlockFrameBuffer(head0));
    EXPECT_TRUE(UnlockFrameBuffer(head0));
    EXPECT_EQ(c.count->load(), 0);
    EXPECT_FALSE(c.mutex->OwnedByCurrentThread());
    // An unlock with nothing held still reports success, but the count stays at 0 and never goes
    // below it.
    EXPECT_TRUE(UnlockFrameBuffer(head0)) << "an unlock without a hold releases nothing";
    EXPECT_EQ(c.count->load(), 0);
    // The mutex is really free: another thread gets it at once.
    OtherThreadHolder other(head0);
    EXPECT_TRUE(other.locked());
  }
  head0.clientSurface = nullptr;
}

TEST_F(FrameBufferLockTest, SharedSurfaceModelWithoutSurfaceRefuses) {
  adapter.driverModel = 3;
  EXPECT_FALSE(LockFrameBuffer(head0));
  EXPECT_FALSE(UnlockFrameBuffer(head0));
}

TEST_F(FrameBufferLockTest, RaisedLevelOnlyTriesAndARefusedLockReleasesNothing) {
  for (const MutexModel& c : MutexModels()) {
    SCOPED_TRACE(c.driverModel);
    adapter.driverModel = c.driverModel;
    // Another thread holds the mutex, so the count starts at 1 and this thread's attempts compete
    // with that hold.
    OtherThreadHolder other(head0);
    ASSERT_TRUE(other.locked());
    ASSERT_EQ(c.count->load(), 1);
    for (kernel::Irql level : {kernel::Irql::Apc, kernel::Irql::Dispatch}) {
      SCOPED_TRACE(static_cast<int>(level));
      // At APC or dispatch level the lock only tries the mutex and fails at once, without waiting.
      const kernel::Irql previous = kernel::RaiseIrql(level);
      EXPECT_FALSE(LockFrameBuffer(head0));
      kernel::LowerIrql(previous);
      EXPECT_EQ(c.count->load(), 1) << "a refused lock counts nothing";
    }
    // A caller that unlocks anyway gives back nothing of the other thread's hold.
    EXPECT_TRUE(UnlockFrameBuffer(head0));
    EXPECT_EQ(c.count->load(), 1);
    EXPECT_FALSE(c.mutex->OwnedByCurrentThread());
  }
}

TEST_F(FrameBufferLockTest, RaisedLevelTakesAFreeMutexWithoutWaiting) {
  for (const MutexModel& c : MutexModels()) {
    adapter.driverModel = c.driverModel;
    for (kernel::Irql level : {kernel::Irql::Apc, kernel::Irql::Dispatch}) {
      SCOPED_TRACE(testing::Message() << "model " << c.driverModel << ", level " << static_cast<int>(level));
      const kernel::Irql previous = kernel::RaiseIrql(level);
      // The count and ownership are read while the level is still raised, and the expectations are
      // checked only after lowering it.
      const bool locked = LockFrameBuffer(head0);
      const int32_t holds = c.count->load();
      const bool owned = c.mutex->OwnedByCurrentThread();
      if (locked) {
        // The unlock also happens at the raised level, so the release path is tested there too.
        EXPECT_TRUE(UnlockFrameBuffer(head0));
      }
      kernel::LowerIrql(previous);
      EXPECT_TRUE(locked);
      EXPECT_EQ(holds, 1);
      EXPECT_TRUE(owned);
      EXPECT_EQ(c.count->load(), 0);
      EXPECT_FALSE(c.mutex->OwnedByCurrentThread()) << "given back at the raised level too";
    }
  }
}

TEST_F(FrameBufferLockTest, PassiveLockWaitsForTheHolder) {
  adapter.driverModel = 2;
  ASSERT_TRUE(LockFrameBuffer(head0));
  std::atomic<bool> got{false};
  std::thread writer([&] {
    EXPECT_TRUE(LockFrameBuffer(head0));
    got = true;
    UnlockFrameBuffer(head0);
  });
  // 50 ms gives the writer time to reach the lock; if the lock did not wait, got would already be
  // true.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got) << "the second locker must wait";
  // Releasing the first hold lets the writer through; the count then goes back to 0 once both
  // holds are gone.
  UnlockFrameBuffer(head0);
  writer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(adapter.modelLockCount.load(), 0);
}

}  // namespace
}  // namespace driver

namespace driver {
namespace {

// A display object whose lock waits at a gate until the test opens it, so that a test can act
// while the adapter is inside the object's callback.
struct GatedDisplayObject {
  std::atomic<bool> inside{false};
  std::atomic<bool> open{false};
  std::atomic<int> locks{0};
  std::atomic<int> unlocks{0};
  std::atomic<int> events{0};
  // Each lock call spins until open is set. Meanwhile, inside stays true, so a test can act while
  // a call is in progress.
  static uint8_t Callback(void* object, uint32_t code, void*) {
    auto* self = static_cast<GatedDisplayObject*>(object);
    // Codes other than lock and unlock are only counted.
    if (code == kCallbackLockFrameBuffer) {
      ++self->locks;
      self->inside = true;
      while (!self->open) std::this_thread::yield();
      self->inside = false;
    } else if (code == kCallbackUnlockFrameBuffer) {
      ++self->unlocks;
    } else {
      ++self->events;
    }
    return 1;
  }
};

class DisplayObjectPairTest : public test::AdapterTest {
 protected:
  // Both slots are emptied before the base teardown, so no published pointer to a test's local
  // object remains after the test.
  void TearDown() override {
    PublishDisplayObject(head0.extPair, nullptr, nullptr);
    PublishDisplayObject(head0.mirPair, nullptr, nullptr);
    test::AdapterTest::TearDown();
  }
};

TEST_F(DisplayObjectPairTest, UnlockReachesThePairTheLockCalledWhateverChangedBetween) {
  FakeDisplayObject ext, mir;
  PublishDisplayObject(head0.extPair, &ext, &FakeDisplayObject::Callback);
  PublishDisplayObject(head0.mirPair, &mir, &FakeDisplayObject::Callback);
  head0.displayObjectKind = 0;
  // The lock goes to the extended object, because kind 0 is active here.
  ASSERT_TRUE(LockFrameBuffer(head0));
  head0.displayObjectKind = 1;  // the kind changes while the encoder reads
  // The unlock follows the object that took the lock, not the kind that is current now.
  EXPECT_TRUE(UnlockFrameBuffer(head0));
  EXPECT_EQ(ext.codes, (std::vector<uint32_t>{30, 31}));
  EXPECT_TRUE(mir.codes.empty()) << "the mirror object never saw a lock, so it gets no unlock";
  // The pair's lock is already released, so a second unlock reaches no object and fails.
  EXPECT_FALSE(UnlockFrameBuffer(head0)) << "one unlock per lock";
}

TEST_F(DisplayObjectPairTest, WithdrawingWaitsForCallsOnOtherThreadsToEnd) {
  GatedDisplayObject object;
  PublishDisplayObject(head0.extPair, &object, &GatedDisplayObject::Callback);
  head0.displayObjectKind = 0;
  std::atomic<bool> locked{false};
  // The reader's lock blocks inside the gated callback until the test sets open.
  std::thread reader([&] {
    locked = LockFrameBuffer(head0);
    if (locked) UnlockFrameBuffer(head0);
  });
  while (!object.inside) std::this_thread::yield();
  std::atomic<bool> withdrawn{false};
  std::thread owner([&] {
    // Withdrawing must wait while the reader is still inside the object's callback.
    PublishDisplayObject(head0.extPair, nullptr, nullptr);
    withdrawn = true;
  });
  // The withdrawal is known to wait once it waits on the slot's event.
  while (kernel::verifier::WaitersOn(head0.extPair.callEnded) == 0) std::this_thread::yield();
  EXPECT_FALSE(withdrawn);
  // Opening the gate lets the reader finish its lock and unlock, and only then can the withdrawal
  // complete.
  object.open = true;
  reader.join();
  owner.join();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(withdrawn);
  EXPECT_EQ(object.unlocks.load(), 1) << "the unlock still reached the object being withdrawn";
  EXPECT_FALSE(LockFrameBuffer(head0)) << "nothing to lock with once withdrawn";
}

// An object that withdraws itself when told the device goes, from inside its own callback.
struct SelfWithdrawingObject {
  HeadContext* head = nullptr;
  int calls = 0;
  // The callback withdraws its own slot on every call, whatever the code.
  static uint8_t Callback(void* object, uint32_t, void*) {
    auto* self = static_cast<SelfWithdrawingObject*>(object);
    ++self->calls;
    PublishDisplayObject(self->head->extPair, nullptr, nullptr);
    return 1;
  }
};

TEST_F(DisplayObjectPairTest, AnObjectMayWithdrawItselfFromInsideItsCallback) {
  SelfWithdrawingObject object{&head0, 0};
  PublishDisplayObject(head0.extPair, &object, &SelfWithdrawingObject::Callback);
  // The call succeeds even though the object withdraws itself during it, so a withdrawal made from
  // inside a callback does not wait on that same call.
  EXPECT_TRUE(CallDisplayObject(head0.extPair, 10, nullptr));
  EXPECT_EQ(object.calls, 1);
  EXPECT_EQ(DisplayObjectOf(head0.extPair), nullptr);
  // The slot is empty now, so the call fails and the object is not called again.
  EXPECT_FALSE(CallDisplayObject(head0.extPair, 10, nullptr));
}

}  // namespace
}  // namespace driver
