// The identity of one written access unit on the native RTP path and the
// record of a written recovery key that the recovery watch follows.
//
//   IdleAnchor a{.src_gen = 7, .fid = 40, .ordinal = 12};
//   RecoveryMapping m{.written_at = now, .anchor = a, .rtp_ts = 90000};
#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/clock.h"

namespace tavric_host::native_present {

using Instant = platform::runtime::Instant;

// Source generation, encoder frame id and ledger ordinal of one written AU;
// two anchors are the same AU only when all three agree.
struct IdleAnchor {
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  std::uint64_t ordinal = 0;

  bool operator==(const IdleAnchor&) const = default;
};

// One written picture as the presentation side saw it.
struct RecoveryMapping {
  Instant written_at{};
  std::optional<Instant> presented_at;  // when the viewer reported it presented
  IdleAnchor anchor;
  std::uint32_t rtp_ts = 0;
};

}  // namespace tavric_host::native_present
