// Opening a session's ingress fence: the one move the runtime makes on a
// fence it holds locked, from pending to open. Anything else is refused
// with the reason, and the fence stays as it was.
//
//   auto guard = fence->lock();
//   if (auto opened = open_fence(*guard); !opened) log(name_of(opened.error()));
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "host-control/handles/fences.h"

namespace tavric_host_control::handles {

// Why a fence could not be opened.
enum class FenceViolation : std::uint8_t { AlreadyOpen, Revoked };
constexpr std::string_view name_of(FenceViolation violation) noexcept {
  return violation == FenceViolation::AlreadyOpen ? "AlreadyOpen" : "Revoked";
}

// Opens a fence whose lock the caller holds: only a pending one opens.
inline std::expected<void, FenceViolation> open_fence(IngressState& locked) noexcept {
  if (locked == IngressState::Open) return std::unexpected(FenceViolation::AlreadyOpen);
  if (locked == IngressState::Revoked) return std::unexpected(FenceViolation::Revoked);
  locked = IngressState::Open;
  return {};
}

}  // namespace tavric_host_control::handles
