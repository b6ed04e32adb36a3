// An adapter brought up on a virtual bus as far as the device link takes it: device queries
// answered, memory map laid out, status reader running; and a stand-in for the send thread's
// ring path, so that acknowledgements can be followed from the device to the in-flight queue.
#pragma once
#include <cstdint>

#include "device/profile.h"
#include "tests/driver/link/link_fixture.h"

namespace driver::test {

class ReaderTest : public LinkTest {
 protected:
  void TearDown() override;

  // Start() of the link fixture, then the start path's device queries (information-block or
  // classic by the profile's firmware), step 1 of the memory map, and the status reader created
  // and, unless asked not to, started.
  void BringUp(const device::AdapterProfile& profile, bool startReader = true);

  // Sends one command carrying a frame descriptor into a ring block, as the send thread does:
  // takes the next sequence number and a ring block for the `payload` bytes after the 80 header
  // bytes, sends header and rest, records the block. Returns the ring status; on success
  // `sequence` and `address` tell what was sent where.
  NTSTATUS SendRingCommand(uint32_t payload, uint32_t* sequence = nullptr, uint32_t* address = nullptr);
  // SendRingCommand, tried again while unacknowledged blocks are in the way (a test's own wait,
  // bounded; the driver itself never waits for ring space).
  NTSTATUS SendRingCommandWhenRoom(uint32_t payload);
};

}  // namespace driver::test
