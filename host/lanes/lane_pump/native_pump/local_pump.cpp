#include "host/lanes/lane_pump/native_pump/local_pump.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <variant>

#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "host/policy/native_policy/switches.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
constexpr std::string_view kPumpTarget = "tavric_host::pump_b3::native_pump";
constexpr std::string_view kPacedPastStartup = "warm native first key exceeded startup deadline while pacing";
constexpr std::string_view kWrotePastStartup = "warm native first key packet write exceeded startup deadline";
// How long a failed pump waits for its session's close to unbind the track,
// and how often it looks.
constexpr std::chrono::milliseconds kMediaEndGrace{500};
constexpr std::chrono::milliseconds kMediaEndPoll{10};

// `op` while the warm first key's start-up deadline holds: nothing once it
// has passed, so a write the pacer or the track holds back cannot keep the
// warm proof past its deadline.
template <typename T>
rt::Task<std::optional<T>> before_deadline(std::optional<rt::Instant> deadline, rt::Task<T> op) {
  if (!deadline) co_return std::optional<T>(co_await std::move(op));
  auto won = co_await rt::timeout_at(*deadline, std::move(op));
  if (!won) co_return std::nullopt;
  co_return std::optional<T>(std::move(*won));
}

// Release mode: packet `i` of `n`'s scope, its quote carved out of the
// unit's source work.
std::expected<OriginalScope, PumpError> release_scope(const video_au::BaseAu& unit, std::size_t i, std::size_t n,
                                                      native_source_work::Encoded* encoded, std::uint64_t quote,
                                                      std::function<bool()> admits) {
  OriginalScope scope{.fid = unit.fid, .key = unit.is_key(), .first = i == 0, .last = i + 1 == n};
  if (admits) scope.write_check = std::make_shared<const std::function<bool()>>(std::move(admits));
  if (encoded) {
    // Nothing is written for a packet its unit has no quote left for.
    auto carved = encoded->carve_original(quote);
    if (!carved) return std::unexpected(PumpError(carved.error()));
    scope.work.emplace(std::move(*carved));
  }
  return scope;
}

}  // namespace

native_templates::TemplatePorts LocalPumpDeps::template_ports() const {
  native_templates::TemplatePorts ports{.send_book = send_book,
                                        .rtx = rtx,
                                        .slot = padding_slot,
                                        .game_mode = [game = game_mode] { return game; },
                                        .source_work_open = source_work_open,
                                        .clock = [] { return rt::now(); }};
  if (chain_src_gen) {
    ports.source = [source = chain_source, generation = chain_src_gen] {
      const auto identity = source ? source() : native_presentation::SourceIdentity{};
      return native_templates::SourceState{
          .generation = generation(), .kind = static_cast<std::uint64_t>(identity.kind), .id = identity.id};
    };
  }
  return ports;
}

std::expected<std::unique_ptr<LocalPump>, PumpError> LocalPump::create(LocalPumpDeps deps,
                                                                       native_rtp_ingress::PacedIngress& ingress,
                                                                       StartupHold hold) {
  std::unique_ptr<platform::webrtc::rtp::Sequencer> media_seq;
  if (deps.first_sequence) {
    media_seq = platform::webrtc::rtp::Sequencer::starting_at(*deps.first_sequence);
  } else {
    auto drawn = platform::webrtc::rtp::Sequencer::random();
    if (!drawn) return std::unexpected("native RTP sequence: " + drawn.error().message);
    media_seq = std::move(*drawn);
  }
  auto tail_seq = media_seq->clone();
  // No first timestamp: the packetizer draws one.
  auto pk = native_payload::make_packetizer(deps.packetization, std::move(media_seq), deps.first_timestamp);
  if (!pk) return std::unexpected("native RTP packetizer: " + pk.error().message);
  if (!deps.tap) deps.tap = RtpTap::process();
  // Repairs, copies and probe filler number from one counter.
  if (!deps.rtx_counter) deps.rtx_counter = std::make_shared<native_rtp_feedback::RtxCounter>();
  // The process's switches narrow what the session asked for.
  deps.pace_floor_off = deps.pace_floor_off || native_policy::desktop_pace_floor_off();
  deps.cadence.deferral_on = deps.cadence.deferral_on && native_policy::periodic_present_deferral_on();
  deps.context.codec = deps.packetization.codec;
  if (const auto ms = native_pacing::native_rtp_trace_threshold_ms(); ms && !deps.context.rtp_trace_threshold_ms) {
    deps.context.rtp_trace_threshold_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(*ms, UINT32_MAX));
  }
  deps.context.hevc = deps.packetization.codec == native_payload::NativeCodec::Hevc;
  deps.context.quiet_repair_on = native_quiet_pump::enabled() && deps.release != nullptr &&
                                 deps.packetization.codec == native_payload::NativeCodec::H264 &&
                                 native_repair_obligation::RepairObligations::enabled() && deps.source_admission &&
                                 deps.admit.gate_admits && deps.gate_observes_recovery && deps.presentation_view;
  // Idle tail discovery only where the congestion controller paces, and
  // never beside quiet repair.
  deps.context.idle_tail_discovery =
      !deps.context.quiet_repair_on && native_wire::native_idle_tail_discovery_on() && deps.release != nullptr;
  std::optional<DependencyLimit> limit;
  if (deps.limited_work) {
    auto enabled = DependencyLimit::enable(*std::exchange(deps.limited_work, std::nullopt));
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    limit.emplace(std::move(*enabled));
  }
  // The session's ledger, bound when this is the session's first pump; a
  // second pump has just disabled it and records nothing.
  std::shared_ptr<native_present::NativePresentation> ledger = std::move(deps.presentation);
  if (ledger && ledger->begin_pump(deps.context.expected_src_gen)) {
    deps.context.presentation_bound = true;
    deps.admit.presentation_completed = [l = ledger.get()] { return l->has_completed_au(); };
    deps.admit.disable_presentation = [l = ledger.get()] { l->disable(); };
  } else {
    ledger.reset();
  }
  auto pump = std::unique_ptr<LocalPump>(new LocalPump(std::move(deps), ingress, std::move(*pk), std::move(hold)));
  if (ledger) pump->presentation_.emplace(std::move(ledger));
  pump->arm_recoveries();
  pump->limit_ = std::move(limit);
  pump->media_seq_ = std::move(tail_seq);
  if (pump->deps_.context.rtp_trace_threshold_ms &&
      pump->deps_.packetization.codec == native_payload::NativeCodec::Av1 && !pump->deps_.game_mode) {
    pump->av1_trace_.emplace();
  }
  pump->push_ladder(pump->state_.last_pushed_bps);
  return pump;
}

LocalPump::LocalPump(LocalPumpDeps deps, native_rtp_ingress::PacedIngress& ingress, native_payload::NativePacketizer pk,
                     StartupHold hold)
    : deps_(std::move(deps)),
      ingress_(ingress),
      pk_(std::move(pk)),
      hold_(std::move(hold)),
      // AV1, and any pump handed a start-up claim, starts closed: its
      // first unit must be a key.
      state_(deps_.context, rt::now(), hold_, deps_.target_bps ? deps_.target_bps() : 0, deps_.startup_claim_given,
             deps_.pid),
      pacer_(rt::now()),
      history_(deps_.packetization.codec != native_payload::NativeCodec::Av1),
      key_repair_(
          deps_.startup_repair, deps_.context.repair_owner,
          {.av1 = deps_.packetization.codec == native_payload::NativeCodec::Av1, .game_mode = deps_.game_mode}) {
  repair_ = std::make_unique<native_repair_service::NativeRepairService>(
      repair_ports(), history_, reinterpret_cast<std::uintptr_t>(deps_.writer.get()), native_wire::rtx_seed(deps_.pid));
  template_ports_ = deps_.template_ports();
  // A stale NACK's key is a recovery attempt too where the pump follows them.
  stale_gate_.request_stale_key = [this] {
    ++counters_.key_requests;
    if (recoveries_.enabled()) return recoveries_.request_observed(KeyReason::StaleNack, rt::now());
    return deps_.request_keyframe && deps_.request_keyframe(KeyReason::StaleNack);
  };
  // What the start-up checks and a withheld unit forget includes the
  // originals kept for repair and the numbers waiting for one.
  deps_.admit.clear_repair_history = [this, outer = std::move(deps_.admit.clear_repair_history)] {
    if (outer) outer();
    // The leases held go back to the controller at the pump's next unit.
    returns_.cleared(history_.take_leases());
    history_.clear();
    repair_->pending().clear();
  };
}

native_repair_service::ServicePorts LocalPump::repair_ports() {
  const auto& o = deps_.overhead;
  return {
      .send_book = deps_.send_book,
      .rtx = deps_.rtx,
      .rtx_counter = deps_.rtx_counter,
      .overhead = {.media = o.media_header, .rtx = o.rtx_header, .third = o.third, .fourth = o.fourth},
      // Repairs are paced like the media at the pump's rate in both modes:
      // the controller releases originals only.
      .pace = [this](std::uint64_t wire) { return ingress_.during(pacer_.pace(wire, paced_rate())); },
      .write_media = [this](const platform::webrtc::rtp::Packet& p) -> rt::Task<native_repair_service::WriteOutcome> {
        auto wrote = co_await ingress_.during(deps_.writer->write_packet(p));
        if (!wrote) co_return std::unexpected(std::move(wrote.error()));
        co_return p.marshal_size();
      },
      .gate_admits = deps_.admit.gate_admits,
      .game_mode = [this] { return deps_.game_mode; },
      .departed =
          [this](std::uint64_t wire, bool filler) {
            fill_.filler().depart(rt::now(), wire, filler ? "filler" : "repair");
            counters_.wire_bytes += wire;
          },
      .nack_served = [this](const platform::webrtc::rtp::Packet& original,
                            rt::Instant at) { key_repair_.nack_served(original, at); },
      .source_waiting = [this] { return ingress_.has_unread_source(); },
      .traced = [this](const native_repair_service::RepairTrace& t) { trace_repair(t); },
      // The controller writes its padding and probes from its own task:
      // one physical write at a time per session.
      .wire_turn = deps_.wire_turn,
  };
}

void LocalPump::request_key(KeyReason reason) {
  ++counters_.key_requests;
  if (deps_.request_keyframe) (void)deps_.request_keyframe(reason);
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::run() {
  auto ended = co_await loop();
  // At a clean end what the history still holds goes back to the
  // controller (after an error a lease dropped unretired stops the sender).
  if (ended) ended = co_await returns_.retire_cleared();
  if (ended) ended = co_await LeaseReturns::retire_evicted(history_.take_evicted_leases());
  if (ended && history_.leases() > 0) {
    if (auto cleared = co_await history_.clear_for_sender(); !cleared)
      ended = std::unexpected(std::move(cleared.error()));
  }
  // A write the closing connection failed (its SRTP gone, its sender
  // stopped) can come just before the close unbinds the track: the close is
  // given a moment to show before the failure counts as the pump's.
  for (std::chrono::milliseconds waited{0};
       !ended && deps_.writer && deps_.writer->media_bound() && waited < kMediaEndGrace; waited += kMediaEndPoll) {
    co_await rt::sleep(kMediaEndPoll);
  }
  if (!ended && deps_.writer && deps_.writer->media_ended()) {
    // The connection closed its media under the pump: the viewer left, and
    // what failed (a write, a binding the close retired, a lease the stopped
    // sender never took back) failed because of that. The session's end.
    TAVRIC_INFO(kPumpTarget, "native RTP video pump ended with the session's media", {"error", ended.error()},
                {"sent", state_.aus_sent});
    co_return std::expected<void, PumpError>{};
  }
  if (!ended) {
    const LastObserved last = state_.last_observed.value_or(LastObserved{});
    TAVRIC_ERROR(kPumpTarget, "native RTP pump error before retained history drop", {"error", ended.error()},
                 {"failure_boundary", failure_boundary_text(state_.failure_boundary)},
                 {"repair_owner", deps_.context.repair_owner}, {"expected_src_gen", deps_.context.expected_src_gen},
                 {"last_observed_fid", std::uint64_t{last.fid}}, {"last_observed_src_gen", last.src_gen},
                 {"last_observed_codec_bytes", last.codec_bytes},
                 {"rejected_packet_count", state_.rejected_packets.value_or(0)},
                 {"rejected_quoted_ip_bytes", state_.rejected_quoted_ip_bytes});
  }
  co_return ended;
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::loop() {
  const bool av1 = deps_.packetization.codec == native_payload::NativeCodec::Av1;
  // The AV1 tick is kept across turns: a tick that fell due while the
  // pump was sending is ready at once, behind a waiting unit.
  rt::Instant next_tick = rt::now() + kAv1Tick;
  // Stands in for the inbox of a pump that has none; its branch is off.
  auto [idle_tx, idle_nacks] = native_nack_inbox::channel();
  native_nack_inbox::Receiver* const inbox = deps_.nacks ? deps_.nacks.get() : &idle_nacks;
  // A closed inbox is ready at once, every time: once it says so, the pump
  // stops waiting on it (what it still holds is served between units).
  bool nack_intake_open = deps_.nacks != nullptr;
  for (;;) {
    ++counters_.turns;
    state_.failure_boundary = FailureBoundary::Service;
    if (state_.startup_deadline && rt::now() >= *state_.startup_deadline) {
      co_return std::unexpected(PumpError("warm native first key did not complete within startup deadline"));
    }
    if (deps_.key_request && deps_.key_request->exchange(false, std::memory_order_acq_rel)) {
      client_key_request();
    }
    if (auto polled = recoveries_.poll(rt::now()); !polled) co_return polled;
    if (auto due = state_.cadence.take_due_lag_request(rt::now())) request_key(*due);
    sync_probe();
    refresh_discovery();
    // The session's repair credit keeps the protection rate reserved (the
    // account opens on the first turn with an allocation).
    if (deps_.protection && deps_.protection->session) {
      native_fec_pump::update_funding(*deps_.protection->session, rt::now());
    }
    // A floor over nothing retained, or over a history that no longer
    // serves repairs, protects nothing.
    if (history_.size() == 0 || (!interleaved_mode() && !repair_->eligible())) floor_.clear();
    if (auto held = dependency_turn(); !held) co_return held;
    // Earlier sources win a tie; an absent deadline is no source at all.
    const auto lag_due = state_.cadence.lag_request_due();
    // NACKs before the next unit: a viewer waiting for a repair has a
    // frame it cannot show.
    if (deps_.nacks && deps_.nacks->has_pending()) {
      if (auto repaired = co_await repair_turn(); !repaired) co_return repaired;
    }
    // Numbers a pass left over, a copy or a renewal that falls due: after
    // the next unit, so a long queue never holds the video back.
    auto repair_due = repair_->next_wake(rt::now());
    if (!repair_->pending().empty()) repair_due = rt::now();
    auto work_woken = limit_ ? limit_->woken() : no_limit_.notified();
    // Probe filler last of all, and only while no unit waits in the queue;
    // with nothing due the send statistics wake the pump instead (a window
    // published while it sleeps), and the next turn syncs the filler.
    const auto filler = filler_due();
    auto probe_due = ingress_.queued_entries() == 0 ? filler : std::nullopt;
    const bool stats_wake = deps_.send_stats_changed && !filler;
    auto stats_woken = stats_wake ? deps_.send_stats_changed->notified() : no_limit_.notified();
    const auto& pending = sentinel_.state().pending();
    const auto sentinel_due = pending ? std::optional(pending->due) : std::nullopt;
    const auto quiet = quiet_poll();
    const auto quiet_due = quiet.ticket ? std::optional(std::max(quiet.ticket->due, quiet_hold_until_)) : quiet.at;
    // A recovery attempt is looked at on the AV1 tick's clock.
    const bool ticking = av1 || recoveries_.active();
    auto key_woken = deps_.key_request_woken ? deps_.key_request_woken->notified() : no_limit_.notified();
    auto won = co_await rt::select_biased(
        rt::when(lag_due.has_value(), rt::sleep_until(lag_due.value_or(rt::now()))),
        rt::when(limit_.has_value(), std::move(work_woken)), rt::when(nack_intake_open, inbox->woken()),
        ingress_.recv(), rt::when(repair_due.has_value(), rt::sleep_until(repair_due.value_or(rt::now()))),
        rt::when(ticking, rt::sleep_until(next_tick)), rt::when(stats_wake, std::move(stats_woken)),
        rt::when(probe_due.has_value(), rt::sleep_until(probe_due.value_or(rt::now()))),
        // A warm first key that never comes ends the start-up at its deadline.
        rt::when(state_.startup_deadline.has_value(), rt::sleep_until(state_.startup_deadline.value_or(rt::now()))),
        rt::when(sentinel_due.has_value(), rt::sleep_until(sentinel_due.value_or(rt::now()))),
        rt::when(quiet_due.has_value(), rt::sleep_until(quiet_due.value_or(rt::now()))),
        rt::when(deps_.key_request_woken != nullptr, std::move(key_woken)));
    if (won.index() == 8 || won.index() == 11) continue;  // the deadline: the turn's top ends the pump
    if (won.index() == 10) {
      if (!quiet.ticket) continue;
      if (auto wrote = co_await quiet_turn(quiet.ticket->ticket); !wrote) co_return wrote;
      continue;
    }
    if (won.index() == 9) {
      if (auto wrote = co_await tail_sentinel_turn(); !wrote) co_return wrote;
      continue;
    }
    if (won.index() == 6) {
      ++counters_.stats_wakes;
      continue;
    }
    if (won.index() == 7) {
      if (auto filled = co_await probe_filler_turn(); !filled) co_return filled;
      continue;
    }
    if (won.index() == 1) limit_->fired();
    if (won.index() == 2 && !std::get<2>(won)) {
      nack_intake_open = false;
      continue;
    }
    if (won.index() == 2 || won.index() == 4) {
      if (auto repaired = co_await repair_turn(); !repaired) co_return repaired;
      continue;
    }
    if (won.index() == 5) {
      if (av1) ++counters_.av1_ticks;
      next_tick = rt::now() + kAv1Tick;
    }
    if (won.index() != 3) continue;
    auto& item = std::get<3>(won);
    if (!item) {
      if (item.error().is_closed()) {
        TAVRIC_INFO(kPumpTarget, "native RTP video pump ended", {"sent", state_.aus_sent});
        co_return std::expected<void, PumpError>{};
      }
      if (auto now_key = state_.cadence.on_lagged(rt::now())) request_key(*now_key);
      continue;
    }
    if (auto sent = co_await on_unit(*item); !sent) co_return sent;
  }
}

std::function<bool()> LocalPump::write_admits() const {
  std::function<bool()> gate = deps_.admit.gate_admits;
  if (!hold_.warm_fence) return gate;
  auto release = hold_.warm_fence->release_check();
  if (!gate) return release;
  return [gate = std::move(gate), release = std::move(release)] { return gate() && release(); };
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::on_unit(const video_au::BaseAu& unit) {
  using Ok = std::expected<void, PumpError>;
  if (state_.startup_deadline && rt::now() >= *state_.startup_deadline) {
    co_return std::unexpected(PumpError("warm native first key did not complete within startup deadline"));
  }
  // A rebuilt producer takes the warm proof over; the unit goes.
  auto reacquiring = state_.reacquire_warm(deps_.context, unit, deps_.admit);
  if (auto reacquired = co_await std::move(reacquiring)) {
    if (!*reacquired) co_return std::unexpected(reacquired->error());
    ++counters_.dropped_units;
    co_return Ok{};
  }
  key_repair_.unit_arrived(unit.src_gen);
  auto admitted = state_.admit(deps_.context, unit, deps_.admit);
  if (!admitted) co_return std::unexpected(admitted.error());
  if (*admitted == Admission::Drop) {
    ++counters_.dropped_units;
    co_return Ok{};
  }
  if (auto observed = recoveries_.observe_au(unit); !observed) co_return observed;
  CadenceEnv env = deps_.cadence;
  env.warm_fence_pending = hold_.warm_fence != nullptr;
  const auto verdict = state_.cadence.classify(
      {.key = unit.is_key(), .idle_refresh = unit.idle_refresh, .bytes = unit.data.size()}, rt::now(), env);
  if (verdict.deferral_began) {
    TAVRIC_INFO(kPumpTarget, "native periodic presentation deferral began",
                {"secs", static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(state_.cadence.key_interval()).count())});
  }
  if (verdict.deferral_ended) {
    TAVRIC_INFO(kPumpTarget, "native periodic presentation deferral ended; requesting key",
                {"progress", verdict.progress});
  }
  if (verdict.request) request_key(*verdict.request);
  if (!verdict.send) {
    ++counters_.dropped_units;
    co_return Ok{};
  }
  co_return co_await send_au(unit);
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::send_au(const video_au::BaseAu& unit) {
  using Ok = std::expected<void, PumpError>;
  // The unit's source-work claim: a unit accounting applies to but nothing
  // could be claimed for is not sent.
  std::optional<native_source_work::Encoded> encoded;
  auto claim = ingress_.take_claim();
  if (auto* claimed = std::get_if<native_source_work::Encoded>(&claim)) {
    encoded.emplace(std::move(*claimed));
  } else if (std::holds_alternative<native_rtp_ingress::Unclaimed>(claim)) {
    state_.cadence.close_gate();
    request_key(KeyReason::NativeLag);
    co_return Ok{};
  }
  const auto send_start = rt::now();
  record_.begin(unit, send_start,
                {.resident_us = ingress_.last_dequeued_us(),
                 .residence_ms = ingress_.last_dequeued_ms(),
                 .paced_rate = paced_rate(),
                 .bucket = pacer_.tokens()});
  hevc_diag_.unit_started(unit);

  const auto advance = clock_.advance(unit.sample_time);
  if (!advance) {
    state_.cadence.close_gate();
    auto fallback = state_.cached_fallback(deps_.context, unit, deps_.admit,
                                           "native startup claim retired after invalid sample time");
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    if (invalid_time_requests_.allow(rt::now())) {
      TAVRIC_WARN(kPumpTarget, "native RTP rejected invalid media sample time; requesting reference recovery",
                  {"reason", static_cast<std::uint64_t>(advance.error())}, {"fid", std::uint64_t{unit.fid}},
                  {"src_gen", unit.src_gen});
      request_key(KeyReason::NativeLag);
    }
    co_return Ok{};
  }
  pk_.packetizer->skip_samples(*advance);
  auto packets = pk_.packetizer->packetize(unit.data.span(), 0);
  if (!packets) {
    auto fallback = state_.cached_fallback(deps_.context, unit, deps_.admit,
                                           "native startup claim retired after cached packetize failure");
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    TAVRIC_WARN(kPumpTarget, "native RTP packetize failed — skipping AU", {"error", packets.error().message});
    co_return Ok{};
  }
  if (packets->empty()) {
    // A cached start-up unit that makes no packets cannot be the first key.
    auto fallback = state_.cached_fallback(deps_.context, unit, deps_.admit,
                                           "native startup claim retired after empty cached packetization");
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    if (*fallback) co_return Ok{};
  }
  if (const std::size_t longest = std::exchange(*pk_.refused, 0); longest != 0) {
    // Sending it would put a packet over the MTU on the wire; the encoder
    // resends its parameter sets with the next key.
    ++counters_.refused_units;
    TAVRIC_WARN(kPumpTarget,
                "native RTP unit refused: a NAL unit the payloader cannot split exceeds the MTU; requesting a key",
                {"fid", std::uint64_t{unit.fid}}, {"bytes", std::uint64_t{longest}},
                {"mtu", std::uint64_t{deps_.packetization.mtu}});
    state_.cadence.close_gate();
    request_key(KeyReason::NativeLag);
    co_return Ok{};
  }
  if (auto r = native_payload::stamp_native_playout_delay(*packets, deps_.playout_delay_id); !r) {
    co_return std::unexpected(r.error().message);
  }
  auto costs = native_payload::packet_costs(*packets, deps_.overhead);
  if (!costs) co_return std::unexpected(costs.error().message);
  if (encoded && costs->total != 0) {
    if (auto charged = encoded->packetized_cost(costs->total); !charged) {
      state_.failure_boundary = FailureBoundary::PacketizedCost;
      state_.rejected_packets = packets->size();
      state_.rejected_quoted_ip_bytes = costs->total;
      co_return std::unexpected(PumpError(charged.error()));
    }
  }

  begin_observers(unit, *packets, send_start);
  co_return co_await write_unit(unit, &*packets, costs->costs, encoded ? &*encoded : nullptr, send_start);
}

// A unit being written: what each original on the wire settles, and (in
// release mode with a window) the originals handed over whose receipts are
// still to come, oldest first.
struct LocalPump::Handed {
  std::size_t index = 0;
  std::unique_ptr<PendingOriginal> pending;
  rt::Instant handed{};
};
struct LocalPump::UnitWrite {
  LocalPump& pump;
  const video_au::BaseAu& unit;
  const std::vector<platform::webrtc::rtp::Packet>& packets;
  std::optional<UnitProtection> protection;
  std::uint64_t per_packet = 0;
  bool interleave = false;
  InterleaveCounter since_pass;
  std::deque<Handed> flight;
  // The unit stopped: what is still on its way to the wire is only settled.
  bool stopped = false;
  rt::Instant last_receipt{};

  // What original `i`, on the wire, settles: its history copy, the NACK
  // floor, parities, an interleaved repair pass. False when the gate
  // stopped admitting and the unit must stop after it.
  platform::runtime::Task<std::expected<bool, PumpError>> settle(std::size_t i, bool released,
                                                                 std::optional<OriginalWritten> receipt);
  // Takes the receipts of the oldest handed originals until `keep` are
  // left (all of them once the unit stopped): how many of the unit's
  // packets are on the wire when it stopped, none while it goes on.
  platform::runtime::Task<std::expected<std::optional<std::size_t>, PumpError>> settle_handed(std::size_t keep);
};

// The unit's packets on the wire one by one, with what follows each write,
// then what the unit's end settles. A release with a window gets up to that
// many of them before the pump waits for the oldest receipt.
platform::runtime::Task<std::expected<void, PumpError>> LocalPump::write_unit(
    const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>* packets,
    const std::vector<std::uint64_t>& costs, native_source_work::Encoded* encoded, rt::Instant send_start) {
  using Ok = std::expected<void, PumpError>;
  if (auto returned = co_await returns_.retire_cleared(); !returned) co_return returned;
  // Handed over several at a time, the unit's originals would each wait in
  // the history for the retirement of the one it pushes out: that room is
  // made, and retired, before the unit.
  if (release_mode() && deps_.release->window() > 1) history_.make_room(packets->size());
  if (auto evicted = history_.take_evicted_leases(); !evicted.empty()) {
    if (auto returned = co_await LeaseReturns::retire_evicted(std::move(evicted)); !returned) co_return returned;
  }
  if (unit.is_key()) key_repair_.key_packetized(unit.src_gen, unit.fid, *packets, deps_.rtx && deps_.rtx->get());
  history_.current_au_is_key = unit.is_key();
  UnitWrite w{.pump = *this,
              .unit = unit,
              .packets = *packets,
              .protection = deps_.protection ? UnitProtection::begin(*deps_.protection, unit, *packets)
                                             : std::optional<UnitProtection>{},
              .per_packet = deps_.overhead.per_media_packet().value_or(0),
              .interleave = interleaved_mode()};
  if (w.protection) ++protection_counters_.protected_units;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const auto& packet = (*packets)[i];
    if (w.protection && !w.protection->owner_current()) w.protection.reset();
    const std::uint64_t wire = packet.payload_view().size() + w.per_packet;
    // The session's gate (and a warm proof's owner) is asked again before
    // every packet: a unit whose admission ended stops here, and the next
    // unit must be a key.
    if (const auto admits = write_admits(); admits && !admits()) {
      auto stopped = co_await w.settle_handed(0);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
      withhold_unit(unit, *packets, stopped->value_or(i));
      co_return Ok{};
    }
    if (i == 0) sentinel_.retire();
    const bool released = release_mode();
    if (released && deps_.release->window() > 1) {
      if (startup_deadline_passed()) co_return std::unexpected(PumpError(kPacedPastStartup));
      auto scope = release_scope(unit, i, packets->size(), encoded, costs[i], write_admits());
      if (!scope) co_return std::unexpected(std::move(scope.error()));
      auto handed = co_await ingress_.during(deps_.release->hand_original(std::move(*scope), packet));
      if (!handed) co_return std::unexpected("native RTP packet write failed: " + handed.error());
      // It may be on the wire before its receipt comes, and NACKed then.
      repair_->expect_original(packet.header.sequence_number);
      w.flight.push_back(Handed{.index = i, .pending = std::move(*handed), .handed = rt::now()});
      // The pump's first packet is settled (and copied) before the next one
      // is handed over, so its copy leaves ahead of that one.
      const bool copy_due = !first_written_ && deps_.first_packet_twice && deps_.rtx && deps_.rtx->get();
      auto stopped = co_await w.settle_handed(copy_due ? 0 : deps_.release->window() - 1);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
      if (*stopped) {
        withhold_unit(unit, *packets, **stopped);
        co_return Ok{};
      }
      continue;
    }
    std::optional<OriginalWritten> receipt;
    auto written = co_await write_original(unit, packet, i, packets->size(), wire, encoded, costs[i],
                                           released ? &receipt : nullptr);
    if (!written) co_return std::unexpected(written.error());
    if (!*written) {
      // The release discarded it: a key this pump registered is over.
      key_repair_.give_up();
      withhold_unit(unit, *packets, i);
      co_return Ok{};
    }
    auto go_on = co_await w.settle(i, released, std::move(receipt));
    if (!go_on) co_return std::unexpected(std::move(go_on.error()));
    if (!*go_on) {
      withhold_unit(unit, *packets, i + 1);
      co_return Ok{};
    }
  }
  if (auto stopped = co_await w.settle_handed(0); !stopped) {
    co_return std::unexpected(std::move(stopped.error()));
  } else if (*stopped) {
    withhold_unit(unit, *packets, **stopped);
    co_return Ok{};
  }
  const auto writes_end = rt::now();
  const std::uint64_t send_end_us = record_.us_at(writes_end);
  const std::uint64_t au_write_ms = micros_between(send_start, writes_end) / 1000;
  if (!packets->empty()) co_await finish_tail(unit, packets->back());
  if (unit.is_key()) history_.key_written();
  history_.current_au_is_key = false;
  // The cached start-up unit is on the wire: the hold has done its job.
  if (hold_.holds_cached(unit)) hold_.cached_startup.reset();
  if (unit.is_key() && state_.startup_deadline) {
    // The first key is out: the warm proof ends and deltas may follow.
    hold_.warm_fence.reset();
    hold_.warm_deadline.reset();
    state_.startup_deadline.reset();
    state_.cadence.open_gate();
  }
  if (unit.is_key() && !state_.startup_key_marked) {
    // The viewer's first key is delivered: the policy stops holding the
    // producer to its start-up.
    state_.startup_key_marked = true;
    if (deps_.startup_key_delivered) deps_.startup_key_delivered();
  }
  if (unit.idle_refresh) {
    TAVRIC_INFO(kPumpTarget, "native idle refresh media sent", {"fid", std::uint64_t{unit.fid}},
                {"src_gen", unit.src_gen}, {"bytes", std::uint64_t{unit.data.size()}},
                {"media_au_write_ms", au_write_ms});
  }
  if (unit.is_key() && !packets->empty()) {
    if (auto settled = recoveries_.full_write(unit.src_gen, unit.fid, record_.au().rtp_ts, rt::now()); !settled)
      co_return settled;
  }
  hevc_diag_.finished(unit, record_.au().rtp_ts, packets->size(), packets->size(), false);
  refresh_discovery();
  record_au(send_end_us, au_write_ms);
  co_return Ok{};
}

platform::runtime::Task<std::expected<bool, PumpError>> LocalPump::UnitWrite::settle(
    std::size_t i, bool released, std::optional<OriginalWritten> receipt) {
  auto& w = *this;
  const auto& unit = w.unit;
  const auto& packet = w.packets[i];
  const std::uint64_t wire = packet.payload_view().size() + w.per_packet;
  if (unit.is_key()) pump.key_repair_.key_written(unit.src_gen, unit.fid, packet, rt::now());
  if (!std::exchange(pump.first_written_, true)) {
    if (auto copied = co_await pump.copy_first_packet(packet); !copied) co_return std::unexpected(copied.error());
  }
  ++pump.counters_.packets;
  pump.counters_.wire_bytes += wire;
  if (i == 0 && unit.is_key()) pump.recoveries_.first_written(unit.fid);
  pump.record_.departed(packet);
  if (pump.deps_.nacks && receipt && receipt->lease) {
    // The copy kept is the original as it went out (the stream's SSRC on
    // it), under the lease the release handed over; a current template
    // of it lets the controller probe and pad with it.
    const std::uint16_t seq = receipt->packet.header.sequence_number;
    auto held = co_await pump.repair_->record_owned(std::move(receipt->packet), rt::now(), unit.src_gen,
                                                    std::move(receipt->lease));
    if (!held) co_return std::unexpected(PumpError(std::move(held.error())));
    // A released original, retained: the current padding template (without
    // the chain's generation a template could never pass its check).
    if (pump.template_ports_.slot && pump.template_ports_.source && pump.repair_->eligible()) {
      (void)native_templates::publish_padding_template_kind(pump.history_, seq, unit.src_gen, pump.template_ports_,
                                                            native_templates::TemplateKind::Current);
    }
  } else if (pump.deps_.nacks && receipt) {
    // A lease the release retired itself: the history keeps the only copy.
    pump.repair_->record_original(std::move(receipt->packet), rt::now(), unit.src_gen, released);
  } else if (pump.deps_.nacks) {
    pump.repair_->record_original(packet, rt::now(), unit.src_gen, released);
  }
  pump.commit_floor(packet, unit.is_key() && i == 0, w.interleave);
  pump.repair_->original_settled(packet.header.sequence_number, w.interleave, pump.floor_.floor());
  pump.fill_.filler().depart(rt::now(), wire, "video");
  if (packet.padding_size == 0 && native_repair_obligation::RepairObligations::copy_enabled()) {
    pump.history_.obligations.accrue_copy_credit(wire);
  }
  if (pump.deps_.tap) pump.deps_.tap->mirror(packet);
  if (w.stopped) co_return false;
  const auto parities = w.protection
                            ? w.protection->after_original(packet, i + 1 == w.packets.size(), pump.protection_counters_)
                            : std::vector<native_fec::Packet>{};
  if (!parities.empty()) {
    auto parities_sent = co_await pump.write_parities(parities);
    if (!parities_sent) co_return std::unexpected(std::move(parities_sent.error()));
  }
  co_return co_await pump.interleaved_pass(w.since_pass, i, w.packets.size(), w.interleave);
}

platform::runtime::Task<std::expected<std::optional<std::size_t>, PumpError>> LocalPump::UnitWrite::settle_handed(
    std::size_t keep) {
  auto& w = *this;
  using Out = std::expected<std::optional<std::size_t>, PumpError>;
  std::optional<std::size_t> stop;
  while (!w.flight.empty() && (stop || w.flight.size() > keep)) {
    Handed h = std::move(w.flight.front());
    w.flight.pop_front();
    auto receipt = co_await before_deadline(pump.state_.startup_deadline, pump.ingress_.during(h.pending->receipt()));
    // The unit's write time counts each wait once, not once per original
    // that was in the pacer's hands meanwhile.
    const auto waited_from = std::max(h.handed, w.last_receipt);
    w.last_receipt = rt::now();
    pump.record_.au().add_write(0, micros_between(waited_from, w.last_receipt));
    if (!receipt) co_return std::unexpected(PumpError(kWrotePastStartup));
    if (!*receipt) co_return std::unexpected("native RTP packet write failed: " + receipt->error());
    auto* written = std::get_if<OriginalWritten>(&**receipt);
    if (written == nullptr) {
      // The release discarded it: a key this pump registered is over, and
      // what was handed after it is only settled.
      if (!stop) pump.key_repair_.give_up();
      if (!stop) stop = h.index;
      w.stopped = true;
      // No packet carried its number: a NACK that waited for it is a miss.
      pump.repair_->original_settled(w.packets[h.index].header.sequence_number, w.interleave, pump.floor_.floor());
      continue;
    }
    // Written after an earlier one was discarded: on the wire all the same,
    // so its number stays spent and its copy is kept for repairs.
    auto go_on = co_await settle(h.index, true, std::optional<OriginalWritten>(std::move(*written)));
    if (!go_on) co_return std::unexpected(std::move(go_on.error()));
    if (stop) {
      stop = std::max(*stop, h.index + 1);
    } else if (!*go_on) {
      stop = h.index + 1;
      w.stopped = true;
    }
  }
  co_return Out{stop};
}

// The packets are ready: the send record's packetize time, packet count
// and first timestamp, and the AV1 cold-key trace's pick.
void LocalPump::begin_observers(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                                rt::Instant send_start) {
  AuSendRecord& au = record_.au();
  au.packetize_us = micros_between(send_start, rt::now());
  au.packets = packets.size();
  au.rtp_ts = packets.empty() ? 0 : packets.front().header.timestamp;
  if (presentation_ && !packets.empty()) (*presentation_)->begin_au(au.rtp_ts);
  if (av1_trace_ &&
      av1_trace_->select({.key = unit.is_key(), .src_gen = unit.src_gen, .fid = unit.fid}, packets, rt::now())) {
    TAVRIC_INFO(kPumpTarget, "native AV1 cold key wire selected", {"fid", std::uint64_t{unit.fid}},
                {"src_gen", unit.src_gen}, {"rtp_ts", std::uint64_t{packets.front().header.timestamp}},
                {"first_seq", std::uint64_t{packets.front().header.sequence_number}},
                {"last_seq", std::uint64_t{packets.back().header.sequence_number}},
                {"packets", std::uint64_t{packets.size()}}, {"encoded_bytes", std::uint64_t{unit.data.size()}});
  }
  if (record_.first_key_wanted(unit, packets)) {
    record_.begin_first_key_trace(unit, packets, deps_.rtx ? deps_.rtx->get() : std::nullopt,
                                  deps_.target_bps ? deps_.target_bps() : 0);
  }
  hevc_diag_.packetized(unit, packets, deps_.target_bps ? deps_.target_bps() : 0);
}

// A viewer counts its losses from the first packet it gets, so the loss of
// the stream's very first packet is never NACKed and its unit would wait for
// the next key. Right after it goes on the wire, the pump's first packet
// goes again as an RTX copy (its own RTX number, so the transport protects
// it as any new packet; a viewer that got the original drops the copy's
// payload by its original number), paced and booked like a repair.
platform::runtime::Task<std::expected<void, PumpError>> LocalPump::copy_first_packet(
    const platform::webrtc::rtp::Packet& packet) {
  using Ok = std::expected<void, PumpError>;
  const auto stream = deps_.rtx ? deps_.rtx->get() : std::nullopt;
  if (!deps_.first_packet_twice || !stream || !stream->writer || !deps_.rtx_counter) co_return Ok{};
  auto copy = native_wire::rtx_repair_packet(packet, {.ssrc = stream->ssrc, .payload_type = stream->payload_type}, 0);
  const std::uint64_t wire = repair_->overhead().rtx_wire(packet.payload_view().size());
  co_await ingress_.during(pacer_.pace(wire, paced_rate()));
  // Under the session's wire turn, as the pump's repairs.
  native_repair_service::WireTurn turn;
  if (deps_.wire_turn) {
    auto taken = co_await deps_.wire_turn();
    if (!taken) co_return std::unexpected("native RTP first packet copy failed: " + taken.error());
    turn = std::move(*taken);
  }
  copy.header.sequence_number = fill_.next_rtx_seq(*deps_.rtx_counter);
  auto wrote = co_await ingress_.during(stream->writer->write(std::move(copy)));
  if (!wrote) co_return std::unexpected("native RTP first packet copy failed: " + wrote.error().message);
  ++counters_.first_packet_copies;
  counters_.wire_bytes += wire;
  fill_.filler().depart(rt::now(), wire, "repair");
  co_return Ok{};
}

// The parities an original closed, each paced (unless released) and
// written right after it.
platform::runtime::Task<std::expected<void, PumpError>> LocalPump::write_parities(
    const std::vector<native_fec::Packet>& parities) {
  for (const auto& parity : parities) {
    const std::uint64_t parity_wire = parity.size() + deps_.overhead.third + deps_.overhead.fourth;
    if (!release_mode()) co_await ingress_.during(pacer_.pace(parity_wire, paced_rate()));
    auto sent = co_await ingress_.during(deps_.protection->writer->write_parity(parity));
    if (!sent) co_return std::unexpected("native FlexFEC parity write failed: " + sent.error());
    ++protection_counters_.parities;
    fill_.filler().depart(rt::now(), parity_wire, "fec");
    counters_.wire_bytes += parity_wire;
  }
  co_return std::expected<void, PumpError>{};
}

platform::runtime::Task<std::expected<bool, PumpError>> LocalPump::write_original(
    const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& packet, std::size_t i, std::size_t n,
    std::uint64_t wire, native_source_work::Encoded* encoded, std::uint64_t quote,
    std::optional<OriginalWritten>* released) {
  if (release_mode()) {
    // The controller paces; the pump only hands the original over.
    if (startup_deadline_passed()) co_return std::unexpected(PumpError(kPacedPastStartup));
    auto scope = release_scope(unit, i, n, encoded, quote, write_admits());
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    // The controller's own pacing is part of the write here.
    const auto handed = rt::now();
    auto receipt = co_await before_deadline(state_.startup_deadline,
                                            ingress_.during(deps_.release->write_original(std::move(*scope), packet)));
    record_.au().add_write(0, micros_between(handed, rt::now()));
    if (!receipt) co_return std::unexpected(PumpError(kWrotePastStartup));
    if (!*receipt) co_return std::unexpected("native RTP packet write failed: " + receipt->error());
    auto* written = std::get_if<OriginalWritten>(&**receipt);
    if (written && released) released->emplace(std::move(*written));
    co_return written != nullptr;
  }
  if (startup_deadline_passed()) co_return std::unexpected(PumpError(kPacedPastStartup));
  const auto pace_from = rt::now();
  const bool paced = (co_await before_deadline(state_.startup_deadline, pace_packet(wire))).has_value();
  if (!paced || startup_deadline_passed()) co_return std::unexpected(PumpError(kPacedPastStartup));
  const auto paced_at = rt::now();
  auto written = co_await before_deadline(state_.startup_deadline, ingress_.during(deps_.writer->write_packet(packet)));
  record_.au().add_write(micros_between(pace_from, paced_at), micros_between(paced_at, rt::now()));
  if (!written) co_return std::unexpected(PumpError(kWrotePastStartup));
  if (!*written) co_return std::unexpected("native RTP packet write failed: " + written->error());
  co_return true;
}

rt::Task<bool> LocalPump::pace_packet(std::uint64_t wire) {
  co_await ingress_.during(pacer_.pace(wire, paced_rate()));
  co_return true;
}

void LocalPump::refresh_discovery() {
  // Only an original under a held lease can be a template's parent.
  if (!deps_.presentation_view || !template_ports_.slot || !template_ports_.source || !repair_->eligible()) return;
  const auto covered = deps_.presentation_view->covered_original();
  if (!covered) return;
  (void)native_templates::refresh_discovery_template(
      history_, template_ports_, native_templates::CoveredOriginal{covered->first, covered->second});
}

bool LocalPump::startup_deadline_passed() const {
  return state_.startup_deadline && rt::now() >= *state_.startup_deadline;
}

double LocalPump::paced_rate() const {
  return native_pacing::paced_rate_bytes_per_s({.target_bps = deps_.target_bps(),
                                                .probe_window_bps = fill_.filler().pacing_rate(rt::now()),
                                                .pace_floor_off = deps_.pace_floor_off,
                                                .game_mode = deps_.game_mode});
}

void LocalPump::sync_probe() {
  if (!deps_.probe_record) return;
  auto closed = fill_.filler().sync({.record = deps_.probe_record(),
                                     .filler_bytes = window_filler_bytes(),
                                     .capped = deps_.probe_capped && !deps_.game_mode,
                                     .release_mode = release_mode()},
                                    rt::now(), pacer_);
  if (!closed) return;
  if (closed->clear_record && deps_.clear_probe_record) deps_.clear_probe_record(closed->window.id);
  if (release_mode()) return;
  const auto& d = closed->departures;
  const auto window_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(closed->window.end - closed->window.start);
  const auto departed =
      d.first_departure && d.last_departure
          ? std::chrono::duration_cast<std::chrono::milliseconds>(*d.last_departure - *d.first_departure)
          : std::chrono::milliseconds(0);
  // What the window's sender offered the link: every byte it wrote since the
  // window opened, over the time since.
  const std::uint64_t written = d.video_bytes + d.repair_bytes + d.fec_bytes + closed->filler_bytes;
  const double open_s = std::max(std::chrono::duration<double>(rt::now() - closed->window.start).count(), 0.001);
  const double offered_kbps = static_cast<double>(written) * 8.0 / open_s / 1000.0;
  TAVRIC_INFO(kPumpTarget, "native RTP probe window", {"probe", std::uint64_t{closed->window.id}},
              {"rate_kbps", std::uint64_t{closed->window.rate_bps / 1000}},
              {"committed_kbps", std::uint64_t{deps_.target_bps() / 1000}},
              {"window_ms", static_cast<std::uint64_t>(window_ms.count())}, {"written_kb", written / 1024},
              {"filler_kb", closed->filler_bytes / 1024}, {"filler_pkts", closed->filler_packets},
              {"video_kb", d.video_bytes / 1024}, {"repair_kb", d.repair_bytes / 1024}, {"fec_kb", d.fec_bytes / 1024},
              {"offered_kbps", offered_kbps}, {"departed_ms", static_cast<std::uint64_t>(departed.count())},
              {"gaps_over_20ms", std::uint64_t{d.gaps_over_20ms}}, {"max_gap_ms", d.max_gap_us / 1000},
              {"max_gap_after", d.max_gap_after}, {"max_gap_before", d.max_gap_before},
              {"filler", std::string_view(closed->window.rate_bps < 1'000'000 ? "padding" : "rtx")},
              {"padding_pkts", closed->padding_packets});
}

std::expected<void, PumpError> LocalPump::dependency_turn() {
  if (!limit_) return {};
  auto due = limit_->turn(rt::now());
  if (!due) return std::unexpected(std::move(due.error()));
  if (!*due) return {};
  ++counters_.key_requests;
  if (deps_.request_keyframe && deps_.request_keyframe(KeyReason::NativeLag)) {
    TAVRIC_INFO(kPumpTarget, "native dependency horizon recovery requested", {"dependent_frames", **due});
  }
  return {};
}

bool LocalPump::interleaved_mode() const {
  return deps_.nacks && !deps_.game_mode && native_repair_obligation::RepairObligations::enabled() &&
         repair_->eligible();
}

void LocalPump::commit_floor(const platform::webrtc::rtp::Packet& packet, bool key_first, bool interleave) {
  const std::uint16_t seq = packet.header.sequence_number;
  const bool eligible = interleave || repair_->eligible();
  // A key's first packet: what was lost before it is not worth a repair.
  if (eligible && key_first) std::erase_if(repair_->pending(), [seq](std::uint16_t s) { return seq_before(s, seq); });
  const auto floor = floor_.written(seq, eligible, key_first);
  if (deps_.nacks) deps_.nacks->set_floor(floor.has_value(), floor.value_or(0));
}

platform::runtime::Task<std::expected<bool, PumpError>> LocalPump::interleaved_pass(InterleaveCounter& counter,
                                                                                    std::size_t i, std::size_t n,
                                                                                    bool interleave) {
  using Out = std::expected<bool, PumpError>;
  if (!counter.due_after(i, n, interleave, deps_.game_mode)) co_return Out{true};
  for (std::size_t take = 0; take < kInterleavedTakes; ++take) {
    auto batch = deps_.nacks->take_timed();
    if (!batch) break;
    repair_->retain(*batch, true, floor_.floor());
  }
  const auto written = [this] { return repair_->counters().resent + repair_->counters().copies; };
  const auto before = written();
  if (!repair_->pending().empty()) {
    const native_repair_history::KeyGate* gate = deps_.request_keyframe ? &stale_gate_ : nullptr;
    auto served = co_await repair_->serve(native_repair_service::kRepairTurn, 1, gate);
    if (!served) co_return std::unexpected(std::move(served.error()));
    if (!*served) co_return Out{false};
    if (written() != before) counter.wrote();
    if (written() != before || !repair_->pending().empty()) co_return Out{true};
  }
  // No NACK waits: a due copy may go, whatever waits in the ingress.
  if (auto copied = co_await repair_->serve_copy(true, floor_.floor()); !copied) {
    co_return std::unexpected(std::move(copied.error()));
  }
  if (written() != before) counter.wrote();
  co_return Out{true};
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::repair_turn() {
  if (deps_.nacks) {
    while (auto batch = deps_.nacks->take_timed()) repair_->retain(*batch, false, floor_.floor());
  }
  const native_repair_history::KeyGate* gate = deps_.request_keyframe ? &stale_gate_ : nullptr;
  auto served = co_await repair_->serve(native_repair_service::kRepairTurn, native_repair_service::kRepairBurst, gate);
  if (!served) co_return std::unexpected(std::move(served.error()));
  // The gate closed during the pass: the next unit must be a key, and one
  // is asked for as after a withheld unit.
  if (!*served) {
    if (auto now_key = state_.cadence.continuity_lost(rt::now())) request_key(*now_key);
  }
  if (auto copied = co_await repair_->serve_copy(false, floor_.floor()); !copied) {
    co_return std::unexpected(std::move(copied.error()));
  }
  co_return std::expected<void, PumpError>{};
}

}  // namespace tavric_host::lane_pump::native_pump
