// Quiet repair's bookkeeping beside the repair obligations: the packets of
// the last unit before a pause are resent unasked while the viewer has not
// shown the key that recovery waits for. One episode at a time covers the
// obligations of one source generation; each obligation may be armed for
// quiet repair under the RTX binding current at the time, one of them is the
// episode's tail (at most two tail repairs, 250 ms apart), and a reported
// loss earns a repair of its own ("loss" tickets, outside that budget).
//
//   quiet.begin_quiet_episode(obligations, original_tag, written + 100ms, span);
//   quiet.arm_quiet(obligations, seq, ts, src_gen, route, writer_key, rtx, now, span);
//   if (auto next = quiet.next_quiet_ticket(obligations, now, span)) ... at next->due:
//     if (quiet.quiet_permits(obligations, next->ticket, now, span, route, writer_key, binding)) write, then
//       quiet.commit_quiet(obligations, next->ticket, now, binding);
//
// Every refusal is a false or none answer. Pump task only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::native_quiet_repair {

using native_repair_obligation::Binding;
using native_repair_obligation::Obligation;
using native_repair_obligation::RepairIdentity;
using native_repair_obligation::RepairObligations;
using native_repair_obligation::Token;
using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr Duration kQuietSpacing = std::chrono::milliseconds(250);
inline constexpr std::uint8_t kTailRepairs = 2;

struct QuietTicket {
  Instant deadline{};
  RepairIdentity tag;
  std::uint64_t episode_token = 0;
  std::uint32_t rtp_ts = 0;
  bool exempt = false;  // loss-driven: outside the tail budget and the copy credit
};

struct DueTicket {
  QuietTicket ticket;
  Instant due{};
};

// The RTX writer an obligation was armed under; `keep` holds the writer.
struct QuietBinding {
  Binding binding;
  std::shared_ptr<const void> keep;
};

class QuietRepair {
 public:
  bool begin_quiet_episode(const RepairObligations& o, const RepairIdentity& original, Instant first_due,
                           Duration span);
  void select_quiet_tail(const RepairObligations& o, const std::optional<RepairIdentity>& original);
  std::optional<Instant> advance_quiet_prefix(const RepairObligations& o, const RepairIdentity& original);
  bool arm_quiet(const RepairObligations& o, std::uint16_t osn, std::uint32_t rtp_ts, std::uint64_t src_gen,
                 std::uint64_t route, std::uintptr_t writer_key, const QuietBinding& rtx, Instant now, Duration span);
  void retire_quiet(const RepairObligations& o, std::uint16_t osn);
  std::optional<RepairIdentity> quiet_original(const RepairObligations& o, std::uint16_t osn) const;
  std::optional<QuietTicket> quiet_ticket(const RepairObligations& o, std::uint16_t osn, Instant due, Duration span,
                                          bool exempt) const;
  std::optional<DueTicket> next_quiet_ticket(const RepairObligations& o, Instant now, Duration span);
  bool quiet_permits(const RepairObligations& o, const QuietTicket& ticket, Instant now, Duration span,
                     std::uint64_t route, std::uintptr_t writer_key, const Binding& rtx) const;
  bool commit_quiet(RepairObligations& o, const QuietTicket& ticket, Instant now, const Binding& rtx);

  // The episode ends: no longer active, no tail marked. Its end and anchor
  // stay, so the next one must be anchored to a newer original.
  void close_episode(const RepairObligations& o);
  // The history was cleared: the episode and every mark are forgotten.
  void clear();

  const std::optional<Instant>& episode_end() const noexcept { return episode_end_; }
  Instant next_quiet_at() const noexcept { return next_quiet_at_; }
  Duration first_due_offset() const noexcept { return first_due_offset_; }
  bool episode_active() const noexcept { return episode_active_; }
  std::uint8_t episode_quiet_count() const noexcept { return episode_quiet_count_; }
  const RepairIdentity& episode_tag() const noexcept { return episode_tag_; }

 private:
  struct Mark {
    Token token;
    std::optional<Instant> until;
    QuietBinding binding;
    bool tail = false;
    std::uint8_t count = 0;
    bool retired = false;
  };
  // The mark of the obligation now holding `osn`; a mark left by an earlier
  // original with the same number is dropped first.
  Mark* mark_of(const Obligation& ob);
  const Mark* mark_of(const Obligation& ob) const;
  bool is_original_of(const Obligation& ob, const RepairIdentity& tag) const;

  std::unordered_map<std::uint16_t, Mark> marks_;
  std::optional<Instant> episode_end_;
  Instant next_quiet_at_{};
  Duration first_due_offset_{};
  Duration episode_span_{};
  RepairIdentity episode_tag_;
  bool episode_active_ = false;
  std::uint8_t episode_quiet_count_ = 0;
};

}  // namespace tavric_host::lane_pump::native_quiet_repair
