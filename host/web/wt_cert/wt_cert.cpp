#include "host/web/wt_cert/wt_cert.h"

#include <charconv>
#include <mutex>

#include "host/platform/install_settings/install_settings.h"
#include "host/platform/state_dir/state_dir.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/x509.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "velid-transport-web/tls.h"

namespace tavric_host::wt_cert {
namespace {

constexpr std::string_view kTarget = "tavric_host::wt_cert";
namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_created(std::string_view s) {
  s = trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = install_settings::read_optional(p);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Whether the stored key is the key of the stored certificate.
bool pair_matches(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = platform::crypto::parse_pem_certificate(cert_pem);
  auto key = platform::crypto::EcdsaP256PrivateKey::from_pkcs8_pem(key_pem);
  return cert && key && platform::crypto::certificate_matches_key(*cert, *key);
}

}  // namespace

WtCertSnapshot WtCertSnapshot::make(std::string cert_pem, std::string key_pem,
                                    const platform::crypto::Sha256Digest& sha256, std::uint64_t created) {
  std::string colon;
  const std::string upper = platform::crypto::hex_encode_upper(sha256);
  for (std::size_t i = 0; i < upper.size(); i += 2) {
    if (i > 0) colon.push_back(':');
    colon.append(upper, i, 2);
  }
  return WtCertSnapshot{std::move(cert_pem), std::move(key_pem), platform::crypto::hex_encode(sha256), std::move(colon),
                        created};
}

std::optional<platform::crypto::Sha256Digest> leaf_cert_sha256_from_pem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body_at = begin + kBegin.size();
  const auto end = pem.find(kEnd, body_at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (const char c : pem.substr(body_at, end - body_at)) {
    if (c != ' ' && !(c >= '\t' && c <= '\r')) b64.push_back(c);
  }
  auto der = platform::crypto::base64_decode(b64);
  if (!der || der->empty()) return std::nullopt;
  auto d = platform::crypto::sha256(*der);
  if (!d) return std::nullopt;
  return *d;
}

Result<WtCertMaterial> generate_wt_cert_material() {
  auto gen = velid_transport_web::tls::generate_webtransport_cert("tavric-desktop", std::nullopt, {});
  if (!gen) return std::unexpected("WebTransport cert generation failed: " + gen.error());
  WtCertMaterial m{std::move(gen->cert_pem), std::move(gen->key_pem), gen->sha256, unix_now().value_or(0)};
  auto dir = state_dir::state_dir();
  if (!dir) return m;
  // Each file is replaced whole and owner-only; the key and certificate come
  // first and the age files last, so an interrupted set is either checked
  // and refused on load (a key that does not fit its certificate) or merely
  // looks older than it is.
  const std::pair<const char*, std::string> files[] = {
      {"wt-key.pem", m.key_pem},
      {"wt-cert.pem", m.cert_pem},
      {"wt-cert.sha256", platform::crypto::hex_encode(m.sha256)},
      {"wt-cert.created", std::to_string(m.created)},
      {"wt-cert.ver", "1"},
  };
  for (const auto& [name, text] : files) {
    if (auto r = install_settings::replace_private(*dir / name, text); !r) {
      TAVRIC_WARN(kTarget, "could not persist a WebTransport certificate file", {"file", name},
                  {"error", r.error().message});
    }
  }
  TAVRIC_INFO(kTarget, "generated + persisted a new WebTransport cert (valid 13 days)");
  return m;
}

Result<WtCertMaterial> load_or_create_wt_cert_timed(std::optional<std::uint64_t> now) {
  auto dir = state_dir::state_dir();
  if (!dir) return generate_wt_cert_material();
  auto created_text = read_text(*dir / "wt-cert.created");
  auto ver_text = read_text(*dir / "wt-cert.ver");
  if (!created_text || !ver_text) return generate_wt_cert_material();
  auto created = parse_created(*created_text);
  if (!created || trim(*ver_text) != "1") return generate_wt_cert_material();
  if (now) {
    const std::uint64_t age = *now > *created ? *now - *created : 0;
    if (age >= kRotationAgeSecs) return generate_wt_cert_material();
  }
  auto cert = read_text(*dir / "wt-cert.pem");
  auto key = read_text(*dir / "wt-key.pem");
  if (!cert || !key) return generate_wt_cert_material();
  auto hash = leaf_cert_sha256_from_pem(*cert);
  if (!hash) {
    TAVRIC_WARN(kTarget, "persisted WT cert unparseable — regenerating");
    return generate_wt_cert_material();
  }
  if (!pair_matches(*cert, *key)) {
    TAVRIC_WARN(kTarget, "persisted WT key does not belong to its certificate — regenerating");
    return generate_wt_cert_material();
  }
  TAVRIC_INFO(kTarget, "reusing persisted WebTransport cert (fingerprint recomputed from PEM)");
  return WtCertMaterial{std::move(*cert), std::move(*key), *hash, *created};
}

Result<WtCertMaterial> load_or_create_wt_cert() { return load_or_create_wt_cert_timed(unix_now()); }

WtCertificate::WtCertificate(std::shared_ptr<const WtCertSnapshot> first, std::shared_ptr<CertPublication> publication)
    : current_(std::move(first)),
      publication_(std::move(publication)),
      rotations_(platform::runtime::watch::channel<std::uint64_t>(0).first) {}

void WtCertificate::publish(const WtCertSnapshot& snap) const {
  if (!publication_) return;
  publication_->publish_wt_cert_sha256_hex(snap.sha256_hex);
  publication_->publish_cert_fingerprint(snap.fingerprint);
}

Result<std::shared_ptr<WtCertificate>> WtCertificate::load_or_create(std::shared_ptr<CertPublication> publication) {
  auto m = load_or_create_wt_cert();
  if (!m) return std::unexpected(m.error());
  auto snap = std::make_shared<const WtCertSnapshot>(
      WtCertSnapshot::make(std::move(m->cert_pem), std::move(m->key_pem), m->sha256, m->created));
  auto cert = std::make_shared<WtCertificate>(std::move(snap), std::move(publication));
  cert->publish(*cert->current_);
  return cert;
}

std::shared_ptr<const WtCertSnapshot> WtCertificate::snapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

Result<bool> WtCertificate::rotate_if_due(std::uint64_t now) {
  const auto snap = snapshot();
  const std::uint64_t age = now > snap->created ? now - snap->created : 0;
  if (age < kRotationAgeSecs) return false;
  auto m = generate_wt_cert_material();
  if (!m) return std::unexpected(m.error());
  auto next = std::make_shared<const WtCertSnapshot>(
      WtCertSnapshot::make(std::move(m->cert_pem), std::move(m->key_pem), m->sha256, m->created));
  {
    std::unique_lock lock(mu_);
    current_ = next;
  }
  publish(*next);
  rotations_.send_modify([](std::uint64_t& v) { ++v; });
  TAVRIC_INFO(kTarget, "WebTransport certificate rotated in place (day-10 rule); new handshakes use it",
              {"fingerprint", next->fingerprint});
  return true;
}

platform::runtime::Task<void> WtCertificate::run_rotation(std::shared_ptr<WtCertificate> self) {
  platform::runtime::Interval tick = platform::runtime::interval(std::chrono::seconds(kRotationCheckSecs));
  for (;;) {
    co_await tick.tick();
    if (auto r = self->rotate_if_due(state_dir::now_secs()); !r) {
      TAVRIC_WARN(kTarget, "WebTransport certificate rotation failed — keeping the current certificate",
                  {"error", r.error()});
    }
  }
}

void CertPublication::publish_cert_fingerprint(std::string_view fingerprint) {
  std::unique_lock lock(fingerprint_.mu);
  fingerprint_.value = std::string(fingerprint);
}

void CertPublication::publish_wt_cert_sha256_hex(std::string_view hex) {
  std::unique_lock lock(hex_.mu);
  hex_.value = std::string(hex);
}

std::optional<std::string> CertPublication::cert_fingerprint() const {
  std::shared_lock lock(fingerprint_.mu);
  return fingerprint_.value;
}

std::optional<std::string> CertPublication::wt_cert_sha256_hex() const {
  std::shared_lock lock(hex_.mu);
  return hex_.value;
}

}  // namespace tavric_host::wt_cert
