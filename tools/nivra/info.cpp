// nivra info: the display side's view of the adapter, through the user utility.
#include "tools/nivra/info.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "display/user_utility.h"
#include "kernel/interface.h"
#include "kernel/machine.h"
#include "tools/nivra/modes.h"
#include "tools/nivra/scene.h"

namespace nivra {
namespace {

constexpr auto kShowTimeout = std::chrono::seconds(20);
// Only the first 8 EDID bytes are printed, in both the table and the JSON; both loops index the
// block directly, so a block must hold at least this many bytes.
constexpr size_t kEdidBytesShown = 8;

// One entry per link from utility.Heads(), pushed in the same order as its channel in ReadHeads,
// so heads[i] always pairs with channels[i].
struct HeadInfo {
  std::string link;
  display::HeadSummary summary;
  // The mode list: through the list requests in driver model 2, else copied from the head.
  bool modesRequested = false;
  std::optional<std::vector<ListedMode>> modes;
  // Set only from a list request's answer; when no request is made it keeps STATUS_SUCCESS.
  NTSTATUS modesStatus = STATUS_SUCCESS;
};

ListedMode FromAnswer(const display::ModeRecord& m) {
  // What the wire does not carry, whether an EDID timing is still recorded for an entry the EDID
  // added, goes with the entry: the driver drops both together.
  return {m.timingIndex, m.width,     m.height,     m.bitsPerPixel, m.refresh,
          m.supported,   m.enabled,   m.supported && m.enabled,     m.timingIndex == display::kModeFromEdid};
}

const char* ModeSource(const HeadInfo& head) {
  // Chosen by modesRequested alone, so the table names the list request even when that request
  // failed.
  return head.modesRequested ? "IOCTL_UD_GET_MODE_LIST" : "the head's record (the list requests answer in driver model 2 only)";
}

// Gives text only when the answer holds a value, else "-". The argument is built before the call,
// so callers guard it with the same value check to avoid dereferencing an empty answer.
template <typename T>
std::string Or(const display::Answer<T>& answer, const std::string& text) {
  return answer.value ? text : std::string("-");
}

std::string Hex(uint32_t value) {
  char text[16];
  // Eight upper-case hex digits with the 0x prefix: 42 gives "0x0000002A".
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string EdidStart(const display::Answer<display::EdidBlock>& edid) {
  if (!edid.value) return "-";
  std::string text;
  for (size_t i = 0; i < kEdidBytesShown; ++i) {
    char byte[4];
    // Space-separated two-digit hex; byte[4] fits " XX" and its terminator.
    std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", (*edid.value)[i]);
    text += byte;
  }
  return text;
}

std::string Association(const display::Answer<display::AssociationState>& association) {
  if (!association.value) return "-";
  return "id " + std::to_string(association.value->displayId) + ", state " + std::to_string(association.value->state);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An empty answer becomes the JSON literal null; otherwise the head's value goes through format.
template <typename T, typename Format>
std::string JsonValue(const display::Answer<T>& answer, Format format) {
  return answer.value ? format(*answer.value) : std::string("null");
}

// Prints one summary row per head first, then each head's mode list in a separate block after the
// table.
void PrintTable(const std::vector<HeadInfo>& heads) {
  std::printf("%-5s %-8s %-9s %-9s %-16s %-12s %-8s %-14s %-23s %s\n", "head", "instance", "interface", "surface",
              "association", "last error", "present", "monitor", "EDID", "frames");
  for (size_t i = 0; i < heads.size(); ++i) {
    const display::HeadSummary& s = heads[i].summary;
    const std::string version =
        Or(s.interfaceVersion, s.interfaceVersion.value ? Hex(*s.interfaceVersion.value).substr(6) : "");
    const std::string surface =
        s.surfaceVersion.value
            ? std::to_string(s.surfaceVersion.value->major) + "." + std::to_string(s.surfaceVersion.value->minor)
            : "-";
    // A present but empty monitor name prints as "-", the same as a missing one.
    const std::string name = s.monitorName.value && !s.monitorName.value->empty() ? *s.monitorName.value : "-";
    std::printf("%-5zu %-8s %-9s %-9s %-16s %-12s %-8s %-14s %-23s %s\n", i,
                Or(s.instanceNumber, s.instanceNumber.value ? std::to_string(*s.instanceNumber.value) : "").c_str(),
                version.c_str(), surface.c_str(), Association(s.association).c_str(),
                Or(s.lastError, s.lastError.value ? Hex(*s.lastError.value) : "").c_str(),
                Or(s.present, s.present.value ? (*s.present.value ? "yes" : "no") : "").c_str(), name.c_str(),
                EdidStart(s.edid).c_str(),
                Or(s.frameCount, s.frameCount.value ? std::to_string(*s.frameCount.value) : "").c_str());
  }
  for (size_t i = 0; i < heads.size(); ++i) {
    std::printf("\nhead %zu, from %s:\n", i, ModeSource(heads[i]));
    if (heads[i].modes) {
      PrintModeList(stdout, "  ", *heads[i].modes);
    } else {
      // Without a list, the status of the failed request is named.
      std::printf("  no mode list (%s)\n", StatusName(heads[i].modesStatus));
    }
  }
}

std::string JsonModes(const HeadInfo& head) {
  const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string text = "{\"source\": " + JsonString(head.modesRequested ? "request" : "head") + ", \"list\": ";
  // An absent list is written as null, which is different from an empty array.
  if (!head.modes) return text + "null}";
  text += "[";
  for (size_t k = 0; k < head.modes->size(); ++k) {
    const ListedMode& m = (*head.modes)[k];
    // Each entry after the first is preceded by a comma.
    text += std::string(k ? ", " : "") + "{\"width\": " + std::to_string(m.width) +
            ", \"height\": " + std::to_string(m.height) + ", \"bitsPerPixel\": " + std::to_string(m.bitsPerPixel) +
            ", \"refresh\": " + std::to_string(m.refresh) + ", \"timingIndex\": " + std::to_string(m.timingIndex) +
            ", \"supported\": " + flag(m.supported) + ", \"enabled\": " + flag(m.enabled) +
            ", \"usable\": " + flag(m.usable) + ", \"edid\": " + flag(m.fromEdid) + "}";
  }
  return text + "]}";
}

// Each head's object is written across four printf calls and closed by the last one. The leading
// comma for every head after the first keeps the array valid.
void PrintJson(const std::vector<HeadInfo>& heads) {
  const auto number = [](auto v) { return std::to_string(v); };
  std::printf("{\"heads\": [");
  for (size_t i = 0; i < heads.size(); ++i) {
    const display::HeadSummary& s = heads[i].summary;
    std::printf("%s\n  {\"link\": %s, \"instance\": %s, \"interfaceVersion\": %s, \"surfaceVersion\": %s,", i ? "," : "",
                JsonString(heads[i].link).c_str(), JsonValue(s.instanceNumber, number).c_str(),
                JsonValue(s.interfaceVersion, number).c_str(),
                JsonValue(s.surfaceVersion, [](const display::SurfaceVersion& v) {
                  char text[32];
                  // The brace conversion to unsigned matches %u; the result is a two-element array
                  // such as [1, 2].
                  std::snprintf(text, sizeof text, "[%u, %u]", unsigned{v.major}, unsigned{v.minor});
                  return std::string(text);
                }).c_str());
    std::printf(" \"association\": %s, \"lastError\": %s, \"present\": %s, \"monitorName\": %s,",
                JsonValue(s.association, [](const display::AssociationState& a) {
                  return "{\"displayId\": " + std::to_string(a.displayId) + ", \"state\": " + std::to_string(a.state) +
                         "}";
                }).c_str(),
                JsonValue(s.lastError, number).c_str(),
                JsonValue(s.present, [](bool v) { return std::string(v ? "true" : "false"); }).c_str(),
                JsonValue(s.monitorName, [](const std::string& v) { return JsonString(v); }).c_str());
    std::printf(" \"modes\": %s,", JsonModes(heads[i]).c_str());
    std::printf(" \"edid\": %s, \"frames\": %s}",
                JsonValue(s.edid, [](const display::EdidBlock& b) {
                  std::string bytes = "[";
                  for (size_t k = 0; k < kEdidBytesShown; ++k) bytes += (k ? ", " : "") + std::to_string(b[k]);
                  return bytes + "]";
                }).c_str(),
                JsonValue(s.frameCount, number).c_str());
  }
  std::printf("\n]}\n");
}

// Counting on for every head, one whole frame on every running output, then every head's summary.
bool ReadHeads(Session& session, display::UserUtility& utility, std::vector<HeadInfo>* heads) {
  // Channels stay open until the summaries are taken. Frame counting is switched on before any
  // frame is posted, so the frames counter includes the frame posted below.
  std::vector<display::Channel> channels;
  for (const std::string& link : utility.Heads()) {
    display::Channel channel;
    // Any open or counting failure ends the whole read; heads may then be partly filled, but Info
    // prints nothing on failure.
    if (!NT_SUCCESS(display::UserUtility::OpenHead(link, "", kernel::UserMode, &channel))) return false;
    if (!NT_SUCCESS(channel.SetFrameCounting(true))) return false;
    channels.push_back(std::move(channel));
    // Pushed in step with channels so that the indices match.
    heads->emplace_back().link = link;
  }
  for (int output : session.Heads()) {
    PaintDesktop(Canvas{session.Frame(output), session.FrameWidth(output), session.FrameHeight(output)});
    // The count is taken before posting so that WaitShown waits for the count to move past it, not
    // for a frame shown earlier.
    const uint64_t seen = session.Watch().Count();
    if (!session.PostWholeFrame(output) || !session.WaitShown(seen, kShowTimeout)) return false;
  }
  // The list request is sent only in the redirect driver model; other models copy the list the
  // session holds.
  const bool requested = session.Options().driverModel == driver::kDriverModelRedirect;
  for (size_t i = 0; i < channels.size(); ++i) {
    HeadInfo& head = (*heads)[i];
    head.summary = display::Summarize(channels[i]);
    head.modesRequested = requested;
    if (requested) {
      const display::Answer<std::vector<display::ModeRecord>> answer = channels[i].QueryModeList();
      head.modesStatus = answer.status;
      if (answer.value) {
        head.modes.emplace();
        for (const display::ModeRecord& m : *answer.value) head.modes->push_back(FromAnswer(m));
      }
    } else if (const std::optional<uint32_t> number = display::HeadNumberOfLink(head.link); number && *number < 2) {
      head.modes = session.ModeList(int(*number));
    }
  }
  return true;
}

}  // namespace

// Boots the kernel layer, reads the heads inside a scope, stops the utility and the session, then
// shuts down. Output is printed only if every step and the verifier succeeded.
int Info(const InfoOptions& options) {
  kernel::machine::Boot();
  bool good = true;
  std::vector<HeadInfo> heads;
  {
    Session session;
    display::UserUtility utility;
    if (!session.Start(options.session)) {
      std::fprintf(stderr, "nivra: bring-up failed: %s\n", session.Error().c_str());
      good = false;
    } else if (!NT_SUCCESS(utility.Start()) || (kernel::FlushPlugPlayNotifications(), utility.Heads().empty())) {
      std::fprintf(stderr, "nivra: no head of the adapter was announced\n");
      good = false;
    } else if (!ReadHeads(session, utility, &heads)) {
      std::fprintf(stderr, "nivra: the heads did not answer (%s)\n", session.Error().c_str());
      good = false;
    }
    // Both are stopped whichever branch failed, utility first.
    utility.Stop();
    session.Stop();
  }
  const std::string report = kernel::machine::Shutdown();
  // A non-empty verifier report fails the run even when every head answered.
  if (!report.empty()) {
    std::fprintf(stderr, "nivra: the kernel layer's verifier reports:\n%s", report.c_str());
    good = false;
  }
  // Only on success; the format is JSON or a table, chosen by the --json flag.
  if (good) options.json ? PrintJson(heads) : PrintTable(heads);
  return good ? 0 : 1;
}

}  // namespace nivra
