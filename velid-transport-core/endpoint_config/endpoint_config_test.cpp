/*
 * Pins the values a default-constructed CoreEndpointConfig and PreferredPorts hold, so a changed
 * member initializer fails here. Fields are grouped by type, since each loop needs one element
 * type.
 */
#include "velid-transport-core/endpoint_config/endpoint_config.h"

#include <gtest/gtest.h>

namespace velid_transport_core::endpoint_config {
namespace {

TEST(EndpointConfigTest, TheDefaultRecordReusesPortsAndLeavesEverythingElseOff) {
  const CoreEndpointConfig c;
  EXPECT_TRUE(c.reuse_bind_ports);
  EXPECT_EQ(c.hook_timeout_ms, 5000u);
  EXPECT_EQ(c.online_timeout_ms, 30000u);
  EXPECT_EQ(c.hook_failure_mode, 1u);
  EXPECT_EQ(c.transport_congestion_controller, 255u);
  for (bool flag : {c.enable_mdns, c.enable_monitoring, c.enable_hooks, c.relay_ca_only, c.clear_ip_transports,
                    c.clear_relay_transports, c.proxy_from_env}) {
    EXPECT_FALSE(flag);
  }
  // Pointers let one loop walk the lists without copying them; the two optional groups below work
  // the same way.
  for (const auto* list : {&c.relay_urls, &c.alpns, &c.advertise_addrs, &c.relay_ca_certs, &c.discovery_pkarr_relays}) {
    EXPECT_TRUE(list->empty());
  }
  // Absent is checked rather than zero, because a present 0 is a setting of its own, as with the
  // datagram receive buffer.
  for (const auto* opt : {&c.transport_max_concurrent_bidi_streams, &c.transport_max_concurrent_uni_streams,
                          &c.transport_stream_receive_window, &c.transport_receive_window, &c.transport_send_window,
                          &c.transport_max_idle_timeout_ms, &c.transport_keep_alive_interval_ms,
                          &c.transport_datagram_receive_buffer_size, &c.transport_datagram_send_buffer_size,
                          &c.docs_cache_bytes, &c.blobs_cache_bytes}) {
    EXPECT_FALSE(opt->has_value());
  }
  for (const auto* opt : {&c.relay_mode, &c.secret_key, &c.bind_addr, &c.bind_addr_v6, &c.discovery,
                          &c.discovery_dns_origin, &c.portmapper_config, &c.proxy_url}) {
    EXPECT_FALSE(opt->has_value());
  }
  EXPECT_FALSE(c.blob_compression_level.has_value());
  EXPECT_EQ(c.admission_policy, nullptr);
  // An optional in a condition tests presence, not its value, so a present false in the next
  // line's optional<bool> fields would fail too.
  EXPECT_FALSE(c.transport_initial_mtu || c.transport_mtu_discovery_upper_bound);
  EXPECT_FALSE(c.transport_send_fairness || c.transport_segmentation_offload);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(PreferredPorts{}, (PreferredPorts{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace velid_transport_core::endpoint_config
