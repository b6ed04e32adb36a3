// Screen updates end to end: a 1920 x 1080 desktop reported to a running head goes through the
// update thread, the send thread, the virtual bus and the virtual adapter's decoder. Whole JPEG
// frames are set against plain libjpeg-turbo encoding the same frame; partial updates of 256 x 64
// pixels report what share of their time is spent outside the JPEG library.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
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

// A desktop: a gradient background, windows with title bars, and rows of text-like strokes.
std::vector<uint8_t> DesktopFrame() {
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t b = uint8_t(90 + x * 100 / kWidth), g = uint8_t(60 + y * 80 / kHeight),
              r = uint8_t(40 + (x + y) * 40 / (kWidth + kHeight));
      const uint32_t wx = x % 640, wy = y % 360;
      if (wx > 40 && wx < 600 && wy > 30 && wy < 330) {
        if (wy < 56) {
          b = 200, g = 120, r = 40;
        } else {
          b = g = r = 242;
          if (wy % 18 > 6 && wy % 18 < 16 && wx > 60 && wx < 560 && ((wx / 7 + wy / 18) % 9 != 0) &&
              ((wx * 5 + wy * 3) % 7 < 3)) {
            b = g = r = 28;
          }
        }
      }
      uint8_t* p = &frame[(size_t(y) * kWidth + x) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return frame;
}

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
    device_.reset();
  }

  driver::HeadContext& Head() { return adapter_->heads[0]; }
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

  std::unique_ptr<device::VirtualAdapter> device_;
  usb::VirtualBus bus_;
  kernel::DriverObject* driver_ = nullptr;
  kernel::DeviceObject* fdo_ = nullptr;
  driver::AdapterContext* adapter_ = nullptr;
  bool configured_ = false;
  bool sendStarted_ = false;
};

// Plain libjpeg-turbo: quality 80, 4:2:0, from the B, G, R, X rows of `frame` inside `rect`.
unsigned long LibjpegEncode(const uint8_t* frame, const driver::DirtyRect& rect, std::vector<uint8_t>& out) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = out.data();
  unsigned long length = out.size();
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = JDIMENSION(rect.right - rect.left);
  cinfo.image_height = JDIMENSION(rect.bottom - rect.top);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(frame + (size_t(rect.top) + cinfo.next_scanline) * kWidth * 4 + size_t(rect.left) * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return length;
}

void BM_FrameUpdate(benchmark::State& state) {
  std::vector<uint8_t> frame = DesktopFrame();
  kernel::machine::Boot();
  {
    Rig rig;
    if (!rig.Start(frame.data())) {
      state.SkipWithError(("bring-up failed: " + rig.error).c_str());
    } else {
      const uint64_t before = rig.Device().DecoderStats().frames;
      for (auto _ : state) {
        if (!driver::PostWholeFrame(rig.Head()) || !rig.Settle()) {
          state.SkipWithError("update did not complete");
          break;
        }
      }
      const uint64_t frames = rig.Device().DecoderStats().frames - before;
      if (frames < uint64_t(state.iterations())) state.SkipWithError("the device decoded fewer frames than posted");
      state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    }
    rig.Stop();
  }
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "kernel machine report:\n%s", report.c_str());
}

void BM_LibjpegFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = DesktopFrame();
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  unsigned long length = 0;
  for (auto _ : state) {
    length = LibjpegEncode(frame.data(), {0, 0, int32_t(kWidth), int32_t(kHeight)}, out);
    benchmark::DoNotOptimize(length);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Partial updates of 256 x 64 pixels at positions that walk over the frame. The share of time
// outside the JPEG library compares each update with libjpeg encoding the same rectangle (grown
// as the update thread grows it, to the 32-pixel grid) measured alongside in this run.
void BM_PartialUpdate(benchmark::State& state) {
  std::vector<uint8_t> frame = DesktopFrame();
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
        const auto start = std::chrono::steady_clock::now();
        driver::PostRegion(rig.Head(), rect);
        if (!rig.Settle()) {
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

BENCHMARK(BM_FrameUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LibjpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_PartialUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return nivra::bench::RunWithRatios(argc, argv, {{"frame_update_vs_libjpeg", "BM_LibjpegFrame", "BM_FrameUpdate"}});
}
