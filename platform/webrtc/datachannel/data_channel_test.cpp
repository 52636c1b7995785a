#include "platform/webrtc/datachannel/data_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace platform::webrtc::datachannel {
namespace {

namespace rt = platform::runtime;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// --- DCEP codec ---

TEST(DcepTest, OpenHasItsByteLayoutAndRoundTrips) {
  DcepOpen open{.channel_type = ChannelType::partial_reliable_timed_unordered,
                .priority = kPriorityHigh,
                .reliability = 1000,
                .label = "video-0",
                .protocol = "tavric-dc-chunks-v2"};
  auto wire = encode_open(open);
  ASSERT_TRUE(wire);
  Bytes head{0x03, 0x82, 0x04, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x07, 0x00, 0x13};
  ASSERT_EQ(wire->size(), 12u + 7 + 19);
  EXPECT_EQ(Bytes(wire->begin(), wire->begin() + 12), head);
  EXPECT_EQ(std::string(wire->begin() + 12, wire->end()), "video-0tavric-dc-chunks-v2");
  for (auto type : {ChannelType::reliable, ChannelType::reliable_unordered, ChannelType::partial_reliable_rexmit,
                    ChannelType::partial_reliable_rexmit_unordered, ChannelType::partial_reliable_timed}) {
    open.channel_type = type;
    auto back = decode_dcep(*encode_open(open));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<DcepOpen>(*back), open);
  }
  auto ack = decode_dcep(encode_ack());
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*ack));
  EXPECT_EQ(encode_ack(), Bytes{0x02});
}

TEST(DcepTest, RefusesMalformedMessagesByReason) {
  Bytes ok = *encode_open({.label = "ab", .protocol = "c"});
  struct Case {
    const char* name;
    Bytes wire;
    const char* reason;
  };
  Bytes unknown_type = ok;
  unknown_type[1] = 0x03;
  Bytes label_past = ok;
  label_past[9] = 0x09;
  Bytes protocol_past = ok;
  protocol_past[11] = 0x02;
  std::vector<Case> cases = {
      {"empty", {}, "empty"},
      {"unknown message type", {0x04, 0x00}, "type 4 is unknown"},
      {"short header", Bytes(ok.begin(), ok.begin() + 11), "shorter than its 12-byte header"},
      {"unknown channel type", unknown_type, "channel type 0x03 is unknown"},
      {"label past the end", label_past, "run past"},
      {"protocol past the end", protocol_past, "run past"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_dcep(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(encode_open({.label = std::string(65536, 'x')}));
}

// --- The registry over a recording transport ---

struct Sent {
  std::uint16_t stream;
  std::uint32_t ppid;
  Bytes data;
  bool unordered;
  sctp::ReliabilityLimit limit;
};

class FakeTransport : public StreamTransport {
 public:
  rt::Task<Result<void>> send(std::uint16_t stream, std::uint32_t ppid, Bytes message, bool unordered,
                              sctp::ReliabilityLimit limit) override {
    if (gate) {
      auto p = co_await gate->acquire(1);
      if (p) p->forget();
    }
    sent.push_back({stream, ppid, std::move(message), unordered, limit});
    co_return Result<void>{};
  }
  Result<void> send_control(std::uint16_t stream, ByteView message) override {
    control.push_back({stream, kPpidDcep, Bytes(message.begin(), message.end()), false, {}});
    return {};
  }
  Result<void> reset_stream(std::uint16_t stream) override {
    if (refuse_resets) return fail(ErrorCode::closed, "The association is closed, so it resets no stream.");
    resets.push_back(stream);
    return {};
  }

  std::vector<Sent> sent, control;
  std::vector<std::uint16_t> resets;
  bool refuse_resets = false;
  std::optional<rt::Semaphore> gate;  // admissions wait for a permit each
};

sctp::Message msg(std::uint16_t stream, std::uint32_t ppid, Bytes data) {
  return {.stream_id = stream, .ppid = ppid, .unordered = false, .data = std::move(data)};
}

sctp::Message open_msg(std::uint16_t stream, const DcepOpen& open) {
  return msg(stream, kPpidDcep, *encode_open(open));
}

struct Fixture {
  explicit Fixture(DtlsRole role = DtlsRole::server, std::size_t cap = 1024)
      : registry({.dtls_role = role, .max_channels = cap}, transport) {
    registry.on_data_channel([this](const std::shared_ptr<DataChannel>& ch) {
      announced.push_back(ch);
      ch->on_message([this, id = ch->id()](DataChannelMessage m) { received.emplace_back(id, std::move(m)); });
      ch->on_open([this, id = ch->id()] { opened.push_back(id); });
    });
  }
  FakeTransport transport;
  ChannelRegistry registry;
  std::vector<std::shared_ptr<DataChannel>> announced;
  std::vector<std::pair<std::uint16_t, DataChannelMessage>> received;
  std::vector<std::uint16_t> opened;
};

TEST(ChannelRegistryTest, OurStreamIdsFollowTheDtlsRoleAndPreNegotiatedOnesKeepTheirs) {
  for (auto [role, first] : {std::pair{DtlsRole::client, 0}, std::pair{DtlsRole::server, 1}}) {
    Fixture f(role);
    auto sources = f.registry.create_data_channel("sources", {.negotiated_id = 0});
    ASSERT_TRUE(sources);
    EXPECT_EQ((*sources)->id(), 0);
    std::vector<int> ids;
    ids.reserve(3);
    for (int i = 0; i < 3; ++i) ids.push_back((*f.registry.create_data_channel("c", {}))->id());
    if (role == DtlsRole::client) {
      EXPECT_EQ(ids, (std::vector<int>{2, 4, 6}));  // 0 is taken by "sources"
    } else {
      EXPECT_EQ(ids, (std::vector<int>{first, first + 2, first + 4}));
    }
    auto clash = f.registry.create_data_channel("again", {.negotiated_id = 0});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "Stream 0 is in use.");
  }
  FakeTransport t;
  ChannelRegistry r({}, t);
  EXPECT_FALSE(r.create_data_channel("x", {.max_packet_lifetime = 1, .max_retransmits = 1}));
}

TEST(ChannelRegistryTest, OurChannelSendsItsOpenWhenTheAssociationIsUpAndOpensOnTheAck) {
  Fixture f(DtlsRole::client);
  auto ch = *f.registry.create_data_channel(
      "video-0", {.ordered = false, .max_packet_lifetime = 1000, .protocol = "tavric-dc-chunks-v2"});
  auto pre = *f.registry.create_data_channel("sources", {.negotiated_id = 1});
  int opens = 0;
  ch->on_open([&] { ++opens; });
  EXPECT_EQ(ch->ready_state(), ReadyState::connecting);
  EXPECT_TRUE(f.transport.control.empty());
  f.registry.handle_established();
  EXPECT_EQ(pre->ready_state(), ReadyState::open);  // no DCEP for it
  ASSERT_EQ(f.transport.control.size(), 1u);
  EXPECT_EQ(f.transport.control[0].stream, ch->id());
  auto open = decode_dcep(f.transport.control[0].data);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<DcepOpen>(*open), (DcepOpen{.channel_type = ChannelType::partial_reliable_timed_unordered,
                                                 .priority = kPriorityLow,
                                                 .reliability = 1000,
                                                 .label = "video-0",
                                                 .protocol = "tavric-dc-chunks-v2"}));
  EXPECT_EQ(ch->ready_state(), ReadyState::connecting);
  f.registry.handle_message(msg(ch->id(), kPpidDcep, encode_ack()));
  EXPECT_EQ(ch->ready_state(), ReadyState::open);
  EXPECT_EQ(opens, 1);
  f.registry.handle_message(msg(ch->id(), kPpidDcep, encode_ack()));  // a second ACK changes nothing
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(f.transport.resets.empty());
  EXPECT_TRUE(f.announced.empty());  // ours are never announced
}

// The peer's OPEN, by channel type: ACKed, announced with what it asked
// for, then opened; its messages by PPID, the empty ones empty.
TEST(ChannelRegistryTest, PeerOpenedChannelsAreAckedAnnouncedAndDeliverEveryKindOfMessage) {
  struct Case {
    ChannelType type;
    std::uint32_t reliability;
    bool ordered;
    std::optional<std::uint16_t> lifetime, retransmits;
  };
  std::vector<Case> cases = {
      {ChannelType::reliable, 0, true, {}, {}},
      {ChannelType::reliable_unordered, 0, false, {}, {}},
      {ChannelType::partial_reliable_rexmit_unordered, 0, false, {}, 0},
      {ChannelType::partial_reliable_timed_unordered, 1000, false, 1000, {}},
      {ChannelType::partial_reliable_timed, 70000, true, 65535, {}},
  };
  Fixture f(DtlsRole::server);  // the viewer is the DTLS client: even ids
  f.registry.handle_established();
  std::uint16_t stream = 0;
  for (const auto& c : cases) {
    f.registry.handle_message(open_msg(
        stream, {.channel_type = c.type, .reliability = c.reliability, .label = "bulk", .protocol = "p\x01q"}));
    stream += 2;
  }
  ASSERT_EQ(f.announced.size(), cases.size());
  ASSERT_EQ(f.transport.control.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& ch = f.announced[i];
    EXPECT_EQ(ch->id(), 2 * i);
    EXPECT_EQ(ch->label(), "bulk");
    EXPECT_EQ(ch->protocol(), "p\x01q");
    EXPECT_EQ(ch->ordered(), cases[i].ordered);
    EXPECT_EQ(ch->max_packet_lifetime(), cases[i].lifetime);
    EXPECT_EQ(ch->max_retransmits(), cases[i].retransmits);
    EXPECT_EQ(ch->ready_state(), ReadyState::open);
    EXPECT_EQ(f.transport.control[i].data, encode_ack());
    EXPECT_EQ(f.transport.control[i].stream, 2 * i);
  }
  EXPECT_EQ(f.opened, (std::vector<std::uint16_t>{0, 2, 4, 6, 8}));
  f.registry.handle_message(msg(0, kPpidString, bytes_of("hi")));
  f.registry.handle_message(msg(0, kPpidBinary, Bytes{1, 2}));
  f.registry.handle_message(msg(0, kPpidStringEmpty, Bytes{0}));
  f.registry.handle_message(msg(0, kPpidBinaryEmpty, Bytes{0}));
  f.registry.handle_message(msg(0, 52, Bytes{7}));  // deprecated partial binary: skipped
  ASSERT_EQ(f.received.size(), 4u);
  EXPECT_EQ(f.received[0].second, (DataChannelMessage{true, bytes_of("hi")}));
  EXPECT_EQ(f.received[1].second, (DataChannelMessage{false, Bytes{1, 2}}));
  EXPECT_EQ(f.received[2].second, (DataChannelMessage{true, {}}));
  EXPECT_EQ(f.received[3].second, (DataChannelMessage{false, {}}));
  EXPECT_EQ(f.registry.stats().unknown_ppid, 1u);
  EXPECT_TRUE(f.transport.resets.empty());
}

rt::Task<void> send_each(std::shared_ptr<DataChannel> a, std::shared_ptr<DataChannel> b, std::vector<bool>* oks) {
  SendOptions short_life;
  short_life.lifetime_ms = 50;
  // (Named: g++ 12 cannot keep an initializer list's array across co_await.)
  Bytes three{1, 2, 3}, nine{9}, one{1};
  oks->push_back((co_await a->send(three)).has_value());
  oks->push_back((co_await a->send(Bytes())).has_value());
  oks->push_back((co_await a->send_text(std::string("x"), short_life)).has_value());
  oks->push_back((co_await a->send_text(std::string())).has_value());
  oks->push_back((co_await b->send(nine)).has_value());
  (void)a->close();
  oks->push_back((co_await a->send(one)).has_value());
}

TEST(ChannelRegistryTest, SendsCarryThePpidOrderAndLifetimeOfTheirChannel) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  Fixture f(DtlsRole::server);
  f.registry.handle_established();
  f.registry.handle_message(
      open_msg(0, {.channel_type = ChannelType::partial_reliable_timed_unordered, .reliability = 1000, .label = "a"}));
  f.registry.handle_message(
      open_msg(2, {.channel_type = ChannelType::partial_reliable_rexmit, .reliability = 3, .label = "b"}));
  std::vector<bool> oks;
  runtime.block_on(send_each(f.announced.at(0), f.announced.at(1), &oks));
  EXPECT_EQ(oks, (std::vector<bool>{true, true, true, true, true, false}));  // none once closing
  const auto& s = f.transport.sent;
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].ppid, kPpidBinary);
  EXPECT_EQ(s[0].data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(s[0].unordered);
  EXPECT_EQ(s[0].limit.lifetime_ms, 1000u);
  EXPECT_EQ(s[1].ppid, kPpidBinaryEmpty);
  EXPECT_EQ(s[1].data, Bytes{0});
  EXPECT_EQ(s[2].ppid, kPpidString);
  EXPECT_EQ(s[2].limit.lifetime_ms, 50u);  // the message's own over the channel's
  EXPECT_EQ(s[3].ppid, kPpidStringEmpty);
  EXPECT_EQ(s[4].stream, 2);
  EXPECT_FALSE(s[4].unordered);
  EXPECT_EQ(s[4].limit.max_retransmits, 3u);
  EXPECT_FALSE(s[4].limit.lifetime_ms);
}

// The peer's a=max-message-size holds every channel's sends: a longer
// message is refused with a text and sends nothing; none again means no limit.
TEST(ChannelRegistryTest, SendsOverThePeersMaxMessageSizeAreRefused) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  Fixture f(DtlsRole::server);
  f.registry.handle_established();
  f.registry.handle_message(open_msg(0, {.label = "control"}));
  const auto ch = f.announced.at(0);
  EXPECT_EQ(ch->max_message_size(), std::nullopt);
  f.registry.set_peer_max_message_size(1024);
  EXPECT_EQ(ch->max_message_size(), 1024U);
  struct Case {
    std::size_t size;
    bool sent;
  };
  for (const Case c : {Case{1024, true}, Case{1025, false}, Case{16384, false}}) {
    auto r = runtime.block_on(ch->send(Bytes(c.size, 7)));
    ASSERT_EQ(r.has_value(), c.sent) << c.size;
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::invalid_input) << c.size;
      EXPECT_NE(r.error().message.find("over the 1024 bytes the peer takes"), std::string::npos) << r.error().message;
    }
  }
  ASSERT_EQ(f.transport.sent.size(), 1U);
  EXPECT_EQ(f.transport.sent[0].data.size(), 1024U);
  EXPECT_EQ(ch->buffered_amount(), 0U) << "a refused message is not counted as waiting";
  f.registry.set_peer_max_message_size(std::nullopt);
  EXPECT_TRUE(runtime.block_on(ch->send(Bytes(16384, 7))));
}

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<log::testing::RecordingReceiver>();
    log::testing::replace_global(log_, log::Filter::parse("webrtc::data_channel=info").value());
  }
  void TearDown() override { log::testing::reset_global(); }
  std::vector<std::string> close_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) {
      if (l.starts_with("webrtc: datachannel local close")) out.push_back(l);
    }
    return out;
  }
  std::shared_ptr<log::testing::RecordingReceiver> log_;
};

// Closing: closing at once, one INFO line with the prior state, the reset
// queued, closed (on_close once) only when both directions are reset, and
// the id free only then.
TEST_F(CloseTest, LocalCloseLogsItsPriorStateAndEndsWhenBothDirectionsAreReset) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([this]() -> rt::Task<void> {
    Fixture f(DtlsRole::client);
    auto early = *f.registry.create_data_channel("before \"up\"", {});
    EXPECT_TRUE(early->close());  // no OPEN went: closed at once, nothing to reset
    EXPECT_EQ(early->ready_state(), ReadyState::closed);
    f.registry.handle_established();
    auto connecting = *f.registry.create_data_channel("c", {});
    auto waiter = rt::spawn(connecting->opened());
    co_await rt::yield_now();
    EXPECT_TRUE(connecting->close());
    auto woke = co_await std::move(waiter);
    EXPECT_TRUE(woke.has_value() && !woke->has_value());  // woken with an error
    auto ch = *f.registry.create_data_channel("video-1", {});
    f.registry.handle_message(msg(ch->id(), kPpidDcep, encode_ack()));
    int closes = 0;
    ch->on_close([&] { ++closes; });
    EXPECT_TRUE(ch->close());
    EXPECT_TRUE(ch->close());  // already closing: nothing more
    EXPECT_EQ(ch->ready_state(), ReadyState::closing);
    EXPECT_EQ(f.transport.resets, (std::vector<std::uint16_t>{connecting->id(), ch->id()}));
    f.registry.handle_reset_completed({ch->id()});
    EXPECT_EQ(ch->ready_state(), ReadyState::closing);  // the peer's direction still open
    auto reuse = *f.registry.create_data_channel("next", {});
    EXPECT_NE(reuse->id(), ch->id());
    f.registry.handle_peer_reset({ch->id()});
    EXPECT_EQ(ch->ready_state(), ReadyState::closed);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ch->buffered_amount(), 0u);
    f.registry.handle_reset_completed({connecting->id()});
    f.registry.handle_peer_reset({connecting->id()});
    auto again = *f.registry.create_data_channel("again", {});
    EXPECT_EQ(again->id(), connecting->id());  // the lowest id free in both directions
    EXPECT_EQ(close_lines(), (std::vector<std::string>{
                                 "webrtc: datachannel local close id=0 label=\"before \\\"up\\\"\" "
                                 "prior_state=Unspecified",
                                 "webrtc: datachannel local close id=0 label=\"c\" prior_state=Connecting",
                                 "webrtc: datachannel local close id=2 label=\"video-1\" prior_state=Open",
                             }));
  }());
}

TEST_F(CloseTest, PeerCloseResetsOursAndACloseThatCannotResetReportsIt) {
  Fixture f(DtlsRole::server);
  f.registry.handle_established();
  f.registry.handle_message(open_msg(0, {.label = "control"}));
  f.registry.handle_message(open_msg(2, {.label = "bulk"}));
  auto control = f.announced.at(0);
  int closes = 0;
  control->on_close([&] { ++closes; });
  f.registry.handle_peer_reset({0});
  EXPECT_EQ(control->ready_state(), ReadyState::closing);
  EXPECT_EQ(f.transport.resets, std::vector<std::uint16_t>{0});
  EXPECT_TRUE(control->close());  // closing already: no line, no second reset
  f.registry.handle_reset_completed({0});
  EXPECT_EQ(control->ready_state(), ReadyState::closed);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(close_lines().empty());

  f.transport.refuse_resets = true;
  auto bulk = f.announced.at(1);
  auto r = bulk->close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The association is closed, so it resets no stream.");
  EXPECT_EQ(bulk->ready_state(), ReadyState::closing);
  f.registry.handle_ended();
  EXPECT_EQ(bulk->ready_state(), ReadyState::closed);
}

// Who ended a channel: the peer's reset or the association's end before our
// own close is the other side's; our close, even one the peer answers or the
// association's end overtakes, is ours.
TEST_F(CloseTest, AChannelKnowsWhetherItsPeerClosedIt) {
  enum class Step : std::uint8_t { local_close, peer_reset, association_ends };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool closed_by_peer;
  };
  const Case cases[] = {
      {"still open", {}, false},
      {"the peer resets its stream", {Step::peer_reset}, true},
      {"the association ends", {Step::association_ends}, true},
      {"we close and the peer answers", {Step::local_close, Step::peer_reset}, false},
      {"we close and the association ends", {Step::local_close, Step::association_ends}, false},
      {"the peer resets and then the association ends", {Step::peer_reset, Step::association_ends}, true},
  };
  for (const Case& c : cases) {
    Fixture f(DtlsRole::server);
    f.registry.handle_established();
    f.registry.handle_message(open_msg(0, {.label = "video-0"}));
    auto ch = f.announced.at(0);
    for (Step step : c.steps) {
      switch (step) {
        case Step::local_close: EXPECT_TRUE(ch->close()) << c.name; break;
        case Step::peer_reset: f.registry.handle_peer_reset({0}); break;
        case Step::association_ends: f.registry.handle_ended(); break;
      }
    }
    EXPECT_EQ(ch->closed_by_peer(), c.closed_by_peer) << c.name;
  }
}

// A completion for a reset we never asked (stale, or another's) leaves our
// direction open: the stream stays taken until the one we ask is performed.
TEST(ChannelRegistryTest, AResetCompletionWeNeverAskedForFreesNothing) {
  Fixture f(DtlsRole::server);
  f.registry.handle_established();
  f.registry.handle_message(open_msg(0, {.label = "control"}));
  auto ch = f.announced.at(0);
  f.registry.handle_reset_completed({0});
  f.registry.handle_peer_reset({0});
  EXPECT_EQ(ch->ready_state(), ReadyState::closing);
  EXPECT_EQ(f.transport.resets, std::vector<std::uint16_t>{0});
  f.registry.handle_message(msg(0, kPpidDcep, Bytes{}));  // still ours to reset: no second request
  EXPECT_EQ(f.transport.resets, std::vector<std::uint16_t>{0});
  f.registry.handle_reset_completed({0});
  EXPECT_EQ(ch->ready_state(), ReadyState::closed);
}

// Each fault resets its stream only: the channel beside it still carries
// messages, and the association is never asked to end.
TEST(ChannelRegistryTest, HostileEstablishmentResetsThatStreamAndTheRestLives) {
  struct Case {
    const char* name;
    std::vector<sctp::Message> messages;
    std::uint16_t stream;
  };
  Bytes label_past = *encode_open({.label = "ab"});
  label_past[9] = 0x40;
  Bytes bad_type = *encode_open({.label = "ab"});
  bad_type[1] = 0x7F;
  std::vector<Case> cases = {
      {"unknown message type", {msg(4, kPpidDcep, Bytes{0x09})}, 4},
      {"label length past the end", {msg(4, kPpidDcep, label_past)}, 4},
      {"unknown channel type", {msg(4, kPpidDcep, bad_type)}, 4},
      {"OPEN twice on a stream", {open_msg(4, {.label = "x"}), open_msg(4, {.label = "y"})}, 4},
      {"wrong-parity id", {open_msg(5, {.label = "x"})}, 5},
      {"ACK without OPEN", {msg(4, kPpidDcep, encode_ack())}, 4},
      {"DATA on an unopened stream", {msg(4, kPpidBinary, Bytes{1})}, 4},
      {"empty DCEP message", {msg(4, kPpidDcep, Bytes{})}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(DtlsRole::server);
    f.registry.handle_established();
    f.registry.handle_message(open_msg(0, {.label = "control"}));
    for (const auto& m : c.messages) f.registry.handle_message(m);
    EXPECT_EQ(f.transport.resets, std::vector<std::uint16_t>{c.stream});
    EXPECT_EQ(f.registry.stats().streams_reset_for_faults, 1u);
    f.registry.handle_message(msg(0, kPpidString, bytes_of("still here")));
    ASSERT_EQ(f.received.size(), 1u);
    EXPECT_EQ(f.received[0].second.bytes, bytes_of("still here"));
    for (const auto& ch : f.announced) {
      if (ch->id() == c.stream) EXPECT_EQ(ch->ready_state(), ReadyState::closing);
    }
    // Until our reset is performed the stream takes no new channel.
    f.registry.handle_message(open_msg(c.stream, {.label = "z"}));
    EXPECT_EQ(f.transport.resets.size(), 1u);  // its reset is under way already
  }
}

TEST(ChannelRegistryTest, OpensPastTheCapCostNothingButAReset) {
  FakeTransport t;
  ChannelRegistry r({.dtls_role = DtlsRole::server, .streams = 65535, .max_channels = 64}, t);
  r.handle_established();
  for (std::uint32_t s = 0; s < 65535; s += 2) {
    r.handle_message(open_msg(static_cast<std::uint16_t>(s), {.label = "flood"}));
  }
  EXPECT_EQ(r.channels().size(), 64u);
  EXPECT_EQ(r.stats().opens_over_cap, 32768u - 64);
  EXPECT_EQ(t.resets.size(), 32768u - 64);
  EXPECT_EQ(t.control.size(), 64u);  // ACKs for those taken only
}

// buffered_amount counts what waits for admission; the low callback fires
// once per fall through the threshold.
TEST(ChannelRegistryTest, BufferedAmountDrainsAndTheLowCallbackFiresOncePerCrossing) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f(DtlsRole::server);
    f.transport.gate.emplace(0);
    f.registry.handle_established();
    f.registry.handle_message(open_msg(0, {.label = std::string("lane")}));
    auto ch = f.announced.at(0);
    ch->set_buffered_amount_low_threshold(15);
    int lows = 0;
    ch->on_buffered_amount_low([&] { ++lows; });
    std::vector<rt::JoinHandle<Result<void>>> sends;
    for (int i = 0; i < 3; ++i) {
      sends.push_back(rt::spawn(ch->send(Bytes(10, static_cast<std::uint8_t>(i)))));
      co_await rt::yield_now();
    }
    EXPECT_EQ(ch->buffered_amount(), 30u);
    std::vector<std::pair<std::uint64_t, int>> seen;
    for (int i = 0; i < 3; ++i) {
      f.transport.gate->add_permits(1);
      co_await std::move(sends[static_cast<std::size_t>(i)]);
      seen.emplace_back(ch->buffered_amount(), lows);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, int>>{{20, 0}, {10, 1}, {0, 1}}));
    // Above again and back down: a second crossing, a second call.
    auto more = rt::spawn(ch->send(Bytes(20, 7)));
    co_await rt::yield_now();
    EXPECT_EQ(ch->buffered_amount(), 20u);
    f.transport.gate->add_permits(1);
    co_await std::move(more);
    EXPECT_EQ(lows, 2);
    EXPECT_EQ(f.transport.sent.size(), 4u);
  }());
}

// A message counts in buffered_amount from the moment send() is called, as a
// browser's bufferedAmount does, not from when its task first runs: a caller
// that spawns sends and paces by the amount must see those not yet started.
// A task dropped before it ran gives its bytes back; one that runs is counted
// once.
TEST(ChannelRegistryTest, BufferedAmountCountsASendFromTheCallNotFromItsTask) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f(DtlsRole::server);
    f.transport.gate.emplace(0);
    f.registry.handle_established();
    f.registry.handle_message(open_msg(0, {.label = std::string("lane")}));
    auto ch = f.announced.at(0);
    ch->set_buffered_amount_low_threshold(15);
    int lows = 0;
    ch->on_buffered_amount_low([&] { ++lows; });
    std::vector<rt::Task<Result<void>>> calls;
    for (std::uint64_t i = 0; i < 3; ++i) {
      calls.push_back(ch->send(Bytes(10, static_cast<std::uint8_t>(i))));
      EXPECT_EQ(ch->buffered_amount(), 10 * (i + 1)) << "none of the tasks has run";
    }
    calls.pop_back();
    EXPECT_EQ(ch->buffered_amount(), 20u) << "a dropped task gives its message back";
    EXPECT_EQ(lows, 0);
    calls.pop_back();
    EXPECT_EQ(ch->buffered_amount(), 10u);
    EXPECT_EQ(lows, 1) << "falling through the threshold by a drop is a crossing too";
    auto sending = rt::spawn(std::move(calls.front()));
    co_await rt::yield_now();
    EXPECT_EQ(ch->buffered_amount(), 10u) << "a started send is not counted twice";
    f.transport.gate->add_permits(1);
    EXPECT_TRUE(co_await std::move(sending));
    EXPECT_EQ(ch->buffered_amount(), 0u);
    EXPECT_EQ(f.transport.sent.size(), 1u);
  }());
}

// What send() refuses is never counted, neither at the call nor when its
// task runs and says why.
TEST(ChannelRegistryTest, BufferedAmountLeavesOutRefusedSends) {
  enum class Refusal : std::uint8_t { over_max_message_size, closing };
  for (const Refusal refusal : {Refusal::over_max_message_size, Refusal::closing}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    Fixture f(DtlsRole::server);
    f.registry.handle_established();
    f.registry.handle_message(open_msg(0, {.label = std::string("lane")}));
    auto ch = f.announced.at(0);
    f.registry.set_peer_max_message_size(1024);
    if (refusal == Refusal::closing) ASSERT_TRUE(ch->close());
    auto call = ch->send(Bytes(refusal == Refusal::closing ? 10 : 2048, 7));
    EXPECT_EQ(ch->buffered_amount(), 0u);
    auto r = runtime.block_on(std::move(call));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, refusal == Refusal::closing ? ErrorCode::closed : ErrorCode::invalid_input);
    EXPECT_EQ(ch->buffered_amount(), 0u);
    EXPECT_TRUE(f.transport.sent.empty());
  }
}

// A channel someone still holds lets go of its handlers once it is closed,
// however it closed: what they capture (a queue's sending end its reader
// waits on, the holder of the channel itself) must not outlive the channel's
// association. Messages that waited for a handler still reach one set after.
TEST(ChannelRegistryTest, AClosedChannelLetsGoOfItsHandlersHoweverItClosed) {
  enum class Ending : std::uint8_t { peer_reset, association_ended, registry_gone, local_close };
  for (Ending ending : {Ending::peer_reset, Ending::association_ended, Ending::registry_gone, Ending::local_close}) {
    SCOPED_TRACE(static_cast<int>(ending));
    FakeTransport transport;
    std::optional<ChannelRegistry> registry(std::in_place, RegistryConfig{.dtls_role = DtlsRole::server}, transport);
    std::shared_ptr<DataChannel> held;
    registry->on_data_channel([&](const std::shared_ptr<DataChannel>& ch) { held = ch; });
    registry->handle_established();
    registry->handle_message(open_msg(0, {.label = std::string("feedback")}));
    auto ours = *registry->create_data_channel("video-0", {});  // never acked: its on_open waits
    ASSERT_TRUE(held);
    registry->handle_message(msg(0, kPpidBinary, bytes_of("early")));  // waits: no handler yet

    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    int closes = 0;
    held->on_buffered_amount_low([token] {});
    held->on_close([token, &closes] { ++closes; });
    ours->on_open([token] {});
    ours->on_message([token](const DataChannelMessage&) {});
    token.reset();
    EXPECT_FALSE(watched.expired());  // the channels hold them while they live

    switch (ending) {
      case Ending::peer_reset:
        registry->handle_peer_reset({0, ours->id()});
        registry->handle_reset_completed({0, ours->id()});
        break;
      case Ending::association_ended: registry->handle_ended(); break;
      case Ending::registry_gone: registry.reset(); break;
      case Ending::local_close:
        ASSERT_TRUE(held->close());
        ASSERT_TRUE(ours->close());
        registry->handle_peer_reset({0, ours->id()});
        registry->handle_reset_completed({0, ours->id()});
        break;
    }
    EXPECT_EQ(held->ready_state(), ReadyState::closed);
    EXPECT_EQ(ours->ready_state(), ReadyState::closed);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(watched.expired());

    // Set after the close: not kept; what waited is still told.
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> late_watched = late;
    std::vector<std::string> got;
    held->on_message([late, &got](DataChannelMessage m) { got.emplace_back(m.bytes.begin(), m.bytes.end()); });
    held->on_open([late] {});
    held->on_buffered_amount_low([late] {});
    late.reset();
    EXPECT_TRUE(late_watched.expired());
    EXPECT_EQ(got, std::vector<std::string>{"early"});
  }
}

// A channel without a message handler (a label the application leaves
// alone, or one of ours the peer writes on although we never read it) keeps
// only a little for a handler set later: past the count or the byte bound
// the rest is dropped and counted, whoever opened the channel. A handler
// set later gets what was kept, in order, and everything after.
TEST(ChannelRegistryTest, AChannelNobodyReadsKeepsOnlyALittle) {
  struct Case {
    const char* name;
    bool ours;
    std::size_t size;  // of each of the ten messages
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"peer's channel, bound by bytes", false, 300, 3},
      {"peer's channel, bound by count", false, 10, 4},
      {"our channel, bound by bytes", true, 300, 3},
      {"one message over the byte bound", false, 1001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport transport;
    ChannelRegistry registry({.dtls_role = DtlsRole::server, .max_unread_messages = 4, .max_unread_bytes = 1000},
                             transport);
    std::shared_ptr<DataChannel> ch;
    registry.on_data_channel([&](const std::shared_ptr<DataChannel>& announced) { ch = announced; });
    registry.handle_established();
    std::uint16_t stream = 0;
    if (c.ours) {
      ch = *registry.create_data_channel("video-0", {});
      stream = ch->id();
      registry.handle_message(msg(stream, kPpidDcep, encode_ack()));
    } else {
      registry.handle_message(open_msg(stream, {.label = std::string("x-flood")}));
    }
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->ready_state(), ReadyState::open);
    for (int i = 0; i < 10; ++i) {
      Bytes m(c.size, static_cast<std::uint8_t>(i));
      registry.handle_message(msg(stream, kPpidBinary, std::move(m)));
    }
    auto stats = registry.stats();
    EXPECT_EQ(stats.unread_messages_dropped, 10 - c.kept);
    EXPECT_EQ(stats.unread_bytes_dropped, (10 - c.kept) * c.size);
    EXPECT_EQ(stats.streams_reset_for_faults, 0u);  // dropping is no fault: the channel lives

    std::vector<int> got;
    ch->on_message([&got](const DataChannelMessage& m) { got.push_back(m.bytes.empty() ? -1 : m.bytes[0]); });
    std::vector<int> want;
    for (std::size_t i = 0; i < c.kept; ++i) want.push_back(static_cast<int>(i));
    EXPECT_EQ(got, want);
    for (int i = 0; i < 10; ++i) registry.handle_message(msg(stream, kPpidBinary, Bytes(c.size, 0x40)));
    EXPECT_EQ(got.size(), c.kept + 10);  // read now: nothing more dropped
    EXPECT_EQ(registry.stats().unread_messages_dropped, 10 - c.kept);
  }
}

// --- Unread bounds over a whole association and over the host ---

// A peer that opens channels the application leaves alone (labels it does
// not know, so no handler is ever set) and writes on every one of them.
struct Flooder {
  explicit Flooder(std::shared_ptr<UnreadLedger> host)
      : registry({.dtls_role = DtlsRole::server, .host_unread = std::move(host)}, transport) {
    registry.on_data_channel([this](const std::shared_ptr<DataChannel>& ch) { left_alone.push_back(ch); });
    registry.handle_established();
  }
  void open(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      registry.handle_message(open_msg(static_cast<std::uint16_t>(2 * i), {.label = "x-flood"}));
    }
  }
  void write(std::size_t channel, std::size_t size) {
    registry.handle_message(msg(static_cast<std::uint16_t>(2 * channel), kPpidBinary, Bytes(size, 0x66)));
  }
  // The peer performs our resets and resets its own side: the channels close.
  void peer_completes_resets() {
    for (const auto& ch : left_alone) {
      registry.handle_peer_reset({ch->id()});
      registry.handle_reset_completed({ch->id()});
    }
  }
  std::size_t held() const { return registry.stats().unread_bytes_held; }

  FakeTransport transport;
  ChannelRegistry registry;
  std::vector<std::shared_ptr<DataChannel>> left_alone;
};

// A well-behaved viewer on the same host: "control" is read from its
// announcement; "late" is read only once the application gets to it, so
// what comes on it meanwhile is kept unread.
struct Viewer {
  explicit Viewer(std::shared_ptr<UnreadLedger> host)
      : registry({.dtls_role = DtlsRole::server, .host_unread = std::move(host)}, transport) {
    registry.on_data_channel([this](const std::shared_ptr<DataChannel>& ch) {
      if (ch->label() != "control") {
        late = ch;
        return;
      }
      control = ch;
      ch->on_message([this](const DataChannelMessage& m) { read.push_back(m.bytes.at(0)); });
    });
    registry.handle_established();
    registry.handle_message(open_msg(0, {.label = "control"}));
    registry.handle_message(open_msg(2, {.label = "late"}));
  }
  void write(std::uint16_t stream, std::uint8_t tag) {
    registry.handle_message(msg(stream, kPpidBinary, Bytes(1024, tag)));
    (stream == 0 ? sent : sent_late).push_back(tag);
  }

  FakeTransport transport;
  ChannelRegistry registry;
  std::shared_ptr<DataChannel> control, late;
  std::vector<int> sent, sent_late, read;
};

class UnreadBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<log::testing::RecordingReceiver>();
    log::testing::replace_global(log_, log::Filter::parse("webrtc::data_channel=warn").value());
  }
  void TearDown() override { log::testing::reset_global(); }
  std::vector<std::string> reset_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) {
      if (l.starts_with("datachannel: unread messages past their bound")) out.push_back(l);
    }
    return out;
  }
  // The viewer's channels are open and untouched, everything on "control"
  // was read in order, and "late" hands over all that came on it.
  static void expect_viewer_unaffected(Viewer& viewer) {
    EXPECT_EQ(viewer.control->ready_state(), ReadyState::open);
    EXPECT_EQ(viewer.late->ready_state(), ReadyState::open);
    EXPECT_TRUE(viewer.transport.resets.empty());
    EXPECT_EQ(viewer.read, viewer.sent);
    std::vector<int> late;
    viewer.late->on_message([&late](const DataChannelMessage& m) { late.push_back(m.bytes.at(0)); });
    EXPECT_EQ(late, viewer.sent_late);
    EXPECT_EQ(viewer.registry.stats().unread_bytes_held, 0u);
  }
  std::shared_ptr<log::testing::RecordingReceiver> log_;
};

// One peer opens 1,000 channels and writes 48 KiB on each (48 MB, each
// channel within its own 1 MiB): the association never holds more than its
// bound; passing it resets every channel holding unread messages, lets go
// of what they held and is logged once. The peer closes them, opens 1,000
// again and floods again: the same, with no second line. A viewer beside it
// is read throughout and loses nothing.
TEST_F(UnreadBoundTest, AThousandFloodedChannelsStayWithinTheAssociationsBound) {
  auto host = std::make_shared<UnreadLedger>();
  Flooder flooder(host);
  Viewer viewer(host);
  constexpr std::size_t kChannels = 1000;
  std::size_t most_held = 0;
  std::uint8_t tag = 0;
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    flooder.open(kChannels);
    ASSERT_EQ(flooder.left_alone.size(), kChannels);
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < kChannels; ++i) {
        flooder.write(i, 16384);
        most_held = std::max(most_held, flooder.held());
        if (i % 100 == 0) viewer.write(0, tag++);
        if (i % 250 == 0) viewer.write(2, tag++);
      }
    }
    for (const auto& ch : flooder.left_alone) ASSERT_EQ(ch->ready_state(), ReadyState::closing) << ch->id();
    EXPECT_EQ(flooder.held(), 0u);  // what they held went with the reset
    flooder.peer_completes_resets();
    for (const auto& ch : flooder.left_alone) ASSERT_EQ(ch->ready_state(), ReadyState::closed) << ch->id();
    flooder.left_alone.clear();
  }
  EXPECT_LE(most_held, kMaxUnreadBytesPerAssociation);
  EXPECT_GT(most_held, kMaxUnreadBytesPerAssociation - 16384);  // the bound stopped it, not the flood's end
  auto lines = reset_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("bound=\"association\""), std::string::npos) << lines[0];
  expect_viewer_unaffected(viewer);
  EXPECT_EQ(host->held_bytes(), 0u);
}

// Several flooding associations on one host whose bound (4 MiB) is well
// under theirs: the host never holds more than its bound, the association
// holding the most lets go each time the host fills, and a viewer whose
// "late" channel keeps what comes until it is read keeps all of it.
TEST_F(UnreadBoundTest, FloodingAssociationsStayWithinTheHostsBoundAndTheViewerKeepsItsRoom) {
  for (std::size_t flooders : {2, 3, 6}) {
    SCOPED_TRACE(flooders);
    auto host = std::make_shared<UnreadLedger>(std::size_t{4} << 20);
    std::vector<std::unique_ptr<Flooder>> peers;
    for (std::size_t i = 0; i < flooders; ++i) {
      peers.push_back(std::make_unique<Flooder>(host));
      peers.back()->open(100);
    }
    Viewer viewer(host);
    std::size_t most_held = 0;
    std::uint8_t tag = 0;
    for (std::size_t step = 0; step < 600; ++step) {
      for (auto& p : peers) {
        p->write(step % 100, 16384);
        most_held = std::max(most_held, host->held_bytes());
      }
      if (step % 20 == 0) viewer.write(0, tag++);
      if (step % 15 == 0) viewer.write(2, tag++);
    }
    EXPECT_LE(most_held, host->max_bytes());
    EXPECT_GT(most_held, host->high_water() - 16384);
    for (auto& p : peers) {
      EXPECT_LE(p->held(), host->max_bytes());
      // Each flooder was made to let go at least once: none kept its hold.
      EXPECT_NE(std::ranges::count(p->left_alone, ReadyState::closing, &DataChannel::ready_state), 0);
    }
    expect_viewer_unaffected(viewer);
  }
}

// OPENs past the channels the peer may open are reset; our own channels are
// not counted against it.
TEST(ChannelRegistryTest, OpensPastThePeersCapAreResetAndOursStillOpen) {
  FakeTransport t;
  ChannelRegistry r({.dtls_role = DtlsRole::server, .max_peer_channels = 16}, t);
  r.handle_established();
  for (std::uint16_t s = 0; s < 2000; s += 2) r.handle_message(open_msg(s, {.label = "flood"}));
  EXPECT_EQ(r.channels().size(), 16u);
  EXPECT_EQ(t.resets.size(), 1000u - 16);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.create_data_channel("video-" + std::to_string(i), {}));
  EXPECT_EQ(r.channels().size(), 20u);
  r.handle_message(open_msg(2000, {.label = "more"}));
  EXPECT_EQ(r.channels().size(), 20u);
}

}  // namespace
}  // namespace platform::webrtc::datachannel
