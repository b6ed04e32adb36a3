// nivra: runs the whole chain on a virtual adapter. `nivra show` draws a desktop into each
// output's frame buffer, lets the driver carry it and a few changes (a window moved, a line typed)
// to the adapter, and saves what each monitor shows as a PNG, with how close it is to the frame
// buffer it came from. `nivra info` shows what a user utility reads about each head.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "device/picture.h"
#include "kernel/machine.h"
#include "tools/nivra/info.h"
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

// Over the area of the frame the monitor shows; whether it shows all of it is checked apart.
double Psnr(const device::Picture& shown, const nivra::Canvas& frame) {
  const uint32_t width = std::min(uint32_t(shown.width), frame.width);
  const uint32_t height = std::min(uint32_t(shown.height), frame.height);
  if (width == 0 || height == 0) return 0;
  double squares = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* s = shown.At(int(x), int(y));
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

// Posts one change on every output, waits until the chain is at rest and saves what each monitor
// shows. False when an update does not arrive or a picture falls below the floor.
bool Step(nivra::Session& session, const ShowOptions& options, const char* name, double floor,
          const std::function<driver::DirtyRect(const nivra::Canvas&, int)>& change) {
  bool good = true;
  for (int output = 0; output < options.session.outputs; ++output) {
    const nivra::Canvas canvas{session.Frame(output), options.session.width, options.session.height};
    const uint64_t seen = session.Watch().Count();
    const driver::DirtyRect rect = change(canvas, output);
    const bool posted = rect.IsEmpty() ? session.PostWholeFrame(output) : session.Post(output, rect);
    if (!posted || !session.WaitShown(seen, kUpdateTimeout)) {
      std::printf("output %d: %s: the update did not reach the monitor (%s)\n", output, name, session.Error().c_str());
      return false;
    }
  }
  for (int output = 0; output < options.session.outputs; ++output) {
    const nivra::Canvas canvas{session.Frame(output), options.session.width, options.session.height};
    const device::Picture shown = session.Device().ShowOutput(output);
    // The monitor shows its mode, which the session set to the frame's size.
    if (shown.width != int(canvas.width) || shown.height != int(canvas.height)) {
      std::printf("output %d: %s: the monitor shows %dx%d of a %ux%u mode\n", output, name, shown.width,
                  shown.height, canvas.width, canvas.height);
      good = false;
    }
    const double psnr = Psnr(shown, canvas);
    const std::string path = options.outDir + "/output" + std::to_string(output) + "-" + name + ".png";
    std::string error;
    if (!session.Device().SavePng(output, path, &error)) {
      std::printf("output %d: %s: %s\n", output, name, error.c_str());
      good = false;
      continue;
    }
    const bool enough = psnr >= floor;
    char closeness[32] = "identical";
    if (!std::isinf(psnr)) std::snprintf(closeness, sizeof closeness, "%.2f dB", psnr);
    std::printf("output %d: %-12s %dx%d, %s from the frame buffer, saved %s%s\n", output, name, shown.width,
                shown.height, closeness, path.c_str(), enough ? "" : "  << below the floor");
    good = good && enough;
  }
  return good;
}

int Show(const ShowOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.outDir, ec);
  if (ec) {
    std::fprintf(stderr, "nivra: cannot create %s: %s\n", options.outDir.c_str(), ec.message().c_str());
    return 1;
  }
  const double floor = options.minPsnr > 0 ? options.minPsnr
                                           : FormatFloor(options.session.transferMode, options.session.quality);
  kernel::machine::Boot();
  bool good = true;
  {
    nivra::Session session;
    if (!session.Start(options.session)) {
      std::fprintf(stderr, "nivra: bring-up failed: %s\n", session.Error().c_str());
      good = false;
    } else {
      const auto started = std::chrono::steady_clock::now();
      good = good && Step(session, options, "desktop", floor, [](const nivra::Canvas& c, int) {
               nivra::PaintDesktop(c);
               return driver::DirtyRect{};
             });
      good = good && Step(session, options, "window-moved", floor, [](const nivra::Canvas& c, int output) {
               const driver::DirtyRect from{40, 30, 600, 330};
               const int32_t x = 200 + 64 * output, y = 180;
               c.MoveRect(from, x, y);
               return driver::DirtyRect{from.left, from.top, x + 560, y + 300};
             });
      good = good && Step(session, options, "typed", floor, [](const nivra::Canvas& c, int output) {
               const driver::DirtyRect line{260 + 64 * output, 240, 700 + 64 * output, 258};
               c.Fill(line, 242, 242, 242);
               c.TypeText({line.left, line.top - 7, line.right, line.bottom}, 11);
               return line;
             });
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nivra: the Nivra6USB driver on a virtual adapter"};
  app.require_subcommand(1);
  ShowOptions show;
  CLI::App* showCommand =
      app.add_subcommand("show", "draw a desktop, carry it and a few changes to the monitors, save what they show");
  showCommand->add_option("--width", show.session.width, "frame width in pixels")->check(CLI::Range(640, 4096));
  showCommand->add_option("--height", show.session.height, "frame height in pixels")->check(CLI::Range(480, 2160));
  showCommand->add_option("--outputs", show.session.outputs, "outputs to drive")->check(CLI::Range(1, 2));
  showCommand->add_option("--format", show.format, "payload format")
      ->check(CLI::IsMember({"jpeg", "semi-planar", "green-plane", "raw24"}));
  showCommand->add_option("--quality", show.session.quality, "JPEG quality")->check(CLI::Range(1, 100));
  showCommand->add_option("--out", show.outDir, "folder for the PNG pictures");
  showCommand->add_option("--capture", show.session.capture, "write every USB transfer to this pcap file");
  showCommand->add_option("--memory", show.session.memoryMiB, "the adapter's memory in MiB")->check(CLI::Range(20, 255));
  showCommand->add_option("--min-psnr", show.minPsnr, "fail below this PSNR in dB (default: the format's floor)");
  nivra::InfoOptions info;
  CLI::App* infoCommand = app.add_subcommand(
      "info", "what a user utility reads about each head: instance, versions, association, errors, monitor, frames");
  infoCommand->add_option("--outputs", info.session.outputs, "outputs that carry a frame first")->check(CLI::Range(1, 2));
  infoCommand->add_flag("--json", info.json, "print JSON instead of a table");
  CLI11_PARSE(app, argc, argv);
  if (infoCommand->parsed()) return nivra::Info(info);
  if (show.format == "semi-planar") show.session.transferMode = 1;
  if (show.format == "raw24") show.session.transferMode = 2;
  if (show.format == "green-plane") show.session.transferMode = -1;
  return Show(show);
}
