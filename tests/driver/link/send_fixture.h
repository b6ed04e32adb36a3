// An adapter on a virtual bus ready for the bulk command stream: both heads created far enough
// for the send path (index, transfer buffer), the memory map split between them, the status
// reader retiring acknowledgements; and helpers that read back what crossed bulk OUT 0x02.
#pragma once
#include <cstdint>
#include <vector>

#include "device/profile.h"
#include "tests/driver/link/reader_fixture.h"

namespace driver::test {

// Little-endian expectations written by offset, independent of the driver's own writers.
struct WireBytes {
  std::vector<uint8_t> bytes;
  explicit WireBytes(size_t size) : bytes(size, 0) {}
  WireBytes& u8(size_t at, uint8_t v) {
    bytes.at(at) = v;
    return *this;
  }
  WireBytes& u16(size_t at, uint16_t v) {
    bytes.at(at) = uint8_t(v);
    bytes.at(at + 1) = uint8_t(v >> 8);
    return *this;
  }
  WireBytes& u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = uint8_t(v >> (8 * i));
    return *this;
  }
};

class SendTest : public ReaderTest {
 protected:
  static constexpr uint32_t kBufferSize = 4u << 20;
  // Layout of the dual-output profile's 128 MiB in transport mode 0: the ring's first block, and
  // slot 0 of each output's surface set.
  static constexpr uint32_t kRingStart = 0x7600000;
  static constexpr uint32_t kHead0Slot0 = 0;
  static constexpr uint32_t kHead1Slot0 = 0x3AFFE00;

  void TearDown() override;

  // Brings the dual-output adapter up with `profile` (defaults: the dual USB 3 profile), gives
  // both heads a 1920-pixel largest mode and a transfer buffer, and splits the memory.
  void SetUpSend(device::AdapterProfile profile = device::profiles::DualOutputUsb3());

  // A command block at the start of the head's transfer buffer: `total` bytes, the payload
  // after `headerBytes` counting up from `seed`.
  uint8_t* Block(HeadContext& head, uint32_t total, uint32_t headerBytes = 80, uint8_t seed = 1);

  // OUT transfers on endpoint 0x02 since the log was cleared, their logged bytes in order.
  std::vector<std::vector<uint8_t>> BulkOuts();
  // The bytes the device saw for the last command: all its transfers joined.
  std::vector<uint8_t> LastCommandBytes(size_t transfers);

  HeadContext& Head(int index) { return adapter->heads[index]; }

  std::vector<uint8_t> buffers_[2];
};

}  // namespace driver::test
