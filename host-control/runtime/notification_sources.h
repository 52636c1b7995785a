// The notification sources the runtime mints and whom each belongs to:
// every admitted session's transport and session-task sources, the sources
// of the egress lanes its reconciles mint (one per session and stream,
// replaced with its lane epoch), and the source a chain start or retarget
// gets before its dispatch. It mints their ids, chain leases and readiness
// episodes, and opens and closes their mailboxes in the books.
//
//   auto [transport, task_source] = sources.open_session(session, task, books, wake);
//   if (!sources.bind_lanes(session, lanes, books, wake)) halt("NotificationSourceId");
//   auto preparation = sources.prepare_chain(effect, books, wake);
//   sources.forget(session, books);
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/effect/effect.h"
#include "host-control/handles/mailbox.h"
#include "host-control/handles/wake.h"
#include "host-control/ids/ids.h"
#include "host-control/ports/dispatch/ports.h"
#include "host-control/runtime/books.h"
#include "host-control/supervisor/supervisor.h"

namespace tavric_host_control::runtime {

// The readiness a chain effect's new notification source is armed for: the
// primary chain's start waits for its source registration, a secondary
// stream's retarget for the first key frame of its new source (the swap is
// confirmed by it), any other start or retarget for the chain's first frame.
handles::ArmKind first_readiness(const effect::Effect& effect);

class NotificationSources {
 public:
  // Whether `count` more sources can be minted.
  bool has_room(std::size_t count) const noexcept { return source_ids_.has_room(count); }
  // Mints the session's transport and session-task sources, each with a
  // bound mailbox in the books (room for both checked by the caller).
  std::pair<ids::NotificationSourceId, ids::NotificationSourceId> open_session(
      ids::SessionId session, ids::SessionTaskLease task, RuntimeBooks& books,
      const std::shared_ptr<handles::RuntimeWake>& wake);
  // A chain start or retarget gets its notification source here: a mailbox
  // bound to the chain and armed for its first readiness episode.
  supervisor::DispatchPreparation prepare_chain(const effect::Effect& effect, RuntimeBooks& books,
                                                const std::shared_ptr<handles::RuntimeWake>& wake);
  // Gives each lane a reconcile mints its notification source and the sink
  // its holder reports the lane's end through. False when an id ran out (a
  // lane is then left without a sink): the runtime must halt.
  bool bind_lanes(ids::SessionId session, std::vector<ports::dispatch::EgressLaneBinding>& lanes, RuntimeBooks& books,
                  const std::shared_ptr<handles::RuntimeWake>& wake);
  // The session's books were retired: its sources' mailboxes close.
  void forget(ids::SessionId session, RuntimeBooks& books);
  // A withdrawn admission's sources close; answers `transport`, or else the
  // session's first source.
  std::optional<ids::NotificationSourceId> release(ids::SessionId session, RuntimeBooks& books,
                                                   std::optional<ids::NotificationSourceId> transport);
  // The session's first source, its transport's.
  std::optional<ids::NotificationSourceId> transport_of(ids::SessionId session) const;

 private:
  void forget_lanes(ids::SessionId session);

  ids::Monotonic<ids::NotificationSourceId> source_ids_{1};
  ids::Monotonic<ids::ChainLease> chain_leases_{1};
  // The readiness-episode counter every chain sink mints from.
  std::shared_ptr<handles::EpisodeAllocator> episodes_ = std::make_shared<handles::EpisodeAllocator>();
  // Each admitted session's transport and session-task sources, then its
  // egress lanes' ones.
  std::map<ids::SessionId, std::vector<ids::NotificationSourceId>> session_sources_;
  // The egress lanes' sources: (session, stream) to (source, lane epoch).
  std::map<std::pair<ids::SessionId, ids::StreamId>, std::pair<ids::NotificationSourceId, ids::EgressLaneEpoch>>
      lane_sources_;
};

}  // namespace tavric_host_control::runtime
