// The byte layout of a control_requests_fuzz input, read front to back: the chain's configuration,
// then steps. The fuzz target reads it and make_seeds writes its starting corpus with the same
// functions, so a seed means what its writer meant. Bytes past the end read as zero.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz::control_input {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Little-endian; each byte read in its own statement, since operands have no order.
  uint16_t U16() {
    const uint16_t low = Byte();
    return uint16_t(low | Byte() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | uint32_t(U16()) << 16;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    const size_t n = std::min(count, size_ - std::min(at_, size_));
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class Writer {
 public:
  void Byte(uint8_t value) { bytes_.push_back(value); }
  void U16(uint16_t value) {
    Byte(uint8_t(value));
    Byte(uint8_t(value >> 8));
  }
  void U32(uint32_t value) {
    U16(uint16_t(value));
    U16(uint16_t(value >> 16));
  }
  void Bytes(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  const std::vector<uint8_t>& Result() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// ---- Configuration: two bytes, used when the input brings up a new chain ---------------------------
inline constexpr size_t kProfiles = 3;  // dual-output USB 3, classic USB 2, second kind
inline constexpr uint32_t kDriverModels[] = {0, 2, 3};

struct Config {
  uint8_t profile = 0;      // modulo kProfiles
  uint8_t driverModel = 0;  // index into kDriverModels, modulo 3
};

inline Config ReadConfig(Reader& in) { return {uint8_t(in.Byte() % kProfiles), uint8_t(in.Byte() % 3)}; }
inline void WriteConfig(Writer& out, const Config& config) {
  out.Byte(config.profile);
  out.Byte(config.driverModel);
}

// ---- Steps: the first byte picks the kind, by ranges that make requests the common step and the
// costly moves (Plug and Play, unplugging, which retire or restart the adapter) rare ones ----------
enum class StepKind : uint8_t { Control, Open, Close, Pnp, Fault, Unplug };

inline StepKind KindOf(uint8_t selector) {
  if (selector < 200) return StepKind::Control;
  if (selector < 224) return StepKind::Open;
  if (selector < 236) return StepKind::Close;
  if (selector < 246) return StepKind::Pnp;
  if (selector < 255) return StepKind::Fault;
  return StepKind::Unplug;
}
inline uint8_t SelectorOf(StepKind kind) {
  constexpr uint8_t kFirst[] = {0, 200, 224, 236, 246, 255};
  return kFirst[size_t(kind)];
}

// Open: the channel name from a set (or bytes of the input) and the requestor mode.
inline constexpr std::string_view kChannelNames[] = {"", "\\DISP00", "\\DISP01", "\\disp02", "\\PIPE03", "\\DISPxy"};
inline constexpr uint8_t kRandomName = std::size(kChannelNames);
inline constexpr size_t kLongestRandomName = 40;

struct OpenStep {
  uint8_t name = 0;  // index into kChannelNames, or kRandomName
  bool kernelMode = false;
  std::vector<uint8_t> randomName;
};

inline OpenStep ReadOpen(Reader& in) {
  OpenStep step;
  step.name = uint8_t(in.Byte() % (kRandomName + 1));
  step.kernelMode = (in.Byte() & 1) != 0;
  if (step.name == kRandomName) step.randomName = in.Bytes(in.Byte() % (kLongestRandomName + 1));
  return step;
}
inline void WriteOpen(Writer& out, const OpenStep& step) {
  out.Byte(SelectorOf(StepKind::Open));
  out.Byte(step.name);
  out.Byte(step.kernelMode ? 1 : 0);
  if (step.name == kRandomName) {
    out.Byte(uint8_t(step.randomName.size()));
    out.Bytes(step.randomName);
  }
}

// Close: one of the open channels, by index modulo their number.
inline uint8_t ReadClose(Reader& in) { return in.Byte(); }
inline void WriteClose(Writer& out, uint8_t channel) {
  out.Byte(SelectorOf(StepKind::Close));
  out.Byte(channel);
}

// Control request: the code comes from a row of the control table, as it is or bent, or is raw.
// With no channel open, the request first opens one: the channel byte names it as an open step's
// name byte does, from kernel mode when its top bit is set.
enum class CodeKind : uint8_t { Row, MethodFlipped, AccessFlipped, Neighbour, Raw };
inline constexpr uint8_t kCodeKinds = 5;

// Lengths are picked from a boundary set around the row's minimum.
enum class Length : uint8_t {
  Zero, One, BelowMinimum, Minimum, AboveMinimum, Four, Eight, Sixteen, TwentyFour, ThirtySix, SeventyTwo,
  OneTwentyEight, OneSixtyFour, Large, Random,
};
inline constexpr uint8_t kLengthChoices = uint8_t(Length::Random) + 1;
inline constexpr uint32_t kLargeLength = 65537;  // past every 16-bit length field

inline uint32_t LengthOf(Length choice, uint32_t minimum, uint16_t random) {
  switch (choice) {
    case Length::Zero: return 0;
    case Length::One: return 1;
    case Length::BelowMinimum: return minimum > 0 ? minimum - 1 : 0;
    case Length::Minimum: return minimum;
    case Length::AboveMinimum: return minimum + 1;
    case Length::Four: return 4;
    case Length::Eight: return 8;
    case Length::Sixteen: return 16;
    case Length::TwentyFour: return 24;
    case Length::ThirtySix: return 36;
    case Length::SeventyTwo: return 72;
    case Length::OneTwentyEight: return 128;
    case Length::OneSixtyFour: return 164;
    case Length::Large: return kLargeLength;
    case Length::Random: return random;
  }
  return 0;
}

// Values a request's input often needs at a fixed place (head tags, counts, flags, display IDs),
// written as u32 over the contents.
inline constexpr uint8_t kPatchOffsets[] = {0, 4, 8, 12, 16, 20};
inline constexpr uint32_t kPatchValues[] = {0,      1,      2,      3,          5,          16,         0xF000,
                                            0xF001, 0xF002, 0x0F00, 0xFFFFFFFF, 0x08000000, 0x80000000, 0x00010001};
inline constexpr uint8_t kMostPatches = 4;

struct ControlStep {
  uint8_t channel = 0;
  CodeKind codeKind = CodeKind::Row;
  uint8_t row = 0;      // modulo the table's size
  uint8_t codeArg = 0;  // which bits to flip, or the neighbour's direction
  uint32_t rawCode = 0;
  Length input = Length::Minimum;
  Length output = Length::Minimum;
  uint16_t randomInput = 0;
  uint16_t randomOutput = 0;
  std::vector<uint8_t> contents;  // repeated over the input; zeros when empty
  std::vector<std::pair<uint8_t, uint8_t>> patches;  // (offset index, value index)
};

inline ControlStep ReadControl(Reader& in) {
  ControlStep step;
  step.channel = in.Byte();
  step.codeKind = CodeKind(in.Byte() % kCodeKinds);
  if (step.codeKind == CodeKind::Raw) {
    step.rawCode = in.U32();
  } else {
    step.row = in.Byte();
    step.codeArg = in.Byte();
  }
  step.input = Length(in.Byte() % kLengthChoices);
  if (step.input == Length::Random) step.randomInput = in.U16();
  step.output = Length(in.Byte() % kLengthChoices);
  if (step.output == Length::Random) step.randomOutput = in.U16();
  step.contents = in.Bytes(in.Byte());
  const uint8_t patches = in.Byte() % (kMostPatches + 1);
  for (uint8_t i = 0; i < patches; ++i) {
    const uint8_t offset = in.Byte();
    step.patches.emplace_back(offset, in.Byte());
  }
  return step;
}
inline void WriteControl(Writer& out, const ControlStep& step) {
  out.Byte(SelectorOf(StepKind::Control));
  out.Byte(step.channel);
  out.Byte(uint8_t(step.codeKind));
  if (step.codeKind == CodeKind::Raw) {
    out.U32(step.rawCode);
  } else {
    out.Byte(step.row);
    out.Byte(step.codeArg);
  }
  out.Byte(uint8_t(step.input));
  if (step.input == Length::Random) out.U16(step.randomInput);
  out.Byte(uint8_t(step.output));
  if (step.output == Length::Random) out.U16(step.randomOutput);
  out.Byte(uint8_t(step.contents.size()));
  out.Bytes(step.contents);
  out.Byte(uint8_t(step.patches.size()));
  for (const auto& [offset, value] : step.patches) {
    out.Byte(offset);
    out.Byte(value);
  }
}

// The input bytes of a request: the contents repeated to its length, then the patches that fit.
inline std::vector<uint8_t> InputBytes(const ControlStep& step, uint32_t length) {
  std::vector<uint8_t> bytes(length, 0);
  if (!step.contents.empty()) {
    for (uint32_t i = 0; i < length; ++i) bytes[i] = step.contents[i % step.contents.size()];
  }
  for (const auto& [offsetIndex, valueIndex] : step.patches) {
    const uint32_t offset = kPatchOffsets[offsetIndex % std::size(kPatchOffsets)];
    const uint32_t value = kPatchValues[valueIndex % std::size(kPatchValues)];
    if (uint64_t{offset} + 4 > length) continue;
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
  }
  return bytes;
}

// Plug and Play: one move that the Plug and Play manager may make from the adapter's state, picked
// by the byte (the fuzz target documents the ranges).
inline uint8_t ReadPnp(Reader& in) { return in.Byte(); }
inline void WritePnp(Writer& out, uint8_t choice) {
  out.Byte(SelectorOf(StepKind::Pnp));
  out.Byte(choice);
}

// Device faults: a stall or an error on a control request number or an endpoint, a control request
// the device never answers (its sender's time-out ends it), or none.
inline constexpr uint8_t kFaultEndpoints[] = {0x00, 0x02, 0x04, 0x83};
enum class FaultAction : uint8_t { StallRequest, FailRequest, StallEndpoint, FailEndpoint, Clear, HangRequest };
inline constexpr uint8_t kFaultActions = 6;

struct FaultStep {
  FaultAction action = FaultAction::Clear;
  uint8_t target = 0;  // the request number, or an index into kFaultEndpoints
  uint8_t skip = 0;    // matching requests let through first (modulo 4)
  uint8_t times = 0;   // how often it strikes (modulo 4; 0: every time)
};

inline FaultStep ReadFault(Reader& in) {
  FaultStep step;
  step.action = FaultAction(in.Byte() % kFaultActions);
  step.target = in.Byte();
  step.skip = in.Byte() % 4;
  step.times = in.Byte() % 4;
  return step;
}
inline void WriteFault(Writer& out, const FaultStep& step) {
  out.Byte(SelectorOf(StepKind::Fault));
  out.Byte(uint8_t(step.action));
  out.Byte(step.target);
  out.Byte(step.skip);
  out.Byte(step.times);
}

// Unplug: the device leaves the bus; the Plug and Play manager's next move is a surprise removal.
inline void WriteUnplug(Writer& out) { out.Byte(SelectorOf(StepKind::Unplug)); }

}  // namespace fuzz::control_input
