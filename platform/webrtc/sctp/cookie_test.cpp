/*
 * Signs a fully populated cookie state with fixed keys and opens the result at chosen instants, so
 * each answer depends only on the bytes and the time passed in. One test covers the round trip and
 * the last valid millisecond. The other alters the cookie, the key or the clock and checks which
 * reason `open` gives.
 */
#include "platform/webrtc/sctp/cookie.h"

#include <gtest/gtest.h>

namespace platform::webrtc::sctp {
namespace {

using Reason = CookieRefusal::Reason;

CookieState sample() {
  // Neighbouring fields hold different values, so two swapped in the encoding would fail the
  // equality check. The creation time needs 33 bits, so cutting it to 32 would show too.
  return CookieState{.created_ms = 0x1'0000'0005,
                     .lifetime_ms = 1000,
                     .local_tag = 0x11111111,
                     .local_initial_tsn = 0x22222222,
                     .local_outbound_streams = 1024,
                     .local_inbound_streams = 1023,
                     .peer_tag = 0x33333333,
                     .peer_a_rwnd = 0x20000,
                     .peer_outbound_streams = 16,
                     .peer_inbound_streams = 17,
                     .peer_initial_tsn = 0x44444444,
                     .peer_forward_tsn = true,
                     .peer_reconfig = false,
                     .local_tie_tag = 5,
                     .peer_tie_tag = 6};
}

TEST(SctpCookieTest, OpensWhatItSignedWithinItsLifetime) {
  CookieSigner signer(Bytes(32, 0x42));
  CookieState s = sample();
  Bytes cookie = signer.sign(s);
  ASSERT_EQ(cookie.size(), kCookieSize);
  // The limit is inclusive: at an age of exactly 1000 ms the cookie still opens, and 1001 is the
  // first stale age.
  for (std::uint64_t now : {s.created_ms, s.created_ms + 999, s.created_ms + 1000}) {
    auto back = signer.open(cookie, now);
    ASSERT_TRUE(back) << now << ": " << back.error().message;
    EXPECT_EQ(*back, s);
  }
  // A fresh random key signs too, and differently.
  auto fresh = CookieSigner::create();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(fresh->sign(s), cookie);
  EXPECT_TRUE(fresh->open(fresh->sign(s), s.created_ms));
}

TEST(SctpCookieTest, RefusesForgedMalformedAndStaleCookies) {
  CookieSigner signer(Bytes(32, 0x42));
  CookieState s = sample();
  Bytes good = signer.sign(s);
  struct Case {
    const char* name;
    Bytes cookie;
    std::uint64_t now;
    Reason reason;
  };
  Bytes flipped_field = good;
  // One flipped bit leaves the size right, so the refusal has to come from the signature check.
  flipped_field[28] ^= 1;  // the peer's tag
  Bytes flipped_mac = good;
  flipped_mac.back() ^= 1;
  CookieState longer = s;
  longer.lifetime_ms = 60000;
  Bytes other_key = CookieSigner(Bytes(32, 0x43)).sign(s);
  const Case cases[] = {
      {"empty", {}, s.created_ms, Reason::malformed},
      {"one byte short", Bytes(good.begin(), good.end() - 1), s.created_ms, Reason::malformed},
      {"one byte long",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       s.created_ms, Reason::malformed},
      {"a field changed", flipped_field, s.created_ms, Reason::forged},
      {"the signature changed", flipped_mac, s.created_ms, Reason::forged},
      {"signed under another key", other_key, s.created_ms, Reason::forged},
      {"one ms past its lifetime", good, s.created_ms + 1001, Reason::stale},
      {"made after now", good, s.created_ms - 1, Reason::malformed},
  };
  for (const auto& c : cases) {
    auto r = signer.open(c.cookie, c.now);
    // Must stop the test here, since reading `error()` of a result that holds a value is
    // undefined.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
  auto stale = signer.open(good, s.created_ms + 1250);
  ASSERT_FALSE(stale);
  // An age of 1250 ms less the 1000 ms lifetime is 250 ms, reported in microseconds.
  EXPECT_EQ(stale.error().staleness_us, 250'000U);
  // The lifetime is the one signed into the cookie, not the opener's.
  EXPECT_TRUE(signer.open(signer.sign(longer), s.created_ms + 1250));
}

}  // namespace
}  // namespace platform::webrtc::sctp
