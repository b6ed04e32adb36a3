// Plain libjpeg-turbo with the driver's stream parameters, for the JPEG ratios.
#include "bench/reference_jpeg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace nivra::bench {

size_t ReferenceJpegEncode(const uint8_t* bgrx, size_t pitch, uint32_t width, uint32_t height, int quality,
                           std::vector<uint8_t>& out) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = out.data();
  unsigned long length = out.size();
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.restart_interval = 1;
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[32];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION count = std::min<JDIMENSION>(32, cinfo.image_height - cinfo.next_scanline);
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(bgrx + size_t(cinfo.next_scanline + i) * pitch);
    }
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest moves to a buffer of its own when the stream outgrows `out`.
  if (buffer != out.data()) {
    std::free(buffer);
    return 0;
  }
  return length;
}

}  // namespace nivra::bench
