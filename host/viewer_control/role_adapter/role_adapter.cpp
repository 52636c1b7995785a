#include "host/viewer_control/role_adapter/role_adapter.h"

#include <algorithm>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/mpsc.h"

#include "host/viewer_control/role_adapter/internal/book.h"

namespace tavric_host::role_adapter {

namespace rt = platform::runtime;

void internal::RoleBook::drop_demotion(ids::SessionId session, std::string_view reason) {
  std::vector<RoleSnapshot> kept;
  kept.reserve(held_demotions.size());
  for (RoleSnapshot& held : held_demotions) {
    if (held.session != session) {
      kept.push_back(held);
      continue;
    }
    TAVRIC_INFO(kTarget, "role adapter: held demotion dropped unpublished", {"session", held.session.value()},
                {"epoch", held.authority_epoch.value()}, {"reason", reason});
  }
  held_demotions = std::move(kept);
}

void internal::RoleBook::remember_retired(std::uint64_t session, std::uint64_t identity) {
  std::erase_if(retired, [&](const Retired& r) { return r.session == session; });
  if (retired.size() == kRetiredKept) retired.pop_front();
  retired.push_back(Retired{session, identity});
}

std::optional<std::uint64_t> internal::RoleBook::retired_identity(std::uint64_t session) const {
  for (const Retired& r : retired) {
    if (r.session == session) return r.identity;
  }
  return std::nullopt;
}

RoleAdapter RoleAdapter::compose(std::shared_ptr<HandoffExecutor> executor, std::shared_ptr<InputApplyHalf> input,
                                 bool physical) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<internal::Step>();
  auto book = std::make_shared<internal::BookCell>();
  // Detached: the loop ends once every handle (and with it the sender) is gone.
  (void)rt::spawn(internal::run(std::move(rx), book, input, std::move(executor), physical));
  return RoleAdapter(
      std::make_shared<internal::Core>(internal::Core{std::move(tx), std::move(book), std::move(input)}));
}

RoleReceiver RoleAdapter::register_session(ids::SessionId session, std::uint64_t identity, const RoleSnapshot& initial,
                                           SnapshotReceiver projection) const {
  const Role role = internal::role_of(initial);
  auto [tx, rx] = rt::watch::channel<RoleState>(RoleState{role, initial.authority_epoch.value()});
  {
    auto held = core_->book->lock_recovered();
    held.guard->sessions[session.value()] = internal::SessionRole{role,
                                                                  initial.authority_epoch.value(),
                                                                  identity,
                                                                  std::make_shared<RolePublisher>(std::move(tx)),
                                                                  role == Role::rider,
                                                                  false};
  }
  (void)core_->steps.send(internal::step::Register{session, std::move(projection)});
  return std::move(rx);
}

void RoleAdapter::lane(const RoleSnapshot& snapshot) const { (void)core_->steps.send(internal::step::Lane{snapshot}); }

void RoleAdapter::close_publication(ids::SessionId session) const {
  std::shared_ptr<RolePublisher> closed;
  {
    auto held = core_->book->lock_recovered();
    auto it = held.guard->sessions.find(session.value());
    if (it != held.guard->sessions.end()) closed = std::exchange(it->second.publisher, nullptr);
    held.guard->drop_demotion(session, "publication closed");
  }
  // `closed` ends the channel here, outside the lock.
}

pd::TaskHandle<pd::InputRoutesOutcome> RoleAdapter::reconcile(pd::ReconcileInputRoutesRequest request) {
  auto task = pd::EffectTask<pd::InputRoutesOutcome>::make();
  (void)core_->steps.send(internal::step::Reconcile{std::move(request), std::move(task.completer)});
  return std::move(task.handle);
}

pd::TaskHandle<pd::InputRouteRetirementOutcome> RoleAdapter::retire_route(pd::RetireRouteRequest request) {
  // Retirement needs no ordering against the hand-off steps: straight to the input half.
  auto task = pd::EffectTask<pd::InputRouteRetirementOutcome>::make();
  core_->input->retire_route(request, std::move(task.completer));
  return std::move(task.handle);
}

pd::TaskHandle<pd::InputNeutralizationOutcome> RoleAdapter::neutralize(pd::NeutralizeRequest request) {
  auto task = pd::EffectTask<pd::InputNeutralizationOutcome>::make();
  (void)core_->steps.send(internal::step::Neutralize{request, std::move(task.completer)});
  return std::move(task.handle);
}

pd::TaskHandle<pd::InputRecoveryOutcome> RoleAdapter::recover(pd::RecoverRequest request) {
  auto task = pd::EffectTask<pd::InputRecoveryOutcome>::make();
  (void)core_->steps.send(internal::step::Recover{std::move(request), std::move(task.completer)});
  return std::move(task.handle);
}

std::optional<SessionRoleView> RoleAdapter::session(ids::SessionId session) const {
  auto held = core_->book->lock_recovered();
  auto it = held.guard->sessions.find(session.value());
  if (it == held.guard->sessions.end()) return std::nullopt;
  const internal::SessionRole& s = it->second;
  return SessionRoleView{{s.role, s.epoch}, s.identity, s.publisher != nullptr, s.neutralized, s.quarantined};
}

std::vector<RoleSnapshot> RoleAdapter::held_demotions() const {
  return core_->book->lock_recovered().guard->held_demotions;
}

}  // namespace tavric_host::role_adapter
