#include "host/recovery_publication/recovery_publication.h"

#include <atomic>
#include <utility>

namespace tavric_host::recovery_publication {
namespace {
std::atomic<std::uint64_t> g_next_identity{1};
}

const char* kind_name(NativeFailureKind kind) noexcept {
  switch (kind) {
    case NativeFailureKind::CallbackError: return "callback_error";
    case NativeFailureKind::FrameDropped: return "frame_dropped";
    case NativeFailureKind::NullSample: return "null_sample";
    case NativeFailureKind::AuBuildFailed: return "au_build_failed";
    case NativeFailureKind::SubmitError: return "submit_error";
    case NativeFailureKind::SubmitDropped: return "submit_dropped";
    case NativeFailureKind::OutputLeaseRejected: return "output_lease_rejected";
    case NativeFailureKind::SourcePublicationRejected: return "source_publication_rejected";
    case NativeFailureKind::SourceChangedBeforeBroadcast: return "source_changed_before_broadcast";
    case NativeFailureKind::BroadcastRejected: return "broadcast_rejected";
    case NativeFailureKind::NonKeyOutput: return "non_key_output";
  }
  return "?";
}

Selection Selection::key(std::shared_ptr<Episode> episode, std::optional<std::uint64_t> native_receipt,
                         bool reference_allowed, bool requires_current_encoder_config) {
  Selection s;
  s.episode_ = std::move(episode);
  s.native_receipt_ = native_receipt;
  s.reference_allowed_ = reference_allowed;
  s.requires_current_config_ = requires_current_encoder_config;
  return s;
}

Selection Selection::reference(std::shared_ptr<Episode> episode) {
  Selection s;
  s.episode_ = std::move(episode);
  s.reference_ = true;
  return s;
}

Selection::Selection(Selection&& o) noexcept
    : episode_(std::move(o.episode_)),
      native_receipt_(o.native_receipt_),
      fid_(o.fid_),
      reference_(o.reference_),
      reference_allowed_(o.reference_allowed_),
      requires_current_config_(o.requires_current_config_),
      satisfied_by_key_(o.satisfied_by_key_),
      submitted_as_reference_(o.submitted_as_reference_),
      handed_on_(o.handed_on_) {
  o.handed_on_ = true;
}

Selection& Selection::operator=(Selection&& o) noexcept {
  if (this != &o) {
    this->~Selection();
    new (this) Selection(std::move(o));
  }
  return *this;
}

Selection::~Selection() {
  if (handed_on_ || !episode_) return;
  std::lock_guard lock(episode_->mu);
  if (episode_->claim == Episode::Claim::Submitting) episode_->claim = Episode::Claim::Ready;
}

Selection Selection::at_fid(std::uint32_t fid) && {
  fid_ = fid;
  return std::move(*this);
}

bool Selection::begin_submission(std::uint32_t fid) {
  if (!episode_) return false;
  std::lock_guard lock(episode_->mu);
  if (!episode_->current) return false;
  fid_ = fid;
  episode_->fid = fid;
  episode_->claim = Episode::Claim::Submitting;
  return true;
}

Selection Selection::full_key_submitted() && {
  satisfied_by_key_ = true;
  if (episode_) {
    std::lock_guard lock(episode_->mu);
    episode_->claim = Episode::Claim::SubmittedKey;
  }
  return std::move(*this);
}

void Selection::mark_submitted_as_reference() {
  if (!reference_) return;
  submitted_as_reference_ = true;
  if (episode_) {
    std::lock_guard lock(episode_->mu);
    episode_->claim = Episode::Claim::SubmittedReference;
  }
}

std::optional<std::uint64_t> Selection::diagnostic_native_receipt() const noexcept {
  if (reference_) return std::nullopt;
  return native_receipt_;
}

bool Selection::is_current() const {
  if (!episode_) return false;
  std::lock_guard lock(episode_->mu);
  return episode_->current;
}

Submission::Submission(std::uint32_t fid, std::optional<Selection> selection)
    : fid_(fid), selection_(std::move(selection)) {}

Submission::~Submission() {
  if (!selection_ || !selection_->episode_) return;
  selection_->handed_on_ = true;
  auto& e = *selection_->episode_;
  std::lock_guard lock(e.mu);
  if (failure_) {
    e.claim = Episode::Claim::Failed;
    e.failure = failure_;
  } else if (output_) {
    e.claim = *output_ ? Episode::Claim::Output : Episode::Claim::Failed;
    e.output_success = output_;
    e.custody = custody_;
  } else if (e.claim == Episode::Claim::Submitting) {
    e.claim = Episode::Claim::Ready;
  }
}

void Submission::note_failure(const NativeFailureReason& reason) {
  if (!failure_) failure_ = reason;
}

bool Submission::was_reference() const noexcept { return selection_ && selection_->submitted_as_reference(); }
bool Submission::is_reference() const { return was_reference() && selection_->is_current(); }
bool Submission::is_current() const { return selection_ && selection_->is_current(); }
std::optional<std::uint64_t> Submission::native_receipt() const noexcept {
  return selection_ ? selection_->diagnostic_native_receipt() : std::nullopt;
}
void Submission::output_reference(bool success) { output_ = success; }
void Submission::output_with_native_custody(bool success, bool custody) {
  output_ = success;
  custody_ = custody;
}

Receipts::Receipts() : identity_(g_next_identity.fetch_add(1)) {}

void Receipts::submit_source(std::uint32_t receipt, std::uint32_t fid, std::optional<Selection> selection) {
  entries_.insert_or_assign(receipt, Submission(fid, std::move(selection)));
}

std::optional<Submission> Receipts::take_output(std::uint32_t receipt) {
  auto it = entries_.find(receipt);
  if (it == entries_.end()) return std::nullopt;
  std::optional<Submission> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

}  // namespace tavric_host::recovery_publication
