// The bulk command stream's test fixture: a running dual-output adapter with transfer buffers.
#include "tests/driver/link/send_fixture.h"

#include "driver/link/memory_map.h"
#include "driver/link/send_thread.h"
#include "tests/support/kernel_test.h"

namespace driver::test {

// The send thread is stopped before ReaderTest::TearDown frees the status reader and the link
// under it.
void SendTest::TearDown() {
  if (adapter) StopSendThread(*adapter);
  ReaderTest::TearDown();
}

void SendTest::SetUpSend(device::AdapterProfile profile) {
  ASSERT_NO_FATAL_FAILURE(BringUp(profile));
  for (uint16_t i = 0; i < 2; ++i) {
    HeadContext& head = adapter->heads[i];
    head.adapter = adapter;
    head.headIndex = i;
    head.initialized = 1;
    head.maxWidth = 1920;
    head.maxHeight = 1080;
    // The buffer belongs to the fixture, and the head only points into it. Both must stay alive
    // while the send thread runs.
    buffers_[i].assign(kBufferSize, 0);
    head.transferBuffer = buffers_[i].data();
    head.transferSize = kBufferSize;
    head.transferNonPaged = 1;
  }
  // The split comes after maxWidth is set, because the layout depends on the widest mode.
  SplitSurfaceArea(*adapter);
  // Clearing the log here means BulkOuts sees only traffic sent after setup.
  bus.Endpoint()->ClearLog();
}

uint8_t* SendTest::Block(HeadContext& head, uint32_t total, uint32_t headerBytes, uint8_t seed) {
  uint8_t* block = head.transferBuffer;
  for (uint32_t i = 0; i < headerBytes; ++i) block[i] = 0xEE;  // the builders must overwrite these
  // Payload byte i is seed + i modulo 256. For example, seed 3 with 80 header bytes gives 83 at
  // offset 80.
  for (uint32_t i = headerBytes; i < total; ++i) block[i] = uint8_t(seed + i);
  return block;
}

std::vector<std::vector<uint8_t>> SendTest::BulkOuts() {
  std::vector<std::vector<uint8_t>> outs;
  for (const auto& out : bus.Endpoint()->Outs()) {
    if (out.endpoint == 0x02) outs.push_back(out.head);
  }
  return outs;
}

std::vector<uint8_t> SendTest::LastCommandBytes(size_t transfers) {
  const auto outs = BulkOuts();
  std::vector<uint8_t> joined;
  // If fewer transfers were logged than asked for, the result is empty.
  if (outs.size() < transfers) return joined;
  // Joins the last `transfers` transfers in the order they were sent.
  for (size_t i = outs.size() - transfers; i < outs.size(); ++i) {
    joined.insert(joined.end(), outs[i].begin(), outs[i].end());
  }
  return joined;
}

}  // namespace driver::test
