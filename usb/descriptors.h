// Standard USB descriptors (device, configuration, interface, endpoint, string) read from and
// written to their wire bytes, the search for an interface in a configuration descriptor, and the
// select-configuration request built from the interfaces found.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/status.h"
#include "usb/urb.h"

namespace usb {

constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr uint8_t USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationDescriptorLength = 9;
constexpr size_t kInterfaceDescriptorLength = 9;
constexpr size_t kEndpointDescriptorLength = 7;

// The standard request that reads a descriptor, and the direction bit of bmRequestType.
constexpr uint8_t USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr uint8_t USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr uint8_t USB_ENDPOINT_DIRECTION_IN = 0x80;

struct DeviceDescriptor {
  uint8_t bLength = kDeviceDescriptorLength;
  uint8_t bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  uint16_t bcdUSB = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bMaxPacketSize0 = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 0;
};

struct ConfigurationDescriptor {
  uint8_t bLength = kConfigurationDescriptorLength;
  uint8_t bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  uint16_t wTotalLength = 0;
  uint8_t bNumInterfaces = 0;
  uint8_t bConfigurationValue = 0;
  uint8_t iConfiguration = 0;
  uint8_t bmAttributes = 0x80;
  uint8_t bMaxPower = 0;
};

struct InterfaceDescriptor {
  uint8_t bLength = kInterfaceDescriptorLength;
  uint8_t bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bNumEndpoints = 0;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  uint8_t iInterface = 0;
};

struct EndpointDescriptor {
  uint8_t bLength = kEndpointDescriptorLength;
  uint8_t bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
  uint8_t bEndpointAddress = 0;
  uint8_t bmAttributes = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;

  PipeType Type() const { return PipeType(bmAttributes & 3); }
  bool IsIn() const { return (bEndpointAddress & USB_ENDPOINT_DIRECTION_IN) != 0; }
  // Bytes per packet; the upper bits of wMaxPacketSize count extra transactions per microframe.
  uint16_t MaximumPacketSize() const { return uint16_t(wMaxPacketSize & 0x7FF); }
};

// A string descriptor's text: `characters` UTF-16LE code units starting at `text`, which points
// into the bytes it was parsed from.
struct StringDescriptor {
  uint8_t bLength = 0;
  const uint8_t* text = nullptr;
  size_t characters = 0;
  char16_t CharacterAt(size_t i) const { return char16_t(text[2 * i] | (text[2 * i + 1] << 8)); }
};

// Parsers: STATUS_INVALID_PARAMETER when the bytes are too short, bLength is smaller than the
// record or larger than the bytes, or the type is wrong. Extra bytes after bLength are ignored.
NTSTATUS ParseDeviceDescriptor(std::span<const uint8_t> bytes, DeviceDescriptor* out);
// Reads only the 9-byte header; wTotalLength is not checked against the bytes, so that the
// header read first (to learn the total length) parses on its own.
NTSTATUS ParseConfigurationHeader(std::span<const uint8_t> bytes, ConfigurationDescriptor* out);
NTSTATUS ParseInterfaceDescriptor(std::span<const uint8_t> bytes, InterfaceDescriptor* out);
NTSTATUS ParseEndpointDescriptor(std::span<const uint8_t> bytes, EndpointDescriptor* out);
NTSTATUS ParseStringDescriptor(std::span<const uint8_t> bytes, StringDescriptor* out);

// Writers, for the device side and for tests.
std::array<uint8_t, kDeviceDescriptorLength> DeviceDescriptorBytes(const DeviceDescriptor& d);
std::array<uint8_t, kConfigurationDescriptorLength> ConfigurationDescriptorBytes(const ConfigurationDescriptor& d);
std::array<uint8_t, kInterfaceDescriptorLength> InterfaceDescriptorBytes(const InterfaceDescriptor& d);
std::array<uint8_t, kEndpointDescriptorLength> EndpointDescriptorBytes(const EndpointDescriptor& d);

// Checks a whole configuration descriptor: the header, wTotalLength within `bytes`, and every
// descriptor inside with a bLength of at least 2 that ends within wTotalLength; interface and
// endpoint descriptors at least their record's length. Only bytes below wTotalLength are read.
// STATUS_INVALID_PARAMETER when any of it fails.
NTSTATUS ValidateConfigurationDescriptor(std::span<const uint8_t> bytes, ConfigurationDescriptor* header = nullptr);

// The most endpoints one interface can have (15 IN and 15 OUT besides endpoint 0).
constexpr size_t kMaxInterfaceEndpoints = 30;

// An interface found in a configuration descriptor, with the endpoint descriptors that follow it
// (before the next interface descriptor). `offset` is where its descriptor starts.
struct ParsedInterface {
  InterfaceDescriptor descriptor;
  size_t offset = 0;
  uint8_t endpointCount = 0;
  std::array<EndpointDescriptor, kMaxInterfaceEndpoints> endpoints{};
};

// Matches any value of a search field.
constexpr int kAnyValue = -1;

// Finds the first interface descriptor at or after `startOffset` that matches every search field
// that is not kAnyValue. STATUS_INVALID_PARAMETER for a malformed configuration descriptor
// (ValidateConfigurationDescriptor), or an interface with fewer endpoint descriptors than it
// announces; STATUS_NO_MORE_ENTRIES when no interface matches.
NTSTATUS ParseConfigurationDescriptor(std::span<const uint8_t> configuration, size_t startOffset, int interfaceNumber,
                                      int alternateSetting, int interfaceClass, int interfaceSubClass,
                                      int interfaceProtocol, ParsedInterface* out);

// Builds the select-configuration URB for `interfaces` (found in `configuration`): one block of
// non-paged pool (tag "USBD") holding the URB, the interface information in the same order and
// every interface's pipes, filled from the endpoint descriptors with the default maximum transfer
// size. The URB points at `configuration`, which must outlive it. The caller frees the block with
// FreeUrb. STATUS_INVALID_PARAMETER for a malformed descriptor or an interface not found in it,
// STATUS_INSUFFICIENT_RESOURCES when the pool refuses.
NTSTATUS CreateConfigurationRequest(std::span<const uint8_t> configuration,
                                    std::span<const ParsedInterface> interfaces, Urb** urb);

}  // namespace usb
