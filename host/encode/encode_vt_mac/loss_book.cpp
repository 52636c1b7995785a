/*
 * Keeps a queue of lost frames, keyed by session and frame id and guarded by a mutex, beside an
 * atomic count that needs no lock. Both ways of noting a loss end in the same append, and lookups
 * scan the queue. The two are independent: noting a loss does not raise the count, and clearing a
 * session does not lower it.
 */
#include "host/encode/encode_vt_mac/loss_book.h"

#include <algorithm>

#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/log.h"

namespace tavric_host::encode_vt_mac {

std::uint64_t LossBook::note_frame_dropped() noexcept { return frames_dropped_.fetch_add(1) + 1; }

std::uint64_t LossBook::frames_dropped() const noexcept { return frames_dropped_.load(); }

void LossBook::note_loss_receipt(std::uintptr_t session, std::uint32_t fid, const VtLossReceipt& receipt) {
  {
    std::lock_guard lock(mu_);
    // Evicting before the push holds the size at the bound: with 64 entries held, the next note
    // removes the front one, whichever session it belongs to.
    if (entries_.size() >= kLossBookBound) entries_.pop_front();
    entries_.push_back({session, fid, receipt});
  }
  // Logged after the lock's scope ends, so a slow log does not hold up lookups.
  if (base_au_diag::enabled()) {
    TAVRIC_INFO("tavric_host::encode_vt_mac", "BASE VT terminal loss receipt", {"session", session}, {"fid", fid},
                {"reason", receipt.reason}, {"status", receipt.status}, {"info_flags", receipt.info_flags},
                {"sample_was_null", receipt.sample_was_null});
  }
}

void LossBook::note_lost(std::uintptr_t session, std::uint32_t fid) {
  note_loss_receipt(session, fid, VtLossReceipt{});
}

bool LossBook::lost(std::uintptr_t session, std::uint32_t fid) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.rbegin(), entries_.rend(),
                     [&](const Entry& e) { return e.session == session && e.fid == fid; });
}

void LossBook::clear(std::uintptr_t session) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.session == session; });
}

std::size_t LossBook::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tavric_host::encode_vt_mac
