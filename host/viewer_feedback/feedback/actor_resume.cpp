// Resuming the actor's video once the viewer's page shows it again.
#include <memory>
#include <optional>
#include <utility>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

namespace {

// The lane's delivery-rate window after a pause: the bytes credited while
// nothing was sent would read as a collapse of the link, so the next
// credited report only re-anchors the window.
void restart_delivery_window(ByteLedger& ledger) {
  auto& fb = ledger.feedback();
  fb.restart_requested = true;
  fb.window_spans_2s = false;
  fb.restart_us.reset();
  fb.rate_instant.reset();
}

}  // namespace

void ActorRecoverySteps::resume_actor_stream(std::uint32_t sid, std::optional<std::uint32_t> expected) {
  auto answer = hub_.actor_recovery_slot_.actor_recovery(sid);
  if (!answer || !answer->second) return;
  const auto [epoch, producer] = std::move(*answer);
  // The producer was recorded with its lane's epoch; a resume meant for
  // another epoch of the stream must not touch this one.
  if (expected && *expected != epoch) return;
  // The hub's lock is released before the ledger's is taken.
  if (SharedLedger ledger = hub_.ledger_for(sid, epoch)) {
    auto locked = ledger->lock();
    restart_delivery_window(locked.ledger);
  }
  if (std::unique_ptr<PreparedKey> prepared = producer->prepare(KeyframeReason::VisibilityResume, true)) {
    (void)std::move(*prepared).arm();
  }
}

void ActorRecoverySteps::resume_actor_video() {
  for (const auto& lane : hub_.live_lanes()) resume_actor_stream(lane.first, std::nullopt);
}

}  // namespace tavric_host::feedback
