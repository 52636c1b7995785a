// An in-memory authorisation adapter for tests: a principal registry of
// signed-in viewers with expiry times on the runtime's clock, custody for one
// admission at a time, scripted renewals, and monitors that revoke through the
// session's revocation handle.
//
//   auto authz = std::make_shared<MemoryAuthz>();
//   authz->sign_in({1, 1}, 30s);                 // live for 30 s
//   authz->script_renewal({1, 1}, {12s, 255, 30s});   // answers after 12 s, extends by 30 s
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

#include "host/web/authz/actor_bridge.h"

namespace tavric_host::authz::testing {

struct ScriptedRenewal {
  std::chrono::nanoseconds takes{0};
  std::uint8_t result = AuthzMonitor::kRenewed;
  std::chrono::nanoseconds extends_by{0};
};

class MemoryAuthz final : public AuthzAdapter, public std::enable_shared_from_this<MemoryAuthz> {
 public:
  struct Principal {
    platform::runtime::Instant expires;
    bool bridged = false;  // held by an admission's custody
    bool started = false;
    std::deque<ScriptedRenewal> renewals;
    int renewals_started = 0;
  };

  void sign_in(RegistryKey key, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock(mutex_);
    principals_.insert_or_assign(order(key), Principal{platform::runtime::now() + lifetime, false, false, {}, 0});
  }
  void sign_out(RegistryKey key) {
    std::lock_guard lock(mutex_);
    principals_.erase(order(key));
  }
  void script_renewal(RegistryKey key, ScriptedRenewal renewal) {
    std::lock_guard lock(mutex_);
    principals_.at(order(key)).renewals.push_back(renewal);
  }
  std::optional<Principal> principal(RegistryKey key) const {
    std::lock_guard lock(mutex_);
    auto it = principals_.find(order(key));
    if (it == principals_.end()) return std::nullopt;
    return it->second;
  }
  // Runs between the actor's admission and the release of the bridge.
  std::function<void()> before_release;

  std::expected<Custody, BridgeRefusal> take_custody(RegistryKey key) override {
    std::lock_guard lock(mutex_);
    auto it = principals_.find(order(key));
    if (it == principals_.end() || it->second.expires <= platform::runtime::now()) {
      return std::unexpected(BridgeRefusal::NotLive);
    }
    if (it->second.bridged || it->second.started) return std::unexpected(BridgeRefusal::AlreadyBridged);
    it->second.bridged = true;
    return Custody{key, std::any{}, {true, true, false, true}, nullptr, nullptr};
  }

  bool release_custody(Custody custody) override {
    std::lock_guard lock(mutex_);
    auto it = principals_.find(order(custody.key));
    if (it == principals_.end() || !it->second.bridged) return false;
    principals_.erase(it);
    return true;
  }

  std::expected<BridgedSession, AbandonedBridge> release_bridge(
      Custody custody, tavric_host_control::handles::ProvisionalAdmission provisional) override {
    if (before_release) before_release();
    {
      std::lock_guard lock(mutex_);
      auto it = principals_.find(order(custody.key));
      if (it == principals_.end() || !it->second.bridged || it->second.expires <= platform::runtime::now()) {
        const bool removed = it != principals_.end();
        if (removed) principals_.erase(it);
        (void)std::move(provisional).abandon();
        return std::unexpected(AbandonedBridge{removed});
      }
      it->second.bridged = false;
      it->second.started = true;
    }
    auto [revocation, reply, activation] = std::move(provisional).release();
    auto monitor = std::make_unique<Monitor>(shared_from_this(), custody.key, revocation);
    return BridgedSession{std::move(revocation), std::move(reply), std::move(activation), std::move(monitor)};
  }

 private:
  using Ordered = std::pair<std::uint64_t, std::uint64_t>;
  static Ordered order(RegistryKey key) { return {key.high, key.low}; }

  class Monitor final : public AuthzMonitor {
   public:
    Monitor(std::shared_ptr<MemoryAuthz> authz, RegistryKey key,
            tavric_host_control::handles::SessionRevocationHandle revocation)
        : authz_(std::move(authz)), key_(key), revocation_(std::move(revocation)) {}

    std::optional<std::chrono::nanoseconds> time_until_expiry() override {
      std::lock_guard lock(authz_->mutex_);
      auto it = authz_->principals_.find(order(key_));
      const auto now = platform::runtime::now();
      if (it == authz_->principals_.end() || it->second.expires <= now) return std::nullopt;
      return it->second.expires - now;
    }

    platform::runtime::Task<std::uint8_t> start_renewal() override {
      ScriptedRenewal renewal{};
      {
        std::lock_guard lock(authz_->mutex_);
        auto it = authz_->principals_.find(order(key_));
        if (it == authz_->principals_.end()) co_return 0;
        ++it->second.renewals_started;
        if (!it->second.renewals.empty()) {
          renewal = it->second.renewals.front();
          it->second.renewals.pop_front();
        }
      }
      if (renewal.takes > std::chrono::nanoseconds::zero()) co_await platform::runtime::sleep(renewal.takes);
      std::lock_guard lock(authz_->mutex_);
      auto it = authz_->principals_.find(order(key_));
      if (it == authz_->principals_.end()) co_return 0;
      if (renewal.result == kRenewed) it->second.expires = platform::runtime::now() + renewal.extends_by;
      co_return renewal.result;
    }

    std::uint8_t terminal(std::uint8_t reason) override {
      using tavric_host_control::model::session::AuthorizationEndReason;
      TAVRIC_INFO("tavric_host::authz_adapter", "authorization monitor terminal", {"reason", unsigned{reason}},
                  {"handle", key_.low});
      const auto why = reason <= static_cast<std::uint8_t>(AuthorizationEndReason::Quarantined)
                           ? static_cast<AuthorizationEndReason>(reason)
                           : AuthorizationEndReason::Expired;
      const auto delivered = revocation_.revoke_authorization(tavric_host_control::ids::AuthorizationRevision{2}, why);
      release();
      return static_cast<std::uint8_t>(delivered);
    }

    void release() override {
      std::lock_guard lock(authz_->mutex_);
      authz_->principals_.erase(order(key_));
    }

   private:
    std::shared_ptr<MemoryAuthz> authz_;
    RegistryKey key_;
    tavric_host_control::handles::SessionRevocationHandle revocation_;
  };

  mutable std::mutex mutex_;
  std::map<Ordered, Principal> principals_;
};

}  // namespace tavric_host::authz::testing
