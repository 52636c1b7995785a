// A node-configuration change beside the plainest write it contains, on one
// in-memory node, rounds interleaved:
//   set + ack  authorise, validate, take the change lock, check the
//              generation, audit event, durable write of the record,
//              apply, report; then an ack of that generation (answered at
//              once, with its own report read)
//   write      the same record's bytes written durably under the same key
//              of the same document
// Goal: set + ack median ≤ 1.3× write median. From a release build:
//   build/release/bench/velid_node_config_bench [rounds]      (default 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/node_config/testing/fixture.h"

namespace {

namespace rt = platform::runtime;
namespace nc = velid::rpc::node_config;
using rt::Task;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

nc::NodeConfigSetRequest request() {
  nc::NodeConfigSetRequest r;
  r.name = "edge-7";
  r.tags = {"eu", "gpu"};
  nc::SectionItem s;
  s.section = "identity";
  s.settings_json = R"({"clock_leeway_secs":5})";
  r.sections.push_back(std::move(s));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Task<void> run(const velid::node::Node& node, int rounds) {
  nc::Init init = nc::testing::local_init({}, true);
  auto handle = co_await nc::NodeConfigHandle::open(node, std::move(init));
  if (!handle) std::abort();
  auto& h = **handle;
  const auto ctx = velid::rpc::context::CallContext::make({.caller = "bench"});
  std::vector<double> change_us, write_us;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto set = co_await h.set(request(), ctx);
    if (!set) std::abort();
    auto acked = co_await h.ack(static_cast<std::uint64_t>(set->generation), std::chrono::nanoseconds(0));
    if (!acked || !acked->complete) std::abort();
    const auto t1 = Clock::now();
    const std::string record = velid::rpc::node_config::service::write_record(*h.record());
    std::vector<std::pair<Bytes, Bytes>> items;
    items.emplace_back(Bytes(nc::kRecordKey.begin(), nc::kRecordKey.end()), Bytes(record.begin(), record.end()));
    std::string author = h.store().author;
    const auto t2 = Clock::now();
    auto written = co_await h.store().doc.set_bytes_many_durable(std::move(author), std::move(items));
    if (!written) std::abort();
    const auto t3 = Clock::now();
    change_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    write_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  const double c = median(change_us), w = median(write_us);
  std::printf("set + ack   median %9.1f us\nwrite       median %9.1f us\nratio       %.2f (goal <= 1.30)\n", c, w,
              w > 0 ? c / w : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  nc::testing::with_node([rounds](const velid::node::Node& node) -> Task<void> { co_await run(node, rounds); });
  return 0;
}
