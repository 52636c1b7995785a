// Rewriting a node's endpoint leases beside its floor, side by side in one
// run on one persistent node (documents on disk, durable writes):
//   rewrite   State::rewrite of 50 leases in one registry document: refresh
//             each record, check it is the node's own, write the 50 in one
//             durable batch, sign a hint per record and queue it on the
//             document's hint topic (no peers), then look each manifest up
//   floor     one durable batch of the same 50 keys and values under the same
//             author, plus 50 sign_hint with the node's key
// Goal: rewrite at most 1.5 times the floor. Each figure is the median of the
// rounds (7 by default), each round 20 calls of each side, alternated.
//   build/release/bench/velid_publication_bench [scratch folder] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/leases.h"
#include "velid/rpc/node.h"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace registry = velid_transport_core::registry;
using velid::rpc::leases::LeasePublisher;
using velid::rpc::leases::LeaseSpec;
using Clock = std::chrono::steady_clock;

constexpr int kLeases = 50;
constexpr int kCalls = 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velid_publication: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal stop of the whole bench
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

rt::Task<void> run(fs::path dir, int rounds) {
  std::optional<velid_transport_core::CoreEndpointConfig> config(std::in_place);
  config->relay_mode = "disabled";
  config->bind_addr = "127.0.0.1:0";
  auto core = co_await velid_transport_core::CoreNode::persistent_with_alpns_and_gc(
      dir / "node", config, std::vector<std::string>(1, "velid/1"), false);
  if (!core) die(core.error().message());
  auto node = std::make_shared<velid::node::Node>(std::move(*core));
  auto doc = co_await node->docs().create();
  if (!doc) die(doc.error().display());
  auto identity = std::make_shared<velid::rpc::baseline::NodeIdentityHandle>(
      velid::rpc::baseline::NodeIdentity{.node_id = node->id()});
  auto pub = LeasePublisher::create(identity, {std::chrono::hours(1), std::chrono::hours(2)});
  std::vector<LeaseSpec> specs;
  specs.reserve(kLeases);
  for (int i = 0; i < kLeases; ++i) {
    const auto digit = static_cast<char>('a' + (i % 6));
    specs.push_back(LeaseSpec::rpc({"bench.Service" + std::to_string(i), std::string(64, digit), 1}));
  }
  std::vector<velid::rpc::leases::ManifestEntries> no_manifests;
  if (auto r = co_await pub->add_specs(node, *doc, specs, std::move(no_manifests)); !r) die(r.error().display());

  // The floor's rows: the records as the rewrite last stored them.
  std::vector<std::pair<velid::docs::Bytes, velid::docs::Bytes>> rows;
  std::vector<registry::EndpointLease> records;
  {
    auto st = co_await pub->state()->lock();
    records = st->advertisements.front().leases;
  }
  for (const auto& r : records) {
    std::string json;
    registry::write_lease(r, json);
    const std::string key = registry::lease_key(r.service, r.contract_id, r.endpoint_id);
    rows.emplace_back(velid::docs::Bytes(key.begin(), key.end()), velid::docs::Bytes(json.begin(), json.end()));
  }
  const auto key = node->core().endpoint()->secret_key();

  std::vector<double> rewrite_ms;
  std::vector<double> floor_ms;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto st = co_await pub->state()->lock();
      if (auto r = co_await st->rewrite(); !r) die(r.error().display());
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (auto w = co_await doc->set_bytes_many_durable(node->id(), rows); !w) die(w.error().display());
      for (const auto& r : records) {
        registry::GossipEvent ev;
        ev.type = 2;
        ev.service = r.service;
        ev.contract_id = r.contract_id;
        ev.endpoint_id = r.endpoint_id;
        ev.version = r.version;
        ev.timestamp_ms = registry::now_epoch_ms();
        if (!registry::sign_hint(ev, registry::next_hint_seq(), key)) die("sign_hint");
      }
    }
    const auto t2 = Clock::now();
    rewrite_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / kCalls);
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() / kCalls);
  }
  const double rw = median(rewrite_ms);
  const double fl = median(floor_ms);
  std::printf("rewrite of %d leases   %8.3f ms\n", kLeases, rw);
  std::printf("floor (batch + signs)  %8.3f ms\n", fl);
  std::printf("ratio                  %8.2f (goal <= 1.50)\n", rw / fl);
  pub.reset();
  co_await node->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  const fs::path dir = own ? fs::current_path() / "velid-publication-bench" : fs::path(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  fs::create_directories(dir);
  rt::Runtime::multi_thread(2).block_on(run(dir, rounds > 0 ? rounds : 7));
  if (own) fs::remove_all(dir);
  return 0;
}
