/*
 * Checks the serialised packet byte by byte, along with the registration rules of the extension
 * map and the parsing of the flushed-packet settings. Most packet tests build a map with
 * SessionMap, allocate elements or set fields, and compare the Bytes snapshot with a literal
 * layout. Refusals are checked through both the return value and the captured log text, so
 * rewording a log message can break a test here.
 */
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// Copies everything up to size(), so a snapshot keeps its values when the packet is written later.
std::vector<uint8_t> Bytes(const RtpPacket& packet) { return {packet.data(), packet.data() + packet.size()}; }

// Both ids fit the one-byte form, so a block starts in that form even when mixing is allowed.
RtpHeaderExtensionMap SessionMap(bool mixed = false) {
  RtpHeaderExtensionMap map(mixed);
  EXPECT_TRUE(map.Register(1, kRtpExtensionTransportSequenceNumber, "transport-wide-cc"));
  EXPECT_TRUE(map.Register(2, kRtpExtensionPlayoutDelay, "playout-delay"));
  return map;
}

TEST(RtpPacketTest, FreshPacketIsAVersionTwoFixedHeaderWithFieldsBigEndian) {
  RtpPacketToSend packet;
  EXPECT_EQ(Bytes(packet), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  packet.SetSequenceNumber(0x1234);
  packet.SetTimestamp(0xA1B2C3D4);
  packet.SetSsrc(0x01020304);
  packet.SetMarker(true);
  packet.SetPayloadType(96);
  // 0xE0 is the marker bit 0x80 combined with payload type 96 (0x60).
  EXPECT_EQ(Bytes(packet),
            (std::vector<uint8_t>{0x80, 0xE0, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(packet.headers_size(), 12u);
}

TEST(RtpPacketTest, OneByteExtensionBlockIsAlignedToWords) {
  const RtpHeaderExtensionMap map = SessionMap();
  RtpPacketToSend packet(&map);
  std::span<uint8_t> data = packet.AllocateExtension(kRtpExtensionTransportSequenceNumber, 2);
  ASSERT_EQ(data.size(), 2u);
  data[0] = 0xAA;
  data[1] = 0xBB;
  // 12 fixed bytes, 4 of block header, 1 of element header, 2 of data and 1 of alignment make 20.
  EXPECT_EQ(packet.headers_size(), 20u);
  // 0x90 is version 2 plus the extension bit, and 0x11 is id 1 with length 2 stored as 1.
  EXPECT_EQ(Bytes(packet), (std::vector<uint8_t>{0x90, 0,    0,    0,    0,    0,    0,    0,   0, 0, 0, 0,  //
                                                 0xBE, 0xDE, 0x00, 0x01, 0x11, 0xAA, 0xBB, 0x00}));
  // A second element fills the word and opens another.
  std::span<uint8_t> delay = packet.AllocateExtension(kRtpExtensionPlayoutDelay, 3);
  ASSERT_EQ(delay.size(), 3u);
  // The elements now take 3 + 4 = 7 bytes, rounded up to 8 after the 16 bytes in front of them.
  EXPECT_EQ(packet.headers_size(), 24u);
  EXPECT_EQ(Bytes(packet)[15], 0x02);  // two words
  // Byte 19 was the alignment byte before; the second element starts right there.
  EXPECT_EQ(Bytes(packet)[19], 0x22);  // id 2, length 3
  uint8_t* payload = packet.SetPayloadSize(3);
  payload[0] = 7;
  EXPECT_EQ(packet.size(), 27u);
  EXPECT_EQ(packet.payload()[0], 7);
}

TEST(RtpPacketTest, AnElementFillingTheWordNeedsNoAlignment) {
  const RtpHeaderExtensionMap map = SessionMap();
  RtpPacketToSend packet(&map);
  ASSERT_EQ(packet.AllocateExtension(kRtpExtensionPlayoutDelay, 3).size(), 3u);
  EXPECT_EQ(packet.headers_size(), 20u);  // 1 header byte + 3 data bytes: one word
  EXPECT_EQ(Bytes(packet)[15], 0x01);
}

TEST(RtpPacketTest, ExtensionAllocationRefusals) {
  const RtpHeaderExtensionMap map = SessionMap();
  RtpPacketToSend packet(&map);
  std::span<uint8_t> first = packet.AllocateExtension(kRtpExtensionTransportSequenceNumber, 2);
  // Asking again for the same id and length returns the room already allocated, not a second
  // element.
  EXPECT_EQ(packet.AllocateExtension(kRtpExtensionTransportSequenceNumber, 2).data(), first.data());
  ScopedLogCapture log;
  // A different length for an existing id is refused, since the element cannot be resized in
  // place.
  EXPECT_TRUE(packet.AllocateExtension(kRtpExtensionTransportSequenceNumber, 3).empty());
  EXPECT_EQ(log.Count("Length mismatch for extension id 1: expected 2. received 3"), 1);
  EXPECT_TRUE(packet.AllocateExtension(kRtpExtensionAudioLevel, 1).empty());  // not registered
  // Without mixing, ids above 14 and lengths above 16 are refused.
  EXPECT_TRUE(packet.AllocateRawExtension(15, 2).empty());
  EXPECT_TRUE(packet.AllocateRawExtension(3, 17).empty());
  packet.SetPayloadSize(10);
  EXPECT_TRUE(packet.AllocateExtension(kRtpExtensionPlayoutDelay, 3).empty());
  EXPECT_EQ(log.Count("Can't add new extension id 2 after payload was set."), 1);
  RtpPacketToSend padded(&map);
  ASSERT_TRUE(padded.SetPadding(4));
  EXPECT_TRUE(padded.AllocateExtension(kRtpExtensionPlayoutDelay, 3).empty());
  EXPECT_EQ(log.Count("Can't add new extension id 2 after padding was set."), 1);
  // Refusals leave the packets as they were.
  EXPECT_EQ(packet.extension_entries().size(), 1u);
  // Still the bare fixed header: the refusal came before the extension block was opened.
  EXPECT_EQ(padded.headers_size(), 12u);
}

TEST(RtpPacketTest, ATwoByteElementPromotesTheBlockWhenMixingIsAllowed) {
  const RtpHeaderExtensionMap map = SessionMap(/*mixed=*/true);
  RtpPacketToSend packet(&map);
  std::span<uint8_t> a = packet.AllocateRawExtension(1, 2);
  a[0] = 0xA1;
  a[1] = 0xA2;
  std::span<uint8_t> b = packet.AllocateRawExtension(2, 1);
  b[0] = 0xB1;
  // Id 20 does not fit a one-byte header, so the two elements already written are converted first.
  std::span<uint8_t> c = packet.AllocateRawExtension(20, 1);
  ASSERT_EQ(c.size(), 1u);
  c[0] = 0xC1;
  const std::vector<uint8_t> bytes = Bytes(packet);
  // The elements take 4 + 3 + 3 = 10 bytes, padded to 12, hence 3 words; 0x14 is id 20.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()),
            (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x03,  // two-byte profile, 3 words
                                  0x01, 0x02, 0xA1, 0xA2, 0x02, 0x01, 0xB1, 0x14, 0x01, 0xC1, 0x00, 0x00}));
  // Looked up again because the promotion moved the data: spans a and b still refer to the old
  // positions, while the recorded offsets were updated.
  EXPECT_EQ(packet.FindExtension(1)[1], 0xA2);
  EXPECT_EQ(packet.FindExtension(2)[0], 0xB1);
  EXPECT_EQ(packet.headers_size(), 28u);
}

TEST(RtpPacketTest, PaddingSetsAndClearsThePBit) {
  RtpPacketToSend packet;
  packet.SetPayloadSize(5);
  ASSERT_TRUE(packet.SetPadding(3));
  // 12 header bytes, 5 of payload and 3 of padding, which puts the padding at bytes 17 to 19.
  EXPECT_EQ(packet.size(), 20u);
  EXPECT_EQ(Bytes(packet)[0] & 0x20, 0x20);
  EXPECT_EQ(Bytes(packet)[17], 0);
  EXPECT_EQ(Bytes(packet)[19], 3);
  // Zero removes the padding, so the size falls back to 17 and the bit is cleared.
  ASSERT_TRUE(packet.SetPadding(0));
  EXPECT_EQ(packet.size(), 17u);
  EXPECT_EQ(Bytes(packet)[0] & 0x20, 0);
  ScopedLogCapture log;
  // A capacity of 20 leaves 8 bytes after the fixed header, one fewer than requested below.
  RtpPacketToSend small(nullptr, 20);
  EXPECT_FALSE(small.SetPadding(9));
  EXPECT_EQ(log.Count("Cannot set padding size 9, only 8 bytes left in buffer."), 1);
  EXPECT_EQ(small.size(), 12u);
}

TEST(RtpPacketTest, CopiesShareUntilOneWrites) {
  RtpPacketToSend original;
  original.SetSequenceNumber(1);
  RtpPacketToSend copy = original;
  // Equal addresses show that copying a packet did not duplicate its bytes.
  EXPECT_EQ(copy.data(), original.data());
  copy.SetSequenceNumber(2);
  // The write gave the copy its own storage, and the original keeps sequence number 1.
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(Bytes(original)[3], 1);
  EXPECT_EQ(Bytes(copy)[3], 2);
}

TEST(RtpPacketTest, PacketTypeRemembersTheMediaTypeItReplaced) {
  RtpPacketToSend packet;
  packet.set_packet_type(RtpPacketMediaType::kVideo);
  // No type was set before kVideo, so there is nothing to remember yet.
  EXPECT_FALSE(packet.original_packet_type());
  packet.set_packet_type(RtpPacketMediaType::kRetransmission);
  EXPECT_EQ(packet.original_packet_type(), RtpPacketToSend::OriginalType::kVideo);
  packet.set_packet_type(RtpPacketMediaType::kPadding);  // not audio or video: kept
  EXPECT_EQ(packet.original_packet_type(), RtpPacketToSend::OriginalType::kVideo);
}

TEST(RtpHeaderExtensionMapTest, RegistrationRules) {
  ScopedLogCapture log;
  RtpHeaderExtensionMap map;
  EXPECT_FALSE(map.Register(0, kRtpExtensionTransportSequenceNumber, "tcc"));
  EXPECT_EQ(log.Count("Failed to register extension uri:'tcc' with invalid id:0."), 1);
  EXPECT_TRUE(map.Register(1, kRtpExtensionTransportSequenceNumber, "tcc"));
  EXPECT_TRUE(map.Register(1, kRtpExtensionTransportSequenceNumber, "tcc"));  // same pair again
  // Id 3 is free, but the type already holds id 1, and a type cannot move to another id.
  EXPECT_FALSE(map.Register(3, kRtpExtensionTransportSequenceNumber, "tcc"));
  EXPECT_EQ(log.Count("Illegal reregistration for uri: tcc is previously registered with id 1 and cannot be "
                      "reregistered with id 3"),
            1);
  EXPECT_FALSE(map.Register(1, kRtpExtensionPlayoutDelay, "delay"));
  // The logged 8 is the enum value of the type that owns id 1.
  EXPECT_EQ(log.Count("Id already in use by extension type 8"), 1);
  EXPECT_EQ(map.GetType(1), kRtpExtensionTransportSequenceNumber);
  // Unregistered types hold 0 in the table, so a plain search for 0 would return one of them.
  EXPECT_EQ(map.GetType(0), kRtpExtensionNone);
  EXPECT_EQ(map.GetType(5), kRtpExtensionNone);
}

TEST(RetransmitFlushedPacketsSettingsTest, PrefixesOverrideTheFlag) {
  struct Case {
    const char* trials;
    bool enabled;
    double multiplier;
  };
  // Lowercase "enabled" matches neither prefix, so the parsed flag decides. "Disabled" wins even
  // over enabled:true, and a multiplier of -1 becomes 0.
  for (const Case& c : {Case{"", false, 2.0}, Case{"WebRTC-RetransmitFlushedPackets/enabled:true/", true, 2.0},
                        Case{"WebRTC-RetransmitFlushedPackets/enabled,rtt_multiplier:1.5/", true, 1.5},
                        Case{"WebRTC-RetransmitFlushedPackets/Enabled,rtt_multiplier:3/", true, 3.0},
                        Case{"WebRTC-RetransmitFlushedPackets/Disabled,enabled:true/", false, 2.0},
                        Case{"WebRTC-RetransmitFlushedPackets/rtt_multiplier:-1/", false, 0.0}}) {
    const RetransmitFlushedPacketsSettings settings(**FieldTrials::Create(c.trials));
    // The trial string is added to the message so that a failure names its row.
    EXPECT_EQ(settings.enabled, c.enabled) << c.trials;
    EXPECT_DOUBLE_EQ(settings.rtt_multiplier, c.multiplier) << c.trials;
  }
}

}  // namespace
}  // namespace webrtc
