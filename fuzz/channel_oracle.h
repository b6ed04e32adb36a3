// What a channel name opens, written apart from the driver's parser so that the fuzz targets can
// hold the parser (and the create handler that uses it) to the rules: an empty name is a plain
// channel; a name of more than 32 characters is refused; "\DISP" or "\PIPE" in either case opens a
// display or pipe channel numbered by the two characters after it; anything else is refused.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace fuzz {

// The tag a create with `name` must store in its file, or nothing when the name must be refused.
inline std::optional<uint32_t> ExpectedChannelTag(std::string_view name) {
  constexpr size_t kLongest = 32;
  if (name.empty()) return 0u;
  if (name.size() > kLongest) return std::nullopt;
  // Only the ASCII letters have a case; the digits after the prefix are read from the folded
  // name too, so "\DISPa1" counts 'A' - '0'.
  const auto folded = [&](size_t i) -> uint32_t {
    if (i >= name.size()) return 0;  // past the end: a zero character
    const uint8_t c = uint8_t(name[i]);
    return c >= 'a' && c <= 'z' ? uint32_t(c - 'a' + 'A') : c;
  };
  const auto startsWith = [&](std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (folded(i) != uint8_t(prefix[i])) return false;
    }
    return true;
  };
  uint32_t kind = 0;
  if (startsWith("\\DISP")) {
    kind = 0xF000;
  } else if (startsWith("\\PIPE")) {
    kind = 0x0F00;
  } else {
    return std::nullopt;
  }
  // No check that these are digits: whatever they are counts, in unsigned arithmetic.
  return kind | (10u * (folded(5) - uint32_t('0')) + (folded(6) - uint32_t('0')));
}

// The head a channel tag addresses: a display tag whose low 8 bits are 0 or 1.
inline std::optional<uint32_t> HeadOfTag(uint32_t tag) {
  if ((tag & 0xF000) != 0xF000 || (tag & 0xFF) > 1) return std::nullopt;
  return tag & 0xFF;
}

}  // namespace fuzz
