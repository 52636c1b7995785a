// The cost of choosing a target, interleaved on one loopback connection to
// an echo server:
//   pinned     Channel::unary_marked on a channel pinned to the connection,
//              with the selecting target's attempt time-out and breaker
//   selecting  the same call through a selecting channel whose three static
//              candidates are all connected (warm)
//   holder     the same call through a `holder=` target whose holder is cached
// Goals: selecting median <= 1.15x pinned median; holder median <= 1.15x.
// Then the attempts alone (from the call reports) and the choice alone (a
// source and one selection pass, no call).
// From a release build:
//   build/release/bench/velid_select_bench [calls]      (default 4000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bench/velid_echo/echo.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/connect/channel/channel.h"
#include "velid/connect/report/report.h"
#include "velid/connect/selecting/selecting.h"
#include "velid/ticket/testing/ticket_text.h"
#include "velid/ticket/ticket.h"

namespace {

namespace rt = platform::runtime;
namespace sel = velid::connect::selection;
using rt::Task;
using velid_transport_core::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1024;

// Every node is reached over the pinned channel's connection (one stream
// pool for all); every node says it is ready.
class OneConnection : public sel::Network {
 public:
  explicit OneConnection(velid::rpc::client::RpcConnection conn) : conn_(std::move(conn)) {}
  std::expected<void, velid::error::Error> add_node_addr(const velid_transport_core::CoreNodeAddr& /*a*/) override {
    return {};
  }
  Task<std::expected<velid::rpc::client::RpcConnection, velid::error::Error>> connect(std::string /*id*/) override {
    co_return conn_;
  }
  Task<std::expected<platform::serial::baseline::NodeIdentity, velid::error::Error>> describe(
      std::string /*id*/, velid::rpc::client::RpcConnection /*conn*/) override {
    platform::serial::baseline::NodeIdentity id;
    id.status = "ready";
    co_return id;
  }

 private:
  velid::rpc::client::RpcConnection conn_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "velid_select_bench: %s\n", what);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
}

velid::config::connect::ConnectConfig section(const std::vector<std::string>& tickets) {
  using velid::config::connect::CandidateSource;
  velid::config::connect::ConnectConfig c;
  c.endpoint_addrs = tickets;
  c.sources = std::vector<CandidateSource>{CandidateSource::Static};
  velid::config::connect::TargetConfig locked;
  locked.services = {"bench.Locked"};
  locked.selector = velid::select::Selector::from_str("holder=job-1").value();
  locked.holder_via = velid::config::connect::HolderVia::parse("grantor:locks").value();
  c.targets.emplace("locks", locked);
  return c;
}

Task<void> run(int calls) {
  auto pair = co_await velid_transport_core::testing::EndpointPair::start();
  rt::spawn(bench::velid_echo::serve(pair.b_conn)).detach();
  const velid::rpc::client::RpcConnection rpc{velid_transport_core::CoreConnection(pair.a_conn)};
  // The pinned channel runs under the attempt time-out (2 s) and breaker (5
  // failures) a selecting target has by default, so the two differ by the
  // choice alone.
  velid::config::connect::ConnectConfig same_policy;
  same_policy.retry.attempt_timeout = std::chrono::milliseconds(2000);
  same_policy.breaker.after_failures = 5;
  const auto pinned = velid::connect::channel::Channel::pinned(
      velid::connect::channel::Pinned::live(rpc, velid::config::connect::LiveConnect::fixed(same_policy)));

  std::vector<std::string> tickets;
  for (std::uint8_t seed = 1; seed <= 3; ++seed) tickets.push_back(velid::ticket::testing::ticket_for(seed, 4000));
  sel::SelectionOptions o;
  o.node_id = std::string(64, '0');
  o.live = velid::config::connect::LiveConnect::fixed(section(tickets));
  o.network = std::make_shared<OneConnection>(rpc);
  auto selection = sel::Selection::create(std::move(o));
  auto holder_id = velid::ticket::Ticket::from_base58(tickets[0])->to_node_addr().node_id;
  selection->holders().cache().store({"grantor:locks", "job-1"},
                                     velid::connect::holder::Resolved{holder_id, std::chrono::hours(24), 7});
  for (const auto& t : tickets) {
    auto node = selection->peer(velid::ticket::Ticket::from_base58(t)->to_node_addr().node_id);
    if (!co_await selection->dial(node, std::chrono::seconds(2))) fail("a warm-up dial failed");
  }
  auto state = velid::connect::selecting::SelectingChannel::create(selection);
  const auto selecting = state->channel();

  velid_transport_core::envelope::StreamHeader h;
  h.service = "bench.Echo";
  h.method = "echo";
  h.version = 1;
  velid_transport_core::envelope::StreamHeader locked = h;
  locked.service = "bench.Locked";
  const Bytes payload(kPayload, 0x5a);
  const velid::connect::channel::CallOptions opts;
  std::vector<double> t_pinned;
  std::vector<double> t_selecting;
  std::vector<double> t_holder;
  std::vector<double> a_pinned;
  std::vector<double> a_selecting;
  auto rep_p = std::make_shared<velid::connect::report::CallReport>();
  auto rep_s = std::make_shared<velid::connect::report::CallReport>();
  velid::connect::channel::CallOptions opts_p;
  opts_p.report = rep_p;
  velid::connect::channel::CallOptions opts_s;
  opts_s.report = rep_s;
  for (int i = 0; i < calls + 200; ++i) {  // the first 200 of each warm the pool and the paths
    const auto t0 = Clock::now();
    rep_p->clear();
    rep_s->clear();
    auto p = co_await pinned.unary_marked(h, payload, opts_p, 0);
    const auto t1 = Clock::now();
    auto s = co_await selecting.unary_marked(h, payload, opts_s, 0);
    const auto t2 = Clock::now();
    auto l = co_await selecting.unary_marked(locked, payload, opts, 0);
    const auto t3 = Clock::now();
    if (!p || !s || !l || s->size() != kPayload || l->size() != kPayload) fail("a call failed");
    if (i < 200) continue;
    t_pinned.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    t_selecting.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    t_holder.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    a_pinned.push_back(std::chrono::duration<double, std::micro>(rep_p->attempts().at(0).elapsed).count());
    a_selecting.push_back(std::chrono::duration<double, std::micro>(rep_s->attempts().at(0).elapsed).count());
  }
  const double mp = median(t_pinned);
  const double ms = median(t_selecting);
  const double mh = median(t_holder);
  std::printf(
      "median of %d interleaved 1 KiB calls: pinned %.1f us, selecting %.1f us (ratio %.3f, goal <= 1.15), "
      "cached holder %.1f us (ratio %.3f, goal <= 1.15)\n",
      calls, mp, ms, ms / mp, mh, mh / mp);

  // The choice alone: a source for the call and one pass, without the call.
  std::vector<double> t_choose;
  const std::set<std::string> tried;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto src = state->source("bench.Echo", opts);
    auto c = co_await src->choose(std::nullopt, tried);
    const auto t1 = Clock::now();
    if (!c || !c->pick) fail("a choice failed");
    t_choose.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::printf("attempt medians: pinned %.1f us, selecting %.1f us\n", median(a_pinned), median(a_selecting));
  std::printf("median choice alone: %.1f us\n", median(t_choose));
  (void)pair.a_conn.close(0, "done");
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(64, std::atoi(argv[1])) : 4000;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(run(calls));
  return 0;
}
