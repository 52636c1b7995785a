// A scripted feedback book for capacity lanes: every answer is a field, every
// call is recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/capacity_lane/capacity_feedback.h"

namespace tavric_host::capacity_lane::testing {

// Stands in for the real book with just enough state to be believable: a capacity reservation that
// stays held until settled, a probe counter and the list of booked markers. Begin, reserve,
// complete and finish steps leave their trace in `calls` or in the `UnitKey` lists, in call order,
// while plain queries just return their field. Tests set the public fields directly.
class FakeCapacityFeedback final : public CapacityFeedback {
 public:
  FakeCapacityFeedback() : plan_tx_(init_channel()) {}

  // Publishes a new plan and bumps the watch version.
  void publish(std::optional<CapacityPlan> p) {
    // Stored before the version goes out, so a subscriber woken by the new version already reads
    // the new plan. The channel starts at 0 and the first publish sends 1.
    plan = p;
    plan_tx_.send_replace(++version_);
  }

  std::optional<CapacityPlan> wt_capacity_plan() override { return plan; }
  platform::runtime::watch::Receiver<std::uint64_t> subscribe_plan() override { return plan_tx_.subscribe(); }
  bool explicit_capacity_topology_current() override { return topology; }
  bool wt_single_base_only() override { return topology; }
  bool explicit_audio_ready(platform::runtime::Instant) override { return audio_ready; }
  bool wt_single_audio_ready(platform::runtime::Instant) override { return audio_ready; }
  // Blocked means a reservation is outstanding: true from a successful `reserve_wt_capacity` until
  // `settle_wt_capacity`.
  bool wt_capacity_blocked() override { return reserved; }
  void observe_wt_capacity_feedback(std::uint32_t epoch, std::optional<std::uint32_t> acked_fid) override {
    observed_feedback.emplace_back(epoch, acked_fid);
  }
  std::optional<bool> video_permission(std::uint32_t, std::uint32_t) override { return permission; }
  // Grants one reservation at a time, and only for the current plan's exact trial and rate. With a
  // plan of trial 9 at 8000000, asking for trial 9 at 7999999 is refused and changes nothing.
  bool reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t rate_bps) override {
    if (reserved || !plan || plan->trial_id != trial_id || plan->rate_bps != rate_bps) return false;
    reserved = true;
    return true;
  }
  // Counts up before returning, so the first id is 1. At the maximum it returns nothing instead of
  // wrapping to 0; a test reaches that by presetting `probe_counter`.
  std::optional<std::uint32_t> next_probe_id() override {
    if (probe_counter == UINT32_MAX) return std::nullopt;
    return ++probe_counter;
  }
  bool begin_explicit_capacity_probe(const ProbeIdentity& id, std::uint64_t, std::uint32_t, platform::runtime::Instant,
                                     bool frame, bool mixed) override {
    // `std::to_string` turns the flags into digits, so the entry reads "begin_explicit frame=1
    // mixed=0".
    calls.push_back("begin_explicit frame=" + std::to_string(frame) + " mixed=" + std::to_string(mixed));
    // Kept even when `accept_probe` is false, so a test can inspect an identity that was refused.
    last_probe = id;
    return accept_probe;
  }
  bool begin_wt_capacity_probe(const ProbeIdentity& id, std::uint64_t, std::uint32_t) override {
    calls.push_back("begin_wt");
    last_probe = id;
    return accept_probe;
  }
  // Frees the reservation whatever the byte count; the count is only logged.
  void settle_wt_capacity(std::uint64_t bytes) override {
    calls.push_back("settle " + std::to_string(bytes));
    reserved = false;
  }
  void clear_dc_capacity_probe(const ProbeIdentity&) override { calls.push_back("clear_dc"); }
  void clear_wt_probe(const ProbeIdentity&) override { calls.push_back("clear_wt"); }
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_explicit_capacity_probe(const ProbeIdentity&,
                                                                                        std::uint32_t, std::uint32_t,
                                                                                        bool, bool) override {
    calls.push_back("finish_explicit");
    // Returned without being cleared, so a repeated finish gets the same evidence.
    return evidence;
  }
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_wt_capacity_probe(const ProbeIdentity&, std::uint32_t,
                                                                                  std::uint32_t) override {
    calls.push_back("finish_wt");
    return evidence;
  }
  std::optional<ProbeReceipts> finish_wt_probe() override {
    calls.push_back("finish_wt_probe");
    return receipts;
  }
  bool reserve_wt_frame_capacity_unit(const ProbeIdentity&, UnitKey unit, std::uint64_t) override {
    // Recorded before the answer, so `booked` lists refused units as well as accepted ones.
    booked.push_back(unit);
    return accept_units;
  }
  bool reserve_dc_capacity_unit(const ProbeIdentity&, UnitKey unit, std::uint64_t,
                                platform::runtime::Instant) override {
    booked.push_back(unit);
    return accept_units;
  }
  bool complete_dc_capacity_unit(const ProbeIdentity&, UnitKey unit, platform::runtime::Instant) override {
    completed.push_back(unit);
    return accept_completion;
  }
  void abandon_dc_capacity_unit(const ProbeIdentity&, UnitKey unit) override { abandoned.push_back(unit); }
  bool lane_admitted(std::uint32_t, std::uint32_t) override { return admitted; }
  bool mixed_chroma_capacity() override { return mixed_capacity; }
  std::optional<std::uint64_t> explicit_capacity_offered_bytes(const ProbeIdentity&) override { return offered; }
  bool wt_frame_marker_ready(const ProbeIdentity&) override { return marker_ready; }
  // A single-stream marker as booked: its framed bytes, the bytes it covers
  // and its write's start and completion.
  struct Marker {
    std::uint64_t framed = 0;
    std::uint64_t covered = 0;
    platform::runtime::Instant sent{};
    platform::runtime::Instant completed{};
  };
  // Indexed by sequence number on completion, so markers have to be booked in order from 0.
  std::vector<Marker> markers;
  bool reserve_wt_capacity_marker(const ProbeIdentity&, std::uint16_t seq, std::uint64_t framed,
                                  std::uint64_t train_total) override {
    calls.push_back("reserve_marker " + std::to_string(seq) + " " + std::to_string(framed) + " " +
                    std::to_string(train_total));
    // Unlike `booked`, this list holds accepted markers only.
    if (accept_units) markers.push_back(Marker{framed, train_total, {}, {}});
    return accept_units;
  }
  void complete_wt_capacity_probe(const ProbeIdentity&, std::uint16_t seq, platform::runtime::Instant sent,
                                  platform::runtime::Instant received) override {
    calls.push_back("complete_marker " + std::to_string(seq));
    // A sequence number that was never booked is logged but touches no marker.
    if (seq < markers.size()) {
      markers[seq].sent = sent;
      markers[seq].completed = received;
    }
  }
  void abandon_wt_probe(const ProbeIdentity&, std::uint16_t seq) override {
    // Capacity markers and diagnostic probes share this text, so a test tells them apart by the
    // reservations logged earlier.
    calls.push_back("abandon_marker " + std::to_string(seq));
  }
  // Answers from `accept_diag`, separate from the `accept_probe` that governs capacity trains, so
  // either kind can be refused alone.
  bool begin_wt_probe(std::uint32_t, std::uint32_t) override {
    calls.push_back("begin_probe");
    return accept_diag;
  }
  bool reserve_wt_probe(std::uint32_t, std::uint32_t, std::uint16_t seq, std::uint64_t framed) override {
    calls.push_back("reserve_probe " + std::to_string(seq) + " " + std::to_string(framed));
    // A refused reservation is still logged.
    return accept_units;
  }
  void complete_wt_probe(std::uint32_t, std::uint32_t, std::uint16_t seq) override {
    calls.push_back("complete_probe " + std::to_string(seq));
  }
  bool mixed_chroma_tracking() override { return mixed_chroma; }
  bool wt_single_mixed_tracking() override { return single_mixed; }
  // One switch answers this and the four capability queries below.
  bool probe_capable() override { return capable; }
  bool dc_probe_capable() override { return capable; }
  bool frame_probe_capable() override { return capable; }
  bool mixed_chroma_receipts() override { return capable; }
  bool wt_single_mixed_receipts() override { return capable; }

  std::optional<CapacityPlan> plan;
  bool topology = true;
  bool audio_ready = true;
  bool reserved = false;
  std::optional<bool> permission = true;
  std::uint32_t probe_counter = 0;
  bool accept_probe = true;
  // Shared by frame units, dc units, markers and diagnostic probes: clearing it refuses all four.
  bool accept_units = true;
  bool mixed_chroma = false;
  bool single_mixed = false;
  // Off by default, so a test that wants probes must turn it on.
  bool capable = false;
  std::optional<media_core::ladder::ProbeWindowEvidence> evidence;
  std::optional<ProbeReceipts> receipts;
  std::optional<ProbeIdentity> last_probe;
  std::vector<std::string> calls;
  std::vector<UnitKey> booked;
  std::vector<UnitKey> completed;
  std::vector<UnitKey> abandoned;
  // (epoch, acknowledged frame) of every capacity feedback observed.
  std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> observed_feedback;
  bool accept_completion = true;
  bool admitted = true;
  bool mixed_capacity = false;
  std::optional<std::uint64_t> offered;
  bool marker_ready = true;
  bool accept_diag = true;

 private:
  // Keeps only the sender; the first receiver is dropped here and later ones come from
  // `subscribe_plan`. The explicit move is needed because a structured binding is not moved
  // implicitly on return.
  static platform::runtime::watch::Sender<std::uint64_t> init_channel() {
    auto [tx, rx] = platform::runtime::watch::channel<std::uint64_t>(0);
    return std::move(tx);
  }

  platform::runtime::watch::Sender<std::uint64_t> plan_tx_;
  std::uint64_t version_ = 0;
};

}  // namespace tavric_host::capacity_lane::testing
