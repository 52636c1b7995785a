/*
 * Hands out the 16-bit numbers of a stream from one 64-bit atomic counter that clones share by
 * pointer. The low 16 bits of the counter are the number and the bits above count the wraps, so
 * both come from a single atomic value without a lock.
 */
#include "platform/webrtc/rtp/sequencer.h"

#include "platform/crypto/random.h"

namespace platform::webrtc::rtp {

Result<std::unique_ptr<Sequencer>> Sequencer::random() {
  auto r = platform::crypto::random_below(0x8000);
  if (!r) return fail(ErrorCode::backend_failure, "No random start for an RTP sequence: " + r.error().message);
  return starting_at(static_cast<std::uint16_t>(*r));
}

std::unique_ptr<Sequencer> Sequencer::starting_at(std::uint16_t first) {
  auto state = std::make_shared<State>();
  state->first = first;
  state->next.store(first, std::memory_order_relaxed);
  return std::unique_ptr<Sequencer>(new Sequencer(std::move(state)));
}

std::uint16_t Sequencer::next_sequence_number() {
  return static_cast<std::uint16_t>(state_->next.fetch_add(1, std::memory_order_relaxed));
}

std::uint64_t Sequencer::roll_over_count() const {
  std::uint64_t next = state_->next.load(std::memory_order_relaxed);
  // next is one past the last number, hence the minus 1: from 65534, three calls leave 65537, and
  // 65536 >> 16 is 1.
  return next == state_->first ? 0 : (next - 1) >> 16;
}

bool Sequencer::give_back(std::uint16_t seq) {
  std::uint64_t next = state_->next.load(std::memory_order_relaxed);
  if (next == state_->first || static_cast<std::uint16_t>(next - 1) != seq) return false;
  // Also false when another clone draws a number after the load above.
  return state_->next.compare_exchange_strong(next, next - 1, std::memory_order_relaxed);
}

std::unique_ptr<Sequencer> Sequencer::clone() const { return std::unique_ptr<Sequencer>(new Sequencer(state_)); }

}  // namespace platform::webrtc::rtp
