// A unit the pump stopped part-way (its admission ended, the release
// discarded it, or a write did not settle): the numbers it never used go
// back, its presentation and repairs are let go, and the key it now needs is
// asked for.
#include "host/lanes/lane_pump/native_pump/local_pump.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
constexpr std::string_view kPumpTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

void LocalPump::withhold_unit(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                              std::size_t written) {
  ++counters_.withheld_units;
  // The packets from `written` on never went out: their numbers go back,
  // newest first, so the next packet follows the last one on the wire. A
  // gap would be NACKed for numbers nothing carried, which no repair can
  // answer. Only the numbers handed out last can go back; any other number
  // drawn since leaves the rest spent.
  std::size_t returned = 0;
  for (std::size_t k = packets.size(); k > written; --k) {
    if (!media_seq_->give_back(packets[k - 1].header.sequence_number)) break;
    ++returned;
  }
  TAVRIC_INFO(kPumpTarget, "native RTP unit withheld", {"fid", std::uint64_t{unit.fid}}, {"key", unit.is_key()},
              {"written", std::uint64_t{written}}, {"unwritten", std::uint64_t{packets.size() - written}},
              {"numbers_returned", std::uint64_t{returned}},
              {"next_seq", std::uint64_t{written < packets.size() ? packets[written].header.sequence_number : 0U}});
  if (unit.is_key()) key_repair_.give_up();
  if (presentation_) (void)(*presentation_)->withdrawn_au(unit.src_gen, record_.au().rtp_ts, written != 0, nullptr);
  if (unit.is_key()) recoveries_.drop();
  if (record_.traced()) record_.log_first_key_trace("native first-key wire trace withheld");
  hevc_diag_.finished(unit, record_.au().rtp_ts, record_.au().packets, written, true);
  history_.current_au_is_key = false;
  // The viewer has part of this unit or none of it, and the next delta
  // would refer to it: the gate stays shut until a key, and that key is
  // asked for now (or once the lag spacing has passed). Nothing else would
  // ask: with the numbers given back the viewer sees no gap to report.
  // A unit stopped because the session's gate shut is not asked for now:
  // the refusal would be all that came of it.
  if (const auto admits = write_admits(); admits && !admits()) {
    state_.cadence.continuity_lost_unadmitted(rt::now());
  } else if (auto now_key = state_.cadence.continuity_lost(rt::now())) {
    request_key(*now_key);
  }
  if (deps_.admit.clear_repair_history) deps_.admit.clear_repair_history();
}

}  // namespace tavric_host::lane_pump::native_pump
