// Writes the fuzz targets' starting corpora from the real thing: the commands the driver sends to
// a virtual adapter for a desktop and a few changes in each payload format, the status reports
// the adapter answers with, and the descriptors of every adapter profile.
//   make_seeds <corpus folder>   (it fills <folder>/device_commands, status_report, usb_descriptors)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "device/profile.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  kernel::machine::Boot();
  bool good = CommandSeeds(corpus, 0, "jpeg") && CommandSeeds(corpus, 1, "semi-planar") &&
              CommandSeeds(corpus, -1, "green-plane") && DeviceSeeds(corpus);
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "make_seeds: the verifier reports:\n%s", report.c_str());
  return good && report.empty() ? 0 : 1;
}
