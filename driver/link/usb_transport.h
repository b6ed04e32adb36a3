// The driver's edge to the USB stack beneath it: configuring the device and finding its pipes,
// bulk transfers (chunked inside one request, with a 10-second time-out), vendor and class
// control transfers, pipe reset, deconfiguration, the control mutex and raw writes on pipe
// channels.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/clock.h"
#include "kernel/irp.h"
#include "kernel/status.h"
#include "usb/urb.h"

namespace driver {

// What one URB of a bulk transfer carries at most: the small size on systems whose stack cannot
// take more, and for full-speed endpoints; the large size otherwise.
inline constexpr uint32_t kMaxTransferSizeSmall = 65536;
inline constexpr uint32_t kMaxTransferSizeLarge = 0xFF000;

inline constexpr uint32_t kControlTimeoutMs = 2000;
inline constexpr kernel::Duration kBulkTimeout = kernel::Duration::Seconds(10);
inline constexpr kernel::Duration kControlMutexWait = kernel::Duration::Seconds(5);

// A configuration descriptor may announce more interfaces than it holds; the walk tries no
// interface number at or beyond this.
inline constexpr uint32_t kMaxInterfaceNumbers = 32;

inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint8_t kStatusEndpoint = 0x83;
inline constexpr uint8_t kSecondOutEndpoint = 0x04;

inline constexpr uint8_t kRequestTypeVendorBit = 0x40;
inline constexpr uint8_t kRequestTypeInBit = 0x80;

inline constexpr kernel::PoolTag kTagUsbConfiguration("USBC");
inline constexpr kernel::PoolTag kTagTransferContext("COMP");

// The largest transfer one URB may carry on this system: the small size when the system offers
// WDM 1.48 but not 6.0, the large size otherwise.
uint32_t SystemMaxTransferSize();


// While the adapter is powered down (AdapterContext::poweredDown) the vendor, client, bulk and
// pipe-write paths below send nothing and answer STATUS_DEVICE_POWERED_OFF; configuration and
// pipe resets still go to the bus, which answers for a sleeping device itself.

// Sends one URB to the lower device and waits for it without time-out; returns the request's
// status (the URB keeps its own). Passive level.
NTSTATUS SubmitUrbSync(AdapterContext& adapter, usb::Urb* urb);

// Reads the device and configuration descriptors, selects configuration 1 and records the pipes,
// the speed class and the device's identity, with its product string (US English, or the first
// language the device lists) when it names one. Passive level, Plug and Play thread.
NTSTATUS ConfigureDevice(AdapterContext& adapter);

// Puts the device back in the unconfigured state and forgets what configuration kept (pipes,
// descriptor, interface copy), whatever the device answers. Passive level, Plug and Play thread.
NTSTATUS Deconfigure(AdapterContext& adapter);
// Forgets what configuration kept (pipes, descriptor, interface copy) without asking the device:
// for removal, when there is no device left to ask. A second call does nothing.
void ForgetConfiguration(AdapterContext& adapter);

// Sends `length` bytes of `buffer` to an OUT pipe. `nonPaged` says the buffer needs no memory
// descriptor list. STATUS_INVALID_DEVICE_STATE once the device is gone (nothing is sent),
// STATUS_UNSUCCESSFUL when the device is not started, STATUS_CANCELLED after the 10-second
// time-out; a chunk the device did not take whole ends the transfer with STATUS_UNSUCCESSFUL.
// Passive level.
NTSTATUS BulkTransfer(AdapterContext& adapter, UsbPipeHandle pipe, void* buffer, uint32_t length, bool nonPaged);

// The control mutex: waited for at most 5 seconds.
bool AcquireControl(AdapterContext& adapter) TRY_ACQUIRE(true, adapter.controlMutex);
void ReleaseControl(AdapterContext& adapter) RELEASE(adapter.controlMutex);

// One vendor request to the device. Bit 0x40 of `requestType` must be set (else
// STATUS_INVALID_PARAMETER); bit 0x80 makes it an IN request, whose received byte count goes to
// `transferred`. A time-out cancels it and adds ErrorCode bit 0x4, a failure bit 0x2. Passive
// level.
NTSTATUS ControlTransfer(AdapterContext& adapter, uint8_t requestType, uint8_t request, uint16_t value,
                         uint16_t index, void* buffer, uint32_t length, uint32_t timeoutMs, uint32_t* transferred)
    REQUIRES(adapter.controlMutex);

// The same request without the control mutex: only for the client's raw vendor request, which
// goes out beside the driver's own requests rather than waiting behind them.
NTSTATUS ControlTransferUnserialized(AdapterContext& adapter, uint8_t requestType, uint8_t request, uint16_t value,
                                     uint16_t index, void* buffer, uint32_t length, uint32_t timeoutMs,
                                     uint32_t* transferred);

// A class (type 1) or vendor (type 2) request for a client, to the device, interface, endpoint
// or other recipient (0 to 3), IN when `direction` is 1 and OUT when 0. Takes the control mutex
// itself: STATUS_TIMEOUT, nothing sent, when it is not obtained in 5 seconds. Passive level.
NTSTATUS ClientControlTransfer(AdapterContext& adapter, uint8_t type, uint8_t recipient, uint8_t request,
                               uint16_t value, uint16_t index, void* buffer, uint32_t length, uint8_t direction,
                               uint32_t* transferred, uint32_t timeoutMs) EXCLUDES(adapter.controlMutex);

// Clears a stall on the pipe. A failure marks the device gone when the stack says so, and
// returns STATUS_UNSUCCESSFUL. Passive level.
NTSTATUS ResetPipe(AdapterContext& adapter, UsbPipeHandle pipe);

// IRP_MJ_WRITE on a pipe channel: the caller's bytes go to pipe (channel value & 0xFF) of the
// selected interface, chunk after chunk inside the one request. A channel that is not a pipe
// channel gets STATUS_INVALID_HANDLE, a pipe number beyond the interface's pipes
// STATUS_INVALID_PARAMETER, a write without bytes success at once.
NTSTATUS DispatchPipeWrite(kernel::DeviceObject* device, kernel::Irp* irp);

}  // namespace driver
