/*
 * Answers questions about the primary native path by forwarding them to one process-wide policy
 * object, which install() sets or replaces. Each query copies the shared pointer under the mutex
 * and calls the policy after the lock is released, so a slow policy call does not hold up
 * install(), and a replaced policy lives until the calls already using it return. With no policy
 * installed the answers are neutral: nullopt, false, a default value or an empty list.
 */
#include "host/native_policy/native_policy.h"

#include <mutex>

namespace tavric_host::native_policy {
namespace {

std::mutex policy_mutex;
std::shared_ptr<NativePolicy> installed;

std::shared_ptr<NativePolicy> current() {
  std::lock_guard lock(policy_mutex);
  return installed;
}

}  // namespace

void install(std::shared_ptr<NativePolicy> policy) {
  std::lock_guard lock(policy_mutex);
  installed = std::move(policy);
}

std::optional<NativeCodec> primary_codec() {
  const auto policy = current();
  return policy ? policy->primary_codec() : std::nullopt;
}

PrimaryDiag primary_diag() {
  const auto policy = current();
  return policy ? policy->primary_diag() : PrimaryDiag{};
}

bool primary() {
  const auto policy = current();
  return policy && policy->primary_present();
}

std::optional<StartupReservation> startup_reservation(std::uint64_t reservation) {
  const auto policy = current();
  return policy ? policy->startup_reservation(reservation) : std::nullopt;
}

bool startup_is_av1(std::uint64_t reservation) {
  const auto policy = current();
  return policy && policy->startup_is_av1(reservation);
}

std::vector<ProtectionAllocation> applied_protection_allocations(std::uint32_t bps) {
  const auto policy = current();
  // A rate of 0 gives an empty list without asking the policy.
  return policy && bps != 0 ? policy->applied_protection_allocations(bps) : std::vector<ProtectionAllocation>{};
}

std::optional<std::uint64_t> attached_claimed_av1_reservation() {
  const auto policy = current();
  return policy ? policy->attached_claimed_av1_reservation() : std::nullopt;
}

std::vector<native_source_work::Work> primary_source_work() {
  const auto policy = current();
  return policy ? policy->primary_source_work() : std::vector<native_source_work::Work>{};
}

// False can also mean that no policy is installed, in which case `step` has not run.
bool run_with_exclusive(std::uint64_t reservation, const std::function<void()>& step) {
  const auto policy = current();
  return policy && policy->run_with_exclusive_av1_publication(reservation, step);
}

}  // namespace tavric_host::native_policy
