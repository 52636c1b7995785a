#include "host/assembly/host_control_facade/mode.h"

#include <atomic>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace tavric_host::host_control_facade {

namespace {

// 0 unset, else the mode + 1; written once.
std::atomic<std::uint8_t> MODE{0};

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    len = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    len = 4;
  else
    return 0;
  if (s.size() < len) return 0;
  return platform::env::is_utf8(s.substr(0, len)) ? len : 0;
}

}  // namespace

std::string_view name_of(HostControlMode mode) noexcept {
  return mode == HostControlMode::Actor ? "Actor" : "Reference";
}

std::ostream& operator<<(std::ostream& out, HostControlMode mode) { return out << name_of(mode); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
      // The rest of a broken sequence folds into the one replacement.
      while (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) bytes.remove_prefix(1);
      continue;
    }
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

std::string ModeSelectionError::message() const {
  return fmt::format(
      "{} must be exactly \"reference\" or \"actor\"; got {} — refusing to start (D-04: no silent fallback between "
      "control authorities)",
      kModeVariable, platform::env::quoted(value));
}

std::ostream& operator<<(std::ostream& out, const ModeSelectionError& error) {
  return out << "ModeSelectionError { value: " << platform::env::quoted(error.value) << " }";
}

std::expected<HostControlMode, ModeSelectionError> mode_from(const platform::env::Value& value) {
  if (!value.is_set()) return HostControlMode::Actor;
  const auto text = value.text();
  if (!text) return std::unexpected(ModeSelectionError{lossy_utf8(*value.bytes())});
  if (*text == "actor") return HostControlMode::Actor;
  if (*text == "reference") return HostControlMode::Reference;
  return std::unexpected(ModeSelectionError{std::string(*text)});
}

std::optional<HostControlMode> selected_mode() noexcept {
  const auto v = MODE.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return static_cast<HostControlMode>(v - 1);
}

std::expected<HostControlMode, ModeSelectionError> select_host_control_mode() {
  if (auto stored = selected_mode()) return *stored;
  auto mode = mode_from(platform::env::read(kModeVariable));
  if (!mode) return mode;
  std::uint8_t expected = 0;
  const auto mine = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*mode) + 1);
  if (!MODE.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    return static_cast<HostControlMode>(expected - 1);
  }
  return *mode;
}

bool multistream_from(const platform::env::Value& value) noexcept { return value.text() == "1"; }

std::optional<double> command_rate_from(const platform::env::Value& value) noexcept {
  const auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < 1 || n > 1000) return std::nullopt;
  return static_cast<double>(n);
}

}  // namespace tavric_host::host_control_facade
