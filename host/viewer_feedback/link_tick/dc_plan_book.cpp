/*
 * Connects the recovery logic for data-channel sources to the session hub and the ladder table,
 * turning their records into plain views and claims and carrying decisions back. Plan calls read
 * the table's terms, then run owner-supplied tests on what they read, outside the table's lock.
 * payload_capacity() refreshes the cached trial and capacity that exhaust_trial() and
 * observe_dc_service() work from, so it has to run before them. A claim travels from
 * fact_sink_claim() or retained_producer_claim() to authorize_source_recovery(), which hands its
 * token to the table.
 */
#include "host/viewer_feedback/link_tick/dc_plan_book.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/dc_service.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/viewer_feedback/feedback/dc_recovery_service.h"
#include "host/viewer_feedback/feedback/recovery_service.h"
#include "host/viewer_feedback/link_estimate/link_estimate.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;

// The live terms' source recovery when the plan is still bound to `source`
// and holds the recovery of `serial`.
chain_ladder::SourceRecovery* live_recovery(chain_ladder::LadderPlan& terms, std::uint64_t source,
                                            std::uint64_t serial) {
  // A plan rebound to another source, or a recovery replaced under a new serial, yields null, so a
  // late call for the old one changes nothing.
  if (terms.bound_source != source || !terms.source_recovery) return nullptr;
  chain_ladder::SourceRecovery& r = *terms.source_recovery;
  return r.token.serial == serial ? &r : nullptr;
}

// JSON string content: the notices are the host's own words, but quote and
// control characters are escaped all the same.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

// The allocator's service identifiers of a measurement on `binding`'s
// association, for the lane epoch `epoch` (the identifiers' third word).
ladder_alloc::DcServiceIds service_ids(const dc_capacity::SourceBinding& binding, std::uint32_t epoch) {
  return {binding.a, binding.b, epoch};
}

// Decides whether payload_capacity() keeps the record it built before. A new receipt, rate, trial,
// lane key or binding makes a new record.
bool same_measurement(const dc_capacity::NormalizedCapacity& a, const dc_capacity::NormalizedCapacity& b) {
  return a.key == b.key && a.binding == b.binding && a.trial_id == b.trial_id &&
         a.latest_receipt_at == b.latest_receipt_at && a.payload_bps == b.payload_bps;
}

// The predicate is compared too, since the built record carries it as its guard.
bool same_trial(const dc_capacity::DcSourceTrial& a, const dc_capacity::DcSourceTrial& b) {
  return a.key == b.key && a.binding == b.binding && a.trial_id == b.trial_id && a.window.start == b.window.start &&
         a.binding_predicate == b.binding_predicate;
}

std::shared_ptr<const ladder_alloc::PayloadCapacity> capacity_record(const dc_capacity::NormalizedCapacity& c) {
  auto out = std::make_shared<ladder_alloc::PayloadCapacity>();
  // The window runs from the last receipt to the end of validity: the time the evidence holds, not
  // the time it was measured over.
  out->window_start = c.latest_receipt_at;
  out->window_end = c.valid_until;
  out->ids = service_ids(c.binding, c.key.epoch);
  out->generation = c.trial_id;
  out->payload_bps = c.payload_bps;
  out->guards.insert(out->guards.end(), c.ones.begin(), c.ones.end());
  out->guards.insert(out->guards.end(), c.twos.begin(), c.twos.end());
  for (const dc_capacity::DcCodecProfile& p : c.profiles) out->owners.push_back({p.owner, p.flag != 0});
  return out;
}

std::shared_ptr<const ladder_alloc::SourceTrial> trial_record(const dc_capacity::DcSourceTrial& t) {
  auto out = std::make_shared<ladder_alloc::SourceTrial>();
  out->ids = service_ids(t.binding, t.key.epoch);
  out->rate_bps = t.target_bps;
  out->fourth_identity = t.trial_id;
  out->start = t.window.start;
  // `end` takes the end of the frames and `third` the end of the whole window; the two are easily
  // swapped.
  out->end = t.window.frames_end;
  out->third = t.window.end;
  out->live = t.live;
  out->guard = t.binding_predicate;
  out->values = {t.key.sid, t.key.epoch, t.key.probe_id, 0};
  // The recovery service stays the lane's: the allocator is not handed a
  // reference that would keep it past its lane.
  return out;
}

// The ladder's claim owner over a recovery owner it reaches weakly: the
// ladder keeps the token long after the walk that made it.
class PublicationClaims final : public chain_ladder::ClaimOwner {
 public:
  explicit PublicationClaims(const recovery_publication::Owner& owner) : owner_(owner) {}
  std::optional<chain_ladder::ClaimWindow> source_claim_window(const chain_ladder::Token& token) override {
    // The owner is reached anew on each question; once it is gone there is no claim window.
    const auto owner = owner_.upgrade();
    if (!owner) return std::nullopt;
    // The ladder's token carries only numbers and this object, so the publication token is rebuilt
    // from its serial and generation before it is asked.
    const auto window =
        recovery_publication::Token(*owner, token.serial, token.source_generation).source_claim_window();
    if (!window) return std::nullopt;
    return chain_ladder::ClaimWindow{window->first, window->second, token.identity};
  }

 private:
  recovery_publication::WeakOwner owner_;
};

// A claim's token as the ladder will hold it.
struct LadderToken final : DcClaimToken {
  explicit LadderToken(chain_ladder::Token t) : token(std::move(t)) {}
  chain_ladder::Token token;
};

DcSourceClaim claim_of(const recovery_publication::Token& token, std::function<bool()> stands) {
  DcSourceClaim claim;
  claim.source = token.source();
  claim.serial = token.serial();
  claim.liveness = std::make_shared<const std::function<bool()>>(std::move(stands));
  // The identity pair of serial and source comes back unchanged in the claim window, so a window
  // can be matched to its claim.
  claim.token = std::make_shared<LadderToken>(chain_ladder::Token{std::make_shared<PublicationClaims>(token.owner()),
                                                                  token.serial(),
                                                                  token.source(),
                                                                  {token.serial(), token.source()}});
  return claim;
}

// The serving sessions as a new source recovery weighs them; the capacity's
// validity tests are asked here, with no table lock held.
std::vector<DcPlanServiceView> service_views(const ladder_alloc::ServiceIdentities& services) {
  std::vector<DcPlanServiceView> out;
  if (!services) return out;
  for (const ladder_alloc::ServiceIdentity& s : *services) {
    DcPlanServiceView view{.has_dc_service = s.has_dc_service, .dc_phase = s.dc_phase, .capacity = std::nullopt};
    if (const auto& c = s.capacity) {
      DcPlanServiceView::Capacity capacity;
      // The owner record lists the owner first, the unit its flag first, so the order is turned
      // round here.
      for (const ladder_alloc::CapacityOwner& o : c->owners) capacity.units.push_back({o.retired, o.owner});
      capacity.named_by_record = s.record && s.record->present && s.record->ids == c->ids;
      // A null or empty guard counts as holding, and so does an empty list; one guard that answers
      // false fails the capacity.
      capacity.tests_hold =
          std::ranges::all_of(c->guards, [](const ladder_alloc::Guard& g) { return !g || !*g || (*g)(); });
      view.capacity = std::move(capacity);
    }
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace

std::string session_end_json(std::string_view notice) {
  // The notice "recovery-exhausted" gives {"reason":"recovery-exhausted","t":"session_end"}.
  std::string out = R"({"reason":")";
  append_escaped(out, notice);
  out += R"(","t":"session_end"})";
  return out;
}

// `hub` must not be null, as the methods use it unchecked. `table` may be, in which case the plan
// calls answer none or false, or do nothing.
HubSourcePlans::HubSourcePlans(std::shared_ptr<feedback::SessionFeedback> hub,
                               std::shared_ptr<chain_ladder::ChainLadderTable> table,
                               std::function<std::uint64_t()> wall_now_us, ChainSourceLookups chains)
    : hub_(std::move(hub)),
      table_(std::move(table)),
      wall_now_us_(std::move(wall_now_us)),
      chains_(std::move(chains)) {}

std::optional<DcSourcePlanView> HubSourcePlans::source_plan(std::uint32_t sid) {
  if (!table_) return std::nullopt;
  const auto terms = table_->plan_terms(sid);
  if (!terms) return std::nullopt;
  DcSourcePlanView view;
  view.bound_source = terms->bound_source;
  view.services = service_views(terms->services);
  view.content_pending = terms->content_pending;
  if (const auto committed = table_->source_plan(sid))
    view.admission_base_bps = committed->base_for_admission(rt::now());
  if (const auto& r = terms->source_recovery) {
    // The check belongs to the recovery's owner: it is called here, on the
    // copy, with no table lock held.
    const bool check = r->check && *r->check && (*r->check)();
    const std::optional<std::uint32_t> epoch = live_epoch(sid);
    // A recovery without a live lane has no terminal owner, and an owner whose weak reference has
    // expired counts as none.
    const bool terminal_owner = epoch && !hub_->carriers().dc_source_terminal_owner(sid, *epoch).expired();
    view.recovery = DcSourceRecoveryView{.session = r->values[0],
                                         .serial = r->token.serial,
                                         .check = check,
                                         .terminal_owner = terminal_owner,
                                         .pending = r->pending,
                                         .window_start = r->window.instant,
                                         .window_end = r->window.deadline};
  }
  return view;
}

// Maps a stream to the epoch of its first live lane, or none; callers need it to name the terminal
// owner.
std::optional<std::uint32_t> HubSourcePlans::live_epoch(std::uint32_t sid) {
  for (const auto& [s, e] : hub_->live_lanes()) {
    if (s == sid) return e;
  }
  return std::nullopt;
}

std::uint8_t HubSourcePlans::exhaust_source_claim(std::uint32_t sid, std::uint64_t source, rt::Instant at) {
  const std::optional<std::uint32_t> epoch = live_epoch(sid);
  if (!epoch) return feedback::dc_recovery_service::kExhaustRefused;
  // The exhaustion stands while the lane is still measured at this epoch.
  std::function<bool()> check = [weak = std::weak_ptr(hub_), sid, e = *epoch] {
    // The test holds the hub weakly and the epoch by value: it keeps no session alive, and a lane
    // reopened under a new epoch does not pass.
    const auto hub = weak.lock();
    if (!hub) return false;
    const auto measured = hub->measured_lanes();
    return std::ranges::find(measured, std::pair{sid, e}) != measured.end();
  };
  return feedback::dc_recovery_service::exhaust_source_claim(hub_->carriers().dc_source_terminal_owner(sid, *epoch),
                                                             source, at, std::move(check));
}

// Refreshes the cached trial and capacity before building the view. A record is rebuilt only when
// same_trial() or same_measurement() finds a difference, so the allocator keeps seeing the same
// object for the same evidence.
std::optional<DcPayloadCapacityView> HubSourcePlans::payload_capacity() {
  const rt::Instant now = rt::now();
  if (auto running = feedback::dc_recovery_service::dc_active_trial(*hub_, now)) {
    // The comparison has to come before the assignment below, which overwrites the old trial.
    if (!trial_ || !same_trial(*trial_, *running)) trial_record_ = trial_record(*running);
    trial_ = std::move(running);
  } else if (trial_ && !trial_->binding_current()) {
    // A trial that has stopped running is kept until its binding lapses, so exhaust_trial() can
    // still act on it.
    trial_.reset();
    trial_record_.reset();
  }
  std::optional<dc_capacity::NormalizedCapacity> measured =
      feedback::dc_recovery_service::dc_payload_capacity_history(*hub_);
  if (!measured) {
    // The cached record must go with the measurement, or observe_dc_service() would report
    // capacity no longer there.
    capacity_.reset();
    capacity_record_.reset();
    return std::nullopt;
  }
  if (!capacity_ || !same_measurement(*capacity_, *measured)) capacity_record_ = capacity_record(*measured);
  DcPayloadCapacityView view{.evidence_at = measured->latest_receipt_at, .units = {}};
  for (const dc_capacity::DcCodecProfile& p : measured->profiles) {
    view.units.push_back(DcCapacityUnit{.flagged = p.flag != 0, .source_gen = p.owner});
  }
  // Moved last, because the view above is built from `measured`.
  capacity_ = std::move(measured);
  return view;
}

bool HubSourcePlans::active_trial() {
  return feedback::dc_recovery_service::dc_active_trial(*hub_, rt::now()).has_value();
}

std::uint8_t HubSourcePlans::exhaust_trial(std::uint32_t sid, std::uint64_t trial_id, std::uint64_t source) {
  // Only the cached trial can be exhausted, and only for its own stream and trial id while its
  // binding holds.
  if (!trial_ || trial_->key.sid != sid || trial_->trial_id != trial_id || !trial_->binding_current()) {
    return feedback::dc_recovery_service::kExhaustRefused;
  }
  return feedback::dc_recovery_service::exhaust_dc_source_trial(*hub_, *trial_, source);
}

bool HubSourcePlans::observe_dc_service(bool steady, rt::Instant now) {
  const std::shared_ptr<ladder_alloc::SessionAllocator>& allocator = hub_->quality_requests().allocator();
  if (!allocator) return false;
  // The hub installs no service record or plan probe: both read as none.
  const ladder_alloc::DcServiceRecord record{};
  const ladder_alloc::DcSourcePlan plan{};
  // The binding is asked again here, since it can lapse after payload_capacity() cached the trial.
  const std::shared_ptr<const ladder_alloc::SourceTrial> trial =
      trial_ && trial_->binding_current() ? trial_record_ : nullptr;
  return allocator->observe_dc_service(capacity_ ? capacity_record_ : nullptr, record, plan, steady, trial, now);
}

bool HubSourcePlans::lane_admitted(std::uint32_t sid, std::uint32_t epoch) {
  const auto measured = hub_->measured_lanes();
  // Stream and epoch must match one measured lane together; the same stream under another epoch
  // does not count.
  return std::ranges::find(measured, std::pair{sid, epoch}) != measured.end();
}

void HubSourcePlans::stamp_pending(std::uint32_t sid, std::uint64_t source, std::uint64_t serial, rt::Instant now) {
  if (!table_) return;
  (void)table_->update_source_plan(sid, [&](chain_ladder::LadderPlan& terms) {
    // The first stamp stays: stamping at 100 ms and again at 160 ms leaves 100 ms until
    // take_pending() removes it.
    if (auto* r = live_recovery(terms, source, serial); r != nullptr && !r->pending) r->pending = now;
  });
}

std::optional<rt::Instant> HubSourcePlans::take_pending(std::uint32_t sid, std::uint64_t source, std::uint64_t serial) {
  std::optional<rt::Instant> taken;
  if (!table_) return taken;
  (void)table_->update_source_plan(sid, [&](chain_ladder::LadderPlan& terms) {
    // Reading and clearing happen in one table update, so a stamp is handed out once and a second
    // call gets none.
    if (auto* r = live_recovery(terms, source, serial)) taken = std::exchange(r->pending, std::nullopt);
  });
  return taken;
}

bool HubSourcePlans::claim_window_present(std::uint32_t sid, std::uint64_t serial) {
  if (!table_) return false;
  const auto terms = table_->plan_terms(sid);
  if (!terms || !terms->source_recovery || terms->source_recovery->token.serial != serial) return false;
  // The owner answers outside the table's lock.
  return terms->source_recovery->token.source_claim_window().has_value();
}

bool HubSourcePlans::retire_after_withheld(std::uint32_t sid, std::uint64_t source, std::uint64_t serial) {
  if (!table_) return false;
  const auto terms = table_->plan_terms(sid);
  if (!terms || !terms->source_recovery || terms->source_recovery->token.serial != serial) return false;
  // The caller knows only the serial, so the full token is taken from the terms just read.
  return table_->retire_source_recovery_after_withheld(sid, source, terms->source_recovery->token);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> HubSourcePlans::rate_seconds(std::uint64_t from,
                                                                                  std::uint64_t to) {
  return link_estimate::rate_seconds(*hub_, from, to);
}

std::vector<std::uint64_t> HubSourcePlans::lane_inputs_us() {
  std::vector<std::uint64_t> out;
  for (const feedback::LaneInput& lane : hub_->live_lane_inputs()) out.push_back(lane.feedback.received_us);
  return out;
}

void HubSourcePlans::reconcile_published_service(std::uint64_t now_us) {
  if (table_) table_->reconcile_published_service(now_us);
}

std::optional<DcSourceClaim> HubSourcePlans::fact_sink_claim(std::uint32_t sid) {
  const std::shared_ptr<chain_facts::SinkTable>& sinks = hub_->context().fact_sinks;
  if (!sinks || !chains_.chain_source) return std::nullopt;
  const std::shared_ptr<chain_facts::ChainFactSink> sink = sinks->sink(sid);
  // Each lookup runs only when the one before found something, and the chain's source is asked
  // only for a sink that has a recovery owner.
  const std::shared_ptr<chain_facts::RecoveryOwner> owner = sink ? sink->recovery_publication() : nullptr;
  const std::optional<std::uint64_t> source = owner ? chains_.chain_source(sid) : std::nullopt;
  if (!source) return std::nullopt;
  std::optional<recovery_publication::Token> token = owner->claim_full_source(*source);
  if (!token) return std::nullopt;
  // The claim stands while that sink is still the stream's.
  std::function<bool()> stands = [weak_sinks = std::weak_ptr(sinks), weak_sink = std::weak_ptr(sink), sid] {
    // Weak references keep the claim from prolonging the sink or its table. The answer is whether
    // with_current() returned a value at all, not the value.
    const auto table = weak_sinks.lock();
    const auto current = weak_sink.lock();
    return table && current && table->with_current(sid, current, [] { return true; }).has_value();
  };
  DcSourceClaim claim = claim_of(*token, std::move(stands));
  // The withdrawal keeps its own copy of the owner and the serial, so it works after `token` is
  // gone. retained_producer_claim() sets none.
  claim.withdraw = [owner = token->owner(), serial = token->serial()] { owner.withdraw_claim(serial); };
  return claim;
}

std::optional<std::uint32_t> HubSourcePlans::retained_producer_epoch(std::uint32_t sid) {
  const auto retained = hub_->actor_recovery_slot().retained_producer(sid);
  if (!retained) return std::nullopt;
  return retained->first;
}

std::optional<DcSourceClaim> HubSourcePlans::retained_producer_claim(std::uint32_t sid, feedback::KeyframeReason kind,
                                                                     bool loud) {
  const auto retained = hub_->actor_recovery_slot().retained_producer(sid);
  if (!retained || !retained->second) return std::nullopt;
  // Arming consumes the prepared key, and the claim then stands by the test the armed key brings.
  // No producer, no key or no arming each ends in no claim.
  std::unique_ptr<feedback::PreparedKey> key = retained->second->prepare(kind, loud);
  if (!key) return std::nullopt;
  std::optional<feedback::SourceKeyClaim> armed = std::move(*key).arm_source_recovery();
  if (!armed) return std::nullopt;
  return claim_of(armed->token, std::move(armed->is_current));
}

bool HubSourcePlans::authorize_source_recovery(std::uint32_t sid, std::uint64_t source, DcSourceClaim claim,
                                               DcLiveness liveness, std::array<std::uint64_t, 2> values) {
  const auto token = std::dynamic_pointer_cast<LadderToken>(claim.token);
  // A token not made by claim_of(), a missing table or a null or empty liveness test is refused
  // before the table is touched.
  if (!table_ || !token || !liveness || !*liveness) return false;
  // The wrapper shares ownership of the liveness test, so the test lasts as long as the recovery's
  // check.
  auto check = std::make_shared<std::function<bool()>>([liveness = std::move(liveness)] { return (*liveness)(); });
  // The ladder token may be moved out of the shared holder, so the claim is spent after this call,
  // whatever the result.
  return table_->authorize_source_recovery(sid, source, std::move(token->token), std::move(check), values);
}

}  // namespace tavric_host::link_tick
