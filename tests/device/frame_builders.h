// The host's side of screen updates for the decoder's tests, written out here from the wire format:
// frame descriptors and plane writes byte by byte, the raw payload layouts with the host's forward
// equations, JPEG streams from libjpeg, test pictures and their comparison.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"

namespace device::test {

inline uint32_t RoundUp(uint32_t value, uint32_t step) { return (value + step - 1) / step * step; }

// --- commands ------------------------------------------------------------------------------

inline std::vector<uint8_t> Header(uint32_t operation, uint32_t length, uint32_t address0,
                                   uint32_t word12) {
  std::vector<uint8_t> h(32, 0);
  Put32(h, 0, operation);
  Put32(h, 4, length);
  Put32(h, 8, address0);
  Put32(h, 12, word12);
  return h;
}

// Operation 0: the header, the 48-byte descriptor, then the data.
inline std::vector<uint8_t> MemoryCommand(uint32_t address, const std::vector<uint8_t>& descriptor,
                                          const std::vector<uint8_t>& data) {
  const uint32_t length = static_cast<uint32_t>(descriptor.size() + data.size());
  std::vector<uint8_t> command = Header(0, length, address, length);
  command.insert(command.end(), descriptor.begin(), descriptor.end());
  command.insert(command.end(), data.begin(), data.end());
  return command;
}

struct Planes {
  uint32_t type = 0;
  uint16_t pitch0 = 0, pitch1 = 0;
  uint32_t address0 = 0, address1 = 0, address2 = 0;
};

inline std::vector<uint8_t> Descriptor(uint32_t command, uint32_t sequence, uint32_t type,
                                       size_t dataBytes, uint8_t flags = 0) {
  std::vector<uint8_t> d(48, 0);
  Put32(d, 0, command);
  Put32(d, 4, static_cast<uint32_t>(dataBytes));
  Put32(d, 8, sequence);
  Put32(d, 12, type);
  d[47] = flags;
  return d;
}

// Commands 3 and 4. `placement` (x, y, width, height) is written only when given.
struct Placement {
  uint16_t x, y, width, height;
};
inline std::vector<uint8_t> FrameCommand(int output, uint32_t sequence, uint32_t destination,
                                         const Planes& p, uint32_t format,
                                         const std::vector<uint8_t>& data,
                                         std::optional<Placement> placement = std::nullopt) {
  std::vector<uint8_t> d = Descriptor(3 + output, sequence, p.type, data.size());
  Put16(d, 16, p.pitch0);
  Put16(d, 18, p.pitch1);
  Put32(d, 20, p.address0);
  Put32(d, 24, p.address1);
  Put32(d, 28, p.address2);
  Put32(d, 32, format);
  if (placement) {
    Put16(d, 36, placement->x);
    Put16(d, 38, placement->y);
    Put16(d, 40, placement->width);
    Put16(d, 42, placement->height);
  }
  return MemoryCommand(destination, d, data);
}

// Commands 1 and 2.
inline std::vector<uint8_t> RegionCommand(int output, uint32_t sequence, uint32_t destination,
                                          uint16_t left, uint16_t top, uint16_t width,
                                          uint16_t height, const Planes& p, uint32_t format,
                                          const std::vector<uint8_t>& data) {
  std::vector<uint8_t> d = Descriptor(1 + output, sequence, p.type, data.size());
  Put16(d, 16, left);
  Put16(d, 18, top);
  Put16(d, 20, width);
  Put16(d, 22, height);
  Put16(d, 24, p.pitch0);
  Put16(d, 26, p.pitch1);
  Put32(d, 28, p.address0);
  Put32(d, 32, p.address1);
  Put32(d, 36, p.address2);
  Put32(d, 40, format);
  return MemoryCommand(destination, d, data);
}

// Command 7: a JPEG for the current surface, at the destinations the host computed.
inline std::vector<uint8_t> RectangleCommand(uint32_t sequence, uint32_t ring, uint16_t width,
                                             uint16_t height, const Planes& current,
                                             uint32_t dest0, uint32_t dest1, uint32_t dest2,
                                             const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> d = Descriptor(7, sequence, current.type, jpeg.size());
  Put16(d, 16, width);
  Put16(d, 18, height);
  Put16(d, 20, current.pitch0);
  Put16(d, 22, current.pitch1);
  Put32(d, 24, dest0);
  Put32(d, 28, dest1);
  Put32(d, 32, dest2);
  Put32(d, 36, 13);
  return MemoryCommand(ring, d, jpeg);
}

// Operations 7 and 8: rows of `width` bytes, `height` of them into plane 0, the rest into plane 1.
inline std::vector<uint8_t> PlaneWrite(uint32_t operation, uint32_t dest0, uint32_t dest1,
                                       uint16_t pitch0, uint16_t pitch1, uint16_t width,
                                       uint16_t height, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> command =
      Header(operation, static_cast<uint32_t>(data.size()), dest0, dest1);
  Put16(command, 16, pitch0);
  Put16(command, 18, pitch1);
  Put16(command, 20, width);
  Put16(command, 22, height);
  command.insert(command.end(), data.begin(), data.end());
  return command;
}

// A 32-byte timing record holding only the active size, which is what a picture needs.
inline std::vector<uint8_t> TimingWithSize(uint16_t width, uint16_t height) {
  std::vector<uint8_t> record(32, 0);
  Put16(record, 8, width);
  Put16(record, 16, height);
  return record;
}

// --- pictures --------------------------------------------------------------------------------

inline void SetPixel(Picture& p, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* at = p.At(x, y);
  at[0] = r;
  at[1] = g;
  at[2] = b;
}

inline void FillRect(Picture& p, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = std::max(y0, 0); y < std::min(y1, p.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x) SetPixel(p, x, y, r, g, b);
  }
}

// A gradient, saturated blocks with sharp edges, and dark one-pixel strokes on a grey panel (text).
// Colour edges lie on even coordinates and the strokes on neutral grey, so 4:2:0 chroma loses only
// what the gradient changes within a 2 x 2 block.
inline Picture TestPicture(int width, int height, int seed) {
  Picture p = Picture::Black(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      SetPixel(p, x, y, static_cast<uint8_t>(x * 255 / std::max(width - 1, 1)),
               static_cast<uint8_t>(60 + seed * 37 % 120),
               static_cast<uint8_t>(y * 255 / std::max(height - 1, 1)));
    }
  }
  const uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0},
                                {255, 255, 255}, {0, 0, 0}};
  for (int i = 0; i < 6; ++i) {
    const int x = (8 + i * 14 + seed * 6) % std::max(width / 2, 1) / 2 * 2;
    const int y = (6 + (i % 3) * 12) / 2 * 2;
    FillRect(p, x, y, x + 12, y + 10, colours[i][0], colours[i][1], colours[i][2]);
  }
  const int px = width / 2 / 2 * 2;
  const int py = height / 2 / 2 * 2;
  FillRect(p, px, py, width - 4, height - 4, 200, 200, 200);
  for (int letter = 0; px + 4 + letter * 9 + 6 < width - 4; ++letter) {
    const int lx = px + 3 + letter * 9;
    for (int y = py + 4; y < std::min(py + 16, height - 4); ++y) {
      SetPixel(p, lx, y, 40, 40, 40);                                   // stem
      if ((letter + seed) % 2 == 0) SetPixel(p, lx + 4, y, 40, 40, 40);  // second stem
      if (y - py - 4 < 5) SetPixel(p, lx + (y - py - 4), y, 40, 40, 40); // diagonal
    }
    for (int x = lx; x <= lx + 4; ++x) SetPixel(p, x, py + 4 + (letter % 3) * 5, 40, 40, 40);
  }
  return p;
}

inline Picture Crop(const Picture& p, int x, int y, int width, int height) {
  Picture out = Picture::Black(width, height);
  for (int row = 0; row < height; ++row) {
    std::copy_n(p.At(x, y + row), static_cast<size_t>(width) * 3, out.At(0, row));
  }
  return out;
}

inline double Psnr(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.rgb.size())));
}

inline int MaxDifference(const Picture& a, const Picture& b) {
  if (a.rgb.size() != b.rgb.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) worst = std::max(worst, std::abs(a.rgb[i] - b.rgb[i]));
  return worst;
}

// --- payloads --------------------------------------------------------------------------------

// A baseline JPEG as the host's kit writes it: JFIF, a comment, components numbered 0 to 2,
// a restart marker after every MCU; followed by 1024 zero bytes. `hSample` x `vSample` are the
// luma sampling factors. Progressive streams stand for what a client may send.
inline std::vector<uint8_t> EncodeJpeg(const Picture& p, int quality, int hSample, int vSample,
                                       bool kitStyle = true, bool progressive = false) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(p.width);
  info.image_height = static_cast<JDIMENSION>(p.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.comp_info[0].h_samp_factor = hSample;
  info.comp_info[0].v_samp_factor = vSample;
  for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  if (kitStyle) {
    for (int c = 0; c < 3; ++c) info.comp_info[c].component_id = c;
    info.restart_interval = 1;
  }
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  if (kitStyle) {
    const char banner[] = "test encoder";
    jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(banner), sizeof banner - 1);
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.At(0, static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> stream(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  stream.resize(stream.size() + 1024, 0);
  return stream;
}

// The same stream decoded by libjpeg itself, for telling the encoder's loss from the device's; as
// RGB, or as the Y, Cb and Cr it codes (chroma upsampled to every pixel).
inline Picture DecodeJpegReference(const std::vector<uint8_t>& stream, J_COLOR_SPACE space = JCS_RGB) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = space;
  jpeg_start_decompress(&info);
  Picture p = Picture::Black(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = p.At(0, static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return p;
}

// Format 9 whole frame: B, G, R rows extended to a multiple of 32 pixels.
inline std::vector<uint8_t> Bgr24(const Picture& p, uint32_t pitch) {
  std::vector<uint8_t> out(static_cast<size_t>(pitch) * p.height, 0);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* c = p.At(x, y);
      uint8_t* o = &out[static_cast<size_t>(y) * pitch + x * 3];
      o[0] = c[2];
      o[1] = c[1];
      o[2] = c[0];
    }
  }
  return out;
}

// Format 6: the host's 16-bit luma and 17-bit block chroma equations.
inline std::vector<uint8_t> SemiPlanar(const Picture& p, uint32_t pitch) {
  const int w = p.width, h = p.height;
  std::vector<uint8_t> out(static_cast<size_t>(pitch) * (h + h / 2), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = p.At(x, y);
      const uint32_t sum = std::min<uint32_t>(76u * c[0] + 150u * c[1] + 29u * c[2] + 128, 65535);
      out[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(sum >> 8);
    }
  }
  for (int by = 0; by < h / 2; ++by) {
    for (int bx = 0; bx < w / 2; ++bx) {
      int64_t cb = 16842752, cr = 16842752;
      for (int k = 0; k < 4; ++k) {
        const uint8_t* c = p.At(bx * 2 + k % 2, by * 2 + k / 2);
        cb += 16384 * c[2] - 10854 * c[1] - 5529 * c[0];
        cr += 16384 * c[0] - 13719 * c[1] - 2664 * c[2];
      }
      uint8_t* o = &out[static_cast<size_t>(h + by) * pitch + bx * 2];
      o[0] = static_cast<uint8_t>(std::clamp<int64_t>(cb >> 17, 0, 255));
      o[1] = static_cast<uint8_t>(std::clamp<int64_t>(cr >> 17, 0, 255));
    }
  }
  return out;
}

// Format 4: JFIF luma per pixel, chroma of each 2 x 2 block's average; Y rows padded to 16.
inline std::vector<uint8_t> Planar(const Picture& p, uint32_t pitch, uint32_t chromaPitch) {
  const int w = p.width, h = p.height;
  const size_t lumaBytes = static_cast<size_t>(pitch) * RoundUp(static_cast<uint32_t>(h), 16);
  std::vector<uint8_t> out(lumaBytes + static_cast<size_t>(chromaPitch) * h, 0);
  auto round = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = p.At(x, y);
      out[static_cast<size_t>(y) * pitch + x] = round(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]);
    }
  }
  const size_t crOffset = lumaBytes + static_cast<size_t>(chromaPitch) * (h / 2);
  for (int by = 0; by < h / 2; ++by) {
    for (int bx = 0; bx < w / 2; ++bx) {
      double r = 0, g = 0, b = 0;
      for (int k = 0; k < 4; ++k) {
        const uint8_t* c = p.At(bx * 2 + k % 2, by * 2 + k / 2);
        r += c[0] / 4.0;
        g += c[1] / 4.0;
        b += c[2] / 4.0;
      }
      const size_t at = static_cast<size_t>(by) * chromaPitch + bx;
      out[lumaBytes + at] = round(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
      out[crOffset + at] = round(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
    }
  }
  return out;
}

// Format 20: green per pixel, then (blue, red) averages of each 2 x 2 block.
inline std::vector<uint8_t> GreenBlueRed(const Picture& p, uint32_t pitch) {
  const int w = p.width, h = p.height;
  std::vector<uint8_t> out(static_cast<size_t>(pitch) * (h + h / 2), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * pitch + x] = p.At(x, y)[1];
  }
  for (int by = 0; by < h / 2; ++by) {
    for (int bx = 0; bx < w / 2; ++bx) {
      int b = 0, r = 0;
      for (int k = 0; k < 4; ++k) {
        const uint8_t* c = p.At(bx * 2 + k % 2, by * 2 + k / 2);
        b += c[2];
        r += c[0];
      }
      uint8_t* o = &out[static_cast<size_t>(h + by) * pitch + bx * 2];
      o[0] = static_cast<uint8_t>(b >> 2);
      o[1] = static_cast<uint8_t>(r >> 2);
    }
  }
  return out;
}

// The picture as a 4:2:0 raw format can carry it, worked out in floating point: luma (or green) per
// pixel, chroma (or blue and red) from each 2 x 2 block's average.
inline Picture Carried(uint32_t format, const Picture& p) {
  if (format == 9) return p;
  Picture out = p;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int bx = std::min(x / 2, p.width / 2 - 1), by = std::min(y / 2, p.height / 2 - 1);
      double r = 0, g = 0, b = 0;
      for (int k = 0; k < 4; ++k) {
        const uint8_t* c = p.At(bx * 2 + k % 2, by * 2 + k / 2);
        r += c[0] / 4.0, g += c[1] / 4.0, b += c[2] / 4.0;
      }
      const uint8_t* c = p.At(x, y);
      uint8_t* o = out.At(x, y);
      if (format == 20) {
        o[0] = clamp(r), o[1] = c[1], o[2] = clamp(b);
        continue;
      }
      const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
      const double cb = -0.168736 * r - 0.331264 * g + 0.5 * b;
      const double cr = 0.5 * r - 0.418688 * g - 0.081312 * b;
      o[0] = clamp(luma + 1.402 * cr);
      o[1] = clamp(luma - 0.344136 * cb - 0.714136 * cr);
      o[2] = clamp(luma + 1.772 * cb);
    }
  }
  return out;
}

// A JPEG as shown: close to libjpeg's own decode of the stream (the device loses only what its
// surface layout rounds or subsamples), and about as close to the picture sent as JPEG itself.
inline void ExpectJpegShown(const Picture& shown, const Picture& sent,
                            const std::vector<uint8_t>& stream, double minAgainstReference) {
  const Picture reference = DecodeJpegReference(stream);
  const double againstReference = Psnr(shown, reference);
  const double jpegItself = Psnr(reference, sent);
  const double againstSent = Psnr(shown, sent);
  EXPECT_GE(againstReference, minAgainstReference);
  EXPECT_GE(againstSent, jpegItself - 0.5) << "libjpeg alone reaches " << jpegItself << " dB";
  if (std::getenv("NIVRA_PRINT_PSNR")) {
    std::printf("psnr: shown/reference %.2f, shown/sent %.2f, libjpeg/sent %.2f\n", againstReference,
                againstSent, jpegItself);
  }
}

// --- setting up an adapter ---------------------------------------------------------------------

inline void PowerOn(VirtualAdapter& adapter, int output, bool on = true) {
  ASSERT_EQ(VendorOut(adapter, 0x03, static_cast<uint16_t>(output), on ? 1 : 0).status,
            TransferStatus::Ok);
}

inline void SetMode(VirtualAdapter& adapter, int output, uint16_t width, uint16_t height) {
  ASSERT_EQ(VendorOut(adapter, 0x12, static_cast<uint16_t>(output), 0, TimingWithSize(width, height))
                .status,
            TransferStatus::Ok);
}

inline void Send(VirtualAdapter& adapter, const std::vector<uint8_t>& command) {
  ASSERT_EQ(adapter.BulkOut(0x02, command).status, TransferStatus::Ok);
}

}  // namespace device::test
