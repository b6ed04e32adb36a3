// USB descriptor parsing under arbitrary bytes from a device: configuration descriptors are
// validated, walked for every interface and turned into select-configuration requests without
// reading past their end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/machine.h"
#include "usb/urb.h"
#include "usb/descriptors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kernel::machine::Boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the bytes the device sent, so that a read past them is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> view(bytes);
  usb::DeviceDescriptor device;
  (void)usb::ParseDeviceDescriptor(view, &device);
  usb::StringDescriptor text;
  (void)usb::ParseStringDescriptor(view, &text);
  usb::ConfigurationDescriptor header;
  if (!NT_SUCCESS(usb::ValidateConfigurationDescriptor(view, &header))) return 0;
  std::vector<usb::ParsedInterface> found;
  size_t offset = 0;
  while (found.size() < 8) {
    usb::ParsedInterface parsed;
    if (!NT_SUCCESS(usb::ParseConfigurationDescriptor(view, offset, usb::kAnyValue, usb::kAnyValue, usb::kAnyValue,
                                                      usb::kAnyValue, usb::kAnyValue, &parsed))) {
      break;
    }
    if (parsed.endpointCount > usb::kMaxInterfaceEndpoints) __builtin_trap();
    found.push_back(parsed);
    offset = parsed.offset + 1;
  }
  usb::Urb* urb = nullptr;
  if (NT_SUCCESS(usb::CreateConfigurationRequest(view, found, &urb))) usb::FreeUrb(urb);
  return 0;
}
