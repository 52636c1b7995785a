#include "host/policy/recovery_publication/selection.h"

#include "host/policy/recovery_publication/internal/state.h"

namespace tavric_host::recovery_publication {

using internal::Guard;
using internal::Pending;

bool Token::is_current() const {
  Guard g(*owner_.core_);
  return internal::find_claim(g.st(), serial_, source_) != nullptr;
}

std::optional<std::pair<Instant, Instant>> Token::source_claim_window() const {
  Guard g(*owner_.core_);
  const auto& c = g.st().current;
  if (!c || c->serial != serial_ || c->source != source_ || c->reference || c->receipt) return std::nullopt;
  if (c->deadline <= g.now()) return std::nullopt;
  if (c->ep() != nullptr && c->ep()->phase == Phase::Published) return std::nullopt;
  return std::pair{c->claimed_at, c->claim_until};
}

Selection::Selection(Owner owner, std::uint64_t serial, std::uint64_t source, bool reference,
                     bool requires_current_encoder_config)
    : owner_(std::move(owner)),
      serial_(serial),
      source_(source),
      reference_(reference),
      requires_current_encoder_config_(requires_current_encoder_config) {}

Selection::Selection(Selection&& o) noexcept
    : receipt_id_(o.receipt_id_),
      fid_(o.fid_),
      owner_(std::move(o.owner_)),
      serial_(o.serial_),
      source_(o.source_),
      consumed_(o.consumed_),
      reference_(o.reference_),
      reference_submitted_(o.reference_submitted_),
      requires_current_encoder_config_(o.requires_current_encoder_config_) {
  o.owner_.reset();
}

Selection& Selection::operator=(Selection&& o) noexcept {
  if (this != &o) {
    this->~Selection();
    new (this) Selection(std::move(o));
  }
  return *this;
}

Selection::~Selection() {
  if (consumed_ || !owner_) return;
  Guard g(*owner_->core_);
  internal::settle(g.st(), g.now(), false);
  if (Pending* c = internal::find_claim(g.st(), serial_, source_)) {
    c->selected = false;
    c->rearm();
  }
}

Selection Selection::at_fid(std::uint32_t receipt_id) && {
  receipt_id_ = receipt_id;
  if (!fid_) fid_ = receipt_id;
  if (owner_) {
    Guard g(*owner_->core_);
    internal::settle(g.st(), g.now(), false);
    if (Pending* c = internal::find_claim(g.st(), serial_, source_);
        c && c->ep() && c->ep()->phase == Phase::Selected) {
      c->ep()->set_recovery_fid(*fid_);
    }
  }
  return std::move(*this);
}

bool Selection::begin_submission(std::uint32_t fid) {
  if (!owner_) return false;
  const std::uint64_t wall = owner_->core_->clock.wall_us();
  Guard g(*owner_->core_);
  const Instant now = g.now();
  internal::settle(g.st(), now, false);
  Pending* c = internal::find_claim(g.st(), serial_, source_);
  if (c == nullptr) return false;
  internal::Episode* ep = c->ep();
  if (ep == nullptr) return true;
  if (ep->kind == EpisodeKind::Reference) {
    if (ep->request.dfid && !(*ep->request.dfid < fid)) return false;
    if (ep->request.hole_fid && !(*ep->request.hole_fid < fid)) return false;
  }
  if (!ep->first_submitted_wall_us) ep->first_submitted_wall_us = wall;
  if (!ep->first_submitted_at) ep->first_submitted_at = now;
  ep->set_recovery_fid(fid);
  ep->set_phase(Phase::Submitted);
  return true;
}

Selection Selection::full_key_submitted() && {
  if (owner_) {
    Guard g(*owner_->core_);
    internal::settle(g.st(), g.now(), false);
    if (Pending* c = internal::find_claim(g.st(), serial_, source_)) {
      c->reference = false;
      if (c->ep() != nullptr) c->ep()->kind = EpisodeKind::Full;
    }
  }
  reference_ = false;
  reference_submitted_ = false;
  return std::move(*this);
}

bool Selection::requires_current_encoder_config() const {
  if (requires_current_encoder_config_) return true;
  if (!owner_) return false;
  Guard g(*owner_->core_);
  internal::settle(g.st(), g.now(), false);
  const Pending* c = internal::find_claim(g.st(), serial_, source_);
  return c != nullptr && c->ep() != nullptr && c->ep()->request.requires_current_encoder_config;
}

std::optional<std::pair<Token, NativeReceipt>> Selection::native_source_claim(std::uint64_t source) const {
  if (reference_ || source != source_ || !owner_) return std::nullopt;
  Guard g(*owner_->core_);
  const Instant now = g.now();
  internal::settle(g.st(), now, false);
  const auto& c = g.st().current;
  if (!c || c->serial != serial_ || c->source != source || !c->selected || c->reference || c->deadline <= now ||
      !c->receipt) {
    return std::nullopt;
  }
  return std::pair{Token(*owner_, serial_, source), *c->receipt};
}

bool Selection::full_source_admission(std::uint64_t source, const Token& token) const {
  if (reference_ || source != source_ || !owner_) return false;
  if (!token.owner().same(*owner_) || token.serial() != serial_ || token.source() != source_) return false;
  Guard g(*owner_->core_);
  const Instant now = g.now();
  internal::settle(g.st(), now, false);
  const auto& c = g.st().current;
  if (!c || c->serial != serial_ || c->source != source || !c->selected || c->reference || c->receipt ||
      c->deadline <= now) {
    return false;
  }
  return c->ep() == nullptr || c->ep()->phase != Phase::Published;
}

std::optional<NativeReceipt> Selection::diagnostic_native_receipt() const {
  if (reference_ || !owner_) return std::nullopt;
  Guard g(*owner_->core_);
  const auto& c = g.st().current;
  if (!c || c->serial != serial_ || c->source != source_ || !c->selected || c->reference) return std::nullopt;
  return c->receipt;
}

}  // namespace tavric_host::recovery_publication
