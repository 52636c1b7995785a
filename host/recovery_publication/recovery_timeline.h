// Where a native recovery's timeline rows go. The joined recovery timeline of
// a native session is an opt-in diagnostic kept by its own module, keyed by
// the session allocator's id; it installs itself here when it is switched on.
// Without one installed, rows go nowhere and no state is kept.
//
// Row values are the timeline's signed facts; an absent value is kAbsent.
//
//   install_recovery_timeline(timeline);          // when the diagnostics are on
//   receipt.bind_timeline(allocator_id);          // rows about this receipt go there
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "host/recovery_publication/vocabulary.h"

namespace tavric_host::recovery_publication {

class RecoveryTimeline {
 public:
  static constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();

  virtual ~RecoveryTimeline() = default;
  // One row on `lane` with reason `code` for the session `allocator` (0 for
  // a row that names no session).
  virtual void record(std::uint64_t allocator, std::uint8_t lane, std::uint8_t code,
                      std::span<const std::int64_t> values) = 0;
  // `at` as a stamp of the allocator's timeline root; none when the root is
  // unknown or its capture is frozen.
  virtual std::optional<std::int64_t> stamp(std::uint64_t allocator, Instant at) = 0;
  // Stops the allocator's capture; later rows are not kept.
  virtual void freeze(std::uint64_t allocator) = 0;
};

// Replaces the process's timeline; null removes it.
void install_recovery_timeline(std::shared_ptr<RecoveryTimeline> timeline);
std::shared_ptr<RecoveryTimeline> recovery_timeline();

}  // namespace tavric_host::recovery_publication
