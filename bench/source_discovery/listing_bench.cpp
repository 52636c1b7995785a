// A discovery peer's pass over 33 sources beside the bare work it rests on:
//
//   BM_ListingPass    run_listing from the accepted identity to "done" (the
//                     admission checks, two page reads, two page messages
//                     rewritten compact and sorted, "done", the idle mark)
//   BM_BareReadsSends the same two catalog reads and two sends of the bodies
//                     as read
//
// Both read the host's own query service ("CaptureSources" over 33 cached
// displays); after the runs it prints the ratio beside its goal (1.3).
//
//   build/release/bench/source_discovery_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "host/viewer_control/webdata/reader.h"
#include "host/web/source_discovery/listing.h"
#include "host/web/source_discovery/peer_pool.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::runtime;
namespace sd = tavric_host::source_discovery;

constexpr std::size_t kSources = 33;

// The host's query service over 33 displays, started once.
const std::shared_ptr<tavric_host::webdata::WebData>& catalog() {
  static const auto wd = std::make_shared<tavric_host::webdata::WebData>(
      [] {
        std::vector<tavric_host::webdata::CatalogRow> rows;
        for (std::size_t i = 0; i < kSources; ++i) {
          rows.push_back({.kind = "display",
                          .id = i + 1,
                          .source_kind = tavric_host::webdata::SourceKind::Display,
                          .can_resize = false,
                          .label = "Display " + std::to_string(i + 1),
                          .width = 1920,
                          .height = 1080});
        }
        return rows;
      },
      [](tavric_host::webdata::CacheHandle c) { return tavric_host::webdata::WebDataService::start(std::move(c)); });
  return wd;
}

rt::Task<sd::Result<sd::CatalogAnswer>> read_catalog(std::string path) {
  auto answer = co_await catalog()->read_catalog(std::move(path));
  if (!answer) co_return sd::fail(answer.error());
  co_return sd::CatalogAnswer{.status = answer->status, .body = std::move(answer->body)};
}

std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}

void BM_ListingPass(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  auto pool = sd::PeerPool::create();
  std::size_t sent = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto slot = pool->reserve();
    auto [tx, rx] = rt::mpsc::channel<platform::crypto::Bytes>(1);
    std::optional<rt::mpsc::Sender<platform::crypto::Bytes>> browser(std::move(tx));
    sd::ListingInputs in{
        .send = [&](std::string text) -> rt::Task<sd::Result<void>> {
          sent += text.size();
          if (text == "done") browser.reset();  // the browser leaves: the listing ends after its pass
          co_return sd::Result<void>{};
        },
        .read_catalog = read_catalog,
        .unix_now = [] { return std::uint64_t{1000}; },
        .policy =
            [](std::string_view) {
              return sd::PolicyDecision{true, 5000};
            },
        .inbound = &rx,
        .closed = {},
        .slot = &*slot,
        .subject = "alice",
        .identity_expiry = 2000,
    };
    auto r = runtime.block_on(sd::run_listing(std::move(in)));
    // The pass ends as the browser leaves after "done".
    if (r || r.error().message != "source channel closed") state.SkipWithError("the pass did not reach done");
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_ListingPass);

void BM_BareReadsSends(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  std::size_t sent = 0;
  auto send = [&](std::string text) -> rt::Task<sd::Result<void>> {
    sent += text.size();
    co_return sd::Result<void>{};
  };
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    runtime.block_on([&]() -> rt::Task<void> {
      for (std::uint64_t skip : {0, 32}) {
        auto page = co_await read_catalog(sd::page_request(skip));
        if (!page || page->status != 200) state.SkipWithError("the catalog did not answer");
        if (page) (void)co_await send(std::move(page->body));
      }
    }());
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_BareReadsSends);

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        means()[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = means();
  if (m.contains("BM_ListingPass") && m.contains("BM_BareReadsSends") && m.at("BM_BareReadsSends") > 0) {
    std::printf("listing pass / bare reads and sends: %.2f (goal <= 1.3)\n",
                m.at("BM_ListingPass") / m.at("BM_BareReadsSends"));
  }
  benchmark::Shutdown();
  return 0;
}
