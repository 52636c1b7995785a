/*
 * Ties a recovery claim in the owner's state to the encoder frame that carries it, then settles
 * the claim by what becomes of that frame. submit_source turns a Selection into a registered
 * Submission listed in the claim's in_flight set; later frames without a selection get
 * unregistered ones through the held_ token. take_output moves a Submission out, and its output
 * call completes the claim or advances its episode before finish() removes the in_flight entry. A
 * Submission dropped instead reaches finish() from its destructor, which may re-arm the claim.
 * finish() takes the owner's lock itself, so a live Submission is finished outside the Guard
 * scopes here.
 */
#include "host/policy/recovery_publication/receipts.h"

#include <atomic>
#include <limits>
#include <vector>

#include "host/platform/process_ids/process_ids.h"
#include "host/policy/recovery_publication/internal/state.h"

namespace tavric_host::recovery_publication {
namespace {

using internal::Guard;
using internal::Pending;

constexpr std::size_t kMaxSubmissions = 512;
constexpr std::size_t kMaxPublishedReceipts = 64;

// The claim a submission belongs to; the encoder too must match when asked.
Pending* claim_of(internal::State& st, std::uint64_t serial, std::uint64_t source,
                  std::optional<std::uint64_t> encoder) {
  Pending* p = internal::find_claim(st, serial, source);
  if (p == nullptr || (encoder && p->encoder != encoder)) return nullptr;
  return p;
}

// Keeps the published receipts bounded, then records `receipt`.
void keep_published(internal::State& st, const NativeReceipt& receipt) {
  // Makes room before inserting: with 64 receipts stored, the one whose claim_deadline is earliest
  // is dropped first, and on a tie the first in iteration order goes.
  while (st.published_receipts.size() >= kMaxPublishedReceipts) {
    auto earliest = st.published_receipts.begin();
    for (auto it = st.published_receipts.begin(); it != st.published_receipts.end(); ++it) {
      if (it->second.snapshot().claim_deadline < earliest->second.snapshot().claim_deadline) earliest = it;
    }
    earliest->second.drop_published();
    st.published_receipts.erase(earliest);
  }
  st.published_receipts.insert_or_assign(receipt.serial(), receipt);
}

// The first publication of a receipt's output.
bool publish_receipt(const NativeReceipt& receipt, std::uint64_t encoder, std::uint32_t fid) {
  return receipt.published(encoder, fid);
}

}  // namespace

Submission::Submission(Owner owner, std::uint64_t serial, std::uint64_t source, std::uint64_t encoder,
                       std::uint32_t receipt_id, std::uint32_t source_fid, bool registered, bool retry_on_drop,
                       bool reference)
    : owner_(std::move(owner)),
      serial_(serial),
      source_(source),
      encoder_(encoder),
      receipt_id_(receipt_id),
      source_fid_(source_fid),
      registered_(registered),
      retry_on_drop_(retry_on_drop),
      reference_(reference) {}

Submission::Submission(Submission&& o) noexcept
    : owner_(std::move(o.owner_)),
      serial_(o.serial_),
      source_(o.source_),
      reason_(o.reason_),
      encoder_(o.encoder_),
      receipt_id_(o.receipt_id_),
      source_fid_(o.source_fid_),
      registered_(o.registered_),
      retry_on_drop_(o.retry_on_drop_),
      reference_(o.reference_) {
  // Moving a std::optional leaves the source engaged, so it is cleared by hand. Otherwise the
  // moved-from object's destructor would finish the same submission a second time.
  o.owner_.reset();
}

// The submission being overwritten is destroyed first, so it is finished just as if it had been
// dropped; the new one is then built in its place.
Submission& Submission::operator=(Submission&& o) noexcept {
  if (this != &o) {
    this->~Submission();
    new (this) Submission(std::move(o));
  }
  return *this;
}

Submission::~Submission() { finish(); }

void Submission::finish() {
  if (!owner_) return;
  // The owner is taken out before anything else, so a second call, such as the destructor after an
  // output call, returns at once. The local copy keeps the core reachable while the Guard is in
  // use.
  const Owner owner = std::move(*owner_);
  owner_.reset();
  if (!registered_) return;
  Guard g(*owner.core_);
  const Instant now = g.now();
  internal::settle(g.st(), now, false);
  // The encoder is not compared here. If another encoder has taken the claim over, in_flight was
  // cleared, so the erase below finds nothing and the claim is left alone.
  Pending* p = claim_of(g.st(), serial_, source_, std::nullopt);
  if (p == nullptr || p->in_flight.erase({encoder_, receipt_id_}) == 0) return;
  // Re-arms when this was the last frame in flight and no selection is out. With receipts 4 and 6
  // in flight, dropping 4 changes nothing yet; dropping 6 then re-arms if it asked for a retry.
  if (p->in_flight.empty() && retry_on_drop_ && !p->selected) p->rearm();
  if (p->receipt) {
    // Built after the possible re-arm, so ordinary_ready and selected describe the claim as it is
    // left.
    const NativeSubmissionFailure failure{now,     encoder_,       receipt_id_,       source_fid_,
                                          reason_, retry_on_drop_, p->ordinary_ready, p->selected};
    p->receipt->note_failed_submission(failure);
  }
}

bool Submission::is_current() const {
  if (!owner_) return false;
  Guard g(*owner_->core_);
  internal::settle(g.st(), g.now(), false);
  return claim_of(g.st(), serial_, source_, encoder_) != nullptr;
}

std::optional<NativeReceipt> Submission::native_receipt() const {
  if (!owner_) return std::nullopt;
  Guard g(*owner_->core_);
  const Pending* p = claim_of(g.st(), serial_, source_, encoder_);
  return p != nullptr ? p->receipt : std::nullopt;
}

void Submission::note_failure(const NativeFailureReason& reason) {
  if (reason_.kind == NativeFailureKind::UnclassifiedDrop) reason_ = reason;
}

void Submission::output_reference(bool current) {
  // is_current() locks and releases before the call below locks again, which is why that call
  // looks the claim up afresh.
  const bool keep = current && reference_ && registered_ && is_current();
  output_kind_with_native_custody(keep, true, true);
}

void Submission::output_kind_with_native_custody(bool current, bool reference, bool accepted) {
  if (!owner_) return;
  if (!current) {
    if (reason_.kind == NativeFailureKind::UnclassifiedDrop) reason_ = {NativeFailureKind::OutputNotEligible};
    finish();
    return;
  }
  {
    Guard g(*owner_->core_);
    internal::State& st = g.st();
    const Instant now = g.now();
    internal::settle(st, now, false);
    Pending* p = claim_of(st, serial_, source_, encoder_);
    // Compares addresses, because the claim found may be a survivor in st.pending, and finishing
    // that one must not clear st.current.
    const bool is_current_claim = p != nullptr && st.current && &*st.current == p;
    std::optional<NativeReceipt> remembered;
    // Stays false on the paths that reset st.current, since p then points to a destroyed claim and
    // the episode block below dereferences it.
    bool episode_step = false;
    if (p != nullptr && accepted) {
      if (p->receipt && publish_receipt(*p->receipt, encoder_, source_fid_)) remembered = p->receipt;
      if (p->ep() == nullptr) {
        // The claim is complete.
        if (is_current_claim) st.current.reset();
      } else {
        episode_step = true;
      }
    } else if (p != nullptr && p->receipt) {
      // Read before the reason is overwritten on the next line, because the re-arm test further
      // down needs the earlier value.
      const bool unclassified = reason_.kind == NativeFailureKind::UnclassifiedDrop;
      if (unclassified) reason_ = {NativeFailureKind::NativeCustodyRefused};
      retry_on_drop_ = false;
      const auto rs = p->receipt->snapshot();
      const bool same_receipt = rs.output == NativeOutput::Pending && rs.serial == serial_ && rs.source == source_;
      const auto& marker = p->last_submission;
      // The frame must not precede the last registered one. With a marker of receipt 4 and fid 40,
      // the registered receipt 4 qualifies, while an unregistered one needs receipt 5 or later and
      // fid 40 or later.
      const bool after_marker = marker && std::get<0>(*marker) == encoder_ && receipt_id_ >= std::get<1>(*marker) &&
                                source_fid_ >= std::get<2>(*marker) &&
                                (registered_ || receipt_id_ > std::get<1>(*marker));
      const bool sole = registered_ ? (p->in_flight.size() == 1 && p->in_flight.contains({encoder_, receipt_id_}))
                                    : p->in_flight.empty();
      const bool episode_allows =
          p->ep() == nullptr ||
          (p->ep()->phase != Phase::Published && (!p->ep()->recovery_fid || source_fid_ >= *p->ep()->recovery_fid));
      if (is_current_claim && !reference && unclassified && same_receipt && after_marker && sole && episode_allows &&
          now < p->deadline && !reference_ && !p->reference && !p->selected && !p->ordinary_ready) {
        // A registered frame leaves the re-arm to finish(), which first takes it out of in_flight.
        // finish() returns early for an unregistered one, so that claim is re-armed here.
        if (registered_) {
          retry_on_drop_ = true;
        } else {
          p->rearm();
        }
      }
    } else if (p != nullptr) {
      if (p->ep() != nullptr) {
        episode_step = true;
      } else if (is_current_claim) {
        st.current.reset();
      }
    }
    if (episode_step) {
      internal::Episode& ep = *p->ep();
      // An output older than the recovery frame does not advance the episode: with recovery_fid
      // 10, fid 9 stops here and its receipt is not kept.
      if (ep.recovery_fid && source_fid_ < *ep.recovery_fid) {
        retry_on_drop_ = false;
        remembered.reset();
      } else {
        ep.kind = reference ? EpisodeKind::Reference : EpisodeKind::Full;
        p->reference = reference;
        ep.set_recovery_fid(source_fid_);
        p->ordinary_ready = false;
        retry_on_drop_ = false;
        ep.set_phase(Phase::Submitted);
      }
    }
    if (remembered) keep_published(st, *remembered);
  }
  finish();
}

Receipts::Receipts(bool retry) : encoder_(process_ids::next()), retry_(retry) {}

void Receipts::submit_source(std::uint32_t receipt_id, std::uint32_t fid, std::optional<Selection> selection) {
  if (selection) selection->set_fid(fid);
  // Ids must strictly grow: after 7, another 7 or a 6 closes the book, and a later 8 is refused
  // too because closed_ stays set.
  if (closed_ || (last_receipt_id_ && receipt_id <= *last_receipt_id_)) {
    closed_ = true;
    submissions_.clear();
    held_.reset();
    return;  // the selection drops here and re-arms its claim
  }
  last_receipt_id_ = receipt_id;
  // Erasing runs finish(), which locks the owner, so this happens before a Guard is taken below.
  std::erase_if(submissions_, [](const auto& kv) { return !kv.second.is_current(); });
  if (held_ && !held_->is_current()) held_.reset();

  std::optional<Submission> made;
  bool from_selection = false;
  if (!selection) {
    if (held_) {
      Guard g(*held_->owner().core_);
      const Pending* p = internal::find_claim(g.st(), held_->serial(), held_->source());
      if (p != nullptr && p->encoder == encoder_) {
        // Unregistered: it is not entered in in_flight, so dropping it neither re-arms the claim
        // nor reports a failure.
        made.emplace(Submission(held_->owner(), held_->serial(), held_->source(), encoder_, receipt_id, fid, false,
                                retry_, false));
      }
    }
  } else {
    Selection s = std::move(*selection).at_fid(receipt_id);
    selection.reset();
    const Owner owner = s.owner();
    std::optional<Selection> unconsumed;
    {
      Guard g(*owner.core_);
      internal::State& st = g.st();
      const Instant now = g.now();
      internal::settle(st, now, false);
      Pending* p = internal::find_claim(st, s.serial(), s.source());
      if (p == nullptr) {
        // The claim is gone; a reference-coded frame is still followed to its output.
        if (s.reference_submitted()) {
          made.emplace(Submission(owner, s.serial(), s.source(), encoder_, receipt_id, fid, true, true, true));
          s.consume();
          from_selection = true;
        }
      } else {
        // A current claim with a native receipt does not make this encoder the chain's encoder or
        // touch the viewers' facts.
        const bool native_current = st.current && &*st.current == p && p->receipt;
        if (!native_current && st.encoder != encoder_) {
          // False for the first encoder bound to the chain, which therefore leaves the viewers'
          // references usable; a later, different encoder invalidates them.
          const bool differs = st.encoder.has_value();
          st.encoder = encoder_;
          if (differs && !s.reference_submitted()) {
            st.awaiting_reference = true;
            st.reference_floor.reset();
          }
          for (auto& [key, f] : st.viewers) {
            f.encoder = encoder_;
            if (differs && !s.reference_submitted()) f.current = false;
          }
        }
        // The selection now becomes a submission. finish() re-arms only while selected is false,
        // so leaving it set would block the retry.
        p->selected = false;
        // Receipt ids are counted per encoder, so entries and the marker of the previous encoder
        // mean nothing for this one.
        if (p->encoder != encoder_) {
          p->encoder = encoder_;
          p->in_flight.clear();
          p->last_submission.reset();
        }
        const std::uint32_t recovery_fid = s.fid().value_or(receipt_id);
        if (internal::Episode* ep = p->ep()) {
          if (!ep->first_submitted_wall_us) ep->first_submitted_wall_us = owner.core_->clock.wall_us();
          if (!ep->first_submitted_at) ep->first_submitted_at = now;
          ep->set_recovery_fid(recovery_fid);
          ep->set_phase(Phase::Submitted);
        }
        // A pair already present yields no second submission; the selection stays unconsumed.
        if (p->in_flight.insert({encoder_, receipt_id}).second) {
          p->last_submission = std::tuple{encoder_, receipt_id, recovery_fid};
          if (p->receipt) p->receipt->with([](NativeReceiptState& r) { ++r.registered_attempts; });
          const bool reference = s.reference_submitted();
          made.emplace(Submission(owner, s.serial(), s.source(), encoder_, receipt_id, fid, true, retry_ || reference,
                                  reference));
          s.consume();
          from_selection = true;
        } else {
          unconsumed.emplace(std::move(s));
        }
      }
    }
    // An unconsumed selection re-arms its claim as it drops, outside the owner's lock.
    unconsumed.reset();
  }
  if (!made) return;
  // The token moves only with a selection, so later plain frames keep continuing the same claim.
  if (from_selection) held_.emplace(Token(*made->owner_, made->serial(), made->source_));
  // Above the cap the lowest receipt id is evicted, as the map is ordered by id.
  submissions_.insert_or_assign(receipt_id, std::move(*made));
  while (submissions_.size() > kMaxSubmissions) submissions_.erase(submissions_.begin());
}

std::optional<Submission> Receipts::take_output(std::uint32_t receipt_id) {
  const auto it = submissions_.find(receipt_id);
  if (it == submissions_.end()) return std::nullopt;
  std::optional<Submission> out(std::move(it->second));
  submissions_.erase(it);
  return out;
}

}  // namespace tavric_host::recovery_publication
