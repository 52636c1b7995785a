// The held-input ledger: every button and key press that really reached the
// platform and has not been released yet, the route each button was pressed
// under, and the releases still owed because posting them failed. Whatever
// ends a person's control (a hand-off, a disconnect, a retired stream, a
// refused release) consults it, so no button or key is left down for whoever
// comes next.
//
// Invariant: an entry exists for exactly the presses the platform applied
// whose release it has not applied. Nothing leaves the ledger because a
// release failed; it becomes owed and the next settle retries it.
//
//   ledger.track_into(message, RouteRef{sid, gen});   // after an applied message
//   ledger.buttons_to_settle(RouteRef{sid, gen});      // what to release first
//
// The button map and the key map have a lock each, never held together nor
// across a platform call; the modifier masks are atomics beside them. The
// release operations that post through a backend are in
// host/desktop/input_dispatch/release.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/platform/input_telemetry/counters.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::input {

// The reference path's route: a stream and the input generation it was
// pressed under.
struct RouteRef {
  std::uint32_t sid = 0;
  std::uint32_t confirm_gen = 0;
  friend bool operator==(const RouteRef&, const RouteRef&) = default;
};

template <typename K>
struct ButtonState {
  std::optional<K> route;  // none: unrouted input
  bool release_owed = false;
  friend bool operator==(const ButtonState&, const ButtonState&) = default;
};

template <typename K>
class HeldInput {
 public:
  // After the platform applied `message`.
  void track_into(const ClientMessage& message, std::optional<K> route) {
    if (const auto* b = message.get_if<ClientMessage::PointerButton>()) {
      std::lock_guard lock(buttons_mu_);
      if (b->s != 0) {
        const auto it = buttons_.find(b->b);
        const bool owed = it != buttons_.end() && it->second.release_owed;
        buttons_[b->b] = ButtonState<K>{std::move(route), owed};
      } else {
        buttons_.erase(b->b);
      }
    } else if (const auto* k = message.get_if<ClientMessage::Key>()) {
      std::lock_guard lock(keys_mu_);
      if (k->s != 0) {
        keys_.try_emplace(k->c, false);  // a repeated press keeps its owed flag
      } else {
        keys_.erase(k->c);
      }
    } else if (const auto* m = message.get_if<ClientMessage::Mods>()) {
      mods_applied(m->d);
    }
  }

  void mark_release_owed(std::uint32_t button) {
    std::lock_guard lock(buttons_mu_);
    const auto it = buttons_.find(button);
    if (it == buttons_.end() || it->second.release_owed) return;
    it->second.release_owed = true;
    input_telemetry::bump(input_telemetry::Counter::DebtButtonOwed);
  }

  void mark_key_release_owed(std::uint32_t key) {
    std::lock_guard lock(keys_mu_);
    const auto it = keys_.find(key);
    if (it == keys_.end() || it->second) return;
    it->second = true;
    input_telemetry::bump(input_telemetry::Counter::DebtKeyOwed);
  }

  void forget_applied_key(std::uint32_t key) {
    std::lock_guard lock(keys_mu_);
    keys_.erase(key);
  }

  void forget_button(std::uint32_t button) {
    std::lock_guard lock(buttons_mu_);
    buttons_.erase(button);
  }

  // Every query is ascending by code.
  std::vector<std::uint32_t> buttons_owed() {
    std::lock_guard lock(buttons_mu_);
    std::vector<std::uint32_t> out;
    out.reserve(buttons_.size());
    for (const auto& [b, s] : buttons_)
      if (s.release_owed) out.push_back(b);
    return out;
  }

  std::vector<std::uint32_t> all_applied_buttons() {
    std::lock_guard lock(buttons_mu_);
    std::vector<std::uint32_t> out;
    out.reserve(buttons_.size());
    for (const auto& [b, s] : buttons_) out.push_back(b);
    return out;
  }

  // What must be released before input under `route`: owed releases (true),
  // and buttons pressed under no route or another route (false).
  std::vector<std::pair<std::uint32_t, bool>> buttons_to_settle(const K& route) {
    std::vector<std::pair<std::uint32_t, bool>> out;
    bool any_owed = false;
    {
      std::lock_guard lock(buttons_mu_);
      out.reserve(buttons_.size());
      for (const auto& [b, s] : buttons_) {
        if (s.release_owed) {
          out.emplace_back(b, true);
          any_owed = true;
        } else if (!s.route || !(*s.route == route)) {
          out.emplace_back(b, false);
        }
      }
    }
    if (any_owed) input_telemetry::bump(input_telemetry::Counter::ReleaseRetried);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::uint32_t> buttons_applied_under(const K& route) {
    std::lock_guard lock(buttons_mu_);
    std::vector<std::uint32_t> out;
    out.reserve(buttons_.size());
    for (const auto& [b, s] : buttons_)
      if (s.route && *s.route == route) out.push_back(b);
    return out;
  }

  std::optional<ButtonState<K>> button(std::uint32_t code) {
    std::lock_guard lock(buttons_mu_);
    const auto it = buttons_.find(code);
    if (it == buttons_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::uint32_t> keys_owed() {
    std::lock_guard lock(keys_mu_);
    std::vector<std::uint32_t> out;
    out.reserve(keys_.size());
    for (const auto& [k, owed] : keys_)
      if (owed) out.push_back(k);
    return out;
  }

  std::vector<std::uint32_t> all_keys() {
    std::lock_guard lock(keys_mu_);
    std::vector<std::uint32_t> out;
    out.reserve(keys_.size());
    for (const auto& [k, owed] : keys_) out.push_back(k);
    return out;
  }

  std::uint32_t applied_mods() const noexcept { return applied_mods_.load(std::memory_order_acquire); }
  std::uint32_t owed_mods() const noexcept { return owed_mods_.load(std::memory_order_acquire); }
  bool mods_debt() const noexcept { return mods_debt_.load(std::memory_order_acquire); }

  // A "mods" set reached the platform: nothing is owed any more.
  void mods_applied(std::uint32_t set) noexcept {
    applied_mods_.store(set, std::memory_order_release);
    owed_mods_.store(set, std::memory_order_release);
    mods_debt_.store(false, std::memory_order_release);
  }

  // The platform should be brought to `desired`; the debt counts once.
  void owe_mods(std::uint32_t desired) noexcept {
    owed_mods_.store(desired, std::memory_order_release);
    if (!mods_debt_.exchange(true, std::memory_order_acq_rel)) {
      input_telemetry::bump(input_telemetry::Counter::DebtModsOwed);
    }
  }

 private:
  std::mutex buttons_mu_;
  std::map<std::uint32_t, ButtonState<K>> buttons_;
  std::mutex keys_mu_;
  std::map<std::uint32_t, bool> keys_;  // key code → release owed
  std::atomic<std::uint32_t> applied_mods_{0};
  std::atomic<std::uint32_t> owed_mods_{0};
  std::atomic<bool> mods_debt_{false};
};

// The reference injector's ledger: one for the process, built by the host's
// composition and handed to the injector and the stream manager's retirement.
using ReferenceHeld = HeldInput<RouteRef>;

}  // namespace tavric_host::input
