#include <string>

#include "host/policy/chain_facts/chain_facts.h"

namespace tavric_host::chain_facts {

namespace rp = recovery_publication;

void ChainRecovery::register_reporter(std::uint64_t reporter_id, std::uint32_t epoch) {
  owner_.register_viewer(reporter_id, epoch);
}

void ChainRecovery::viewer_fact_observed(std::uint64_t reporter_id, std::uint32_t epoch,
                                         std::optional<std::uint64_t> decoded_source_generation,
                                         const rp::LaneFacts& facts, bool reference, std::uint64_t wallclock_us) {
  const std::optional<std::uint32_t> decoded =
      facts.last == 0xFFFFFFFF ? std::nullopt : std::optional<std::uint32_t>(facts.last);
  owner_.viewer_fact_observed(reporter_id, epoch, decoded_source_generation, facts.dgen, decoded, reference,
                              wallclock_us, decoded ? std::optional(owner_.now()) : std::nullopt);
}

void ChainRecovery::detach(std::uint64_t reporter_id, std::uint32_t epoch) { owner_.detach(reporter_id, epoch); }

void ChainRecovery::invalidate_with(const std::function<void()>& bump) { owner_.invalidate_with(bump); }

bool ChainRecovery::needs_capture() { return owner_.needs_capture(); }

bool ChainRecovery::managed() { return owner_.managed(); }

Decision ChainRecovery::request_for_source(const std::function<std::uint64_t()>& generation, const LaneFact& lane,
                                           tavric_host_control::ports::dispatch::KeyframeReason reason,
                                           const Evidence& evidence) {
  rp::RecoveryRequest request;
  if (evidence.viewer) {
    request = *evidence.viewer;
  } else {
    request.hole_fid = evidence.lost_fid;
    request.receiver_damage = evidence.lost_fid.has_value();
    request.rate_admitted = evidence.rate_admitted;
  }
  const rp::RecoveryRequester requester{std::nullopt, lane.sid, lane.hevc_reference_allowed};
  const rp::Decision d = owner_.request_for_source(generation, requester, reason, request);
  return Decision{static_cast<Decision::Kind>(d.kind), std::string(d.refused)};
}

std::pair<bool, std::optional<recovery_publication::Selection>> ChainRecovery::take_key_request(std::uint64_t source,
                                                                                                bool caller_key) {
  auto [taken, selection] = owner_.take_key_request(source);
  if (!taken) return {caller_key, std::nullopt};
  return {true, std::move(selection)};
}

std::optional<recovery_publication::Selection> ChainRecovery::join_structural_request(std::uint64_t source) {
  return owner_.join_structural_request(source);
}

// The owner reads its own clock; the caller's time stamp is for owners that
// keep none.
void ChainRecovery::reference_fact(std::uint64_t source, std::uint64_t encoder, std::uint32_t fid,
                                   std::uint64_t /*now_us*/) {
  owner_.reference_fact(source, encoder, fid);
}

std::optional<rp::NativeReceipt> ChainRecovery::claim_native_with_source(std::uint64_t source,
                                                                         std::uint64_t wall_now_us,
                                                                         std::uint64_t window_us) {
  return owner_.claim_native_with_source(source, wall_now_us, window_us, nullptr);
}

std::optional<rp::Token> ChainRecovery::claim_full_source(std::uint64_t source) {
  return owner_.claim_full_source(source);
}

std::optional<rp::Token> ChainRecovery::adopt_standing_source_claim(std::uint64_t source) {
  return owner_.adopt_standing_source_claim(source);
}

bool ChainRecovery::native_key_pending_for(std::uint64_t source) {
  const auto pending = owner_.pending_native_diagnostic();
  if (!pending) return false;
  const auto& d = pending->first;
  return d.source == source && d.receipt && d.receipt->output == rp::NativeOutput::Pending && d.deadline > owner_.now();
}

bool ChainRecovery::can_claim() { return owner_.can_claim(); }

bool ChainRecovery::can_claim_full() { return owner_.can_claim_full(); }

}  // namespace tavric_host::chain_facts
