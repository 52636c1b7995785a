// Recording doubles of the lane's shared objects: a gate with scripted
// answers, a ledger, a recovery owner, a repair handle and a feedback book
// that remember every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/stream_supervisor/lane_gate.h"

namespace tavric_host::lane_queue::testing {

class FakeGate final : public stream_supervisor::LaneGate {
 public:
  bool admits(const video_au::BaseAu&) override {
    ++admits_calls;
    return admit;
  }
  bool admits_chroma() override { return true; }
  bool chroma_fence() override { return true; }
  bool enhancement_held() override { return false; }
  std::shared_ptr<platform::runtime::Notify> enhancement_release() override { return nullptr; }
  bool request_keyframe(std::uint32_t sid, stream_supervisor::KeyframeReason reason) override {
    requests.emplace_back(sid, reason);
    return accept;
  }
  bool request_keyframe_evidence(std::uint32_t sid, stream_supervisor::KeyframeReason reason,
                                 const stream_supervisor::KeyRequestEvidence&) override {
    return request_keyframe(sid, reason);
  }

  bool admit = true;
  bool accept = true;
  int admits_calls = 0;
  std::vector<std::pair<std::uint32_t, stream_supervisor::KeyframeReason>> requests;
};

class FakeLedger final : public LaneLedger {
 public:
  void count_ingested() override { ingested = ingested == UINT64_MAX ? ingested : ingested + 1; }
  void count_discarded(std::uint64_t n) override { discarded += n; }
  void note_congestion() override { congestion += 1; }
  LaneView lane_view(std::uint64_t) override { return view; }
  void begin_key_delivery(std::uint32_t fid) override { key_in_delivery = fid; }
  void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& units, std::uint64_t) override {
    written_off.insert(written_off.end(), units.begin(), units.end());
  }
  void write_off(std::uint32_t acked_fid, std::uint64_t) override { write_offs.push_back(acked_fid); }
  void close_pending_handoff(std::uint64_t token) override { closed_tokens.push_back(token); }
  void record_handed_after_ingest(std::uint32_t fid, std::uint64_t bytes, std::uint64_t, std::uint64_t, bool) override {
    handed.emplace_back(fid, bytes);
  }
  void note_handed_full_key(std::uint32_t, std::uint32_t fid, std::uint64_t, std::uint64_t, std::uint64_t) override {
    handed_keys.push_back(fid);
  }
  void note_abandoned_successor(std::uint64_t, std::uint32_t fid, std::uint64_t) override {
    abandoned_successors.push_back(fid);
  }

  std::uint64_t ingested = 0;
  std::uint64_t discarded = 0;
  std::uint64_t congestion = 0;
  LaneView view;
  std::optional<std::uint32_t> key_in_delivery;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> written_off;
  std::vector<std::uint32_t> write_offs;
  std::vector<std::uint64_t> closed_tokens;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> handed;
  std::vector<std::uint32_t> handed_keys;
  std::vector<std::uint32_t> abandoned_successors;
};

class FakeOwner final : public RecoveryOwner {
 public:
  void discarded_by(std::uint64_t lane_key, std::uint32_t epoch, std::uint64_t src_gen, std::uint32_t fid) override {
    discards.emplace_back(lane_key, epoch, src_gen, fid);
  }
  bool managed() override { return manages; }
  void repair_failed(const RepairTicket& ticket) override { failed_tickets.push_back(ticket); }
  void abandoned(const RepairIdentity&, std::uint64_t unit_field, std::uint32_t magic) override {
    abandoned_units.emplace_back(unit_field, magic);
  }
  void published(const KeyPublication& p) override { publications.push_back(p); }

  bool manages = false;
  std::vector<RepairTicket> failed_tickets;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> abandoned_units;
  std::vector<KeyPublication> publications;
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t>> discards;
};

class FakeRepair final : public RepairHandle {
 public:
  RepairIdentity identity() const override { return ident; }
  std::optional<KeyDelivery> key_delivery(std::uint32_t kind, std::uint32_t fid, std::uint64_t bytes) override {
    return KeyDelivery{kind, fid, bytes, ++seq};
  }
  bool key_failed(std::uint32_t fid) override { return failed_fid == fid; }
  void outage_key_result(std::uint32_t fid, bool delivered) override { results.emplace_back(fid, delivered); }
  void outage_key_handing(std::uint32_t fid) override { handing.push_back(fid); }
  void observe_outage(const OutageHole& hole) override { holes.push_back(hole.stream); }
  bool outage_needs_key(platform::runtime::Instant) override { return needs_key; }
  std::optional<std::pair<std::uint32_t, std::uint64_t>> outage_key_evidence() override { return std::nullopt; }
  void outage_key_accepted(platform::runtime::Instant until) override { accepted_until.push_back(until); }
  void handed_superseding_key(std::uint32_t fid) override { superseding_keys.push_back(fid); }
  std::optional<RepairTicket> recovery_ticket(std::uint32_t fid) override {
    return RepairTicket{0, ident.epoch, 1, fid};
  }

  RepairIdentity ident;
  std::uint64_t seq = 0;
  std::optional<std::uint32_t> failed_fid;
  std::vector<std::pair<std::uint32_t, bool>> results;
  std::vector<std::uint32_t> handing;
  bool needs_key = false;
  std::vector<std::uint32_t> holes;
  std::vector<platform::runtime::Instant> accepted_until;
  std::vector<std::uint32_t> superseding_keys;
};

class FakeFeedback final : public LaneFeedback {
 public:
  bool is_closed() const override { return closed; }
  bool notify_dc_key_undeliverable(RepairHandle&, std::uint32_t fid) override {
    undeliverable.push_back(fid);
    return true;
  }
  std::optional<RouteIdentity> route_identity() override { return route; }
  std::vector<std::uint32_t> take_wt_frame_resets(std::uint32_t, std::uint32_t, bool) override {
    return std::exchange(resets, {});
  }
  std::uint8_t page_hidden() override { return 0; }
  std::optional<CutState> recovery_cut(std::uint32_t, std::uint32_t) override { return cut; }
  void note_reference_full_key(std::uint32_t, std::uint32_t, std::uint32_t fid) override {
    reference_keys.push_back(fid);
  }
  bool lane_admitted(std::uint32_t, std::uint32_t) override { return admitted; }
  std::uint64_t session_word() override { return 77; }
  void raise_base_media_mark(std::uint64_t wallclock_us) override {
    base_media_mark = std::max(base_media_mark, wallclock_us);
  }

  void note_chain_generation(std::uint32_t, std::uint64_t src_gen, std::uint32_t) override {
    chain_generations.push_back(src_gen);
  }

  std::optional<SctpQueueRow> sctp_queue_row(std::uint32_t, std::uint32_t) override { return sctp_row; }

  bool closed = false;
  bool admitted = true;
  std::optional<SctpQueueRow> sctp_row;
  std::uint64_t base_media_mark = 0;
  std::optional<RouteIdentity> route;
  std::optional<CutState> cut;
  std::vector<std::uint32_t> resets;
  std::vector<std::uint32_t> undeliverable;
  std::vector<std::uint32_t> reference_keys;
  std::vector<std::uint64_t> chain_generations;
};

}  // namespace tavric_host::lane_queue::testing
