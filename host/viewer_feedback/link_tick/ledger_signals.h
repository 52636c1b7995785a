// What the link tick reads from the lanes' byte ledgers besides the link
// estimate: the end-to-end rate the first full key frame demonstrated (the
// start-up promotion raises the ladder from it), and the per-pass custody
// rows of the ledgers, for diagnosis.
//
//   if (auto s = promotion_signal(*book)) controller.promote_first_key(s->e2e_rate);
//   log_ledger_custody(book->context().reporter_id, game, false, observer.observe(*book, from, to));
#pragma once

#include <cstdint>
#include <optional>

#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"

namespace tavric_host::link_estimate {
struct AccountingObservation;
}

namespace tavric_host::link_tick {

struct PromotionSignal {
  std::uint64_t e2e_rate = 0;  // bytes per second; 0 when it cannot be formed
  std::uint64_t source_gen = 0;
  std::uint64_t key_bytes = 0;
  bool damaged = false;
  std::uint32_t key_fid = 0;
  bool operator==(const PromotionSignal&) const = default;
};

// The signal of one ledger's first handed key; none until the viewer has
// received it. The rate is 0 when the hand-off time is unknown, the key was
// damaged (written off before delivery) or no time passed.
std::optional<PromotionSignal> promotion_signal_of(const feedback::FirstKey& first);

// The first measured lane (in the book's order) whose first handed key was
// received gives the signal.
std::optional<PromotionSignal> promotion_signal(feedback::SessionFeedback& book);

// INFO rows "ledger custody set" for the observation and "ledger custody" for
// each lane in it; nothing is built when INFO is off for the link tick.
void log_ledger_custody(std::uint64_t session_reporter, bool game, bool capacity_event,
                        const link_estimate::AccountingObservation& observation);

}  // namespace tavric_host::link_tick
