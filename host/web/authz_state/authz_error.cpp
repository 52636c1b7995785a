/*
 * Turns the authorisation refusals into short text of the form Name(Inner). Both debug methods
 * start from the kind and then append the error held in the variant, so nested refusals read from
 * the outside in, as in Establish(Identity(NonceMismatch)). The kind and the wrapped error are set
 * separately, and the text shows each as it stands.
 */
#include "host/web/authz_state/authz_error.h"

#include <type_traits>

namespace tavric_host::authz_state {

namespace {

// An empty variant gives an empty string, so a kind built without a wrapped error prints bare,
// with no parentheses.
std::string inner_debug(const std::variant<std::monostate, authz_oidc::OidcError, authz::IdentityError>& inner) {
  if (const auto* oidc = std::get_if<authz_oidc::OidcError>(&inner)) return "(" + oidc->debug() + ")";
  if (const auto* identity = std::get_if<authz::IdentityError>(&inner)) {
    return "(" + std::string(authz::name_of(*identity)) + ")";
  }
  return {};
}

}  // namespace

std::string EstablishError::debug() const {
  switch (kind) {
    case Kind::Oidc: return "Oidc" + inner_debug(inner);
    case Kind::PasskeyRequired: return "PasskeyRequired";
    case Kind::Identity: return "Identity" + inner_debug(inner);
  }
  return "Unknown";
}

std::string_view name_of(AuthzError::Kind kind) noexcept {
  using Kind = AuthzError::Kind;
  switch (kind) {
    case Kind::Stopping: return "Stopping";
    case Kind::LifecycleChanged: return "LifecycleChanged";
    case Kind::Identity: return "Identity";
    case Kind::Establish: return "Establish";
    case Kind::Connect: return "Connect";
    case Kind::Reserve: return "Reserve";
    case Kind::WrongState: return "WrongState";
    case Kind::Csprng: return "Csprng";
    case Kind::Admit: return "Admit";
    case Kind::DeviceAccessDenied: return "DeviceAccessDenied";
    case Kind::DeviceConsoleUnavailable: return "DeviceConsoleUnavailable";
  }
  return "Unknown";
}

std::string AuthzError::debug() const {
  std::string out(name_of(kind));
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // These three types are named through a free function; the other non-empty alternatives
        // bring their own debug method. A new alternative must do one or the other, or this
        // visitor does not compile.
        if constexpr (std::is_same_v<T, authz::IdentityError> || std::is_same_v<T, authz::ReserveError> ||
                      std::is_same_v<T, authz::AdmitError>) {
          out += "(" + std::string(authz::name_of(value)) + ")";
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          out += "(" + value.debug() + ")";
        }
      },
      inner);
  return out;
}

}  // namespace tavric_host::authz_state
