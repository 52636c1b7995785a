#include "host/carriers/carrier_web_wt/web_wt_carrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_wt/testing/fake_quic_connection.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/media/quic_path/remote_address.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt {
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using platform::env::ScopedVar;
using testing::FakeQuicConnection;
using testing::FakeRecvStream;
using testing::FakeSendStream;
using testing::FakeWtSession;
using testing::settle;

struct Switches {
  std::optional<std::string> framestreams;
  std::optional<std::string> multistream;
};

WebWtCarrier make(const std::shared_ptr<FakeWtSession>& session, std::shared_ptr<QuicConnectionPort> conn,
                  const Switches& sw = {}) {
  ScopedVar f("TAVRIC_WT_FRAMESTREAMS", sw.framestreams);
  ScopedVar m("TAVRIC_MULTISTREAM", sw.multistream);
  return WebWtCarrier::create(session, std::move(conn));
}

TEST(WebWtCarrier, SwitchesAreOnOnlyForExactlyOne) {
  struct Case {
    Switches sw;
    bool framestreams;
    bool multistream;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"1", std::nullopt}, true, true},
      {{std::nullopt, "1"}, false, true},
      {{"true", "01"}, false, false},
      {{" 1", "1 "}, false, false},
      {{"", ""}, false, false},
  };
  auto session = std::make_shared<FakeWtSession>();
  for (const Case& c : cases) {
    const WebWtCarrier carrier = make(session, nullptr, c.sw);
    EXPECT_EQ(carrier.framestreams(), c.framestreams) << c.sw.framestreams.value_or("(unset)");
    EXPECT_EQ(carrier.multistream_allowed(), c.multistream) << c.sw.multistream.value_or("(unset)");
  }
}

TEST(WebWtCarrier, LaneQueriesFollowFrameStreamModeAndTheLatchedWire) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      const char* name;
      Switches sw;
      std::optional<bool> advertise;
      bool frame_lane;  // the video lane is a frame-stream lane, and the frame answers are true
    };
    const Case cases[] = {
        {"plain", {}, std::nullopt, false},
        {"frame streams forced, viewer never asked", {"1", std::nullopt}, std::nullopt, true},
        {"multistream allowed and advertised", {std::nullopt, "1"}, true, true},
        {"multistream allowed, not advertised", {std::nullopt, "1"}, false, false},
        {"advertised but not allowed", {}, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto session = std::make_shared<FakeWtSession>();
      const WebWtCarrier carrier = make(session, nullptr, c.sw);
      if (c.advertise) carrier.negotiate_multistream(*c.advertise);
      EXPECT_EQ(carrier.multistream_latched(), std::nullopt);
      const wire::StreamIdent lane_ident{0, 1, {}};
      auto lane = co_await carrier.open_uni(lane_ident, LanePriority::Video);
      EXPECT_TRUE(lane.has_value());
      if (!lane) continue;
      EXPECT_EQ(lane->frame_stream(), c.frame_lane);
      EXPECT_EQ(carrier.multistream_latched(), std::optional<bool>(c.advertise.value_or(false) && c.sw.multistream));
      EXPECT_EQ(carrier.wt_frame_probe_lane(), c.frame_lane);
      EXPECT_EQ(carrier.key_write_abandons_older_units(), c.frame_lane);
      EXPECT_EQ(carrier.video_lane_lossy(), c.frame_lane);
      EXPECT_EQ(carrier.wt_single_stream_probe_lane(), !c.frame_lane);
      EXPECT_FALSE(carrier.dc_partial_probe_lane());
      // A plain video lane opened its stream at once, at priority 0.
      EXPECT_EQ(session->opened().size(), c.frame_lane ? 0u : 1u);
      if (!c.frame_lane) EXPECT_EQ(lane->plain_stream()->priority(), std::optional<std::int32_t>(0));
    }
  }());
}

TEST(WebWtCarrier, AudioNeverLatchesAndASecondaryStreamBeforeTheWireIsRefused) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto session = std::make_shared<FakeWtSession>();
    const WebWtCarrier carrier = make(session, nullptr, {std::nullopt, "1"});
    const wire::StreamIdent audio_ident{0, 1, {}};
    auto audio = co_await carrier.open_uni(audio_ident, LanePriority::Audio);
    EXPECT_TRUE(audio.has_value() && !audio->frame_stream());
    if (audio) EXPECT_EQ(audio->plain_stream()->priority(), std::optional<std::int32_t>(10));
    EXPECT_EQ(carrier.multistream_latched(), std::nullopt);

    const wire::StreamIdent secondary_ident{3, 1, {}};
    auto secondary = co_await carrier.open_uni(secondary_ident, LanePriority::Video);
    EXPECT_FALSE(secondary.has_value());
    if (!secondary) EXPECT_EQ(secondary.error().text, "secondary video requires the multistream wire");
    EXPECT_EQ(carrier.multistream_latched(), std::optional<bool>(false));  // the refusal latched the wire off
    carrier.negotiate_multistream(true);
    EXPECT_EQ(carrier.multistream_latched(), std::optional<bool>(false));
    EXPECT_EQ(log->count("caps changed the multistream advertisement"), 1u);
    platform::log::testing::reset_global();
  }());
}

TEST(WebWtCarrier, APositionedControlPairGoesToTheNextControlAcceptOnly) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    const WebWtCarrier carrier = make(session, nullptr);
    auto positioned = std::make_shared<FakeSendStream>(100);
    carrier.install_positioned_control(WtStreamWriter(positioned), WtStreamReader(std::make_shared<FakeRecvStream>()));

    auto bulk_send = std::make_shared<FakeSendStream>(104);
    session->viewer_opens_bi(BiStreams{bulk_send, std::make_shared<FakeRecvStream>()});
    auto bulk = co_await carrier.accept_bi(LanePriority::Bulk);  // not the positioned pair
    EXPECT_TRUE(bulk.has_value());
    if (bulk) EXPECT_EQ(bulk->first.stream().id(), 104);
    EXPECT_EQ(bulk_send->priority(), std::optional<std::int32_t>(-20));

    auto control = co_await carrier.accept_bi(LanePriority::Control);
    EXPECT_TRUE(control.has_value());
    if (control) EXPECT_EQ(control->first.stream().id(), 100);
    EXPECT_EQ(positioned->priority(), std::nullopt);  // handed back as it was

    // The next control accept waits for a new stream; the session's end fails it.
    auto next = rt::spawn(carrier.accept_bi(LanePriority::Control));
    co_await settle();
    EXPECT_FALSE(next.is_finished());
    session->end();
    auto ended = (co_await std::move(next)).value();
    EXPECT_FALSE(ended.has_value());
    if (!ended) EXPECT_EQ(ended.error().text, "WebTransport session closed before opening a control stream");
  }());
}

TEST(WebWtCarrier, AcceptOutcomesBecomeTheirErrors) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      BiAccepted outcome;
      const char* text;
    };
    std::vector<Case> cases;
    cases.push_back({BiNestedRequest{}, "unexpected nested HTTP request on the WebTransport control stream"});
    cases.push_back({BiError{"Error { text: \"reset\" }"}, "WT accept_bi failed: Error { text: \"reset\" }"});
    for (Case& c : cases) {
      auto session = std::make_shared<FakeWtSession>();
      const WebWtCarrier carrier = make(session, nullptr);
      session->viewer_opens_bi(std::move(c.outcome));
      auto r = co_await carrier.accept_first_control_bidi();
      EXPECT_FALSE(r.has_value());
      if (!r) EXPECT_EQ(r.error().text, c.text);
    }
  }());
}

TEST(WebWtCarrier, PlainOpensPassTheGateOneAtATimeInArrivalOrder) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    session->set_open_credit(0);
    const WebWtCarrier carrier = make(session, nullptr);
    auto audio = rt::spawn(carrier.open_uni({0, 1, {}}, LanePriority::Audio));
    co_await settle();
    auto video = rt::spawn(carrier.open_uni({0, 1, {}}, LanePriority::Video));
    co_await settle();
    session->set_open_credit(1);
    co_await session->opened_at_least(1);
    co_await settle();
    EXPECT_TRUE(audio.is_finished());
    EXPECT_FALSE(video.is_finished());  // still behind the gate's first holder
    session->set_open_credit(1);
    auto v = (co_await std::move(video)).value();
    EXPECT_TRUE(v.has_value());
    if (v) EXPECT_EQ(v->plain_stream()->priority(), std::optional<std::int32_t>(0));
    auto a = (co_await std::move(audio)).value();
    if (a) EXPECT_EQ(a->plain_stream()->priority(), std::optional<std::int32_t>(10));

    session->fail_opens();
    const wire::StreamIdent failed_ident{0, 1, {}};
    auto failed = co_await carrier.open_uni(failed_ident, LanePriority::Audio);
    EXPECT_FALSE(failed.has_value());
    if (!failed) EXPECT_EQ(failed.error().text, "WT open_uni failed: Error { text: \"no stream credit\" }");
  }());
}

// A plain stream's failed write says whether the viewer closed the session
// (its owner tells that ordinary close at info) or the stream failed under a
// live one; the text is the stream's either way. Media lanes and the
// viewer's bidirectional streams both ask their session; a writer made
// without one cannot, and says the stream broke.
TEST(WebWtCarrier, APlainStreamsFailedWriteSaysWhetherTheViewerClosedTheSession) {
  enum class Writer : std::uint8_t { media_lane, viewer_bidi, without_session };
  struct Case {
    const char* name;
    Writer writer;
    bool session_ended;
    carrier::IoErrorKind kind;
  };
  const Case cases[] = {
      {"a media lane under a live session", Writer::media_lane, false, carrier::IoErrorKind::broken_pipe},
      {"a media lane after the viewer closed", Writer::media_lane, true, carrier::IoErrorKind::closed_by_peer},
      {"a bidirectional stream under a live session", Writer::viewer_bidi, false, carrier::IoErrorKind::broken_pipe},
      {"a bidirectional stream after the viewer closed", Writer::viewer_bidi, true,
       carrier::IoErrorKind::closed_by_peer},
      {"a writer without its session", Writer::without_session, true, carrier::IoErrorKind::broken_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto session = std::make_shared<FakeWtSession>();
      const WebWtCarrier carrier = make(session, nullptr);
      std::shared_ptr<FakeSendStream> stream;
      std::optional<WtStreamWriter> bidi;
      std::optional<WtLaneWriter> lane;
      if (c.writer == Writer::media_lane) {
        const wire::StreamIdent ident{0, 1, {}};
        auto opened = co_await carrier.open_uni(ident, LanePriority::Audio);
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return;
        lane.emplace(std::move(*opened));
        stream = session->opened().at(0);
      } else {
        stream = std::make_shared<FakeSendStream>(4);
        if (c.writer == Writer::viewer_bidi) {
          session->viewer_opens_bi(BiStreams{stream, std::make_shared<FakeRecvStream>()});
          auto pair = co_await carrier.accept_bi(LanePriority::Bulk);
          EXPECT_TRUE(pair.has_value());
          if (!pair) co_return;
          bidi.emplace(std::move(pair->first));
        } else {
          bidi.emplace(stream);
        }
      }
      stream->fail_writes();
      if (c.session_ended) session->end();
      const std::vector<std::uint8_t> bytes{1, 2, 3};
      std::expected<std::size_t, carrier::LaneIoError> r;
      if (lane) {
        r = co_await lane->write(bytes);
      } else {
        r = co_await bidi->write(bytes);
      }
      EXPECT_FALSE(r.has_value());
      if (r) co_return;
      EXPECT_EQ(r.error().text, "stream write failed");
      EXPECT_EQ(r.error().kind, c.kind);
    }(c));
  }
}

// A lane given up is reset at once: a plain stream with the caller's code
// (the write waiting for room ends, nothing it held goes out, no later
// write is taken); a frame-stream lane resets its units in flight and
// tombstones them. Either way the lane still shuts down.
TEST(WebWtCarrier, AResetLaneDropsWhatItHeldAndTakesNoLaterWrite) {
  struct Case {
    const char* name;
    bool frame_streams;
  };
  for (const Case& c : {Case{"a plain stream", false}, Case{"a frame-stream lane", true}}) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto session = std::make_shared<FakeWtSession>();
      session->hold_new_stream_writes(!c.frame_streams);
      const WebWtCarrier carrier =
          make(session, nullptr, {c.frame_streams ? std::optional<std::string>("1") : std::nullopt, std::nullopt});
      const wire::StreamIdent ident{0, 1, {}};
      auto opened = co_await carrier.open_uni(ident, LanePriority::VideoEnhancement);
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return;
      WtLaneWriter lane = std::move(*opened);
      EXPECT_EQ(lane.frame_stream(), c.frame_streams);
      const std::vector<std::uint8_t> unit = *wire::frame_message(wire::KIND_DELTA, std::vector<std::uint8_t>(64, 7));
      std::optional<rt::JoinHandle<std::expected<std::size_t, carrier::LaneIoError>>> waiting;
      if (c.frame_streams) {
        EXPECT_TRUE((co_await lane.write(unit)).has_value());  // a unit stream awaiting its ACK
      } else {
        waiting.emplace(rt::spawn(lane.write(unit)));  // no room: the bytes wait
      }
      co_await settle();
      const auto streams = session->opened();
      EXPECT_EQ(streams.size(), 1u);
      if (streams.size() != 1) co_return;

      lane.reset(7);
      co_await settle();
      if (c.frame_streams) {
        EXPECT_EQ(streams[0]->reset_code(), std::optional<std::uint64_t>(0));
        EXPECT_EQ(session->datagrams().size(), 1u);  // the unit's tombstone
      } else {
        EXPECT_EQ(streams[0]->reset_code(), std::optional<std::uint64_t>(7));
        auto held = (co_await std::move(*waiting)).value();
        EXPECT_FALSE(held.has_value());
        streams[0]->hold_writes(false);
        EXPECT_TRUE(streams[0]->data().empty());
      }
      const auto later = co_await lane.write(unit);
      EXPECT_FALSE(later.has_value());
      EXPECT_EQ(session->opened().size(), 1u);  // no new unit stream either
      (void)co_await lane.shutdown();
      if (!c.frame_streams) EXPECT_FALSE(streams[0]->fin());  // no FIN after the reset
    }(c));
  }
}

TEST(WebWtCarrier, ACarrierWithoutAConnectionStillClosesAndIsSeenClosed) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    const WebWtCarrier carrier = make(session, nullptr);
    auto waiter = rt::spawn(carrier.closed());
    co_await settle();
    EXPECT_FALSE(waiter.is_finished());
    co_await carrier.close_joined();
    EXPECT_TRUE((co_await std::move(waiter)).has_value());
    EXPECT_EQ(session->closed_with(), std::make_optional(std::make_pair(0u, std::string("tavric session ended"))));
    auto feedback = feedback::SessionFeedback::create();
    carrier.bind_capacity_feedback(feedback);  // only stores the link: nothing to sample
  }());
}

TEST(WebWtCarrier, CloseClosesTheConnectionWithCodeZeroAndClosedFollowsIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    auto conn = std::make_shared<FakeQuicConnection>();
    const WebWtCarrier carrier = make(session, conn);
    auto waiter = rt::spawn(carrier.closed());
    co_await settle();
    EXPECT_FALSE(waiter.is_finished());
    carrier.close();
    carrier.close();  // each call closes again; the connection keeps its first reason
    EXPECT_TRUE((co_await std::move(waiter)).has_value());
    EXPECT_EQ(conn->close_calls(), 2u);
    EXPECT_NE(conn->close_reason_debug().find("code: 0, reason: \"tavric session ended\""), std::string::npos);
  }());
}

// A refused session says why on its own close and leaves the connection
// open for the caller, which decides when it goes.
TEST(WebWtCarrier, ARefusalClosesTheSessionWithItsReasonAndLeavesTheConnection) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    auto conn = std::make_shared<FakeQuicConnection>();
    const WebWtCarrier carrier = make(session, conn);
    carrier.refuse("PoP claim deadline elapsed");
    EXPECT_EQ(session->closed_with(),
              std::make_optional(std::make_pair(kRefusedCloseCode, std::string("PoP claim deadline elapsed"))));
    EXPECT_EQ(conn->close_calls(), 0u);
    co_return;
  }());
}

TEST(WebWtCarrier, ARefusalReasonFitsTheCloseAndNeverSplitsACharacter) {
  const std::string two = "\xc3\xa9";           // é
  const std::string four = "\xf0\x9f\x98\x80";  // an emoji
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"short", "host busy", "host busy"},
      {"empty", "", ""},
      {"exactly the limit", std::string(kCloseReasonMax, 'a'), std::string(kCloseReasonMax, 'a')},
      {"one over", std::string(kCloseReasonMax + 1, 'a'), std::string(kCloseReasonMax, 'a')},
      {"two-byte character across the limit", std::string(kCloseReasonMax - 1, 'a') + two + "b",
       std::string(kCloseReasonMax - 1, 'a')},
      {"two-byte character ending at the limit", std::string(kCloseReasonMax - 2, 'a') + two + "b",
       std::string(kCloseReasonMax - 2, 'a') + two},
      {"four-byte character across the limit", std::string(kCloseReasonMax - 2, 'a') + four,
       std::string(kCloseReasonMax - 2, 'a')},
  };
  for (const auto& c : cases) {
    const std::string got = refusal_reason(c.text);
    EXPECT_EQ(got, c.reason) << c.name;
    EXPECT_LE(got.size(), kCloseReasonMax) << c.name;
  }
}

TEST(WebWtCarrier, TheFirstFeedbackBookStaysAndItsSamplerReadsTheSinglePath) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    auto conn = std::make_shared<FakeQuicConnection>();
    PathStats stats;
    stats.rtt = std::chrono::microseconds(23'456);
    stats.min_rtt = std::chrono::nanoseconds(11'999);
    stats.lost_packets = 4;
    stats.congestion_events = 2;
    conn->set_path(quic_path::parse_socket_address("[::ffff:192.0.2.7]:5000"), stats);
    const WebWtCarrier carrier = make(session, conn, {"1", std::nullopt});
    auto first = feedback::SessionFeedback::create();
    auto second = feedback::SessionFeedback::create();
    carrier.bind_capacity_feedback(first);
    carrier.bind_capacity_feedback(second);
    // The sampler went into the first book only (a second sampler is refused).
    EXPECT_FALSE(
        first->carriers().install_quic_path_sampler([] { return std::optional<quic_path::QuicPathSample>{}; }));
    EXPECT_TRUE(
        second->carriers().install_quic_path_sampler([] { return std::optional<quic_path::QuicPathSample>{}; }));
    auto sample = path_sample(*conn, 1'234);
    EXPECT_TRUE(sample.has_value());
    if (sample) {
      EXPECT_EQ(sample->remote, quic_path::parse_socket_address("[::ffff:192.0.2.7]:5000"));
      EXPECT_EQ(sample->at_us, 1'234u);
      EXPECT_EQ(sample->rtt_us, 23'456u);
      EXPECT_EQ(sample->min_rtt_us, 11u);  // whole microseconds, rounded down
      EXPECT_EQ(sample->lost_packets, 4u);
      EXPECT_EQ(sample->congestion_events, 2u);
    }
    conn->set_multipath(true);
    EXPECT_FALSE(path_sample(*conn, 1'234).has_value());
    conn->set_multipath(false);
    // Frame-stream lanes take the viewer's address for their logs.
    EXPECT_EQ(quic_single_path(carrier).has_value(), true);
    EXPECT_EQ(quic_path::ip_text(quic_single_path(carrier)->remote), "192.0.2.7");
    co_return;
  }());
}

TEST(WebWtCarrier, DatagramsBeyondTheQueueAreDroppedAndReadingGoesOn) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto session = std::make_shared<FakeWtSession>();
    const WebWtCarrier carrier = make(session, nullptr);
    auto rx = carrier.unreliable_rx();
    EXPECT_TRUE(rx.has_value());
    EXPECT_FALSE(carrier.unreliable_rx().has_value());
    if (!rx) co_return;
    for (int i = 0; i < 129; ++i) session->viewer_datagram(std::string(1, static_cast<char>(i)));
    co_await settle();
    session->viewer_datagram("late");
    session->end();
    std::vector<std::vector<std::uint8_t>> got;
    for (;;) {  // not `while (co_await ...)`, which g++ 12 miscompiles
      auto m = co_await rx->recv();
      if (!m) break;
      got.push_back(std::move(*m));
      co_await settle();
    }
    EXPECT_EQ(got.size(), 129u);  // 128 queued, the 129th dropped, then "late" once there was room
    EXPECT_EQ(got.front(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(got.back(), (std::vector<std::uint8_t>{'l', 'a', 't', 'e'}));
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_wt
