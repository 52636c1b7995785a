// The shared handles the runtime holds for its producers and workers, and
// how it closes them all when it halts.
//
// Everything here is shared with other tasks and guards itself; the
// runtime only reaches it from the actor task. Closing runs in a fixed
// order, the gates' flag first, so that a producer that passes its gate
// check after the close finds everything behind it closed too.
//
//   books.close_gates();   // idempotent; every halting site calls it
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/effect/effect.h"
#include "host-control/handles/books.h"
#include "host-control/handles/fences.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/input_authority.h"
#include "host-control/handles/mailbox.h"
#include "host-control/handles/quota.h"
#include "host-control/handles/terminal_cell.h"
#include "host-control/ids/ids.h"

namespace tavric_host_control::runtime {

// One admitted session's handles, under its book key.
struct SessionBooks {
  std::shared_ptr<handles::SessionIngressFence> fence;
  std::shared_ptr<handles::QuotaGate> quota;
  std::shared_ptr<handles::EgressAdmissionFence> egress;
  std::shared_ptr<handles::TerminalCell> terminal;
};

struct DrainedTerminalOffer {
  ids::SessionId session;
  handles::TerminalCause cause;
};

// The deadline timers the runtime has had scheduled and not yet seen end,
// kept from the decisions and completions it serves: what the custody
// checks hold the host state's stored deadlines against.
struct DeadlineBooks {
  struct Timer {
    effect::DeadlineOwner owner;
    ids::EffectId effect;
    bool releasing = false;  // cancelled: its owner has gone
  };
  std::map<ids::DeadlineId, Timer> timers;
  // Timers that fired (or failed) and whose elapse a turn has taken.
  std::set<ids::DeadlineId> elapsed;

  void scheduled(ids::DeadlineId deadline, effect::DeadlineOwner owner, ids::EffectId effect);
  void cancelling(ids::DeadlineId deadline);
  // The timer's end was served; `fired` when it elapsed rather than was cancelled.
  void ended(ids::DeadlineId deadline, bool fired);
  // Its effect was settled: nothing runs for it any more.
  void settled(ids::EffectId effect);
  // A turn took a timer's end: it leaves the timers, and one that fired
  // (or failed) is remembered as elapsed for as long as its owner keeps its
  // id. Other completions change nothing.
  void ended_by(const effect::Completion& completion);
};

// The egress lanes the runtime has seen committed, kept from the runtime
// commits and reconcile effects of the decisions it absorbs: what the
// custody checks hold the host state's lane cursor against.
struct LaneBooks {
  using Lane = std::tuple<ids::StreamId, ids::Generation, ids::EgressLaneEpoch>;
  struct Reconcile {
    ids::SessionId session;
    std::vector<Lane> lanes;
  };
  // Per session, the lanes its last settled reconcile applied.
  std::map<ids::SessionId, std::vector<Lane>> applied;
  // Reconciles dispatched whose completion no turn has taken yet.
  std::map<ids::EffectId, Reconcile> in_flight;

  // A session's lanes and reconciles go with its books.
  void forget(ids::SessionId session);
};

struct RuntimeBooks {
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  std::shared_ptr<handles::InputAuthorityFactCell> input_facts;
  std::shared_ptr<handles::InputAdmissionFence> input_fence = std::make_shared<handles::InputAdmissionFence>();
  std::shared_ptr<handles::ReceiptBook> receipts;
  std::shared_ptr<handles::ReplyBook> replies;
  // Both books' answers whose receivers had gone, shared by the two.
  std::shared_ptr<handles::UnclaimedReplies> unclaimed;
  std::map<ids::SessionId, SessionBooks> sessions;
  std::map<ids::SessionTaskLease, ids::SessionId> task_sessions;
  std::map<ids::NotificationSourceId, std::shared_ptr<handles::SourceMailbox>> mailboxes;
  DeadlineBooks deadlines;
  LaneBooks lanes;
  // Terminal offers drained from closed cells, for the halt's drain.
  std::vector<DrainedTerminalOffer> drained_terminal_offers;
  // What the composition closes in its place in the order: the effect
  // supervisor's input-recovery commit owners, and the receivers of the
  // session-command, admission, policy and completion channels (what is
  // queued stays readable for the drain).
  std::function<void()> close_recovery_owners;
  std::function<void()> close_ingress_receivers;
  // What the runtime keeps for a session beside these books (its sources'
  // mailboxes, its lanes record), forgotten when the books are retired.
  std::function<void(ids::SessionId)> forget_session;

  // An item taken into custody: its reply or receipt registration is
  // marked accepted.
  void accept(const std::optional<command::CommandOutcomeTarget>& outcome);
  // Closes and forgets a source's mailbox, if it has one.
  void close_mailbox(ids::NotificationSourceId source);

  // Sets the gates' flag, then closes every fence, gate, book, mailbox and
  // cell behind it. A second call drains nothing twice.
  void close_gates();
  // Forgets a finished session's handles: its transport source's mailbox
  // (closed), then, under its book key, its fence, terminal cell, quota gate
  // and egress fence. A task with no book key only loses the mailbox.
  void retire_session_books(ids::SessionTaskLease task, std::optional<ids::NotificationSourceId> transport);

  // The actor task ended without its exit record: the same closing, each
  // step carried on through a poisoned lock and named in `defects` ("input
  // apply fence", "egress apply fence", "input authority fact", "receipt
  // book", "reply book", "source mailbox", "per-root terminal cell").
  void close_unexpected(std::vector<std::string>& defects);
  // Then seals both books (every open receipt answered with the withheld
  // acknowledgement) and leaves `defects` sorted, each name once.
  void seal_unexpected(std::vector<std::string>& defects);
};

}  // namespace tavric_host_control::runtime
