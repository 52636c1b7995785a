// The pump's answer to the viewer's NACKs: each NACKed number taken from
// the session's NACK inbox is judged against the repair history (retained,
// stale, before the floor) and queued; a repair pass then serves the queue
// lowest number first with RTX repairs (RFC 4588, on the RTX SSRC and
// payload type the session negotiated), each paced like any other packet,
// within a count and time budget; transport feedback on the repairs feeds
// the obligations, which renew a lost repair and send one copy of a first
// repair 27 ms after it.
//
//   NativeRepairService service(ports, history, writer_key);
//   service.record_original(packet, now, src_gen, released);  // every written original
//   while (auto batch = nacks.take_timed()) service.retain(*batch, false, floor);
//   auto ok = co_await service.serve(kRepairTurn, 32, &gate);  // false: the gate closed
//   co_await service.serve_copy(idle);
//
// A number repaired less than one round trip ago is not repaired again (the
// viewer asks for it once per round trip while the repair is in flight; a
// NACK after that means the repair was lost too); 250 ms while no round trip
// is measured. Stale
// numbers become one key request for the turn. Pump task only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "host/platform/native_nack_inbox/nack_inbox.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_repair_service {

namespace rtp = platform::webrtc::rtp;
using native_repair_history::KeyGate;
using native_repair_history::NativeRepairHistory;
using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr std::string_view kTarget = "tavric_host::pump_b3::native_repair_service";
inline constexpr Duration kRepairTurn = std::chrono::milliseconds(25);
inline constexpr std::size_t kRepairBurst = 32;
// The resend guard: one smoothed round trip, within [kCoalesceFloor, kCoalesce]; kCoalesce without a sample.
inline constexpr Duration kCoalesce = std::chrono::milliseconds(250);
inline constexpr Duration kCoalesceFloor = std::chrono::milliseconds(5);
Duration coalesce_window(const native_fec::RepairRttSnapshot& rtt);
inline constexpr std::size_t kResendTimesLimit = 2048;

// The send book's four per-packet byte counts: media header, RTX header
// (0 while unknown), and two more every packet carries.
struct WireOverhead {
  std::uint64_t media = 0, rtx = 0, third = 0, fourth = 0;
  std::uint64_t rtx_wire(std::size_t payload) const { return payload + third + fourth + (rtx ? rtx : media) + 2; }
  std::uint64_t media_wire(std::size_t payload) const { return payload + third + fourth + media; }
};

using WriteOutcome = std::expected<std::size_t, std::string>;
// The session's wire turn, held while one repair is written: a session with
// a congestion controller writes one packet at a time (the controller's
// bracket of a released packet must not meet a repair's write). Null when
// the session has no turn to take.
using WireTurn = std::shared_ptr<void>;

// One step of a NACK's repair, for the pump's traces of its first key and
// of an AV1 pump's first keys: the number was chosen for a repair, coalesced
// with a recent one, not retained, deferred (the pass's budget ran out, or a
// padding original has no RTX stream), or its repair was written.
enum class RepairStep : std::uint8_t { Selected, Coalesced, HistoryMiss, DeferredBudget, DeferredPadUnbound, Written };
struct RepairTrace {
  RepairStep step = RepairStep::Selected;
  std::uint16_t osn = 0;
  std::size_t pending = 0;                        // DeferredBudget: numbers still pending
  bool tail_padding = false, repair_rtx = false;  // Selected
  // Written: the repair on the wire (no RTX number without an RTX stream).
  std::optional<std::uint16_t> rtx_seq;
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint8_t> rtx_pt;
  std::uint64_t wire_bytes = 0;
};

struct ServicePorts {
  std::shared_ptr<native_rtp_feedback::SendBookCell> send_book;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  std::shared_ptr<native_rtp_feedback::RtxCounter> rtx_counter;
  WireOverhead overhead{};
  // Waits until `wire` bytes may go (the pump's own pacing).
  std::function<platform::runtime::Task<void>(std::uint64_t wire)> pace;
  // The original again on the media stream (no RTX bound, or game mode).
  std::function<platform::runtime::Task<WriteOutcome>(const rtp::Packet&)> write_media;
  std::function<bool()> gate_admits;
  std::function<bool()> game_mode;
  // A written repair or copy: its wire bytes, and whether it was a filler.
  std::function<void(std::uint64_t wire, bool filler)> departed;
  // A stale NACK's key when the pump has no gate.
  std::function<void()> force_key;
  // A NACKed original was served again (the pump notes its key's NACKs in
  // the session's start-up key repair record).
  std::function<void(const rtp::Packet& original, Instant served_at)> nack_served;
  // A capture unit waits for the pump (queued in its ingress or unread in
  // the broadcast): an obligation copy must not hold it back.
  std::function<bool()> source_waiting;
  // Each traced step of a repair pass; absent, nothing is traced.
  std::function<void(const RepairTrace&)> traced;
  // Takes the session's wire turn; absent, repairs need none.
  std::function<platform::runtime::Task<std::expected<WireTurn, std::string>>()> wire_turn;
};

struct RepairCounters {
  std::uint64_t resent = 0, resend_miss = 0, resend_dup = 0, stale = 0, copies = 0;
  std::uint64_t repair_bytes = 0;
  // NACKs that came before their original's receipt and waited for it.
  std::uint64_t awaited = 0;
};

class NativeRepairService {
 public:
  NativeRepairService(ServicePorts ports, NativeRepairHistory& history, std::uintptr_t writer_key,
                      std::uint16_t rtx_seed = 0);

  // One written original: retained, and its obligation opened. (Its copy
  // credit is the writer's to accrue, padding excluded.) `released`: the
  // congestion controller released it (its lease already retired).
  void record_original(rtp::Packet packet, Instant now, std::uint64_t src_gen, bool released = false);
  platform::runtime::Task<std::expected<void, std::string>> record_owned(
      rtp::Packet packet, Instant now, std::uint64_t src_gen, std::unique_ptr<native_repair_history::OwnedLease> lease);

  // Judges one batch from the NACK inbox; `floor` is the pump's repair floor.
  // A number whose original is on its way (`expect_original`) is not judged
  // yet: it waits for that original's receipt.
  void retain(const std::vector<native_nack_inbox::TimedNack>& records, bool interleaved,
              std::optional<std::uint16_t> floor);
  // An original handed to the congestion controller, its receipt still to
  // come: the pacer may already have written it, and a viewer that lost it
  // may NACK it before it is in the history. Such a NACK waits for the
  // receipt rather than being judged a number nobody holds.
  void expect_original(std::uint16_t seq);
  // The receipt of an expected original was taken: written (and recorded,
  // the floor moved) or discarded. A NACK that waited for it is judged now.
  void original_settled(std::uint16_t seq, bool interleaved, std::optional<std::uint16_t> floor);
  // Due feedback into the obligations; at most one lost repair renewed.
  void process_events();
  // One repair pass: true when it ended normally, false when the gate
  // stopped admitting (the history was cleared for the sender).
  platform::runtime::Task<std::expected<bool, std::string>> serve(Duration time_budget, std::size_t count_budget,
                                                                  const KeyGate* gate);
  // At most one scheduled copy of a first repair. Unless `ingress_idle`, a
  // unit waiting for the pump refuses it; a copy of a number before the
  // repair floor is refused too, and one its pacing holds past the ticket's
  // expiry ("expired-during-pace").
  platform::runtime::Task<std::expected<void, std::string>> serve_copy(
      bool ingress_idle, std::optional<std::uint16_t> floor = std::nullopt);
  // One quiet repair while `authority` holds: its ticket checked again
  // against the obligations, the copy credit and the number's last quiet
  // copy (`copy_sent`, 250 ms), its RTX copy written and committed. The
  // wire bytes written; 0 when it did not go.
  platform::runtime::Task<std::expected<std::size_t, std::string>> serve_quiet(
      native_quiet_repair::QuietTicket ticket, std::function<bool()> authority,
      std::map<std::uint16_t, Instant>& copy_sent);
  // When the pump should next look in: a copy, a renewal or an expiry.
  std::optional<Instant> next_wake(Instant now) const;
  // The history may serve this session's repairs (RTX bound, not game mode).
  bool eligible() const;
  // The RTX stream bound now, as the obligations know it, with its writer.
  std::optional<native_quiet_repair::QuietBinding> rtx_binding() const;
  std::uintptr_t writer_key() const noexcept { return writer_key_; }
  native_fec::RepairRttSnapshot repair_rtt(Instant now) const { return rtt(now); }
  const WireOverhead& overhead() const noexcept { return ports_.overhead; }

  const std::set<std::uint16_t>& pending() const noexcept { return pending_; }
  std::set<std::uint16_t>& pending() noexcept { return pending_; }
  const std::unordered_map<std::uint16_t, Instant>& resend_times() const noexcept { return resend_times_; }
  const RepairCounters& counters() const noexcept { return counters_; }
  NativeRepairHistory& history() noexcept { return history_; }

 private:
  struct Bound {
    std::optional<native_rtp_feedback::RtxWriter> writer;
    std::optional<native_repair_obligation::Binding> binding;
  };
  Bound binding() const;
  native_fec::RepairRttSnapshot rtt(Instant now) const;
  bool obligations_on() const { return native_repair_obligation::RepairObligations::enabled() && eligible(); }
  void note_resend(std::uint16_t osn, Instant now);
  void retire_migrated(const native_fec::RepairRttSnapshot& rtt, const Bound& b);
  // The write of one repair; none when the pass ends with the number put back.
  // One RTX packet on the bound stream, in the wire turn, registered with
  // the send book under `tag` for its feedback.
  platform::runtime::Task<std::expected<std::size_t, std::string>> write_rtx(
      const native_rtp_feedback::RtxWriter& writer, const rtp::Packet& rtx,
      const std::optional<native_rtp_feedback::RepairIdentity>& tag, bool filler);
  platform::runtime::Task<std::expected<std::optional<std::size_t>, std::string>> write_repair(
      const rtp::Packet& original, const Bound& b, const native_fec::RepairRttSnapshot& rtt, bool filler,
      std::optional<native_rtp_feedback::RepairIdentity>& tag);

  ServicePorts ports_;
  NativeRepairHistory& history_;
  std::uintptr_t writer_key_;
  std::uint16_t rtx_last_;
  std::set<std::uint16_t> pending_;
  // Originals on their way (at most the release's window), each with the
  // NACK that waits for its receipt, if one came.
  std::unordered_map<std::uint16_t, std::optional<native_nack_inbox::TimedNack>> expected_;
  std::unordered_map<std::uint16_t, Instant> resend_times_;
  RepairCounters counters_;
};

}  // namespace tavric_host::lane_pump::native_repair_service
