// The stress harness: takes the adapter through Plug and Play and power transitions and monitor
// hot-plug storms again and again, with frames, cursor moves and mode-list queries running
// throughout and a transfer held at the bus, and checks after every cycle, at rest, that nothing
// leaked, the right threads run, no request is pending, every output shows its frame buffer with
// the cursor in place, and the values published for the display side are there.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nivra {

enum class CycleKind { StopStart, SurpriseRemoval, Remove, Sleep, Storm };
inline constexpr CycleKind kAllCycleKinds[] = {CycleKind::StopStart, CycleKind::SurpriseRemoval, CycleKind::Remove,
                                               CycleKind::Sleep, CycleKind::Storm};
// "stop-start", "surprise-removal", "remove", "sleep", "storm".
const char* CycleKindName(CycleKind kind);
std::optional<CycleKind> CycleKindNamed(const std::string& name);

struct StressOptions {
  int cycles = 100;                 // of each kind on each profile and model
  std::vector<std::string> profiles;  // empty: every virtual profile
  std::vector<uint32_t> models;     // empty: 0, 2 and 3
  std::vector<CycleKind> kinds;     // empty: all
  uint64_t seed = 1;
  // Kernel time runs this much faster than real time. Not faster: every control transfer's 2 s
  // time-out shrinks with it, and a loaded two-core machine must still meet it.
  double clockRate = 10.0;
  // Folders of real monitors' EDIDs (*.bin) that the storms plug in turn.
  std::vector<std::string> edidFolders;
  // Where a failed picture check saves what the output showed and what it should have shown
  // (PNG); empty: nowhere.
  std::string pictureFolder;
};

// What one kind of cycle did on one profile in one driver model.
struct StressRow {
  std::string profile;
  uint32_t model = 0;
  CycleKind kind = CycleKind::StopStart;
  int cyclesDone = 0;
  int leaks = 0;            // cycles whose pool differed from the baseline
  int threadFaults = 0;     // cycles with other threads running than expected
  int pictureChecks = 0;    // outputs compared with their frame buffers
  int pictureFailures = 0;
  int otherFailures = 0;    // requests pending, values missing, storms acted on wrongly, steps failing
  double seconds = 0;
  std::vector<std::string> failures;  // each with its seed, cycle and what differed
  bool Passed() const { return leaks + threadFaults + pictureFailures + otherFailures == 0; }
};

struct StressReport {
  std::vector<StressRow> rows;
  std::vector<std::string> notes;     // what was not checked where, and why
  std::vector<std::string> failures;  // outside any cycle: bring-up, teardown, the verifier
  bool Passed() const;
};

// Progress after each cycle: cycles done of all cycles, and the row in work.
using StressProgress = std::function<void(int done, int total, const StressRow& row)>;

// Runs every combination asked for, each on a freshly booted kernel machine that it shuts down
// again (the verifier's report counts as a failure). Leaves the machine down.
StressReport RunStress(const StressOptions& options, const StressProgress& progress = {});

// The summary table, one row per profile, model and kind, then the failures and notes.
std::string FormatStressReport(const StressReport& report);

}  // namespace nivra
