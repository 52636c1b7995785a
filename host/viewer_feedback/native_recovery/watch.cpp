#include "host/viewer_feedback/native_recovery/watch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/policy/recovery_publication/native_diagnostic.h"
#include "host/viewer_feedback/native_present/protocol.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_recovery {
namespace {

namespace rp = recovery_publication;
namespace rt = platform::runtime;
constexpr std::string_view kTarget = "tavric_host::native_recovery";

bool retired_not_cutoff(const rp::NativeReceiptState& s) {
  return s.output == rp::NativeOutput::Retired && (!s.retired || s.retired->kind != rp::Retirement::Kind::Cutoff);
}
bool retired_cutoff(const rp::NativeReceiptState& s) {
  return s.output == rp::NativeOutput::Retired && s.retired && s.retired->kind == rp::Retirement::Kind::Cutoff;
}

std::int64_t micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::string printed(const IdleAnchor& a) {
  return "IdleAnchor { src_gen: " + std::to_string(a.src_gen) + ", fid: " + std::to_string(a.fid) +
         ", ordinal: " + std::to_string(a.ordinal) + " }";
}

std::string printed(const std::optional<IdleAnchor>& a) { return a ? "Some(" + printed(*a) + ")" : "None"; }

std::string printed_age(std::optional<Instant> at, Instant now) {
  return at ? "Some(" + std::to_string(micros(now - *at)) + ")" : "None";
}

// Each written picture the lease still holds, as the terminal warning shows
// it: (anchor, RTP timestamp, µs since written, µs since presented).
std::string printed(const std::vector<RecoveryMapping>& mappings, Instant now) {
  std::string out = "[";
  for (const RecoveryMapping& m : mappings) {
    if (out.size() > 1) out += ", ";
    out += "(" + printed(m.anchor) + ", " + std::to_string(m.rtp_ts) + ", " +
           std::to_string(micros(now - m.written_at)) + ", " + printed_age(m.presented_at, now) + ")";
  }
  return out + "]";
}

// What the warning of an expired recovery says, read under the lease lock
// and logged once it is released.
struct Terminal {
  std::uint64_t key = 0;
  std::int64_t overdue_us = 0;
  std::string anchor, mappings, evidence_age;
};

}  // namespace

WatchState::WatchState() : current_(rt::watch::channel<Current>(std::nullopt).first) {}

WatchState::LeaseGuard WatchState::lease() { return lease_.lock_or_panic("native recovery lease"); }

void WatchState::clear_current(std::uint64_t key) {
  current_.send_if_modified([&](Current& v) {
    if (!v || v->first != key) return false;
    v.reset();
    return true;
  });
}

void WatchState::touch_current() {
  current_.send_if_modified([](Current&) { return true; });
}

std::optional<rp::Owner> WatchState::owner_now() {
  std::optional<rp::WeakOwner> weak;
  {
    auto o = owner_.lock_or_panic("native recovery owner");
    weak = *o;
  }
  return weak ? weak->upgrade() : std::nullopt;
}

WatchOutcome WatchState::outcome(std::uint64_t key) {
  auto l = lease();
  return *l && (*l)->key == key ? (*l)->outcome : WatchOutcome::Retired;
}

bool WatchState::owns(std::uint64_t key, const NativeReceipt& receipt) {
  std::optional<rp::Owner> mine;
  {
    auto l = lease();
    if (!*l || (*l)->key != key) return false;
    mine = (*l)->receipt.owner();
  }
  const auto theirs = receipt.owner();
  return mine && theirs && mine->same(*theirs);
}

std::optional<RecoveryMapping> WatchState::mapping(std::uint64_t key) {
  auto l = lease();
  if (!*l || (*l)->key != key || !(*l)->anchor) return std::nullopt;
  for (const RecoveryMapping& m : (*l)->mappings) {
    if (m.anchor == *(*l)->anchor) return m;
  }
  return std::nullopt;
}

void WatchState::finish(std::uint64_t key) {
  {
    auto l = lease();
    if (*l && (*l)->key == key && (*l)->outcome == WatchOutcome::Open) (*l)->outcome = WatchOutcome::Retired;
  }
  clear_current(key);
}

void WatchState::record_fact(std::uint64_t key, std::uint32_t rtp_ts, Instant at) {
  auto l = lease();
  if (!*l || (*l)->key != key || (*l)->outcome != WatchOutcome::Open) return;
  for (RecoveryMapping& m : (*l)->mappings) {
    if (m.rtp_ts != rtp_ts) continue;
    m.presented_at = m.presented_at ? std::min(*m.presented_at, at) : at;
    return;
  }
}

bool WatchState::record_evidence(std::uint64_t key, const IdleAnchor& anchor, Instant at) {
  auto l = lease();
  if (!*l || (*l)->key != key || (*l)->outcome != WatchOutcome::Open || (*l)->anchor != anchor) return false;
  (*l)->evidence = (*l)->evidence ? std::min(*(*l)->evidence, at) : at;
  return true;
}

bool WatchState::record_fresh_progress(std::uint64_t key, const RecoveryMapping& p) {
  auto l = lease();
  if (!*l || (*l)->key != key || (*l)->outcome != WatchOutcome::Open || !p.presented_at) return false;
  Lease& lease = **l;
  if (*p.presented_at > lease.claim_deadline || *p.presented_at < p.written_at) return false;
  if (p.anchor.src_gen != lease.receipt.snapshot().source) return false;
  if (lease.fresh_progress && lease.fresh_progress->anchor.ordinal >= p.anchor.ordinal) return false;
  lease.fresh_progress = p;
  return true;
}

bool WatchState::contains_timestamp(std::uint64_t key, std::uint32_t rtp_ts) {
  auto l = lease();
  if (!*l || (*l)->key != key) return false;
  return std::ranges::any_of((*l)->mappings, [&](const RecoveryMapping& m) { return m.rtp_ts == rtp_ts; });
}

bool WatchState::observe_write(std::uint64_t key, const RecoveryMapping& m,
                               std::weak_ptr<native_present::PresentationProtocol> presentation) {
  {
    auto l = lease();
    if (!*l || (*l)->key != key || (*l)->outcome != WatchOutcome::Open) return false;
    Lease& lease = **l;
    if (m.anchor.src_gen != lease.receipt.snapshot().source) return false;
    if (lease.anchor && *lease.anchor != m.anchor) return false;
    const bool known =
        std::ranges::any_of(lease.mappings, [&](const RecoveryMapping& have) { return have.anchor == m.anchor; });
    if (!known) {
      if (lease.mappings.size() >= kMaxMappings) return false;
      lease.mappings.push_back(m);
    }
    lease.presentation = std::move(presentation);
  }
  touch_current();
  return true;
}

std::optional<rt::watch::Receiver<rp::NativeOutput>> WatchState::subscribe(std::uint64_t key) {
  std::optional<NativeReceipt> receipt;
  {
    auto l = lease();
    if (!*l || (*l)->key != key) return std::nullopt;
    receipt = (*l)->receipt;
  }
  auto rx = receipt->subscribe_output();
  rx.mark_unchanged();
  return rx;
}

void WatchState::tick(Instant now) {
  if (const auto owner = owner_now()) owner->service(now);
}

std::optional<Instant> WatchState::wake_at() {
  const auto owner = owner_now();
  if (!owner) return std::nullopt;
  const auto at = owner->wake_at();
  return at ? std::optional(at->at) : std::nullopt;
}

WatchOutcome WatchState::reconcile(std::uint64_t key, Instant now, bool allow_expiry) {
  std::shared_ptr<native_present::PresentationProtocol> wake;
  std::optional<NativeReceipt> receipt;
  rp::NativeReceiptState snap;
  WatchOutcome outcome = WatchOutcome::Open;
  std::optional<Terminal> terminal;
  {
    auto l = lease();
    if (!*l || (*l)->key != key) return WatchOutcome::Retired;
    Lease& lease = **l;
    if (lease.outcome != WatchOutcome::Open) return lease.outcome;
    snap = lease.receipt.snapshot();
    const std::optional<IdleAnchor> anchor_before = lease.anchor;
    const bool published = snap.published && !retired_not_cutoff(snap);
    const std::optional<std::uint32_t> fid = snap.published ? std::optional(snap.published->second) : std::nullopt;
    if (published && !lease.anchor) {
      for (const RecoveryMapping& m : lease.mappings) {
        if (m.anchor.src_gen == snap.source && m.anchor.fid == *fid) {
          lease.anchor = m.anchor;
          break;
        }
      }
    }
    if (lease.anchor) {
      std::erase_if(lease.mappings, [&](const RecoveryMapping& m) { return m.anchor != *lease.anchor; });
      for (const RecoveryMapping& m : lease.mappings) {
        if (m.presented_at)
          lease.evidence = lease.evidence ? std::min(*lease.evidence, *m.presented_at) : *m.presented_at;
      }
    }
    if (lease.authority && !(*lease.authority)()) {
      lease.outcome = WatchOutcome::Retired;
    } else {
      const bool anchored =
          lease.anchor && lease.anchor->src_gen == snap.source && published && lease.anchor->fid == *fid;
      const auto in_time = [&](std::optional<Instant> at) { return at && *at <= lease.claim_deadline; };
      if (anchored && in_time(lease.evidence)) {
        lease.outcome = WatchOutcome::Presented;
        lease.receipt.mark_presented(*lease.evidence, now);
      } else if (anchored && lease.fresh_progress && lease.fresh_progress->anchor.src_gen == lease.anchor->src_gen &&
                 lease.fresh_progress->anchor.ordinal > lease.anchor->ordinal &&
                 in_time(lease.fresh_progress->presented_at)) {
        lease.outcome = WatchOutcome::Superseded;
      } else if (allow_expiry && retired_cutoff(snap)) {
        lease.outcome = WatchOutcome::Expired;
      } else if (retired_not_cutoff(snap)) {
        lease.outcome = WatchOutcome::Retired;
      }
    }
    outcome = lease.outcome;
    if (outcome != WatchOutcome::Open || lease.anchor != anchor_before) wake = lease.presentation.lock();
    receipt = lease.receipt;
    if (outcome == WatchOutcome::Expired) {
      terminal = Terminal{.key = key,
                          .overdue_us = micros(now - lease.claim_deadline),
                          .anchor = printed(lease.anchor),
                          .mappings = printed(lease.mappings, now),
                          .evidence_age = printed_age(lease.evidence, now)};
    }
  }
  if (terminal) {
    TAVRIC_WARN(kTarget, "native recovery attempt terminal", {"attempt", terminal->key},
                {"overdue_us", terminal->overdue_us}, {"producer_serial", snap.serial}, {"source", snap.source},
                {"accepted_us", snap.accepted_us}, {"claim_deadline_us", snap.claim_deadline_us},
                {"registered_attempts", snap.registered_attempts}, {"failed_attempts", snap.failed_attempts},
                {"output", rp::output_diagnostic(snap)}, {"anchor", terminal->anchor},
                {"candidate_mappings", terminal->mappings},
                {"source_diagnostic", rp::diagnostic(snap.source_diagnostic)},
                {"evidence_age_us", terminal->evidence_age}, {"outcome", "claim-deadline-expired"});
  }
  if (outcome != WatchOutcome::Open) {
    const bool expired = outcome == WatchOutcome::Expired;
    receipt->timeline_event(expired ? 32 : 31,
                            {static_cast<std::int64_t>(snap.serial), static_cast<std::int64_t>(snap.source),
                             static_cast<std::int64_t>(outcome)},
                            expired);
  }
  if (wake) wake->wake().notify_one();
  if (outcome == WatchOutcome::Expired) {
    touch_current();
  } else if (outcome != WatchOutcome::Open) {
    clear_current(key);
  }
  return outcome;
}

Watch::Watch() : state_(std::make_shared<WatchState>()) {}

std::optional<Watch> Watch::upgrade(const std::weak_ptr<WatchState>& weak) {
  auto state = weak.lock();
  return state ? std::optional(Watch(std::move(state))) : std::nullopt;
}

}  // namespace tavric_host::native_recovery
