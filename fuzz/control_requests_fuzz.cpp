// The display side's control surface against the whole driver as Plug and Play brings it up
// (driver entry, add-device and START over a virtual adapter on a virtual bus). An input picks the
// adapter's profile and driver model, then steps (layout: control_requests_input.h): channels
// opened by name and requestor mode and closed, control requests whose codes, lengths and
// contents lie on and around the control table's rows, Plug and Play moves the manager may make,
// device faults (stalls, errors, control requests never answered) and unplugging. After every
// step the driver is held to the control table and to what any caller may rely on: a refusal is
// the one the table gives, Information never exceeds the output, a failure leaves the caller's
// buffer as it was, no kernel address reaches a user-mode caller, nothing is written around the
// caller's buffers, the call returns within its bound and the adapter's I/O references come back
// to the one add-device took.
//
// One chain is kept alive across inputs. Bringing a chain up and retiring it (boot, START, REMOVE,
// unload, the verifier's report) takes about 7 ms in this sanitized build, several times what an
// input's steps take, so a chain per input would spend most of the run in bring-up. Each input
// ends by closing its channels, clearing its faults and moving the adapter back to started; an
// input that removes the adapter (surprise removal, REMOVE, a START that fails) retires the chain
// at once, and so does every kInputsPerChain-th input and the process's exit. Retiring sends
// REMOVE with every channel closed, unloads the driver and requires an empty verifier report. The
// next input brings a new chain up with the profile and driver model its first two bytes name (a
// live chain ignores them, so an input run on its own, as a reproducer is, gets the configuration
// it names). What the driver and the device keep between inputs (associations, head fields, the
// device's own state) can make a failure depend on the inputs before it: a reproducer that passes
// alone is run after the inputs that preceded it.
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/step_report.h"
#include "device/adapter.h"
#include "device/profile.h"
#include "driver/adapter.h"
#include "driver/client/channels.h"
#include "driver/client/control_table.h"
#include "driver/client/display_objects.h"
#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"
#include "fuzz/channel_oracle.h"
#include "fuzz/control_requests_input.h"
#include "kernel/io.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/sync.h"
#include "tools/nivra/session.h"
#include "usb/virtual/virtual_bus.h"
#include "usb/wire.h"

namespace {

using namespace fuzz::control_input;
using driver::ControlRow;
using driver::kControlTable;
using Clock = std::chrono::steady_clock;

// Kernel time runs this much faster than real time, so that the driver's fixed waits (the status
// reader's 2 s for its read at a stop, the association's 2 s for a display object) cost little.
constexpr double kClockRate = 1000.0;
constexpr int kInputsPerChain = 500;
constexpr size_t kMostSteps = 64;
constexpr size_t kMostChannels = 6;
// The longest a control request may wait in kernel time (the association's lock, 5 s, then its
// wait for a display object, 2 s; the pass-through's time-out is capped at 5 s), plus real time
// for everything else on a loaded machine.
constexpr double kLongestWaitSeconds = 7.0;
constexpr auto kCallSlack = std::chrono::seconds(3);
// Work a request handed to the driver's threads (a frame for the send thread) holds a reference
// until it is done; it gets this long to finish. A leaked reference never comes back, so the
// bound only has to outlast a sanitized whole frame on a loaded machine.
constexpr auto kReferenceSettle = std::chrono::seconds(30);
constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuardFill = 0x5A;
constexpr uint8_t kOutputFill = 0xA5;  // neither zero nor the verifier's system-buffer fill

enum class State { Started, StartFailed, StopPending, Stopped, RemovePending, SurpriseRemoved };

struct Channel {
  kernel::FileObject* file = nullptr;
  uint32_t tag = 0;
  kernel::ProcessorMode mode = kernel::UserMode;
};

struct Chain {
  std::unique_ptr<device::VirtualAdapter> device;
  usb::VirtualBus bus;  // declared after the device: it stops before the device goes
  kernel::DriverObject* driver = nullptr;
  kernel::DeviceObject* fdo = nullptr;  // null once REMOVE has deleted it
  State state = State::StartFailed;
  bool unplugged = false;
  std::vector<Channel> channels;
  int inputs = 0;

  driver::AdapterContext& Adapter() { return driver::AdapterOf(fdo); }
};

Chain* gChain = nullptr;

// What the run reached, printed at exit: a fuzzer that never gets past the table's refusals, or
// whose starts fail, shows it here.
struct Reach {
  uint64_t chains = 0;
  uint64_t startsFailed = 0;
  uint64_t requests = 0;
  uint64_t refusedByTable = 0;
  uint64_t handled = 0;
  uint64_t handledWithSuccess = 0;
  uint64_t channelsOpened = 0;
  uint64_t pnpMoves = 0;
} gReach;

using fuzz::Describe;
using fuzz::Expect;
using fuzz::Fail;

device::AdapterProfile ProfileOf(uint8_t index) {
  switch (index % kProfiles) {
    case 0: return device::profiles::DualOutputUsb3();
    case 1: return device::profiles::ClassicUsb2();
    default: return device::profiles::SecondKind();
  }
}

NTSTATUS SendPnp(Chain& chain, uint8_t minor) { return kernel::pnp::SendPnp(chain.bus.Pdo(), minor); }

// START either brings the adapter up or fails; a failed start leaves it to be removed.
void Start(Chain& chain) {
  chain.state = NT_SUCCESS(SendPnp(chain, kernel::IRP_MN_START_DEVICE)) ? State::Started : State::StartFailed;
  if (chain.state == State::StartFailed) ++gReach.startsFailed;
}

void CheckOpenCount(Chain& chain) {
  const int32_t open = chain.Adapter().openCount.load();
  if (open != int32_t(chain.channels.size())) Fail("openCount %d with %zu channels open", open, chain.channels.size());
}

// While the adapter is started or stopped nothing but add-device's reference is left once the
// work a step caused has ended.
void CheckReferences(Chain& chain) {
  if (chain.fdo == nullptr || (chain.state != State::Started && chain.state != State::Stopped)) return;
  driver::AdapterContext& adapter = chain.Adapter();
  const Clock::time_point until = Clock::now() + kReferenceSettle;
  while (driver::IoReferenceCount(adapter) != 1) {
    if (Clock::now() > until) Fail("I/O reference count %d, not 1, after the step", driver::IoReferenceCount(adapter));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void CloseChannels(Chain& chain) {
  for (const Channel& channel : chain.channels) Expect(kernel::io::Close(channel.file), STATUS_SUCCESS, "close");
  chain.channels.clear();
  if (chain.fdo != nullptr) CheckOpenCount(chain);
}

// ---- Bring-up and retirement ----------------------------------------------------------------------

void BringUp(const Config& config) {
  Describe("bring-up of profile %u, driver model %u", config.profile, kDriverModels[config.driverModel]);
  kernel::machine::Boot({.clockRate = kClockRate});
  auto chain = std::make_unique<Chain>();
  std::string error;
  chain->device = device::VirtualAdapter::Create(ProfileOf(config.profile), &error);
  if (!chain->device) Fail("virtual adapter: %s", error.c_str());
  Expect(chain->bus.Start(chain->device.get(), nivra::AdapterBusOptions()), STATUS_SUCCESS, "the virtual bus");
  Expect(nivra::LoadDriver(&chain->driver), STATUS_SUCCESS, "driver entry");
  Expect(kernel::pnp::AddDevice(chain->driver, chain->bus.Pdo()), STATUS_SUCCESS, "add-device");
  chain->fdo = kernel::GetAttachedDevice(chain->bus.Pdo());
  // The model is settled when the adapter starts.
  chain->Adapter().driverModel = kDriverModels[config.driverModel];
  ++gReach.chains;
  Start(*chain);
  gChain = chain.release();
}

// The Plug and Play manager's way out from any state: channels closed, the moves that lead to
// REMOVE, REMOVE; then the driver is unloaded and the verifier must have nothing to report.
void Retire() {
  Chain& chain = *gChain;
  Describe("retiring the chain");
  CloseChannels(chain);
  if (chain.fdo != nullptr) {
    if (chain.unplugged && chain.state != State::SurpriseRemoved) {
      Expect(SendPnp(chain, kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS, "SURPRISE_REMOVAL");
      chain.state = State::SurpriseRemoved;
    }
    if (chain.state == State::StopPending) {
      Expect(SendPnp(chain, kernel::IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS, "CANCEL_STOP");
      chain.state = State::Started;
    }
    if (chain.state == State::Started) {
      Expect(SendPnp(chain, kernel::IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS, "QUERY_REMOVE");
      chain.state = State::RemovePending;
    }
    Expect(SendPnp(chain, kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS, "REMOVE");
    chain.fdo = nullptr;
  }
  Expect(kernel::pnp::UnloadDriver(chain.driver), STATUS_SUCCESS, "unload");
  delete gChain;
  gChain = nullptr;
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) Fail("the verifier reports:\n%s", report.c_str());
}

void RetireAtExit() {
  if (gChain != nullptr) Retire();
  std::fprintf(stderr,
               "control_requests_fuzz: %llu chains (%llu starts failed), %llu channels opened, %llu Plug and Play "
               "moves, %llu requests: %llu refused by the table, %llu handled (%llu succeeded)\n",
               (unsigned long long)gReach.chains, (unsigned long long)gReach.startsFailed,
               (unsigned long long)gReach.channelsOpened, (unsigned long long)gReach.pnpMoves,
               (unsigned long long)gReach.requests, (unsigned long long)gReach.refusedByTable,
               (unsigned long long)gReach.handled, (unsigned long long)gReach.handledWithSuccess);
}

// The chain left at exit is retired like any other, which needs the kernel layer's own registers
// (devices, drivers, files, requests, interfaces, the registry) still alive: the handler is
// registered after one whole chain's life has created every one of them, so that it runs before
// they are destroyed.
bool WarmUp() {
  BringUp(Config{});
  kernel::FileObject* file = nullptr;
  Expect(kernel::io::OpenDevice(gChain->fdo, "\\DISP00", kernel::UserMode, &file), STATUS_SUCCESS, "warm-up create");
  uint8_t version[8];
  Expect(kernel::io::DeviceControl(file, driver::IOCTL_UD_GET_VERSION, nullptr, 0, version, sizeof version),
         STATUS_SUCCESS, "warm-up request");
  Expect(kernel::io::Close(file), STATUS_SUCCESS, "warm-up close");
  Retire();
  return std::atexit(&RetireAtExit) == 0;
}

// ---- The oracle: what the control table says of a request -----------------------------------------

// The row of a code, compared as the full 32 bits (device type, access, function, method).
const ControlRow* RowOf(uint32_t code) {
  for (const ControlRow& row : kControlTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

uint32_t CodeOf(const ControlStep& step, const ControlRow& base) {
  constexpr uint32_t kFunctionMask = 0xFFFu << 2;
  switch (step.codeKind) {
    case CodeKind::Row: return base.code;
    case CodeKind::MethodFlipped: return base.code ^ (1u + step.codeArg % 3);
    case CodeKind::AccessFlipped: return base.code ^ ((1u + step.codeArg % 3) << 14);
    case CodeKind::Neighbour: {
      const uint32_t function = ((base.code & kFunctionMask) >> 2) + ((step.codeArg & 1) != 0 ? 1 : 0xFFF);
      return (base.code & ~kFunctionMask) | ((function << 2) & kFunctionMask);
    }
    case CodeKind::Raw: return step.rawCode;
  }
  return base.code;
}

// The output length the boundary set is built around.
uint32_t OutputBase(const ControlRow& row) {
  return row.outputKind == driver::OutputMinimum::DirectBuffer ? 1 : row.minOutput;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) { return usb::ReadLe32(bytes.data() + at); }

struct Request {
  uint32_t code = 0;
  const ControlRow* row = nullptr;
  const Channel* channel = nullptr;
  std::vector<uint8_t> input;
  uint32_t outputLength = 0;
};

bool LengthsSuffice(const ControlRow& row, const Request& request) {
  const size_t in = request.input.size();
  // A missing system buffer counts as too short: buffered requests have one when either length is
  // non-zero, direct ones when the input is.
  const bool direct = row.method == kernel::METHOD_IN_DIRECT;
  if (direct ? in == 0 : in == 0 && request.outputLength == 0) return false;
  if (in < row.minInput) return false;
  switch (row.outputKind) {
    case driver::OutputMinimum::Bytes: return request.outputLength >= row.minOutput;
    case driver::OutputMinimum::PerInputCount: {
      const uint64_t count = in >= 4 ? Le32(request.input, 0) : 0;
      return request.outputLength >= count * row.minOutput;
    }
    case driver::OutputMinimum::DirectBuffer: return request.outputLength > 0;
  }
  return false;
}

bool HeadFound(const ControlRow& row, const Request& request) {
  const size_t at = row.headOffset;
  const bool inputHolds = request.input.size() >= at + 4;
  switch (row.head) {
    case driver::HeadSource::None:
    case driver::HeadSource::Head0: return true;
    case driver::HeadSource::ChannelTag: return fuzz::HeadOfTag(request.channel->tag).has_value();
    case driver::HeadSource::ChannelTagWhenFlag0:
      return !inputHolds || (Le32(request.input, at) & 1) == 0 || fuzz::HeadOfTag(request.channel->tag).has_value();
    case driver::HeadSource::InputTag: return inputHolds && fuzz::HeadOfTag(Le32(request.input, at)).has_value();
  }
  return false;
}

// The status the table decides, in the dispatcher's order; nothing when the handler decides.
std::optional<NTSTATUS> TableVerdict(Chain& chain, const Request& request) {
  const ControlRow* row = request.row;
  if (chain.state != State::Started && (row == nullptr || !row->servedWhileNotStarted)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (row == nullptr) return STATUS_INVALID_PARAMETER;
  if (row->driverModel != driver::kAnyDriverModel && chain.Adapter().driverModel != row->driverModel) {
    return STATUS_UNSUCCESSFUL;
  }
  if (!LengthsSuffice(*row, request)) return row->shortBufferStatus;
  if (!HeadFound(*row, request)) return STATUS_INVALID_PARAMETER;
  if (row->kernelCallersOnly && request.channel->mode != kernel::KernelMode) return STATUS_ACCESS_DENIED;
  if (!row->implemented) return STATUS_NOT_IMPLEMENTED;
  return std::nullopt;
}

// Everything of the chain's that lives in kernel memory: the objects, the records and the buffers a
// handler could hand out by mistake.
std::vector<uint64_t> KernelAddresses(Chain& chain) {
  driver::AdapterContext& adapter = chain.Adapter();
  std::vector<const void*> all = {chain.fdo,
                                  chain.bus.Pdo(),
                                  chain.driver,
                                  &adapter,
                                  adapter.lowerDeviceObject,
                                  adapter.eventBuffer,
                                  adapter.statusReader,
                                  adapter.fbrBuffer,
                                  adapter.usbConfiguration.descriptor,
                                  adapter.usbConfiguration.interfaceInfo,
                                  adapter.bulkOutPipe,
                                  adapter.interruptPipe};
  for (driver::HeadContext& head : adapter.heads) {
    all.insert(all.end(), {&head, head.association, head.cursorState, head.modeTable, head.timingTable,
                           head.frameBuffer, head.edidBuffer, head.stagingBuffer, head.transferBuffer,
                           head.clientSurface, driver::DisplayObjectOf(head.extPair), driver::DisplayObjectOf(head.mirPair)});
  }
  for (const Channel& channel : chain.channels) all.push_back(channel.file);
  std::vector<uint64_t> addresses;
  for (const void* p : all) {
    if (p != nullptr) addresses.push_back(reinterpret_cast<uintptr_t>(p));
  }
  return addresses;
}

// Whether the answer carries one of `addresses` whole, or its low 32 bits (a 32-bit field), in
// bytes the caller did not send itself. Not instrumented for coverage: the fuzzer must not learn
// the addresses from these comparisons and feed them back in as input.
__attribute__((no_sanitize("coverage"))) bool CarriesAddress(const uint8_t* out, uint32_t count,
                                                            const std::vector<uint8_t>& input,
                                                            const std::vector<uint64_t>& addresses, uint32_t* offset) {
  const auto fromCaller = [&](uint32_t at, uint32_t width) {
    if (uint64_t{at} + width > input.size()) return false;
    for (uint32_t i = 0; i < width; ++i) {
      if (out[at + i] != input[at + i]) return false;
    }
    return true;
  };
  constexpr uint64_t kSmallest32 = 0x01000000;  // low halves this small could be any count or flag
  for (uint32_t at = 0; at + 4 <= count; ++at) {
    uint32_t low = 0;
    std::memcpy(&low, out + at, 4);
    uint64_t whole = 0;
    if (at + 8 <= count) std::memcpy(&whole, out + at, 8);
    for (size_t i = 0; i < addresses.size(); ++i) {
      const uint64_t address = addresses[i];
      const bool wholeMatch = at + 8 <= count && whole == address && !fromCaller(at, 8);
      const bool lowMatch = (address & 0xFFFFFFFF) >= kSmallest32 && low == uint32_t(address) && !fromCaller(at, 4);
      if (wholeMatch || lowMatch) {
        *offset = at;
        return true;
      }
    }
  }
  return false;
}

// What the caller's bytes must say after a successful request, for the rows whose answer is
// known from outside the handler: constants, the head's and adapter's fields, and input that comes
// back as it went in. `out` holds `information` bytes.
void CheckAnswer(Chain& chain, const Request& request, const uint8_t* out, uint32_t information) {
  const ControlRow& row = *request.row;
  const std::vector<uint8_t>& in = request.input;
  driver::AdapterContext& adapter = chain.Adapter();
  // The bytes every row's answer starts from: the input, then zeros up to the output length.
  std::vector<uint8_t> expected(information, 0);
  for (size_t i = 0; i < expected.size() && i < in.size(); ++i) expected[i] = in[i];
  const auto put32 = [&](size_t at, uint32_t value) {
    for (size_t i = 0; i < 4 && at + i < expected.size(); ++i) expected[at + i] = uint8_t(value >> (8 * i));
  };
  driver::HeadContext* head = nullptr;
  if (row.head == driver::HeadSource::ChannelTag) head = &adapter.heads[*fuzz::HeadOfTag(request.channel->tag)];

  switch (row.code) {
    case driver::IOCTL_UD_GET_VERSION:
      put32(0, driver::kInterfaceVersion);
      put32(4, 0);
      break;
    case driver::IOCTL_UD_QUERY_911:
    case driver::IOCTL_UD_SURFACE_GET_VERSION: put32(0, 1); break;
    case driver::IOCTL_UD_QUERY_AA5: put32(0, 2); break;
    case driver::IOCTL_UD_QUERY_A07: if (!expected.empty()) expected[0] = 2; break;
    case driver::IOCTL_UD_QUERY_A0D: if (!expected.empty()) expected[0] = 1; break;
    case driver::IOCTL_UD_GET_SIZE_LIMITS:
      std::fill(expected.begin(), expected.end(), 0);
      put32(0, driver::kSizeLimitsFlag);
      put32(4, driver::kSizeLimitsWidth);
      put32(8, driver::kSizeLimitsHeight);
      break;
    case driver::IOCTL_UD_QUERY_PRESENT: put32(0, chain.state == State::SurpriseRemoved ? 0 : 1); break;
    case driver::IOCTL_UD_GET_INSTANCE_NUMBER: put32(0, adapter.deviceSlot); break;
    case driver::IOCTL_UD_GET_MIRROR_MODE: put32(0, uint32_t(head->mirrorMode.load())); break;
    case driver::IOCTL_UD_GET_ROTATION: put32(0, uint32_t(head->rotation.load())); break;
    case driver::IOCTL_UD_GET_OBJECT_KIND: put32(0, head->displayObjectKind.load()); break;
    case driver::IOCTL_UD_QUERY_EXT_OBJECT: put32(0, driver::DisplayObjectOf(head->extPair) != nullptr ? 1 : 0); break;
    case driver::IOCTL_UD_QUERY_MIR_OBJECT: put32(0, driver::DisplayObjectOf(head->mirPair) != nullptr ? 1 : 0); break;
    case driver::IOCTL_UD_GET_FBR_AUTODETECT: if (!expected.empty()) expected[0] = adapter.fbrAutoDetect.load(); break;
    case driver::IOCTL_UD_GET_EDID_BLOCK: {
      kernel::MutexGuard guard(head->edidMutex);
      if (head->edidBuffer == nullptr) Fail("EDID block answered without a cache");
      std::memcpy(expected.data(), head->edidBuffer, std::min<size_t>(expected.size(), row.minOutput));
      break;
    }
    case driver::IOCTL_UD_GET_MONITOR_NAME: {
      kernel::MutexGuard guard(head->edidMutex);
      std::memcpy(expected.data(), head->monitorName, std::min(expected.size(), sizeof head->monitorName));
      break;
    }
    case driver::IOCTL_UD_GET_ASSOCIATION:
      // {0, display ID, state, 1}: the ID is the caller's business, the state one of three.
      if (information >= 12) {
        const uint32_t state = usb::ReadLe32(out + 8);
        if (state != 0 && state != 1 && state != 3) Fail("association state %u", state);
      }
      put32(0, 0);
      if (information >= 8) std::memcpy(expected.data() + 4, out + 4, 8);
      put32(12, 1);
      break;
    case driver::IOCTL_UD_ASSOCIATE_DISPLAY:
      // The result field comes back as it was sent when the association did nothing, else holds
      // one of the four results.
      if (information >= 16 && std::memcmp(out + 12, in.data() + 12, 4) != 0) {
        const uint32_t result = usb::ReadLe32(out + 12);
        if (result > 3) Fail("association result %u", result);
        std::memcpy(expected.data() + 12, out + 12, 4);
      }
      break;
    case driver::IOCTL_UD_GET_FRAME_COUNT:
      // The count is the head's; the rest of the record comes back as it went in.
      if (information >= 16) std::memcpy(expected.data() + 8, out + 8, 8);
      break;
    case driver::IOCTL_UD_GET_DEVICE_OBJECT: {
      const uintptr_t fdo = reinterpret_cast<uintptr_t>(chain.fdo);
      std::memcpy(expected.data(), &fdo, std::min(expected.size(), sizeof fdo));
      break;
    }
    case driver::IOCTL_UD_GET_EXT_OBJECT: {
      // The head comes from the tag in the input.
      const uintptr_t object =
          reinterpret_cast<uintptr_t>(driver::DisplayObjectOf(adapter.heads[*fuzz::HeadOfTag(Le32(in, row.headOffset))].extPair));
      std::memcpy(expected.data(), &object, std::min(expected.size(), sizeof object));
      break;
    }
    case driver::IOCTL_UD_GET_DISPLAY_INTERFACE: {
      driver::DisplayInterfaceRecord record;
      driver::BuildDisplayInterface(adapter.heads[*fuzz::HeadOfTag(Le32(in, row.headOffset))], Le32(in, 4) != 0,
                                    &record);
      std::memcpy(expected.data(), &record, std::min(expected.size(), sizeof record));
      break;
    }
    case driver::IOCTL_UD_CONTROL_READ:
    case driver::IOCTL_UD_GET_LAST_ERROR:
      return;  // the device's bytes and the adapter's last event: nothing to compare with
    default:
      break;  // rows that write nothing: the input comes back, zeros after it
  }
  const auto differs = std::mismatch(expected.begin(), expected.end(), out).first;
  if (differs != expected.end()) {
    const size_t at = size_t(differs - expected.begin());
    Fail("answer byte %zu is 0x%02X, expected 0x%02X", at, out[at], expected[at]);
  }
}

// ---- Steps ----------------------------------------------------------------------------------------

void RunOpen(Chain& chain, const OpenStep& step) {
  if (chain.channels.size() >= kMostChannels) return;
  const std::string name = step.name == kRandomName
                               ? std::string(step.randomName.begin(), step.randomName.end())
                               : std::string(kChannelNames[step.name]);
  const kernel::ProcessorMode mode = step.kernelMode ? kernel::KernelMode : kernel::UserMode;
  Describe("open \"%.*s\" (%zu bytes) from %s mode", int(name.size()), name.c_str(), name.size(),
           step.kernelMode ? "kernel" : "user");
  kernel::FileObject* file = nullptr;
  const NTSTATUS status = kernel::io::OpenDevice(chain.fdo, name, mode, &file);
  const std::optional<uint32_t> tag = fuzz::ExpectedChannelTag(name);
  const NTSTATUS wanted = chain.state != State::Started ? STATUS_INVALID_DEVICE_STATE
                          : tag                         ? STATUS_SUCCESS
                                                        : STATUS_INVALID_PARAMETER;
  Expect(status, wanted, "create");
  if (NT_SUCCESS(status)) {
    if (driver::ChannelTag(file) != *tag) Fail("channel tag 0x%08X, expected 0x%08X", driver::ChannelTag(file), *tag);
    chain.channels.push_back({file, *tag, mode});
    ++gReach.channelsOpened;
  }
  CheckOpenCount(chain);
}

void RunClose(Chain& chain, uint8_t index) {
  if (chain.channels.empty()) return;
  const auto channel = chain.channels.begin() + index % chain.channels.size();
  Describe("close the channel of tag 0x%X", channel->tag);
  Expect(kernel::io::Close(channel->file), STATUS_SUCCESS, "close");
  chain.channels.erase(channel);
  CheckOpenCount(chain);
}

void RunControl(Chain& chain, const ControlStep& step) {
  if (chain.channels.empty()) {
    RunOpen(chain, {.name = uint8_t(step.channel % kRandomName), .kernelMode = (step.channel & 0x80) != 0});
    if (chain.channels.empty()) return;
  }
  Request request;
  request.channel = &chain.channels[step.channel % chain.channels.size()];
  const ControlRow& base = kControlTable[step.row % kControlTable.size()];
  request.code = CodeOf(step, base);
  request.row = RowOf(request.code);
  const uint32_t inputLength = LengthOf(step.input, base.minInput, step.randomInput);
  request.outputLength = LengthOf(step.output, OutputBase(base), step.randomOutput);
  request.input = InputBytes(step, inputLength);
  const std::vector<uint8_t> sent = request.input;
  Describe("control 0x%08X (%s) in %u out %u on tag 0x%X from %s mode", request.code,
           request.row != nullptr ? std::string(request.row->name).c_str() : "no row", inputLength,
           request.outputLength, request.channel->tag, request.channel->mode == kernel::KernelMode ? "kernel" : "user");

  // The caller's output lies between guard bytes, filled with a pattern no answer starts from.
  std::vector<uint8_t> region(kGuardBytes + request.outputLength + kGuardBytes, kGuardFill);
  uint8_t* out = region.data() + kGuardBytes;
  std::memset(out, kOutputFill, request.outputLength);
  uint32_t information = 0xFFFFFFFF;
  ++gReach.requests;
  const Clock::time_point before = Clock::now();
  const NTSTATUS status =
      kernel::io::DeviceControl(request.channel->file, request.code, inputLength != 0 ? request.input.data() : nullptr,
                                inputLength, request.outputLength != 0 ? out : nullptr, request.outputLength,
                                &information);
  const Clock::duration took = Clock::now() - before;

  const auto bound = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kLongestWaitSeconds / kClockRate) + kCallSlack);
  if (took > bound) {
    Fail("returned after %lld ms", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  const auto intact = [](const uint8_t* p, size_t n, uint8_t fill) {
    return std::all_of(p, p + n, [fill](uint8_t b) { return b == fill; });
  };
  if (!intact(region.data(), kGuardBytes, kGuardFill) ||
      !intact(out + request.outputLength, kGuardBytes, kGuardFill)) {
    Fail("bytes around the caller's output changed (%s)", StatusName(status));
  }
  if (request.input != sent) Fail("the caller's input changed");
  if (information > request.outputLength) Fail("Information %u for an output of %u", information, request.outputLength);
  if (!NT_SUCCESS(status)) {
    if (information != 0) Fail("Information %u on %s", information, StatusName(status));
    if (!intact(out, request.outputLength, kOutputFill)) Fail("%s wrote the caller's output", StatusName(status));
  }
  if (const std::optional<NTSTATUS> verdict = TableVerdict(chain, request); verdict) {
    Expect(status, *verdict, "the request");
    ++gReach.refusedByTable;
    return;
  }
  ++gReach.handled;
  if (!NT_SUCCESS(status)) return;
  ++gReach.handledWithSuccess;

  const ControlRow& row = *request.row;
  if (row.information == driver::InformationKind::Fixed &&
      information != std::min(row.informationBytes, request.outputLength)) {
    Fail("Information %u, the row answers %u", information, row.informationBytes);
  }
  if (row.method == kernel::METHOD_BUFFERED &&
      !intact(out + information, request.outputLength - information, kOutputFill)) {
    Fail("output bytes past Information %u changed", information);
  }
  if (request.channel->mode == kernel::UserMode) {
    uint32_t at = 0;
    if (CarriesAddress(out, information, request.input, KernelAddresses(chain), &at)) {
      Fail("a kernel address at byte %u of a user-mode caller's answer", at);
    }
  }
  CheckAnswer(chain, request, out, information);
}

// One move of the Plug and Play manager from the adapter's state; false when it removed the adapter.
//   started:        query-stop (< 96), query-remove (< 192, vetoed while channels are open), STOP
//                   without a query (< 240), surprise removal
//   stop pending:   cancel (< 128), STOP
//   stopped:        START (< 224; the low two bits name a new driver model unless both are set), REMOVE
//   remove pending: cancel (< 160), REMOVE
//   start failed or surprise-removed: REMOVE
// An unplugged device is surprise-removed first, whatever the byte says.
bool RunPnp(Chain& chain, uint8_t choice) {
  Describe("Plug and Play move %u from state %d", choice, int(chain.state));
  ++gReach.pnpMoves;
  if (chain.unplugged && chain.state != State::SurpriseRemoved) {
    Expect(SendPnp(chain, kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS, "SURPRISE_REMOVAL");
    chain.state = State::SurpriseRemoved;
    return true;
  }
  switch (chain.state) {
    case State::Started:
      if (choice < 96) {
        Expect(SendPnp(chain, kernel::IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS, "QUERY_STOP");
        chain.state = State::StopPending;
      } else if (choice < 192) {
        // The system vetoes the query itself while a file is open.
        const NTSTATUS status = SendPnp(chain, kernel::IRP_MN_QUERY_REMOVE_DEVICE);
        Expect(status, chain.channels.empty() ? STATUS_SUCCESS : STATUS_DEVICE_BUSY, "QUERY_REMOVE");
        if (NT_SUCCESS(status)) chain.state = State::RemovePending;
      } else if (choice < 240) {
        // What the device made of the stop decides STOP's status; the adapter is stopped either way.
        (void)SendPnp(chain, kernel::IRP_MN_STOP_DEVICE);
        chain.state = State::Stopped;
      } else {
        Expect(SendPnp(chain, kernel::IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS, "SURPRISE_REMOVAL");
        chain.state = State::SurpriseRemoved;
      }
      return true;
    case State::StopPending:
      if (choice < 128) {
        Expect(SendPnp(chain, kernel::IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS, "CANCEL_STOP");
        chain.state = State::Started;
      } else {
        (void)SendPnp(chain, kernel::IRP_MN_STOP_DEVICE);
        chain.state = State::Stopped;
      }
      return true;
    case State::Stopped:
      if (choice >= 224) break;
      if ((choice & 3) != 3) chain.Adapter().driverModel = kDriverModels[choice & 3];
      Start(chain);
      return true;
    case State::RemovePending:
      if (choice >= 160) break;
      Expect(SendPnp(chain, kernel::IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS, "CANCEL_REMOVE");
      chain.state = State::Started;
      return true;
    case State::StartFailed:
    case State::SurpriseRemoved:
      break;
  }
  Retire();
  return false;
}

void RunFault(Chain& chain, const FaultStep& step) {
  Describe("device fault %u on 0x%02X", unsigned(step.action), step.target);
  device::FaultRule rule;
  switch (step.action) {
    case FaultAction::StallRequest:
    case FaultAction::FailRequest:
    case FaultAction::HangRequest: {
      const device::FaultKind kind = step.action == FaultAction::StallRequest ? device::FaultKind::Stall
                                     : step.action == FaultAction::FailRequest ? device::FaultKind::Error
                                                                               : device::FaultKind::NeverCompletes;
      rule = device::FaultRule::OnRequest(step.target, kind);
      break;
    }
    case FaultAction::StallEndpoint:
    case FaultAction::FailEndpoint:
      rule = device::FaultRule::OnEndpoint(
          kFaultEndpoints[step.target % std::size(kFaultEndpoints)],
          step.action == FaultAction::StallEndpoint ? device::FaultKind::Stall : device::FaultKind::Error);
      break;
    case FaultAction::Clear:
      chain.device->ClearFaults();
      return;
  }
  rule.skip = step.skip;
  rule.times = step.times;
  (void)chain.device->AddFault(rule);
}

// Back to a started adapter with no channel and no fault for the next input; false when the adapter
// cannot get there (it is then retired).
bool Settle(Chain& chain) {
  Describe("settling after the input");
  chain.device->ClearFaults();
  CloseChannels(chain);
  if (chain.unplugged) return false;
  switch (chain.state) {
    case State::StopPending:
      Expect(SendPnp(chain, kernel::IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS, "CANCEL_STOP");
      chain.state = State::Started;
      break;
    case State::RemovePending:
      Expect(SendPnp(chain, kernel::IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS, "CANCEL_REMOVE");
      chain.state = State::Started;
      break;
    case State::Stopped:
      Start(chain);
      break;
    default:
      break;
  }
  CheckReferences(chain);
  return chain.state == State::Started;
}

}  // namespace

// libFuzzer's own leak check compares mallocs and frees within one input and, when they differ,
// runs LeakSanitizer at once. With a chain and its threads alive across inputs they never match,
// and the scan then runs while those threads allocate, where it takes a block whose pointer is
// still in flight for a leak. The verifier accounts for every pool block at each retirement
// instead; the flag goes first, so one given on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::gTargetName = "control_requests_fuzz";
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
  Reader input(data, size);
  const Config config = ReadConfig(input);
  if (gChain == nullptr) BringUp(config);
  Chain& chain = *gChain;

  for (size_t steps = 0; steps < kMostSteps && !input.Empty(); ++steps) {
    bool alive = true;
    switch (KindOf(input.Byte())) {
      case StepKind::Control: RunControl(chain, ReadControl(input)); break;
      case StepKind::Open: RunOpen(chain, ReadOpen(input)); break;
      case StepKind::Close: RunClose(chain, ReadClose(input)); break;
      case StepKind::Pnp: alive = RunPnp(chain, ReadPnp(input)); break;
      case StepKind::Fault: RunFault(chain, ReadFault(input)); break;
      case StepKind::Unplug:
        Describe("unplug");
        chain.device->Unplug();
        chain.unplugged = true;
        break;
    }
    if (!alive) return 0;
    CheckReferences(chain);
  }
  if (!Settle(chain) || ++chain.inputs >= kInputsPerChain) Retire();
  return 0;
}
