#include "host/web/wt_candidates/wt_candidates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavric_host::wt_candidates {
namespace {

const std::string kHash(64, 'a');  // NOLINT(cert-err58-cpp): a test constant

LocalProbes probes(std::optional<Ipv4> v4, std::optional<Ipv6> v6) {
  return {.ipv4 = [v4] { return v4; }, .ipv6 = [v6] { return v6; }};
}

Ipv6 v6(std::initializer_list<std::uint8_t> head, std::uint8_t last = 0) {
  Ipv6 a{};
  std::size_t i = 0;
  for (const auto b : head) a[i++] = b;
  a[15] = last;
  return a;
}

TEST(WtCandidates, NothingBeforeACertificateOrAPort) {
  wt_cert::CertPublication published;
  const LocalProbes found = probes(Ipv4{192, 168, 1, 20}, std::nullopt);
  EXPECT_EQ(wt_candidates(published, 8080, found), Candidates{});
  published.publish_wt_cert_sha256_hex(kHash);
  EXPECT_EQ(wt_candidates(published, std::nullopt, found), Candidates{});
  EXPECT_EQ(wt_candidates(published, 8080, found),
            (Candidates{.candidates = {"192.168.1.20:8080"}, .cert_sha256 = kHash}));
}

TEST(WtCandidates, OnlyAddressesAPeerCanReachAreOffered) {
  wt_cert::CertPublication published;
  published.publish_wt_cert_sha256_hex(kHash);
  struct Case {
    std::string name;
    std::optional<Ipv4> v4;
    std::optional<Ipv6> v6;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"both, IPv4 first", Ipv4{10, 0, 0, 5}, v6({0x20, 0x01, 0x0d, 0xb8}, 7), {"10.0.0.5:4433", "[2001:db8::7]:4433"}},
      {"loopback IPv4", Ipv4{127, 0, 1, 1}, std::nullopt, {}},
      {"unspecified IPv4", Ipv4{0, 0, 0, 0}, std::nullopt, {}},
      {"link-local IPv6 only", std::nullopt, v6({0xfe, 0x80}, 1), {}},
      {"fe80::/10 reaches febf", std::nullopt, v6({0xfe, 0xbf}, 1), {}},
      {"fec0 is not link-local", std::nullopt, v6({0xfe, 0xc0}, 1), {"[fec0::1]:4433"}},
      {"IPv6 loopback", std::nullopt, v6({}, 1), {}},
      {"IPv6 unspecified", std::nullopt, v6({}), {}},
      {"no probe answered", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Candidates found = wt_candidates(published, 4433, probes(c.v4, c.v6));
    EXPECT_EQ(found.candidates, c.expected);
    EXPECT_EQ(found.cert_sha256, c.expected.empty() ? "" : kHash);
  }
}

TEST(RemoteAccessUrl, BothStateValuesOrNothing) {
  std::map<std::string, std::string> state;
  const auto read = [&state](std::string_view name) -> std::optional<std::string> {
    const auto it = state.find(std::string(name));
    if (it == state.end()) return std::nullopt;
    return it->second;
  };
  state["access-domain"] = "example.net";
  EXPECT_EQ(remote_access_url(read), std::nullopt);
  state["host-name"] = "";
  EXPECT_EQ(remote_access_url(read), "https://.example.net");
  state["host-name"] = "studio";
  EXPECT_EQ(remote_access_url(read), "https://studio.example.net");
}

}  // namespace
}  // namespace tavric_host::wt_candidates
