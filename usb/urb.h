// USB request blocks: the records a function driver hands its bus driver inside an
// IOCTL_INTERNAL_USB_SUBMIT_URB request, their function codes, transfer flags and USBD status
// codes, and the builders that fill one URB for each function.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/irp.h"
#include "kernel/pool.h"
#include "kernel/status.h"

namespace usb {

// ---- Control code of the internal request that carries a URB (argument1 of the stack location).
constexpr uint32_t IOCTL_INTERNAL_USB_SUBMIT_URB =
    kernel::CtlCode(kernel::FILE_DEVICE_USB, 0, kernel::METHOD_NEITHER, kernel::FILE_ANY_ACCESS);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);

// ---- Function codes --------------------------------------------------------------------------
constexpr uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr uint16_t URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr uint16_t URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr uint16_t URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr uint16_t URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr uint16_t URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr uint16_t URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr uint16_t URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr uint16_t URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr uint16_t URB_FUNCTION_VENDOR_OTHER = 0x0020;

// ---- Transfer flags --------------------------------------------------------------------------
constexpr uint32_t USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 1;
constexpr uint32_t USBD_SHORT_TRANSFER_OK = 2;

// ---- USBD status codes: the outcome of a URB as the bus reports it ---------------------------
using USBD_STATUS = int32_t;
constexpr USBD_STATUS UsbdStatus(uint32_t value) { return static_cast<USBD_STATUS>(value); }

constexpr USBD_STATUS USBD_STATUS_SUCCESS = UsbdStatus(0x00000000);
constexpr USBD_STATUS USBD_STATUS_PENDING = UsbdStatus(0x40000000);
constexpr USBD_STATUS USBD_STATUS_CRC = UsbdStatus(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = UsbdStatus(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = UsbdStatus(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = UsbdStatus(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = UsbdStatus(0xC000000C);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = UsbdStatus(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = UsbdStatus(0x80000300);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = UsbdStatus(0x80000400);
constexpr USBD_STATUS USBD_STATUS_REQUEST_FAILED = UsbdStatus(0x80000500);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = UsbdStatus(0x80000600);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = UsbdStatus(0x80000900);
constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = UsbdStatus(0xC0000E00);
constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = UsbdStatus(0xC0001000);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = UsbdStatus(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = UsbdStatus(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = UsbdStatus(0xC0010000);

// A URB succeeded when its status has the top bit clear (success or pending).
constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }

// The status a bus completes the IRP with for a URB that ended with `status`.
NTSTATUS IrpStatusFromUsbd(USBD_STATUS status);

// Symbolic name of a USBD status for test messages and trace lines.
const char* UsbdStatusName(USBD_STATUS status);

// ---- Handles the bus hands out; opaque to the function driver --------------------------------
struct PipeObject;
struct InterfaceObject;
struct ConfigurationObject;
using PipeHandle = PipeObject*;
using InterfaceHandle = InterfaceObject*;
using ConfigurationHandle = ConfigurationObject*;

enum class PipeType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// The transfer size a pipe gets until its driver chooses one.
constexpr uint32_t kDefaultMaximumTransferSize = 4096;

// One pipe of a selected interface. The bus fills everything but maximumTransferSize, which the
// function driver sets before it submits the select-configuration request.
struct PipeInformation {
  uint16_t maximumPacketSize = 0;
  uint8_t endpointAddress = 0;
  uint8_t interval = 0;
  PipeType pipeType = PipeType::Control;
  PipeHandle pipeHandle = nullptr;
  uint32_t maximumTransferSize = kDefaultMaximumTransferSize;
  uint32_t pipeFlags = 0;
};

// One interface of a select-configuration request with its pipes. `pipes` points at
// `numberOfPipes` entries that the request's owner provides (CreateConfigurationRequest places
// them in the URB's own block).
struct InterfaceInformation {
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  InterfaceHandle interfaceHandle = nullptr;
  uint32_t numberOfPipes = 0;
  PipeInformation* pipes = nullptr;
};

// ---- The request block -----------------------------------------------------------------------

struct UrbHeader {
  uint16_t length;    // bytes of the header and the function's part; the bus refuses less
  uint16_t function;  // URB_FUNCTION_...: says which part of the record is in use
  USBD_STATUS status; // set by the bus when the URB completes
};

// The buffer of a transfer is either an address or an MDL over it; the address wins when both
// are set. `transferred` is what the bus moved.
struct UrbControlDescriptorRequest {
  void* transferBuffer;
  kernel::Mdl* transferBufferMdl;
  uint32_t transferBufferLength;
  uint32_t transferred;
  uint8_t index;
  uint8_t descriptorType;
  uint16_t languageId;
};

// A null configurationDescriptor deconfigures the device. The descriptor must be whole: the bus
// reads wTotalLength bytes of it.
struct UrbSelectConfiguration {
  const uint8_t* configurationDescriptor;
  ConfigurationHandle configurationHandle;  // set by the bus
  uint32_t numberOfInterfaces;
  InterfaceInformation* interfaces;
};

struct UrbBulkOrInterruptTransfer {
  PipeHandle pipeHandle;
  uint32_t transferFlags;
  void* transferBuffer;
  kernel::Mdl* transferBufferMdl;
  uint32_t transferBufferLength;
  uint32_t transferred;
};

// Vendor and class requests; the function code gives type and recipient, the flags direction.
struct UrbControlVendorOrClassRequest {
  uint32_t transferFlags;
  void* transferBuffer;
  kernel::Mdl* transferBufferMdl;
  uint32_t transferBufferLength;
  uint32_t transferred;
  uint8_t requestTypeReservedBits;
  uint8_t request;
  uint16_t value;
  uint16_t index;
};

// Reset (and clear the stall of) a pipe, or abort its outstanding transfers.
struct UrbPipeRequest {
  PipeHandle pipeHandle;
};

struct Urb {
  UrbHeader header;
  union {
    UrbControlDescriptorRequest controlDescriptorRequest;
    UrbSelectConfiguration selectConfiguration;
    UrbBulkOrInterruptTransfer bulkOrInterruptTransfer;
    UrbControlVendorOrClassRequest controlVendorClassRequest;
    UrbPipeRequest pipeRequest;
  };
};

// The length a URB of `function` must at least declare; 0 for a function this stack does not know.
uint16_t UrbLengthFor(uint16_t function);

// Where URBs and their blocks come from.
inline constexpr kernel::PoolTag kUrbTag{"USBD"};

// A zeroed URB from non-paged pool (null when the pool refuses), and its release; FreeUrb also
// releases the block CreateConfigurationRequest returns.
Urb* AllocateUrb();
void FreeUrb(Urb* urb);

// ---- Builders: each clears the URB and fills header and part for one function ---------------

void BuildGetDescriptorRequest(Urb* urb, uint8_t descriptorType, uint8_t index, uint16_t languageId,
                               void* transferBuffer, kernel::Mdl* transferBufferMdl, uint32_t transferBufferLength);

void BuildBulkOrInterruptTransfer(Urb* urb, PipeHandle pipe, void* transferBuffer, kernel::Mdl* transferBufferMdl,
                                  uint32_t transferBufferLength, uint32_t transferFlags);

// `function` is one of the vendor or class functions.
void BuildVendorOrClassRequest(Urb* urb, uint16_t function, uint32_t transferFlags, uint8_t reservedBits,
                               uint8_t request, uint16_t value, uint16_t index, void* transferBuffer,
                               kernel::Mdl* transferBufferMdl, uint32_t transferBufferLength);

// `function` is URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL or URB_FUNCTION_ABORT_PIPE.
void BuildPipeRequest(Urb* urb, uint16_t function, PipeHandle pipe);

// A select-configuration request without a descriptor: puts the device in the unconfigured state.
void BuildDeconfigureRequest(Urb* urb);

// True for the vendor and class functions.
bool IsVendorOrClassFunction(uint16_t function);

}  // namespace usb
