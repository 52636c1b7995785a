// Side by side, each transport-core path with its bare baseline:
//   BM_TryNow            vs BM_MutexAndBothClocks   goal ≤ 2×
//   BM_SignHint          vs BM_BareEd25519SignVerify goal ≤ 1.2×
//   BM_ReadLease         vs BM_NlohmannParseLease   goal ≤ 1.0×
// Run from a release build: build/release/bench/velid_clock_bench.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/p2p/endpoint_id.h"
#include "velid-transport-core/hlc/hlc.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/records.h"

namespace {

using namespace velid_transport_core;

void BM_TryNow(benchmark::State& state) {
  // One clock serves every iteration, so building it and its time source stays out of the
  // measurement.
  hlc::Hlc clock(std::make_shared<hlc::SystemClock>(), std::chrono::milliseconds(500), 0);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(clock.try_now());
  }
}
BENCHMARK(BM_TryNow);

// The floor for a clock reading that needs a lock and both system clocks. The guard lives for one
// iteration, so each turn pays for a lock and an unlock.
void BM_MutexAndBothClocks(benchmark::State& state) {
  std::mutex mu;
  std::uint64_t last = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    std::lock_guard lock(mu);
    timespec wall{};
    timespec mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Folding both readings into a value that is then consumed keeps either clock call from
    // looking unused.
    last += static_cast<std::uint64_t>(wall.tv_nsec) ^ static_cast<std::uint64_t>(mono.tv_nsec);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_MutexAndBothClocks);

// Both signing benchmarks take their event from here, so they sign the same fields; only the
// endpoint id differs, as it comes from the key each benchmark generates.
registry::GossipEvent event_of(const platform::p2p::SecretKey& key) {
  registry::GossipEvent e;
  e.type = 2;
  e.service = "tavric.connect";
  e.version = 1;
  e.contract_id = std::string(64, 'c');
  e.endpoint_id = key.public_id().to_string();
  e.timestamp_ms = 1'767'000'000'000;
  return e;
}

void BM_SignHint(benchmark::State& state) {
  const auto key = *platform::p2p::SecretKey::generate();
  const registry::GossipEvent e = event_of(key);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    // The second argument is the one given to hint_payload in the baseline, one more than the
    // event's timestamp.
    benchmark::DoNotOptimize(registry::sign_hint(e, 1'767'000'000'001, key));
  }
}
BENCHMARK(BM_SignHint);

// Signs and then verifies a payload that was built once before the loop, so the baseline holds
// only the cryptography and its contexts, not the cost of forming the payload.
void BM_BareEd25519SignVerify(benchmark::State& state) {
  const auto key = *platform::p2p::SecretKey::generate();
  const auto payload = registry::hint_payload(event_of(key), 1'767'000'000'001);
  const auto seed = key.export_secret_key();
  // OpenSSL takes the 32-byte seed as the raw Ed25519 private key. Both key objects belong to this
  // function and are freed after the loop.
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  const auto id = key.public_id();
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, id.bytes().data(), id.bytes().size());
  unsigned char sig[64];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    // The length goes in as the buffer's capacity and comes out as the signature's size, so it is
    // set again on every turn.
    std::size_t len = sizeof sig;
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL rejects a separate
    // digest here and signs in one call.
    EVP_DigestSignInit(s, nullptr, nullptr, nullptr, priv);
    EVP_DigestSign(s, sig, &len, payload.data(), payload.size());
    EVP_MD_CTX_free(s);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, pub);
    benchmark::DoNotOptimize(EVP_DigestVerify(v, sig, len, payload.data(), payload.size()));
    EVP_MD_CTX_free(v);
  }
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
}
BENCHMARK(BM_BareEd25519SignVerify);

// Encoded once by write_lease and kept for the life of the program, so both lease readers parse
// identical bytes and the returned reference stays valid.
const std::string& lease_bytes() {
  static const std::string bytes = [] {
    registry::EndpointLease l;
    l.endpoint_id = std::string(64, 'a');
    l.contract_id = std::string(64, 'c');
    l.service = "tavric.connect";
    l.version = 3;
    l.lease_expires_epoch_ms = 1'767'000'045'000;
    l.lease_seq = 1'767'000'000'001;
    l.alpn = "velid/1";
    l.serialization_modes = {"xser-xlang"};
    l.feature_flags = {"sessions", "streams"};
    l.direct_addrs = {"192.168.1.20:4433", "[fd00::20]:4433"};
    l.load = 0.25f;
    l.velid_version = "0.1.0";
    l.health_status = "ready";
    l.tags = {"desktop"};
    l.updated_at_epoch_ms = 1'767'000'000'000;
    std::string out;
    registry::write_lease(l, out);
    return out;
  }();
  return bytes;
}

void BM_ReadLease(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(registry::read_lease(lease_bytes()));
  }
  // Bytes are iterations times the lease length: 1000 turns over a 500-byte text would report
  // 500,000. The other reader uses the same formula, so the two byte rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lease_bytes().size()));
}
BENCHMARK(BM_ReadLease);

// Builds a generic JSON tree from the same text and stops there, without filling an EndpointLease.
void BM_NlohmannParseLease(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(nlohmann::json::parse(lease_bytes()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lease_bytes().size()));
}
BENCHMARK(BM_NlohmannParseLease);

}  // namespace

BENCHMARK_MAIN();
