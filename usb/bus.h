// The base of the USB bus drivers: the adapter's physical device object, which queues the URBs it
// is sent and carries them out against an EndpointDevice on the bus's own thread, completing them
// at dispatch level as a host controller does; with cancellation, device removal and fault injection,
// device power passed on to the endpoint device, and a wait-wake request held for the device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/annotations.h"
#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/io_list.h"
#include "kernel/irp.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "usb/descriptors.h"
#include "usb/endpoint_device.h"
#include "usb/urb.h"

namespace usb {

// What the verifier does to a request that a fault rule picks.
enum class FaultAction : uint8_t {
  Fail,           // complete it at once with the rule's statuses, nothing reaches the device
  Hold,           // keep it until ReleaseHeld lets it go on (or it is cancelled)
  NeverComplete,  // keep it until it is cancelled, the device goes or the bus stops
};

// A rule of fault injection. A request matches when its function and endpoint match (kAnyValue
// matches all; control transfers are on endpoint 0); the rule lets `skip` matching requests pass,
// then acts on the next `times` ones (0: on every one from then on), so skip = n - 1 picks the
// n-th. Requests let go by ReleaseHeld are not matched again.
struct UsbFault {
  FaultAction action = FaultAction::Fail;
  int function = kAnyValue;
  int endpointAddress = kAnyValue;
  uint32_t skip = 0;
  uint32_t times = 1;
  USBD_STATUS usbdStatus = USBD_STATUS_STALL_PID;
  NTSTATUS irpStatus = STATUS_SUCCESS;  // STATUS_SUCCESS: the status that goes with usbdStatus
};

struct UsbBusOptions {
  // The Plug and Play keys of the adapter's device object (both or neither); registered with the
  // registry so that the function driver can open them.
  std::string hardwareKeyPath;
  std::string deviceKeyPath;

  // What QUERY_CAPABILITIES answers: the device state for each system state, the deepest device
  // state the device can wake from and the deepest system state it can wake (Unspecified: it
  // cannot wake, and every wait-wake request is refused). The defaults are those of a USB device
  // with remote wake-up: suspended (D2) while the system sleeps, off in hibernation and shutdown.
  kernel::DevicePowerState deviceState[kernel::PowerSystemMaximum] = {
      kernel::PowerDeviceUnspecified, kernel::PowerDeviceD0, kernel::PowerDeviceD2, kernel::PowerDeviceD2,
      kernel::PowerDeviceD2,          kernel::PowerDeviceD3, kernel::PowerDeviceD3};
  kernel::DevicePowerState deviceWake = kernel::PowerDeviceD2;
  kernel::SystemPowerState systemWake = kernel::PowerSystemSleeping3;
};

enum class PdoPnpState : uint8_t { NotStarted, Started, Stopped, SurpriseRemoved, Removed };

class UsbBus : private BusPort {
 public:
  UsbBus();
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // Creates the bus's driver object and the adapter's PDO, connects `device` and starts the bus
  // thread. Passive level. On failure nothing is left behind.
  NTSTATUS Start(EndpointDevice* device, const UsbBusOptions& options = {});

  // Fails every outstanding request as device gone, stops and joins the thread, and deletes the
  // PDO and the driver object. The function driver's device must have been detached from the PDO
  // first. Harmless when not started. Passive level.
  void Stop();

  // The adapter's physical device object, for AddDevice of the function driver.
  kernel::DeviceObject* Pdo() const { return pdo_; }

  PdoPnpState PnpState() EXCLUDES(lock_);

  // ---- Faults -------------------------------------------------------------------------------
  static constexpr size_t kMaxFaults = 16;
  // Returns the rule's id, or -1 when kMaxFaults rules are in place.
  int AddFault(const UsbFault& fault) EXCLUDES(lock_);
  void RemoveFault(int id) EXCLUDES(lock_);
  void ClearFaults() EXCLUDES(lock_);

  // Held requests. WaitForHeld waits until at least `count` requests are held (false when the
  // time-out passes first); ReleaseHeld lets held requests (not NeverComplete ones) go on to the
  // device in the order they were held, at most `count` of them; returns how many it released.
  size_t HeldCount() EXCLUDES(lock_);
  bool WaitForHeld(size_t count, kernel::Timeout timeout = kernel::Duration::Seconds(30)) EXCLUDES(lock_);
  size_t ReleaseHeld(size_t count = SIZE_MAX) EXCLUDES(lock_);

  // IN transfers waiting at the device for data on `endpointAddress`.
  size_t PendingInCount(uint8_t endpointAddress) EXCLUDES(lock_);
  bool WaitForPendingIn(uint8_t endpointAddress, size_t count,
                        kernel::Timeout timeout = kernel::Duration::Seconds(30)) EXCLUDES(lock_);

  // The device leaves the bus: every outstanding request and every later one completes with
  // STATUS_NO_SUCH_DEVICE and USBD_STATUS_DEVICE_GONE. Also what a device's DeviceRemoved does.
  void SetDeviceGone() EXCLUDES(lock_);
  bool DeviceGone() EXCLUDES(lock_);

  // URBs carried out or failed since Start, for tests that count traffic.
  uint64_t UrbCount() EXCLUDES(lock_);

  // ---- Wake ---------------------------------------------------------------------------------
  // The PDO holds one wait-wake request (a second is refused with STATUS_DEVICE_BUSY, one for a
  // system state deeper than the options allow with STATUS_INVALID_DEVICE_STATE) until it is
  // cancelled (STATUS_CANCELLED), the device wakes the system (TriggerWake), or the device goes:
  // device gone, bus stopped, PDO surprise-removed or removed (STATUS_NO_SUCH_DEVICE).
  // TriggerWake completes the held request with `status`; false when none is held. Passive level.
  bool TriggerWake(NTSTATUS status = STATUS_SUCCESS) EXCLUDES(lock_);
  bool WaitWakePending() EXCLUDES(lock_);

 private:
  struct PdoExtension {
    UsbBus* bus;
  };
  struct FaultSlot {
    bool used = false;
    UsbFault fault;
    uint32_t seen = 0;   // matching requests so far
    uint32_t fired = 0;  // requests the rule acted on
  };
  struct Pipe {
    bool present = false;
    PipeType type = PipeType::Control;
    uint16_t maximumPacketSize = 0;
  };
  enum class WorkKind : uint8_t { None, Stop, Cancelled, WakeCancelled, FlushGone, InReady, Request };
  struct Work {
    WorkKind kind = WorkKind::None;
    kernel::Irp* irp = nullptr;
    uint8_t endpointIndex = 0;
    bool released = false;
  };

  static constexpr size_t kEndpointSlots = 32;  // index: endpoint number, plus 16 for IN
  static size_t EndpointIndex(uint8_t address) { return (address & 0x0F) | ((address & 0x80) ? 16 : 0); }

  static NTSTATUS DriverEntry(kernel::DriverObject* driver, std::string_view registryPath);
  static NTSTATUS DispatchInternalControl(kernel::DeviceObject* device, kernel::Irp* irp);
  static NTSTATUS DispatchPnp(kernel::DeviceObject* device, kernel::Irp* irp);
  static NTSTATUS DispatchPower(kernel::DeviceObject* device, kernel::Irp* irp);
  static void CancelRoutine(kernel::DeviceObject* device, kernel::Irp* irp);
  static void CancelWaitWake(kernel::DeviceObject* device, kernel::Irp* irp);
  static void ThreadMain(void* context);

  // BusPort.
  void InDataReady(uint8_t endpointAddress) override EXCLUDES(lock_);
  void DeviceRemoved() override EXCLUDES(lock_);

  NTSTATUS Submit(kernel::Irp* irp) EXCLUDES(lock_);
  void Run();
  Work NextWork() EXCLUDES(lock_);
  void Process(kernel::Irp* irp, bool released);
  void ServiceIn(uint8_t endpointIndex);
  void FailAllOutstanding(USBD_STATUS status) EXCLUDES(lock_);

  // Wait-wake: held with CancelWaitWake as its cancel routine, which hands it to the bus thread.
  NTSTATUS HoldWaitWake(kernel::Irp* irp) EXCLUDES(lock_);
  // The held request, unless a canceller already owns it.
  kernel::Irp* TakeWaitWake() REQUIRES(lock_);
  // Completes the held request with `status`; false when none is held.
  bool EndWaitWake(NTSTATUS status) EXCLUDES(lock_);
  // The device has gone: a cancelled wait-wake ends as cancelled, a held one as no such device.
  void FailWaitWake() EXCLUDES(lock_);
  void SelectConfiguration(kernel::Irp* irp, Urb* urb);
  void AbortPipe(uint8_t endpointAddress) EXCLUDES(lock_);
  const FaultSlot* MatchFault(uint16_t function, uint8_t endpointAddress, UsbFault* fault) EXCLUDES(lock_);
  bool ResolvePipe(PipeHandle handle, uint8_t* endpointAddress) const;
  PipeHandle MakePipeHandle(uint8_t endpointAddress) const;
  // Completes on the bus thread at dispatch level; no lock may be held.
  void Complete(kernel::Irp* irp, USBD_STATUS usbdStatus, NTSTATUS irpStatus = STATUS_SUCCESS);

  // Queue discipline: a request on one of the lists below has the bus's cancel routine set.
  void Enqueue(kernel::ListEntry* list, kernel::Irp* irp, bool atHead) REQUIRES(lock_);
  kernel::Irp* TakeFirst(kernel::ListEntry* list) REQUIRES(lock_);
  kernel::Irp* TakeFirstOnPipe(kernel::ListEntry* list, uint8_t endpointAddress) REQUIRES(lock_);
  // Every list empty and no wait-wake held or waiting to be completed.
  bool NothingOutstanding() REQUIRES(lock_);
  void NotifyChanged();

  kernel::DriverObject* driver_ = nullptr;
  kernel::DeviceObject* pdo_ = nullptr;
  EndpointDevice* device_ = nullptr;
  UsbBusOptions options_;  // set by Start, before the PDO takes requests
  kernel::ThreadRef thread_;
  bool keysRegistered_ = false;

  kernel::SpinLock lock_;
  kernel::ListEntry queue_ GUARDED_BY(lock_);      // submitted, or released from hold
  kernel::ListEntry held_ GUARDED_BY(lock_);       // held by a fault rule
  kernel::ListEntry cancelled_ GUARDED_BY(lock_);  // taken off by the cancel routine, to complete
  kernel::ListEntry pendingIn_[kEndpointSlots] GUARDED_BY(lock_);
  uint32_t readyMask_ GUARDED_BY(lock_) = 0;  // IN endpoints with new data, by endpoint index
  bool gone_ GUARDED_BY(lock_) = false;
  bool goneFlushed_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  bool stopped_ GUARDED_BY(lock_) = true;  // no thread: requests complete at once as device gone
  FaultSlot faults_[kMaxFaults] GUARDED_BY(lock_);
  uint64_t urbCount_ GUARDED_BY(lock_) = 0;
  PdoPnpState pnpState_ GUARDED_BY(lock_) = PdoPnpState::NotStarted;
  kernel::Irp* waitWake_ GUARDED_BY(lock_) = nullptr;           // held, with CancelWaitWake set
  kernel::Irp* waitWakeCancelled_ GUARDED_BY(lock_) = nullptr;  // taken off by it, to complete

  kernel::Event workEvent_{kernel::EventType::Synchronization, false};
  kernel::Event changedEvent_{kernel::EventType::Notification, false};  // a request was held or parked

  // The configuration; only the bus thread touches it.
  uint32_t generation_ = 0;  // bumped by every select-configuration, so that old handles go stale
  uint8_t configurationValue_ = 0;
  Pipe pipes_[kEndpointSlots];
};

}  // namespace usb
