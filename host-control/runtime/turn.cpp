/*
 * Drives one item at a time from reserved registrations through the reducer call to disposal, with
 * turn_ as the record of how far it got. A reserve call fills turn_; commit_reserved then mints
 * the identifiers and runs assemble, run, form and reclaim in that order before the Disposer sees
 * the turn. Those steps check the phase they find and leave the turn alone when it is not the one
 * they need. A failed step parks its content in the turn and closes the gates. Only
 * cancel_reserved empties turn_ here, so after any other ending it must be reset through turn()
 * before the next reserve.
 */
#include "host-control/runtime/turn.h"

#include <sstream>

#include "host-control/fault/fault.h"
#include "platform/log/log.h"

namespace tavric_host_control::runtime {

// The case numbers are positions in the ServicingPhase variant, so reordering its alternatives
// silently changes the reported names. Settling is index 5 and is reached through the default,
// which would also catch an alternative appended without a case of its own.
ServicingPhaseTag ServicingTurn::tag() const noexcept {
  switch (phase.index()) {
    case 0: return ServicingPhaseTag::Reserved;
    case 1: return ServicingPhaseTag::MaterializationDefect;
    case 2: return ServicingPhaseTag::Reducing;
    case 3: return ServicingPhaseTag::Committed;
    case 4: return ServicingPhaseTag::HaltPending;
    case 6: return ServicingPhaseTag::Absorbing;
    case 7: return ServicingPhaseTag::StateCheckViolation;
    case 8: return ServicingPhaseTag::ReserveRefused;
    default: return ServicingPhaseTag::Settling;
  }
}

namespace {

// Reads the item without consuming it, so callers must take the summary before the item is moved
// on. The visitor needs an overload for each Envelope alternative, or std::visit does not compile.
journal::CommandSummary summarize(const actor::Envelope& item) {
  struct Summaries {
    journal::CommandSummary operator()(const command::SessionCommandEnvelope& e) const {
      return journal::CommandSummary::of(e);
    }
    journal::CommandSummary operator()(const actor::LifecycleEnvelope& e) const {
      return journal::CommandSummary::of(e.command, e.outcome);
    }
    journal::CommandSummary operator()(const effect::Completion& c) const { return journal::CommandSummary::of(c); }
    journal::CommandSummary operator()(const notification::BackendNotificationEnvelope& e) const {
      return journal::CommandSummary::of(e);
    }
  };
  return std::visit(Summaries{}, item);
}

}  // namespace

TurnEngine::TurnEngine(TurnEngineParts parts) : parts_(std::move(parts)) {}

// Renders a halt for the log. A clock that went from 20 to 15 reads ClockRegression(last=20,
// observed=15).
std::ostream& operator<<(std::ostream& out, const RuntimeHalt& halt) {
  struct Text {
    std::ostream& out;
    void operator()(const RuntimeIdentityExhausted& h) const {
      out << "RuntimeIdentityExhausted(\"" << h.counter << "\")";
    }
    void operator()(const handles::ClockRegression& h) const {
      out << "ClockRegression(last=" << h.last.value() << ", observed=" << h.observed.value() << ")";
    }
    void operator()(const ShutdownHalt&) const { out << "ShutdownHalt"; }
    void operator()(const FatalDisposition& h) const {
      out << "FatalDisposition(";
      // Only the two ingress causes put their name before the reason; a plain Disposition prints
      // the reason alone.
      switch (h.cause) {
        case FatalDisposition::Cause::TrustedIngressDefect: out << "TrustedIngressDefect, "; break;
        case FatalDisposition::Cause::NotificationTerminalUnplaceable:
          out << "NotificationTerminalUnplaceable, ";
          break;
        case FatalDisposition::Cause::Disposition: break;
      }
      out << h.reason << ")";
    }
    void operator()(const LifecycleReserveExhausted&) const { out << "LifecycleReserveExhausted"; }
  };
  std::visit(Text{out}, halt);
  return out;
}

namespace {
constexpr std::string_view kTarget = "tavric_host_control::runtime";
}  // namespace

void TurnEngine::record_halt(RuntimeHalt cause) {
  if (!halt_) {
    halt_ = cause;
    // The first halt is the one the actor stops for; a later one only
    // confirms it. An operator's stop is no fault.
    std::ostringstream text;
    text << cause;
    if (std::holds_alternative<ShutdownHalt>(cause)) {
      TAVRIC_INFO(kTarget, "actor halts", {"cause", text.str()});
    } else {
      TAVRIC_ERROR(kTarget, "actor halts", {"cause", text.str()});
    }
  }
  // Outside the first-halt check, so a repeated halt closes the gates again even though it is
  // neither stored nor logged.
  close_gates();
}

void TurnEngine::close_gates() {
  // With a hook installed, the gates' own flag is not touched here, so the hook has to close the
  // gates as well as everything else.
  if (parts_.close_gates) {
    parts_.close_gates();
  } else {
    parts_.gates->close();
  }
}

void TurnEngine::halt_pending(RuntimeHalt cause) {
  auto* reserved = turn_ ? std::get_if<phase::Reserved>(&turn_->phase) : nullptr;
  if (reserved == nullptr) return;
  // Reclaimed before the phase changes: on refusal the turn is still Reserved and still owns both
  // the item and the reservation.
  auto returned = reserved->reservation.reclaim(*parts_.budget);
  if (!returned) {
    if (!turn_->capacity_defect) turn_->capacity_defect = returned.error();
    close_gates();
    return;
  }
  // The new phase is fully built from the old item before the assignment destroys Reserved, so the
  // item is not lost with the phase it leaves.
  turn_->phase = phase::HaltPending{std::move(reserved->item)};
  if (!halt_) halt_ = cause;
  close_gates();
}

// Moves the phase's content out once, leaving Settling in its place.
template <typename Phase>
Phase TurnEngine::take_phase() {
  Phase taken = std::get<Phase>(std::move(turn_->phase));
  turn_->phase.emplace<phase::Settling>();
  return taken;
}

template <typename Item>
std::expected<void, actor::ReserveShortage> TurnEngine::reserve_item(Item&& item,
                                                                     actor::ClassifiedTransition&& classified,
                                                                     ServicingPosition position, ids::Timestamp at) {
  // Any held turn counts, including one parked in HaltPending or ReserveRefused, not just one
  // being served.
  if (turn_) fault::unreachable("one turn is served at a time");
  auto reservation =
      actor::ReservedRegistrations::reserve(*parts_.budget, classified.slots.optional, classified.slots.lifecycle);
  if (!reservation) {
    // Only this shortage means the accounts disagree. The summary can still be made because the
    // item has not been forwarded yet.
    if (const auto* cells = std::get_if<actor::shortage::ResultCellsInconsistent>(&reservation.error())) {
      seal_capacity_defect(*cells, summarize(item), classified.slots, position);
    }
    return std::unexpected(reservation.error());
  }
  // Copied out first because the classification is moved into the phase below, and commit_reserved
  // still needs these keys to mint lane epochs.
  actor::EgressGrowth own = classified.egress_growth;
  // Built in place: the item and its classification are moved once.
  turn_.emplace();
  turn_->position = position;
  turn_->phase.emplace<phase::Reserved>(std::forward<Item>(item), at, std::move(classified), std::move(*reservation),
                                        std::move(own));
  return {};
}

std::expected<void, actor::ReserveShortage> TurnEngine::reserve(const actor::Envelope& item, ServicingPosition position,
                                                                ids::Timestamp at) {
  return reserve_item(item, actor::classify_ref(*parts_.state, item, at, *parts_.domains), position, at);
}

std::expected<void, actor::ReserveShortage> TurnEngine::reserve(actor::Envelope&& item, ServicingPosition position,
                                                                ids::Timestamp at) {
  // Classification reads the item while it is whole. The std::move on the next line is only a
  // cast; the content leaves the caller's item inside reserve_item, after the reservation has
  // succeeded.
  actor::ClassifiedTransition classified = actor::classify_ref(*parts_.state, item, at, *parts_.domains);
  return reserve_item(std::move(item), std::move(classified), position, at);
}

std::expected<void, actor::ReserveShortage> TurnEngine::reserve_classified(actor::Envelope item,
                                                                           actor::ClassifiedTransition classified,
                                                                           ServicingPosition position,
                                                                           ids::Timestamp at) {
  // Nothing here compares the item with its classification; a pair that actor::materialize rejects
  // surfaces later as MaterializationDefect.
  return reserve_item(std::move(item), std::move(classified), position, at);
}

void TurnEngine::seal_capacity_defect(CapacityDefect defect, journal::CommandSummary item,
                                      effect::EffectSlotRequest refused, ServicingPosition position,
                                      std::optional<ActivationDelivery> activation) {
  if (!turn_) {
    turn_.emplace();
    turn_->capacity_defect = defect;
    turn_->position = position;
    turn_->phase.emplace<phase::ReserveRefused>(std::move(item), refused);
    turn_->activation = std::move(activation);
  }
  close_gates();
  // With a turn already held, `activation` goes here unsent: its admission sees the endpoint closed.
}

std::optional<actor::Envelope> TurnEngine::cancel_reserved() {
  if (!turn_) return std::nullopt;
  auto* reserved = std::get_if<phase::Reserved>(&turn_->phase);
  if (reserved == nullptr) return std::nullopt;
  auto returned = reserved->reservation.reclaim(*parts_.budget);
  if (!returned) {
    if (!turn_->capacity_defect) turn_->capacity_defect = returned.error();
    close_gates();
    return std::nullopt;
  }
  // Taken out before the reset, since `reserved` points into the turn that the reset destroys.
  actor::Envelope item = std::move(reserved->item);
  turn_.reset();
  return item;
}

std::vector<ids::SessionId> TurnEngine::commit_reserved(Disposer& disposer, std::optional<ids::SessionId> served) {
  if (!turn_) return {};
  const auto* reserved = std::get_if<phase::Reserved>(&turn_->phase);
  if (reserved == nullptr) return {};
  const actor::EgressGrowth growth = parts_.growth_upper ? parts_.growth_upper(*parts_.state) : actor::EgressGrowth{};
  const actor::EgressGrowth own = reserved->own_keys;

  if (!sequences_.has_room(1)) {
    halt_pending(RuntimeIdentityExhausted{"ActorSequence"});
    return {};
  }
  // The sum counts a key found in both sets twice, matching the loop below, which mints once per
  // listed key. With three growth keys and one own key that repeats one of them, room for four is
  // required and four epochs are minted, but the map ends with three entries.
  if (!lane_epochs_.has_room(growth.size() + own.size())) {
    halt_pending(RuntimeIdentityExhausted{"EgressLaneEpoch"});
    return {};
  }
  LaneEpochs epochs;
  for (const actor::EgressGrowth* keys : {&growth, &own}) {
    for (const auto& key : *keys) {
      auto epoch = lane_epochs_.mint();
      if (!epoch) fault::fatal("preflighted");
      epochs.insert_or_assign(key, *epoch);  // a repeated key keeps the later epoch
    }
  }
  // Room was checked above, so the dereference holds a value. The number is spent from here on,
  // even if materialization then fails and nothing is committed.
  const std::uint64_t sequence = *sequences_.mint();
  last_sequence_ = sequence;

  if (!assemble_reducer_call(sequence, std::move(epochs)) || !run_reducer_call()) return {};
  // The reducer call must have left the turn in Reducing, or there is no outcome to form.
  if (!std::holds_alternative<phase::Reducing>(turn_->phase)) return {};
  form_committed();
  if (reclaim_committed()) return {};
  return disposer.dispose_committed(*turn_, served);
}

bool TurnEngine::assemble_reducer_call(std::uint64_t sequence, LaneEpochs epochs) {
  if (!turn_ || !std::holds_alternative<phase::Reserved>(turn_->phase)) return false;
  auto& reserved = std::get<phase::Reserved>(turn_->phase);
  // Built before the item moves into the plan, and before actor::commit is given the state, so the
  // seed carries the workspace revision from before the commit.
  journal::JournalSeed seed{std::nullopt, summarize(reserved.item), sequence, reserved.at,
                            parts_.state->workspace_revision};
  if (const auto* session = std::get_if<command::SessionCommandEnvelope>(&reserved.item)) {
    seed.ingress_stamp = session->received_at;
  }
  // The item and its classification go straight into the plan (moved once,
  // not first out of the phase); what is left of the reserved turn is taken
  // out and Settling stands until the next phase is built.
  auto prepared = actor::materialize(std::move(reserved.classified), std::move(reserved.item));
  // The reservation and the time must leave the phase now: emplacing Settling destroys Reserved
  // and leaves the `reserved` reference dangling.
  actor::ReservedRegistrations reservation = std::move(reserved.reservation);
  const ids::Timestamp at = reserved.at;
  turn_->phase.emplace<phase::Settling>();
  if (!prepared) {
    // The reservation is parked with the mismatch rather than returned to the budget here.
    turn_->phase.emplace<phase::MaterializationDefect>(std::move(prepared.error()), std::move(reservation));
    close_gates();
    return false;
  }
  // The reducer draws the lane epochs minted for this turn from its reservation.
  for (const auto& [key, epoch] : epochs) reservation.grant_lane_epoch(key.first, key.second, epoch);
  turn_->phase.emplace<phase::Reducing>(std::move(*prepared), std::move(reservation), at, sequence, std::move(epochs),
                                        std::nullopt, std::move(seed));
  // Observed only once the plan is in place, so the measured time leaves out classification and
  // materialization. An empty reading stays in `start` and later yields ClockPoisoned.
  auto start = parts_.clock->observe();
  if (auto* reducing = std::get_if<phase::Reducing>(&turn_->phase)) reducing->start = start;
  return true;
}

bool TurnEngine::run_reducer_call() {
  if (!turn_) return false;
  auto* reducing = std::get_if<phase::Reducing>(&turn_->phase);
  // Once the outcome has replaced the plan this check fails, so a plan cannot be committed twice.
  if (reducing == nullptr || !std::holds_alternative<actor::PreparedTransition>(reducing->call)) return false;
  // The commit takes the plan where it stands; its outcome then replaces it.
  auto& prepared = std::get<actor::PreparedTransition>(reducing->call);
  // The commit runs as the argument, before emplace destroys the old alternative, so `prepared`
  // stays valid throughout the call. Registrations left over come back in the outcome's
  // `remaining`.
  reducing->call.emplace<actor::Committed>(actor::commit(
      *parts_.state, std::move(prepared), std::move(reducing->reservation), reducing->at, *parts_.domains));
  // The input owner may now recover authority under the committed epoch,
  // unless it already reported a fact of its own.
  parts_.input_facts->own_recovery_epoch_unless_reported(parts_.state->control.authority_epoch);
  return true;
}

bool TurnEngine::form_committed() {
  if (!turn_) return false;
  auto* reducing = std::get_if<phase::Reducing>(&turn_->phase);
  if (reducing == nullptr) return false;
  // A plan that has not run stays in Reducing; reclaim_committed then finds no Committed phase and
  // stops the turn.
  if (!std::holds_alternative<actor::Committed>(reducing->call)) return true;
  // Stands whenever either clock reading is missing.
  Measured measured = ClockPoisoned{};
  if (reducing->start) {
    if (auto end = parts_.clock->observe()) {
      // Compared before subtracting because the difference is unsigned and would wrap. Start 1000
      // and end 1250 give Micros 250, equal readings give 0, and end 990 gives ClockWentBackwards.
      if (*end < *reducing->start) {
        measured = ClockWentBackwards{};
      } else {
        measured = Micros{end->value() - reducing->start->value()};
      }
    }
  }
  // The duration is worked out above because this call replaces the phase and invalidates
  // `reducing`.
  auto taken = take_phase<phase::Reducing>();
  auto& returned = std::get<actor::Committed>(taken.call);
  turn_->phase.emplace<phase::Committed>(std::move(returned.decision), std::move(returned.remaining),
                                         std::move(returned.findings), measured, taken.sequence,
                                         std::move(taken.epochs), std::move(taken.seed));
  return true;
}

bool TurnEngine::reclaim_committed() {
  if (!turn_) return true;
  auto* committed = std::get_if<phase::Committed>(&turn_->phase);
  if (committed == nullptr) return true;
  if (!committed->remaining.present()) return false;  // nothing left to give back
  auto returned = committed->remaining.reclaim(*parts_.budget);
  // The turn stays Committed with its decision and the refused registrations, and the true result
  // keeps it from the Disposer.
  if (!returned) {
    if (!turn_->capacity_defect) turn_->capacity_defect = returned.error();
    close_gates();
    return true;
  }
  // Replaced by an empty reservation so that a second call finds nothing present and does not
  // return the same registrations twice.
  committed->remaining = actor::ReservedRegistrations{};
  return false;
}

}  // namespace tavric_host_control::runtime
