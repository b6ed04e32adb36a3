// A running chain on a virtual adapter: the adapter of a chosen profile on a virtual bus, brought
// up by the driver's own start from the settings this run writes under its settings key, and the display side as a system would run it in the adapter's driver model: the
// stand-in display driver with its own frame buffers (model 0), or control requests that write
// into the adapter's shadow buffer (model 2) or present into its shared surfaces (model 3). Each
// running head's mode is the size asked for, or the monitor's preferred mode read as the display
// side reads it. The program draws into a desktop of its own per head and hands each change to the
// display side. The command-line program and the benchmarks run updates through it.
#pragma once
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/adapter.h"
#include "device/edid.h"
#include "display/display_driver.h"
#include "display/user_utility.h"
#include "driver/adapter.h"
#include "driver/client/mode_setting.h"
#include "tools/nivra/modes.h"
#include "usb/virtual/virtual_bus.h"

namespace nivra {

// Tells a waiter when the device has taken a command (decoded or refused), so that it sleeps
// while the pipeline works: on two cores a polling thread takes time from the threads it
// waits for.
class CommandWatch : public device::CommandHandler {
 public:
  // Runs on the bus thread, under the device's lock, after the device has decoded the command.
  void OnCommand(const device::CommandRecord& command, std::span<const uint8_t> payload,
                 device::DeviceMemory& memory) override;

  uint64_t Count();
  // The newest command once more than `count` have come; nullopt after `timeout`.
  std::optional<device::CommandRecord> WaitBeyond(uint64_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards last_ and count_
  std::condition_variable changed_;
  device::CommandRecord last_;
  uint64_t count_ = 0;
};

// The Plug and Play keys the bus registers for the adapter's PDO.
usb::UsbBusOptions AdapterBusOptions();
// Loads the driver through its entry routine under its service key (created when missing), as the
// system loads it. Passive level.
NTSTATUS LoadDriver(kernel::DriverObject** driver);

// The virtual adapters a session runs on, by the name the command line gives them: "info-block"
// (two outputs, information-block firmware), "classic" (two outputs, firmware without a block) and
// "second-kind" (one output, the cursor on an endpoint of its own).
const std::vector<std::string>& ProfileNames();
std::optional<device::AdapterProfile> ProfileNamed(const std::string& name);

// A value for the driver's settings key, written with the width the driver reads it with.
struct Setting {
  std::string name;
  int64_t value = 0;
};
// "Name=value" (decimal or 0x hexadecimal, negative for a signed setting); nullopt with `error`
// set for a name the driver does not read or a value its width cannot hold.
std::optional<Setting> ParseSetting(const std::string& text, std::string* error);

struct SessionOptions {
  std::string profile = "info-block";
  // The frame's size, asked for at 60 Hz on every running output; 0 x 0 lets each output take its
  // monitor's preferred mode (or the largest usable one).
  uint32_t width = 1920;
  uint32_t height = 1080;
  int outputs = 1;           // heads 0 .. outputs - 1 run (in model 2: the shadow buffer's head)
  // Written before START as the settings "ZynQuality", "ZynSample" and "YV12".
  uint8_t quality = 80;
  uint8_t sampling = 3;      // 4:2:0
  int8_t transferMode = 0;   // 0: JPEG; 1: raw 4:2:0; 2: raw 24-bit; -1: green plane, blue and red averaged
  // Further settings, written after the ones above (so a name given here wins).
  std::vector<Setting> settings;
  // 255: no throughput limit and no idle refresh, so that what an output shows after an update is
  // that update's picture.
  uint8_t throughputLimit = 255;
  // The adapter's memory in MiB (20 to 255; it answers in one byte): two outputs of 4096 x 2160
  // in raw 24-bit need about 160.
  uint32_t memoryMiB = 128;
  // A pcap file for every USB transfer, from before the device is plugged in until it is pulled;
  // empty: no capture.
  std::string capture;
  // Monitors attached in place of the adapter profile's own, by output.
  std::array<std::optional<device::MonitorProfile>, 2> monitors;
  // The adapter's driver model: 0 (a display driver registers its own frame buffers), 2 (the
  // driver keeps one shadow buffer, for one output, written by control requests) or 3 (the driver
  // shares a surface per output, presented by control requests).
  uint32_t driverModel = 0;
};

// How a head's mode was chosen and what mode setting made of it.
struct HeadMode {
  std::optional<PreferredTiming> preferred;  // read from the monitor when the size was left to it
  bool preferredTaken = false;               // the preferred mode was usable and mode setting took it
  driver::ModeRequest requested;             // what mode setting was asked for last
  uint32_t frameWidth = 0;                   // what the display side draws
  uint32_t frameHeight = 0;
  uint32_t modeWidth = 0;                    // what the device shows
  uint32_t modeHeight = 0;
  uint32_t modeRefresh = 0;
  int32_t centreX = 0;                       // the frame's place in a larger mode
  int32_t centreY = 0;
  bool clipped = false;                      // the mode shows only part of the frame
  bool uncompressedFallback = false;         // the mode is too wide to encode in time: 4:2:0 goes instead
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Needs a booted kernel machine. False with `error` set when a step fails; Stop undoes what ran
  // and deletes the settings it wrote.
  bool Start(const SessionOptions& options);
  void Stop();
  const std::string& Error() const { return error_; }
  bool Fail(const std::string& what);

  // The heads this session drives, in order: 0 .. outputs - 1, or in driver model 2 the one head
  // the start gave the shadow buffer.
  const std::vector<int>& Heads() const { return heads_; }

  // The steps of Start and Stop apart, for a caller that takes the adapter through Plug and Play
  // and power transitions in between. The display side first lets go of the adapter (its
  // channels closed, its objects withdrawn); attached again, it finds the heads, sets each mode
  // again and takes a frame buffer of the same size, keeping the desktop drawn so far.
  void DetachDisplaySide();
  bool AttachDisplaySide();
  // Sends a Plug and Play request to the adapter's stack; after REMOVE there is no adapter.
  NTSTATUS Pnp(uint8_t minorFunction);
  // A new adapter of the same profile on the bus (the removed one's bus stopped first), added
  // and started as the Plug and Play manager does for a device it finds.
  bool Replug();
  // The display side sets each head's mode again (after a start or a return to full power).
  bool SetModes();
  bool AdapterPresent() const { return adapter_ != nullptr; }
  driver::AdapterContext& Adapter() { return *adapter_; }
  kernel::DeviceObject* Fdo() const { return fdo_; }
  usb::VirtualBus& Bus() { return bus_; }
  display::DisplayDriver* Display() { return display_.get(); }
  // The head's display channel (opened with the display side), for the requests of the user
  // utility; an unopened channel when the head has none.
  const display::Channel& HeadChannel(int head);

  // Head `head`'s desktop as this program draws it: B, G, R, X pixels, FrameWidth(head) x
  // FrameHeight(head), rows of FrameWidth(head) * 4 bytes. Post hands changes to the display side.
  uint8_t* Frame(int head) { return frames_.at(size_t(head)).data(); }
  uint32_t FrameWidth(int head) const { return modes_.at(size_t(head)).frameWidth; }
  uint32_t FrameHeight(int head) const { return modes_.at(size_t(head)).frameHeight; }
  const HeadMode& Mode(int head) const { return modes_.at(size_t(head)); }
  const SessionOptions& Options() const { return options_; }

  // The head's mode list as the driver holds it, copied out under the head's EDID mutex (the
  // list requests answer only in driver model 2).
  std::vector<ListedMode> ModeList(int head);
  // A display channel on the head, opened through its interface as the display side opens it.
  NTSTATUS OpenHeadChannel(int head, display::Channel* channel) const;

  // Hands a changed rectangle (or the whole frame) of a head's desktop to the display side, which
  // puts it where the adapter reads it and reports it.
  bool Post(int head, const driver::DirtyRect& rect);
  bool PostWholeFrame(int head);
  // Waits until the device has taken a command since `seen` (a CommandWatch count taken before the
  // post) and the chain is at rest again; false after `timeout`.
  bool WaitShown(uint64_t seen, std::chrono::milliseconds timeout);
  // Back to rest: every running update thread waits with nothing queued, the send thread has
  // handled every job and the device has acknowledged every command.
  bool Settle(std::chrono::milliseconds timeout);

  // The mouse cursor through the display side: a new shape (B, G, R, alpha, `side` pixels square)
  // and, or alone, a move of the image's top-left corner to (x, y) of the head's frame; a move off
  // the frame hides it. Driver models 0 and 2 (model 3 has no device cursor: false).
  bool CursorShape(int head, std::span<const uint8_t> bgra, uint32_t side);
  bool MoveCursor(int head, int32_t x, int32_t y);
  // Waits until the head's monitor shows the cursor at (x, y) of the frame, or shows none.
  bool WaitCursor(int head, bool shown, int32_t x, int32_t y, std::chrono::milliseconds timeout);

  CommandWatch& Watch() { return watch_; }
  device::VirtualAdapter& Device() { return *device_; }
  driver::HeadContext& Head(int head) { return adapter_->heads[size_t(head)]; }

 private:
  bool WriteSettings();
  void DeleteSettings();
  bool PlugDevice();
  bool BringUpAdapter();
  bool OpenChannels();
  // The request for the head: the size asked for, else the monitor's preferred mode when it is
  // usable, else the largest usable mode.
  bool ChooseMode(int head, driver::ModeRequest* request);
  std::optional<driver::ModeRequest> LargestUsable(int head);
  bool SetMode(int head);
  // The mode request through the display side of the driver model; false when refused.
  bool RequestMode(int head, const driver::ModeRequest& request);
  bool Drives(int head) const { return std::find(heads_.begin(), heads_.end(), head) != heads_.end(); }
  bool HeadAtRest(driver::HeadContext& head);

  SessionOptions options_;
  device::AdapterProfile profile_;
  std::string error_;
  CommandWatch watch_;  // outlives the device, which calls it
  std::unique_ptr<device::VirtualAdapter> device_;
  usb::VirtualBus bus_;
  kernel::DriverObject* driver_ = nullptr;
  kernel::DeviceObject* fdo_ = nullptr;
  driver::AdapterContext* adapter_ = nullptr;
  std::vector<std::string> written_;  // the settings this session put under the settings key
  std::vector<int> heads_;
  std::array<std::vector<uint8_t>, 2> frames_;  // by head index
  std::array<HeadMode, 2> modes_;
  // The display side's view, started after START, and in model 0 the display driver of every
  // head. Made anew for each attach, as a display side that starts again.
  std::unique_ptr<display::UserUtility> utility_;
  std::unique_ptr<display::DisplayDriver> display_;
  std::array<display::Channel, 2> channels_;  // the user utility's channel on each head
};

}  // namespace nivra
