// Decoding a realistic mix of viewer control messages ("pmove" dominant, with
// key, receipt and link-feedback messages) with the strict decoder, next to
// reading the same bytes into the same typed records with simdjson's On-Demand
// API (its fastest), simdjson's DOM and nlohmann::json, and beside them the
// strict decoder's buffered path alone (how every message was decoded before
// the one-pass path); then each kind of the mix alone. The repetitions of all benchmarks are run interleaved in random
// order, so a machine that slows down mid-run does not favour one side. Prints
// messages per second, heap allocations per message and the ratios (median of
// the repetitions).
//
// Run from a release build: build/release/bench/client_message_bench
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_control/input/decode.h"

// ---- heap allocation counting -----------------------------------------------
// The global operator new/delete are replaced to count allocations; GCC
// cannot see that the replaced pair matches malloc/free and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

// NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete): the analyzer models the
// replaced pair as its own new/delete and misreads the free of a pointer it
// has just seen released.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// NOLINTEND(clang-analyzer-cplusplus.NewDelete)

namespace {

// ---- the message mix ----------------------------------------------------------

std::vector<std::string> make_mix() {
  std::vector<std::string> mix;
  char buf[512];
  for (int i = 0; i < 200; ++i) {
    int kind = i % 20;
    const long long at = i;  // the wide values below are computed in 64 bits
    if (kind < 14) {         // pointer motion dominates what a viewer sends
      std::snprintf(buf, sizeof buf, R"({"t":"pmove","x":%d.%d,"y":%d.%d,"w":1920,"h":1080,"sid":0})",
                    300 + i * 7 % 1600, i % 10, 200 + i * 13 % 800, (i * 3) % 10);
    } else if (kind == 14) {
      std::snprintf(buf, sizeof buf, R"({"t":"key","c":%d,"s":%d})", 16 + i % 40, i % 2);
    } else if (kind == 15) {
      std::snprintf(buf, sizeof buf, R"({"t":"wt_single_media_receipt","sid":0,"epoch":3,"fid":%d,"recv_us":%lld})",
                    4400 + i, 123456789000LL + at * 16667);
    } else if (kind == 16) {
      std::snprintf(buf, sizeof buf, R"({"t":"probe_receipt","sid":0,"epoch":3,"id":%d,"seq":%d,"recv_us":%lld})",
                    9 + i % 3, i % 128, 123456789000LL + at * 911);
    } else if (kind == 17) {
      std::snprintf(buf, sizeof buf,
                    R"({"t":"link_fb","sid":0,"pts":%lld,"rfid":%d,"rcts":%lld,"dfid":%d,"dcount":0,"dgen":2})",
                    1734390000123456LL + at * 16667, 4400 + i, 1734390000120000LL + at * 16667, 4399 + i);
    } else if (kind == 18) {
      std::snprintf(buf, sizeof buf, R"({"t":"dc_media_receipt","sid":0,"epoch":3,"fid":%d,"recv_us":%lld})", 4400 + i,
                    123456789000LL + at * 16667);
    } else {
      std::snprintf(buf, sizeof buf, R"({"t":"mods","d":%d})", i % 2 ? 4 : 0);
    }
    mix.emplace_back(buf);
  }
  return mix;
}

const std::vector<std::string>& mix() {
  static const std::vector<std::string> m = make_mix();
  return m;
}

const char* const pmove = R"({"t":"pmove","x":812.5,"y":403.25,"w":1920,"h":1080,"sid":0})";

// The messages of the mix with tag `tag`.
[[maybe_unused]] std::vector<std::string> of_kind(std::string_view tag) {
  std::vector<std::string> out;
  std::string needle = "\"t\":\"" + std::string(tag) + "\"";
  for (const auto& m : mix()) {
    if (m.find(needle) != std::string::npos) out.push_back(m);
  }
  return out;
}

template <class F>
void run(benchmark::State& state, const std::vector<std::string>& inputs, F&& decode) {
  std::uint64_t messages = 0;
  std::uint64_t allocs_before = allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    for (const auto& input : inputs) decode(input);
    messages += inputs.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(messages));
}

void decode_strict(const std::string& input) {
  auto m = tavric_host::input::decode_client_message(input);
  if (!m) std::abort();
  benchmark::DoNotOptimize(m->index());
}

// The buffered decode alone (the whole message read into a value tree, then
// the record from the tree): what every message took before the one-pass
// path, and what texts outside that path still take.
void decode_buffered(const std::string& input) {
  auto m = strict_json::de::from_trait<tavric_host::input::ClientMessage>(input);
  if (!m) std::abort();
  benchmark::DoNotOptimize(m->index());
}

// ---- what the other libraries are asked to do --------------------------------
//
// Like with like: the strict decoder gives a typed message (the kind's record,
// each member type- and range-checked, required members present). The other
// libraries parse the same bytes into their document (simdjson On-Demand: a
// reused parser over padded inputs, compiled for this processor's AVX2 kernel,
// finding "t" then walking the members once; simdjson DOM: a reused parser and
// padded inputs, its fastest DOM setup; nlohmann: a json value), then read
// "t" and walk the object once, filling the same record with the same type and
// range checks and the same required-member check.
// They fill the bare record, not the message variant around it, and do not
// check what only the strict decoder checks (duplicate members and, for
// nlohmann, the nesting limit), so they are given that much less work. The
// "parse + tag only" lines keep the first yardstick: the parse alone, no
// records.

using tavric_host::input::ClientMessage;

bool get_f64(simdjson::dom::element v, double& out) { return !v.get_double().get(out); }
template <std::unsigned_integral U>
bool get_uint(simdjson::dom::element v, U& out) {
  std::uint64_t wide = 0;
  if (v.get_uint64().get(wide) || wide > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(wide);
  return true;
}

bool get_f64(simdjson::ondemand::value& v, double& out) { return !v.get_double().get(out); }
template <std::unsigned_integral U>
bool get_uint(simdjson::ondemand::value& v, U& out) {
  std::uint64_t wide = 0;
  if (v.get_uint64().get(wide) || wide > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(wide);
  return true;
}

bool get_f64(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
template <std::unsigned_integral U>
bool get_uint(const nlohmann::json& v, U& out) {
  if (!v.is_number_unsigned()) return false;
  auto wide = v.get<std::uint64_t>();
  if (wide > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(wide);
  return true;
}
template <class V, std::unsigned_integral U>
bool get_uint(V& v, std::optional<U>& out) {
  U value{};
  if (!get_uint(v, value)) return false;
  out = value;
  return true;
}

// Member names and tags against literals: a length test and a compare the
// compiler expands in place (string_view's operator== ends up as calls).
template <std::size_t N>
bool key_is(std::string_view key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// Calls `member(key, value)` for every member; it answers the member's bit
// (0 for an ignored member) or -1 for a wrong value. Then checks that every
// bit of `required` was seen.
template <class Member>
bool walk(simdjson::dom::object object, std::uint32_t required, Member&& member) {
  std::uint32_t seen = 0;
  for (auto field : object) {
    int bit = member(field.key, field.value);
    if (bit < 0) return false;
    seen |= static_cast<std::uint32_t>(bit);
  }
  return (seen & required) == required;
}
template <class Member>
bool walk(simdjson::ondemand::object& object, std::uint32_t required, Member&& member) {
  std::uint32_t seen = 0;
  for (auto result : object) {
    simdjson::ondemand::field field;
    if (std::move(result).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    int bit = member(key, field.value());
    if (bit < 0) return false;
    seen |= static_cast<std::uint32_t>(bit);
  }
  return (seen & required) == required;
}
template <class Member>
bool walk(const nlohmann::json& object, std::uint32_t required, Member&& member) {
  std::uint32_t seen = 0;
  for (const auto& [key, value] : object.items()) {
    int bit = member(std::string_view(key), value);
    if (bit < 0) return false;
    seen |= static_cast<std::uint32_t>(bit);
  }
  return (seen & required) == required;
}

// Fills the kind named by `tag` from `object`; false for a refused message.
// The kinds are those of the mix.
template <class Object>
bool read_kind(std::string_view tag, Object& object) {
  if (key_is(tag, "pmove")) {
    ClientMessage::PointerMove m;
    bool ok = walk(object, 0b1111, [&](std::string_view k, auto& v) -> int {
      if (key_is(k, "x")) return get_f64(v, m.x) ? 1 : -1;
      if (key_is(k, "y")) return get_f64(v, m.y) ? 2 : -1;
      if (key_is(k, "w")) return get_f64(v, m.w) ? 4 : -1;
      if (key_is(k, "h")) return get_f64(v, m.h) ? 8 : -1;
      if (key_is(k, "sid")) return get_uint(v, m.sid) ? 16 : -1;
      return 0;
    });
    benchmark::DoNotOptimize(m);
    return ok;
  }
  if (key_is(tag, "key")) {
    ClientMessage::Key m;
    bool ok = walk(object, 0b11, [&](std::string_view k, auto& v) -> int {
      if (key_is(k, "c")) return get_uint(v, m.c) ? 1 : -1;
      if (key_is(k, "s")) return get_uint(v, m.s) ? 2 : -1;
      return 0;
    });
    benchmark::DoNotOptimize(m);
    return ok;
  }
  if (key_is(tag, "mods")) {
    ClientMessage::Mods m;
    bool ok = walk(object, 0b1, [&](std::string_view k, auto& v) -> int {
      if (key_is(k, "d")) return get_uint(v, m.d) ? 1 : -1;
      if (key_is(k, "l")) return get_uint(v, m.l) ? 2 : -1;
      if (key_is(k, "k")) return get_uint(v, m.k) ? 4 : -1;
      if (key_is(k, "g")) return get_uint(v, m.g) ? 8 : -1;
      return 0;
    });
    benchmark::DoNotOptimize(m);
    return ok;
  }
  if (key_is(tag, "wt_single_media_receipt") || key_is(tag, "dc_media_receipt")) {
    ClientMessage::DcMediaReceipt m;  // the two share one member set
    bool ok = walk(object, 0b1111, [&](std::string_view k, auto& v) -> int {
      if (key_is(k, "sid")) return get_uint(v, m.sid) ? 1 : -1;
      if (key_is(k, "epoch")) return get_uint(v, m.epoch) ? 2 : -1;
      if (key_is(k, "fid")) return get_uint(v, m.fid) ? 4 : -1;
      if (key_is(k, "recv_us")) return get_uint(v, m.recv_us) ? 8 : -1;
      return 0;
    });
    benchmark::DoNotOptimize(m);
    return ok;
  }
  if (key_is(tag, "probe_receipt")) {
    ClientMessage::ProbeReceipt m;
    bool ok = walk(object, 0b11111, [&](std::string_view k, auto& v) -> int {
      if (key_is(k, "sid")) return get_uint(v, m.sid) ? 1 : -1;
      if (key_is(k, "epoch")) return get_uint(v, m.epoch) ? 2 : -1;
      if (key_is(k, "id")) return get_uint(v, m.id) ? 4 : -1;
      if (key_is(k, "seq")) return get_uint(v, m.seq) ? 8 : -1;
      if (key_is(k, "recv_us")) return get_uint(v, m.recv_us) ? 16 : -1;
      return 0;
    });
    benchmark::DoNotOptimize(m);
    return ok;
  }
  if (key_is(tag, "link_fb")) {
    ClientMessage::LinkFeedback m;
    bool ok = walk(object, 0, [&](std::string_view k, auto& v) -> int {
      if (key_is(k, "sid")) return get_uint(v, m.sid) ? 1 : -1;
      if (key_is(k, "epoch")) return get_uint(v, m.epoch) ? 2 : -1;
      if (key_is(k, "pts")) return get_uint(v, m.pts) ? 4 : -1;
      if (key_is(k, "rfid")) return get_uint(v, m.rfid) ? 8 : -1;
      if (key_is(k, "rcts")) return get_uint(v, m.rcts) ? 16 : -1;
      if (key_is(k, "seq")) return get_uint(v, m.seq) ? 32 : -1;
      if (key_is(k, "dfid")) return get_uint(v, m.dfid) ? 64 : -1;
      if (key_is(k, "dcount")) return get_uint(v, m.dcount) ? 128 : -1;
      if (key_is(k, "dgen")) return get_uint(v, m.dgen) ? 256 : -1;
      return 0;
    });
    benchmark::DoNotOptimize(m);
    return ok;
  }
  return false;
}

// On-Demand reads as it goes: "t" is looked up wherever it stands, then the
// object is walked again from its start. (This simdjson cannot check that
// nothing trails the object; the strict decoder does.)
void decode_ondemand(simdjson::ondemand::parser& parser, const simdjson::padded_string& input) {
  simdjson::ondemand::document doc;
  if (parser.iterate(input).get(doc)) std::abort();
  simdjson::ondemand::object object;
  if (doc.get_object().get(object)) std::abort();
  std::string_view tag;
  if (object.find_field_unordered("t").get_string().get(tag)) std::abort();
  bool rewound = false;
  if (object.reset().get(rewound)) std::abort();
  if (!read_kind(tag, object)) std::abort();
}

void decode_simdjson(simdjson::dom::parser& parser, const simdjson::padded_string& input) {
  simdjson::dom::object object;
  if (parser.parse(input).get(object)) std::abort();
  std::string_view tag;
  if (object["t"].get(tag)) std::abort();
  if (!read_kind(tag, object)) std::abort();
}

// The yardstick of the first measurements: the parse alone and the tag, no
// records. Kept to show what the records cost the other side.
void parse_simdjson(simdjson::dom::parser& parser, const simdjson::padded_string& input) {
  simdjson::dom::object object;
  if (parser.parse(input).get(object)) std::abort();
  std::string_view tag;
  if (object["t"].get(tag)) std::abort();
  benchmark::DoNotOptimize(tag);
}

void decode_nlohmann(const std::string& input) {
  auto j = nlohmann::json::parse(input);
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) std::abort();
  if (!read_kind(t->get_ref<const std::string&>(), j)) std::abort();
}

template <class Parser = simdjson::dom::parser, class F>
void run_simdjson(benchmark::State& state, const std::vector<std::string>& inputs, F&& decode) {
  // simdjson reads past the end of its input: give it its best case, padded copies.
  std::vector<simdjson::padded_string> padded;
  padded.reserve(inputs.size());
  for (const auto& m : inputs) padded.emplace_back(m);
  Parser parser;
  std::uint64_t messages = 0;
  std::uint64_t allocs_before = allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    for (const auto& input : padded) decode(parser, input);
    messages += padded.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(messages));
}

void BM_Mix_Strict(benchmark::State& state) { run(state, mix(), decode_strict); }
void BM_Mix_Buffered(benchmark::State& state) { run(state, mix(), decode_buffered); }
void BM_Mix_Ondemand(benchmark::State& state) {
  run_simdjson<simdjson::ondemand::parser>(state, mix(), decode_ondemand);
}
void BM_Mix_Simdjson(benchmark::State& state) { run_simdjson(state, mix(), decode_simdjson); }
void BM_Mix_SimdjsonParse(benchmark::State& state) { run_simdjson(state, mix(), parse_simdjson); }
void BM_Mix_Nlohmann(benchmark::State& state) { run(state, mix(), decode_nlohmann); }

void BM_Pmove_Strict(benchmark::State& state) { run(state, {pmove}, decode_strict); }
void BM_Pmove_Buffered(benchmark::State& state) { run(state, {pmove}, decode_buffered); }
void BM_Pmove_Ondemand(benchmark::State& state) {
  run_simdjson<simdjson::ondemand::parser>(state, {pmove}, decode_ondemand);
}
void BM_Pmove_Simdjson(benchmark::State& state) { run_simdjson(state, {pmove}, decode_simdjson); }
void BM_Pmove_SimdjsonParse(benchmark::State& state) { run_simdjson(state, {pmove}, parse_simdjson); }
void BM_Pmove_Nlohmann(benchmark::State& state) { run(state, {pmove}, decode_nlohmann); }

// The kinds of the mix one by one, to see where the mix's time goes.
const char* const mix_kinds[] = {"pmove",         "key",    "mods", "wt_single_media_receipt", "dc_media_receipt",
                                 "probe_receipt", "link_fb"};

// The library keeps what it registers for the life of the process; the
// static analyzer cannot see that and reports a leak in its header, where no
// NOLINT reaches, so it is not shown this function's body.
void register_kinds() {
#ifndef __clang_analyzer__
  for (const char* tag : mix_kinds) {
    std::string name(tag);
    benchmark::RegisterBenchmark(("BM_Kind_Strict/" + name).c_str(), [inputs = of_kind(tag)](benchmark::State& state) {
      run(state, inputs, decode_strict);
    });
    benchmark::RegisterBenchmark(("BM_Kind_Ondemand/" + name).c_str(),
                                 [inputs = of_kind(tag)](benchmark::State& state) {
                                   run_simdjson<simdjson::ondemand::parser>(state, inputs, decode_ondemand);
                                 });
    benchmark::RegisterBenchmark(
        ("BM_Kind_Simdjson/" + name).c_str(),
        [inputs = of_kind(tag)](benchmark::State& state) { run_simdjson(state, inputs, decode_simdjson); });
  }
#endif
}

BENCHMARK(BM_Mix_Strict);
BENCHMARK(BM_Mix_Buffered);
BENCHMARK(BM_Mix_Ondemand);
BENCHMARK(BM_Mix_Simdjson);
BENCHMARK(BM_Mix_SimdjsonParse);
BENCHMARK(BM_Mix_Nlohmann);
BENCHMARK(BM_Pmove_Strict);
BENCHMARK(BM_Pmove_Buffered);
BENCHMARK(BM_Pmove_Ondemand);
BENCHMARK(BM_Pmove_Simdjson);
BENCHMARK(BM_Pmove_SimdjsonParse);
BENCHMARK(BM_Pmove_Nlohmann);

// Keeps every repetition's rate for the ratio lines. The machine is shared,
// so the lines give the median of the repetitions (and, beside it, the best,
// the least disturbed one).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        per_second[run.run_name.function_name].push_back(items->second.value);
      }
    }
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static double best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
  std::map<std::string, std::vector<double>> per_second;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions, interleaved in random order, unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool has_repetitions = false;
  bool has_interleave = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_repetitions")) has_repetitions = true;
    if (std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving")) has_interleave = true;
  }
  if (!has_repetitions) args.push_back(repetitions.data());
  if (!has_interleave) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  register_kinds();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& r = reporter.per_second;
  auto line = [&](const std::string& what, const std::string& ours, const std::string& theirs) {
    if (!r.count(ours) || !r.count(theirs)) return;
    double ours_median = RatioReporter::median(r[ours]);
    double theirs_median = RatioReporter::median(r[theirs]);
    std::printf(
        "%-40s median: strict %.2f M msg/s, other %.2f M msg/s, strict time / other time = %.2f"
        " (best: %.2f)\n",
        what.c_str(), ours_median / 1e6, theirs_median / 1e6, theirs_median / ours_median,
        RatioReporter::best(r[theirs]) / RatioReporter::best(r[ours]));
  };
  std::printf("\n");
  line("mix vs simdjson On-Demand:", "BM_Mix_Strict", "BM_Mix_Ondemand");
  line("pmove vs simdjson On-Demand:", "BM_Pmove_Strict", "BM_Pmove_Ondemand");
  line("mix, buffered only vs simdjson On-Demand:", "BM_Mix_Buffered", "BM_Mix_Ondemand");
  line("pmove, buffered only vs simdjson On-Demand:", "BM_Pmove_Buffered", "BM_Pmove_Ondemand");
  line("mix vs simdjson DOM:", "BM_Mix_Strict", "BM_Mix_Simdjson");
  line("mix vs simdjson parse + tag only:", "BM_Mix_Strict", "BM_Mix_SimdjsonParse");
  line("mix vs nlohmann::json:", "BM_Mix_Strict", "BM_Mix_Nlohmann");
  line("pmove vs simdjson DOM:", "BM_Pmove_Strict", "BM_Pmove_Simdjson");
  line("pmove vs simdjson parse + tag only:", "BM_Pmove_Strict", "BM_Pmove_SimdjsonParse");
  line("pmove vs nlohmann::json:", "BM_Pmove_Strict", "BM_Pmove_Nlohmann");
  for (const char* tag : mix_kinds) {
    line(std::string(tag) + " vs simdjson On-Demand:", std::string("BM_Kind_Strict/") + tag,
         std::string("BM_Kind_Ondemand/") + tag);
  }
  for (const char* tag : mix_kinds) {
    line(std::string(tag) + " vs simdjson DOM:", std::string("BM_Kind_Strict/") + tag,
         std::string("BM_Kind_Simdjson/") + tag);
  }
  return 0;
}
