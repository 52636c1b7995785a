/*
 * Exercises the stage chain, RTCP feedback and reports, the local tracks with their sender, and
 * the SRTP and SRTCP ends. Writes are awaited on a virtual-time runtime, so sleeps are exact and
 * times can be compared for equality. A fake writer at the end of the chain collects the packets,
 * and the assertions read their headers afterwards. Coroutine lambdas capture nothing and take
 * what they use as parameters, because parameters live in the coroutine frame while captures live
 * in the lambda object.
 */
#include "platform/webrtc/media/tracks.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::webrtc::media {
namespace {

namespace rt = platform::runtime;

// The wire: keeps each packet and says it took 10 bytes more than its RTP form.
struct Wire final : RtpWriter {
  std::vector<rtp::Packet> sent;
  rt::Task<Result<std::size_t>> write(rtp::Packet packet) override {
    // Measured before the packet is moved away. The extra 10 makes the result differ from the RTP
    // size, so a test can tell that the count came from this end of the chain.
    std::size_t n = packet.marshal_size() + 10;
    sent.push_back(std::move(packet));
    co_return n;
  }
};

// Writes its name into a shared log, then passes the packet on.
struct Tag final : Stage {
  struct Writer final : RtpWriter {
    std::string name;
    // Not owned: the log must outlive every write made through this writer.
    std::vector<std::string>* log;
    std::shared_ptr<RtpWriter> next;
    rt::Task<Result<std::size_t>> write(rtp::Packet packet) override {
      // Logged before forwarding, so the log reads in the order the packet travels, from the track
      // towards the wire.
      log->push_back(name);
      co_return co_await next->write(std::move(packet));
    }
  };
  std::string name;
  std::vector<std::string>* log;
  Tag(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  // Ignores the stream's description, so every stream bound through the registry is logged,
  // whether or not it negotiated extensions.
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo&, std::shared_ptr<RtpWriter> next) override {
    auto w = std::make_shared<Writer>();
    w->name = name;
    w->log = log;
    w->next = std::move(next);
    return w;
  }
};

// Reads the transport-wide sequence number, two bytes in network order, stored under the given
// extension id. An absent or wrongly sized extension gives nullopt, which keeps a packet that was
// not stamped apart from one stamped with 0.
std::optional<std::uint16_t> twcc(const rtp::Packet& p, std::uint8_t id) {
  auto v = p.header.get_extension(id);
  if (!v || v->size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]);
}

// Only the SSRC, sequence number and payload are set; every other header field keeps its default,
// so whatever else shows up on the wire was added on the way.
rtp::Packet packet(std::uint32_t ssrc, std::uint16_t seq, std::size_t payload = 100) {
  rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.payload = std::make_shared<const Bytes>(payload, 0x55);
  return p;
}

// Three streams share one registry and one wire. This checks the order of the stages, the single
// sequence counter across streams, and that the byte count travels back from the last writer to
// the first caller.
TEST(StagesTest, TheLastRegisteredIsWrittenFirstAndTheWireCountComesBack) {
  auto rt = rt::Runtime::virtual_time();
  std::vector<std::string> log;
  StageRegistry reg;
  auto seq = std::make_shared<TransportWideSequenceStage>();
  // Registered first, so it sits next to the wire. A packet passes "near the track", then the
  // sequence stage, then this one.
  reg.add(std::make_shared<Tag>("near the wire", &log));
  reg.add(seq);
  reg.add(std::make_shared<Tag>("near the track", &log));
  auto wire = std::make_shared<Wire>();
  StreamInfo video{.mime_type = "video/H264",
                   .ssrc = 1,
                   .payload_type = 102,
                   .clock_rate = 90000,
                   .extensions = {{3, std::string(kTransportWideCcUri)}}};
  // The same extension URI as the video stream but under id 5 instead of 3, so the stage has to
  // use the id each stream negotiated.
  StreamInfo audio{.mime_type = "audio/opus",
                   .ssrc = 2,
                   .payload_type = 111,
                   .clock_rate = 48000,
                   .extensions = {{5, std::string(kTransportWideCcUri)}}};
  // Negotiates no extension at all, the case in which the sequence stage must leave both the
  // packet and its counter alone.
  StreamInfo plain{.mime_type = "audio/opus", .ssrc = 3, .payload_type = 111, .clock_rate = 48000};
  auto vw = reg.bind_local_stream(video, wire);
  auto aw = reg.bind_local_stream(audio, wire);
  auto pw = reg.bind_local_stream(plain, wire);
  rt.block_on([](std::shared_ptr<RtpWriter> vw, std::shared_ptr<RtpWriter> aw, std::shared_ptr<RtpWriter> pw,
                 std::shared_ptr<Wire> wire) -> rt::Task<void> {
    auto n = co_await vw->write(packet(1, 10));
    // The size is taken from the packet that reached the wire, so it includes the extension bytes
    // the stage added on the way.
    EXPECT_EQ(n, wire->sent.back().marshal_size() + 10);
    // A template's zero placeholder is overwritten in place.
    rtp::Packet templ = packet(2, 20, 0);
    // Puts an extension under the negotiated id in advance, to show that the stage replaces it
    // instead of adding a second one.
    EXPECT_TRUE(templ.header.set_extension(5, std::vector<std::uint8_t>{0, 0}));
    co_await aw->write(std::move(templ));
    co_await vw->write(packet(1, 11));
    co_await pw->write(packet(3, 30));
  }(vw, aw, pw, wire));
  // Stops the test here if a packet is missing, because the lines below index into the vector.
  ASSERT_EQ(wire->sent.size(), 4u);
  EXPECT_EQ(twcc(wire->sent[0], 3), 0);  // one counter, from 0, over both streams
  EXPECT_EQ(twcc(wire->sent[1], 5), 1);
  // Still one extension: the placeholder now holds the number 1.
  EXPECT_EQ(wire->sent[1].header.extensions.size(), 1u);
  EXPECT_EQ(twcc(wire->sent[2], 3), 2);
  EXPECT_TRUE(wire->sent[3].header.extensions.empty());  // no id negotiated: not stamped
  // Three stamped packets used 0, 1 and 2; the unstamped one used none.
  EXPECT_EQ(seq->next_sequence(), 3);
  // Four writes through two tagging stages each.
  EXPECT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "near the track");
  EXPECT_EQ(log[1], "near the wire");
}

// A track keeps its writer after the connection dropped its registry: the
// chain's stages must live as long as the writers they handed out.
TEST(StagesTest, WritersKeepTheirStagesAlive) {
  auto rt = rt::Runtime::virtual_time();
  auto wire = std::make_shared<Wire>();
  std::shared_ptr<RtpWriter> writer;
  {
    // The registry dies at the end of this block, and the stages returned by
    // register_default_stages are not kept, so from then on the writer is the test's only hold on
    // the chain.
    StageRegistry reg;
    register_default_stages(reg, 1);
    writer = reg.bind_local_stream({.mime_type = "video/H264",
                                    .ssrc = 1,
                                    .payload_type = 102,
                                    .clock_rate = 90000,
                                    .extensions = {{3, std::string(kTransportWideCcUri)}}},
                                   wire);
  }
  auto n = rt.block_on(writer->write(packet(1, 1)));
  // The stamp checked below shows that the sequence stage still worked, beyond the packet merely
  // getting through.
  EXPECT_TRUE(n);
  ASSERT_EQ(wire->sent.size(), 1u);
  EXPECT_EQ(twcc(wire->sent[0], 3), 0);
}

// Reads the three-byte send time in network order, or nullopt when the extension is absent or has
// another size.
std::optional<std::uint32_t> send_time(const rtp::Packet& p, std::uint8_t id) {
  auto v = p.header.get_extension(id);
  if (!v || v->size() != 3) return std::nullopt;
  return static_cast<std::uint32_t>(((*v)[0] << 16) | ((*v)[1] << 8) | (*v)[2]);
}

// 6.18 fixed-point seconds, low 24 bits: 2^18 a second, wrapping at 64 s,
// counting on across an epoch after the instant.
TEST(StagesTest, AbsSendTimeIsSixEighteenFixedPointSeconds) {
  using std::chrono::milliseconds, std::chrono::nanoseconds, std::chrono::seconds;
  struct Case {
    // Time since the clock's epoch, which may be negative.
    rt::Instant::duration at;
    std::uint32_t stamp;
  };
  // 1.5 s × 2^18 = 393216 = 3 << 17. Whole multiples of 64 s vanish, so 64001 s stamps like 1 s.
  // Fractions round down, which is why 3814 ns still gives 0. Half a second before the epoch wraps
  // to 63.5 s, which is 127 << 17.
  for (auto [at, stamp] : std::vector<Case>{{seconds(0), 0},
                                            {milliseconds(1500), 3u << 17},
                                            {seconds(63), 63u << 18},
                                            {seconds(64), 0},
                                            {seconds(64 * 1000 + 1), 1u << 18},
                                            {nanoseconds(3815), 1},  // one step is 3.81 us
                                            {nanoseconds(3814), 0},
                                            {milliseconds(-500), (127u << 17)}})
    EXPECT_EQ(AbsSendTimeStage::stamp(rt::Instant(at)), stamp) << at.count();
}

// The default stages stamp the send time beside the transport-wide number,
// each under its own id, only where it was negotiated, at the runtime's
// time of the write.
TEST(StagesTest, TheSendTimeIsStampedWhereNegotiatedAtTheWrite) {
  auto rt = rt::Runtime::virtual_time();
  StageRegistry reg;
  register_default_stages(reg, 1);
  auto wire = std::make_shared<Wire>();
  // Negotiates both extensions, under ids 3 and 2, while the audio stream below negotiates only
  // the sequence number.
  auto both =
      reg.bind_local_stream({.mime_type = "video/H264",
                             .ssrc = 1,
                             .payload_type = 102,
                             .clock_rate = 90000,
                             .extensions = {{3, std::string(kTransportWideCcUri)}, {2, std::string(kAbsSendTimeUri)}}},
                            wire);
  auto twcc_only = reg.bind_local_stream({.mime_type = "audio/opus",
                                          .ssrc = 2,
                                          .payload_type = 111,
                                          .clock_rate = 48000,
                                          .extensions = {{3, std::string(kTransportWideCcUri)}}},
                                         wire);
  rt::Instant first;
  rt.block_on(
      [](std::shared_ptr<RtpWriter> both, std::shared_ptr<RtpWriter> twcc_only, rt::Instant* first) -> rt::Task<void> {
        *first = rt::now();
        // Virtual time stands still between reading the clock and this write, so the stamp must
        // equal the one computed from first exactly.
        EXPECT_TRUE(co_await both->write(packet(1, 10)));
        co_await rt::sleep(std::chrono::milliseconds(250));
        EXPECT_TRUE(co_await both->write(packet(1, 11)));
        EXPECT_TRUE(co_await twcc_only->write(packet(2, 20)));
      }(both, twcc_only, &first));
  ASSERT_EQ(wire->sent.size(), 3u);
  auto a = send_time(wire->sent[0], 2);
  auto b = send_time(wire->sent[1], 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, AbsSendTimeStage::stamp(first));
  // The mask keeps the difference right even if the 24-bit stamp wraps between the two writes.
  // 0.25 × 2^18 = 65536 = 1 << 16.
  EXPECT_EQ((*b - *a) & 0xFFFFFF, 1u << 16);  // a quarter second later
  EXPECT_EQ(twcc(wire->sent[1], 3), 1);
  EXPECT_EQ(wire->sent[2].header.extensions.size(), 1u);  // no send time negotiated: only the number
  // The audio packet takes the next number after the two video packets, as the count is shared by
  // both streams.
  EXPECT_EQ(twcc(wire->sent[2], 3), 2);
}

// A packet on SSRC 77 as it would come from the peer, carrying its transport-wide number under id
// 4. The RTP sequence number is set to the same value for convenience.
rtp::Packet arriving(std::uint16_t twcc_seq) {
  rtp::Packet p = packet(77, twcc_seq);
  std::uint8_t be[2] = {static_cast<std::uint8_t>(twcc_seq >> 8), static_cast<std::uint8_t>(twcc_seq)};
  EXPECT_TRUE(p.header.set_extension(4, be));
  return p;
}

// Drives the feedback stage by hand with explicit instants, without a runtime, through a wrap,
// reordering, a loss, a duplicate and a gap too long for one message.
TEST(StagesTest, FeedbackTellsArrivalsAndLossesAndReadsBack) {
  TransportFeedbackStage fb(99);
  EXPECT_EQ(fb.interval(), std::chrono::milliseconds(100));
  // Must precede the arrivals: the stage learns from this binding under which id the stream
  // carries its numbers.
  fb.bind_remote_stream({.mime_type = "video/H264", .ssrc = 77, .extensions = {{4, std::string(kTransportWideCcUri)}}});
  rt::Instant t0{std::chrono::seconds(1000)};
  using std::chrono::microseconds;
  // 65534 and 65535, then (over the wrap) 1 before 0, then 2 missing and 3 late.
  fb.on_remote_rtp(arriving(65534), t0);
  fb.on_remote_rtp(arriving(65535), t0 + microseconds(1000));
  fb.on_remote_rtp(arriving(1), t0 + microseconds(1500));
  fb.on_remote_rtp(arriving(0), t0 + microseconds(1250));
  fb.on_remote_rtp(arriving(0), t0 + microseconds(9000));  // duplicate: the first arrival stands
  fb.on_remote_rtp(arriving(3), t0 + microseconds(500));   // reordered behind its predecessor: a negative delta
  auto msgs = fb.take();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(m.sender_ssrc, 99u);
  EXPECT_EQ(m.media_ssrc, 77u);
  EXPECT_EQ(m.base_sequence, 65534);
  EXPECT_EQ(m.feedback_count, 0);
  using S = rtcp::PacketStatus;
  // Statuses follow sequence order, not arrival order: 65534, 65535, 0, 1, 2, 3. Number 2 never
  // came, and 3 has a negative delta, which a small delta cannot hold as it is an unsigned byte.
  EXPECT_EQ(m.statuses, (std::vector<S>{S::small_delta, S::small_delta, S::small_delta, S::small_delta, S::not_received,
                                        S::large_delta}));
  // Units of 250 us between neighbours in sequence order, with the lost packet skipped. The
  // arrivals at 0, 1000, 1250, 1500 and 500 us give 0, 4, 1, 1 and -4.
  EXPECT_EQ(m.deltas, (std::vector<std::int16_t>{0, 4, 1, 1, -4}));
  auto wire = rtcp::marshal_compound(std::vector<rtcp::Packet>{m});
  ASSERT_TRUE(wire) << wire.error().message;
  auto back = rtcp::parse_compound(*wire);
  ASSERT_TRUE(back);
  // Marshalling and parsing must give back an equal message, wrapped base sequence and negative
  // delta included.
  EXPECT_EQ(std::get<rtcp::TransportFeedback>((*back)[0]), m);

  EXPECT_TRUE(fb.take().empty());                          // nothing new
  fb.on_remote_rtp(arriving(2), t0 + microseconds(2000));  // reported lost already: stays lost
  EXPECT_TRUE(fb.take().empty());
  // A packet 10 s after the last cannot be a 16-bit delta from it: it opens the next message.
  fb.on_remote_rtp(arriving(4), t0 + microseconds(3000));
  // From 3 ms to 10 s is 9.997 s, or 39988 units of 250 us, more than the 32767 a signed 16-bit
  // delta can hold.
  fb.on_remote_rtp(arriving(5), t0 + std::chrono::seconds(10));
  msgs = fb.take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].base_sequence, 4);
  EXPECT_EQ(msgs[0].statuses.size(), 1u);
  EXPECT_EQ(msgs[1].base_sequence, 5);
  // The first message of the test had count 0 and this take produced 1 and 2, so the empty takes
  // in between used up no number.
  EXPECT_EQ(msgs[1].feedback_count, 2);
  // A stream that negotiated no id is not heard.
  fb.on_remote_rtp(packet(78, 9), t0);
  EXPECT_TRUE(fb.take().empty());
}

TEST(StagesTest, FeedbackGoesOutEveryInterval) {
  auto rt = rt::Runtime::virtual_time();
  // Stands in for the RTCP output and records only when each compound was written.
  struct Rtcp final : RtcpWriter {
    std::vector<rt::Instant> at;
    rt::Task<Result<std::size_t>> write(std::vector<rtcp::Packet> compound) override {
      at.push_back(rt::now());
      co_return compound.size();
    }
  };
  auto out = std::make_shared<Rtcp>();
  auto fb = std::make_shared<TransportFeedbackStage>(1);
  fb->bind_remote_stream({.ssrc = 77, .extensions = {{4, std::string(kTransportWideCcUri)}}});
  rt.block_on([](std::shared_ptr<TransportFeedbackStage> fb, std::shared_ptr<Rtcp> out) -> rt::Task<void> {
    rt::AbortOnDrop<void> run(rt::spawn(TransportFeedbackStage::run(fb, out)));
    rt::Instant start = rt::now();
    // Arrivals fall at 0, 50, 100, 150 and 200 ms, and the loop ends at 250 ms. The wait after it
    // reaches 450 ms, so the tick at 400 ms is covered too and has to stay silent.
    for (std::uint16_t i = 0; i < 5; ++i) {
      fb->on_remote_rtp(arriving(i), rt::now());
      co_await rt::sleep(std::chrono::milliseconds(50));
    }
    co_await rt::sleep(std::chrono::milliseconds(200));
    EXPECT_EQ(out->at.size(), 3u);  // at 100, 200 and 300 ms; nothing after the last arrival
    // The ASSERT macros expand to a plain return, which a coroutine may not contain, so the guard
    // before indexing is written out with co_return.
    if (out->at.size() != 3u) co_return;
    EXPECT_EQ(out->at[0] - start, std::chrono::milliseconds(100));
    EXPECT_EQ(out->at[2] - start, std::chrono::milliseconds(300));
  }(fb, out));
}

// Covers both directions of the default stages: the sender report for a stream we wrote, then two
// rounds of receiver reports for a stream that arrived, with a sequence wrap, losses, lateness and
// a stale packet.
TEST(StagesTest, ReportsCountWhatWasSentAndWhatArrived) {
  using std::chrono::milliseconds;
  auto rt = rt::Runtime::virtual_time();
  StageRegistry reg;
  // The returned handles give the test direct access to the report stages, which are also
  // registered in the chain.
  auto d = register_default_stages(reg, 1);
  ASSERT_EQ(reg.stages().size(), 5u);
  // Sent: two packets of 100 bytes at RTP time 1000; a report a second later projects the time.
  auto wire = std::make_shared<Wire>();
  auto w =
      reg.bind_local_stream({.mime_type = "video/H264", .ssrc = 8, .payload_type = 102, .clock_rate = 90000}, wire);
  // Returns the time of the writes, so the report can be asked for exactly one second later.
  rt::Instant sent_at = rt.block_on([](std::shared_ptr<RtpWriter> w) -> rt::Task<rt::Instant> {
    for (std::uint16_t i = 0; i < 2; ++i) {
      rtp::Packet p = packet(8, i);
      p.header.timestamp = 1000;
      co_await w->write(std::move(p));
    }
    co_return rt::now();
  }(w));
  // The NTP value is arbitrary, and the report has to carry it unchanged. Only the second argument
  // takes part in projecting the RTP time.
  auto srs = d.sender_reports->reports(0xABCDULL << 32, sent_at + milliseconds(1000));
  ASSERT_EQ(srs.size(), 1u);
  EXPECT_EQ(srs[0].ssrc, 8u);
  EXPECT_EQ(srs[0].packet_count, 2u);
  // Payload bytes only: 2 × 100, without the RTP headers.
  EXPECT_EQ(srs[0].octet_count, 200u);
  // The last packet's timestamp plus one second of the 90 kHz clock.
  EXPECT_EQ(srs[0].rtp_time, 1000u + 90000u);
  EXPECT_EQ(srs[0].ntp_time, 0xABCDULL << 32);

  // Arrived: 65533, 65534, 65535, (0 lost), 1, 2, a stale 65534 again; each
  // 10 ms after the one before and 900 ticks on, but 1 arrives 10 ms late.
  d.receiver_reports->bind_remote_stream({.mime_type = "video/H264", .ssrc = 5, .clock_rate = 90000});
  rt::Instant t0{std::chrono::seconds(100)};
  // One incoming packet: sequence number, RTP timestamp in 90 kHz ticks, and arrival in
  // milliseconds after t0.
  struct Arrival {
    std::uint16_t seq;
    std::uint32_t ts;
    int at_ms;
  };
  for (auto a : {Arrival{65533, 0, 0}, Arrival{65534, 900, 10}, Arrival{65535, 1800, 20}, Arrival{1, 3600, 50},
                 Arrival{2, 4500, 50}, Arrival{65534, 900, 60}}) {
    rtp::Packet p = packet(5, a.seq);
    p.header.timestamp = a.ts;
    reg.on_remote_rtp(p, t0 + milliseconds(a.at_ms));
  }
  // A report from the stream's own SSRC, whose arrival time and NTP value the next receiver report
  // has to echo.
  std::vector<rtcp::Packet> sr{rtcp::SenderReport{.ssrc = 5, .ntp_time = 0x1122334455667788ULL}};
  reg.on_rtcp(sr, t0 + milliseconds(100));
  // Half a second after the sender report arrived at 100 ms, which is the delay the report has to
  // state.
  auto rrs = d.receiver_reports->reports(t0 + milliseconds(600));
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0].ssrc, 5u);
  // One wrap past 65535 adds 65536 to the highest number seen, 2. The stale 65534 that arrived
  // last must not lower it or count as another wrap.
  EXPECT_EQ(rrs[0].extended_highest_sequence, 65536u + 2u);
  EXPECT_EQ(rrs[0].cumulative_lost, 0);  // 6 expected, 6 received (the stale one counts, as RFC 3550 does)
  // The middle 32 bits of the 64-bit NTP time: the low half of its seconds and the high half of
  // its fraction.
  EXPECT_EQ(rrs[0].last_sender_report, 0x33445566u);
  EXPECT_EQ(rrs[0].delay_since_last_sender_report, 32768u);  // 0.5 s in 1/65536 s
  // |D| is 0 until the late one (900), then 900 back, then 4500 for the stale one: J += (|D| − J) / 16.
  double j = 0;
  // Steps through 56.25, about 108.98 and about 383.42, and the report carries the whole part,
  // 383. The earlier packets were all on schedule and left the value at 0.
  for (double dd : {900.0, 900.0, 4500.0}) j += (dd - j) / 16;
  EXPECT_EQ(rrs[0].jitter, static_cast<std::uint32_t>(j));

  // Next interval: two more, one of them lost.
  for (std::uint16_t seq : {std::uint16_t{4}}) {
    rtp::Packet p = packet(5, seq);
    p.header.timestamp = 6300;
    reg.on_remote_rtp(p, t0 + milliseconds(70));
  }
  rrs = d.receiver_reports->reports(t0 + milliseconds(700));
  ASSERT_EQ(rrs.size(), 1u);
  // Over the whole stream, 65533 to 65540 makes 8 expected, and 7 arrived with the stale one
  // counted.
  EXPECT_EQ(rrs[0].cumulative_lost, 1);
  // The fraction is in 1/256 and covers only this interval: 256 × 1 / 2 = 128.
  EXPECT_EQ(rrs[0].fraction_lost, 128);  // 1 of the 2 expected since the last report
  auto wire_rr = rtcp::marshal_compound(std::vector<rtcp::Packet>{rtcp::ReceiverReport{.ssrc = 1, .reports = rrs}});
  EXPECT_TRUE(wire_rr) << wire_rr.error().message;
}

// Walks one track through a refused write while unbound, a frame, an empty sample, another frame
// and one frame that is too long, then compares the two packets that reached the wire.
TEST(TracksTest, SampleTrackPacketizesOpusAndAnEmptySampleOnlyMovesTime) {
  auto rt = rt::Runtime::virtual_time();
  auto track = std::make_shared<SampleTrack>();
  EXPECT_EQ(track->id(), "audio");
  EXPECT_EQ(track->stream_id(), "tavric-audio");
  EXPECT_EQ(track->codec().channels, 2);
  auto wire = std::make_shared<Wire>();
  rt.block_on([](std::shared_ptr<SampleTrack> track, std::shared_ptr<Wire> wire) -> rt::Task<void> {
    auto unbound = co_await track->write_sample(Bytes(60, 1), std::chrono::milliseconds(20));
    EXPECT_FALSE(unbound);
    EXPECT_TRUE(
        track->bind({{.mime_type = "audio/opus", .ssrc = 4242, .payload_type = 96, .clock_rate = 48000}, wire}));
    auto n = co_await track->write_sample(Bytes(60, 1), std::chrono::milliseconds(20));
    // The fixed RTP header, the frame, and the wire's extra 10.
    EXPECT_EQ(n, 12u + 60u + 10u);
    ByteView empty;
    EXPECT_EQ(co_await track->write_sample(empty, std::chrono::milliseconds(20)), 0u);
    co_await track->write_sample(Bytes(61, 2), std::chrono::milliseconds(20));
    // One byte over the 1188 that remain for a payload. It must fail as a whole: the check below
    // still finds only two packets.
    EXPECT_FALSE(co_await track->write_sample(Bytes(1189, 3), std::chrono::milliseconds(20)));  // over MTU − 12
  }(track, wire));
  ASSERT_EQ(wire->sent.size(), 2u);
  const auto& a = wire->sent[0].header;
  const auto& b = wire->sent[1].header;
  EXPECT_EQ(a.ssrc, 4242u);
  EXPECT_EQ(a.payload_type, 96);
  EXPECT_TRUE(a.marker);
  // The first frame and the empty sample each advance the clock by 48000 × 0.02 = 960 ticks.
  EXPECT_EQ(static_cast<std::uint32_t>(b.timestamp - a.timestamp), 1920u);          // the empty 20 ms included
  EXPECT_EQ(static_cast<std::uint16_t>(b.sequence_number - a.sequence_number), 1);  // nothing sent for it
}

// Chromium's video section as our answer settles it.
NegotiatedSection chromium_video() {
  // Builds the H.264 entries, which differ only in payload type and fmtp, so choosing between them
  // depends on the format parameters.
  auto h264 = [](std::uint8_t pt, const char* fmtp) {
    return CodecParameters{.mime_type = "video/H264", .clock_rate = 90000, .fmtp = fmtp, .payload_type = pt};
  };
  NegotiatedSection s;
  s.mid = "1";
  s.accepted = true;
  // The order matters. 104 comes before 102 but has packetization mode 0, so a loose match for a
  // mode 1 track must step over it. Of the H.264 entries only 102 has an RTX, named by apt=102.
  s.codecs = {
      {.mime_type = "video/VP8", .clock_rate = 90000, .payload_type = 96},
      h264(104, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f"),
      h264(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"),
      {.mime_type = "video/rtx", .clock_rate = 90000, .fmtp = "apt=102", .payload_type = 103},
      h264(108, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      {.mime_type = "video/AV1", .clock_rate = 90000, .fmtp = "level-idx=5;profile=0;tier=0", .payload_type = 45}};
  s.extensions = {{3, std::string(kTransportWideCcUri)}};
  return s;
}

// First the codec choice alone, over a table, then a complete sender: created, bound, written
// through on the media and repair streams, and unbound.
TEST(TracksTest, TheVideoTrackBindsToTheSectionsCodecAndStampsIt) {
  struct Case {
    const char* name;
    CodecParameters track;
    // Expected payload type; nullopt where no codec of the section may be used.
    std::optional<std::uint8_t> pt;
  };
  const std::vector<Case> cases = {
      {"constrained baseline",
       {.mime_type = "video/H264", .clock_rate = 90000, .fmtp = "packetization-mode=1;profile-level-id=42e01f"},
       108},
      // High matches no profile offered: the first H.264 of its packetization mode.
      {"high",
       {.mime_type = "video/H264",
        .clock_rate = 90000,
        .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"},
       102},
      {"av1", {.mime_type = "video/AV1", .clock_rate = 90000, .fmtp = "level-idx=5;profile=0;tier=0"}, 45},
      {"h265 not settled", {.mime_type = "video/H265", .clock_rate = 90000}, std::nullopt},
  };
  const NegotiatedSection section = chromium_video();
  for (const auto& c : cases) {
    const CodecParameters* got = codec_for_track(c.track, section, MediaKind::video);
    EXPECT_EQ(got ? std::optional<std::uint8_t>(got->payload_type) : std::nullopt, c.pt) << c.name;
  }

  auto rt = rt::Runtime::virtual_time();
  // The High profile track, which settles on 102, the entry with an RTX, so the sender also gets a
  // repair stream.
  auto track = std::make_shared<StaticRtpTrack>(cases[1].track);
  auto sender = RtpSender::create(track);
  ASSERT_TRUE(sender);
  // The SSRCs exist before any binding, since the answer has to describe them.
  RtpEncoding enc = (*sender)->encoding();
  ASSERT_TRUE(enc.rtx_ssrc);
  EXPECT_NE(*enc.rtx_ssrc, enc.ssrc);
  LocalTrack d = (*sender)->description();
  EXPECT_EQ(d.track_id, "video");
  EXPECT_EQ(d.stream_id, "tavric-video");

  StageRegistry reg;
  reg.add(std::make_shared<TransportWideSequenceStage>());
  auto wire = std::make_shared<Wire>();
  // The section is a temporary that ends with this statement, so the later reads of codecs and
  // extensions rely on the sender's own copy.
  ASSERT_TRUE((*sender)->bind(chromium_video(), reg, wire));
  RtpParameters params = (*sender)->get_parameters();
  ASSERT_EQ(params.encodings.size(), 1u);
  EXPECT_EQ(params.encodings[0].ssrc, enc.ssrc);
  EXPECT_EQ(params.encodings[0].rtx_ssrc, enc.rtx_ssrc);  // 102 has its RTX
  EXPECT_EQ(params.header_extensions, chromium_video().extensions);
  EXPECT_EQ(params.codecs.size(), chromium_video().codecs.size());

  rt.block_on([](std::shared_ptr<StaticRtpTrack> track) -> rt::Task<void> {
    // SSRC 0 is one the sender never draws, so finding the sender's SSRC on the wire proves that
    // the track stamped it.
    rtp::Packet p = packet(0, 500);
    p.header.payload_type = 102;  // the pump's own numbers: replaced by the binding's
    auto n = co_await track->write_rtp(std::move(p));
    EXPECT_TRUE(n);
  }(track));
  ASSERT_EQ(wire->sent.size(), 1u);
  EXPECT_EQ(wire->sent[0].header.ssrc, enc.ssrc);
  EXPECT_EQ(wire->sent[0].header.payload_type, 102);
  EXPECT_EQ(twcc(wire->sent[0], 3), 0);

  // The repair stream beside it: its own SSRC and RTX type, naming the media stream; stamped too.
  auto repair = (*sender)->repair_info();
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->mime_type, "video/rtx");
  EXPECT_EQ(repair->ssrc, *enc.rtx_ssrc);
  EXPECT_EQ(repair->payload_type, 103);
  EXPECT_EQ(repair->associated_ssrc, enc.ssrc);
  EXPECT_EQ(repair->associated_payload_type, 102);
  rt.block_on([](std::shared_ptr<RtpSender> sender) -> rt::Task<void> {
    // Written without a payload type and with SSRC 0: both must come from the repair binding.
    auto n = co_await sender->write_repair(packet(0, 7));
    EXPECT_TRUE(n);
  }(*sender));
  ASSERT_EQ(wire->sent.size(), 2u);
  EXPECT_EQ(wire->sent[1].header.ssrc, *enc.rtx_ssrc);
  EXPECT_EQ(wire->sent[1].header.payload_type, 103);
  EXPECT_EQ(twcc(wire->sent[1], 3), 1);  // one transport-wide count for media and repair

  (*sender)->unbind(reg);
  EXPECT_FALSE((*sender)->repair_info());
  rt.block_on([](std::shared_ptr<StaticRtpTrack> track) -> rt::Task<void> {
    auto n = co_await track->write_rtp(packet(0, 501));
    EXPECT_FALSE(n);
    if (!n) EXPECT_EQ(n.error().code, ErrorCode::not_connected);
  }(track));
}

// Both ends hold the same two pairs of key and salt with the places exchanged, so what one side
// protects with, the other unprotects with. The profile takes 16-byte keys and 14-byte salts.
srtp::SessionKeys keys(bool ours) {
  Bytes a(16, 0x11), b(16, 0x22), sa(14, 0x33), sb(14, 0x44);
  if (ours) return {SrtpProfile::aes128_cm_hmac_sha1_80, a, sa, b, sb};
  return {SrtpProfile::aes128_cm_hmac_sha1_80, b, sb, a, sa};
}

// Runs a real pair of sessions against each other: RTP out, RTCP in, RTCP out, and finally bytes
// that must be refused.
TEST(TracksTest, TheWireEndProtectsAndIncomingRtcpReachesTheObserverFirst) {
  auto rt = rt::Runtime::virtual_time();
  auto ours = srtp::SrtpSession::create(keys(true));
  auto theirs = srtp::SrtpSession::create(keys(false));
  ASSERT_TRUE(ours && theirs);
  // Shared because the RTP writer, the RTCP writer and receive_rtcp all work on this one session.
  std::shared_ptr<srtp::SrtpSession> session = std::move(*ours);
  auto datagrams = std::make_shared<std::vector<Bytes>>();
  auto writer = std::make_shared<SrtpRtpWriter>(session, [datagrams](std::span<const std::uint8_t> d) -> Result<void> {
    // Copies the bytes, because the span points into the writer's buffer, which the next write
    // overwrites.
    datagrams->emplace_back(d.begin(), d.end());
    return {};
  });
  rtp::Packet p = packet(9, 1000);
  // The plain form is kept to compare with what the peer decrypts.
  Bytes plain = *p.marshal();
  auto n = rt.block_on(writer->write(p));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, plain.size() + 10);  // the 80-bit tag
  ASSERT_EQ(datagrams->size(), 1u);
  // A copy, as unprotecting works in place and would change the stored datagram.
  Bytes got = (*datagrams)[0];
  auto m = (*theirs)->unprotect_rtp(got);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*m)), plain);

  // The peer's receiver report, protected, read by us.
  struct Seen final : Stage {
    std::size_t compounds = 0;
    // Counts compounds, not packets, to show whether a datagram reached the stages at all.
    void on_rtcp(const std::vector<rtcp::Packet>&, rt::Instant) override { ++compounds; }
  };
  auto seen = std::make_shared<Seen>();
  StageRegistry reg;
  reg.add(seen);
  std::vector<std::pair<Bytes, rt::Instant>> observed;
  // The observer holds observed by reference, so that vector must outlive the settings. It copies
  // the bytes, since the view is into the datagram buffer.
  MediaSettings settings{.native_sender = true, .rtcp_observer = [&](ByteView b, rt::Instant at) {
                           observed.emplace_back(Bytes(b.begin(), b.end()), at);
                         }};
  Bytes rr = *rtcp::marshal_compound(std::vector<rtcp::Packet>{rtcp::ReceiverReport{.ssrc = 5}});
  Bytes buffer = rr;
  // Room for the trailer has to exist before protecting. Afterwards the buffer is cut to the real
  // length, because receive_rtcp takes the whole span as the datagram.
  buffer.resize(rr.size() + srtp::kMaxTrailer);
  auto len = (*theirs)->protect_rtcp(buffer, rr.size());
  ASSERT_TRUE(len);
  buffer.resize(*len);
  rt::Instant at{std::chrono::seconds(5)};
  std::atomic<std::uint64_t> malformed{0};
  auto packets = receive_rtcp(*session, settings, reg, buffer, at, &malformed);
  ASSERT_TRUE(packets) << packets.error().message;
  ASSERT_EQ(observed.size(), 1u);
  // The observer sees the decrypted compound, equal byte for byte to what the peer marshalled,
  // without the SRTCP trailer.
  EXPECT_EQ(observed[0].first, rr);
  EXPECT_EQ(observed[0].second, at);
  EXPECT_EQ(seen->compounds, 1u);
  // Our own reports out: SRTCP the peer reads back as what we wrote.
  SrtcpWriter out(session, [datagrams](std::span<const std::uint8_t> d) -> Result<void> {
    datagrams->emplace_back(d.begin(), d.end());
    return {};
  });
  std::vector<rtcp::Packet> report{rtcp::SenderReport{.ssrc = 9, .ntp_time = ntp_time({}), .packet_count = 3}};
  // Uses the same session and datagram list as the RTP writer, so the new datagram is the last one
  // in the list.
  auto sent = out.write_now(report);
  ASSERT_TRUE(sent) << sent.error().message;
  Bytes srtcp = datagrams->back();
  EXPECT_EQ(srtcp.size(), *sent);
  auto plain_len = (*theirs)->unprotect_rtcp(srtcp);
  ASSERT_TRUE(plain_len);
  auto read = rtcp::parse_compound(ByteView(srtcp.data(), *plain_len));
  ASSERT_TRUE(read);
  // Compares parsed packets, so every field of the report has to survive marshalling, protection
  // and parsing.
  EXPECT_EQ(*read, report);
  EXPECT_EQ(ntp_time({}), 2208988800ULL << 32);  // the Unix epoch in NTP seconds
  EXPECT_EQ(ntp_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(500))) & 0xFFFFFFFF, 1ULL << 31);

  // Garbage: refused, counted by the session, seen by nobody.
  Bytes garbage(40, 0x81);
  // With 0x81 before it, this starts like a receiver report: version 2, one report block, type
  // 201.
  garbage[1] = 201;
  EXPECT_FALSE(receive_rtcp(*session, settings, reg, garbage, at, &malformed));
  // The session itself refused the datagram, so receive_rtcp returned before parsing, and neither
  // the observer nor the stage saw anything new.
  EXPECT_EQ(session->counters().rtcp_refused, 1u);
  EXPECT_EQ(observed.size(), 1u);
  EXPECT_EQ(seen->compounds, 1u);
}

}  // namespace
}  // namespace platform::webrtc::media
