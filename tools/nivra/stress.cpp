// The stress harness: one rig per profile and driver model, its load, the held transfer, the
// cycles of each kind, and the checks at rest after each of them.
#include "tools/nivra/stress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "device/profile.h"
#include "driver/client/association.h"
#include "driver/client/mode_list.h"
#include "driver/client/monitor_thread.h"
#include "driver/pipeline/region_queue.h"
#include "kernel/irp.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "kernel/registry.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "tools/nivra/measure.h"
#include "tools/nivra/scene.h"
#include "tools/nivra/session.h"

namespace nivra {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr auto kRestTimeout = std::chrono::seconds(30);
// Long enough for the monitor thread's debounce (a few seconds of kernel time) on a loaded machine.
constexpr auto kActTimeout = std::chrono::seconds(10);
constexpr char kPerDeviceKeys[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB\\Parameters";
constexpr uint32_t kFrameWidth = 640;
constexpr uint32_t kFrameHeight = 480;
// Which cycle of every ten (and of every twenty-five) takes the rarer variant of its kind: early
// ones, so that a short run meets every variant.
constexpr int kTenthCycle = 3;
constexpr int kTwentyFifthCycle = 2;
// A head's own threads: the update thread and the cursor thread; model 3 has no device cursor
// and so no cursor thread.
constexpr size_t kThreadsPerHead = 2;
constexpr size_t kThreadsPerSharedSurfaceHead = 1;

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  int64_t Between(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(engine_); }
  bool Chance() { return Between(0, 1) == 1; }

 private:
  std::mt19937_64 engine_;
};

// A seed of its own for each combination and cycle, so that a failure names one number that
// repeats its random choices.
uint64_t MixSeed(uint64_t seed, uint64_t a, uint64_t b) {
  uint64_t v = seed * 0x9E3779B97F4A7C15ull + a * 0xBF58476D1CE4E5B9ull + b * 0x94D049BB133111EBull;
  v ^= v >> 31;
  return v * 0x9E3779B97F4A7C15ull;
}

// Real time for a span of kernel time.
void SleepKernel(int64_t kernelMs, double rate) {
  std::this_thread::sleep_for(std::chrono::microseconds(int64_t(double(kernelMs) * 1000.0 / rate)));
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(Millis(2));
  }
  return condition();
}

std::vector<device::MonitorProfile> LoadEdids(const std::vector<std::string>& folders) {
  std::vector<device::MonitorProfile> monitors;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".bin") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() >= 128) monitors.push_back({file.filename().string(), std::move(bytes)});
    }
    if (!monitors.empty()) break;  // the first folder that has them
  }
  return monitors;
}

// The display name (descriptor 0xFC) of an EDID base block, empty when it names none.
std::string EdidName(const std::vector<uint8_t>& edid) {
  for (size_t d = 54; d + 18 <= 126 && d + 18 <= edid.size(); d += 18) {
    if (edid[d] != 0 || edid[d + 1] != 0 || edid[d + 3] != 0xFC) continue;
    std::string name;
    for (size_t i = d + 5; i < d + 18 && edid[i] != 0x0A; ++i) name += char(edid[i]);
    return name;
  }
  return {};
}

// Whether a cached EDID is this monitor's: the bytes before the descriptors (header, maker,
// product, serial, date, parameters, colours, timings) agree. The driver may rewrite a descriptor
// in its cache (a television's 3840 x 2160 at 30 Hz put first) and the checksum with it.
constexpr size_t kEdidIdentityBytes = 54;
bool SameMonitor(const std::vector<uint8_t>& edid, const uint8_t* cached) {
  return edid.size() >= kEdidIdentityBytes && std::equal(edid.begin(), edid.begin() + kEdidIdentityBytes, cached);
}

std::string TagDifference(const std::map<std::string, uint64_t>& baseline, const std::map<std::string, uint64_t>& now) {
  std::string text;
  std::map<std::string, std::pair<uint64_t, uint64_t>> all;
  for (const auto& [tag, n] : baseline) all[tag].first = n;
  for (const auto& [tag, n] : now) all[tag].second = n;
  for (const auto& [tag, counts] : all) {
    if (counts.first == counts.second) continue;
    text += (text.empty() ? "'" : ", '") + tag + "' " + std::to_string(counts.first) + " -> " +
            std::to_string(counts.second);
  }
  return text;
}

// ---- The load ---------------------------------------------------------------------------------

// Worker threads that draw and post frames, move the cursor and query the heads through their
// display channels for as long as they run. Posts the adapter refuses (stopped, powered down)
// are remembered, so that the display side sends them again afterwards as a real one would.
class Load {
 public:
  Load(Session& session, uint64_t seed) : session_(session), seed_(seed) {}
  ~Load() { Stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void Start() {
    running_ = true;
    threads_.emplace_back([this] { Frames(Random(seed_)); });
    if (session_.Options().driverModel != driver::kDriverModelSharedSurface) {
      threads_.emplace_back([this] { Cursor(Random(seed_ + 1)); });
    }
    threads_.emplace_back([this] { Queries(Random(seed_ + 2)); });
  }
  void Stop() {
    running_ = false;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // The union of what the adapter refused on `head` since the start.
  driver::DirtyRect Refused(int head) {
    std::lock_guard<std::mutex> guard(mutex_);
    return refused_[size_t(head)];
  }

 private:
  int PickHead(Random& random) {
    const std::vector<int>& heads = session_.Heads();
    return heads[size_t(random.Between(0, int64_t(heads.size()) - 1))];
  }
  void Frames(Random random) {
    while (running_) {
      const int head = PickHead(random);
      const Canvas canvas{session_.Frame(head), session_.FrameWidth(head), session_.FrameHeight(head)};
      const int32_t w = int32_t(random.Between(16, 160)), h = int32_t(random.Between(16, 120));
      const int32_t x = int32_t(random.Between(0, int32_t(canvas.width) - w));
      const int32_t y = int32_t(random.Between(0, int32_t(canvas.height) - h));
      const driver::DirtyRect rect{x, y, x + w, y + h};
      canvas.Fill(rect, uint8_t(random.Between(0, 255)), uint8_t(random.Between(0, 255)),
                  uint8_t(random.Between(0, 255)));
      if (!session_.Post(head, rect)) Remember(head, rect);
      std::this_thread::sleep_for(Millis(2));
    }
  }
  void Cursor(Random random) {
    while (running_) {
      const int head = PickHead(random);
      (void)session_.MoveCursor(head, int32_t(random.Between(0, session_.FrameWidth(head) - 1)),
                                int32_t(random.Between(0, session_.FrameHeight(head) - 1)));
      std::this_thread::sleep_for(Millis(3));
    }
  }
  void Queries(Random random) {
    const bool listRequests = session_.Options().driverModel == driver::kDriverModelRedirect;
    while (running_) {
      const display::Channel& channel = session_.HeadChannel(PickHead(random));
      if (channel.IsOpen()) {
        (void)channel.QueryEdid();
        (void)channel.QueryMonitorName();
        (void)channel.QuerySizeLimits();
        if (listRequests) (void)channel.QueryModeList();
      }
      std::this_thread::sleep_for(Millis(5));
    }
  }
  void Remember(int head, const driver::DirtyRect& rect) {
    std::lock_guard<std::mutex> guard(mutex_);
    driver::DirtyRect& r = refused_[size_t(head)];
    r = r.IsEmpty() ? rect
                    : driver::DirtyRect{std::min(r.left, rect.left), std::min(r.top, rect.top),
                                        std::max(r.right, rect.right), std::max(r.bottom, rect.bottom)};
  }

  Session& session_;
  const uint64_t seed_;
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards refused_
  std::array<driver::DirtyRect, 2> refused_{};
};

// One transfer held at the bus: the n-th request from now (n random) is kept there for a few
// milliseconds, then let go, wherever the cycle is by then.
class HeldTransfer {
 public:
  HeldTransfer(usb::UsbBus& bus, Random& random) : bus_(bus), delay_(random.Between(0, 20)) {
    usb::UsbFault fault;
    fault.action = usb::FaultAction::Hold;
    fault.skip = uint32_t(random.Between(0, 60));
    fault.times = 1;
    id_ = bus_.AddFault(fault);
    releaser_ = std::thread([this] {
      while (running_) {
        if (bus_.HeldCount() > 0) {
          std::this_thread::sleep_for(Millis(delay_));
          held_ += bus_.ReleaseHeld();
        }
        std::this_thread::sleep_for(Millis(1));
      }
    });
  }
  ~HeldTransfer() { Finish(); }
  HeldTransfer(const HeldTransfer&) = delete;
  HeldTransfer& operator=(const HeldTransfer&) = delete;

  void Finish() {
    if (!releaser_.joinable()) return;
    running_ = false;
    releaser_.join();
    if (id_ >= 0) bus_.RemoveFault(id_);
    held_ += bus_.ReleaseHeld();
  }

 private:
  usb::UsbBus& bus_;
  const int64_t delay_;
  int id_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<size_t> held_{0};
  std::thread releaser_;
};

// ---- Wait-wake ----------------------------------------------------------------------------------

struct WakeWatch {
  std::atomic<bool> done{false};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
};

void WakeDone(kernel::DeviceObject*, uint8_t, kernel::PowerState, void* context, const kernel::IoStatusBlock* io) {
  auto* watch = static_cast<WakeWatch*>(context);
  watch->status = io != nullptr ? io->status : STATUS_UNSUCCESSFUL;
  watch->done = true;
}

// ---- A cycle's findings -------------------------------------------------------------------------

struct CycleResult {
  bool leak = false;
  bool threads = false;
  int pictures = 0;
  int pictureFailures = 0;
  int other = 0;
  std::vector<std::string> what;

  void Other(const std::string& text) {
    ++other;
    what.push_back(text);
  }
};

// What was published for the display side, its types and widths.
struct PublishedValue {
  const char* name;
  uint32_t type;  // REG_NONE: REG_BINARY or REG_DWORD
  size_t minBytes;
  size_t maxBytes;
  bool infoBlockOnly;
};
constexpr PublishedValue kPublished[] = {
    {"AssocDispID", kernel::REG_NONE, 4, 4, false},  // set as REG_DWORD by the display side's request
    {"EDIDHeader", kernel::REG_BINARY, 4, 512, false},
    {"ExtDispObj", kernel::REG_BINARY, 4, 4, false},
    {"MirDispObj", kernel::REG_BINARY, 4, 4, false},
    {"ErrorCode", kernel::REG_BINARY, 4, 4, false},
    {"SourceResHeight", kernel::REG_DWORD, 4, 4, false},
    {"SourceResWidth", kernel::REG_DWORD, 4, 4, false},
    {"HwResHeight", kernel::REG_DWORD, 4, 4, false},
    {"HwResWidth", kernel::REG_DWORD, 4, 4, false},
    {"Rotation", kernel::REG_DWORD, 4, 4, false},
    {"ImageVer", kernel::REG_BINARY, 4, 4, false},
    {"NumCursor", kernel::REG_BINARY, 1, 1, false},
    {"hThread", kernel::REG_BINARY, 4, 4, false},
    {"ChipVer", kernel::REG_BINARY, 4, 4, true},
    {"VendorVer", kernel::REG_BINARY, 4, 4, true},
    {"DispFunc", kernel::REG_BINARY, 4, 4, true},
};

// ---- The rig ------------------------------------------------------------------------------------

// One profile in one driver model: the session, its baseline and the cycles run on it.
class Rig {
 public:
  Rig(const std::string& profile, uint32_t model, const StressOptions& options,
      const std::vector<device::MonitorProfile>& edids)
      : profileName_(profile), model_(model), options_(options), edids_(edids) {}

  bool BringUp(std::string* error);
  void RunCycle(CycleKind kind, int cycle, uint64_t seed, CycleResult& result);
  // Removes the adapter and unloads the driver; what the pool still holds then is listed.
  std::string TearDown();

 private:
  bool SecondKind() const { return profile_.kind == device::DeviceKind::SecondKind; }
  bool InfoBlock() const { return profile_.kind == device::DeviceKind::InfoBlock; }
  bool HasCursor() const { return model_ != driver::kDriverModelSharedSurface; }

  // The transitions.
  void StopStart(int cycle, Random& random, Load& load, CycleResult& r);
  void SurpriseRemoval(Random& random, Load& load, CycleResult& r);
  void Remove(int cycle, Random& random, Load& load, CycleResult& r);
  void Sleep(int cycle, Random& random, CycleResult& r);
  void Storm(int cycle, Random& random, Load& load, CycleResult& r);
  bool PowerCycle(bool d1, bool waitWake, CycleResult& r);

  // The display side's part after a transition.
  bool ReAdd(CycleResult& r);
  bool Repaint(CycleResult& r, bool shapes);
  bool ResendRefused(Load& load, CycleResult& r);
  bool WaitForReapply(CycleResult& r);

  // Storms.
  bool Detects(int head);
  std::string CachedMonitor(const driver::HeadContext& head) REQUIRES(head.edidMutex);
  bool ActMatches(int output, const std::optional<device::MonitorProfile>& monitor, std::string* why);
  void CheckStormEnd(const std::array<std::optional<device::MonitorProfile>, 2>& final,
                     const std::array<std::vector<std::string>, 2>& history, CycleResult& r);
  void RestoreMonitors(const std::array<std::optional<device::MonitorProfile>, 2>& now, CycleResult& r);

  // At rest.
  void CheckAtRest(Random& random, CycleResult& r);
  void CheckPool(CycleResult& r);
  std::string FlowState();
  void CheckThreads(CycleResult& r);
  void CheckRequests(CycleResult& r);
  void CheckPictures(Random& random, CycleResult& r);
  void CheckPublished(CycleResult& r);
  void SaveFailedPicture(int head, const device::Picture& shown, const Canvas& frame);
  size_t ExpectedThreads();

  std::string profileName_;
  uint32_t model_;
  const StressOptions& options_;
  const std::vector<device::MonitorProfile>& edids_;
  device::AdapterProfile profile_;
  Session session_;
  std::map<std::string, uint64_t> basePool_;
  std::array<uint32_t, 2> eventsSeen_{};  // model 0: return-to-full-power events each head handled
  size_t nextEdid_ = 0;
  int savedPictures_ = 0;
  bool displayAttached_ = true;  // the display side runs on the adapter
};

bool Rig::BringUp(std::string* error) {
  profile_ = *ProfileNamed(profileName_);
  SessionOptions options;
  options.profile = profileName_;
  options.driverModel = model_;
  options.width = kFrameWidth;
  options.height = kFrameHeight;
  options.outputs = SecondKind() || model_ == driver::kDriverModelRedirect ? 1 : 2;
  // Model 3 presents whole pixels: raw 24-bit, so that its pictures must be exact; the shadow
  // buffer of model 2 always goes as JPEG, and model 0 sends JPEG too.
  options.transferMode = model_ == driver::kDriverModelSharedSurface ? 2 : 0;
  if (!session_.Start(options)) {
    *error = session_.Error();
    return false;
  }
  CycleResult first;
  if (!Repaint(first, true)) {
    *error = "the first desktop: " + (first.what.empty() ? session_.Error() : first.what.front());
    return false;
  }
  // The first rest, with the cursor moved as every check moves it: what the pool holds then is
  // what it must hold after every cycle.
  Random random(options_.seed);
  CheckPictures(random, first);
  if (first.other + first.pictureFailures != 0) {
    *error = "the first desktop: " + first.what.front();
    return false;
  }
  basePool_ = kernel::verifier::OutstandingBlocksByTag();
  return true;
}

// The display side sets each head's mode (taking a frame buffer of the desktop's size), gives
// the cursor its shape when `shapes`, and draws its whole desktop again.
bool Rig::Repaint(CycleResult& r, bool shapes) {
  if (!session_.SetModes()) {
    r.Other("mode setting after the transition: " + session_.Error());
    return false;
  }
  for (int head : session_.Heads()) {
    const Canvas canvas{session_.Frame(head), session_.FrameWidth(head), session_.FrameHeight(head)};
    if (shapes) PaintDesktop(canvas);
    if (!session_.PostWholeFrame(head)) {
      r.Other("head " + std::to_string(head) + ": the whole frame was refused after the transition");
      return false;
    }
    // Model 0: the display side names each head's display, as a system's display stack does
    // after a start; the association then follows the monitor.
    if (shapes && model_ == 0) {
      const display::Answer<uint32_t> associated = session_.HeadChannel(head).Associate(head + 1, false);
      if (!NT_SUCCESS(associated.status)) {
        r.Other("head " + std::to_string(head) + ": association refused: " + StatusName(associated.status));
        return false;
      }
    }
    if (shapes && HasCursor()) {
      const std::vector<uint8_t> arrow = ArrowCursor();
      if (!session_.CursorShape(head, arrow, kArrowSide)) {
        r.Other("head " + std::to_string(head) + ": the cursor shape was refused");
        return false;
      }
    }
  }
  return true;
}

bool Rig::ResendRefused(Load& load, CycleResult& r) {
  for (int head : session_.Heads()) {
    const driver::DirtyRect refused = load.Refused(head);
    if (!refused.IsEmpty() && !session_.Post(head, refused)) {
      r.Other("head " + std::to_string(head) + ": a region was refused again at rest");
      return false;
    }
  }
  return true;
}

bool Rig::ReAdd(CycleResult& r) {
  displayAttached_ = false;
  if (!session_.Replug()) {
    r.Other("re-add: " + session_.Error());
    return false;
  }
  eventsSeen_ = {};
  displayAttached_ = session_.AttachDisplaySide();
  if (!displayAttached_) {
    r.Other("the display side after the re-add: " + session_.Error());
    return false;
  }
  return Repaint(r, true);
}

void Rig::StopStart(int cycle, Random& random, Load& load, CycleResult& r) {
  HeldTransfer held(session_.Bus().Bus(), random);
  const bool cancelled = cycle % 10 == kTenthCycle;
  NTSTATUS s = session_.Pnp(kernel::IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(s)) r.Other(std::string("query-stop: ") + StatusName(s));
  s = session_.Pnp(cancelled ? kernel::IRP_MN_CANCEL_STOP_DEVICE : kernel::IRP_MN_STOP_DEVICE);
  if (!NT_SUCCESS(s)) r.Other(std::string(cancelled ? "cancel-stop: " : "stop: ") + StatusName(s));
  if (!cancelled) {
    s = session_.Pnp(kernel::IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(s)) r.Other(std::string("start: ") + StatusName(s));
  }
  load.Stop();
  held.Finish();
  if (r.other != 0) return;
  // A cancelled query-stop takes the adapter back to where it was: the display side does nothing.
  if (cancelled) {
    (void)ResendRefused(load, r);
  } else {
    (void)Repaint(r, true);
  }
}

void Rig::SurpriseRemoval(Random& random, Load& load, CycleResult& r) {
  {
    HeldTransfer held(session_.Bus().Bus(), random);
    // Pulled off the bus while the load runs; the system then sends SURPRISE_REMOVAL, and REMOVE
    // once the display side has closed what it had open.
    session_.Device().Unplug();
    const NTSTATUS s = session_.Pnp(kernel::IRP_MN_SURPRISE_REMOVAL);
    if (!NT_SUCCESS(s)) r.Other(std::string("surprise removal: ") + StatusName(s));
    load.Stop();
    session_.DetachDisplaySide();
    held.Finish();
  }
  const NTSTATUS s = session_.Pnp(kernel::IRP_MN_REMOVE_DEVICE);
  if (!NT_SUCCESS(s)) r.Other(std::string("remove: ") + StatusName(s));
  (void)ReAdd(r);
}

void Rig::Remove(int cycle, Random& random, Load& load, CycleResult& r) {
  const bool cancelled = cycle % 10 == kTenthCycle;
  // Open files veto QUERY_REMOVE: the display side lets go first, as it does when asked.
  load.Stop();
  session_.DetachDisplaySide();
  displayAttached_ = false;
  HeldTransfer held(session_.Bus().Bus(), random);
  NTSTATUS s = session_.Pnp(kernel::IRP_MN_QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(s)) r.Other(std::string("query-remove: ") + StatusName(s));
  if (cancelled) {
    s = session_.Pnp(kernel::IRP_MN_CANCEL_REMOVE_DEVICE);
    held.Finish();
    if (!NT_SUCCESS(s)) r.Other(std::string("cancel-remove: ") + StatusName(s));
    displayAttached_ = session_.AttachDisplaySide();
    if (!displayAttached_) {
      r.Other("the display side after a cancelled removal: " + session_.Error());
      return;
    }
    (void)Repaint(r, true);
    return;
  }
  s = session_.Pnp(kernel::IRP_MN_REMOVE_DEVICE);
  held.Finish();
  if (!NT_SUCCESS(s)) r.Other(std::string("remove: ") + StatusName(s));
  (void)ReAdd(r);
}

// S3 and back to S0 (every 10th cycle D1 and back to D0 instead); with `waitWake` a wait-wake
// request is pending across it and must have ended once the device is back.
bool Rig::PowerCycle(bool d1, bool waitWake, CycleResult& r) {
  kernel::DeviceObject* pdo = session_.Bus().Pdo();
  WakeWatch watch;
  kernel::Irp* wakeIrp = nullptr;
  if (waitWake) {
    const NTSTATUS s = kernel::PoRequestPowerIrp(pdo, kernel::IRP_MN_WAIT_WAKE,
                                                 kernel::SystemState(kernel::PowerSystemSleeping3), &WakeDone, &watch,
                                                 &wakeIrp);
    if (s != STATUS_PENDING) r.Other(std::string("wait-wake not issued: ") + StatusName(s));
  }
  NTSTATUS down, up;
  if (d1) {
    down = kernel::power::SendDeviceSetPower(pdo, kernel::PowerDeviceD1);
    up = kernel::power::SendDeviceSetPower(pdo, kernel::PowerDeviceD0);
  } else {
    down = kernel::power::SendSystemSetPower(pdo, kernel::PowerSystemSleeping3);
    up = kernel::power::SendSystemSetPower(pdo, kernel::PowerSystemWorking);
  }
  if (!NT_SUCCESS(down)) r.Other(std::string(d1 ? "D1: " : "S3: ") + StatusName(down));
  if (!NT_SUCCESS(up)) r.Other(std::string(d1 ? "D0: " : "S0: ") + StatusName(up));
  if (waitWake && !Eventually([&] { return watch.done.load(); }, std::chrono::seconds(10))) {
    r.Other("the wait-wake request is still pending after the return to full power");
    (void)kernel::CancelIrp(wakeIrp);
    if (!Eventually([&] { return watch.done.load(); }, std::chrono::seconds(10))) {
      r.Other("the wait-wake request did not end when cancelled");
      return false;  // its completion would run into a watch that is gone
    }
  }
  return true;
}

// Model 0: the display driver sets its mode again on its own when the adapter reports a return
// to full power; the harness waits for that before it acts on the heads itself.
bool Rig::WaitForReapply(CycleResult& r) {
  display::DisplayDriver* display = session_.Display();
  if (display == nullptr) return true;
  for (int head : session_.Heads()) {
    const auto h = uint32_t(head);
    uint32_t fullPower = 0;
    for (const display::ReceivedEvent& e : display->Events(h)) fullPower += e.code == 11;
    const uint32_t expected = fullPower;
    if (!Eventually([&] { return display->Reapplied(h) >= expected; }, std::chrono::seconds(20))) {
      r.Other("head " + std::to_string(head) + ": the display driver did not set its mode again after code 11");
      return false;
    }
    eventsSeen_[size_t(head)] = expected;
  }
  return true;
}

void Rig::Sleep(int cycle, Random& random, CycleResult& r) {
  Load load(session_, random.Between(0, INT32_MAX));
  load.Start();
  HeldTransfer held(session_.Bus().Bus(), random);
  const bool waitWake = cycle % 25 == kTwentyFifthCycle;
  const bool d1 = !waitWake && cycle % 10 == kTenthCycle;
  const bool settled = PowerCycle(d1, waitWake, r);
  load.Stop();
  held.Finish();
  if (!settled) return;
  // After a return to full power the driver and the display driver restore the pictures; the
  // harness only sends again what the adapter refused meanwhile.
  if (WaitForReapply(r)) (void)ResendRefused(load, r);
}

bool Rig::Detects(int head) {
  const driver::HeadContext& h = session_.Head(head);
  return h.present != 0 && h.hotplugFlag != 0 && session_.Adapter().monitorThreadRunning.load() != 0;
}

// What a head shows about its monitor once the monitor thread has acted on the last change:
// connected as the output is, and with an attached monitor its EDID in the cache and its name
// taken from it by the parse that marks the mode list; in model 0 the association published as
// the monitor is, in model 3 the shared surface.
bool Rig::ActMatches(int output, const std::optional<device::MonitorProfile>& monitor, std::string* why) {
  driver::HeadContext& head = session_.Head(output);
  const bool attached = monitor.has_value();
  if ((head.monitorConnected != 0) != attached) {
    *why = std::string("the head says ") + (head.monitorConnected ? "connected" : "not connected");
    return false;
  }
  if (model_ == 0 && head.association != nullptr && driver::AssociationPublished(head.association) != attached) {
    // The display side named a display for every head (Repaint), so the association follows.
    *why = std::string("the association is ") + (attached ? "not published" : "still published");
    return false;
  }
  if (model_ == driver::kDriverModelSharedSurface && head.clientSurface != nullptr &&
      head.clientSurface->surfaceLink.empty() == attached) {
    *why = std::string("the shared surface is ") + (attached ? "not published" : "still published");
    return false;
  }
  if (!attached) return true;
  kernel::MutexGuard guard(head.edidMutex);
  const std::vector<uint8_t>& edid = monitor->edid;
  if (head.edidBuffer == nullptr || head.edidLength < 128 || !SameMonitor(edid, head.edidBuffer)) {
    *why = "the EDID cache holds " + CachedMonitor(head) + ", not " + monitor->description + "'s EDID";
    return false;
  }
  const std::string name = EdidName(edid);
  // The name the head keeps may be cut short, not another.
  const std::string kept(head.monitorName);
  if (!name.empty() && (kept.empty() || name.compare(0, kept.size(), kept) != 0)) {
    *why = "the monitor name is \"" + std::string(head.monitorName) + "\", not \"" + name + "\"";
    return false;
  }
  return true;
}

// Which monitor's EDID the head's cache holds, for a failure's message.
std::string Rig::CachedMonitor(const driver::HeadContext& head) {
  if (head.edidBuffer == nullptr || head.edidLength < 128) return "no EDID";
  const auto holds = [&](const device::MonitorProfile& m) { return SameMonitor(m.edid, head.edidBuffer); };
  for (const device::MonitorProfile& m : edids_) {
    if (holds(m)) return m.description + "'s EDID";
  }
  for (const device::OutputProfile& out : profile_.outputs) {
    if (out.monitor && holds(*out.monitor)) return out.monitor->description + "'s EDID";
  }
  return "an EDID of no monitor plugged here";
}

void Rig::CheckStormEnd(const std::array<std::optional<device::MonitorProfile>, 2>& final,
                        const std::array<std::vector<std::string>, 2>& history, CycleResult& r) {
  for (int output = 0; output < 2; ++output) {
    if (profile_.outputs[size_t(output)].typeNibble == 0 || !Detects(output)) continue;
    const auto& monitor = final[size_t(output)];
    std::string why;
    if (!Eventually([&] { return ActMatches(output, monitor, &why); }, kActTimeout)) {
      const std::vector<std::string>& changes = history[size_t(output)];
      std::string lastChanges;
      for (size_t i = changes.size() > 4 ? changes.size() - 4 : 0; i < changes.size(); ++i) {
        lastChanges += (lastChanges.empty() ? "" : ", ") + changes[i];
      }
      r.Other("output " + std::to_string(output) + " ended " +
              (monitor ? "with " + monitor->description : std::string("without a monitor")) + ", but " + why +
              " (its last changes: " + lastChanges + ")");
      continue;
    }
    // Still so a debounce later: no act on a change that is long gone.
    SleepKernel(int64_t(driver::kMonitorSampleMs) * (driver::kStableSamples + 1), options_.clockRate);
    if (!ActMatches(output, monitor, &why)) r.Other("output " + std::to_string(output) + " acted again: " + why);
  }
}

// The profile's own monitors back on every output, acted on, so that the next cycle starts
// where the first did. A monitor is taken off for more than a sample first, as a person swapping
// cables does: a swap within one sample leaves no trace in what the driver samples.
void Rig::RestoreMonitors(const std::array<std::optional<device::MonitorProfile>, 2>& now, CycleResult& r) {
  device::VirtualAdapter& device = session_.Device();
  bool pulled = false;
  for (int output = 0; output < 2; ++output) {
    const device::OutputProfile& out = profile_.outputs[size_t(output)];
    const auto& current = now[size_t(output)];
    if (out.typeNibble == 0 || !out.monitor || (current && current->edid == out.monitor->edid)) continue;
    if (current) {
      (void)device.UnplugMonitor(output);
      pulled = true;
    }
  }
  if (pulled) SleepKernel(int64_t(driver::kMonitorSampleMs) * 3 / 2, options_.clockRate);
  for (int output = 0; output < 2; ++output) {
    const device::OutputProfile& out = profile_.outputs[size_t(output)];
    const auto& current = now[size_t(output)];
    if (out.typeNibble == 0 || !out.monitor || (current && current->edid == out.monitor->edid)) continue;
    (void)device.PlugMonitor(output, *out.monitor);
  }
  for (int output = 0; output < 2; ++output) {
    const device::OutputProfile& out = profile_.outputs[size_t(output)];
    if (out.typeNibble == 0 || !Detects(output)) continue;
    std::string why;
    if (!Eventually([&] { return ActMatches(output, out.monitor, &why); }, kActTimeout)) {
      r.Other("output " + std::to_string(output) + ": its own monitor back, but " + why);
    }
  }
}

void Rig::Storm(int cycle, Random& random, Load& load, CycleResult& r) {
  const bool acrossSleep = cycle % 10 == kTenthCycle - 1;
  const bool endsInRemoval = cycle % 10 == kTenthCycle;
  device::VirtualAdapter& device = session_.Device();
  std::array<std::optional<device::MonitorProfile>, 2> now;
  std::array<int64_t, 2> next{};
  std::vector<int> outputs;
  for (int output = 0; output < 2; ++output) {
    if (profile_.outputs[size_t(output)].typeNibble == 0) continue;
    outputs.push_back(output);
    now[size_t(output)] = device.Output(output).monitorAttached ? profile_.outputs[size_t(output)].monitor : std::nullopt;
    next[size_t(output)] = random.Between(50, 900);
  }
  // Each output's changes, in kernel milliseconds from the storm's start, for a failure's message.
  std::array<std::vector<std::string>, 2> history;
  int64_t t = 0;
  const auto toggle = [&](int output) {
    if (now[size_t(output)]) {
      (void)device.UnplugMonitor(output);
      now[size_t(output)].reset();
      history[size_t(output)].push_back(std::to_string(t) + " ms pulled");
    } else {
      now[size_t(output)] = edids_[nextEdid_++ % edids_.size()];
      (void)device.PlugMonitor(output, *now[size_t(output)]);
      history[size_t(output)].push_back(std::to_string(t) + " ms " + now[size_t(output)]->description);
    }
  };
  HeldTransfer held(session_.Bus().Bus(), random);
  const int64_t length = random.Between(3000, 6000);
  bool slept = false;
  while (t < length) {
    const int64_t step = std::min(next[size_t(outputs[0])], outputs.size() > 1 ? next[size_t(outputs[1])] : INT64_MAX);
    SleepKernel(step - t, options_.clockRate);
    t = step;
    for (int output : outputs) {
      if (next[size_t(output)] != t) continue;
      toggle(output);
      next[size_t(output)] = t + random.Between(50, 900);
    }
    if (acrossSleep && !slept && t >= length / 2) {
      slept = true;
      (void)PowerCycle(false, false, r);
    }
  }
  // Ending attached or detached, as chance has it, a storm's interval after the last change.
  const int64_t last = random.Between(50, 900);
  SleepKernel(last, options_.clockRate);
  t += last;
  for (int output : outputs) {
    if (random.Chance() != now[size_t(output)].has_value()) toggle(output);
  }
  if (endsInRemoval) {
    device.Unplug();
    const NTSTATUS s = session_.Pnp(kernel::IRP_MN_SURPRISE_REMOVAL);
    if (!NT_SUCCESS(s)) r.Other(std::string("surprise removal: ") + StatusName(s));
    load.Stop();
    session_.DetachDisplaySide();
    held.Finish();
    const NTSTATUS removed = session_.Pnp(kernel::IRP_MN_REMOVE_DEVICE);
    if (!NT_SUCCESS(removed)) r.Other(std::string("remove: ") + StatusName(removed));
    (void)ReAdd(r);
    return;
  }
  load.Stop();
  held.Finish();
  if (slept && !WaitForReapply(r)) return;
  CheckStormEnd(now, history, r);
  RestoreMonitors(now, r);
  // A head whose monitor went may have stopped its output: the display side sets it up again.
  (void)Repaint(r, true);
}

void Rig::RunCycle(CycleKind kind, int cycle, uint64_t seed, CycleResult& r) {
  Random random(seed);
  // An earlier cycle that failed to bring the adapter or the display side back leaves nothing
  // to cycle: every later one fails at once, naming why.
  if (!session_.AdapterPresent() || !displayAttached_) {
    r.Other("no adapter with a display side to cycle: an earlier cycle lost it");
    return;
  }
  if (kind == CycleKind::Sleep) {
    Sleep(cycle, random, r);
  } else {
    Load load(session_, random.Between(0, INT32_MAX));
    load.Start();
    // The load runs a little before the transition begins.
    std::this_thread::sleep_for(Millis(random.Between(0, 20)));
    switch (kind) {
      case CycleKind::StopStart: StopStart(cycle, random, load, r); break;
      case CycleKind::SurpriseRemoval: SurpriseRemoval(random, load, r); break;
      case CycleKind::Remove: Remove(cycle, random, load, r); break;
      default: Storm(cycle, random, load, r); break;
    }
  }
  if (!session_.AdapterPresent()) return;
  CheckAtRest(random, r);
}

// ---- Checks at rest ---------------------------------------------------------------------------

// Where the flow stands, for a failure's message.
std::string Rig::FlowState() {
  driver::AdapterContext& a = session_.Adapter();
  std::string state = "sent " + std::to_string(a.commandSequence.load()) + ", acknowledged " +
                      std::to_string(a.ackedSequence.load()) + ", send thread " +
                      std::to_string(a.sendThreadRunning.load());
  for (int head : session_.Heads()) {
    driver::HeadContext& h = session_.Head(head);
    bool queued = false, refresh = false;
    {
      kernel::SpinLockGuard guard(h.regionLock);
      queued = !driver::RegionQueueEmpty(h);
      refresh = h.fullRefreshRequested != 0;
    }
    state += "; head " + std::to_string(head) + ": update thread " + std::to_string(h.threadRunning.load()) +
             ", waiting " + std::to_string(kernel::verifier::WaitersOn(h.regionEvent)) + ", region event " +
             std::to_string(h.regionEvent.ReadState()) + ", queued " + std::to_string(queued) + ", refresh " +
             std::to_string(refresh) + ", job ready " + std::to_string(h.jobReadyEvent.ReadState()) +
             ", job done " + std::to_string(h.jobDoneEvent.ReadState());
  }
  return state;
}

void Rig::CheckAtRest(Random& random, CycleResult& r) {
  CheckPictures(random, r);
  CheckPool(r);
  CheckThreads(r);
  CheckRequests(r);
  if (!SecondKind()) CheckPublished(r);
}

void Rig::CheckPool(CycleResult& r) {
  std::map<std::string, uint64_t> now;
  // Work in flight (a work item, a completion) ends shortly after the chain is at rest.
  if (Eventually([&] { return (now = kernel::verifier::OutstandingBlocksByTag()) == basePool_; }, Millis(5000))) return;
  r.leak = true;
  r.what.push_back("pool blocks by tag differ from the baseline: " + TagDifference(basePool_, now));
}

size_t Rig::ExpectedThreads() {
  const driver::AdapterContext& a = session_.Adapter();
  size_t expected = 1;                 // the send thread
  if (!SecondKind()) ++expected;       // the status reader
  expected += a.monitorThreadWanted;   // where an output detects monitors
  expected += a.audioWorkerWanted;     // where an output carries audio
  const size_t perHead = HasCursor() ? kThreadsPerHead : kThreadsPerSharedSurfaceHead;
  return expected + perHead * session_.Heads().size();
}

void Rig::CheckThreads(CycleResult& r) {
  const size_t expected = ExpectedThreads();
  size_t running = 0;
  if (Eventually([&] { return (running = kernel::verifier::RunningThreadsOwnedBy(session_.Fdo())) == expected; },
                 Millis(5000))) {
    return;
  }
  const driver::AdapterContext& a = session_.Adapter();
  r.threads = true;
  std::string heads;
  for (int head : session_.Heads()) {
    heads += ", head " + std::to_string(head) + " update " + std::to_string(session_.Head(head).threadRunning.load());
  }
  r.what.push_back(std::to_string(running) + " threads run, " + std::to_string(expected) +
                   " expected (send " + std::to_string(a.sendThreadRunning.load()) + ", monitor " +
                   std::to_string(a.monitorThreadRunning.load()) + "/wanted " + std::to_string(a.monitorThreadWanted) +
                   ", audio wanted " + std::to_string(a.audioWorkerWanted) + heads + ")");
}

void Rig::CheckRequests(CycleResult& r) {
  usb::UsbBus& bus = session_.Bus().Bus();
  if (bus.HeldCount() != 0) r.Other(std::to_string(bus.HeldCount()) + " transfers still held at the bus");
  driver::AdapterContext& a = session_.Adapter();
  int32_t references = 0;
  const bool idle = Eventually(
      [&] {
        kernel::SpinLockGuard guard(a.ioCountLock);
        references = a.ioCount;
        return references == 1;
      },
      Millis(5000));
  if (!idle) r.Other(std::to_string(references - 1) + " I/O references held at rest (requests pending)");
}

void Rig::CheckPictures(Random& random, CycleResult& r) {
  std::array<std::optional<CursorSpot>, 2> spots;
  for (int head : session_.Heads()) {
    if (!HasCursor()) break;
    const CursorSpot spot{int32_t(random.Between(0, session_.FrameWidth(head) - kArrowSide)),
                          int32_t(random.Between(0, session_.FrameHeight(head) - kArrowSide))};
    if (!session_.MoveCursor(head, spot.x, spot.y) || !session_.WaitCursor(head, true, spot.x, spot.y, kRestTimeout)) {
      r.Other("head " + std::to_string(head) + ": the cursor did not come to (" + std::to_string(spot.x) + ", " +
              std::to_string(spot.y) + ")");
    }
    spots[size_t(head)] = spot;
  }
  if (!session_.Settle(kRestTimeout)) {
    r.Other("the chain did not come to rest: " + FlowState());
    return;
  }
  for (int head : session_.Heads()) {
    ++r.pictures;
    const HeadMode& mode = session_.Mode(head);
    const device::Picture shown = session_.Device().ShowOutput(head);
    const Canvas frame{session_.Frame(head), session_.FrameWidth(head), session_.FrameHeight(head)};
    const auto& spot = spots[size_t(head)];
    const double psnr = Psnr(shown, frame, mode, spot ? ArrowSquare(*spot) : driver::DirtyRect{});
    // The format the start settled on (firmware without raw formats takes JPEG whatever was asked).
    const int8_t asked = session_.Head(head).adapter->transferMode;
    const int8_t format = mode.uncompressedFallback ? int8_t(1) : asked;
    const double floor = FormatFloor(format, session_.Options().quality);
    const uint32_t amiss = spot ? ArrowPixelsAmiss(shown, mode, *spot) : 0;
    const bool sized = shown.width == int(mode.modeWidth) && shown.height == int(mode.modeHeight);
    if (sized && psnr >= floor && amiss == 0) continue;
    ++r.pictureFailures;
    SaveFailedPicture(head, shown, frame);
    char text[200];
    std::snprintf(text, sizeof text, "head %d shows %dx%d of a %ux%u mode, %.2f dB from its frame buffer (floor %.1f)%s",
                  head, shown.width, shown.height, mode.modeWidth, mode.modeHeight, psnr, floor,
                  amiss != 0 ? (", " + std::to_string(amiss) + " cursor pixels amiss").c_str() : "");
    r.what.push_back(text);
  }
}

void Rig::SaveFailedPicture(int head, const device::Picture& shown, const Canvas& frame) {
  if (options_.pictureFolder.empty()) return;
  device::Picture expected = device::Picture::Black(int(frame.width), int(frame.height));
  for (uint32_t y = 0; y < frame.height; ++y) {
    for (uint32_t x = 0; x < frame.width; ++x) {
      for (int c = 0; c < 3; ++c) expected.At(int(x), int(y))[c] = frame.At(x, y)[2 - c];
    }
  }
  const std::string stem = options_.pictureFolder + "/" + profileName_ + "-model" + std::to_string(model_) + "-head" +
                           std::to_string(head) + "-" + std::to_string(++savedPictures_);
  (void)device::WritePng(shown, stem + "-shown.png");
  (void)device::WritePng(expected, stem + "-expected.png");
}

void Rig::CheckPublished(CycleResult& r) {
  char slot[8];
  std::snprintf(slot, sizeof slot, "%04X", session_.Adapter().deviceSlot);
  std::vector<kernel::RegistryValue> values;
  (void)kernel::EnumerateValues(std::string(kPerDeviceKeys) + "\\" + slot, &values);
  for (const PublishedValue& p : kPublished) {
    if (p.infoBlockOnly && !InfoBlock()) continue;
    const auto found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.name == p.name; });
    if (found == values.end()) {
      r.Other(std::string("published value \"") + p.name + "\" is missing");
      continue;
    }
    const bool typed = p.type == kernel::REG_NONE ? (found->type == kernel::REG_BINARY || found->type == kernel::REG_DWORD)
                                                  : found->type == p.type;
    if (!typed || found->data.size() < p.minBytes || found->data.size() > p.maxBytes) {
      r.Other(std::string("published value \"") + p.name + "\" has type " + std::to_string(found->type) + " and " +
              std::to_string(found->data.size()) + " bytes");
    }
  }
}

std::string Rig::TearDown() {
  session_.Stop();
  const std::map<std::string, uint64_t> left = kernel::verifier::OutstandingBlocksByTag();
  if (left.empty()) return {};
  return "after the last removal the pool still holds " + TagDifference({}, left);
}

// ---- The run ----------------------------------------------------------------------------------

std::vector<std::string> ProfilesAsked(const StressOptions& options) {
  return options.profiles.empty() ? ProfileNames() : options.profiles;
}

std::vector<uint32_t> ModelsFor(const std::string& profile, const StressOptions& options) {
  std::vector<uint32_t> models = options.models.empty() ? std::vector<uint32_t>{0, 2, 3} : options.models;
  if (profile == "second-kind") models.erase(std::remove_if(models.begin(), models.end(), [](uint32_t m) { return m != 0; }), models.end());
  return models;
}

std::vector<CycleKind> KindsAsked(const StressOptions& options) {
  return options.kinds.empty() ? std::vector<CycleKind>(std::begin(kAllCycleKinds), std::end(kAllCycleKinds))
                               : options.kinds;
}

void Tally(const CycleResult& result, const std::string& where, StressRow& row) {
  ++row.cyclesDone;
  row.leaks += result.leak;
  row.threadFaults += result.threads;
  row.pictureChecks += result.pictures;
  row.pictureFailures += result.pictureFailures;
  row.otherFailures += result.other;
  for (const std::string& what : result.what) row.failures.push_back(where + ": " + what);
}

// One profile in one model on a machine of its own.
void RunCombination(const std::string& profile, uint32_t model, uint64_t combinationSeed, const StressOptions& options,
                    const std::vector<device::MonitorProfile>& edids, const StressProgress& progress, int* done,
                    int total, StressReport& report) {
  kernel::machine::Boot({.clockRate = options.clockRate});
  const std::string name = profile + " model " + std::to_string(model);
  {
    Rig rig(profile, model, options, edids);
    std::string error;
    if (!rig.BringUp(&error)) {
      report.failures.push_back(name + ": bring-up: " + error);
    } else {
      for (CycleKind kind : KindsAsked(options)) {
        StressRow& row = report.rows.emplace_back();
        row.profile = profile;
        row.model = model;
        row.kind = kind;
        const auto started = SteadyClock::now();
        for (int cycle = 1; cycle <= options.cycles; ++cycle) {
          const uint64_t seed = MixSeed(combinationSeed, uint64_t(kind), uint64_t(cycle));
          CycleResult result;
          rig.RunCycle(kind, cycle, seed, result);
          char where[160];
          std::snprintf(where, sizeof where, "%s %s cycle %d (run seed %llu, cycle seed %llu)", name.c_str(),
                        CycleKindName(kind), cycle, static_cast<unsigned long long>(options.seed),
                        static_cast<unsigned long long>(seed));
          Tally(result, where, row);
          ++*done;
          if (progress) progress(*done, total, row);
        }
        row.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
      }
    }
    if (std::string left = rig.TearDown(); !left.empty()) report.failures.push_back(name + ": " + left);
  }
  if (const std::string verifier = kernel::machine::Shutdown(); !verifier.empty()) {
    report.failures.push_back(name + ": the kernel layer's verifier reports: " + verifier);
  }
}

}  // namespace

const char* CycleKindName(CycleKind kind) {
  switch (kind) {
    case CycleKind::StopStart: return "stop-start";
    case CycleKind::SurpriseRemoval: return "surprise-removal";
    case CycleKind::Remove: return "remove";
    case CycleKind::Sleep: return "sleep";
    case CycleKind::Storm: return "storm";
  }
  return "?";
}

std::optional<CycleKind> CycleKindNamed(const std::string& name) {
  for (CycleKind kind : kAllCycleKinds) {
    if (name == CycleKindName(kind)) return kind;
  }
  return std::nullopt;
}

bool StressReport::Passed() const {
  return failures.empty() && std::all_of(rows.begin(), rows.end(), [](const StressRow& r) { return r.Passed(); });
}

StressReport RunStress(const StressOptions& options, const StressProgress& progress) {
  StressReport report;
  const std::vector<device::MonitorProfile> edids = LoadEdids(options.edidFolders);
  std::vector<CycleKind> kinds = KindsAsked(options);
  const bool storms = std::find(kinds.begin(), kinds.end(), CycleKind::Storm) != kinds.end();
  if (storms && edids.empty()) {
    report.failures.push_back("no EDID files (*.bin) in the folders given for the storms");
    return report;
  }
  int total = 0;
  for (const std::string& profile : ProfilesAsked(options)) {
    if (!ProfileNamed(profile)) {
      report.failures.push_back("no profile \"" + profile + "\"");
      return report;
    }
    total += int(ModelsFor(profile, options).size() * kinds.size()) * options.cycles;
  }
  if (storms) {
    report.notes.push_back("storms are acted on where an output detects monitors: information-block adapters in "
                           "models 0 and 3 (classic firmware has no detection, model 2 drives its one output "
                           "whatever is attached)");
  }
  int done = 0;
  uint64_t index = 0;
  for (const std::string& profile : ProfilesAsked(options)) {
    const std::vector<uint32_t> models = ModelsFor(profile, options);
    if (profile == "second-kind") {
      report.notes.push_back("second-kind: its start reads no settings and publishes no values, so it runs in "
                             "driver model 0 only and its published values are not checked");
    }
    for (uint32_t model : models) {
      RunCombination(profile, model, MixSeed(options.seed, ++index, 0), options, edids, progress, &done, total, report);
    }
  }
  return report;
}

std::string FormatStressReport(const StressReport& report) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-12s %5s %-17s %6s %5s %7s %9s %6s %8s\n", "profile", "model", "kind", "cycles",
                "leaks", "threads", "pictures", "other", "time");
  out += line;
  for (const StressRow& r : report.rows) {
    char pictures[32];
    std::snprintf(pictures, sizeof pictures, "%d/%d", r.pictureChecks - r.pictureFailures, r.pictureChecks);
    std::snprintf(line, sizeof line, "%-12s %5u %-17s %6d %5d %7d %9s %6d %7.1fs\n", r.profile.c_str(), r.model,
                  CycleKindName(r.kind), r.cyclesDone, r.leaks, r.threadFaults, pictures, r.otherFailures, r.seconds);
    out += line;
  }
  for (const std::string& note : report.notes) out += "note: " + note + "\n";
  size_t shown = 0;
  for (const StressRow& r : report.rows) {
    for (const std::string& failure : r.failures) {
      if (++shown <= 40) out += "FAIL " + failure + "\n";
    }
  }
  if (shown > 40) out += "... and " + std::to_string(shown - 40) + " more cycle failures\n";
  for (const std::string& failure : report.failures) out += "FAIL " + failure + "\n";
  out += report.Passed() ? "stress: passed\n" : "stress: FAILED\n";
  return out;
}

}  // namespace nivra
