/*
 * Runs whole nodes on loopback and checks what they leave behind: file modes, recorded ports, log
 * lines and error texts. The fixture installs a recording log receiver before each test and
 * removes it afterwards, so counts of log lines cover one test from its start or from its last
 * call to `watch`. Restart and close tests use a real two-thread runtime, while the online-wait
 * tests use virtual time and can compare durations exactly.
 */
#include "velid-transport-core/node/node.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/hex.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid_transport_core {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using platform::log::testing::RecordingReceiver;
using rt::Task;

// Port 0 lets the system choose a free port, and the disabled relay skips the online wait, which
// would otherwise fail the start.
CoreEndpointConfig loopback() {
  CoreEndpointConfig c;
  c.relay_mode = "disabled";
  c.bind_addr = "127.0.0.1:0";
  return c;
}

// Built outside coroutines (GCC rejects braced lists in their frames).
std::vector<std::string> rpc() { return std::vector<std::string>(1, "velid/1"); }
CoreNodeAddr addr(const std::string& id, const char* direct) {
  CoreNodeAddr a;
  a.endpoint_id = id;
  a.direct_addresses.emplace_back(direct);
  return a;
}
std::vector<int> one_two() {
  std::vector<int> v;
  v.push_back(1);
  v.push_back(2);
  return v;
}

// `st` starts zeroed, so a path that cannot be read yields mode 0 and fails the comparisons with
// 0700 and 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { watch("velid_transport_core=debug,velid=debug"); }
  void TearDown() override { platform::log::testing::reset_global(); }
  // Installs a new, empty receiver; lines recorded under an earlier filter are no longer seen
  // through `log_`.
  void watch(const char* filter) {
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse(filter).value());
  }
  // Starts a persistent node, returns its bound port and closes it.
  std::uint16_t run_once(const std::filesystem::path& dir) {
    auto runtime = rt::Runtime::multi_thread(2);
    // The lambda captures nothing and takes `dir` by value, because parameters live in the
    // coroutine's frame while captures would live in the lambda object.
    return runtime.block_on([](std::filesystem::path dir) -> Task<std::uint16_t> {
      // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
      std::optional<CoreEndpointConfig> config = loopback();
      auto starting = CoreNode::persistent_with_alpns_and_gc(dir, config, rpc(), false);
      auto node = co_await std::move(starting);
      EXPECT_TRUE(node.has_value()) << (node ? std::string() : node.error().message());
      // 0 marks a failed start, as a bound socket does not have port 0.
      if (!node) co_return 0;
      const std::uint16_t port = node->endpoint()->local_port();
      // The node must let go of its port before the caller starts the next one on the same folder.
      co_await node->close();
      co_return port;
    }(dir));
  }
  std::shared_ptr<RecordingReceiver> log_;
  test_support::ScratchDir dir_{"core-node"};
};

TEST_F(NodeTest, APersistentNodeIsOwnerOnlyAndComesBackOnItsPorts) {
  const auto dir = dir_.path() / "node";
  const std::uint16_t first = run_once(dir);
  ASSERT_NE(first, 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "blobs.db"), 0600u);
  // The whole text is compared, so the layout is pinned as well. There is only a `v4` entry
  // because the node binds an IPv4 loopback address.
  EXPECT_EQ(test_support::read_file(dir / "bind-ports.json"),
            "{\n  \"schema\": \"velid.bind-ports\",\n  \"version\": 1,\n  \"v4\": " + std::to_string(first) + "\n}\n");
  EXPECT_EQ(run_once(dir), first) << "a restarted node binds its last port";

  // The port held by another program: one info line, a fresh port, recorded.
  const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A plain UDP socket takes the same loopback address and port the node used, so the node's first
  // bind must fail.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(first);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::uint16_t fresh = run_once(dir);
  ::close(held);
  EXPECT_NE(fresh, first);
  // The count spans all three runs so far, so it also shows that the first two logged no such
  // line.
  EXPECT_EQ(log_->count("last bound port is not available, binding a fresh one: "), 1u);
  EXPECT_NE(test_support::read_file(dir / "bind-ports.json").find(std::to_string(fresh)), std::string::npos);

  // A record of another version: a warning, and the record rewritten at 1.
  dir_.write("node/bind-ports.json", R"({"schema":"velid.bind-ports","version":2,"v4":1})");
  // The record names port 1, but its version is 2, so neither the port nor the version may survive
  // into the new record.
  const std::uint16_t again = run_once(dir);
  // Once when the ports are chosen, once when the record about to be replaced is read.
  EXPECT_EQ(log_->count("ignoring bind-port record with an unknown schema or version"), 2u);
  EXPECT_EQ(test_support::read_file(dir / "bind-ports.json"),
            "{\n  \"schema\": \"velid.bind-ports\",\n  \"version\": 1,\n  \"v4\": " + std::to_string(again) + "\n}\n");
}

TEST_F(NodeTest, WithoutARelayTheOnlineWaitRunsOutAndClosesTheEndpoint) {
  // `timeout_ms` is the configured value and `waited` the virtual time that must pass before the
  // error comes back.
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::vector<std::string> urls;
    std::uint64_t timeout_ms;
    std::string error;
    rt::Duration waited;
  };
  // The custom case gives its URLs as b, a and expects a, b in the message, so their order is part
  // of what is checked. The zero case is refused before any wait, hence its 0 s.
  const Case cases[] = {
      {"default",
       std::nullopt,
       {},
       30000,
       "no home relay connection within 30000 ms (relay: https://relay-1.velid.invalid/, "
       "https://relay-2.velid.invalid/); check the relay is reachable, raise online_timeout_ms, or run direct-only "
       "with relay_mode = \"disabled\"",
       30s},
      {"custom, 1 ms",
       "custom",
       {"https://b.example/", "https://a.example/"},
       1,
       "no home relay connection within 1 ms (relay: https://a.example/, https://b.example/); check the relay is "
       "reachable, raise online_timeout_ms, or run direct-only with relay_mode = \"disabled\"",
       1ms},
      {"zero", "staging", {}, 0, "online_timeout_ms must be greater than zero", 0s},
  };
  for (const Case& c : cases) {
    // Virtual time jumps to the next deadline when nothing else can run, so the 30 s case ends at
    // once and the elapsed time can be tested for equality.
    rt::Runtime::virtual_time().block_on([](Case c) -> Task<void> {
      CoreEndpointConfig config = loopback();
      config.relay_mode = c.mode;
      config.relay_urls = c.urls;
      config.online_timeout_ms = c.timeout_ms;
      const auto start = rt::now();
      auto built = co_await build_node_endpoint(&config, nullptr);
      CO_ASSERT(!built.has_value());
      EXPECT_EQ(built.error().message(), c.error) << c.name;
      EXPECT_EQ(rt::now() - start, c.waited) << c.name;
      // The zero timeout is turned down before `wait_online` is entered, so its error carries no
      // `RelayOnlineTimeout` to look for.
      if (c.timeout_ms != 0) EXPECT_NE(built.error().source<RelayOnlineTimeout>(), nullptr) << c.name;
    }(c));
  }
  // Relay mode "disabled": no wait at all.
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    CoreEndpointConfig config = loopback();
    const auto start = rt::now();
    auto built = co_await build_node_endpoint(&config, nullptr);
    CO_ASSERT(built.has_value());
    EXPECT_EQ(rt::now(), start);
    // A successful build leaves the endpoint open, and closing it is up to the caller.
    co_await built->endpoint->close();
  }());
}

TEST_F(NodeTest, AClockMarkThatIsNoNumberStopsTheStartWithItsText) {
  const auto dir = dir_.path() / "marked";
  // The folder has to exist before the start so that the broken mark is already there when the
  // clock loads it.
  std::filesystem::create_directories(dir);
  dir_.write("marked/hlc.mark", "abc");
  auto r = rt::Runtime::multi_thread(2).block_on([](std::filesystem::path dir) -> Task<Result<CoreNode>> {
    std::optional<CoreEndpointConfig> config = loopback();
    auto starting = CoreNode::persistent_with_alpns_and_gc(dir, config, rpc(), false);
    co_return co_await std::move(starting);
  }(dir));
  ASSERT_FALSE(r.has_value());
  // Only the two ends of the message are pinned; the parser's own words in between may change.
  EXPECT_TRUE(
      r.error().message().starts_with("cannot read the hybrid logical clock mark " + (dir / "hlc.mark").string()))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("; deleting the file restarts the clock from the wall clock"));
}

TEST_F(NodeTest, CloseRunsTheCallbacksOnceInOrderAndASecondCloseDoesNothing) {
  // The widest filter, so that the search for the secret key below covers lines of every level.
  watch("trace");
  // An in-memory node writes nothing, not even beside the working folder.
  const auto cwd = std::filesystem::current_path();
  test_support::ScratchDir here("memory-node");
  // The working folder belongs to the whole process. `CO_ASSERT` leaves only the inner coroutine,
  // so the restore at the end is still reached when the node fails to start.
  std::filesystem::current_path(here.path());
  rt::Runtime::multi_thread(2).block_on([](std::shared_ptr<RecordingReceiver> log) -> Task<void> {
    std::optional<CoreEndpointConfig> config = loopback();
    auto starting = CoreNode::memory_with_alpns_and_gc(config, rpc(), false);
    auto node = co_await std::move(starting);
    CO_ASSERT(node.has_value());
    EXPECT_EQ(node->node_id(), node->endpoint()->id().to_string());
    EXPECT_EQ(node->export_secret_key(), node->endpoint()->secret_key().export_secret_key());
    EXPECT_FALSE(node->answer_calls_on_dialed_connections());
    EXPECT_TRUE(node->peer_views().empty()) << "no monitor, no views";
    EXPECT_FALSE(node->peer_view(node->node_id()));
    EXPECT_EQ(node->node_addr_info().direct_addresses, node->endpoint()->bound_sockets());
    // An address without a port is refused, and the same address with one is accepted.
    EXPECT_FALSE(node->add_node_addr_info(addr(node->node_id(), "10.0.0.1")));
    EXPECT_TRUE(node->add_node_addr_info(addr(node->node_id(), "10.0.0.1:1")));
    // Shared with both callbacks, so the vector lives as long as the node keeps them.
    auto order = std::make_shared<std::vector<int>>();
    node->add_close_callback([order] { order->push_back(1); });
    node->add_close_callback([order] { order->push_back(2); });
    co_await node->close();
    EXPECT_EQ(*order, one_two());
    auto late = node->add_node_addr_info(addr(node->node_id(), "10.0.0.1:2"));
    EXPECT_FALSE(late) << "a closed node takes no addresses";
    if (!late) EXPECT_EQ(late.error().message(), "the endpoint is closed; its address lookup is refused");
    // If the callbacks ran again, the vector would hold 1, 2, 1, 2.
    co_await node->close();
    EXPECT_EQ(*order, one_two());
    // The key can still be exported after closing. Its hex form is searched for in the lines
    // recorded from start to second close.
    const auto key = node->export_secret_key();
    const std::string hex = platform::crypto::hex_encode(key);
    for (const auto& line : log->lines()) EXPECT_EQ(line.find(hex), std::string::npos) << line;
  }(log_));
  EXPECT_TRUE(std::filesystem::is_empty(here.path()));
  // Goes back before `here` is destroyed at the end of the scope, so the process is not left in a
  // scratch folder that is going away.
  std::filesystem::current_path(cwd);
}

TEST(NodeHelpersTest, LingerHardeningAndFamilies) {
  CoreEndpointConfig none;
  none.discovery = "none";
  CoreEndpointConfig bad;
  // The capital C makes this an invalid plan, which must give the same 3 s as no configuration.
  bad.discovery = "Custom";
  EXPECT_EQ(address_book_linger(&none), 0s);
  EXPECT_EQ(address_book_linger(&bad), 3s);
  EXPECT_EQ(address_book_linger(nullptr), 3s);
  test_support::ScratchDir dir("harden");
  EXPECT_TRUE(harden_file_private(dir.path() / "not-yet.db")) << "a file not created yet";
  const std::string f = dir.write("a.db", "x");
  ASSERT_TRUE(harden_file_private(f));
  EXPECT_EQ(mode_of(f), 0600u);
  // The counterpart of the missing file above: a missing folder is an error.
  EXPECT_FALSE(harden_dir_private(dir.path() / "gone"));
  EXPECT_EQ(protocol_family("velid/1"), 4);
  RelayOnlineTimeout t{{"https://a/"}, 1500ms};
  EXPECT_EQ(t.debug(), "RelayOnlineTimeout { relay_urls: [\"https://a/\"], timeout: 1500ms }");
}

}  // namespace
}  // namespace velid_transport_core
