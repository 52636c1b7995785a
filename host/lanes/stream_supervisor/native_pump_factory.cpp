#include "host/lanes/stream_supervisor/native_pump_factory.h"

#include <unistd.h>

#include <utility>

#include "host/capture/native_rtp_ingress/paced_ingress.h"
#include "host/lanes/lane_pump/native_pump/ledger_view.h"
#include "host/policy/native_rtp_feedback/switches.h"
#include "platform/log/log.h"

namespace tavric_host::stream_supervisor {
namespace {
namespace rt = platform::runtime;
namespace np = lane_pump::native_pump;
constexpr std::string_view kFactoryTarget = "tavric_host::stream_supervisor::native_pump";

void report_opened(std::optional<LaneOpenedSender>& opened, LaneOpened result) {
  if (opened) (void)std::exchange(opened, std::nullopt)->send(std::move(result));
}

// Says what the pump wrote when its body ends, however it ends: stopped,
// failed, or dropped with the session (the units written whole are what
// the viewer can have decoded).
class PumpTally {
 public:
  explicit PumpTally(const np::LocalPump& pump) : pump_(pump) {}
  PumpTally(const PumpTally&) = delete;
  PumpTally& operator=(const PumpTally&) = delete;
  ~PumpTally() {
    const auto& c = pump_.counters();
    TAVRIC_INFO(kFactoryTarget, "native RTP video pump finished", {"sent", c.aus_sent}, {"packets", c.packets},
                {"tail_pads", c.tail_pads}, {"filler_packets", c.filler_packets}, {"withheld", c.withheld_units},
                {"dropped", c.dropped_units}, {"refused", c.refused_units}, {"sentinel_pads", c.sentinel_pads},
                {"quiet_repairs", c.quiet_repairs});
  }

 private:
  const np::LocalPump& pump_;
};

// The pump's view of the probe window the session's rate controller
// publishes in the send book.
void bind_probe_record(np::LocalPumpDeps& deps, const std::shared_ptr<native_rtp_feedback::SendBookCell>& book) {
  if (!book) return;
  deps.probe_record = [book]() -> std::optional<lane_pump::native_pacing::ProbeWindow> {
    auto locked = book->lock();
    const auto& w = locked.book.probe_window();
    if (!w) return std::nullopt;
    return lane_pump::native_pacing::ProbeWindow{
        .start = w->start, .end = w->end, .id = w->id, .rate_bps = w->rate_bps};
  };
  deps.clear_probe_record = [book](std::uint32_t id) { book->lock().book.clear_probe_window_if(id); };
  deps.probe_capped = native_rtp_feedback::probe_safety();
}

// The pump under the session's watch (none: alone); the pump's body runs
// inside this task, so dropping it (the stop) drops the body at once.
rt::Task<native_recovery::PumpResult> run_watched(std::optional<native_recovery::Watch> watch, np::LocalPump& pump) {
  if (!watch) {
    auto ended = co_await pump.run();
    co_return ended;
  }
  auto ended = co_await watch->run(pump.run());
  co_return ended;
}

// What quiet repair and the tail sentinel read: the session's ledger, the
// primary chain's source and generation, and the session's gate.
void bind_presentation_view(np::LocalPumpDeps& deps, const NativePumpSession& session) {
  if (session.presentation) deps.presentation_view = std::make_shared<np::LedgerView>(session.presentation);
  deps.chain_source = session.chain_source;
  deps.chain_src_gen = session.chain_src_gen;
  deps.primary = session.primary;
  deps.source_admission = session.source_admission;
  deps.gate_observes_recovery = session.gate_observes_recovery;
}

}  // namespace

// The pump's body: built on the task that runs it, so that dropping the
// task (the stop) drops the pump and then its ingress.
rt::Task<Result> run_native_pump(NativePumpSession session, rt::broadcast::Receiver<video_au::BaseAu> base,
                                 std::shared_ptr<StopSignal> stop, std::optional<LaneOpenedSender> opened) {
  if (!session.numbers) session.numbers = std::make_shared<np::PumpNumbers>();
  native_rtp_ingress::PacedIngress ingress(std::move(base));
  if (session.queue_pressure) ingress.set_pressure(session.queue_pressure);
  if (session.stats) {
    if (auto work = session.stats->source_work()) ingress.set_source_work(std::move(*work), session.source_admission);
  }
  auto stats = session.stats;
  // The ladder's sharpness is the primary chain's, as it is at each push.
  if (!session.ladder_facts.hints && session.primary) session.ladder_facts.hints = session.primary->shared_hints();
  const auto identities = np::draw_pump_identities(*session.numbers, np::first_key_wire_trace_on(session.codec));
  np::LocalPumpDeps deps{
      .packetization = {.mtu = session.protection ? kNativeProtectedMtu : kNativeMtu, .codec = session.codec},
      .writer = session.writer,
      .request_keyframe = session.request_keyframe,
      .target_bps = [stats] { return stats ? stats->target_bps() : adaptive::kDefaultNativeStartBps; },
      .overhead = session.overhead,
      .playout_delay_id = session.playout_delay_id,
      .game_mode = session.game_mode,
      .pace_floor_off = session.pace_floor_off,
      .ladder_tx = session.ladder_tx.get(),
      .ladder_sink = session.ladder_sink,
      .ladder_facts = session.ladder_facts,
      .tap = session.tap,
      .first_sequence = session.first_sequence,
      .key_request = session.key_request,
      .context = {.wire_trace_pump = identities.wire_trace_pump,
                  .repair_owner = identities.repair_owner,
                  .gated = bool(session.gate_admits)},
      .admit = {.gate_admits = session.gate_admits},
      .startup_key_delivered = session.startup_key_delivered,
      .pid = static_cast<std::uint32_t>(::getpid()),
      .protection = session.protection,
      .release = session.release,
      .nacks = session.nacks,
      .rtx = session.rtx,
      .send_book = stats ? stats->send_book() : nullptr,
      .rtx_counter = stats ? stats->rtx_counter() : nullptr,
      .wire_turn = session.wire_turn,
      .presentation = session.presentation,
      .startup_repair = session.startup_repair,
      .recovery_watch = session.recovery_watch,
      .arm_recovery = session.arm_recovery,
      .key_request_woken = session.key_request_woken,
  };
  bind_presentation_view(deps, session);
  bind_probe_record(deps, deps.send_book);
  deps.padding_slot = session.padding_slot;
  if (stats) {
    // Asked by a template's check on the controller's task: no pump state.
    deps.source_work_open = [weak = std::weak_ptr(stats)] {
      const auto live = weak.lock();
      const auto work = live ? live->source_work() : std::nullopt;
      return work && !work->snapshot().closed;
    };
  }
  if (stats) deps.send_stats_changed = stats->send_stats_changed();
  // The first key from the capture side, when the session holds a claim.
  np::StartupKeySide* side = nullptr;
  np::StartupHold hold;
  auto claim = session.startup_claim && session.startup_side ? session.startup_claim() : nullptr;
  if (claim) {
    side = session.startup_side.get();
    np::StartupInputs inputs{.claim = std::move(claim),
                             .startup_reservation = session.startup_reservation,
                             .packetization = deps.packetization,
                             .overhead = session.overhead};
    auto beginning = np::begin_startup(std::move(inputs), *side, ingress, hold);
    auto begun = co_await std::move(beginning);
    if (!begun) {
      report_opened(opened, std::unexpected(begun.error()));
      co_return fail("native RTP pump start-up failed: " + begun.error());
    }
    deps.startup_claim_given = true;
    deps.admit.side = side;
    deps.admit.replacement_claim = session.startup_claim;
  }
  auto pump = np::LocalPump::create(std::move(deps), ingress, std::move(hold));
  if (!pump) {
    report_opened(opened, std::unexpected(pump.error()));
    co_return fail("native RTP pump set-up failed: " + pump.error());
  }
  report_opened(opened, LaneOpened{});
  if (session.start_key && session.force_key && side == nullptr) session.force_key("native-pump-start");
  const PumpTally tally(**pump);
  auto ended = co_await until_stopped(*stop, run_watched(session.recovery_watch, **pump));
  if (!ended || *ended) co_return Result{};
  co_return fail("native RTP pump failed: " + ended->error());
}

rt::Task<Result> NativePumpFactory::start(rt::broadcast::Receiver<video_au::BaseAu> base,
                                          std::shared_ptr<StopSignal> stop, std::optional<LaneOpenedSender> opened,
                                          const feedback::SharedLedger&, feedback::ByteLedger&) {
  return run_native_pump(session_, std::move(base), std::move(stop), std::move(opened));
}

}  // namespace tavric_host::stream_supervisor
