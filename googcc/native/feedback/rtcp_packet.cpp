/*
 * Reads and writes the four-byte header that RTCP messages share, along with the SSRC pair of
 * transport feedback. Parse turns raw bytes into a view that points into the caller's buffer, so
 * that buffer must outlive the CommonHeader. For writing, Build sizes a buffer from BlockLength
 * and runs the subclass's Create on it.
 */
#include "googcc/native/feedback/rtcp_packet.h"

#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc::rtcp {

namespace {
constexpr int kVersion = 2;
}  // namespace

bool CommonHeader::Parse(const uint8_t* buffer, size_t size) {
  if (size < kHeaderSizeBytes) {
    GOOGCC_LOG(LS_WARNING) << "Too little data (" << size << " byte" << (size != 1 ? "s" : "")
                           << ") remaining in buffer to parse RTCP header (4 bytes).";
    return false;
  }
  const int version = buffer[0] >> 6;
  if (version != kVersion) {
    GOOGCC_LOG(LS_WARNING) << "Invalid RTCP header: Version must be " << kVersion << " but was " << version;
    return false;
  }
  const bool has_padding = (buffer[0] & 0x20) != 0;
  // The members are overwritten before the remaining checks, so after a false return their values
  // must not be used.
  count_or_format_ = buffer[0] & 0x1F;
  packet_type_ = buffer[1];
  // The field counts 32-bit words after the header: 2 means 8 bytes. Its largest value, 65535,
  // gives 262140.
  payload_size_ = static_cast<uint32_t>(wire::Read16(&buffer[2])) * 4;
  payload_ = buffer + kHeaderSizeBytes;
  padding_size_ = 0;
  if (size < kHeaderSizeBytes + payload_size_) {
    GOOGCC_LOG(LS_WARNING) << "Buffer too small (" << size << " bytes) to fit an RtcpPacket with a header and "
                           << payload_size_ << " bytes.";
    return false;
  }
  if (has_padding) {
    if (payload_size_ == 0) {
      GOOGCC_LOG(LS_WARNING) << "Invalid RTCP header: Padding bit set but 0 payload size specified.";
      return false;
    }
    // The last byte counts the padding, itself included. It may be read only now that the size
    // check has shown it lies in the buffer.
    padding_size_ = payload_[payload_size_ - 1];
    if (padding_size_ == 0) {
      GOOGCC_LOG(LS_WARNING) << "Invalid RTCP header: Padding bit set but 0 padding size specified.";
      return false;
    }
    if (padding_size_ > payload_size_) {
      GOOGCC_LOG(LS_WARNING) << "Invalid RTCP header: Too many padding bytes (" << int{padding_size_}
                             << ") for a packet payload size of " << payload_size_ << " bytes.";
      return false;
    }
    payload_size_ -= padding_size_;
  }
  return true;
}

std::vector<uint8_t> RtcpPacket::Build() const {
  std::vector<uint8_t> out(BlockLength());
  size_t index = 0;
  // The callback drops what it is given, so the message has to fit in this one buffer.
  const bool created = Create(out.data(), &index, out.size(), [](std::span<const uint8_t>) {});
  if (!created) return {};
  out.resize(index);
  return out;
}

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, bool padding, uint8_t* buffer,
                              size_t* index) {
  GOOGCC_CHECK_LE(count_or_format, size_t{0x1F});
  GOOGCC_CHECK_LE(length, size_t{0xFFFF});
  // Both checks above must come first: a larger count would spill into the padding and version
  // bits.
  buffer[*index] = static_cast<uint8_t>((kVersion << 6) | (padding ? 0x20 : 0) | count_or_format);
  buffer[*index + 1] = packet_type;
  wire::Write16(&buffer[*index + 2], static_cast<uint16_t>(length));
  *index += CommonHeader::kHeaderSizeBytes;
}

size_t RtcpPacket::HeaderLength() const {
  const size_t length = BlockLength();
  GOOGCC_CHECK_EQ(length % 4, size_t{0});
  // A 28-byte message is 7 words, so the field holds 6.
  return length / 4 - 1;
}

bool RtcpPacket::OnBufferFull(uint8_t* packet, size_t* index, const PacketReadyCallback& callback) {
  if (*index == 0) return false;
  callback(std::span<const uint8_t>(packet, *index));
  *index = 0;
  return true;
}

void Rtpfb::ParseCommonFeedback(const uint8_t* payload) {
  sender_ssrc_ = wire::Read32(payload);
  media_ssrc_ = wire::Read32(payload + 4);
}

void Rtpfb::CreateCommonFeedback(uint8_t* payload) const {
  wire::Write32(payload, sender_ssrc_);
  wire::Write32(payload + 4, media_ssrc_);
}

}  // namespace webrtc::rtcp
