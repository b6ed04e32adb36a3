// Descriptor builders of the virtual adapter.
#include "device/descriptors.h"

#include "device/wire.h"

namespace device {

namespace {
// One endpoint descriptor's contents: the address with its direction bit, the transfer type in the
// attributes (2 bulk, 3 interrupt), the maximum packet size and the polling interval.
struct EndpointLayout {
  uint8_t address;
  uint8_t attributes;  // 2 bulk, 3 interrupt
  uint16_t maxPacket;
  uint8_t interval;
};

// Builds the one endpoint list that both HasEndpoint and BuildConfigurationDescriptor read, so the
// endpoints a host is told about and the ones accepted here cannot disagree. The bulk OUT endpoint
// is always first. SecondKind devices add a second bulk endpoint for the cursor; every other kind
// adds an interrupt IN status endpoint with 64-byte packets.
std::vector<EndpointLayout> Endpoints(const AdapterProfile& profile) {
  std::vector<EndpointLayout> endpoints;
  endpoints.push_back({kBulkOutEndpoint, 2, BulkMaxPacketSize(profile.speed), 0});
  if (profile.kind == DeviceKind::SecondKind) {
    endpoints.push_back({kCursorEndpoint, 2, BulkMaxPacketSize(profile.speed), 0});
  } else {
    // Full speed counts the interval in frames; faster buses in 2^(n-1) microframes: 1 ms both.
    const uint8_t interval = profile.speed == UsbSpeed::Full ? 1 : 4;
    endpoints.push_back({kStatusEndpoint, 3, 64, interval});
  }
  return endpoints;
}
}  // namespace

// Linear search of the profile's endpoint list; endpoint zero is not in it, so it is never
// reported here.
bool HasEndpoint(const AdapterProfile& profile, uint8_t address) {
  for (const EndpointLayout& e : Endpoints(profile)) {
    if (e.address == address) return true;
  }
  return false;
}

// The 18-byte device descriptor (type 1). A string index stays zero when its profile string is
// empty, so no index points at a string that BuildStringDescriptor would refuse. The last byte
// reports the single configuration.
std::vector<uint8_t> BuildDeviceDescriptor(const AdapterProfile& profile) {
  std::vector<uint8_t> d(18, 0);
  d[0] = 18;
  d[1] = 1;
  wire::PutU16(d, 2, profile.bcdUsb);
  d[4] = 0;  // class per interface
  d[5] = 0;
  d[6] = 0;
  d[7] = profile.speed == UsbSpeed::Super ? 9 : 64;  // SuperSpeed gives the exponent: 512 bytes
  wire::PutU16(d, 8, profile.vendorId);
  wire::PutU16(d, 10, profile.productId);
  wire::PutU16(d, 12, profile.bcdDevice);
  d[14] = profile.manufacturer.empty() ? 0 : kStringManufacturer;
  d[15] = profile.product.empty() ? 0 : kStringProduct;
  d[16] = profile.serialNumber.empty() ? 0 : kStringSerial;
  d[17] = 1;
  return d;
}

// Configuration, interface and endpoint descriptors returned as one block. The size is fixed
// before any byte is written: at high speed with two endpoints it is 9 + 9 + 2 x 7 = 32 bytes; at
// SuperSpeed each endpoint gains a 6-byte companion, giving 9 + 9 + 2 x 13 = 44 bytes.
std::vector<uint8_t> BuildConfigurationDescriptor(const AdapterProfile& profile) {
  const std::vector<EndpointLayout> endpoints = Endpoints(profile);
  const bool super = profile.speed == UsbSpeed::Super;
  // Every descriptor is written in place into a buffer of the final size.
  constexpr size_t kEndpointLength = 7;
  constexpr size_t kCompanionLength = 6;
  const size_t perEndpoint = kEndpointLength + (super ? kCompanionLength : 0);
  std::vector<uint8_t> d(9 + 9 + endpoints.size() * perEndpoint, 0);
  d[0] = 9;
  d[1] = 2;
  // The total length covers every descriptor that follows, so it is taken from the buffer, which
  // already has its final size.
  wire::PutU16(d, 2, static_cast<uint16_t>(d.size()));
  d[4] = 1;  // one interface
  d[5] = kConfigurationValue;
  d[7] = 0x80;
  // Power is counted in 8 mA units at SuperSpeed and in 2 mA units otherwise: 112 x 8 = 896 and
  // 250 x 2 = 500.
  d[8] = static_cast<uint8_t>(super ? 112 : 250);  // 896 mA / 500 mA
  // The interface: vendor-specific, all the endpoints in one alternate setting.
  d[9] = 9;
  d[10] = 4;
  // Endpoint zero is not counted. Subclass and protocol stay zero under the vendor-specific class.
  d[13] = static_cast<uint8_t>(endpoints.size());
  d[14] = 0xFF;
  size_t at = 18;
  for (const EndpointLayout& e : endpoints) {
    d[at] = kEndpointLength;
    d[at + 1] = 5;
    d[at + 2] = e.address;
    d[at + 3] = e.attributes;
    wire::PutU16(d, at + 4, e.maxPacket);
    d[at + 6] = e.interval;
    at += kEndpointLength;
    if (super) {
      // SuperSpeed endpoint companion: bursts of 4 packets on bulk, one packet per interval else.
      d[at] = kCompanionLength;
      d[at + 1] = 0x30;
      // The burst field holds the packet count minus one, so 3 means bursts of 4. Bytes per
      // interval are only filled in for interrupt endpoints.
      d[at + 2] = e.attributes == 2 ? 3 : 0;
      wire::PutU16(d, at + 4, e.attributes == 3 ? e.maxPacket : 0);
      at += kCompanionLength;
    }
  }
  return d;
}

// Returns nothing below release 2.1 (0x0210). The 5-byte header holds a length, type 0x0F, a total
// length written at the end, and a capability count that starts at 1.
std::optional<std::vector<uint8_t>> BuildBosDescriptor(const AdapterProfile& profile) {
  if (profile.bcdUsb < 0x0210) return std::nullopt;
  std::vector<uint8_t> d = {5, 0x0F, 0, 0, 1};
  const uint8_t usb2Extension[7] = {7, 0x10, 2, 0x02, 0, 0, 0};  // link power management
  d.insert(d.end(), std::begin(usb2Extension), std::end(usb2Extension));
  if (profile.speed == UsbSpeed::Super) {
    // Full, high and SuperSpeed supported; full speed is the lowest fully functional one.
    const uint8_t superSpeed[10] = {10, 0x10, 3, 0, 0x0E, 0, 1, 10, 0xFF, 0x07};
    d.insert(d.end(), std::begin(superSpeed), std::end(superSpeed));
    d[4] = 2;
  }
  // The total length is 5 + 7 = 12 bytes, or 22 once the 10-byte SuperSpeed capability has been
  // appended.
  wire::PutU16(d, 2, static_cast<uint16_t>(d.size()));
  return d;
}

// Decodes by lead byte only. A byte that starts no sequence, or a sequence that would run past the
// end, becomes U+FFFD and consumes one byte. Code points above 0xFFFF become surrogate pairs; for
// example U+1F600 minus 0x10000 is 0xF600, which gives 0xD800 + 0x3D = 0xD83D and then 0xDC00 +
// 0x200 = 0xDE00.
std::vector<uint8_t> EncodeUtf16Le(std::string_view utf8) {
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
      cp = (c & 0x0Fu) << 12 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu) << 6 |
           (static_cast<uint8_t>(utf8[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
      cp = (c & 0x07u) << 18 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu) << 12 |
           (static_cast<uint8_t>(utf8[i + 2]) & 0x3Fu) << 6 |
           (static_cast<uint8_t>(utf8[i + 3]) & 0x3Fu);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> BuildStringDescriptor(const AdapterProfile& profile,
                                                          uint8_t index) {
  // Language table: one language ID, 0x0409, stored little-endian.
  if (index == 0) return std::vector<uint8_t>{4, 3, 0x09, 0x04};
  const std::string* text = nullptr;
  if (index == kStringManufacturer) text = &profile.manufacturer;
  if (index == kStringProduct) text = &profile.product;
  if (index == kStringSerial) text = &profile.serialNumber;
  if (text == nullptr || text->empty()) return std::nullopt;
  std::vector<uint8_t> payload = EncodeUtf16Le(*text);
  // A descriptor's length byte is at most 254, so the payload is limited to 252 bytes. Because 252
  // is even, no 16-bit unit is split.
  if (payload.size() > 252) payload.resize(252);
  std::vector<uint8_t> d = {static_cast<uint8_t>(payload.size() + 2), 3};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

}  // namespace device
