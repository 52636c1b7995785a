#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/co_assert.h"
#include "host/carriers/carrier_web_dc/testing/fake_lane_channel.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "host/viewer_feedback/dc_capacity/source_geometry.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
using carrier::LanePriority;
using namespace std::chrono_literals;
using platform::env::ScopedVar;
using testing::FakeLink;
using PcState = platform::webrtc::peer_connection::PeerConnectionState;

// The association is up with room in its queue: the carrier's writers are
// admitted.
struct Session {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<WebRtcCarrier> carrier;
  explicit Session(bool claim_required = false) : carrier(WebRtcCarrier::build(link, std::nullopt, claim_required)) {
    link->association.emplace();
    link->association->state = web::sctp::AssociationState::established;
  }
  std::optional<std::string> reason() const { return carrier->closed_signal()->reason(); }
};

web::Bytes bytes(std::size_t n, std::uint8_t v = 1) { return web::Bytes(n, v); }

// Lets the spawned close and bridge tasks run.
rt::Task<void> settle() { co_await rt::sleep(1ms); }

rt::Task<std::size_t> read_some(DcReader& reader, std::size_t max = 70000) {
  std::vector<std::uint8_t> buf(max);
  auto n = co_await reader.read(buf);
  co_return n.value_or(0);
}

template <typename F>
void run(F body) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on(body());
}

TEST(WebRtcCarrier, DirectModeChannelsReachTheirSlots) {
  run([]() -> rt::Task<void> {
    Session s;
    const auto control = s.link->open("control");
    const auto bulk = s.link->open("bulk");
    const auto feedback = s.link->open("feedback");
    s.link->open("video-3");  // not the viewer's to open: ignored
    auto c = co_await s.carrier->accept_bi(LanePriority::Control);
    CO_ASSERT(c);
    auto b = co_await s.carrier->accept_bi(LanePriority::Bulk);
    CO_ASSERT(b);
    auto fb = s.carrier->unreliable_rx();
    CO_ASSERT(fb);
    EXPECT_FALSE(s.carrier->unreliable_rx());  // once
    s.link->message(control, bytes(5));
    s.link->message(bulk, bytes(7));
    s.link->message(feedback, bytes(3));
    EXPECT_EQ(co_await read_some(c->second), 5u);
    EXPECT_EQ(co_await read_some(b->second), 7u);
    auto m = co_await fb->recv();
    CO_ASSERT(m);
    EXPECT_EQ(m->size(), 3u);

    // What the session writes goes out on the channel's stream.
    const std::uint8_t hello[] = {'h', 'i'};
    auto wrote = co_await c->first.write(hello);
    EXPECT_EQ(wrote.value_or(0), 2u);
    EXPECT_EQ(s.link->streams().sent.back().first, control);

    auto again = co_await s.carrier->accept_bi(LanePriority::Control);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().text, "accept_bi(Control) called more than once");

    // A second "bulk" and a second "control" stay open, their messages go
    // nowhere and nothing closes; closing the second "control" ends the
    // session all the same.
    const auto bulk2 = s.link->open("bulk");
    const auto control2 = s.link->open("control");
    s.link->message(bulk2, bytes(9));
    s.link->message(control2, bytes(9));
    co_await settle();
    EXPECT_FALSE(s.reason());
    EXPECT_EQ(s.link->closes.load(), 0);
    s.link->close_channel(control2);
    EXPECT_EQ(s.reason(), std::optional<std::string>(std::string(kReasonControlClosed)));
    co_await s.carrier->closed();
  });
}

TEST(WebRtcCarrier, MessagesOverTheControlFrameCapCloseTheConnection) {
  run([]() -> rt::Task<void> {
    Session s;
    const auto control = s.link->open("control");
    auto c = co_await s.carrier->accept_bi(LanePriority::Control);
    CO_ASSERT(c);
    s.link->message(control, bytes(65540));
    std::size_t got = 0;
    while (got < 65540) {
      const std::size_t n = co_await read_some(c->second, 16384);
      CO_ASSERT(n > 0);
      got += n;
    }
    EXPECT_FALSE(s.reason());
    s.link->message(control, bytes(65541));
    co_await settle();
    EXPECT_EQ(s.reason(), std::optional<std::string>(std::string(kReasonOversized)));
    EXPECT_EQ(s.link->closes.load(), 1);
  });
}

// Past the cap a viewer's message ends the session whatever its size: one
// the channel got whole, and one so long the association dropped it for
// passing the a=max-message-size we advertised. The first of a flood is
// logged; the rest change nothing.
TEST(WebRtcCarrier, EveryMessagePastTheCapClosesTheConnectionAndIsLoggedOnce) {
  struct Case {
    const char* label;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"control", kInboundMessageCap + 1},
      {"control", 262'145},
      {"bulk", 262'145},
      {"feedback", 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.bytes));
    auto logs = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(logs, platform::log::Filter::parse("info").value());
    run([&]() -> rt::Task<void> {
      Session s;
      const auto stream = s.link->open(c.label);
      s.link->message(stream, bytes(c.bytes));
      s.link->message(stream, bytes(c.bytes));
      co_await settle();
      EXPECT_EQ(s.reason(), std::optional<std::string>(std::string(kReasonOversized)));
      EXPECT_EQ(s.link->closes.load(), 1);
    });
    platform::log::testing::reset_global();
    EXPECT_EQ(logs->count("inbound datachannel message exceeds cap"), 1U);
  }
}

// A hostile viewer's data channels, 1,000 messages or channel opens within
// a second: what the carrier logs at INFO and above stays within 1 KiB (the
// first refusal is still a warning; the rest of the flood is DEBUG).
TEST(WebRtcCarrier, AViewersFloodLogsAtMostAKibibyteASecond) {
  struct Case {
    const char* what;
    bool claim_required;
    std::function<void(Session&)> flood;
  };
  constexpr int kFlood = 1000;
  const Case cases[] = {
      {"oversized messages", false,
       [](Session& s) {
         const auto stream = s.link->open("control");
         for (int i = 0; i < kFlood; ++i) s.link->message(stream, bytes(kInboundMessageCap + 1));
       }},
      {"messages nobody reads past the inbound queue", false,
       [](Session& s) {
         const auto stream = s.link->open("bulk");
         for (std::size_t i = 0; i < kInboundCapacity + kFlood; ++i) s.link->message(stream, bytes(4));
       }},
      {"channel opens of labels the viewer may not open", false,
       [](Session& s) {
         for (int i = 0; i < kFlood; ++i) s.link->open("video-" + std::to_string(i));
       }},
      {"the same channel opened again and again", false,
       [](Session& s) {
         for (int i = 0; i < kFlood; ++i) s.link->open("control");
       }},
      {"channels opened before the claim", true,
       [](Session& s) {
         for (int i = 0; i < kFlood; ++i) s.link->open("bulk");
       }},
      {"channels opened twice after the claim", true,
       [](Session& s) {
         s.carrier->set_claimed();
         for (int i = 0; i < kFlood; ++i) s.link->open("feedback");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::log::testing::ScopedCapture info("info");
    run([&c]() -> rt::Task<void> {
      Session s(c.claim_required);
      c.flood(s);
      co_await settle();
      co_return;
    });
    std::size_t logged = 0;
    for (const auto& line : info.lines()) logged += line.size();
    EXPECT_LE(logged, 1024U);
  }
}

TEST(WebRtcCarrier, ClaimRequiredRules) {
  struct Case {
    std::vector<std::string> before;  // opened before the claim
    std::vector<std::string> after;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {{"bulk"}, {}, kReasonNotPermitted},
      {{"control", "control"}, {}, kReasonNotPermitted},
      {{"control"}, {"control"}, kReasonUnexpected},
      {{"control"}, {"feedback", "bulk"}, std::nullopt},
      {{"control"}, {"feedback", "feedback"}, kReasonUnexpected},
      {{"control"}, {"video-0"}, kReasonUnexpected},
  };
  for (const Case& c : cases) {
    run([&]() -> rt::Task<void> {
      Session s(true);
      for (const auto& l : c.before) s.link->open(l);
      s.carrier->set_claimed();
      for (const auto& l : c.after) s.link->open(l);
      co_await settle();
      EXPECT_EQ(s.reason(), c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt)
          << c.before.size() << " " << c.after.size();
      EXPECT_EQ(s.link->closes.load(), c.reason ? 1 : 0);
    });
  }
}

TEST(WebRtcCarrier, QuarantineControlHoldsFourUnreadMessagesUntilTheClaim) {
  for (bool claim : {false, true}) {
    run([claim]() -> rt::Task<void> {
      Session s(true);
      const auto control = s.link->open("control");
      auto opened = co_await s.carrier->accept_control();
      CO_ASSERT(opened);
      if (claim) s.carrier->set_claimed();
      const int fits = claim ? 128 : 4;
      for (int i = 0; i < fits; ++i) s.link->message(control, bytes(10));
      co_await settle();
      EXPECT_FALSE(s.reason());
      s.link->message(control, bytes(10));
      co_await settle();
      EXPECT_EQ(s.reason(), std::optional<std::string>(std::string(kReasonOverflow)));
      auto twice = co_await s.carrier->accept_control();
      CO_ASSERT(!twice);
      EXPECT_EQ(twice.error(), std::string(carrier::kControlSlotEmpty));
    });
  }
}

TEST(WebRtcCarrier, AcceptControlFailsOnceTheConnectionCloses) {
  run([]() -> rt::Task<void> {
    Session s(true);
    auto accepting = rt::spawn(s.carrier->accept_control());
    co_await settle();
    s.link->state(PcState::disconnected);
    co_await settle();
    EXPECT_FALSE(s.reason());  // disconnected is no close
    s.link->state(PcState::failed);
    s.link->state(PcState::closed);
    s.link->open("control");  // opening at the same moment changes nothing
    auto got = co_await std::move(accepting);
    CO_ASSERT(got);
    CO_ASSERT(!*got);
    EXPECT_EQ(got->error(), std::string(carrier::kClosedBeforeControl));
    EXPECT_EQ(s.reason(), std::optional<std::string>(std::string(kReasonPcClosed)));
  });
}

TEST(WebRtcCarrier, FeedbackBridgeDropsPastItsQueueAndKeepsTheSession) {
  run([]() -> rt::Task<void> {
    Session s;
    const auto feedback = s.link->open("feedback");
    auto rx = s.carrier->unreliable_rx();
    CO_ASSERT(rx);
    co_await settle();
    for (int i = 0; i < 129; ++i) {
      s.link->message(feedback, bytes(4, static_cast<std::uint8_t>(i)));
      co_await settle();  // the bridge takes each one
    }
    EXPECT_FALSE(s.reason());
    EXPECT_EQ(s.link->closes.load(), 0);
    std::size_t n = 0;
    while (auto m = rx->try_recv()) {
      EXPECT_EQ((*m)[0], static_cast<std::uint8_t>(n));
      ++n;
    }
    EXPECT_EQ(n, 128u);  // the 129th was dropped
  });
}

// The feedback timing trace's rows as the log carries them.
std::vector<nlohmann::json> timing_rows(const platform::log::testing::RecordingReceiver& log) {
  std::vector<nlohmann::json> rows;
  constexpr std::string_view kField = "native_feedback_timing=";
  for (const auto& e : log.events()) {
    const auto at = e.payload.find(kField);
    if (!e.payload.starts_with("native feedback timing ") || at == std::string::npos) continue;
    std::string value = e.payload.substr(at + kField.size());
    if (value.starts_with('"')) value = nlohmann::json::parse(value).get<std::string>();
    rows.push_back(nlohmann::json::parse(value));
  }
  return rows;
}

std::vector<std::string> stages_of(const std::vector<nlohmann::json>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r["stage"].get<std::string>());
  return out;
}

web::Bytes presented(std::uint32_t rtp_ts) {
  const std::string text = R"({"t":"native_presented","rtp_ts":)" + std::to_string(rtp_ts) + R"(,"seq":3})";
  return web::Bytes(text.begin(), text.end());
}

// A "native_presented" message on "feedback" is traced through the callback,
// the inbound queue and the bridge, every row naming the session and the one
// buffer that the consumer's dispatch then traces too; a full inbound queue
// says so before the connection closes. Other channels and other messages
// leave no row, and with the switch off nothing is traced.
TEST(WebRtcCarrier, FeedbackMessagesAreTracedThroughTheCarrierIntoTheDispatch) {
  struct Case {
    const char* what;
    bool on;
    bool reader;  // the session reads the feedback channel
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"read",
       true,
       true,
       {"channel-callback", "callback-polled", "inbound-enqueued", "bridge-dequeued", "bridge-enqueued",
        "dispatch-start"}},
      {"queue full", true, false, {"channel-callback", "callback-polled", "inbound-full"}},
      {"switched off", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::env::Switch<bool>::ScopedOverride diag(native_feedback_diag::kEnabled, c.on);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    run([&c]() -> rt::Task<void> {
      Session s;
      s.carrier->set_feedback_diag_owner(77);
      const auto control = s.link->open("control");
      const auto feedback = s.link->open("feedback");
      std::optional<carrier::UnreliableRx> rx;
      if (c.reader) rx = s.carrier->unreliable_rx();
      co_await settle();
      s.link->message(control, presented(1));  // another channel
      if (!c.reader) {
        // Nobody reads: the queue fills with messages the trace ignores.
        for (std::size_t i = 1; i < kInboundCapacity; ++i) s.link->message(feedback, bytes(4));
      }
      s.link->message(feedback, bytes(4));
      s.link->message(feedback, presented(90000));
      co_await settle();
      if (rx) {
        std::optional<std::vector<std::uint8_t>> m;
        while (auto got = rx->try_recv()) m = std::move(*got);
        CO_ASSERT(m);
        // What the session's dispatch does with the message it reads.
        (void)native_feedback_diag::observe("dispatch-start", *m, 77);
      }
      EXPECT_EQ(s.reason().has_value(), !c.reader);
      co_return;
    });
    platform::log::testing::reset_global();
    const auto rows = timing_rows(*log);
    EXPECT_EQ(stages_of(rows), c.stages);
    for (const auto& r : rows) {
      EXPECT_EQ(r["owner"], 77);
      EXPECT_EQ(r["rtp_ts"], 90000);
      EXPECT_EQ(r["seq"], 3);
      EXPECT_EQ(r["buffer"], rows.front()["buffer"]) << r.dump();
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_GT(rows[i]["serial"].get<std::uint64_t>(), rows[i - 1]["serial"].get<std::uint64_t>());
    }
  }
}

// A session's end lets its connection go whole: with the session's lanes
// dropped and the carrier with them, the viewer's channels, the feedback
// bridge and the link are gone, whether the association ended first or the
// connection was simply let go. The bridge once held its channel, whose
// message handler held the very sender the bridge waited on: it never ended,
// and every session left its channel and its registry's storage behind.
TEST(WebRtcCarrier, AnEndedSessionLeavesNoChannelBridgeOrLinkBehind) {
  for (const bool association_ends_first : {true, false}) {
    SCOPED_TRACE(association_ends_first);
    run([association_ends_first]() -> rt::Task<void> {
      auto s = std::make_unique<Session>();
      s->link->hold = true;
      for (const char* label : {"control", "bulk", "feedback"}) s->link->open(label);
      std::vector<std::weak_ptr<web::datachannel::DataChannel>> channels;
      for (const auto& ch : s->link->held) {
        channels.push_back(ch);
        s->link->announce(ch);
      }
      s->link->held.clear();
      std::weak_ptr<PeerLink> link = s->link;
      {
        auto control = co_await s->carrier->accept_bi(LanePriority::Control);
        CO_ASSERT(control);
        auto bulk = co_await s->carrier->accept_bi(LanePriority::Bulk);
        CO_ASSERT(bulk);
        auto feedback = s->carrier->unreliable_rx();
        CO_ASSERT(feedback);
        co_await settle();  // the bridge has its channel
        if (association_ends_first) {
          for (const auto& ch : channels) s->link->close_channel(ch.lock()->id());
          // The feedback reader sees its end while it still holds the queue.
          auto end = co_await rt::select_biased(feedback->recv(), rt::sleep(10s));
          EXPECT_EQ(end.index(), 0u);
          if (end.index() == 0) EXPECT_FALSE(std::get<0>(end).has_value());
        }
      }  // the session's lane ends go
      s.reset();
      co_await settle();
      for (std::size_t i = 0; i < channels.size(); ++i) EXPECT_TRUE(channels[i].expired()) << "channel " << i;
      EXPECT_TRUE(link.expired());
    });
  }
}

TEST(WebRtcCarrier, PositionedControlIsHandedToTheControlLoop) {
  run([]() -> rt::Task<void> {
    Session s(true);
    const auto control = s.link->open("control");
    auto opened = co_await s.carrier->accept_control();
    CO_ASSERT(opened);
    s.carrier->set_claimed();
    s.carrier->install_positioned_control(std::move(opened->writer), std::move(opened->reader));
    auto c = co_await s.carrier->accept_bi(LanePriority::Control);
    CO_ASSERT(c);
    s.link->message(control, bytes(6));
    EXPECT_EQ(co_await read_some(c->second), 6u);
  });
}

TEST(WebRtcCarrier, SelectedRouteMovesTheIdentityAndRetiresEvidenceOnChange) {
  run([]() -> rt::Task<void> {
    Session s;
    auto fb = std::make_shared<testing::FakeFeedback>();
    s.carrier->bind_admission_feedback(fb);
    auto route = std::make_shared<SelectedRoute>();
    s.carrier->bind_selected_route(route);
    const std::string host = "(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2";
    const std::string relay = "(local) udp relay 127.0.0.1:9 <-> (remote) udp host 127.0.0.1:2";
    s.link->select(host);
    s.link->select(host);
    EXPECT_EQ(route->identity(), 1u);
    EXPECT_EQ(fb->retired.load(), 0);
    auto before = s.carrier->accounting_slot()->get();
    CO_ASSERT(before);
    s.link->select(relay);
    EXPECT_EQ(route->identity(), 2u);
    EXPECT_EQ(fb->retired.load(), 1);
    EXPECT_EQ(s.carrier->admission()->path_quote(), (PathQuote{2, 107, PathKind::Relay}));
    // Older charges are not accountable; the refreshed accounting is.
    auto stale = before->accounting->independent_attempt(custody::AttemptKind::Protocol, 100);
    CO_ASSERT(stale);
    EXPECT_FALSE(*stale);
    auto fresh =
        s.carrier->accounting_slot()->get()->accounting->independent_attempt(custody::AttemptKind::Protocol, 100);
    CO_ASSERT(fresh);
    EXPECT_TRUE(*fresh);
    co_return;
  });
}

// The viewer's a=max-message-size holds the host's messages: the control
// writer sends each write as messages no longer than it, a reliable lane's
// unchunked writes too, and a
// partially reliable lane, whose 16,384-byte chunks cannot be cut, is
// refused with the reason.
TEST(WebRtcCarrier, WritesKeepToTheViewersMaxMessageSize) {
  run([]() -> rt::Task<void> {
    Session s;
    s.link->set_max_message_size(1024);
    const auto control = s.link->open("control");
    auto c = co_await s.carrier->accept_bi(LanePriority::Control);
    CO_ASSERT(c);
    const std::vector<std::uint8_t> frame(40'000, 9);
    auto wrote = co_await c->first.write(frame);
    EXPECT_EQ(wrote.value_or(0), frame.size());
    std::size_t control_bytes = 0;
    for (const auto& [stream, message] : s.link->streams().sent) {
      EXPECT_LE(message.size(), 1024U) << "stream " << stream;
      if (stream == control) control_bytes += message.size();
    }
    EXPECT_EQ(control_bytes, frame.size());
    {
      ScopedVar partial("TAVRIC_RTC_PARTIAL", "1");
      auto lane = co_await s.carrier->open_uni(wire::StreamIdent(), LanePriority::Video);
      CO_ASSERT(!lane);
      EXPECT_NE(lane.error().text.find("at most 1024 bytes (its a=max-message-size)"), std::string::npos)
          << lane.error().text;
    }
  });
}

// The viewer's "control" and "bulk" are written as lanes: a write goes out
// whole as messages of at most 16,384 bytes, and only once the association's
// admission lets it in, in its class order: a bulk write waits behind a video
// message waiting for the association, a control write goes first. The
// quarantine's control writer is the same.
TEST(WebRtcCarrier, ViewerChannelWritesAreWholeAndWaitForTheAdmission) {
  run([]() -> rt::Task<void> {
    Session s;
    const auto control = s.link->open("control");
    const auto bulk = s.link->open("bulk");
    auto c = co_await s.carrier->accept_bi(LanePriority::Control);
    auto b = co_await s.carrier->accept_bi(LanePriority::Bulk);
    CO_ASSERT(c && b);
    const auto sizes_on = [&](std::uint16_t stream) {
      std::vector<std::size_t> out;
      for (const auto& [on, message] : s.link->streams().sent)
        if (on == stream) out.push_back(message.size());
      return out;
    };

    const std::vector<std::uint8_t> frame(40'000, 4);
    EXPECT_EQ((co_await b->first.write(frame)).value_or(0), frame.size());
    EXPECT_EQ(sizes_on(bulk), (std::vector<std::size_t>{16384, 16384, 7232}));

    std::optional<Waiter> video(s.carrier->admission()->waiter(LanePriority::Video, false));
    rt::AbortOnDrop<std::expected<std::size_t, carrier::LaneIoError>> held(rt::spawn(b->first.write(frame)));
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_EQ((co_await c->first.write(hello)).value_or(0), 2u);
    EXPECT_EQ(sizes_on(control), (std::vector<std::size_t>{2}));
    auto early = co_await rt::timeout(100ms, held.handle());
    EXPECT_FALSE(early) << "the bulk write went past a waiting video message";
    EXPECT_EQ(sizes_on(bulk).size(), 3u);
    video.reset();
    auto late = co_await std::move(held.handle());
    CO_ASSERT(late);
    EXPECT_EQ(late->value_or(0), frame.size());
    EXPECT_EQ(sizes_on(bulk).size(), 6u);

    Session q(true);
    const auto quarantined = q.link->open("control");
    auto opened = co_await q.carrier->accept_control();
    CO_ASSERT(opened);
    EXPECT_EQ((co_await opened->writer.write(frame)).value_or(0), frame.size());
    std::vector<std::size_t> sent;
    for (const auto& [on, message] : q.link->streams().sent)
      if (on == quarantined) sent.push_back(message.size());
    EXPECT_EQ(sent, (std::vector<std::size_t>{16384, 16384, 7232}));
  });
}

TEST(WebRtcCarrier, ReliableOrderedLanesRefuseTheMultistreamWire) {
  run([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", "0");
    Session s;
    EXPECT_FALSE(s.carrier->video_lane_lossy());
    EXPECT_FALSE(s.carrier->dc_partial_probe_lane());
    s.carrier->negotiate_multistream(true);
    auto lane = s.carrier->open_uni(wire::StreamIdent(), LanePriority::Video);
    (void)co_await std::move(lane);
    EXPECT_EQ(s.carrier->multistream_latched(), std::optional<bool>(false));
  });
}

// The session's hub binds once: a second hub changes nothing but its own
// data-channel flag, and the hub's route reader answers the association's
// physical identity once a route is selected.
TEST(WebRtcCarrier, CapacityFeedbackBindsTheFirstHub) {
  run([]() -> rt::Task<void> {
    Session s;
    auto first = feedback::SessionFeedback::create();
    auto second = feedback::SessionFeedback::create();
    s.carrier->bind_capacity_feedback(first);
    s.carrier->bind_capacity_feedback(second);
    EXPECT_TRUE(first->dc_session.load());
    EXPECT_TRUE(second->dc_session.load());
    EXPECT_FALSE(first->carriers().dc_route());  // no route yet
    auto route = std::make_shared<SelectedRoute>();
    s.carrier->bind_selected_route(route);
    s.link->select("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
    auto identity = first->carriers().dc_route();
    CO_ASSERT(identity);
    EXPECT_EQ(*identity,
              (feedback::DcRouteIdentity{first->context().reporter_id, s.carrier->admission()->association(), 1}));
    EXPECT_FALSE(second->carriers().dc_route());
    // The carrier's physical cost is the first hub's to log, and no other's.
    EXPECT_FALSE(
        first->carriers().bind_dc_physical_cost([] { return std::optional<feedback::DcPhysicalCostSnapshot>(); }));
    EXPECT_TRUE(
        second->carriers().bind_dc_physical_cost([] { return std::optional<feedback::DcPhysicalCostSnapshot>(); }));
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    first->carriers().log_dc_physical_cost();
    second->carriers().log_dc_physical_cost();  // its provider has no snapshot
    platform::log::testing::reset_global();
    CO_ASSERT(log->count("DC cumulative physical cost") == 1u);
    const std::string line = log->lines().back();
    const std::string logged_route = std::to_string(first->context().reporter_id) + ":" +
                                     std::to_string(s.carrier->admission()->association()) + ":1";
    EXPECT_NE(line.find(logged_route), std::string::npos) << line;
    co_return;
  });
}

// The audio writer's generations reach the hub whichever comes first, the
// writer or the binding; a stale writer's stop changes nothing.
TEST(WebRtcCarrier, AudioWriterNotesReachAHubBoundAfterTheWriterStarted) {
  run([]() -> rt::Task<void> {
    using Generations = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
    Session s;
    const std::uint64_t first = s.carrier->audio_writer_started();
    EXPECT_EQ(first, 1U);
    auto hub = feedback::SessionFeedback::create();
    s.carrier->bind_capacity_feedback(hub);
    EXPECT_EQ(hub->audio_capacity().writer_generations(), (Generations{1, 1}));
    const std::uint64_t second = s.carrier->audio_writer_started();
    EXPECT_EQ(hub->audio_capacity().writer_generations(), (Generations{2, 2}));
    s.carrier->audio_writer_stopped(first);  // the older writer ending late
    EXPECT_TRUE(s.carrier->audio_writer_active());
    EXPECT_EQ(hub->audio_capacity().writer_generations(), (Generations{2, 2}));
    s.carrier->audio_writer_stopped(second);
    EXPECT_FALSE(s.carrier->audio_writer_active());
    EXPECT_EQ(hub->audio_capacity().writer_generations(), (Generations{2, std::nullopt}));
    // A stopped writer is not announced to a later binding.
    Session idle;
    idle.carrier->audio_writer_stopped(idle.carrier->audio_writer_started());
    auto late = feedback::SessionFeedback::create();
    idle.carrier->bind_capacity_feedback(late);
    EXPECT_EQ(late->audio_capacity().writer_generations(), (Generations{0, std::nullopt}));
    co_return;
  });
}

// Two "control" channels announced at once from two worker threads before
// the claim: exactly one becomes the quarantine control, the other closes the
// connection.
TEST(WebRtcCarrier, RacingControlChannelsBeforeTheClaimAcceptOne) {
  for (int round = 0; round < 20; ++round) {
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([]() -> rt::Task<void> {
      Session s(true);
      s.link->hold = true;
      s.link->open("control");
      s.link->open("control");
      CO_ASSERT(s.link->held.size() == 2);
      auto announce = [](std::shared_ptr<FakeLink> link, std::size_t i) -> rt::Task<void> {
        link->announce(link->held[i]);
        co_return;
      };
      auto a = rt::spawn(announce(s.link, 0));
      auto b = rt::spawn(announce(s.link, 1));
      (void)co_await std::move(a);
      (void)co_await std::move(b);
      auto opened = co_await rt::timeout(5s, s.carrier->accept_control());
      CO_ASSERT(opened);
      // The loser closed the connection, which fails a control not yet
      // handed over; either way exactly one close was asked for.
      const auto reason = s.reason();
      CO_ASSERT(reason);
      EXPECT_TRUE(*reason == kReasonDuplicateControl || *reason == kReasonNotPermitted) << *reason;
      // The close runs as a task of its own on either worker: wait for it
      // (bounded), then long enough that a second one would show.
      for (int i = 0; i < 5000 && s.link->closes.load() == 0; ++i) co_await settle();
      for (int i = 0; i < 20; ++i) co_await settle();
      EXPECT_EQ(s.link->closes.load(), 1);
    }());
  }
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc

namespace tavric_host::carrier_web_dc {
namespace {

// The book's flag byte is the enhancement flag: a probe's base and
// enhancement profiles differ in it, the same profile again is equal, and
// the carriage flags are the two bytes after it.
TEST(CapacityBookProfile, TheFlagTellsBaseFromEnhancement) {
  const AnnotatedProfile base{.owner = 42, .codec = "avc1", .width = 1920, .height = 1080, .enveloped = true};
  AnnotatedProfile enhancement = base;
  enhancement.enhancement = true;
  AnnotatedProfile repaired = base;
  repaired.repair_version = true;
  const dc_capacity::DcCodecProfile b = capacity_book_profile(base);
  EXPECT_EQ(b, (dc_capacity::DcCodecProfile{.owner = 42,
                                            .codec = "avc1",
                                            .width = 1920,
                                            .height = 1080,
                                            .flag = 0,
                                            .repair_version = 0,
                                            .enveloped = 1}));
  EXPECT_EQ(capacity_book_profile(enhancement).flag, 1u);
  EXPECT_NE(capacity_book_profile(enhancement).flag, b.flag) << "two profiles of one probe";
  EXPECT_EQ(capacity_book_profile(base), b) << "a repeated profile";
  EXPECT_EQ(capacity_book_profile(repaired).repair_version, 1u);
  EXPECT_EQ(capacity_book_profile(repaired).flag, 0u);
}

// A lane's probe write reaches the session's capacity book through the
// hub's port: the booked frame takes the write's wire size, and the base
// key leaves its geometry with the hub. A write on a route the hub no
// longer sees is not booked.
TEST(CapacityBookProfile, ALanesProbeWriteReachesTheSessionsBook) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    const auto hub = feedback::SessionFeedback::create();
    auto port = std::make_shared<testing::FakePort>();
    auto adm = AssociationAdmission::create(port);
    const auto hub_port = session_feedback_port(hub);  // the admission holds it weakly, as the carrier keeps it
    adm->bind_feedback(hub_port);
    std::weak_ptr<AssociationAdmission> weak = adm;
    EXPECT_TRUE(hub->carriers().bind_dc_route([weak]() -> std::optional<feedback::DcRouteIdentity> {
      auto a = weak.lock();
      auto id = a ? a->physical_identity() : std::nullopt;
      if (!id) return std::nullopt;
      return feedback::DcRouteIdentity{id->session_value, id->association, id->route};
    }));
    auto route = std::make_shared<SelectedRoute>();
    adm->bind_route(route);
    route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
    adm->refresh_physical_accounting();
    const auto physical = adm->physical_identity();
    CO_ASSERT(physical);
    const dc_capacity::ProbeKey key{0, 0, 3};
    const rt::Instant t0 = rt::now();
    hub->with_capacity_book([&](auto& book) {
      book = dc_capacity::DcCapacityBook::create(key, 5, 8'000'000);
      book->set_source_binding({physical->session_value, physical->association, physical->route});
      EXPECT_TRUE(book->reserve_inner(dc_capacity::UnitId::media(300), 1'000, t0, t0));
      EXPECT_TRUE(book->reserve_inner(dc_capacity::UnitId::media(301), 1'000, t0, t0));
    });

    auto writer = DcWriter::chunked(std::make_shared<testing::FakeLaneChannel>(), wire::StreamIdent{});
    writer.set_priority(LanePriority::Video);
    writer.set_admission(adm);
    const std::string json = R"({"codec":"avc1","codedWidth":1280,"codedHeight":720})";
    // Sized at once and filled: g++ 12 at -O2 misreads an insert past a braced five-byte start.
    std::vector<std::uint8_t> init(5 + json.size());
    init[4] = static_cast<std::uint8_t>(json.size());
    std::copy(json.begin(), json.end(), init.begin() + 5);
    EXPECT_EQ(co_await writer.write(init), init.size());
    const auto key_frame = [](std::uint8_t fid) {
      std::vector<std::uint8_t> key{1, 0, 0, 0x13, 0x88};  // a 5,000-byte KEY
      key.resize(5 + 5'000, 0x22);
      key[5] = 0, key[6] = 0, key[7] = 0x01, key[8] = fid;  // frame id 300 + (fid - 0x2C)
      return key;
    };
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    const auto plan = [&] {
      return carrier::MediaWritePlan{
          .still_wanted = std::make_shared<const std::function<bool()>>([wanted] { return wanted->load(); }),
          .deadline = rt::now() + 1s};
    };
    writer.prepare_media_write(plan());
    const auto first = key_frame(0x2C);
    EXPECT_EQ(co_await writer.write(first), first.size());
    // The INIT and the key, one chunk each: 14 bytes of envelope and 8 of
    // chunk head in front of each.
    const std::uint64_t wire = init.size() + 22 + first.size() + 22;
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(key), 1'000 + wire);
    const auto geometry = hub->carriers().dc_source_geometry();
    CO_ASSERT(geometry);
    EXPECT_EQ(geometry->size_a, first.size() - 17);
    EXPECT_EQ(geometry->size_b, wire);
    EXPECT_TRUE(geometry->current());

    // The route moves: the book, bound to the old one, takes no unit sent
    // on the new; the key's geometry now names the new route.
    route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:3");
    writer.prepare_media_write(plan());
    const auto second = key_frame(0x2D);
    EXPECT_EQ(co_await writer.write(second), second.size());
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(key), 1'000 + wire);
    const auto moved = hub->carriers().dc_source_geometry();
    CO_ASSERT(moved);
    EXPECT_NE(moved->route_c, geometry->route_c);
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
