/*
 * Builds the packet directly in its wire form: the setters update a cached field and the matching
 * bytes in the buffer together. The parts are laid out front to back, so new extension elements
 * come first, then the payload, then padding; each step sets the buffer's end again. Writes go
 * through WriteAt, which unshares the buffer, so a copied packet is not affected. The settings
 * parsed from a field trial at the end are independent of the packet code.
 */
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
constexpr uint8_t kRtpVersion = 2;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr int kMaxOneByteId = 14;
constexpr size_t kMaxOneByteLength = 16;
}  // namespace

RtpPacket::RtpPacket(const RtpHeaderExtensionMap* extensions, size_t capacity)
    : extensions_(extensions != nullptr ? *extensions : RtpHeaderExtensionMap()), buffer_(0, capacity) {
  // The buffer starts empty with only its capacity reserved; a capacity below 12 is grown here.
  buffer_.SetSize(kFixedHeaderSize);
  uint8_t* header = buffer_.MutableData();
  std::memset(header, 0, kFixedHeaderSize);
  // 2 << 6 is 0x80: version 2 in the top two bits, with the padding bit, extension bit and CSRC
  // count zero.
  header[0] = kRtpVersion << 6;
}

void RtpPacket::WriteBigEndian16(size_t offset, uint16_t value) {
  uint8_t* at = WriteAt(offset);
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void RtpPacket::WriteBigEndian32(size_t offset, uint32_t value) {
  uint8_t* at = WriteAt(offset);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void RtpPacket::SetMarker(bool marker_bit) {
  marker_ = marker_bit;
  // Byte 1 holds the marker in its top bit and the payload type in the lower seven, so each setter
  // must keep the other's bits.
  uint8_t* byte = WriteAt(1);
  *byte = marker_ ? (*byte | 0x80) : (*byte & 0x7F);
}

void RtpPacket::SetPayloadType(uint8_t payload_type) {
  payload_type_ = payload_type & 0x7F;
  uint8_t* byte = WriteAt(1);
  *byte = static_cast<uint8_t>((*byte & 0x80) | payload_type_);
}

void RtpPacket::SetSequenceNumber(uint16_t seq_no) {
  sequence_number_ = seq_no;
  WriteBigEndian16(2, seq_no);
}

void RtpPacket::SetTimestamp(uint32_t timestamp) {
  timestamp_ = timestamp;
  WriteBigEndian32(4, timestamp);
}

void RtpPacket::SetSsrc(uint32_t ssrc) {
  ssrc_ = ssrc;
  WriteBigEndian32(8, ssrc);
}

uint8_t* RtpPacket::SetPayloadSize(size_t size_bytes) {
  // The buffer ends after the payload, so padding set earlier is gone.
  if (padding_size_ != 0) {
    padding_size_ = 0;
    *WriteAt(0) &= static_cast<uint8_t>(~kPaddingBit);
  }
  payload_size_ = size_bytes;
  // Unlike SetPadding, this may grow the buffer past its initial capacity, so pointers and spans
  // obtained earlier must not be used afterwards.
  buffer_.SetSize(payload_offset_ + payload_size_);
  return WriteAt(payload_offset_);
}

bool RtpPacket::SetPadding(uint8_t padding_bytes) {
  // Checked before any change, so a refusal leaves the packet and its earlier padding as they
  // were.
  if (payload_offset_ + payload_size_ + padding_bytes > buffer_.capacity()) {
    GOOGCC_LOG(LS_WARNING) << "Cannot set padding size " << static_cast<int>(padding_bytes) << ", only "
                           << (buffer_.capacity() - payload_offset_ - payload_size_) << " bytes left in buffer.";
    return false;
  }
  padding_size_ = padding_bytes;
  // The size is counted from the payload's end, so a repeated call replaces the padding instead of
  // adding to it.
  buffer_.SetSize(payload_offset_ + payload_size_ + padding_size_);
  uint8_t* header = WriteAt(0);
  if (padding_size_ > 0) {
    uint8_t* padding = WriteAt(payload_offset_ + payload_size_);
    std::memset(padding, 0, padding_size_ - 1);
    // The last padding byte carries the padding length, itself included: 3 gives the bytes 0, 0,
    // 3.
    padding[padding_size_ - 1] = padding_size_;
    header[0] |= kPaddingBit;
  } else {
    header[0] &= static_cast<uint8_t>(~kPaddingBit);
  }
  return true;
}

std::span<uint8_t> RtpPacket::AllocateExtension(RTPExtensionType type, size_t length) {
  if (type <= kRtpExtensionNone || type >= kRtpExtensionNumberOfExtensions) return {};
  const bool mixed = extensions_.ExtmapAllowMixed();
  if (length == 0 || length > 255 || (!mixed && length > kMaxOneByteLength)) return {};
  const uint8_t id = extensions_.GetId(type);
  // The id comes from the packet's own copy of the map, so types registered in the source map
  // after construction are not found here.
  if (id == RtpHeaderExtensionMap::kInvalidId) return {};
  if (!mixed && id > kMaxOneByteId) return {};
  return AllocateRawExtension(id, length);
}

std::span<const uint8_t> RtpPacket::FindExtension(int id) const {
  for (const ExtensionInfo& entry : extension_entries_) {
    // An element of length zero also yields an empty span, so callers cannot tell it from a
    // missing one.
    if (entry.id == id) return {data() + entry.offset, entry.length};
  }
  return {};
}

std::span<uint8_t> RtpPacket::AllocateRawExtension(int id, size_t length) {
  if (id < 1 || id > 255 || length > 255) {
    GOOGCC_LOG(LS_ERROR) << "Invalid extension id " << id << " or length " << length;
    return {};
  }
  for (const ExtensionInfo& entry : extension_entries_) {
    if (entry.id != id) continue;
    // This lookup precedes the payload and padding checks, so an element already in place can
    // still be rewritten once the payload is set.
    if (entry.length == length) return {WriteAt(entry.offset), entry.length};
    GOOGCC_LOG(LS_ERROR) << "Length mismatch for extension id " << id << ": expected " << static_cast<int>(entry.length)
                         << ". received " << length;
    return {};
  }
  // A new element moves the payload offset and FinishExtensionBlock cuts the buffer off there, so
  // payload or padding already written would be lost.
  if (payload_size_ != 0) {
    GOOGCC_LOG(LS_ERROR) << "Can't add new extension id " << id << " after payload was set.";
    return {};
  }
  if (padding_size_ != 0) {
    GOOGCC_LOG(LS_ERROR) << "Can't add new extension id " << id << " after padding was set.";
    return {};
  }
  // A one-byte element header stores the length minus one in four bits, which covers 1 to 16 and
  // cannot express an empty element.
  const bool two_byte_required = id > kMaxOneByteId || length == 0 || length > kMaxOneByteLength;
  if (two_byte_required && !extensions_.ExtmapAllowMixed()) {
    // Only peers that accept mixed elements can read two-byte ones.
    GOOGCC_LOG(LS_ERROR) << "Extension id " << id << " with length " << length
                         << " needs two-byte header extensions, which are not allowed.";
    return {};
  }
  const size_t extensions_offset = ExtensionsOffset();
  uint16_t profile_id = two_byte_required ? kTwoByteExtensionProfileId : kOneByteExtensionProfileId;
  if (!extension_entries_.empty()) {
    // The four bytes before the elements are the profile id and the word count. The profile is
    // read back because an earlier element may have switched the block to two-byte form, which
    // later small elements must then follow.
    const uint8_t* profile = data() + extensions_offset - 4;
    profile_id = static_cast<uint16_t>((profile[0] << 8) | profile[1]);
    if (two_byte_required && profile_id == kOneByteExtensionProfileId) {
      // Promotion costs one more byte per existing element, and the new one takes 2 + length. With
      // elements of 2 and 1 data bytes (5 bytes in all) and a new one of 1, that is 16 + 5 + 2 + 2
      // + 1 = 26. Testing this first keeps a refusal from leaving a half-changed block.
      const size_t needed = extensions_offset + extensions_size_ + extension_entries_.size() + 2 + length;
      if (buffer_.capacity() < needed) {
        GOOGCC_LOG(LS_ERROR) << "Extension cannot be registered: Not enough space left in buffer to change to "
                                "two-byte header extension and add new extension.";
        return {};
      }
      PromoteToTwoByteHeaderExtension();
      profile_id = kTwoByteExtensionProfileId;
    }
  }
  const size_t header_size = profile_id == kOneByteExtensionProfileId ? 1 : 2;
  // Must follow the promotion, which increases extensions_size_.
  const size_t new_extensions_size = extensions_size_ + header_size + length;
  if (buffer_.capacity() < extensions_offset + new_extensions_size) {
    GOOGCC_LOG(LS_ERROR) << "Extension cannot be registered: Not enough space left in buffer.";
    return {};
  }
  if (extension_entries_.empty()) {
    // The first element also opens the block: room for its four-byte header, the extension bit and
    // the profile. The word count follows in FinishExtensionBlock.
    buffer_.SetSize(std::max(buffer_.size(), extensions_offset));
    *WriteAt(0) |= kExtensionBit;
    WriteBigEndian16(extensions_offset - 4, profile_id);
  }
  buffer_.SetSize(std::max(buffer_.size(), extensions_offset + new_extensions_size));
  uint8_t* element = WriteAt(extensions_offset + extensions_size_);
  if (header_size == 1) {
    // Id 1 with length 2 becomes 0x11.
    element[0] = static_cast<uint8_t>((id << 4) | ((length - 1) & 0x0F));
  } else {
    element[0] = static_cast<uint8_t>(id);
    element[1] = static_cast<uint8_t>(length);
  }
  const auto offset = static_cast<uint16_t>(extensions_offset + extensions_size_ + header_size);
  extension_entries_.push_back({static_cast<uint8_t>(id), static_cast<uint8_t>(length), offset});
  extensions_size_ = new_extensions_size;
  FinishExtensionBlock(extensions_offset);
  // The address is taken afresh because FinishExtensionBlock resizes the buffer, which may move
  // its storage.
  return {WriteAt(offset), length};
}

void RtpPacket::FinishExtensionBlock(size_t extensions_offset) {
  // Rounds up to whole 32-bit words, without counting the block header: 3 bytes give 1 word, 7
  // give 2. extensions_size_ itself stays unrounded, so the next element overwrites the alignment
  // bytes.
  const size_t words = (extensions_size_ + 3) / 4;
  buffer_.SetSize(std::max(buffer_.size(), extensions_offset + words * 4));
  WriteBigEndian16(extensions_offset - 2, static_cast<uint16_t>(words));
  std::memset(WriteAt(extensions_offset + extensions_size_), 0, words * 4 - extensions_size_);
  payload_offset_ = extensions_offset + words * 4;
  buffer_.SetSize(payload_offset_);
}

// Valid only while the block is in one-byte form, since it adds a header byte to each element
// unconditionally.
void RtpPacket::PromoteToTwoByteHeaderExtension() {
  const size_t extensions_offset = ExtensionsOffset();
  const size_t count = extension_entries_.size();
  buffer_.SetSize(std::max(buffer_.size(), extensions_offset + extensions_size_ + count));
  uint8_t* base = WriteAt(0);
  // From the last element back, so that no move overwrites data not yet moved.
  for (size_t i = count; i-- > 0;) {
    ExtensionInfo& entry = extension_entries_[i];
    // Element i shifts by one byte for its own longer header and one for each element before it:
    // data at offsets 17 and 20 moves to 18 and 22.
    const size_t new_offset = entry.offset + i + 1;
    std::memmove(base + new_offset, base + entry.offset, entry.length);
    base[new_offset - 2] = entry.id;
    base[new_offset - 1] = entry.length;
    entry.offset = static_cast<uint16_t>(new_offset);
  }
  WriteBigEndian16(extensions_offset - 4, kTwoByteExtensionProfileId);
  extensions_size_ += count;
  FinishExtensionBlock(extensions_offset);
}

void RtpPacketToSend::set_packet_type(RtpPacketMediaType type) {
  // Looks at the type being replaced, so this must run before the assignment. A first call finds
  // no type and records nothing.
  if (packet_type_ == RtpPacketMediaType::kAudio) original_packet_type_ = OriginalType::kAudio;
  if (packet_type_ == RtpPacketMediaType::kVideo) original_packet_type_ = OriginalType::kVideo;
  packet_type_ = type;
}

RetransmitFlushedPacketsSettings::RetransmitFlushedPacketsSettings(const FieldTrialsView& field_trials) {
  // "enabled" is a flag: the bare key turns it on.
  FieldTrialFlag enabled_flag("enabled");
  FieldTrialParameter<double> multiplier("rtt_multiplier", 2.0);
  const std::string trial = field_trials.Lookup(kKey);
  // The multiplier is parsed whatever the prefix says, so "Disabled" does not reset it.
  ParseFieldTrial({&enabled_flag, &multiplier}, trial);
  if (trial.starts_with("Disabled")) {
    enabled = false;
  } else if (trial.starts_with("Enabled")) {
    enabled = true;
  } else {
    enabled = enabled_flag.Get();
  }
  // A negative multiplier is raised to zero.
  rtt_multiplier = std::max(0.0, multiplier.Get());
}

}  // namespace webrtc
