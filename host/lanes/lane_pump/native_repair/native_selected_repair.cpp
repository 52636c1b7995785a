/*
 * Sends one repair through the lease that the history holds for the original, or says why it
 * can't. selected_repair checks eligibility and ownership, reads the send book once, and turns the
 * original's write time into a deadline. It then hands the lease the packet together with a
 * predicate that compares the state at release time with what was read at selection. A repair that
 * is merely too late comes back as a verdict, while broken preconditions come back as errors.
 */
#include "host/lanes/lane_pump/native_repair/native_selected_repair.h"

#include <limits>
#include <utility>

namespace tavric_host::lane_pump::native_selected_repair {

namespace {

using Result = std::expected<RepairVerdict, std::string>;

// The send book as it stood at selection, kept so that the predicate can detect a later change.
// Without a send book it stays at its defaults: route 0 and zero overheads.
struct Selection {
  std::uint64_t route = 0;
  native_fec::RepairRttSnapshot rtt;
  Overheads overheads;
};

// Takes the round trip, route and overheads under a single lock, so they describe the same moment.
// The lock is released on return, before anything is awaited.
Selection read_book(const SelectedRepair& in, Instant now) {
  Selection s;
  if (!in.send_book) return s;
  auto locked = in.send_book->lock();
  s.rtt = locked.book.repair_rtt.snapshot(now);
  s.route = s.rtt.route_generation;
  if (in.overheads) s.overheads = in.overheads(locked.book);
  return s;
}

// Writers are compared by identity, so an equal-looking stream on another writer object is a
// different binding.
bool same_binding(const native_rtp_feedback::RtxWriter& a, const native_rtp_feedback::RtxWriter& b) {
  return a.writer == b.writer && a.ssrc == b.ssrc && a.media_ssrc == b.media_ssrc && a.payload_type == b.payload_type;
}

// The pacer's question before it releases the repair: the checks run in
// this order and the first failure answers false. The send-book lock and
// the RTX slot's lock are taken one after the other, never together.
std::function<bool()> validity(const SelectedRepair& in, const Selection& at_selection, Instant written_at,
                               Instant deadline, std::optional<Duration> stale_override) {
  // Everything is captured by value because the predicate is called after the locals it was built
  // from may be gone.
  return [in, at_selection, written_at, deadline, stale_override]() {
    const Instant now = in.clock();
    if (now >= deadline) return false;
    if (in.game_mode && in.game_mode()) return false;
    if (in.admits && !in.admits()) return false;
    // Both a null pointer and an empty function mean the caller has no objection.
    if (in.extra && *in.extra && !(*in.extra)()) return false;
    if (in.send_book) {
      auto locked = in.send_book->lock();
      if (in.tag && locked.book.has_due_repair_event(*in.tag, now)) return false;
      if (in.overheads && in.overheads(locked.book) != at_selection.overheads) return false;
      const auto rtt = locked.book.repair_rtt.snapshot(now);
      if (rtt.route_generation != at_selection.route) return false;
      // A write time ahead of the clock counts as age zero rather than a negative age.
      const Duration age = now > written_at ? now - written_at : Duration::zero();
      // The bound is worked out again from the current round trip, so a shorter one can end the
      // repair before the fixed deadline does.
      if (age >= native_repair_history::repair_bound(stale_override, rtt)) return false;
    }
    // A missing slot fails the check, whereas a missing send book only skips its own checks.
    if (!in.rtx_slot) return false;
    const auto bound = in.rtx_slot->get();
    return bound && bound->writer && same_binding(*bound, in.binding);
  };
}

}  // namespace

// The first two counts are ignored: 1200 bytes with counts 12, 14, 16, 28 give 1200 + 8 + 16 + 28
// = 1252.
std::expected<std::uint16_t, std::string> repair_wire_size(std::size_t marshalled, const Overheads& o) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (marshalled > kMax - 8) return std::unexpected(std::string("repair size overflow"));
  std::uint64_t total = marshalled + 8;
  for (const std::uint64_t add : {o.counts[2], o.counts[3]}) {
    // Compares against the room left before adding, so the sum can't wrap around and pass the
    // 16-bit check below.
    if (add > kMax - total) return std::unexpected(std::string("repair size does not fit 16 bits"));
    total += add;
  }
  if (total > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(std::string("repair size does not fit 16 bits"));
  }
  return static_cast<std::uint16_t>(total);
}

// `history` is held by reference across the await, so it and the lease must outlive the task.
platform::runtime::Task<Result> selected_repair(NativeRepairHistory& history, std::uint16_t seq, SelectedRepair in) {
  const bool game = in.game_mode && in.game_mode();
  const bool rtx_bound = in.rtx_slot && in.rtx_slot->get().has_value();
  if (!history.eligible(game, rtx_bound)) {
    co_return std::unexpected(std::string("selected repair requires eligible Desktop history"));
  }
  auto* lease = history.lease(seq);
  if (!lease) co_return std::unexpected(std::string("selected repair lacks original ownership"));
  if (!history.find_on(seq, in.binding.media_ssrc)) {
    co_return std::unexpected(std::string("repair binding/parent SSRC mismatch"));
  }
  // Must be set before validity() copies `in`, because the predicate calls the clock without
  // testing it.
  if (!in.clock) in.clock = [] { return platform::runtime::now(); };
  const Instant now = in.clock();
  const Selection selection = read_book(in, now);
  const auto& stale_override = history.stale_bound_override();
  const Duration bound = native_repair_history::repair_bound(stale_override, selection.rtt);
  const auto written_at = history.written_at(seq);
  if (!written_at) co_return std::unexpected(std::string("selected repair lacks original write time"));
  auto deadline = platform::runtime::checked_add(*written_at, bound);
  if (!deadline) co_return std::unexpected(std::string("repair deadline overflow"));
  // The cutoff and the caller's deadline can only shorten the time: with 100 ms left, a 50 ms
  // cutoff gives 50, and a 20 ms caller deadline then gives 20.
  if (in.completion_cutoff && *in.completion_cutoff < *deadline) deadline = in.completion_cutoff;
  if (in.caller_deadline && *in.caller_deadline < *deadline) deadline = in.caller_deadline;
  // Too late to help: answered like a repair the pacer retired, no error.
  if (now >= *deadline) co_return native_repair_history::RepairRetired{};
  auto deadline_us = lease->deadline(*deadline);
  if (!deadline_us) co_return std::unexpected(deadline_us.error());
  auto wire = repair_wire_size(in.rtx.marshal_size(), selection.overheads);
  if (!wire) co_return std::unexpected(wire.error());
  // Built before the packet is moved out of `in`, since the predicate takes its own copy of the
  // whole struct.
  auto still_valid = validity(in, selection, *written_at, *deadline, stale_override);
  native_repair_history::LeaseRepair repair{.rtx = std::move(in.rtx),
                                            .writer = in.binding.writer,
                                            .still_valid = std::move(still_valid),
                                            .deadline_us = *deadline_us,
                                            .wire_size = *wire};
  auto verdict = co_await lease->write_repair(std::move(repair));
  co_return verdict;
}

}  // namespace tavric_host::lane_pump::native_selected_repair
