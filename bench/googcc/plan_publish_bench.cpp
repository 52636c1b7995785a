// Publishing one controller reply as the session's network plan, beside
// reading the same reply into `Response`: the plan's goal is at most 0.5x
// the read. The replies are the link simulation's recorded ones (the
// configuration reply and three transport-feedback replies); each iteration
// reads, or publishes, all of them in turn. Run both with
// --benchmark_repetitions and compare the medians.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "googcc/src/lib/response.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/policy/native_googcc_root/plan_publication.h"
#include "host/policy/native_policy/adaptive_book.h"

namespace {

namespace root = tavric_host::native_googcc_root;
using std::chrono::microseconds;

const std::vector<std::string>& Replies() {
  static const std::vector<std::string> replies = [] {
    std::vector<std::string> out;
    std::ifstream in(TAVRIC_PLAN_REPLIES);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (out.empty()) throw std::runtime_error("no replies in " TAVRIC_PLAN_REPLIES);
    return out;
  }();
  return replies;
}

constexpr root::Instant kEpoch{std::chrono::hours(2)};

class Ports final : public root::PlanPorts {
 public:
  root::Instant at = kEpoch;
  root::Instant now() override { return at; }
  std::expected<root::Instant, std::string> instant_at(std::uint64_t us) override { return kEpoch + microseconds(us); }
  std::uint64_t wallclock_us() override { return 70'000'000; }
  void publish_source_service(const root::SourceService&) override {}
};

void BM_ReadReply(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const std::string& text : Replies()) benchmark::DoNotOptimize(tavric_googcc::Response::parse(text));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Replies().size()));
}
BENCHMARK(BM_ReadReply);

void BM_PublishPlan(benchmark::State& state) {
  std::vector<root::PlanReply> replies;
  for (const std::string& text : Replies())
    replies.push_back(root::plan_reply_of(*tavric_googcc::Response::parse(text)));
  auto book = tavric_host::native_policy::Book::make();
  tavric_host::adaptive::NativeTxStats stats(tavric_host::native_policy::adaptive_book(book));
  if (!stats.reserve_codec(0, 1)) throw std::runtime_error("no native policy");
  tavric_host::ladder_alloc::AllocRegistry registry;
  tavric_host::ladder_alloc::SessionAllocator allocator(registry, 70'000'000);
  allocator.publish_inner_with_intent(1'500'000, {{0, 1}}, 0, 1'500'000, false, false, true, 70'000'000, 0,
                                      tavric_host::ladder_alloc::NativeIntent{1'500'000, 0, 30, false});
  auto bound = allocator.bind_native_root();
  Ports ports;
  root::PlanSession session{.tx_stats = stats, .allocator = &allocator, .ports = &ports, .secondary_geometry = {}};
  // One untimed round first: every reply must publish, and the feedback ones
  // must publish a network allocation, or the figure measures an early exit.
  {
    root::FeedbackTracker tracker;
    root::SourceEvidence evidence;
    evidence.negotiated = [] { return std::optional(root::AudioControlDemand{104'000, 64'000}); };
    for (const root::PlanReply& reply : replies) {
      ports.at = kEpoch + microseconds(reply.reader_observed_at_us + 10'000);
      const auto published = root::publish_plan_response(reply, session, tracker, evidence);
      if (!published) throw std::runtime_error("a reply did not publish: " + published.error());
    }
    if (!evidence.published) throw std::runtime_error("no network allocation was published");
  }
  std::uint64_t shift = 1'000'000;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    root::FeedbackTracker tracker;
    root::SourceEvidence evidence;
    evidence.negotiated = [] { return std::optional(root::AudioControlDemand{104'000, 64'000}); };
    // Each round's feedback is newer than the last round's, as a live session's is.
    shift += 1'000'000;
    for (root::PlanReply reply : replies) {
      reply.reader_observed_at_us += shift;
      reply.time_us += shift;
      ports.at = kEpoch + microseconds(reply.reader_observed_at_us + 10'000);
      benchmark::DoNotOptimize(root::publish_plan_response(reply, session, tracker, evidence));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * replies.size()));
}
BENCHMARK(BM_PublishPlan);

}  // namespace

BENCHMARK_MAIN();
