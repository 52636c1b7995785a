/*
 * Forwards a reader's questions to the shared policy after a null check, and substitutes none,
 * false or an empty list when there is none. Nothing is cached, so two successive calls may give
 * different answers if the policy changes in between.
 */
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::native_policy {

std::optional<NativeCodec> Policy::primary_codec() const { return policy_ ? policy_->primary_codec() : std::nullopt; }
std::optional<std::pair<NativeCodec, std::uint32_t>> Policy::primary_target() const {
  return policy_ ? policy_->primary_target() : std::nullopt;
}

PrimaryDiag Policy::primary_diag() const { return policy_ ? policy_->primary_diag() : PrimaryDiag{}; }

bool Policy::primary() const { return policy_ && policy_->primary_present(); }

std::optional<StartupReservation> Policy::startup_reservation(std::uint64_t reservation) const {
  return policy_ ? policy_->startup_reservation(reservation) : std::nullopt;
}

bool Policy::startup_is_av1(std::uint64_t reservation) const { return policy_ && policy_->startup_is_av1(reservation); }

std::vector<ProtectionAllocation> Policy::applied_protection_allocations(std::uint32_t bps) const {
  // A rate of zero gives an empty list without asking the policy, since no protection can be
  // applied at no rate.
  return policy_ && bps != 0 ? policy_->applied_protection_allocations(bps) : std::vector<ProtectionAllocation>{};
}

std::optional<std::uint64_t> Policy::attached_claimed_av1_reservation() const {
  return policy_ ? policy_->attached_claimed_av1_reservation() : std::nullopt;
}

std::vector<native_source_work::Work> Policy::primary_source_work() const {
  return policy_ ? policy_->primary_source_work() : std::vector<native_source_work::Work>{};
}

std::vector<std::pair<native_source_work::Work, std::uint64_t>> Policy::primary_source_caps(
    std::uint32_t payload_cap_bps) const {
  return policy_ ? policy_->primary_source_caps(payload_cap_bps)
                 : std::vector<std::pair<native_source_work::Work, std::uint64_t>>{};
}

bool Policy::run_with_exclusive(std::uint64_t reservation, const std::function<void()>& step) const {
  // False means the step did not run, whether for want of a policy or of the publication. The
  // header's template relies on this: its result stays empty unless the step filled it during this
  // call.
  return policy_ && policy_->run_with_exclusive_av1_publication(reservation, step);
}

}  // namespace tavric_host::native_policy
