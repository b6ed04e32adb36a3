// The chain on a virtual adapter, brought up and torn down step by step.
#include "tools/nivra/session.h"

#include <new>
#include <thread>

#include "device/profile.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "driver/core/registry_access.h"
#include "driver/link/device_info.h"
#include "driver/link/memory_map.h"
#include "driver/link/send_thread.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/head.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"
#include "kernel/sync.h"

namespace nivra {
namespace {

constexpr char kServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";
constexpr char kDeviceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_NIVRA\\1";

void OfferMode(device::OutputProfile& output, uint32_t width, uint32_t height) {
  for (const device::VideoTiming& timing : output.timings) {
    if (timing.hActive == width && timing.vActive == height) return;
  }
  output.timings.push_back(device::ReducedBlankingTiming(uint16_t(width), uint16_t(height), 60));
}

// The display driver's answer to the frame-buffer lock: this session never draws while the driver
// copies, so every hold is granted.
uint8_t GrantLock(void*, uint32_t, void*) { return 1; }

}  // namespace

usb::UsbBusOptions AdapterBusOptions() {
  usb::UsbBusOptions options;
  options.hardwareKeyPath = std::string(kDeviceKeyPath) + "\\Device Parameters";
  options.deviceKeyPath = kDeviceKeyPath;
  return options;
}

NTSTATUS LoadDriver(kernel::DriverObject** driver) {
  const NTSTATUS status = kernel::CreateKeyTree(std::string(kServicePath) + "\\Parameters");
  if (!NT_SUCCESS(status)) return status;
  return kernel::pnp::LoadDriver(&driver::DriverEntry, kServicePath, driver);
}

void CommandWatch::OnCommand(const device::CommandRecord& command, std::span<const uint8_t>,
                             device::DeviceMemory&) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = command;
  ++count_;
  changed_.notify_all();
}

uint64_t CommandWatch::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::optional<device::CommandRecord> CommandWatch::WaitBeyond(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return count_ > count; })) return std::nullopt;
  return last_;
}

Session::Session() = default;

Session::~Session() { Stop(); }

bool Session::Fail(const std::string& what) {
  error_ = what;
  return false;
}

bool Session::Start(const SessionOptions& options) {
  options_ = options;
  if (options.outputs < 1 || options.outputs > 2) return Fail("outputs must be 1 or 2");
  // The smallest and largest modes a monitor of this adapter offers.
  if (options.width < 640 || options.height < 480 || options.width > 4096 || options.height > 2160) {
    return Fail("frame size must be between 640 x 480 and 4096 x 2160");
  }
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.memoryMiB = options.memoryMiB;
  // Each output offers the frame's size as a mode of its own, as it offers its common ones.
  for (device::OutputProfile& output : profile.outputs) OfferMode(output, options.width, options.height);
  device_ = device::VirtualAdapter::Create(profile, &error_);
  if (!device_) return false;
  device_->SetCommandHandler(&watch_);
  // Before the device is plugged in, so that the capture holds start-up from its first request.
  if (std::string error; !options.capture.empty() && !device_->StartCapture(options.capture, &error)) {
    return Fail("capture: " + error);
  }
  if (!NT_SUCCESS(bus_.Start(device_.get(), AdapterBusOptions()))) return Fail("virtual bus");
  if (!BringUpAdapter()) return false;
  driver::AdapterContext& a = *adapter_;
  // The settings a registry would hold for this run.
  a.transferMode = options.transferMode;
  a.sampling = options.sampling;
  a.flipMode = 0;
  a.throughputLimit = options.throughputLimit;
  a.maxPartialUpdate = options.width * options.height;
  frames_.assign(size_t(options.outputs), std::vector<uint8_t>(size_t(options.width) * options.height * 4));
  for (int i = 0; i < options.outputs; ++i) {
    driver::HeadContext& head = a.heads[size_t(i)];
    head.maxWidth = head.modeWidth = head.frameWidth = options.width;
    head.maxHeight = head.modeHeight = head.frameHeight = options.height;
    head.bitsPerPixel = 32;
    head.bytesPerPixel = 4;
    head.framePitch = options.width * 4;
    head.quality = options.quality;
    head.extObject = this;
    head.extCallback = &GrantLock;
    {
      kernel::SpinLockGuard guard(head.regionLock);
      head.visibleRect = {0, 0, int32_t(options.width), int32_t(options.height)};
    }
    if (!driver::AllocateOutputBuffers(head)) return Fail("output buffers");
  }
  driver::SplitSurfaceArea(a);
  // As mode setting does not offer a mode whose surfaces the device's memory cannot hold.
  for (int i = 0; i < options.outputs; ++i) {
    if (!driver::SurfaceSlotsHold(a, uint32_t(i), options.width, options.height)) {
      return Fail(std::to_string(options.width) + " x " + std::to_string(options.height) + " on " +
                  std::to_string(options.outputs) + " output(s) in this format needs more than the adapter's " +
                  std::to_string(options.memoryMiB) + " MiB of memory: the mode is not offered");
    }
  }
  for (int i = 0; i < options.outputs; ++i) {
    if (!ProgramMode(i) || !StartHead(i)) return false;
  }
  return Settle(std::chrono::seconds(20));
}

// What mode setting does for a mode the device holds a record of: the output's record of the
// frame's size is sent unchanged, so that the monitor shows a picture of exactly that size.
bool Session::ProgramMode(int index) {
  driver::AdapterContext& a = *adapter_;
  const driver::HeadContext& head = Head(index);
  const std::string output = "output " + std::to_string(index);
  std::vector<uint8_t> records(size_t(head.outputInfo) * driver::kTimingRecordBytes);
  if (records.empty() || !NT_SUCCESS(driver::ReadTimings(a, uint16_t(index), records.data(), head.outputInfo))) {
    return Fail("timing records of " + output);
  }
  for (size_t at = 0; at < records.size(); at += driver::kTimingRecordBytes) {
    const uint8_t* record = records.data() + at;
    const uint32_t width = record[8] | record[9] << 8;
    const uint32_t height = record[16] | record[17] << 8;
    if (width != options_.width || height != options_.height) continue;
    if (!NT_SUCCESS(driver::SetTiming(a, uint16_t(index), record, driver::kTimingRecordBytes))) {
      return Fail("mode of " + output);
    }
    return true;
  }
  return Fail(output + " offers no " + std::to_string(options_.width) + " x " + std::to_string(options_.height) +
              " mode");
}

bool Session::StartHead(int index) {
  driver::HeadContext& head = Head(index);
  if (!driver::SetOutputEnable(head, true) || !driver::StartHeadThreads(head, Frame(index))) {
    return Fail("update thread of output " + std::to_string(index));
  }
  return true;
}

// Loads the driver through its entry routine, lets add-device create the adapter over the bus's
// device and starts it with START, as the Plug and Play manager does for a device it finds.
bool Session::BringUpAdapter() {
  if (NTSTATUS s = LoadDriver(&driver_); !NT_SUCCESS(s)) {
    return Fail(std::string("driver entry: ") + StatusName(s));
  }
  if (NTSTATUS s = kernel::pnp::AddDevice(driver_, bus_.Pdo()); !NT_SUCCESS(s)) {
    return Fail(std::string("add-device: ") + StatusName(s));
  }
  fdo_ = kernel::GetAttachedDevice(bus_.Pdo());
  adapter_ = &driver::AdapterOf(fdo_);
  if (NTSTATUS s = kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_START_DEVICE); !NT_SUCCESS(s)) {
    return Fail(std::string("START: ") + StatusName(s));
  }
  return true;
}

void Session::Stop() {
  // The system's way out: a query, then the removal, which stops every thread and frees what the
  // adapter holds.
  if (fdo_ != nullptr) {
    (void)kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_QUERY_REMOVE_DEVICE);
    (void)kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_REMOVE_DEVICE);
  }
  adapter_ = nullptr;
  fdo_ = nullptr;
  if (driver_ != nullptr) (void)kernel::pnp::UnloadDriver(driver_);
  driver_ = nullptr;
  bus_.Stop();
  if (device_) {
    device_->SetCommandHandler(nullptr);
    device_->StopCapture();
  }
  device_.reset();
}

bool Session::Post(int head, const driver::DirtyRect& rect) {
  if (head < 0 || head >= options_.outputs) return false;
  driver::PostRegion(Head(head), rect);
  return true;
}

bool Session::PostWholeFrame(int head) {
  if (head < 0 || head >= options_.outputs) return false;
  return driver::PostWholeFrame(Head(head));
}

bool Session::WaitShown(uint64_t seen, std::chrono::milliseconds timeout) {
  return watch_.WaitBeyond(seen, timeout).has_value() && Settle(timeout);
}

bool Session::HeadAtRest(driver::HeadContext& head) {
  bool idle = !head.regionEvent.ReadState() && kernel::verifier::WaitersOn(head.regionEvent) > 0 &&
              !head.jobReadyEvent.ReadState() && head.jobDoneEvent.ReadState();
  if (idle) {
    kernel::SpinLockGuard guard(head.regionLock);
    idle = !head.fullRefreshRequested && driver::RegionQueueEmpty(head);
  }
  return idle;
}

bool Session::Settle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    bool idle = adapter_->ackedSequence.load() == adapter_->commandSequence.load();
    for (int i = 0; idle && i < options_.outputs; ++i) idle = HeadAtRest(Head(i));
    quiet = idle ? quiet + 1 : 0;
    if (quiet >= 2) return true;
    // A short sleep, not a yield: on two cores a spinning poll takes time from the threads it
    // waits for.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return Fail("the chain did not come to rest");
}

}  // namespace nivra
