// The chain on a virtual adapter, brought up and torn down step by step.
#include "tools/nivra/session.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "device/profile.h"
#include "driver/client/mode_list.h"
#include "driver/client/mode_setting.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "driver/core/registry_access.h"
#include "driver/core/settings.h"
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
constexpr char kSettingsKeyPath[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB\\Parameters";
// The refresh asked for with a size of the user's choosing, and the one depth the session draws.
constexpr uint32_t kSizeRefresh = 60;
// Only 32-bit modes are chosen. SetMode fails when the head ends up with anything but 4 bytes per
// pixel.
constexpr uint32_t kDepth = 32;

// Creates the Parameters key tree if it is missing, then writes the `width` bytes as REG_BINARY.
// The key is closed whether or not the write worked, and the first failing status is returned.
NTSTATUS WriteSettingValue(const std::string& name, const uint8_t* bytes, uint32_t width) {
  NTSTATUS status = kernel::CreateKeyTree(kSettingsKeyPath);
  kernel::RegistryHandle key{};
  if (NT_SUCCESS(status)) status = kernel::OpenKey(kSettingsKeyPath, &key);
  if (!NT_SUCCESS(status)) return status;
  status = kernel::SetValueKey(key, name, kernel::REG_BINARY, bytes, width);
  (void)kernel::CloseKey(key);
  return status;
}

// Unlike the write, this does not create the key, so it fails when the key is absent.
// DeleteSettings ignores that.
NTSTATUS DeleteSettingValue(const std::string& name) {
  kernel::RegistryHandle key{};
  NTSTATUS status = kernel::OpenKey(kSettingsKeyPath, &key);
  if (!NT_SUCCESS(status)) return status;
  status = kernel::DeleteValueKey(key, name);
  (void)kernel::CloseKey(key);
  return status;
}

// Maps a command-line profile name to the function that builds it. ProfileNames and ProfileNamed
// both walk kProfiles in order.
struct NamedProfile {
  const char* name;
  device::AdapterProfile (*make)();
};
const NamedProfile kProfiles[] = {
    {"info-block", &device::profiles::DualOutputUsb3},
    {"classic", &device::profiles::ClassicUsb2},
    {"second-kind", &device::profiles::SecondKind},
};

}  // namespace

const std::vector<std::string>& ProfileNames() {
  // Built once, on the first call, from the same table ProfileNamed searches.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const NamedProfile& p : kProfiles) list.emplace_back(p.name);
    return list;
  }();
  return names;
}

std::optional<device::AdapterProfile> ProfileNamed(const std::string& name) {
  for (const NamedProfile& p : kProfiles) {
    // Each lookup calls the factory again, so every match yields a freshly built profile.
    if (name == p.name) return p.make();
  }
  return std::nullopt;
}

// Checks, in order, the Name=value shape, that the driver knows the name, and that the value
// parses completely and fits the name's byte width. `error` is written on every refusal and must
// not be null.
std::optional<Setting> ParseSetting(const std::string& text, std::string* error) {
  const size_t equals = text.find('=');
  // The first '=' splits name from value, so "=5" is refused for its empty name.
  if (equals == std::string::npos || equals == 0) {
    *error = "a setting is Name=value: \"" + text + "\"";
    return std::nullopt;
  }
  Setting setting{text.substr(0, equals), 0};
  const std::optional<uint8_t> width = driver::SettingWidth(setting.name);
  if (!width) {
    *error = "the driver reads no setting \"" + setting.name + "\"";
    return std::nullopt;
  }
  const std::string number = text.substr(equals + 1);
  size_t used = 0;
  try {
    // Base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal: "0x10" is 16 and "010" is 8.
    setting.value = std::stoll(number, &used, 0);
  } catch (const std::exception&) {
    // Text with no number, or a number out of long long's range, lands here. used = 0 then forces
    // the refusal below.
    used = 0;
  }
  // A signed value down to the width's lowest, an unsigned one up to its highest.
  const int64_t high = (int64_t(1) << (8 * *width)) - 1;
  const int64_t low = -(int64_t(1) << (8 * *width - 1));
  // A `used` short of the whole text refuses trailing characters, as in "12abc".
  if (number.empty() || used != number.size() || setting.value < low || setting.value > high) {
    *error = setting.name + " is read as " + std::to_string(*width) + " byte(s): \"" + number + "\" does not fit";
    return std::nullopt;
  }
  return setting;
}

usb::UsbBusOptions AdapterBusOptions() {
  usb::UsbBusOptions options;
  // The hardware key is the Device Parameters subkey of the device key.
  options.hardwareKeyPath = std::string(kDeviceKeyPath) + "\\Device Parameters";
  options.deviceKeyPath = kDeviceKeyPath;
  return options;
}

NTSTATUS LoadDriver(kernel::DriverObject** driver) {
  // The Parameters subkey exists before the entry routine runs.
  const NTSTATUS status = kernel::CreateKeyTree(std::string(kServicePath) + "\\Parameters");
  if (!NT_SUCCESS(status)) return status;
  return kernel::pnp::LoadDriver(&driver::DriverEntry, kServicePath, driver);
}

// Runs for each command the device receives. It records the command and bumps the count under the
// mutex, then wakes every WaitBeyond caller.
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

// Returns the latest command once more than `count` have arrived. If several arrived together,
// earlier ones are not returned. Callers read Count() before acting and pass that value. Nullopt
// on timeout.
std::optional<device::CommandRecord> CommandWatch::WaitBeyond(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return count_ > count; })) return std::nullopt;
  return last_;
}

Session::Session() = default;

// Stop runs even after a Start that failed part-way.
Session::~Session() { Stop(); }

// Returns false so that callers can write `return Fail(...)`. Only the latest message is kept.
bool Session::Fail(const std::string& what) {
  error_ = what;
  return false;
}

// Options are checked first. The steps then run in an order each one depends on: settings before
// the device is plugged (START reads them), the device before the adapter, and the adapter before
// the display side.
bool Session::Start(const SessionOptions& options) {
  options_ = options;
  if (options.outputs < 1 || options.outputs > 2) return Fail("outputs must be 1 or 2");
  const std::optional<device::AdapterProfile> profile = ProfileNamed(options.profile);
  if (!profile) return Fail("no adapter profile \"" + options.profile + "\"");
  profile_ = *profile;
  const uint32_t model = options.driverModel;
  // Zero is the model served through the display driver, and the other two models are served
  // through head channels.
  if (model != 0 && model != driver::kDriverModelRedirect && model != driver::kDriverModelSharedSurface) {
    return Fail("driver model must be 0, 2 or 3");
  }
  if (model == driver::kDriverModelRedirect && options.outputs != 1) {
    return Fail("driver model 2 keeps one shadow buffer, shown on one output: use --outputs 1");
  }
  if (model == driver::kDriverModelRedirect && options.transferMode != 0) {
    return Fail("driver model 2 sends JPEG only: use --format jpeg");
  }
  const bool secondKind = profile_.kind == device::DeviceKind::SecondKind;
  // This kind of device reads no settings: it runs in model 0 with what its start fixes.
  if (secondKind && (model != 0 || options.transferMode != 0 || !options.settings.empty())) {
    return Fail("a second-kind adapter reads no settings: it runs in driver model 0, JPEG, without --set");
  }
  if (secondKind && options.outputs != 1) return Fail("a second-kind adapter has one output: use --outputs 1");
  // A size counts as given when either side is nonzero. The range check then refuses a zero on the
  // other side, since 0 is below 640 and 480.
  const bool sizeGiven = options.width != 0 || options.height != 0;
  // The smallest and largest modes a monitor of this adapter offers.
  if (sizeGiven &&
      (options.width < 640 || options.height < 480 || options.width > 4096 || options.height > 2160)) {
    return Fail("frame size must be between 640 x 480 and 4096 x 2160");
  }
  // The memory size from the options replaces the profile's own.
  profile_.memoryMiB = options.memoryMiB;
  for (size_t i = 0; i < profile_.outputs.size(); ++i) {
    // Outputs whose typeNibble is 0 get neither a monitor nor an offered mode.
    if (profile_.outputs[i].typeNibble == 0) continue;
    // A null monitor in the options keeps the profile's own.
    if (options.monitors[i]) profile_.outputs[i].monitor = options.monitors[i];
    // Each output offers the frame's size as a mode of its own, as it offers its common ones.
    if (sizeGiven) device::OfferMode(profile_.outputs[i], options.width, options.height);
  }
  if (!WriteSettings()) return false;
  if (!PlugDevice()) return false;
  if (!BringUpAdapter()) return false;
  return AttachDisplaySide();
}

// The settings START reads: the format and quality asked for, the driver model, and whatever the
// caller added. An update policy of 0 sends each change as it comes, so that what an output
// shows after an update is that update's picture.
bool Session::WriteSettings() {
  // Nothing is written for this kind, matching the refusal of settings in Start.
  if (profile_.kind == device::DeviceKind::SecondKind) return true;
  // The fixed settings are written first and the caller's after them. A caller's setting of the
  // same name, such as DriverModel, is therefore the value START reads; BringUpAdapter catches a
  // changed model.
  std::vector<Setting> settings = {{"DriverModel", options_.driverModel},
                                   {"YV12", options_.transferMode},
                                   {"ZynSample", options_.sampling},
                                   {"ZynQuality", options_.quality},
                                   {"FlipMode", 0}};
  settings.insert(settings.end(), options_.settings.begin(), options_.settings.end());
  for (const Setting& setting : settings) {
    const std::optional<uint8_t> width = driver::SettingWidth(setting.name);
    if (!width) return Fail("the driver reads no setting \"" + setting.name + "\"");
    uint8_t bytes[4];
    // Writes the low `width` bytes little-endian, in two's complement: -1 at width 2 is FF FF.
    for (uint8_t i = 0; i < *width; ++i) bytes[i] = uint8_t(uint64_t(setting.value) >> (8 * i));
    if (!NT_SUCCESS(WriteSettingValue(setting.name, bytes, *width))) return Fail("setting " + setting.name);
    // Each name is recorded once, so DeleteSettings removes it once however often it was written.
    if (std::find(written_.begin(), written_.end(), setting.name) == written_.end()) written_.push_back(setting.name);
  }
  return true;
}

// The registry lives as long as the process: what this session wrote goes with it.
void Session::DeleteSettings() {
  // Failures are ignored, and the list is emptied either way.
  for (const std::string& name : written_) (void)DeleteSettingValue(name);
  written_.clear();
}

bool Session::PlugDevice() {
  // Create fills error_ itself on failure.
  device_ = device::VirtualAdapter::Create(profile_, &error_);
  if (!device_) return false;
  // Every command the device receives reaches watch_. Replug and Stop detach it before the device
  // is freed.
  device_->SetCommandHandler(&watch_);
  // Before the device is plugged in, so that the capture holds start-up from its first request.
  if (std::string error; !options_.capture.empty() && !device_->StartCapture(options_.capture, &error)) {
    return Fail("capture: " + error);
  }
  // Starting the bus presents the device to the system, and BringUpAdapter then finds its PDO.
  if (!NT_SUCCESS(bus_.Start(device_.get(), AdapterBusOptions()))) return Fail("virtual bus");
  return true;
}

bool Session::Replug() {
  // The bus stops before the device it refers to is freed. Neither the driver nor the display side
  // is touched here.
  bus_.Stop();
  if (device_) {
    device_->SetCommandHandler(nullptr);
    device_->StopCapture();
  }
  device_.reset();
  return PlugDevice() && BringUpAdapter();
}

bool Session::OpenChannels() {
  // Only the heads this session drives are opened, and a channel already open is kept.
  for (int head : heads_) {
    display::Channel& channel = channels_[size_t(head)];
    if (!channel.IsOpen() && !NT_SUCCESS(OpenHeadChannel(head, &channel))) {
      return Fail("no display channel on head " + std::to_string(head));
    }
  }
  return true;
}

void Session::DetachDisplaySide() {
  // Teardown runs in the reverse of AttachDisplaySide's order: display driver, then channels, then
  // the user utility.
  if (display_) display_->Stop();
  display_.reset();
  for (display::Channel& channel : channels_) (void)channel.Close();
  if (utility_) utility_->Stop();
  utility_.reset();
}

bool Session::AttachDisplaySide() {
  if (adapter_ == nullptr) return Fail("no adapter");
  utility_ = std::make_unique<display::UserUtility>();
  if (!NT_SUCCESS(utility_->Start())) return Fail("user utility");
  // Pending arrival notifications are delivered before waiting for the head interfaces.
  kernel::FlushPlugPlayNotifications();
  // The count of head interfaces to wait for depends on the device kind, not on options.outputs.
  const size_t announced = profile_.kind == device::DeviceKind::SecondKind ? 1 : 2;
  if (!NT_SUCCESS(utility_->WaitForHeadCount(announced, kernel::Duration::Seconds(20)))) {
    return Fail("head interfaces");
  }
  heads_.clear();
  if (options_.driverModel == driver::kDriverModelRedirect) {
    // The start gives the shadow buffer to one head and shows it there.
    heads_.push_back(adapter_->heads[0].present != 0 ? 0 : 1);
  } else {
    // Heads 0 to outputs - 1.
    for (int i = 0; i < options_.outputs; ++i) heads_.push_back(i);
  }
  // Not a setting: with 255 the device's throughput limit and the idle refresh are off, so that
  // what an output shows after an update is that update's picture (a control of tests and
  // benchmarks that the information block would otherwise set). Read only by the head threads,
  // which start with the mode setting below.
  adapter_->throughputLimit = options_.throughputLimit;
  if (!OpenChannels()) return false;
  // Only model 0 draws through the display driver. The other models go through the head channels
  // opened above.
  if (options_.driverModel == 0) {
    display_ = std::make_unique<display::DisplayDriver>();
    if (!NT_SUCCESS(display_->Start()) ||
        !NT_SUCCESS(display_->WaitForHeads(announced, kernel::Duration::Seconds(20)))) {
      return Fail("display driver");
    }
    for (int i : heads_) {
      if (NTSTATUS s = display_->Connect(uint32_t(i)); !NT_SUCCESS(s)) {
        return Fail("display driver on output " + std::to_string(i) + ": " + StatusName(s));
      }
    }
  }
  return SetModes();
}

bool Session::SetModes() {
  // Stops at the first head refused. The chain must settle only after every head has its mode.
  for (int i : heads_) {
    if (!SetMode(i)) return false;
  }
  return Settle(std::chrono::seconds(20));
}

const display::Channel& Session::HeadChannel(int index) { return channels_.at(size_t(index)); }

// The table is copied under edidMutex. A null table yields an empty list.
std::vector<ListedMode> Session::ModeList(int index) {
  driver::HeadContext& head = Head(index);
  std::vector<ListedMode> modes;
  kernel::MutexGuard guard(head.edidMutex);
  const uint32_t count = head.modeTable != nullptr ? head.modeCount : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const driver::ModeRecord& m = head.modeTable[i];
    // An entry counts as added by the EDID when its timing index is the driver's kAddedFromEdid
    // marker.
    modes.push_back({m.timingIndex, m.width, m.height, m.bitsPerPixel, m.refresh, m.supported != 0, m.enabled != 0,
                     driver::IsUsable(head, m), m.timingIndex == driver::kAddedFromEdid});
  }
  return modes;
}

NTSTATUS Session::OpenHeadChannel(int index, display::Channel* channel) const {
  // Before AttachDisplaySide or after DetachDisplaySide there is no utility, so no channel can
  // open.
  if (!utility_) return STATUS_OBJECT_NAME_NOT_FOUND;
  for (const std::string& link : utility_->Heads()) {
    // The first link whose head number equals `index` is opened, in user mode.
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

// A given size is requested at 60 Hz without consulting the list. Otherwise the EDID's preferred
// timing is used if a usable 32-bit entry matches it exactly, else the largest usable one. A
// preferred 1920x1080@60 with only 1920x1080@59 listed falls to the largest.
bool Session::ChooseMode(int index, driver::ModeRequest* request) {
  if (options_.width != 0 || options_.height != 0) {
    *request = {options_.width, options_.height, kDepth, kSizeRefresh};
    return true;
  }
  HeadMode& chosen = modes_[size_t(index)];
  display::Channel channel;
  if (NT_SUCCESS(OpenHeadChannel(index, &channel))) {
    const display::Answer<display::EdidBlock> edid = channel.QueryEdid();
    // `preferred` is assigned only when the query returns an EDID block.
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
      // Records that the preferred timing was asked for, so that SetMode may fall back when it is
      // refused.
      chosen.preferredTaken = true;
      return true;
    }
  }
  const std::optional<driver::ModeRequest> largest = LargestUsable(index);
  if (!largest) return Fail("output " + std::to_string(index) + " has no usable mode");
  *request = *largest;
  return true;
}

// Each driver model has its own path: a redirect-mode control, a shared-surface control, or the
// display driver in model 0.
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
      return display_ != nullptr && display_->SetMode(head, {request.width, request.height, request.bitsPerPixel, request.refresh, 0});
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
  // The fallback happens once, and only after the preferred timing was refused. A given size or
  // the largest mode is not retried.
  if (!set && chosen.preferredTaken) {
    // Refused after all: the largest usable mode, as when the preferred one is not usable.
    chosen.preferredTaken = false;
    if (const std::optional<driver::ModeRequest> largest = LargestUsable(index)) {
      request = *largest;
      set = RequestMode(index, request);
    }
  }
  // Recorded even when refused, so the caller can report what was tried.
  chosen.requested = request;
  if (!set) {
    return Fail("mode setting refused " + ModeName(request.width, request.height, request.refresh) + " on " + output);
  }
  // The frame can differ from the mode: centred in a larger mode or clipped to a smaller one. Psnr
  // and WaitCursor use the centre offsets to map frame coordinates onto the output.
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
  // Set again at the same size, the desktop drawn so far stays.
  const size_t frameBytes = size_t(head.frameWidth) * 4 * head.frameHeight;
  // Only the byte count is compared, and the buffer is reset to zeros only when it changes.
  if (frames_[size_t(index)].size() != frameBytes) frames_[size_t(index)].assign(frameBytes, 0);
  return true;
}

// Loads the driver through its entry routine (once: it stays loaded while adapters come and go),
// lets add-device create the adapter over the bus's device and starts it with START, as the Plug
// and Play manager does for a device it finds.
bool Session::BringUpAdapter() {
  // Loaded once and kept across Replug. Stop unloads it.
  if (driver_ == nullptr) {
    if (NTSTATUS s = LoadDriver(&driver_); !NT_SUCCESS(s)) {
      return Fail(std::string("driver entry: ") + StatusName(s));
    }
  }
  if (NTSTATUS s = kernel::pnp::AddDevice(driver_, bus_.Pdo()); !NT_SUCCESS(s)) {
    return Fail(std::string("add-device: ") + StatusName(s));
  }
  // The adapter's device object is taken from the device attached over the bus's PDO once
  // add-device has run.
  fdo_ = kernel::GetAttachedDevice(bus_.Pdo());
  adapter_ = &driver::AdapterOf(fdo_);
  if (NTSTATUS s = kernel::pnp::SendPnp(bus_.Pdo(), kernel::IRP_MN_START_DEVICE); !NT_SUCCESS(s)) {
    return Fail(std::string("START: ") + StatusName(s));
  }
  // A DriverModel passed with --set overrides the one from the options, since it is written later.
  // This catches the adapter starting in that other model.
  if (adapter_->driverModel != options_.driverModel) return Fail("the adapter started in another driver model");
  return true;
}

// After a removal, adapter_ and fdo_ are cleared whatever the status, so later calls do not reach
// the removed adapter.
NTSTATUS Session::Pnp(uint8_t minorFunction) {
  const NTSTATUS status = kernel::pnp::SendPnp(bus_.Pdo(), minorFunction);
  if (minorFunction == kernel::IRP_MN_REMOVE_DEVICE) {
    adapter_ = nullptr;
    fdo_ = nullptr;
  }
  return status;
}

void Session::Stop() {
  // The display side detaches before the adapter is removed, and the settings go last, after the
  // device.
  DetachDisplaySide();
  // The system's way out: a query, then the removal, which stops every thread and frees what the
  // adapter holds.
  if (fdo_ != nullptr) {
    (void)Pnp(kernel::IRP_MN_QUERY_REMOVE_DEVICE);
    (void)Pnp(kernel::IRP_MN_REMOVE_DEVICE);
  }
  if (driver_ != nullptr) (void)kernel::pnp::UnloadDriver(driver_);
  driver_ = nullptr;
  bus_.Stop();
  if (device_) {
    device_->SetCommandHandler(nullptr);
    device_->StopCapture();
  }
  device_.reset();
  DeleteSettings();
}

bool Session::Post(int head, const driver::DirtyRect& wanted) {
  if (!Drives(head)) return false;
  const uint32_t width = FrameWidth(head), height = FrameHeight(head);
  // Within the frame: the display side reports only what it has.
  const driver::DirtyRect rect{std::clamp<int32_t>(wanted.left, 0, int32_t(width)),
                               std::clamp<int32_t>(wanted.top, 0, int32_t(height)),
                               std::clamp<int32_t>(wanted.right, 0, int32_t(width)),
                               std::clamp<int32_t>(wanted.bottom, 0, int32_t(height))};
  // Empty after clamping, for example when the wanted rectangle lies wholly right of the frame.
  if (rect.IsEmpty()) return false;
  const uint8_t* desktop = Frame(head);
  const size_t desktopPitch = size_t(width) * 4;
  const size_t rowBytes = size_t(rect.right - rect.left) * 4;
  // Reads the session's frame at frame coordinates and writes into a destination whose first row
  // is rect.top, advancing by `toPitch` per row.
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
      // The redirect and shared-surface models send a packed copy whose pitch is one row's bytes.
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
      // Model 0 copies straight into the display driver's frame, offset to the rectangle's corner
      // at that frame's pitch.
      return display_ != nullptr && display_->Draw(
          uint32_t(head),
          [&](uint8_t* frame, uint32_t pitch, uint32_t, uint32_t) {
            copyRows(frame + size_t(rect.top) * pitch + size_t(rect.left) * 4, pitch);
          },
          {rect.left, rect.top, rect.right, rect.bottom});
  }
}

bool Session::PostWholeFrame(int head) {
  if (!Drives(head)) return false;
  return Post(head, {0, 0, int32_t(FrameWidth(head)), int32_t(FrameHeight(head))});
}

bool Session::CursorShape(int head, std::span<const uint8_t> bgra, uint32_t side) {
  // `bgra` must hold side x side x 4 bytes. The shared-surface model has no cursor path here and
  // returns false.
  if (!Drives(head) || bgra.size() < size_t(side) * side * 4) return false;
  switch (options_.driverModel) {
    case driver::kDriverModelRedirect: {
      display::CursorHeader header;
      header.flags = display::cursor_flag::kNewShape;
      header.shapeType = display::cursor_shape::kColorWithAlpha;
      header.width = header.height = side;
      // Four bytes per pixel: 128 for a 32-pixel arrow.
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
      return display_ != nullptr && display_->SetCursor(uint32_t(head), request);
    }
  }
}

bool Session::MoveCursor(int head, int32_t x, int32_t y) {
  if (!Drives(head)) return false;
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
      return display_ != nullptr && display_->SetCursor(uint32_t(head), request);
    }
  }
}

// Polls the device's output every 2 ms. The position is expected in output coordinates: with a
// 1920 x 1080 frame centred in 2560 x 1440, the offset is (320, 180), so (100, 50) shows at (420,
// 230). For a hidden cursor only visibility is checked.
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

// Needs at least one command beyond `seen`, then the whole chain at rest. Each wait gets the full
// timeout.
bool Session::WaitShown(uint64_t seen, std::chrono::milliseconds timeout) {
  return watch_.WaitBeyond(seen, timeout).has_value() && Settle(timeout);
}

bool Session::HeadAtRest(driver::HeadContext& head) {
  // Idle means a thread waits on the unsignalled region event, no job is ready, and the last job
  // is done. The queue check follows under the region lock.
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
    // Every command the adapter sent has been acknowledged.
    bool idle = adapter_->ackedSequence.load() == adapter_->commandSequence.load();
    for (int i : heads_) idle = idle && HeadAtRest(Head(i));
    quiet = idle ? quiet + 1 : 0;
    // Two idle polls in a row are needed, and one busy poll resets the count.
    if (quiet >= 2) return true;
    // A short sleep, not a yield: on two cores a spinning poll takes time from the threads it
    // waits for.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return Fail("the chain did not come to rest");
}

}  // namespace nivra
