// Quiet repair's episode as the pump drives it: after a unit the stream goes
// quiet on, its packets are resent unasked while the viewer has not shown
// the unit, so a lost tail packet is not noticed only at the next frame.
// `State::begin` opens (or moves on) an episode after each unit sent,
// `State::poll_at` arms the unit's originals and answers the next quiet
// ticket and when it is due, and at the episode's end asks for one key
// (reason NativeLag) through the gate, again no sooner than 250 ms later
// while no recovery attempt takes it. Which packets may go, and how often,
// is the history's `QuietRepair`; this file only drives it.
//
//   if (quiet_repair_on && !packets.empty()) state.begin(history, ports, packets.back(), src_gen, fid, now);
//   auto due = state.poll_at(history, ports, {.floor = floor, .allowed = open, .eligible = ok}, now);
//   if (due.ticket) ... at due.ticket->due: write it under state.authority(ports, open_check, ticket)
//
// What the presentation and the key recovery answer comes through
// `Presentation` and `KeyRecovery`; every failed condition ends or pauses
// the episode without an error. Pump task only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/capture/native_capture_source/identity.h"
#include "host/lanes/lane_pump/native_repair/native_presentation.h"
#include "host/lanes/lane_pump/native_repair/native_quiet_repair.h"
#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/policy/native_fec/repair_rtt.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_quiet_pump {

using native_quiet_repair::DueTicket;
using native_quiet_repair::QuietBinding;
using native_quiet_repair::QuietTicket;
using native_repair_history::NativeRepairHistory;
using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr std::string_view kTarget = "tavric_host::pump_b3::native_quiet_pump";
inline constexpr Duration kFirstDue = std::chrono::milliseconds(100);
inline constexpr Duration kRetrySpacing = std::chrono::milliseconds(250);
// The key request's reason at an episode's end (NativeLag).
inline constexpr std::uint8_t kNativeLagReason = 12;

// TAVRIC_NATIVE_QUIET_REPAIR: on only when exactly "1"; read once.
extern const platform::env::Switch<bool> kQuietRepair;
bool enabled();

using native_presentation::Anchor;
using native_presentation::LossAnchor;
using native_presentation::Presentation;
using native_presentation::SourceIdentity;

// The repair history's key-frame recovery through the pump's gate.
class KeyRecovery {
 public:
  virtual ~KeyRecovery() = default;
  // A recovery attempt the history asked for is running.
  virtual bool attempt() const = 0;
  // The anchor of the last attempt that ended presented.
  virtual std::optional<Anchor> presented_anchor() const = 0;
  // Asks for a key through the gate; true when accepted.
  virtual bool request_observed(std::uint8_t reason) = 0;
};

// The RTX writer bound now, and the key the obligations know it by.
struct RtxView {
  QuietBinding rtx;
  std::uintptr_t writer_key = 0;
};

// What quiet repair reads of the session and its primary chain; each read
// is short (the RTX slot's and the send book's locks are the ports').
struct Ports {
  std::shared_ptr<const Presentation> presentation;
  // The primary capture chain: an episode takes its source and generation
  // when it begins and holds only while the chain still `admits` them.
  std::shared_ptr<const chain_api::ChainPort> primary;
  // Without the chain's port, the same two reads of it.
  std::function<SourceIdentity()> chain_source;
  std::function<std::uint64_t()> chain_src_gen;
  // Absent without a gate: the gate observes native recovery.
  std::function<bool()> gate_observes_recovery;
  std::shared_ptr<KeyRecovery> recovery;
  std::function<std::optional<RtxView>()> rtx_writer;
  std::function<native_fec::RepairRttSnapshot()> rtt;
  // An RTX copy's wire bytes for a payload of this length.
  std::function<std::uint64_t(std::size_t payload)> rtx_wire;
  // The authority's clock; absent, the runtime's.
  std::function<Instant()> clock;
};

// The episode length: the fixed stale-NACK age, else the repair bound.
Duration episode_length(const NativeRepairHistory& history, const native_fec::RepairRttSnapshot& rtt);

// An original quiet repair may resend: no padding, a payload, and not
// serially before a set repair floor.
bool eligible_original(const platform::webrtc::rtp::Packet& packet, const std::optional<std::uint16_t>& floor);

struct PollInput {
  std::optional<std::uint16_t> floor;
  // The paced ingress is open and its broadcast has a sender.
  bool allowed = false;
  // The repair history may serve (RTX bound, not game mode).
  bool eligible = false;
};

// A ticket and when it is due; or an instant to poll again; or neither.
struct Poll {
  std::optional<DueTicket> ticket;
  std::optional<Instant> at;
};

using Authority = std::shared_ptr<const std::function<bool()>>;

class State {
 public:
  enum class Phase : std::uint8_t { Inactive, FirstTail, LaterTail };

  // After a unit's send, with its last packet.
  void begin(NativeRepairHistory& history, const Ports& ports, const platform::webrtc::rtp::Packet& last,
             std::uint64_t src_gen, std::uint32_t fid, Instant now);
  Poll poll_at(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now);
  // Whether the episode as it stands now may still write `ticket`; asked
  // again while the write waits for pacing.
  Authority authority(const Ports& ports, std::function<bool()> source_open, const QuietTicket& ticket) const;

  Phase phase() const noexcept { return phase_; }
  bool owned() const noexcept { return owned_; }
  Instant deadline() const noexcept { return deadline_; }
  const std::optional<Instant>& retry_at() const noexcept { return retry_at_; }
  const Anchor& tail_anchor() const noexcept { return tail_anchor_; }
  const Anchor& newest_anchor() const noexcept { return newest_anchor_; }
  std::uint32_t fid() const noexcept { return fid_; }

 private:
  void end(NativeRepairHistory& history);
  // Every condition an active episode needs; false ends it.
  bool holds(const NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now) const;
  void advance_tail(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now);
  // After an owned expiry; true when the poll should start again.
  bool after_owned(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now, bool& done);
  Poll expire(NativeRepairHistory& history, const Ports& ports, Instant now);
  Poll arm_and_ticket(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now);

  Phase phase_ = Phase::Inactive;
  Anchor previous_tail_{};
  // The primary chain's source and generation when the episode began.
  native_capture_source::Identity chain_{};
  Instant deadline_{};
  std::optional<Instant> retry_at_;
  std::uint64_t src_gen_ = 0;
  Anchor tail_anchor_{};
  Anchor newest_anchor_{};
  std::uint32_t fid_ = 0;
  bool owned_ = false;
};

}  // namespace tavric_host::lane_pump::native_quiet_pump
