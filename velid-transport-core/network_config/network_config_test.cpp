/*
 * Checks the settings validation through its public functions, mostly by exact error text, since
 * that text is what a user sees when a node refuses to start. One table drives whole configs
 * through apply_network_settings; the other tests look at the discovery plan and at certificate
 * files directly. The certificate test writes real files to a scratch directory and needs the
 * openssl command, without which it is skipped.
 */
#include "velid-transport-core/network_config/network_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/support/scratch_dir.h"

namespace velid_transport_core::network_config {
namespace {

// Starts from a default config, so a case differs from the defaults only in the fields its edit
// sets.
CoreEndpointConfig with(const std::function<void(CoreEndpointConfig&)>& edit) {
  CoreEndpointConfig c;
  edit(c);
  return c;
}

// Folds success into an empty string, which lets accepted and rejected configs share one table.
// Only the outermost message is returned, not its cause.
std::string error_of(const CoreEndpointConfig& c) {
  platform::p2p::Builder b;
  auto r = apply_network_settings(b, c);
  return r ? std::string() : r.error().message();
}

// Rows set as little as possible, because validation stops at the first error and a second bad
// field could hide the one under test.
TEST(NetworkConfigTest, EachInvalidSettingStopsTheStartWithItsOwnText) {
  struct Case {
    const char* name;
    CoreEndpointConfig config;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"advertised, spaced", with([](auto& c) { c.advertise_addrs = {" 203.0.113.7:4433 "}; }), ""},
      {"advertised without port", with([](auto& c) { c.advertise_addrs = {"203.0.113.7"}; }),
       "invalid advertise_addrs entry '203.0.113.7': invalid socket address syntax (expected IP:port)"},
      {"unspecified ip", with([](auto& c) { c.advertise_addrs = {"0.0.0.0:4433"}; }),
       "advertise_addrs entry '0.0.0.0:4433' needs a specific IP and a non-zero port"},
      {"port 0", with([](auto& c) { c.advertise_addrs = {"203.0.113.7:0"}; }),
       "advertise_addrs entry '203.0.113.7:0' needs a specific IP and a non-zero port"},
      {"advertised without ip transports", with([](auto& c) {
         // A valid address, so parsing succeeds and the conflict with the transports is what gets
         // reported.
         c.advertise_addrs = {"203.0.113.7:4433"};
         c.clear_ip_transports = true;
       }),
       "advertise_addrs needs direct IP transports, but clear_ip_transports is set"},
      {"no ip transports, nothing advertised", with([](auto& c) { c.clear_ip_transports = true; }), ""},
      {"ca only without files", with([](auto& c) { c.relay_ca_only = true; }),
       "relay_ca_only requires at least one relay_ca_certs file"},
      {"Custom", with([](auto& c) { c.discovery = "Custom"; }),
       "unsupported discovery: \"Custom\" (expected default, none or custom)"},
      {"none spaced", with([](auto& c) { c.discovery = " none "; }), ""},
      {"custom without settings", with([](auto& c) { c.discovery = "custom"; }),
       "discovery \"custom\" requires discovery_dns_origin or discovery_pkarr_relays"},
      {"none with an origin", with([](auto& c) {
         // The error is about the pairing: the same origin is accepted with mode "custom" or with
         // no mode.
         c.discovery = "none";
         c.discovery_dns_origin = "dns.example.";
       }),
       "discovery_dns_origin / discovery_pkarr_relays require discovery \"custom\", got \"none\""},
      {"default with relays", with([](auto& c) {
         c.discovery = "default";
         // The URL itself is fine; the mode conflict is found before relay URLs are looked at.
         c.discovery_pkarr_relays = {"https://pkarr.example/"};
       }),
       "discovery_dns_origin / discovery_pkarr_relays require discovery \"custom\", got \"default\""},
      {"ftp relay", with([](auto& c) { c.discovery_pkarr_relays = {"ftp://pkarr.example/"}; }),
       "discovery_pkarr_relays URL 'ftp://pkarr.example/' must be http(s), not ftp"},
      {"relative relay", with([](auto& c) { c.discovery_pkarr_relays = {"pkarr.example"}; }),
       "invalid discovery_pkarr_relays URL 'pkarr.example': relative URL without a base"},
  };
  // The case name is printed on a mismatch, as the error text alone would not identify an accepted
  // row.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.config), c.error) << c.name;
}

// Covers what the error table cannot show: the mode chosen and the cleaned-up values stored in the
// plan.
TEST(NetworkConfigTest, TheDiscoveryPlanFollowsTheModeAndTheCustomSettings) {
  auto plan = discovery_plan(with([](auto& c) {
    c.discovery = "custom";
    // Spaces are trimmed first and then both dots removed; with the order reversed the trailing
    // space would shield the dots.
    c.discovery_dns_origin = " dns.example.. ";
  }));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->mode, DiscoveryPlan::Mode::Custom);
  EXPECT_TRUE(plan->relays.empty());
  EXPECT_EQ(plan->dns_origin, "dns.example");

  // No mode is given here, so the relay alone must switch the plan to custom.
  auto implied = discovery_plan(with([](auto& c) { c.discovery_pkarr_relays = {" https://a.example/ "}; }));
  ASSERT_TRUE(implied);
  EXPECT_EQ(implied->mode, DiscoveryPlan::Mode::Custom);
  EXPECT_EQ(implied->relays, std::vector<std::string>{"https://a.example/"});
  // A blank origin must not count as a custom setting, or this would come out as Custom.
  EXPECT_EQ(discovery_plan(with([](auto& c) { c.discovery_dns_origin = "  "; }))->mode, DiscoveryPlan::Mode::Default);
  EXPECT_EQ(discovery_plan(with([](auto& c) { c.discovery = "none"; }))->mode, DiscoveryPlan::Mode::None);

  platform::p2p::Builder b;
  auto none = apply_network_settings(b, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->external_addrs.empty());
  // No CA files means no value at all, which differs from a CaTrust with an empty list.
  EXPECT_FALSE(none->relay_ca);
  EXPECT_EQ(none->discovery.mode, DiscoveryPlan::Mode::Default);
}

// PEM files made by openssl: a key alone, a certificate, a certificate
// block that is no certificate, a broken block, a missing file.
TEST(NetworkConfigTest, RelayCaFilesMustHoldUsableCertificates) {
  // Every file below lives in this directory, and its path appears in the expected errors.
  test_support::ScratchDir dir("relay-ca");
  const std::string d = dir.path().string();
  // Writes an unencrypted key and a self-signed certificate; output is discarded because only the
  // exit status counts.
  const std::string cmd = "openssl req -x509 -newkey ed25519 -nodes -subj /CN=relay -days 1 -keyout " + d +
                          "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one call on the test's own thread, nothing else runs
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
  const std::string cert = dir.read("cert.pem");
  // The second block is valid base64, so it passes the PEM stage and fails only when parsed as a
  // certificate.
  dir.write("two.pem", cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Exclamation marks are not base64, so this one already fails at the PEM stage.
  dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");

  auto only = ca_tls_config({d + "/cert.pem"}, true, "relay_ca_certs");
  ASSERT_TRUE(only) << only.error().message();
  ASSERT_TRUE(only->has_value());
  EXPECT_EQ((*only)->kind, CaTrust::Kind::OnlyTheseRoots);
  EXPECT_EQ((*only)->certificates_der.size(), 1u);
  auto extra = ca_tls_config({d + "/cert.pem"}, false, "relay_ca_certs");
  ASSERT_TRUE(extra && *extra);
  EXPECT_EQ((*extra)->kind, CaTrust::Kind::ExtraRoots);
  // The outer result must be a success and the inner optional empty.
  EXPECT_EQ(*ca_tls_config({}, false, "relay_ca_certs"), std::nullopt);
  // Calls the function directly because apply_network_settings catches this combination earlier
  // with its own text. The label "L" shows that the prefix comes from the argument.
  EXPECT_EQ(ca_tls_config({}, true, "L").error().message(), "L: trusting only these roots needs at least one file");

  // The key is well-formed PEM of another kind, so it is skipped and the file counts as holding no
  // certificate.
  EXPECT_EQ(ca_tls_config({d + "/key.pem"}, false, "relay_ca_certs").error().message(),
            "relay_ca_certs: " + d + "/key.pem holds no PEM CERTIFICATE block");
  // Three blocks are read from the two files and one fails to parse, hence 1; the good ones do not
  // rescue the call.
  EXPECT_EQ(ca_tls_config({d + "/cert.pem", d + "/two.pem"}, false, "relay_ca_certs").error().message(),
            "relay_ca_certs: 1 certificate(s) are not usable trust anchors");
  // Only the prefix is compared, because the rest is OpenSSL's own wording, which can differ
  // between releases.
  EXPECT_TRUE(ca_tls_config({d + "/broken.pem"}, false, "relay_ca_certs")
                  .error()
                  .message()
                  .starts_with("relay_ca_certs: " + d + "/broken.pem: invalid PEM: "));
  auto missing = ca_tls_config({d + "/gone.pem"}, false, "relay_ca_certs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "relay_ca_certs: cannot read " + d + "/gone.pem");
  // Guards the dereference on the next line, so a lost cause fails the test instead of crashing
  // it.
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");

  // Repeats the key-only case through the whole validation, to show that the label is the
  // setting's name and the error arrives unchanged.
  CoreEndpointConfig c;
  c.relay_ca_certs = {d + "/key.pem"};
  EXPECT_EQ(error_of(c), "relay_ca_certs: " + d + "/key.pem holds no PEM CERTIFICATE block");
}

}  // namespace
}  // namespace velid_transport_core::network_config
