/*
 * Packs arrival records into status chunks and time deltas for one RTCP message, and unpacks such
 * a message again. Building starts with SetBase; AddReceivedPacket then turns each arrival into
 * symbols that AddDeltaSize feeds to last_chunk_, whose finished 16-bit words collect in
 * encoded_chunks_. Parse fills the same members from a payload, so ForAllPackets and Create read
 * one common state. size_bytes_ is kept in step with the chunks and deltas held, and Create relies
 * on it to reserve room and size the padding.
 */
#include "googcc/native/feedback/transport_feedback.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc::rtcp {

namespace {
// Header (4), common part (8), base sequence, status count, reference time
// and feedback count (8): an empty message.
constexpr size_t kEmptySizeBytes = 20;
constexpr size_t kChunkSizeBytes = 2;

int64_t Magnitude(int64_t value) { return value < 0 ? -value : value; }
}  // namespace

// ---- LastChunk ----

void TransportFeedback::LastChunk::Clear() {
  // The array keeps its old symbols; size_ decides which of them count.
  size_ = 0;
  all_same_ = true;
  has_large_delta_ = false;
}

// The layout stays open as long as possible: up to 7 symbols fit as two-bit codes whatever they
// are, up to 14 as single bits if none is 2, and past those limits only a run of one symbol can
// grow, to 8191.
bool TransportFeedback::LastChunk::CanAdd(uint8_t delta_size) const {
  if (size_ < kMaxTwoBitCapacity) return true;
  if (size_ < kMaxOneBitCapacity && !has_large_delta_ && delta_size != 2) return true;
  if (size_ < kMaxRunLengthCapacity && all_same_ && delta_sizes_[0] == delta_size) return true;
  return false;
}

void TransportFeedback::LastChunk::Add(uint8_t delta_size) {
  // Past 14 symbols CanAdd lets only equal ones through, so delta_sizes_[0] stands for the rest.
  if (size_ < kMaxOneBitCapacity) delta_sizes_[size_] = delta_size;
  ++size_;
  all_same_ = all_same_ && delta_size == delta_sizes_[0];
  has_large_delta_ = has_large_delta_ || delta_size == 2;
}

// AddDeltaSize calls this once CanAdd has refused a symbol, so a mixed chunk holds 7 to 14 here.
// At most 6 symbols stay behind, which leaves room for the refused one whatever its value.
uint16_t TransportFeedback::LastChunk::Emit() {
  if (all_same_) {
    const uint16_t chunk = EncodeRunLength();
    Clear();
    return chunk;
  }
  if (size_ == kMaxOneBitCapacity) {
    const uint16_t chunk = EncodeOneBit();
    Clear();
    return chunk;
  }
  // Mixed symbols with a two-byte delta: the first seven go out as a two-bit
  // vector and the rest start the next chunk.
  const uint16_t chunk = EncodeTwoBit(kMaxTwoBitCapacity);
  const size_t rest = size_ - kMaxTwoBitCapacity;
  std::array<uint8_t, kMaxOneBitCapacity> kept{};
  std::copy_n(delta_sizes_.begin() + kMaxTwoBitCapacity, rest, kept.begin());
  Clear();
  // Add recomputes the flags from the kept symbols alone: with 1, 0 and then eight 1s, the 0
  // leaves among the first seven and the kept 1, 1, 1 counts as uniform again.
  for (size_t i = 0; i < rest; ++i) Add(kept[i]);
  return chunk;
}

uint16_t TransportFeedback::LastChunk::EncodeLast() const {
  GOOGCC_CHECK(size_ > 0);
  if (all_same_) return EncodeRunLength();
  if (size_ <= kMaxTwoBitCapacity) return EncodeTwoBit(size_);
  // More than 7 mixed symbols cannot include a 2, so single bits suffice. Unused low bits stay
  // zero; the status count tells the reader where to stop.
  return EncodeOneBit();
}

void TransportFeedback::LastChunk::Decode(uint16_t chunk, size_t max_size) {
  Clear();
  if ((chunk & 0x8000) == 0) {
    const auto symbol = static_cast<uint8_t>((chunk >> 13) & 0x03);
    // A run may claim more symbols than the message still covers: a run of 100 with 5 left is cut
    // to 5.
    size_ = std::min<size_t>(chunk & 0x1FFF, max_size);
    delta_sizes_.fill(symbol);
    has_large_delta_ = symbol >= 2;
    return;
  }
  const bool two_bit = (chunk & 0x4000) != 0;
  const size_t capacity = two_bit ? kMaxTwoBitCapacity : kMaxOneBitCapacity;
  const size_t count = std::min(capacity, max_size);
  for (size_t i = 0; i < count; ++i) {
    // The first symbol sits highest: the shift goes from 12 down to 0 for two-bit codes and from
    // 13 down to 0 for single bits.
    const auto symbol = two_bit ? static_cast<uint8_t>((chunk >> (2 * (kMaxTwoBitCapacity - 1 - i))) & 0x03)
                                : static_cast<uint8_t>((chunk >> (kMaxOneBitCapacity - 1 - i)) & 0x01);
    Add(symbol);
  }
}

void TransportFeedback::LastChunk::AppendTo(std::vector<uint8_t>* deltas) const {
  // A run can be longer than the 14-entry array, so it is expanded by count from its first symbol.
  if (all_same_) {
    deltas->insert(deltas->end(), size_, delta_sizes_[0]);
  } else {
    deltas->insert(deltas->end(), delta_sizes_.begin(), delta_sizes_.begin() + static_cast<std::ptrdiff_t>(size_));
  }
}

uint16_t TransportFeedback::LastChunk::EncodeOneBit() const {
  uint16_t chunk = 0x8000;
  for (size_t i = 0; i < size_; ++i) chunk |= static_cast<uint16_t>(delta_sizes_[i] << (kMaxOneBitCapacity - 1 - i));
  return chunk;
}

// Symbols 1, 0, 2, 1 give 0xC000 | 0x1000 | 0x0200 | 0x0040 = 0xD240.
uint16_t TransportFeedback::LastChunk::EncodeTwoBit(size_t size) const {
  uint16_t chunk = 0xC000;
  for (size_t i = 0; i < size; ++i) {
    chunk |= static_cast<uint16_t>(delta_sizes_[i] << (2 * (kMaxTwoBitCapacity - 1 - i)));
  }
  return chunk;
}

// The top bit stays clear, which is how Decode recognises a run: 20 packets of symbol 1 give
// 0x2014.
uint16_t TransportFeedback::LastChunk::EncodeRunLength() const {
  return static_cast<uint16_t>((delta_sizes_[0] << 13) | size_);
}

// ---- TransportFeedback ----

void TransportFeedback::Clear() {
  num_seq_no_ = 0;
  last_timestamp_ = BaseTime();
  received_packets_.clear();
  encoded_chunks_.clear();
  last_chunk_.Clear();
  size_bytes_ = kEmptySizeBytes;
}

void TransportFeedback::SetBase(uint16_t base_sequence, Timestamp ref_timestamp) {
  // Deltas chain from the base, so moving it after a packet is stored would shift the stored
  // times.
  GOOGCC_CHECK(received_packets_.empty());
  base_seq_no_ = base_sequence;
  // The part below one tick is dropped here and picked up by the first delta: a reference of 4,930
  // ms gives tick 77 (4,928 ms), and a packet at 4,930 ms then gets a delta of 2 ms.
  base_time_ticks_ = static_cast<int32_t>((ref_timestamp.us() % kTimeWrapPeriod.us()) / kBaseTimeTick.us());
  last_timestamp_ = BaseTime();
}

bool TransportFeedback::AddReceivedPacket(uint16_t sequence_number, Timestamp timestamp) {
  // Numbers skipped since the previous packet are reported as not received.
  const auto next = static_cast<uint16_t>(base_seq_no_ + num_seq_no_);
  // The 16-bit cast carries across the sequence wrap: base 65534 with one status so far expects
  // 65535, so number 0 gives 1 skipped. A repeat of the previous number gives 65535 and is refused
  // as a step back.
  const auto skipped = static_cast<uint16_t>(sequence_number - next);
  if (num_seq_no_ > 0 && skipped > 0x7FFF) return false;  // a step back
  if (size_t{num_seq_no_} + skipped + 1 > 0xFFFF) return false;

  // The delta in 250 us ticks from the previous packet, taken across the
  // reference time's wrap as the shortest step.
  int64_t delta_us = (timestamp - last_timestamp_).us() % kTimeWrapPeriod.us();
  if (delta_us > kTimeWrapPeriod.us() / 2) delta_us -= kTimeWrapPeriod.us();
  // BaseTime() lies one period up, so with a base of 4,928 ms a first packet at 4,930 ms starts as
  // 2 ms minus a period; adding the period back leaves 2 ms, or 8 ticks.
  if (delta_us < -kTimeWrapPeriod.us() / 2) delta_us += kTimeWrapPeriod.us();
  const int64_t delta_ticks = static_cast<int64_t>(std::llround(static_cast<double>(delta_us) / kDeltaTick.us()));
  if (delta_ticks < INT16_MIN || delta_ticks > INT16_MAX) {
    GOOGCC_LOG(LS_WARNING) << "Delta " << delta_ticks << " for packet " << sequence_number
                           << " doesn't fit 16 bits of 250 us.";
    return false;
  }
  // One byte covers 0 to 255 ticks, up to 63.75 ms; a longer gap or a negative step takes the
  // signed two-byte form. The size doubles as the chunk symbol.
  const uint8_t delta_size = (delta_ticks >= 0 && delta_ticks <= 0xFF) ? 1 : 2;

  // Work on a copy so that a refusal part-way leaves the message unchanged.
  const uint16_t saved_count = num_seq_no_;
  // Chunks are only appended below, so the old count is enough to undo them. received_packets_ and
  // last_timestamp_ change only after the last check.
  const auto saved_chunks = encoded_chunks_.size();
  const LastChunk saved_last = last_chunk_;
  const size_t saved_size = size_bytes_;
  for (uint16_t i = 0; i < skipped; ++i) {
    if (!AddDeltaSize(0)) {
      num_seq_no_ = saved_count;
      encoded_chunks_.resize(saved_chunks);
      last_chunk_ = saved_last;
      size_bytes_ = saved_size;
      return false;
    }
  }
  if (!AddDeltaSize(delta_size) || size_bytes_ + delta_size > kMaxSizeBytes) {
    num_seq_no_ = saved_count;
    encoded_chunks_.resize(saved_chunks);
    last_chunk_ = saved_last;
    size_bytes_ = saved_size;
    return false;
  }
  received_packets_.push_back({sequence_number, static_cast<int16_t>(delta_ticks)});
  // Advancing by the rounded ticks, not to timestamp itself, keeps rounding errors from adding up:
  // arrivals at 300, 600 and 900 us after the base give 1, 1 and 2 ticks.
  last_timestamp_ += kDeltaTick * delta_ticks;
  size_bytes_ += delta_size;
  return true;
}

bool TransportFeedback::AddDeltaSize(uint8_t delta_size) {
  if (num_seq_no_ == 0xFFFF) return false;
  if (last_chunk_.Empty() || !last_chunk_.CanAdd(delta_size)) {
    // Room is checked before Emit changes the chunk. The two bytes are booked when a chunk opens,
    // so the one Create writes with EncodeLast is already counted.
    if (size_bytes_ + kChunkSizeBytes > kMaxSizeBytes) return false;
    if (!last_chunk_.Empty()) encoded_chunks_.push_back(last_chunk_.Emit());
    // Whatever Emit kept, or this symbol, now fills a new chunk.
    size_bytes_ += kChunkSizeBytes;
  }
  last_chunk_.Add(delta_size);
  ++num_seq_no_;
  return true;
}

bool TransportFeedback::Parse(const CommonHeader& packet) {
  const size_t end = packet.payload_size_bytes();
  if (end < kMinPayloadSizeBytes) {
    // A refused message must not leave an earlier one's packets behind.
    Clear();
    GOOGCC_LOG(LS_WARNING) << "Buffer too small (" << end
                           << " bytes) to fit a FeedbackPacket. Minimum size = " << kMinPayloadSizeBytes;
    return false;
  }
  const uint8_t* payload = packet.payload();
  ParseCommonFeedback(payload);
  base_seq_no_ = wire::Read16(payload + 8);
  const uint16_t status_count = wire::Read16(payload + 10);
  base_time_ticks_ = static_cast<int32_t>(wire::Read24(payload + 12));
  feedback_seq_ = payload[15];
  include_timestamps_ = true;
  // Clear restarts last_timestamp_ from BaseTime(), so base_time_ticks_ has to be read first.
  Clear();

  if (status_count == 0) {
    GOOGCC_LOG(LS_WARNING) << "Empty feedback messages not allowed.";
    return false;
  }

  std::vector<uint8_t> delta_sizes;
  delta_sizes.reserve(status_count);
  size_t index = 16;
  // A run of length zero adds no symbols but still moves index on, so the bounds check ends the
  // loop at the latest.
  while (delta_sizes.size() < status_count) {
    if (index + kChunkSizeBytes > end) {
      GOOGCC_LOG(LS_WARNING) << "Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    const uint16_t chunk = wire::Read16(payload + index);
    index += kChunkSizeBytes;
    encoded_chunks_.push_back(chunk);
    last_chunk_.Decode(chunk, status_count - delta_sizes.size());
    last_chunk_.AppendTo(&delta_sizes);
  }
  // The last chunk is kept decoded only.
  encoded_chunks_.pop_back();
  num_seq_no_ = status_count;

  uint16_t seq_no = base_seq_no_;
  // Symbols 0, 1 and 2 equal the byte length of their delta, so the sum is the space the deltas
  // need.
  const size_t recv_delta_size = std::accumulate(delta_sizes.begin(), delta_sizes.end(), size_t{0});
  if (index + recv_delta_size > end) {
    // Too short for its deltas: the arrivals are known, their times are not.
    include_timestamps_ = false;
    for (const uint8_t delta_size : delta_sizes) {
      if (delta_size > 0) received_packets_.push_back({seq_no, 0});
      ++seq_no;
    }
    // The deltas are not counted, since Create leaves them out too when include_timestamps_ is
    // false.
    size_bytes_ = CommonHeader::kHeaderSizeBytes + index;
    return true;
  }

  for (const uint8_t delta_size : delta_sizes) {
    switch (delta_size) {
      case 0: break;
      case 1: {
        const int16_t delta = payload[index];
        received_packets_.push_back({seq_no, delta});
        last_timestamp_ += kDeltaTick * delta;
        index += 1;
        break;
      }
      case 2: {
        const auto delta = static_cast<int16_t>(wire::Read16(payload + index));
        received_packets_.push_back({seq_no, delta});
        last_timestamp_ += kDeltaTick * delta;
        index += 2;
        break;
      }
      default:
        GOOGCC_LOG(LS_WARNING) << "Invalid delta_size for seq_no " << seq_no;
        Clear();
        return false;
    }
    ++seq_no;
  }
  size_bytes_ = CommonHeader::kHeaderSizeBytes + index;
  return true;
}

Timestamp TransportFeedback::BaseTime() const {
  return Timestamp::Zero() + kTimeWrapPeriod + kBaseTimeTick * base_time_ticks_;
}

TimeDelta TransportFeedback::GetBaseDelta(Timestamp prev_timestamp) const {
  if (prev_timestamp.IsMinusInfinity()) return TimeDelta::PlusInfinity();
  if (prev_timestamp.IsPlusInfinity()) return TimeDelta::MinusInfinity();
  const TimeDelta delta = BaseTime() - prev_timestamp;
  const TimeDelta below = delta - kTimeWrapPeriod;
  const TimeDelta above = delta + kTimeWrapPeriod;
  TimeDelta best = delta;
  if (Magnitude(below.us()) < Magnitude(best.us())) best = below;
  // With the previous base at tick 16,777,215 and this one at 0, the plain difference is almost a
  // full period back, while above is one tick, 64 ms, forward.
  if (Magnitude(above.us()) < Magnitude(best.us()) && Magnitude(above.us()) < Magnitude(below.us())) best = above;
  return best;
}

// received_packets_ is in sequence order, so one iterator keeps pace with the numbers. After a
// parse without times the stored deltas are zero, and handler gets zero for each received packet.
void TransportFeedback::ForAllPackets(const std::function<void(uint16_t, TimeDelta)>& handler) const {
  TimeDelta delta_since_base = TimeDelta::Zero();
  auto received = received_packets_.begin();
  uint16_t seq_no = base_seq_no_;
  for (size_t i = 0; i < num_seq_no_; ++i, ++seq_no) {
    if (received != received_packets_.end() && received->sequence_number == seq_no) {
      delta_since_base += received->delta();
      handler(seq_no, delta_since_base);
      ++received;
    } else {
      handler(seq_no, TimeDelta::PlusInfinity());
    }
  }
}

size_t TransportFeedback::BlockLength() const { return (size_bytes_ + 3) & ~size_t{3}; }

bool TransportFeedback::Create(uint8_t* packet, size_t* index, size_t max_length,
                               const PacketReadyCallback& callback) const {
  if (num_seq_no_ == 0) return false;
  // Nothing of this message is written until the whole padded block fits.
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  const size_t position_end = *index + BlockLength();
  const size_t padding_length = BlockLength() - size_bytes_;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), padding_length > 0, packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;

  wire::Write16(&packet[*index], base_seq_no_);
  wire::Write16(&packet[*index + 2], num_seq_no_);
  wire::Write24(&packet[*index + 4], static_cast<uint32_t>(base_time_ticks_));
  packet[*index + 7] = feedback_seq_;
  *index += 8;

  for (const uint16_t chunk : encoded_chunks_) {
    wire::Write16(&packet[*index], chunk);
    *index += kChunkSizeBytes;
  }
  if (!last_chunk_.Empty()) {
    wire::Write16(&packet[*index], last_chunk_.EncodeLast());
    *index += kChunkSizeBytes;
  }
  if (include_timestamps_) {
    for (const ReceivedPacket& received : received_packets_) {
      if (received.delta_ticks >= 0 && received.delta_ticks <= 0xFF) {
        packet[(*index)++] = static_cast<uint8_t>(received.delta_ticks);
      } else {
        wire::Write16(&packet[*index], static_cast<uint16_t>(received.delta_ticks));
        *index += 2;
      }
    }
  }
  if (padding_length > 0) {
    // The last padding byte holds the padding length, itself included: a 26-byte message grows to
    // 28 with bytes 0 and 2.
    for (size_t i = 0; i + 1 < padding_length; ++i) packet[(*index)++] = 0;
    packet[(*index)++] = static_cast<uint8_t>(padding_length);
  }
  // Fails if size_bytes_ has drifted from the bytes actually written.
  GOOGCC_CHECK_EQ(*index, position_end);
  return true;
}

}  // namespace webrtc::rtcp
