#include "host/viewer_feedback/native_recovery/attempt.h"

#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace tavric_host::native_recovery {
namespace {

namespace rp = recovery_publication;
constexpr std::string_view kAttemptTarget = "tavric_host::native_recovery";
constexpr std::string_view kExpired = "native recovery observation deadline expired: ";

bool cut_off(const rp::NativeReceiptState& s) {
  return s.output == rp::NativeOutput::Retired && s.retired && s.retired->kind == rp::Retirement::Kind::Cutoff;
}

}  // namespace

Attempt::Attempt(const NativeReceipt& receipt, Authority authority, Watch watch, Instant now)
    : claim_deadline_(receipt.snapshot().claim_deadline),
      receipt_(receipt),
      authority_(std::move(authority)),
      watch_(std::move(watch)),
      key_(receipt.snapshot().serial) {
  if (!watch_.install(receipt_, authority_, now)) terminal_ = true;
}

Attempt::~Attempt() {
  if (!watch_->owns(key_, receipt_)) return;
  if (!terminal_ && watch_->outcome(key_) == WatchOutcome::Open) {
    TAVRIC_INFO(kAttemptTarget, "native recovery attempt terminal", {"attempt", key_},
                {"fid", fid_ ? static_cast<std::int64_t>(*fid_) : -1},
                {"first_written", first_written_fid_ ? "Some(" + std::to_string(*first_written_fid_) + ")" : "None"},
                {"fully_written", fully_written_}, {"outcome", "consumer-ended"});
  }
  watch_->finish(key_);
  if (const auto protocol = presentation_.lock()) {
    protocol->retire_episode(key_, watch_->outcome(key_) == WatchOutcome::Presented);
  }
}

const CompletedAu* Attempt::completed(std::uint64_t source, std::uint32_t fid) const {
  for (const CompletedAu& c : completed_) {
    if (c.source == source && c.fid == fid) return &c;
  }
  return nullptr;
}

AttemptResult Attempt::observe_au(const video_au::BaseAu& unit) {
  const rp::NativeReceiptState snap = receipt_.snapshot();
  if (unit.src_gen != snap.source) {
    complete("source-changed");
    return {};
  }
  if (snap.output != rp::NativeOutput::Published || fully_written_ || !snap.published) return {};
  const std::uint32_t published = snap.published->second;
  if (unit.fid > published && completed(snap.source, published) == nullptr) {
    return std::unexpected(std::string("native recovery key lost before RTP admission"));
  }
  if (unit.fid != published) return {};
  if (!unit.is_key()) return std::unexpected(std::string("native recovery output is not an independent key"));
  fid_ = published;
  return {};
}

AttemptResult Attempt::full_write(std::uint64_t source, std::uint32_t fid,
                                  native_present::NativePresentation& presentation) {
  if (!authority_current()) {
    complete("authority-retired");
    return {};
  }
  if (first_written_fid_ != fid) return std::unexpected(std::string("native recovery missing first-write receipt"));
  if (completed_.size() >= kMaxCompleted) {
    complete("observation-capacity-unconfirmed");
    return {};
  }
  CompletedAu entry{.source = source, .fid = fid, .anchored = false, .anchor = {}};
  // Anchored only where the viewer can confirm it: a key no report can
  // ever vouch for ends written-unconfirmed instead of running into its
  // claim deadline, which would stop the pump and end the session.
  if (presentation.confirmable()) {
    const std::optional<IdleAnchor> anchor = presentation.recovery_anchor(source, fid);
    if (!anchor) return std::unexpected(std::string("native recovery key missing completed-AU mapping"));
    if (presentation.observe_recovery_write(key_, *anchor, watch_.shared(), claim_deadline_)) {
      presentation_ = presentation.protocol();
    }
    entry.anchored = true;
    entry.anchor = *anchor;
  }
  completed_.push_back(entry);
  return {};
}

std::expected<bool, std::string> Attempt::poll(native_present::NativePresentation& presentation, Instant now) {
  if (terminal_) return true;
  switch (watch_->outcome(key_)) {
    case WatchOutcome::Presented: complete("presented"); return true;
    case WatchOutcome::Superseded: complete("superseded-by-fresh-presentation"); return true;
    case WatchOutcome::Retired: complete("presentation-retired"); return true;
    case WatchOutcome::Expired:
      complete("claim-deadline-expired");
      return std::unexpected(std::string(kExpired) + "settlement");
    case WatchOutcome::Open: break;
  }
  if (!authority_current()) {
    complete("authority-retired");
    return true;
  }
  if (!presentation.protocol()->negotiated() && cut_off(receipt_.snapshot())) {
    return std::unexpected(expire(now, "retirement before presentation protocol"));
  }
  const rp::NativeReceiptState snap = receipt_.snapshot();
  if (snap.output == rp::NativeOutput::Retired && !cut_off(snap)) {
    complete("producer-retired");
    return true;
  }
  if (snap.published) {
    fid_ = snap.published->second;
    if (const CompletedAu* c = completed(snap.source, *fid_)) {
      fully_written_ = true;
      written_key_ = *c;
      if (!c->anchored) complete("written-unconfirmed");
    }
  }
  if (!terminal_ && fully_written_) {
    const bool negotiated = presentation.protocol()->negotiated();
    if (negotiated) {
      if (written_key_->anchored &&
          native_present::NativePresentation::pin_recovery(*presentation.protocol(), key_, written_key_->anchor, now)) {
        presentation_ = presentation.protocol();
      }
      const WatchOutcome verdict = watch_->reconcile(key_, now, true);
      if (verdict == WatchOutcome::Presented) complete("presented");
      if (verdict == WatchOutcome::Superseded) complete("superseded-by-fresh-presentation");
    } else if (written_key_->anchored && presentation.recovery_presented(written_key_->anchor, now)) {
      if (!receipt_.mark_presented(now, now))
        return std::unexpected(expire(now, "presentation report after the bound"));
      complete("presented");
    }
  }
  if (!terminal_ && cut_off(receipt_.snapshot())) {
    return std::unexpected(expire(now, "retirement after the written key"));
  }
  return terminal_;
}

std::string Attempt::expire(Instant now, std::string_view reason) {
  watch_->reconcile(key_, now, true);
  complete("claim-deadline-expired");
  return std::string(kExpired) + std::string(reason);
}

void Attempt::complete(std::string_view label) {
  TAVRIC_INFO(kAttemptTarget, "native recovery attempt terminal", {"attempt", key_},
              {"fid", fid_ ? static_cast<std::int64_t>(*fid_) : -1}, {"outcome", label});
  terminal_ = true;
  outcome_ = std::string(label);
  if (!watch_->owns(key_, receipt_)) return;
  const bool presented = label == "presented";
  if (presented) {
    if (written_key_ && written_key_->anchored) {
      presented_anchor_ = written_key_->anchor;
    } else if (const auto m = watch_->mapping(key_)) {
      presented_anchor_ = m->anchor;
    }
  }
  watch_->finish(key_);
  if (const auto protocol = presentation_.lock()) protocol->retire_episode(key_, presented);
}

std::string Attempt::diagnostic_identity() const {
  const rp::NativeReceiptState snap = receipt_.snapshot();
  nlohmann::ordered_json j;
  j["serial"] = key_;
  j["source"] = snap.source;
  j["fid"] = snap.output == rp::NativeOutput::Published && snap.published
                 ? nlohmann::ordered_json(snap.published->second)
                 : nlohmann::ordered_json(nullptr);
  j["producer_output"] = rp::output_diagnostic(snap);
  j["first_written_fid"] =
      first_written_fid_ ? nlohmann::ordered_json(*first_written_fid_) : nlohmann::ordered_json(nullptr);
  j["fully_written"] = fully_written_;
  return j.dump();
}

}  // namespace tavric_host::native_recovery
