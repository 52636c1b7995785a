// How a native pump's first key reaches the viewer, and the start-up
// checks every later unit passes before the pump classifies it.
//
// At set-up, with a start-up key claim, the pump tries in order: the
// capture side's cached start-up unit (used only when nothing newer is
// waiting, priced with the same IP quote as every unit and put at the head
// of the ingress), then a warm start-up, then an ordinary start-up key.
// A warm start-up holds a fence that admits only the key the capture side
// proved for this viewer, until that key is sent or 20 s have passed; a
// proof the capture side cannot give hands the claim back for an ordinary
// key.
//
//   auto r = co_await begin_startup(std::move(inputs), side, ingress, hold);
//   ...
//   switch (auto v = state.admit(ctx, unit, checks); v.value()) { ... }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "host/capture/native_rtp_ingress/paced_ingress.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/lanes/lane_pump/native_pump/pump_state.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_pump {

inline constexpr rt::Duration kCachedStartupWait = std::chrono::milliseconds(50);
inline constexpr rt::Duration kWarmStartupDeadline = std::chrono::seconds(20);

// What a warm preparation answered: fenced (the fence), busy, stale or
// unavailable (the claim back, unarmed), or refused (no current source key).
struct WarmPrepared {
  enum class Kind : std::uint8_t { Fenced, Busy, Stale, Unavailable, Refused };
  Kind kind = Kind::Unavailable;
  std::unique_ptr<WarmFence> fence;
  std::unique_ptr<StartupClaim> claim;
};

// The capture side's start-up key services.
class StartupKeySide {
 public:
  virtual ~StartupKeySide() = default;
  // The seeded start-up unit of `reservation`, none when refused. The pump
  // waits for it at most 50 ms.
  virtual rt::Task<std::optional<CachedStartupAu>> take_seeded_startup_au(std::uint64_t reservation, bool hevc) = 0;
  virtual bool warm_startup_required(std::uint64_t reservation) = 0;
  // Asks the capture side to hand the pump a fresh start-up key.
  virtual void stage_seeded_startup_key(std::uint64_t expected_src_gen, std::uint64_t reservation) = 0;
  // The codec the capture side currently encodes, none when unknown.
  virtual std::optional<native_payload::NativeCodec> active_codec() const = 0;
  // Proves a key for this viewer before `deadline`; a side without warm
  // start-ups hands the claim back.
  virtual rt::Task<WarmPrepared> prepare_warm_startup(std::unique_ptr<StartupClaim> claim, std::uint64_t reservation,
                                                      native_payload::NativeCodec codec, rt::Instant deadline);
};

struct StartupInputs {
  std::unique_ptr<StartupClaim> claim;
  std::optional<std::uint64_t> startup_codec;
  // The policy's start-up reservation.
  std::uint64_t startup_reservation = 0;
  std::uint64_t expected_src_gen = 0;
  native_payload::NativePacketization packetization{};
  native_payload::PacketOverhead overhead{};
  // The session's source work, when installed, and whether admission is on.
  std::optional<native_source_work::Work> work;
  bool source_admission = false;
};

// What the cached start-up unit costs the source work: the IP-level quote
// of its packetization; none when no finite quote exists.
std::optional<std::uint64_t> cached_startup_cost(const native_payload::NativePacketization& p,
                                                 const video_au::BaseAu& unit,
                                                 const native_payload::PacketOverhead& overhead);

// Set-up step 4: chooses the start-up path and fills `hold`.
rt::Task<std::expected<void, PumpError>> begin_startup(StartupInputs in, StartupKeySide& side,
                                                       native_rtp_ingress::PacedIngress& ingress, StartupHold& hold);

// What the start-up checks read of the session for one unit.
struct AdmitPorts {
  StartupKeySide* side = nullptr;
  // The gate's admission; absent without a gate.
  std::function<bool()> gate_admits;
  // Disables the presentation (when bound) and answers whether it had
  // completed a unit before.
  std::function<bool()> presentation_completed;
  std::function<void()> disable_presentation;
  // Forgets what the repair history retains for the current sender.
  std::function<void()> clear_repair_history;
  // A fresh start-up claim from the session's gate (reason 10), for a warm
  // proof a rebuilt producer takes over; absent without a gate.
  std::function<std::unique_ptr<StartupClaim>()> replacement_claim;
};

}  // namespace tavric_host::lane_pump::native_pump
