// The picture the JPEG benchmarks encode: a desktop with a gradient background, windows with title
// bars and rows of text-like strokes, as B, G, R, X pixels without row padding.
#pragma once
#include <cstdint>
#include <vector>

namespace nivra::bench {

std::vector<uint8_t> DesktopFrame(uint32_t width, uint32_t height);

}  // namespace nivra::bench
