// The shared test adapter: built the way add-device and a start procedure leave it, torn down the
// way removal does, so the leak check at the end of each test sees a clean machine.
#include "tests/driver/adapter_fixture.h"

#include "driver/core/io_reference.h"
#include "driver/pipeline/head.h"
#include "driver/pipeline/output_buffers.h"

namespace driver::test {

TestAdapter::TestAdapter() : adapter_(std::make_unique<AdapterContext>()) {
  AdapterContext& a = *adapter_;
  InitializeIoReferences(a);
  SetPnpState(a, PnpState::Stopped);
  a.sampling = 3;
  a.numCursor = 10;
  a.maxCursorTxSize = 512;
  a.maxControlInSize = 512;
  a.videoSource = 2;
  a.maxPartialUpdate = 2073600;
  for (uint16_t index = 0; index < 2; ++index) {
    EXPECT_EQ(CreateHead(a, a.heads[index], index, a.numCursor, a.maxCursorTxSize), STATUS_SUCCESS);
  }
  a.heads[0].present = 1;
  SetPnpState(a, PnpState::Started);
}

TestAdapter::~TestAdapter() {
  AdapterContext& a = *adapter_;
  for (HeadContext& head : a.heads) {
    head.threadRunning = 0;
    if (head.adapter != nullptr) {
      EXPECT_EQ(DestroyHead(head), STATUS_SUCCESS);
    }
  }
}

void TestAdapter::SetMode(HeadContext& head, uint32_t width, uint32_t height, uint8_t* frameBuffer) {
  head.maxWidth = width;
  head.maxHeight = height;
  head.modeWidth = width;
  head.modeHeight = height;
  head.frameWidth = width;
  head.frameHeight = height;
  head.bitsPerPixel = 32;
  head.bytesPerPixel = 4;
  head.framePitch = width * 4;
  head.frameBuffer = frameBuffer;
}

void TestAdapter::SetModeWithBuffers(HeadContext& head, uint32_t width, uint32_t height) {
  SetMode(head, width, height);
  ASSERT_TRUE(AllocateOutputBuffers(head)) << width << "x" << height;
}

}  // namespace driver::test
