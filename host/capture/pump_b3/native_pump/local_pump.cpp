/*
 * Takes encoded video units from a paced ingress and writes them out as RTP packets, one at a time
 * at a paced rate. run() is the loop: cadence_ decides whether a unit goes and when a key is asked
 * for, and send_au() claims, times, packetizes, charges and writes it. A unit that can't be sent
 * is skipped and the loop goes on. An error from stamping, cost accounting or the packet writer
 * ends the pump, while a closed ingress ends it with success.
 */
#include "host/capture/pump_b3/native_pump/local_pump.h"

#include <variant>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace tavric_host::pump_b3::native_pump {
namespace {
constexpr std::string_view kPumpTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

std::expected<std::unique_ptr<LocalPump>, PumpError> LocalPump::create(LocalPumpDeps deps,
                                                                       native_rtp_ingress::PacedIngress& ingress) {
  auto pk = native_payload::make_packetizer(deps.packetization,
                                            platform::webrtc::rtp::Sequencer::starting_at(deps.first_sequence), 0);
  if (!pk) return std::unexpected("native RTP packetizer: " + pk.error().message);
  // deps is moved from here on, so the lines below read pump->deps_.
  auto pump = std::unique_ptr<LocalPump>(new LocalPump(std::move(deps), ingress, std::move(*pk)));
  if (pump->deps_.ladder_tx) {
    // The first ladder state goes out before run() starts. Remembering the rate lets record_au()
    // push again only when it changes.
    pump->last_pushed_bps_ = pump->deps_.target_bps();
    push_native_ladder(*pump->deps_.ladder_tx, pump->deps_.packetization.codec, pump->last_pushed_bps_,
                       pump->deps_.ladder_facts);
  }
  return pump;
}

// The cadence_ initializer reads deps_, so deps_ has to stay declared before cadence_ in the
// class.
LocalPump::LocalPump(LocalPumpDeps deps, native_rtp_ingress::PacedIngress& ingress, native_payload::NativePacketizer pk)
    : deps_(std::move(deps)),
      ingress_(ingress),
      pk_(std::move(pk)),
      // AV1 starts closed: its first unit must be a key.
      cadence_(rt::now(), deps_.packetization.codec != native_payload::NativeCodec::Av1),
      pacer_(rt::now()) {}

// The request is counted even when no callback is set, and the callback's answer is ignored.
void LocalPump::request_key(KeyReason reason) {
  ++counters_.key_requests;
  if (deps_.request_keyframe) (void)deps_.request_keyframe(reason);
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::run() {
  for (;;) {
    auto item = co_await ingress_.recv();
    // Asked on each wake before the result is looked at, so a held-back lag request can go out on
    // an error as well as on a unit.
    if (auto due = cadence_.take_due_lag_request(rt::now())) request_key(*due);
    if (!item) {
      if (item.error().is_closed()) co_return std::expected<void, PumpError>{};
      // An error other than closed counts as lag: the cadence may ask for a key and the loop keeps
      // receiving.
      if (auto now_key = cadence_.on_lagged(rt::now())) request_key(*now_key);
      continue;
    }
    const auto verdict =
        cadence_.classify({.key = item->is_key(), .idle_refresh = item->idle_refresh, .bytes = item->data.size()},
                          rt::now(), deps_.cadence);
    // Comes before the send test, because a unit that is held back can still call for a key.
    if (verdict.request) request_key(*verdict.request);
    if (!verdict.send) continue;
    if (auto sent = co_await send_au(*item); !sent) co_return sent;
  }
}

// Ok means the unit was dealt with, not that it was sent. Only a unit whose packets were all
// written reaches record_au().
platform::runtime::Task<std::expected<void, PumpError>> LocalPump::send_au(const video_au::BaseAu& unit) {
  using Ok = std::expected<void, PumpError>;
  // The unit's source-work claim: a unit accounting applies to but nothing
  // could be claimed for is not sent.
  std::optional<native_source_work::Encoded> encoded;
  auto claim = ingress_.take_claim();
  if (auto* claimed = std::get_if<native_source_work::Encoded>(&claim)) {
    encoded.emplace(std::move(*claimed));
  } else if (std::holds_alternative<native_rtp_ingress::Unclaimed>(claim)) {
    // Later deltas may refer to the unit dropped here, so the gate closes along with the key
    // request.
    cadence_.close_gate();
    request_key(KeyReason::NativeLag);
    co_return Ok{};
  }

  const auto advance = clock_.advance(unit.sample_time);
  if (!advance) {
    cadence_.close_gate();
    // The limiter holds back the warning and the key request together; the gate is closed and the
    // unit skipped either way.
    if (invalid_time_requests_.allow(rt::now())) {
      TAVRIC_WARN(kPumpTarget, "native RTP rejected invalid media sample time; requesting reference recovery",
                  {"reason", static_cast<std::uint64_t>(advance.error())}, {"fid", std::uint64_t{unit.fid}},
                  {"src_gen", unit.src_gen});
      request_key(KeyReason::NativeLag);
    }
    co_return Ok{};
  }
  // packetize() is given 0 samples below, so the RTP timestamp moves only by this skip. A unit
  // sampled 40 ms after the last one moves it by 3600 ticks at 90 kHz.
  pk_.packetizer->skip_samples(*advance);
  auto packets = pk_.packetizer->packetize(unit.data.span(), 0);
  if (!packets) {
    TAVRIC_WARN(kPumpTarget, "native RTP packetize failed — skipping AU", {"error", packets.error().message});
    co_return Ok{};
  }
  // Reading the refused length also resets it to 0, so one refusal isn't held against the next
  // unit.
  if (const std::size_t longest = std::exchange(*pk_.refused, 0); longest != 0) {
    // Sending it would put a packet over the MTU on the wire; the encoder
    // resends its parameter sets with the next key.
    ++counters_.refused_units;
    TAVRIC_WARN(kPumpTarget,
                "native RTP unit refused: a NAL unit the payloader cannot split exceeds the MTU; requesting a key",
                {"fid", std::uint64_t{unit.fid}}, {"bytes", std::uint64_t{longest}},
                {"mtu", std::uint64_t{deps_.packetization.mtu}});
    cadence_.close_gate();
    request_key(KeyReason::NativeLag);
    co_return Ok{};
  }
  if (auto r = native_payload::stamp_native_playout_delay(*packets, deps_.playout_delay_id); !r) {
    co_return std::unexpected(r.error().message);
  }
  auto costs = native_payload::packet_costs(*packets, deps_.overhead);
  if (!costs) co_return std::unexpected(costs.error().message);
  // Charged before the first write, so a refused charge ends the pump with none of this unit's
  // packets sent.
  if (encoded && costs->total != 0) {
    if (auto charged = encoded->packetized_cost(costs->total); !charged) {
      co_return std::unexpected(PumpError(charged.error()));
    }
  }

  const auto per_packet = deps_.overhead.per_media_packet().value_or(0);
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const auto& packet = (*packets)[i];
    const std::uint64_t wire = packet.payload_view().size() + per_packet;
    // Worked out for each packet, so a new target takes effect in the middle of a long unit.
    const double rate = native_pacing::paced_rate_bytes_per_s(
        {.target_bps = deps_.target_bps(), .pace_floor_off = deps_.pace_floor_off, .game_mode = deps_.game_mode});
    co_await ingress_.during(pacer_.pace(wire, rate));
    auto written = co_await ingress_.during(deps_.writer->write_packet(packet));
    if (!written) co_return std::unexpected("native RTP packet write failed: " + written.error());
    ++counters_.packets;
    counters_.wire_bytes += wire;
    // Packets with padding count in wire_bytes but earn no copy credit.
    if (packet.padding_size == 0) copy_credit_.add_written(wire);
    if (deps_.tap) deps_.tap->mirror(packet);
  }
  record_au();
  co_return Ok{};
}

void LocalPump::record_au() {
  const std::uint32_t live = deps_.target_bps();
  // A target of 0 is passed over and not remembered, so going from 2,000,000 to 0 and back pushes
  // nothing.
  if (live != 0 && live != last_pushed_bps_ && deps_.ladder_tx) {
    last_pushed_bps_ = live;
    push_native_ladder(*deps_.ladder_tx, deps_.packetization.codec, live, deps_.ladder_facts);
  }
  ++counters_.aus_sent;
  if (summary_due(counters_.aus_sent)) {
    TAVRIC_INFO(kPumpTarget, "native RTP video pump (paced)", {"sent", counters_.aus_sent},
                {"kbps", std::uint64_t{live / 1000}}, {"paced_ms", pacer_.waited_us() / 1000});
  }
}

}  // namespace tavric_host::pump_b3::native_pump
