// The virtual adapter is driven from several bus threads at once: the command stream, the status
// reader woken by the report listener, and control requests with hot-plug beside them.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"

namespace device {
namespace {

using test::Get32;

TEST(Concurrency, StreamReportsAndControlRequestsFromSeparateThreads) {
  auto adapter = test::Make(profiles::DualOutputUsb3());
  constexpr uint32_t kCommands = 300;

  // The status reader: waits for the listener, then drains the reports.
  std::mutex mutex;
  std::condition_variable wake;
  bool signalled = false;
  adapter->SetReportListener([&] {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
    wake.notify_one();
  });
  std::atomic<bool> done{false};
  uint32_t lastAcknowledged = 0;
  bool inOrder = true;
  uint32_t monitorEvents = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64);
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return signalled; });
        signalled = false;
      }
      // Seen before draining: everything the other threads queued is then read by this pass.
      const bool finishing = done;
      while (adapter->InterruptIn(0x83, buffer).status == TransferStatus::Ok) {
        if (buffer[19] & 0x04) {
          const uint32_t sequence = Get32(buffer, 12);
          inOrder = inOrder && sequence > lastAcknowledged;
          lastAcknowledged = sequence;
        }
        if (buffer[19] & 0x03) ++monitorEvents;
      }
      if (finishing && lastAcknowledged == kCommands) return;
    }
  });

  std::thread control([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(test::VendorIn(*adapter, 0xB3, 0, 0, 112).status, TransferStatus::Ok);
      if (i % 10 == 0) adapter->UnplugMonitor(1);
      if (i % 10 == 5) adapter->PlugMonitor(1, monitors::HdmiTelevision4k());
      test::VendorIn(*adapter, 0x80, 0, 1, 128);  // stalls while no monitor is attached
    }
  });

  for (uint32_t sequence = 1; sequence <= kCommands; ++sequence) {
    const std::vector<uint8_t> command =
        test::MemoryWrite(sequence * 1024, test::Pattern(600, static_cast<uint8_t>(sequence)), sequence);
    // Split header, as a two-phase send does.
    ASSERT_EQ(adapter->BulkOut(0x02, std::span<const uint8_t>(command).first(32)).status,
              TransferStatus::Ok);
    ASSERT_EQ(adapter->BulkOut(0x02, std::span<const uint8_t>(command).subspan(32)).status,
              TransferStatus::Ok);
  }
  control.join();
  done = true;
  reader.join();

  EXPECT_TRUE(inOrder);
  EXPECT_EQ(lastAcknowledged, kCommands);
  // Twenty monitor changes; when the reader fell behind, the full queue folded some of them
  // into reports already waiting, and then fewer reports carry the monitor bits.
  const DeviceCounters counters = adapter->Counters();
  EXPECT_EQ(counters.reportsQueued, kCommands + 20);
  EXPECT_EQ(counters.reportsDelivered + counters.reportsMerged, counters.reportsQueued);
  if (counters.reportsMerged == 0) {
    EXPECT_EQ(monitorEvents, 20u);
  } else {
    EXPECT_GE(monitorEvents, 1u);
  }
  EXPECT_TRUE(adapter->Output(1).monitorAttached);
  EXPECT_EQ(adapter->Counters().commandsStored, kCommands);
  EXPECT_EQ(adapter->ReadMemory(kCommands * 1024 + 48, 600),
            test::Pattern(600, static_cast<uint8_t>(kCommands)));
}

}  // namespace
}  // namespace device
