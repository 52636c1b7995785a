/*
 * Builds tickets byte by byte and checks that the node address carries the same id, addresses and
 * relay, and that a text the core refuses comes back as a transport error with its message
 * unchanged.
 */
#include "velid/ticket/ticket.h"

#include <gtest/gtest.h>

#include "platform/crypto/base58.h"

namespace velid::ticket {
namespace {

using platform::crypto::Bytes;

// 32 id bytes (0xA0..), then `rest`.
std::string ticket_text(std::initializer_list<std::uint8_t> rest) {
  Bytes b;
  // Runs from 0xA0 to 0xBF with no repeats, so a lost or swapped byte shows in the hex.
  for (std::uint8_t i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  b.insert(b.end(), rest);
  return "velid1" + platform::crypto::base58_encode(b);
}

// Ports are high byte first: 0x0D, 0x96 is 13 * 256 + 150 = 3478.
TEST(TicketTest, NamesTheNodeItsAddressesAndItsRelay) {
  // Relay 192.168.1.2:3478; direct 10.0.0.5:443 and [::1]:7 (types 0 and 1).
  auto t =
      Ticket::from_base58(ticket_text({0x14, 192, 168, 1, 2, 0x0D, 0x96, 0x20, 0x10, 10, 0, 0, 5, 0x01, 0xBB, 0,   0,
                                       0,    0,   0,   0, 0, 0,    0,    0,    0,    0,  0, 0, 0, 1,    0x00, 0x07}));
  ASSERT_TRUE(t) << t.error().display();
  const id::NodeAddr a = t->to_node_addr();
  EXPECT_EQ(a.node_id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(a.direct_addresses, (std::vector<std::string>{"10.0.0.5:443", "[::1]:7"}));
  EXPECT_EQ(a.relay_url, "https://192.168.1.2:3478");
  EXPECT_EQ(t->direct_addresses(), a.direct_addresses);

  // Neither relay nor addresses is still a valid ticket.
  auto bare = Ticket::from_base58(ticket_text({0x10, 0x00}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->to_node_addr().relay_url);
  EXPECT_TRUE(bare->to_node_addr().direct_addresses.empty());
  EXPECT_EQ(bare->to_node_addr().node_id.size(), 64U);
}

TEST(TicketTest, AParseFailureIsTheTransportCoresText) {
  for (const auto& [text, message] :
       {std::pair<std::string, std::string>{"node1abc", "ticket must start with 'velid1'"},
        {"velid1", "ticket too short"}}) {
    auto t = Ticket::from_base58(text);
    ASSERT_FALSE(t);
    // get returns a null pointer for another kind of error.
    ASSERT_NE(t.error().get<error::Transport>(), nullptr);
    EXPECT_EQ(t.error().display(), message);
  }
}

}  // namespace
}  // namespace velid::ticket
