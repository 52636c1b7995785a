#include "host/viewer_control/session_registry/session_registry.h"

#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::session_registry {

namespace rt = platform::runtime;

namespace {
constexpr const char* kIntentsTarget = "tavric_host::session_registry";
constexpr const char* kRetiredReason = "control connection retired";

using Reply = rt::oneshot::Sender<std::optional<std::pair<std::uint64_t, RoleReceiver>>>;
using Executor = role_adapter::HandoffExecutor;

// What one intent did under the registry lock.
struct Applied {
  Changes changes;
  std::optional<std::uint64_t> retired_epoch;
  std::optional<Reply> reply;
  std::optional<std::pair<std::uint64_t, RoleReceiver>> registered;
};

struct Apply {
  Registry& reg;
  Applied& out;
  void operator()(intent::Retire& i) const {
    out.changes = reg.deregister(i.id);
    out.retired_epoch = i.epoch;
  }
  void operator()(intent::Register& i) const {
    out.reply = std::move(i.reply);
    if (auto done = reg.reg_register(i.cid)) {
      out.changes = std::move(done->changes);
      out.registered.emplace(done->id, std::move(done->rx));
    }
  }
  void operator()(intent::Claim& i) const { out.changes = reg.claim(i.id, i.at_us); }
  void operator()(intent::SetVisible& i) const { out.changes = reg.set_visible(i.id, i.visible); }
  void operator()(intent::SetLapsed& i) const { out.changes = reg.set_lapsed(i.id, i.lapsed); }
  void operator()(intent::Deregister& i) const {
    out.changes = reg.deregister(i.id);
    TAVRIC_INFO(kIntentsTarget, "session deregistered", {"id", i.id}, {"controller", reg.controller()});
  }
};

Applied apply(SessionRegistry::Core& core, Intent& intent) {
  Applied out;
  std::lock_guard lock(core.mu);
  std::visit(Apply{core.registry, out}, intent);
  return out;
}

// A retired controller's held input is recovered beside the intents task;
// its roles are shown once that is done, as they stand then.
rt::Task<void> finish_retirement(std::shared_ptr<SessionRegistry::Core> core, std::shared_ptr<Executor> executor,
                                 std::uint64_t epoch, std::vector<RoleChange> roles) {
  co_await executor->retire_held_input(epoch);
  std::lock_guard lock(core->mu);
  core->registry.republish(roles);
}

rt::Task<void> handle(std::shared_ptr<SessionRegistry::Core> core, std::shared_ptr<Executor> executor, Intent intent) {
  Applied applied = apply(*core, intent);
  for (const Handoff& h : applied.changes.handoffs) executor->neutralize_pads(h.previous_cid, h.generation);
  if (applied.retired_epoch) {
    rt::spawn(finish_retirement(core, executor, *applied.retired_epoch, std::move(applied.changes.roles))).detach();
    co_return;
  }
  // The release only queues an item to the injector (nothing when none
  // runs) and never blocks, so it is made here, before the roles below are
  // published: a hop to the blocking pool would add a thread switch to every
  // hand-off and order nothing more.
  if (!applied.changes.handoffs.empty()) executor->release_held_input();
  {
    std::lock_guard lock(core->mu);
    core->registry.publish(applied.changes.roles);
  }
  if (applied.reply) (void)applied.reply->send(std::move(applied.registered));
}

rt::Task<void> run_intents(std::shared_ptr<SessionRegistry::Core> core, std::shared_ptr<Executor> executor,
                           rt::mpsc::Receiver<Intent> intents) {
  for (;;) {
    std::optional<Intent> next = co_await intents.recv();
    if (!next) co_return;
    co_await handle(core, executor, std::move(*next));
  }
}

}  // namespace

Registration::Registration(Registration&& other) noexcept
    : rx_(std::move(other.rx_)), id_(other.id_), intents_(std::exchange(other.intents_, std::nullopt)) {}

Registration::~Registration() {
  if (intents_) (void)intents_->send(intent::Deregister{id_});
}

bool single_controller_enabled_from(std::optional<std::string_view> text) { return text != "0"; }

bool single_controller_enabled() {
  return single_controller_enabled_from(platform::env::read("TAVRIC_SINGLE_CONTROLLER").text());
}

std::shared_ptr<SessionRegistry> SessionRegistry::start(std::shared_ptr<Executor> executor,
                                                        std::shared_ptr<input_authority::Authority> authority) {
  auto core = std::make_shared<Core>(std::move(authority));
  auto [tx, rx] = rt::mpsc::unbounded_channel<Intent>();
  rt::spawn(run_intents(core, std::move(executor), std::move(rx))).detach();
  return std::make_shared<SessionRegistry>(std::move(core), std::move(tx));
}

std::expected<void, Intent> SessionRegistry::send_intent(Intent intent) const {
  auto sent = intents_.send(std::move(intent));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

rt::Task<std::optional<Registration>> SessionRegistry::register_session(std::uint64_t cid) const {
  auto [reply, answer] = rt::oneshot::channel<std::optional<std::pair<std::uint64_t, RoleReceiver>>>();
  if (!send_intent(intent::Register{cid, std::move(reply)})) co_return std::nullopt;
  auto got = co_await std::move(answer);
  if (!got || !*got) co_return std::nullopt;
  co_return Registration(std::move((*got)->second), (*got)->first, intents_);
}

void SessionRegistry::claim(std::uint64_t id, std::uint64_t at_us) const {
  (void)send_intent(intent::Claim{id, at_us});
}

void SessionRegistry::set_visible(std::uint64_t id, bool visible) const {
  (void)send_intent(intent::SetVisible{visible, id});
}

void SessionRegistry::set_lapsed(std::uint64_t id, bool lapsed) const {
  (void)send_intent(intent::SetLapsed{lapsed, id});
}

void SessionRegistry::retire_control(std::uint64_t id) const {
  Intent next = intent::Deregister{id};
  {
    std::lock_guard lock(core_->mu);
    Entry* entry = core_->registry.find(id);
    if (!entry || entry->retired) return;
    entry->retired = true;
    if (core_->registry.controller() == id) {
      const std::uint64_t epoch = input_authority::epoch_of(core_->authority->state().load());
      core_->authority->quarantine(epoch, kRetiredReason);
      next = intent::Retire{id, epoch};
    }
  }
  (void)send_intent(std::move(next));
}

bool SessionRegistry::is_controller(std::uint64_t id) const {
  std::lock_guard lock(core_->mu);
  Entry* entry = core_->registry.find(id);
  return entry && !entry->retired && core_->registry.controller() == id;
}

std::uint64_t SessionRegistry::controller_gen() const {
  std::lock_guard lock(core_->mu);
  return core_->registry.gen();
}

std::optional<ControlAuthority> SessionRegistry::control_authority(std::uint64_t id) const {
  if (!is_controller(id)) return std::nullopt;
  const std::uint64_t word = core_->authority->state().load();
  return ControlAuthority{input_authority::epoch_of(word), input_authority::is_live(word)};
}

}  // namespace tavric_host::session_registry
