// The Opus audio lane over a scripted writer: the wire bytes, the encoder
// stage's reaction to settings and channel changes, failures, the stop.
#include "host/lanes/lane_pump/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::audio {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using audio_source::AudioBus;
using audio_source::AudioChunk;
using carrier::LaneIoError;

// A lane writer that keeps what it was given and fails on demand.
struct ScriptedLane {
  // The counters sit behind a shared pointer because `open_uni` hands out a copy of the lane: the
  // test reads through its own copy what the running lane did through the other.
  struct State {
    std::vector<std::uint8_t> bytes;
    int flushes = 0;
    int writes = 0;
    int shutdowns = 0;
    // The default of -1 matches no write, since the count is already at least 1 when it is
    // compared. Write 1 is the INIT and write 2 the first packet.
    int fail_write_at = -1;  // the write (1-based) that fails
    bool fail_flush = false;
    bool fail_shutdown = false;
    bool block_writes = false;  // writes never finish
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    // The coroutine holds its own reference to the state, so after this line it no longer needs
    // the lane object, even when it stays suspended for long.
    auto s_ = s;
    // Counted before the block and the failure, so attempts that never finish or fail are counted
    // too.
    ++s_->writes;
    // A blocked write can only end by its task being dropped, which is what the stop test relies
    // on.
    if (s_->block_writes) co_await rt::sleep_forever();
    // A failing write leaves `bytes` as it was; there are no partial writes here.
    if (s_->writes == s_->fail_write_at) co_return std::unexpected(LaneIoError{"stream reset by peer"});
    s_->bytes.insert(s_->bytes.end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, LaneIoError>> flush() {
    auto s_ = s;
    ++s_->flushes;
    // The first flush passes even with `fail_flush` set, because it belongs to the INIT; the
    // failure then falls on the flush after a packet.
    if (s_->fail_flush && s_->flushes > 1) co_return std::unexpected(LaneIoError{"flush refused"});
    co_return std::expected<void, LaneIoError>{};
  }
  rt::Task<std::expected<void, LaneIoError>> shutdown() {
    auto s_ = s;
    // Counted before the failure, so a test can tell a refused close from one that was never
    // tried.
    ++s_->shutdowns;
    if (s_->fail_shutdown) co_return std::unexpected(LaneIoError{"close refused"});
    co_return std::expected<void, LaneIoError>{};
  }
};
static_assert(carrier::ClosableLaneWriter<ScriptedLane>);

// A carrier whose only lane is one scripted writer.
struct ScriptedCarrier {
  ScriptedLane lane;
  // `open_uni` is const, so the count is kept behind a pointer, where it can still be raised.
  std::shared_ptr<int> opened = std::make_shared<int>(0);
  std::optional<std::string> open_error;
  rt::Task<std::expected<ScriptedLane, LaneIoError>> open_uni(wire::StreamIdent ident,
                                                              carrier::LanePriority priority) const {
    EXPECT_EQ(ident, kAudioLaneIdent);
    EXPECT_EQ(priority, carrier::LanePriority::Audio);
    ++*opened;
    if (open_error) co_return std::unexpected(LaneIoError{*open_error});
    // This copy shares its `State` with `lane`, so `carrier.lane.s` shows everything written to
    // the opened lane.
    co_return lane;
  }
};

// A stop signal that stays set: a `wait` that begins after `trigger` returns at once, and one that
// began earlier is woken.
class TestStop {
 public:
  void trigger() {
    // The flag goes first, because a woken waiter checks it again and would otherwise go back to
    // sleep.
    set_ = true;
    notify_.notify_waiters();
  }
  bool is_set() const { return set_; }
  rt::Task<void> wait() const {
    for (;;) {
      rt::Notified woken = notify_.notified();
      // Registers for the wake-up before the flag is read. In the other order, a trigger falling
      // between the check and the await would be lost and the waiter would hang.
      woken.enable();
      if (set_) co_return;
      co_await woken;
    }
  }

 private:
  mutable rt::Notify notify_;
  bool set_ = false;
};

// Interleaved samples at 48 kHz with the same value in every channel: 960 frames of 2 channels
// give 1,920 floats. `phase` is counted in frames, not radians.
std::vector<float> sine(std::size_t frames, unsigned channels, double hz, std::size_t phase = 0, double amp = 0.5) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + phase) / 48'000.0));
    for (unsigned c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

AudioChunk chunk_of(std::vector<float> samples, std::uint8_t channels) {
  return {std::make_shared<const std::vector<float>>(std::move(samples)), channels};
}

// Reads four bytes, highest first: 00 00 00 3F gives 63. The caller must make sure that four bytes
// are there.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Message {
  std::uint8_t kind;
  std::uint32_t seq;
  std::vector<std::uint8_t> payload;  // the Opus packet of a kind-2 message
};

// Splits the lane's bytes after the INIT into messages.
std::vector<Message> messages_after_init(const std::vector<std::uint8_t>& bytes) {
  std::vector<Message> out;
  std::size_t at = kAudioInitBytes;
  // A message is a kind byte, a four-byte length and then that many bytes. The loop needs only the
  // five header bytes to go on; the expectation below checks the rest.
  while (at + 5 <= bytes.size()) {
    const std::uint32_t len = be32(&bytes[at + 1]);
    EXPECT_LE(at + 5 + len, bytes.size());
    // The length covers a 4-byte sequence number, 8 more bytes and the packet. The packet
    // therefore starts at 5 + 4 + 8 = 17, and a length below 12 would turn the copied range
    // around.
    Message m{bytes[at], be32(&bytes[at + 5]), {}};
    m.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 17),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    out.push_back(std::move(m));
    at += 5 + len;
  }
  // Left-over bytes too few for a header end the loop quietly, and show up here.
  EXPECT_EQ(at, bytes.size());
  return out;
}

class AudioLaneTest : public ::testing::Test {
 public:
  // GoogleTest builds a new fixture for every test, so runtime, bus, controls and latch start
  // fresh each time; cases looped inside one test share them.
  rt::Runtime rt_ = rt::Runtime::virtual_time();
  AudioBus bus_;
  // The host's stamp of any session's last audio write, moved with the session's own.
  std::shared_ptr<std::atomic<std::uint64_t>> host_stamp_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<AudioCtrl> ctrl_ = AudioCtrl::create({}, host_stamp_);
  // Copies of a latch share their state: the failure test keeps a copy and reads from it what the
  // lane reported.
  lane_gate::LaneFailure latch_;

  // Runs the lane until `script` is done, then stops it; the lane's end.
  template <typename Script>
  AudioEnd run(ScriptedCarrier& carrier, Script script, bool stop_first = false) {
    // The coroutine reaches its captures through this temporary lambda. That works because
    // `block_on` returns before the full expression ends and the lambda is destroyed.
    return rt_.block_on([&]() -> rt::Task<AudioEnd> {
      auto stop = std::make_shared<TestStop>();
      // Set before the spawn, so the lane finds the stop already there when it first runs.
      if (stop_first) stop->trigger();
      auto lane = rt::spawn(run_session_audio_stoppable(carrier, bus_, ctrl_, latch_, stop));
      co_await rt::sleep(1ms);  // the lane is up and subscribed
      co_await script();
      // Lets the lane finish with the last chunk before the stop arrives.
      co_await rt::sleep(1ms);
      stop->trigger();
      auto end = co_await lane;
      co_return end.value();
    }());
  }
  rt::Task<void> publish(AudioChunk chunk) {
    bus_.publish(std::move(chunk));
    // Gives the lane a turn after each chunk, so chunks are handled one by one instead of piling
    // up on the bus.
    co_await rt::sleep(1ms);
  }
};

TEST_F(AudioLaneTest, InitIsTheSixtyEightBytesOfTheWireFormat) {
  const std::string expected_json = R"({"role":"audio","codec":"opus","sampleRate":48000,"channels":2})";
  const auto init = audio_init_message();
  // 68 is one kind byte, four length bytes and 63 bytes of JSON.
  ASSERT_EQ(init.size(), 68U);
  EXPECT_EQ(init[0], 0x00);
  EXPECT_EQ(be32(&init[1]), 63U);
  EXPECT_EQ(std::string(init.begin() + 5, init.end()), expected_json);

  const std::vector<std::uint8_t> packet = {0xAA, 0xBB, 0xCC};
  // The largest sequence number and eight different bytes reveal any wrong width or byte order.
  // The length field is 4 + 8 + 3 = 15.
  const auto msg = audio_packet_message(0xFFFFFFFF, 0x0102030405060708ULL, packet);
  const std::vector<std::uint8_t> expected = {0x02, 0, 0, 0, 15, 0xFF, 0xFF, 0xFF, 0xFF, 1,
                                              2,    3, 4, 5, 6,  7,    8,    0xAA, 0xBB, 0xCC};
  EXPECT_EQ(msg, expected);
}

// Ogg Opus around raw packets, so that opusdec can check them.
class OggWriter {
 public:
  // An Ogg Opus stream must open with two header pages, identification and then comments, so both
  // are written before any packet can be added.
  explicit OggWriter(std::uint8_t channels) {
    // After the magic come version 1, the channel count and a two-byte pre-skip of 0. With no
    // pre-skip the decoder keeps its start-up delay in the output, and the comparison has to
    // search for it.
    std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, 0, 0};
    // The input sample rate goes lowest byte first: 48,000 is 0xBB80, written as 80 BB 00 00.
    for (std::uint32_t v = 48'000, i = 0; i < 4; ++i, v >>= 8) head.push_back(static_cast<std::uint8_t>(v));
    // Two bytes of output gain and channel mapping family 0, which covers mono and stereo without
    // a mapping table.
    head.insert(head.end(), {0, 0, 0});
    // Flag 0x02 marks the first page of the stream; header pages carry granule position 0.
    page(head, 0, 0x02);
    // The comment header holds a vendor text with its length of 4 in front, then a count of zero
    // user comments.
    std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0,
                                      0,   0,   't', 'e', 's', 't', 0,   0,   0, 0};
    page(tags, 0, 0);
  }
  void packet(const std::vector<std::uint8_t>& p, bool last) {
    // The granule position is the sample count at the end of the page. A packet holds 960 samples,
    // 20 ms at 48 kHz, so the 50th packet ends at 48,000.
    granule_ += 960;
    // Flag 0x04 marks the end of the stream.
    page(p, granule_, last ? 0x04 : 0);
  }
  const std::vector<std::uint8_t>& bytes() const { return out_; }

 private:
  // Ogg's CRC-32 takes the highest bit first, starts at 0 and has no final inversion, so the
  // common zlib CRC-32 would give a different value and the page would be rejected.
  static std::uint32_t crc(const std::vector<std::uint8_t>& data) {
    std::uint32_t c = 0;
    for (std::uint8_t b : data) {
      c ^= std::uint32_t{b} << 24;
      for (int i = 0; i < 8; ++i) c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
    }
    return c;
  }
  // Puts one whole packet on one page. The segment count is a single byte, so the packet must stay
  // below 255 * 255 = 65,025 bytes.
  void page(const std::vector<std::uint8_t>& p, std::uint64_t granule, std::uint8_t type) {
    std::vector<std::uint8_t> pg = {'O', 'g', 'g', 'S', 0, type};
    for (int i = 0; i < 8; ++i) pg.push_back(static_cast<std::uint8_t>(granule >> (8 * i)));
    // The stream's serial number; it must be the same on every page, or the pages would belong to
    // different streams.
    for (int i = 0; i < 4; ++i) pg.push_back(static_cast<std::uint8_t>(0x7A5Au >> (8 * i)));
    for (int i = 0; i < 4; ++i) pg.push_back(static_cast<std::uint8_t>(seq_ >> (8 * i)));
    ++seq_;
    // The checksum is computed with its own field at zero, so four zero bytes hold the place until
    // the page is complete.
    pg.insert(pg.end(), {0, 0, 0, 0});
    std::vector<std::uint8_t> lacing;
    std::size_t n = p.size();
    // The packet size is written as a run of 255s closed by a smaller value: 600 gives 255, 255,
    // 90. An exact multiple such as 510 still needs the closing 0, or the packet would seem to go
    // on to the next page.
    while (n >= 255) {
      lacing.push_back(255);
      n -= 255;
    }
    lacing.push_back(static_cast<std::uint8_t>(n));
    pg.push_back(static_cast<std::uint8_t>(lacing.size()));
    pg.insert(pg.end(), lacing.begin(), lacing.end());
    pg.insert(pg.end(), p.begin(), p.end());
    const std::uint32_t c = crc(pg);
    // The checksum field is at offset 22: 4 magic bytes, version, flags, 8 of granule position, 4
    // of serial and 4 of page number.
    for (int i = 0; i < 4; ++i) pg[22 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    out_.insert(out_.end(), pg.begin(), pg.end());
  }
  std::vector<std::uint8_t> out_;
  std::uint64_t granule_ = 0;
  std::uint32_t seq_ = 0;
};

// The left channel of a 16-bit WAV file, as floats.
std::vector<float> wav_left(const std::filesystem::path& path, unsigned channels) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text(bytes.begin(), bytes.end());
  // Takes the first "data" in the file as the chunk's name. The samples start 8 bytes on, after
  // the name and a four-byte size, which is not used: reading goes on to the end of the file.
  const std::size_t data = text.find("data");
  // A missing or unreadable file also ends here, and the empty result fails the caller's size
  // check.
  if (data == std::string::npos) return {};
  std::vector<float> out;
  const std::size_t frame = std::size_t{2} * channels;
  for (std::size_t at = data + 8; at + frame <= bytes.size(); at += frame) {
    // Joins low and high byte into a signed value: 00 80 is -32,768, which becomes -1.0 below.
    const auto v =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    out.push_back(static_cast<float>(v) / 32768.0F);
  }
  return out;
}

// 96,000 samples go in as 100 chunks of 960, which is 480 stereo frames or 10 ms each. Two chunks
// fill one 20 ms packet, hence 50 packets.
TEST_F(AudioLaneTest, ASecondOfStereoSineIsFiftyPacketsThatOpusdecDecodes) {
  ScriptedCarrier carrier;
  const std::size_t frames = 48'000;
  const auto pcm = sine(frames, 2, 1'000);
  const AudioEnd end = run(carrier, [&]() -> rt::Task<void> {
    // Captured audio arrives in 10 ms buffers.
    for (std::size_t at = 0; at < pcm.size(); at += 960) {
      co_await publish(chunk_of(std::vector<float>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                   pcm.begin() + static_cast<std::ptrdiff_t>(at + 960)),
                                2));
    }
  });
  EXPECT_EQ(end, AudioEnd::source_closed());
  const auto& bytes = carrier.lane.s->bytes;
  // Has to stop the test when it fails, since the comparison below reads that many bytes without a
  // check of its own.
  ASSERT_GE(bytes.size(), kAudioInitBytes);
  const auto init = audio_init_message();
  EXPECT_TRUE(std::equal(init.begin(), init.end(), bytes.begin()));
  const std::vector<Message> msgs = messages_after_init(bytes);
  ASSERT_EQ(msgs.size(), 50U);
  OggWriter ogg(2);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].kind, kAudioPacketKind);
    EXPECT_EQ(msgs[i].seq, i);
    EXPECT_FALSE(msgs[i].payload.empty());
    ogg.packet(msgs[i].payload, i + 1 == msgs.size());
  }
  EXPECT_NE(ctrl_->last_audio_write_us(), 0U);
  // One packet write must move both stamps to the same value.
  EXPECT_EQ(host_stamp_->load(), ctrl_->last_audio_write_us());
  EXPECT_FALSE(latch_.failed());

  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("tavric-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes, and so flushes, the file before opusdec opens it.
    std::ofstream f(dir / "lane.opus", std::ios::binary);
    f.write(reinterpret_cast<const char*>(ogg.bytes().data()), static_cast<std::streamsize>(ogg.bytes().size()));
  }
  const std::string cmd =
      "opusdec --quiet --rate 48000 '" + (dir / "lane.opus").string() + "' '" + (dir / "lane.wav").string() + "' 2>&1";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test runs opusdec once, from its only thread
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "opusdec (opus-tools) must be installed: " << cmd;
  const std::vector<float> out = wav_left(dir / "lane.wav", 2);
  std::filesystem::remove_all(dir);
  // The comparison reads at most up to sample 37,999 + 959 = 38,958, so with 40,000 samples each
  // lag is judged over the full window.
  ASSERT_GT(out.size(), 40'000U);
  std::vector<float> ref;
  // The samples are interleaved, so every second one is the left channel.
  for (std::size_t i = 0; i < pcm.size(); i += 2) ref.push_back(pcm[i]);
  // The decoder's output is delayed by the codec's look-ahead: take the best alignment.
  double best = -1e9;
  for (std::size_t lag = 0; lag < 960; ++lag) {
    double signal = 0, noise = 0;
    // The first 4,800 samples, 100 ms, are left out so that the codec's start-up does not count as
    // noise.
    for (std::size_t i = 4'800; i < 38'000 && i + lag < out.size(); ++i) {
      const double d = out[i + lag] - ref[i];
      signal += double{ref[i]} * ref[i];
      noise += d * d;
    }
    // Signal-to-noise ratio in decibels; the floor on the noise avoids a division by zero. The 20
    // dB asked for below means noise energy under a hundredth of the signal's.
    best = std::max(best, 10.0 * std::log10(signal / std::max(noise, 1e-30)));
  }
  EXPECT_GT(best, 20.0) << "decoded at " << best << " dB";
}

TEST_F(AudioLaneTest, SilenceWritesTheInitOnlyWithAFlushPerChunk) {
  ScriptedCarrier carrier;
  run(carrier, [&]() -> rt::Task<void> {
    // Each chunk is 1,920 samples, a full 20 ms stereo frame, so the missing packets are due to
    // the silence and not to a frame still being filled.
    for (int i = 0; i < 5; ++i) co_await publish(chunk_of(std::vector<float>(1'920, 0.0F), 2));
  });
  EXPECT_EQ(carrier.lane.s->bytes.size(), kAudioInitBytes);
  // One flush for the INIT and one for each of the five chunks, though none of them produced a
  // packet.
  EXPECT_EQ(carrier.lane.s->flushes, 1 + 5);
  EXPECT_EQ(carrier.lane.s->shutdowns, 1);
}

// Drives the encoder stage directly, without a lane. The steps build on one another, each starting
// from the settings and encoder the last one left, so their order matters.
TEST_F(AudioLaneTest, AudioOffDropsTheEncoderAndOnRecreatesItAtTheCurrentBitrate) {
  auto rx = bus_.subscribe();
  OpusStage stage(bus_.subscribe(), false);
  const AudioChunk stereo = chunk_of(sine(960, 2, 440), 2);
  const AudioChunk mono = chunk_of(sine(960, 1, 440), 1);
  struct Step {
    const char* name;
    // Enabled flag and bitrate in kbit/s, applied before the chunk. A rate of 0 keeps the earlier
    // one: 128 is set while audio is off, and turning it on with 0 yields 128,000 bit/s.
    std::optional<std::pair<bool, std::uint32_t>> apply;
    const AudioChunk* chunk;
    OpusStage::Step step;
    std::optional<std::uint8_t> channels;  // of the encoder after the chunk; none = no encoder
    std::int32_t opus_bps;
  };
  const std::vector<Step> steps = {
      {"first stereo chunk", std::nullopt, &stereo, OpusStage::Step::Encoded, 2, 96'000},
      {"retuned to 64", std::pair{true, 64U}, &stereo, OpusStage::Step::Encoded, 2, 64'000},
      {"mono rebuilds the encoder", std::nullopt, &mono, OpusStage::Step::Encoded, 1, 64'000},
      {"audio off", std::pair{false, 0U}, &stereo, OpusStage::Step::Nothing, std::nullopt, 0},
      {"bitrate while off", std::pair{false, 128U}, &stereo, OpusStage::Step::Nothing, std::nullopt, 0},
      {"on again", std::pair{true, 0U}, &stereo, OpusStage::Step::Encoded, 2, 128'000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.apply) ctrl_->apply(s.apply->first, s.apply->second);
    EXPECT_EQ(stage.take(*s.chunk, *ctrl_), s.step);
    // An assertion, because the lines below read `channels` whenever there is an encoder.
    ASSERT_EQ(stage.encoder().has_value(), s.channels.has_value());
    if (stage.encoder()) {
      EXPECT_EQ(stage.encoder()->channels(), *s.channels);
      EXPECT_EQ(stage.encoder()->bitrate(), s.opus_bps);
    }
  }
}

// The INIT announces two channels and is not written again when the source turns mono; the new
// encoder goes on counting where the old one stopped.
TEST_F(AudioLaneTest, AMonoChunkAfterStereoKeepsTheStereoInitAndTheSequence) {
  ScriptedCarrier carrier;
  run(carrier, [&]() -> rt::Task<void> {
    co_await publish(chunk_of(sine(960, 2, 1'000), 2));
    co_await publish(chunk_of(sine(960, 1, 1'000), 1));
  });
  const auto& bytes = carrier.lane.s->bytes;
  const auto init = audio_init_message();
  ASSERT_GE(bytes.size(), init.size());
  EXPECT_TRUE(std::equal(init.begin(), init.end(), bytes.begin()));
  const auto msgs = messages_after_init(bytes);
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[0].seq, 0U);
  EXPECT_EQ(msgs[1].seq, 1U);
}

TEST_F(AudioLaneTest, FailuresEndTheLaneAndTellTheLatch) {
  // `end` names the step that failed, while `latched` carries only its cause. When a packet write
  // and then the close fail, the end reports the close but the latch keeps the first cause.
  struct Case {
    const char* name;
    int fail_write_at;
    bool fail_flush;
    bool fail_shutdown;
    std::optional<std::string> open_error;
    std::string end;
    std::string latched;
  };
  const std::vector<Case> cases = {
      {"INIT write", 1, false, false, std::nullopt, "audio INIT write failed: stream reset by peer",
       "audio lane failed: stream reset by peer"},
      {"packet write", 2, false, false, std::nullopt, "audio packet write failed: stream reset by peer",
       "audio lane failed: stream reset by peer"},
      {"packet flush", -1, true, false, std::nullopt, "audio packet flush failed: flush refused",
       "audio lane failed: flush refused"},
      {"packet write, then the close", 2, false, true, std::nullopt, "audio lane close failed: close refused",
       "audio lane failed: stream reset by peer"},
      {"open", -1, false, false, "no stream credit", "audio lane could not be opened: no stream credit",
       "audio lane failed: no stream credit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCarrier carrier;
    carrier.lane.s->fail_write_at = c.fail_write_at;
    carrier.lane.s->fail_flush = c.fail_flush;
    carrier.lane.s->fail_shutdown = c.fail_shutdown;
    carrier.open_error = c.open_error;
    lane_gate::LaneFailure latch;
    // The lane gets a copy of a new latch for each case; with one latch for all, a failure from an
    // earlier case could still be showing.
    latch_ = latch;
    const AudioEnd end = run(carrier, [&]() -> rt::Task<void> { co_await publish(chunk_of(sine(960, 2, 1'000), 2)); });
    EXPECT_EQ(end, AudioEnd::lane_failed(c.end));
    EXPECT_EQ(latch.failed(), c.latched);
  }
}

TEST_F(AudioLaneTest, TheStopWinsWithoutAReportAndAnEarlyStopOpensNothing) {
  {
    SCOPED_TRACE("stop already set");
    ScriptedCarrier carrier;
    EXPECT_EQ(run(
                  carrier, []() -> rt::Task<void> { co_return; }, true),
              AudioEnd::source_closed());
    // The stop is looked at before the carrier is asked for a lane.
    EXPECT_EQ(*carrier.opened, 0);
  }
  {
    SCOPED_TRACE("stop while a packet write is blocked, the close failing");
    ScriptedCarrier carrier;
    carrier.lane.s->fail_shutdown = true;
    const auto hub = feedback::SessionFeedback::create();
    ctrl_->bind_wt_capacity(hub);
    const AudioEnd end = run(carrier, [&]() -> rt::Task<void> {
      // Set only once the lane is running, so the INIT has already gone out and it is the packet
      // write that blocks.
      carrier.lane.s->block_writes = true;
      co_await publish(chunk_of(sine(960, 2, 1'000), 2));
    });
    // The close fails here too, yet a requested stop still ends as a closed source and leaves the
    // latch empty.
    EXPECT_EQ(end, AudioEnd::source_closed());
    EXPECT_EQ(carrier.lane.s->shutdowns, 1);
    EXPECT_FALSE(latch_.failed());
    // The dropped writer left nothing in flight behind.
    EXPECT_EQ(ctrl_->writes_in_flight(), 0);
    EXPECT_EQ(hub->audio_capacity().offers_in_flight().load(), 0U);
    EXPECT_EQ(hub->audio_capacity().writer_generations().second, std::nullopt);
  }
}

TEST_F(AudioLaneTest, TheTrackGetsEveryFrameEncodedAndAClosedTrackFailsTheLane) {
  const AudioEnd end = rt_.block_on([&]() -> rt::Task<AudioEnd> {
    // Room for 16 packets is more than this test sends, so the track never has to wait for the
    // receiver.
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
    auto track = rt::spawn(run_audio_track(tx, bus_, ctrl_, latch_));
    co_await rt::sleep(1ms);
    // With FEC on even digital silence is encoded: the track never gets an empty packet.
    co_await publish(chunk_of(std::vector<float>(1'920, 0.0F), 2));
    co_await publish(chunk_of(sine(960, 2, 1'000), 2));
    for (int i = 0; i < 2; ++i) {
      // Does not wait: both packets must already be there after the sleeps in `publish`.
      auto packet = rx.try_recv();
      EXPECT_TRUE(packet.has_value() && !packet->empty()) << "packet " << i;
    }
    // Closing the receiver goes unnoticed until the next send, so one more chunk is needed to make
    // the track fail. No stop is involved.
    rx.close();
    co_await publish(chunk_of(sine(960, 2, 1'000), 2));
    auto ended = co_await track;
    co_return ended.value();
  }());
  EXPECT_EQ(end, AudioEnd::lane_failed("native audio track sink closed"));
  EXPECT_EQ(latch_.failed(), std::optional<std::string>("audio lane failed: native audio track sink closed"));
}

}  // namespace
}  // namespace tavric_host::lane_pump::audio
