/*
 * Runs real cycles against a scripted edge and checks what they stored, logged and asked for. Each
 * test fills in a `FakeEdge`; the fake ports, desk and feed all work on that one object, so a
 * script set before `cycle()` steers every step and the counts can be read afterwards. The runtime
 * uses virtual time, which lets tests state exact durations of minutes. A cycle needs something to
 * end it: a scripted event, a fault, another node id or the 600 s refresh.
 */
#include "host/web/registration/cycle.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;
namespace rpc = tavric_saas_rpc;
using namespace std::chrono_literals;

// Has to equal the node id in the default bootstrap body, as the fakes expect to be dialed and
// joined with it.
constexpr const char* kEdgeId = "edge-node-1";

// The edge as a cycle sees it, scripted per test; it counts what it is asked.
struct FakeEdge {
  // The extra "relay" field shows that only the node id is needed.
  BootstrapReply bootstrap{200, R"({"node_id":"edge-node-1","relay":"ignored"})"};
  // The answers of the fetches after the first, in turn; then `bootstrap` again.
  std::deque<BootstrapReply> later;
  bool dial_hangs = false;
  rpc::FirstLaunchResp launch{.friendly_name = "bright-otter", .access_domain = "first.tavric.app"};
  // The white space around the domain is there to see it trimmed, and the domain differs from the
  // first launch's so a test can tell which was stored last.
  rpc::StartupResp startup{.edge_docs_ns_id = std::vector<std::uint8_t>(32, 0xab),
                           .access_domain = " bright-otter.tavric.app\n"};
  // Events after the join, each `gap` apart; then the feed stays quiet.
  std::deque<RosterEvent> events;
  rt::Duration gap = 0s;
  int first_launches = 0;
  // Includes the reload that follows each join, so a cycle without events counts 1.
  int reloads = 0;
  std::vector<rt::Instant> fetches;
};

class FakeFeed final : public RosterFeed {
 public:
  explicit FakeFeed(FakeEdge& edge) : edge_(edge) {}
  rt::Task<RosterEvent> next() override {
    // With no events left, `next` never finishes, so the sleep also keeps `front` from being
    // called on an empty queue.
    if (edge_.events.empty()) {
      auto quiet = rt::sleep_forever();
      co_await std::move(quiet);
    }
    // The event is taken off the queue only after the wait, so a `next` dropped while waiting
    // loses none.
    auto wait = rt::sleep(edge_.gap);
    co_await std::move(wait);
    RosterEvent event = edge_.events.front();
    edge_.events.pop_front();
    co_return event;
  }
  rt::Task<void> reload(AdmittedSet, SyncStamp) override {
    ++edge_.reloads;
    co_return;
  }

 private:
  FakeEdge& edge_;
};

class FakeDesk final : public EdgeDesk {
 public:
  explicit FakeDesk(FakeEdge& edge) : edge_(edge) {}
  CycleResult<rpc::FirstLaunchResp> first_launch(rpc::FirstLaunchReq req) override {
    // The two requests name the platform differently: "mac" here, "macos" in `startup`.
    EXPECT_EQ(req.platform, "mac");
    ++edge_.first_launches;
    co_return edge_.launch;
  }
  CycleResult<rpc::StartupResp> startup(rpc::StartupReq req) override {
    EXPECT_EQ(req.os, "macos");
    co_return edge_.startup;
  }

 private:
  FakeEdge& edge_;
};

class FakePorts final : public EdgePorts {
 public:
  explicit FakePorts(FakeEdge& edge) : edge_(edge) {}
  CycleResult<BootstrapReply> get(std::string url) override {
    EXPECT_EQ(url, "https://edge.example/_velid/node.json");
    // Noted before the answer is chosen, so the size is 1 on the first fetch and `later` is used
    // from the second on. The times give the checks and pauses their exact lengths.
    edge_.fetches.push_back(rt::now());
    if (edge_.fetches.size() > 1 && !edge_.later.empty()) {
      BootstrapReply reply = std::move(edge_.later.front());
      edge_.later.pop_front();
      co_return reply;
    }
    co_return edge_.bootstrap;
  }
  CycleResult<std::unique_ptr<EdgeDesk>> dial(std::string edge_id) override {
    EXPECT_EQ(edge_id, kEdgeId);
    // Never answers, which leaves it to the cycle's 15 s bound to end the dial.
    if (edge_.dial_hangs) {
      auto hang = rt::sleep_forever();
      co_await std::move(hang);
    }
    co_return std::make_unique<FakeDesk>(edge_);
  }
  CycleResult<std::unique_ptr<RosterFeed>> join(std::array<std::uint8_t, 32>, std::string edge_id) override {
    EXPECT_EQ(edge_id, kEdgeId);
    co_return std::make_unique<FakeFeed>(edge_);
  }

 private:
  FakeEdge& edge_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds what outlives a single cycle: the folder, the edge script and its counts, the admitted set
// and the log. Calling `cycle()` twice in a test therefore acts like a restart with the same state
// folder.
class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The periodic refresh is logged at debug level, so a higher filter would hide a line that a
    // test looks for.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  CycleSettings settings() {
    // The check interval is left at its default of 20 s, which the timing tests count on.
    return {.bootstrap_url =
                [] { return std::expected<std::string, std::string>("https://edge.example/_velid/node.json"); },
            .state_dir = dir_.path()};
  }
  std::expected<std::monostate, std::string> cycle() {
    return runtime_.block_on(run(std::make_shared<FakePorts>(edge_), set_, stamp_, settings()));
  }
  bool logged(std::string_view line) const { return log_->count(line) > 0; }

  rt::Runtime runtime_ = rt::Runtime::virtual_time();
  test_support::ScratchDir dir_{"registration-cycle"};
  FakeEdge edge_;
  AdmittedSet set_ = new_set();
  SyncStamp stamp_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(CycleTest, TheFirstCycleNamesTheHostAndARestartUsesTheCache) {
  // An ended stream is the shortest way to a successful cycle: join, one reload, done.
  edge_.events.push_back({RosterEvent::Kind::Ended, {}, {}});
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(edge_.first_launches, 1);
  EXPECT_TRUE(logged("first_launch: name allocated + cached friendly_name=\"bright-otter\""));
  EXPECT_EQ(read_file(dir_.path() / "host-name"), "bright-otter");
  EXPECT_EQ(std::filesystem::status(dir_.path() / "host-name").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The first launch's "first.tavric.app" was written earlier in the cycle and then replaced.
  EXPECT_EQ(read_file(dir_.path() / "access-domain"), "bright-otter.tavric.app") << "startup's, trimmed";
  std::string ns_hex;
  for (int i = 0; i < 32; ++i) ns_hex += "ab";
  EXPECT_TRUE(logged("startup: subscribing to edge roster namespace ns_id=\"" + ns_hex + "\""));
  EXPECT_EQ(edge_.reloads, 1) << "one reload right after the join";

  // A restart: the cached name stands, no second allocation.
  edge_.events.push_back({RosterEvent::Kind::Ended, {}, {}});
  ASSERT_TRUE(cycle().has_value());
  // The count carries over from the first cycle, so a still standing 1 means no new call.
  EXPECT_EQ(edge_.first_launches, 1);
  EXPECT_TRUE(logged("registration: using cached name friendly_name=\"bright-otter\""));
}

TEST_F(CycleTest, ANameThatCannotBeCachedIsSaidAndTheCycleGoesOn) {
  // A folder where the name's file goes: no write can replace it, even as root.
  std::filesystem::create_directories(dir_.path() / "host-name" / "in-the-way");
  std::filesystem::create_directories(dir_.path() / "access-domain" / "in-the-way");
  edge_.events.push_back({RosterEvent::Kind::Ended, {}, {}});
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(edge_.first_launches, 1);
  EXPECT_EQ(log_->count("first_launch: the host's name could not be cached"), 1U);
  // A cycle that names the host tries to store the domain twice, after `first_launch` and after
  // `startup`.
  EXPECT_GE(log_->count("first_launch: the access domain could not be cached"), 1U);
}

TEST_F(CycleTest, AWhiteSpaceNameCountsAsNone) {
  // The file exists but trims to nothing, so the edge is asked for a name as if there were none.
  std::ofstream(dir_.path() / "host-name") << " \n\t";
  edge_.events.push_back({RosterEvent::Kind::Ended, {}, {}});
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(edge_.first_launches, 1);
}

TEST_F(CycleTest, AnErrorStatusWithAUsableDocumentStillNamesTheEdge) {
  // Only the status changes; the body keeps its valid node id.
  edge_.bootstrap.status = 503;
  edge_.events.push_back({RosterEvent::Kind::Ended, {}, {}});
  ASSERT_TRUE(cycle().has_value());
  EXPECT_TRUE(logged("registration: bootstrap ok, dialing TavricDesktop RPC edge=\"edge-node-1\""));
  EXPECT_EQ(edge_.reloads, 1);
}

TEST_F(CycleTest, AFaultyStepFailsTheCycle) {
  struct Case {
    const char* name;
    std::function<void(FakeEdge&)> script;
    std::string error;
  };
  // The cases follow the order of a cycle: the first four fail on the bootstrap body, the next on
  // the dial, and the last after `startup` has answered.
  const std::vector<Case> cases = {
      {"error page",
       [](FakeEdge& e) {
         e.bootstrap = {503, "down"};
       },
       "node.json is not JSON"},
      {"no node_id", [](FakeEdge& e) { e.bootstrap.body = R"({"id":"edge-node-1"})"; }, "node.json missing node_id"},
      {"numeric node_id", [](FakeEdge& e) { e.bootstrap.body = R"({"node_id":7})"; }, "node.json missing node_id"},
      {"not JSON", [](FakeEdge& e) { e.bootstrap.body = "<html>"; }, "node.json is not JSON"},
      {"dial hangs", [](FakeEdge& e) { e.dial_hangs = true; }, "rpc_connect timed out"},
      {"31-byte namespace", [](FakeEdge& e) { e.startup.edge_docs_ns_id.pop_back(); },
       "startup returned invalid roster namespace id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new edge clears the script and the counts of the case before, but the state folder is
    // shared by all cases.
    edge_ = FakeEdge{};
    c.script(edge_);
    const auto result = cycle();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The first reload comes after the join, which none of these cases reaches.
    EXPECT_EQ(edge_.reloads, 0);
  }
  // Only the last case gets as far as storing a domain, so the file's content must come from it.
  EXPECT_EQ(read_file(dir_.path() / "access-domain"), "bright-otter.tavric.app")
      << "the 31-byte answer's access domain was cached before the check";
}

TEST_F(CycleTest, TheCycleEndsAfter600sWhileEventsKeepComing) {
  edge_.gap = 110s;
  // Events arrive at 110, 220, 330, 440 and 550 s; the sixth would come at 660 s, after the
  // refresh. Nine are queued so that the feed does not fall quiet before the end.
  for (int i = 0; i < 9; ++i) edge_.events.push_back({RosterEvent::Kind::Changed, {}, {}});
  const rt::Instant start = runtime_.handle().now();
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(runtime_.handle().now() - start, 600s);
  EXPECT_EQ(edge_.reloads, 1 + 5) << "the join's reload, then one per event before the refresh";
  EXPECT_TRUE(logged("registration: periodic refresh — re-dialing a live edge"));
}

// An edge that came back as another node says so only through its
// bootstrap document: the cycle re-reads it every 20 s and ends once it
// names another node; a read that fails, or names the same node, changes nothing.
TEST_F(CycleTest, TheCycleEndsWhenTheBootstrapNamesAnotherEdgeNode) {
  // The first fetch gets the default document. The checks then read, at 20 s, a body that is not
  // JSON, at 40 s the same node and at 60 s another one, which makes four fetches in 60 s.
  edge_.later = {{500, "unavailable"}, {200, R"({"node_id":"edge-node-1"})"}, {200, R"({"node_id":"edge-node-2"})"}};
  const rt::Instant start = runtime_.handle().now();
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(runtime_.handle().now() - start, 3 * kEdgeCheckEvery);
  EXPECT_EQ(edge_.fetches.size(), 4U);
  EXPECT_EQ(edge_.reloads, 1) << "only the join's reload";
  EXPECT_EQ(log_->count("registration: the edge is another node now — re-bootstrapping edge=\"edge-node-1\""), 1U);
}

TEST_F(CycleTest, OnlyTheEdgeLeavingEndsTheCycle) {
  edge_.gap = 1s;
  // The first event reloads the roster, giving 2 with the join's; the second ends the cycle before
  // a further reload.
  edge_.events = {{RosterEvent::Kind::NeighborDown, "other-node", {}}, {RosterEvent::Kind::NeighborDown, kEdgeId, {}}};
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(edge_.reloads, 2) << "the other node's leaving reloads the roster";
  EXPECT_TRUE(logged("registration: sync edge left — re-bootstrapping edge=\"edge-node-1\""));

  edge_.events = {{RosterEvent::Kind::Failed, "", "docs stream reset"}};
  // The stream's own error text comes back unchanged as the cycle's error.
  EXPECT_EQ(cycle().error(), "docs stream reset");
}

TEST_F(CycleTest, FailingCyclesBackOffTo30s) {
  // The status plays no part in the failure: the body is not JSON, so each cycle fails right after
  // its fetch and the time between fetches is the pause alone.
  edge_.bootstrap = {500, "unavailable"};
  runtime_.block_on(
      [](std::shared_ptr<EdgePorts> ports, AdmittedSet set, SyncStamp stamp, CycleSettings settings) -> rt::Task<void> {
        // The loop never returns by itself, so the timeout ends it. Fetches fall at 0, 4, 12, 28,
        // 58 and 88 s; the next would be at 118 s, past the 100 s limit.
        auto looping = rt::timeout(100s, registration_loop(std::move(ports), set, stamp, std::move(settings)));
        (void)co_await looping;
      }(std::make_shared<FakePorts>(edge_), set_, stamp_, settings()));
  std::vector<rt::Duration> pauses;
  for (std::size_t i = 1; i < edge_.fetches.size(); ++i) pauses.push_back(edge_.fetches[i] - edge_.fetches[i - 1]);
  EXPECT_EQ(pauses, (std::vector<rt::Duration>{4s, 8s, 16s, 30s, 30s}));
  // Each fetch belongs to one failed cycle, so the two counts agree.
  EXPECT_EQ(log_->count("host registration cycle failed; retrying"), edge_.fetches.size());
}

TEST(BootstrapUrl, OverrideSavedOrBuiltIn) {
  test_support::ScratchDir dir("registration-url");
  // Checked before "edge-url" is written below, while the folder has nothing saved.
  EXPECT_EQ(bootstrap_url(std::nullopt, dir.path()), "https://edge.tavric.app/_velid/node.json");
  // The host is put in lower case, and the default HTTPS port and the closing slash are dropped
  // before the document's path is added.
  EXPECT_EQ(bootstrap_url("https://Edge.Example:443/", dir.path()), "https://edge.example/_velid/node.json");
  EXPECT_FALSE(bootstrap_url("http://edge.example", dir.path()).has_value()) << "the override is checked too";
  // An empty override still counts as set, so it is refused instead of falling back to the
  // built-in edge.
  EXPECT_FALSE(bootstrap_url("", dir.path()).has_value());
  std::ofstream(dir.path() / "edge-url") << "https://saved.example";
  EXPECT_EQ(bootstrap_url(std::nullopt, dir.path()), "https://saved.example/_velid/node.json");
  // The saved edge is still in the folder here, so this shows that the override goes first.
  EXPECT_EQ(bootstrap_url("https://env.example", dir.path()), "https://env.example/_velid/node.json");
}

}  // namespace
}  // namespace tavric_host::registration
