// Hot-path hashes on 1 MiB inputs (and a few small ones), and BLAKE3 streamed
// over 256 MiB in memory. scripts/crypto_bench.sh runs the streamed case beside
// `b3sum --num-threads 1` hashing the same bytes and prints the ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/internal/blake3_compress.h"
#include "platform/crypto/xxh3.h"

namespace {

using namespace platform::crypto;
namespace b3 = platform::crypto::internal::blake3;

// The pattern repeats every 64 KiB, so scripts/crypto_bench.sh can write the
// same bytes to a file for b3sum cheaply.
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
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(blake3(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  b3::set_backend(b3::best_available_backend());
}

void BM_Blake3(benchmark::State& state) { run_blake3(state, b3::best_available_backend()); }
void BM_Blake3Avx2(benchmark::State& state) { run_blake3(state, b3::Backend::avx2); }
void BM_Blake3Portable(benchmark::State& state) { run_blake3(state, b3::Backend::portable); }

// 256 MiB, far beyond the caches, fed to the incremental hasher in 1 MiB
// pieces as a caller streaming a file or a socket would, from an ordinary heap
// buffer. The label carries the digest, so the script can check that b3sum
// hashed the same bytes.
void BM_Blake3Stream(benchmark::State& state) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  Blake3Hash digest{};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    Blake3Hasher hasher;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      hasher.update(ByteView(data).subspan(at, std::min(kPiece, data.size() - at)));
    }
    digest = hasher.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  std::string hex;
  for (std::uint8_t b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  state.SetLabel(hex);
}

void BM_Sha256(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(sha256(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL called directly, to show what our wrapper costs.
void BM_Sha256OpensslDirect(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Xxh3(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(xxh3_64(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(kMiB / 64)->Arg(kMiB);
BENCHMARK(BM_Blake3Avx2)->Arg(kMiB);
BENCHMARK(BM_Blake3Portable)->Arg(kMiB);
BENCHMARK(BM_Blake3Stream)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(kMiB);
BENCHMARK(BM_Sha256OpensslDirect)->Arg(kMiB);
BENCHMARK(BM_Xxh3)->Arg(kMiB);

}  // namespace

BENCHMARK_MAIN();
