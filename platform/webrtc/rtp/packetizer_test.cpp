#include "platform/webrtc/rtp/packetizer.h"

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/h264_payloader.h"

namespace platform::webrtc::rtp {
namespace {

// Cuts the frame into pieces of exactly the limit (the last shorter), and
// remembers the limit it was handed.
class Slicer final : public Payloader {
 public:
  explicit Slicer(std::size_t* seen) : seen_(seen) {}
  Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) override {
    *seen_ = limit;
    if (frame.size() == 1 && frame[0] == 0xEE) return fail(ErrorCode::invalid_input, "refused");
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < frame.size(); at += limit)
      out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                       frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + limit)));
    return out;
  }
  std::unique_ptr<Payloader> clone() const override { return std::make_unique<Slicer>(seen_); }

 private:
  std::size_t* seen_;
};

TEST(RtpPacketizerTest, StampsEachPieceAndMarksTheLast) {
  std::size_t seen = 0;
  auto seq = Sequencer::starting_at(65535);
  auto pk = Packetizer::create({.mtu = 112, .payload_type = 96, .ssrc = 42, .first_timestamp = 4294967000u},
                               std::make_unique<Slicer>(&seen), seq->clone());
  ASSERT_TRUE(pk) << pk.error().message;
  auto packets = (*pk)->packetize(Bytes(250, 7), 3000);
  ASSERT_TRUE(packets) << packets.error().message;
  EXPECT_EQ(seen, 100u);  // MTU − 12
  ASSERT_EQ(packets->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Header& h = (*packets)[i].header;
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_EQ(h.ssrc, 42u);
    EXPECT_EQ(h.timestamp, 4294967000u);
    EXPECT_EQ(h.sequence_number, static_cast<std::uint16_t>(65535 + i));
    EXPECT_EQ(h.marker, i == 2);
    EXPECT_LE((*packets)[i].marshal_size(), 112u);
  }
  EXPECT_EQ(seq->roll_over_count(), 1u);  // the clone handed out from the same counter
  // An empty sample moves the time and sends nothing; the timestamp wraps.
  (*pk)->skip_samples(960);
  auto next = (*pk)->packetize(Bytes{1}, 0);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].header.timestamp, static_cast<std::uint32_t>(4294967000u + 3000 + 960));
  EXPECT_TRUE((*next)[0].header.marker);
  // A payloader error sends nothing, uses no sequence number and keeps the time.
  std::uint32_t before = (*pk)->timestamp();
  EXPECT_FALSE((*pk)->packetize(Bytes{0xEE}, 3000));
  EXPECT_EQ((*pk)->timestamp(), before);
  EXPECT_EQ(seq->next_sequence_number(), 3);
}

TEST(RtpPacketizerTest, RefusesAConfigurationItCannotSend) {
  std::size_t seen = 0;
  auto make = [&](PacketizerConfig c) {
    return Packetizer::create(c, std::make_unique<Slicer>(&seen), Sequencer::starting_at(0));
  };
  EXPECT_FALSE(make({.mtu = 12}));
  EXPECT_FALSE(make({.payload_type = 128}));
  EXPECT_FALSE(make({.clock_rate = 0}));
  EXPECT_FALSE(Packetizer::create({}, nullptr, Sequencer::starting_at(0)));
  EXPECT_TRUE(make({}));
}

Bytes annex_b(std::initializer_list<Bytes> units, bool long_codes = true) {
  Bytes out;
  for (const auto& u : units) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes unit(std::uint8_t header, std::size_t size) {
  Bytes u(size, 0xAB);
  u[0] = header;
  return u;
}

TEST(H264PayloaderTest, HoldsParameterSetsForOneStapADropsDelimitersAndFragments) {
  const Bytes sps = unit(0x67, 10), pps = unit(0x68, 4), aud = unit(0x09, 2), filler = unit(0x0C, 5);
  const Bytes idr = unit(0x65, 250), slice = unit(0x41, 50);
  H264Payloader h;
  ParameterSetSummary summary;
  auto out = h.payload_counting(100, annex_b({aud, sps, pps, filler, idr}), summary);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(summary, (ParameterSetSummary{.bytes = 14, .count = 2}));
  // STAP-A, then the 250-byte IDR as FU-A fragments of at most 100 bytes.
  ASSERT_EQ(out->size(), 4u);
  Bytes stap = {0x78, 0, 10};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 4});
  stap.insert(stap.end(), pps.begin(), pps.end());
  EXPECT_EQ((*out)[0], stap);
  Bytes rebuilt = {static_cast<std::uint8_t>(((*out)[1][0] & 0xE0) | ((*out)[1][1] & 0x1F))};
  for (std::size_t i = 1; i < 4; ++i) {
    const Bytes& fu = (*out)[i];
    EXPECT_LE(fu.size(), 100u);
    EXPECT_EQ(fu[0], 0x7C);  // NRI of the IDR, type 28
    EXPECT_EQ(fu[1] & 0x1F, 5);
    EXPECT_EQ((fu[1] & 0x80) != 0, i == 1) << i;  // start
    EXPECT_EQ((fu[1] & 0x40) != 0, i == 3) << i;  // end
    rebuilt.insert(rebuilt.end(), fu.begin() + 2, fu.end());
  }
  EXPECT_EQ(rebuilt, idr);
  // A unit that fits goes as it is; nothing is held over.
  auto plain = h.payload(100, annex_b({slice}, false));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0], slice);
}

TEST(H264PayloaderTest, ParameterSetsWaitForTheNextUnitAndGoAloneWhenThePairDoesNotFit) {
  const Bytes sps = unit(0x67, 60), pps = unit(0x68, 50), slice = unit(0x41, 20);
  H264Payloader h;
  // Held across frames: the first frame sends nothing.
  auto first = h.payload(100, annex_b({sps, pps}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = h.payload(100, annex_b({slice}));
  ASSERT_TRUE(second);
  // 1 + 62 + 52 = 115 is over 100: each alone, in order, then the slice.
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[0], sps);
  EXPECT_EQ((*second)[1], pps);
  EXPECT_EQ((*second)[2], slice);
  // A lone set is not lost either.
  auto lone = h.payload(1000, annex_b({pps, slice}));
  ASSERT_TRUE(lone);
  ASSERT_EQ(lone->size(), 2u);
  EXPECT_EQ((*lone)[0], pps);
  EXPECT_FALSE(h.payload(2, annex_b({slice})));
}

TEST(H264PayloaderTest, SplitsAnnexBOnBothStartCodes) {
  Bytes s = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0, 0, 1, 0x65, 4, 0, 0};
  auto units = split_annex_b(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 4}));
  EXPECT_TRUE(split_annex_b(Bytes{1, 2, 3}).empty());
}

}  // namespace
}  // namespace platform::webrtc::rtp
