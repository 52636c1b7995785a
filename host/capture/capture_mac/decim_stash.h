// The decimation stash of the zero-copy sink: the newest frame that did not go
// to the encoder when it arrived (decimated against the submit interval,
// deferred by source-work admission, or staged by a key producer). It keeps
// the latest frame only and ships it when its cadence slot comes due, at the
// first flush opportunity, so the final frame of a burst is never lost.
//
// One flush timer counts at a time: each schedule takes a new ticket and a
// timer whose ticket is no longer the newest does nothing when it fires.
//
//   if (stash.put(std::move(pixels), built_gen)) schedule_flush(last_us + interval_us);
//   ...  // later, on the capture queue:
//   auto action = stash.poll(now_us, last_us, interval_us, chain_gen, av1_owns_wire);
//
// Not thread-safe: the sink keeps it behind its own mutex.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "host/policy/native_source_admission/source_admission.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::cadence {

// The first image after idle may wait this long for a second one.
inline constexpr std::uint64_t WAKE_SETTLE_WAIT_US = 35'000;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct StashNothing {};
struct StashWait {
  std::uint64_t due_us = 0;
};
template <typename T>
struct StashShip {
  T item;
};
// Captured under another generation, or the AV1 tier owns the wire: dropped.
struct StashDiscard {};

template <typename T>
using StashAction = std::variant<StashNothing, StashWait, StashShip<T>, StashDiscard>;

template <typename T>
class DecimStash {
 public:
  // Stores the newest frame (releasing the one it replaces) and clears the
  // settle deadline. True when no timer was armed: only then must the caller
  // schedule one, since an armed timer comes back for the newer content.
  bool put(T item, std::uint64_t gen) {
    if (buf_) {
      buf_->first = std::move(item);  // releases the frame it replaces
      buf_->second = gen;
    } else {
      buf_.emplace(std::move(item), gen);
    }
    wake_settle_due_us_.reset();
    return arm();
  }

  // The first real image after idle waits up to WAKE_SETTLE_WAIT_US for a
  // second one; the second ships at once. (second image?, due µs).
  std::pair<bool, std::uint64_t> put_wake_settle(T item, std::uint64_t gen, std::uint64_t now_us) {
    const bool second = wake_settle_due_us_.has_value();
    put(std::move(item), gen);
    const std::uint64_t due = second ? now_us : saturating_add(now_us, WAKE_SETTLE_WAIT_US);
    wake_settle_due_us_ = due;
    return {second, due};
  }

  bool wake_settle_active() const { return wake_settle_due_us_.has_value(); }
  void cancel_wake_settle() { wake_settle_due_us_.reset(); }

  void clear() {
    buf_.reset();
    wake_settle_due_us_.reset();
    timer_armed_ = false;
    control_wake.reset();
  }

  bool holds() const { return buf_.has_value(); }
  bool timer_armed() const { return timer_armed_; }

  // A ticket for a new flush timer; every earlier ticket becomes inert.
  std::uint64_t schedule_ticket() {
    if (timer_revision_ == std::numeric_limits<std::uint64_t>::max()) {
      platform::runtime::panic("stash timer revision exhausted");
    }
    ++timer_revision_;
    timer_armed_ = true;
    return timer_revision_;
  }

  // Whether a firing timer with this ticket may flush; disarms when it may.
  bool accept_timer(std::uint64_t ticket) {
    if (!timer_armed_ || ticket != timer_revision_) return false;
    timer_armed_ = false;
    return true;
  }

  // A controller wake took over: the next wait schedules its own timer.
  void disarm() { timer_armed_ = false; }

  // True when no timer was armed (the caller schedules one); arms it.
  bool arm() { return !std::exchange(timer_armed_, true); }

  StashAction<T> poll(std::uint64_t now_us, std::uint64_t last_submit_us, std::optional<std::uint64_t> interval_us,
                      std::uint64_t gen, bool av1_owns_wire) {
    if (!buf_) return StashNothing{};
    if (buf_->second != gen || av1_owns_wire) {
      buf_.reset();
      wake_settle_due_us_.reset();
      return StashDiscard{};
    }
    if (wake_settle_due_us_) {
      if (now_us < *wake_settle_due_us_) return StashWait{*wake_settle_due_us_};
      wake_settle_due_us_.reset();
    }
    if (interval_us && saturating_sub(now_us, last_submit_us) < *interval_us) {
      return StashWait{saturating_add(last_submit_us, *interval_us)};
    }
    T item = std::move(buf_->first);
    buf_.reset();
    return StashShip<T>{std::move(item)};
  }

  std::uint64_t timer_revision() const { return timer_revision_; }
  std::optional<std::uint64_t> wake_settle_due_us() const { return wake_settle_due_us_; }

  // Controller wakes (advanced and stored by the sink's wait registration).
  std::uint64_t control_revision = 0;
  std::optional<native_source_admission::ControlWake> control_wake;

 private:
  std::optional<std::pair<T, std::uint64_t>> buf_;
  bool timer_armed_ = false;
  std::uint64_t timer_revision_ = 0;
  std::optional<std::uint64_t> wake_settle_due_us_;
};

// Stages a requested key on the stash without another capture image. The due
// time at which the caller must schedule a flush, or none when a timer is
// already armed (it comes back for these pixels).
template <typename T>
std::optional<std::uint64_t> stage_requested_key(DecimStash<T>& stash, T latest, std::uint64_t gen,
                                                 std::uint64_t now_us, std::uint64_t last_submit_us,
                                                 std::optional<std::uint64_t> interval_us) {
  const std::uint64_t due = std::max(now_us, saturating_add(last_submit_us, interval_us.value_or(0)));
  if (stash.put(std::move(latest), gen)) return due;
  return std::nullopt;
}

// A callback without an image is a flush opportunity. Keyed on the image,
// never on the frame status: a stream may report no status at all.
inline bool callback_has_no_image(bool has_image) { return !has_image; }

}  // namespace tavric_host::capture_mac::cadence
