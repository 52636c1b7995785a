// SRTP through the engine beside libsrtp2 called alone on the same packets,
// for both profiles we offer (AES-128-GCM and AES-128-CM with HMAC-SHA1-80):
//
// - Protect: the send path's last writer (marshals the packet into its one
//   buffer, protects in place, hands it to the link: here a link that sends
//   nothing), and the session's protect_rtp over the same bytes, against
//   libsrtp2's srtp_protect over the same bytes copied into a buffer.
// - Unprotect: the session's unprotect_rtp in place against srtp_unprotect,
//   each over the same protected packets copied in (a batch of 1,024 per
//   iteration, a fresh receiver each batch outside the timing: a receiver
//   refuses a replay).
//
// Argument 1: the payload size. compare.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/srtp/session.h"

namespace {

using namespace platform::webrtc;

constexpr std::size_t kBatch = 1024;

srtp::SessionKeys keys(SrtpProfile profile) {
  std::size_t salt = profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  return {.profile = profile,
          .local_key = Bytes(16, 0x11),
          .local_salt = Bytes(salt, 0x22),
          .remote_key = Bytes(16, 0x11),  // the same: one session protects what the other unprotects
          .remote_salt = Bytes(salt, 0x22)};
}

// The engine's session; a refused one stops the bench with the reason
// rather than being used.
std::unique_ptr<srtp::SrtpSession> engine_session(SrtpProfile profile) {
  auto s = srtp::SrtpSession::create(keys(profile));
  if (!s) {
    std::fprintf(stderr, "srtp_bench: %s\n", s.error().message.c_str());
    std::abort();
  }
  return std::move(*s);
}

// libsrtp2 alone, with the policy the engine uses. Whichever of the two
// runs first sets libsrtp2 up; the other's srtp_init then says bad_param.
srtp_t plain_session(SrtpProfile profile, bool outbound) {
  static const srtp_err_status_t inited = srtp_init();
  if (inited != srtp_err_status_ok && inited != srtp_err_status_bad_param) std::abort();
  srtp_policy_t policy{};
  if (profile == SrtpProfile::aead_aes_128_gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  auto k = keys(profile);
  Bytes master = k.local_key;
  master.insert(master.end(), k.local_salt.begin(), k.local_salt.end());
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  srtp_t s = nullptr;
  if (srtp_create(&s, &policy) != srtp_err_status_ok) std::abort();
  return s;
}

rtp::Packet packet(std::size_t payload) {
  rtp::Packet p;
  p.header.payload_type = 102;
  p.header.ssrc = 0x01020304;
  p.header.timestamp = 90000;
  p.payload = rtp::share(Bytes(payload, 0xAB));
  return p;
}

Bytes wire(const rtp::Packet& p) { return *p.marshal(); }

void set_sequence(std::uint8_t* b, std::uint16_t seq) {
  b[2] = static_cast<std::uint8_t>(seq >> 8);
  b[3] = static_cast<std::uint8_t>(seq);
}

SrtpProfile profile_of(const benchmark::State& state) {
  return state.range(1) == 0 ? SrtpProfile::aead_aes_128_gcm : SrtpProfile::aes128_cm_hmac_sha1_80;
}

void label(benchmark::State& state) {
  state.SetLabel(profile_of(state) == SrtpProfile::aead_aes_128_gcm ? "aead_aes_128_gcm" : "aes128_cm_hmac_sha1_80");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// ---------------------------------------------------------------- protect

void BM_WriterProtect(benchmark::State& state) {
  std::shared_ptr<srtp::SrtpSession> session = engine_session(profile_of(state));
  media::SrtpRtpWriter writer(session, [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
  auto p = packet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    ++p.header.sequence_number;
    auto n = writer.write_now(p);
    benchmark::DoNotOptimize(n);
  }
  label(state);
}

void BM_SessionProtect(benchmark::State& state) {
  auto session = engine_session(profile_of(state));
  Bytes plain = wire(packet(static_cast<std::size_t>(state.range(0))));
  Bytes buffer(plain.size() + srtp::kMaxTrailer);
  std::uint16_t seq = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::memcpy(buffer.data(), plain.data(), plain.size());
    set_sequence(buffer.data(), ++seq);
    auto n = session->protect_rtp(buffer, plain.size());
    benchmark::DoNotOptimize(n);
  }
  label(state);
}

void BM_PlainProtect(benchmark::State& state) {
  srtp_t session = plain_session(profile_of(state), true);
  Bytes plain = wire(packet(static_cast<std::size_t>(state.range(0))));
  Bytes buffer(plain.size() + srtp::kMaxTrailer);
  std::uint16_t seq = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::memcpy(buffer.data(), plain.data(), plain.size());
    set_sequence(buffer.data(), ++seq);
    int len = static_cast<int>(plain.size());
    auto status = srtp_protect(session, buffer.data(), &len);
    benchmark::DoNotOptimize(status);
  }
  srtp_dealloc(session);
  label(state);
}

// -------------------------------------------------------------- unprotect

// kBatch packets protected under the shared keys, sequence numbers 1..kBatch.
std::vector<Bytes> protected_batch(SrtpProfile profile, std::size_t payload) {
  auto session = engine_session(profile);
  Bytes plain = wire(packet(payload));
  std::vector<Bytes> out;
  for (std::size_t i = 1; i <= kBatch; ++i) {
    Bytes b(plain.size() + srtp::kMaxTrailer);
    std::memcpy(b.data(), plain.data(), plain.size());
    set_sequence(b.data(), static_cast<std::uint16_t>(i));
    auto n = session->protect_rtp(b, plain.size());
    if (!n) std::abort();
    b.resize(*n);
    out.push_back(std::move(b));
  }
  return out;
}

void batch_label(benchmark::State& state) {
  label(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch) * state.range(0));
}

void BM_SessionUnprotect(benchmark::State& state) {
  auto batch = protected_batch(profile_of(state), static_cast<std::size_t>(state.range(0)));
  Bytes buffer(batch[0].size());
  std::unique_ptr<srtp::SrtpSession> session;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    session.reset();
    session = engine_session(profile_of(state));
    state.ResumeTiming();
    for (const Bytes& b : batch) {
      std::memcpy(buffer.data(), b.data(), b.size());
      auto n = session->unprotect_rtp(buffer);
      if (!n) state.SkipWithError("refused");
      benchmark::DoNotOptimize(n);
    }
  }
  batch_label(state);
}

void BM_PlainUnprotect(benchmark::State& state) {
  auto batch = protected_batch(profile_of(state), static_cast<std::size_t>(state.range(0)));
  Bytes buffer(batch[0].size());
  srtp_t session = nullptr;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    if (session) srtp_dealloc(session);
    session = plain_session(profile_of(state), false);
    state.ResumeTiming();
    for (const Bytes& b : batch) {
      std::memcpy(buffer.data(), b.data(), b.size());
      int len = static_cast<int>(b.size());
      if (srtp_unprotect(session, buffer.data(), &len) != srtp_err_status_ok) state.SkipWithError("refused");
      benchmark::DoNotOptimize(len);
    }
  }
  if (session) srtp_dealloc(session);
  batch_label(state);
}

// Payload sizes: an Opus frame and a full video packet; profile 0 GCM, 1 CM-SHA1-80.
void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t profile : {0, 1})
    for (std::int64_t payload : {160, 1188}) b->Args({payload, profile});
}

BENCHMARK(BM_WriterProtect)->Apply(sizes);
BENCHMARK(BM_SessionProtect)->Apply(sizes);
BENCHMARK(BM_PlainProtect)->Apply(sizes);
BENCHMARK(BM_SessionUnprotect)->Apply(sizes);
BENCHMARK(BM_PlainUnprotect)->Apply(sizes);

// Fixed counts for instruction counts under callgrind (media_compare.sh
// --instructions): the difference of each pair is 2,000 packets (protect)
// or 2 batches of 1,024 (unprotect), free of the machine's load.
void fixed(benchmark::internal::Benchmark* b, std::int64_t n) {
  sizes(b);
  b->Iterations(n);
}
BENCHMARK(BM_WriterProtect)->Apply([](auto* b) { fixed(b, 2000); });
BENCHMARK(BM_WriterProtect)->Apply([](auto* b) { fixed(b, 4000); });
BENCHMARK(BM_SessionProtect)->Apply([](auto* b) { fixed(b, 2000); });
BENCHMARK(BM_SessionProtect)->Apply([](auto* b) { fixed(b, 4000); });
BENCHMARK(BM_PlainProtect)->Apply([](auto* b) { fixed(b, 2000); });
BENCHMARK(BM_PlainProtect)->Apply([](auto* b) { fixed(b, 4000); });
BENCHMARK(BM_SessionUnprotect)->Apply([](auto* b) { fixed(b, 2); });
BENCHMARK(BM_SessionUnprotect)->Apply([](auto* b) { fixed(b, 4); });
BENCHMARK(BM_PlainUnprotect)->Apply([](auto* b) { fixed(b, 2); });
BENCHMARK(BM_PlainUnprotect)->Apply([](auto* b) { fixed(b, 4); });

}  // namespace

BENCHMARK_MAIN();
