/*
 * Packs lost sequence numbers into 4-byte items and back, and writes them as one or more RTCP
 * packets. SetPacketIds and Parse each replace both the plain list and the packed items, so the
 * two stay in step; Create and BlockLength work from the packed form.
 */
#include "googcc/native/reports/nack.h"

#include <algorithm>
#include <utility>

#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc::rtcp {

namespace {
// Header and common part.
constexpr size_t kNackOverhead = CommonHeader::kHeaderSizeBytes + Rtpfb::kCommonFeedbackLength;
}  // namespace

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length) {
  SetPacketIds(std::vector<uint16_t>(nack_list, nack_list + length));
}

void Nack::SetPacketIds(std::vector<uint16_t> nack_list) {
  packet_ids_ = std::move(nack_list);
  Pack();
}

bool Nack::Parse(const CommonHeader& packet) {
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < kCommonFeedbackLength + kNackItemLength) {
    GOOGCC_LOG(LS_WARNING) << "Payload length " << payload_size << " is too small for a Nack.";
    // Clearing both lists keeps an object reused for a failed parse from still showing its earlier
    // content.
    packed_.clear();
    packet_ids_.clear();
    return false;
  }
  // The 2 words taken off are the common part: a payload of 16 bytes holds 2 items.
  const size_t item_count = payload_size / 4 - 2;
  ParseCommonFeedback(packet.payload());
  const uint8_t* item = packet.payload() + kCommonFeedbackLength;
  packed_.clear();
  packed_.reserve(item_count);
  for (size_t i = 0; i < item_count; ++i, item += kNackItemLength) {
    packed_.push_back({wire::Read16(item), wire::Read16(item + 2)});
  }
  Unpack();
  return true;
}

size_t Nack::BlockLength() const { return kNackOverhead + packed_.size() * kNackItemLength; }

bool Nack::Create(uint8_t* packet, size_t* index, size_t max_length, const PacketReadyCallback& callback) const {
  size_t nack_index = 0;
  while (nack_index < packed_.size()) {
    const size_t bytes_left = max_length - *index;
    if (bytes_left < kNackOverhead + kNackItemLength) {
      if (!OnBufferFull(packet, index, callback)) return false;
      continue;
    }
    // Takes as many items as fit; the rest go into another packet with its own header.
    const size_t items = std::min((bytes_left - kNackOverhead) / kNackItemLength, packed_.size() - nack_index);
    CreateHeader(kFeedbackMessageType, kPacketType, items + 2, packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    for (size_t i = nack_index; i < nack_index + items; ++i) {
      wire::Write16(packet + *index, packed_[i].first_pid);
      wire::Write16(packet + *index + 2, packed_[i].bitmask);
      *index += kNackItemLength;
    }
    nack_index += items;
  }
  return true;
}

void Nack::Pack() {
  packed_.clear();
  auto it = packet_ids_.begin();
  while (it != packet_ids_.end()) {
    PackedNack item{*it++, 0};
    while (it != packet_ids_.end()) {
      // The 16-bit result wraps, so 0 after 65535 gives shift 0. For 10, 11, 26, 27 the shifts
      // from 10 are 0, 15 and 16: the first item is 10 with mask 0x8001, and 27 starts a new one.
      // A repeat of the first number gives 65535 and also starts a new item.
      const auto shift = static_cast<uint16_t>(*it - item.first_pid - 1);
      if (shift > 15) break;
      item.bitmask = static_cast<uint16_t>(item.bitmask | (1u << shift));
      ++it;
    }
    packed_.push_back(item);
  }
}

void Nack::Unpack() {
  packet_ids_.clear();
  for (const PackedNack& item : packed_) {
    packet_ids_.push_back(item.first_pid);
    for (uint16_t bit = 0; bit < 16; ++bit) {
      if ((item.bitmask & (1u << bit)) != 0) packet_ids_.push_back(static_cast<uint16_t>(item.first_pid + bit + 1));
    }
  }
}

}  // namespace webrtc::rtcp
