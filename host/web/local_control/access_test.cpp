#include "host/web/local_control/access.h"

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace tavric_host::local_control {
namespace {

struct FixedFacts final : AccessFacts {
  std::optional<std::string> primary_lan_ip() override { return lan_ip; }
  std::optional<std::string> remote_access_url() override { return remote_url; }
  bool remote_access_running() override { return running; }
  std::optional<std::string> host_name() override { return name; }
  Organisation organisation() override { return org; }

  std::optional<std::string> lan_ip = "192.168.1.20";
  std::optional<std::string> remote_url = "https://studio.example/";
  bool running = false;
  std::optional<std::string> name = "Studio";
  Organisation org = Organisation::standalone;
};

TEST(AccessStatus, AddressesAppearOnlyWhenTheirRouteCanBeUsed) {
  test_support::ScratchDir dir("tavric-access");
  dir.write("access-routes.json", R"({"lan":true,"edge":true,"passkey_minutes":7})");
  LocalControl lc({.path = dir.path() / "access-routes.json"});
  FixedFacts facts;

  // Before the port is bound: no address at all.
  EXPECT_EQ(access_status_json(access(lc, facts)),
            R"({"name":"Studio","passkey_minutes":7,)"
            R"("lan":{"enabled":true,"ready":false,"url":null,"can_change":true},)"
            R"("edge":{"enabled":true,"ready":false,"url":null,"can_change":true},)"
            R"("loopback_url":null,"organisation":"standalone","enrollment":"not_configured"})");

  lc.local_port_bound(8443);
  auto s = access(lc, facts);
  EXPECT_EQ(s.loopback_url, "https://127.0.0.1:8443/");
  // Paused: the page's own address stays, no route offers one.
  EXPECT_EQ(s.lan, (RouteStatus{true, false, std::nullopt, true}));
  EXPECT_FALSE(s.edge.ready);
  facts.running = true;
  // The LAN address does not wait for access from anywhere.
  s = access(lc, facts);
  EXPECT_EQ(s.lan, (RouteStatus{true, true, "https://192.168.1.20:8443/", true}));
  EXPECT_FALSE(s.edge.ready);

  lc.edge_ready(true);
  EXPECT_FALSE(access(lc, facts).edge.ready);  // the policy is not there yet
  lc.edge_policy_ready(true);
  EXPECT_EQ(access(lc, facts).edge, (RouteStatus{true, true, "https://studio.example/", true}));
  facts.running = false;
  EXPECT_FALSE(access(lc, facts).edge.ready);  // paused
  facts.running = true;

  facts.lan_ip = "fd00::5";
  EXPECT_EQ(access(lc, facts).lan.url, "https://[fd00::5]:8443/");
  facts.lan_ip.reset();
  EXPECT_EQ(access(lc, facts).lan, (RouteStatus{true, false, std::nullopt, true}));
}

TEST(AccessStatus, ALockedEdgeCannotChangeAndOrganisationNamesItsEnrollment) {
  test_support::ScratchDir dir("tavric-access");
  dir.write("access-routes.json", R"({"lan":false,"edge":true})");
  LocalControl lc({.path = dir.path() / "access-routes.json", .edge_locked = true});
  lc.local_port_bound(1);
  lc.edge_ready(true);
  lc.edge_policy_ready(true);
  FixedFacts facts;
  facts.running = true;
  struct Case {
    Organisation org;
    const char* organisation;
    const char* enrollment;
  } cases[] = {{Organisation::unavailable, "unavailable", "unavailable"},
               {Organisation::standalone, "standalone", "not_configured"},
               {Organisation::root_configured, "root_configured", "not_enrolled"}};
  for (const auto& c : cases) {
    facts.org = c.org;
    auto s = access(lc, facts);
    EXPECT_EQ(s.organisation, c.organisation);
    EXPECT_EQ(s.enrollment, c.enrollment);
    EXPECT_EQ(s.edge, (RouteStatus{false, false, std::nullopt, false}));
    EXPECT_EQ(s.lan, (RouteStatus{false, false, std::nullopt, true}));
  }
}

TEST(ApprovalStatus, CountsDownFromTheLargestUnit) {
  constexpr std::uint64_t now = 1'800'000'000;
  struct Case {
    std::uint64_t left;
    const char* want;
  } cases[] = {
      {kPreauthorisedSecs, "Always allowed"},
      {315'360'001, "Always allowed"},
      {315'360'000, "Expires in 87600h"},
      {3'600, "Expires in 1h"},
      {3'599, "Expires in 59 min"},
      {60, "Expires in 1 min"},
      {59, "Expires in 59s"},
      {1, "Expires in 1s"},
      {0, "Expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_status(now + c.left, now), c.want) << c.left;
  EXPECT_EQ(approval_status(now - 5, now), "Expired");
}

TEST(Preauthorisation, TrimsAndNeedsProviderAndSubject) {
  auto ok = preauthorisation("  ann@example.org ", "\tgoogle ", " 1234\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->email, "ann@example.org");
  EXPECT_EQ(ok->provider, "google");
  EXPECT_EQ(ok->subject, "1234");
  EXPECT_TRUE(preauthorisation("", "google", "1234").has_value());  // the e-mail may be empty
  for (auto [provider, subject] : {std::pair{"", "1234"}, std::pair{"google", "  "}, std::pair{" ", ""}}) {
    auto r = preauthorisation("ann@example.org", provider, subject);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Provider and subject are both required.");
  }
}

}  // namespace
}  // namespace tavric_host::local_control
