// A producer run's readiness: starting until its first unit, then ready, or
// ended with the reason it failed. Written by the owned chain's watch thread;
// `Ended` is final.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavric_host::chain_spawn {

// Why a run ended. Its one variant is `Failed` with a text.
struct EndedReason {
  std::string failed;
  friend bool operator==(const EndedReason&, const EndedReason&) = default;
};

struct Readiness {
  enum class Kind : std::uint8_t { Starting, Ready, Ended };
  Kind kind = Kind::Starting;
  std::optional<EndedReason> ended;  // Ended only

  static Readiness starting() { return {}; }
  static Readiness ready() { return {Kind::Ready, std::nullopt}; }
  static Readiness failed(std::string text) { return {Kind::Ended, EndedReason{std::move(text)}}; }

  // "Starting", "Ready" or "Ended(Failed(text))".
  std::string debug() const;
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

}  // namespace tavric_host::chain_spawn
