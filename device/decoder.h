// The device's decoder: turns each command of the bulk stream into the surface its frame
// descriptor names, keeps each output's current surface, and refuses commands whose pictures do
// not fit. Surfaces are bytes in device memory in their type's layout; a picture is read from there.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "device/memory.h"
#include "device/picture.h"
#include "device/surface.h"

namespace device {

// Why the decoder refused a command. The command was received (and acknowledged); it changes no
// picture.
enum class DecodeRefusal {
  BadDescriptor,      // length field, command, type, format or pitches that make no sense together
  BadJpeg,            // the JPEG stream does not decode cleanly
  BadDimensions,      // sizes that do not fit the surface's pitches, the payload or each other
  SurfaceOutOfRange,  // a plane of the surface leaves device memory
  NoSurface,          // a region or rectangle for an output that has shown no frame yet
  OutsideSurface,     // a region or rectangle that leaves the current surface
  kCount,
};
const char* DecodeRefusalName(DecodeRefusal refusal);

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// What an output shows, before its power and cursor are taken into account.
struct OutputFrame {
  Surface surface;
  uint32_t placementX = 0;  // where the surface's top-left corner lies on the monitor
  uint32_t placementY = 0;
};

struct DecoderCounters {
  uint64_t frames = 0;
  uint64_t regions = 0;
  uint64_t rectangles = 0;      // JPEG rectangle updates
  uint64_t rectangleWrites = 0; // raw plane rectangle writes
  std::array<uint64_t, static_cast<size_t>(DecodeRefusal::kCount)> refusals{};
};

class FrameDecoder {
 public:
  // An operation-0 command whose bytes are stored at the address its header names. Bytes that do
  // not begin with a frame descriptor are a plain memory write and are left alone. `modes` holds
  // each output's mode size once a timing has been set: raw frames take their width from it.
  std::optional<DecodeRefusal> DecodeMemoryWrite(std::span<const uint8_t, 32> header,
                                                 std::span<const uint8_t> payload,
                                                 DeviceMemory& memory,
                                                 const std::array<std::optional<FrameSize>, 2>& modes);

  // Operations 7 and 8 write rows straight into a current surface; checked before the bytes are
  // stored, so that a refused rectangle changes nothing.
  std::optional<DecodeRefusal> CheckRectangleWrite(std::span<const uint8_t, 32> header);

  // Power has gone: no output has a current surface until it is sent a frame again, as when the
  // device was first switched on. The counters stay.
  void ForgetSurfaces() { current_ = {}; }

  // The output's current surface, if it has shown a frame.
  const std::optional<OutputFrame>& Current(int output) const { return current_.at(output); }
  std::optional<Picture> Render(int output, const DeviceMemory& memory) const;

  const DecoderCounters& Counters() const { return counters_; }

 private:
  std::optional<DecodeRefusal> DecodeFrame(int output, std::span<const uint8_t> descriptor,
                                           uint64_t dataAddress, std::span<const uint8_t> data,
                                           DeviceMemory& memory,
                                           const std::optional<FrameSize>& mode);
  std::optional<DecodeRefusal> DecodeRegion(int output, std::span<const uint8_t> descriptor,
                                            uint64_t dataAddress, std::span<const uint8_t> data,
                                            DeviceMemory& memory);
  std::optional<DecodeRefusal> DecodeRectangle(std::span<const uint8_t> descriptor,
                                               std::span<const uint8_t> data, DeviceMemory& memory);
  std::optional<DecodeRefusal> Refuse(DecodeRefusal refusal);

  std::array<std::optional<OutputFrame>, 2> current_;
  DecoderCounters counters_;
};

}  // namespace device
