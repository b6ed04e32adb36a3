// The virtual bus: a USB bus whose one device is a virtual adapter in the same process. URBs go
// through the bus base (usb/bus.h) to an endpoint device that forwards them to the adapter and
// turns its outcomes into bus results; status reports wake the interrupt IN transfers waiting
// for them; device power requests set the adapter's power state; and the PDO answers the two
// internal requests of the second kind of adapter.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device/adapter.h"
#include "device/lock.h"
#include "kernel/device.h"
#include "kernel/io_list.h"
#include "kernel/irp.h"
#include "kernel/sync.h"
#include "usb/bus.h"
#include "usb/endpoint_device.h"

namespace usb {

// The bus result of a device outcome. A device that never answers keeps an IN transfer waiting
// (the bus holds it until it is cancelled); an OUT or control transfer cannot stay open through
// an endpoint device, so it ends as a time-out.
USBD_STATUS UsbdStatusFor(device::TransferStatus status, bool in);

// The completion status of an internal request the adapter answered.
NTSTATUS NtStatusFor(device::InternalStatus status);

// The adapter's power state for a device power state; none for a value that names no state.
std::optional<device::DevicePower> DevicePowerFor(kernel::DevicePowerState state);

// Endpoint device over a virtual adapter, with a log of what crossed it (for tests that look at
// the traffic as a bus analyser would).
class VirtualEndpoint final : public EndpointDevice {
 public:
  struct ControlRecord {
    SetupPacket setup;
    TransferResult result;
    std::vector<uint8_t> outData;  // the OUT data stage
  };
  struct OutRecord {
    uint8_t endpoint = 0;
    uint32_t length = 0;
    TransferResult result;
    std::vector<uint8_t> head;  // the first kLoggedBytes bytes
  };
  static constexpr size_t kLoggedBytes = 4096;

  explicit VirtualEndpoint(device::VirtualAdapter& adapter) : adapter_(adapter) {}
  ~VirtualEndpoint() override;
  VirtualEndpoint(const VirtualEndpoint&) = delete;
  VirtualEndpoint& operator=(const VirtualEndpoint&) = delete;

  std::vector<ControlRecord> Controls() EXCLUDES(mutex_);
  std::vector<OutRecord> Outs() EXCLUDES(mutex_);
  std::vector<uint8_t> Resets() EXCLUDES(mutex_);  // endpoints whose halt was cleared, in order
  void ClearLog() EXCLUDES(mutex_);

  // EndpointDevice.
  void Connect(BusPort* port) override EXCLUDES(mutex_);
  TransferResult ControlTransfer(const SetupPacket& setup, std::span<uint8_t> data) override EXCLUDES(mutex_);
  TransferResult OutTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override EXCLUDES(mutex_);
  TransferResult InTransfer(uint8_t endpointAddress, std::span<uint8_t> buffer) override;
  void InTransferWithdrawn(uint8_t endpointAddress, USBD_STATUS status) override;
  USBD_STATUS ResetPipe(uint8_t endpointAddress) override EXCLUDES(mutex_);
  USBD_STATUS SelectConfiguration(uint8_t configurationValue) override;
  // The adapter serializes its power state with its transfers under its own lock.
  void SetDevicePower(kernel::DevicePowerState state) override;

 private:
  TransferResult Control(const SetupPacket& setup, std::span<uint8_t> data);
  void OnDeviceEvent() EXCLUDES(mutex_);

  device::VirtualAdapter& adapter_;
  device::Mutex mutex_;
  BusPort* port_ GUARDED_BY(mutex_) = nullptr;
  std::vector<ControlRecord> controls_ GUARDED_BY(mutex_);
  std::vector<OutRecord> outs_ GUARDED_BY(mutex_);
  std::vector<uint8_t> resets_ GUARDED_BY(mutex_);
};

class VirtualBus {
 public:
  VirtualBus() { kernel::InitializeListHead(&held_); }
  ~VirtualBus() { Stop(); }
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  // Puts `adapter` on a new bus and starts it. Passive level.
  NTSTATUS Start(device::VirtualAdapter* adapter, const UsbBusOptions& options = {});
  // Stops the bus (every outstanding request fails as device gone). Harmless when not started.
  void Stop();

  UsbBus& Bus() { return bus_; }
  kernel::DeviceObject* Pdo() const { return bus_.Pdo(); }
  VirtualEndpoint* Endpoint() { return endpoint_.get(); }

  // Internal requests the adapter leaves unanswered are held, cancellably, as a lower driver that
  // never answers holds them: how many are held now, and how many were cancelled so far.
  size_t HeldInternalRequests() EXCLUDES(heldLock_);
  uint64_t CancelledInternalRequests() EXCLUDES(heldLock_);

 private:
  struct Intercept {
    VirtualBus* bus;
    kernel::DriverDispatch busInternalControl;
  };
  static NTSTATUS DispatchInternalControl(kernel::DeviceObject* device, kernel::Irp* irp);
  static void CancelHeldInternal(kernel::DeviceObject* device, kernel::Irp* irp);
  NTSTATUS AnswerInternal(kernel::Irp* irp, uint32_t code);
  NTSTATUS HoldInternal(kernel::Irp* irp) EXCLUDES(heldLock_);
  // Completes every held request as cancelled (the bus stops).
  void ReleaseHeldInternal() EXCLUDES(heldLock_);

  kernel::SpinLock heldLock_;
  kernel::ListEntry held_ GUARDED_BY(heldLock_);
  size_t heldCount_ GUARDED_BY(heldLock_) = 0;
  uint64_t cancelledCount_ GUARDED_BY(heldLock_) = 0;
  UsbBus bus_;
  device::VirtualAdapter* adapter_ = nullptr;
  std::unique_ptr<VirtualEndpoint> endpoint_;
};

}  // namespace usb
