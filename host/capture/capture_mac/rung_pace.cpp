/*
 * Works out how long a stream should wait between frames by gathering the chain's state and the
 * shared tables for the adaptive pacing rule. Both interval methods go through one helper, one
 * with a given rate and the other with the time of the last submission. The helper passes this
 * object as both pace and rate source, so the rule can call back into the other methods here for
 * what it needs. A missing table gives none, false or a code for unknown.
 */
#include "host/capture/capture_mac/rung_pace.h"

#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/policy/admission/admission.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/native_policy/book.h"

namespace tavric_host::capture_mac::rung_pace {

RungPace::RungPace(const chain::CaptureChain& chain, std::shared_ptr<chain_api::ChainTables> tables, Target target)
    : chain_(chain), tables_(std::move(tables)), target_(std::move(target)) {}

std::optional<std::uint64_t> RungPace::encoder_interval_us_at(std::uint32_t sid, std::uint64_t pixels,
                                                              std::uint32_t allocation) {
  return interval(sid, pixels, allocation, 0);
}

std::optional<std::uint64_t> RungPace::frame_interval_us_since(std::uint32_t sid, std::uint64_t pixels,
                                                               std::uint64_t last_submit_us) {
  return interval(sid, pixels, std::nullopt, last_submit_us);
}

std::optional<std::uint64_t> RungPace::interval(std::uint32_t sid, std::uint64_t pixels,
                                                std::optional<std::uint32_t> rate, std::uint64_t hint) {
  // Built for each call because it points at this object and at the chain's hints; the game mode
  // is read at that moment.
  const adaptive::PaceInputs inputs{
      .pace = this, .rates = this, .hints = &chain_.hints(), .game_mode = chain_.handed().game_mode_now()};
  return adaptive::rung_interval_us_for_rate(inputs, sid, pixels, rate, hint);
}

std::uint32_t RungPace::fps_cap(std::uint32_t sid) { return chain_.ladders().fps_cap(sid); }

std::optional<std::uint32_t> RungPace::pin_fps() {
  if (!tables_ || !tables_->measure) return std::nullopt;
  // Asked once and kept, so the check and the read concern the same pin.
  const auto pin = tables_->measure->pin();
  if (!pin) return std::nullopt;
  return pin->fps;
}

std::uint8_t RungPace::primary_has_evidence() {
  const auto evidence = tables_ && tables_->native_book ? tables_->native_book->primary_has_evidence() : std::nullopt;
  // 2 means unknown, from a missing book or one without an answer, and stays distinct from 0, a
  // definite no.
  if (!evidence) return 2;
  return *evidence ? 1 : 0;
}

bool RungPace::primary_backlogged() {
  // Without a book the primary reads as not backlogged, and likewise as not held in the next
  // method.
  return tables_ && tables_->native_book && tables_->native_book->primary_backlogged();
}

bool RungPace::primary_native_startup_hold() {
  return tables_ && tables_->native_book && tables_->native_book->primary_native_startup_hold();
}

std::optional<std::uint64_t> RungPace::admitted_interval_us(std::uint32_t sid, std::uint32_t rate_bps,
                                                            std::uint64_t pixels, bool rate_given, std::uint64_t hint) {
  if (!tables_ || !tables_->admission) return std::nullopt;
  // A given rate is the encoder's hint: quiet, and no submission to count
  // the byte debt from. Otherwise the debt is waited for from the last one.
  const std::optional<std::uint64_t> last = rate_given ? std::nullopt : std::optional<std::uint64_t>(hint);
  // Without a given rate, a hint of 0 is still passed as an engaged 0, not as none.
  return tables_->admission->query_interval_us(sid, rate_bps, pixels, rate_given, last);
}

std::optional<std::uint32_t> RungPace::ladder_target_bps(std::uint32_t sid) {
  // An unset callback and one that answers 0 both end as none, so the caller never receives a rate
  // of zero.
  const std::uint32_t bps = target_ ? target_(sid) : 0;
  if (bps == 0) return std::nullopt;
  return bps;
}

}  // namespace tavric_host::capture_mac::rung_pace
