// The chain on a virtual adapter, brought up and torn down step by step.
#include "tools/nivra/session.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "device/profile.h"
#include "driver/client/mode_list.h"
#include "driver/client/mode_setting.h"
#include "driver/core/driver_entry.h"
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
#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/interface.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"
#include "kernel/sync.h"

namespace nivra {
namespace {

constexpr char kServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";
constexpr char kDeviceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_NIVRA\\1";
// The refresh asked for with a size of the user's choosing, and the one depth the session draws.
constexpr uint32_t kSizeRefresh = 60;
constexpr uint32_t kDepth = 32;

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
  const uint32_t model = options.driverModel;
  if (model != 0 && model != driver::kDriverModelRedirect && model != driver::kDriverModelSharedSurface) {
    return Fail("driver model must be 0, 2 or 3");
  }
  if (model == driver::kDriverModelRedirect && options.outputs != 1) {
    return Fail("driver model 2 keeps one shadow buffer, shown on one output: use --outputs 1");
  }
  if (model == driver::kDriverModelRedirect && options.transferMode != 0) {
    return Fail("driver model 2 sends JPEG only: use --format jpeg");
  }
  const bool sizeGiven = options.width != 0 || options.height != 0;
  // The smallest and largest modes a monitor of this adapter offers.
  if (sizeGiven &&
      (options.width < 640 || options.height < 480 || options.width > 4096 || options.height > 2160)) {
    return Fail("frame size must be between 640 x 480 and 4096 x 2160");
  }
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.memoryMiB = options.memoryMiB;
  // The information block names the driver model the adapter starts in.
  profile.capabilities =
      (profile.capabilities & ~device::capability::DriverModel(0xF)) | device::capability::DriverModel(model);
  for (size_t i = 0; i < profile.outputs.size(); ++i) {
    if (options.monitors[i]) profile.outputs[i].monitor = options.monitors[i];
    // Each output offers the frame's size as a mode of its own, as it offers its common ones.
    if (sizeGiven) device::OfferMode(profile.outputs[i], options.width, options.height);
  }
  device_ = device::VirtualAdapter::Create(profile, &error_);
  if (!device_) return false;
  device_->SetCommandHandler(&watch_);
  // Before the device is plugged in, so that the capture holds start-up from its first request.
  if (std::string error; !options.capture.empty() && !device_->StartCapture(options.capture, &error)) {
    return Fail("capture: " + error);
  }
  if (!NT_SUCCESS(bus_.Start(device_.get(), AdapterBusOptions()))) return Fail("virtual bus");
  if (!BringUpAdapter()) return false;
  if (!NT_SUCCESS(utility_.Start())) return Fail("user utility");
  kernel::FlushPlugPlayNotifications();
  if (!NT_SUCCESS(utility_.WaitForHeadCount(2, kernel::Duration::Seconds(20)))) return Fail("head interfaces");
  driver::AdapterContext& a = *adapter_;
  // The settings a registry would hold for this run. A running output (the shadow buffer's, which
  // start-up shows) stops first: its buffers are about to change.
  for (int i = 0; i < options.outputs; ++i) {
    if (model == driver::kDriverModelRedirect) {
      const std::array<uint8_t, 1> any{0};
      (void)HeadChannel(i).Control(display::IOCTL_UD_STOP_OUTPUT, any, 0);
    }
  }
  // A stopped output's last frame may still be on its way out of its transfer buffer.
  if (!AllSent(std::chrono::seconds(20))) return Fail("the start's frames were not acknowledged");
  a.transferMode = options.transferMode;
  a.sampling = options.sampling;
  a.flipMode = 0;
  a.throughputLimit = options.throughputLimit;
  for (int i = 0; i < options.outputs; ++i) {
    driver::HeadContext& head = a.heads[size_t(i)];
    head.quality = options.quality;
    // Start sized them for the format it found; a raw format needs a larger transfer buffer.
    if (!driver::AllocateOutputBuffers(head)) return Fail("output buffers");
  }
  driver::SplitSurfaceArea(a);
  if (model == 0) {
    if (!NT_SUCCESS(display_.Start()) || !NT_SUCCESS(display_.WaitForHeads(2, kernel::Duration::Seconds(20)))) {
      return Fail("display driver");
    }
    for (int i = 0; i < options.outputs; ++i) {
      if (NTSTATUS s = display_.Connect(uint32_t(i)); !NT_SUCCESS(s)) {
        return Fail("display driver on output " + std::to_string(i) + ": " + StatusName(s));
      }
    }
  }
  frames_.assign(size_t(options.outputs), {});
  modes_.assign(size_t(options.outputs), {});
  uint32_t largestFrame = 0;
  for (int i = 0; i < options.outputs; ++i) {
    if (!SetMode(i)) return false;
    largestFrame = std::max(largestFrame, FrameWidth(i) * FrameHeight(i));
  }
  a.maxPartialUpdate = largestFrame;
  return Settle(std::chrono::seconds(20));
}

const display::Channel& Session::HeadChannel(int index) {
  display::Channel& channel = channels_.at(size_t(index));
  if (!channel.IsOpen()) (void)OpenHeadChannel(index, &channel);
  return channel;
}

std::vector<ListedMode> Session::ModeList(int index) {
  driver::HeadContext& head = Head(index);
  std::vector<ListedMode> modes;
  kernel::MutexGuard guard(head.edidMutex);
  const uint32_t count = head.modeTable != nullptr ? head.modeCount : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const driver::ModeRecord& m = head.modeTable[i];
    modes.push_back({m.timingIndex, m.width, m.height, m.bitsPerPixel, m.refresh, m.supported != 0, m.enabled != 0,
                     driver::IsUsable(head, m), m.timingIndex == driver::kAddedFromEdid});
  }
  return modes;
}

NTSTATUS Session::OpenHeadChannel(int index, display::Channel* channel) const {
  for (const std::string& link : utility_.Heads()) {
    if (display::HeadNumberOfLink(link) == std::optional<uint32_t>(uint32_t(index))) {
      return display::UserUtility::OpenHead(link, "", kernel::UserMode, channel);
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::optional<driver::ModeRequest> Session::LargestUsable(int index) {
  const std::vector<ListedMode> modes = ModeList(index);
  // The list is sorted by size, then refresh: the last usable entry is the largest.
  const auto largest = std::find_if(modes.rbegin(), modes.rend(),
                                    [](const ListedMode& m) { return m.usable && m.bitsPerPixel == kDepth; });
  if (largest == modes.rend()) return std::nullopt;
  return driver::ModeRequest{largest->width, largest->height, kDepth, largest->refresh};
}

bool Session::ChooseMode(int index, driver::ModeRequest* request) {
  if (options_.width != 0 || options_.height != 0) {
    *request = {options_.width, options_.height, kDepth, kSizeRefresh};
    return true;
  }
  HeadMode& chosen = modes_[size_t(index)];
  display::Channel channel;
  if (NT_SUCCESS(OpenHeadChannel(index, &channel))) {
    const display::Answer<display::EdidBlock> edid = channel.QueryEdid();
    if (edid.value) chosen.preferred = FirstDetailedTiming(*edid.value);
  }
  if (chosen.preferred) {
    const PreferredTiming& p = *chosen.preferred;
    const std::vector<ListedMode> modes = ModeList(index);
    const bool usable = std::any_of(modes.begin(), modes.end(), [&](const ListedMode& m) {
      return m.usable && m.bitsPerPixel == kDepth && m.width == p.width && m.height == p.height &&
             m.refresh == p.refresh;
    });
    if (usable) {
      *request = {p.width, p.height, kDepth, p.refresh};
      chosen.preferredTaken = true;
      return true;
    }
  }
  const std::optional<driver::ModeRequest> largest = LargestUsable(index);
  if (!largest) return Fail("output " + std::to_string(index) + " has no usable mode");
  *request = *largest;
  return true;
}

bool Session::RequestMode(int index, const driver::ModeRequest& request) {
  const uint32_t head = uint32_t(index);
  switch (options_.driverModel) {
    case driver::kDriverModelRedirect: {
      // Bit 0: applied to this channel's head, which then shows the shadow buffer.
      const auto input = display::EncodeRedirectMode(
          {request.width, request.height, request.bitsPerPixel, request.refresh}, 1);
      const display::ControlReply reply = HeadChannel(index).Control(display::IOCTL_UD_SET_MODE, input, 0);
      // A refused mode still answers success: the head's frame tells.
      return NT_SUCCESS(reply.status) && Head(index).frameWidth == request.width &&
             Head(index).frameHeight == request.height && Head(index).threadRunning != 0;
    }
    case driver::kDriverModelSharedSurface: {
      const auto input =
          display::EncodeSurfaceMode(uint16_t(request.width), uint16_t(request.height), uint16_t(request.refresh));
      return NT_SUCCESS(HeadChannel(index).Control(display::IOCTL_UD_SURFACE_SET_MODE, input, 0).status);
    }
    default:
      return display_.SetMode(head, {request.width, request.height, request.bitsPerPixel, request.refresh, 0});
  }
}

// Mode setting as the display side asks for it; the frame this program draws takes its size.
bool Session::SetMode(int index) {
  driver::HeadContext& head = Head(index);
  HeadMode& chosen = modes_[size_t(index)];
  const std::string output = "output " + std::to_string(index);
  driver::ModeRequest request;
  if (!ChooseMode(index, &request)) return false;
  bool set = RequestMode(index, request);
  if (!set && chosen.preferredTaken) {
    // Refused after all: the largest usable mode, as when the preferred one is not usable.
    chosen.preferredTaken = false;
    if (const std::optional<driver::ModeRequest> largest = LargestUsable(index)) {
      request = *largest;
      set = RequestMode(index, request);
    }
  }
  chosen.requested = request;
  if (!set) {
    return Fail("mode setting refused " + ModeName(request.width, request.height, request.refresh) + " on " + output);
  }
  chosen.frameWidth = head.frameWidth;
  chosen.frameHeight = head.frameHeight;
  chosen.modeWidth = head.modeWidth;
  chosen.modeHeight = head.modeHeight;
  chosen.modeRefresh = head.modeRefresh;
  chosen.centreX = head.centerOffsetX;
  chosen.centreY = head.centerOffsetY;
  chosen.clipped = head.clipToVisible != 0;
  // Wide modes leave JPEG for 4:2:0, except in model 2, which sends JPEG only.
  chosen.uncompressedFallback =
      options_.driverModel != driver::kDriverModelRedirect && head.modeWidth > driver::kSlowEncodeWidth;
  if (head.bytesPerPixel != 4) return Fail(output + ": mode setting left " + std::to_string(head.bitsPerPixel) + " bits");
  // As mode setting does not offer a mode whose surfaces the device's memory cannot hold.
  const uint32_t width = std::max(head.frameWidth, head.modeWidth);
  const uint32_t height = std::max(head.frameHeight, head.modeHeight);
  if (!driver::SurfaceSlotsHold(*adapter_, uint32_t(index), width, height)) {
    return Fail(std::to_string(width) + " x " + std::to_string(height) + " on " + std::to_string(options_.outputs) +
                " output(s) in this format needs more than the adapter's " + std::to_string(options_.memoryMiB) +
                " MiB of memory: the mode is not offered");
  }
  frames_[size_t(index)].assign(size_t(head.frameWidth) * 4 * head.frameHeight, 0);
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
  // The information block of the profile names the driver model START takes.
  if (NTSTATUS s = kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_START_DEVICE); !NT_SUCCESS(s)) {
    return Fail(std::string("START: ") + StatusName(s));
  }
  if (adapter_->driverModel != options_.driverModel) return Fail("the adapter started in another driver model");
  return true;
}

void Session::Stop() {
  display_.Stop();
  for (display::Channel& channel : channels_) (void)channel.Close();
  utility_.Stop();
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

bool Session::Post(int head, const driver::DirtyRect& wanted) {
  if (head < 0 || head >= options_.outputs) return false;
  const uint32_t width = FrameWidth(head), height = FrameHeight(head);
  // Within the frame: the display side reports only what it has.
  const driver::DirtyRect rect{std::clamp<int32_t>(wanted.left, 0, int32_t(width)),
                               std::clamp<int32_t>(wanted.top, 0, int32_t(height)),
                               std::clamp<int32_t>(wanted.right, 0, int32_t(width)),
                               std::clamp<int32_t>(wanted.bottom, 0, int32_t(height))};
  if (rect.IsEmpty()) return false;
  const uint8_t* desktop = Frame(head);
  const size_t desktopPitch = size_t(width) * 4;
  const size_t rowBytes = size_t(rect.right - rect.left) * 4;
  const auto copyRows = [&](uint8_t* to, size_t toPitch) {
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      std::memcpy(to + size_t(y - rect.top) * toPitch, desktop + size_t(y) * desktopPitch + size_t(rect.left) * 4,
                  rowBytes);
    }
  };
  const display::PixelRect pixels{uint32_t(rect.left), uint32_t(rect.top), uint32_t(rect.right),
                                  uint32_t(rect.bottom)};
  switch (options_.driverModel) {
    case driver::kDriverModelRedirect: {
      std::vector<uint8_t> rows(rowBytes * size_t(rect.bottom - rect.top));
      copyRows(rows.data(), rowBytes);
      const std::vector<uint8_t> input = display::EncodeWriteRegion(pixels, 32, rows);
      return NT_SUCCESS(HeadChannel(head).Control(display::IOCTL_UD_WRITE_REGION, input, 0).status);
    }
    case driver::kDriverModelSharedSurface: {
      std::vector<uint8_t> rows(rowBytes * size_t(rect.bottom - rect.top));
      copyRows(rows.data(), rowBytes);
      const auto header = display::EncodePresentHeader(pixels, 0, uint32_t(rowBytes), display::kPresentFormat32);
      return NT_SUCCESS(HeadChannel(head).Control(display::IOCTL_UD_SURFACE_PRESENT, header, std::move(rows)).status);
    }
    default:
      return display_.Draw(
          uint32_t(head),
          [&](uint8_t* frame, uint32_t pitch, uint32_t, uint32_t) {
            copyRows(frame + size_t(rect.top) * pitch + size_t(rect.left) * 4, pitch);
          },
          {rect.left, rect.top, rect.right, rect.bottom});
  }
}

bool Session::PostWholeFrame(int head) {
  if (head < 0 || head >= options_.outputs) return false;
  return Post(head, {0, 0, int32_t(FrameWidth(head)), int32_t(FrameHeight(head))});
}

bool Session::CursorShape(int head, std::span<const uint8_t> bgra, uint32_t side) {
  if (head < 0 || head >= options_.outputs || bgra.size() < size_t(side) * side * 4) return false;
  switch (options_.driverModel) {
    case driver::kDriverModelRedirect: {
      display::CursorHeader header;
      header.flags = display::cursor_flag::kNewShape;
      header.shapeType = display::cursor_shape::kColorWithAlpha;
      header.width = header.height = side;
      header.colorPitch = int16_t(side * 4);
      const std::vector<uint8_t> input = display::EncodeSetCursor(header, bgra);
      return NT_SUCCESS(HeadChannel(head).Control(display::IOCTL_UD_SET_CURSOR, input, 0).status);
    }
    case driver::kDriverModelSharedSurface:
      return false;
    default: {
      display::CursorRequest request;
      request.flags = display::cursor_flag::kNewShape;
      request.shapeType = display::cursor_shape::kColorWithAlpha;
      request.width = request.height = side;
      request.color = bgra.data();
      request.colorFormat = display::cursor_shape::kColorFormat;
      request.colorPitch = int32_t(side * 4);
      return display_.SetCursor(uint32_t(head), request);
    }
  }
}

bool Session::MoveCursor(int head, int32_t x, int32_t y) {
  if (head < 0 || head >= options_.outputs) return false;
  switch (options_.driverModel) {
    case driver::kDriverModelRedirect: {
      display::CursorHeader header;
      header.flags = display::cursor_flag::kMove;
      header.x = x;
      header.y = y;
      const std::vector<uint8_t> input = display::EncodeSetCursor(header);
      return NT_SUCCESS(HeadChannel(head).Control(display::IOCTL_UD_SET_CURSOR, input, 0).status);
    }
    case driver::kDriverModelSharedSurface:
      return false;
    default: {
      display::CursorRequest request;
      request.flags = display::cursor_flag::kMove;
      request.x = x;
      request.y = y;
      return display_.SetCursor(uint32_t(head), request);
    }
  }
}

bool Session::WaitCursor(int head, bool shown, int32_t x, int32_t y, std::chrono::milliseconds timeout) {
  const HeadMode& mode = Mode(head);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const device::CursorState cursor = device_->Output(head).cursor;
    if (cursor.visible == shown &&
        (!shown || (cursor.x == x + mode.centreX && cursor.y == y + mode.centreY))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Fail("output " + std::to_string(head) + ": the cursor did not " + (shown ? "show" : "hide"));
}

bool Session::WaitShown(uint64_t seen, std::chrono::milliseconds timeout) {
  return watch_.WaitBeyond(seen, timeout).has_value() && Settle(timeout);
}

bool Session::AllSent(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool sent = adapter_->ackedSequence.load() == adapter_->commandSequence.load();
    for (int i = 0; sent && i < options_.outputs; ++i) sent = Head(i).jobDoneEvent.ReadState();
    if (sent) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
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
