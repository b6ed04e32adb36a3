// The JPEG writer: the whole form of the stream (marker order, JFIF 1.02, banner, two DQT
// segments with the quality-scaled Annex K tables, SOF0 ids and sampling, the typical Huffman
// tables, DRI 1 and a restart marker between every two MCUs), a decode back within the loss the
// quality allows, and a clean failure without a byte past the room when the stream does not fit.
#include "driver/pipeline/jpeg_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/driver/pipeline/jpeg_markers.h"

namespace driver::test {
namespace {

// A desktop-like picture: a smooth background, flat panels with sharp edges and text-like strokes.
std::vector<uint8_t> DesktopPixels(uint32_t w, uint32_t h, uint32_t channels) {
  // Pixels are packed with no padding, so the pitch is exactly w times channels.
  std::vector<uint8_t> pixels(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Gradient background: b runs from 60 up to just under 180 across the width, r from 140 down
      // to about 81, and g from 90 down the rows.
      uint8_t b = uint8_t(60 + x * 120 / w), g = uint8_t(90 + y * 100 / h), r = uint8_t(140 - x * 60 / w);
      // Panels repeat every 97 columns and 61 rows, filling x%97 in 21..79 and y%61 in 11..49 with
      // flat 236.
      if (x % 97 > 20 && x % 97 < 80 && y % 61 > 10 && y % 61 < 50) b = g = r = 236;  // window
      // Dark strokes sit inside a slightly inset panel, on every fourth row, where (x*7+y)%11 is
      // below 6, giving sharp edges the encoder must keep.
      if (x % 97 > 24 && x % 97 < 76 && y % 61 > 14 && y % 61 < 46 && (y % 4 == 0) && ((x * 7 + y) % 11 < 6)) {
        b = g = r = 20;  // "text"
      }
      uint8_t* p = &pixels[(size_t(y) * w + x) * channels];
      p[0] = b, p[1] = g, p[2] = r;
      if (channels == 4) p[3] = uint8_t(x * 31 + y * 17);  // X varies: the writer must ignore it
    }
  }
  return pixels;
}

struct Encoded {
  NTSTATUS status;
  std::vector<uint8_t> bytes;
};

// The destination defaults to 4 MiB, enough for every picture here, so a failure in the form tests
// is never a lack of room.
Encoded Encode(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, uint32_t channels, uint32_t quality,
               uint32_t sampling, size_t capacity = 1 << 22) {
  Encoded out{STATUS_UNSUCCESSFUL, std::vector<uint8_t>(capacity)};
  JpegRequest request;
  request.width = w;
  request.height = h;
  request.channels = channels;
  request.source = pixels.data();
  request.sourcePitch = w * channels;
  request.quality = quality;
  request.sampling = sampling;
  request.destination = out.bytes.data();
  request.capacity = capacity;
  size_t length = 0;
  out.status = WriteJpeg(request, &length);
  // The vector is cut to the reported length, so the layout reader sees only what the writer
  // produced.
  out.bytes.resize(length);
  return out;
}

// Natural (row by row) index of each zig-zag position.
std::vector<int> ZigZag() {
  // Walks the 15 anti-diagonals row+col = s, with rows rising on odd s and falling on even s. The
  // order starts 0, 1, 8, 16, 9, 2.
  std::vector<int> order;
  for (int s = 0; s < 15; ++s) {
    if (s % 2) {
      for (int row = std::max(0, s - 7); row <= std::min(s, 7); ++row) order.push_back(row * 8 + s - row);
    } else {
      for (int row = std::min(s, 7); row >= std::max(0, s - 7); --row) order.push_back(row * 8 + s - row);
    }
  }
  return order;
}

// The Annex K.1 tables as libjpeg itself knows them: at linear scale 100 its tables are the
// examples unscaled. Independent of the writer's own copy.
void AnnexKTables(unsigned luminance[64], unsigned chrominance[64]) {
  // libjpeg keeps quantval in natural order, so callers index these tables through ZigZag to
  // compare with a DQT payload, which is in zig-zag order.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_linear_quality(&cinfo, 100, TRUE);
  for (int i = 0; i < 64; ++i) {
    luminance[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
    chrominance[i] = cinfo.quant_tbl_ptrs[1]->quantval[i];
  }
  jpeg_destroy_compress(&cinfo);
}

unsigned Scaled(unsigned base, uint32_t quality) {
  // The usual quality rule: for q80, scale 40 turns base 16 into (640+50)/100 = 6. For q1, scale
  // 5000 gives 800, clamped to 255. For q100, scale 0 gives 0, clamped to 1.
  long scale = quality < 50 ? 5000 / long(quality) : 200 - 2 * long(quality);
  long v = (long(base) * scale + 50) / 100;
  return unsigned(std::clamp(v, 1L, 255L));
}

// A DHT payload is the class/id byte, 16 code-length counts, then the values. Only the listed
// leading values are compared, but the total size checks the full value count.
void ExpectHuffmanTable(const JpegSegment& dht, uint8_t classAndId, const std::vector<uint8_t>& bits,
                        const std::vector<uint8_t>& firstValues, size_t valueCount) {
  ASSERT_EQ(dht.marker, 0xC4);
  ASSERT_EQ(dht.payload.size(), 17 + valueCount) << std::hex << int(classAndId);
  EXPECT_EQ(dht.payload[0], classAndId);
  EXPECT_EQ(std::vector<uint8_t>(dht.payload.begin() + 1, dht.payload.begin() + 17), bits) << std::hex << int(classAndId);
  EXPECT_EQ(std::vector<uint8_t>(dht.payload.begin() + 17, dht.payload.begin() + 17 + long(firstValues.size())), firstValues)
      << std::hex << int(classAndId);
}

TEST(JpegWriter, StreamHasTheFormTheDeviceDecodes) {
  struct Case {
    // Sampling code 0 gives 1x1 factors and 8x8 MCUs, 1 and 2 both give 2x1 and 16x8, and 3 gives
    // 2x2 and 16x16. 33x17 and 50x20 leave partial MCUs at the edges.
    uint32_t w, h, sampling, hFactor, vFactor, mcuW, mcuH;
  } cases[] = {
      {64, 48, 3, 2, 2, 16, 16}, {72, 40, 0, 1, 1, 8, 8}, {50, 20, 1, 2, 1, 16, 8}, {50, 20, 2, 2, 1, 16, 8}, {33, 17, 3, 2, 2, 16, 16},
  };
  unsigned luminance[64], chrominance[64];
  AnnexKTables(luminance, chrominance);
  const std::vector<int> zigzag = ZigZag();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sampling " + std::to_string(c.sampling));
    std::vector<uint8_t> pixels = DesktopPixels(c.w, c.h, 3);
    Encoded jpeg = Encode(pixels, c.w, c.h, 3, 80, c.sampling);
    ASSERT_EQ(jpeg.status, STATUS_SUCCESS);
    JpegLayout layout = ReadJpegLayout(jpeg.bytes.data(), jpeg.bytes.size());
    ASSERT_EQ(layout.error, "");
    // The stream ends exactly at EOI, with no bytes after it.
    EXPECT_EQ(layout.length, jpeg.bytes.size());

    std::vector<uint8_t> markers;
    for (const JpegSegment& s : layout.segments) markers.push_back(s.marker);
    // SOI, APP0, COM, two DQT, SOF0, four DHT, DRI, SOS, EOI, each exactly once and in this order.
    ASSERT_EQ(markers, (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDD, 0xDA, 0xD9}));

    EXPECT_EQ(layout.segments[1].payload, (std::vector<uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(std::string(layout.segments[2].payload.begin(), layout.segments[2].payload.end()), "Nivra6USB");

    for (int t = 0; t < 2; ++t) {
      const std::vector<uint8_t>& dqt = layout.segments[3 + t].payload;
      ASSERT_EQ(dqt.size(), 65u);
      EXPECT_EQ(dqt[0], t);  // 8-bit entries, table t
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(dqt[1 + k], Scaled((t ? chrominance : luminance)[zigzag[k]], 80)) << "table " << t << " position " << k;
      }
    }

    const std::vector<uint8_t>& sof = layout.segments[5].payload;
    ASSERT_EQ(sof.size(), 15u);
    EXPECT_EQ(sof[0], 8);
    EXPECT_EQ(sof[1] << 8 | sof[2], int(c.h));
    EXPECT_EQ(sof[3] << 8 | sof[4], int(c.w));
    EXPECT_EQ(sof[5], 3);
    // Component ids are 0, 1 and 2; only luminance carries the case's factors (0x22 for sampling
    // 3) and table 0, while both chroma components are 1x1 on table 1.
    EXPECT_EQ((std::vector<uint8_t>(sof.begin() + 6, sof.end())),
              (std::vector<uint8_t>{0, uint8_t(c.hFactor << 4 | c.vFactor), 0, 1, 0x11, 1, 2, 0x11, 1}));

    // Tables come as DC 0, AC 0, DC 1, AC 1, with 12 DC and 162 AC values each.
    ExpectHuffmanTable(layout.segments[6], 0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12);
    ExpectHuffmanTable(layout.segments[7], 0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
                       {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07}, 162);
    ExpectHuffmanTable(layout.segments[8], 0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12);
    ExpectHuffmanTable(layout.segments[9], 0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                       {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71}, 162);

    EXPECT_EQ(layout.segments[10].payload, (std::vector<uint8_t>{0, 1}));  // DRI: one MCU
    // The scan names the three components with DC/AC selectors 0/0 and 1/1 over coefficients 0 to
    // 63 with no approximation bits, as a baseline sequential scan.
    EXPECT_EQ(layout.segments[11].payload, (std::vector<uint8_t>{3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0}));

    // Rounds both dimensions up to whole MCUs: 33x17 at 16x16 gives 3*2 = 6 MCUs and so 5 restart
    // markers; 50x20 at 16x8 gives 4*3 = 12 and 11 markers.
    const size_t mcus = size_t((c.w + c.mcuW - 1) / c.mcuW) * ((c.h + c.mcuH - 1) / c.mcuH);
    ASSERT_EQ(layout.restartMarkers.size(), mcus - 1);
    // The restart markers cycle D0 to D7 and wrap, so the ninth is D0 again.
    for (size_t i = 0; i < layout.restartMarkers.size(); ++i) ASSERT_EQ(layout.restartMarkers[i], 0xD0 + i % 8) << i;
  }
}

TEST(JpegWriter, QuantisationTablesFollowTheQualityRule) {
  unsigned luminance[64], chrominance[64];
  AnnexKTables(luminance, chrominance);
  const std::vector<int> zigzag = ZigZag();
  std::vector<uint8_t> pixels = DesktopPixels(16, 16, 3);
  // The qualities bracket 50, where the rule switches from 5000/q to 200-2q, plus both ends of the
  // range.
  for (uint32_t quality : {1u, 10u, 25u, 49u, 50u, 51u, 80u, 95u, 100u}) {
    Encoded jpeg = Encode(pixels, 16, 16, 3, quality, 3);
    ASSERT_EQ(jpeg.status, STATUS_SUCCESS);
    JpegLayout layout = ReadJpegLayout(jpeg.bytes.data(), jpeg.bytes.size());
    ASSERT_EQ(layout.error, "");
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(layout.segments[3 + t].payload[1 + k], Scaled((t ? chrominance : luminance)[zigzag[k]], quality))
            << "quality " << quality << " table " << t << " position " << k;
      }
    }
  }
  EXPECT_EQ(JpegQualityScale(1), 5000u);
  // 5000/49 is 102 in integer division; 200-2*80 is 40.
  EXPECT_EQ(JpegQualityScale(49), 102u);
  EXPECT_EQ(JpegQualityScale(50), 100u);
  EXPECT_EQ(JpegQualityScale(80), 40u);
  EXPECT_EQ(JpegQualityScale(100), 0u);
}

TEST(JpegWriter, DecodesBackWithinTheLossOfItsQuality) {
  // Thresholds are what libjpeg-turbo reached on this picture when the test was written, less
  // 1.5 dB (measured: 27.9 dB at q50, 33.2 at q80 and 39.4 at q100 with 4:2:0; 34.0 at q80 with
  // 4:2:2 and 34.6 with 4:4:4; the dark strokes on light panels are what chroma subsampling
  // loses). Swapped colour channels, a wrong table or wrong sampling factors fall far below them.
  struct Case {
    uint32_t quality, sampling;
    double minimumPsnr;
  } cases[] = {{50, 3, 26.4}, {80, 3, 31.7}, {100, 3, 37.9}, {80, 0, 33.1}, {80, 1, 32.5}};
  // Neither 200 nor 120 is a multiple of 16, so the decode also covers partial MCUs on the right
  // and bottom.
  const uint32_t w = 200, h = 120;
  for (uint32_t channels : {3u, 4u}) {
    std::vector<uint8_t> pixels = DesktopPixels(w, h, channels);
    for (const Case& c : cases) {
      Encoded jpeg = Encode(pixels, w, h, channels, c.quality, c.sampling);
      ASSERT_EQ(jpeg.status, STATUS_SUCCESS);
      DecodedImage image = DecodeJpeg(jpeg.bytes.data(), jpeg.bytes.size());
      ASSERT_EQ(image.width, w);
      ASSERT_EQ(image.height, h);
      // Packs B, G and R into the low three bytes and drops any fourth byte, matching what Psnr
      // compares.
      double psnr = Psnr(image, [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &pixels[(size_t(y) * w + x) * channels];
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      });
      // Stores the measured value in the test report, so the thresholds can be checked against new
      // measurements.
      RecordProperty("psnr_q" + std::to_string(c.quality) + "_s" + std::to_string(c.sampling) + "_c" + std::to_string(channels),
                     std::to_string(psnr));
      EXPECT_GE(psnr, c.minimumPsnr) << "quality " << c.quality << " sampling " << c.sampling << " channels " << channels;
    }
  }
}

TEST(JpegWriter, FourthByteOfFourChannelInputIsIgnored) {
  std::vector<uint8_t> bgr = DesktopPixels(40, 24, 3), bgrx = DesktopPixels(40, 24, 4);
  // Same picture as 3-channel and 4-channel input, with the fourth byte varying; the two streams
  // must be byte-identical.
  Encoded three = Encode(bgr, 40, 24, 3, 80, 3), four = Encode(bgrx, 40, 24, 4, 80, 3);
  ASSERT_EQ(three.status, STATUS_SUCCESS);
  ASSERT_EQ(four.status, STATUS_SUCCESS);
  EXPECT_EQ(three.bytes, four.bytes);
}

TEST(JpegWriter, FailsCleanlyWhenTheStreamDoesNotFitAndNeverWritesPastTheRoom) {
  std::vector<uint8_t> pixels = DesktopPixels(96, 64, 4);
  Encoded whole = Encode(pixels, 96, 64, 4, 80, 3);
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  const size_t length = whole.bytes.size();
  // The room extends 4096 bytes past capacity, filled with 0xC3, so a write beyond capacity is
  // caught.
  constexpr size_t kGuard = 4096;
  // Capacities run from nothing, through sizes that end inside the headers or mid-scan, to one
  // short and exactly enough.
  for (size_t capacity : {size_t(0), size_t(1), size_t(20), size_t(300), length / 2, length - 1, length}) {
    std::vector<uint8_t> room(capacity + kGuard, 0xC3);
    JpegRequest request;
    request.width = 96;
    request.height = 64;
    request.channels = 4;
    request.source = pixels.data();
    request.sourcePitch = 96 * 4;
    request.quality = 80;
    request.sampling = 3;
    request.destination = room.data();
    request.capacity = capacity;
    // written starts non-zero so the test can tell that a failure resets it to 0.
    size_t written = 12345;
    NTSTATUS status = WriteJpeg(request, &written);
    if (capacity < length) {
      EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL) << capacity;
      EXPECT_EQ(written, 0u);
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(written, length);
      EXPECT_TRUE(std::equal(whole.bytes.begin(), whole.bytes.end(), room.begin()));
    }
    // Bytes below capacity may hold a partial stream on failure; only bytes from capacity on must
    // be untouched.
    for (size_t i = capacity; i < room.size(); ++i) ASSERT_EQ(room[i], 0xC3) << "capacity " << capacity << " byte " << i;
  }
}

TEST(JpegWriter, RefusesRequestsOutsideItsContract) {
  std::vector<uint8_t> pixels = DesktopPixels(16, 16, 4), out(1 << 16);
  struct Case {
    const char* what;
    void (*spoil)(JpegRequest&);
  } cases[] = {
      {"width 7", [](JpegRequest& r) { r.width = 7; }},
      {"height 7", [](JpegRequest& r) { r.height = 7; }},
      {"2 channels", [](JpegRequest& r) { r.channels = 2, r.sourcePitch = 32; }},
      {"5 channels", [](JpegRequest& r) { r.channels = 5; }},
      {"sampling 4", [](JpegRequest& r) { r.sampling = 4; }},
      {"no source", [](JpegRequest& r) { r.source = nullptr; }},
      {"no destination", [](JpegRequest& r) { r.destination = nullptr; }},
      {"pitch shorter than a row", [](JpegRequest& r) { r.sourcePitch = 16 * 4 - 1; }},
  };
  for (const auto& c : cases) {
    // A valid 16x16 four-channel request with pitch 64, quality 80 and sampling 3. Each case
    // spoils one field, so the refusal comes from that field alone.
    JpegRequest request{16, 16, 4, pixels.data(), 64, 80, 3, out.data(), out.size()};
    c.spoil(request);
    size_t written = 7;
    EXPECT_EQ(WriteJpeg(request, &written), STATUS_INVALID_PARAMETER) << c.what;
    // A refused request also reports 0 bytes written, not the 7 set before the call.
    EXPECT_EQ(written, 0u) << c.what;
  }
}

}  // namespace
}  // namespace driver::test
