// The release owner of one native session: everything between the
// congestion controller's pacer and the physical RTP writes. The pacer
// decides when each packet leaves; the owner makes it so. It holds the
// emissions the pacer released but that are not written yet, the wire
// packets waiting for their release, the probe owner (probe trains, steady
// padding, feedback discovery), the rate constraints and the recovery
// padding gate.
//
//   ReleaseOwner owner(session, first_reply, rtx_padding(...));
//   auto cell = owner.install_rate_constraints(400'000, 24'000'000);
//   owner.enable_probe_transactions(first_reply, stats, twcc_id, 28, 1'500);
//   owner.queue(packet_id, Queued{std::move(wire), std::move(answer), true});
//   std::vector<Response> replies;
//   co_await owner.command(enqueue, replies);            // "E": the pacer now holds the packet
//   auto applied = co_await owner.tick();                // releases and writes what is due
//
// Every controller reply that reaches the owner goes through `apply` and is
// then appended to the caller's list. The owner has one user, the
// coordinator's task; it is moved, never shared. Every failure is a value
// (the writer interface's error); a tick that does not finish closes the
// controller session.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "googcc/src/feedback.h"
#include "googcc/src/lib/command.h"
#include "googcc/src/lib/response.h"
#include "googcc/src/session.h"
#include "host/media/native_recovery_timeline/timeline.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_release/discovery.h"
#include "host/policy/native_googcc_release/probe_owner.h"
#include "host/policy/native_googcc_release/probe_telemetry.h"
#include "host/policy/native_googcc_release/rtx_padding.h"
#include "host/policy/native_googcc_release/service_trace.h"
#include "host/policy/native_googcc_release/steady_telemetry.h"
#include "host/policy/native_googcc_release/wire_packet.h"
#include "host/policy/native_googcc_wire/active.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::native_googcc_release {

inline constexpr std::size_t kMaxPendingEmissions = 64;
// The most a sender's stop hands back: every packet the controller can hold
// queued and released, since each one handed back may release the next.
inline constexpr std::size_t kMaxReturnedUnwritten = 1'024;
inline constexpr std::size_t kMaxQueuedProbeRequests = 5;
inline constexpr std::uint64_t kProcessIntervalUs = 25'000;
inline constexpr std::uint32_t kMaxGateRows = 1'800;

// Session-clock arithmetic saturates instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

// A wire packet waiting for its release, and the writer waiting for it.
struct Queued {
  WirePacket wire;
  std::optional<AnswerSender> answer;
  bool withdrawable = false;
};

struct PendingEmission {
  tavric_googcc::Emission emission;
  std::optional<native_source_work::Packet> work;
};

// What the owner kept for diagnostics; inert unless timing is on.
struct ProbeDisposition {
  std::int32_t probe = 0;
  std::uint64_t at_us = 0;
  std::uint8_t code = 0;
  friend bool operator==(const ProbeDisposition&, const ProbeDisposition&) = default;
};
struct Telemetry {
  bool timing = false;
  std::vector<ProbeDisposition> dispositions;  // the last 8, with timing
  std::optional<std::uint8_t> last_guard;      // probe admission's last guard code
  std::array<std::uint64_t, 13> steady_reasons{};
  std::uint32_t steady_rows = 0;
  std::uint64_t steady_commands_ok = 0, steady_commands_failed = 0;
};

// Where the owner's optional reservations are quoted: the byte limit of the
// Work's total, none to refuse.
using OptionalQuote =
    std::function<std::optional<std::uint64_t>(const native_source_work::Snapshot&, platform::runtime::Instant)>;

class ReleaseOwner {
 public:
  using Responses = std::vector<tavric_googcc::Response>;

  ReleaseOwner(tavric_googcc::session::Session session, const tavric_googcc::Response& first, PaddingSource padding);
  ReleaseOwner(ReleaseOwner&&) noexcept = default;
  ReleaseOwner& operator=(ReleaseOwner&&) = delete;
  ReleaseOwner(const ReleaseOwner&) = delete;

  // The cell (minimum << 32 | maximum) whose later changes each tick hands
  // to the controller.
  Result<std::shared_ptr<std::atomic<std::uint64_t>>> install_rate_constraints(std::uint32_t min, std::uint32_t max);
  Result<void> enable_probe_transactions(const tavric_googcc::Response& first, std::weak_ptr<SessionStatistics> stats,
                                         std::uint8_t rtx_config, std::uint16_t overhead, std::uint16_t ip_mtu);
  std::optional<platform::runtime::watch::Receiver<std::uint32_t>> padding_changes() const;

  platform::runtime::Task<Result<void>> command(tavric_googcc::Command command, Responses& responses);
  platform::runtime::Task<Result<void>> retry_feedback(Responses& responses);
  Result<void> apply(tavric_googcc::Response response, Responses& responses);
  // One release: brings the controller up to date, admits probes and
  // padding, lets the pacer release what is due and writes at most 8 of the
  // pending emissions within 2 ms of session time. The replies applied, in
  // order. A tick that does not finish closes the controller session.
  platform::runtime::Task<Result<Responses>> tick();

  // Session µs at which the coordinator must run the next tick (0: now).
  std::uint64_t release_deadline() const;
  // At the sender's stop: every emission released and not yet written is
  // handed back to the controller as not written (a probe aborted, a
  // padding permit withdrawn), and so is each one it releases meanwhile
  // (at most 1,024), so nothing is left counted as pending. Writes
  // nothing; the waiting writers' answers are dropped with them.
  platform::runtime::Task<Result<void>> return_unwritten(Responses& responses);
  // One step of that, one command to the controller: the oldest emission
  // released and unwritten handed back; false when none is left.
  platform::runtime::Task<Result<bool>> return_next_unwritten(Responses& responses);

  // The coordinator's enqueue: the packet waits here for its release.
  void queue(std::int64_t packet_id, Queued queued) { queued_.insert_or_assign(packet_id, std::move(queued)); }
  tavric_googcc::feedback::FeedbackInbox& feedback_inbox() { return *inbox_; }

  void set_source_work(native_source_work::Work work) { source_work_ = std::move(work); }
  // The session's root on `timeline`; with none, on the process's joined
  // timeline (whichever is installed when a row is written).
  void set_timeline(std::uint64_t root, std::shared_ptr<native_recovery_timeline::Timeline> timeline) {
    timeline_root_ = root;
    timeline_ = std::move(timeline);
  }
  // The recovery padding gate: evaluated only when enabled, closed while
  // the source work's snapshot says padding must be held back. The owner
  // starts enabled when TAVRIC_NATIVE_RECOVERY_PADDING_GATE is exactly "1",
  // closed by `recovery_padding_held_back`.
  void set_gate(bool enabled, std::function<bool(const native_source_work::Snapshot&)> held_back) {
    gate_enabled_ = enabled;
    gate_held_back_ = std::move(held_back);
  }
  void set_optional_quote(OptionalQuote quote) { optional_quote_ = std::move(quote); }
  void set_discovery_ports(std::shared_ptr<DiscoveryPorts> ports) { discovery_ports_ = std::move(ports); }
  // The slot the session's bracketed writers read the write in force from.
  void set_active_writes(std::shared_ptr<native_googcc_wire::ActiveWrites> writes) { writes_ = std::move(writes); }
  // Where padding and probe packets made from templates are written (the RTX stream).
  void set_template_writer(std::shared_ptr<platform::webrtc::media::RtpWriter> writer) {
    template_writer_ = std::move(writer);
  }

  const tavric_googcc::session::Session& session() const { return session_; }
  std::uint64_t timeline_root() const { return timeline_root_; }
  // The timeline rows go to: the one given, else the process's.
  std::shared_ptr<native_recovery_timeline::Timeline> timeline() const {
    return timeline_ ? timeline_ : native_recovery_timeline::current();
  }
  const std::optional<native_source_work::Work>& source_work() const { return source_work_; }
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t queued_count() const { return queued_.size(); }
  bool is_queued(std::int64_t packet_id) const { return queued_.contains(packet_id); }
  const std::optional<ProbeOwner>& probe_owner() const { return probe_; }
  std::optional<ProbeOwner>& probe_owner() { return probe_; }
  const Telemetry& telemetry() const { return telemetry_; }
  // The probe requests' life, with timing on (none otherwise).
  const probe_telemetry::Telemetry* probe_telemetry() const { return probe_telemetry_.get(); }
  const service_trace::Trace* service_trace() const { return service_trace_.get(); }
  const std::optional<steady_telemetry::Telemetry>& steady_telemetry() const { return steady_telemetry_; }
  std::optional<std::int64_t> pacer_next_send() const { return pacer_next_send_; }

 private:
  void record(std::uint8_t channel, std::uint8_t kind, std::initializer_list<std::int64_t> values) const;
  void note_disposition(std::int32_t probe, std::uint64_t at_us, std::uint8_t code);
  // Probe admission held back by `code` (a `probe_telemetry::Guard`).
  void note_guard(std::uint8_t code);
  Result<std::optional<native_source_work::Packet>> take_work(const tavric_googcc::Emission& emission);
  struct AccountedWrite {
    Result<std::size_t> written;
    native_googcc_wire::Answers receipt;
    bool withdrawn = false;
    // On the controller's clock: when the wire turn was asked for and held,
    // and when the writer returned.
    std::uint64_t wire_turn_begin = 0, wire_turn_acquired = 0, writer_returned = 0;
  };
  // The write in the session's wire turn with the context in force; the
  // receipt the wire layer left.
  platform::runtime::Task<Result<AccountedWrite>> accounted_write(const tavric_googcc::Emission& emission,
                                                                  const WirePacket& wire,
                                                                  std::shared_ptr<native_googcc_wire::Context> context);
  // The physical write of the oldest pending emission.
  platform::runtime::Task<Result<void>> write_next(Responses& responses);
  // The service trace's row of one physical write (timing on).
  void trace_write(const tavric_googcc::Emission& emission, std::uint64_t begin, const AccountedWrite& write) const;
  platform::runtime::Task<Result<void>> cancel_refused(const tavric_googcc::Emission& emission, const std::string& why,
                                                       Responses& responses);
  Result<std::variant<WirePacket, std::string>> build_generated(const PendingEmission& pending);
  void freeze_timeline() const;
  platform::runtime::Task<Result<void>> revalidate(Responses& responses);
  platform::runtime::Task<Result<void>> admit_probe(Responses& responses);
  platform::runtime::Task<Result<void>> admit_steady_padding(Responses& responses);
  platform::runtime::Task<Result<void>> discover(Responses& responses);
  platform::runtime::Task<Result<void>> serve_discovery_slot(Responses& responses, const SessionStatistics& stats);
  // A discovery row on the timeline; the service goes on (or stops) without error.
  Result<void> discovery_row(std::uint8_t kind, std::int64_t value) const;
  std::optional<std::uint64_t> reserve_quote(const native_source_work::Snapshot& snapshot,
                                             platform::runtime::Instant now) const;
  Result<void> steady_reason(std::uint8_t code);

  tavric_googcc::session::Session session_;
  PaddingSource padding_;
  std::optional<std::int64_t> pacer_next_send_;
  std::optional<ProbeOwner> probe_;
  std::unique_ptr<tavric_googcc::feedback::FeedbackInbox> inbox_;
  std::deque<PendingEmission> pending_;
  std::unordered_map<std::int64_t, Queued> queued_;
  std::uint64_t timeline_root_ = 0;
  std::shared_ptr<native_recovery_timeline::Timeline> timeline_;
  std::optional<native_source_work::Work> source_work_;
  std::uint64_t next_process_us_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> constraints_;
  std::uint64_t constraints_sent_ = 0;
  std::uint32_t gate_rows_ = 0;
  bool gate_enabled_ = false;
  bool gate_closed_ = false;
  std::function<bool(const native_source_work::Snapshot&)> gate_held_back_;
  OptionalQuote optional_quote_;
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes_;
  std::shared_ptr<DiscoveryPorts> discovery_ports_;
  std::shared_ptr<platform::webrtc::media::RtpWriter> template_writer_;
  Telemetry telemetry_;
  probe_telemetry::OwnedTelemetry probe_telemetry_;
  std::optional<steady_telemetry::Telemetry> steady_telemetry_;
  // The last 512 steps and the witnesses of probes that ended badly, with
  // timing on; written when the owner goes.
  std::unique_ptr<service_trace::Trace> service_trace_ = service_trace::Trace::enabled();
};

}  // namespace tavric_host::native_googcc_release
