// The display side's requests of driver models 2 and 3 (region writes into the shadow buffer, the
// size and mode requests, presents into a shared surface) and the cursor request, through the real
// dispatcher, with buffers and rectangles from the input (layout: display_requests_input.h).
//
// Every buffer a request carries is allocated to exactly its length, so that AddressSanitizer
// catches a read one byte past it. After every request the driver is held to what a caller may
// rely on: the status is the table's refusal or one the request can give, Information never
// exceeds the output and is 0 on failure, a refused write or present leaves the pixels it aimed at
// as they were, an accepted one puts the converted pixels at its corners, and the answers whose
// content is known from outside (default mode, the 32 and 60 of a mode query) say it.
//
// A chain brought up with its large output buffers costs about a second in this sanitized build,
// so each driver model gets one chain, brought up the first time an input asks for it and kept to
// the process's end (both under one driver, as two adapters). An input that changes what later
// inputs depend on (a head's mode, a stopped output, the stored defaults, the quality) leaves its
// chain marked, and the next input on that chain first sets it back with the same requests: head 0
// of model 2 owns a 1024 x 768 shadow buffer, every surface head of model 3 shows a 1024 x 768
// mode at quality 80. State no request sets back (pixel contents, head 1's mode in model 2, the
// cursor's) can still make a failure depend on the inputs before it.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/step_report.h"
#include "device/adapter.h"
#include "device/profile.h"
#include "driver/adapter.h"
#include "driver/client/channels.h"
#include "driver/client/control_table.h"
#include "driver/client/redirect.h"
#include "driver/client/shared_surface.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "fuzz/display_requests_input.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/sync.h"
#include "tools/nivra/session.h"
#include "usb/virtual/virtual_bus.h"
#include "usb/wire.h"

namespace {

using namespace fuzz::display_input;
using driver::ControlRow;
using Clock = std::chrono::steady_clock;

// As fast as the driver's tests run it: the start's control transfers keep their time-outs at a
// fifth of a second of real time, which a sanitized start on a loaded machine needs.
constexpr double kClockRate = 10.0;
constexpr size_t kMostSteps = 24;
// The largest buffer a request carries; a natural length above it is cut to it (and the request is
// then refused as too short, which is worth trying too).
constexpr uint64_t kMostData = uint64_t{4} << 20;
// A mode or size request restarts the output, whose first whole frame holds a reference while the
// send thread has it: half a second under AddressSanitizer on an idle machine, over five seconds
// beside a build. A leaked reference never comes back, so the bound can be generous.
constexpr auto kReferenceSettle = std::chrono::seconds(30);
constexpr uint32_t kBaselineWidth = 1024;
constexpr uint32_t kBaselineHeight = 768;
constexpr uint16_t kBaselineQuality = 80;
constexpr const char* kChannelNames[kChannels] = {"\\DISP00", "\\DISP01", "\\PIPE00"};


using fuzz::Describe;
using fuzz::Expect;
using fuzz::Fail;

// ---- What the run reached, printed at exit -------------------------------------------------------

struct Reach {
  uint64_t sent = 0;
  uint64_t refusedByTable = 0;
  uint64_t refusedByHandler = 0;
  uint64_t succeeded = 0;
};
Reach gReach[kKinds];
uint64_t gRestores = 0;

constexpr const char* kKindNames[kKinds] = {
    "GET_DEFAULT_MODE", "SET_SOURCE_SIZE", "SET_MODE",     "QUERY_MODE",  "WRITE_REGION",        "SET_CURSOR",
    "SURFACE_GET_INFO", "SURFACE_GET_MODES", "SURFACE_SET_MODE", "SURFACE_STOP", "SURFACE_SET_QUALITY", "SURFACE_PRESENT",
};
constexpr uint32_t kCodes[kKinds] = {
    driver::IOCTL_UD_GET_DEFAULT_MODE, driver::IOCTL_UD_SET_SOURCE_SIZE,   driver::IOCTL_UD_SET_MODE,
    driver::IOCTL_UD_QUERY_MODE,       driver::IOCTL_UD_WRITE_REGION,      driver::IOCTL_UD_SET_CURSOR,
    driver::IOCTL_UD_SURFACE_GET_INFO, driver::IOCTL_UD_SURFACE_GET_MODES, driver::IOCTL_UD_SURFACE_SET_MODE,
    driver::IOCTL_UD_SURFACE_STOP,     driver::IOCTL_UD_SURFACE_SET_QUALITY, driver::IOCTL_UD_SURFACE_PRESENT,
};

// ---- Chains ---------------------------------------------------------------------------------------

struct Chain {
  uint32_t model = 0;
  std::unique_ptr<device::VirtualAdapter> device;
  usb::VirtualBus bus;  // declared after the device: it stops before the device goes
  kernel::DeviceObject* fdo = nullptr;
  kernel::FileObject* channels[kChannels] = {};
  bool changed = false;  // an input changed what the next one must find as the baseline

  driver::AdapterContext& Adapter() { return driver::AdapterOf(fdo); }
  driver::HeadContext& Head(size_t index) { return Adapter().heads[index]; }
};

struct Machine {
  kernel::DriverObject* driver = nullptr;
  Chain* chains[2] = {};  // by model selector
} gMachine;

void Boot() {
  kernel::machine::Boot({.clockRate = kClockRate});
  Expect(nivra::LoadDriver(&gMachine.driver), STATUS_SUCCESS, "driver entry");
}

// A dual-output adapter whose information block names `model`, as the start reads it; the model is
// also set before and after START, as the "DriverModel" setting would.
Chain* BringUp(uint32_t model, uint32_t slot) {
  Describe("bring-up of driver model %u", model);
  auto chain = std::make_unique<Chain>();
  chain->model = model;
  device::AdapterProfile profile = device::profiles::DualOutputUsb3();
  profile.capabilities =
      (profile.capabilities & ~device::capability::DriverModel(0xF)) | device::capability::DriverModel(model);
  std::string error;
  chain->device = device::VirtualAdapter::Create(profile, &error);
  if (!chain->device) Fail("virtual adapter: %s", error.c_str());
  // Each adapter has device keys of its own, so that the defaults one stores do not reach the other.
  usb::UsbBusOptions options = nivra::AdapterBusOptions();
  options.deviceKeyPath += "-" + std::to_string(slot);
  options.hardwareKeyPath = options.deviceKeyPath + "\\Device Parameters";
  Expect(chain->bus.Start(chain->device.get(), options), STATUS_SUCCESS, "the virtual bus");
  Expect(kernel::pnp::AddDevice(gMachine.driver, chain->bus.Pdo()), STATUS_SUCCESS, "add-device");
  chain->fdo = kernel::GetAttachedDevice(chain->bus.Pdo());
  chain->Adapter().driverModel = model;
  Expect(kernel::pnp::SendPnp(chain->bus.Pdo(), kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS, "START");
  chain->Adapter().driverModel = model;
  for (size_t i = 0; i < kChannels; ++i) {
    Expect(kernel::io::OpenDevice(chain->fdo, kChannelNames[i], kernel::UserMode, &chain->channels[i]),
           STATUS_SUCCESS, "create");
  }
  chain->changed = true;  // model 3 starts with no mode set
  return chain.release();
}

// Channels closed, REMOVE; after both chains, the driver unloaded and the verifier's report empty.
void RetireAll() {
  for (Chain*& chain : gMachine.chains) {
    if (chain == nullptr) continue;
    Describe("retiring the chain of driver model %u", chain->model);
    for (kernel::FileObject*& file : chain->channels) {
      if (file != nullptr) Expect(kernel::io::Close(file), STATUS_SUCCESS, "close");
      file = nullptr;
    }
    Expect(kernel::pnp::SendPnp(chain->bus.Pdo(), kernel::IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS, "QUERY_REMOVE");
    Expect(kernel::pnp::SendPnp(chain->bus.Pdo(), kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS, "REMOVE");
    delete chain;
    chain = nullptr;
  }
  if (gMachine.driver != nullptr) Expect(kernel::pnp::UnloadDriver(gMachine.driver), STATUS_SUCCESS, "unload");
  gMachine.driver = nullptr;
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) Fail("the verifier reports:\n%s", report.c_str());
}

void RetireAtExit() {
  RetireAll();
  std::fprintf(stderr, "display_requests_fuzz: %llu restores of a baseline\n", (unsigned long long)gRestores);
  for (uint8_t k = 0; k < kKinds; ++k) {
    const Reach& r = gReach[k];
    std::fprintf(stderr, "  %-20s %8llu sent, %8llu refused by the table, %8llu by the handler, %8llu succeeded\n",
                 kKindNames[k], (unsigned long long)r.sent, (unsigned long long)r.refusedByTable,
                 (unsigned long long)r.refusedByHandler, (unsigned long long)r.succeeded);
  }
}

// The chains left at exit are retired like any other, which needs the kernel layer's own registers
// still alive: the handler is registered after a whole chain's life has created them, so that it
// runs before they are destroyed.
bool WarmUp() {
  Boot();
  gMachine.chains[0] = BringUp(driver::kDriverModelRedirect, 0);
  RetireAll();
  return std::atexit(&RetireAtExit) == 0;
}

Chain& ChainFor(uint8_t selector) {
  const size_t index = selector & 1;
  if (gMachine.driver == nullptr) Boot();
  if (gMachine.chains[index] == nullptr) {
    gMachine.chains[index] =
        BringUp(index == kModelRedirect ? driver::kDriverModelRedirect : driver::kDriverModelSharedSurface,
                uint32_t(index));
  }
  return *gMachine.chains[index];
}

// One request with exactly the buffers given; Information in `information`.
NTSTATUS Send(Chain& chain, size_t channel, uint32_t code, const std::vector<uint8_t>& input, uint8_t* output,
              uint32_t outputLength, uint32_t* information) {
  return kernel::io::DeviceControl(chain.channels[channel], code, input.empty() ? nullptr : input.data(),
                                   uint32_t(input.size()), outputLength != 0 ? output : nullptr, outputLength,
                                   information);
}

void ExpectRunning(driver::HeadContext& head, const char* what) {
  if (head.threadRunning.load() == 0) Fail("%s left head %u's output stopped", what, head.headIndex);
}

// Whether a head shows the baseline frame with its output running.
bool AtBaseline(driver::HeadContext& head) {
  kernel::MutexGuard guard(head.registrationMutex);
  return head.threadRunning.load() != 0 && head.frameWidth == kBaselineWidth && head.frameHeight == kBaselineHeight &&
         head.rotation.load() == 0 && head.bitsPerPixel == 32;
}

// Whether the chain is as the baseline has it, read from its records: most inputs that send a
// request able to change it did not, and setting a mode again costs more than the input.
bool AtBaseline(Chain& chain) {
  if (chain.model == driver::kDriverModelRedirect) {
    driver::AdapterContext& adapter = chain.Adapter();
    {
      kernel::MutexGuard guard(adapter.fbrMutex);
      if (adapter.fbrOwner != &chain.Head(0) || adapter.fbrWidth != kBaselineWidth ||
          adapter.fbrHeight != kBaselineHeight || adapter.fbrRotation != 0) {
        return false;
      }
    }
    return AtBaseline(chain.Head(0));
  }
  for (size_t h = 0; h < 2; ++h) {
    driver::HeadContext& head = chain.Head(h);
    if (head.clientSurface == nullptr) continue;
    if (!AtBaseline(head) || head.quality != kBaselineQuality || head.slowEncodeFallback != 0) return false;
  }
  return true;
}

// The baseline every input of a chain starts from (see the top of the file).
void Restore(Chain& chain) {
  if (!chain.changed) return;
  if (AtBaseline(chain)) {
    chain.changed = false;
    return;
  }
  ++gRestores;
  std::vector<uint8_t> out(20, 0);
  uint32_t information = 0;
  if (chain.model == driver::kDriverModelRedirect) {
    Describe("restoring the baseline of driver model 2");
    // Store and apply: head 0 takes the buffer back, with the stored defaults the start would use.
    std::vector<uint8_t> mode(20, 0);
    usb::WriteLe32(mode.data(), kBaselineWidth);
    usb::WriteLe32(mode.data() + 4, kBaselineHeight);
    usb::WriteLe32(mode.data() + 8, 32);
    usb::WriteLe32(mode.data() + 12, 60);
    usb::WriteLe32(mode.data() + 16, 0x3);
    Expect(Send(chain, 0, driver::IOCTL_UD_SET_MODE, mode, nullptr, 0, &information), STATUS_SUCCESS, "SET_MODE");
    // A mode refused after the stop leaves the size and the output enable as they were, which the
    // request above takes for a running head; the source size looks at the threads instead.
    mode.resize(16);
    if (chain.Head(0).threadRunning.load() == 0) {
      Expect(Send(chain, 0, driver::IOCTL_UD_SET_SOURCE_SIZE, mode, nullptr, 0, &information), STATUS_SUCCESS,
             "SET_SOURCE_SIZE");
    }
    ExpectRunning(chain.Head(0), "the baseline");
    driver::AdapterContext& adapter = chain.Adapter();
    kernel::MutexGuard guard(adapter.fbrMutex);
    if (adapter.fbrOwner != &chain.Head(0)) Fail("head 0 does not own the shadow buffer after the baseline");
  } else {
    Describe("restoring the baseline of driver model 3");
    for (size_t h = 0; h < 2; ++h) {
      if (chain.Head(h).clientSurface == nullptr) continue;
      std::vector<uint8_t> mode(8, 0);
      usb::WriteLe16(mode.data() + 2, uint16_t(kBaselineWidth));
      usb::WriteLe16(mode.data() + 4, uint16_t(kBaselineHeight));
      usb::WriteLe16(mode.data() + 6, 60);
      Expect(Send(chain, h, driver::IOCTL_UD_SURFACE_SET_MODE, mode, nullptr, 0, &information), STATUS_SUCCESS,
             "SURFACE_SET_MODE");
      std::vector<uint8_t> quality(8, 0);
      usb::WriteLe16(quality.data(), 1);
      usb::WriteLe16(quality.data() + 2, kBaselineQuality);
      Expect(Send(chain, h, driver::IOCTL_UD_SURFACE_SET_QUALITY, quality, nullptr, 0, &information), STATUS_SUCCESS,
             "SURFACE_SET_QUALITY");
      ExpectRunning(chain.Head(h), "the baseline");
    }
  }
  chain.changed = false;
}

// While the adapter is started nothing but add-device's reference is left once the work a request
// handed to the driver's threads has ended.
void CheckReferences(Chain& chain) {
  driver::AdapterContext& adapter = chain.Adapter();
  const Clock::time_point until = Clock::now() + kReferenceSettle;
  while (driver::IoReferenceCount(adapter) != 1) {
    if (Clock::now() > until) Fail("I/O reference count %d, not 1, after the input", driver::IoReferenceCount(adapter));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// ---- Building a request from a step ---------------------------------------------------------------

struct Rect {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool Covers() const { return left < right && top < bottom; }
  uint64_t Width() const { return right > left ? right - left : 0; }
  uint64_t Height() const { return bottom > top ? bottom - top : 0; }
};

// The head's state a request is judged by, read before it is sent.
struct HeadView {
  bool exists = false;  // the channel addresses a head
  uint32_t frameWidth = 0, frameHeight = 0, bitsPerPixel = 0;
  bool ownsShadow = false;   // model 2
  bool hasSurface = false;   // model 3 record
  uint32_t modeEntries = 0;  // model 3
};

HeadView ViewOf(Chain& chain, size_t channel) {
  HeadView view;
  if (channel >= 2) return view;
  driver::HeadContext& head = chain.Head(channel);
  view.exists = true;
  {
    kernel::MutexGuard guard(head.registrationMutex);
    view.frameWidth = head.frameWidth;
    view.frameHeight = head.frameHeight;
    view.bitsPerPixel = head.bitsPerPixel;
  }
  if (chain.model == driver::kDriverModelRedirect) {
    driver::AdapterContext& adapter = chain.Adapter();
    kernel::MutexGuard guard(adapter.fbrMutex);
    view.ownsShadow = adapter.fbrBuffer != nullptr && adapter.fbrOwner == &head;
  }
  if (driver::SurfaceRecord* surface = head.clientSurface; surface != nullptr) {
    view.hasSurface = true;
    kernel::MutexGuard guard(surface->modeLock);
    view.modeEntries = surface->modeEntryCount;
  }
  return view;
}

Rect RectOf(const RectFields& fields, const HeadView& view) {
  switch (fields.form) {
    case RectForm::Small: return {fields.a, fields.b, fields.a + fields.c, fields.b + fields.d};
    case RectForm::Raw16:
    case RectForm::Raw32: return {fields.a, fields.b, fields.c, fields.d};
    case RectForm::FromFarEdges: {
      const uint32_t right = view.frameWidth - fields.a, bottom = view.frameHeight - fields.b;
      return {right - fields.c, bottom - fields.d, right, bottom};
    }
  }
  return {};
}

uint32_t LengthFrom(const Length& length, uint64_t natural) {
  natural = std::min(natural, kMostData);
  switch (length.form) {
    case LengthForm::Natural:
    case LengthForm::NaturalToo: return uint32_t(natural);
    case LengthForm::Moved: return uint32_t(std::max<int64_t>(0, int64_t(natural) + length.delta));
    case LengthForm::Raw: return length.raw;
  }
  return uint32_t(natural);
}

// Bytes of a pattern that the fill byte seeds, so that pixels differ along a row and between rows.
void FillPattern(uint8_t* bytes, size_t count, uint8_t fill) {
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(fill * 29 + i * 131 + (i >> 9) * 7);
}

// A little-endian value written where it fits in `bytes` (a short buffer keeps what fits).
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}
void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  for (size_t i = 0; i < 2 && at + i < bytes.size(); ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

uint32_t BytesPerPixel(uint32_t depth) {
  switch (depth) {
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

uint32_t PresentBytesPerPixel(uint32_t format) {
  switch (format) {
    case driver::kPresent1555:
    case driver::kPresent565: return 2;
    case driver::kPresent24: return 3;
    case driver::kPresent32: return 4;
    default: return 0;
  }
}

// One source pixel as the 32-bit destination must hold it (blue in the low byte, top byte zero).
uint32_t Converted(const uint8_t* p, uint32_t format) {
  const uint32_t v16 = uint32_t(p[0]) | uint32_t(p[1]) << 8;
  switch (format) {
    case driver::kPresent1555:
      return (((v16 >> 10) & 31) << 19) | (((v16 >> 5) & 31) << 11) | ((v16 & 31) << 3);
    case driver::kPresent565:
      return (((v16 >> 11) & 31) << 19) | (((v16 >> 5) & 63) << 10) | ((v16 & 31) << 3);
    case driver::kPresent24: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    default: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
}

// The present format of a region write's depth, for Converted.
uint32_t FormatOfDepth(uint32_t depth) {
  return depth == 16 ? driver::kPresent565 : depth == 24 ? driver::kPresent24 : driver::kPresent32;
}

// The pixels a write aims at: a driver-owned 32-bit buffer of the head (the shadow buffer it owns or
// its surface's), with the frame's pitch. Rows sampled before and after a request.
struct Target {
  uint8_t* buffer = nullptr;
  uint64_t size = 0;
  uint64_t pitch = 0;
};

Target TargetOf(Chain& chain, size_t channel, const HeadView& view) {
  Target target;
  if (!view.exists) return target;
  target.pitch = uint64_t{view.frameWidth} * 4;
  if (chain.model == driver::kDriverModelRedirect) {
    if (!view.ownsShadow) return target;
    driver::AdapterContext& adapter = chain.Adapter();
    kernel::MutexGuard guard(adapter.fbrMutex);
    target.buffer = adapter.fbrBuffer;
    target.size = adapter.fbrBufferSize;
  } else if (driver::SurfaceRecord* surface = chain.Head(channel).clientSurface; surface != nullptr) {
    kernel::MutexGuard guard(surface->pixelLock);
    target.buffer = surface->pixelBuffer;
    target.size = surface->pixelBufferSize;
  }
  return target;
}

// The rectangle's first and last rows, as far as they lie in the frame and the buffer.
std::vector<uint8_t> Sample(const Target& target, const Rect& rect, uint32_t frameWidth) {
  std::vector<uint8_t> bytes;
  if (target.buffer == nullptr || target.pitch == 0 || !rect.Covers()) return bytes;
  const uint64_t rows = target.size / target.pitch;
  const uint64_t right = std::min<uint64_t>(rect.right, frameWidth);
  if (rect.left >= right) return bytes;
  for (const uint64_t row : {uint64_t{rect.top}, uint64_t{rect.bottom} - 1}) {
    if (row >= rows) continue;
    const uint8_t* from = target.buffer + row * target.pitch + uint64_t{rect.left} * 4;
    bytes.insert(bytes.end(), from, from + (right - rect.left) * 4);
  }
  return bytes;
}

uint32_t PixelAt(const Target& target, uint32_t x, uint32_t y) {
  uint32_t value = 0;
  std::memcpy(&value, target.buffer + uint64_t{y} * target.pitch + uint64_t{x} * 4, 4);
  return value;
}

// ---- The oracle: what the control table decides ---------------------------------------------------

// The table's refusal of a request, in the dispatcher's order; 0 when the handler decides.
NTSTATUS TableVerdict(Chain& chain, const ControlRow& row, uint32_t inputLength, uint32_t outputLength,
                      const std::vector<uint8_t>& input, const HeadView& view) {
  if (row.driverModel != driver::kAnyDriverModel && chain.model != row.driverModel) return STATUS_UNSUCCESSFUL;
  const bool direct = row.method == kernel::METHOD_IN_DIRECT;
  const bool hasSystemBuffer = direct ? inputLength != 0 : inputLength != 0 || outputLength != 0;
  bool lengthsSuffice = hasSystemBuffer && inputLength >= row.minInput;
  if (row.outputKind == driver::OutputMinimum::DirectBuffer) {
    lengthsSuffice = lengthsSuffice && outputLength > 0;
  } else {
    lengthsSuffice = lengthsSuffice && outputLength >= row.minOutput;
  }
  if (!lengthsSuffice) return row.shortBufferStatus;
  bool needsHead = row.head == driver::HeadSource::ChannelTag;
  if (row.head == driver::HeadSource::ChannelTagWhenFlag0) {
    needsHead = input.size() >= row.headOffset + 4u && (usb::ReadLe32(input.data() + row.headOffset) & 1) != 0;
  }
  if (needsHead && !view.exists) return STATUS_INVALID_PARAMETER;
  if (!row.implemented) return STATUS_NOT_IMPLEMENTED;
  return 0;
}

bool OneOf(NTSTATUS status, std::initializer_list<NTSTATUS> allowed) {
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// ---- One step -------------------------------------------------------------------------------------

struct Request {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;                 // buffered output, exactly its length
  std::unique_ptr<uint8_t[]> direct;           // the present's data, exactly its length
  uint32_t directLength = 0;
  Rect rect;                                   // writes and presents
  uint32_t pixelFormat = 0;                    // the present format (or the write's, by depth)
  uint32_t dataOffset = 0, dataPitch = 0;      // where the source pixels lie
  const uint8_t* data = nullptr;               // the source, for the corner check
  uint64_t dataLength = 0;
  uint64_t shapeNeeds = 0;                     // a cursor shape's planes, when they are well defined
  bool shapeDefined = false;
};

Request Build(const Step& step, const HeadView& view) {
  Request request;
  request.code = kCodes[uint8_t(step.kind)];
  uint64_t naturalIn = 0, naturalOut = 0;
  const auto modeBytes = [&](std::vector<uint8_t>& bytes) {
    const ModeFields& m = step.mode;
    const uint32_t width = m.size.choice < kSizeRaw16 ? kSizes[m.size.choice][0] : m.size.width;
    const uint32_t height = m.size.choice < kSizeRaw16 ? kSizes[m.size.choice][1] : m.size.height;
    Put32(bytes, 0, width);
    Put32(bytes, 4, height);
    Put32(bytes, 8, Chosen(kDepths, m.depth, m.rawDepth));
    Put32(bytes, 12, Chosen(kRefreshes, m.refresh, m.rawRefresh));
  };
  switch (step.kind) {
    case Kind::GetDefaultMode: naturalOut = 16; break;
    case Kind::SetSourceSize: naturalIn = 16; break;
    case Kind::SetMode: naturalIn = 20; break;
    case Kind::QueryMode: naturalIn = naturalOut = 20; break;
    case Kind::WriteRegion: {
      request.rect = RectOf(step.rect, view);
      const uint32_t depth = Chosen(kRegionDepths, step.pixelChoice, step.rawPixel);
      request.pixelFormat = FormatOfDepth(depth);
      const uint32_t bytes = std::max<uint32_t>(BytesPerPixel(depth), 1);
      naturalIn = driver::kWriteRegionHeaderBytes + request.rect.Width() * request.rect.Height() * bytes;
      break;
    }
    case Kind::SetCursor: {
      const uint32_t type = Chosen(kCursorTypes, step.cursorType, step.rawCursorType);
      const uint64_t w = step.shapeWidth, h = step.shapeHeight;
      // Pitches a display side would send: monochrome rows padded to 16 bits, colour rows of 4 bytes
      // a pixel; then moved by the input.
      const int64_t maskPitch = int64_t((w + 15) / 16 * 2) + step.maskPitchDelta;
      int64_t colorPitch = int64_t(w * 4) + step.colorPitchDelta;
      if (step.flipColorPitch) colorPitch = -colorPitch;
      const int16_t mp = int16_t(maskPitch), cp = int16_t(colorPitch);
      const uint64_t maskPlane = h * uint64_t(mp < 0 ? -int32_t(mp) : mp);
      const uint64_t colorPlane = h * uint64_t(cp < 0 ? -int32_t(cp) : cp);
      const uint32_t colorOffset = uint32_t(int64_t(maskPlane) + step.colorOffsetDelta);
      uint64_t data = 0;
      switch (type) {
        case 1: data = 2 * maskPlane; break;
        case 2: data = std::max<uint64_t>(maskPlane, uint64_t{colorOffset} + colorPlane); break;
        default: data = colorPlane; break;
      }
      naturalIn = 40 + data;
      const uint32_t flags = Chosen(kCursorFlags, step.cursorFlags, step.rawCursorFlags);
      // Only where the planes are plain: a new shape alone, of a type with planes, non-negative pitches.
      request.shapeDefined = flags == 1 && (type == 1 || type == 2 || type == 4) && mp >= 0 &&
                             (type == 1 || cp >= 0) && (type != 2 || int64_t(maskPlane) + step.colorOffsetDelta >= 0);
      request.shapeNeeds = data;
      request.input.assign(LengthFrom(step.input, naturalIn), 0);
      FillPattern(request.input.data(), request.input.size(), step.fill);
      Put32(request.input, 0, flags);
      Put32(request.input, 4, type);
      Put32(request.input, 8, step.shapeWidth);
      Put32(request.input, 12, step.shapeHeight);
      Put32(request.input, 16, uint32_t(int32_t(step.x)));
      Put32(request.input, 20, uint32_t(int32_t(step.y)));
      Put32(request.input, 24, step.hotspotX);
      Put32(request.input, 28, step.hotspotY);
      Put16(request.input, 32, uint16_t(cp));
      Put16(request.input, 34, uint16_t(mp));
      Put32(request.input, 36, colorOffset);
      request.output.assign(LengthFrom(step.output, 0), 0);
      return request;
    }
    case Kind::SurfaceGetInfo: naturalOut = driver::kSurfaceInfoBytes; break;
    case Kind::SurfaceGetModes: naturalOut = std::max<uint64_t>(view.modeEntries, 1) * driver::kSurfaceModeBytes; break;
    case Kind::SurfaceSetMode: naturalIn = 8; break;
    case Kind::SurfaceStop: naturalIn = 4; break;
    case Kind::SurfaceSetQuality: naturalIn = 8; break;
    case Kind::SurfacePresent: {
      request.rect = RectOf(step.rect, view);
      request.pixelFormat = Chosen(kPresentFormats, step.pixelChoice, step.rawPixel);
      const uint64_t bpp = PresentBytesPerPixel(request.pixelFormat);
      const uint64_t w = request.rect.Width(), h = request.rect.Height();
      request.dataOffset = step.offset;
      request.dataPitch = step.rawPitch ? step.pitch : uint32_t(std::max<int64_t>(0, int64_t(w * bpp) + step.pitchDelta));
      uint64_t natural = 0;
      if (request.pixelFormat == driver::kPresentClientFrame) {
        natural = 64 + uint64_t(step.fill) * 16;  // a frame the device is left to make sense of
      } else if (h > 0) {
        natural = uint64_t{request.dataOffset} + (h - 1) * request.dataPitch + w * std::max<uint64_t>(bpp, 1);
      }
      naturalIn = driver::kPresentHeaderBytes;
      request.directLength = LengthFrom(step.output, natural);
      request.direct.reset(new uint8_t[std::max<uint32_t>(request.directLength, 1)]);
      FillPattern(request.direct.get(), request.directLength, uint8_t(step.fill + 1));
      request.data = request.direct.get();
      request.dataLength = request.directLength;
      break;
    }
  }
  request.input.assign(LengthFrom(step.input, naturalIn), 0);
  FillPattern(request.input.data(), request.input.size(), step.fill);
  if (step.kind != Kind::SurfacePresent) request.output.assign(LengthFrom(step.output, naturalOut), 0);
  switch (step.kind) {
    case Kind::SetSourceSize: modeBytes(request.input); break;
    case Kind::SetMode:
      modeBytes(request.input);
      Put32(request.input, 16, step.flags);
      break;
    case Kind::QueryMode: Put32(request.input, 16, step.flags); break;
    case Kind::WriteRegion:
      Put32(request.input, 8, Chosen(kRegionDepths, step.pixelChoice, step.rawPixel));
      Put32(request.input, 20, request.rect.left);
      Put32(request.input, 24, request.rect.top);
      Put32(request.input, 28, request.rect.right);
      Put32(request.input, 32, request.rect.bottom);
      // The rows follow the header, packed.
      request.dataOffset = driver::kWriteRegionHeaderBytes;
      request.dataPitch = uint32_t(request.rect.Width() * std::max<uint32_t>(BytesPerPixel(
                                       Chosen(kRegionDepths, step.pixelChoice, step.rawPixel)), 1));
      request.data = request.input.data();
      request.dataLength = request.input.size();
      break;
    case Kind::SurfaceSetMode: {
      const ModeFields& m = step.mode;
      Put16(request.input, 0, uint16_t(step.fill));
      Put16(request.input, 2, uint16_t(m.size.choice < kSizeRaw16 ? kSizes[m.size.choice][0] : m.size.width));
      Put16(request.input, 4, uint16_t(m.size.choice < kSizeRaw16 ? kSizes[m.size.choice][1] : m.size.height));
      Put16(request.input, 6, uint16_t(Chosen(kRefreshes, m.refresh, m.rawRefresh)));
      break;
    }
    case Kind::SurfaceSetQuality:
      Put16(request.input, 0, step.useJpeg);
      Put16(request.input, 2, step.quality);
      break;
    case Kind::SurfacePresent:
      Put32(request.input, 0, request.rect.left);
      Put32(request.input, 4, request.rect.top);
      Put32(request.input, 8, request.rect.right);
      Put32(request.input, 12, request.rect.bottom);
      Put32(request.input, 16, request.dataOffset);
      Put32(request.input, 20, request.dataPitch);
      Put32(request.input, 24, request.pixelFormat);
      break;
    default: break;
  }
  return request;
}

// Kinds after which the next input must find the baseline again.
bool ChangesBaseline(Kind kind) {
  switch (kind) {
    case Kind::SetSourceSize:
    case Kind::SetMode:
    case Kind::SurfaceSetMode:
    case Kind::SurfaceStop:
    case Kind::SurfaceSetQuality: return true;
    default: return false;
  }
}

// Whether the rectangle lies in the frame, and the source rows in the data, for a write that copies.
bool FitsFrame(const Rect& rect, const HeadView& view) {
  return rect.Covers() && rect.right <= view.frameWidth && rect.bottom <= view.frameHeight;
}
bool RowsInData(const Request& request, uint32_t bytesPerPixel) {
  const uint64_t last = request.dataOffset + (request.rect.Height() - 1) * uint64_t{request.dataPitch} +
                        request.rect.Width() * bytesPerPixel;
  return last <= request.dataLength;
}

void CheckHandled(Chain& chain, const Step& step, const Request& request, const HeadView& view, NTSTATUS status,
                  uint32_t information, const Target& target, const std::vector<uint8_t>& before) {
  const bool ok = NT_SUCCESS(status);
  const auto allow = [&](std::initializer_list<NTSTATUS> allowed) {
    if (!OneOf(status, allowed)) Fail("answered %s", StatusName(status));
  };
  switch (step.kind) {
    case Kind::GetDefaultMode: {
      allow({STATUS_SUCCESS});
      driver::AdapterContext& adapter = chain.Adapter();
      uint32_t width = 0, height = 0;
      {
        kernel::MutexGuard guard(adapter.fbrMutex);
        width = adapter.fbrWidth;
        height = adapter.fbrHeight;
      }
      const uint32_t expected[4] = {width, height, 32, 60};
      for (uint32_t i = 0; i < 4 && (i + 1) * 4 <= information; ++i) {
        if (usb::ReadLe32(request.output.data() + i * 4) != expected[i]) Fail("default mode field %u", i);
      }
      break;
    }
    case Kind::SetSourceSize: allow({STATUS_SUCCESS, STATUS_UNSUCCESSFUL}); break;
    case Kind::SetMode: allow({STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_INVALID_PARAMETER}); break;
    case Kind::QueryMode:
      allow({STATUS_SUCCESS});
      if (information >= 16 && (usb::ReadLe32(request.output.data() + 8) != 32 ||
                                usb::ReadLe32(request.output.data() + 12) != 60)) {
        Fail("a mode query without 32 and 60 at offsets 8 and 12");
      }
      break;
    case Kind::SetCursor:
      // Refusing a bad shape is the handler's to word.
      allow({STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL, STATUS_BUFFER_TOO_SMALL,
             STATUS_NOT_SUPPORTED, STATUS_NOT_IMPLEMENTED});
      if (ok && request.shapeDefined && request.input.size() - 40 < request.shapeNeeds) {
        Fail("a shape whose planes need %llu bytes accepted with %zu", (unsigned long long)request.shapeNeeds,
             request.input.size() - 40);
      }
      break;
    case Kind::WriteRegion: {
      allow({STATUS_SUCCESS, STATUS_INVALID_PARAMETER});
      if (!view.ownsShadow) {
        if (!ok) Fail("a write for a head without the shadow buffer refused");
        break;
      }
      const uint32_t depth = Chosen(kRegionDepths, step.pixelChoice, step.rawPixel);
      const uint32_t bytes = BytesPerPixel(depth);
      if (ok && !FitsFrame(request.rect, view)) Fail("a rectangle outside the frame accepted");
      const bool copies = bytes != 0 && view.bitsPerPixel == 32;
      if (ok && copies && !RowsInData(request, bytes)) Fail("a write whose rows pass its data accepted");
      if (ok && copies) {
        const Rect& r = request.rect;
        const uint8_t* first = request.data + request.dataOffset;
        const uint8_t* last = first + (r.Height() - 1) * request.dataPitch + (r.Width() - 1) * bytes;
        if (PixelAt(target, r.left, r.top) != Converted(first, FormatOfDepth(depth)) ||
            PixelAt(target, r.right - 1, r.bottom - 1) != Converted(last, FormatOfDepth(depth))) {
          Fail("the written corners do not hold the converted pixels");
        }
      }
      if (!ok && Sample(target, request.rect, view.frameWidth) != before) Fail("a refused write changed the pixels");
      break;
    }
    case Kind::SurfaceGetInfo:
    case Kind::SurfaceStop:
      allow({view.hasSurface ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER});
      break;
    case Kind::SurfaceGetModes:
      if (!view.hasSurface) {
        allow({STATUS_INVALID_PARAMETER});
      } else {
        allow({request.output.size() < uint64_t{view.modeEntries} * 8 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS});
        if (ok && information != view.modeEntries * 8) Fail("Information %u for %u modes", information, view.modeEntries);
      }
      break;
    case Kind::SurfaceSetMode:
      allow(view.hasSurface ? std::initializer_list<NTSTATUS>{STATUS_SUCCESS, STATUS_UNSUCCESSFUL}
                            : std::initializer_list<NTSTATUS>{STATUS_INVALID_PARAMETER});
      break;
    case Kind::SurfaceSetQuality: {
      const bool good = step.useJpeg == 0 || (step.quality >= 1 && step.quality <= 100);
      allow({view.hasSurface && good ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER});
      break;
    }
    case Kind::SurfacePresent: {
      if (!view.hasSurface) {
        allow({STATUS_INVALID_PARAMETER});
        break;
      }
      if (request.pixelFormat == driver::kPresentClientFrame) {
        allow({STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_TIMEOUT});
        const Rect whole{0, 0, view.frameWidth, view.frameHeight};
        const Rect& r = request.rect;
        if (ok && (r.left != whole.left || r.top != whole.top || r.right != whole.right || r.bottom != whole.bottom)) {
          Fail("a client frame of part of the frame accepted");
        }
        break;
      }
      allow({STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES});
      const uint32_t bpp = PresentBytesPerPixel(request.pixelFormat);
      if (ok && (bpp == 0 || !FitsFrame(request.rect, view) || !RowsInData(request, bpp))) {
        Fail("a present outside the frame or its data accepted");
      }
      if (ok && request.rect.Width() * request.rect.Height() * bpp + request.dataOffset > request.dataLength) {
        Fail("a present shorter than its packed pixels accepted");
      }
      if (ok) {
        const Rect& r = request.rect;
        const uint8_t* first = request.data + request.dataOffset;
        const uint8_t* last = first + (r.Height() - 1) * request.dataPitch + (r.Width() - 1) * bpp;
        if (PixelAt(target, r.left, r.top) != Converted(first, request.pixelFormat) ||
            PixelAt(target, r.right - 1, r.bottom - 1) != Converted(last, request.pixelFormat)) {
          Fail("the presented corners do not hold the converted pixels");
        }
      } else if (Sample(target, request.rect, view.frameWidth) != before) {
        Fail("a refused present changed the surface");
      }
      break;
    }
  }
}

void RunStep(Chain& chain, const Step& step) {
  const HeadView view = ViewOf(chain, step.channel);
  Request request = Build(step, view);
  const ControlRow* row = driver::FindControlRow(request.code);
  if (row == nullptr) Fail("no row for 0x%08X", request.code);
  const bool direct = row->method == kernel::METHOD_IN_DIRECT && request.direct != nullptr;
  uint8_t* output = direct ? request.direct.get() : request.output.data();
  const uint32_t outputLength = direct ? request.directLength : uint32_t(request.output.size());
  Describe("%s on %s, in %zu, out %u, rect (%u, %u, %u, %u)", kKindNames[uint8_t(step.kind)],
           kChannelNames[step.channel], request.input.size(), outputLength, request.rect.left, request.rect.top,
           request.rect.right, request.rect.bottom);

  const Target target = TargetOf(chain, step.channel, view);
  const std::vector<uint8_t> before = Sample(target, request.rect, view.frameWidth);
  const std::vector<uint8_t> sent = request.input;
  if (ChangesBaseline(step.kind)) chain.changed = true;
  Reach& reach = gReach[uint8_t(step.kind)];
  ++reach.sent;
  uint32_t information = 0xFFFFFFFF;
  const NTSTATUS status = Send(chain, step.channel, request.code, request.input, output, outputLength, &information);

  if (request.input != sent) Fail("the caller's input changed");
  if (information > outputLength) Fail("Information %u for an output of %u", information, outputLength);
  if (!NT_SUCCESS(status) && information != 0) Fail("Information %u on %s", information, StatusName(status));
  if (const NTSTATUS verdict = TableVerdict(chain, *row, uint32_t(request.input.size()), outputLength,
                                            request.input, view);
      verdict != 0) {
    Expect(status, verdict, "the request");
    ++reach.refusedByTable;
    return;
  }
  if (NT_SUCCESS(status)) {
    ++reach.succeeded;
    if (row->information == driver::InformationKind::Fixed &&
        information != std::min(row->informationBytes, outputLength)) {
      Fail("Information %u, the row answers %u", information, row->informationBytes);
    }
  } else {
    ++reach.refusedByHandler;
  }
  CheckHandled(chain, step, request, view, status, information, target, before);
}

}  // namespace

// libFuzzer's own leak check runs LeakSanitizer whenever mallocs and frees within one input differ,
// which they always do with chains and their threads alive across inputs, and the scan then runs
// while those threads allocate. The verifier accounts for every pool block at the exit instead.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::gTargetName = "display_requests_fuzz";
  static char noLeakCheck[] = "-detect_leaks=0";
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), noLeakCheck);
  arguments.push_back(nullptr);
  *argc = int(arguments.size() - 1);
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool warmedUp = WarmUp();
  if (!warmedUp) Fail("no exit handler");
  if (size == 0) return 0;
  Reader input(data, size);
  Chain& chain = ChainFor(input.Byte());
  Restore(chain);
  for (size_t steps = 0; steps < kMostSteps && !input.Empty(); ++steps) RunStep(chain, ReadStep(input));
  Describe("settling after the input");
  CheckReferences(chain);
  return 0;
}
