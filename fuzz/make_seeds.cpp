// Writes the fuzz targets' starting corpora from the real thing: the commands the driver sends to
// a virtual adapter for a desktop and a few changes in each payload format, the status reports
// the adapter answers with, and the descriptors of every adapter profile.
// For the control surface it writes a request per row of the control table and a few Plug and Play,
// fault and channel sequences, for the display requests of driver models 2 and 3 each request in
// its common forms, for the channel-name parser the names of each kind, and for the EDID parser
// the virtual monitors' EDIDs (real monitors' EDIDs are added to that corpus by hand).
//   make_seeds <corpus folder>   (it fills <folder>/device_commands, status_report, usb_descriptors,
//                                 control_requests, display_requests, channel_name, edid_parse)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "device/edid.h"
#include "device/profile.h"
#include "driver/client/control_table.h"
#include "fuzz/control_requests_input.h"
#include "fuzz/display_requests_input.h"
#include "kernel/machine.h"
#include "tools/nivra/scene.h"
#include "tools/nivra/session.h"

namespace {

constexpr size_t kLargestSeed = 96 * 1024;

bool WriteSeed(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// A command as it went over the bus: its header, then its bytes as the adapter stored them.
std::vector<uint8_t> CommandBytes(const device::VirtualAdapter& adapter, const device::CommandRecord& record) {
  std::vector<uint8_t> bytes(record.header.begin(), record.header.end());
  if (record.operation == 0) {
    const std::vector<uint8_t> payload = adapter.ReadMemory(record.address, record.length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  // Rectangle writes: rows of `width` bytes at their pitch, plane 0 and then plane 1.
  size_t left = record.length;
  for (uint32_t plane = 0; plane < 2 && left > 0; ++plane) {
    const uint32_t address = plane == 0 ? record.address : record.address1;
    const uint32_t pitch = plane == 0 ? record.pitch0 : record.pitch1;
    for (uint32_t row = 0; left > 0 && (plane == 1 || row < record.height); ++row) {
      const size_t n = std::min<size_t>(record.width, left);
      const std::vector<uint8_t> part = adapter.ReadMemory(address + row * pitch, n);
      bytes.insert(bytes.end(), part.begin(), part.end());
      left -= n;
      if (record.width == 0) break;
    }
  }
  return bytes;
}

bool CommandSeeds(const std::filesystem::path& corpus, int8_t transferMode, const char* label) {
  nivra::SessionOptions options;
  options.width = 640;
  options.height = 480;
  options.outputs = 2;
  options.transferMode = transferMode;
  nivra::Session session;
  if (!session.Start(options)) {
    std::fprintf(stderr, "make_seeds: %s\n", session.Error().c_str());
    return false;
  }
  for (int output = 0; output < 2; ++output) {
    const nivra::Canvas canvas{session.Frame(output), options.width, options.height};
    nivra::PaintDesktop(canvas);
    uint64_t seen = session.Watch().Count();
    if (!session.PostWholeFrame(output) || !session.WaitShown(seen, std::chrono::seconds(20))) return false;
    canvas.TypeText({100, 100, 300, 118}, 5);
    seen = session.Watch().Count();
    if (!session.Post(output, {100, 100, 300, 118}) || !session.WaitShown(seen, std::chrono::seconds(20))) return false;
  }
  int written = 0;
  for (const device::CommandRecord& record : session.Device().Commands()) {
    const std::vector<uint8_t> bytes = CommandBytes(session.Device(), record);
    if (bytes.size() > kLargestSeed) continue;
    const std::string name = std::string(label) + "-" + std::to_string(record.index);
    if (!WriteSeed(corpus / "device_commands", name, bytes)) return false;
    ++written;
  }
  session.Stop();
  std::printf("device_commands: %d seeds from %s\n", written, label);
  return true;
}

// Descriptors of each profile and the status reports its adapter answers with.
bool DeviceSeeds(const std::filesystem::path& corpus) {
  const device::AdapterProfile profiles[] = {device::profiles::DualOutputUsb3(), device::profiles::ClassicUsb2(),
                                             device::profiles::SecondKind()};
  int index = 0;
  for (const device::AdapterProfile& profile : profiles) {
    std::string error;
    auto adapter = device::VirtualAdapter::Create(profile, &error);
    if (!adapter) return false;
    for (uint8_t type : {uint8_t(1), uint8_t(2)}) {
      std::vector<uint8_t> buffer(1024);
      const uint8_t setup[8] = {0x80, 6, 0, type, 0, 0, uint8_t(buffer.size()), uint8_t(buffer.size() >> 8)};
      const device::TransferResult result = adapter->ControlTransfer(std::span<const uint8_t, 8>(setup), buffer);
      buffer.resize(result.transferred);
      if (!WriteSeed(corpus / "usb_descriptors", "profile" + std::to_string(index) + "-type" + std::to_string(type),
                     buffer)) {
        return false;
      }
    }
    ++index;
  }
  return true;
}

namespace ci = fuzz::control_input;

// Index of a value in one of the input format's tables (they hold every value asked for here).
template <typename T, size_t N>
uint8_t IndexOf(const T (&table)[N], T value) {
  return uint8_t(std::find(std::begin(table), std::end(table), value) - std::begin(table));
}

uint8_t ModelIndexOf(uint32_t driverModel) { return IndexOf(ci::kDriverModels, driverModel); }

size_t RowIndex(uint32_t code) { return size_t(driver::FindControlRow(code) - driver::kControlTable.data()); }

ci::ControlStep RowRequest(size_t row, ci::Length input = ci::Length::Minimum,
                           ci::Length output = ci::Length::Minimum) {
  ci::ControlStep step;
  step.row = uint8_t(row);
  step.input = input;
  step.output = output;
  return step;
}

// The values a row's input needs to get past its checks: a head tag where the head comes from the
// input, the set flag of the frame-count record, a vendor request type for the pass-through, a
// display ID without a wait for the association.
void PatchForRow(const driver::ControlRow& row, ci::ControlStep& step) {
  const auto patch = [&](uint8_t offset, uint32_t value) {
    step.patches.emplace_back(IndexOf(ci::kPatchOffsets, offset), IndexOf(ci::kPatchValues, value));
  };
  if (row.head == driver::HeadSource::InputTag) patch(row.headOffset, 0xF000);
  switch (row.code) {
    case driver::IOCTL_UD_GET_FRAME_COUNT: patch(0, 1); break;
    case driver::IOCTL_UD_CONTROL_READ:
    case driver::IOCTL_UD_CONTROL_WRITE: patch(4, 2); break;
    case driver::IOCTL_UD_ASSOCIATE_DISPLAY:
      patch(0, 5);
      patch(8, 1);
      break;
    default: break;
  }
}

// A request per row at its minimum lengths on head 0's display channel, from the mode the row
// serves, with the driver model it is gated on; then sequences through Plug and Play moves,
// device faults and channel kinds.
bool ControlRequestSeeds(const std::filesystem::path& corpus) {
  const std::filesystem::path folder = corpus / "control_requests";
  for (size_t r = 0; r < driver::kControlTable.size(); ++r) {
    const driver::ControlRow& row = driver::kControlTable[r];
    ci::Writer seed;
    ci::WriteConfig(seed, {0, ModelIndexOf(row.driverModel == driver::kAnyDriverModel ? 0 : row.driverModel)});
    ci::WriteOpen(seed, {.name = 1, .kernelMode = row.kernelCallersOnly});
    ci::ControlStep step = RowRequest(r);
    PatchForRow(row, step);
    ci::WriteControl(seed, step);
    if (!WriteSeed(folder, "row-" + std::string(row.name), seed.Result())) return false;
  }

  struct Sequence {
    const char* name;
    void (*write)(ci::Writer&);
  };
  const Sequence sequences[] = {
      {"pnp-query-stop-then-cancel",
       [](ci::Writer& w) {
         ci::WriteOpen(w, {.name = 1});
         ci::WritePnp(w, 0);  // query-stop
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_QUERY_PRESENT)));
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_VERSION)));
         ci::WritePnp(w, 0);  // cancel
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_VERSION)));
       }},
      {"pnp-stop-and-start-in-model-2",
       [](ci::Writer& w) {
         ci::WriteOpen(w, {.name = 2});
         ci::WritePnp(w, 0);    // query-stop
         ci::WritePnp(w, 200);  // STOP
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_QUERY_PRESENT)));
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_ASSOCIATION)));
         ci::WriteOpen(w, {.name = 1});  // refused while stopped
         ci::WritePnp(w, 1);             // START in driver model 2
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_VERSION)));
       }},
      {"pnp-query-remove-vetoed-then-cancelled",
       [](ci::Writer& w) {
         ci::WriteOpen(w, {.name = 0});
         ci::WritePnp(w, 100);  // query-remove: vetoed, a channel is open
         ci::WriteClose(w, 0);
         ci::WritePnp(w, 100);  // query-remove
         ci::WriteOpen(w, {.name = 1});  // refused while removal is pending
         ci::WritePnp(w, 0);             // cancel
         ci::WriteOpen(w, {.name = 1});
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_QUERY_PRESENT)));
       }},
      {"pnp-surprise-removal",
       [](ci::Writer& w) {
         ci::WriteOpen(w, {.name = 1});
         ci::WritePnp(w, 250);  // surprise removal
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_QUERY_PRESENT)));
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_ASSOCIATION)));
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_VERSION)));
         ci::WritePnp(w, 0);  // REMOVE
       }},
      {"fault-bulk-stall-and-unplug",
       [](ci::Writer& w) {
         ci::WriteOpen(w, {.name = 0});
         ci::WriteFault(w, {.action = ci::FaultAction::StallEndpoint, .target = 1});
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_BULK_WRITE), ci::Length::SeventyTwo));
         ci::WriteFault(w, {.action = ci::FaultAction::Clear});
         ci::WriteUnplug(w);
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_BULK_WRITE)));
         ci::WriteControl(w, RowRequest(RowIndex(driver::IOCTL_UD_GET_VERSION)));
         ci::WritePnp(w, 0);  // surprise removal
       }},
      {"channels-of-every-kind",
       [](ci::Writer& w) {
         for (uint8_t name = 0; name < ci::kRandomName; ++name) {
           ci::WriteOpen(w, {.name = name, .kernelMode = (name & 1) != 0});
           ci::ControlStep step = RowRequest(RowIndex(driver::IOCTL_UD_GET_ASSOCIATION));
           step.channel = name;
           ci::WriteControl(w, step);
           ci::WriteClose(w, 0);
         }
         ci::WriteOpen(w, {.name = ci::kRandomName, .randomName = {'\\', 'p', 'I', 'p', 'E', 0xFF, 0x80}});
       }},
      {"kernel-address-rows-from-user-mode",
       [](ci::Writer& w) {
         ci::WriteOpen(w, {.name = 1});
         for (const uint32_t code : {driver::IOCTL_UD_GET_DEVICE_OBJECT, driver::IOCTL_UD_GET_EXT_OBJECT,
                                     driver::IOCTL_UD_GET_DISPLAY_INTERFACE}) {
           const size_t row = RowIndex(code);
           ci::ControlStep step = RowRequest(row);
           PatchForRow(driver::kControlTable[row], step);
           ci::WriteControl(w, step);
         }
       }},
  };
  for (const Sequence& sequence : sequences) {
    ci::Writer seed;
    ci::WriteConfig(seed, {});
    sequence.write(seed);
    if (!WriteSeed(folder, sequence.name, seed.Result())) return false;
  }
  for (uint8_t profile = 1; profile < ci::kProfiles; ++profile) {
    ci::Writer seed;
    ci::WriteConfig(seed, {profile, 0});
    ci::WriteOpen(seed, {.name = 2});
    ci::WriteControl(seed, RowRequest(RowIndex(driver::IOCTL_UD_GET_ASSOCIATION)));
    if (!WriteSeed(folder, "profile-" + std::to_string(profile), seed.Result())) return false;
  }
  return true;
}

namespace di = fuzz::display_input;

// A small rectangle at (left, top) of the given size.
di::RectFields SmallRect(uint8_t left, uint8_t top, uint8_t width, uint8_t height) {
  return {.form = di::RectForm::Small, .a = left, .b = top, .c = width, .d = height};
}

// Each display request of its model on head 0's channel in the forms a display side sends: every
// region depth and present format, each cursor shape type, the mode requests with and without
// storing or turning; then sequences that move the shadow buffer between heads and present after
// a mode change, and the same requests on the other model's chain.
bool DisplayRequestSeeds(const std::filesystem::path& corpus) {
  const std::filesystem::path folder = corpus / "display_requests";
  struct Seed {
    std::string name;
    uint8_t model;
    std::vector<di::Step> steps;
  };
  std::vector<Seed> seeds;
  const auto step = [](di::Kind kind, uint8_t fill = 0) {
    di::Step s;
    s.kind = kind;
    s.fill = fill;
    return s;
  };
  seeds.push_back({"redirect-queries", di::kModelRedirect,
                   {step(di::Kind::GetDefaultMode), step(di::Kind::QueryMode)}});
  for (const uint32_t flags : {0x1u, 0x2u, 0x21u}) {
    di::Step query = step(di::Kind::QueryMode);
    query.flags = flags;
    seeds.push_back({"query-mode-flags-" + std::to_string(flags), di::kModelRedirect, {query}});
  }
  {
    di::Step size = step(di::Kind::SetSourceSize);
    size.mode.size.choice = 4;  // 1920 x 1080
    di::Step write = step(di::Kind::WriteRegion, 3);
    write.rect = {.form = di::RectForm::FromFarEdges, .a = 0, .b = 0, .c = 16, .d = 16};
    seeds.push_back({"source-size-then-write-at-the-corner", di::kModelRedirect, {size, write}});
  }
  for (const uint32_t flags : {0x1u, 0x2u, 0x3u, 0x5u, 0x7u}) {
    di::Step mode = step(di::Kind::SetMode);
    mode.mode.size.choice = 3;  // 1280 x 1024
    mode.flags = flags;
    di::Step query = step(di::Kind::QueryMode);
    query.flags = 1;
    seeds.push_back({"set-mode-flags-" + std::to_string(flags), di::kModelRedirect, {mode, query}});
  }
  for (uint8_t depth = 0; depth <= std::size(di::kRegionDepths); ++depth) {
    di::Step write = step(di::Kind::WriteRegion, depth);
    write.rect = SmallRect(5, 7, 9, 3);
    write.pixelChoice = depth;
    write.rawPixel = 15;
    seeds.push_back({"write-region-depth-" + std::to_string(depth), di::kModelRedirect, {write}});
  }
  {
    di::Step other = step(di::Kind::SetSourceSize);
    other.channel = 1;
    di::Step write = step(di::Kind::WriteRegion, 9);
    write.channel = 1;
    write.rect = SmallRect(0, 0, 32, 32);
    di::Step stale = write;
    stale.channel = 0;
    seeds.push_back({"shadow-buffer-to-head-1-and-back", di::kModelRedirect, {other, write, stale}});
  }
  for (uint8_t type = 0; type < std::size(di::kCursorTypes); ++type) {
    di::Step shape = step(di::Kind::SetCursor, type);
    shape.cursorFlags = 0;  // new shape
    shape.cursorType = type;
    shape.shapeWidth = 32;
    shape.shapeHeight = 32;
    di::Step move = step(di::Kind::SetCursor);
    move.cursorFlags = 1;  // move and show
    move.x = 100;
    move.y = 50;
    di::Step hide = step(di::Kind::SetCursor);
    hide.cursorFlags = 2;
    seeds.push_back({"cursor-type-" + std::to_string(di::kCursorTypes[type]), di::kModelRedirect, {shape, move, hide}});
  }
  seeds.push_back({"surface-queries", di::kModelSurface,
                   {step(di::Kind::SurfaceGetInfo), step(di::Kind::SurfaceGetModes)}});
  {
    di::Step mode = step(di::Kind::SurfaceSetMode);
    mode.mode.size.choice = 4;
    di::Step present = step(di::Kind::SurfacePresent, 5);
    present.rect = {.form = di::RectForm::FromFarEdges, .a = 0, .b = 0, .c = 8, .d = 8};
    seeds.push_back({"surface-mode-then-present-at-the-corner", di::kModelSurface,
                     {mode, present, step(di::Kind::SurfaceGetInfo), step(di::Kind::SurfaceStop)}});
  }
  for (uint8_t format = 0; format < std::size(di::kPresentFormats); ++format) {
    di::Step present = step(di::Kind::SurfacePresent, format);
    present.pixelChoice = format;
    present.rect = di::kPresentFormats[format] == 16 ? di::RectFields{.form = di::RectForm::FromFarEdges,
                                                                     .a = 0, .b = 0, .c = 0, .d = 0}
                                                      : SmallRect(3, 4, 17, 5);
    present.offset = 12;
    present.pitchDelta = 8;
    seeds.push_back({"present-format-" + std::to_string(di::kPresentFormats[format]), di::kModelSurface, {present}});
  }
  {
    di::Step present = step(di::Kind::SurfacePresent, 1);
    present.rect = SmallRect(0, 0, 4, 4);
    present.output = {.form = di::LengthForm::Moved, .delta = -1};
    seeds.push_back({"present-one-byte-short", di::kModelSurface, {present}});
  }
  for (const uint16_t quality : {0, 1, 100, 101}) {
    di::Step set = step(di::Kind::SurfaceSetQuality);
    set.useJpeg = 1;
    set.quality = quality;
    seeds.push_back({"quality-" + std::to_string(quality), di::kModelSurface, {set, step(di::Kind::SurfaceGetInfo)}});
  }
  {
    di::Step automatic = step(di::Kind::SurfaceSetQuality);
    automatic.quality = 999;
    seeds.push_back({"quality-automatic", di::kModelSurface, {automatic, step(di::Kind::SurfaceGetInfo)}});
  }
  // Each model's requests on the other model's chain, and on a channel without a head.
  for (uint8_t kind = 0; kind < di::kKinds; ++kind) {
    di::Step s = step(di::Kind(kind));
    di::Step pipe = s;
    pipe.channel = 2;
    const uint8_t other = kind < uint8_t(di::Kind::SurfaceGetInfo) ? di::kModelSurface : di::kModelRedirect;
    seeds.push_back({"other-model-" + std::to_string(kind), other, {s, pipe}});
  }
  for (const Seed& seed : seeds) {
    ci::Writer out;
    out.Byte(seed.model);
    for (const di::Step& s : seed.steps) di::WriteStep(out, s);
    if (!WriteSeed(folder, seed.name, out.Result())) return false;
  }
  return true;
}

// Names of each kind the create handler tells apart, and the lengths around its limit.
bool ChannelNameSeeds(const std::filesystem::path& corpus) {
  const std::string names[] = {"",
                               "\\DISP00",
                               "\\disp01",
                               "\\PIPE03",
                               "\\DISPxy",
                               "\\DISP",
                               "\\DIS",
                               "DISP00",
                               std::string(32, 'x'),
                               "\\DISP01" + std::string(26, ' '),  // 33 characters: refused
                               "\\DISP01" + std::string(25, ' ')};
  for (size_t i = 0; i < std::size(names); ++i) {
    if (!WriteSeed(corpus / "channel_name", "name-" + std::to_string(i),
                   std::vector<uint8_t>(names[i].begin(), names[i].end()))) {
      return false;
    }
  }
  return true;
}

// Each virtual monitor's EDID behind the edid_parse target's four control bytes (driver model,
// panel rotation, chip version, USB release and device records): once on a USB 3 4K device in
// driver model 0, and once in driver model 2 on a rotated USB 2 device.
bool EdidSeeds(const std::filesystem::path& corpus) {
  const device::MonitorProfile monitors[] = {
      device::monitors::Desktop1080p(), device::monitors::HdmiTelevision4k(), device::monitors::UnnamedOffice(),
      device::monitors::BadChecksum(), device::monitors::OverstatedExtensions()};
  const std::vector<uint8_t> controls[] = {{0, 0, 0, 1}, {1, 1, 1, 2}};
  for (size_t i = 0; i < std::size(monitors); ++i) {
    for (size_t c = 0; c < std::size(controls); ++c) {
      std::vector<uint8_t> seed = controls[c];
      seed.insert(seed.end(), monitors[i].edid.begin(), monitors[i].edid.end());
      if (!WriteSeed(corpus / "edid_parse", "monitor-" + std::to_string(i) + "-" + std::to_string(c), seed)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  kernel::machine::Boot();
  bool good = CommandSeeds(corpus, 0, "jpeg") && CommandSeeds(corpus, 1, "semi-planar") &&
              CommandSeeds(corpus, -1, "green-plane") && DeviceSeeds(corpus) && ControlRequestSeeds(corpus) &&
              DisplayRequestSeeds(corpus) && ChannelNameSeeds(corpus) && EdidSeeds(corpus);
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "make_seeds: the verifier reports:\n%s", report.c_str());
  return good && report.empty() ? 0 : 1;
}
