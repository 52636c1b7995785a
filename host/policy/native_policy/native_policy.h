// What the encoders ask of the native media path's policy: its primary codec,
// start-up reservations, protection allocations, the exclusive AV1
// publication and the primary source's reserved work.
//
// The composition that builds the host hands the policy down to the encoders
// as a `Policy`. An empty one means there is no native consumer: no codec, no
// reservations, no work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/media/native_source_work/work.h"

namespace tavric_host::native_policy {

enum class NativeCodec : std::uint8_t { H264, Hevc, Av1 };

struct StartupReservation {
  std::uint32_t budget_bps = 0;
  bool attached = false;
  bool operator==(const StartupReservation&) const = default;
};

// One split of a native session's rate between source payload and FlexFEC
// protection. Two allocations denote the same budget exactly when both `key`
// and `word` are equal.
struct ProtectionAllocation {
  // The source payload in bit/s.
  std::uint32_t bps = 0;
  // The allocation's identity and the budget ceiling it was made for, which
  // the key-budget ledger compares before a protected frame's budget counts:
  // the allocation id, the reservation id of its policy, and the whole rate.
  std::uint64_t key = 0;
  std::uint64_t word = 0;
  std::uint32_t ceiling_bps = 0;
  // The protection in bit/s.
  std::uint64_t amount = 0;
  bool operator==(const ProtectionAllocation&) const = default;
};

struct PrimaryDiag {
  bool present = false;
  bool closed = false;
  std::uint64_t pump_count = 0;
};

class NativePolicy {
 public:
  virtual ~NativePolicy() = default;
  // None when there is no native consumer.
  virtual std::optional<NativeCodec> primary_codec() = 0;
  // The native consumer's codec with the payload rate the primary encoder
  // may spend for it (the smallest among the consumers); none without one.
  virtual std::optional<std::pair<NativeCodec, std::uint32_t>> primary_target() = 0;
  virtual PrimaryDiag primary_diag() = 0;
  virtual bool primary_present() = 0;
  virtual std::optional<StartupReservation> startup_reservation(std::uint64_t reservation) = 0;
  virtual bool startup_is_av1(std::uint64_t reservation) = 0;
  virtual std::vector<ProtectionAllocation> applied_protection_allocations(std::uint32_t bps) = 0;
  virtual std::optional<std::uint64_t> attached_claimed_av1_reservation() = 0;
  // Runs `step` only while `reservation` holds the exclusive AV1 publication;
  // false when it did not run.
  virtual bool run_with_exclusive_av1_publication(std::uint64_t reservation, const std::function<void()>& step) = 0;
  virtual std::vector<native_source_work::Work> primary_source_work() = 0;
  // The same works, each with the wire rate cap (bit/s) that carries
  // `payload_cap_bps` of payload at its session's share.
  virtual std::vector<std::pair<native_source_work::Work, std::uint64_t>> primary_source_caps(
      std::uint32_t payload_cap_bps) = 0;
};

// The native path's policy as its readers hold it: every question gets the
// absent answer while it is empty.
class Policy {
 public:
  Policy() = default;
  explicit Policy(std::shared_ptr<NativePolicy> policy) : policy_(std::move(policy)) {}

  std::optional<NativeCodec> primary_codec() const;
  std::optional<std::pair<NativeCodec, std::uint32_t>> primary_target() const;
  PrimaryDiag primary_diag() const;
  bool primary() const;
  std::optional<StartupReservation> startup_reservation(std::uint64_t reservation) const;
  bool startup_is_av1(std::uint64_t reservation) const;
  std::vector<ProtectionAllocation> applied_protection_allocations(std::uint32_t bps) const;
  std::optional<std::uint64_t> attached_claimed_av1_reservation() const;
  std::vector<native_source_work::Work> primary_source_work() const;
  std::vector<std::pair<native_source_work::Work, std::uint64_t>> primary_source_caps(
      std::uint32_t payload_cap_bps) const;

  // Runs `step` under the exclusive AV1 publication of `reservation`.
  bool run_with_exclusive(std::uint64_t reservation, const std::function<void()>& step) const;

  // The send step's result, or none when the reservation does not hold the
  // exclusive AV1 publication.
  template <typename Step>
  auto with_exclusive_av1_publication(std::uint64_t reservation, Step&& step) const
      -> std::optional<std::invoke_result_t<Step&>> {
    std::optional<std::invoke_result_t<Step&>> result;
    run_with_exclusive(reservation, [&] { result.emplace(step()); });
    return result;
  }

 private:
  std::shared_ptr<NativePolicy> policy_;
};

}  // namespace tavric_host::native_policy
