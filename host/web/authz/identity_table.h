// The sign-in transactions of remote viewers: the edge begins one for an edge
// session and gets a transaction id and the nonce the viewer's OpenID Connect
// sign-in must carry; the verified token's nonce moves it to Verified; the
// grant step reads the identity and consumes it exactly once.
//
//   IdentityTable table;
//   auto begun = table.begin(host, edge_session, thumbprint, AccessMode::Control, now, 300);
//   table.verify_nonce(begun->txn_id, token_nonce, "velid", iss, sub, email, std::nullopt, now);
//   auto identity = table.consume(begun->txn_id, now);   // once; again: WrongState
//
// Nothing is persisted or logged; a refusal leaves the table as it was,
// except that touching an expired transaction removes it and `begin`'s sweep
// takes effect even when `begin` then refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/web/authz/grant.h"
#include "host/web/authz/id_gen.h"

namespace tavric_host::authz {

struct VerifiedIdentity {
  std::optional<std::uint64_t> passkey_verified_at_unix;
  std::string host_node_id;
  std::string edge_session_id;
  std::string provider;
  std::string issuer;
  std::string subject;
  std::string email;
  std::string pop_key_thumbprint;
  AccessMode requested_mode = AccessMode::View;
  friend bool operator==(const VerifiedIdentity&, const VerifiedIdentity&) = default;
};

enum class IdentityError : std::uint8_t { NotFound, Expired, WrongState, NonceMismatch, AtCapacity, Internal };
std::string_view name_of(IdentityError error) noexcept;

struct BegunIdentity {
  std::string txn_id;  // 32 hex characters
  std::string nonce;   // "pk1.<window seconds>.<64 hex>"
  std::uint64_t expires_at_unix = 0;
};

class IdentityTable {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::uint64_t kMaxTtlSecs = 300;

  // `passkey_minutes` reads the owner's passkey window when a transaction
  // begins (the access preferences; 5 minutes when not given).
  explicit IdentityTable(std::shared_ptr<IdGen> generator = std::make_shared<OsRng>(),
                         std::function<std::uint64_t()> passkey_minutes = {});

  std::expected<BegunIdentity, IdentityError> begin(std::string_view host_node_id, std::string_view edge_session_id,
                                                    std::string_view pop_key_thumbprint, AccessMode requested_mode,
                                                    std::uint64_t now_unix, std::uint64_t ttl_secs);
  struct TokenClaims {
    std::string provider;
    std::string issuer;
    std::string subject;
    std::string email;
    std::optional<std::uint64_t> passkey_verified_at_unix;
  };
  std::expected<void, IdentityError> verify_nonce(std::string_view txn_id, std::string_view nonce, TokenClaims claims,
                                                  std::uint64_t now_unix);
  std::expected<VerifiedIdentity, IdentityError> peek_verified(std::string_view txn_id, std::uint64_t now_unix);
  std::expected<VerifiedIdentity, IdentityError> consume(std::string_view txn_id, std::uint64_t now_unix);
  std::size_t clear();

 private:
  struct Pending {
    std::string nonce;
  };
  struct Consumed {};
  struct Entry {
    std::variant<Pending, VerifiedIdentity, Consumed> state;
    std::string host_node_id;
    std::string edge_session_id;
    std::string pop_key_thumbprint;
    std::uint64_t expires_at_unix = 0;
    AccessMode requested_mode = AccessMode::View;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  // The live entry under the id; an expired one is removed.
  std::expected<Entries::iterator, IdentityError> live_locked(std::string_view txn_id, std::uint64_t now_unix);
  std::expected<VerifiedIdentity, IdentityError> verified(std::string_view txn_id, std::uint64_t now_unix,
                                                          bool consume);

  std::shared_ptr<IdGen> generator_;
  std::function<std::uint64_t()> passkey_minutes_;
  std::mutex mutex_;
  Entries entries_;
};

}  // namespace tavric_host::authz
