// The role adapter's run loop: one step at a time, in the order sent.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

#include "host/viewer_control/role_adapter/internal/book.h"

namespace tavric_host::role_adapter::internal {

namespace rt = platform::runtime;
using tavric_host_control::effect::InputNeutralizationDisposition;

namespace {

// Waits until the runtime drops the session's role-snapshot channel.
rt::Task<ids::SessionId> retained_lifetime(ids::SessionId session, SnapshotReceiver projection) {
  // Not `while (co_await …)`: g++ 12 resumes a co_await in a loop condition
  // without its awaiter registered, and the task then panics.
  for (;;) {
    const auto changed = co_await projection.changed();
    if (!changed) break;
  }
  co_return session;
}

// Shows (role, epoch) to the session if it may still see it.
rt::Task<void> publish_snapshot(BookCell& book, HandoffExecutor& executor, RoleSnapshot snapshot) {
  const Role role = role_of(snapshot);
  const std::uint64_t epoch = snapshot.authority_epoch.value();
  std::shared_ptr<RolePublisher> publisher;
  {
    auto held = book.lock_recovered();
    auto it = held.guard->sessions.find(snapshot.session.value());
    if (it == held.guard->sessions.end()) {
      TAVRIC_INFO(kTarget, "role adapter: retired demotion dropped unpublished", {"session", snapshot.session.value()},
                  {"epoch", epoch});
      co_return;
    }
    if (it->second.quarantined) {
      TAVRIC_INFO(kTarget, "role adapter: quarantined demotion dropped unpublished",
                  {"session", snapshot.session.value()}, {"epoch", epoch});
      co_return;
    }
    if (!it->second.publisher) co_return;
    // A role older than the one shown never replaces it: a demotion held
    // across a newer promotion would otherwise leave the controller shown as
    // a rider.
    if (it->second.epoch > epoch) {
      TAVRIC_INFO(kTarget, "role adapter: stale demotion dropped unpublished", {"session", snapshot.session.value()},
                  {"epoch", epoch}, {"published", it->second.epoch});
      co_return;
    }
    publisher = it->second.publisher;
  }
  std::vector<RolePublication> publications;
  publications.push_back(RolePublication{publisher, role});
  co_await executor.execute(HandoffPlan::none(), std::move(publications), epoch);
  auto held = book.lock_recovered();
  auto it = held.guard->sessions.find(snapshot.session.value());
  if (it != held.guard->sessions.end()) {
    it->second.role = role;
    it->second.epoch = epoch;
    if (role == Role::controller) it->second.neutralized = false;
  }
}

class Loop {
 public:
  Loop(std::shared_ptr<BookCell> book, std::shared_ptr<InputApplyHalf> input, std::shared_ptr<HandoffExecutor> executor,
       bool physical)
      : book_(std::move(book)), input_(std::move(input)), executor_(std::move(executor)), physical_(physical) {}

  rt::Task<void> serve(Step step) {
    if (auto* s = std::get_if<step::Register>(&step)) {
      lifetimes_.spawn(retained_lifetime(s->session, std::move(s->projection)));
    } else if (auto* s = std::get_if<step::Lane>(&step)) {
      co_await lane(s->snapshot);
    } else if (auto* s = std::get_if<step::Reconcile>(&step)) {
      if (s->request.controller && s->request.transfer) {
        std::vector<RolePublication> none;
        co_await executor_->execute(HandoffPlan::adopt_generation(), std::move(none),
                                    s->request.authority_epoch.value());
      }
      input_->apply_routes(std::move(s->request), std::move(s->completer));
    } else if (auto* s = std::get_if<step::Neutralize>(&step)) {
      co_await neutralize(s->request, std::move(s->completer));
    } else if (auto* s = std::get_if<step::Recover>(&step)) {
      input_->recovered(s->request.authority_epoch, std::move(s->request.commit), std::move(s->completer));
    }
  }

  void retire(ids::SessionId session) {
    std::shared_ptr<RolePublisher> dropped;
    auto held = book_->lock_recovered();
    auto it = held.guard->sessions.find(session.value());
    if (it != held.guard->sessions.end()) {
      dropped = std::move(it->second.publisher);
      held.guard->remember_retired(session.value(), it->second.identity);
      held.guard->sessions.erase(it);
    }
    held.guard->drop_demotion(session, "Actor retirement");
  }

  void clear() {
    auto held = book_->lock_recovered();
    held.guard->held_demotions.clear();
    held.guard->sessions.clear();
    held.guard->retired.clear();
  }

  rt::TaskSet<ids::SessionId>& lifetimes() { return lifetimes_; }

 private:
  rt::Task<void> lane(const RoleSnapshot& snapshot) {
    const Role role = role_of(snapshot);
    const std::uint64_t epoch = snapshot.authority_epoch.value();
    {
      auto held = book_->lock_recovered();
      RoleBook& book = *held.guard;
      auto it = book.sessions.find(snapshot.session.value());
      if (it == book.sessions.end() || it->second.quarantined || !it->second.publisher) co_return;
      if (it->second.role == role && it->second.epoch == epoch) co_return;
      if (role == Role::rider && !it->second.neutralized) {
        for (const RoleSnapshot& h : book.held_demotions) {
          if (h.session == snapshot.session) {
            rt::panic("G18 a second held demotion is a consequence-planner defect");
          }
        }
        book.held_demotions.push_back(snapshot);
        co_return;
      }
      // A promotion supersedes a demotion still waiting: showing that one
      // later would take the control back from the session's own view.
      if (role == Role::controller) book.drop_demotion(snapshot.session, "superseded");
    }
    co_await publish_snapshot(*book_, *executor_, snapshot);
  }

  rt::Task<void> neutralize(const pd::NeutralizeRequest& request,
                            pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) {
    const auto session = request.session;
    const auto epoch = request.authority_epoch;
    std::optional<std::uint64_t> identity;
    {
      auto held = book_->lock_recovered();
      auto it = held.guard->sessions.find(session.value());
      if (it != held.guard->sessions.end()) {
        identity = it->second.identity;
      } else if (auto retired = held.guard->retired_identity(session.value())) {
        // The controller's session ended before its hand-off: what it held
        // down is still released under its identity, as for a live one.
        identity = retired;
        TAVRIC_INFO(kTarget, "role adapter: neutralization of a retired session releases its input",
                    {"session", session.value()}, {"epoch", epoch.value()});
      } else {
        held.guard->drop_demotion(session, "quarantine");
        TAVRIC_ERROR(kTarget,
                     "role adapter: neutralization names a session never registered — no outgoing identity; input "
                     "authority is QUARANTINED at this epoch (D-107)",
                     {"session", session.value()}, {"epoch", epoch.value()});
      }
    }
    if (!identity) {
      if (physical_) {
        executor_->quarantine_pads(epoch);
      } else {
        executor_->quarantine_input_authority(epoch);
      }
      input_->neutralized(request, InputNeutralizationDisposition::AuthorityQuarantined, std::move(completer));
      co_return;
    }

    bool released = true;
    std::vector<RolePublication> none;
    if (physical_) {
      released = co_await executor_->execute_with_release(HandoffPlan::neutralize_pads(*identity), std::move(none),
                                                          epoch.value(), input_->release_for_handoff(epoch));
    } else {
      co_await executor_->execute(HandoffPlan::neutralize_pads(*identity), std::move(none), epoch.value());
    }

    if (!released) {
      executor_->quarantine_pads(epoch);
      {
        auto held = book_->lock_recovered();
        auto it = held.guard->sessions.find(session.value());
        if (it != held.guard->sessions.end()) it->second.quarantined = true;
        held.guard->drop_demotion(session, "quarantine");
      }
      input_->neutralized(request, InputNeutralizationDisposition::AuthorityQuarantined, std::move(completer));
      co_return;
    }

    std::optional<RoleSnapshot> demotion;
    {
      auto held = book_->lock_recovered();
      RoleBook& book = *held.guard;
      auto it = book.sessions.find(session.value());
      // A promotion shown after this neutralisation was asked for holds input
      // again: it stays un-neutralised so its next demotion waits too.
      if (it != book.sessions.end() && !(it->second.role == Role::controller && it->second.epoch > epoch.value())) {
        it->second.neutralized = true;
      }
      for (auto h = book.held_demotions.begin(); h != book.held_demotions.end(); ++h) {
        if (h->session == session) {
          demotion = *h;
          book.held_demotions.erase(h);
          break;
        }
      }
    }
    if (demotion) co_await publish_snapshot(*book_, *executor_, *demotion);
    input_->neutralized(request, InputNeutralizationDisposition::Neutralized, std::move(completer));
  }

  std::shared_ptr<BookCell> book_;
  std::shared_ptr<InputApplyHalf> input_;
  std::shared_ptr<HandoffExecutor> executor_;
  bool physical_;
  rt::TaskSet<ids::SessionId> lifetimes_;
};

}  // namespace

rt::Task<void> run(rt::mpsc::Receiver<Step> steps, std::shared_ptr<BookCell> book,
                   std::shared_ptr<InputApplyHalf> input, std::shared_ptr<HandoffExecutor> executor, bool physical) {
  Loop loop(std::move(book), std::move(input), std::move(executor), physical);
  for (;;) {
    auto next =
        co_await rt::select_random(steps.recv(), rt::when(!loop.lifetimes().empty(), loop.lifetimes().join_next()));
    if (next.index() == 0) {
      std::optional<Step> step = std::move(std::get<0>(next));
      if (!step) {
        loop.clear();
        co_return;
      }
      co_await loop.serve(std::move(*step));
      continue;
    }
    auto& ended = std::get<1>(next);
    if (ended && ended->has_value()) loop.retire(**ended);
  }
}

}  // namespace tavric_host::role_adapter::internal
