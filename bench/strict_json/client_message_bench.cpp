// Decoding a realistic mix of viewer control messages ("pmove" dominant, with
// key, receipt and link-feedback messages) with the strict decoder, next to
// parsing the same bytes with simdjson (DOM) and nlohmann::json. Prints
// messages per second, heap allocations per message and the ratios.
//
// Run from a release build: build/release/bench/client_message_bench
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host/input/decode.h"

// ---- heap allocation counting -----------------------------------------------
// The global operator new/delete are replaced to count allocations; GCC
// cannot see that the replaced pair matches malloc/free and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts calls to the replaced operator new across the whole program. It is only ever read as a
// difference between two moments, so relaxed ordering is enough. Its constructor is constexpr, so
// it is ready before any dynamic initialiser allocates.
std::atomic<std::uint64_t> allocations{0};
}

// Library code that uses plain new lands here too, which is what lets the parsers be compared. A
// size of 0 asks malloc for 1 byte, because malloc(0) may return null and that would be taken for
// exhaustion.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms must be replaced as well: the memory came from malloc, so every delete has to
// end in free, which needs no size.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- the message mix ----------------------------------------------------------

std::vector<std::string> make_mix() {
  // Builds ten rounds of twenty messages with no randomness, so each run decodes the same bytes.
  // Kinds 0 to 13 are pointer motion, 140 of the 200 messages; the other six kinds give 10 each.
  std::vector<std::string> mix;
  char buf[512];
  for (int i = 0; i < 200; ++i) {
    int kind = i % 20;
    if (kind < 14) {  // pointer motion dominates what a viewer sends
      // The modulus binds before the addition, which keeps x within 300 to 1899 and y within 200
      // to 999, inside the stated 1920 by 1080. For i = 23, x is 300 + 161 with decimal 3, so
      // 461.3, and y is 499.9.
      std::snprintf(buf, sizeof buf, R"({"t":"pmove","x":%d.%d,"y":%d.%d,"w":1920,"h":1080,"sid":0})",
                    300 + i * 7 % 1600, i % 10, 200 + i * 13 % 800, (i * 3) % 10);
    } else if (kind == 14) {
      // Here i is 14, 34, 54 and so on, so i % 40 alternates between 14 and 34 and c between 30
      // and 50.
      std::snprintf(buf, sizeof buf, R"({"t":"key","c":%d,"s":%d})", 16 + i % 40, i % 2);
    } else if (kind == 15) {
      // The LL constant makes the sum 64 bits wide, as %lld requires; the value would not fit an
      // int.
      std::snprintf(buf, sizeof buf, R"({"t":"wt_single_media_receipt","sid":0,"epoch":3,"fid":%d,"recv_us":%lld})",
                    4400 + i, 123456789000LL + i * 16667);
    } else if (kind == 16) {
      // For i = 16 this gives id 10, seq 16 and recv_us 123456803576.
      std::snprintf(buf, sizeof buf, R"({"t":"probe_receipt","sid":0,"epoch":3,"id":%d,"seq":%d,"recv_us":%lld})",
                    9 + i % 3, i % 128, 123456789000LL + i * 911);
    } else if (kind == 17) {
      // pts stays 3456 ahead of rcts and rfid one ahead of dfid in every such message: i = 17
      // gives rfid 4417 and dfid 4416.
      std::snprintf(buf, sizeof buf,
                    R"({"t":"link_fb","sid":0,"pts":%lld,"rfid":%d,"rcts":%lld,"dfid":%d,"dcount":0,"dgen":2})",
                    1734390000123456LL + i * 16667, 4400 + i, 1734390000120000LL + i * 16667, 4399 + i);
    } else if (kind == 18) {
      std::snprintf(buf, sizeof buf, R"({"t":"dc_media_receipt","sid":0,"epoch":3,"fid":%d,"recv_us":%lld})", 4400 + i,
                    123456789000LL + i * 16667);
    } else {
      std::snprintf(buf, sizeof buf, R"({"t":"mods","d":%d})", i % 2 ? 4 : 0);
    }
    mix.emplace_back(buf);
  }
  return mix;
}

// Built at the first call and shared by all the mix benchmarks. They call it before their timed
// loop and before reading the allocation count, so building the strings is not charged to a
// decoder.
const std::vector<std::string>& mix() {
  static const std::vector<std::string> m = make_mix();
  return m;
}

const std::string pmove = R"({"t":"pmove","x":812.5,"y":403.25,"w":1920,"h":1080,"sid":0})";

// Runs one decoder over all inputs per iteration. The inputs are taken by reference, so a
// temporary list passed by the caller lives until the run returns.
template <class F>
void run(benchmark::State& state, const std::vector<std::string>& inputs, F&& decode) {
  std::uint64_t messages = 0;
  std::uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    for (const auto& input : inputs) decode(input);
    // Counts messages, not iterations: one turn over the mix adds 200, so the rates of the mix and
    // the single-message runs share a unit.
    messages += inputs.size();
  }
  // This makes the library publish "items_per_second", the counter RatioReporter looks up for the
  // ratio lines.
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(messages));
}

// A rejected message aborts the program, since an early refusal would otherwise pass for a fast
// decode. Handing the variant's index to DoNotOptimize keeps the result in use.
void decode_strict(const std::string& input) {
  auto m = tavric_host::input::decode_client_message(input);
  if (!m) std::abort();
  benchmark::DoNotOptimize(m->index());
}

void BM_Mix_Strict(benchmark::State& state) { run(state, mix(), decode_strict); }

// Has its own loop because the shared runner takes plain strings, but counts messages and
// allocations the same way.
void BM_Mix_Simdjson(benchmark::State& state) {
  // simdjson reads past the end of its input: give it its best case, padded copies.
  std::vector<simdjson::padded_string> padded;
  for (const auto& m : mix()) padded.emplace_back(m);
  // One parser serves every message, so its buffers are reused once they have grown instead of
  // being allocated per parse.
  simdjson::dom::parser parser;
  std::uint64_t messages = 0;
  std::uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    for (const auto& input : padded) {
      simdjson::dom::element doc;
      if (parser.parse(input).get(doc)) std::abort();
      std::string_view tag;
      // Reading the tag adds a field lookup to the parse. The view points into storage the parser
      // owns and is valid only until the next parse, so it is consumed at once.
      if (doc["t"].get(tag)) std::abort();
      benchmark::DoNotOptimize(tag);
    }
    messages += padded.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(messages));
}

void BM_Mix_Nlohmann(benchmark::State& state) {
  run(state, mix(), [](const std::string& input) {
    auto j = nlohmann::json::parse(input);
    // get_ref reads the tag without copying the string, so the allocations counted are those of
    // building and holding the tree.
    benchmark::DoNotOptimize(j["t"].get_ref<const std::string&>().size());
  });
}

void BM_Pmove_Strict(benchmark::State& state) { run(state, {pmove}, decode_strict); }

// Parses without reading a field, so this times the document build alone; the padded copy is made
// before counting starts.
void BM_Pmove_Simdjson(benchmark::State& state) {
  simdjson::padded_string padded(pmove);
  simdjson::dom::parser parser;
  std::uint64_t allocs_before = allocations.load();
  std::uint64_t messages = 0;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) std::abort();
    benchmark::DoNotOptimize(doc);
    ++messages;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(messages));
}

void BM_Pmove_Nlohmann(benchmark::State& state) {
  run(state, {pmove}, [](const std::string& input) { benchmark::DoNotOptimize(nlohmann::json::parse(input)); });
}

BENCHMARK(BM_Mix_Strict);
BENCHMARK(BM_Mix_Simdjson);
BENCHMARK(BM_Mix_Nlohmann);
BENCHMARK(BM_Pmove_Strict);
BENCHMARK(BM_Pmove_Simdjson);
BENCHMARK(BM_Pmove_Nlohmann);

// Keeps each benchmark's best rate for the ratio lines: on a shared machine
// the best of several repetitions is the least disturbed one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The console output comes first and is unchanged; collecting the rates is an addition to it.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Repetitions also produce aggregate rows such as mean and standard deviation. Skipping them
      // keeps a statistic from being stored as a best rate.
      if (run.run_type != Run::RT_Iteration) continue;
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        // The key is the bare function name, so all repetitions of a benchmark share one entry. A
        // new entry starts at 0, so the first positive rate replaces it: 2.1, 2.4 and 2.2 leave
        // 2.4.
        double& best = per_second[run.run_name.function_name];
        if (items->second.value > best) best = items->second.value;
      }
    }
  }
  std::map<std::string, double> per_second;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  // The argument list will hold a pointer into this string, so it must outlive Initialize.
  std::string repetitions = "--benchmark_repetitions=5";
  bool has_repetitions = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_repetitions")) has_repetitions = true;
  }
  if (!has_repetitions) args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  // Initialize takes out the flags it recognises and rewrites both the count and the array, hence
  // the modifiable copies.
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& r = reporter.per_second;
  auto line = [&](const char* what, const std::string& ours, const std::string& theirs) {
    // A benchmark left out by a filter has no entry, and its line is dropped. Testing with count
    // first also keeps operator[] from inserting a zero to divide by.
    if (!r.count(ours) || !r.count(theirs)) return;
    // Time per message is the inverse of the rate, so the time ratio is their rate over ours: 4 M
    // against 2 M msg/s prints 0.50, half the time.
    std::printf("%-26s best of repetitions: strict %.2f M msg/s, other %.2f M msg/s, strict time / other time = %.2f\n",
                what, r[ours] / 1e6, r[theirs] / 1e6, r[theirs] / r[ours]);
  };
  std::printf("\n");
  line("mix vs simdjson DOM:", "BM_Mix_Strict", "BM_Mix_Simdjson");
  line("mix vs nlohmann::json:", "BM_Mix_Strict", "BM_Mix_Nlohmann");
  line("pmove vs simdjson DOM:", "BM_Pmove_Strict", "BM_Pmove_Simdjson");
  line("pmove vs nlohmann::json:", "BM_Pmove_Strict", "BM_Pmove_Nlohmann");
  return 0;
}
