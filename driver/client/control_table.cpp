// The control table's own rules, checked when the driver is built, and the output length a row
// requires of a request.
#include "driver/client/control_table.h"

#include "usb/wire.h"

namespace driver {
namespace {

constexpr bool EveryRowIsConsistent() {
  for (size_t i = 0; i < kControlTable.size(); ++i) {
    const ControlRow& row = kControlTable[i];
    if (kernel::IoctlMethod(row.code) != row.method) return false;
    if (kernel::IoctlDeviceType(row.code) != kernel::FILE_DEVICE_UNKNOWN) return false;
    if (row.name.empty()) return false;
    // A head taken from the input must lie within the row's minimum input, or be tested for.
    if (row.head == HeadSource::ChannelTagWhenFlag0 && row.minInput < uint32_t{row.headOffset} + 4) return false;
    if (row.outputKind == OutputMinimum::PerInputCount && row.minInput < 4) return false;
    if (row.outputKind == OutputMinimum::DirectBuffer && row.method != kernel::METHOD_IN_DIRECT) return false;
    for (size_t j = i + 1; j < kControlTable.size(); ++j) {
      if (kControlTable[j].code == row.code || kControlTable[j].name == row.name) return false;
    }
  }
  return true;
}
static_assert(EveryRowIsConsistent(), "control table: a row contradicts its code or another row");

}  // namespace

uint64_t RequiredOutputLength(const ControlRow& row, const uint8_t* input, uint32_t inputLength) {
  switch (row.outputKind) {
    case OutputMinimum::Bytes:
      return row.minOutput;
    case OutputMinimum::PerInputCount: {
      const uint32_t count = input != nullptr && inputLength >= 4 ? usb::ReadLe32(input) : 0;
      return uint64_t{count} * row.minOutput;
    }
    case OutputMinimum::DirectBuffer:
      return 0;  // the direct buffer's presence is checked instead
  }
  return 0;
}

}  // namespace driver
