// The virtual adapter: the device's side of the USB protocol, independent of any bus. A bus layer
// hands it control requests, bulk OUT data and interrupt IN reads; tests read back the state the
// requests changed, the commands that arrived and what was refused, and aim faults at it.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/capture.h"
#include "device/decoder.h"
#include "device/lock.h"
#include "device/memory.h"
#include "device/picture.h"
#include "device/profile.h"
#include "device/timing.h"

namespace device {

// How a request ended, as the bus is to report it to the host.
enum class TransferStatus {
  Ok,              // `transferred` bytes moved (may be fewer than asked: a short transfer)
  Stall,           // the device refused the request (handshake STALL)
  Error,           // the transaction failed on the wire (no handshake, CRC or babble)
  Pending,         // interrupt IN only: nothing to report yet; ask again when notified
  NeverCompletes,  // the device never answers; the request stays pending until cancelled
  DeviceGone,      // the device has been pulled off the bus
};

struct TransferResult {
  TransferStatus status = TransferStatus::Ok;
  uint32_t transferred = 0;
};

// The 8-byte setup stage of a control request.
struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  bool In() const { return (requestType & 0x80) != 0; }
  static SetupPacket Parse(std::span<const uint8_t, 8> bytes);
  std::array<uint8_t, 8> Encode() const;
};

// The device's power state, as the host's power requests reach it through the bus. D1 and D2
// suspend it with everything kept; in D3 it has no power (see adapter_power.cpp).
enum class DevicePower { D0, D1, D2, D3 };
inline constexpr size_t kDevicePowerStates = 4;
const char* DevicePowerName(DevicePower power);

// Internal requests that the layer below the driver answers on second-kind devices.
inline constexpr uint32_t kInternalQueryDevice = 0x222400;
inline constexpr uint32_t kInternalMonitorData = 0x222404;

// NeverCompletes: the request stays pending until the host cancels it.
enum class InternalStatus { Ok, BufferTooSmall, NotSupported, DeviceGone, NeverCompletes };
struct InternalResult {
  InternalStatus status = InternalStatus::Ok;
  uint32_t transferred = 0;
};

// Faults a test can aim at requests.
enum class FaultKind {
  Stall,           // answered with a stall, nothing processed
  Error,           // fails on the wire, nothing processed
  Short,           // IN: at most `shortLength` bytes come back; OUT: only that many are taken
  NeverCompletes,  // never answered, nothing processed
};

struct FaultRule {
  bool onControlRequest = false;  // match a control request number, else an endpoint
  uint8_t request = 0;
  uint8_t endpoint = 0;  // 0x00 any control request, 0x02, 0x04 or 0x83
  FaultKind kind = FaultKind::Stall;
  uint32_t shortLength = 0;
  uint32_t skip = 0;   // let this many matching requests through first
  uint32_t times = 0;  // how often it strikes; 0: every time

  static FaultRule OnRequest(uint8_t request, FaultKind kind);
  static FaultRule OnEndpoint(uint8_t endpoint, FaultKind kind);
};

// What happens to the acknowledgement of a decoded command.
enum class AckMode {
  Normal,  // reported on the status endpoint at once
  Drop,    // never reported
  Hold,    // kept until ReleaseHeldAcks
  Delay,   // reported once the given number of further commands has been decoded, or released
};

// Why the device refused a request. Each has a counter.
enum class Refusal {
  UnknownRequest,
  WrongDirection,
  BadLength,
  BadValue,
  BadOutput,
  NoMonitor,
  OffsetOutOfRange,
  BadSlot,
  SlotOverflow,
  UnsupportedOnKind,
  NoEndpoint,
  BadCommandHeader,
  CommandOutOfRange,
  BadCursorPacket,
  kCount,
};
const char* RefusalName(Refusal refusal);

struct CursorState {
  uint16_t rawX = 0;  // as sent: negative coordinates arrive reduced by one, in 16 bits
  uint16_t rawY = 0;
  int32_t x = 0;      // decoded position of the image's top-left corner on the monitor
  int32_t y = 0;
  uint16_t slot = 0;  // slot chosen by the last show or hide
  bool visible = false;
  uint32_t moves = 0;
};

struct OutputState {
  bool powered = false;
  uint32_t powerRequests = 0;
  std::optional<TimingRecordBytes> timing;  // the last record SetTiming sent
  uint32_t timingsSet = 0;
  CursorState cursor;
  bool monitorAttached = false;
};

inline constexpr size_t kCursorSlots = 16;
// 8-byte image header and up to 128 x 128 pixels of 4 bytes.
inline constexpr size_t kCursorSlotCapacity = 8 + 128 * 128 * 4;

struct CursorSlot {
  std::vector<uint8_t> bytes;  // up to the highest byte written
  uint32_t chunks = 0;
  uint8_t lastRequest = 0;     // 0x10 or 0x11 (the output that uploaded)
};

// One cursor request as an output received it (control pipe or endpoint 0x04 packet).
struct CursorRequestLogEntry {
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint32_t length = 0;  // data bytes
  bool accepted = false;
};

// The image held in a cursor slot: the 8-byte header (format, width, height, pitch) and pixels.
struct CursorImage {
  uint16_t format = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t pitch = 0;
  std::vector<uint8_t> pixels;
};
std::optional<CursorImage> DecodeCursorImage(std::span<const uint8_t> bytes);

// One command of the bulk stream, as the device received it.
struct CommandRecord {
  uint64_t index = 0;  // arrival order, from 1
  std::array<uint8_t, 32> header{};
  uint32_t operation = 0;
  uint32_t length = 0;   // bytes after the header
  uint32_t address = 0;  // where they went (plane 0 for the rectangle writes)
  uint32_t address1 = 0; // plane 1 of the rectangle writes
  uint16_t pitch0 = 0, pitch1 = 0, width = 0, height = 0;  // rectangle writes
  uint8_t hintCommand = 0;
  uint32_t hintAddress = 0;
  // Present when the bytes begin with a frame descriptor.
  std::optional<uint32_t> descriptorCommand;
  std::optional<uint32_t> sequence;
  uint32_t surfaceType = 0;
  uint8_t commandFlags = 0;
  bool descriptorLengthMatches = false;
  std::optional<DecodeRefusal> refused;  // why the decoder refused it, if it did
  uint32_t transfers = 0;   // bulk transfers that carried the command
  bool headerAlone = false; // the header came in a transfer of its own
  uint64_t time = 0;        // kernel interrupt time of its arrival
};

// An observer hooks in here: it sees each stored command with its bytes, after the adapter's own
// decoder. It runs under the adapter's lock and must not call back into the adapter.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void OnCommand(const CommandRecord& command, std::span<const uint8_t> payload,
                         DeviceMemory& memory) = 0;
};

struct DeviceCounters {
  uint64_t controlRequests = 0;
  uint64_t bulkTransfers = 0;
  uint64_t bulkBytes = 0;
  uint64_t interruptReads = 0;  // reads answered with a report
  uint64_t stalls = 0;          // requests answered with a stall, refused or injected
  uint64_t refusals = 0;        // requests refused as malformed or unsupported
  uint64_t commandsStored = 0;
  uint64_t commandsRefused = 0;
  uint64_t streamStarts = 0;
  uint64_t streamAborts = 0;
  uint64_t partialCommandsDropped = 0;
  uint64_t reportsQueued = 0;
  uint64_t reportsDelivered = 0;
  uint64_t reportsMerged = 0;   // queue full: folded into the last queued report
  uint64_t acksDropped = 0;
  uint64_t resetMarkedCommands = 0;  // descriptors flagged as the first after a stream reset
  uint64_t faultsInjected = 0;
  uint64_t requestsAfterUnplug = 0;
  uint64_t requestsWhilePoweredDown = 0;  // transfers that found the device in D3
  uint64_t internalRequests = 0;  // second kind: internal requests of the layer below, by code or not
};

inline constexpr size_t kStatusReportSize = 64;
using StatusReport = std::array<uint8_t, kStatusReportSize>;
namespace report_bits {
inline constexpr uint8_t kStatus = 0x04;           // byte 0
inline constexpr uint8_t kSequenceValid = 0x04;    // byte 19
inline constexpr uint8_t kMonitorAttached = 0x01;  // byte 19
inline constexpr uint8_t kMonitorDetached = 0x02;  // byte 19
}  // namespace report_bits
StatusReport BuildStatusReport(std::optional<uint32_t> sequence, uint8_t monitorBits);

// The device as a whole: the one object a bus or a test talks to. Its jobs live in files named
// after them: adapter_control.cpp (standard and vendor requests), adapter_cursor.cpp (cursor slots
// and packets), adapter_stream.cpp (the bulk command stream), adapter_reports.cpp (status
// reports), adapter_internal_requests.cpp (the second kind's internal requests),
// adapter_hotplug.cpp (monitors, and the adapter itself, coming and going), adapter_faults.cpp
// (faults and refusals), adapter_capture.cpp (the traffic capture), adapter_pictures.cpp (what
// each output shows) and adapter_power.cpp (power states); adapter.cpp builds it and answers the
// state queries.
class VirtualAdapter {
 public:
  // Null (with a message) when the profile describes no possible device.
  static std::unique_ptr<VirtualAdapter> Create(const AdapterProfile& profile,
                                                std::string* error = nullptr);
  ~VirtualAdapter();
  VirtualAdapter(const VirtualAdapter&) = delete;
  VirtualAdapter& operator=(const VirtualAdapter&) = delete;

  const AdapterProfile& Profile() const { return profile_; }
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index) const;

  // The bus side. `data` is the data stage: filled for IN, read for OUT; its size is at most
  // the setup's length.
  TransferResult ControlTransfer(std::span<const uint8_t, 8> setup, std::span<uint8_t> data)
      EXCLUDES(mutex_);
  TransferResult BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes) EXCLUDES(mutex_);
  // A read that gets Pending (or never completes) stays open: asked again, it is the same
  // transfer, until it is answered or withdrawn.
  TransferResult InterruptIn(uint8_t endpoint, std::span<uint8_t> buffer) EXCLUDES(mutex_);
  // The host took back the read waiting on `endpoint` before the device answered it (cancelled,
  // or its pipe aborted). Harmless when none waits.
  void CancelInterruptIn(uint8_t endpoint) EXCLUDES(mutex_);
  InternalResult InternalRequest(uint32_t code, std::span<uint8_t> output) EXCLUDES(mutex_);

  // Called (outside the adapter's lock, on the thread that caused it) whenever a status report
  // becomes available and when the device is pulled off the bus.
  void SetReportListener(std::function<void()> listener) EXCLUDES(mutex_);
  bool ReportPending() const EXCLUDES(mutex_);

  // Pulled off the bus: every later request ends with DeviceGone.
  void Unplug() EXCLUDES(mutex_);
  bool Present() const EXCLUDES(mutex_);

  // Power (adapter_power.cpp). Entering D3 loses what the device keeps in volatile memory, and
  // every transfer fails until it leaves D3 again; a read left waiting for a report is answered
  // with that failure. Back in another state it is as after power-on. A request for the state it
  // is already in changes and counts nothing.
  void SetPowerState(DevicePower state) EXCLUDES(mutex_);
  DevicePower PowerState() const EXCLUDES(mutex_);
  // How often the device has entered `state` since it was built.
  uint64_t PowerEntries(DevicePower state) const EXCLUDES(mutex_);
  // Whether entering D3 also loses the status reports still queued and the acknowledgements held
  // back (off at first: they survive).
  void SetPowerLossDropsReports(bool drop) EXCLUDES(mutex_);

  // Hot-plug; false for an output index other than 0 and 1.
  bool PlugMonitor(int output, const MonitorProfile& monitor) EXCLUDES(mutex_);
  bool UnplugMonitor(int output) EXCLUDES(mutex_);

  int AddFault(const FaultRule& rule) EXCLUDES(mutex_);
  void RemoveFault(int id) EXCLUDES(mutex_);
  void ClearFaults() EXCLUDES(mutex_);
  // `delayCommands` is used by AckMode::Delay. Acknowledgements already held keep their release
  // point, and later ones queue behind them (reports never overtake one another);
  // ReleaseHeldAcks reports all of them at once.
  void SetAckMode(AckMode mode, uint32_t delayCommands = 0) EXCLUDES(mutex_);
  void ReleaseHeldAcks() EXCLUDES(mutex_);

  bool StartCapture(const std::string& path, std::string* error = nullptr,
                    uint32_t maxData = 65536) EXCLUDES(mutex_);
  void StopCapture() EXCLUDES(mutex_);

  void SetCommandHandler(CommandHandler* handler) EXCLUDES(mutex_);

  // What an output shows: its monitor's mode (or, before a timing is set, its current surface),
  // the current surface at its placement, the cursor over it; black while the output is off.
  Picture ShowOutput(int output) const EXCLUDES(mutex_);
  bool SavePng(int output, const std::string& path, std::string* error = nullptr) const
      EXCLUDES(mutex_);

  // State, for tests and the command-line program.
  OutputState Output(int output) const EXCLUDES(mutex_);
  CursorSlot Slot(size_t slot) const EXCLUDES(mutex_);
  // The cursor requests of output 0 or 1, in arrival order.
  std::vector<CursorRequestLogEntry> CursorLog(int output) const EXCLUDES(mutex_);
  uint16_t OutputMask() const EXCLUDES(mutex_);
  bool StreamStarted() const EXCLUDES(mutex_);
  std::vector<CommandRecord> Commands() const EXCLUDES(mutex_);
  std::vector<uint8_t> ReadMemory(uint32_t address, size_t length) const EXCLUDES(mutex_);
  DeviceCounters Counters() const EXCLUDES(mutex_);
  // Control requests received with this bRequest, answered or not.
  uint64_t RequestCount(uint8_t request) const EXCLUDES(mutex_);
  uint64_t Refusals(Refusal refusal) const EXCLUDES(mutex_);
  uint64_t DecodeRefusals(DecodeRefusal refusal) const EXCLUDES(mutex_);
  DecoderCounters DecoderStats() const EXCLUDES(mutex_);
  std::optional<OutputFrame> CurrentFrame(int output) const EXCLUDES(mutex_);
  uint8_t BusAddress() const EXCLUDES(mutex_);
  uint8_t Configuration() const EXCLUDES(mutex_);

 private:
  explicit VirtualAdapter(const AdapterProfile& profile);

  bool HasStatusEndpoint() const { return profile_.kind != DeviceKind::SecondKind; }
  // A pulled or unpowered device answers nothing: no fault rule sees its requests.
  bool Unreachable() const REQUIRES(mutex_) { return gone_ || power_ == DevicePower::D3; }

  // Faults and refusals (adapter_faults.cpp).
  struct Fault {
    int id;
    FaultRule rule;
    uint32_t seen = 0;
    uint32_t struck = 0;
  };
  // The fault that strikes this request, if any.
  struct Strike {
    bool struck = false;
    FaultKind kind = FaultKind::Stall;
    uint32_t shortLength = 0;
    bool Is(FaultKind k) const { return struck && kind == k; }
  };
  Strike TakeFault(bool control, uint8_t request, uint8_t endpoint) REQUIRES(mutex_);
  // The result a pulled or unpowered device, or a failing fault, gives before the request is
  // looked at, if any.
  std::optional<TransferResult> FailedBeforeHandling(const Strike& fault) REQUIRES(mutex_);
  TransferResult Refuse(Refusal refusal) REQUIRES(mutex_);

  // Control requests (adapter_control.cpp).
  TransferResult HandleControl(const SetupPacket& setup, std::span<uint8_t> data)
      REQUIRES(mutex_);
  TransferResult HandleStandard(const SetupPacket& setup, std::span<uint8_t> data)
      REQUIRES(mutex_);
  TransferResult HandleVendor(const SetupPacket& setup, std::span<uint8_t> data)
      REQUIRES(mutex_);

  // The cursor (adapter_cursor.cpp). Its requests arrive on the control pipe or in packets on
  // endpoint 0x04.
  TransferResult HandleCursor(uint8_t request, uint16_t value, uint16_t index,
                              std::span<const uint8_t> data) REQUIRES(mutex_);
  TransferResult HandleCursorPacket(std::span<const uint8_t> packet) REQUIRES(mutex_);
  TransferResult ApplyCursor(int output, uint8_t request, uint16_t value, uint16_t index,
                             std::span<const uint8_t> data) REQUIRES(mutex_);
  // A new timing loses the images the output's cursor requests put into the slots.
  void ForgetCursorSlots(int output) REQUIRES(mutex_);

  // The bulk command stream (adapter_stream.cpp).
  TransferResult ReceiveStream(std::span<const uint8_t> bytes) REQUIRES(mutex_);
  std::optional<Refusal> CheckHeader(uint64_t* payloadLength) REQUIRES(mutex_);
  void CompleteCommand() REQUIRES(mutex_);
  void StoreRectangle(CommandRecord& record) REQUIRES(mutex_);
  void ResetStream() REQUIRES(mutex_);

  // Status reports (adapter_reports.cpp).
  void Acknowledge(uint32_t sequence) REQUIRES(mutex_);
  void ReleaseDueAcks() REQUIRES(mutex_);
  void QueueReport(const StatusReport& report) REQUIRES(mutex_);
  void Notify() EXCLUDES(mutex_);

  // Power (adapter_power.cpp).
  void LosePower() REQUIRES(mutex_);

  // The second kind's internal requests (adapter_internal_requests.cpp).
  std::vector<uint8_t> MonitorDataReply() const REQUIRES(mutex_);

  // Pictures (adapter_pictures.cpp): each output's mode size, once a timing has been set.
  std::array<std::optional<FrameSize>, 2> ModeSizes() const REQUIRES(mutex_);

  // The capture (adapter_capture.cpp).
  void CaptureRecord(uint64_t id, bool completion, UsbTransferType type, uint8_t endpoint,
                     const std::optional<std::array<uint8_t, 8>>& setup, int32_t status,
                     uint32_t length, std::span<const uint8_t> data) REQUIRES(mutex_);
  static int32_t CaptureStatus(TransferStatus status);
  // A status read is recorded as usbmon sees it: submitted when it first arrives, completed when
  // it is answered or withdrawn, however often the bus asks for it in between. The first returns
  // the read's id.
  uint64_t CaptureReadArrived(uint8_t endpoint, uint32_t length) REQUIRES(mutex_);
  void CaptureReadAnswered(uint64_t id, uint8_t endpoint, const TransferResult& result,
                           std::span<const uint8_t> data) REQUIRES(mutex_);
  void CaptureReadWithdrawn(int32_t status) REQUIRES(mutex_);

  const AdapterProfile profile_;
  const std::vector<uint8_t> infoBlock_;

  mutable Mutex mutex_;
  bool gone_ GUARDED_BY(mutex_) = false;
  DeviceMemory memory_ GUARDED_BY(mutex_);
  DeviceCounters counters_ GUARDED_BY(mutex_);
  std::array<uint64_t, 256> requestCounts_ GUARDED_BY(mutex_) = {};

  // Power.
  DevicePower power_ GUARDED_BY(mutex_) = DevicePower::D0;
  std::array<uint64_t, kDevicePowerStates> powerEntries_ GUARDED_BY(mutex_) = {};
  bool powerLossDropsReports_ GUARDED_BY(mutex_) = false;

  // Standard and vendor requests.
  uint8_t busAddress_ GUARDED_BY(mutex_) = 1;
  uint8_t configuration_ GUARDED_BY(mutex_) = 0;
  struct OutputRuntime {
    OutputState state;
    std::optional<MonitorProfile> monitor;
    std::vector<uint8_t> timingTable;
  };
  std::array<OutputRuntime, 2> outputs_ GUARDED_BY(mutex_);
  uint16_t outputMask_ GUARDED_BY(mutex_) = 0;
  bool streamStarted_ GUARDED_BY(mutex_) = false;

  // The cursor.
  std::array<CursorSlot, kCursorSlots> slots_ GUARDED_BY(mutex_);
  std::array<std::vector<CursorRequestLogEntry>, 2> cursorLog_ GUARDED_BY(mutex_);

  // The bulk stream: a 32-byte header, then the bytes it announces, in any number of transfers.
  std::array<uint8_t, 32> header_ GUARDED_BY(mutex_){};
  size_t headerFill_ GUARDED_BY(mutex_) = 0;
  bool inPayload_ GUARDED_BY(mutex_) = false;
  uint64_t payloadExpected_ GUARDED_BY(mutex_) = 0;
  std::vector<uint8_t> payload_ GUARDED_BY(mutex_);
  uint32_t commandTransfers_ GUARDED_BY(mutex_) = 0;
  bool headerAlone_ GUARDED_BY(mutex_) = false;
  uint64_t commandCount_ GUARDED_BY(mutex_) = 0;
  std::deque<CommandRecord> commandLog_ GUARDED_BY(mutex_);
  CommandHandler* handler_ GUARDED_BY(mutex_) = nullptr;
  FrameDecoder decoder_ GUARDED_BY(mutex_);

  // Status reports.
  std::deque<StatusReport> reports_ GUARDED_BY(mutex_);
  struct HeldAck {
    uint32_t sequence;
    uint64_t releaseAfter;  // the command count at which it is reported; never for Hold
  };
  std::deque<HeldAck> heldAcks_ GUARDED_BY(mutex_);
  AckMode ackMode_ GUARDED_BY(mutex_) = AckMode::Normal;
  uint32_t ackDelay_ GUARDED_BY(mutex_) = 0;
  std::function<void()> listener_ GUARDED_BY(mutex_);
  bool notifyPending_ GUARDED_BY(mutex_) = false;

  // Faults and refusals.
  std::vector<Fault> faults_ GUARDED_BY(mutex_);
  int nextFaultId_ GUARDED_BY(mutex_) = 1;
  std::array<uint64_t, static_cast<size_t>(Refusal::kCount)> refusals_ GUARDED_BY(mutex_){};

  // The capture.
  std::unique_ptr<UsbCapture> capture_ GUARDED_BY(mutex_);
  uint64_t nextPacketId_ GUARDED_BY(mutex_) = 0;
  std::optional<uint64_t> waitingRead_ GUARDED_BY(mutex_);  // id of the status read left open
};

}  // namespace device
