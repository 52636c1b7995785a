#include "host/web/actor_quic/settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/log/log.h"

namespace tavric_host::actor_quic {
namespace {

constexpr const char* kSettingsTarget = "tavric_host::actor_quic";
constexpr const char* kLossThresholdName = "TAVRIC_WT_BBR_LOSS_THRESHOLD";

constinit platform::env::Switch<std::uint64_t> kSendWindowKb("TAVRIC_WT_SEND_WINDOW_KB", send_window_kb_from);
constinit platform::env::Switch<bool> kBbr("TAVRIC_WT_BBR", bbr_from);
constinit platform::env::Switch<bool> kSendFairness("TAVRIC_WT_SEND_FAIRNESS", send_fairness_from);
constinit platform::env::Switch<std::optional<double>> kLossThreshold(kLossThresholdName, loss_threshold_from);

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Invalid UTF-8 sequences become U+FFFD, as the value is shown in the log.
std::string lossy_text(std::string_view bytes) {
  if (platform::env::is_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

std::uint64_t send_window_kb_from(const platform::env::Value& v) {
  auto text = v.text();
  if (!text) return kDefaultSendWindowKb;
  // One leading "+" is allowed; white space is not trimmed.
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kDefaultSendWindowKb;
  std::uint64_t out = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return kDefaultSendWindowKb;
  return out;
}

bool bbr_from(const platform::env::Value& v) { return v.bytes() != std::optional<std::string_view>("0"); }

bool send_fairness_from(const platform::env::Value& v) { return v.bytes() != std::optional<std::string_view>("0"); }

std::optional<double> loss_threshold_from(const platform::env::Value& v) {
  auto bytes = v.bytes();
  if (!bytes) return std::nullopt;
  const std::string text = lossy_text(*bytes);
  const std::string_view t = trim(text);
  double value = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  const bool parsed = !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  if (parsed && std::isfinite(value) && value >= kMinLossThreshold && value <= kMaxLossThreshold) return value;
  TAVRIC_WARN(kSettingsTarget,
              "BBR loss-threshold setting ignored: not a finite fraction within bounds; BBRv3 keeps the library's "
              "default loss threshold",
              {"flag", kLossThresholdName}, {"value", text}, {"min", kMinLossThreshold}, {"max", kMaxLossThreshold});
  return std::nullopt;
}

std::uint64_t send_window_kb() { return kSendWindowKb.get(); }
bool bbr_enabled() { return kBbr.get(); }
bool send_fairness_enabled() { return kSendFairness.get(); }
std::optional<double> bbr_loss_threshold() { return kLossThreshold.get(); }

std::string loss_threshold_in_force(bool bbr) {
  if (!bbr) return "n/a";
  if (auto v = bbr_loss_threshold()) return shortest(*v);
  return shortest(kMinLossThreshold) + " (library default)";
}

platform::quic::TransportSettings transport_config(std::uint64_t send_window_kb, bool bbr, bool send_fairness) {
  platform::quic::TransportSettings t;
  t.keep_alive = std::chrono::seconds(5);
  t.idle_timeout = std::chrono::seconds(30);
  if (send_window_kb != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    t.send_window = send_window_kb > (kMax >> 10) ? kMax : send_window_kb << 10;
  } else {
    t.send_window = 0;  // the library's own window
  }
  t.congestion = bbr ? platform::quic::CongestionControl::bbr : platform::quic::CongestionControl::cubic;
  t.bbr_loss_threshold = bbr ? bbr_loss_threshold() : std::nullopt;
  t.send_fairness = send_fairness;
  return t;
}

}  // namespace tavric_host::actor_quic
