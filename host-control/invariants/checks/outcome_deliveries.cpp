// The outcome custody rules over the answer slots themselves: each slot's
// delivery record, the actor's acceptance of it, the expectations recorded
// for a receipt, the staged resolutions and the turn in service's formation.
#include <algorithm>
#include <string_view>
#include <vector>

#include "host-control/invariants/checks/check_support.h"

namespace tavric_host_control::invariants::check_support {

namespace {

constexpr std::string_view kCheck = "check_19_outcome_custody";

// Each finding below carries the same number and check name, so the detail text is what tells one
// broken rule from another.
Violation broken(std::string_view detail) { return violation(19, kCheck, detail); }

// Records sorted by target, for lookups in O(log n) without copying them.
template <typename T>
class ByTarget {
 public:
  // Stores pointers into the caller's vector, which must outlive this index and not be resized
  // meanwhile. A null list gives an empty index, so an absent list looks like an empty one here;
  // rules that must tell them apart test the snapshot's optional themselves.
  explicit ByTarget(const std::vector<T>* records) {
    if (records == nullptr) return;
    sorted_.reserve(records->size());
    for (const auto& record : *records) sorted_.push_back(&record);
    // Stable, so records with equal targets stay in their recorded order and find() returns the
    // earliest of them.
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const T* a, const T* b) { return a->target < b->target; });
  }
  const std::vector<const T*>& all() const noexcept { return sorted_; }
  const T* find(const command::CommandOutcomeTarget& target) const {
    const auto found =
        std::lower_bound(sorted_.begin(), sorted_.end(), target,
                         [](const T* r, const command::CommandOutcomeTarget& t) { return r->target < t; });
    // The lower bound is the first record not less than the target, which may be a different one:
    // with records for A and C, looking up B lands on C. Hence the equality test before returning
    // it.
    return found != sorted_.end() && (*found)->target == target ? *found : nullptr;
  }
  bool has_duplicate() const {
    // Sorting has put equal targets side by side, so comparing neighbours is enough.
    return std::adjacent_find(sorted_.begin(), sorted_.end(),
                              [](const T* a, const T* b) { return a->target == b->target; }) != sorted_.end();
  }

 private:
  std::vector<const T*> sorted_;
};

// The code treats a target as either a reply or a receipt. Branches that have ruled out a reply
// call std::get for the receipt, which would throw on a third alternative.
bool is_reply(const command::CommandOutcomeTarget& target) { return std::holds_alternative<ids::ReplyTarget>(target); }

// A reply's expectation against its registration in the book: the
// operation and session always, the class where the book knows it.
bool agrees(const SlotExpectation& expectation, const ReplyPairing& pairing) {
  return expectation.op == pairing.op && expectation.session == pairing.session &&
         (!pairing.reply_class || *pairing.reply_class == expectation.reply_class);
}

// Two expectations of one target: a reply's operation, session and class,
// a receipt's session and catalog flag.
bool agrees(const SlotExpectation& a, const SlotExpectation& b, bool reply) {
  if (a.session != b.session) return false;
  // The fields of the other kind are ignored: a receipt's operation and class may differ without a
  // finding, and so may a reply's catalog flag.
  return reply ? a.op == b.op && a.reply_class == b.reply_class : a.catalog == b.catalog;
}

// The indexes and references shared by the four rule groups. It owns neither the snapshot nor the
// state's set, so it must not outlive the arguments of check_outcome_slots.
struct Lookups {
  const CustodyInvariantSnapshot& snapshot;
  const std::set<command::CommandOutcomeTarget>& state_owned;
  ByTarget<DeliveryRecord> deliveries;
  ByTarget<Acceptance> acceptances;

  // Tells only whether the target is listed as live; registrations() below counts the entries. A
  // reply listed twice gives true here and 2 there.
  bool registered(const command::CommandOutcomeTarget& target) const {
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
      return std::find(snapshot.live_replies.begin(), snapshot.live_replies.end(), *reply) !=
             snapshot.live_replies.end();
    }
    const auto receipt = std::get<ids::ReceiptTarget>(target);
    return std::find(snapshot.live_receipts.begin(), snapshot.live_receipts.end(), receipt) !=
           snapshot.live_receipts.end();
  }
  std::size_t registrations(const command::CommandOutcomeTarget& target) const {
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
      return static_cast<std::size_t>(std::count(snapshot.live_replies.begin(), snapshot.live_replies.end(), *reply));
    }
    const auto receipt = std::get<ids::ReceiptTarget>(target);
    return static_cast<std::size_t>(std::count(snapshot.live_receipts.begin(), snapshot.live_receipts.end(), receipt));
  }
  // Null for a receipt as well as for a reply with no pairing. The binary search needs
  // reply_pairings sorted by reply; in an unsorted list an existing pairing could be missed and
  // reported as absent.
  const ReplyPairing* pairing(const command::CommandOutcomeTarget& target) const {
    const auto* reply = std::get_if<ids::ReplyTarget>(&target);
    if (reply == nullptr) return nullptr;
    const auto& pairings = snapshot.reply_pairings;
    const auto found = std::lower_bound(pairings.begin(), pairings.end(), *reply,
                                        [](const ReplyPairing& p, ids::ReplyTarget t) { return p.reply < t; });
    return found != pairings.end() && found->reply == *reply ? &*found : nullptr;
  }
  // How many places in the actor hold the target: a state position, a turn
  // the runtime holds, the turn in service.
  int actor_owners(const command::CommandOutcomeTarget& target) const {
    // Each place adds 0 or 1, so the sum runs from 0 to 3. A receipt held by both the state and
    // the runtime gives 2, which delivery_ownership reports.
    int owners = static_cast<int>(state_owned.contains(target));
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
      owners += static_cast<int>(snapshot.runtime_owned_replies.contains(*reply));
    } else {
      owners += static_cast<int>(snapshot.runtime_owned_receipts.contains(std::get<ids::ReceiptTarget>(target)));
    }
    const auto& formation = snapshot.formation;
    owners += static_cast<int>(formation && formation->servicing_owned && !formation->resolved &&
                               formation->target == target);
    return owners;
  }
};

// Each slot has one delivery record, which agrees with what registered it.
Finding delivery_records(const Lookups& at) {
  const auto& snapshot = at.snapshot;
  // An absent list skips this whole group, while a present but empty one is still checked: any
  // acceptance then fails for want of its record.
  if (!snapshot.deliveries) return std::nullopt;
  if (snapshot.halt_transferred) {
    // Answered slots wait for their retirement; an unanswered one would
    // have been closed by the drain.
    for (const auto& record : *snapshot.deliveries) {
      if (!record.answered) return broken("a delivery phase survived the definitive drain");
    }
  }
  // Comes before the lookups because find() returns just one record per target, so the lookups
  // below would never see a second one.
  if (at.deliveries.has_duplicate()) return broken("one target with two delivery records");
  for (const auto* accepted : at.acceptances.all()) {
    if (at.deliveries.find(accepted->target) != nullptr) continue;
    return broken(is_reply(accepted->target) ? "an accepted reply without its delivery phase"
                                             : "an accepted receipt without its delivery phase");
  }
  for (const auto target : snapshot.live_replies) {
    const auto* record = at.deliveries.find(target);
    if (record != nullptr && !record->accepted) return broken("a registered reply still marked submitted");
  }
  for (const auto* record : at.deliveries.all()) {
    if (!is_reply(record->target)) continue;
    const ReplyPairing* registration = at.pairing(record->target);
    // A reply record without a pairing passes here; delivery_ownership reports it if the record is
    // accepted and unanswered. A pairing whose class is unset matches any class in the record.
    if (registration != nullptr && !agrees(record->expectation, *registration)) {
      return broken("a delivery record diverging from its registration");
    }
  }
  for (const auto target : snapshot.live_receipts) {
    const auto* record = at.deliveries.find(target);
    if (record != nullptr && !record->accepted) return broken("a registered receipt still marked submitted");
  }
  for (const auto* record : at.deliveries.all()) {
    if (is_reply(record->target)) continue;
    const auto* accepted = at.acceptances.find(record->target);
    // Receipts have no pairing, so their record is held against the acceptance instead, and false
    // selects the receipt fields, session and catalog flag.
    if (accepted != nullptr && !agrees(record->expectation, accepted->expectation, false)) {
      return broken("a delivery record diverging from its acceptance expectation");
    }
  }
  return std::nullopt;
}

// A receipt's recorded expectations agree; what a turn stages for a receipt
// still has the slot waiting, taken by the actor.
Finding receipts_and_staged(const Lookups& at, const std::vector<ids::ReceiptTarget>& state_catalog_receipts) {
  const auto& snapshot = at.snapshot;
  std::vector<const ReceiptCapture*> captures;
  captures.reserve(snapshot.receipt_captures.size());
  for (const auto& capture : snapshot.receipt_captures) captures.push_back(&capture);
  // Brings all captures of one receipt together, so the loop below need only compare neighbours:
  // if the first agrees with the second and the second with the third, all three agree. Starting
  // at 1 lets an empty or single-entry list through untouched.
  std::stable_sort(captures.begin(), captures.end(),
                   [](const ReceiptCapture* a, const ReceiptCapture* b) { return a->receipt < b->receipt; });
  for (std::size_t i = 1; i < captures.size(); ++i) {
    const auto& a = *captures[i - 1];
    const auto& b = *captures[i];
    if (a.receipt == b.receipt && (a.catalog != b.catalog || a.session != b.session)) {
      return broken("a receipt whose captures disagree");
    }
  }
  // A pending catalog operation's receipt is answered with a catalog, so
  // every capture of it must expect one.
  for (const auto receipt : state_catalog_receipts) {
    const auto first = std::lower_bound(captures.begin(), captures.end(), receipt,
                                        [](const ReceiptCapture* c, ids::ReceiptTarget t) { return c->receipt < t; });
    // The loop above has shown that a receipt's captures share one catalog flag, so the first
    // stands for them all. A receipt with no capture passes. The detail text is the same as for
    // the neighbour test.
    if (first != captures.end() && (*first)->receipt == receipt && !(*first)->catalog) {
      return broken("a receipt whose captures disagree");
    }
  }
  if (snapshot.acceptances) {
    for (const auto& target : at.state_owned) {
      if (is_reply(target) || at.acceptances.find(target) != nullptr) continue;
      const auto* record = snapshot.deliveries ? at.deliveries.find(target) : nullptr;
      // The delivery record decides whether the actor has taken the receipt; without one, a live
      // registration counts as taken. A waiter whose record is still unaccepted passes here, and
      // delivery_ownership then reports it for having an owner while submitted.
      const bool accepted = record != nullptr ? record->accepted : at.registered(target);
      if (accepted) return broken("an accepted receipt waiter without its acceptance");
    }
  }
  for (const auto& resolution : snapshot.turn_resolutions) {
    // Fatal resolutions and those for replies are exempt. Any other needs an unanswered, accepted
    // record if deliveries are present, and an acceptance if acceptances are present.
    if (resolution.fatal || is_reply(resolution.target)) continue;
    if (snapshot.deliveries) {
      const auto* record = at.deliveries.find(resolution.target);
      if (record == nullptr || record->answered) return broken("a staged resolution without its live waiter");
    }
    // Dereferences the lookup without a null test because the block above has already returned
    // when there is no record. Keep the two in this order.
    if (snapshot.deliveries && !at.deliveries.find(resolution.target)->accepted) {
      return broken("a staged resolution for a submitted receipt");
    }
    if (snapshot.acceptances && at.acceptances.find(resolution.target) == nullptr) {
      return broken("a staged resolution without its acceptance");
    }
  }
  if (snapshot.deliveries) {
    // With acceptances absent the index is empty and the loop does nothing. A missing record is
    // left to delivery_records.
    for (const auto* accepted : at.acceptances.all()) {
      if (is_reply(accepted->target)) continue;
      const auto* record = at.deliveries.find(accepted->target);
      if (record != nullptr && !record->accepted) return broken("an expected receipt still marked submitted");
    }
  }
  return std::nullopt;
}

// What the turn in service formed matches the slot it will answer.
Finding servicing_formation(const Lookups& at) {
  const auto& snapshot = at.snapshot;
  if (!snapshot.formation) return std::nullopt;
  const auto& formation = *snapshot.formation;
  const bool reply = is_reply(formation.target);
  // Counts rather than tests for presence, so both an unregistered target (0) and one listed twice
  // (2) are reported.
  if (at.registrations(formation.target) != 1) return broken("a servicing formation without exactly one registration");
  // The flag must match the kind of target, because the comparisons below choose their fields by
  // the target's kind.
  if (formation.expects_reply != reply) {
    return broken("a servicing formation whose expectation shape mismatches its key");
  }
  if (snapshot.deliveries) {
    const auto* record = at.deliveries.find(formation.target);
    // A missing record is let through here, and so is a missing acceptance further down, but a
    // reply's pairing is compulsory.
    if (record != nullptr && !agrees(formation.expectation, record->expectation, reply)) {
      return broken("a servicing formation diverging from its registration");
    }
  }
  if (reply) {
    const ReplyPairing* pairing = at.pairing(formation.target);
    if (pairing == nullptr) return broken("a servicing formation without its pairing");
    if (!agrees(formation.expectation, *pairing)) return broken("a servicing formation diverging from its pairing");
  }
  if (snapshot.acceptances) {
    const auto* accepted = at.acceptances.find(formation.target);
    if (accepted != nullptr && !agrees(formation.expectation, accepted->expectation, reply)) {
      return broken("a servicing formation diverging from its acceptance");
    }
  }
  // Together with the next test this lets a formation pass only when servicing_owned and resolved
  // are equal, both true or both false.
  if (formation.servicing_owned && !formation.resolved) {
    return broken("a servicing-owned formation without its owner resolution");
  }
  if (!formation.servicing_owned && formation.resolved) {
    return broken("a state-owned formation double-claimed by the servicing owner");
  }
  return std::nullopt;
}

// A slot taken by the actor is held in exactly one place there; a slot
// still queued towards it is held nowhere in it.
Finding delivery_ownership(const Lookups& at) {
  const auto& snapshot = at.snapshot;
  if (!snapshot.deliveries) return std::nullopt;
  for (const auto* record : at.deliveries.all()) {
    // Answered slots are exempt from the ownership rules, however many owners they still have.
    if (record->answered) continue;
    const int owners = at.actor_owners(record->target);
    if (record->accepted) {
      // For an accepted slot the owner count must be exactly 1 before its registration and pairing
      // are looked at. A reply held only by the state gives 1 and goes on; one also held by the
      // runtime gives 2 and stops here.
      if (owners == 0) return broken("a delivery phase with no actor owner");
      if (owners > 1) return broken("a delivery phase with two actor owners");
      if (!at.registered(record->target)) return broken("an accepted delivery record without its registration");
      if (is_reply(record->target) && at.pairing(record->target) == nullptr) {
        return broken("an accepted delivery record without its pairing");
      }
      continue;
    }
    // From here on the slot is not yet accepted, so neither an acceptance nor an owner may exist
    // for it.
    if (at.acceptances.find(record->target) != nullptr) return broken("a submitted target with an acceptance book");
    if (owners != 0) return broken("a submitted target with an actor owner");
  }
  return std::nullopt;
}

}  // namespace

// Builds the indexes once, then runs the four groups and returns the first finding, so a break in
// an earlier group hides those in later ones. The order matters: delivery_records rules out
// duplicate records before the last two groups take a found record as the only one.
Finding check_outcome_slots(const CustodyInvariantSnapshot& snapshot,
                            const std::set<command::CommandOutcomeTarget>& state_owned,
                            const std::vector<ids::ReceiptTarget>& state_catalog_receipts) {
  const Lookups at{snapshot, state_owned,
                   ByTarget<DeliveryRecord>(snapshot.deliveries ? &*snapshot.deliveries : nullptr),
                   ByTarget<Acceptance>(snapshot.acceptances ? &*snapshot.acceptances : nullptr)};
  if (auto found = receipts_and_staged(at, state_catalog_receipts)) return found;
  if (auto found = delivery_records(at)) return found;
  if (auto found = delivery_ownership(at)) return found;
  return servicing_formation(at);
}

}  // namespace tavric_host_control::invariants::check_support
