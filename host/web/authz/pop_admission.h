// The authorisation state as session admission sees it: the capabilities the
// edge bound to a viewer's key, the quarantine reservations of relayed
// sessions, and the proof-of-possession admission that turns a reservation
// into a live principal.
//
//   auto state = AuthzState::create();
//   state->offer_capability({.id = "cap-1", .pop = PopBinding{thumbprint, transcript}});
//   auto reservation = state->reserve("cap-1");          // held while in quarantine
//   auto admitted = co_await state->claim_and_admit(*reservation, claim);
//   // admitted: SessionHandle{connection_id, generation}, or an AuthzError
//
// Rules: a capability is claimed once; a reservation dropped without being
// consumed frees its quarantine slot; a reservation taken before `stop`
// belongs to an ended lifecycle and admits nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"

#include "host/web/authz/principal_authority.h"
#include "host/web/authz/principal_registry.h"
#include "host/web/authz/session_handle.h"

namespace tavric_host::authz {

// The proof-of-possession claim read from a viewer: the JWK's "x" and "y"
// exactly as received and the decoded signature bytes.
struct PopClaim {
  std::string x;
  std::string y;
  std::vector<std::uint8_t> signature;
};

// Why a claim did not admit, in the order the checks run.
enum class ConnectError : std::uint8_t {
  PopRequired,      // the capability demands a claim and none came
  PopNotExpected,   // a claim came for a capability bound to no key
  PopKeyMismatch,   // the JWK's thumbprint is not the one bound to the capability
  PopKeyInvalid,    // "x"/"y" are not 32-byte base64url coordinates of a P-256 point
  PopVerifyFailed,  // the signature does not verify over the capability's transcript
  AlreadyClaimed,   // the capability was claimed before (single use)
};

struct AuthzError {
  enum class Kind : std::uint8_t {
    StaleReservation,   // the reservation belongs to an ended lifecycle
    UnknownCapability,  // the reserved capability is gone
    Connect,            // a proof-of-possession or capability failure
    Stopped,            // the authorisation state has stopped
  };
  Kind kind = Kind::Connect;
  ConnectError connect = ConnectError::PopVerifyFailed;  // meaningful for Kind::Connect

  friend bool operator==(const AuthzError&, const AuthzError&) = default;
  // "Connect(PopVerifyFailed)", "StaleReservation", ...
  std::string debug() const;
};

// What the edge bound a capability to: the viewer key's RFC 7638 thumbprint
// (base64url SHA-256) and the transcript the viewer signs.
struct PopBinding {
  std::string thumbprint;
  std::vector<std::uint8_t> transcript;
};

struct Capability {
  std::string id;
  std::optional<PopBinding> pop;  // none: no claim is asked for
};

// The RFC 7638 thumbprint of an EC P-256 JWK: base64url (no padding) of the
// SHA-256 of {"crv":"P-256","kty":"EC","x":...,"y":...}.
std::string ec_jwk_thumbprint(std::string_view x, std::string_view y);

namespace internal {
struct AuthzShared;
}

// The reservation of one quarantine slot for a relayed viewer. Dropping it
// while not consumed releases the slot; dropping a consumed one does nothing.
class QuarantineReservation {
 public:
  QuarantineReservation(QuarantineReservation&& other) noexcept;
  QuarantineReservation& operator=(QuarantineReservation&&) = delete;
  QuarantineReservation(const QuarantineReservation&) = delete;
  ~QuarantineReservation();

  std::uint64_t connection_id() const { return connection_id_; }
  const std::string& capability_id() const { return capability_id_; }
  bool consumed() const { return consumed_; }

 private:
  friend class AuthzState;
  QuarantineReservation(std::shared_ptr<internal::AuthzShared> shared, std::string capability_id,
                        std::uint64_t connection_id, std::uint64_t epoch)
      : shared_(std::move(shared)),
        capability_id_(std::move(capability_id)),
        connection_id_(connection_id),
        epoch_(epoch) {}

  std::shared_ptr<internal::AuthzShared> shared_;
  std::string capability_id_;
  std::uint64_t connection_id_ = 0;
  std::uint64_t epoch_ = 0;
  bool consumed_ = false;
};

struct AuthzOptions {
  RegistryClocks clocks = system_clocks();
  // Where renewals read the grants; none: every renewal finds the store unavailable.
  std::shared_ptr<GrantStore> grants;
};

class AuthzState final : public PrincipalAuthority {
 public:
  static std::shared_ptr<AuthzState> create(AuthzOptions options = {});

  // The edge offers a capability (replaces one with the same id).
  void offer_capability(Capability capability);
  // Reserves a quarantine slot for the capability; none when it is unknown or
  // the state has stopped.
  std::optional<QuarantineReservation> reserve(std::string_view capability_id);
  // Verifies the claim against the reserved capability, claims it (single
  // use) and admits the principal. On success the reservation is consumed and
  // its quarantine slot freed.
  platform::runtime::Task<std::expected<SessionHandle, AuthzError>> claim_and_admit(QuarantineReservation& reservation,
                                                                                    std::optional<PopClaim> claim);
  // Whether `claim` proves the key the reserved capability is bound to,
  // without claiming it or touching the reservation (`claim_and_admit`
  // checks it all again).
  std::expected<void, AuthzError> verify_proof(const QuarantineReservation& reservation, const PopClaim& claim) const;

  // The principals of the admitted remote sessions.
  PrincipalRegistry& registry() const noexcept override { return *registry_; }
  // Renews the session's lease against its grant in the store.
  platform::runtime::Task<RenewOutcome> renew(SessionHandle handle) override;

  // Ends the lifecycle: reservations taken before admit nothing, and every
  // admitted principal is dropped.
  void stop();
  std::size_t quarantined() const;
  bool is_live(const SessionHandle& handle) const;

  explicit AuthzState(std::shared_ptr<internal::AuthzShared> shared, AuthzOptions options = {})
      : shared_(std::move(shared)),
        registry_(std::make_shared<PrincipalRegistry>(std::move(options.clocks))),
        grants_(std::move(options.grants)) {}

 private:
  // The reserved capability's binding (none: no claim is asked for).
  std::expected<std::optional<PopBinding>, AuthzError> binding_of(const QuarantineReservation& reservation) const;

  std::shared_ptr<internal::AuthzShared> shared_;
  std::shared_ptr<PrincipalRegistry> registry_;
  std::shared_ptr<GrantStore> grants_;
};

}  // namespace tavric_host::authz
