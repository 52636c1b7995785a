#include "host-control/runtime/intake_queues.h"

#include <variant>

namespace tavric_host_control::runtime {

void IntakeQueues::queue_lifecycle(actor::LifecycleEnvelope envelope, RuntimeBooks& books, std::size_t limit) {
  if (lifecycle_.size() >= limit) {
    refuse_trusted(std::move(envelope), RefusedTrusted::Cause::Overflow);
    return;
  }
  raise_lifecycle(std::move(envelope), books);
}

void IntakeQueues::raise_lifecycle(actor::LifecycleEnvelope envelope, RuntimeBooks& books) {
  books.accept(envelope.outcome);
  lifecycle_.push_back(std::move(envelope));
}

void IntakeQueues::queue_command(command::SessionCommandEnvelope envelope, RuntimeBooks& books) {
  books.accept(envelope.outcome);
  commands_.push_back(std::move(envelope));
}

bool IntakeQueues::settle_refused(RuntimeBooks& books) {
  if (refused_commands_.empty()) return false;
  for (const auto& refused : refused_commands_) {
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&refused.outcome)) {
      (void)books.replies->retire(*reply);
    } else if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&refused.outcome)) {
      (void)books.receipts->retire(*receipt);
    }
  }
  refused_commands_.clear();
  return true;
}

void IntakeQueues::add_outcomes(std::vector<command::CommandOutcomeTarget>& queued) const {
  const auto add = [&queued](const std::optional<command::CommandOutcomeTarget>& outcome) {
    if (outcome) queued.push_back(*outcome);
  };
  for (const auto& envelope : commands_) add(envelope.outcome);
  // A command refused at its session's fence (the session ended while it
  // was queued) is still the runtime's until its refusal is answered.
  for (const auto& envelope : refused_commands_) add(envelope.outcome);
  for (const auto& envelope : lifecycle_) add(envelope.outcome);
}

}  // namespace tavric_host_control::runtime
