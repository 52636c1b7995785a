// The reference mode's session registry: which one session is the controller
// (its pointer, keyboard and gamepad input is accepted) and which are riders,
// and the controller generation that steps on every change of controller.
//
// Every change goes through one intents task, one intent at a time in arrival
// order: it applies the change under the registry lock, runs the hand-off's
// physical steps (the pad hand-over, a release of held input) and then
// publishes each affected session's role. A retired controller's held input
// is recovered beside the task (it may take many attempts): only that
// retirement's publication waits for it, later intents go on.
//
//   auto registry = SessionRegistry::start(executor, authority);   // inside the runtime
//   std::optional<Registration> reg = co_await registry->register_session(cid);
//   registry->set_visible(reg->id(), false);
//   if (registry->is_controller(reg->id())) ...
//
// Readers (`is_controller`, `controller_gen`, `control_authority`) see a
// change as soon as the task applied it, before its publication. Lock order:
// the registry lock, then the role channels' and the input authority's.
// The actor mode builds none: its controller decisions are the actor's, and
// its generation stays 0.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "host/viewer_control/input_authority/input_authority.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/session_registry/registry.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace tavric_host::session_registry {

namespace intent {
struct Retire {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;  // the input-authority epoch at retirement
};
struct Register {
  std::uint64_t cid = 0;
  platform::runtime::oneshot::Sender<std::optional<std::pair<std::uint64_t, RoleReceiver>>> reply;
};
struct Claim {
  std::uint64_t id = 0;
  std::uint64_t at_us = 0;
};
struct SetVisible {
  bool visible = true;
  std::uint64_t id = 0;
};
struct Deregister {
  std::uint64_t id = 0;
};
struct SetLapsed {
  bool lapsed = false;
  std::uint64_t id = 0;
};
}  // namespace intent

using Intent = std::variant<intent::Retire, intent::Register, intent::Claim, intent::SetVisible, intent::Deregister,
                            intent::SetLapsed>;
using IntentSender = platform::runtime::mpsc::UnboundedSender<Intent>;

// A session's registration, held for its life: its role receiver and id.
// Dropping it deregisters the session.
class Registration {
 public:
  Registration(RoleReceiver rx, std::uint64_t id, IntentSender intents)
      : rx_(std::move(rx)), id_(id), intents_(std::move(intents)) {}
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  ~Registration();

  RoleReceiver& rx() noexcept { return rx_; }
  std::uint64_t id() const noexcept { return id_; }

 private:
  RoleReceiver rx_;
  std::uint64_t id_ = 0;
  std::optional<IntentSender> intents_;
};

struct ControlAuthority {
  std::uint64_t epoch = 0;
  bool live = false;
  friend bool operator==(const ControlAuthority&, const ControlAuthority&) = default;
};

// Whether sessions register at all: `TAVRIC_SINGLE_CONTROLLER` = "0" alone
// turns the registry off.
bool single_controller_enabled();
bool single_controller_enabled_from(std::optional<std::string_view> text);

class SessionRegistry {
 public:
  // Builds the registry and spawns its intents task on the ambient runtime.
  static std::shared_ptr<SessionRegistry> start(std::shared_ptr<role_adapter::HandoffExecutor> executor,
                                                std::shared_ptr<input_authority::Authority> authority);

  // Queues the intent; hands it back when the intents task is gone.
  std::expected<void, Intent> send_intent(Intent intent) const;
  // Registers a session; none when the registry is full or gone. The
  // receiver already holds the session's role after its hand-off.
  platform::runtime::Task<std::optional<Registration>> register_session(std::uint64_t cid) const;
  void claim(std::uint64_t id, std::uint64_t at_us) const;
  void set_visible(std::uint64_t id, bool visible) const;
  // The session's control liveness lease ran out (true: held in its grace,
  // control handed on as from a hidden controller) or was renewed (false).
  void set_lapsed(std::uint64_t id, bool lapsed) const;
  // Retires the session's control connection at once (a controller's input
  // authority is quarantined here), then queues its removal.
  void retire_control(std::uint64_t id) const;

  bool is_controller(std::uint64_t id) const;
  std::uint64_t controller_gen() const;
  // The input authority's epoch and live bit, for the live controller only.
  std::optional<ControlAuthority> control_authority(std::uint64_t id) const;

  struct Core {
    explicit Core(std::shared_ptr<input_authority::Authority> a) : authority(std::move(a)) {}
    std::shared_ptr<input_authority::Authority> authority;
    mutable std::mutex mu;  // the registry lock
    Registry registry;
  };

  SessionRegistry(std::shared_ptr<Core> core, IntentSender intents)
      : core_(std::move(core)), intents_(std::move(intents)) {}

 private:
  std::shared_ptr<Core> core_;
  IntentSender intents_;
};

}  // namespace tavric_host::session_registry
