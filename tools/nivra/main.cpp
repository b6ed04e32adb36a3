// nivra: runs the whole chain on a virtual adapter. `nivra show` draws a desktop into each
// output's frame buffer, lets the driver carry it and a few changes (a window moved, a line typed)
// to the adapter, and saves what each monitor shows as a PNG, with how close it is to the frame
// buffer it came from. `nivra info` shows what a user utility reads about each head.
#include <CLI/CLI.hpp>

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
#include "tools/nivra/modes.h"
#include "tools/nivra/scene.h"
#include "tools/nivra/session.h"

namespace {

constexpr auto kUpdateTimeout = std::chrono::seconds(20);

struct ShowOptions {
  nivra::SessionOptions session;
  std::string format = "jpeg";
  std::string outDir = "pictures";
  double minPsnr = 0;  // 0: the format's own floor
};

// Lowest picture quality each payload format must reach on the desktop, a little under what was
// measured: raw 24-bit is exact; the 4:2:0 layout loses only chroma detail (about 50 dB); JPEG at
// quality 80 about 33 dB on this text-heavy desktop; the green-plane layout averages blue and red
// over 2 x 2 blocks, so one-pixel text strokes take their block's colour (about 15.7 dB).
double FormatFloor(int8_t transferMode, uint8_t quality) {
  switch (transferMode) {
    case 2: return INFINITY;
    case 1: return 40.0;
    case -1: return 14.0;
    default: return quality >= 80 ? 30.0 : 20.0;
  }
}

// The floor of what the driver sends on this output: frames wider than 2048 pixels go as 4:2:0
// rather than JPEG or raw 24-bit, which the link could not carry fast enough (the green-plane
// layout stays as it is).
double OutputFloor(const ShowOptions& options, const nivra::HeadMode& mode) {
  if (options.minPsnr > 0) return options.minPsnr;
  const int8_t format = options.session.transferMode;
  return FormatFloor(mode.uncompressedFallback && format != -1 ? int8_t(1) : format, options.session.quality);
}

// Over the part of the frame the monitor shows: all of a frame centred in a larger mode, the
// top-left of one clipped to a smaller mode. Whether the monitor shows its mode is checked apart.
// Pixels inside `skipped` (frame coordinates; the cursor's square) are left out.
double Psnr(const device::Picture& shown, const nivra::Canvas& frame, const nivra::HeadMode& mode,
            const driver::DirtyRect& skipped = {}) {
  const int32_t left = mode.centreX, top = mode.centreY;
  const uint32_t width = std::min(frame.width, uint32_t(std::max(0, shown.width - left)));
  const uint32_t height = std::min(frame.height, uint32_t(std::max(0, shown.height - top)));
  if (width == 0 || height == 0) return 0;
  double squares = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (int32_t(x) >= skipped.left && int32_t(x) < skipped.right && int32_t(y) >= skipped.top &&
          int32_t(y) < skipped.bottom) {
        continue;
      }
      const uint8_t* s = shown.At(left + int(x), top + int(y));
      const uint8_t* f = frame.At(x, y);
      for (int c = 0; c < 3; ++c) {
        const double d = double(s[c]) - double(f[2 - c]);
        squares += d * d;
      }
    }
  }
  if (squares == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * 3.0 * width * height / squares);
}

nivra::Canvas CanvasOf(nivra::Session& session, int output) {
  return {session.Frame(output), session.FrameWidth(output), session.FrameHeight(output)};
}

// What each output's monitor is, the mode list the driver built for it and the mode set.
void PrintOutputs(nivra::Session& session) {
  for (int output = 0; output < session.Options().outputs; ++output) {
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

// Where the cursor's image lies on an output: its top-left corner in frame pixels.
struct CursorSpot {
  int32_t x = 0;
  int32_t y = 0;
};
using CursorSpots = std::array<std::optional<CursorSpot>, 2>;

// The arrow's opaque pixels that the monitor does not show as the arrow (0 when it is drawn).
uint32_t ArrowPixelsAmiss(const device::Picture& shown, const nivra::HeadMode& mode, const CursorSpot& spot) {
  static const std::vector<uint8_t> arrow = nivra::ArrowCursor();
  uint32_t amiss = 0;
  for (uint32_t y = 0; y < nivra::kArrowSide; ++y) {
    for (uint32_t x = 0; x < nivra::kArrowSide; ++x) {
      const uint8_t* a = arrow.data() + (size_t(y) * nivra::kArrowSide + x) * 4;
      if (a[3] != 255) continue;
      const int px = mode.centreX + spot.x + int(x), py = mode.centreY + spot.y + int(y);
      if (px < 0 || py < 0 || px >= shown.width || py >= shown.height) continue;
      const uint8_t* p = shown.At(px, py);
      if (p[0] != a[2] || p[1] != a[1] || p[2] != a[0]) ++amiss;
    }
  }
  return amiss;
}

// Saves what each monitor shows and measures it against the frame buffer (outside the cursor's
// square, whose arrow must be drawn exactly). False when a picture falls below the floor.
bool SaveShown(nivra::Session& session, const ShowOptions& options, const char* name, const CursorSpots& cursors) {
  bool good = true;
  for (int output = 0; output < options.session.outputs; ++output) {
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
    const driver::DirtyRect square =
        cursor ? driver::DirtyRect{cursor->x, cursor->y, cursor->x + int32_t(nivra::kArrowSide),
                                   cursor->y + int32_t(nivra::kArrowSide)}
               : driver::DirtyRect{};
    const double psnr = Psnr(shown, canvas, mode, square);
    const std::string path = options.outDir + "/output" + std::to_string(output) + "-" + name + ".png";
    std::string error;
    if (!session.Device().SavePng(output, path, &error)) {
      std::printf("output %d: %s: %s\n", output, name, error.c_str());
      good = false;
      continue;
    }
    const bool enough = psnr >= OutputFloor(options, mode);
    char closeness[32] = "identical";
    if (!std::isinf(psnr)) std::snprintf(closeness, sizeof closeness, "%.2f dB", psnr);
    std::string arrow;
    if (cursor) {
      const uint32_t amiss = ArrowPixelsAmiss(shown, mode, *cursor);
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
  for (int output = 0; output < options.session.outputs; ++output) {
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

// The mouse cursor: an arrow on output 0, then moved across onto output 1 (or, with one output,
// to another place on it). Moves send no frame; the device draws the arrow over the picture.
bool CursorSteps(nivra::Session& session, const ShowOptions& options) {
  if (options.session.driverModel == driver::kDriverModelSharedSurface) {
    std::printf("cursor: driver model 3 has no device cursor (the display side draws its own)\n");
    return true;
  }
  const std::vector<uint8_t> arrow = nivra::ArrowCursor();
  const int32_t width0 = int32_t(session.FrameWidth(0)), height0 = int32_t(session.FrameHeight(0));
  // Within what the monitor shows of a clipped frame, so that the view does not pan.
  const int32_t shownWidth0 = std::min(width0, int32_t(session.Mode(0).modeWidth));
  const int32_t shownHeight0 = std::min(height0, int32_t(session.Mode(0).modeHeight));
  const CursorSpot first{shownWidth0 * 3 / 4, shownHeight0 / 2};
  bool good = session.CursorShape(0, arrow, nivra::kArrowSide) && session.MoveCursor(0, first.x, first.y) &&
              session.WaitCursor(0, true, first.x, first.y, kUpdateTimeout);
  good = good && SaveShown(session, options, "cursor", {first, std::nullopt});
  if (!good) return false;
  if (options.session.outputs == 1) {
    const CursorSpot second{shownWidth0 / 4, shownHeight0 / 4};
    return session.MoveCursor(0, second.x, second.y) &&
           session.WaitCursor(0, true, second.x, second.y, kUpdateTimeout) &&
           SaveShown(session, options, "cursor-moved", {second, std::nullopt});
  }
  // Off the right edge of output 0 (which hides it there) and in at the left of output 1.
  const CursorSpot second{16, std::min(int32_t(session.FrameHeight(1)), int32_t(session.Mode(1).modeHeight)) / 2};
  return session.MoveCursor(0, width0 + 1, first.y) && session.WaitCursor(0, false, 0, 0, kUpdateTimeout) &&
         session.CursorShape(1, arrow, nivra::kArrowSide) && session.MoveCursor(1, second.x, second.y) &&
         session.WaitCursor(1, true, second.x, second.y, kUpdateTimeout) &&
         SaveShown(session, options, "cursor-moved", {std::nullopt, second});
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
  CLI11_PARSE(app, argc, argv);
  if (infoCommand->parsed()) {
    if (!AttachMonitors(infoMonitors, &info.session)) return 2;
    // As nivra show: the monitors given take their own modes.
    if (!infoMonitors.empty()) info.session.width = info.session.height = 0;
    return nivra::Info(info);
  }
  if (!AttachMonitors(showMonitors, &show.session)) return 2;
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
