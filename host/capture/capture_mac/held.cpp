/*
 * Decides what to do with the held frame purely from its arguments: no state is kept and no lock
 * is taken, and acting on the result is left to the caller.
 */
#include "host/capture/capture_mac/held.h"

#include <algorithm>

namespace tavric_host::capture_mac::cadence {

bool key_outstanding(std::optional<std::uint32_t> key_from, std::optional<std::uint32_t> newest_key_out) {
  return key_from && (!newest_key_out || !fid_at_or_after(*newest_key_out, *key_from));
}

std::optional<std::uint32_t> held_key_from(const Held* previous, std::optional<std::uint32_t> newest_key_out,
                                           std::uint32_t fid, bool key) {
  // With key_from 8 outstanding, a new fid 11 that also asks for a key still holds 8, so a key at
  // 9 answers both.
  if (previous && key_outstanding(previous->key_from, newest_key_out)) return previous->key_from;
  if (key) return fid;
  return std::nullopt;
}

std::uint64_t held_retry_backoff_us(std::uint8_t tries) {
  // Capping the shift at 3 keeps a count such as 255 from shifting past the 64-bit width. Two
  // tries give 250,000 << 2 = 1,000,000 us.
  return std::min(HELD_BACKOFF_US << std::min<std::uint8_t>(tries, 3), HELD_BACKOFF_MAX_US);
}

HeldAction held_frame_action(const Held& held, std::uint64_t now_us, std::optional<std::uint32_t> newest_out,
                             std::optional<std::uint32_t> newest_key_out, bool current, bool lost, bool newer_stashed,
                             std::uint64_t since_last_submit_us, std::optional<std::uint64_t> interval_us) {
  using Kind = HeldAction::Kind;
  const bool delivered = newest_out && fid_at_or_after(*newest_out, held.rb.fid);
  const bool key_met = !key_outstanding(held.key_from, newest_key_out);
  if (!current || (delivered && key_met)) return {Kind::Done, false};
  // A slow encode is never submitted twice.
  if (!delivered && !lost) return {Kind::Wait, false};
  // Tested before the timing gates, so newer content takes over even while the back-off is still
  // running.
  if (newer_stashed) return {Kind::Superseded, !key_met};
  if (now_us < held.next_us || since_last_submit_us < interval_us.value_or(0)) return {Kind::Wait, false};
  return {Kind::Resubmit, !key_met};
}

}  // namespace tavric_host::capture_mac::cadence
