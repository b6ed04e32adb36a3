// The driver's handling of status reports under arbitrary bytes from the device: acknowledgements
// of numbers never sent retire nothing, and no report reads past its length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/adapter.h"
#include "driver/link/memory_map.h"
#include "driver/link/status_reader.h"
#include "kernel/machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kernel::machine::Boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto adapter = std::make_unique<driver::AdapterContext>();
  adapter->deviceMemorySize = 256u << 20;
  adapter->commandSequence = size > 0 ? data[0] : 0;
  // A copy of exactly the bytes the device sent, so that a read past them is caught.
  std::vector<uint8_t> report(data, data + size);
  driver::HandleStatusReport(*adapter, report.data(), uint32_t(report.size()));
  if (int32_t(uint32_t(adapter->ackedSequence.load()) - uint32_t(adapter->commandSequence.load())) > 0) {
    __builtin_trap();  // an acknowledgement of a command never sent was taken
  }
  return 0;
}
