// The device link's running-adapter fixture: device queries, memory map and status reader.
#include "tests/driver/link/reader_fixture.h"

#include <vector>

#include "driver/link/device_info.h"
#include "driver/link/memory_map.h"
#include "driver/link/status_reader.h"
#include "driver/link/usb_transport.h"
#include "tests/support/kernel_test.h"

namespace driver::test {

void ReaderTest::TearDown() {
  if (adapter) {
    // The stop waits 2 s of kernel time for a read the device does not answer.
    kernel::test::FastClock fast;
    FreeStatusReader(*adapter);
  }
  LinkTest::TearDown();
}

void ReaderTest::BringUp(const device::AdapterProfile& profile, bool startReader) {
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  if (ReadImageVersion(*adapter)) {
    ASSERT_EQ(QueryInfoBlockDevice(*adapter), STATUS_SUCCESS);
  }
  ASSERT_EQ(ReadMemorySizeAndMap(*adapter), STATUS_SUCCESS);
  ASSERT_EQ(CreateStatusReader(*adapter), STATUS_SUCCESS);
  if (startReader) {
    ASSERT_EQ(StartStatusReader(*adapter), STATUS_SUCCESS);
  }
}

NTSTATUS ReaderTest::SendRingCommand(uint32_t payload, uint32_t* sequence, uint32_t* address) {
  const uint32_t total = 80 + payload;
  uint32_t block = 0;
  const NTSTATUS status = AllocateRingBlock(*adapter, total - 32, &block);
  if (!NT_SUCCESS(status)) return status;
  const uint32_t number = uint32_t(++adapter->commandSequence);
  std::vector<uint8_t> bytes(total);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, 0);  // memory write
  put32(4, total - 32);
  put32(8, block);
  put32(12, total - 32);
  put32(32, 7);  // rectangle update of the current surface
  put32(36, payload);
  put32(40, number);
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, bytes.data(), 32, false), STATUS_SUCCESS);
  EXPECT_EQ(BulkTransfer(*adapter, adapter->bulkOutPipe, bytes.data() + 32, total - 32, false), STATUS_SUCCESS);
  RecordRingBlock(*adapter, block, total - 32, number);
  if (sequence) *sequence = number;
  if (address) *address = block;
  return STATUS_SUCCESS;
}

NTSTATUS ReaderTest::SendRingCommandWhenRoom(uint32_t payload) {
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  // The device's acknowledgements free the ring on the reader's thread.
  (void)kernel::test::Eventually([&] {
    status = SendRingCommand(payload);
    return status != STATUS_INSUFFICIENT_RESOURCES;
  });
  return status;
}

}  // namespace driver::test
