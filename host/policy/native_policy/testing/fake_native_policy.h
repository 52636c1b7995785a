// A scriptable native policy for tests of the encoders.
#pragma once

#include <map>

#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::native_policy::testing {

class FakeNativePolicy final : public NativePolicy {
 public:
  std::optional<NativeCodec> codec;
  PrimaryDiag diag;
  std::map<std::uint64_t, StartupReservation> reservations;
  std::optional<std::uint64_t> av1_startup_reservation;
  std::vector<ProtectionAllocation> protection;
  std::optional<std::uint64_t> claimed_av1_reservation;
  std::optional<std::uint64_t> exclusive_av1_reservation;
  std::vector<native_source_work::Work> source_work;
  // The cap listed for every source work.
  std::uint64_t source_cap_bps = 0;

  // The payload rate `primary_target` answers with the codec.
  std::uint32_t payload_bps = 0;

  std::optional<NativeCodec> primary_codec() override { return codec; }
  std::optional<std::pair<NativeCodec, std::uint32_t>> primary_target() override {
    if (!codec) return std::nullopt;
    return std::pair(*codec, payload_bps);
  }
  PrimaryDiag primary_diag() override { return diag; }
  bool primary_present() override { return diag.present; }
  std::optional<StartupReservation> startup_reservation(std::uint64_t reservation) override {
    const auto it = reservations.find(reservation);
    return it == reservations.end() ? std::nullopt : std::optional(it->second);
  }
  bool startup_is_av1(std::uint64_t reservation) override { return av1_startup_reservation == reservation; }
  std::vector<ProtectionAllocation> applied_protection_allocations(std::uint32_t) override { return protection; }
  std::optional<std::uint64_t> attached_claimed_av1_reservation() override { return claimed_av1_reservation; }
  bool run_with_exclusive_av1_publication(std::uint64_t reservation, const std::function<void()>& step) override {
    if (exclusive_av1_reservation != reservation) {
      return false;
    }
    step();
    return true;
  }
  std::vector<native_source_work::Work> primary_source_work() override { return source_work; }
  std::vector<std::pair<native_source_work::Work, std::uint64_t>> primary_source_caps(std::uint32_t) override {
    std::vector<std::pair<native_source_work::Work, std::uint64_t>> out;
    out.reserve(source_work.size());
    for (const auto& w : source_work) out.emplace_back(w, source_cap_bps);
    return out;
  }
};

}  // namespace tavric_host::native_policy::testing
