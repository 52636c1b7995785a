// The start-up of the primary (reference) base lane: the wait for the
// viewer's capabilities that the first video wire decision takes, the codec
// alignment with what the viewer wants, and the seeding of a new viewer with
// the primary chain's cached key frame (its INIT, the key's damage mask and
// the key itself) so it shows a picture before the next live key.
//
//   if (auto caps = co_await wait_for_caps(handshake); !caps) co_return caps.error();
//   auto seeding = seed_primary(writer, {.handshake = &handshake, .hooks = hooks, .lane = ident});
//   auto seeded = co_await std::move(seeding);
//   // seeded: an error (the lane fails), none (no usable key: the live key
//   // forced after the start-up starts the viewer) or the seed's facts.
//
// The waits poll every 10 ms on the runtime's clock, so they run on virtual
// time in tests. Everything the start-up asks of the encoder side (the
// viewer's codec wish, the encoder's built codec, a forced key, the cached
// key) comes through `StartupHooks`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/media_write_plan.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"
#include "host/media/wire/wire.h"
#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::dc_primary {

inline constexpr std::string_view kDcPrimaryTarget = "tavric_host::pump_b3::dc_primary";
// The codec of a key that names none.
inline constexpr std::string_view kDefaultBaseCodec = "avc1.640028";
inline constexpr std::string_view kStartResumeReason = "pump-start-resume";
inline constexpr std::string_view kRenegotiateReason = "codec-renegotiate";
inline constexpr std::string_view kPlannedSeedFailed = "Reference cached seed transport write failed";

// The five ways the capabilities wait fails.
inline constexpr std::string_view kControlClosedBeforeDecision =
    "control channel closed before first video wire decision";
inline constexpr std::string_view kHelloMissing = "viewer hello did not arrive before first video wire decision";
inline constexpr std::string_view kControlNeverOpened = "control channel did not open before first video wire decision";
inline constexpr std::string_view kCapsMissing = "viewer capabilities did not arrive before first video wire decision";
inline constexpr std::string_view kControlClosedBeforeCaps =
    "control channel closed before promised viewer capabilities";

// Set by the session's control loop; the lane only reads them (acquire).
struct CapsHandshake {
  std::atomic<bool> caps_received{false};
  std::atomic<bool> control_open{false};
  std::atomic<bool> control_closed{false};
  std::atomic<bool> hello_received{false};
  // The hello announced that a capabilities message follows.
  std::atomic<bool> caps_promised{false};
};

struct CapsBounds {
  platform::runtime::Duration total = std::chrono::seconds(20);
  // How long a viewer that promised no capabilities is waited for after its hello.
  platform::runtime::Duration after_hello = std::chrono::milliseconds(600);
};

using Outcome = std::expected<void, std::string>;

// Success once the first video wire decision may be taken; otherwise one of
// the five messages above. The total bound counts from the call, not from
// the hello; a bound counts as reached when the elapsed time equals it.
platform::runtime::Task<Outcome> wait_for_caps_with_bounds(const CapsHandshake& handshake, CapsBounds bounds);
// 20 s in all, 600 ms after a hello that promised nothing.
platform::runtime::Task<Outcome> wait_for_caps(const CapsHandshake& handshake);

// A codec text of more than 3 characters that begins "hvc1" or "hev1".
bool codec_is_hevc(std::optional<std::string_view> codec) noexcept;
// The key's codec text, or the default H.264 one when it names none.
std::string seed_codec(const video_au::BaseAu& key);
// A cached key seeds a viewer only in the codec family the viewer wants.
bool seed_usable(const video_au::BaseAu& key, bool want_hevc) noexcept;

// The key as the lane frames every access unit: [kind][len u32 BE][fid u32
// BE][ts_us u64 BE][data]; none when it cannot be framed.
std::optional<std::vector<std::uint8_t>> framed_unit(const video_au::BaseAu& unit);

// What the start-up asks of the encoder side.
struct StartupHooks {
  // The viewer's codec wish for the primary stream.
  std::function<bool()> wants_hevc;
  // The codec family the primary encoder is built with now.
  std::function<bool()> hevc_built;
  // Forces a key frame of the primary stream, with its reason.
  std::function<void(std::string_view reason)> force_key;
  // The primary chain's cached key frame, if it has one.
  std::function<std::optional<video_au::BaseAu>()> cached_key;
  // The seed as handed (frame id, framed bytes, source generation): the
  // lane's ledger books it. None: not booked.
  std::function<void(std::uint32_t fid, std::size_t framed_bytes, std::uint64_t src_gen)> handed;
};

struct SeedInputs {
  const CapsHandshake* handshake = nullptr;
  StartupHooks hooks;
  wire::StreamIdent lane;
  // The session takes the 4:4:4 chroma lane beside this one.
  bool chroma444 = false;
  CapsBounds bounds;
  // How long the codec alignment waits for the encoder after a renegotiation.
  platform::runtime::Duration renegotiate_wait = std::chrono::milliseconds(400);
  // The key's write plan and reference owner; absent: owner 0, written directly.
  std::function<std::pair<MediaWritePlan, std::uint64_t>(const video_au::BaseAu& key, platform::runtime::Instant now)>
      plan_and_owner;
  // The lane's recovery service, told of the key before it seeds; false
  // declines the seed. Absent: the lane runs without one.
  std::function<bool(std::uint32_t fid, std::uint64_t src_gen, std::uint64_t owner, platform::runtime::Instant now,
                     std::function<bool()> still_wanted)>
      service_note;
  // The writer takes write plans: the seed goes as one planned batch.
  bool planned = false;
};

// What the seeding hands the pump loop: the INIT it sent and the key.
struct Seed {
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fid = 0;
  platform::runtime::Instant handed_at;
  // The reference owner the seed was written under (with a recovery service).
  std::uint64_t owner = 0;
};

using SeedResult = std::expected<std::optional<Seed>, std::string>;

namespace internal {
platform::runtime::Task<void> align_codec(const StartupHooks& hooks, platform::runtime::Duration wait);
std::optional<std::vector<std::uint8_t>> seed_init(const video_au::BaseAu& key, const wire::StreamIdent& lane,
                                                   bool chroma444);
std::optional<std::vector<std::uint8_t>> seed_mask(const video_au::BaseAu& key);
}  // namespace internal

// The start-up of the primary: capabilities, codec alignment, then the seed.
// A writer that takes write plans (with `planned` and a plan hook) gets the
// INIT (with the seed's owner when a recovery service runs), the mask and
// the key as one batch under the key's plan; a batch not handed over ends it
// with "Reference cached seed transport write failed". Any other writer gets
// a write-all of the INIT, the mask and the key, then one flush. A failed
// capabilities wait, INIT or key write ends it with that error; a failed
// mask write or flush does not. A recovery service that declines the key
// leaves the viewer to the live key.
template <carrier::LaneWriter W>
platform::runtime::Task<SeedResult> seed_primary(W& writer, SeedInputs in) {
  namespace rt = platform::runtime;
  if (Outcome caps = co_await wait_for_caps_with_bounds(*in.handshake, in.bounds); !caps) {
    co_return std::unexpected(std::move(caps.error()));
  }
  co_await internal::align_codec(in.hooks, in.renegotiate_wait);
  const bool want_hevc = in.hooks.wants_hevc && in.hooks.wants_hevc();
  std::optional<video_au::BaseAu> key = in.hooks.cached_key ? in.hooks.cached_key() : std::nullopt;
  if (!key || !key->is_key() || !seed_usable(*key, want_hevc)) {
    TAVRIC_DEBUG(kDcPrimaryTarget, "B3 zero-copy(mac) no codec-matched seed — awaiting live IDR",
                 {"want_hevc", want_hevc});
    co_return std::optional<Seed>{};
  }
  std::uint64_t owner = 0;
  std::optional<MediaWritePlan> plan;
  std::function<bool()> still_wanted = [] { return true; };
  if (in.plan_and_owner) {
    auto [p, o] = in.plan_and_owner(*key, rt::now());
    owner = o;
    if (p.still_wanted) still_wanted = *p.still_wanted;
    if constexpr (AbandonWrite<W>) {
      if (in.planned) plan = std::move(p);
    }
  }
  if (in.service_note && !in.service_note(key->fid, key->src_gen, owner, rt::now(), std::move(still_wanted))) {
    TAVRIC_DEBUG(kDcPrimaryTarget, "B3 zero-copy(mac) recovery service declined the cached seed", {"fid", key->fid});
    co_return std::optional<Seed>{};
  }
  std::optional<std::vector<std::uint8_t>> unit = framed_unit(*key);
  std::optional<std::vector<std::uint8_t>> mask = internal::seed_mask(*key);
  if (plan) {
    std::optional<std::vector<std::uint8_t>> init = dc_pump::reference_base_init_owned(
        seed_codec(*key), key->width, key->height, in.chroma444, in.lane, static_cast<bool>(in.service_note), owner);
    if (!init || !unit) co_return std::unexpected(std::string("the cached key frame cannot be framed"));
    std::vector<std::span<const std::uint8_t>> prefix{*init};
    if (mask) prefix.emplace_back(*mask);
    auto writing = chroma_lane::write_media_with_plan(writer, std::move(prefix), *unit, std::move(plan));
    const chroma_lane::MediaWriteOutcome out = co_await std::move(writing);
    if (out.kind != chroma_lane::MediaWriteOutcome::Kind::Handed) {
      co_return std::unexpected(std::string(kPlannedSeedFailed));
    }
    if (in.hooks.handed) in.hooks.handed(key->fid, unit->size(), key->src_gen);
  } else {
    std::optional<std::vector<std::uint8_t>> init = internal::seed_init(*key, in.lane, in.chroma444);
    if (!init || !unit) co_return std::unexpected(std::string("the cached key frame cannot be framed"));
    if (auto w = co_await dc_pump::internal::write_all(writer, *init); !w) co_return std::unexpected(w.error().text);
    if (mask) (void)co_await dc_pump::internal::write_all(writer, *mask);
    if (in.hooks.handed) in.hooks.handed(key->fid, unit->size(), key->src_gen);
    if (auto w = co_await dc_pump::internal::write_all(writer, *unit); !w) co_return std::unexpected(w.error().text);
    (void)co_await writer.flush();
  }
  Seed seed{.codec = seed_codec(*key),
            .width = key->width,
            .height = key->height,
            .fid = key->fid,
            .handed_at = rt::now(),
            .owner = owner};
  TAVRIC_INFO(kDcPrimaryTarget, "B3 zero-copy(mac) seeded client with cached keyframe", {"codec", seed.codec},
              {"w", seed.width}, {"h", seed.height});
  co_return std::optional<Seed>(std::move(seed));
}

}  // namespace tavric_host::lane_pump::dc_primary
