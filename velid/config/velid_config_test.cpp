/*
 * Exercises the configuration record through its builder and compares results and full error texts
 * at the edges of each rule. The key file test is one sequence: the first configuration creates
 * the file, and the next ones read it with no key, with the same key and with a different key. The
 * file and environment tests work in a scratch directory and with a scoped HOME, so they do not
 * depend on the user's own settings.
 */
#include "velid/config/velid_config.h"

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "tests/support/scratch_dir.h"
#include "velid/ticket/testing/ticket_text.h"

namespace velid::config {
namespace {

using namespace std::chrono_literals;
using ticket::testing::ticket_for;

// For an error of another kind this returns its display text behind a prefix, which makes the
// comparison fail with a readable cause.
std::string message(const Error& e) {
  const auto* a = e.get<error::InvalidArgument>();
  return a ? a->text : "not an invalid argument: " + e.display();
}

TEST(VelidConfigTest, ResponseBufferBytesLieInOneByteTo128MiB) {
  const std::string tail =
      " is outside 1..=134217728 bytes (1 byte to 128 MiB; 128 MiB is the default and the "
      "maximum, the setting only tightens it)";
  // A record that sets no limit is valid.
  EXPECT_TRUE(VelidConfig{}.validate_response_buffer_bytes());
  // These are the two ends of the allowed range; the values refused below, 0 and 134217729, lie
  // one step outside them.
  for (std::uint64_t ok : {1ULL, 134217728ULL}) {
    EXPECT_TRUE(VelidConfig::builder().response_buffer_bytes(ok).build().validate_response_buffer_bytes()) << ok;
  }
  for (std::uint64_t bad : {0ULL, 134217729ULL}) {
    auto r = VelidConfig::builder().response_buffer_bytes(bad).build().validate_response_buffer_bytes();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "response_buffer_bytes " + std::to_string(bad) + tail);
  }
  // The label is free text placed before the value, so the same check can serve settings outside
  // this record.
  EXPECT_EQ(message(check_response_buffer_bytes("services.x", 0).error()), "services.x 0" + tail);
}

// The row with a 0 s refresh and a 3601 s lifetime breaks two rules and pins which one is
// reported. The 1500 ms rows show that fractions of a second are kept in the comparison and
// printed as 1.5s, not rounded.
TEST(VelidConfigTest, LeaseTimingChecksInOrder) {
  const struct {
    std::chrono::nanoseconds refresh, ttl;
    std::string error;
  } cases[] = {
      {60s, 3600s, ""},
      {1500ms, 3s, ""},
      {60s, 60s, "endpoint_lease_ttl (60s) must be longer than endpoint_lease_refresh (60s)"},
      {60s, 3601s, "endpoint_lease_ttl (3601s) must be at most 3600s"},
      {0s, 3601s, "endpoint_lease_refresh must be greater than zero"},
      {2s, 1500ms, "endpoint_lease_ttl (1.5s) must be longer than endpoint_lease_refresh (2s)"},
  };
  for (const auto& c : cases) {
    auto t = VelidConfig::builder().endpoint_lease_timing(c.refresh, c.ttl).build().endpoint_lease_timing();
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().display();
      EXPECT_EQ(t->ttl, c.ttl);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(message(t.error()), c.error);
    }
  }
  auto defaults = VelidConfig{}.endpoint_lease_timing();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->refresh, 60s);
  EXPECT_EQ(defaults->ttl, 180s);
}

TEST(VelidConfigTest, PeerTicketsParseInOrderAndTheFirstFaultNamesItsEntry) {
  // The first entry has spaces before it and a line break after it, as text pasted from elsewhere
  // may have. It must still parse, and must come first in the result.
  auto good =
      VelidConfig::builder().peer_addr("  " + ticket_for(1, 4000) + "\n").peer_addr(ticket_for(2, 4001, 0)).build();
  auto tickets = good.peer_tickets();
  ASSERT_TRUE(tickets) << tickets.error().display();
  ASSERT_EQ(tickets->size(), 2U);
  EXPECT_EQ((*tickets)[0].to_node_addr().direct_addresses, std::vector<std::string>{"127.0.0.1:4000"});

  const struct {
    std::string second;
    std::string error;
  } cases[] = {
      {"not a ticket", "peer_addrs entry 1 is not a valid address ticket"},
      {ticket_for(3, 1, 3), "peer_addrs entry 1 must carry the Open credential: routing hints grant nothing"},
  };
  // The first entry is good in both cases, so index 1 in the error proves that counting starts at
  // zero and goes past valid entries. Both methods must give the same text.
  for (const auto& c : cases) {
    auto config = VelidConfig::builder().peer_addr(ticket_for(1, 4000)).peer_addr(c.second).build();
    EXPECT_EQ(message(config.peer_tickets().error()), c.error);
    EXPECT_EQ(message(config.validate_peer_addrs().error()), c.error);
  }
}

TEST(VelidConfigTest, TheKeyFileAndTheConfiguredKeyAreOneIdentity) {
  test_support::ScratchDir dir("velid-config-key");
  // The test does not create the "keys" directory itself, so writing the key has to.
  const auto path = dir.path() / "keys" / "node.key";
  auto first = VelidConfig::builder().secret_key_file(path).build();
  auto made = first.resolve_secret_key_file();
  ASSERT_TRUE(made && *made) << (made ? "" : made.error().display());
  EXPECT_EQ(first.secret_key, *made);
  // The file holds 64 hex digits for the 32 key bytes, plus a line break: 65 bytes.
  EXPECT_EQ(test_support::read_file(path).size(), 65U);

  auto second = VelidConfig::builder().secret_key_file(path).build();
  EXPECT_EQ(*second.resolve_secret_key_file(), *made) << "a restart reads the same key";
  auto same = VelidConfig::builder().secret_key_file(path).secret_key(**made).build();
  EXPECT_TRUE(same.resolve_secret_key_file());

  id::Bytes32 other = **made;
  // Flipping a single bit gives a key that differs as little as possible, so the comparison has to
  // cover the full value.
  other[0] ^= 1;
  auto differ = VelidConfig::builder().secret_key_file(path).secret_key(other).build();
  auto r = differ.resolve_secret_key_file();
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "secret_key and " + path.string() +
                                    " hold different keys; one node has one identity, so set whichever is current "
                                    "and remove the other");
  EXPECT_EQ(differ.secret_key, other) << "a failed check changes nothing";

  // Here the key is configured and the file is absent, so the chosen key is written instead of a
  // random one. Comparing the file's content also pins its format, hex and a line break.
  id::Bytes32 chosen{};
  chosen.fill(7);
  auto configured = VelidConfig::builder().secret_key_file(dir.path() / "chosen.key").secret_key(chosen).build();
  EXPECT_EQ(*configured.resolve_secret_key_file(), chosen);
  EXPECT_EQ(test_support::read_file(dir.path() / "chosen.key"), id::SecretKey(chosen).to_hex() + "\n");
  EXPECT_FALSE(*VelidConfig{}.resolve_secret_key_file()) << "no file and no key: none, nothing written";
}

// Only a tilde that is the whole path or stands before a slash is expanded; another user's form
// and a tilde further along stay as they are. The inner block ends the first HOME override before
// the second one removes the variable.
TEST(VelidConfigTest, TildeExpandsAgainstHome) {
  {
    platform::env::ScopedVar home("HOME", "/home/u");
    EXPECT_EQ(expand_tilde("~"), "/home/u");
    EXPECT_EQ(expand_tilde("~/keys/node.key"), "/home/u/keys/node.key");
    EXPECT_EQ(expand_tilde("~other/x"), "~other/x");
    EXPECT_EQ(expand_tilde("/abs/~"), "/abs/~");
  }
  platform::env::ScopedVar no_home("HOME", std::nullopt);
  EXPECT_EQ(expand_tilde("~/x"), "~/x");
}

TEST(VelidConfigTest, TheEndpointConfigurationCarriesTheRecord) {
  // A custom relay mode with no URLs is carried through as it is: the translation does not check
  // it.
  auto config = VelidConfig::builder().relay(RelayMode::custom({})).bind_addr("127.0.0.1:0").alpn("x/1").build();
  config.secret_key = id::Bytes32{};
  config.docs_cache_bytes = 5;
  // Discovery is still at its default here, so this origin must not reach the result.
  config.transport.discovery_dns_origin = "ignored unless custom";
  const auto c = config.to_core_endpoint_config();
  EXPECT_EQ(c.relay_mode, "custom");
  EXPECT_TRUE(c.relay_urls.empty());
  // A size of 32 shows that the raw bytes are passed on; hex text would have 64 characters.
  EXPECT_EQ(c.secret_key->size(), 32U);
  EXPECT_EQ(c.bind_addr, "127.0.0.1:0");
  EXPECT_EQ(c.alpns, std::vector<std::string>{"x/1"});
  EXPECT_EQ(c.docs_cache_bytes, 5U);
  EXPECT_EQ(c.discovery, "default");
  EXPECT_FALSE(c.discovery_dns_origin);
  EXPECT_EQ(c.online_timeout_ms, 30000U);
  EXPECT_EQ(VelidConfig{}.to_core_endpoint_config().relay_mode, "default");
  EXPECT_EQ(VelidConfig::builder().relay(RelayMode::disabled()).build().to_core_endpoint_config().relay_mode,
            "disabled");
}

// The steps build on one record: nothing set means off, one roster entry turns enrollment on, and
// an explicit false then outranks that entry, which is still there.
TEST(VelidConfigTest, EnrollmentIsOnWhenSaidOrWhenAnySettingIsPresent) {
  VelidConfig c;
  EXPECT_FALSE(c.is_enrollment_enabled());
  c.enrollment.roster.push_back("id");
  EXPECT_TRUE(c.is_enrollment_enabled());
  c.enrollment.enabled = false;
  EXPECT_FALSE(c.is_enrollment_enabled());
}

}  // namespace
}  // namespace velid::config
