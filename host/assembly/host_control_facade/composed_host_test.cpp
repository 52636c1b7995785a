#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/mode.h"
#include "host/assembly/host_control_facade/serve.h"
#include "host/assembly/host_control_facade/wt_session/rwt_sessions.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/web/actor_listener/router.h"
#include "host/web/auth/auth.h"
#include "host/web/local_control/routes.h"
#include "host/web/viewer_pages/viewer_pages.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/event.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::host_control_facade {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;

// The threads of this process. The runtime's blocking pool keeps idle
// threads of its own for a while; they are not the host's. (A thread names
// itself once it runs, so names are not compared.)
int host_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tavric-blocking") ++count;
  }
  return count;
}

// Whether a socket of this kind can bind 127.0.0.1:port now (TCP: past the
// closed connections' TIME_WAIT, so only a listener holds the port).
bool can_bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  const int on = 1;
  if (type == SOCK_STREAM) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

// The lines of `table` (/proc/net/tcp or udp) for sockets of this process
// bound to `port`, one a line; empty when it holds none. A released port may
// be taken at once by another program's socket: only this process's count.
std::string sockets_held_here(const char* table, std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  std::string held;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    std::string field;
    for (int i = 0; i < 7; ++i) fields >> field;  // remote address to timeout; the inode follows
    fields >> field;
    if (inodes.contains(field)) held += line + "\n";
  }
  return held;
}

class ComposedHostTest : public ::testing::Test {
 public:
  ComposedHostTest() {
    platform::log::testing::replace_global(log_, platform::log::Filter(platform::log::Level::info));
  }
  ~ComposedHostTest() override { platform::log::testing::replace_global(nullptr, platform::log::Filter()); }

  // The position of the first line that starts with `prefix`, or -1.
  long line_at(std::string_view prefix) const {
    const auto lines = log_->lines();
    auto it = std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
  }

  test_support::ScratchDir home_{"tavric-composed-host"};
  platform::env::ScopedVar home_var_{"HOME", home_.path().string()};
  platform::env::ScopedVar mode_var_{"TAVRIC_HOST_CONTROL_MODE", std::nullopt};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(ComposedHostTest, ServesOnePortThenDrainsInOrderOnSigintLeavingNoThread) {
  ASSERT_TRUE(test_support::tool_available("curl"));
  ASSERT_EQ(select_host_control_mode(), HostControlMode::Actor);
  auto cert = wt_cert::WtCertificate::load_or_create();
  ASSERT_TRUE(cert.has_value());
  auth::Options o;
  o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("viewer", "Viewer", "pw");
  o.home = home_.path();
  auto a = std::make_shared<auth::Auth>(std::move(o));

  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](std::shared_ptr<wt_cert::WtCertificate> cert, std::shared_ptr<auth::Auth> a,
                      ComposedHostTest& t) -> rt::Task<void> {
    const auto before = host_threads();
    auto composed = compose_actor_host_with_physical_input(8'000'000, 0, true);
    if (!composed) {
      ADD_FAILURE() << composed.error();
      co_return;
    }
    // The window observer and the deadline owner.
    EXPECT_GE(host_threads(), before + 2);

    auto [bound_tx, bound_rx] = rt::oneshot::channel<std::uint16_t>();
    ServeOptions options;
    options.address = "127.0.0.1";
    options.cert = cert;
    const auto controls = std::make_shared<local_control::LocalControl>(local_control::process_options());
    options.local_control = controls;
    options.sign_in.auth = [a]() -> auth::Auth& { return *a; };
    // "rwt" over the actor's ingress, with no authorisation state installed.
    options.rwt = [](const HostContext& ingress) -> platform::http::HandlerPtr {
      return std::make_shared<web_app::ActorRwtHandler>(web_app::WtEndpointDeps{},
                                                        std::make_shared<authz_state::InstalledAuthz>(),
                                                        wt_session::actor_rwt_sessions(ingress, {}));
    };
    options.bound = [tx = std::make_shared<decltype(bound_tx)>(std::move(bound_tx))](std::uint16_t port) {
      (void)tx->send(port);
    };
    auto serving = rt::spawn(serve_actor(**composed, std::move(options)));
    auto port = co_await std::move(bound_rx);
    if (!port) {
      ADD_FAILURE() << "the host never bound";
      co_return;
    }
    EXPECT_EQ((*composed)->wt_listen_port(), *port);

    // One port number for both TCP and UDP, and the viewer page over HTTP/2.
    // Spawned first: g++ 12 destroys a lambda's copied captures twice when the
    // lambda is made inside a co_await expression.
    auto checking = rt::spawn_blocking([p = *port, hash = cert->snapshot()->sha256_hex] {
      EXPECT_FALSE(can_bind(SOCK_STREAM, p)) << "TCP is not bound on " << p;
      EXPECT_FALSE(can_bind(SOCK_DGRAM, p)) << "UDP is not bound on " << p;
      EXPECT_NE(sockets_held_here("/proc/net/tcp", p), "") << "this process holds the TCP listener";
      EXPECT_NE(sockets_held_here("/proc/net/udp", p), "") << "this process holds the UDP socket";
      auto page = test_support::run_command(
          {"curl", "--http2", "-sk", "-D", "-", "https://127.0.0.1:" + std::to_string(p) + "/"});
      EXPECT_EQ(page.exit_code, 0) << page.err;
      EXPECT_EQ(page.out.rfind("HTTP/2 200", 0), 0U) << page.out.substr(0, 200);
      for (const std::string& header :
           {"content-security-policy: " + std::string(viewer_pages::kContentSecurityPolicy),
            std::string("x-content-type-options: nosniff"), std::string("referrer-policy: no-referrer")}) {
        EXPECT_NE(page.out.find(header + "\r\n"), std::string::npos) << header;
      }
      EXPECT_NE(page.out.find(hash), std::string::npos);
      // The "rwt" slot is mounted: remote access is off, so 503 (an empty slot answers 501).
      auto rwt = test_support::run_command({"curl", "--http2", "-sk", "-D", "-", "-o", "/dev/null",
                                            "https://127.0.0.1:" + std::to_string(p) + "/rwt?cap=c0ffee"});
      EXPECT_EQ(rwt.out.rfind("HTTP/2 503", 0), 0U) << rwt.out.substr(0, 200);
      // The interrupt, as a terminal's Ctrl-C sends it.
      ::raise(SIGINT);
    });
    auto checks = co_await std::move(checking);
    EXPECT_TRUE(checks.has_value());

    auto served = co_await serving;
    EXPECT_TRUE(served && *served) << (served ? (*served ? "" : served->error()) : served.error().text());
    EXPECT_EQ(sockets_held_here("/proc/net/tcp", *port), "") << "TCP is still held after serving";
    EXPECT_EQ(sockets_held_here("/proc/net/udp", *port), "") << "UDP is still held after serving";

    // The controls stay installed after serving; a second install is refused.
    const HostStopCapability* first = actor_stop();
    EXPECT_NE(first, nullptr);
    auto again = local_host_controls().install(**composed);
    EXPECT_EQ(again, std::unexpected(std::string("Actor local controls are already installed")));
    EXPECT_EQ(actor_stop(), first);
    // Serving registered its authorisation slot, empty: access from anywhere never started.
    auto authz_cell = controls->authz_cell();
    EXPECT_NE(authz_cell, nullptr);
    if (authz_cell) EXPECT_EQ(authz_cell->get(), nullptr);

    auto ingress = (*composed)->context();
    EXPECT_TRUE(ingress.has_value());
    auto report = co_await ActorHost::drain(std::move(*composed), DrainReason::ServingEnded);
    if (!report) {
      ADD_FAILURE() << report.error();
      co_return;
    }
    EXPECT_EQ(report->exit_kind, "halted");
    EXPECT_EQ(report->status.kind, hc::actor_loop::ActorStatus::Kind::Halted);
    EXPECT_TRUE(report->status.halt && std::holds_alternative<hc::runtime::ShutdownHalt>(*report->status.halt));

    // Nothing is accepted once the drain has sealed the roots.
    if (ingress) {
      auto late = ingress->accepted();
      EXPECT_FALSE(late.has_value());
      if (!late) EXPECT_EQ(late.error(), "Actor listener acceptance is sealed");
    }
    EXPECT_EQ(host_threads(), before) << "the drain left a thread of the host behind";

    // Bound, interrupted, then the exit event once the owners are joined.
    const long listening = t.line_at("Actor listener bound; registered session roots own media");
    const long interrupted = t.line_at("interrupt received");
    const long exited = t.line_at("host actor exited");
    EXPECT_GE(listening, 0);
    EXPECT_GT(interrupted, listening);
    EXPECT_GT(exited, interrupted);
    EXPECT_GE(t.line_at("/rwt rejected — no AuthzState installed (remote access disabled)"), 0);
    const auto lines = t.log_->lines();
    const auto events = t.log_->events();
    if (exited >= 0) {
      // A stop that was asked for is no fault.
      const platform::log::Level level = events[exited].level;
      EXPECT_EQ(level, platform::log::Level::info) << lines[exited];
      EXPECT_NE(lines[exited].find("exit_kind=\"halted\""), std::string::npos) << lines[exited];
      EXPECT_NE(lines[exited].find("status=\"Halted(ShutdownHalt)\""), std::string::npos) << lines[exited];
    }
  }(*cert, a, *this));
}

TEST_F(ComposedHostTest, ConsoleDrainKeepsNoExitRecordAndSealsAcceptance) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](ComposedHostTest& t) -> rt::Task<void> {
    auto composed = compose_actor_host_with_physical_input(8'000'000, 0, false);
    if (!composed) {
      ADD_FAILURE() << composed.error();
      co_return;
    }
    auto ingress = (*composed)->context();
    if (!ingress) {
      ADD_FAILURE() << ingress.error();
      co_return;
    }
    // A custody taken before the drain does not hold it up once dropped.
    {
      auto custody = ingress->accepted();
      EXPECT_TRUE(custody.has_value());
      EXPECT_EQ(ingress->tag, custody->tag);
    }
    auto report = co_await ActorHost::drain(std::move(*composed), DrainReason::Console);
    if (!report) {
      ADD_FAILURE() << report.error();
      co_return;
    }
    EXPECT_EQ(report->exit_kind, "console");
    EXPECT_EQ(report->status.kind, hc::actor_loop::ActorStatus::Kind::Halted);
    auto late = ingress->accepted();
    EXPECT_FALSE(late.has_value());
    if (!late) EXPECT_EQ(late.error(), "Actor listener acceptance is sealed");
    EXPECT_EQ(t.line_at("synthetic port set at exit"), -1);
    EXPECT_EQ(t.line_at("host actor exited"), -1);
  }(*this));
}

// Its own suite (and so its own process): the local controls it installs are
// the process's, once.
class ComposedHostInputTest : public ComposedHostTest {
 public:
  ~ComposedHostInputTest() override { platform::mac::coregraphics::testing::set_source_creation_fails(false); }
};

// An input worker that cannot make its backend ends serving with its reason,
// before anything binds, and the host still drains in order.
TEST_F(ComposedHostInputTest, AnInputBackendThatCannotBeMadeIsTheServingError) {
  ASSERT_EQ(select_host_control_mode(), HostControlMode::Actor);
  platform::mac::coregraphics::testing::set_source_creation_fails(true);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](ComposedHostTest& t) -> rt::Task<void> {
    auto composed = compose_actor_host_with_physical_input(8'000'000, 0, true);
    if (!composed) {
      ADD_FAILURE() << composed.error();
      co_return;
    }
    ServeOptions options;
    options.address = "127.0.0.1";
    options.local_control = std::make_shared<local_control::LocalControl>(local_control::process_options());
    options.sigint = false;
    // Were it to serve, it would stop at once rather than hold the test.
    options.interrupt.emplace();
    options.interrupt->cancel();
    const auto served = co_await serve_actor(**composed, std::move(options));
    EXPECT_FALSE(served.has_value());
    if (!served) EXPECT_EQ(served.error(), "Actor macOS input source construction failed");
    EXPECT_EQ((*composed)->wt_listen_port(), 0);
    EXPECT_EQ(t.line_at("Actor listener bound"), -1);
    auto report = co_await ActorHost::drain(std::move(*composed), DrainReason::ServingEnded);
    EXPECT_FALSE(report.has_value()) << "the input owner's exit carries the same reason";
    if (!report) EXPECT_EQ(report.error(), "Actor macOS input source construction failed");
  }(*this));
}

// A native session's send statistics reserve in the ingress's book; the
// reservation is the primary codec that book's readers see, and a second
// viewer that cannot take it conflicts.
void reserve_hevc_viewer(const HostContext& ingress, native_policy::Book& book) {
  auto stats = std::make_shared<adaptive::NativeTxStats>(ingress.native_book);
  // No primary ladder has published a ceiling yet, so HEVC is chosen.
  const auto hevc = stats->reserve_codec(1, 1);
  ASSERT_TRUE(hevc.has_value()) << hevc.error();
  EXPECT_EQ(*hevc, 1);
  // The reservation is the primary once a pump sends for it.
  EXPECT_FALSE(ingress.native_policy.primary_codec());
  const auto policy = native_policy::installed_policy(*stats);
  ASSERT_NE(policy, nullptr);
  auto pump = policy->attach();
  ASSERT_TRUE(pump.has_value()) << pump.error();
  EXPECT_EQ(ingress.native_policy.primary_codec(), native_policy::NativeCodec::Hevc);
  EXPECT_EQ(book.primary_codec(), native_policy::NativeCodec::Hevc);
  adaptive::NativeTxStats other(ingress.native_book);
  const auto conflict = other.reserve_codec(0, 1);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), native_policy::kCodecConflictText);
}

// The chains, the sessions' recovery and a native session's send statistics
// all hold the host's one book; with no native viewer it answers nothing.
TEST_F(ComposedHostTest, OneNativeBookServesChainsAndSessions) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto composed = compose_actor_host_with_physical_input(8'000'000, 0, false);
    if (!composed) {
      ADD_FAILURE() << composed.error();
      co_return;
    }
    auto ingress = (*composed)->context();
    const auto book = (*composed)->native_book();
    if (!ingress || !book || !ingress->native_book) {
      ADD_FAILURE() << "the host composed no native book";
      co_return;
    }
    EXPECT_FALSE(ingress->native_policy.primary_codec());
    EXPECT_TRUE(ingress->native_policy.primary_source_work().empty());
    reserve_hevc_viewer(*ingress, *book);
    // The statistics are gone, and so is their policy.
    EXPECT_FALSE(ingress->native_policy.primary_codec());
    auto report = co_await ActorHost::drain(std::move(*composed), DrainReason::Console);
    EXPECT_TRUE(report.has_value());
  }());
}

TEST(ExitEventLevel, OnlyTheShutdownThatWasAskedForIsANormalStop) {
  using Status = hc::actor_loop::ActorStatus;
  const Status asked{Status::Kind::Halted, hc::runtime::ShutdownHalt{}};
  const Status exhausted{Status::Kind::Halted, hc::runtime::RuntimeIdentityExhausted{"ActorSequence"}};
  const Status reserve{Status::Kind::Halted, hc::runtime::LifecycleReserveExhausted{}};
  const Status unexpected{Status::Kind::Unexpected, std::nullopt};
  const struct {
    Status status;
    std::string_view exit_kind;
    platform::log::Level level;
  } cases[] = {
      {asked, "halted", platform::log::Level::info},
      {asked, "unexpected", platform::log::Level::error},
      {exhausted, "halted", platform::log::Level::error},
      {reserve, "halted", platform::log::Level::error},
      {unexpected, "unexpected", platform::log::Level::error},
      {Status{Status::Kind::Halted, std::nullopt}, "halted", platform::log::Level::error},
  };
  for (const auto& c : cases) {
    std::ostringstream named;
    named << c.status << " " << c.exit_kind;
    EXPECT_EQ(exit_event_level(c.status, c.exit_kind), c.level) << named.str();
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade
