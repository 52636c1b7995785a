// Stand-ins for the association and the session feedback the admission
// reads, for this module's tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"

namespace tavric_host::carrier_web_dc::testing {

// Keeps one outbound snapshot and the last accounting handed in, both under `mu`, so a test can
// change what the port reports between two reads. The accounting is only stored here; no method of
// the port calls it.
class FakePort final : public AssociationPort {
 public:
  std::optional<OutboundSnapshot> outbound_queue_snapshot() const override {
    std::lock_guard lk(mu);
    return snapshot;
  }
  void set_physical_accounting(custody::PhysicalAccounting a) override {
    std::lock_guard lk(mu);
    installed = std::move(a);
    ++installs;
  }
  // Starts from a fresh snapshot, so any other field a test set earlier goes back to its default:
  // set_pending(1000) leaves 1000 queued against a capacity of 131072.
  void set_pending(std::size_t bytes, std::size_t capacity = 131072) {
    std::lock_guard lk(mu);
    snapshot = OutboundSnapshot{};
    snapshot->queued_bytes = bytes;
    snapshot->pending_capacity = capacity;
  }

  mutable std::mutex mu;
  // Engaged from the start, so a new port reports a snapshot; reset it to make the port answer
  // nullopt.
  std::optional<OutboundSnapshot> snapshot = [] {
    OutboundSnapshot s;
    s.pending_capacity = 131072;
    return s;
  }();
  std::optional<custody::PhysicalAccounting> installed;
  int installs = 0;
};

// Answers from fields the test fills in and records what it is told: notes are appended in call
// order under `mu`, while wakes and retirements are atomic counts that need no lock.
class FakeFeedback final : public AdmissionFeedback {
 public:
  std::vector<LaneRate> live_lane_rates() override {
    std::lock_guard lk(mu);
    return rates;
  }
  void wake_policy() override { wakes.fetch_add(1); }
  std::uint64_t session_value() override { return 77; }
  void retire_route_evidence() override { retired.fetch_add(1); }
  std::optional<std::array<std::uint32_t, 3>> explicit_capacity_id(std::uint32_t sid, std::uint32_t epoch) override {
    std::lock_guard lk(mu);
    // Both stream and epoch must match: with a probe of {3, 1, 9}, asking for (3, 1) returns all
    // three numbers and (3, 2) returns nullopt.
    if (!probe || (*probe)[0] != sid || (*probe)[1] != epoch) return std::nullopt;
    return probe;
  }

  void normalize_dc_capacity_unit(CapacityUnitNote&& note) override {
    std::lock_guard lk(mu);
    units.push_back(std::move(note));
  }
  void note_dc_source_geometry(SourceGeometryNote&& note) override {
    std::lock_guard lk(mu);
    geometries.push_back(std::move(note));
  }

  std::mutex mu;
  std::vector<LaneRate> rates;
  std::optional<std::array<std::uint32_t, 3>> probe;  // the session's explicit capacity probe
  std::vector<CapacityUnitNote> units;                // what the lanes registered with the probe's book
  std::vector<SourceGeometryNote> geometries;
  std::atomic<int> wakes{0};
  std::atomic<int> retired{0};
};

}  // namespace tavric_host::carrier_web_dc::testing
