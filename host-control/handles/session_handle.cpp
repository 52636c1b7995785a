/*
 * Carries a session's command to the actor's queue and gives the caller its answer or a way to
 * wait for it. submit_intent, list_catalog and submit_request share enqueue, which runs preflight,
 * waits for a quota permit and a queue slot, registers where the answer will arrive, and sends.
 * Intents leave a receipt that the first two await; requests leave a reply route for the caller to
 * await. A refusal before the send returns the command, while a missing answer after it becomes
 * Uncommitted.
 */
#include "host-control/handles/session_handle.h"

namespace tavric_host_control::handles {

namespace rt = platform::runtime;

rt::Task<std::expected<outcome::Reply, ReplyClosed>> WireReplyRoute::reply() && {
  auto receiver = std::move(receiver_);
  auto got = co_await receiver;
  if (!got) co_return std::unexpected(ReplyClosed::Uncommitted);
  co_return std::move(*got);
}

// The gates are checked before the fence, so GatesClosed is the answer when both are shut.
Preflight SessionHandle::preflight(command::SessionCommand command) {
  if (parts_.gates->is_closed()) return RefusedCommand{std::move(command), Unstamped{}, SessionRefusalWhy::GatesClosed};
  if (parts_.fence->state() != IngressState::Open) {
    return RefusedCommand{std::move(command), Unstamped{}, SessionRefusalWhy::FenceClosed};
  }
  auto stamp = parts_.clock->sample();
  // A clock without a sample is also reported as GatesClosed, and the refusal stays Unstamped
  // because there is no time to give.
  if (!stamp) return RefusedCommand{std::move(command), Unstamped{}, SessionRefusalWhy::GatesClosed};
  return PreflightReady{std::move(command), *stamp};
}

rt::Task<std::expected<SessionHandle::Queued, RefusedCommand>> SessionHandle::enqueue(command::SessionCommand command) {
  auto checked = preflight(std::move(command));
  if (auto* refused = std::get_if<RefusedCommand>(&checked)) co_return std::unexpected(std::move(*refused));
  auto ready = std::get<PreflightReady>(std::move(checked));
  // Moves the command out of ready, so each use must end the coroutine.
  auto refuse = [&](SessionRefusalWhy why) {
    return std::unexpected(RefusedCommand{std::move(ready.command), Stamped{ready.received_at}, why});
  };

  // Both waits come before anything is registered for an answer, so a close during them leaves no
  // registration behind. Until consume() runs, an early return drops the permit and frees its
  // place.
  auto permit = co_await parts_.quota->acquire();
  if (!permit) co_return refuse(SessionRefusalWhy::GatesClosed);
  // Taken after the quota wait, so a command still waiting for a permit holds no ticket.
  ProducerTicket ticket = parts_.gates->ticket();
  auto slot = co_await parts_.commands.reserve();
  if (!slot) co_return refuse(SessionRefusalWhy::GatesClosed);

  auto why_of = [](MintRefusal refusal) {
    return refusal == MintRefusal::Closed ? SessionRefusalWhy::GatesClosed : SessionRefusalWhy::OutcomeIdSpaceExhausted;
  };
  command::CommandOutcomeTarget target;
  Queued queued;
  if (command::class_of(ready.command) == command::CommandClass::Intent) {
    // A catalogue request is answered with the catalogue, which only a
    // receipt of the catalogue class may carry.
    const bool catalog = std::holds_alternative<command::ListCatalog>(ready.command);
    auto minted = parts_.receipts->register_receipt(ReceiptExpectation{catalog, parts_.session});
    if (!minted) co_return refuse(why_of(minted.error()));
    target = minted->target;
    queued.receipt = std::move(minted->receiver);
  } else {
    // Relies on reply_identity giving a value for every command that is not an intent.
    auto identity = command::reply_identity(ready.command);
    auto minted = parts_.replies->mint(
        ReplyExpectation{parts_.session, identity->op, static_cast<std::uint8_t>(identity->reply_class)});
    if (!minted) co_return refuse(why_of(minted.error()));
    target = minted->target;
    queued.route.emplace(minted->target, std::move(minted->receiver));
  }
  slot->send(command::SessionCommandEnvelope{parts_.session, ready.received_at, std::move(ready.command), target});
  parts_.wake->signal();
  // Must follow the send: the runtime gives back one permit per command it takes, so a queued
  // command whose permit was also dropped would free two places.
  std::move(*permit).consume();
  co_return queued;  // the ticket leaves here
}

rt::Task<std::expected<void, SessionRefusal>> SessionHandle::submit_intent(command::SessionCommand command) {
  if (command::class_of(command) != command::CommandClass::Intent) {
    co_return std::unexpected(
        NotAccepted{RefusedCommand{std::move(command), Unstamped{}, SessionRefusalWhy::WrongClass}});
  }
  auto queued = co_await enqueue(std::move(command));
  if (!queued) co_return std::unexpected(NotAccepted{std::move(queued.error())});
  // The receipt is present because the class check above leads enqueue into its intent branch.
  auto receiver = std::move(*queued->receipt);
  auto ack = co_await receiver;
  if (!ack) co_return std::unexpected(Uncommitted{});
  // A catalogue answer only reaches a catalogue request's receipt: it is
  // that request's commit.
  if (std::holds_alternative<CatalogAnswer>(*ack)) co_return std::expected<void, SessionRefusal>{};
  const auto* decided = std::get_if<DecidedIntent>(&*ack);
  if (decided == nullptr) co_return std::unexpected(Uncommitted{});  // not a commit outcome
  if (auto refusal = decided->refusal()) co_return std::unexpected(Refused{*refusal});
  co_return std::expected<void, SessionRefusal>{};
}

rt::Task<std::expected<CatalogAudience, SessionRefusal>> SessionHandle::list_catalog() {
  command::SessionCommand list = command::ListCatalog{};
  auto queued = co_await enqueue(std::move(list));
  if (!queued) co_return std::unexpected(NotAccepted{std::move(queued.error())});
  auto receiver = std::move(*queued->receipt);
  auto ack = co_await receiver;
  if (!ack) co_return std::unexpected(Uncommitted{});
  if (auto* answer = std::get_if<CatalogAnswer>(&*ack)) co_return std::move(*answer);
  // A decision without a refusal still falls through to Uncommitted, since it brings no catalogue
  // to return.
  if (const auto* decided = std::get_if<DecidedIntent>(&*ack)) {
    if (auto refusal = decided->refusal()) co_return std::unexpected(Refused{*refusal});
  }
  co_return std::unexpected(Uncommitted{});
}

rt::Task<std::expected<WireReplyRoute, RefusedCommand>> SessionHandle::submit_request(command::SessionCommand command) {
  if (command::class_of(command) != command::CommandClass::Request) {
    co_return std::unexpected(RefusedCommand{std::move(command), Unstamped{}, SessionRefusalWhy::WrongClass});
  }
  auto queued = co_await enqueue(std::move(command));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  // Returns once the command is queued; the reply itself is awaited through the route.
  co_return std::move(*queued->route);
}

}  // namespace tavric_host_control::handles
