// The two signature checks of remote sign-in beside bare OpenSSL:
//
//   BM_VerifyIdToken     OidcVerifier::verify of an RS256 ID token, keys fresh
//   BM_OpensslRs256      the same token split, base64url-decoded and verified
//   BM_VerifyPop         verify_pop of a P-256 proof (thumbprint, key import,
//                        transcript, signature)
//   BM_OpensslP256       the same transcript and signature verified under a
//                        key OpenSSL already holds
//   BM_OpensslP256Import the same, importing the key from its point each time
//
// After the runs it prints each pair's ratio beside its goal; on a busy
// machine repeat the runs and the medians are compared.
//
//   build/release/bench/authz_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/authz/capability_table.h"
#include "host/web/authz_connect/pop.h"
#include "host/web/authz_oidc/verifier.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/runtime/runtime.h"
#include "tavric-saas-rpc/names.h"

namespace {

namespace rt = platform::runtime;
namespace oidc = tavric_host::authz_oidc;
namespace authz = tavric_host::authz;
namespace connect = tavric_host::authz_connect;
using platform::crypto::ByteView;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kIssuer = "https://login.example/api/realms/velid";

std::string b64url(ByteView bytes) { return platform::crypto::base64url_encode(bytes); }
std::string b64url(const std::string& text) {
  return b64url(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));  // NOLINT
}

void die(const char* what) {
  std::fprintf(stderr, "authz_bench: %s\n", what);
  std::abort();
}

// An RSA-2048 signing key, its JWK members and a signed ID token.
struct RsaFixture {
  EVP_PKEY* key = nullptr;
  std::string n, e, token;

  RsaFixture() {
    key = EVP_RSA_gen(2048);
    if (key == nullptr) die("RSA key generation failed");
    n = component(OSSL_PKEY_PARAM_RSA_N);
    e = component(OSSL_PKEY_PARAM_RSA_E);
    const std::string header = R"({"alg":"RS256","typ":"JWT","kid":"k1"})";
    const std::string claims = R"({"iss":")" + std::string(kIssuer) + R"(","sub":"user-1","aud":"host-client","exp":)" +
                               std::to_string(kNow + 300) + R"(,"iat":)" + std::to_string(kNow) +
                               R"(,"nonce":"pk1.300.)" + std::string(64, 'a') +
                               R"(","email":"ada@example.com","email_verified":true})";
    const std::string input = b64url(header) + "." + b64url(claims);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),  // NOLINT
                       input.size()) != 1) {
      die("RSA signing failed");
    }
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()),  // NOLINT
                       input.size()) != 1) {
      die("RSA signing failed");
    }
    sig.resize(len);
    token = input + "." + b64url(sig);
  }
  ~RsaFixture() { EVP_PKEY_free(key); }
  RsaFixture(const RsaFixture&) = delete;
  RsaFixture& operator=(const RsaFixture&) = delete;

 private:
  std::string component(const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) die("RSA component missing");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return b64url(bytes);
  }
};

const RsaFixture& rsa() {
  static const RsaFixture fixture;
  return fixture;
}

// Hands out one key set, fetched once; the verifier then holds it fresh.
class FixedKeys final : public oidc::JwksSource {
 public:
  rt::Task<std::expected<oidc::KeySet, oidc::FetchError>> fetch(std::string /*issuer*/) override {
    auto key = platform::crypto::RsaPublicKey::from_jwk(rsa().n, rsa().e);
    if (!key) die("the JWK does not make a key");
    co_return oidc::KeySet{oidc::Jwk{"k1", "RSA", "RS256", "sig", std::move(*key)}};
  }
};

void BM_VerifyIdToken(benchmark::State& state) {
  auto http = std::make_shared<oidc::HttpJwksSource>();
  auto edge = std::make_shared<oidc::EdgePolicy>(http, oidc::Issuers{"https://accounts.example", std::string(kIssuer)});
  edge->set_policies(std::vector<oidc::ProviderPolicy>{{"host-client", {}, oidc::Provider::Velid}});
  oidc::OidcOptions options;
  options.edge = edge;
  options.jwks = std::make_shared<FixedKeys>();
  oidc::OidcVerifier verifier(std::move(options));
  rt::Runtime runtime = rt::Runtime::current_thread();
  const std::string& token = rsa().token;
  if (!runtime.block_on(verifier.verify("velid", token, kNow))) die("the token does not verify");
  // The loop runs inside one task, as the sign-in requests do on the host.
  runtime.block_on([&]() -> rt::Task<void> {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      auto claims = co_await verifier.verify("velid", token, kNow);
      if (!claims) state.SkipWithError("the token stopped verifying");
      benchmark::DoNotOptimize(claims);
    }
  }());
}
BENCHMARK(BM_VerifyIdToken);

// What a user of OpenSSL alone does for the same token: split it, decode its
// three parts from base64url, verify the signature with a key made once.
void BM_OpensslRs256(benchmark::State& state) {
  const std::string& token = rsa().token;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    const std::string_view view(token);
    auto header = platform::crypto::base64url_decode(view.substr(0, first));
    auto claims = platform::crypto::base64url_decode(view.substr(first + 1, second - first - 1));
    auto sig = platform::crypto::base64url_decode(view.substr(second + 1));
    if (!header || !claims || !sig) state.SkipWithError("decoding failed");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const int ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, rsa().key) == 1 &&
                   EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                    reinterpret_cast<const unsigned char*>(token.data()), second) == 1;  // NOLINT
    if (!ok) state.SkipWithError("the signature does not verify");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_OpensslRs256);

// A viewer key, a capability and the viewer's signature over its transcript.
struct PopFixture {
  platform::crypto::EcdsaP256PrivateKey key = *platform::crypto::EcdsaP256PrivateKey::generate();
  connect::PopJwk jwk;
  authz::PendingCapability capability;
  std::vector<std::uint8_t> transcript;
  platform::crypto::EcdsaP256Signature signature{};
  std::array<std::uint8_t, 65> point{};

  PopFixture() {
    point = *key.public_key().uncompressed();
    jwk = connect::PopJwk{b64url(ByteView(point.data() + 1, 32)), b64url(ByteView(point.data() + 33, 32))};
    capability.capability_id = std::string(64, 'c');
    capability.edge = authz::EdgeId{"host-node-identity"};
    for (std::size_t i = 0; i < capability.challenge.size(); ++i) {
      capability.challenge[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    capability.attempt_id = 42;
    capability.pop_key_thumbprint = jwk.thumbprint();
    transcript = tavric_saas_rpc::pop_transcript(capability.capability_id, capability.challenge, capability.edge.id,
                                                 capability.attempt_id);
    signature = *key.sign(transcript);
  }
};

const PopFixture& pop() {
  static const PopFixture fixture;
  return fixture;
}

void BM_VerifyPop(benchmark::State& state) {
  const PopFixture& f = pop();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto ok = connect::verify_pop(f.jwk, f.signature, *f.capability.pop_key_thumbprint, f.capability);
    if (!ok) state.SkipWithError("the proof does not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyPop);

bool openssl_p256_verify(EVP_PKEY* key, const PopFixture& f) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(f.signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(f.signature.data() + 32, 32, nullptr);
  if (ECDSA_SIG_set0(sig.get(), r, s) != 1) return false;
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool ok = der_len > 0 && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), f.transcript.data(),
                                   f.transcript.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

void BM_OpensslP256(benchmark::State& state) {
  const PopFixture& f = pop();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    if (!openssl_p256_verify(f.key.public_key().native(), f)) state.SkipWithError("the signature does not verify");
  }
}
BENCHMARK(BM_OpensslP256);

void BM_OpensslP256Import(benchmark::State& state) {
  const PopFixture& f = pop();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.point.data(), f.point.size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
      state.SkipWithError("the point does not import");
      break;
    }
    const bool ok = openssl_p256_verify(key, f);
    EVP_PKEY_free(key);
    if (!ok) state.SkipWithError("the signature does not verify");
  }
}
BENCHMARK(BM_OpensslP256Import);

// Keeps each benchmark's CPU time per iteration (the median when runs are
// repeated) so the ratios can be printed.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      if (usable && !run.error_occurred && run.iterations > 0) ns_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* ours, const char* theirs, double goal) const {
    auto a = ns_.find(ours);
    auto b = ns_.find(theirs);
    if (a == ns_.end() || b == ns_.end()) return;
    std::printf("%-18s / %-22s = %.3f (goal <= %.1f)\n", ours, theirs, a->second / b->second, goal);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("BM_VerifyIdToken", "BM_OpensslRs256", 1.3);
  reporter.ratio("BM_VerifyPop", "BM_OpensslP256", 1.2);
  reporter.ratio("BM_VerifyPop", "BM_OpensslP256Import", 1.2);
  benchmark::Shutdown();
  return 0;
}
