// The role adapter's shared book, its run loop's work items and the state
// shared by the handle clones.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/task.h"

#include "host/viewer_control/role_adapter/role_adapter.h"

namespace tavric_host::role_adapter::internal {

inline constexpr std::string_view kTarget = "tavric_host::role_adapter";

struct SessionRole {
  Role role = Role::rider;
  std::uint64_t epoch = 0;
  std::uint64_t identity = 0;
  std::shared_ptr<RolePublisher> publisher;  // none once the publication was closed
  bool neutralized = false;                  // holds no input that a demotion must wait for
  bool quarantined = false;                  // a failed release: nothing is published any more
};

struct RoleBook {
  std::unordered_map<std::uint64_t, SessionRole> sessions;
  std::vector<RoleSnapshot> held_demotions;  // at most one per session, in arrival order

  // Sessions whose lanes have ended, with their outgoing identity: a
  // controller's neutralisation can arrive after its session is gone, and its
  // input is still released under that identity. The newest few are kept.
  struct Retired {
    std::uint64_t session = 0;
    std::uint64_t identity = 0;
  };
  static constexpr std::size_t kRetiredKept = 64;
  std::deque<Retired> retired;

  // Remembers a session whose entry was removed at its retirement.
  void remember_retired(std::uint64_t session, std::uint64_t identity);
  // The identity of a retired session still remembered.
  std::optional<std::uint64_t> retired_identity(std::uint64_t session) const;

  // Removes the session's held demotions, logging each with `reason`.
  void drop_demotion(ids::SessionId session, std::string_view reason);
};

using BookCell = platform::runtime::PoisonMutex<RoleBook>;

namespace step {
struct Register {
  ids::SessionId session;
  SnapshotReceiver projection;
};
struct Neutralize {
  pd::NeutralizeRequest request;
  pd::TaskCompleter<pd::InputNeutralizationOutcome> completer;
};
struct Reconcile {
  pd::ReconcileInputRoutesRequest request;
  pd::TaskCompleter<pd::InputRoutesOutcome> completer;
};
struct Recover {
  pd::RecoverRequest request;
  pd::TaskCompleter<pd::InputRecoveryOutcome> completer;
};
struct Lane {
  RoleSnapshot snapshot;
};
}  // namespace step

using Step = std::variant<step::Register, step::Neutralize, step::Reconcile, step::Recover, step::Lane>;

struct Core {
  platform::runtime::mpsc::UnboundedSender<Step> steps;
  std::shared_ptr<BookCell> book;
  std::shared_ptr<InputApplyHalf> input;
};

inline Role role_of(const RoleSnapshot& snapshot) { return snapshot.controller ? Role::controller : Role::rider; }

platform::runtime::Task<void> run(platform::runtime::mpsc::Receiver<Step> steps, std::shared_ptr<BookCell> book,
                                  std::shared_ptr<InputApplyHalf> input, std::shared_ptr<HandoffExecutor> executor,
                                  bool physical);

}  // namespace tavric_host::role_adapter::internal
