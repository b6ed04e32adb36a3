// Screen updates end to end: a 1920 x 1080 desktop reported to a running head goes through the
// update thread, the send thread, the virtual bus and the virtual adapter's decoder. Whole JPEG
// frames are set against plain libjpeg-turbo encoding the same frame in the same stream form;
// partial updates of 256 x 64 pixels report what share of their time is spent outside the JPEG
// library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/desktop_frame.h"
#include "bench/reference_jpeg.h"
#include "device/adapter.h"
#include "device/profile.h"
#include "driver/adapter.h"
#include "driver/core/io_reference.h"
#include "driver/core/registry_access.h"
#include "driver/link/device_info.h"
#include "driver/link/memory_map.h"
#include "driver/link/send_thread.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "driver/pipeline/head.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/clock.h"
#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"
#include "kernel/sync.h"
#include "usb/virtual/virtual_bus.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kQuality = 80;
constexpr int32_t kPartialWidth = 256, kPartialHeight = 64;
constexpr char kServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";

NTSTATUS CompleteSuccess(kernel::DeviceObject*, kernel::Irp* irp) {
  irp->ioStatus.status = STATUS_SUCCESS;
  irp->ioStatus.information = 0;
  kernel::CompleteRequest(irp);
  return STATUS_SUCCESS;
}

NTSTATUS BenchDriverEntry(kernel::DriverObject* object, std::string_view registryPath) {
  (void)driver::SetServicePath(object, registryPath);
  object->majorFunction[kernel::IRP_MJ_CREATE] = &CompleteSuccess;
  object->majorFunction[kernel::IRP_MJ_CLOSE] = &CompleteSuccess;
  object->driverUnload = &driver::FreeServicePath;
  return STATUS_SUCCESS;
}

uint8_t LockCallback(void*, uint32_t, void*) { return 1; }  // the display driver grants every hold

// Tells the benchmark when the device has taken a command, so that it sleeps while the pipeline
// works instead of polling: on two cores a polling thread takes time from the threads it waits for.
class CommandWatch : public device::CommandHandler {
 public:
  // Runs on the bus thread, under the device's lock, after the device has decoded the command.
  void OnCommand(const device::CommandRecord& command, std::span<const uint8_t>, device::DeviceMemory&) override {
    if (!command.descriptorCommand) return;
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = command;
    ++count_;
    changed_.notify_all();
  }

  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // The newest command once more than `count` have come; nullopt after `timeout`.
  std::optional<device::CommandRecord> WaitBeyond(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return count_ > count; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mutex_;  // guards last_ and count_
  std::condition_variable changed_;
  device::CommandRecord last_;
  uint64_t count_ = 0;
};

// One adapter with head 0 running on a 1920 x 1080 frame buffer, brought up as start-up does.
class Rig {
 public:
  std::string error;

  bool Start(uint8_t* frame) {
    device_ = device::VirtualAdapter::Create(device::profiles::DualOutputUsb3(), &error);
    if (!device_) return false;
    if (!NT_SUCCESS(kernel::CreateKeyTree(std::string(kServicePath) + "\\Parameters"))) return Fail("registry");
    usb::UsbBusOptions options;
    options.hardwareKeyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\V\\1\\Device Parameters";
    options.deviceKeyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\V\\1";
    device_->SetCommandHandler(&watch_);
    if (!NT_SUCCESS(bus_.Start(device_.get(), options))) return Fail("bus");
    if (!NT_SUCCESS(kernel::pnp::LoadDriver(&BenchDriverEntry, kServicePath, &driver_))) return Fail("driver");
    if (!NT_SUCCESS(kernel::CreateDevice(driver_, sizeof(driver::AdapterContext), kernel::FILE_DEVICE_UNKNOWN, 0,
                                         false, &fdo_))) {
      return Fail("device object");
    }
    adapter_ = new (fdo_->deviceExtension) driver::AdapterContext();
    driver::AdapterContext& a = *adapter_;
    a.deviceObject = fdo_;
    a.physicalDeviceObject = bus_.Pdo();
    a.driverObject = driver_;
    a.lowerDeviceObject = kernel::AttachDeviceToDeviceStack(fdo_, bus_.Pdo());
    fdo_->flags &= ~kernel::DO_DEVICE_INITIALIZING;
    a.deviceSlot = 1;
    a.maxTransferSize = driver::kMaxTransferSizeLarge;
    a.maxCursorTxSize = 512;
    a.maxControlInSize = 512;
    driver::InitializeIoReferences(a);
    driver::SetPnpState(a, driver::PnpState::Stopped);
    driver::SetPnpState(a, driver::PnpState::Started);
    if (!NT_SUCCESS(driver::ConfigureDevice(a))) return Fail("configure");
    if (!driver::ReadImageVersion(a) || !NT_SUCCESS(driver::QueryInfoBlockDevice(a))) return Fail("device queries");
    if (!NT_SUCCESS(driver::CreateStatusReader(a)) || !NT_SUCCESS(driver::StartStatusReader(a))) {
      return Fail("status reader");
    }
    configured_ = true;
    a.transferMode = 0;
    a.sampling = 3;
    a.flipMode = 0;
    a.throughputLimit = 255;  // no idle refresh: each update is measured alone
    a.maxPartialUpdate = kWidth * kHeight;
    for (uint16_t i = 0; i < 2; ++i) {
      if (!NT_SUCCESS(driver::CreateHead(a, a.heads[i], i, 10, 512))) return Fail("head");
    }
    driver::HeadContext& head = a.heads[0];
    head.maxWidth = head.modeWidth = head.frameWidth = kWidth;
    head.maxHeight = head.modeHeight = head.frameHeight = kHeight;
    head.bitsPerPixel = 32;
    head.bytesPerPixel = 4;
    head.framePitch = kWidth * 4;
    head.quality = kQuality;
    head.extObject = this;
    head.extCallback = &LockCallback;
    {
      kernel::SpinLockGuard guard(head.regionLock);
      head.visibleRect = {0, 0, int32_t(kWidth), int32_t(kHeight)};
    }
    if (!driver::AllocateOutputBuffers(head)) return Fail("output buffers");
    driver::SplitSurfaceArea(a);
    if (!NT_SUCCESS(driver::StartSendThread(a))) return Fail("send thread");
    sendStarted_ = true;
    if (!driver::SetOutputEnable(head, true) || !driver::StartHeadThreads(head, frame)) return Fail("head threads");
    return Settle();
  }

  void Stop() {
    if (adapter_ != nullptr) {
      for (driver::HeadContext& head : adapter_->heads) {
        if (head.adapter != nullptr) (void)driver::StopHeadThreads(head);
      }
      if (sendStarted_) driver::StopSendThread(*adapter_);
      for (driver::HeadContext& head : adapter_->heads) {
        if (head.adapter != nullptr) (void)driver::DestroyHead(head);
      }
      if (configured_) driver::FreeStatusReader(*adapter_);
      (void)driver::Deconfigure(*adapter_);
      kernel::DetachDevice(bus_.Pdo());
      adapter_->~AdapterContext();
      adapter_ = nullptr;
    }
    if (fdo_ != nullptr) kernel::DeleteDevice(fdo_);
    fdo_ = nullptr;
    if (driver_ != nullptr) (void)kernel::pnp::UnloadDriver(driver_);
    driver_ = nullptr;
    bus_.Stop();
    if (device_) device_->SetCommandHandler(nullptr);
    device_.reset();
  }

  driver::HeadContext& Head() { return adapter_->heads[0]; }
  CommandWatch& Watch() { return watch_; }
  device::VirtualAdapter& Device() { return *device_; }

  // Back to rest: the update thread waits with nothing queued, the send thread has handled its
  // job and the device has acknowledged every command.
  bool Settle() {
    driver::HeadContext& head = Head();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      bool idle = !head.regionEvent.ReadState() && kernel::verifier::WaitersOn(head.regionEvent) > 0 &&
                  !head.jobReadyEvent.ReadState() && head.jobDoneEvent.ReadState() &&
                  adapter_->ackedSequence.load() == adapter_->commandSequence.load();
      if (idle) {
        kernel::SpinLockGuard guard(head.regionLock);
        idle = !head.fullRefreshRequested && driver::RegionQueueEmpty(head);
      }
      quiet = idle ? quiet + 1 : 0;
      if (quiet >= 2) return true;
      // A short sleep, not a yield: on two cores a spinning poll takes time from the threads it
      // waits for.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    error = "did not settle";
    return false;
  }

 private:
  bool Fail(const char* what) {
    error = what;
    return false;
  }

  CommandWatch watch_;  // outlives the device, which calls it
  std::unique_ptr<device::VirtualAdapter> device_;
  usb::VirtualBus bus_;
  kernel::DriverObject* driver_ = nullptr;
  kernel::DeviceObject* fdo_ = nullptr;
  driver::AdapterContext* adapter_ = nullptr;
  bool configured_ = false;
  bool sendStarted_ = false;
};

// Plain libjpeg-turbo on the B, G, R, X rows of `frame` inside `rect`, in the driver's stream form.
size_t LibjpegEncode(const uint8_t* frame, const driver::DirtyRect& rect, std::vector<uint8_t>& out) {
  return nivra::bench::ReferenceJpegEncode(frame + size_t(rect.top) * kWidth * 4 + size_t(rect.left) * 4,
                                           size_t(kWidth) * 4, uint32_t(rect.right - rect.left),
                                           uint32_t(rect.bottom - rect.top), int(kQuality), out);
}

// The host's side of a whole-frame update, timed on the kernel clock from the post to the moment
// the last byte of the frame command is in the device: frame buffer lock, staging copy, encode,
// hand-over, command headers, ring block and the bulk transfer over the virtual bus. The device
// decodes after that, as an adapter's own decoder does; each update starts with the pipeline at
// rest, and the time to the acknowledged picture is reported beside it as `end_to_end_fps`.
void BM_FrameUpdate(benchmark::State& state) {
  std::vector<uint8_t> frame = nivra::bench::DesktopFrame(kWidth, kHeight);
  kernel::machine::Boot();
  {
    Rig rig;
    if (!rig.Start(frame.data())) {
      state.SkipWithError(("bring-up failed: " + rig.error).c_str());
    } else {
      double hostSeconds = 0, endToEndSeconds = 0;
      int64_t frames = 0;
      for (auto _ : state) {
        const uint64_t seen = rig.Watch().Count();
        const uint64_t posted = kernel::QueryInterruptTime();
        const auto start = std::chrono::steady_clock::now();
        if (!driver::PostWholeFrame(rig.Head())) {
          state.SkipWithError("the post was not taken");
          break;
        }
        const std::optional<device::CommandRecord> command = rig.Watch().WaitBeyond(seen, std::chrono::seconds(20));
        if (!command || !rig.Settle()) {
          state.SkipWithError("update did not complete");
          break;
        }
        endToEndSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (command->descriptorCommand != 3u || command->refused || command->time < posted) {
          state.SkipWithError("the device did not take the frame");
          break;
        }
        const double seconds = double(command->time - posted) * 1e-7;
        state.SetIterationTime(seconds);
        hostSeconds += seconds;
        ++frames;
      }
      if (frames > 0) {
        state.counters["fps"] = double(frames) / hostSeconds;
        state.counters["end_to_end_fps"] = double(frames) / endToEndSeconds;
      }
    }
    rig.Stop();
  }
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "kernel machine report:\n%s", report.c_str());
}

void BM_LibjpegFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = nivra::bench::DesktopFrame(kWidth, kHeight);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  size_t length = 0;
  for (auto _ : state) {
    length = LibjpegEncode(frame.data(), {0, 0, int32_t(kWidth), int32_t(kHeight)}, out);
    benchmark::DoNotOptimize(length);
  }
  if (length == 0) state.SkipWithError("the reference stream did not fit");
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same library encode with the thread asleep before each frame for about as long as an update
// takes end to end, as the update thread sleeps between posts. On a virtual machine a processor
// that waited wakes slower (caches and frequency), and this shows how much of the gap above is
// that rather than the pipeline's own work.
void BM_LibjpegFrameAfterWait(benchmark::State& state) {
  const std::vector<uint8_t> frame = nivra::bench::DesktopFrame(kWidth, kHeight);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  size_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    state.ResumeTiming();
    length = LibjpegEncode(frame.data(), {0, 0, int32_t(kWidth), int32_t(kHeight)}, out);
    benchmark::DoNotOptimize(length);
  }
  if (length == 0) state.SkipWithError("the reference stream did not fit");
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Partial updates of 256 x 64 pixels at positions that walk over the frame. The share of time
// outside the JPEG library compares each update with libjpeg encoding the same rectangle (grown
// as the update thread grows it, to the 32-pixel grid) measured alongside in this run.
void BM_PartialUpdate(benchmark::State& state) {
  std::vector<uint8_t> frame = nivra::bench::DesktopFrame(kWidth, kHeight);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  kernel::machine::Boot();
  {
    Rig rig;
    if (!rig.Start(frame.data())) {
      state.SkipWithError(("bring-up failed: " + rig.error).c_str());
    } else {
      const uint64_t before = rig.Device().DecoderStats().rectangles;
      double updateSeconds = 0, jpegSeconds = 0;
      int64_t n = 0;
      for (auto _ : state) {
        const int32_t left = 32 + int32_t((n * 288) % (kWidth - 320));
        const int32_t top = 32 + int32_t((n * 96) % (kHeight - 128));
        const driver::DirtyRect rect{left, top, left + kPartialWidth, top + kPartialHeight};
        const uint64_t seen = rig.Watch().Count();
        const auto start = std::chrono::steady_clock::now();
        driver::PostRegion(rig.Head(), rect);
        if (!rig.Watch().WaitBeyond(seen, std::chrono::seconds(20)) || !rig.Settle()) {
          state.SkipWithError("update did not complete");
          break;
        }
        const auto mid = std::chrono::steady_clock::now();
        // Off the clock of the benchmark: the library alone on the same grown rectangle.
        state.PauseTiming();
        const auto jpegStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(LibjpegEncode(frame.data(), {left - 32, top - 32, left + kPartialWidth, top + kPartialHeight}, out));
        jpegSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - jpegStart).count();
        state.ResumeTiming();
        updateSeconds += std::chrono::duration<double>(mid - start).count();
        ++n;
      }
      const uint64_t updates = rig.Device().DecoderStats().rectangles - before;
      if (updates < uint64_t(n)) state.SkipWithError("the device decoded fewer rectangle updates than posted");
      state.counters["updates_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
      if (updateSeconds > 0) state.counters["outside_jpeg_share"] = 1.0 - jpegSeconds / updateSeconds;
    }
    rig.Stop();
  }
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "kernel machine report:\n%s", report.c_str());
}

BENCHMARK(BM_FrameUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LibjpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LibjpegFrameAfterWait)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_PartialUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return nivra::bench::RunWithRatios(argc, argv, {{"frame_update_vs_libjpeg", "BM_LibjpegFrame", "BM_FrameUpdate"},
                                                 {"frame_update_vs_libjpeg_after_wait", "BM_LibjpegFrameAfterWait",
                                                  "BM_FrameUpdate"}});
}
