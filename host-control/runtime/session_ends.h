// The session ends the runtime holds before their turn: the sessions whose
// root the supervisor lost (offered to their terminal cells until a cell
// takes the cause), and the ends taken out of the cells, one per session,
// served by the local phase in key order.
//
//   ends.note_lost(session);
//   ends.offer_lost(books);
//   auto taken = ends.take_from_cells(books);   // a second end is a defect
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor/envelope.h"
#include "host-control/ids/ids.h"
#include "host-control/runtime/books.h"

namespace tavric_host_control::runtime {

class SessionEnds {
 public:
  void note_lost(ids::SessionId session) { lost_.push_back(session); }
  // Revokes each lost session's fence and offers its cell the loss; a cell
  // that takes neither (full or closed) is offered again next time. True
  // when one took it.
  bool offer_lost(RuntimeBooks& books);

  struct Taken {
    bool progress = false;
    // A session end taken while the gates are closed, or while one for the
    // same session still waits: the cell hands out one at a time, so this
    // is a defect the runtime halts on (taking stops there).
    std::optional<actor::LifecycleEnvelope> defect;
  };
  // Takes the ends the sessions' terminal cells hold, each accepted in the books.
  Taken take_from_cells(RuntimeBooks& books);
  void erase(ids::SessionId session) { deferred_.erase(session); }
  std::map<ids::SessionId, actor::LifecycleEnvelope> take_deferred() { return std::exchange(deferred_, {}); }

  // Session ends taken from terminal cells, waiting for their turn.
  const std::map<ids::SessionId, actor::LifecycleEnvelope>& deferred() const noexcept { return deferred_; }
  // Sessions whose root the supervisor lost and whose cell has not yet taken the cause.
  const std::vector<ids::SessionId>& lost() const noexcept { return lost_; }

 private:
  std::vector<ids::SessionId> lost_;
  std::map<ids::SessionId, actor::LifecycleEnvelope> deferred_;
};

}  // namespace tavric_host_control::runtime
