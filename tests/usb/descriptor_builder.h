// Builds configuration descriptors for tests, piece by piece; Build() fills in wTotalLength
// from what was added, unless the test wants a wrong one.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "usb/descriptors.h"

namespace usb::test {

class ConfigBuilder {
 public:
  explicit ConfigBuilder(uint8_t configurationValue = 1, uint8_t numInterfaces = 1) {
    header_.bConfigurationValue = configurationValue;
    header_.bNumInterfaces = numInterfaces;
  }
  ConfigBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls = 0xFF,
                           uint8_t subClass = 0, uint8_t protocol = 0) {
    InterfaceDescriptor d;
    d.bInterfaceNumber = number;
    d.bAlternateSetting = alternate;
    d.bNumEndpoints = numEndpoints;
    d.bInterfaceClass = cls;
    d.bInterfaceSubClass = subClass;
    d.bInterfaceProtocol = protocol;
    auto b = InterfaceDescriptorBytes(d);
    body_.insert(body_.end(), b.begin(), b.end());
    return *this;
  }
  ConfigBuilder& Endpoint(uint8_t address, PipeType type, uint16_t maxPacket, uint8_t interval = 0) {
    EndpointDescriptor d;
    d.bEndpointAddress = address;
    d.bmAttributes = uint8_t(type);
    d.wMaxPacketSize = maxPacket;
    d.bInterval = interval;
    auto b = EndpointDescriptorBytes(d);
    body_.insert(body_.end(), b.begin(), b.end());
    return *this;
  }
  ConfigBuilder& Raw(std::vector<uint8_t> bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ConfigBuilder& TotalLength(uint16_t total) {
    totalLength_ = total;
    return *this;
  }
  std::vector<uint8_t> Build() const {
    ConfigurationDescriptor header = header_;
    header.wTotalLength = totalLength_.value_or(uint16_t(kConfigurationDescriptorLength + body_.size()));
    auto h = ConfigurationDescriptorBytes(header);
    std::vector<uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  ConfigurationDescriptor header_;
  std::vector<uint8_t> body_;
  std::optional<uint16_t> totalLength_;
};

// The adapter's usual configuration: one vendor interface with bulk OUT 0x02, interrupt IN 0x83
// and, on the second kind, bulk OUT 0x04.
inline std::vector<uint8_t> AdapterConfiguration(bool secondOut = false, uint16_t bulkPacket = 512) {
  ConfigBuilder b(1, 1);
  b.Interface(0, 0, secondOut ? 3 : 2)
      .Endpoint(0x02, PipeType::Bulk, bulkPacket)
      .Endpoint(0x83, PipeType::Interrupt, 64, 4);
  if (secondOut) b.Endpoint(0x04, PipeType::Bulk, bulkPacket);
  return b.Build();
}

}  // namespace usb::test
