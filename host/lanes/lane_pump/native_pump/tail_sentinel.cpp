/*
 * Decides whether a packet may be parked for a repeat write and whether that write is still wanted
 * when it falls due. The arm methods test the session's ports, then store the packet with its
 * source, generation and unit id in the shared sentinel state. Once the caller has taken the
 * sentinel from that state, wanted() compares those stored values with what the ports report at
 * that moment.
 */
#include "host/lanes/lane_pump/native_pump/tail_sentinel.h"

#include <chrono>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
namespace rt = platform::runtime;
constexpr std::string_view kTailTarget = "tavric_host::pump_b3::native_pump";
// The first key's sentinel writes its pad again this long after the first.
constexpr rt::Duration kFirstKeySentinelDelay = std::chrono::seconds(1);
}  // namespace

bool TailSentinel::may_arm() const {
  return ports_.gate_admits && ports_.gate_admits() && ports_.presentation && ports_.presentation->available();
}

// With no chain_source port this gives the default identity, the same fallback wanted() uses, so
// the two still compare equal.
native_presentation::SourceIdentity TailSentinel::source() const {
  return ports_.chain_source ? ports_.chain_source() : native_presentation::SourceIdentity{};
}

void TailSentinel::arm_first_key(const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& pad) {
  if (!native_wire::native_first_key_tail_sentinel_on() || ports_.idle_tail_discovery || ports_.quiet_repair_on ||
      sentinel_.first_key_armed()) {
    return;
  }
  if (!may_arm()) return;
  (void)sentinel_.arm({.packet = pad,
                       .source = source(),
                       .due = rt::now() + kFirstKeySentinelDelay,
                       .src_gen = unit.src_gen,
                       .fid = unit.fid,
                       .remaining = 1});
}

void TailSentinel::arm_idle(const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& last) {
  if (!ports_.idle_tail_discovery || !ports_.h264 || ports_.game_mode || !ports_.rtx || !ports_.rtx->get() ||
      !last.header.marker) {
    return;
  }
  if (!may_arm()) return;
  sentinel_.arm_idle({.packet = last, .source = source(), .src_gen = unit.src_gen, .fid = unit.fid}, rt::now());
}

// take() empties the state, so a second call finds nothing and does not log.
void TailSentinel::retire() {
  if (auto s = sentinel_.take()) {
    TAVRIC_DEBUG(kTailTarget, "native first-key tail sentinel retired by later media", {"fid", std::uint64_t{s->fid}},
                 {"seq", std::uint64_t{s->packet.header.sequence_number}});
  }
}

std::function<bool()> TailSentinel::wanted(const native_wire::NativeTailSentinel& s,
                                           native_rtp_ingress::SourceCheck open) const {
  // Captures neither this nor s, so the caller may move s away and still call the check.
  return [open = std::move(open), game = ports_.game_mode, gate = ports_.gate_admits, chain_gen = ports_.chain_src_gen,
          chain_source = ports_.chain_source, presentation = ports_.presentation, src_gen = s.src_gen,
          source = s.source, fid = s.fid] {
    if (!(*open)() || game || !gate || !gate()) return false;
    // A missing chain_src_gen port reads as generation 0: a sentinel of generation 0 passes, one
    // of generation 7 is refused.
    if ((chain_gen ? chain_gen() : 0) != src_gen) return false;
    if ((chain_source ? chain_source() : native_presentation::SourceIdentity{}) != source) return false;
    return presentation && presentation->available() && !presentation->presented_exact(src_gen, fid);
  };
}

}  // namespace tavric_host::lane_pump::native_pump
