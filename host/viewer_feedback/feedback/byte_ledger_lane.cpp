// What a forwarder lane books in its ledger beside the hand-offs themselves:
// arrivals and drops, the key in delivery and its decode watch, the pending
// hand-off's close, and an abandoned successor of the last full key.
#include <limits>

#include "host/viewer_feedback/feedback/byte_ledger.h"

namespace tavric_host::feedback {
namespace {

std::uint64_t lane_count_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void ByteLedger::count_ingested() { handed_units_ = lane_count_add(handed_units_, 1); }

void ByteLedger::count_discarded(std::uint64_t n) { discarded_units_ = lane_count_add(discarded_units_, n); }

void ByteLedger::note_congestion() { fb_.counter = lane_count_add(fb_.counter, 1); }

void ByteLedger::begin_key_delivery(std::uint32_t fid) {
  key_in_delivery_ = fid;
  fb_.key_decode_watch = KeyDecodeWatch{std::nullopt, fid, false, 0};
}

std::optional<std::uint32_t> ByteLedger::replaced_fid() const noexcept {
  if (!key_in_delivery_ || !fb_.key_decode_watch || !fb_.key_decode_watch->generation_moved) return std::nullopt;
  return fb_.key_decode_watch->fid_threshold;
}

void ByteLedger::close_pending_handoff(std::uint64_t token) {
  if (pending_ && pending_->token == token) pending_.reset();
}

void ByteLedger::note_abandoned_successor(std::uint64_t source_gen, std::uint32_t fid, std::uint64_t now_us) {
  if (!full_key_ || full_key_->key_source_gen != source_gen || fid <= full_key_->key_fid) return;
  if (abandoned_successor_ && abandoned_successor_->key_source_gen == full_key_->key_source_gen &&
      abandoned_successor_->key_fid == full_key_->key_fid) {
    return;
  }
  abandoned_successor_ = AbandonedSuccessor{full_key_->key_source_gen, full_key_->key_fid, fid, now_us};
}

}  // namespace tavric_host::feedback
