/*
 * Checks how configuration records become builder settings, without binding a socket. Most cases
 * are table rows built by with(), which starts from a quiet baseline and changes what the row is
 * about. Refusals are compared by their exact text, so rewording an error in the builder code
 * means changing the row here. The hook test runs inside a runtime because assembling with
 * monitoring spawns a task.
 */
#include "velid-transport-core/endpoint_builder/endpoint_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/runtime/runtime.h"

namespace velid_transport_core::endpoint_builder {
namespace {

namespace rt = platform::runtime;
// The first value too large for a QUIC varint; the rows use it and the value one below to pin both
// sides of the limit.
constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;

// Relays are disabled before the edit runs, so a row can still choose its own mode, and otherwise
// the relay step passes with no URLs.
CoreEndpointConfig with(const std::function<void(CoreEndpointConfig&)>& edit) {
  CoreEndpointConfig c;
  c.relay_mode = "disabled";
  edit(c);
  return c;
}

TEST(EndpointBuilderTest, EachBadSettingIsRefusedWithItsText) {
  struct Case {
    const char* name;
    CoreEndpointConfig config;
    std::string error;  // empty: accepted
  };
  // Rows come in pairs around a limit where one exists: MTU 1199 and 1200, a key of 31 and 32
  // bytes. "proxy:3128x" is accepted because it parses as a URL with the scheme "proxy", while
  // "not a url" has no scheme and counts as relative. The spaced addresses differ on purpose:
  // bind_addr_v6 is trimmed and bind_addr is not.
  const Case cases[] = {
      {"Default", with([](auto& c) { c.relay_mode = "Default"; }), "unsupported relay_mode: Default"},
      {"custom without URLs", with([](auto& c) { c.relay_mode = "custom"; }),
       "custom relay_mode requires at least one relay_url"},
      {"custom bad URL", with([](auto& c) {
         c.relay_mode = "custom";
         // A bare word has no scheme, so it parses as a relative URL and is refused.
         c.relay_urls = {"relay"};
       }),
       "invalid relay_urls: relative URL without a base"},
      {"31-byte key", with([](auto& c) { c.secret_key = std::string(31, 'k'); }),
       "secret_key must be exactly 32 bytes"},
      {"empty key", with([](auto& c) { c.secret_key = std::string(); }), "secret_key must be exactly 32 bytes"},
      {"32-byte key", with([](auto& c) { c.secret_key = std::string(32, 'k'); }), ""},
      {"bidi 2^62", with([](auto& c) { c.transport_max_concurrent_bidi_streams = k2p62; }),
       "transport_max_concurrent_bidi_streams must be less than 2^62"},
      {"bidi 2^62-1", with([](auto& c) { c.transport_max_concurrent_bidi_streams = k2p62 - 1; }), ""},
      {"window 2^62", with([](auto& c) { c.transport_receive_window = k2p62; }),
       "transport_receive_window must be less than 2^62"},
      {"idle 0", with([](auto& c) { c.transport_max_idle_timeout_ms = 0; }),
       "transport_max_idle_timeout_ms must be greater than zero"},
      {"idle huge", with([](auto& c) { c.transport_max_idle_timeout_ms = k2p62; }),
       "transport_max_idle_timeout_ms is too large for a QUIC idle timeout"},
      {"keep-alive 0", with([](auto& c) { c.transport_keep_alive_interval_ms = 0; }),
       "transport_keep_alive_interval_ms must be greater than zero"},
      {"mtu 1199", with([](auto& c) { c.transport_initial_mtu = 1199; }),
       "transport_initial_mtu must be at least 1200"},
      {"mtu 1200", with([](auto& c) { c.transport_initial_mtu = 1200; }), ""},
      {"mtu bound 1199", with([](auto& c) { c.transport_mtu_discovery_upper_bound = 1199; }),
       "transport_mtu_discovery_upper_bound must be at least 1200"},
      {"v6 bind twice", with([](auto& c) {
         // Either address alone would be valid; the error comes from both claiming the IPv6 slot.
         c.bind_addr = "[::]:0";
         c.bind_addr_v6 = "[::1]:0";
       }),
       "bind_addr is IPv6 and bind_addr_v6 is set; put the IPv4 address in bind_addr"},
      {"v6 spaced", with([](auto& c) { c.bind_addr_v6 = " [::1]:0 "; }), ""},
      {"v4 as v6", with([](auto& c) { c.bind_addr_v6 = "127.0.0.1:0"; }),
       "bind_addr_v6 '127.0.0.1:0' is not an IPv6 address"},
      {"v6 unparsable", with([](auto& c) { c.bind_addr_v6 = "::1"; }),
       "invalid bind_addr_v6 '::1': invalid socket address syntax"},
      {"bind_addr unparsable", with([](auto& c) { c.bind_addr = " 127.0.0.1:0"; }),
       "invalid bind_addr ' 127.0.0.1:0': invalid socket address syntax"},
      {"portmapper", with([](auto& c) { c.portmapper_config = "Enabled"; }),
       "unsupported portmapper_config value: Enabled"},
      {"proxy", with([](auto& c) { c.proxy_url = "proxy:3128x"; }), ""},
      {"bad proxy", with([](auto& c) { c.proxy_url = "not a url"; }),
       "invalid proxy_url 'not a url': relative URL without a base"},
      {"network settings", with([](auto& c) { c.advertise_addrs = {"0.0.0.0:4433"}; }),
       "advertise_addrs entry '0.0.0.0:4433' needs a specific IP and a non-zero port"},
  };
  for (const Case& c : cases) {
    auto r = build_endpoint_config_with_ports(c.config, {});
    // Success is mapped to an empty string, so one comparison serves accepted and refused rows,
    // and the row's name identifies a failure.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.name;
  }
}

TEST(EndpointBuilderTest, TransportSettingsTakeTheirDefaultsAndLimits) {
  auto t = transport_config_from(with([](auto& c) {
    // This is the largest 16-bit value, and it must come back lowered to 65527. Setting it is also
    // what brings in the interval, cooldown and minimum change checked below.
    c.transport_mtu_discovery_upper_bound = 65535;
    // Zero is a real setting here and must not be mistaken for an absent one.
    c.transport_datagram_receive_buffer_size = 0;
    c.transport_congestion_controller = 1;
    c.transport_max_idle_timeout_ms = 1500;
  }));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->mtu_discovery_upper_bound, 65527);
  EXPECT_EQ(t->mtu_discovery_interval, std::chrono::seconds(600));
  EXPECT_EQ(t->mtu_black_hole_cooldown, std::chrono::seconds(60));
  EXPECT_EQ(t->mtu_minimum_change, 20);
  EXPECT_EQ(t->datagram_receive_buffer_size, 0u);
  EXPECT_EQ(t->congestion_controller, 1);
  EXPECT_EQ(t->idle_timeout, std::chrono::milliseconds(1500));
  // These four were not configured, so they show the endpoint_config defaults: one million
  // streams, 16 MiB per stream, and 64 MiB for both the connection's receive window and the send
  // window.
  EXPECT_EQ(t->max_concurrent_uni_streams, 1'000'000u);
  EXPECT_EQ(t->stream_receive_window, 16'777'216u);
  EXPECT_EQ(t->receive_window, 67'108'864u);
  EXPECT_EQ(t->send_window, 67'108'864u);
  // The bidirectional stream limit gets no default from this code, so it stays empty when unset.
  EXPECT_FALSE(t->max_concurrent_bidi_streams);
  EXPECT_EQ(positive_duration_from_millis("online_timeout_ms", 0).error().message(),
            "online_timeout_ms must be greater than zero");
  EXPECT_EQ(*positive_duration_from_millis("x", 1500), std::chrono::nanoseconds(1'500'000'000));
}

TEST(EndpointBuilderTest, BindAddressesTakeTheLastRunsPortsInPlaceOfPortZero) {
  struct Case {
    const char* name;
    CoreEndpointConfig config;
    PreferredPorts preferred;
    std::optional<std::string> v4;
    std::optional<std::string> v6;
  };
  // In "v6 in bind_addr" the configured [::1]:0 takes the IPv6 port 6000, and the uncovered IPv4
  // family gets the wildcard with port 5000. In "no ip transports" nothing is configured, so the
  // flag leaves both families empty despite the preferred ports.
  const Case cases[] = {
      {"nothing", with([](auto&) {}), {}, {}, {}},
      {"ephemeral v4 with both ports",
       with([](auto& c) { c.bind_addr = "0.0.0.0:0"; }),
       {5000, 5001},
       "0.0.0.0:5000",
       "[::]:5001"},
      {"no configuration, ports", with([](auto&) {}), {5000, {}}, "0.0.0.0:5000", {}},
      {"v6 configured", with([](auto& c) { c.bind_addr_v6 = "[::1]:0"; }), {{}, 6000}, {}, "[::1]:6000"},
      {"v6 in bind_addr", with([](auto& c) { c.bind_addr = "[::1]:0"; }), {5000, 6000}, "0.0.0.0:5000", "[::1]:6000"},
      {"no ip transports", with([](auto& c) { c.clear_ip_transports = true; }), {5000, 5001}, {}, {}},
  };
  for (const Case& c : cases) {
    // Each row needs a fresh builder, since a successful call writes its addresses into the one it
    // is given.
    platform::p2p::Builder b;
    auto plan = apply_bind_addrs(b, c.config, c.preferred);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->v4, c.v4) << c.name;
    EXPECT_EQ(plan->v6, c.v6) << c.name;
  }
}

TEST(EndpointBuilderTest, HooksAreInstalledOnlyWhenAsked) {
  // block_on supplies the runtime that the monitor's task needs.
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto plain = assemble(with([](auto&) {}), {});
    // The result is tested first in the chain, so a failed assembly fails the check without being
    // dereferenced.
    EXPECT_TRUE(plain && !plain->monitor && !plain->hook_slot);
    auto full = assemble(with([](auto& c) {
                           c.enable_monitoring = true;
                           c.enable_hooks = true;
                         }),
                         {});
    EXPECT_TRUE(full && full->monitor && full->hook_slot && full->hook_slot->receiver);
    auto relay = relay_mode_from_config(with([](auto& c) {
      c.relay_mode = "custom";
      // The URLs are out of order and one is repeated, so the expected list proves both the
      // sorting and the removal of duplicates.
      c.relay_urls = {"https://b.example/", "https://a.example/", "https://b.example/"};
    }));
    EXPECT_EQ(relay->urls, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
    // with() is bypassed because it would set "disabled"; an untouched record has to resolve to
    // the default relays.
    EXPECT_EQ(relay_mode_from_config(CoreEndpointConfig{})->urls, default_relay_urls());
    co_return;
  }());
}

}  // namespace
}  // namespace velid_transport_core::endpoint_builder
