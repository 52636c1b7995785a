// The repair of an original the congestion controller owns: it goes back
// through the controller under the original's lease, bounded by the same
// deadline the history judges staleness with, and the pacer asks, before it
// releases the packet, whether the repair still holds (deadline, game mode,
// admission, the caller's own wish, the route and overheads read at
// selection, the original's age and the RTX stream it was built for).
//
//   auto verdict = co_await selected_repair(history, seq, {.rtx = rtx, .binding = writer, ...});
//   // RepairRetired without an error: too late, nothing was written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_selected_repair {

namespace rtp = platform::webrtc::rtp;
using native_repair_history::NativeRepairHistory;
using native_repair_history::RepairVerdict;
using platform::runtime::Duration;
using platform::runtime::Instant;

// The send book's four per-packet byte counts; the last two are paid by
// every packet on the wire.
struct Overheads {
  std::uint64_t counts[4] = {0, 0, 0, 0};
  friend bool operator==(const Overheads&, const Overheads&) = default;
};

struct SelectedRepair {
  rtp::Packet rtx;
  native_rtp_feedback::RtxWriter binding;
  std::shared_ptr<native_rtp_feedback::SendBookCell> send_book;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx_slot;
  // Read under the send-book lock.
  std::function<Overheads(const native_rtp_feedback::SendBook&)> overheads;
  std::function<bool()> game_mode;
  std::function<bool()> admits;                        // the admission gate, when there is one
  std::shared_ptr<const std::function<bool()>> extra;  // the caller still wants the write
  std::optional<native_rtp_feedback::RepairIdentity> tag;
  std::optional<Instant> completion_cutoff;
  std::optional<Instant> caller_deadline;
  std::function<Instant()> clock;
};

// What goes on the wire for `rtx`: its marshalled size, the third and
// fourth counts and 8; an error when that does not fit 16 bits.
std::expected<std::uint16_t, std::string> repair_wire_size(std::size_t marshalled, const Overheads& o);

platform::runtime::Task<std::expected<RepairVerdict, std::string>> selected_repair(NativeRepairHistory& history,
                                                                                   std::uint16_t seq,
                                                                                   SelectedRepair in);

}  // namespace tavric_host::lane_pump::native_selected_repair
