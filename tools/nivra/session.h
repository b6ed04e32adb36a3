// A running chain on a virtual adapter: the adapter on a virtual bus brought up by the driver's
// own start, and the display side as a system would run it in the adapter's driver model: the
// stand-in display driver with its own frame buffers (model 0), or control requests that write
// into the adapter's shadow buffer (model 2) or present into its shared surfaces (model 3). Each
// running head's mode is the size asked for, or the monitor's preferred mode read as the display
// side reads it. The program draws into a desktop of its own per head and hands each change to the
// display side. The command-line program and the benchmarks run updates through it.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

struct SessionOptions {
  // The frame's size, asked for at 60 Hz on every running output; 0 x 0 lets each output take its
  // monitor's preferred mode (or the largest usable one).
  uint32_t width = 1920;
  uint32_t height = 1080;
  int outputs = 1;           // heads 0 .. outputs - 1 run
  uint8_t quality = 80;
  uint8_t sampling = 3;      // 4:2:0
  int8_t transferMode = 0;   // 0: JPEG; 1: raw 4:2:0; 2: raw 24-bit; -1: green plane, blue and red averaged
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

  // Needs a booted kernel machine. False with `error` set when a step fails; Stop undoes what ran.
  bool Start(const SessionOptions& options);
  void Stop();
  const std::string& Error() const { return error_; }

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
  bool Fail(const std::string& what);
  bool BringUpAdapter();
  // The request for the head: the size asked for, else the monitor's preferred mode when it is
  // usable, else the largest usable mode.
  bool ChooseMode(int head, driver::ModeRequest* request);
  std::optional<driver::ModeRequest> LargestUsable(int head);
  bool SetMode(int head);
  // The mode request through the display side of the driver model; false when refused.
  bool RequestMode(int head, const driver::ModeRequest& request);
  // The head's channel for the model 2 and 3 requests, opened once.
  const display::Channel& HeadChannel(int head);
  bool HeadAtRest(driver::HeadContext& head);
  // Every job handed to the send thread sent and every command acknowledged.
  bool AllSent(std::chrono::milliseconds timeout);

  SessionOptions options_;
  std::string error_;
  CommandWatch watch_;  // outlives the device, which calls it
  std::unique_ptr<device::VirtualAdapter> device_;
  usb::VirtualBus bus_;
  kernel::DriverObject* driver_ = nullptr;
  kernel::DeviceObject* fdo_ = nullptr;
  driver::AdapterContext* adapter_ = nullptr;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<HeadMode> modes_;
  display::UserUtility utility_;  // the display side's view, started after START
  display::DisplayDriver display_;  // model 0: the display driver of every head
  std::array<display::Channel, 2> channels_;  // models 2 and 3
};

}  // namespace nivra
