// The JPEG writer over libjpeg-turbo. libjpeg reports errors by longjmp, so the compression runs in
// one C-style function whose whole state is a plain struct and whose frames hold no object with a
// destructor; the destination manager writes only into the caller's room (and a small spill area
// of its own) and jumps out when the stream runs past it.
#include "driver/pipeline/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

namespace driver {

const uint8_t kJpegLuminanceBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99,   //
};

const uint8_t kJpegChrominanceBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
};

uint32_t JpegQualityScale(uint32_t quality) {
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  return quality < 50 ? 5000 / quality : 200 - 2 * quality;
}

namespace {

enum class Outcome { Written, DoesNotFit, LibraryFailed };

// Everything the compression touches, so that a longjmp out of libjpeg leaves nothing to unwind.
// libjpeg's callbacks find the session through cinfo's client_data.
struct Session {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_destination_mgr destination;
  jmp_buf jump;
  const JpegRequest* request;
  Outcome failure;
  size_t written;
  // libjpeg stores a byte before it checks for room, and asks for more room as soon as the room
  // is exactly full, even when nothing more follows. Bytes beyond the room go here instead; any
  // byte that lands here means the stream did not fit.
  bool spilled;
  JOCTET spill[16];
};

Session* SessionOf(j_common_ptr cinfo) { return static_cast<Session*>(cinfo->client_data); }

void OnError(j_common_ptr cinfo) {
  Session* session = SessionOf(cinfo);
  session->failure = Outcome::LibraryFailed;
  longjmp(session->jump, 1);
}

void OnMessage(j_common_ptr) {}  // the driver has no console; failures are reported by status

void SpillFrom(Session* session, j_compress_ptr cinfo) {
  session->spilled = true;
  cinfo->dest->next_output_byte = session->spill;
  cinfo->dest->free_in_buffer = sizeof session->spill;
}

void OnInitDestination(j_compress_ptr cinfo) {
  Session* session = SessionOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (session->request->capacity == 0) {
    SpillFrom(session, cinfo);
    return;
  }
  cinfo->dest->next_output_byte = session->request->destination;
  cinfo->dest->free_in_buffer = session->request->capacity;
}

// The room (or the spill area after it) is full.
boolean OnRoomFull(j_compress_ptr cinfo) {
  Session* session = SessionOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (session->spilled) {
    session->failure = Outcome::DoesNotFit;
    longjmp(session->jump, 1);
  }
  SpillFrom(session, cinfo);
  return TRUE;
}

void OnTermDestination(j_compress_ptr cinfo) {
  Session* session = SessionOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (session->spilled) {
    if (cinfo->dest->free_in_buffer != sizeof session->spill) {
      session->failure = Outcome::DoesNotFit;
      longjmp(session->jump, 1);
    }
    session->written = session->request->capacity;
  } else {
    session->written = session->request->capacity - cinfo->dest->free_in_buffer;
  }
}

void AddQuantTable(j_compress_ptr cinfo, int slot, const uint8_t* base, int scale) {
  unsigned int table[64];
  for (int i = 0; i < 64; ++i) table[i] = base[i];
  // libjpeg scales each entry as (entry x scale + 50) / 100 and, forced to baseline, limits it to
  // 1 to 255: the rule the device's decoder is tuned for.
  jpeg_add_quant_table(cinfo, slot, table, scale, TRUE);
}

// The part that libjpeg may jump out of. Plain data only from here down.
Outcome Compress(Session* session) {
  const JpegRequest* request = session->request;
  j_compress_ptr cinfo = &session->cinfo;
  cinfo->err = jpeg_std_error(&session->err);
  session->err.error_exit = OnError;
  session->err.output_message = OnMessage;
  session->failure = Outcome::LibraryFailed;
  session->written = 0;
  session->spilled = false;

  if (setjmp(session->jump)) {
    jpeg_destroy_compress(cinfo);
    return session->failure;
  }
  jpeg_create_compress(cinfo);
  cinfo->client_data = session;

  session->destination.init_destination = OnInitDestination;
  session->destination.empty_output_buffer = OnRoomFull;
  session->destination.term_destination = OnTermDestination;
  cinfo->dest = &session->destination;

  cinfo->image_width = request->width;
  cinfo->image_height = request->height;
  cinfo->input_components = int(request->channels);
  cinfo->in_color_space = request->channels == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  jpeg_set_defaults(cinfo);  // YCbCr with the typical Huffman tables of Annex K.3

  cinfo->write_JFIF_header = TRUE;
  cinfo->JFIF_major_version = 1;
  cinfo->JFIF_minor_version = 2;
  cinfo->density_unit = 0;
  cinfo->X_density = 1;
  cinfo->Y_density = 1;
  cinfo->write_Adobe_marker = FALSE;
  cinfo->optimize_coding = FALSE;
  cinfo->restart_interval = 1;
  cinfo->restart_in_rows = 0;

  const int scale = int(JpegQualityScale(request->quality));
  AddQuantTable(cinfo, 0, kJpegLuminanceBase, scale);
  AddQuantTable(cinfo, 1, kJpegChrominanceBase, scale);

  static const int kLumaSampling[4][2] = {{1, 1}, {2, 1}, {2, 1}, {2, 2}};  // h, v per code
  for (int i = 0; i < 3; ++i) {
    jpeg_component_info* component = &cinfo->comp_info[i];
    component->component_id = i;
    component->h_samp_factor = i == 0 ? kLumaSampling[request->sampling][0] : 1;
    component->v_samp_factor = i == 0 ? kLumaSampling[request->sampling][1] : 1;
    component->quant_tbl_no = i == 0 ? 0 : 1;
  }

  jpeg_start_compress(cinfo, TRUE);
  jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(kJpegBanner), sizeof kJpegBanner - 1);

  enum { kRowsPerCall = 32 };
  JSAMPROW rows[kRowsPerCall];
  while (cinfo->next_scanline < cinfo->image_height) {
    JDIMENSION count = cinfo->image_height - cinfo->next_scanline;
    if (count > kRowsPerCall) count = kRowsPerCall;
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(request->source + size_t(cinfo->next_scanline + i) * request->sourcePitch);
    }
    jpeg_write_scanlines(cinfo, rows, count);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return Outcome::Written;
}

}  // namespace

NTSTATUS WriteJpeg(const JpegRequest& request, size_t* length) {
  *length = 0;
  if (request.width < 8 || request.height < 8 || (request.channels != 3 && request.channels != 4) ||
      request.sampling > 3 || !request.source || !request.destination ||
      request.sourcePitch < request.width * request.channels) {
    return STATUS_INVALID_PARAMETER;
  }
  Session session{};
  session.request = &request;
  switch (Compress(&session)) {
    case Outcome::Written:
      *length = session.written;
      return session.written ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case Outcome::DoesNotFit:
      return STATUS_BUFFER_TOO_SMALL;
    case Outcome::LibraryFailed:
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace driver
