// Which remote-access side the program's settings give: none without an
// edge, the node over the framework's relays for a named edge, and a
// direct-only loopback node that knows a test's edge; and what the host says
// at start of switches that cannot work together.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/remote_side.h"
#include "platform/env/env.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::host_control_facade {
namespace {

// NOLINTNEXTLINE(cert-err58-cpp): a test's constant; an allocation failure ends the test anyway
const std::string kId(64, 'a');

// Every row is parsed by loopback_edge_from alone, with no node or network behind it. The refused
// rows each break one part of the "<node id>@<address>:<port>" form, so a row that starts to pass
// shows which check has gone.
TEST(LoopbackEdgeFrom, OnlyANodeIdAtALoopbackAddressIsTaken) {
  struct Case {
    std::string text;
    std::string address;  // empty: refused
  };
  // The near misses matter most here. "127.0.0.1.example" begins like a loopback address, so a
  // prefix match would let it in. 64 capital A's have the right length and are hex digits, yet are
  // refused: only lower-case ids are taken. "443399" has six digits, where the largest port,
  // 65535, has five.
  const Case cases[] = {
      {kId + "@127.0.0.1:4433", "127.0.0.1:4433"},
      {kId + "@[::1]:4433", "[::1]:4433"},
      {kId + "@10.0.0.1:4433", ""},        // another host: this switch never opens the node to the network
      {kId + "@127.0.0.1", ""},            // no port
      {kId + "@127.0.0.1:", ""},           // empty port
      {kId + "@127.0.0.1:443399", ""},     // port too long
      {kId + "@127.0.0.1.example:1", ""},  // a name, not an address
      {std::string(63, 'a') + "@127.0.0.1:1", ""},
      {std::string(64, 'A') + "@127.0.0.1:1", ""},
      {"127.0.0.1:4433", ""},
  };
  for (const auto& c : cases) {
    auto parsed = loopback_edge_from(c.text);
    if (c.address.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The message has to open with the switch's own name, so that whoever set it knows which one
      // to correct. The space after the name keeps a longer variable name from matching.
      EXPECT_TRUE(parsed.error().starts_with("TAVRIC_TEST_EDGE_NODE ")) << parsed.error();
    } else {
      // An ASSERT, since reading node_id from a result that holds an error is undefined behaviour;
      // a failure here ends the test and leaves the later rows unrun.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->node_id, kId);
      // Comparing the whole vector also proves that there is exactly one address, and that
      // "[::1]:4433" keeps its brackets.
      EXPECT_EQ(parsed->direct_addresses, std::vector<std::string>{c.address});
    }
  }
}

TEST(SideIssuers, ATestOriginStandsForTheBuiltInIssuersOnlyBesideALoopbackEdge) {
  const std::string edge = kId + "@127.0.0.1:4433";
  // The expected issuers are taken from the code and not spelled out, so the test holds when the
  // built-in identifiers change.
  const authz_oidc::Issuers built_in = authz_oidc::built_in_issuers();
  struct Case {
    std::optional<std::string> loopback_edge;
    std::optional<std::string> origin;
    std::string velid;  // the velid issuer taken; empty: refused
  };
  // The third row and the fourth carry the same origin and differ only in the edge, which shows
  // that the edge alone decides whether the origin counts. The refused rows all have an edge,
  // because without one the origin is ignored and not refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, built_in.velid},
      {edge, std::nullopt, built_in.velid},
      // No loopback edge: a stray origin never replaces the issuers of a real host.
      {std::nullopt, "https://127.0.0.1:8443", built_in.velid},
      {edge, "https://127.0.0.1:8443", "https://127.0.0.1:8443/api/realms/velid"},
      {edge, "https://login.example:8443", ""},    // not loopback
      {edge, "http://127.0.0.1:8443", ""},         // not HTTPS
      {edge, "https://127.0.0.1:", ""},            // no port
      {edge, "https://127.0.0.1:8443/realm", ""},  // a path
      {edge, "https://127.0.0.1:844300", ""},
  };
  for (const auto& c : cases) {
    RemoteSideSettings settings;
    settings.loopback_edge = c.loopback_edge;
    settings.oidc_origin = c.origin;
    auto issuers = side_issuers(settings);
    const std::string what = c.origin.value_or("(no origin)");
    if (c.velid.empty()) {
      ASSERT_FALSE(issuers.has_value()) << what;
      EXPECT_TRUE(issuers.error().starts_with("TAVRIC_TEST_OIDC_ORIGIN ")) << issuers.error();
      // A refused row has no issuers to look at, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(issuers.has_value()) << what << ": " << issuers.error();
    EXPECT_EQ(issuers->velid, c.velid) << what;
    EXPECT_EQ(issuers->google, c.velid == built_in.velid ? built_in.google : *c.origin + "/google") << what;
  }
}

// The steps share one state folder and depend on their order: the no-edge call needs it without an
// "edge-url", and the later calls use what the writes in between leave there.
TEST(RemoteSideOptions, NoEdgeNoSideAndANamedEdgeGetsItsNode) {
  test_support::ScratchDir home("tavric-remote-side-home");
  // HOME points into a scratch folder during the test, so nothing looked up through it comes from
  // the account that runs the tests. It is declared after the folder and therefore destroyed
  // before it.
  const platform::env::ScopedVar scoped_home("HOME", home.path().string());
  test_support::ScratchDir state("tavric-remote-side-state");

  auto none = remote_side_options({.state_dir = state.path()});
  ASSERT_TRUE(none.has_value()) << none.error();
  // Two layers are told apart here: the outer result says that the settings are usable, the empty
  // optional inside says that they ask for no side.
  EXPECT_FALSE(none->has_value()) << "no override and no saved edge-url: no side";

  // Naming an edge without a state folder is an error and not "no side", so the host cannot
  // quietly run with grants that vanish at exit.
  auto stateless = remote_side_options({.bootstrap_override = "https://edge.example"});
  ASSERT_FALSE(stateless.has_value());
  EXPECT_EQ(stateless.error(),
            "no host state directory — durable TavricConnect authorization requires a persistent grant store; "
            "refusing to start the Velid node in-memory");

  // A malformed test edge fails the options as a whole, even though the bootstrap URL beside it is
  // usable; it is not dropped in favour of the relays.
  auto bad_peer = remote_side_options(
      {.bootstrap_override = "https://edge.example", .state_dir = state.path(), .loopback_edge = "nobody"});
  ASSERT_FALSE(bad_peer.has_value());

  // A saved edge: the framework's relays, the stores in the state folder, the saved URL.
  state.write("edge-url", "https://edge.example:8443/_velid/node.json");
  // The same settings as in the first call now give a side, purely because "edge-url" exists in
  // the folder.
  auto saved = remote_side_options({.state_dir = state.path()});
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  const rpc_side::VelidSideOptions& relayed = **saved;
  ASSERT_TRUE(relayed.settings.endpoint.has_value());
  EXPECT_EQ(relayed.settings.endpoint->relay_mode, "default");
  // The key is 32 raw bytes, not its 64-digit hex text. A missing key counts as length 0 and fails
  // the comparison without throwing.
  EXPECT_EQ(relayed.settings.endpoint->secret_key.value_or("").size(), 32U);
  EXPECT_EQ(relayed.settings.data_dir, state.path());
  EXPECT_TRUE(relayed.known_peers.empty());
  // The saved URL is already a full document address and comes back unchanged, while an override
  // that names only an origin gets "/_velid/node.json" added, as checked further down.
  EXPECT_EQ(relayed.cycle.bootstrap_url(), "https://edge.example:8443/_velid/node.json");
  EXPECT_EQ(relayed.cycle.state_dir, state.path());

  // A test's loopback edge: direct only, bound to loopback, the edge known; the override wins.
  auto loopback = remote_side_options({.bootstrap_override = "https://127.0.0.1:9443",
                                       .state_dir = state.path(),
                                       .loopback_edge = kId + "@127.0.0.1:4433"});
  ASSERT_TRUE(loopback.has_value() && loopback->has_value());
  const rpc_side::VelidSideOptions& direct = **loopback;
  EXPECT_EQ(direct.settings.endpoint->relay_mode, "disabled");
  // Port 0 lets the system pick a free port, so test nodes running side by side do not collide.
  EXPECT_EQ(direct.settings.endpoint->bind_addr, "127.0.0.1:0");
  // Two separate calls must give the same key. One made afresh for each call would change the
  // host's node id at every start.
  EXPECT_EQ(direct.settings.endpoint->secret_key, relayed.settings.endpoint->secret_key) << "the one node key";
  ASSERT_EQ(direct.known_peers.size(), 1U);
  EXPECT_EQ(direct.known_peers[0].node_id, kId);
  EXPECT_EQ(direct.cycle.bootstrap_url(), "https://127.0.0.1:9443/_velid/node.json");

  // A saved edge-url that cannot be used still names an edge: each cycle reports why.
  state.write("edge-url", "http://edge.example/_velid/node.json");
  // The plain http address does not fail the options: they still describe a side, and the error
  // appears only in what bootstrap_url() returns.
  auto unusable = remote_side_options({.state_dir = state.path()});
  ASSERT_TRUE(unusable.has_value() && unusable->has_value());
  EXPECT_FALSE((*unusable)->cycle.bootstrap_url().has_value());
}

TEST(RemoteAccessWarnings, EachMissingOrUnusableSwitchIsSaidOnceByName) {
  test_support::ScratchDir home("tavric-remote-warn-home");
  const platform::env::ScopedVar scoped_home("HOME", home.path().string());
  test_support::ScratchDir state("tavric-remote-warn-state");
  // A second folder holds the saved edge, because the rows that expect "no edge" rely on `state`
  // having no "edge-url".
  test_support::ScratchDir saved("tavric-remote-warn-saved");
  saved.write("edge-url", "https://edge.example/_velid/node.json");
  // A lone BEGIN line is enough for the rows that expect silence: the warnings ask whether the
  // file can be read, not whether it holds a usable certificate.
  const std::string ca = state.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string empty_ca = state.write("empty.pem", "");
  const std::string edge = "https://127.0.0.1:9443";
  const std::string node = kId + "@127.0.0.1:4433";
  const std::string origin = "https://127.0.0.1:9443";
  const std::optional<std::string> none;
  struct Case {
    std::string what;
    RemoteSideSettings settings;
    bool edge_on;
    std::vector<std::string> said;  // each warning's opening, in order
  };
  // Gives the complete set of test switches, which draws no warning once access is on. Rows built
  // from it change one thing, so the warning they expect can come from that change only.
  const auto test_edge = [&](std::optional<std::string> velid) {
    return RemoteSideSettings{.bootstrap_override = edge,
                              .state_dir = state.path(),
                              .loopback_edge = node,
                              .ca_file = ca,
                              .oidc_origin = origin,
                              .velid = std::move(velid)};
  };
  // `edge_on` matters apart from TAVRIC_VELID: the full test set with that switch unset is silent
  // when access is on, and warned about when it is off. The last row expects two warnings, so
  // access being off does not hide the problem with the loopback URL, and the order is part of the
  // check.
  const Case cases[] = {
      {"nothing set", {.state_dir = state.path()}, false, {}},
      {"the test edge's whole set", test_edge("1"), true, {}},
      {"a real edge",
       {.bootstrap_override = "https://edge.example", .state_dir = state.path(), .velid = "1"},
       true,
       {}},
      {"a saved edge", {.state_dir = saved.path(), .velid = "1"}, true, {}},
      {"the test edge, access saved on", test_edge(none), true, {}},
      {"the test edge, remote access never asked for",
       test_edge(none),
       false,
       {"remote access is off: TAVRIC_EDGE_BOOTSTRAP_URL, TAVRIC_TEST_EDGE_NODE, TAVRIC_TEST_EDGE_CA_FILE, "
        "TAVRIC_TEST_OIDC_ORIGIN are set but TAVRIC_VELID is not"}},
      {"the test edge, remote access forbidden",
       test_edge("0"),
       false,
       {"remote access is off: TAVRIC_VELID=0 forbids access from anywhere"}},
      {"remote access asked for, no edge",
       {.state_dir = state.path(), .velid = "1"},
       true,
       {"remote access has no edge: TAVRIC_VELID is set but TAVRIC_EDGE_BOOTSTRAP_URL is not"}},
      {"the test edge without its bootstrap URL",
       {.state_dir = state.path(), .loopback_edge = node, .ca_file = ca, .oidc_origin = origin, .velid = "1"},
       true,
       {"remote access has no edge: TAVRIC_VELID, TAVRIC_TEST_EDGE_NODE, TAVRIC_TEST_EDGE_CA_FILE, "
        "TAVRIC_TEST_OIDC_ORIGIN are set but TAVRIC_EDGE_BOOTSTRAP_URL is not"}},
      {"a loopback bootstrap URL alone",
       {.bootstrap_override = edge, .state_dir = state.path(), .velid = "1"},
       true,
       {"TAVRIC_EDGE_BOOTSTRAP_URL names an edge on this machine (127.0.0.1) but TAVRIC_TEST_EDGE_NODE is unset"}},
      {"localhost alone",
       {.bootstrap_override = "https://localhost:9443/", .state_dir = state.path(), .velid = "1"},
       true,
       {"TAVRIC_EDGE_BOOTSTRAP_URL names an edge on this machine (localhost)"}},
      {"[::1] alone",
       {.bootstrap_override = "https://[::1]:9443", .state_dir = state.path(), .velid = "1"},
       true,
       {"TAVRIC_EDGE_BOOTSTRAP_URL names an edge on this machine ([::1])"}},
      {"the test edge without its sign-in origin",
       {.bootstrap_override = edge, .state_dir = state.path(), .loopback_edge = node, .ca_file = ca, .velid = "1"},
       true,
       {"TAVRIC_TEST_EDGE_NODE is set without TAVRIC_TEST_OIDC_ORIGIN"}},
      {"the test edge without its CA file",
       {.bootstrap_override = edge,
        .state_dir = state.path(),
        .loopback_edge = node,
        .oidc_origin = origin,
        .velid = "1"},
       true,
       {"TAVRIC_TEST_EDGE_NODE is set without TAVRIC_TEST_EDGE_CA_FILE"}},
      {"a sign-in origin without the test edge's node",
       {.bootstrap_override = "https://edge.example", .state_dir = state.path(), .oidc_origin = origin, .velid = "1"},
       true,
       {"TAVRIC_TEST_OIDC_ORIGIN is ignored without TAVRIC_TEST_EDGE_NODE"}},
      {"a CA file that is not there",
       [&] {
         auto s = test_edge("1");
         // The path lies in the scratch folder and is never written, so the reason given is the
         // system's own text for a missing file.
         s.ca_file = (state.path() / "missing.pem").string();
         return s;
       }(),
       true,
       {"TAVRIC_TEST_EDGE_CA_FILE \"" + (state.path() / "missing.pem").string() +
        "\" cannot be read (No such file or directory)"}},
      {"an empty CA file",
       [&] {
         auto s = test_edge("1");
         s.ca_file = empty_ca;
         return s;
       }(),
       true,
       {"TAVRIC_TEST_EDGE_CA_FILE \"" + empty_ca + "\" cannot be read (it is empty)"}},
      {"a folder for the CA file",
       [&] {
         auto s = test_edge("1");
         // A folder does exist, so a check for existence alone would miss it; it needs a reason of
         // its own.
         s.ca_file = state.path().string();
         return s;
       }(),
       true,
       {"TAVRIC_TEST_EDGE_CA_FILE \"" + state.path().string() + "\" cannot be read (it is a folder)"}},
      {"a bare loopback bootstrap URL, never asked for",
       {.bootstrap_override = edge, .state_dir = state.path()},
       false,
       {"remote access is off: TAVRIC_EDGE_BOOTSTRAP_URL is set but TAVRIC_VELID is not",
        "TAVRIC_EDGE_BOOTSTRAP_URL names an edge on this machine"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> said = remote_access_warnings(c.settings, c.edge_on);
    // The counts must match before the loop indexes c.said, and an unexpected extra warning fails
    // here too. The message shows "(none)" for an empty list, since front() on one is undefined.
    ASSERT_EQ(said.size(), c.said.size()) << c.what << ": " << (said.empty() ? "(none)" : said.front());
    for (std::size_t i = 0; i < said.size(); ++i) {
      // Only the opening is compared, which leaves the advice after it free to be reworded.
      EXPECT_TRUE(said[i].starts_with(c.said[i])) << c.what << ": " << said[i];
      EXPECT_EQ(said[i].find('\n'), std::string::npos) << c.what << ": one line";
    }
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade
