// The display side's user utility: finds the adapter's heads through their interface arrival
// notices, opens channels on them, sends control requests with buffers of the caller's choosing,
// reads the answers, and listens for the adapter's device event records.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "display/records.h"
#include "kernel/annotations.h"
#include "kernel/clock.h"
#include "kernel/device.h"
#include "kernel/interface.h"
#include "kernel/irp.h"
#include "kernel/status.h"
#include "kernel/sync.h"

namespace display {

// What came back from one control request.
struct ControlReply {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  uint32_t bytesReturned = 0;
  std::vector<uint8_t> output;  // the whole output buffer as the request left it, as long as chosen

  // The bytes the adapter said it returned (never more than the buffer); none after an error.
  std::span<const uint8_t> Returned() const;
};

// A typed answer: the value is there only when the request succeeded and returned the whole record.
template <typename T>
struct Answer {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  uint32_t bytesReturned = 0;
  std::optional<T> value;
};

// An open file on the adapter. Closes itself when it goes; Close reports the close's status.
// Requests may be sent from several threads at once.
class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  kernel::FileObject* File() const { return file_; }
  // Closes the file; STATUS_INVALID_HANDLE when none is open.
  NTSTATUS Close();

  // Sends `code` with `input` and an output buffer of `outputLength` zero bytes. Passive level.
  ControlReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength) const;
  // The same with an output buffer of the caller's contents: with a direct-I/O code the adapter
  // reads it (pixels, an encoded frame).
  ControlReply Control(uint32_t code, std::span<const uint8_t> input, std::vector<uint8_t> output) const;

  // What a user utility shows, each request with its record's size as the output.
  Answer<uint32_t> QueryInstanceNumber() const;
  Answer<uint16_t> QueryInterfaceVersion() const;
  Answer<SurfaceVersion> QuerySurfaceVersion() const;
  Answer<AssociationState> QueryAssociation() const;
  Answer<uint32_t> QueryLastError() const;
  Answer<bool> QueryPresent() const;
  Answer<std::string> QueryMonitorName() const;
  Answer<EdidBlock> QueryEdid() const;
  Answer<uint64_t> QueryFrameCount() const;
  Answer<SizeLimits> QuerySizeLimits() const;
  Answer<uint32_t> QueryMirrorMode() const;
  Answer<uint32_t> QueryRotation() const;
  Answer<uint32_t> QueryObjectKind() const;
  // The head's mode list (driver model 2 only). The count comes first and the list is asked for
  // with room for that many; when the list grew in between (an EDID parse may add entries) the
  // adapter answers with its new count instead, and the list is asked for again, a few times.
  Answer<uint32_t> QueryModeCount() const;
  Answer<std::vector<ModeRecord>> QueryModeList() const;

  // Switches frame counting on or off (and restarts the count).
  NTSTATUS SetFrameCounting(bool on) const;
  // Associates a display ID with the head (-1 withdraws); the value is the association result.
  Answer<uint32_t> Associate(int32_t displayId, bool wait) const;

 private:
  friend class UserUtility;
  explicit Channel(kernel::FileObject* file) : file_(file) {}
  kernel::FileObject* file_ = nullptr;
};

// Everything a user utility shows about one head, read through its display channel.
struct HeadSummary {
  Answer<uint32_t> instanceNumber;
  Answer<uint16_t> interfaceVersion;
  Answer<SurfaceVersion> surfaceVersion;
  Answer<AssociationState> association;
  Answer<uint32_t> lastError;
  Answer<bool> present;
  Answer<std::string> monitorName;
  Answer<EdidBlock> edid;
  Answer<uint64_t> frameCount;
  Answer<SizeLimits> sizeLimits;
  Answer<uint32_t> mirrorMode;
  Answer<uint32_t> rotation;
  Answer<uint32_t> objectKind;
};
HeadSummary Summarize(const Channel& headChannel);

// The head number in a head interface's link ("...\DISP01" -> 1), nullopt for any other ending.
std::optional<uint32_t> HeadNumberOfLink(std::string_view link);

class UserUtility {
 public:
  UserUtility();
  ~UserUtility();  // stops
  UserUtility(const UserUtility&) = delete;
  UserUtility& operator=(const UserUtility&) = delete;

  // Listens for head interfaces, existing ones first. STATUS_INVALID_DEVICE_STATE when started
  // already; otherwise the registration's status. Passive level.
  NTSTATUS Start();
  // Ends every listening and releases every wait in progress; the head list empties. Passive
  // level, not from inside a notice.
  void Stop();

  // The links of the heads whose interfaces are enabled, in the order they arrived.
  std::vector<std::string> Heads() const;
  // Waits until exactly `count` heads are known: STATUS_SUCCESS, STATUS_TIMEOUT, or
  // STATUS_CANCELLED when the utility is stopped (or was never started).
  NTSTATUS WaitForHeadCount(size_t count, kernel::Timeout timeout);

  // Opens `link` (a head interface's), followed by `suffix` ("\PIPE03" or empty), on behalf of a
  // requestor of `mode`. On failure the channel stays closed. Passive level.
  static NTSTATUS OpenHead(std::string_view link, std::string_view suffix, kernel::ProcessorMode mode,
                           Channel* channel);
  // Opens a device directly: with an empty file name a channel that addresses no head, or with a
  // name of the caller's ("\PIPE03").
  static NTSTATUS OpenDevice(kernel::DeviceObject* device, kernel::ProcessorMode mode, Channel* channel,
                             std::string_view fileName = {});

  // Listens for the adapter's device event records on the device `channel` is open on (once per
  // device; again is a no-op). STATUS_INVALID_DEVICE_STATE when not started.
  NTSTATUS ListenForDeviceEvents(const Channel& channel);
  // The code of the last device event record seen from the device `channel` is open on.
  std::optional<uint32_t> LastDeviceEvent(const Channel& channel) const;
  // Device event records seen from every device listened to since Start.
  uint64_t DeviceEventsSeen() const;
  // Waits until at least `total` records were seen: STATUS_SUCCESS, STATUS_TIMEOUT or STATUS_CANCELLED.
  NTSTATUS WaitForDeviceEvents(uint64_t total, kernel::Timeout timeout);

 private:
  struct EventListener {
    UserUtility* owner = nullptr;
    kernel::DeviceObject* device = nullptr;  // the bottom of the stack listened to
    kernel::NotificationEntry* entry = nullptr;
    std::optional<uint32_t> lastCode;  // guarded by the owner's lock_
  };
  static void OnHeadChange(const kernel::DeviceInterfaceChange& change, void* context);
  static void OnDeviceChange(const kernel::TargetDeviceChange& change, void* context);

  using Condition = bool (UserUtility::*)(uint64_t) const;
  bool HeadCountIs(uint64_t count) const REQUIRES(lock_);
  bool EventsSeenReach(uint64_t total) const REQUIRES(lock_);
  NTSTATUS WaitUntil(Condition condition, uint64_t argument, kernel::Timeout timeout);

  mutable kernel::Mutex lock_;
  kernel::Event changed_{kernel::EventType::Notification, false};  // set after every change and by Stop
  bool started_ GUARDED_BY(lock_) = false;
  kernel::NotificationEntry* headEntry_ GUARDED_BY(lock_) = nullptr;
  std::vector<std::string> heads_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<EventListener>> listeners_ GUARDED_BY(lock_);
  uint64_t eventsSeen_ GUARDED_BY(lock_) = 0;
};

}  // namespace display
