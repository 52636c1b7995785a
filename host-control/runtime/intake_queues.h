// The runtime's own queues of trusted and session items: the local
// lifecycle queue (policy intents, primary maintenance), the session
// commands, the policy intents and session ends it could not queue (kept
// for the halt's drain, never dropped silently), and the commands refused
// at their session's fence until their refusal is answered.
//
//   intake.queue_lifecycle(std::move(envelope), books);   // or refused, on overflow
//   intake.queue_command(std::move(command), books);
//   intake.settle_refused(books);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor/envelope.h"
#include "host-control/command/outcome_target.h"
#include "host-control/runtime/books.h"

namespace tavric_host_control::runtime {

// A policy intent or session end that could not be queued; kept for the
// halt's drain, never dropped silently.
struct RefusedTrusted {
  // Defect: a session end taken while one for the same session still waits.
  enum class Cause : std::uint8_t { GatesClosed, Overflow, Defect };
  actor::LifecycleEnvelope envelope;
  Cause cause = Cause::Overflow;
};

class IntakeQueues {
 public:
  // Queues a trusted lifecycle item, accepted in the books; past `limit`
  // queued it is refused as an overflow instead.
  void queue_lifecycle(actor::LifecycleEnvelope envelope, RuntimeBooks& books, std::size_t limit);
  // Queues a lifecycle item the runtime itself raised, whatever the limit.
  void raise_lifecycle(actor::LifecycleEnvelope envelope, RuntimeBooks& books);
  void queue_command(command::SessionCommandEnvelope envelope, RuntimeBooks& books);
  void refuse_trusted(actor::LifecycleEnvelope envelope, RefusedTrusted::Cause cause) {
    refused_trusted_.push_back(RefusedTrusted{std::move(envelope), cause});
  }
  // A command refused at its session's fence, until settle_refused.
  void refuse_command(command::SessionCommandEnvelope envelope) { refused_commands_.push_back(std::move(envelope)); }
  // A command refused at its session's fence was answered there when it
  // carried a receipt; a request's reply is answered here by retiring its
  // slot, which closes the waiting route as uncommitted. Either way the
  // registration is released, so a session that ended with commands still
  // queued leaves nothing in the books or in the refused list.
  bool settle_refused(RuntimeBooks& books);
  // The answers owed for what is queued: commands, refused commands, then
  // the lifecycle queue.
  void add_outcomes(std::vector<command::CommandOutcomeTarget>& queued) const;

  std::deque<actor::LifecycleEnvelope>& lifecycle() noexcept { return lifecycle_; }
  std::deque<command::SessionCommandEnvelope>& commands() noexcept { return commands_; }
  std::deque<actor::LifecycleEnvelope> take_lifecycle() { return std::exchange(lifecycle_, {}); }
  std::deque<command::SessionCommandEnvelope> take_commands() { return std::exchange(commands_, {}); }
  std::vector<RefusedTrusted> take_refused_trusted() { return std::exchange(refused_trusted_, {}); }

  const std::deque<actor::LifecycleEnvelope>& lifecycle() const noexcept { return lifecycle_; }
  const std::deque<command::SessionCommandEnvelope>& commands() const noexcept { return commands_; }
  const std::vector<RefusedTrusted>& refused_trusted() const noexcept { return refused_trusted_; }
  const std::vector<command::SessionCommandEnvelope>& refused_commands() const noexcept { return refused_commands_; }

 private:
  std::deque<actor::LifecycleEnvelope> lifecycle_;
  std::deque<command::SessionCommandEnvelope> commands_;
  std::vector<RefusedTrusted> refused_trusted_;
  std::vector<command::SessionCommandEnvelope> refused_commands_;
};

}  // namespace tavric_host_control::runtime
