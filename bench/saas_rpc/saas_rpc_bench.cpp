// Two speed goals of the edge contract, each measured side by side in one run
// (one of each per iteration, alternating which goes first):
//   - BM_ReorderedBesideOwn: decoding a ConnCapability that a peer sent with
//     its fields in another order and two more fields, over decoding the
//     host's own bytes of the same record; goal "ratio" <= 1.5.
//   - BM_VerifiesForBesideBare: device_link::verifies_for over a bare
//     libsodium verify of the same signature and bytes; goal "ratio" <= 1.1.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/serial/message.h"
#include "tavric-saas-rpc/connect_messages.h"
#include "tavric-saas-rpc/device_link.h"

namespace {

namespace serial = platform::serial;
namespace payload = tavric_saas_rpc::payload;
using tavric_saas_rpc::ConnCapability;

ConnCapability sample() {
  ConnCapability cap;
  cap.attempt_id = 1'234'567;
  cap.reserve_by_unix = 1'700'000'060;
  cap.issued_mode = 1;
  cap.capability = std::string(64, 'c');
  cap.challenge = std::vector<std::uint8_t>(32, 0xEE);
  cap.grant_id = std::vector<std::uint8_t>(16, 1);
  cap.host_node_id = std::string(64, 'a');
  cap.pop_key_thumbprint = std::string(43, 't');
  cap.wt_candidates = {"192.0.2.1:4433", "[2001:db8::1]:4433"};
  cap.wt_cert_sha256 = std::string(64, 'f');
  return cap;
}

// The edge's declaration: the same fields in reverse wire order, with two more.
struct PeerCapability {
  static constexpr std::string_view kName = "tavricconnect.ConnCapability";
  static constexpr std::string_view kCppName = "PeerCapability";
  // Defaulting to sample() makes PeerCapability{} carry the same values the host encodes, so the
  // two decodes differ in layout and the two extra fields, not in shared data.
  ConnCapability value = sample();
  std::string region = "eu-west";
  std::uint64_t trace = 42;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r) {
    auto own = ConnCapability::field_list(r);
    if (!own) return own;
    std::vector<serial::FieldInfo> out(own->rbegin(), own->rend());
    // Index 3 falls after wt_cert_sha256, wt_candidates and pop_key_thumbprint of the reversed
    // list, so region becomes the fourth field and host_node_id the fifth. write_fields passes
    // values without names, so it has to follow exactly this order.
    out.insert(out.begin() + 3, {"region", -1, payload::field_type(payload::Kind::text)});
    out.push_back({"trace", -1, payload::field_type(payload::Kind::u64)});
    return out;
  }
  static serial::Result<void> write_fields(const PeerCapability& p, serial::WriteContext& ctx) {
    const ConnCapability& c = p.value;
    serial::Result<void> ok;
    // ok keeps the first failure: once it is set, each later w call does nothing and that error is
    // returned. The comma operator runs the calls below strictly left to right, so their order in
    // the text is the order of the writes.
    const auto w = [&](const auto& v) {
      if (ok) ok = payload::write_value(ctx, v);
    };
    // Reverse of the host's wire order, "region" fourth and "trace" last.
    w(c.wt_cert_sha256), w(c.wt_candidates), w(c.pop_key_thumbprint), w(p.region), w(c.host_node_id), w(c.grant_id),
        w(c.device_link), w(c.challenge), w(c.capability), w(c.issued_mode), w(c.reserve_by_unix), w(c.attempt_id),
        w(p.trace);
    return ok;
  }
  // The edge registry is used for encoding alone, so both readers report success and leave the
  // output untouched.
  static serial::Result<void> read_fields(serial::ReadContext& /*ctx*/, PeerCapability& /*out*/) { return {}; }
  static serial::Result<void> read_compatible(serial::ReadContext& /*ctx*/, const serial::Resolved& /*r*/,
                                              PeerCapability& /*out*/) {
    return {};
  }
};

template <class Work>
std::chrono::nanoseconds timed(const Work& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::steady_clock::now() - start;
}

// Each iteration runs both callables once, so a slow phase of the machine falls on both sums. The
// baseline leads in the first iteration and the subject in the second, which spreads the effect of
// warm caches over both.
template <class Subject, class Baseline>
void side_by_side(benchmark::State& state, const Subject& subject, const Baseline& baseline) {
  std::chrono::nanoseconds subject_total{0};
  std::chrono::nanoseconds baseline_total{0};
  bool subject_first = false;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::chrono::nanoseconds t{0};
    if (subject_first) {
      t = timed(subject);
      baseline_total += timed(baseline);
    } else {
      baseline_total += timed(baseline);
      t = timed(subject);
    }
    subject_first = !subject_first;
    subject_total += t;
    // The library gets the subject's time alone, in seconds, as the iteration's time and sizes the
    // run by it; the baseline shows up just in the counters. Benchmarks that call this must
    // therefore be registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(t).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["subject_ns"] = static_cast<double>(subject_total.count()) / n;
  state.counters["baseline_ns"] = static_cast<double>(baseline_total.count()) / n;
  // The ratio compares sums and is no average of per-iteration ratios: 3000 ns over 2000 ns gives
  // 1.5. The floor of 1 keeps a zero baseline sum from dividing by zero.
  state.counters["ratio"] = static_cast<double>(subject_total.count()) /
                            static_cast<double>(std::max<std::int64_t>(baseline_total.count(), 1));
}

void BM_ReorderedBesideOwn(benchmark::State& state) {
  const serial::Registry host = payload::registry_of<ConnCapability>();
  serial::Registry edge;
  if (!serial::register_struct<PeerCapability>(edge)) std::abort();
  const auto own = serial::encode(host, sample()).value();
  const auto reordered = serial::encode(edge, PeerCapability{}).value();
  // Checks before timing that the reordered bytes decode to the same record, with region and trace
  // dropped; otherwise the ratio would compare different work.
  if (serial::decode<ConnCapability>(host, reordered).value() != sample()) std::abort();
  side_by_side(
      state,
      [&] {
        auto r = serial::decode<ConnCapability>(host, reordered);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto r = serial::decode<ConnCapability>(host, own);
        benchmark::DoNotOptimize(r);
      });
}
BENCHMARK(BM_ReorderedBesideOwn)->UseManualTime();

void BM_VerifiesForBesideBare(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto key = platform::crypto::Ed25519PrivateKey::from_seed(seed);
  if (!key) std::abort();
  namespace link = tavric_saas_rpc::device_link;
  const auto signed_link =
      link::sign(*key, "https://login.example/realms/r", "subject-1", "o@example.com", 1'700'000'000);
  if (!signed_link) std::abort();
  const auto bytes = link::signed_bytes(*signed_link).value();
  const auto public_key = key->public_key();
  // Ed25519 signing is deterministic, so signing the same bytes with the same key again gives the
  // same signature.
  const auto signature = key->sign(bytes).value();
  side_by_side(
      state,
      [&] {
        // Both sides abort on a failed verify, as a rejected signature could return early and its
        // time would mean nothing.
        const bool ok = link::verifies_for(*signed_link, signed_link->host_public_key);
        if (!ok) std::abort();
      },
      [&] {
        const int r = crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(), public_key.data());
        if (r != 0) std::abort();
      });
}
BENCHMARK(BM_VerifiesForBesideBare)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
