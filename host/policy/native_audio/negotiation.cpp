/*
 * Reads an SDP answer line by line to tell whether its audio sends, and turns agreed audio
 * settings into a bit rate for the network. Negotiated reaches the settings through a weak pointer
 * when it needs them, so it does not keep their owner alive and a demand reflects that moment. A
 * demand's revision can be passed to settings_fence, and the fence later tells whether those
 * settings still hold.
 */
#include "host/policy/native_audio/negotiation.h"

#include <limits>
#include <vector>

namespace tavric_host::native_audio {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view kBlank = " \t";
  for (std::size_t at = s.find_first_not_of(kBlank); at != std::string_view::npos;
       at = s.find_first_not_of(kBlank, at)) {
    // A last token with no blank after it gives npos, which min turns into the end of the string;
    // the next search then finds nothing.
    const std::size_t end = std::min(s.find_first_of(kBlank, at), s.size());
    out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

bool is_direction(std::string_view attribute) {
  return attribute == "sendrecv" || attribute == "sendonly" || attribute == "recvonly" || attribute == "inactive";
}

}  // namespace

std::expected<bool, std::string> answer_sends_audio(std::string_view answer) {
  enum class Section : std::uint8_t { Session, Audio, Other };
  struct Audio {
    bool active = false;
    std::string_view direction;
  };
  std::string_view session_direction = "sendrecv";
  Section section = Section::Session;
  std::vector<Audio> audio;
  while (!answer.empty()) {
    const std::size_t end = answer.find('\n');
    const std::string_view line = trim(answer.substr(0, end));
    // Without a final line feed the rest of the text is the last line, and removing all of it ends
    // the loop.
    answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    if (line.starts_with("m=")) {
      const auto parts = tokens(line.substr(2));
      if (parts.size() < 2) return std::unexpected(std::string("answer media has no port"));
      if (parts[0] == "audio") {
        // A port may carry a count; only the part before the slash matters, so 0/2 is inactive and
        // 9/1 active.
        const std::string_view port = parts[1].substr(0, parts[1].find('/'));
        // The session direction read so far is the default, sendrecv if there was none; a
        // direction in the section replaces it below.
        audio.push_back(Audio{port != "0", session_direction});
        section = Section::Audio;
      } else {
        section = Section::Other;
      }
    } else if (line.starts_with("a=") && is_direction(line.substr(2))) {
      // Directions in other media match neither test, so a video section's sendrecv leaves the
      // audio before it alone.
      if (section == Section::Session) session_direction = line.substr(2);
      if (section == Section::Audio) audio.back().direction = line.substr(2);
    }
  }
  std::size_t sending = 0;
  for (const Audio& a : audio) sending += a.active && (a.direction == "sendrecv" || a.direction == "sendonly");
  if (sending > 1) return std::unexpected(std::string("selected audio answer has multiple sending tracks"));
  return sending == 1;
}

native_googcc_root::AudioControlDemand ceiling_demand(const OrdinaryDemand& demand) noexcept {
  return {.audio_ip_bps = demand.bitrate_bps, .control_ip_bps = demand.control_bps};
}

bool SettingsFence::current() const {
  const auto control = control_.lock();
  // A controller that is gone counts as changed settings.
  return control && control->agreed_audio().revision == revision_;
}

std::shared_ptr<Negotiated> Negotiated::make(bool negotiated, std::array<std::uint64_t, 3> overhead_bytes,
                                             std::weak_ptr<const AudioSettingsView> control) {
  return std::make_shared<Negotiated>(negotiated, overhead_bytes, std::move(control));
}

std::optional<std::uint32_t> audio_demand_bps(std::uint32_t kbps, std::array<std::uint64_t, 3> overhead_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t overhead = 0;
  for (const std::uint64_t bytes : overhead_bytes) {
    if (overhead > kMax - bytes) return std::nullopt;
    overhead += bytes;
  }
  // One packet every 20 ms: 50 a second, 8 bits a byte.
  if (overhead > kMax / 8'000) return std::nullopt;
  // Each overhead byte costs 8,000 / 20 = 400 bit/s, so {12, 16, 28} adds 56 * 400 = 22,400 to
  // 96,000 and gives 118,400. The check above leaves room for the 19 too.
  const std::uint64_t per_packet = (overhead * 8'000 + 19) / 20;
  const std::uint64_t payload = std::uint64_t{kbps} * 1'000;
  if (per_packet > kMax - payload) return std::nullopt;
  const std::uint64_t total = payload + per_packet;
  if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

std::optional<OrdinaryDemand> Negotiated::demand() const {
  // Without negotiation the settings are not consulted, so this holds even with no controller.
  if (!negotiated_) return OrdinaryDemand{.revision = 1, .bitrate_bps = 0};
  const auto control = control_.lock();
  if (!control) return std::nullopt;
  // One read supplies both rate and revision, so the revision returned belongs to the settings
  // that were priced.
  const auto settings = control->agreed_audio();
  std::uint32_t bitrate = 0;
  if (settings.enabled) {
    const auto bps = audio_demand_bps(settings.kbps, overhead_);
    if (!bps) return std::nullopt;
    bitrate = *bps;
  }
  return OrdinaryDemand{.revision = settings.revision, .bitrate_bps = bitrate};
}

std::optional<SettingsFence> Negotiated::settings_fence(std::uint64_t revision) const {
  const auto control = control_.lock();
  if (!control || control->agreed_audio().revision != revision) return std::nullopt;
  return SettingsFence(control_, revision);
}

}  // namespace tavric_host::native_audio
