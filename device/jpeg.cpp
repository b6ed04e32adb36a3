// JPEG decoding through libjpeg. libjpeg reports errors by a jump out of the library, so the
// functions that call it keep everything that needs a destructor outside the jump's reach.
#include "device/jpeg.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace device {

namespace {
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Corrupt data is only a warning to libjpeg; counted, and the picture refused.
void EmitMessage(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}

void OutputMessage(j_common_ptr) {}

void SetUp(jpeg_decompress_struct& info, ErrorManager& errors) {
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = ErrorExit;
  errors.base.emit_message = EmitMessage;
  errors.base.output_message = OutputMessage;
}

// Where a decode goes: RGB rows, or the coded planes. Plain pointers only, since libjpeg's error
// jump must not cross anything with a destructor.
struct Sink {
  uint8_t* rgb = nullptr;  // width x height x 3 bytes
  size_t rgbSize = 0;
  uint8_t* plane[3] = {};  // Y, Cb, Cr
  size_t pitch[3] = {};
  size_t rows[3] = {};
};

// Luma samples per chroma sample for a plain YCbCr stream with alike chroma; 0 otherwise.
void ReadChromaScale(const jpeg_decompress_struct& info, JpegSize* size) {
  size->chromaScaleX = size->chromaScaleY = 0;
  if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr) return;
  const jpeg_component_info* c = info.comp_info;
  const bool chromaAlike = c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 &&
                           c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
  const bool lumaSmall = c[0].h_samp_factor <= 2 && c[0].v_samp_factor <= 2;
  if (!chromaAlike || !lumaSmall) return;
  size->chromaScaleX = static_cast<uint32_t>(c[0].h_samp_factor);
  size->chromaScaleY = static_cast<uint32_t>(c[0].v_samp_factor);
}

void ReadRgb(jpeg_decompress_struct& info, const Sink& sink) {
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const size_t pitch = static_cast<size_t>(info.output_width) * 3;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = sink.rgb + pitch * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
}

// One iMCU row at a time: each component's rows of it, straight from the inverse DCT.
void ReadPlanes(jpeg_decompress_struct& info, const Sink& sink) {
  info.raw_data_out = TRUE;
  jpeg_start_decompress(&info);
  constexpr int kMaxRows = 2 * DCTSIZE;
  JSAMPROW rows[3][kMaxRows];
  JSAMPARRAY components[3] = {rows[0], rows[1], rows[2]};
  const int lines = info.max_v_samp_factor * DCTSIZE;
  while (info.output_scanline < info.output_height) {
    const size_t iMcuRow = info.output_scanline / static_cast<size_t>(lines);
    for (int c = 0; c < 3; ++c) {
      const size_t count = static_cast<size_t>(info.comp_info[c].v_samp_factor) * DCTSIZE;
      for (size_t r = 0; r < count; ++r) {
        rows[c][r] = sink.plane[c] + (iMcuRow * count + r) * sink.pitch[c];
      }
    }
    if (jpeg_read_raw_data(&info, components, static_cast<JDIMENSION>(lines)) == 0) break;
  }
}

// Reads the header into `header` and, when the sink has somewhere to put the picture, decodes
// into it. Returns false on any error or warning, and when the stream's header is not `expected`,
// the one the sink was laid out for.
bool SameHeader(const JpegSize& a, const JpegSize& b) {
  return a.width == b.width && a.height == b.height && a.chromaScaleX == b.chromaScaleX &&
         a.chromaScaleY == b.chromaScaleY;
}

bool Run(std::span<const uint8_t> stream, const Sink& sink, const JpegSize& expected, JpegSize* header) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  SetUp(info, errors);
  jpeg_create_decompress(&info);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  header->width = info.image_width;
  header->height = info.image_height;
  ReadChromaScale(info, header);
  const bool decoding = sink.rgb != nullptr || sink.plane[0] != nullptr;
  bool fits = !decoding || SameHeader(*header, expected);
  if (fits && sink.rgb != nullptr) {
    fits = static_cast<size_t>(info.image_width) * info.image_height * 3 == sink.rgbSize;
    if (fits) ReadRgb(info, sink);
  } else if (fits && sink.plane[0] != nullptr) {
    fits = header->chromaScaleX != 0;
    for (int c = 0; fits && c < 3; ++c) {
      const jpeg_component_info& component = info.comp_info[c];
      const size_t iMcuRows = (info.image_height + info.max_v_samp_factor * DCTSIZE - 1) /
                              (info.max_v_samp_factor * DCTSIZE);
      const size_t needRows = iMcuRows * component.v_samp_factor * DCTSIZE;
      fits = sink.rows[c] >= needRows && sink.pitch[c] >= static_cast<size_t>(component.width_in_blocks) * DCTSIZE;
    }
    if (fits) ReadPlanes(info, sink);
  }
  if (fits && decoding) jpeg_finish_decompress(&info);
  const bool clean = fits && errors.base.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  return clean;
}

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }
}  // namespace

std::optional<JpegSize> ReadJpegSize(std::span<const uint8_t> stream) {
  JpegSize header;
  if (stream.empty() || !Run(stream, Sink{}, JpegSize{}, &header)) return std::nullopt;
  return header;
}

std::optional<Picture> DecodeJpeg(std::span<const uint8_t> stream, const JpegSize& header) {
  if (header.width == 0 || header.height == 0) return std::nullopt;
  Picture picture = Picture::Black(static_cast<int>(header.width), static_cast<int>(header.height));
  Sink sink;
  sink.rgb = picture.rgb.data();
  sink.rgbSize = picture.rgb.size();
  JpegSize read;
  if (!Run(stream, sink, header, &read)) return std::nullopt;
  return picture;
}

std::optional<YccPlanes> DecodeJpegPlanes(std::span<const uint8_t> stream, const JpegSize& header) {
  if (header.width == 0 || header.height == 0 || header.chromaScaleX == 0 || header.chromaScaleY == 0) {
    return std::nullopt;
  }
  YccPlanes planes;
  planes.size = header;
  planes.chromaWidth = (header.width + header.chromaScaleX - 1) / header.chromaScaleX;
  planes.chromaHeight = (header.height + header.chromaScaleY - 1) / header.chromaScaleY;
  // Laid out for whole MCUs: the coder writes its padding blocks too.
  const size_t mcuWidth = size_t{DCTSIZE} * header.chromaScaleX;
  const size_t mcuHeight = size_t{DCTSIZE} * header.chromaScaleY;
  const size_t mcuColumns = RoundUp(header.width, mcuWidth) / mcuWidth;
  const size_t mcuRows = RoundUp(header.height, mcuHeight) / mcuHeight;
  Sink sink;
  for (size_t c = 0; c < 3; ++c) {
    const size_t across = c == 0 ? header.chromaScaleX : 1;
    const size_t down = c == 0 ? header.chromaScaleY : 1;
    planes.pitch[c] = mcuColumns * across * DCTSIZE;
    sink.rows[c] = mcuRows * down * DCTSIZE;
    planes.plane[c].resize(planes.pitch[c] * sink.rows[c]);
    sink.plane[c] = planes.plane[c].data();
    sink.pitch[c] = planes.pitch[c];
  }
  JpegSize read;
  if (!Run(stream, sink, header, &read)) return std::nullopt;
  return planes;
}

}  // namespace device
