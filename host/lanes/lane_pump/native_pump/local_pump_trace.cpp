// The pump's traces of its first key and of an AV1 pump's first keys,
// following a NACK of one of their packets through the repair service's
// steps.
#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {

// Either trace, both or neither may hold the repaired packet, and each is checked on its own. A
// Written step for osn 120 that sits in both logs two lines: the first-key one, then the AV1 one.
// Nothing is changed here; the method only reads the pump's records.
void LocalPump::trace_repair(const native_repair_service::RepairTrace& t) const {
  using Step = native_repair_service::RepairStep;
  constexpr std::string_view kServiceTarget = "tavric_host::pump_b3::native_repair_service";
  const std::uint64_t osn = t.osn;
  // Before a first key is traced this is empty, and a number outside that key's packets fails the
  // lookup; both cases skip the switch and go on to the AV1 check.
  const auto& first = record_.first_key_trace();
  if (first && first->sequence_numbers().contains(t.osn)) {
    const auto& u = first->unit();
    // A pump with no trace id is logged as pump 0, so the field is present on every first-key
    // line.
    const std::uint64_t pump = deps_.context.wire_trace_pump.value_or(0), pid = deps_.pid, ssrc = first->ssrc(),
                        fid = u.fid, rtp_ts = u.rtp_ts;
    switch (t.step) {
      case Step::Selected:
        TAVRIC_INFO(kServiceTarget, "native first-key NACK selected", {"pid", pid}, {"pump", pump},
                    {"media_ssrc", ssrc}, {"src_gen", u.src_gen}, {"fid", fid}, {"rtp_ts", rtp_ts}, {"osn", osn},
                    {"history_hit", true}, {"tail_padding", t.tail_padding}, {"repair_rtx", t.repair_rtx});
        break;
      case Step::Coalesced:
        TAVRIC_INFO(kServiceTarget, "native first-key NACK coalesced", {"pid", pid}, {"pump", pump},
                    {"media_ssrc", ssrc}, {"src_gen", u.src_gen}, {"fid", fid}, {"rtp_ts", rtp_ts}, {"osn", osn});
        break;
      case Step::HistoryMiss:
        TAVRIC_INFO(kServiceTarget, "native first-key NACK history miss", {"pid", pid}, {"pump", pump},
                    {"media_ssrc", ssrc}, {"src_gen", u.src_gen}, {"fid", fid}, {"rtp_ts", rtp_ts}, {"osn", osn},
                    {"history_hit", false});
        break;
      // Both deferrals log the same message; the reason field tells them apart, and only this one
      // carries the pending count.
      case Step::DeferredBudget:
        TAVRIC_INFO(kServiceTarget, "native first-key NACK deferred", {"pid", pid}, {"pump", pump},
                    {"media_ssrc", ssrc}, {"src_gen", u.src_gen}, {"fid", fid}, {"rtp_ts", rtp_ts}, {"osn", osn},
                    {"pending", std::uint64_t{t.pending}}, {"reason", "repair-turn-budget"});
        break;
      case Step::DeferredPadUnbound:
        TAVRIC_INFO(kServiceTarget, "native first-key NACK deferred", {"pid", pid}, {"pump", pump},
                    {"media_ssrc", ssrc}, {"src_gen", u.src_gen}, {"fid", fid}, {"rtp_ts", rtp_ts}, {"osn", osn},
                    {"reason", "pad-rtx-unbound"});
        break;
      // An absent RTX sequence number or SSRC is logged as 0, an absent payload type as "None".
      // The send time is the clock read here while tracing, not a value the step carries.
      case Step::Written:
        TAVRIC_INFO(kServiceTarget, "native first-key repair written", {"pid", pid}, {"pump", pump},
                    {"media_ssrc", ssrc}, {"src_gen", u.src_gen}, {"fid", fid}, {"rtp_ts", rtp_ts}, {"osn", osn},
                    {"rtx_seq", std::uint64_t{t.rtx_seq.value_or(0)}},
                    {"rtx_ssrc", std::uint64_t{t.rtx_ssrc.value_or(0)}},
                    {"rtx_pt", t.rtx_pt ? std::to_string(*t.rtx_pt) : std::string("None")},
                    {"wire_bytes", t.wire_bytes}, {"sent_us", record_.us_at(rt::now())});
        break;
    }
  }
  // The AV1 trace covers written repairs only, so the earlier steps end here, as does a pump that
  // has no such trace.
  if (t.step != Step::Written || !av1_trace_) return;
  const auto& cold = av1_trace_->packets();
  // Each entry brings its own fid, generation and timestamp, because the traced packets can belong
  // to different keys.
  const auto it = cold.find(t.osn);
  if (it == cold.end()) return;
  TAVRIC_INFO(kServiceTarget, "native AV1 cold repair written", {"fid", std::uint64_t{it->second.fid}},
              {"src_gen", it->second.src_gen}, {"rtp_ts", std::uint64_t{it->second.rtp_timestamp}},
              {"media_ssrc", std::uint64_t{it->second.ssrc}}, {"osn", osn},
              {"rtx_seq", std::uint64_t{t.rtx_seq.value_or(0)}}, {"rtx_ssrc", std::uint64_t{t.rtx_ssrc.value_or(0)}},
              {"rtx_pt", t.rtx_pt ? std::to_string(*t.rtx_pt) : std::string("None")}, {"wire_bytes", t.wire_bytes},
              {"sent_us", record_.us_at(rt::now())});
}

}  // namespace tavric_host::lane_pump::native_pump
