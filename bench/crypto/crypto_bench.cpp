// Hot-path hashes on 1 MiB inputs (and a few small ones). scripts/crypto_bench.sh
// runs this beside `b3sum --num-threads 1` and `openssl speed` and prints ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/internal/blake3_compress.h"
#include "platform/crypto/xxh3.h"

namespace {

using namespace platform::crypto;
namespace b3 = platform::crypto::internal::blake3;

Bytes input_of(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  return data;
}

void run_blake3(benchmark::State& state, b3::Backend backend) {
  if (!b3::set_backend(backend)) {
    state.SkipWithError("backend not available");
    return;
  }
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  b3::set_backend(b3::best_available_backend());
}

void BM_Blake3(benchmark::State& state) { run_blake3(state, b3::best_available_backend()); }
void BM_Blake3Avx2(benchmark::State& state) { run_blake3(state, b3::Backend::avx2); }
void BM_Blake3Portable(benchmark::State& state) { run_blake3(state, b3::Backend::portable); }

void BM_Sha256(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL called directly, to show what our wrapper costs.
void BM_Sha256OpensslDirect(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Xxh3(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_64(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(kMiB);
BENCHMARK(BM_Blake3Avx2)->Arg(kMiB);
BENCHMARK(BM_Blake3Portable)->Arg(kMiB);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(kMiB);
BENCHMARK(BM_Sha256OpensslDirect)->Arg(kMiB);
BENCHMARK(BM_Xxh3)->Arg(kMiB);

}  // namespace

BENCHMARK_MAIN();
