/*
 * Runs real nodes on loopback to check start-up, files, refusals, dialling and shutdown, and
 * checks the protocol list and the exposure rule without a node. The fixture replaces the
 * process-wide log receiver with a recording one, so tests can search what was logged. Coroutines
 * carry their findings out as return values or shared state, and the assertions run afterwards in
 * the plain test body.
 */
#include "velid/node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"
#include "velid/ticket/testing/ticket_text.h"

namespace velid::node {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace plog = platform::log;
using config::RelayMode;
using config::VelidConfig;
using ticket::testing::ticket_for;

// Port 0 lets the system choose a free port, so several nodes can run on one host without
// colliding.
VelidConfig loopback() { return VelidConfig::builder().relay(RelayMode::disabled()).bind_addr("127.0.0.1:0").build(); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // 01000 lies outside the 0777 mask, so a failed stat can never equal an expected mode.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

// Blocks the test thread until the task ends, on a runtime made for this one call.
template <typename F>
auto run(F f) {
  return rt::Runtime::multi_thread(2).block_on(std::move(f));
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<plog::testing::RecordingReceiver>();
    // Recording from debug level up is what gives the later searches through the log their reach.
    // The receiver is global, hence the reset in `TearDown`.
    plog::testing::replace_global(log_, plog::Filter::parse("debug").value());
  }
  void TearDown() override { plog::testing::reset_global(); }

  // Starts, reads its id and key, shuts down.
  static std::expected<std::pair<std::string, id::Bytes32>, error::Error> start_stop(VelidConfig c) {
    // The configuration is a parameter, not a capture, so it lives in the coroutine's own frame.
    return run([](VelidConfig c) -> rt::Task<std::expected<std::pair<std::string, id::Bytes32>, error::Error>> {
      auto starting = Node::start_with_alpns(std::move(c), {});
      auto node = co_await std::move(starting);
      if (!node) co_return std::unexpected(node.error());
      // Id and key are copied out while the node is still running, since the node does not outlive
      // this coroutine.
      auto out = std::make_pair((*node)->id(), *(*node)->export_secret_key());
      auto closing = (*node)->shutdown();
      co_await std::move(closing);
      co_return out;
    }(std::move(c)));
  }

  test_support::ScratchDir dir_{"velid-node"};
  std::shared_ptr<plog::testing::RecordingReceiver> log_;
};

TEST_F(NodeTest, APersistentNodeKeepsItsFilesPrivateAndItsIdAcrossRestarts) {
  const fs::path parent = dir_.path() / "new-parent";
  const fs::path data = parent / "node";
  const fs::path key_file = dir_.path() / "keys" / "node.key";
  // Builds a new configuration for each start, because `start_stop` consumes the one it gets.
  auto config = [&] {
    auto c = loopback();
    c.data_dir = data;
    c.secret_key_file = key_file;
    return c;
  };
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto first = start_stop(config());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(mode_of(data), 0700U);
  // Only the data folder is made owner-only; its parent follows the process mask, for example 0755
  // under a mask of 022.
  EXPECT_EQ(mode_of(parent), 0777U & ~mask);
  EXPECT_EQ(mode_of(key_file), 0600U);
  const std::string key_text = test_support::read_file(key_file);
  // 32 key bytes give 64 hex characters, and the line feed makes 65.
  ASSERT_EQ(key_text.size(), 65U);
  EXPECT_EQ(key_text, id::SecretKey(first->second).to_hex() + "\n");
  EXPECT_TRUE(fs::is_regular_file(data / "blobs.db"));
  EXPECT_TRUE(fs::is_directory(data / "data"));
  EXPECT_TRUE(fs::is_directory(data / "temp"));

  ::chmod(data.c_str(), 0755);
  // The chmod above loosened the folder, so this start has to tighten an existing one. No key is
  // set in the configuration, so an equal id shows the key came back from the file.
  auto second = start_stop(config());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->first, first->first) << "a restart keeps the id";
  EXPECT_EQ(mode_of(data), 0700U) << "owner-only again at every start";

  // The secret's hex is in no log line, at any level.
  const std::string hex = key_text.substr(0, 64);
  // The hex is searched without its line feed, which would hide a match in the middle of a line.
  // The receiver has collected both starts by now.
  for (const auto& line : log_->lines()) EXPECT_EQ(line.find(hex), std::string::npos) << line;
}

TEST_F(NodeTest, StartUpRefusesBeforeMakingWhatItWouldNotUse) {
  // A key file that disagrees with the configured key.
  const fs::path key_file = dir_.path() / "node.key";
  id::Bytes32 a{};
  a.fill(1);
  // The file gets the key of all ones before the configuration is given the key of all twos, so
  // the start finds two keys that disagree.
  ASSERT_TRUE(id::SecretKey(a).write_file(key_file));
  auto c = loopback();
  c.secret_key_file = key_file;
  id::Bytes32 b{};
  b.fill(2);
  c.secret_key = b;
  auto r = start_stop(std::move(c));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("hold different keys"), std::string::npos) << r.error().display();

  // A zero blob cache fails before the folder exists.
  auto zero = loopback();
  // The folder must be set, because the cache sizes are checked only for a node that has one.
  zero.data_dir = dir_.path() / "never";
  zero.blobs_cache_bytes = 0;
  auto z = start_stop(std::move(zero));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().display(), "blobs_cache_bytes must be greater than zero");
  EXPECT_FALSE(fs::exists(dir_.path() / "never"));
}

TEST_F(NodeTest, AMemoryNodeWritesNoFile) {
  const fs::path cwd = fs::current_path();
  // Moves into the empty scratch folder, so that a file made under a relative path would show up
  // there.
  fs::current_path(dir_.path());
  auto c = loopback();
  c.docs_cache_bytes = 0;  // only a node with a folder looks at the cache sizes
  auto r = start_stop(std::move(c));
  // Restored before the assertion, which leaves the test on failure and would otherwise strand
  // later tests in the scratch folder.
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(NodeTest, ARefusedSecondTicketShutsTheNodeDownAndNamesItsEntry) {
  struct Seen {
    std::vector<std::string> added;
    bool closed = false;
  };
  // Shared ownership keeps the record alive for the adder and the close callback, whichever is
  // released last.
  auto seen = std::make_shared<Seen>();
  auto c = VelidConfig::builder()
               .relay(RelayMode::disabled())
               .bind_addr("127.0.0.1:0")
               .peer_addr(ticket_for(1, 4000))
               .peer_addr(ticket_for(2, 4001))
               .build();
  auto r = run([](VelidConfig c, std::shared_ptr<Seen> seen) -> rt::Task<Result<std::shared_ptr<Node>>> {
    auto starting = Node::start_with_ticket_adder(
        std::move(c), {}, [seen](const Node& node, const ticket::Ticket& t) -> Result<std::string> {
          // The first call finds the list empty and goes on; the second finds one id and refuses.
          if (!seen->added.empty()) return std::unexpected(error::Error::transport("no room for this peer"));
          // The failed start never hands the node out, so this callback is the test's only sight
          // of its shutdown.
          node.core().add_close_callback([seen] { seen->closed = true; });
          auto added = node.add_ticket_addr(t);
          if (added) seen->added.push_back(*added);
          return added;
        });
    co_return co_await std::move(starting);
  }(std::move(c), seen));
  ASSERT_FALSE(r);
  // The adder's transport error is not passed on: the start reports its own InvalidArgument naming
  // the entry.
  const auto* refused = r.error().get<error::InvalidArgument>();
  ASSERT_NE(refused, nullptr) << r.error().display();
  EXPECT_EQ(refused->text, "peer_addrs entry 1: its address material was refused");
  ASSERT_EQ(seen->added.size(), 1U) << "the first peer is added";
  EXPECT_TRUE(seen->closed) << "the finished node is shut down before the failure";
}

TEST_F(NodeTest, TwoNodesDialEachOtherForRpc) {
  // Returns the first failure as text, empty on success. Once both nodes run there is no early
  // return, so both shutdowns are reached.
  auto r = run([]() -> rt::Task<std::string> {
    auto sa = Node::start_with_alpns(loopback(), {"velid/1"});
    auto a = co_await std::move(sa);
    auto sb = Node::start_with_alpns(loopback(), {"velid/1"});
    auto b = co_await std::move(sb);
    if (!a || !b) co_return "start failed";
    std::string out;
    // The dial below is given only an id, so the address has to be made known first.
    if (auto added = (*b)->add_node_addr((*a)->addr()); !added) out = "add: " + added.error().display();
    {
      // The block ends the connection's life before either node is shut down.
      auto dialling = (*b)->rpc_connect((*a)->id());
      auto conn = co_await std::move(dialling);
      if (out.empty() && !conn) out = "dial: " + conn.error().display();
      if (out.empty() && conn->remote_id() != (*a)->id()) out = "dialled someone else";
    }
    auto cb = (*b)->shutdown();
    co_await std::move(cb);
    auto ca = (*a)->shutdown();
    co_await std::move(ca);
    co_return out;
  }());
  EXPECT_EQ(r, "");
}

TEST_F(NodeTest, ShutdownWithTheDocumentsEngineAlreadyGoneOnlyLogs) {
  std::size_t started_at = 0;
  auto r = run([](std::shared_ptr<plog::testing::RecordingReceiver> log, std::size_t* mark) -> rt::Task<bool> {
    auto starting = Node::start_with_alpns(loopback(), {});
    auto node = co_await std::move(starting);
    if (!node) co_return false;
    *mark = log->events().size();  // what the start logged (a clock verdict, say) is not the shutdown's
    // Takes the engine down first, so the node's own shutdown meets one that has already stopped.
    auto engine_down = (*node)->core().docs_client().engine->shutdown();
    co_await std::move(engine_down);
    auto closing = (*node)->shutdown();
    co_await std::move(closing);
    co_return true;
  }(log_, &started_at));
  EXPECT_TRUE(r);
  const auto events = log_->events();
  for (std::size_t i = started_at; i < events.size(); ++i) {
    // The host clock's verdict comes from its own task whenever it is ready.
    if (events[i].target == "velid_transport_core::node_clock") continue;
    // Levels grow from severe to detailed, so greater than warn admits info and debug but no
    // warning or error.
    EXPECT_GT(events[i].level, plog::Level::warn) << events[i].payload;
  }
}

TEST(NodeAlpnTest, ExtraProtocolsFollowOnceAtTheirFirstPosition) {
  // The second "a" stays because only the extras are checked for repeats.
  EXPECT_EQ(Node::alpn_list({"a", "b", "a"}, {"b", "c", "c", "d"}),
            (std::vector<std::string>{"a", "b", "a", "c", "d"}));
}

TEST(ExposureWarningTest, QuietOnlyOnLoopbackWithoutRelayOrWithEnrollment) {
  // The last row warns of nothing yet expects the relay field to be true, since the field is
  // filled before enrollment is considered.
  const struct {
    std::optional<std::string> v4, v6;
    RelayMode relay;
    bool enrollment;
    bool warns, relay_field;
  } cases[] = {
      {"127.0.0.1:7000", std::nullopt, RelayMode::disabled(), false, false, false},
      {"127.9.9.9:0", "[::1]:0", RelayMode::disabled(), false, false, false},
      {"0.0.0.0:0", std::nullopt, RelayMode::disabled(), false, true, false},
      {"127.0.0.1:0", std::nullopt, RelayMode::default_relays(), false, true, true},
      {std::nullopt, std::nullopt, RelayMode::disabled(), false, true, false},
      {"127.0.0.1:0", "[2001:db8::1]:0", RelayMode::disabled(), false, true, false},
      {"not an address", std::nullopt, RelayMode::disabled(), false, true, false},
      {"0.0.0.0:0", std::nullopt, RelayMode::default_relays(), true, false, true},
  };
  for (const auto& c : cases) {
    VelidConfig config;
    // Set directly on the configuration, so that "not an address" reaches the exposure check as it
    // stands.
    config.transport.bind_addr = c.v4;
    config.transport.bind_addr_v6 = c.v6;
    config.relay = c.relay;
    bool relay = false;
    EXPECT_EQ(unenrolled_exposure(config, c.enrollment, &relay), c.warns) << c.v4.value_or("-");
    EXPECT_EQ(relay, c.relay_field);
  }
  auto log = std::make_shared<plog::testing::RecordingReceiver>();
  plog::testing::replace_global(log, plog::Filter::parse("warn").value());
  // A default configuration has no bind address and leaves the relay on, so it warns; the same one
  // with enrollment stays silent, which leaves exactly one event.
  warn_if_unenrolled_exposure(VelidConfig{}, false);
  warn_if_unenrolled_exposure(VelidConfig{}, true);
  // This test has no fixture to clean up after it, so the global receiver is reset before an
  // assertion can end it early.
  plog::testing::reset_global();
  ASSERT_EQ(log->events().size(), 1U);
  EXPECT_EQ(log->events()[0].target, "velid::node");
  EXPECT_EQ(log->events()[0].payload,
            "no enrollment: any peer that can reach this node can call its services, fetch blobs and join gossip; "
            "configure [enrollment] or bind to loopback with relay disabled relay=true");
}

}  // namespace
}  // namespace velid::node
