#include "host/desktop/virtual_mic/mic_core.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::mic_core {
namespace {

class FakeOutput final : public MicOutput {
 public:
  void acquire() override { ++acquired; }
  void release() override { ++released; }
  bool live() override { return true; }
  int acquired = 0;
  int released = 0;
};

std::vector<std::uint8_t> datagram(std::uint8_t kind, std::uint32_t seq, std::size_t payload_bytes,
                                   std::int16_t value = 100) {
  std::vector<std::uint8_t> d(HEADER_BYTES + payload_bytes, 0);
  d[0] = MIC_MARKER;
  d[1] = kind;
  for (int i = 0; i < 4; ++i) d[6 + i] = static_cast<std::uint8_t>(seq >> (8U * static_cast<unsigned>(i)));
  for (std::size_t i = 0; i + 1 < payload_bytes; i += 2) {
    d[HEADER_BYTES + i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFFU);
    d[HEADER_BYTES + i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8U);
  }
  return d;
}

std::vector<std::uint8_t> pcm(std::uint32_t seq, std::size_t samples = 480, std::int16_t value = 100) {
  return datagram(KIND_PCM, seq, samples * 2, value);
}

class MicCoreTest : public ::testing::Test {
 protected:
  void push(const std::vector<std::uint8_t>& d) { core.push_packet(d, cap.generation, cap.capture, out); }
  // `samples` in datagrams of at most 2,048 samples; answers the next sequence number.
  std::uint32_t push_samples(std::uint32_t seq, const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 2'048) {
      const std::size_t n = std::min<std::size_t>(2'048, samples.size() - at);
      auto d = pcm(seq++, n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[at + i]);
        d[HEADER_BYTES + (2 * i)] = static_cast<std::uint8_t>(v & 0xFFU);
        d[HEADER_BYTES + (2 * i) + 1] = static_cast<std::uint8_t>(v >> 8U);
      }
      push(d);
    }
    return seq;
  }

  FakeOutput out;
  MicCore core{"test"};
  Capture cap = core.begin_capture(out);
};

TEST_F(MicCoreTest, MalformedDatagramsMoveNoCounter) {
  auto short_one = pcm(0);
  short_one.resize(HEADER_BYTES);
  auto wrong_marker = pcm(0);
  wrong_marker[0] = 0xA0;
  push(short_one);
  push(wrong_marker);
  core.push_packet(pcm(0), 0, cap.capture, out);
  core.push_packet(pcm(0), cap.generation, 0, out);
  push(datagram(3, 0, 960));
  EXPECT_EQ(core.counters().packets, 0U);
  EXPECT_EQ(core.queued(), 0U);
  push(pcm(1));  // the unknown kind recorded sequence 0
  EXPECT_EQ(core.counters().packets, 1U);
  EXPECT_EQ(core.counters().samples_in, 480U);
}

TEST_F(MicCoreTest, SequenceCheck) {
  struct Case {
    std::uint32_t second;
    bool accepted;
    std::uint64_t gaps;
  };
  for (const Case c :
       {Case{5, false, 0}, Case{8, true, 2}, Case{2'000, true, 0}, Case{3, false, 0}, Case{6, true, 0}}) {
    SCOPED_TRACE(c.second);
    MicCore fresh("test");
    const Capture k = fresh.begin_capture(out);
    fresh.push_packet(pcm(5), k.generation, k.capture, out);
    fresh.push_packet(pcm(c.second), k.generation, k.capture, out);
    EXPECT_EQ(fresh.counters().packets, c.accepted ? 2U : 1U);
    EXPECT_EQ(fresh.counters().seq_gaps, c.gaps);
  }
}

TEST_F(MicCoreTest, SequenceWrapsAround) {
  push(pcm(0xFFFF'FFFFU));
  push(pcm(0));
  EXPECT_EQ(core.counters().packets, 2U);
  EXPECT_EQ(core.counters().seq_gaps, 0U);
}

TEST_F(MicCoreTest, RefusedPayloadsStillMoveTheSequence) {
  push(pcm(5));
  auto odd = pcm(6);
  odd.push_back(0);  // 979 bytes: odd
  push(odd);
  push(datagram(KIND_PCM, 7, 4'098));
  push(datagram(KIND_PCM, 8, 4'096));  // the largest PCM payload
  EXPECT_EQ(core.counters().packets, 2U);
  EXPECT_EQ(core.counters().seq_gaps, 0U);  // 6 and 7 were seen
  push(datagram(KIND_OPUS, 9, MAX_OPUS_DATAGRAM + 1 - HEADER_BYTES));
  push(pcm(9));  // 9 was recorded by the oversized Opus datagram
  EXPECT_EQ(core.counters().packets, 2U);
  auto tiny = pcm(10);
  tiny.resize(21);
  push(tiny);
  EXPECT_EQ(core.counters().packets, 2U);
}

TEST_F(MicCoreTest, QueueIsCappedAtFourHundredMilliseconds) {
  std::uint32_t seq = 0;
  std::size_t left = 25'000;
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, 2'048);
    push(pcm(seq++, n));
    left -= n;
  }
  EXPECT_EQ(core.queued(), QUEUE_CAP);
  EXPECT_EQ(core.counters().drops, 5'800U);
  EXPECT_EQ(core.counters().samples_in, 25'000U);
}

TEST(SampleRingTest, OneHugeAppendKeepsTheNewest) {
  SampleRing ring;
  std::vector<std::int16_t> big(QUEUE_CAP + 10);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(i % 1'000);
  ring.append(std::vector<std::int16_t>(5, 7));
  EXPECT_EQ(ring.append(big), 15U);
  std::vector<std::int16_t> first(1);
  ring.take(first);
  EXPECT_EQ(first[0], 10);
  EXPECT_EQ(ring.size(), QUEUE_CAP - 1);
}

TEST(SampleRingTest, WrapsAroundLikeABoundedDeque) {
  SampleRing ring;
  std::deque<std::int16_t> model;
  std::int16_t next = 0;
  std::uint32_t seed = 1;
  for (int round = 0; round < 2'000; ++round) {
    seed = (seed * 1'103'515'245U) + 12'345U;
    std::vector<std::int16_t> in((seed >> 16U) % 5'000);
    for (auto& v : in) v = next++;
    std::size_t want_discarded = 0;
    for (const auto v : in) {
      model.push_back(v);
      if (model.size() > QUEUE_CAP) {
        model.pop_front();
        ++want_discarded;
      }
    }
    ASSERT_EQ(ring.append(in), want_discarded) << round;
    std::vector<std::int16_t> out((seed >> 8U) % 4'000);
    const std::size_t n = ring.take(out);
    ASSERT_EQ(n, std::min(out.size(), model.size())) << round;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], model.front()) << round;
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
  }
}

TEST_F(MicCoreTest, PlaysSilenceUntilPrimedAndRePrimesAfterAnUnderrun) {
  std::uint32_t seq = push_samples(0, std::vector<std::int16_t>(PRIME_SAMPLES - 1, 1'000));
  std::vector<std::int16_t> buf(256, 9);
  EXPECT_EQ(core.read(buf), 0U);
  EXPECT_EQ(buf[0], 0);
  seq = push_samples(seq, {1'000});
  EXPECT_EQ(core.read(buf), 256U);
  EXPECT_EQ(buf[255], 1'000);
  std::vector<std::int16_t> big(PRIME_SAMPLES, 9);
  EXPECT_EQ(core.read(big), PRIME_SAMPLES - 256);
  EXPECT_EQ(big.back(), 0);
  EXPECT_EQ(core.counters().underruns, 1U);
  push(pcm(seq, 480));
  EXPECT_EQ(core.read(buf), 0U);  // waiting for 2,880 again
}

TEST_F(MicCoreTest, ResamplerAtTheQueueRateCopiesOneSamplePerFrameToEveryChannel) {
  std::vector<std::int16_t> ramp(PRIME_SAMPLES);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
  push_samples(0, ramp);
  PullResampler r(48'000.0);
  EXPECT_DOUBLE_EQ(r.step(), 1.0);
  auto scratch = make_scratch();
  std::vector<float> buf(std::size_t{2} * 512);
  r.render(buf, 2, scratch, core);
  r.render(buf, 2, scratch, core);  // the second call continues where the first stopped
  for (std::size_t f = 0; f < 512; ++f) {
    const float want = static_cast<float>(512 + f) / 32'768.0F;
    ASSERT_FLOAT_EQ(buf[2 * f], want) << f;
    ASSERT_FLOAT_EQ(buf[(2 * f) + 1], want) << f;
  }
}

TEST_F(MicCoreTest, ResamplerGrowsScratchAndStaysSilentWhenStarved) {
  PullResampler r(44'100.0);
  std::vector<std::int16_t> scratch(4);
  std::vector<float> buf(4'800, 1.0F);
  r.render(buf, 1, scratch, core);
  EXPECT_GE(scratch.size(), 5'226U);
  for (const float v : buf) ASSERT_EQ(v, 0.0F);
  EXPECT_FALSE(r.primed());
}

TEST_F(MicCoreTest, CapturesShareTheDefaultInputSwitchAndTheLastEndMovesTheGeneration) {
  const Capture second = core.begin_capture(out);
  EXPECT_EQ(second.generation, cap.generation);
  EXPECT_EQ(out.acquired, 1);
  core.end_capture(out, cap.capture);
  core.end_capture(out, cap.capture);  // twice: no effect
  EXPECT_EQ(out.released, 0);
  EXPECT_EQ(core.generation(), cap.generation);
  core.end_capture(out, second.capture);
  EXPECT_EQ(out.released, 1);
  EXPECT_EQ(core.generation(), cap.generation + 1);
  core.end_capture(out, second.capture);
  EXPECT_EQ(out.released, 1);
}

TEST_F(MicCoreTest, AnEndedGenerationIsDroppedEvenOnceDecoded) {
  push(pcm(0));
  core.end_capture(out, cap.capture);
  EXPECT_EQ(core.queued(), 0U);
  const Capture next = core.begin_capture(out);
  push(pcm(1));  // the old capture's datagram in flight
  EXPECT_EQ(core.queued(), 0U);
  SinkState state;
  state.owner = 3;
  EXPECT_FALSE(state.enqueue(state.generation + 1, 3, std::vector<std::int16_t>(480)).accepted);
  EXPECT_FALSE(state.enqueue(state.generation, 4, std::vector<std::int16_t>(480)).accepted);
  EXPECT_TRUE(state.enqueue(state.generation, 3, std::vector<std::int16_t>(480)).accepted);
  core.push_packet(pcm(0), next.generation, next.capture, out);
  EXPECT_EQ(core.queued(), 480U);
}

TEST_F(MicCoreTest, TheFirstLiveMicrophoneOwnsTheQueue) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  const Capture other = core.begin_capture(out);
  push(pcm(0));
  for (std::uint32_t s = 0; s < 3; ++s) core.push_packet(pcm(s, 480, -5), other.generation, other.capture, out);
  EXPECT_EQ(core.queued(), 480U);
  EXPECT_EQ(log->count("mic sink: another viewer's microphone is live"), 1U);
  core.end_capture(out, cap.capture);
  EXPECT_EQ(log->count("mic sink: microphone handed to the next live viewer"), 1U);
  core.push_packet(pcm(3, 480, -5), other.generation, other.capture, out);  // a fresh sequence
  EXPECT_EQ(core.queued(), 960U);
  EXPECT_EQ(core.counters().seq_gaps, 0U);
}

TEST_F(MicCoreTest, OpusPacketsAreDecodedWithADecoderPerGeneration) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24'000));
  std::vector<std::int16_t> tone(960);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8'000.0 *
                                        std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000.0));
  }
  std::vector<std::uint8_t> packet(1'500);
  const int bytes = opus_encode(enc, tone.data(), 960, packet.data(), 1'500);
  opus_encoder_destroy(enc);
  ASSERT_GT(bytes, 0);
  auto d = datagram(KIND_OPUS, 0, 0);
  d.insert(d.end(), packet.begin(), packet.begin() + bytes);
  push(d);
  EXPECT_EQ(core.queued(), 960U);
  EXPECT_TRUE(core.has_decoder());
  auto garbage = datagram(KIND_OPUS, 1, 0);
  garbage.insert(garbage.end(), {0xFF, 0xFF, 0xFF});
  push(garbage);
  EXPECT_EQ(core.queued(), 960U);
  core.end_capture(out, cap.capture);
  EXPECT_FALSE(core.has_decoder());
}

TEST_F(MicCoreTest, SessionsAndTheRenderCallbackRunTogether) {
  const Capture other = core.begin_capture(out);
  std::thread owner([&] {
    for (std::uint32_t s = 0; s < 400; ++s) push(pcm(s));
  });
  std::thread second([&] {
    for (std::uint32_t s = 0; s < 400; ++s) core.push_packet(pcm(s), other.generation, other.capture, out);
  });
  std::thread render([&] {
    PullResampler r(44'100.0);
    auto scratch = make_scratch();
    std::vector<float> buf(std::size_t{2} * 441);
    for (int i = 0; i < 400; ++i) r.render(buf, 2, scratch, core);
  });
  std::thread churn([&] {
    for (int i = 0; i < 50; ++i) core.end_capture(out, core.begin_capture(out).capture);
  });
  owner.join();
  second.join();
  render.join();
  churn.join();
  EXPECT_LE(core.queued(), QUEUE_CAP);
  EXPECT_EQ(core.counters().packets, 400U);  // the second viewer was never heard
  EXPECT_EQ(out.acquired, 1);
  core.end_capture(out, other.capture);
  core.end_capture(out, cap.capture);
  EXPECT_EQ(out.released, 1);
}

}  // namespace
}  // namespace tavric_host::mic_core
