/*
 * Turns environment text into the pipeline's settings. A value is read, trimmed and parsed as a
 * strict decimal, and whatever does not parse falls back to a default or to an absent quality. The
 * parsers do not trim by themselves, so a switch that accepts surrounding blanks has to call
 * `trim_ascii` first. The cadence switch is compared untrimmed and is remembered for the life of
 * the process.
 */
#include "host/lanes/lane_pump/b3_knobs.h"

#include <charconv>
#include <limits>

#include "platform/log/log.h"

namespace tavric_host::lane_pump {

namespace env = platform::env;

std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Only digits get past this loop, so a second sign as in "++5" is refused and overflow is the
  // one error left for `from_chars` to report.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_plus_decimal_u32(std::string_view text) {
  auto v = parse_plus_decimal_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " 30 " the first and last kept positions are 1 and 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

namespace {

std::optional<std::uint32_t> trimmed_u32(std::string_view name) {
  env::Value v = env::read(name);
  if (!v.text()) return std::nullopt;
  return parse_plus_decimal_u32(trim_ascii(*v.text()));
}

bool zero_copy_from_env() {
  env::Value v = env::read("TAVRIC_B3_ZEROCOPY");
  // Zero copy is on by default: only "0" and "false" in any letter case turn it off, and "no" or
  // an empty value leaves it on.
  if (!v.text()) return true;
  std::string_view t = trim_ascii(*v.text());
  if (t == "0") return false;
  // The loop below reads exactly five characters, so other lengths must leave here.
  if (t.size() != 5) return true;
  constexpr std::string_view kFalse = "false";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return true;
  }
  return false;
}

std::string mode(std::optional<std::uint32_t> cq) {
  return cq ? "capped-VBR cq=" + std::to_string(*cq) : std::string("CBR");
}

}  // namespace

std::optional<std::uint32_t> env_cq(std::string_view name) { return trimmed_u32(name); }

B3Knobs B3Knobs::from_env() {
  B3Knobs k;
  k.base_cq = env_cq("TAVRIC_B3_BASE_CQ");
  k.chroma_cq = env_cq("TAVRIC_B3_CHROMA_CQ");
  // The default replaces only a missing or unreadable value; an explicit 0 stays 0.
  k.base_mbps = trimmed_u32("TAVRIC_B3_BASE_MBPS").value_or(24);
  k.chroma_mbps = trimmed_u32("TAVRIC_B3_CHROMA_MBPS").value_or(16);
  k.zero_copy = zero_copy_from_env();
  return k;
}

std::string B3Knobs::summary() const {
  if (zero_copy) {
    return "ZERO-COPY base " + std::to_string(base_mbps) +
           "Mbps (IOSurface→VideoToolbox, no readback) + gated 4:4:4 chroma " + std::to_string(chroma_mbps) + "Mbps";
  }
  return "base " + std::to_string(base_mbps) + "Mbps [" + mode(base_cq) + "], chroma " + std::to_string(chroma_mbps) +
         "Mbps [" + mode(chroma_cq) + "]";
}

bool native_cadence_suppressed_from(const env::Value& value) {
  // Unset, not text or exactly "1": suppressed.
  return !value.text() || *value.text() == "1";
}

bool native_cadence_suppressed() {
  // Initialised once, even when threads race for the first call. Later changes to the variable
  // have no effect, which is why the decision itself sits in a separate function that takes the
  // value.
  static const bool kSuppressed = [] {
    const bool on = native_cadence_suppressed_from(env::read("TAVRIC_NATIVE_CADENCE_SUPPRESS"));
    if (on) {
      TAVRIC_INFO("tavric_host::pump_b3", "native cadence timer requests suppressed",
                  {"flag", "TAVRIC_NATIVE_CADENCE_SUPPRESS"}, {"value", 1});
    }
    return on;
  }();
  return kSuppressed;
}

}  // namespace tavric_host::lane_pump
