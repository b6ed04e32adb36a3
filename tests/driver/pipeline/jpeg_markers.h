// Test-only JPEG reading: a marker reader that splits a stream into its segments and counts the
// restart markers in the scan, and a libjpeg-turbo decode back to B, G, R with a PSNR measure.
#pragma once
#include <csetjmp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace driver::test {

struct JpegSegment {
  uint8_t marker = 0;             // the byte after 0xFF
  std::vector<uint8_t> payload;   // after the two length bytes
};

struct JpegLayout {
  std::vector<JpegSegment> segments;  // SOI and EOI with empty payloads, SOS with its header
  std::vector<uint8_t> restartMarkers;  // in scan order (0xD0 to 0xD7)
  size_t length = 0;                    // bytes up to and including EOI
  std::string error;                    // empty when the stream parsed
};

inline JpegLayout ReadJpegLayout(const uint8_t* data, size_t size) {
  JpegLayout layout;
  size_t at = 0;
  auto fail = [&](const std::string& why) {
    layout.error = why + " at byte " + std::to_string(at);
    return layout;
  };
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return fail("no SOI");
  layout.segments.push_back({0xD8, {}});
  at = 2;
  bool inScan = false;
  while (at + 1 < size) {
    if (inScan) {
      if (data[at] != 0xFF) {
        ++at;
        continue;
      }
      uint8_t next = data[at + 1];
      if (next == 0x00) {  // stuffed byte
        at += 2;
        continue;
      }
      if (next >= 0xD0 && next <= 0xD7) {
        layout.restartMarkers.push_back(next);
        at += 2;
        continue;
      }
      if (next == 0xD9) {
        layout.segments.push_back({0xD9, {}});
        layout.length = at + 2;
        return layout;
      }
      return fail("unexpected marker in scan");
    }
    if (data[at] != 0xFF) return fail("expected a marker");
    uint8_t marker = data[at + 1];
    if (marker == 0xD9) {
      layout.segments.push_back({0xD9, {}});
      layout.length = at + 2;
      return layout;
    }
    if (at + 4 > size) return fail("truncated segment");
    size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
    if (length < 2 || at + 2 + length > size) return fail("bad segment length");
    layout.segments.push_back({marker, std::vector<uint8_t>(data + at + 4, data + at + 2 + length)});
    at += 2 + length;
    if (marker == 0xDA) inScan = true;
  }
  return fail("no EOI");
}

struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgr;
};

// libjpeg reports errors by longjmp: the decode keeps its state in a plain struct and the image
// it fills belongs to the caller, so a jump out of the library leaves nothing half-destroyed.
struct JpegDecodeState {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf jump;
};

inline bool DecodeJpegInto(JpegDecodeState* s, const uint8_t* data, size_t size, DecodedImage* image) {
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = [](j_common_ptr c) { longjmp(static_cast<JpegDecodeState*>(c->client_data)->jump, 1); };
  s->err.output_message = [](j_common_ptr) {};
  if (setjmp(s->jump)) {
    jpeg_destroy_decompress(&s->cinfo);
    return false;
  }
  jpeg_create_decompress(&s->cinfo);
  s->cinfo.client_data = s;
  jpeg_mem_src(&s->cinfo, data, (unsigned long)size);
  jpeg_read_header(&s->cinfo, TRUE);
  s->cinfo.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&s->cinfo);
  image->width = s->cinfo.output_width;
  image->height = s->cinfo.output_height;
  image->bgr.resize(size_t(image->width) * image->height * 3);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW row = image->bgr.data() + size_t(s->cinfo.output_scanline) * image->width * 3;
    jpeg_read_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&s->cinfo);
  jpeg_destroy_decompress(&s->cinfo);
  return true;
}

// Decodes a stream to B, G, R rows (pitch width x 3); an empty image when libjpeg refuses it.
inline DecodedImage DecodeJpeg(const uint8_t* data, size_t size) {
  DecodedImage image;
  JpegDecodeState state{};
  if (!DecodeJpegInto(&state, data, size, &image)) return DecodedImage{};
  return image;
}

// PSNR in dB of the decoded B, G, R against `pixelAt(x, y)` (a 32-bit B, G, R, X value).
template <typename PixelAt>
double Psnr(const DecodedImage& image, PixelAt pixelAt) {
  double squared = 0;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t p = pixelAt(x, y);
      const uint8_t* d = &image.bgr[(size_t(y) * image.width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        double diff = double(d[c]) - double((p >> (8 * c)) & 0xFF);
        squared += diff * diff;
      }
    }
  }
  double mse = squared / (double(image.width) * image.height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace driver::test
