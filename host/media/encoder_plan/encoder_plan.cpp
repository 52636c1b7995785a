/*
 * Keeps a small state machine under one mutex, in which a rate cut passes through three calls:
 * begin leaves a pending deadline, the next publish consumes it and opens the phase, and finish
 * reads back the generation and deadline. Time comes in as an argument, except in the wake, which
 * reads the wall clock. Kicks go through a separately locked holder, so the ladder's callback runs
 * without the plan's mutex.
 */
#include "host/media/encoder_plan/encoder_plan.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "media-core/frame/wallclock.h"
#include "platform/runtime/thread.h"

namespace tavric_host::encoder_plan {

namespace {

// Saturates because a wrapped deadline would lie in the past and end the cut at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Effective EncoderPlan::publish(std::uint32_t target, std::uint32_t fps, bool flag, std::uint64_t now_us,
                               std::uint32_t targets_bps, chain_api::ChainHints& hints) {
  std::lock_guard lock(mu_);
  // A phase expires only here, so `phase()` can still report Cut after the deadline until the next
  // publication.
  if (phase_ == Phase::Cut && cut_deadline_us_ <= now_us) phase_ = Phase::Idle;
  Effective eff{fps, flag};
  if (const auto pending = std::exchange(pending_cut_us_, std::nullopt)) {
    // A cut is only registered while no phase runs (or the running one has
    // expired), so the plan is idle here.
    if (published_) eff = {published_->fps, published_->flag};
    phase_ = Phase::Cut;
    cut_deadline_us_ = *pending;
    cut_fps_ = eff.fps;
    cut_flag_ = eff.flag;
    // Moves even when the values are unchanged, so that the cut has a generation of its own for a
    // key to settle.
    generation_ += 1;
    published_ = Publication{target, eff.fps, eff.flag};
    published_in_cut_ = true;
    cut_generation_ = generation_;
  } else {
    const bool in_cut = phase_ == Phase::Cut;
    if (in_cut) eff = {cut_fps_, cut_flag_};
    const Publication next{target, eff.fps, eff.flag};
    // Entering or leaving a phase counts as a change even with equal values.
    if (published_ != next || published_in_cut_ != in_cut) {
      generation_ += 1;
      published_ = next;
      published_in_cut_ = in_cut;
    }
  }
  hints.target_bitrate.store(targets_bps, std::memory_order_relaxed);
  hints.av1_fps.store(std::max<std::uint32_t>(eff.fps, 1), std::memory_order_relaxed);
  return eff;
}

CutStart EncoderPlan::begin_rate_only_cut(std::uint64_t now_us) {
  std::lock_guard lock(mu_);
  // An expired phase may still read Cut here, hence the time check as well.
  if (phase_ == Phase::Idle || now_us >= cut_deadline_us_) {
    pending_cut_us_ = saturating_add(now_us, kCutPhaseUs);
    return {false, cut_generation_};
  }
  return {true, cut_generation_};
}

CutFinish EncoderPlan::finish_rate_only_cut(CutStart begun) {
  std::lock_guard lock(mu_);
  const auto wake = [this]() -> std::optional<std::uint64_t> {
    if (phase_ == Phase::Cut) return cut_deadline_us_;
    return std::nullopt;
  };
  if (begun.held) return {begun.generation, wake()};
  // Still pending means no publication took the cut; dropping it keeps a later, unrelated one from
  // being frozen.
  if (pending_cut_us_) {
    pending_cut_us_.reset();
    return {std::nullopt, wake()};
  }
  if (phase_ != Phase::Cut) return {};
  // Catches up with publications made since the cut opened: opened at 5 and republished at 6, the
  // cut is named 6.
  cut_generation_ = generation_;
  return {cut_generation_, cut_deadline_us_};
}

bool EncoderPlan::key_settled(std::uint64_t g) const {
  std::lock_guard lock(mu_);
  return settled_generation_ >= g;
}

void EncoderPlan::note_key_delivered(std::uint64_t g) {
  std::lock_guard lock(mu_);
  // With 7 published and 4 settled, 100 settles 7, and a late 5 then leaves it at 7.
  settled_generation_ = std::max(settled_generation_, std::min(g, generation_));
}

void EncoderPlan::note_key_delivered() const { (*kick_)(); }

std::uint64_t EncoderPlan::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

Phase EncoderPlan::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

std::optional<Publication> EncoderPlan::published() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::optional<std::uint64_t> EncoderPlan::finish_rate_only_cut_and_wake(CutStart begun) {
  const CutFinish finish = finish_rate_only_cut(begun);
  if (finish.wake_deadline_us) wake_at(*finish.wake_deadline_us);
  return finish.generation;
}

void EncoderPlan::Kick::operator()() {
  std::function<void()> kick;
  {
    // Copied out so that the callback may itself replace the kick without deadlock.
    std::lock_guard lock(mu);
    kick = fn;
  }
  if (kick) kick();
}

void EncoderPlan::set_release_kick(std::function<void()> kick) {
  std::lock_guard lock(kick_->mu);
  kick_->fn = std::move(kick);
}

void EncoderPlan::wake_at(std::uint64_t deadline_us) {
  const std::uint64_t now = media_core::frame::wallclock_us();
  if (deadline_us <= now) {
    (*kick_)();
    return;
  }
  const auto wait = std::chrono::microseconds(deadline_us - now);
  try {
    // Captures the shared holder, not `this`; the callback is looked up only after the sleep, so
    // one cleared meanwhile is not called.
    platform::runtime::Thread<void> release("encoder-plan-release", [kick = kick_, wait] {
      std::this_thread::sleep_for(wait);
      (*kick)();
    });
  } catch (const std::exception&) {
    (*kick_)();  // no thread: release at once rather than never
  }
}

}  // namespace tavric_host::encoder_plan
