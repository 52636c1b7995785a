/*
 * Keeps one bitrate ladder per stream and turns the registry's ceilings into the targets its chain
 * encodes at. A heartbeat task, woken by a timer or a kick, runs tick_all_at, which decides
 * bitrate and codec for each ladder; commit_plan then limits that decision by the headroom,
 * commits it as the source plan and publishes it. Between ticks the reconcile methods repeat the
 * commit from newer ceilings. Ladders are read and changed under mutex_, while the wakes of plan
 * readers are collected under it and run after its release.
 */
#include "host/encode/chain_ladder/table.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/encode/chain_ladder/internal/ladder.h"
#include "host/media/ladder_alloc/split.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::chain_ladder {

using ladder_alloc::Headroom;
using ladder_alloc::HeadroomState;
using ladder_alloc::ServiceIdentities;
using media_core::ladder::LadderConfig;
using media_core::ladder::LadderController;
using media_core::ladder::Tier;

namespace {

constexpr const char* kTarget = "tavric_host::chain_ladder";

// The first rung the ceiling fits (ceiling × 100 ≥ rung × 95).
std::optional<std::size_t> ceiling_rung(const std::vector<std::uint32_t>& rungs, std::uint32_t bps) {
  // Rung 0 is the top, so the first match is the highest rung that fits. A rung of 1,000,000 bps
  // fits a ceiling of 950,000 but not one of 949,999. The products are taken in 64 bits because a
  // 32-bit rate times 100 can overflow.
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    if (std::uint64_t{bps} * 100 >= std::uint64_t{rungs[i]} * 95) return i;
  }
  return std::nullopt;
}

// The ceiling carries a tier and its rung is not above the floor.
bool ceiling_bound(const ladder_alloc::ChainCeiling& c, const std::vector<std::uint32_t>& rungs) {
  // The rungs must not be empty, or the subtraction wraps. Indices grow as rates fall, so "at or
  // past the floor" means no faster than the floor rung. A ceiling too low for each rung counts as
  // the last one and therefore passes. For a bound ceiling the callers use its own rate in place
  // of a rung's.
  const std::size_t last = rungs.size() - 1;
  const std::size_t floor = std::min(c.rung_floor, last);
  return c.tier.has_value() && ceiling_rung(rungs, c.bps).value_or(last) >= floor;
}

// Chroma shrinks in proportion to the main bitrate: with a chroma top of 4,000,000 and a top of
// 20,000,000, a bitrate of 5,000,000 gives 1,000,000. The result is at least 1, and a top of 0 is
// read as 1 to avoid dividing by zero.
std::uint32_t scaled_chroma(std::uint32_t chroma_top, std::uint32_t bps, std::uint32_t top) {
  const std::uint64_t v = std::uint64_t{chroma_top} * bps / std::max<std::uint32_t>(top, 1);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Zero means "no cap" and must not win the minimum: 0, 24 and 30 give 24, and only zeros give 0.
std::uint32_t smallest_nonzero(std::initializer_list<std::uint32_t> values) {
  std::uint32_t out = 0;
  for (const std::uint32_t v : values) {
    if (v != 0 && (out == 0 || v < out)) out = v;
  }
  return out;
}

std::string keys_text(const std::vector<std::uint64_t>& keys) { return fmt::format("{}", keys); }

}  // namespace

ChainLadderTable::ChainLadderTable(TableRegistry registry, std::shared_ptr<ChainPorts> ports,
                                   ladder_alloc::ControllerGen controller_gen)
    : registry_(registry.ref),
      kept_registry_(std::move(registry.kept)),
      controller_gen_(std::move(controller_gen)),
      ports_(std::move(ports)) {}

std::shared_ptr<ChainLadderTable> ChainLadderTable::make(const TableRegistry& registry,
                                                         std::shared_ptr<ChainPorts> ports,
                                                         ladder_alloc::ControllerGen controller_gen) {
  auto table = std::make_shared<ChainLadderTable>(registry, std::move(ports), std::move(controller_gen));
  // The hooks hold weak pointers. The table may own the registry, so a hook that owned the table
  // would form a cycle and neither would be freed.
  std::weak_ptr<platform::runtime::Notify> kick = table->kick_;
  std::weak_ptr<ChainLadderTable> weak = table;
  // The first hook only wakes the heartbeat; the second commits at once on the caller's thread and
  // takes mutex_. It must therefore not fire from inside a registry call that the table makes with
  // mutex_ held.
  table->registry_.set_hooks({[kick] {
                                if (const auto k = kick.lock()) k->notify_one();
                              },
                              [weak](std::uint64_t now_us) {
                                if (const auto t = weak.lock()) t->reconcile_published_service(now_us);
                              }});
  // The end of a rate-only cut phase asks for the publication that releases it.
  table->ports_->bind_release_kick([kick] {
    if (const auto k = kick.lock()) k->notify_one();
  });
  return table;
}

// The pointer may own nothing, in which case it does not keep the registry alive and must not be
// used after the registry's maker has released it.
std::shared_ptr<ladder_alloc::AllocRegistry> ChainLadderTable::allocations() const {
  if (kept_registry_) return kept_registry_;
  // Unowned: the table's maker keeps the registry.
  return {std::shared_ptr<void>(), &registry_};
}

ChainLadderTable::~ChainLadderTable() = default;

ChainLadderTable::Ladder ChainLadderTable::new_ladder_with(std::uint32_t sid, std::uint32_t top,
                                                           std::uint32_t chroma_top, std::uint8_t policy,
                                                           std::optional<WtStartupBootstrap> bootstrap,
                                                           std::optional<FirstKeyBudget> first_key) {
  std::uint64_t start = 0;
  // A stream with a fixed codec policy gets no startup limits and starts at rung 0.
  if (policy != 0) {
    bootstrap.reset();
    first_key.reset();
  } else if (bootstrap) {
    // The larger index wins, which is the lower rate: a bootstrap at 2 and a first key at 3 start
    // the ladder at 3.
    start = std::max(bootstrap->start_index, first_key ? first_key->start_index : 0);
  } else if (const auto promotion = dc_promotion_index_from_env(top)) {
    start = first_key ? std::max(*promotion, first_key->start_index) : *promotion;
  } else {
    start = first_key ? first_key->start_index : 0;
  }
  Ladder l(LadderController(LadderConfig{}, top, static_cast<std::size_t>(start)));
  l.first_key = first_key;
  if (bootstrap) l.bootstrap = *bootstrap;
  l.top = top;
  l.chroma_top = chroma_top;
  l.codec_policy = policy;
  const auto& rungs = l.controller.rungs();
  ChainTargets t;
  t.step = start;
  t.bottom_step = rungs.size() - 1;
  // The start is never below the first key's index, so this test holds just when that index
  // decided the start, and the key's own target rate then replaces the rung's. A start past the
  // last rung reads the last rung's rate.
  t.bitrate_bps = first_key && first_key->start_index >= start ? first_key->target_bps
                                                               : rungs[std::min<std::size_t>(start, rungs.size() - 1)];
  t.chroma_bps = chroma_top;
  t.codec = policy == 1 ? kCodecAv1 : kCodecBase;
  // Both begin equal and part later: decided is what the ladder wants, while terms.targets is what
  // commit_plan leaves of it.
  l.decided = t;
  l.terms.targets = t;

  // A still-valid pending eco cap, else the container default.
  if (const auto held = pending_eco_.valid(sid, controller_gen_.current())) {
    l.eco_cap = held->cap;
    // A held cap belongs either to a claim or to a controller generation. The owner is kept with
    // the cap so that effective_eco_locked can drop the cap when the owner lapses.
    if (const auto* claim = std::get_if<ladder_alloc::ClaimRef>(&held->owner)) {
      l.eco_claim = *claim;
    } else {
      l.eco_gen = std::get<std::uint64_t>(held->owner);
    }
  } else if (ports_->is_container() && ports_->software(sid)) {
    // This default has no owner that could lapse, so it is marked unconditional.
    l.eco_cap = ports_->configured_eco_fps(30);
    l.eco_unconditional = true;
  }
  return l;
}

void ChainLadderTable::ensure(std::uint32_t sid, std::uint32_t top, std::uint32_t chroma_top) {
  const std::uint8_t policy = ports_->codec_policy(sid);
  std::optional<ChainTargets> publish;
  std::uint32_t eco = 0;
  {
    std::lock_guard lock(mutex_);
    const auto existing = ladders_.find(sid);
    // With unchanged parameters the ladder stays as it is, so a repeated call does not lose the
    // controller's state or the plan. A change in any one of them builds a new ladder.
    if (existing != ladders_.end() && existing->second.top == top && existing->second.chroma_top == chroma_top &&
        existing->second.codec_policy == policy) {
      // Idempotent.
    } else {
      const bool served = existing != ladders_.end() && existing->second.served;
      std::optional<WtStartupBootstrap> bootstrap;
      std::optional<FirstKeyBudget> first_key;
      // The bootstrap and the first-key budget are meant for a stream that has not served anyone
      // yet; a ladder rebuilt after serving goes without them.
      if (!served) {
        bootstrap = startup_bootstrap_from_env(top);
        first_key = first_key_budget_from_env(top);
      }
      Ladder l = new_ladder_with(sid, top, chroma_top, policy, bootstrap, first_key);
      const bool retained = l.first_key.has_value() || l.bootstrap.phase != WtStartupBootstrap::Phase::Released;
      if (l.first_key) {
        TAVRIC_INFO(kTarget, "chain ladder armed", {"sid", sid}, {"top_kbps", top / 1000},
                    {"first_key_budget_bytes", l.first_key->budget_bytes},
                    {"first_key_target_bps", l.first_key->target_bps});
      } else {
        TAVRIC_INFO(kTarget, "chain ladder armed", {"sid", sid}, {"top_kbps", top / 1000});
      }
      // Only a ladder with a fixed codec or a startup limit publishes at once. Any other gets its
      // first publication from a later commit or eco change.
      if (policy != 0 || retained) {
        publish = l.terms.targets;
        eco = effective_eco_locked(sid, l);
      }
      ladders_.insert_or_assign(sid, std::move(l));
      ports_->begin_chroma_offer_owner(sid);
    }
  }
  // Published after the lock is released, from copies taken under it. It goes out as not entitled,
  // because no ceiling has been planned for the new ladder yet.
  if (publish) publish_platform_targets(sid, *publish, false, publish->step == 0, eco);
  start_heartbeat();
}

void ChainLadderTable::retire(std::uint32_t sid) {
  bool existed = false;
  {
    std::lock_guard lock(mutex_);
    existed = ladders_.erase(sid) != 0;
  }
  if (existed) TAVRIC_INFO(kTarget, "chain ladder retired", {"sid", sid});
  // Without this, a later chain with the same stream id would pick up the old chain's eco cap in
  // new_ladder_with.
  pending_eco_.forget(sid);
  ports_->retire_chroma_hevc_offer(sid);
}

bool ChainLadderTable::start_heartbeat() {
  const auto handle = platform::runtime::Handle::try_current();
  // This returns before the flag is set, so a call made outside a runtime does not stop a later
  // one from starting the heartbeat. The exchange below then lets only one caller spawn the task.
  if (!handle) return false;
  if (heartbeat_started_.exchange(true)) return true;
  // The coroutine takes the table as a parameter, which its frame keeps. The loop has no exit, so
  // the table lives on for as long as the runtime keeps this task.
  struct Beat {
    static platform::runtime::Task<void> run(std::shared_ptr<ChainLadderTable> table) {
      using namespace std::chrono_literals;
      auto period = platform::runtime::interval(5s);
      // Using up the immediate expiry here means the first tick_all comes with a kick or after 5
      // seconds, not at the start.
      co_await period.tick();  // the first expiry is immediate
      for (;;) {
        co_await platform::runtime::select_biased(period.tick(), table->kick_->notified());
        table->tick_all(table->ports_->wallclock_us());
      }
    }
  };
  handle->spawn(Beat::run(shared_from_this())).detach();
  return true;
}

// Two clocks are needed: the wall clock times the startup bootstrap, and the monotonic one times
// zero markers and data-channel episodes.
void ChainLadderTable::tick_all(std::uint64_t now_us) { tick_all_at(now_us, ports_->monotonic_now()); }

void ChainLadderTable::follow_serving_locked(std::uint32_t sid, Ladder& l, const ServiceIdentities& services,
                                             std::vector<std::uint64_t>& serving, std::uint64_t report_seq,
                                             std::uint64_t now_us) {
  serving.clear();
  if (services) {
    for (const auto& s : *services) serving.push_back(s.allocator_id);
  }
  // Codec state is reset only when no earlier session remains: going from {5, 7} to {7, 9} keeps
  // it, going from {5} to {9} resets it. An empty set on either side is not a replacement.
  if (!l.last_serving.empty() && !serving.empty() &&
      std::none_of(serving.begin(), serving.end(), [&l](std::uint64_t k) {
        return std::find(l.last_serving.begin(), l.last_serving.end(), k) != l.last_serving.end();
      })) {
    l.controller.reset_codec_state();
    TAVRIC_INFO(kTarget, "serving set fully replaced — codec state reset for the new session", {"sid", sid},
                {"l.last_serving", keys_text(l.last_serving)}, {"serving", keys_text(serving)});
  }
  l.last_serving = serving;  // reuses the ladder's capacity

  using Phase = WtStartupBootstrap::Phase;
  // The bootstrap moves one phase per tick at most: the first tick with a report arms it, and a
  // later one releases it once more than kBootstrapReleaseUs has passed. A wall clock that steps
  // back counts as no time passed, so the unsigned difference cannot wrap and release it early.
  if (l.bootstrap.phase != Phase::Released && report_seq != 0) {
    if (l.bootstrap.phase == Phase::Waiting) {
      l.bootstrap.phase = Phase::Armed;
      l.bootstrap.armed_at_us = now_us;
    } else if ((now_us > l.bootstrap.armed_at_us ? now_us - l.bootstrap.armed_at_us : 0) > kBootstrapReleaseUs) {
      l.bootstrap.phase = Phase::Released;
      TAVRIC_INFO(kTarget, "WT startup bootstrap released — feedback flowing for one tick", {"sid", sid});
    }
  }
}

void ChainLadderTable::tick_all_at(std::uint64_t now_us, ladder_alloc::Instant now) {
  sweep_pending_eco();
  std::vector<std::uint32_t> idle;
  std::vector<std::uint32_t> resumed;
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  // These are read once, before the loop, so that each chain in this tick is judged by the same
  // values.
  const bool game = ports_->game_mode();
  const bool healthy = ports_->av1_healthy();
  const bool hevc_on = ports_->hevc_enabled();
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    ids.reserve(ladders_.size());
    for (const auto& [sid, l] : ladders_) ids.push_back(sid);
    const auto ceilings = registry_.plan_ceilings(ids, now_us, now);
    std::vector<std::uint64_t> serving_scratch;
    std::size_t index = 0;
    // Ceilings are matched to ladders by position. This holds because ids was filled from the same
    // container under the same lock, and nothing is added or erased in between.
    for (auto& [sid, l] : ladders_) {
      const auto& ceiling = ceilings[index++];
      // Without a ceiling nothing is committed and the last targets stand. Losing entitlement
      // alone does not idle the chain; it must have served before, and the registry must no longer
      // serve the stream.
      if (!ceiling) {
        if (l.entitled) {
          TAVRIC_INFO(kTarget, "chain has no entitled subscriber — holding last targets", {"sid", sid});
          l.entitled = false;
        }
        if (l.served && !l.idled && !registry_.serves(sid)) {
          l.idled = true;
          // Forgetting the codec state and the serving set here gives the next session a fresh
          // start, and its arrival is not taken for a replacement.
          l.controller.reset_codec_state();
          l.last_serving.clear();
          idle.push_back(sid);
          TAVRIC_INFO(kTarget, "chain idled — every serving session ended", {"sid", sid});
        }
        continue;
      }
      l.served = true;
      if (l.idled) {
        l.idled = false;
        resumed.push_back(sid);
        TAVRIC_INFO(kTarget, "chain resumed — a session is served again", {"sid", sid});
      }
      l.entitled = true;
      follow_serving_locked(sid, l, ceiling->services, serving_scratch, ceiling->report_seq, now_us);

      using Phase = WtStartupBootstrap::Phase;
      const auto& rungs = l.controller.rungs();
      const std::size_t last = rungs.size() - 1;
      const std::size_t floor = std::min(ceiling->rung_floor, last);
      const auto fit = ceiling_rung(rungs, ceiling->bps);
      // The rate and the floor both limit the rung and the lower rate wins: a fit of 1 with a
      // floor of 2 gives 2. If the ceiling fits no rung, the last one is used.
      const std::size_t budget_index = fit ? std::max(*fit, floor) : last;

      // Game mode withdraws the permission for AV1, while encoder health is passed on separately
      // as capability.
      const bool av1_permitted = ceiling->av1 && !game;
      media_core::ladder::LinkSignal input;
      input.cap_rung = budget_index;
      input.pin_cap = true;
      input.av1_allowed = av1_permitted;
      input.av1_capable = healthy;
      const auto decision = l.controller.tick(input);

      const bool bound = ceiling_bound(*ceiling, rungs);
      // A bound ceiling is used to the bit, up to the top rate, so the encoder gets exactly what
      // was allocated and not the nearest rung's rate.
      std::uint32_t bps = bound ? std::min(ceiling->bps, l.top) : decision.bps;
      std::uint8_t codec = 0;
      if (bound) {
        codec = ceiling->tier == Tier::Av1 && av1_permitted && healthy ? kCodecAv1 : kCodecBase;
      } else {
        codec = static_cast<std::uint8_t>(decision.codec);
        if (codec == kCodecAv1 && !av1_permitted) codec = kCodecBase;
      }
      std::uint64_t step = l.controller.step();
      // Until its release the bootstrap holds the step at or past its start and the rate at or
      // under its own, whatever the controller decided.
      if (l.bootstrap.phase != Phase::Released) {
        step = std::max(step, l.bootstrap.start_index);
        bps = std::min(bps, l.bootstrap.bps);
      }
      // Chroma is scaled from this rate, so a measurement pin moves the main bitrate and the codec
      // but leaves chroma where the ladder put it.
      const std::uint32_t before_pin = bps;
      if (sid == 0) {
        if (const auto pin = ports_->pin()) {
          bps = pin->bps;
          codec = pin->av1 ? kCodecAv1 : kCodecBase;
        }
      }
      // The producer's policy comes after the pin and therefore overrides the pin's codec.
      if (l.codec_policy == 1) codec = kCodecAv1;
      if (l.codec_policy == 2) codec = kCodecBase;

      ChainTargets t{step, last, bps, scaled_chroma(l.chroma_top, before_pin, l.top), ceiling->fps_cap, codec};
      if (t != l.terms.targets) {
        TAVRIC_INFO(kTarget, "chain ladder decision", {"sid", sid}, {"kbps", bps / 1000}, {"step", step},
                    {"codec", codec}, {"fps_cap", t.fps_cap}, {"contributors", ceiling->sessions});
      }
      const std::uint8_t hevc = hevc_on && ceiling->hevc ? 1 : 0;
      // The first decision is not a change and leaves codec_gen alone; only a later flip counts as
      // a renegotiation.
      if (l.hevc_ok == internal::kHevcUndecided) {
        l.hevc_ok = hevc;
      } else if (l.hevc_ok != hevc) {
        l.codec_gen += 1;
        l.hevc_ok = hevc;
        TAVRIC_INFO(kTarget, "chain base codec renegotiated", {"sid", sid}, {"hevc_ok", hevc}, {"gen", l.codec_gen});
      }
      // Taken before commit_plan replaces l.terms. Read afterwards, it would hold the new codec
      // and the change would go unnoticed, without a key frame.
      const std::uint8_t published_codec = l.terms.targets.codec;
      l.decided = t;
      commit_plan(sid, l, ceiling->headroom, ceiling->services, now);
      if (codec != published_codec) ports_->force_keyframe(sid, "chain-ladder-codec");
    }
    wakes = collect_wakes_locked();
  }
  // These calls come after the lock is released, since a wake may well read source_plan, which
  // takes the same lock.
  for (const std::uint32_t sid : idle) ports_->set_chain_idle(sid, true);
  for (const std::uint32_t sid : resumed) ports_->set_chain_idle(sid, false);
  run_wakes(wakes);
}

// Builds the next plan from a copy of the current one and the standing decision, and stores it
// only at the end. l.decided is read but not written, so a repeated commit starts from what the
// ladder wants and not from an already reduced value. The order matters: headroom first, then the
// data-channel phase, the zero marker, and last the episode, whose allowance replaces the earlier
// results.
void ChainLadderTable::commit_plan(std::uint32_t sid, Ladder& l, const Headroom& headroom,
                                   const ServiceIdentities& services, Instant now) {
  const LadderPlan old = l.terms;
  LadderPlan next = old;
  next.end_dc_episode_at(now);
  ChainTargets t = l.decided;
  const std::uint32_t b = l.decided.bitrate_bps;
  const std::uint32_t c = l.decided.chroma_bps;
  switch (headroom.state) {
    // No headroom is known, so the decision passes unchanged and the plan's earlier budget_bps is
    // left standing.
    case HeadroomState::None:
      t.bitrate_bps = b;
      t.chroma_bps = c;
      next.budget_mode = 2;
      break;
    case HeadroomState::Valid: {
      // The main bitrate is served first and chroma gets the rest. With 10,000,000 of payload and
      // 4,000,000 consumed, 6,000,000 is available: a decision of 8,000,000 is cut to 6,000,000
      // with no chroma, while one of 5,000,000 leaves chroma up to 1,000,000. Consumption above
      // the payload counts as nothing available.
      const std::uint32_t available =
          headroom.payload_bps > headroom.consumed_bps ? headroom.payload_bps - headroom.consumed_bps : 0;
      t.bitrate_bps = std::min(b, available);
      next.budget_bps = t.bitrate_bps;
      t.chroma_bps = std::min(c, available - t.bitrate_bps);
      next.budget_mode = available < b ? 1 : 2;
      break;
    }
    case HeadroomState::Unusable: {
      // A recent zero marker keeps the previous budget for its hold, unless
      // only keys may flow.
      const bool held = next.zero_marker && next.zero_marker->open_at(now) && !next.lease.key_only;
      t.bitrate_bps = held ? old.budget_bps : 0;
      t.chroma_bps = 0;
      next.budget_mode = 0;
      break;
    }
  }
  next.services = services;
  if (services && !services->empty()) {
    // Phase 1 only stops chroma. Phase 3 without an episode stops everything, clears the budget
    // and ends an open zero marker now, so that its hold cannot bring the old budget back. Any
    // other phase but 0 stops both rates, though a running episode sets the bitrate again below.
    const std::uint8_t phase = next.highest_dc_phase();
    if (phase == 1) {
      t.chroma_bps = 0;
    } else if (phase == 3 && !next.dc_episode) {
      t.bitrate_bps = t.chroma_bps = 0;
      next.budget_bps = 0;
      if (next.zero_marker && next.zero_marker->end > now) next.zero_marker->end = now;
    } else if (phase != 0) {
      t.bitrate_bps = t.chroma_bps = 0;
    }
  }
  bool captured = false;
  // A marker is set only when content is waiting, the bitrate has come out as zero, and neither a
  // marker nor an episode is there already. An existing marker is not renewed, so its hold is not
  // extended by repeated commits.
  if (t.bitrate_bps == 0 && !next.zero_marker && !next.dc_episode && next.content_pending) {
    next.zero_marker = ZeroMarker::capture(services, headroom, next.budget_bps, now);
    captured = true;
  }
  next.headroom = headroom;
  next.dc_ceiling_bps = l.decided.bitrate_bps;
  // This has to follow the phase handling, which may have zeroed the bitrate the episode allows.
  // An episode without an allowance gives 0.
  if (next.dc_episode) {
    t.bitrate_bps = next.committed(l.plan).dc_episode_allowance(now).value_or(0);
    t.chroma_bps = 0;
  }
  next.targets = t;
  // Content waiting on a data-channel trial, with no marker set, may record
  // an episode; the episode's allowance then becomes the bitrate.
  if (next.content_pending && next.any_dc_trial() && !next.zero_marker && !next.dc_episode) {
    next.record_dc_content(l.plan, now);
    // Recording an episode may change next.targets, so the local copy is read back for the check
    // on the zero bitrate below.
    t = next.targets;
  }
  const std::uint32_t previous = old.budget_bps;
  const std::uint32_t previous_bitrate = old.targets.bitrate_bps;
  // l.plan is still the previously committed plan here, so the origin is recorded against the
  // state before this change. The last argument tells whether headroom and services were the same
  // before and after, in which case neither explains the zero.
  if (captured) {
    next.zero_marker_origin = source_plan::ZeroMarkerProvenance::capture(
        l.plan, next.plan_services(), next.committed(l.plan).budget, now,
        source_plan::ZeroMarkerOrigin::WaitingAggregateZero,
        old.headroom == headroom && source_plan::same_list(old.plan_services(), next.plan_services()));
  }
  l.terms = std::move(next);
  // The entries carry the budget from before this commit. Those for a fall to zero are written
  // only on the commit where the value drops, not on later ones that stay at zero.
  if (l.commit()) {
    const source_plan::SourcePlan& plan = l.plan;
    plan.record_timeline(19, previous, false);
    if (l.terms.budget_bps == 0 && previous != 0) plan.record_timeline(20, previous, false);
    if (t.bitrate_bps == 0 && previous_bitrate != 0 && l.terms.content_pending)
      plan.record_timeline(24, previous, false);
    if (captured) plan.record_timeline(21, previous, true);
  }
  // Publishing does not depend on the result of commit: the platform targets also follow the pin,
  // the native path and the eco cap, which can change on their own.
  publish_ladder(sid, l);
}

void ChainLadderTable::publish_ladder(std::uint32_t sid, const Ladder& l) {
  publish_platform_targets(sid, l.terms.targets, l.entitled, l.terms.targets.step == 0, effective_eco_locked(sid, l));
}

void ChainLadderTable::publish_platform_targets(std::uint32_t sid, const ChainTargets& targets, bool entitled,
                                                bool at_top, std::uint32_t eco_cap) {
  // The host's encoder settings belong to the primary chain, so other streams stop here and are
  // followed through their source plans.
  if (sid != 0) return;
  ChainTargets t = targets;
  const auto native = ports_->native_primary();
  if (native) {
    // An entitled ladder and the native path share the lower rate: 8,000,000 against 5,000,000
    // gives 5,000,000. Without entitlement the ladder's rate is only a held one, so the native
    // ceiling is used alone, even when it is higher.
    t.bitrate_bps = entitled ? std::min(t.bitrate_bps, native->ceiling_bps) : native->ceiling_bps;
    t.codec = native->codec;
  }
  // A commit can bring chroma down to 0, but the port is given at least 1.
  ports_->set_chroma_bitrate(std::max<std::uint32_t>(t.chroma_bps, 1));
  const bool game = ports_->game_mode();
  const std::uint32_t key_saver = ports_->key_saver_fps();
  const auto pin = ports_->pin();
  std::uint32_t av1_fps = 0;
  // The key-saver rate comes before the pin's, and both come before the rate derived from the
  // bitrate. Outside game mode a native AV1 consumer is looked up at no more than 1,500,000 bps,
  // so 4,000,000 gives the same frame rate as 1,500,000.
  if (key_saver != 0) {
    av1_fps = key_saver;
  } else if (pin) {
    av1_fps = pin->fps;
  } else {
    const std::uint32_t r = native && native->codec == kCodecAv1 && !game
                                ? std::min<std::uint32_t>(t.bitrate_bps, 1'500'000)
                                : t.bitrate_bps;
    av1_fps = av1_tier_fps(r, 0);
  }
  const bool software = ports_->software(0);
  // Software encoding below the top rung adds a cap of 30: with an allocation cap of 60 and no eco
  // cap the result is 30, and at the top it stays 60.
  const std::uint32_t cap = smallest_nonzero({t.fps_cap, eco_cap, software && !at_top ? 30u : 0u});
  // Here the cap is applied only to a software producer without a pin; otherwise the AV1 rate goes
  // on unchanged. The floor of 1 guards against a frame rate of 0.
  const std::uint32_t f0 = !pin && software && cap != 0 ? std::max<std::uint32_t>(1, std::min(av1_fps, cap)) : av1_fps;
  std::uint32_t fps = f0;
  // A producer with a resolution floor gets its frame rate lowered below the top rung: a cap of 24
  // gives 24, while a cap of 60 or none gives 30. At the top only the cap applies. Game mode, a
  // key-saver rate, a pin and the native startup hold each switch this off.
  if (!game && ports_->resolution_floor(0) && ports_->adaptive_or_fit() && key_saver == 0 && !pin &&
      !ports_->native_startup_hold()) {
    if (!at_top) {
      fps = cap == 0 ? 30 : std::min<std::uint32_t>(cap, 30);
    } else {
      fps = cap == 0 ? av1_fps : std::max<std::uint32_t>(1, std::min(f0, cap));
    }
  }
  ports_->encoder_publish(t.bitrate_bps, fps, at_top, ports_->wallclock_us(), t);
  // The codec is switched after the targets are published. The switch is marked cold only when the
  // ladder itself chose the codec, not a pin or the native path.
  ports_->switch_codec(ports_->active_codec(), t.codec, !pin && !native);
}

std::optional<ChainTargets> ChainLadderTable::published_targets(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it == ladders_.end()) return std::nullopt;
  return it->second.terms.targets;
}

// The undecided value covers both an unknown stream and a ladder for which no tick has had a
// ceiling yet.
std::uint8_t ChainLadderTable::hevc_ok(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  return it == ladders_.end() ? internal::kHevcUndecided : it->second.hevc_ok;
}

std::uint32_t ChainLadderTable::codec_gen(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  return it == ladders_.end() ? 0 : it->second.codec_gen;
}

std::uint8_t ChainLadderTable::source_codec_policy(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  return it == ladders_.end() ? 0 : it->second.codec_policy;
}

bool ChainLadderTable::startup_geometry_hold(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  return it != ladders_.end() && it->second.bootstrap.phase != WtStartupBootstrap::Phase::Released;
}

// Without entitlement the targets are only the last ones held, not a current limit, so none are
// given.
std::optional<ChainTargets> ChainLadderTable::native_primary_ceiling() const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(0);
  if (it == ladders_.end() || !it->second.entitled) return std::nullopt;
  return it->second.terms.targets;
}

// Sends the committed targets again without planning anew. The native ceiling and codec are read
// afresh during publication, so a change in them takes effect without waiting for a tick.
void ChainLadderTable::refresh_primary_native_targets() {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(0);
  if (it != ladders_.end()) publish_ladder(0, it->second);
}

std::vector<LadderRow> ChainLadderTable::snapshot() const {
  std::vector<LadderRow> rows;
  std::lock_guard lock(mutex_);
  rows.reserve(ladders_.size());
  // The eco cap is given as it was set, even if its owner has lapsed; fps_cap gives the one that
  // applies.
  for (const auto& [sid, l] : ladders_) rows.push_back({sid, l.terms.targets, l.eco_cap, l.entitled});
  return rows;
}

// The primary's rate and codec then come from outside the ladder, so the tier and budget
// reconciliations have to leave it alone.
bool ChainLadderTable::pinned_or_native(std::uint32_t sid) {
  return sid == 0 && (ports_->pin().has_value() || ports_->native_primary().has_value());
}

// Applies a codec change between ticks, and only that. Streams with a fixed codec policy are
// skipped, and the headroom and services of the last commit are used again.
void ChainLadderTable::reconcile_published_tier(std::uint64_t now_us) {
  if (ports_->game_mode()) return;
  const bool healthy = ports_->av1_healthy();
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [sid, l] : ladders_) {
      if (l.codec_policy != 0) continue;
      const auto ceiling = registry_.plan_ceiling(sid, now_us, ports_->monotonic_now());
      if (!ceiling || pinned_or_native(sid)) continue;
      const auto& rungs = l.controller.rungs();
      // If the decided rate is not already the ceiling's, the rate has to change as well, and that
      // is left to the budget reconciliation or the next tick.
      if (!ceiling_bound(*ceiling, rungs) || l.decided.bitrate_bps != std::min(ceiling->bps, l.top)) continue;
      const std::uint8_t wanted = ceiling->tier == Tier::Av1 && ceiling->av1 && healthy ? kCodecAv1 : kCodecBase;
      // Even with the codec unchanged the plan is committed again, because markers and episodes
      // depend on the time; no key frame is forced.
      if (wanted == l.decided.codec) {
        commit_plan(sid, l, l.terms.headroom, l.terms.services, ports_->monotonic_now());
        continue;
      }
      l.decided.codec = wanted;
      commit_plan(sid, l, l.terms.headroom, l.terms.services, ports_->monotonic_now());
      TAVRIC_INFO(kTarget, "chain published tier transition", {"sid", sid}, {"codec", wanted});
      ports_->force_keyframe(sid, "chain-ladder-codec");
    }
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
}

// Lowers rates between ticks and never raises them: with 8,000,000 decided, a ceiling of 5,000,000
// takes effect now, while one of 9,000,000 waits for the next tick.
void ChainLadderTable::reconcile_published_budget(std::uint64_t now_us) {
  if (ports_->game_mode()) return;
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [sid, l] : ladders_) {
      if (pinned_or_native(sid)) continue;
      const auto ceiling = registry_.plan_ceiling(sid, now_us, ports_->monotonic_now());
      if (!ceiling || !ceiling_bound(*ceiling, l.controller.rungs())) continue;
      const std::uint32_t g = std::min(ceiling->bps, l.top);
      if (g < l.decided.bitrate_bps) {
        l.decided.bitrate_bps = g;
        // Chroma is scaled to the new rate but kept at or below its present value, so a budget cut
        // cannot raise it.
        l.decided.chroma_bps =
            std::max<std::uint32_t>(1, std::min(l.decided.chroma_bps, scaled_chroma(l.chroma_top, g, l.top)));
      }
      l.entitled = true;
      commit_plan(sid, l, l.terms.headroom, l.terms.services, ports_->monotonic_now());
      TAVRIC_INFO(kTarget, "chain published budget reduction", {"sid", sid}, {"kbps", g / 1000},
                  {"contributors", ceiling->sessions});
    }
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
}

// Commits the standing decision against fresh headroom and services, without running the
// controller. Unlike the tier and budget reconciliations it also runs in game mode and for a
// pinned or native primary, since the source plan needs its services there too.
void ChainLadderTable::reconcile_published_service(std::uint64_t now_us) {
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [sid, l] : ladders_) {
      const auto ceiling = registry_.plan_ceiling(sid, now_us, ports_->monotonic_now());
      // Without headroom the ceiling has nothing for the plan to account against, so the tick is
      // left to handle it.
      if (!ceiling || ceiling->headroom.state == HeadroomState::None) continue;
      l.entitled = true;
      commit_plan(sid, l, ceiling->headroom, ceiling->services, ports_->monotonic_now());
    }
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
}

// True only when the stream's rate comes directly from a session's allocation and not from a rung.
// The rungs are rebuilt from the ladder's top, and an unknown stream or a ceiling without a tier
// answers false.
bool ChainLadderTable::recovery_budget_eligible(std::uint32_t sid, std::uint64_t now_us) {
  if (ports_->game_mode() || pinned_or_native(sid)) return false;
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it == ladders_.end()) return false;
  const auto ceiling = registry_.ceiling_for(sid, now_us);
  if (!ceiling || !ceiling->tier) return false;
  return ceiling_bound(*ceiling, media_core::ladder::build_ladder(it->second.top));
}

bool ChainLadderTable::bind_source_checked(std::uint32_t sid, std::uint64_t generation) {
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  bool result = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = ladders_.find(sid);
    if (it == ladders_.end()) return false;
    LadderPlan& p = it->second.terms;
    // Generations only move forward. With 5 bound, 4 is refused, 5 succeeds without touching
    // anything, and 6 is bound and clears the content records.
    if (p.bound_source && *p.bound_source > generation) return false;
    result = true;
    if (p.bound_source == generation) return true;
    p.bound_source = generation;
    // These records describe the previous source. A content_pending left set would let commit_plan
    // mark a zero for content that the new source never offered.
    p.source_recovery.reset();
    p.last_content.reset();
    p.content_count = 0;
    p.admitted_count = 0;
    p.content_pending = false;
    // The commit makes the new binding part of the source plan. Targets are unchanged, so nothing
    // is published to the platform, but readers waiting on the revision are woken.
    it->second.commit();
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
  return result;
}

std::optional<SourcePlan> ChainLadderTable::source_plan(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it == ladders_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can read it while later commits go on.
  return it->second.plan;
}

std::optional<std::uint64_t> ChainLadderTable::source_plan_revision(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it == ladders_.end()) return std::nullopt;
  return it->second.plan.revision;
}

PlatformTargets ChainLadderTable::targets(std::uint32_t sid) {
  const auto t = published_targets(sid);
  if (!t) return {};
  return PlatformTargets{t->bitrate_bps, t->step == 0};
}

void ChainLadderTable::wake_on_source_plan_change(std::uint32_t sid, std::uint64_t revision,
                                                  const std::shared_ptr<std::function<void()>>& wake) {
  {
    std::lock_guard lock(mutex_);
    const auto it = ladders_.find(sid);
    // The comparison and the registration share one lock, so a commit between the caller's reading
    // of the revision and this call cannot be missed: the revision then differs and the wake runs
    // at once. The same happens for an unknown stream.
    if (it != ladders_.end() && it->second.plan.revision == revision) {
      it->second.wake_revision = revision;
      // The ladder keeps only a weak reference, so the caller must hold on to the wake, and a
      // second registration for the stream replaces the first.
      it->second.wake = wake;
      return;
    }
  }
  if (wake) (*wake)();
}

std::vector<std::shared_ptr<std::function<void()>>> ChainLadderTable::collect_wakes_locked() {
  std::vector<std::shared_ptr<std::function<void()>>> out;
  for (auto& [sid, l] : ladders_) {
    // A wake stays registered until the revision moves on, then fires once and is cleared; the
    // reader has to register again for the next change.
    if (l.wake.expired() || l.wake_revision == l.plan.revision) continue;
    if (auto w = l.wake.lock()) out.push_back(std::move(w));
    l.wake.reset();
  }
  return out;
}

void ChainLadderTable::run_wakes(const std::vector<std::shared_ptr<std::function<void()>>>& wakes) {
  for (const auto& w : wakes) (*w)();
}

// Eco frame-rate cap.

std::uint32_t ChainLadderTable::effective_eco_locked(std::uint32_t sid, const Ladder& l) const {
  // The owner is checked on each read, so a cap lapses without anyone clearing it: one of 24 set
  // in generation 3 reads as 0 once the current generation is 4. A generation of 0 means that no
  // generation owns the cap.
  if (l.eco_claim) return l.eco_claim->owns_cap(sid) ? l.eco_cap : 0;
  if (l.eco_unconditional) return l.eco_cap;
  return l.eco_gen != 0 && l.eco_gen == controller_gen_.current() ? l.eco_cap : 0;
}

std::uint32_t ChainLadderTable::effective_eco_cap(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  return it == ladders_.end() ? 0 : effective_eco_locked(sid, it->second);
}

// Combines the allocation, eco and software caps for any stream. The software cap of 30 applies
// only below the top rung, as it does for the primary's publication.
std::uint32_t ChainLadderTable::fps_cap(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it == ladders_.end()) return 0;
  const Ladder& l = it->second;
  const std::uint32_t software_cap = l.terms.targets.step != 0 && ports_->software(sid) ? 30 : 0;
  return smallest_nonzero({l.terms.targets.fps_cap, effective_eco_locked(sid, l), software_cap});
}

bool ChainLadderTable::set_eco_fps_cap(std::uint32_t sid, std::uint32_t cap) {
  const std::uint64_t gen = controller_gen_.current();
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it != ladders_.end()) {
    Ladder& l = it->second;
    l.eco_cap = cap;
    // A cap has one kind of owner at a time, so taking the generation as owner clears the claim
    // and the unconditional mark, which effective_eco_locked would otherwise prefer.
    l.eco_gen = gen;
    l.eco_claim.reset();
    l.eco_unconditional = false;
    // Held as pending although the ladder has it already: if ensure rebuilds the ladder, the new
    // one takes its cap from there.
    pending_eco_.hold(sid, cap, gen);
    publish_ladder(sid, l);
  } else {
    // No ladder exists yet, so the cap waits for the one that ensure will build. Entries that no
    // longer hold are swept first.
    pending_eco_.sweep(controller_gen_.current());
    pending_eco_.hold(sid, cap, gen);
  }
  return true;
}

bool ChainLadderTable::apply_claimed_eco(std::uint32_t sid, std::uint32_t cap, const ladder_alloc::ClaimRef& claim) {
  if (!claim || !claim->admits(sid)) return false;
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  // Unlike set_eco_fps_cap, a claimed cap is not kept for a stream without a ladder; the caller
  // gets false and nothing has changed.
  if (it == ladders_.end()) return false;
  Ladder& l = it->second;
  pending_eco_.hold(sid, cap, claim);
  l.eco_cap = cap;
  l.eco_gen = 0;
  l.eco_unconditional = false;
  l.eco_claim = claim;
  publish_ladder(sid, l);
  return true;
}

void ChainLadderTable::eco_follows_focus(std::optional<std::uint32_t> focus) {
  std::lock_guard lock(mutex_);
  for (auto& [sid, l] : ladders_) {
    // Without a focus the caps of all ladders are lifted. Only the value is cleared here, and
    // nothing is published, so the platform sees it with the next publication.
    if (l.eco_cap == 0 || (focus && sid == *focus)) continue;
    TAVRIC_INFO(kTarget, "eco cap lifted — focus moved away", {"sid", sid});
    l.eco_cap = 0;
  }
}

void ChainLadderTable::sweep_pending_eco() { pending_eco_.sweep(controller_gen_.current()); }

}  // namespace tavric_host::chain_ladder
