// What the native pump reads of the session's presentation tracker and of
// its primary capture chain's source: a unit's recovery anchor, whether the
// viewer presented it, a frame's loss anchor. Quiet repair and the tail
// sentinel ask through `Presentation`; the session's tracker answers.
//
//   if (presentation->available() && !presentation->presented_exact(src_gen, fid)) write the tail again;
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::native_presentation {

using platform::runtime::Instant;

// A capture chain's source: none, or a display or window by id.
struct SourceIdentity {
  enum class Kind : std::uint8_t { None, Display, Window };
  Kind kind = Kind::None;
  std::uint64_t id = 0;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// A unit's place in the viewer's presentation: its source generation, its
// position (anchors compare by it) and its frame.
struct Anchor {
  std::uint64_t src_gen = 0;
  std::uint64_t position = 0;
  std::uint32_t frame = 0;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// The presentation's answer for a frame's loss: `Completed` (sent within
// the last 10 s and beyond what was presented, with its anchor),
// `Presented`, `Unmapped` (unknown) or `Unavailable`.
struct LossAnchor {
  enum class Kind : std::uint8_t { Completed, Presented, Unmapped, Unavailable };
  Kind kind = Kind::Unavailable;
  Anchor anchor{};
};

// The session's native presentation, as quiet repair and the tail
// sentinel read it.
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual bool available() const = 0;
  virtual std::optional<Anchor> recovery_anchor(std::uint64_t src_gen, std::uint32_t fid) const = 0;
  virtual bool recovery_presented(const Anchor& anchor, Instant now) const = 0;
  virtual LossAnchor loss_anchor(std::uint32_t rtp_ts, Instant now) const = 0;
  // The viewer presented exactly this unit of the current source.
  virtual bool presented_exact(std::uint64_t src_gen, std::uint32_t fid) const = 0;
  // The frame the viewer's presentation covered last, as (source
  // generation, RTP timestamp): what a discovery template is made of.
  virtual std::optional<std::pair<std::uint64_t, std::uint32_t>> covered_original() const { return std::nullopt; }
};

}  // namespace tavric_host::lane_pump::native_presentation
