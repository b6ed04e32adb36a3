// nivra: runs the whole chain on a virtual adapter. `nivra show` draws a desktop into each
// output's frame buffer, lets the driver carry it and a few changes (a window moved, a line typed)
// to the adapter, and saves what each monitor shows as a PNG, with how close it is to the frame
// buffer it came from. `nivra info` shows what a user utility reads about each head. `nivra stress`
// takes the adapter through Plug and Play and power transitions under load, checking each cycle.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device/edid.h"
#include "device/picture.h"
#include "display/user_utility.h"
#include "kernel/machine.h"
#include "tools/nivra/info.h"
#include "tools/nivra/measure.h"
#include "tools/nivra/modes.h"
#include "tools/nivra/scene.h"
#include "tools/nivra/session.h"
#include "tools/nivra/stress.h"

namespace {

constexpr auto kUpdateTimeout = std::chrono::seconds(20);

struct ShowOptions {
  nivra::SessionOptions session;
  std::string format = "jpeg";
  std::string outDir = "pictures";
  double minPsnr = 0;  // 0: the format's own floor
};

// The floor of what the driver sends on this output: frames wider than 2048 pixels go as 4:2:0
// rather than JPEG or raw 24-bit, which the link could not carry fast enough (the green-plane
// layout stays as it is). The format and quality are the ones the driver took from its settings,
// which --set may have given.
double OutputFloor(const ShowOptions& options, nivra::Session& session, int output) {
  if (options.minPsnr > 0) return options.minPsnr;
  const int8_t format = session.Adapter().transferMode;
  const bool fallback = session.Mode(output).uncompressedFallback && format != -1;
  return nivra::FormatFloor(fallback ? int8_t(1) : format, session.Head(output).quality);
}

nivra::Canvas CanvasOf(nivra::Session& session, int output) {
  return {session.Frame(output), session.FrameWidth(output), session.FrameHeight(output)};
}

// What each output's monitor is, the mode list the driver built for it and the mode set.
void PrintOutputs(nivra::Session& session) {
  for (int output : session.Heads()) {
    std::string name = "-";
    display::Channel channel;
    if (NT_SUCCESS(session.OpenHeadChannel(output, &channel))) {
      const display::Answer<std::string> answer = channel.QueryMonitorName();
      if (answer.value) name = "\"" + *answer.value + "\"";
    }
    const auto& attached = session.Options().monitors[size_t(output)];
    std::printf("output %d: monitor %s%s\n", output, name.c_str(),
                attached ? (" from " + attached->description).c_str() : "");
    nivra::PrintModeList(stdout, "  ", session.ModeList(output));
    const nivra::HeadMode& m = session.Mode(output);
    const std::string asked = nivra::ModeName(m.requested.width, m.requested.height, m.requested.refresh);
    std::string why;
    if (m.preferredTaken) {
      why = ", the monitor's preferred";
    } else if (m.preferred) {
      why = ", the largest usable (the monitor prefers " +
            nivra::ModeName(m.preferred->width, m.preferred->height, m.preferred->refresh) + ")";
    } else if (session.Options().width == 0) {
      why = ", the largest usable (the monitor names no preferred mode)";
    }
    std::printf("  mode: %s%s", asked.c_str(), why.c_str());
    const std::string device = nivra::ModeName(m.modeWidth, m.modeHeight, m.modeRefresh);
    if (m.clipped) {
      std::printf("; the device shows %s, clipped", device.c_str());
    } else if (m.modeWidth != m.frameWidth || m.modeHeight != m.frameHeight) {
      std::printf("; the device shows %s with the frame centred at (%d, %d)", device.c_str(), m.centreX, m.centreY);
    } else if (m.modeRefresh != m.requested.refresh) {
      std::printf("; the device shows %s", device.c_str());
    }
    if (m.uncompressedFallback && session.Options().transferMode != -1 && session.Options().transferMode != 1) {
      std::printf("; sent as 4:2:0, being wider than 2048 pixels");
    }
    std::printf("\n");
  }
}

using CursorSpot = nivra::CursorSpot;
using CursorSpots = std::array<std::optional<CursorSpot>, 2>;

// Saves what each monitor shows and measures it against the frame buffer (outside the cursor's
// square, whose arrow must be drawn exactly). False when a picture falls below the floor.
bool SaveShown(nivra::Session& session, const ShowOptions& options, const char* name, const CursorSpots& cursors) {
  bool good = true;
  for (int output : session.Heads()) {
    const nivra::Canvas canvas = CanvasOf(session, output);
    const nivra::HeadMode& mode = session.Mode(output);
    const device::Picture shown = session.Device().ShowOutput(output);
    // The monitor shows the mode mode setting chose, whatever size the frame has.
    if (shown.width != int(mode.modeWidth) || shown.height != int(mode.modeHeight)) {
      std::printf("output %d: %s: the monitor shows %dx%d of a %ux%u mode\n", output, name, shown.width,
                  shown.height, mode.modeWidth, mode.modeHeight);
      good = false;
    }
    const std::optional<CursorSpot>& cursor = cursors[size_t(output)];
    const driver::DirtyRect square = cursor ? nivra::ArrowSquare(*cursor) : driver::DirtyRect{};
    const double psnr = nivra::Psnr(shown, canvas, mode, square);
    const std::string path = options.outDir + "/output" + std::to_string(output) + "-" + name + ".png";
    std::string error;
    if (!session.Device().SavePng(output, path, &error)) {
      std::printf("output %d: %s: %s\n", output, name, error.c_str());
      good = false;
      continue;
    }
    const bool enough = psnr >= OutputFloor(options, session, output);
    char closeness[32] = "identical";
    if (!std::isinf(psnr)) std::snprintf(closeness, sizeof closeness, "%.2f dB", psnr);
    std::string arrow;
    if (cursor) {
      const uint32_t amiss = nivra::ArrowPixelsAmiss(shown, mode, *cursor);
      arrow = amiss == 0 ? ", the cursor at (" + std::to_string(cursor->x) + ", " + std::to_string(cursor->y) + ")"
                         : ", " + std::to_string(amiss) + " cursor pixels amiss";
      good = good && amiss == 0;
    }
    std::printf("output %d: %-12s %dx%d, %s from the frame buffer%s, saved %s%s\n", output, name, shown.width,
                shown.height, closeness, arrow.c_str(), path.c_str(), enough ? "" : "  << below the floor");
    good = good && enough;
  }
  return good;
}

// Posts one change on every output, waits until the chain is at rest and saves what each monitor
// shows. False when an update does not arrive or a picture falls below the floor.
bool Step(nivra::Session& session, const ShowOptions& options, const char* name,
          const std::function<driver::DirtyRect(const nivra::Canvas&, int)>& change) {
  for (int output : session.Heads()) {
    const nivra::Canvas canvas = CanvasOf(session, output);
    const uint64_t seen = session.Watch().Count();
    const driver::DirtyRect rect = change(canvas, output);
    const bool posted = rect.IsEmpty() ? session.PostWholeFrame(output) : session.Post(output, rect);
    if (!posted || !session.WaitShown(seen, kUpdateTimeout)) {
      std::printf("output %d: %s: the update did not reach the monitor (%s)\n", output, name, session.Error().c_str());
      return false;
    }
  }
  return SaveShown(session, options, name, {});
}

// The cursor's spots by head: `spot` on `head`, none elsewhere.
CursorSpots SpotOn(int head, const CursorSpot& spot) {
  CursorSpots spots;
  spots[size_t(head)] = spot;
  return spots;
}

// The mouse cursor: an arrow on the first head, then moved across onto the second (or, with one
// head, to another place on it). Moves send no frame; the device draws the arrow over the picture.
bool CursorSteps(nivra::Session& session, const ShowOptions& options) {
  if (options.session.driverModel == driver::kDriverModelSharedSurface) {
    std::printf("cursor: driver model 3 has no device cursor (the display side draws its own)\n");
    return true;
  }
  const std::vector<uint8_t> arrow = nivra::ArrowCursor();
  const int a = session.Heads().front();
  const int32_t widthA = int32_t(session.FrameWidth(a)), heightA = int32_t(session.FrameHeight(a));
  // Within what the monitor shows of a clipped frame, so that the view does not pan.
  const int32_t shownWidthA = std::min(widthA, int32_t(session.Mode(a).modeWidth));
  const int32_t shownHeightA = std::min(heightA, int32_t(session.Mode(a).modeHeight));
  const CursorSpot first{shownWidthA * 3 / 4, shownHeightA / 2};
  bool good = session.CursorShape(a, arrow, nivra::kArrowSide) && session.MoveCursor(a, first.x, first.y) &&
              session.WaitCursor(a, true, first.x, first.y, kUpdateTimeout);
  good = good && SaveShown(session, options, "cursor", SpotOn(a, first));
  if (!good) return false;
  if (session.Heads().size() == 1) {
    const CursorSpot second{shownWidthA / 4, shownHeightA / 4};
    return session.MoveCursor(a, second.x, second.y) &&
           session.WaitCursor(a, true, second.x, second.y, kUpdateTimeout) &&
           SaveShown(session, options, "cursor-moved", SpotOn(a, second));
  }
  // Off the right edge of the first head (which hides it there) and in at the left of the second.
  const int b = session.Heads().back();
  const CursorSpot second{16, std::min(int32_t(session.FrameHeight(b)), int32_t(session.Mode(b).modeHeight)) / 2};
  return session.MoveCursor(a, widthA + 1, first.y) && session.WaitCursor(a, false, 0, 0, kUpdateTimeout) &&
         session.CursorShape(b, arrow, nivra::kArrowSide) && session.MoveCursor(b, second.x, second.y) &&
         session.WaitCursor(b, true, second.x, second.y, kUpdateTimeout) &&
         SaveShown(session, options, "cursor-moved", SpotOn(b, second));
}

int Show(const ShowOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.outDir, ec);
  if (ec) {
    std::fprintf(stderr, "nivra: cannot create %s: %s\n", options.outDir.c_str(), ec.message().c_str());
    return 1;
  }
  kernel::machine::Boot();
  bool good = true;
  {
    nivra::Session session;
    if (!session.Start(options.session)) {
      std::fprintf(stderr, "nivra: bring-up failed: %s\n", session.Error().c_str());
      good = false;
    } else {
      PrintOutputs(session);
      const auto started = std::chrono::steady_clock::now();
      good = good && Step(session, options, "desktop", [](const nivra::Canvas& c, int) {
               nivra::PaintDesktop(c);
               return driver::DirtyRect{};
             });
      good = good && Step(session, options, "window-moved", [](const nivra::Canvas& c, int output) {
               const driver::DirtyRect from{40, 30, 600, 330};
               const int32_t x = 200 + 64 * output, y = 180;
               c.MoveRect(from, x, y);
               return driver::DirtyRect{from.left, from.top, x + 560, y + 300};
             });
      good = good && Step(session, options, "typed", [](const nivra::Canvas& c, int output) {
               const driver::DirtyRect line{260 + 64 * output, 240, 700 + 64 * output, 258};
               c.Fill(line, 242, 242, 242);
               c.TypeText({line.left, line.top - 7, line.right, line.bottom}, 11);
               return line;
             });
      if (good && !CursorSteps(session, options)) {
        std::printf("cursor: %s\n", session.Error().c_str());
        good = false;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const device::DeviceCounters counters = session.Device().Counters();
      std::printf("%llu commands, %.1f MB over the bus in %.2f s; the device refused %llu requests\n",
                  static_cast<unsigned long long>(counters.commandsStored), double(counters.bulkBytes) / 1e6, seconds,
                  static_cast<unsigned long long>(counters.refusals));
    }
    session.Stop();
  }
  if (!options.session.capture.empty() && good) std::printf("capture: %s\n", options.session.capture.c_str());
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) {
    std::fprintf(stderr, "nivra: the kernel layer's verifier reports:\n%s", report.c_str());
    good = false;
  }
  return good ? 0 : 1;
}

// The EDID files' bytes as the monitors of outputs 0 and 1, in the order given.
bool AttachMonitors(const std::vector<std::string>& files, nivra::SessionOptions* session) {
  if (files.size() > session->monitors.size()) {
    std::fprintf(stderr, "nivra: --monitor names at most one file for each of the %zu outputs\n",
                 session->monitors.size());
    return false;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "nivra: cannot read %s\n", files[i].c_str());
      return false;
    }
    if (bytes.empty()) {
      std::fprintf(stderr, "nivra: %s is empty\n", files[i].c_str());
      return false;
    }
    session->monitors[i] = device::MonitorProfile{std::filesystem::path(files[i]).filename().string(), std::move(bytes)};
  }
  return true;
}

// `nivra stress`: the summary table at the end; on a terminal a progress bar that redraws after
// each cycle, otherwise one line as each kind of cycle finishes on a profile and model.
int Stress(const nivra::StressOptions& options) {
  const bool terminal = isatty(fileno(stdout)) != 0;
  const auto progress = [terminal, &options](int done, int total, const nivra::StressRow& row) {
    if (terminal) {
      constexpr int kWidth = 40;
      const int filled = total > 0 ? done * kWidth / total : kWidth;
      std::printf("\r[%s%s] %d/%d %s model %u %-17s", std::string(size_t(filled), '#').c_str(),
                  std::string(size_t(kWidth - filled), '.').c_str(), done, total, row.profile.c_str(), row.model,
                  nivra::CycleKindName(row.kind));
      std::fflush(stdout);
    } else if (row.cyclesDone == options.cycles) {
      std::printf("%d/%d %s model %u %s: %d cycles, %s\n", done, total, row.profile.c_str(), row.model,
                  nivra::CycleKindName(row.kind), row.cyclesDone, row.Passed() ? "passed" : "FAILED");
      std::fflush(stdout);
    }
  };
  const nivra::StressReport report = nivra::RunStress(options, progress);
  if (terminal) std::printf("\n");
  std::printf("%s", nivra::FormatStressReport(report).c_str());
  return report.Passed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nivra: the Nivra6USB driver on a virtual adapter"};
  app.require_subcommand(1);
  ShowOptions show;
  CLI::App* showCommand =
      app.add_subcommand("show", "draw a desktop, carry it and a few changes to the monitors, save what they show");
  CLI::Option* width =
      showCommand->add_option("--width", show.session.width, "frame width in pixels")->check(CLI::Range(640, 4096));
  CLI::Option* height =
      showCommand->add_option("--height", show.session.height, "frame height in pixels")->check(CLI::Range(480, 2160));
  std::vector<std::string> showMonitors;
  showCommand
      ->add_option("--monitor", showMonitors,
                   "EDID file of the monitor on output 0 (given again: output 1); without --width and --height "
                   "each output takes its monitor's preferred mode")
      ->expected(1)
      ->take_all()
      ->check(CLI::ExistingFile);
  showCommand->add_option("--outputs", show.session.outputs, "outputs to drive")->check(CLI::Range(1, 2));
  showCommand
      ->add_option("--profile", show.session.profile,
                   "the virtual adapter: info-block (two outputs, information-block firmware), classic (two "
                   "outputs, older firmware) or second-kind (one output, its cursor on an endpoint of its own)")
      ->check(CLI::IsMember(nivra::ProfileNames()));
  std::vector<std::string> showSettings;
  showCommand
      ->add_option("--set", showSettings,
                   "Name=value: a setting written under the driver's settings key before START, with the width "
                   "the driver reads it with (repeatable; --format and --quality write YV12, ZynSample and "
                   "ZynQuality)")
      ->expected(1)
      ->take_all();
  showCommand->add_option("--format", show.format, "payload format")
      ->check(CLI::IsMember({"jpeg", "semi-planar", "green-plane", "raw24"}));
  showCommand->add_option("--quality", show.session.quality, "JPEG quality")->check(CLI::Range(1, 100));
  showCommand->add_option("--out", show.outDir, "folder for the PNG pictures");
  showCommand->add_option("--capture", show.session.capture, "write every USB transfer to this pcap file");
  showCommand->add_option("--memory", show.session.memoryMiB, "the adapter's memory in MiB")->check(CLI::Range(20, 255));
  showCommand->add_option("--min-psnr", show.minPsnr, "fail below this PSNR in dB (default: the format's floor)");
  showCommand
      ->add_option("--model", show.session.driverModel,
                   "driver model: 0 (a display driver's own frame buffers), 2 (the adapter's shadow buffer, one "
                   "output) or 3 (shared surfaces)")
      ->check(CLI::IsMember({0u, 2u, 3u}));
  nivra::InfoOptions info;
  CLI::App* infoCommand = app.add_subcommand(
      "info", "what a user utility reads about each head: instance, versions, association, errors, monitor, frames");
  infoCommand->add_option("--outputs", info.session.outputs, "outputs that carry a frame first")->check(CLI::Range(1, 2));
  infoCommand->add_flag("--json", info.json, "print JSON instead of a table");
  infoCommand->add_option("--model", info.session.driverModel, "driver model: 0, or 2 (answers the mode list requests)")
      ->check(CLI::IsMember({0u, 2u}));
  std::vector<std::string> infoMonitors;
  infoCommand->add_option("--monitor", infoMonitors, "EDID file of the monitor on output 0 (given again: output 1)")
      ->expected(1)
      ->take_all()
      ->check(CLI::ExistingFile);
  nivra::StressOptions stress;
  std::vector<std::string> stressKinds;
  CLI::App* stressCommand = app.add_subcommand(
      "stress", "Plug and Play and power transitions and hot-plug storms under load, checked after every cycle");
  stressCommand->add_option("--cycles", stress.cycles, "cycles of each kind on each profile and model")
      ->check(CLI::Range(1, 100000));
  stressCommand->add_option("--profile", stress.profiles, "only these profiles (repeatable)")
      ->expected(1)
      ->take_all()
      ->check(CLI::IsMember(nivra::ProfileNames()));
  stressCommand->add_option("--model", stress.models, "only these driver models (repeatable)")
      ->expected(1)
      ->take_all()
      ->check(CLI::IsMember({0u, 2u, 3u}));
  stressCommand
      ->add_option("--kinds", stressKinds,
                   "only these kinds of cycle: stop-start, surprise-removal, remove, sleep, storm (repeatable)")
      ->expected(1)
      ->take_all()
      ->check(CLI::IsMember({"stop-start", "surprise-removal", "remove", "sleep", "storm"}));
  stressCommand->add_option("--seed", stress.seed, "seed of every random choice (a failure names it)");
  stressCommand->add_option("--pictures", stress.pictureFolder,
                            "folder where a failed picture check saves what was shown and what was expected");
  stressCommand->add_option("--edid", stress.edidFolders, "folder of EDID files the storms plug in turn")
      ->expected(1)
      ->take_all()
      ->check(CLI::ExistingDirectory);
  CLI11_PARSE(app, argc, argv);
  if (stressCommand->parsed()) {
    for (const std::string& kind : stressKinds) stress.kinds.push_back(*nivra::CycleKindNamed(kind));
    // The tree's real monitors, wherever the program runs from.
    if (stress.edidFolders.empty()) stress.edidFolders = {NIVRA_SOURCE_DIR "/tests/data/edid", "/work/shared/edid"};
    return Stress(stress);
  }
  if (infoCommand->parsed()) {
    if (!AttachMonitors(infoMonitors, &info.session)) return 2;
    // As nivra show: the monitors given take their own modes.
    if (!infoMonitors.empty()) info.session.width = info.session.height = 0;
    return nivra::Info(info);
  }
  if (!AttachMonitors(showMonitors, &show.session)) return 2;
  for (const std::string& text : showSettings) {
    std::string error;
    const std::optional<nivra::Setting> setting = nivra::ParseSetting(text, &error);
    if (!setting) {
      std::fprintf(stderr, "nivra: --set: %s\n", error.c_str());
      return 2;
    }
    show.session.settings.push_back(*setting);
  }
  // The monitors' own modes unless a size was asked for; the adapter's usual monitors show the
  // desktop at 1920 x 1080.
  if (!showMonitors.empty() && width->count() == 0 && height->count() == 0) {
    show.session.width = 0;
    show.session.height = 0;
  }
  if (show.format == "semi-planar") show.session.transferMode = 1;
  if (show.format == "raw24") show.session.transferMode = 2;
  if (show.format == "green-plane") show.session.transferMode = -1;
  return Show(show);
}
