// Channel names as a display side may open them, any bytes at all, against the driver's parser:
// the tag it gives (or its refusal) must be the one the naming rules give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "driver/client/channels.h"
#include "fuzz/channel_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  uint32_t tag = 0xDEADBEEF;
  const NTSTATUS status = driver::ParseChannelName(name, &tag);
  const std::optional<uint32_t> expected = fuzz::ExpectedChannelTag(name);
  const bool agrees = expected ? status == STATUS_SUCCESS && tag == *expected : status == STATUS_INVALID_PARAMETER;
  if (!agrees) {
    std::fprintf(stderr, "channel name of %zu bytes:", size);
    for (size_t i = 0; i < size; ++i) std::fprintf(stderr, " %02X", data[i]);
    std::fprintf(stderr, "\nparser: %s, tag 0x%08X; expected: %s 0x%08X\n", StatusName(status), tag,
                 expected ? "tag" : "refusal", expected.value_or(0));
    __builtin_trap();
  }
  return 0;
}
