// The self-signed WebTransport certificate of the host's listener: made once,
// kept in the state folder, reused while younger than ten days, rotated in
// place after that, and published in its two fingerprint forms (the plain
// hex the viewer pages pin, the colon form the settings show) on the
// publication its owner hands it.
//
//   auto published = std::make_shared<wt_cert::CertPublication>();
//   auto cert = wt_cert::WtCertificate::load_or_create(published);  // publishes the fingerprints
//   auto snap = (*cert)->snapshot();                              // cert_pem, key_pem, sha256_hex, ...
//   spawn(wt_cert::WtCertificate::run_rotation(*cert));           // hourly check (actor mode)
//
// Files in the state folder: "wt-key.pem" (0600), "wt-cert.pem",
// "wt-cert.sha256" (for inspection, never read), "wt-cert.created",
// "wt-cert.ver". Each is replaced whole through a temporary file, and a
// stored key that does not belong to the stored certificate is never served:
// the pair is checked on load and regenerated, so a crash between two file
// writes cannot lock the host out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/crypto/hash.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::wt_cert {

template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::uint64_t kRotationAgeSecs = 864'000;  // 10 days
inline constexpr std::uint64_t kRotationCheckSecs = 3'600;

struct WtCertMaterial {
  std::string cert_pem;
  std::string key_pem;
  platform::crypto::Sha256Digest sha256{};
  std::uint64_t created = 0;
};

struct WtCertSnapshot {
  std::string cert_pem;
  std::string key_pem;
  std::string sha256_hex;   // 64 lowercase hex digits
  std::string fingerprint;  // "AB:CD:..." (95 characters)
  std::uint64_t created = 0;

  static WtCertSnapshot make(std::string cert_pem, std::string key_pem, const platform::crypto::Sha256Digest& sha256,
                             std::uint64_t created);
};

// A new certificate ("velid-node/tavric-desktop", DNS "localhost", 13 days),
// persisted when HOME is set. "WebTransport cert generation failed: ..." on failure.
Result<WtCertMaterial> generate_wt_cert_material();
// The stored certificate when it may be reused at `now` (Unix seconds; none
// when the clock reads before 1970), else a new one.
Result<WtCertMaterial> load_or_create_wt_cert_timed(std::optional<std::uint64_t> now);
Result<WtCertMaterial> load_or_create_wt_cert();
// SHA-256 of the DER of the first CERTIFICATE block; none when there is none
// or its body is not standard Base64.
std::optional<platform::crypto::Sha256Digest> leaf_cert_sha256_from_pem(std::string_view pem);

// What a certificate publishes of itself, each form with its lock: nothing
// before the first publication, then the certificate in force (a rotation
// publishes again).
class CertPublication {
 public:
  void publish_cert_fingerprint(std::string_view fingerprint);
  void publish_wt_cert_sha256_hex(std::string_view hex);
  std::optional<std::string> cert_fingerprint() const;
  std::optional<std::string> wt_cert_sha256_hex() const;

 private:
  struct Published {
    mutable std::shared_mutex mu;
    std::optional<std::string> value;
  };
  Published fingerprint_;
  Published hex_;
};

class WtCertificate {
 public:
  // Publishes the certificate, and each rotation's, on `publication` (none:
  // nowhere).
  static Result<std::shared_ptr<WtCertificate>> load_or_create(std::shared_ptr<CertPublication> publication = nullptr);

  std::shared_ptr<const WtCertSnapshot> snapshot() const;
  // A receiver of the rotation counter (0 at start, +1 per rotation).
  platform::runtime::watch::Receiver<std::uint64_t> subscribe() const { return rotations_.subscribe(); }
  std::uint64_t rotations() const { return *rotations_.borrow(); }
  // Rotates when the certificate in force is at least ten days old at `now`.
  Result<bool> rotate_if_due(std::uint64_t now);
  // Checks every hour, the first check at once; never ends by itself.
  static platform::runtime::Task<void> run_rotation(std::shared_ptr<WtCertificate> self);

  explicit WtCertificate(std::shared_ptr<const WtCertSnapshot> first,
                         std::shared_ptr<CertPublication> publication = nullptr);

 private:
  void publish(const WtCertSnapshot& snap) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const WtCertSnapshot> current_;
  std::shared_ptr<CertPublication> publication_;
  platform::runtime::watch::Sender<std::uint64_t> rotations_;
};

}  // namespace tavric_host::wt_cert
