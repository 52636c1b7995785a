#include "platform/webrtc/sctp/handshake.h"

#include <gtest/gtest.h>

namespace platform::webrtc::sctp {
namespace {

HandshakeConfig config(std::uint32_t tag, std::uint32_t tsn, std::uint16_t out, std::uint16_t in) {
  return HandshakeConfig{.outbound_streams = out, .inbound_streams = in, .local_tag = tag, .local_initial_tsn = tsn};
}

// Two sides joined through the wire format in virtual time: every packet is
// encoded and decoded on its way, and `drop` loses the next ones a side sends.
struct Pipe {
  Handshake a{config(0xAAAA0001, 100, 1024, 512), CookieSigner(Bytes(32, 1))};
  Handshake b{config(0xBBBB0002, 900, 300, 2048), CookieSigner(Bytes(32, 2))};
  std::uint64_t now = 0;
  std::vector<Packet> sent_by_a, sent_by_b;

  static void carry(Handshake& from, Handshake& to, std::vector<Packet>& log, std::uint64_t now, bool drop) {
    for (auto& p : from.take_outgoing()) {
      log.push_back(p);
      if (drop) continue;
      auto wire = decode_packet(encode_packet(p).value());
      ASSERT_TRUE(wire) << wire.error().message;
      to.handle(*wire, now);
    }
  }
  // Delivers until neither side has anything to send.
  void settle(bool drop_a = false, bool drop_b = false) {
    for (int round = 0; round < 10; ++round) {
      std::size_t before = sent_by_a.size() + sent_by_b.size();
      carry(a, b, sent_by_a, now, drop_a);
      carry(b, a, sent_by_b, now, drop_b);
      if (sent_by_a.size() + sent_by_b.size() == before) return;
    }
  }
  void advance_to(std::uint64_t t) {
    now = t;
    a.on_timer(now);
    b.on_timer(now);
  }
};

std::uint8_t type_of(const Packet& p) { return chunk_type(p.chunks.front()); }

void expect_agree(const Handshake& a, const Handshake& b) {
  ASSERT_EQ(a.state(), HandshakeState::established);
  ASSERT_EQ(b.state(), HandshakeState::established);
  const Established& x = *a.established();
  const Established& y = *b.established();
  EXPECT_EQ(x.local_tag, y.peer_tag);
  EXPECT_EQ(x.peer_tag, y.local_tag);
  EXPECT_EQ(x.local_initial_tsn, y.peer_initial_tsn);
  EXPECT_EQ(x.peer_initial_tsn, y.local_initial_tsn);
  EXPECT_EQ(x.outbound_streams, y.inbound_streams);
  EXPECT_EQ(x.inbound_streams, y.outbound_streams);
  EXPECT_TRUE(x.peer_forward_tsn && x.peer_reconfig && y.peer_forward_tsn && y.peer_reconfig);
  EXPECT_FALSE(a.deadline_ms());
  EXPECT_FALSE(b.deadline_ms());
}

TEST(SctpHandshakeTest, OneSideConnectsAndThePassiveSideKeepsNoStateUntilTheCookie) {
  Pipe p;
  ASSERT_TRUE(p.a.connect(0));
  p.carry(p.a, p.b, p.sent_by_a, 0, false);
  EXPECT_EQ(p.b.state(), HandshakeState::closed);  // INIT-ACK sent, nothing kept
  p.settle();
  expect_agree(p.a, p.b);
  EXPECT_EQ(p.a.established()->outbound_streams, 1024);  // min(a's 1024 out, b's 2048 in)
  EXPECT_EQ(p.a.established()->inbound_streams, 300);    // min(a's 512 in, b's 300 out)
  std::vector<std::uint8_t> a_types, b_types;
  for (auto& x : p.sent_by_a) a_types.push_back(type_of(x));
  for (auto& x : p.sent_by_b) b_types.push_back(type_of(x));
  EXPECT_EQ(a_types, (std::vector<std::uint8_t>{1, 10}));  // INIT, COOKIE-ECHO
  EXPECT_EQ(b_types, (std::vector<std::uint8_t>{2, 11}));  // INIT-ACK, COOKIE-ACK
  EXPECT_EQ(p.sent_by_a[0].header.verification_tag, 0U);
  EXPECT_EQ(p.sent_by_a[1].header.verification_tag, 0xBBBB0002U);
  EXPECT_EQ(p.sent_by_b[0].header.verification_tag, 0xAAAA0001U);
  EXPECT_EQ(p.a.discarded() + p.b.discarded(), 0U);
}

TEST(SctpHandshakeTest, CrossingInitsMeetOnOneAssociation) {
  Pipe p;
  ASSERT_TRUE(p.a.connect(0));
  ASSERT_TRUE(p.b.connect(0));
  p.settle();
  expect_agree(p.a, p.b);
  // Each side was already up from the other's COOKIE-ECHO when its own
  // COOKIE-ACK came: that one is ignored, and nothing else.
  for (const Handshake* h : {&p.a, &p.b}) {
    EXPECT_EQ(h->discarded(), 1U) << h->last_discard();
    EXPECT_NE(h->last_discard().find("COOKIE-ACK"), std::string::npos) << h->last_discard();
  }
}

TEST(SctpHandshakeTest, LostInitsAreRetransmittedWithBackoffUntilTheLimit) {
  Pipe p;
  ASSERT_TRUE(p.a.connect(0));
  p.settle(/*drop_a=*/true);
  // Doubling from one second, capped at sixty, eight retransmissions.
  const std::uint64_t at[] = {1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000};
  for (std::uint64_t t : at) {
    ASSERT_EQ(p.a.deadline_ms(), t);
    p.advance_to(t - 1);
    p.settle(true);
    p.advance_to(t);
    p.settle(true);
  }
  EXPECT_EQ(p.sent_by_a.size(), 9U);
  for (auto& x : p.sent_by_a) EXPECT_EQ(type_of(x), 1);
  EXPECT_EQ(p.a.state(), HandshakeState::cookie_wait);
  p.advance_to(243000);
  EXPECT_EQ(p.a.state(), HandshakeState::failed);
  EXPECT_NE(p.a.failure().find("INIT after 8 retransmissions"), std::string::npos) << p.a.failure();
  EXPECT_FALSE(p.a.deadline_ms());
}

TEST(SctpHandshakeTest, ALostCookieAckIsRepairedByTheCookieEchoAgain) {
  Pipe p;
  ASSERT_TRUE(p.a.connect(0));
  p.carry(p.a, p.b, p.sent_by_a, 0, false);  // INIT
  p.carry(p.b, p.a, p.sent_by_b, 0, false);  // INIT-ACK
  p.carry(p.a, p.b, p.sent_by_a, 0, false);  // COOKIE-ECHO: b is up
  p.carry(p.b, p.a, p.sent_by_b, 0, true);   // COOKIE-ACK lost
  EXPECT_EQ(p.a.state(), HandshakeState::cookie_echoed);
  EXPECT_EQ(p.a.deadline_ms(), 1000U);
  p.advance_to(1000);
  p.settle();
  expect_agree(p.a, p.b);
  EXPECT_EQ(type_of(p.sent_by_a.back()), 10);
  EXPECT_EQ(type_of(p.sent_by_b.back()), 11);
}

TEST(SctpHandshakeTest, BadCookiesAndTagsAreDiscardedWithoutState) {
  Pipe p;
  ASSERT_TRUE(p.a.connect(0));
  p.carry(p.a, p.b, p.sent_by_a, 0, false);
  Packet init_ack = p.b.take_outgoing().at(0);
  Bytes cookie = *std::get<InitChunk>(init_ack.chunks[0]).state_cookie;
  auto echo = [&](Bytes c, std::uint32_t tag) {
    Packet e{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = tag}};
    e.chunks.push_back(CookieEchoChunk{std::move(c)});
    return e;
  };
  Bytes forged = cookie;
  forged[30] ^= 0x40;
  struct Case {
    const char* name;
    Packet packet;
    std::uint64_t now;
    const char* reason;
  };
  const Case cases[] = {
      {"a forged cookie", echo(forged, 0xBBBB0002), 0, "does not verify"},
      {"a cookie cut short", echo(Bytes(cookie.begin(), cookie.end() - 4), 0xBBBB0002), 0, "is not 88 bytes"},
      {"the right cookie under a wrong tag", echo(cookie, 0xBBBB0003), 0, "tag its cookie does not"},
      {"a DATA chunk before any association",
       Packet{.header = {.verification_tag = 0xBBBB0002},
              .chunks = {DataChunk{.tsn = 100, .beginning = true, .ending = true, .user_data = {1}}}},
       0, "before the association was up"},
      {"an INIT-ACK nobody asked for", init_ack, 0, "outside cookie-wait"},
      {"a stale cookie", echo(cookie, 0xBBBB0002), 60500, "past its lifetime"},
  };
  std::uint64_t seen = 0;
  for (const auto& c : cases) {
    p.b.handle(c.packet, c.now);
    EXPECT_EQ(p.b.state(), HandshakeState::closed) << c.name;
    EXPECT_EQ(p.b.discarded(), ++seen) << c.name;
    EXPECT_NE(p.b.last_discard().find(c.reason), std::string::npos) << c.name << ": " << p.b.last_discard();
  }
  // Only the stale cookie is answered: an ERROR with the Stale Cookie cause,
  // under a's tag, saying 500 ms in microseconds.
  auto out = p.b.take_outgoing();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].header.verification_tag, 0xAAAA0001U);
  const auto& error = std::get<ErrorChunk>(out[0].chunks.at(0));
  ASSERT_EQ(error.causes.size(), 1U);
  EXPECT_EQ(error.causes[0].code, kCauseStaleCookie);
  EXPECT_EQ(error.causes[0].info, (Bytes{0x00, 0x07, 0xA1, 0x20}));
  // And the good cookie still opens afterwards.
  p.b.handle(echo(cookie, 0xBBBB0002), 10);
  EXPECT_EQ(p.b.state(), HandshakeState::established);
}

// An INIT while up is answered with a new tag and the current tags as tie
// tags, leaving the association as it is; the cookie it carries, echoed,
// restarts the association under the new tags (the peer restarted), and
// the old association's own cookie, retransmitted before, gets its
// COOKIE-ACK but cannot undo the restart afterwards. While a restart is
// not allowed the cookie is answered with an ERROR and changes nothing.
TEST(SctpHandshakeTest, AnInitWhileUpIsAnsweredAndItsCookieRestartsTheAssociation) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "restart allowed" : "shutting down");
    Pipe p;
    ASSERT_TRUE(p.a.connect(0));
    p.settle();
    Established before = *p.b.established();
    Packet init{.header = {.verification_tag = 0},
                .chunks = {InitChunk{.initiate_tag = 0x12345678,
                                     .a_rwnd = 1000,
                                     .outbound_streams = 1,
                                     .inbound_streams = 1,
                                     .initial_tsn = 5}}};
    p.b.handle(init, 100);
    auto out = p.b.take_outgoing();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].header.verification_tag, 0x12345678U);
    const auto ack = std::get<InitChunk>(out[0].chunks.at(0));
    EXPECT_NE(ack.initiate_tag, before.local_tag);  // a new tag, ties kept in the cookie
    EXPECT_EQ(*p.b.established(), before);
    // A retransmitted COOKIE-ECHO of the association itself gets its COOKIE-ACK again.
    Packet old_echo = p.sent_by_a.back();
    p.b.handle(old_echo, 150);
    out = p.b.take_outgoing();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(type_of(out[0]), 11);

    p.b.set_restart_allowed(allowed);
    Packet echo{.header = {.verification_tag = ack.initiate_tag}, .chunks = {CookieEchoChunk{*ack.state_cookie}}};
    p.b.handle(echo, 200);
    out = p.b.take_outgoing();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(p.b.state(), HandshakeState::established);
    if (!allowed) {
      EXPECT_EQ(*p.b.established(), before);
      EXPECT_EQ(p.b.restarts(), 0U);
      EXPECT_EQ(p.b.restarts_refused(), 1U);
      EXPECT_EQ(out[0].header.verification_tag, before.peer_tag);
      const auto& error = std::get<ErrorChunk>(out[0].chunks.at(0));
      EXPECT_EQ(error.causes.at(0).code, kCauseCookieWhileShuttingDown);
      continue;
    }
    EXPECT_EQ(p.b.restarts(), 1U);
    EXPECT_EQ(out[0].header.verification_tag, 0x12345678U);
    EXPECT_EQ(type_of(out[0]), 11);
    EXPECT_EQ(p.b.established()->local_tag, ack.initiate_tag);
    EXPECT_EQ(p.b.established()->peer_tag, 0x12345678U);
    EXPECT_EQ(p.b.established()->peer_initial_tsn, 5U);
    EXPECT_EQ(p.b.established()->outbound_streams, 1U);
    Established restarted = *p.b.established();
    // The old association's cookie now names tags that are gone.
    p.b.handle(old_echo, 300);
    EXPECT_TRUE(p.b.take_outgoing().empty());
    EXPECT_EQ(*p.b.established(), restarted);
    // The restart's own cookie again: a retransmission, answered.
    p.b.handle(echo, 300);
    EXPECT_EQ(p.b.take_outgoing().size(), 1U);
    EXPECT_EQ(p.b.restarts(), 1U);
  }
}

TEST(SctpHandshakeTest, AnAbortEndsTheHandshakeOnlyUnderTheRightTag) {
  struct Case {
    const char* name;
    bool reflected;
    bool right_tag;
    bool ends;
  };
  const Case cases[] = {
      {"our tag", false, true, true},
      {"the peer's tag, reflected", true, true, true},
      {"a wrong tag", false, false, false},
      {"a wrong reflected tag", true, false, false},
  };
  for (const auto& c : cases) {
    Pipe p;
    ASSERT_TRUE(p.a.connect(0));
    p.carry(p.a, p.b, p.sent_by_a, 0, false);
    p.carry(p.b, p.a, p.sent_by_b, 0, false);  // a is cookie-echoed, knows b's tag
    std::uint32_t tag = c.reflected ? 0xBBBB0002 : 0xAAAA0001;
    if (!c.right_tag) tag ^= 1;
    Packet abort{.header = {.verification_tag = tag},
                 .chunks = {AbortChunk{.tag_reflected = c.reflected, .causes = {{12, {}}}}}};
    p.a.handle(abort, 10);
    EXPECT_EQ(p.a.state(), c.ends ? HandshakeState::failed : HandshakeState::cookie_echoed) << c.name;
    if (c.ends) {
      EXPECT_NE(p.a.failure().find("cause 12"), std::string::npos) << c.name;
      EXPECT_FALSE(p.a.deadline_ms()) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform::webrtc::sctp
