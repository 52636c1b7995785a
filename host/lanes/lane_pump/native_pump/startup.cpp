/*
 * Chooses a native pump's first key and screens every unit the pump is about to send.
 * `begin_startup` parks its choice in a `StartupHold`, either a cached unit with its claim or a
 * fence with its deadline, and `admit`, `cached_fallback` and `reacquire_warm` later read and
 * change the hold of their `PumpState`. A claim has one owner at a time and moves with the route
 * taken. Where it is armed for an ordinary key, arming comes first, so a retired claim ends in an
 * error and no key is requested.
 */
#include "host/lanes/lane_pump/native_pump/startup.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
constexpr std::string_view kStartupTarget = "tavric_host::pump_b3::native_pump";

// Identity is source generation, frame id and byte length; the bytes themselves are not compared.
// Generation 7, frame 1, 804 bytes equals another unit with those three values, while frame 9 of
// the same source does not.
bool same_unit(const video_au::BaseAu& a, const video_au::BaseAu& b) {
  return a.src_gen == b.src_gen && a.fid == b.fid && a.data.size() == b.data.size();
}

void request_handoff(StartupKeySide& side, std::uint64_t expected_src_gen, std::uint64_t reservation) {
  TAVRIC_INFO(kStartupTarget, "native startup handoff requested after pump attachment", {"reservation", reservation});
  side.stage_seeded_startup_key(expected_src_gen, reservation);
}

// Prices the cached unit, publishes the price to the source work and puts
// the unit at the head of the ingress.
std::expected<void, PumpError> use_cached(StartupInputs& in, CachedStartupAu cached,
                                          native_rtp_ingress::PacedIngress& ingress, StartupHold& hold) {
  // A price is published only when admission is on and source work is installed. Otherwise the
  // unit keeps whatever `source_work` it arrived with.
  if (in.source_admission && in.work) {
    const auto cost = cached_startup_cost(in.packetization, cached.unit, in.overhead);
    if (!cost) return std::unexpected(PumpError("cached startup cost overflow"));
    // The earlier publication is copied out because the unit holds it through a shared pointer.
    // The new one is built from that copy and then replaces the pointer, so other holders of the
    // old publication see no change.
    std::optional<native_source_work::Publication> prior;
    if (cached.unit.source_work) prior.emplace(*cached.unit.source_work);
    auto published = native_source_work::Publication::cached_startup(*in.work, prior, *cost);
    if (!published) return std::unexpected(PumpError(published.error()));
    cached.unit.source_work = std::make_shared<const native_source_work::Publication>(std::move(*published));
  }
  // The unit must already carry its price here, and this must run before `cached` is moved into
  // the hold below, which would leave nothing to prepend.
  ingress.prepend_startup(cached.unit);
  // The claim is stored unarmed. `admit` recognises the unit by comparing it with this copy, and
  // can still arm the claim if the unit goes stale before it is sent.
  hold.cached_startup =
      CachedStartup{.claim = std::move(in.claim), .cached = std::move(cached), .reservation = in.startup_reservation};
  return {};
}
// The cached key is the unit the chain's start-up cursor already holds for
// the pump: that copy goes out under the cached key's checks, and nothing is
// put in front of it (the viewer would get the same key twice).
std::expected<void, PumpError> ride_cursor(StartupInputs& in, CachedStartupAu cached, StartupHold& hold) {
  // Only the hold changes. The waiting unit has already matched through `same_unit`, so `admit`
  // will recognise it when it is read from the ingress.
  hold.cached_startup =
      CachedStartup{.claim = std::move(in.claim), .cached = std::move(cached), .reservation = in.startup_reservation};
  return {};
}
// Set-up step 4, the warm route: a fence and its deadline, or the claim
// back for the ordinary start-up key.
rt::Task<std::expected<void, PumpError>> begin_warm(StartupInputs in, StartupKeySide& side, StartupHold& hold) {
  const std::uint64_t reservation = in.startup_reservation;
  // The deadline is fixed before the wait, so time spent preparing the proof counts against it.
  const rt::Instant deadline = rt::now() + kWarmStartupDeadline;
  auto preparing = side.prepare_warm_startup(std::move(in.claim), reservation, in.packetization.codec, deadline);
  WarmPrepared prepared = co_await std::move(preparing);
  if (prepared.kind == WarmPrepared::Kind::Fenced && prepared.fence) {
    TAVRIC_INFO(kStartupTarget, "warm native first key fenced to attached-budget VT output",
                {"reservation", reservation}, {"src_gen", prepared.fence->src_gen()},
                {"min_fid", std::uint64_t{prepared.fence->min_fid()}});
    hold.warm_fence = std::move(prepared.fence);
    hold.warm_deadline = deadline;
    co_return std::expected<void, PumpError>{};
  }
  // Busy, Stale and Unavailable pass this test as long as they return the claim. A Fenced answer
  // without a fence also reaches it and is judged the same way.
  if (prepared.kind == WarmPrepared::Kind::Refused || !prepared.claim) {
    co_return std::unexpected(PumpError("warm native startup could not prove current source key"));
  }
  // Arming is all this route does for the ordinary key. Unlike the last step of `begin_startup`,
  // it stages nothing with the side.
  if (!prepared.claim->arm()) co_return std::unexpected(PumpError("competing warm native startup claim retired"));
  TAVRIC_INFO(kStartupTarget, "warm native proof unavailable; ordinary startup key requested",
              {"reservation", reservation});
  co_return std::expected<void, PumpError>{};
}
// Check 6: while the owner holds the source only the proven key passes; a
// producer being rebuilt is waited for.
std::expected<Admission, PumpError> admit_warm(const WarmFence& fence, const video_au::BaseAu& unit) {
  // While the owner is current, `replacement_state` is not consulted, and a unit that does not
  // match is dropped without ending the start-up.
  if (fence.owner_current()) return fence.matches(unit) ? Admission::Admit : Admission::Drop;
  switch (fence.replacement_state(unit)) {
    case WarmReplacement::Waiting: return Admission::Drop;
    case WarmReplacement::Ready:
      // `reacquire_warm` takes the proof over before the checks; a ready
      // sink still here had no way to prove the key.
      return std::unexpected(PumpError("warm native replacement could not prove attached-budget key"));
    case WarmReplacement::Refused: break;
  }
  return std::unexpected(PumpError("warm native first-key Actor/source/codec owner retired"));
}
}  // namespace

// The default answer returns the claim untouched, which makes `begin_warm` arm it. A side without
// warm proofs therefore needs no override.
rt::Task<WarmPrepared> StartupKeySide::prepare_warm_startup(std::unique_ptr<StartupClaim> claim, std::uint64_t,
                                                            native_payload::NativeCodec, rt::Instant) {
  co_return WarmPrepared{.kind = WarmPrepared::Kind::Unavailable, .claim = std::move(claim)};
}

bool StartupHold::holds_cached(const video_au::BaseAu& unit) const {
  return cached_startup && same_unit(unit, cached_startup->cached.unit);
}

std::optional<std::uint64_t> cached_startup_cost(const native_payload::NativePacketization& p,
                                                 const video_au::BaseAu& unit,
                                                 const native_payload::PacketOverhead& overhead) {
  const auto bound = native_payload::finite_ip_bound(p, unit.data.span(), overhead);
  // A quote of zero counts as no quote, so a unit is never published as free; `use_cached` turns
  // the empty result into an error.
  if (!bound || *bound == 0) return std::nullopt;
  return bound;
}

// `in` is taken by value so the coroutine frame owns the claim across its waits. `side`, `ingress`
// and `hold` are references and must outlive the task.
rt::Task<std::expected<void, PumpError>> begin_startup(StartupInputs in, StartupKeySide& side,
                                                       native_rtp_ingress::PacedIngress& ingress, StartupHold& hold) {
  using Ok = std::expected<void, PumpError>;
  if (!in.claim) {
    if (in.startup_codec) request_handoff(side, in.expected_src_gen, *in.startup_codec);
    co_return Ok{};
  }
  const std::uint64_t reservation = in.startup_reservation;
  const bool hevc = in.packetization.codec == native_payload::NativeCodec::Hevc;
  // The chain's start-up cursor hands its first subscriber the producer's
  // first unit, which is the pre-attach key itself when that is still the
  // producer's last output: a key waiting alone is no newer picture, so the
  // cached key is still asked for (and then rides that same unit).
  const video_au::BaseAu* waiting = ingress.has_unread_source() ? ingress.sole_unread_unit() : nullptr;
  // An empty ingress or a lone waiting key lets the cache be asked; a waiting delta skips it. A
  // claim that is no longer current skips it too, but may still be armed further down.
  if (in.claim->is_current() && (!ingress.has_unread_source() || (waiting && waiting->is_key()))) {
    // Two failures are kept apart here: an empty outer result means the wait ran out, an empty
    // inner one that the side had no unit. Both go on to the warm or ordinary route.
    auto taken = co_await rt::timeout(kCachedStartupWait, side.take_seeded_startup_au(reservation, hevc));
    if (!taken) {
      TAVRIC_INFO(kStartupTarget, "native startup cache queue timed out; ordinary key required",
                  {"reservation", reservation});
    } else if (auto& unit = *taken; unit && (in.expected_src_gen == 0 || unit->unit.src_gen == in.expected_src_gen)) {
      // The source check has passed, where an expected generation of 0 accepts any: a unit of
      // generation 7 passes for 0 or 7 but not for 9. The ingress is tested again because a unit
      // may have arrived during the wait.
      if (!ingress.has_unread_source()) co_return use_cached(in, std::move(*unit), ingress, hold);
      // The pointer is fetched afresh, since the one taken before the wait may no longer describe
      // the ingress. If the waiting unit differs from the cached one, the cached one is abandoned.
      waiting = ingress.sole_unread_unit();
      if (waiting && same_unit(*waiting, unit->unit)) co_return ride_cursor(in, std::move(*unit), hold);
    }
  }
  if (side.warm_startup_required(reservation)) {
    auto warm = begin_warm(std::move(in), side, hold);
    co_return co_await std::move(warm);
  }
  // The claim is still in `in` here, because only the routes that return move it out.
  if (!in.claim->arm()) co_return std::unexpected(PumpError("native startup claim retired before fallback key"));
  request_handoff(side, in.expected_src_gen, reservation);
  co_return Ok{};
}

// An empty result means no takeover applied to this unit. A filled one means the attempt was made,
// and holds either success or the error that stopped it.
rt::Task<std::optional<std::expected<void, PumpError>>> PumpState::reacquire_warm(const PumpContext& ctx,
                                                                                  const video_au::BaseAu& unit,
                                                                                  const AdmitPorts& ports) {
  using Done = std::optional<std::expected<void, PumpError>>;
  auto& hold = startup_hold;
  // The null test comes first because the later tests use the fence. Waiting and Refused are left
  // to `admit_warm`.
  if (!hold.warm_fence || hold.warm_fence->owner_current() ||
      hold.warm_fence->replacement_state(unit) != WarmReplacement::Ready || !ports.side || !startup_deadline)
    co_return std::nullopt;
  const auto fail = [](const char* why) { return Done(std::unexpected(PumpError(why))); };
  if (!ports.replacement_claim) co_return fail("warm native replacement has no Actor admission");
  auto claim = ports.replacement_claim();
  if (!claim) co_return fail("warm native replacement claim retired");
  // The old fence judges the new claim before the claim is moved to the side, so a claim of
  // another authority never starts a proof.
  if (!hold.warm_fence->accepts_replacement_claim(*claim))
    co_return fail("warm native replacement changed Actor authority");
  const std::uint64_t reservation = hold.warm_fence->reservation();
  // The deadline is the one already running, so repeated rebuilds cannot extend the start-up.
  auto preparing = ports.side->prepare_warm_startup(std::move(claim), reservation, ctx.codec, *startup_deadline);
  WarmPrepared prepared = co_await std::move(preparing);
  switch (prepared.kind) {
    case WarmPrepared::Kind::Fenced:
      if (!prepared.fence) break;
      TAVRIC_INFO(kStartupTarget, "warm native first-key proof reacquired after producer replacement",
                  {"reservation", reservation}, {"src_gen", prepared.fence->src_gen()},
                  {"min_fid", std::uint64_t{prepared.fence->min_fid()}});
      // Assigning the new fence destroys the old one. On every other outcome the old fence stays
      // in the hold.
      hold.warm_fence = std::move(prepared.fence);
      warm_owner_cleared = false;
      co_return Done(std::expected<void, PumpError>{});
    case WarmPrepared::Kind::Busy: co_return fail("warm native replacement proof busy before startup deadline");
    // Success is reported with the old fence still in place, so the next unit that finds the
    // replacement Ready tries again with a fresh claim.
    case WarmPrepared::Kind::Stale:
      TAVRIC_INFO(kStartupTarget, "warm native replacement proof stale; retrying on the next frame",
                  {"reservation", reservation});
      co_return Done(std::expected<void, PumpError>{});
    // Unlike `begin_warm`, an unavailable proof does not fall back to an ordinary key here; it
    // ends in the error below.
    case WarmPrepared::Kind::Unavailable:
    case WarmPrepared::Kind::Refused: break;
  }
  co_return fail("warm native replacement could not prove attached-budget key");
}

// False means `unit` is not the cached one and nothing changed; true means the ordinary key was
// requested in its place. If the claim cannot be armed, the error carries the caller's `retired`
// text.
std::expected<bool, PumpError> PumpState::cached_fallback(const PumpContext& ctx, const video_au::BaseAu& unit,
                                                          const AdmitPorts& ports, std::string_view retired) {
  auto& cached = startup_hold.cached_startup;
  if (!cached || !same_unit(unit, cached->cached.unit)) return false;
  // The entry is taken out before arming, so the hold is empty whether or not arming succeeds.
  CachedStartup fallback = std::move(*cached);
  cached.reset();
  if (!fallback.claim || !fallback.claim->arm()) return std::unexpected(PumpError(std::string(retired)));
  if (ports.side) ports.side->stage_seeded_startup_key(ctx.expected_src_gen, fallback.reservation);
  cadence.close_gate();
  return true;
}

std::expected<Admission, PumpError> PumpState::admit(const PumpContext& ctx, const video_au::BaseAu& unit,
                                                     const AdmitPorts& ports) {
  // Recorded before any check, so a unit that is dropped or refused still shows as the last one
  // observed.
  last_observed = LastObserved{.fid = unit.fid, .src_gen = unit.src_gen, .codec_bytes = unit.data.size()};
  failure_boundary = FailureBoundary::Au;
  repair_first = false;
  auto& cached = startup_hold.cached_startup;

  if (cached && same_unit(unit, cached->cached.unit)) {
    // A missing claim or a missing `still_current` check counts as stale, the same as a check that
    // answers false.
    const bool still = cached->claim && cached->claim->is_current() && cached->cached.still_current &&
                       (*cached->cached.still_current)(ctx.hevc);
    if (!still) {
      CachedStartup fallback = std::move(*cached);
      cached.reset();
      if (!fallback.claim || !fallback.claim->arm()) {
        return std::unexpected(PumpError("native startup claim retired before cached fallback"));
      }
      if (ports.side) ports.side->stage_seeded_startup_key(ctx.expected_src_gen, fallback.reservation);
      cadence.close_gate();
      TAVRIC_INFO(kStartupTarget, "native startup cached AU invalid before packetization; ordinary key requested",
                  {"reservation", fallback.reservation});
      return Admission::Drop;
    }
  }

  const auto& fence = startup_hold.warm_fence;
  // An expected generation of 0 turns this check off. With a fence a mismatch is an error, not a
  // drop, because the proof belongs to the source being replaced.
  if (ctx.expected_src_gen != 0 && unit.src_gen != ctx.expected_src_gen) {
    if (fence) return std::unexpected(PumpError("warm native first-key source changed before completion"));
    if (ctx.presentation_bound && ports.disable_presentation) ports.disable_presentation();
    return Admission::Drop;
  }

  if (ports.gate_admits && !ports.gate_admits()) {
    if (fence) return std::unexpected(PumpError("warm native first-key admission retired before completion"));
    // A cached entry that reaches this point passed the currency check above, so a refusing gate
    // is fatal for it instead of triggering the fallback.
    if (cached && same_unit(unit, cached->cached.unit)) {
      return std::unexpected(PumpError("native startup admission retired before cached key"));
    }
    cadence.close_gate();
    if (ports.clear_repair_history) ports.clear_repair_history();
    return Admission::Drop;
  }

  if (codec_of(unit) != ctx.codec) {
    // Here the presentation is disabled only once it has completed a unit, whereas the source
    // check above does not ask.
    if (ctx.presentation_bound && ports.presentation_completed && ports.presentation_completed() &&
        ports.disable_presentation) {
      ports.disable_presentation();
    }
    // A unit of the codec the capture side is leaving is dropped quietly;
    // any other codec cannot be sent on this track.
    if (ports.side && ports.side->active_codec() == ctx.codec) return Admission::Drop;
    return std::unexpected(
        PumpError("native primary codec requirement changed; reconnect to negotiate a compatible track"));
  }
  // The fence is consulted last, so a unit it admits already has the right source, gate and codec.
  if (fence) return admit_warm(*fence, unit);
  return Admission::Admit;
}

}  // namespace tavric_host::lane_pump::native_pump
