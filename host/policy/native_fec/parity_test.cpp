// FlexFEC-03 parity: blocks, the packet layout (checked against an
// independent Python model that also rebuilds every dropped original),
// normalisation, quotes and leases.
#include "host/policy/native_fec/parity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tavric_host::native_fec {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSsrc = 0x1234'5678;

// An RTP packet of `payload` bytes (pattern from `seq`), marker on `marker`.
Packet rtp(std::uint16_t seq, std::size_t payload, std::uint32_t ts = 90'000, bool marker = false,
           std::uint32_t ssrc = kSsrc) {
  Packet p(12 + payload);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 98);
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  // The pattern shifts with the sequence number, so neighbouring packets differ in every payload
  // byte and their XOR does not cancel out.
  for (std::size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<std::uint8_t>(std::size_t{seq} * 7 + i * 13);
  return p;
}

// The same with a one-byte extension block: TWCC (id 3, 2 bytes) and
// playout delay (id 5, 3 bytes).
Packet rtp_with_extensions(std::uint16_t seq, std::size_t payload) {
  Packet base = rtp(seq, payload);
  Packet p(base.begin(), base.begin() + 12);
  p[0] |= 0x10;
  // The head announces 2 words, 8 bytes: 0x31 with its 2 bytes, 0x52 with its 3, and one zero of
  // padding. With the head at byte 12, the TWCC value lies at bytes 17 and 18 and the payload
  // starts at 24.
  const std::uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x02, 0x31, 0xAB, 0xCD, 0x52, 0x01, 0x02, 0x03, 0x00};
  p.insert(p.end(), std::begin(ext), std::end(ext));
  p.insert(p.end(), base.begin() + 12, base.end());
  return p;
}

ExtensionMap extensions() { return {{3, std::string(kTransportWideCcUri)}, {5, std::string(kPlayoutDelayUri)}}; }

std::string hex(const Packet& p) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : p) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Every parity of a frame made of `originals`.
std::vector<Packet> protect(const std::vector<Packet>& originals, bool single) {
  // Each call needs a fresh generator, as its count of originals does not restart between frames.
  BlockGenerator generator(single);
  std::vector<Packet> out;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    // The flag on the final packet closes a block of fewer than 15; without it the tail of the
    // frame would get no parity.
    auto parities = generator.push(originals[i], i + 1 == originals.size());
    EXPECT_TRUE(parities.has_value()) << i;
    if (parities) out.insert(out.end(), parities->begin(), parities->end());
  }
  return out;
}

// Originals that may share a block: consecutive sequence numbers that wrap through the cast, one
// timestamp, and the marker on the final packet. A nonzero `payload_step` makes each packet longer
// than the one before, which brings zero extension into play.
std::vector<Packet> frame(std::uint16_t first_seq, std::size_t n, std::size_t payload_step = 0) {
  std::vector<Packet> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(rtp(static_cast<std::uint16_t>(first_seq + i), 100 + i * payload_step, 90'000, i + 1 == n));
  }
  return out;
}

std::uint16_t mask_of(const Packet& parity) { return static_cast<std::uint16_t>((parity[18] << 8) | parity[19]); }

TEST(FlexFec03, BlocksAndTheirParities) {
  struct Case {
    const char* what;
    std::size_t originals;
    bool single;
    std::vector<std::uint16_t> masks;  // k bit included
  };
  // Each mask counts from its own parity's first member. In a block of 15, parity 0 covers
  // positions 1, 3, ... 15 at offsets 0, 2, ... 14, which is 0x5555, or 0xD555 with the k bit.
  // Parity 3 covers positions 8 to 15 at offsets 0 to 7, which sets bits 14 to 7 and gives 0xFF80.
  const Case cases[] = {
      {"a block of 1", 1, false, {0xC000}},
      {"four parities over 3: {1, 3} and {2, 3}", 3, false, {0xD000, 0xE000}},
      {"one parity over 3", 3, true, {0xF000}},
      {"a block of 15", 15, false, {0xD555, 0xE666, 0xF878, 0xFF80}},
      {"16 make blocks of 15 and 1", 16, true, {0xFFFF, 0xC000}},
  };
  for (const Case& c : cases) {
    const auto parities = protect(frame(100, c.originals), c.single);
    std::vector<std::uint16_t> masks;
    masks.reserve(parities.size());
    for (const auto& p : parities) masks.push_back(mask_of(p));
    EXPECT_EQ(masks, c.masks) << c.what;
  }
}

TEST(FlexFec03, FifteenOriginalsCloseABlockWithoutTheLast) {
  BlockGenerator generator(true);
  const auto originals = frame(0, 15);
  // An empty vector is a success that means the block is still open, not an error.
  for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(generator.push(originals[i], false)->empty());
  EXPECT_EQ(generator.push(originals[14], false)->size(), 1u);
  EXPECT_EQ(generator.pending(), 0u);
}

TEST(FlexFec03, UnequalLengthsGiveTheLongestPlusEightAndXoredLengths) {
  const std::vector<Packet> originals{rtp(10, 100), rtp(11, 37), rtp(12, 260, 90'000, true)};
  const auto parities = protect(originals, true);
  ASSERT_EQ(parities.size(), 1u);
  const Packet& p = parities[0];
  // The longest original is 260 bytes of payload plus 12 of header.
  EXPECT_EQ(p.size(), 272u + 8);
  // The lengths mixed in leave out the RTP header: 100 ^ 37 = 65, and 65 ^ 260 = 325.
  EXPECT_EQ((p[2] << 8) | p[3], 100 ^ 37 ^ 260);
  EXPECT_EQ(p[0], (0x80 ^ 0x80 ^ 0x80) & 0x3F);
  // The two equal bytes cancel, which leaves the marker and payload type of the third packet.
  EXPECT_EQ(p[1], 98 ^ 98 ^ (0x80 | 98));
  EXPECT_EQ(p[8], 1);
  EXPECT_EQ((p[16] << 8) | p[17], 10);
}

TEST(FlexFec03, MatchesAnIndependentModelThatRecoversEachOriginal) {
  struct Case {
    std::string name;
    std::vector<Packet> originals;
    bool single;
  };
  // Normalised first, as the generator takes packets as they come and would cover the transport
  // sequence unchanged.
  std::vector<Packet> normalised;
  for (std::uint16_t i = 0; i < 3; ++i)
    normalised.push_back(*normalize_original(rtp_with_extensions(i, 90), extensions()));
  const std::vector<Case> cases{
      {"block of 1", frame(500, 1), false},
      {"block of 3", frame(500, 3, 17), false},
      {"block of 3, one parity", frame(500, 3, 17), true},
      {"block of 15", frame(1000, 15, 9), false},
      {"16 originals", frame(2000, 16, 3), false},
      {"across 65,535 to 0", frame(65530, 12, 5), false},
      {"normalised with extensions", normalised, false},
  };
  // The JSON is put together by hand without escaping, so case names must hold no quotes or
  // backslashes.
  std::string json = "[";
  for (const Case& c : cases) {
    if (json.size() > 1) json += ",";
    json += R"({"name":")" + c.name + R"(","single":)" + (c.single ? "true" : "false") + R"(,"originals":[)";
    for (std::size_t i = 0; i < c.originals.size(); ++i) json += (i ? ",\"" : "\"") + hex(c.originals[i]) + "\"";
    json += R"(],"parities":[)";
    const auto parities = protect(c.originals, c.single);
    for (std::size_t i = 0; i < parities.size(); ++i) json += (i ? ",\"" : "\"") + hex(parities[i]) + "\"";
    json += "]}";
  }
  json += "]";
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "flexfec03_cases_" + std::to_string(::getpid()) + ".json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script opens it.
  std::ofstream(path) << json;
  // Standard error is joined to the output so that a failing script's message shows up in the
  // assertions below.
  const std::string command = "python3 " + std::string(TAVRIC_TEST_DATA_DIR) + "/flexfec03_model.py " + path + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // Waits for the script to end, so the file can be removed after this and not before.
  const int status = ::pclose(pipe);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << output;
  // Guards against a script that exits with 0 without checking everything. The number must follow
  // the length of `cases`.
  EXPECT_NE(output.find("7 cases checked"), std::string::npos) << output;
}

TEST(FlexFec03, PushRefusesWhatCannotShareABlock) {
  struct Case {
    const char* what;
    Packet second;
    FecError error;
  };
  // The last two fail on size before they are compared with the open block, hence BlockLimit: 11
  // bytes is one short of a header, and 65,536 + 12 = 65,548 is one past the maximum.
  const Case cases[] = {
      {"a sequence gap", rtp(102, 100), FecError::NotContiguous},
      {"another timestamp", rtp(101, 100, 1), FecError::NotContiguous},
      {"another SSRC", rtp(101, 100, 90'000, false, 7), FecError::NotContiguous},
      {"shorter than a header", Packet(11, 0x80), FecError::BlockLimit},
      {"past 65,547 bytes", rtp(101, 65'536), FecError::BlockLimit},
  };
  for (const Case& c : cases) {
    BlockGenerator generator(false);
    ASSERT_TRUE(generator.push(rtp(100, 100), false).has_value());
    const auto refused = generator.push(c.second, false);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_EQ(generator.pending(), 0u) << c.what;  // the open block went
  }
  // The 128 KiB of a block and the 512 originals of a frame.
  BlockGenerator big(true);
  // Two packets of 65,535 bytes make 131,070, which leaves 2 of the 131,072; the third has 15.
  ASSERT_TRUE(big.push(rtp(0, 65'535 - 12), false).has_value());
  ASSERT_TRUE(big.push(rtp(1, 65'535 - 12), false).has_value());
  EXPECT_EQ(big.push(rtp(2, 3), false).error(), FecError::BlockLimit);
  BlockGenerator many(true);
  // 512 originals make 34 full blocks and leave 2 pending, so the next push is refused by the
  // frame's count and not for lack of room in the block.
  for (std::uint16_t i = 0; i < 512; ++i) ASSERT_TRUE(many.push(rtp(i, 10), false).has_value()) << i;
  EXPECT_EQ(many.push(rtp(512, 10), true).error(), FecError::BlockLimit);
}

TEST(FlexFec03, ParitySetsMustBeOneSsrcWithinFifteenSequenceNumbers) {
  // `b` lies 15 after `a`, one past the last offset a mask can hold. `c` repeats the sequence
  // number of `a`, yet gives InvalidPacket because the SSRC is compared before the offset.
  const Packet a = rtp(100, 10), b = rtp(115, 10), c = rtp(100, 10, 90'000, false, 9);
  using Set = std::vector<std::span<const std::uint8_t>>;
  EXPECT_EQ(parity03(Set{}).error(), FecError::NotContiguous);
  EXPECT_EQ(parity03(Set{a, b}).error(), FecError::NotContiguous);
  EXPECT_EQ(parity03(Set{a, a}).error(), FecError::NotContiguous);
  EXPECT_EQ(parity03(Set{a, c}).error(), FecError::InvalidPacket);
}

TEST(FlexFec03, NormalisationZeroesTheTransportSequenceOnly) {
  const Packet original = rtp_with_extensions(7, 20);
  const auto copy = normalize_original(original, extensions());
  ASSERT_TRUE(copy.has_value());
  Packet want = original;
  // Byte 16 holds the element's id and length and must stay.
  want[17] = 0;  // the two TWCC bytes
  want[18] = 0;
  EXPECT_EQ(*copy, want);  // playout delay (bytes 20-22) unchanged

  struct Case {
    const char* what;
    Packet packet;
    ExtensionMap map;
    FecError error;
  };
  Packet padded = rtp(7, 20);
  padded[0] |= 0x20;
  // In the first two cases id 3 passes and the walk fails at id 5. The version 1 packet has 13
  // bytes, so its size is not what refuses it. The cut packet ends at byte 20 while its extension
  // block claims to run to 24.
  const Case cases[] = {
      {"an unnegotiated extension", original, ExtensionMap{{3, std::string(kTransportWideCcUri)}},
       FecError::UnsupportedExtension},
      {"an extension of another URI", original,
       ExtensionMap{{3, std::string(kTransportWideCcUri)}, {5, "urn:ietf:params:rtp-hdrext:sdes:mid"}},
       FecError::UnsupportedExtension},
      {"the padding bit", padded, extensions(), FecError::InvalidPacket},
      {"an empty payload", rtp(7, 0), extensions(), FecError::InvalidPacket},
      {"version 1", Packet{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, extensions(), FecError::InvalidPacket},
      {"an extension past the end", Packet(original.begin(), original.begin() + 20), extensions(),
       FecError::InvalidPacket},
  };
  for (const Case& c : cases) {
    const auto refused = normalize_original(c.packet, c.map);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
  }
}

TEST(FlexFec03, QuotesPriceOriginalsAndTheirParities) {
  std::vector<std::uint64_t> lengths(16, 1000);
  lengths[3] = 1200;
  // Four parities over the first 15 ({1,3,..}, {2,3,..}, {4-7,..}, {8-15}), one over the 16th.
  const auto q = quote_frame(lengths, 20, 16, 28, false);
  ASSERT_TRUE(q.has_value());
  // Each original pays 16 + 28 on top of its 1000 bytes; the 200 is what the longer packet adds.
  EXPECT_EQ(q->original_bytes, 16u * 1044 + 200);
  EXPECT_EQ(q->parity_packets, 5u);
  // Position 4 (1200 bytes) is covered by parity 2 only.
  EXPECT_EQ(q->parity_bytes, 5u * (1008 + 64) + 200);
  EXPECT_EQ(quote_frame(lengths, 20, 16, 28, true)->parity_packets, 2u);
  EXPECT_FALSE(quote_frame({}, 20, 16, 28, false).has_value());
  EXPECT_FALSE(quote_frame(std::vector<std::uint64_t>(513, 1000), 20, 16, 28, false).has_value());
  EXPECT_FALSE(quote_frame(std::vector<std::uint64_t>{11}, 20, 16, 28, false).has_value());
  // The overhead is the largest 64-bit value, so adding it to 1000 overflows on the first
  // original.
  EXPECT_FALSE(quote_frame(std::vector<std::uint64_t>{1000}, 20, ~std::uint64_t{0}, 28, false).has_value());
}

TEST(ProtectionLease, SpansTheBytesAtTheRateWithinTheLimit) {
  const auto t0 = platform::runtime::Instant(1h);
  // 125,000 bytes are 1,000,000 bits, one second at this rate; the next case cuts that second
  // short at its limit.
  EXPECT_EQ(ProtectionLease::create(t0, 125'000, 1'000'000, std::nullopt), t0 + 1s);
  EXPECT_EQ(ProtectionLease::create(t0, 125'000, 1'000'000, t0 + 500ms), t0 + 500ms);
  EXPECT_FALSE(ProtectionLease::create(t0, 125'000, 0, std::nullopt).has_value());
  // The largest byte count at 1 bit/s lasts longer than a duration can hold, so there is no lease,
  // not a wrapped one.
  EXPECT_FALSE(ProtectionLease::create(t0, ~std::uint64_t{0}, 1, std::nullopt).has_value());
}

}  // namespace
}  // namespace tavric_host::native_fec
