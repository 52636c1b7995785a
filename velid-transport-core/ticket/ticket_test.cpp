#include "velid-transport-core/ticket/ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/base58.h"

namespace velid_transport_core::ticket {
namespace {

using platform::crypto::Bytes;

// 32 id bytes (0xA0..), then `rest`.
Bytes body(std::initializer_list<std::uint8_t> rest) {
  Bytes b;
  for (std::uint8_t i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  b.insert(b.end(), rest);
  return b;
}

Bytes with_credential(Bytes b, std::uint8_t kind, std::size_t len, std::uint8_t fill = 0x5A) {
  b.push_back(kind);
  b.push_back(static_cast<std::uint8_t>(len >> 8));
  b.push_back(static_cast<std::uint8_t>(len & 0xFF));
  b.insert(b.end(), len, fill);
  return b;
}

std::string error_of(const Bytes& b) {
  auto t = VelidTicket::decode(b);
  return t ? std::string() : t.error().message();
}

// The 47-byte ticket: IPv4 relay 192.168.1.2:3478 and one direct address 10.0.0.5:443.
Bytes relay_and_one() { return body({0x14, 192, 168, 1, 2, 0x0D, 0x96, 0x10, 0x00, 10, 0, 0, 5, 0x01, 0xBB}); }

TEST(VelidTicketTest, DecodesTheSmallestAndARelayedTicket) {
  auto empty = VelidTicket::decode(body({0x10, 0x00}));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->endpoint_id[0], 0xA0);
  EXPECT_EQ(empty->endpoint_id[31], 0xBF);
  EXPECT_FALSE(empty->relay);
  EXPECT_TRUE(empty->direct_addresses.empty());
  EXPECT_FALSE(empty->credential);

  ASSERT_EQ(relay_and_one().size(), 47U);
  auto t = VelidTicket::decode(relay_and_one());
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->relay);
  EXPECT_EQ(t->relay->to_string(), "192.168.1.2:3478");
  EXPECT_EQ(socket_to_relay_url(*t->relay), "https://192.168.1.2:3478");
  ASSERT_EQ(t->direct_addresses.size(), 1U);
  EXPECT_EQ(t->direct_addresses[0].to_string(), "10.0.0.5:443");
}

TEST(VelidTicketTest, IgnoredBitsDoNotChangeTheResult) {
  Bytes noisy = relay_and_one();
  noisy[32] |= 0x03;  // flags' low bits
  noisy[39] |= 0x0F;  // count's low nibble
  noisy[40] |= 0x3F;  // unused bit pairs of the bitfield
  auto quiet = VelidTicket::decode(relay_and_one());
  auto loud = VelidTicket::decode(noisy);
  ASSERT_TRUE(quiet && loud);
  EXPECT_EQ(*loud, *quiet);
  for (const std::uint8_t noise : {0x00, 0x03}) {
    EXPECT_EQ(error_of(body({static_cast<std::uint8_t>(0x1C | noise), 0x00})), "reserved relay type 3");
    EXPECT_EQ(error_of(body({static_cast<std::uint8_t>(0x20 | noise), 0x00})), "unsupported ticket version 2");
  }
}

TEST(VelidTicketTest, FiveAddressesReadTwoBitfieldBytes) {
  // Four IPv4 addresses, then an IPv6 one typed in bits 7-6 of the second byte.
  Bytes b = body({0x10, 0x50, 0x00, 0x40});
  for (std::uint8_t i = 1; i <= 4; ++i) b.insert(b.end(), {10, 0, 0, i, 0x00, 0x50});
  b.insert(b.end(), {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB});
  auto t = VelidTicket::decode(b);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->direct_addresses.size(), 5U);
  EXPECT_EQ(t->direct_addresses[3].to_string(), "10.0.0.4:80");
  EXPECT_EQ(t->direct_addresses[4].to_string(), "[fe80::1]:443");
  EXPECT_EQ(socket_to_relay_url(t->direct_addresses[4]), "https://[fe80::1]:443");
}

TEST(VelidTicketTest, EveryMalformedBodyFailsWithItsText) {
  const Bytes no_addrs = body({0x10, 0x00});
  Bytes one_extra = with_credential(no_addrs, 1, 4);
  one_extra.push_back(0);
  Bytes after_addr = relay_and_one();
  after_addr.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  };
  const Case cases[] = {
      {"257 bytes", Bytes(257, 0x10), "ticket too large (257 > 256 bytes)"},
      {"33 bytes", Bytes(33, 0x10), "ticket too short"},
      {"version 0", body({0x04, 0x00}), "unsupported ticket version 0"},
      {"IPv4 relay cut", body({0x14, 1, 2, 3, 4, 5}), "truncated IPv4 relay"},
      {"IPv6 relay cut", body({0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), "truncated IPv6 relay"},
      {"no count after relay", body({0x14, 1, 2, 3, 4, 0, 80}), "truncated: missing direct addr count"},
      {"no bitfield", body({0x10, 0x10}), "truncated type bitfield"},
      {"reserved type 2", body({0x10, 0x10, 0x80, 1, 2, 3, 4, 0, 80}), "reserved address type 2"},
      {"reserved type 3", body({0x10, 0x20, 0x30, 1, 2, 3, 4, 0, 80}), "reserved address type 3"},
      {"IPv4 direct cut", body({0x10, 0x10, 0x00, 1, 2, 3, 4, 0}), "truncated IPv4 direct addr"},
      {"IPv6 direct cut", body({0x10, 0x10, 0x40, 1, 2, 3, 4, 0, 80}), "truncated IPv6 direct addr"},
      {"byte after last address", after_addr, "truncated credential TLV header"},
      {"payload over 220", body({0x10, 0x00, 1, 0, 221}), "credential payload too large"},
      {"payload cut", body({0x10, 0x00, 1, 0, 5, 1, 2}), "truncated credential payload"},
      {"invite of 16", with_credential(no_addrs, 4, 16), "invite credential must be 32 bytes"},
      {"registry_read of 31", with_credential(no_addrs, 3, 31), "registry_read credential must be 32 bytes"},
      {"kind 9", with_credential(no_addrs, 9, 0), "unknown credential type 0x9"},
      {"kind 255", with_credential(no_addrs, 255, 0), "unknown credential type 0xff"},
      {"byte after credential", one_extra, "trailing bytes after ticket (1 extra)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.name;
}

TEST(VelidTicketTest, CredentialsAreKeptByKindAndNeverShown) {
  const Bytes no_addrs = body({0x10, 0x00});
  auto zero = VelidTicket::decode(with_credential(no_addrs, 0, 5));
  ASSERT_TRUE(zero) << zero.error().message();
  ASSERT_TRUE(zero->credential);
  EXPECT_EQ(zero->credential->kind(), 0);
  EXPECT_TRUE(zero->credential->data().empty());

  // 34 + 3 + 219 fills the 256-byte body.
  auto opaque = VelidTicket::decode(with_credential(no_addrs, 2, 219));
  ASSERT_TRUE(opaque) << opaque.error().message();
  EXPECT_EQ(opaque->credential->data(), Bytes(219, 0x5A));

  // A secret of recognisable bytes: neither the debug form nor any error quotes it.
  auto invite = VelidTicket::decode(with_credential(no_addrs, 4, 32, 0xC3));
  ASSERT_TRUE(invite) << invite.error().message();
  EXPECT_EQ(invite->credential->data(), Bytes(32, 0xC3));
  const std::string shown = invite->debug_string();
  EXPECT_NE(shown.find("credential: kind 4, 32 bytes <masked>"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("c3c3"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("C3C3"), std::string::npos) << shown;
  EXPECT_EQ(error_of(with_credential(no_addrs, 3, 33, 0xC3)).find("c3"), std::string::npos);
}

TEST(VelidTicketTest, TextFormNeedsTheExactPrefix) {
  const std::string text = "velid1" + platform::crypto::base58_encode(relay_and_one());
  auto t = VelidTicket::from_base58_str(text);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, *VelidTicket::decode(relay_and_one()));

  auto message = [](std::string_view s) {
    auto r = VelidTicket::from_base58_str(s);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(message("velid1"), "ticket too short");
  EXPECT_EQ(message("VELID1" + text.substr(6)), "ticket must start with 'velid1'");
  EXPECT_EQ(message("velid"), "ticket must start with 'velid1'");
  EXPECT_EQ(message("velid10OIl").rfind("invalid base58: ", 0), 0U);
}

TEST(VelidTicketTest, TicketPeersNameEachIdInOrder) {
  auto first = platform::p2p::EndpointId::parse("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  ASSERT_TRUE(first);
  const std::vector<EndpointAddr> addrs{{*first, {}}, {*first, {}}};
  EXPECT_EQ(ticket_peers(addrs), std::vector<std::string>(2, first->to_string()));
  EXPECT_TRUE(ticket_peers({}).empty());
}

}  // namespace
}  // namespace velid_transport_core::ticket
