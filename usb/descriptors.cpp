// Parsing and writing of standard descriptors, the interface search in a configuration
// descriptor, and the select-configuration request.
#include "usb/descriptors.h"

#include <cstring>
#include <new>

#include "usb/wire.h"

namespace usb {
namespace {

// The common checks: enough bytes for the record, a bLength that covers it and lies within the
// bytes, and the right type.
bool Fits(std::span<const uint8_t> bytes, size_t recordLength, uint8_t type) {
  // The checks run left to right, so bLength and the type byte are read only once `bytes` holds at
  // least recordLength bytes. A bLength longer than the record passes, and the parsers ignore its
  // extra bytes: a 9-byte endpoint record with bLength 9 fits the 7-byte minimum.
  return bytes.size() >= recordLength && bytes[0] >= recordLength && bytes[0] <= bytes.size() && bytes[1] == type;
}

// A wanted value other than kAnyValue that lies outside 0..255 never matches, because the field is
// compared as an int.
bool Matches(int wanted, uint8_t actual) { return wanted == kAnyValue || wanted == int(actual); }

}  // namespace

// Fields come from fixed offsets, with each 16-bit field read little-endian. On a null output or a
// failed check, `d` is left untouched.
NTSTATUS ParseDeviceDescriptor(std::span<const uint8_t> b, DeviceDescriptor* d) {
  if (!d || !Fits(b, kDeviceDescriptorLength, USB_DEVICE_DESCRIPTOR_TYPE)) return STATUS_INVALID_PARAMETER;
  d->bLength = b[0];
  d->bDescriptorType = b[1];
  d->bcdUSB = ReadLe16(&b[2]);
  d->bDeviceClass = b[4];
  d->bDeviceSubClass = b[5];
  d->bDeviceProtocol = b[6];
  d->bMaxPacketSize0 = b[7];
  d->idVendor = ReadLe16(&b[8]);
  d->idProduct = ReadLe16(&b[10]);
  d->bcdDevice = ReadLe16(&b[12]);
  d->iManufacturer = b[14];
  d->iProduct = b[15];
  d->iSerialNumber = b[16];
  d->bNumConfigurations = b[17];
  return STATUS_SUCCESS;
}

NTSTATUS ParseConfigurationHeader(std::span<const uint8_t> b, ConfigurationDescriptor* d) {
  if (!d || !Fits(b, kConfigurationDescriptorLength, USB_CONFIGURATION_DESCRIPTOR_TYPE)) {
    return STATUS_INVALID_PARAMETER;
  }
  d->bLength = b[0];
  d->bDescriptorType = b[1];
  d->wTotalLength = ReadLe16(&b[2]);
  d->bNumInterfaces = b[4];
  d->bConfigurationValue = b[5];
  d->iConfiguration = b[6];
  d->bmAttributes = b[7];
  d->bMaxPower = b[8];
  return STATUS_SUCCESS;
}

NTSTATUS ParseInterfaceDescriptor(std::span<const uint8_t> b, InterfaceDescriptor* d) {
  if (!d || !Fits(b, kInterfaceDescriptorLength, USB_INTERFACE_DESCRIPTOR_TYPE)) return STATUS_INVALID_PARAMETER;
  d->bLength = b[0];
  d->bDescriptorType = b[1];
  d->bInterfaceNumber = b[2];
  d->bAlternateSetting = b[3];
  d->bNumEndpoints = b[4];
  d->bInterfaceClass = b[5];
  d->bInterfaceSubClass = b[6];
  d->bInterfaceProtocol = b[7];
  d->iInterface = b[8];
  return STATUS_SUCCESS;
}

NTSTATUS ParseEndpointDescriptor(std::span<const uint8_t> b, EndpointDescriptor* d) {
  if (!d || !Fits(b, kEndpointDescriptorLength, USB_ENDPOINT_DESCRIPTOR_TYPE)) return STATUS_INVALID_PARAMETER;
  d->bLength = b[0];
  d->bDescriptorType = b[1];
  d->bEndpointAddress = b[2];
  d->bmAttributes = b[3];
  d->wMaxPacketSize = ReadLe16(&b[4]);
  d->bInterval = b[6];
  return STATUS_SUCCESS;
}

// `text` points into the caller's bytes and is not copied, so the span must outlive `d`. Fits
// bounds bLength by the span size, so the characters lie inside it. For bLength 7 the count is (7
// - 2) / 2 = 2, and bLength 2 gives 0.
NTSTATUS ParseStringDescriptor(std::span<const uint8_t> b, StringDescriptor* d) {
  if (!d || !Fits(b, 2, USB_STRING_DESCRIPTOR_TYPE)) return STATUS_INVALID_PARAMETER;
  d->bLength = b[0];
  d->text = b.data() + 2;
  d->characters = (size_t(b[0]) - 2) / 2;  // an odd last byte is not half a character
  return STATUS_SUCCESS;
}

// Fields are written as the struct holds them, bLength and type included, with 16-bit fields
// little-endian.
std::array<uint8_t, kDeviceDescriptorLength> DeviceDescriptorBytes(const DeviceDescriptor& d) {
  std::array<uint8_t, kDeviceDescriptorLength> b{};
  b[0] = d.bLength;
  b[1] = d.bDescriptorType;
  WriteLe16(&b[2], d.bcdUSB);
  b[4] = d.bDeviceClass;
  b[5] = d.bDeviceSubClass;
  b[6] = d.bDeviceProtocol;
  b[7] = d.bMaxPacketSize0;
  WriteLe16(&b[8], d.idVendor);
  WriteLe16(&b[10], d.idProduct);
  WriteLe16(&b[12], d.bcdDevice);
  b[14] = d.iManufacturer;
  b[15] = d.iProduct;
  b[16] = d.iSerialNumber;
  b[17] = d.bNumConfigurations;
  return b;
}

std::array<uint8_t, kConfigurationDescriptorLength> ConfigurationDescriptorBytes(const ConfigurationDescriptor& d) {
  std::array<uint8_t, kConfigurationDescriptorLength> b{};
  b[0] = d.bLength;
  b[1] = d.bDescriptorType;
  WriteLe16(&b[2], d.wTotalLength);
  b[4] = d.bNumInterfaces;
  b[5] = d.bConfigurationValue;
  b[6] = d.iConfiguration;
  b[7] = d.bmAttributes;
  b[8] = d.bMaxPower;
  return b;
}

std::array<uint8_t, kInterfaceDescriptorLength> InterfaceDescriptorBytes(const InterfaceDescriptor& d) {
  // The initializer order follows the 9-byte wire layout. Every field is a single byte, so nothing
  // needs WriteLe16.
  return {d.bLength,         d.bDescriptorType,    d.bInterfaceNumber,   d.bAlternateSetting, d.bNumEndpoints,
          d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface};
}

std::array<uint8_t, kEndpointDescriptorLength> EndpointDescriptorBytes(const EndpointDescriptor& d) {
  std::array<uint8_t, kEndpointDescriptorLength> b{};
  b[0] = d.bLength;
  b[1] = d.bDescriptorType;
  b[2] = d.bEndpointAddress;
  b[3] = d.bmAttributes;
  WriteLe16(&b[4], d.wMaxPacketSize);
  b[6] = d.bInterval;
  return b;
}

// Walks the record chain after the header up to wTotalLength; bytes past it are ignored. For a
// header of 9, an interface of 9 at offset 9 and an endpoint of 7 at offset 18, a wTotalLength of
// 25 ends the walk exactly on the last record.
NTSTATUS ValidateConfigurationDescriptor(std::span<const uint8_t> bytes, ConfigurationDescriptor* header) {
  ConfigurationDescriptor config;
  if (!NT_SUCCESS(ParseConfigurationHeader(bytes, &config))) return STATUS_INVALID_PARAMETER;
  const size_t total = config.wTotalLength;
  // wTotalLength must cover at least the header and must not claim more bytes than were given.
  if (total < config.bLength || total > bytes.size()) return STATUS_INVALID_PARAMETER;
  for (size_t offset = config.bLength; offset < total;) {
    // The length and type bytes of the next record must both lie inside the total.
    if (total - offset < 2) return STATUS_INVALID_PARAMETER;
    const size_t length = bytes[offset];
    const uint8_t type = bytes[offset + 1];
    // A length below 2 would stall the walk (0) or overlap the next header. A length past the
    // total would let the parsers read beyond it.
    if (length < 2 || length > total - offset) return STATUS_INVALID_PARAMETER;
    // Interface and endpoint records must hold their fixed fields, so the later parse calls on
    // them cannot fail.
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < kInterfaceDescriptorLength) return STATUS_INVALID_PARAMETER;
    if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < kEndpointDescriptorLength) return STATUS_INVALID_PARAMETER;
    offset += length;
  }
  // `header` is written only on success.
  if (header) *header = config;
  return STATUS_SUCCESS;
}

// Returns the first interface record at or after startOffset that matches all five criteria, with
// kAnyValue as a wildcard. Passing a start just past a found offset resumes the search after that
// record. STATUS_NO_MORE_ENTRIES means no record matched.
NTSTATUS ParseConfigurationDescriptor(std::span<const uint8_t> configuration, size_t startOffset, int interfaceNumber,
                                      int alternateSetting, int interfaceClass, int interfaceSubClass,
                                      int interfaceProtocol, ParsedInterface* out) {
  ConfigurationDescriptor config;
  if (!out || !NT_SUCCESS(ValidateConfigurationDescriptor(configuration, &config))) return STATUS_INVALID_PARAMETER;
  // From here on every descriptor is known to lie within the first wTotalLength bytes.
  const auto bytes = configuration.first(config.wTotalLength);
  // Validation guarantees each record has a length of at least 2 and a type byte in range, so
  // stepping by bLength stays on record starts. A startOffset inside a record simply skips to the
  // next start at or after it.
  for (size_t offset = config.bLength; offset < bytes.size(); offset += bytes[offset]) {
    if (offset < startOffset || bytes[offset + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) continue;
    InterfaceDescriptor interface;
    // The result is ignored because validation already proved the length and type that Fits
    // checks.
    ParseInterfaceDescriptor(bytes.subspan(offset, bytes[offset]), &interface);
    if (!Matches(interfaceNumber, interface.bInterfaceNumber) ||
        !Matches(alternateSetting, interface.bAlternateSetting) ||
        !Matches(interfaceClass, interface.bInterfaceClass) ||
        !Matches(interfaceSubClass, interface.bInterfaceSubClass) ||
        !Matches(interfaceProtocol, interface.bInterfaceProtocol)) {
      continue;
    }
    // This is rejected before anything is written to `out`, since out->endpoints cannot hold more
    // than kMaxInterfaceEndpoints.
    if (interface.bNumEndpoints > kMaxInterfaceEndpoints) return STATUS_INVALID_PARAMETER;
    out->descriptor = interface;
    out->offset = offset;
    out->endpointCount = 0;
    // Endpoints are collected from the records that follow the interface, until bNumEndpoints are
    // found or the configuration ends.
    for (size_t at = offset + bytes[offset]; at < bytes.size() && out->endpointCount < interface.bNumEndpoints;
         at += bytes[at]) {
      const uint8_t type = bytes[at + 1];
      // The next interface record, whether another interface or another alternate setting, ends
      // this one's records.
      if (type == USB_INTERFACE_DESCRIPTOR_TYPE) break;
      if (type != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;  // class-specific and companion descriptors
      ParseEndpointDescriptor(bytes.subspan(at, bytes[at]), &out->endpoints[out->endpointCount++]);
    }
    // With too few endpoint records, `out` already holds the descriptor and the endpoints read so
    // far when the error returns.
    if (out->endpointCount != interface.bNumEndpoints) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MORE_ENTRIES;
}

// Builds one zeroed non-paged block that holds the Urb, then the interface array, then the pipe
// array, with the Urb's pointers aimed into that same block. configurationDescriptor points at the
// caller's bytes, which are not copied.
NTSTATUS CreateConfigurationRequest(std::span<const uint8_t> configuration,
                                    std::span<const ParsedInterface> interfaces, Urb** urb) {
  if (!urb) return STATUS_INVALID_PARAMETER;
  *urb = nullptr;
  ConfigurationDescriptor config;
  if (!NT_SUCCESS(ValidateConfigurationDescriptor(configuration, &config))) return STATUS_INVALID_PARAMETER;

  // Each interface must be the one its offset names in this descriptor, so that a list found in
  // another descriptor cannot slip through.
  size_t pipeCount = 0;
  for (const ParsedInterface& parsed : interfaces) {
    ParsedInterface check;
    // The search runs from parsed.offset, so check.offset equals it only when the record at that
    // very offset is the named interface and alternate setting, not a later one.
    if (ParseConfigurationDescriptor(configuration, parsed.offset, parsed.descriptor.bInterfaceNumber,
                                     parsed.descriptor.bAlternateSetting, kAnyValue, kAnyValue, kAnyValue,
                                     &check) != STATUS_SUCCESS ||
        check.offset != parsed.offset || check.endpointCount != parsed.endpointCount) {
      return STATUS_INVALID_PARAMETER;
    }
    pipeCount += parsed.endpointCount;
  }

  const size_t interfacesAt = sizeof(Urb);
  const size_t pipesAt = interfacesAt + interfaces.size() * sizeof(InterfaceInformation);
  // For 2 interfaces with 3 pipes in all, the total is sizeof(Urb) + 2 *
  // sizeof(InterfaceInformation) + 3 * sizeof(PipeInformation).
  const size_t total = pipesAt + pipeCount * sizeof(PipeInformation);
  // The arrays sit back to back after the Urb, so each one starts aligned only if the size of the
  // one before it is a multiple of its alignment.
  static_assert(sizeof(Urb) % alignof(InterfaceInformation) == 0 &&
                sizeof(InterfaceInformation) % alignof(PipeInformation) == 0);
  auto* block = static_cast<uint8_t*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, total, kUrbTag, kernel::PoolFlags::Zeroed));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;

  Urb* request = new (block) Urb{};
  request->header.function = URB_FUNCTION_SELECT_CONFIGURATION;
  request->header.length = UrbLengthFor(URB_FUNCTION_SELECT_CONFIGURATION);
  request->header.status = USBD_STATUS_SUCCESS;
  auto& select = request->selectConfiguration;
  select.configurationDescriptor = configuration.data();
  select.numberOfInterfaces = uint32_t(interfaces.size());
  // With no interfaces, numberOfInterfaces is 0 and the pointer is null.
  select.interfaces = interfaces.empty() ? nullptr : reinterpret_cast<InterfaceInformation*>(block + interfacesAt);
  auto* pipes = reinterpret_cast<PipeInformation*>(block + pipesAt);

  for (size_t i = 0; i < interfaces.size(); ++i) {
    const ParsedInterface& parsed = interfaces[i];
    // `pipes` advances across all interfaces, so each interface takes the next slice. If interface
    // 0 has 2 endpoints and interface 1 has 1, they get pipes[0..1] and pipes[2].
    auto* info = new (&select.interfaces[i]) InterfaceInformation{};
    info->interfaceNumber = parsed.descriptor.bInterfaceNumber;
    info->alternateSetting = parsed.descriptor.bAlternateSetting;
    info->interfaceClass = parsed.descriptor.bInterfaceClass;
    info->interfaceSubClass = parsed.descriptor.bInterfaceSubClass;
    info->interfaceProtocol = parsed.descriptor.bInterfaceProtocol;
    info->numberOfPipes = parsed.endpointCount;
    // An interface without endpoints gets a null pipe pointer instead of one aimed at the next
    // interface's slice.
    info->pipes = parsed.endpointCount ? pipes : nullptr;
    for (size_t p = 0; p < parsed.endpointCount; ++p) {
      const EndpointDescriptor& endpoint = parsed.endpoints[p];
      auto* pipe = new (pipes++) PipeInformation{};
      pipe->endpointAddress = endpoint.bEndpointAddress;
      pipe->pipeType = endpoint.Type();
      pipe->maximumPacketSize = endpoint.MaximumPacketSize();
      pipe->interval = endpoint.bInterval;
    }
  }
  *urb = request;
  return STATUS_SUCCESS;
}

}  // namespace usb
