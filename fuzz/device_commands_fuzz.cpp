// The virtual adapter's bulk command stream under arbitrary bytes: whatever a host sends, the
// adapter refuses what it cannot use and never reads or writes outside its memory, its surfaces or
// the pictures it shows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "device/adapter.h"
#include "device/profile.h"

namespace {

// A vendor OUT request on the control pipe.
void Vendor(device::VirtualAdapter& adapter, uint8_t request, uint16_t value, uint16_t index) {
  const uint8_t setup[8] = {0x40, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), 0,
                            0};
  (void)adapter.ControlTransfer(std::span<const uint8_t, 8>(setup), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto adapter = device::VirtualAdapter::Create(device::profiles::DualOutputUsb3(), &error);
  if (!adapter) __builtin_trap();
  // Both outputs on, so that what the commands leave in memory is also shown.
  Vendor(*adapter, 0x03, 0, 1);
  Vendor(*adapter, 0x03, 1, 1);
  const std::span<const uint8_t> bytes(data, size);
  // The whole input as one transfer, then again split in two at a point the input chooses, so that
  // headers and payloads also arrive in pieces.
  (void)adapter->BulkOut(0x02, bytes);
  if (size > 2) {
    const size_t cut = (size_t(data[0]) | size_t(data[1]) << 8) % size;
    (void)adapter->BulkOut(0x02, bytes.first(cut));
    (void)adapter->BulkOut(0x02, bytes.subspan(cut));
  }
  for (int output = 0; output < 2; ++output) (void)adapter->ShowOutput(output);
  uint8_t report[64];
  while (adapter->ReportPending()) (void)adapter->InterruptIn(0x83, report);
  return 0;
}
