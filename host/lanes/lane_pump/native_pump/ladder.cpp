#include "host/lanes/lane_pump/native_pump/ladder.h"

namespace tavric_host::lane_pump::native_pump {

NativeLadderState native_ladder_state(NativeCodec codec, std::uint32_t bps, const LadderFacts& facts) {
  const bool sharp = facts.hints ? facts.hints->host_sharp.load(std::memory_order_relaxed) : facts.sharp;
  // A rate reaches a rung once it passes the rung's threshold less one.
  std::size_t idx = 0;
  for (std::size_t i = 1; i < std::size(kNativeRungsBps); ++i) {
    if (bps > kNativeRungsBps[i] - 1) idx = i;
  }
  return {.rung_index = 7 - idx,
          .last_rung = 7,
          .reserved = 0,
          .rung_kbps = kNativeRungsBps[idx] / 1000,
          .top_kbps = kNativeRungsBps[7] / 1000,
          .fps_cap = facts.fps_cap,
          .codec = static_cast<std::uint8_t>(codec),
          .sharp = sharp ? std::uint8_t{1} : std::uint8_t{0},
          .software = facts.software ? std::uint8_t{1} : std::uint8_t{0}};
}

void push_native_ladder(platform::runtime::watch::Sender<NativeLadderState>& ladder_tx, NativeCodec codec,
                        std::uint32_t bps, const LadderFacts& facts) {
  if (ladder_tx.receiver_count() == 0) return;
  const NativeLadderState state = native_ladder_state(codec, bps, facts);
  ladder_tx.send_modify([&](NativeLadderState& s) { s = state; });
}

void push_native_ladder(LadderSink& sink, NativeCodec codec, std::uint32_t bps, const LadderFacts& facts) {
  if (!sink.listened()) return;
  sink.publish(native_ladder_state(codec, bps, facts));
}

}  // namespace tavric_host::lane_pump::native_pump
