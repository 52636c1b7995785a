#include "host/sessions/signaling/idle_recovery_ports.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/encode/chain_ladder/table.h"
#include "host/media/native_source_work/discovery/reservation.h"
#include "host/policy/recovery_publication/ledger_receipt.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::signaling {
namespace {

namespace ngr = native_googcc_root;
namespace nsw = native_source_work;
namespace rp = recovery_publication;
using platform::runtime::Instant;

constexpr std::uint32_t kPrimaryChain = 0;
constexpr std::uint8_t kReopened = 255;

class TablePrimaryLadder final : public PrimaryLadder {
 public:
  explicit TablePrimaryLadder(std::shared_ptr<chain_ladder::ChainLadderTable> table) : table_(std::move(table)) {}

  std::optional<source_plan::SourcePlan> source_plan() override { return table_->source_plan(kPrimaryChain); }
  bool renew_after_presentation(std::uint64_t generation, const chain_ladder::ReceiptRef& receipt,
                                Instant presented) override {
    return table_->renew_native_revalidation_after_presentation(kPrimaryChain, generation, receipt, presented);
  }
  std::uint8_t reopen_after_withholding(Instant now, const nsw::Work& work) override {
    return table_->reopen_native_revalidation_after_withholding(kPrimaryChain, now, work);
  }

 private:
  std::shared_ptr<chain_ladder::ChainLadderTable> table_;
};

class FeedbackPreparedKey final : public ngr::IdlePreparedKey {
 public:
  explicit FeedbackPreparedKey(std::unique_ptr<feedback::PreparedKey> key) : key_(std::move(key)) {}
  std::optional<rp::NativeReceipt> arm_native() && override {
    auto armed = std::move(*key_).arm_native();
    if (!armed) return std::nullopt;
    return std::move(armed->receipt);
  }

 private:
  std::unique_ptr<feedback::PreparedKey> key_;
};

std::string instant_text(Instant at) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()) + "ns";
}

std::string optional_instant(const std::optional<Instant>& at) {
  return at ? "Some(" + instant_text(*at) + ")" : std::string("None");
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

std::string discovery_text(const nsw::Work& work) {
  const std::optional<nsw::discovery::Diagnostic> d = nsw::discovery::discovery_diagnostic(work);
  if (!d) return "None";
  return "Some(Diagnostic { payment_serial: " + std::to_string(d->payment_serial) +
         ", authority_serial: " + std::to_string(d->authority_serial) +
         ", authority_current: " + bool_text(d->authority_current) + ", epoch_live: " + bool_text(d->epoch_live) +
         ", observed: " + instant_text(d->observed) + ", starts: " + instant_text(d->starts) +
         ", cutoff: " + instant_text(d->cutoff) + ", total_bytes: " + std::to_string(d->total_bytes) +
         ", spent_bytes: " + std::to_string(d->spent_bytes) + ", current_epoch: " + bool_text(d->current_epoch) +
         ", bound_serial: " + (d->bound_serial ? "Some(" + std::to_string(*d->bound_serial) + ")" : "None") +
         ", owner_cap: " + optional_instant(d->owner_cap) + " })";
}

// The limits the plan's service identities come from.
const source_plan::SharedList<nsw::RecoveryLimit>& service_limits(const source_plan::SourcePlan& plan) {
  return plan.native_revalidation ? plan.native_revalidation->limits : plan.recovery_limits;
}

// The plan's recovery entries in one line: how many, the earliest send
// limit, the bytes committed under them and whether one names the session.
std::string sampling_text(const source_plan::SourcePlan& plan, std::optional<std::uint64_t> session) {
  const auto& limits = service_limits(plan);
  std::size_t entries = 0;
  std::optional<Instant> earliest;
  std::uint64_t committed = 0;
  bool owner_matches = false;
  if (limits) {
    for (const nsw::RecoveryLimit& limit : *limits) {
      ++entries;
      if (!earliest || limit.send_until < *earliest) earliest = limit.send_until;
      const std::uint64_t c = limit.committed ? limit.committed->load(std::memory_order_relaxed) : 0;
      committed = c > UINT64_MAX - committed ? UINT64_MAX : committed + c;
      owner_matches = owner_matches || (session && limit.allowance.root == *session);
    }
  }
  return "Sampling { entries: " + std::to_string(entries) + ", earliest: " + optional_instant(earliest) +
         ", committed: " + std::to_string(committed) + ", owner_matches: " + bool_text(owner_matches) + " }";
}

}  // namespace

std::shared_ptr<PrimaryLadder> table_primary_ladder(const chain_ladder::ChainLadders& ladders) {
  auto table = std::dynamic_pointer_cast<chain_ladder::ChainLadderTable>(ladders.ladders());
  if (!table) return nullptr;
  return std::make_shared<TablePrimaryLadder>(std::move(table));
}

std::unique_ptr<ngr::IdlePreparedKey> FeedbackIdleProducer::prepare_with(std::uint8_t purpose, bool fresh) const {
  auto key = producer_->prepare(static_cast<feedback::KeyframeReason>(purpose), fresh);
  if (!key) return nullptr;
  return std::make_unique<FeedbackPreparedKey>(std::move(key));
}

ngr::IdlePlan idle_plan_of(const source_plan::SourcePlan& plan) {
  ngr::IdlePlan out;
  if (const auto& limits = service_limits(plan)) {
    for (const nsw::RecoveryLimit& limit : *limits) {
      out.services.push_back(limit.allowance.root);
      const auto& live = limit.allowance.live;
      out.any_service_live = out.any_service_live || (live && live->load(std::memory_order_acquire));
    }
  }
  if (plan.native_revalidation) {
    const auto* link = dynamic_cast<const rp::LedgerReceipt*>(plan.native_revalidation->receipt.get());
    if (link != nullptr && link->receipt().valid() && link->receipt().owner()) out.revalidation = link->receipt();
  }
  out.marker = plan.marker ? "Some(Marker { start: " + instant_text(plan.marker->start) +
                                 ", end: " + instant_text(plan.marker->end) + " })"
                           : std::string("None");
  if (plan.native_revalidation) {
    const auto& limits = plan.native_revalidation->limits;
    out.grant = "Some(NativeRevalidation { limits: " + std::to_string(limits ? limits->size() : 0) + " })";
  } else {
    out.grant = "None";
  }
  return out;
}

std::vector<nsw::Work> SessionIdleRecoveryPorts::primary_works() const {
  return readings_.primary_owners ? readings_.primary_owners() : std::vector<nsw::Work>{};
}

bool SessionIdleRecoveryPorts::primary_source_work(const nsw::Work& work) {
  const std::vector<nsw::Work> works = primary_works();
  return std::any_of(works.begin(), works.end(), [&](const nsw::Work& w) { return w.same(work); });
}

std::optional<ngr::IdlePlan> SessionIdleRecoveryPorts::primary_plan() {
  if (!readings_.ladder) return std::nullopt;
  const std::optional<source_plan::SourcePlan> plan = readings_.ladder->source_plan();
  if (!plan) return std::nullopt;
  return idle_plan_of(*plan);
}

ngr::ProducerLookup SessionIdleRecoveryPorts::primary_producer() {
  const std::shared_ptr<feedback::SessionFeedback> hub = readings_.feedback.lock();
  if (!hub) return {};
  ngr::ProducerLookup out{.feedback = true, .producer = nullptr};
  auto answer = hub->actor_recovery_slot().actor_recovery(kPrimaryChain);
  if (answer && answer->second) out.producer = std::make_shared<FeedbackIdleProducer>(std::move(answer->second));
  return out;
}

void SessionIdleRecoveryPorts::renew_after_presentation(const rp::NativeReceipt& receipt,
                                                        const rp::NativeReceiptState& /*snapshot*/, Instant presented) {
  if (!readings_.ladder || !receipt.valid()) return;
  const std::optional<source_plan::SourcePlan> plan = readings_.ladder->source_plan();
  if (!plan || !plan->source) return;
  // The revalidation goes with the lease it renews only when its receipt is
  // the one presented: links of one receipt share its owner identity.
  chain_ladder::ReceiptRef presented_grant;
  if (plan->native_revalidation) {
    auto grant = std::dynamic_pointer_cast<const chain_ladder::NativeReceipt>(plan->native_revalidation->receipt);
    if (grant && grant->owner_identity() == rp::LedgerReceipt(receipt).owner_identity()) {
      presented_grant = std::move(grant);
    }
  }
  readings_.ladder->renew_after_presentation(*plan->source, presented_grant, presented);
}

std::optional<std::string_view> SessionIdleRecoveryPorts::reopen_after_withholding(Instant now, const nsw::Work& work) {
  if (!readings_.ladder) return ngr::reopen_refusal(0);
  const std::uint8_t code = readings_.ladder->reopen_after_withholding(now, work);
  if (code == kReopened) return std::nullopt;
  return ngr::reopen_refusal(code);
}

ngr::DiscoveryFacts SessionIdleRecoveryPorts::discovery_facts(const nsw::Work& work) {
  ngr::DiscoveryFacts facts;
  const std::optional<source_plan::SourcePlan> plan = readings_.ladder ? readings_.ladder->source_plan() : std::nullopt;
  facts.zero_marker_origin = plan && plan->zero_marker_origin
                                 ? "Some(" + source_plan::diagnostic(*plan->zero_marker_origin) + ")"
                                 : std::string("None");
  const std::vector<nsw::Work> works = primary_works();
  facts.discovery_owner_count = works.size();
  facts.discovery_first_two = "[";
  for (std::size_t i = 0; i < works.size() && i < 2; ++i) {
    if (i > 0) facts.discovery_first_two += ", ";
    facts.discovery_first_two += discovery_text(works[i]);
  }
  facts.discovery_first_two += "]";
  facts.discovery = discovery_text(work);
  facts.sampling = plan ? sampling_text(*plan, work.diagnostic_allocator_id()) : std::string("None");
  return facts;
}

}  // namespace tavric_host::signaling
