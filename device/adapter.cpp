// The virtual adapter built from a profile: its descriptors, and the state that tests and the
// command-line program read back. Each job of the device has its own adapter_*.cpp beside this one.
#include "device/adapter.h"

#include "device/descriptors.h"

namespace device {

namespace {
// An output whose typeNibble is 0 gets an empty table. Otherwise the table is each timing's
// encoded record, laid end to end in profile order.
std::vector<uint8_t> BuildTimingTable(const OutputProfile& output) {
  std::vector<uint8_t> table;
  if (output.typeNibble == 0) return table;
  for (const VideoTiming& t : output.timings) {
    const TimingRecordBytes record = EncodeTimingRecord(MakeTimingRecord(t));
    table.insert(table.end(), record.begin(), record.end());
  }
  return table;
}

// Devices that are not of the InfoBlock kind have no block. An override is used byte for byte in
// place of the built block.
std::vector<uint8_t> InfoBlockOf(const AdapterProfile& profile) {
  if (profile.kind != DeviceKind::InfoBlock) return {};
  if (profile.infoBlockOverride) return *profile.infoBlockOverride;
  const InfoBlockBytes block = BuildInfoBlock(profile);
  return {block.begin(), block.end()};
}
}  // namespace

// The profile is validated before anything is built. `error` is written only on failure.
std::unique_ptr<VirtualAdapter> VirtualAdapter::Create(const AdapterProfile& profile,
                                                       std::string* error) {
  const std::string problem = ValidateProfile(profile);
  if (!problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  return std::unique_ptr<VirtualAdapter>(new VirtualAdapter(profile));
}

VirtualAdapter::VirtualAdapter(const AdapterProfile& profile)
    : profile_(profile),
      infoBlock_(InfoBlockOf(profile)),
      memory_(static_cast<uint64_t>(profile.memoryMiB) << 20) {
  // The guarded fields are written under the lock, as their annotations demand, even before any
  // other thread can see the object.
  MutexGuard guard(mutex_);
  for (size_t i = 0; i < 2; ++i) {
    outputs_[i].monitor = profile.outputs[i].monitor;
    outputs_[i].state.monitorAttached = profile.outputs[i].monitor.has_value();
    outputs_[i].timingTable = BuildTimingTable(profile.outputs[i]);
  }
}

VirtualAdapter::~VirtualAdapter() = default;

std::vector<uint8_t> VirtualAdapter::DeviceDescriptor() const {
  return BuildDeviceDescriptor(profile_);
}

std::vector<uint8_t> VirtualAdapter::ConfigurationDescriptor() const {
  return BuildConfigurationDescriptor(profile_);
}

std::optional<std::vector<uint8_t>> VirtualAdapter::StringDescriptor(uint8_t index) const {
  return BuildStringDescriptor(profile_, index);
}

// at() throws for an index other than 0 and 1. A negative index also throws, because it wraps to a
// huge size_t.
OutputState VirtualAdapter::Output(int output) const {
  MutexGuard guard(mutex_);
  return outputs_.at(static_cast<size_t>(output)).state;
}

std::vector<uint8_t> VirtualAdapter::ReadMemory(uint32_t address, size_t length) const {
  MutexGuard guard(mutex_);
  return memory_.Read(address, length);
}

DeviceCounters VirtualAdapter::Counters() const {
  MutexGuard guard(mutex_);
  return counters_;
}

}  // namespace device
