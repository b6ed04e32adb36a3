// The function driver's side of URBs for the bus tests: a request the test allocates so that it
// can cancel it and see where and how it completed, a submission that waits, and selecting the
// first interface of a configuration.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <thread>

#include "kernel/device.h"
#include "kernel/irp.h"
#include "kernel/irql.h"
#include "kernel/sync.h"
#include "usb/descriptors.h"
#include "usb/urb.h"

namespace usb::test {

inline constexpr kernel::Duration kPatience = kernel::Duration::Seconds(30);

// A URB sent in a request that the test allocates, so that it can be cancelled and its
// completion observed: where it ran, at which level, with which status.
class AsyncUrb {
 public:
  AsyncUrb() { std::memset(static_cast<void*>(&urb), 0, sizeof urb); }
  ~AsyncUrb() {
    if (irp_) kernel::FreeIrp(irp_);
  }
  AsyncUrb(const AsyncUrb&) = delete;
  AsyncUrb& operator=(const AsyncUrb&) = delete;

  NTSTATUS Submit(kernel::DeviceObject* pdo) {
    irp_ = kernel::AllocateIrp(pdo->stackSize);
    if (!irp_) return STATUS_INSUFFICIENT_RESOURCES;
    kernel::IoStackLocation* next = kernel::GetNextIrpStackLocation(irp_);
    next->majorFunction = kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->parameters.deviceIoControl.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->parameters.others.argument1 = &urb;
    kernel::SetCompletionRoutine(irp_, &OnComplete, this, true, true, true);
    return kernel::CallDriver(pdo, irp_);
  }
  bool Wait() { return kernel::WaitForSingleObject(done_, kPatience) == STATUS_SUCCESS; }
  bool Done() const { return done_.ReadState(); }
  bool Cancel() { return kernel::CancelIrp(irp_); }

  Urb urb;
  NTSTATUS status = STATUS_PENDING;
  kernel::Irql irql = kernel::Irql::Passive;
  std::thread::id thread;

 private:
  static NTSTATUS OnComplete(kernel::DeviceObject*, kernel::Irp* irp, void* context) {
    auto* self = static_cast<AsyncUrb*>(context);
    self->status = irp->ioStatus.status;
    self->irql = kernel::CurrentIrql();
    self->thread = std::this_thread::get_id();
    self->done_.Set();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  kernel::Irp* irp_ = nullptr;
  kernel::Event done_{kernel::EventType::Notification, false};
};

// As the function driver submits a URB and waits for it.
inline NTSTATUS SubmitSync(kernel::DeviceObject* pdo, Urb* urb) {
  kernel::Event event(kernel::EventType::Notification, false);
  kernel::IoStatusBlock iosb;
  kernel::Irp* irp =
      kernel::BuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, true, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  kernel::GetNextIrpStackLocation(irp)->parameters.others.argument1 = urb;
  NTSTATUS status = kernel::CallDriver(pdo, irp);
  if (status == STATUS_PENDING) {
    (void)kernel::WaitForSingleObject(event);
    status = iosb.status;
  }
  return status;
}

// Selects interface 0 of `configuration` and hands back its pipes by endpoint address.
inline NTSTATUS SelectInterface0(kernel::DeviceObject* pdo, std::span<const uint8_t> configuration,
                                 std::map<uint8_t, PipeHandle>* pipes) {
  ParsedInterface interface;
  NTSTATUS status = ParseConfigurationDescriptor(configuration, 0, 0, 0, kAnyValue, kAnyValue, kAnyValue, &interface);
  if (!NT_SUCCESS(status)) return status;
  Urb* urb = nullptr;
  status = CreateConfigurationRequest(configuration, {&interface, 1}, &urb);
  if (!NT_SUCCESS(status)) return status;
  status = SubmitSync(pdo, urb);
  if (NT_SUCCESS(status)) {
    const InterfaceInformation& info = urb->selectConfiguration.interfaces[0];
    for (uint32_t i = 0; i < info.numberOfPipes; ++i) (*pipes)[info.pipes[i].endpointAddress] = info.pipes[i].pipeHandle;
  }
  FreeUrb(urb);
  return status;
}

}  // namespace usb::test
