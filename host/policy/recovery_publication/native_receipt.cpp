#include "host/policy/recovery_publication/native_receipt.h"

#include <algorithm>
#include <limits>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/recovery_publication/internal/print.h"
#include "host/policy/recovery_publication/owner.h"

namespace tavric_host::recovery_publication {
namespace {

using native_recovery_timeline::Timeline;

constexpr std::int64_t kRowAbsent = Timeline::kAbsent;

std::int64_t fact(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::int64_t fact(const std::optional<std::uint64_t>& v) { return v ? fact(*v) : kRowAbsent; }

std::int64_t stamp_fact(Timeline& timeline, std::uint64_t allocator, const std::optional<Instant>& at) {
  if (!at) return kRowAbsent;
  return timeline.stamp(allocator, *at).value_or(kRowAbsent);
}

std::vector<std::uint64_t> bound_allocators(const NativeReceiptState& s) {
  std::vector<std::uint64_t> out;
  for (const std::uint64_t a : s.source_diagnostic.timeline_allocators) {
    if (a != 0) out.push_back(a);
  }
  return out;
}

}  // namespace

std::string diagnostic(const Retirement& retirement) {
  if (retirement.kind == Retirement::Kind::Dropped) return "Dropped";
  return "Cutoff(" + diagnostic(retirement.at) + ")";
}

std::string output_diagnostic(const NativeReceiptState& state) {
  switch (state.output) {
    case NativeOutput::Pending: return "Pending";
    case NativeOutput::Retired: return "Retired";
    case NativeOutput::Published: break;
  }
  internal::RecordPrinter printer("Published");
  const auto [encoder, fid] = state.published.value_or(std::pair<std::uint64_t, std::uint32_t>{0, 0});
  printer.field("encoder", encoder).field("fid", fid);
  return std::move(printer).finish();
}

std::string diagnostic(const NativePendingDiagnostic& pending) {
  internal::RecordPrinter printer("NativePendingDiagnostic");
  std::optional<std::string> receipt;
  if (pending.receipt) receipt = diagnostic(*pending.receipt);
  printer.field("serial", pending.serial)
      .field("source", pending.source)
      .field("deadline", pending.deadline)
      .field("selected", pending.selected)
      .field("ordinary_ready", pending.ordinary_ready)
      .field("encoder", pending.encoder)
      .field("receipt", receipt);
  return std::move(printer).finish();
}

std::string diagnostic(const NativeReceiptState& state) {
  internal::RecordPrinter printer("NativeReceiptState");
  std::optional<std::string> retired;
  if (state.retired) retired = diagnostic(*state.retired);
  printer.field("serial", state.serial)
      .field("source", state.source)
      .field("accepted_us", state.accepted_us)
      .field("claim_deadline_us", state.claim_deadline_us)
      .field("claim_deadline", state.claim_deadline)
      .field("registered_attempts", state.registered_attempts)
      .field("failed_attempts", state.failed_attempts)
      .field("output", output_diagnostic(state))
      .field("published", state.published)
      .field("retired", retired)
      .field("receiver_request_at", state.receiver_request_at)
      .field("receiver_window", state.receiver_window)
      .field("presented_at", state.presented_at)
      .field("source_diagnostic", state.source_diagnostic);
  return std::move(printer).finish();
}

NativeReceipt::Shared::Shared(NativeReceiptState s, std::weak_ptr<internal::Core> o)
    : state(std::move(s)),
      // The receiver made with the channel is dropped at once; watchers
      // subscribe later.
      output(platform::runtime::watch::channel<NativeOutput>(state.output).first),
      owner(std::move(o)) {}

NativeReceipt::NativeReceipt(NativeReceiptState state)
    : shared_(std::make_shared<Shared>(std::move(state), std::weak_ptr<internal::Core>{})) {}

NativeReceipt::NativeReceipt(NativeReceiptState state, const Owner& owner)
    : shared_(std::make_shared<Shared>(std::move(state), owner.core_)) {}

NativeReceiptState NativeReceipt::snapshot() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

std::optional<Owner> NativeReceipt::owner() const {
  std::shared_ptr<internal::Core> core = shared_->owner.lock();
  if (!core) return std::nullopt;
  return Owner(std::move(core));
}

platform::runtime::watch::Receiver<NativeOutput> NativeReceipt::subscribe_output() const {
  std::lock_guard lock(shared_->mu);
  return shared_->output.subscribe();
}

void NativeReceipt::announce(Shared& shared) { shared.output.send_replace(shared.state.output); }

void NativeReceipt::bind_timeline(std::uint64_t allocator) const {
  if (allocator == 0) return;
  std::lock_guard lock(shared_->mu);
  NativeSourceDiagnostic& d = shared_->state.source_diagnostic;
  auto& slots = d.timeline_allocators;
  if (std::ranges::find(slots, allocator) != slots.end()) return;
  const auto empty = std::ranges::find(slots, std::uint64_t{0});
  if (empty == slots.end()) {
    d.timeline_overflow = true;
    return;
  }
  *empty = allocator;
}

void NativeReceipt::source_observation(const NativeSourceObservation& observation) const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Pending) return;
  NativeSourceDiagnostic& d = s.source_diagnostic;
  if (d.admission_count != std::numeric_limits<std::uint64_t>::max()) ++d.admission_count;
  if (!d.first_admission) d.first_admission = observation;
  d.last_admission = observation;
}

Instant NativeReceipt::pin_receiver_window(Instant start, Instant end) const {
  std::lock_guard lock(shared_->mu);
  auto& window = shared_->state.receiver_window;
  if (window && window->second == end) return window->first;
  window = InstantPair{start, end};
  return start;
}

void NativeReceipt::output_refused(NativeOutputRefusal refusal,
                                   const std::optional<std::pair<NativeReceipt, NativeOutputIdentity>>& from) const {
  refusal.identity.reset();
  if (from && from->first.same(*this)) refusal.identity = from->second;

  std::vector<std::uint64_t> targets;
  if (refusal.original_allocator) {
    targets.push_back(*refusal.original_allocator);
  } else if (refusal.current_allocator) {
    targets.push_back(*refusal.current_allocator);
  } else {
    targets = bound_allocators(snapshot());
  }
  std::erase(targets, std::uint64_t{0});

  if (const std::shared_ptr<Timeline> timeline = native_recovery_timeline::current()) {
    if (targets.empty()) {
      const std::int64_t unknown[] = {-1};  // 2^64 - 1: no session to name
      timeline->record(0, kTimelineOutputLane, kTimelineOutputRefused, unknown);
    }
    const auto& id = refusal.identity;
    const auto id_fact = [&id](auto member) { return id ? fact(std::uint64_t{(*id).*member}) : kRowAbsent; };
    for (const std::uint64_t target : targets) {
      const NativeReceiptState s = snapshot();
      const std::int64_t refused[] = {fact(s.serial),
                                      fact(s.source),
                                      id_fact(&NativeOutputIdentity::encoder),
                                      id_fact(&NativeOutputIdentity::receipt_id),
                                      id_fact(&NativeOutputIdentity::source_fid),
                                      fact(std::uint64_t{refusal.branch.code()}),
                                      fact(refusal.payload_bytes),
                                      fact(refusal.actual_ip_cost),
                                      fact(refusal.maximum),
                                      fact(refusal.committed_bytes_at_observation),
                                      stamp_fact(*timeline, target, refusal.send_until),
                                      stamp_fact(*timeline, target, refusal.at),
                                      fact(refusal.original_maximum),
                                      fact(refusal.current_video_ip_bps)};
      timeline->record(target, kTimelineOutputLane, kTimelineOutputRefused, refused);
      const std::int64_t cost[] = {fact(s.serial),
                                   fact(s.source),
                                   id_fact(&NativeOutputIdentity::encoder),
                                   id_fact(&NativeOutputIdentity::receipt_id),
                                   id_fact(&NativeOutputIdentity::source_fid),
                                   fact(refusal.packetized_ip_bound),
                                   fact(refusal.reserved_bytes),
                                   fact(refusal.work_bytes),
                                   fact(refusal.proposed_work_bytes),
                                   fact(refusal.original_rate_bps),
                                   fact(refusal.original_allocator),
                                   fact(refusal.current_allocator),
                                   stamp_fact(*timeline, target, refusal.service_at),
                                   fact(refusal.service_encoder_bps),
                                   fact(refusal.service_pacer_bps)};
      timeline->record(target, kTimelineCostLane, kTimelineOutputCost, cost);
    }
  }

  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Pending) return;
  if (!s.source_diagnostic.first_output_refusal) s.source_diagnostic.first_output_refusal = refusal;
  s.source_diagnostic.last_output_refusal = std::move(refusal);
}

bool NativeReceipt::published(std::uint64_t encoder, std::uint32_t fid) const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Pending) return false;
  s.output = NativeOutput::Published;
  s.published = std::pair{encoder, fid};
  if (const std::shared_ptr<Timeline> timeline = native_recovery_timeline::current()) {
    const std::int64_t row[] = {1, fact(s.serial), fact(s.source), fact(encoder), fact(std::uint64_t{fid})};
    for (const std::uint64_t a : bound_allocators(s)) {
      timeline->record(a, kTimelineOutputLane, kTimelineOutputPublished, row);
    }
  }
  announce(*shared_);
  return true;
}

bool NativeReceipt::mark_presented(Instant at, Instant now) const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  const bool cut_after_publication =
      s.output == NativeOutput::Retired && s.published && s.retired && s.retired->kind == Retirement::Kind::Cutoff;
  const bool eligible = (s.output == NativeOutput::Published || cut_after_publication) && at <= s.claim_deadline;
  if (eligible && !s.presented_at) s.presented_at = std::min(at, now);
  return eligible;
}

bool NativeReceipt::settle_published(Instant now, bool inclusive) const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Published) return false;
  const bool due = inclusive ? now >= s.claim_deadline : now > s.claim_deadline;
  if (!due) return true;
  s.output = NativeOutput::Retired;
  s.retired = Retirement{Retirement::Kind::Cutoff, s.claim_deadline};
  announce(*shared_);
  return false;
}

std::optional<Deadline> NativeReceipt::watched_deadline() const {
  std::lock_guard lock(shared_->mu);
  const NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Published) return std::nullopt;
  return Deadline{"claim", s.serial, s.source, s.claim_deadline};
}

void NativeReceipt::timeline_event(std::uint8_t code, const std::vector<std::int64_t>& values, bool freeze) const {
  const std::vector<std::uint64_t> targets = bound_allocators(snapshot());
  const std::shared_ptr<Timeline> timeline = native_recovery_timeline::current();
  if (!timeline) return;
  for (const std::uint64_t a : targets) {
    timeline->record(a, kTimelineReceiptLane, code, values);
    if (freeze) timeline->freeze(a);
  }
}

bool NativeReceipt::retire_pending(Retirement retirement) const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Pending) return false;
  s.output = NativeOutput::Retired;
  s.retired = retirement;
  announce(*shared_);
  return true;
}

bool NativeReceipt::drop_published() const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Published) return false;
  s.output = NativeOutput::Retired;
  s.retired = Retirement{Retirement::Kind::Dropped, {}};
  announce(*shared_);
  return true;
}

void NativeReceipt::note_selected() const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  if (s.output != NativeOutput::Pending) return;
  std::uint64_t& count = s.source_diagnostic.selected_count;
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

void NativeReceipt::note_failed_submission(const NativeSubmissionFailure& failure) const {
  std::lock_guard lock(shared_->mu);
  NativeReceiptState& s = shared_->state;
  ++s.failed_attempts;  // wraps, as the count is only diagnostic
  s.source_diagnostic.last_failure = failure;
}

}  // namespace tavric_host::recovery_publication
