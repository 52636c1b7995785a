/*
 * Hands out media sequence numbers, one of which can be held back for a tail packet, builds the
 * tail padding and RTX packets, and keeps at most one delayed tail write waiting. A reserved
 * number goes either to commit_tail, which spends it, or to the next media packet. A sentinel goes
 * from arm or arm_idle through take to the caller, who passes it to written after the write so
 * that a repeat can be scheduled.
 */
#include "host/lanes/lane_pump/native_repair/native_wire.h"

#include <utility>

#include "platform/runtime/panic.h"

namespace tavric_host::lane_pump::native_wire {

// An empty value counts as set and is not "1", so it turns the switch off.
bool on_unless_other(const platform::env::Value& v) { return !v.is_set() || v.text() == "1"; }
bool on_only_one(const platform::env::Value& v) { return v.text() == "1"; }

constinit const platform::env::Switch<bool> kKeyTailPadding("TAVRIC_NATIVE_KEY_TAIL_PADDING", on_unless_other);
constinit const platform::env::Switch<bool> kFirstKeyTailSentinel("TAVRIC_NATIVE_FIRST_KEY_TAIL_SENTINEL", on_only_one);
constinit const platform::env::Switch<bool> kIdleTailDiscovery("TAVRIC_NATIVE_IDLE_TAIL_DISCOVERY", on_only_one);

NativeMediaSequence::NativeMediaSequence(std::unique_ptr<rtp::Sequencer> sequence) : inner_(std::make_shared<Inner>()) {
  inner_->sequence = std::move(sequence);
}

std::uint16_t NativeMediaSequence::next_sequence_number() {
  const std::lock_guard lock(inner_->mutex);
  // exchange empties the slot as it reads it, so the held number goes out once and the counter,
  // already past it, resumes with the following one.
  if (inner_->pending_tail) return std::exchange(inner_->pending_tail, std::nullopt)->first;
  return inner_->sequence->next_sequence_number();
}

std::uint64_t NativeMediaSequence::roll_over_count() const {
  const std::lock_guard lock(inner_->mutex);
  // Reserving has already moved the counter, so the stored count is returned instead: the caller
  // sees the value from before the reservation, as though the number had not been drawn yet.
  if (inner_->pending_tail) return inner_->pending_tail->second;
  return inner_->sequence->roll_over_count();
}

std::uint16_t NativeMediaSequence::reserve_tail() {
  const std::lock_guard lock(inner_->mutex);
  if (inner_->pending_tail) return inner_->pending_tail->first;
  // The count must be read before the number is drawn, because drawing can change it: when the
  // number after 65535 is drawn, the counter's count goes up by one, and the pair has to keep the
  // earlier value.
  const std::uint64_t roc = inner_->sequence->roll_over_count();
  const std::uint16_t seq = inner_->sequence->next_sequence_number();
  inner_->pending_tail = std::pair{seq, roc};
  return seq;
}

void NativeMediaSequence::commit_tail(std::uint16_t seq) {
  const std::lock_guard lock(inner_->mutex);
  // A second commit panics too, as does one made after a media packet took the number, since both
  // find the slot empty.
  if (!inner_->pending_tail || inner_->pending_tail->first != seq) {
    platform::runtime::panic("tail/media allocation overlapped");
  }
  inner_->pending_tail.reset();
}

std::optional<std::uint16_t> NativeMediaSequence::pending_tail() const {
  const std::lock_guard lock(inner_->mutex);
  if (!inner_->pending_tail) return std::nullopt;
  return inner_->pending_tail->first;
}

rtp::Packet tail_padding_packet(const rtp::Packet& last, std::uint8_t payload_type, std::uint16_t seq) {
  rtp::Packet pad;
  pad.header.padding = true;
  pad.header.payload_type = payload_type;
  pad.header.sequence_number = seq;
  pad.header.timestamp = last.header.timestamp;
  pad.header.ssrc = last.header.ssrc;
  pad.padding_size = 4;
  return pad;
}

bool NativeTailSentinelState::arm(NativeTailSentinel sentinel) {
  // Taking or writing the sentinel does not clear the flag, so a later call is still refused, and
  // it leaves pending_ as it was.
  if (first_key_armed_) return false;
  first_key_armed_ = true;
  pending_ = std::move(sentinel);
  return true;
}

void NativeTailSentinelState::arm_idle(NativeTailSentinel sentinel, platform::runtime::Instant now) {
  sentinel.remaining = 2;
  sentinel.due = now + kIdleTailDelay;
  // Replaces a sentinel that is still waiting, a first-key one included.
  pending_ = std::move(sentinel);
}

void NativeTailSentinelState::written(NativeTailSentinel sentinel, platform::runtime::Instant now) {
  // Testing before the decrement also keeps a count of 0 from wrapping to 255. An idle sentinel
  // goes from 2 to 1 and is scheduled again; at 1 it ends.
  if (sentinel.remaining <= 1) return;
  --sentinel.remaining;
  sentinel.due = now + kIdleTailRepeat;
  pending_ = std::move(sentinel);
}

std::uint16_t next_rtx_seq(RtxCounter& counter, std::uint16_t& last) {
  last = counter.next(last);
  return last;
}

rtp::Packet rtx_repair_packet(const rtp::Packet& original, RtxBinding binding, std::uint16_t rtx_seq) {
  rtp::Packet rtx;
  rtx.header.marker = original.header.marker;
  rtx.header.payload_type = binding.payload_type;
  rtx.header.sequence_number = rtx_seq;
  rtx.header.timestamp = original.header.timestamp;
  rtx.header.ssrc = binding.ssrc;
  // Only the payload is carried over; the original's header extensions stay behind.
  const auto body = original.payload_view();
  rtp::Bytes payload;
  payload.reserve(body.size() + 2);
  // High byte first: original number 0x1234 puts 0x12, 0x34 ahead of the payload.
  payload.push_back(static_cast<std::uint8_t>(original.header.sequence_number >> 8U));
  payload.push_back(static_cast<std::uint8_t>(original.header.sequence_number & 0xFFU));
  payload.insert(payload.end(), body.begin(), body.end());
  rtx.payload = rtp::share(std::move(payload));
  return rtx;
}

}  // namespace tavric_host::lane_pump::native_wire
