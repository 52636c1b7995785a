// The refusals of the authorisation state, one value per step that can say
// no, with the refusing table's or check's own error inside.
//
//   AuthzError::connect({ConnectError::ConsentDenied}).debug();   // "Connect(ConsentDenied)"
//   AuthzError{AuthzError::Kind::Stopping}.debug();               // "Stopping"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host/web/authz/capability_table.h"
#include "host/web/authz/identity_table.h"
#include "host/web/authz/principal_registry.h"
#include "host/web/authz_connect/pop.h"
#include "host/web/authz_oidc/id_token.h"

namespace tavric_host::authz_state {

// Why a sign-in was not established.
struct EstablishError {
  enum class Kind : std::uint8_t { Oidc, PasskeyRequired, Identity };
  using Inner = std::variant<std::monostate, authz_oidc::OidcError, authz::IdentityError>;
  EstablishError() = default;
  explicit EstablishError(Kind k, Inner wrapped = {}) : kind(k), inner(std::move(wrapped)) {}
  Kind kind = Kind::Oidc;
  Inner inner;
  friend bool operator==(const EstablishError&, const EstablishError&) = default;
  // "Oidc(NonceMissing)", "PasskeyRequired", "Identity(NonceMismatch)"
  std::string debug() const;
};

struct AuthzError {
  enum class Kind : std::uint8_t {
    Stopping,
    LifecycleChanged,
    Identity,
    Establish,
    Connect,
    Reserve,
    WrongState,
    Csprng,
    Admit,
    DeviceAccessDenied,
    DeviceConsoleUnavailable,
  };
  using Inner = std::variant<std::monostate, authz::IdentityError, EstablishError, authz_connect::ConnectFailure,
                             authz::ReserveError, authz::AdmitError>;
  AuthzError() = default;
  explicit AuthzError(Kind k, Inner wrapped = {}) : kind(k), inner(std::move(wrapped)) {}
  Kind kind = Kind::Stopping;
  Inner inner;

  static AuthzError connect(authz_connect::ConnectFailure failure) {
    return AuthzError(Kind::Connect, std::move(failure));
  }
  static AuthzError connect(authz_connect::ConnectError error) {
    return connect(authz_connect::ConnectFailure{error, {}});
  }
  static AuthzError establish(EstablishError error) { return AuthzError(Kind::Establish, std::move(error)); }
  // The wrapped connect error, when this is a Connect refusal.
  const authz_connect::ConnectFailure* connect_failure() const {
    return std::get_if<authz_connect::ConnectFailure>(&inner);
  }

  friend bool operator==(const AuthzError&, const AuthzError&) = default;
  // The variant name, the wrapped error's debug form in parentheses.
  std::string debug() const;
};

std::string_view name_of(AuthzError::Kind kind) noexcept;

}  // namespace tavric_host::authz_state
