// Scanning a 1 KB $filter text, beside two floors over the same bytes: memchr
// for the spaces (what any scan must at least touch) and one table lookup per
// byte (the least a byte-class automaton does). Allocations are counted through
// the global operator new: scanning into a reused list must make none.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bench/allocation_count/allocation_count.h"
#include "velid-webdata/odata_query/lexer.h"

namespace {

namespace lx = velid_webdata_odata_query::lexer;

// A filter of the shapes real requests carry, repeated to just over 1 KB.
std::string filter_text() {
  const std::string clause =
      "(Price gt 5.5 and startswith(Name,'Ab') and Created lt 2024-01-02T03:04:05Z) or "
      "(Ns.Kind eq Ns.Color'Red' and Id in (1,-2,3e10) and @Core.Tag#q ne 'x''y' and "
      "Ref eq 01234567-89ab-cdef-0123-456789abcdef and Caf\xC3\xA9 ne \"j\\\"s\") or ";
  std::string s;
  while (s.size() < 1024) s += clause;
  s += "true";
  return s;
}

const std::string& text() {
  static const std::string t = filter_text();
  return t;
}

void BM_LexReusedList(benchmark::State& state) {
  const std::string& t = text();
  std::vector<lx::Token> tokens;
  lx::lex_into(t, tokens);  // the list reaches its size once
  const std::size_t before = allocations_so_far();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    lx::lex_into(t, tokens);
    benchmark::DoNotOptimize(tokens.data());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["tokens"] = static_cast<double>(tokens.size());
  state.counters["allocs_per_scan"] = static_cast<double>(allocations_so_far() - before) / iterations;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_LexReusedList);

void BM_LexFreshList(benchmark::State& state) {
  const std::string& t = text();
  const std::size_t before = allocations_so_far();
  std::size_t count = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto tokens = lx::lex(t);
    count = tokens.size();
    benchmark::DoNotOptimize(tokens.data());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["tokens"] = static_cast<double>(count);
  state.counters["allocs_per_scan"] = static_cast<double>(allocations_so_far() - before) / iterations;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_LexFreshList);

void BM_FloorMemchrSpaces(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::size_t spaces = 0;
    const char* p = t.data();
    const char* end = p + t.size();
    while ((p = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++spaces;
      ++p;
    }
    benchmark::DoNotOptimize(spaces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_FloorMemchrSpaces);

void BM_FloorByteClassLoop(benchmark::State& state) {
  const std::string& t = text();
  static const std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (int i = 0; i < 256; ++i) c[i] = static_cast<std::uint8_t>((i * 7) % 13);
    return c;
  }();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::size_t changes = 0;
    std::uint8_t prev = 0;
    for (const char ch : t) {
      const std::uint8_t k = kClass[static_cast<unsigned char>(ch)];
      changes += k != prev ? 1 : 0;
      prev = k;
    }
    benchmark::DoNotOptimize(changes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_FloorByteClassLoop);

}  // namespace

BENCHMARK_MAIN();
