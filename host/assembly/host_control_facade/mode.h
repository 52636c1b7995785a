// Which control authority runs the host engine, chosen once per process from
// TAVRIC_HOST_CONTROL_MODE. There is no fallback between the two: a value
// that names neither refuses the start.
//
//   auto mode = select_host_control_mode();
//   if (!mode) return fail(mode.error().message());   // the tray shows it
//   if (*mode == HostControlMode::Actor) { ... compose, serve, drain ... }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace tavric_host::host_control_facade {

enum class HostControlMode : std::uint8_t { Reference, Actor };
std::string_view name_of(HostControlMode mode) noexcept;
std::ostream& operator<<(std::ostream& out, HostControlMode mode);

inline constexpr std::string_view kModeVariable = "TAVRIC_HOST_CONTROL_MODE";

struct ModeSelectionError {
  // The variable's value as read; invalid UTF-8 replaced by U+FFFD.
  std::string value;
  std::string message() const;
  friend bool operator==(const ModeSelectionError&, const ModeSelectionError&) = default;
};
std::ostream& operator<<(std::ostream& out, const ModeSelectionError& error);

// The mode a value of the variable selects, without touching the process's cell.
std::expected<HostControlMode, ModeSelectionError> mode_from(const platform::env::Value& value);

// The process's mode: the cell's value once set; otherwise read from the
// environment and stored on success (the first stored value wins).
std::expected<HostControlMode, ModeSelectionError> select_host_control_mode();
// The stored mode, or none before a successful selection.
std::optional<HostControlMode> selected_mode() noexcept;

// Multi-stream workspaces: TAVRIC_MULTISTREAM exactly "1".
bool multistream_from(const platform::env::Value& value) noexcept;

// Test-only (TAVRIC_TEST_COMMAND_RATE): the per-second refill of each
// session's command bucket, a whole number from 1 to 1000; anything else is
// nothing, which keeps the built-in rate.
std::optional<double> command_rate_from(const platform::env::Value& value) noexcept;

// `bytes` as text: each ill-formed UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tavric_host::host_control_facade
