#include "host/web/authz/registry_adapter.h"

#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/notify.h"

namespace tavric_host::authz {

namespace {

namespace hh = tavric_host_control::handles;
using tavric_host_control::model::session::AuthorizationEndReason;

constexpr const char* kTarget = "tavric_host::authz_adapter";

// The hold on one principal's registry entry.
class LeaseCustody {
 public:
  LeaseCustody(SessionHandle handle, std::shared_ptr<PrincipalAuthority> state)
      : handle_(handle), state_(std::move(state)) {}
  LeaseCustody(const LeaseCustody&) = delete;
  LeaseCustody& operator=(const LeaseCustody&) = delete;
  ~LeaseCustody() { (void)give_up(); }

  const SessionHandle& handle() const noexcept { return handle_; }
  bool armed() const noexcept { return armed_; }
  // Disarms and removes the principal (while this generation still holds
  // it); true when an entry was removed. Nothing once disarmed.
  bool give_up() {
    if (!std::exchange(armed_, false)) return false;
    return state_->registry().remove(handle_).has_value();
  }
  // Disarms without touching the registry.
  void disarm() noexcept { armed_ = false; }

 private:
  SessionHandle handle_;
  std::shared_ptr<PrincipalAuthority> state_;
  bool armed_ = true;
};

std::shared_ptr<LeaseCustody> lease_of(const Custody& custody) {
  return std::static_pointer_cast<LeaseCustody>(custody.lease);
}

AuthorizationEndReason end_reason(std::uint8_t reason) {
  return reason <= static_cast<std::uint8_t>(AuthorizationEndReason::Quarantined)
             ? static_cast<AuthorizationEndReason>(reason)
             : AuthorizationEndReason::Expired;
}

// Reads only shared state, so a renewal left running cannot outlive what it uses.
platform::runtime::Task<std::uint8_t> renew(std::shared_ptr<PrincipalAuthority> state, SessionHandle handle) {
  const RenewOutcome outcome = co_await state->renew(handle);
  co_return renewal_verdict(outcome.kind);
}

// Holds what it waits on, so a wait left running cannot outlive it.
platform::runtime::Task<std::uint8_t> revoked_end(std::shared_ptr<platform::runtime::Notify> revoked) {
  co_await revoked->notified();
  co_return static_cast<std::uint8_t>(AuthorizationEndReason::GrantRevoked);
}

class RegistryMonitor final : public AuthzMonitor {
 public:
  RegistryMonitor(std::shared_ptr<LeaseCustody> lease, std::shared_ptr<PrincipalAuthority> state,
                  hh::SessionRevocationHandle revocation)
      : lease_(std::move(lease)), state_(std::move(state)), revocation_(std::move(revocation)) {
    // The owner's revocation ends the session as it happens: the session's
    // ingress closes before the revocation returns, so no input gets in
    // behind it, and the monitor wakes to end the session.
    (void)state_->registry().on_revoked(lease_->handle(), [fence = revocation_.fence(), revoked = revoked_] {
      fence->revoke();
      revoked->notify_one();
    });
  }

  platform::runtime::Task<std::uint8_t> ended_now() override { return revoked_end(revoked_); }

  std::optional<std::chrono::nanoseconds> time_until_expiry() override {
    auto left = state_->registry().time_until_expiry(lease_->handle());
    if (!left) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*left);
  }

  platform::runtime::Task<std::uint8_t> start_renewal() override { return renew(state_, lease_->handle()); }

  std::uint8_t terminal(std::uint8_t reason) override {
    TAVRIC_INFO(kTarget, "authorization monitor terminal", {"reason", unsigned{reason}},
                {"handle", lease_->handle().debug()});
    const auto delivered =
        revocation_.revoke_authorization(tavric_host_control::ids::AuthorizationRevision{2}, end_reason(reason));
    (void)lease_->give_up();
    return static_cast<std::uint8_t>(delivered);
  }

  void release() override { (void)lease_->give_up(); }

 private:
  std::shared_ptr<LeaseCustody> lease_;
  std::shared_ptr<PrincipalAuthority> state_;
  hh::SessionRevocationHandle revocation_;
  std::shared_ptr<platform::runtime::Notify> revoked_ = std::make_shared<platform::runtime::Notify>();
};

}  // namespace

std::uint8_t renewal_verdict(RenewOutcome::Kind outcome) noexcept {
  using Kind = RenewOutcome::Kind;
  switch (outcome) {
    case Kind::Renewed:
    case Kind::StoreUnavailable: return AuthzMonitor::kRenewed;  // the lease runs on until it lapses
    case Kind::GrantRevoked: return static_cast<std::uint8_t>(AuthorizationEndReason::GrantRevoked);
    case Kind::GrantChanged: return static_cast<std::uint8_t>(AuthorizationEndReason::GrantReissued);
    case Kind::GrantExpired:
    case Kind::LeaseExpired:
    case Kind::NotLive: return static_cast<std::uint8_t>(AuthorizationEndReason::Expired);
  }
  return static_cast<std::uint8_t>(AuthorizationEndReason::Expired);
}

std::expected<Custody, BridgeRefusal> RegistryAuthzAdapter::take_custody(RegistryKey key) {
  const SessionHandle handle{key.high, key.low};
  auto principal = state_->registry().claim_for_bridge(handle);
  if (!principal) return std::unexpected(principal.error());
  const bool control = principal->issued_mode == AccessMode::Control;
  const tavric_host_control::model::session::PermissionSet permissions{
      .may_receive_media = true,
      .may_act = control,
      .may_enumerate_catalog = control && !catalog_withheld_,
      .may_claim_control = control,
  };
  BridgePresentation presentation{principal->provider + ":" + principal->subject, principal->grant_id, handle,
                                  permissions};
  return Custody{key, std::any(std::move(presentation)), permissions, state_,
                 std::make_shared<LeaseCustody>(handle, state_)};
}

bool RegistryAuthzAdapter::release_custody(Custody custody) {
  auto lease = lease_of(custody);
  return lease && lease->give_up();
}

std::expected<BridgedSession, AbandonedBridge> RegistryAuthzAdapter::release_bridge(
    Custody custody, hh::ProvisionalAdmission provisional) {
  auto lease = lease_of(custody);
  if (lease && lease->armed()) {
    // The liveness check and the release happen under the registry's mutex,
    // so no stop or removal comes between them.
    auto started = state_->registry().start_if_live(lease->handle(), [&] { return std::move(provisional).release(); });
    if (started) {
      auto [revocation, reply, activation] = std::move(*started);
      auto monitor = std::make_unique<RegistryMonitor>(lease, state_, revocation);
      return BridgedSession{std::move(revocation), std::move(reply), std::move(activation), std::move(monitor)};
    }
  }
  const bool removed = lease && lease->give_up();
  (void)std::move(provisional).abandon();
  return std::unexpected(AbandonedBridge{removed});
}

}  // namespace tavric_host::authz
