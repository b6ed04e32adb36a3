// What an output shows: black while it is switched off, the cursor over the picture (AND/XOR pairs
// and alpha), the PNG of it; and acknowledgements that come only after decoding, also delayed.
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"
#include "frame_builders.h"

namespace device {
namespace {

using namespace test;  // NOLINT: the helpers are this test's own host side

constexpr uint32_t kSlot = 0x100000;
constexpr int kWidth = 128;
constexpr int kHeight = 96;

std::vector<uint8_t> RawFrame(int output, uint32_t sequence, const Picture& p,
                              uint32_t slot = kSlot) {
  const uint16_t pitch = static_cast<uint16_t>((p.width + 31) / 32 * 96);
  return FrameCommand(output, sequence, slot, Planes{9, pitch, 0, slot + 48, 0, 0}, 9,
                      Bgr24(p, pitch));
}

TEST(Output, ShowsBlackWhileSwitchedOffAndThePictureOnceOn) {
  auto adapter = Make(profiles::DualOutputUsb3());
  SetMode(*adapter, 1, kWidth, kHeight);
  const Picture sent = TestPicture(kWidth, kHeight, 1);
  Send(*adapter, RawFrame(1, 1, sent));
  EXPECT_EQ(adapter->ShowOutput(1).rgb, Picture::Black(kWidth, kHeight).rgb) << "never switched on";
  PowerOn(*adapter, 1);
  EXPECT_EQ(adapter->ShowOutput(1).rgb, sent.rgb);
  EXPECT_EQ(adapter->ShowOutput(0).rgb.size(), 0u) << "output 0 has neither mode nor frame";
  PowerOn(*adapter, 1, false);
  const Picture off = adapter->ShowOutput(1);
  EXPECT_EQ(off.width, kWidth);
  EXPECT_EQ(off.rgb, Picture::Black(kWidth, kHeight).rgb);

  // The second kind has no power request: its output shows what it decoded.
  auto second = Make(profiles::SecondKind());
  Send(*second, RawFrame(0, 1, sent, 0x100000));
  EXPECT_EQ(second->ShowOutput(0).rgb, sent.rgb);
}

// Cursor image in a slot: the 8-byte header, then 4-byte pixels (B, G, R, top byte).
std::vector<uint8_t> CursorImageBytes(uint16_t format, int size,
                                      const std::function<uint32_t(int, int)>& pixel) {
  std::vector<uint8_t> image(8 + static_cast<size_t>(size) * size * 4);
  Put16(image, 0, format);
  Put16(image, 2, static_cast<uint32_t>(size));
  Put16(image, 4, static_cast<uint32_t>(size));
  Put16(image, 6, static_cast<uint32_t>(size) * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) Put32(image, 8 + (static_cast<size_t>(y) * size + x) * 4, pixel(x, y));
  }
  return image;
}

void UploadCursor(VirtualAdapter& adapter, uint16_t slot, const std::vector<uint8_t>& image) {
  for (size_t offset = 0; offset < image.size(); offset += 4096) {
    const size_t n = std::min<size_t>(4096, image.size() - offset);
    ASSERT_EQ(VendorOut(adapter, 0x10, slot, static_cast<uint16_t>(offset),
                        std::vector<uint8_t>(image.begin() + static_cast<long>(offset),
                                             image.begin() + static_cast<long>(offset + n)))
                  .status,
              TransferStatus::Ok);
  }
}

uint16_t Position(int value) {  // as the host sends it: negative values reduced by one
  return static_cast<uint16_t>(value < 0 ? value - 1 : value);
}

TEST(Output, TheCursorIsDrawnOverThePictureWithAndXorPairsAndAlpha) {
  auto adapter = Make(profiles::DualOutputUsb3());
  PowerOn(*adapter, 0);
  SetMode(*adapter, 0, kWidth, kHeight);
  Picture sent = Picture::Black(kWidth, kHeight);
  FillRect(sent, 0, 0, kWidth, kHeight, 100, 150, 200);
  Send(*adapter, RawFrame(0, 1, sent));

  // Four quadrants of 32 x 32: transparent, inverting, opaque orange, opaque black.
  UploadCursor(*adapter, 3, CursorImageBytes(2, 64, [](int x, int y) -> uint32_t {
    const int quadrant = (y / 32) * 2 + x / 32;
    const uint32_t values[] = {0xFF000000, 0xFFFFFFFF, 0x00FF8000, 0x00000000};
    return values[quadrant];
  }));
  ASSERT_EQ(VendorOut(*adapter, 0x04, Position(-3), Position(20)).status, TransferStatus::Ok);
  EXPECT_EQ(adapter->ShowOutput(0).rgb, sent.rgb) << "a cursor never shown is not drawn";
  ASSERT_EQ(VendorOut(*adapter, 0x05, 3, 1).status, TransferStatus::Ok);

  const Picture shown = adapter->ShowOutput(0);
  auto expectPixel = [&shown](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t* p = shown.At(x, y);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{r, g, b})) << x << "," << y;
  };
  // The image's corner is at (-3, 20): its first three columns fall off the left edge.
  expectPixel(0, 20, 100, 150, 200);          // transparent
  expectPixel(28, 51, 100, 150, 200);         // transparent, last pixel of the quadrant
  expectPixel(29, 20, 255 - 100, 255 - 150, 255 - 200);  // inverted
  expectPixel(60, 51, 155, 105, 55);
  expectPixel(0, 52, 255, 128, 0);            // orange
  expectPixel(29, 83, 0, 0, 0);               // black
  expectPixel(61, 20, 100, 150, 200);         // right of the image
  expectPixel(10, 84, 100, 150, 200);         // below it
  expectPixel(10, 19, 100, 150, 200);         // above it

  // An alpha image: white at half coverage blends, zero alpha leaves the picture.
  UploadCursor(*adapter, 4, CursorImageBytes(1, 64, [](int x, int) -> uint32_t {
    return x < 32 ? 0x80FFFFFF : 0x00FFFFFF;
  }));
  ASSERT_EQ(VendorOut(*adapter, 0x05, 4, 1).status, TransferStatus::Ok);
  ASSERT_EQ(VendorOut(*adapter, 0x04, 10, 10).status, TransferStatus::Ok);
  const Picture blended = adapter->ShowOutput(0);
  const uint8_t* half = blended.At(20, 20);
  EXPECT_NEAR(half[0], (255 * 128 + 100 * 127) / 255, 1);
  EXPECT_NEAR(half[2], (255 * 128 + 200 * 127) / 255, 1);
  EXPECT_EQ(std::vector<uint8_t>(blended.At(50, 20), blended.At(50, 20) + 3),
            (std::vector<uint8_t>{100, 150, 200}));

  // Hidden, the picture is as sent; the output off shows black, cursor or not.
  ASSERT_EQ(VendorOut(*adapter, 0x05, 4, 0).status, TransferStatus::Ok);
  EXPECT_EQ(adapter->ShowOutput(0).rgb, sent.rgb);
  ASSERT_EQ(VendorOut(*adapter, 0x05, 4, 1).status, TransferStatus::Ok);
  PowerOn(*adapter, 0, false);
  EXPECT_EQ(adapter->ShowOutput(0).rgb, Picture::Black(kWidth, kHeight).rgb);
}

std::optional<Picture> ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture picture = Picture::Black(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return std::nullopt;
  return picture;
}

TEST(Output, TheSavedPngReadsBackAsTheOutputShowsIt) {
  auto adapter = Make(profiles::DualOutputUsb3());
  PowerOn(*adapter, 0);
  SetMode(*adapter, 0, kWidth, kHeight);
  Send(*adapter, RawFrame(0, 1, TestPicture(kWidth, kHeight, 2)));
  UploadCursor(*adapter, 0, CursorImageBytes(2, 64, [](int x, int y) -> uint32_t {
    return (x + y) % 3 == 0 ? 0xFFFFFFFF : 0xFF000000;
  }));
  ASSERT_EQ(VendorOut(*adapter, 0x05, 0, 1).status, TransferStatus::Ok);
  ASSERT_EQ(VendorOut(*adapter, 0x04, 90, 70).status, TransferStatus::Ok);

  const std::string path =
      (std::filesystem::temp_directory_path() / ("nivra-output-" + std::to_string(::getpid()) + ".png"))
          .string();
  std::string error;
  ASSERT_TRUE(adapter->SavePng(0, path, &error)) << error;
  const std::optional<Picture> read = ReadPng(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(read.has_value());
  const Picture shown = adapter->ShowOutput(0);
  EXPECT_EQ(read->width, shown.width);
  EXPECT_EQ(read->height, shown.height);
  EXPECT_EQ(read->rgb, shown.rgb);

  EXPECT_FALSE(adapter->SavePng(0, "/nonexistent-folder/x.png", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(adapter->SavePng(1, path, &error)) << "output 1 shows nothing to save";
}

TEST(Acknowledgements, ArriveOnlyOnceTheCommandIsDecoded) {
  auto adapter = Make(profiles::DualOutputUsb3());
  PowerOn(*adapter, 0);
  SetMode(*adapter, 0, kWidth, kHeight);
  const Picture sent = TestPicture(kWidth, kHeight, 3);
  const std::vector<uint8_t> command =
      FrameCommand(0, 1, 100u << 20, Planes{11, 128, 128, kSlot + 48, kSlot + 48 + 128 * 96,
                                            kSlot + 48 + 2 * 128 * 96},
                   13, EncodeJpeg(sent, 80, 2, 2));
  // The last bytes of the JPEG are missing: nothing to decode, nothing to acknowledge yet.
  ASSERT_EQ(adapter->BulkOut(0x02, std::span(command).first(command.size() - 100)).status,
            TransferStatus::Ok);
  EXPECT_FALSE(adapter->ReportPending());
  // When the report is announced, the picture is already there to be seen.
  double psnrAtReport = 0;
  const Picture expected = DecodeJpegReference(
      std::vector<uint8_t>(command.begin() + 80, command.end()));
  adapter->SetReportListener([&] { psnrAtReport = Psnr(adapter->ShowOutput(0), expected); });
  ASSERT_EQ(adapter->BulkOut(0x02, std::span(command).last(100)).status, TransferStatus::Ok);
  EXPECT_GE(psnrAtReport, 40.0);
  const auto report = ReadReport(*adapter);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(Get32(*report, 12), 1u);
  adapter->SetReportListener(nullptr);
}

TEST(Acknowledgements, DelayedOnesArriveAfterNFurtherCommandsInOrderOrWhenReleased) {
  auto adapter = Make(profiles::DualOutputUsb3());
  adapter->SetAckMode(AckMode::Delay, 2);
  auto sequencesRead = [&adapter] {
    std::vector<uint32_t> seen;
    while (auto report = ReadReport(*adapter)) seen.push_back(Get32(*report, 12));
    return seen;
  };
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 1));
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 2));
  EXPECT_TRUE(sequencesRead().empty());
  // A command without a sequence number counts as a further command too.
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0)));
  EXPECT_EQ(sequencesRead(), std::vector<uint32_t>{1});
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 3));
  EXPECT_EQ(sequencesRead(), std::vector<uint32_t>{2});
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 4));
  EXPECT_TRUE(sequencesRead().empty());
  adapter->ReleaseHeldAcks();
  EXPECT_EQ(sequencesRead(), (std::vector<uint32_t>{3, 4}));

  // Back to normal, a report does not overtake one still held.
  adapter->SetAckMode(AckMode::Hold);
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 5));
  adapter->SetAckMode(AckMode::Normal);
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 6));
  EXPECT_TRUE(sequencesRead().empty());
  adapter->ReleaseHeldAcks();
  EXPECT_EQ(sequencesRead(), (std::vector<uint32_t>{5, 6}));
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 7));
  EXPECT_EQ(sequencesRead(), std::vector<uint32_t>{7});
}

TEST(Acknowledgements, CommandsMarkedAfterAStreamResetAreCounted) {
  auto adapter = Make(profiles::DualOutputUsb3());
  std::vector<uint8_t> marked = MemoryWrite(0x1000, Pattern(64, 0), 1);
  marked[32 + 47] = 0x80;
  Send(*adapter, marked);
  Send(*adapter, MemoryWrite(0x1000, Pattern(64, 0), 2));
  EXPECT_EQ(adapter->Counters().resetMarkedCommands, 1u);
  EXPECT_EQ(adapter->Commands().front().commandFlags, 0x80);
}

}  // namespace
}  // namespace device
