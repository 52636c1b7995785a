/*
 * Joins the separately locked parts of a stream's chain into answers that need several of them,
 * and keeps the host's map of chains. A source switch replaces the source, moves the generation
 * and forces a key; later questions carry the generation they were asked for, so answers about a
 * retired source can be refused. Target sizes come from the hints, game mode and floor, and the
 * key-budget answers recompute them to check that a frame still fits the current build. Loss
 * recovery and forced keys end as flags or chroma requests on a chain, which its capture run picks
 * up. The registry creates chains on demand and hands out shared pointers, so callers work on a
 * chain after the map lock is released.
 */
#include "host/capture/capture_mac/chain.h"

#include <map>
#include <mutex>

#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/adaptive/frame_size.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/tier_select/forced_keys.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::chain {
namespace {

using tavric_host_control::ports::dispatch::KeyframeReason;

constexpr std::string_view kTarget = "tavric_host::capture_mac::chain";

using video_au::CodecFamily;

// Decides whether a full recovery decision also sets the chain's key flag. A reason not listed,
// including one added to the enum later, falls to false and leaves the flag alone.
bool structural_reason(KeyframeReason reason) {
  switch (reason) {
    case KeyframeReason::PrimaryStartup:
    case KeyframeReason::SubscriberJoin:
    case KeyframeReason::SecureExit:
    case KeyframeReason::VisibilityResume:
    case KeyframeReason::NativeStartup:
    case KeyframeReason::FullKeyDecodeFailed:
    case KeyframeReason::HostLaneDamage: return true;
    default: return false;
  }
}

}  // namespace

// ---- CaptureChain ----

std::optional<SourceSel> CaptureChain::source() const { return source_.get(); }

void CaptureChain::set_source(const SourceSel& sel) {
  // Asked before anything changes: old-source callbacks lose custody with the bump.
  const auto owner = recovery_owner(*this);
  // The old source's geometry goes before the new source is set, so its logical size cannot feed
  // the floor for the new one.
  sizing_.forget_geometry();
  // The source is stored before the generation moves, because the capture loop rebuilds on the
  // generation. With the order reversed, a rebuild could start and still read the old source.
  source_.set_explicit(sel);
  if (owner)
    owner->invalidate_with([this] { bump_generation(); });
  else
    bump_generation();
  // The route holds the registry by shared pointer for the rest of this call, which keeps the raw
  // ring pointer passed below valid. Arming through it looks the chain up under the registry's
  // lock, so this method must not be called with that lock held.
  ForcedKeyRoute route(handed_.registry());
  adaptive::force_zc_keyframe_why("capture-source-change", adaptive::KfTarget::stream(sid_), &route,
                                  hints().forced_keys, nullptr, route.ring());
  const std::string text = sel.debug();
  TAVRIC_INFO(kTarget, "capture: source switch requested", {"source", text});
}

void CaptureChain::publish_desktop_geometry(std::optional<DesktopGeometry> geometry) {
  sizing_.publish(std::move(geometry), source());
}

// Gives the floor a logical size only while `gen` is current and the stored geometry matches the
// source and `cap`. Otherwise the floor is asked without one, and a retired `gen` yields the
// baseline.
Dims CaptureChain::floor_target_dims(Dims cap, Dims baseline, std::uint64_t gen) const {
  // The test reads the source from within the geometry lookup, which is the one nesting the lock
  // order allows. Code holding the source's lock must therefore not ask for geometry.
  const std::optional<Dims> logical = sizing_.logical_if(
      [&](const DesktopGeometry& stored) { return gen == generation() && stored.matches(gen, source(), cap); });
  const chain_ladder::ChainLadders ladders = handed_.ladders();
  return floor_.target({.hints = hints(), .game_mode = handed_.game_mode_now(), .ladders = ladders},
                       {.cap = cap, .logical = logical, .baseline = baseline, .generation = gen});
}

Dims CaptureChain::h264_target_dims(std::uint32_t width, std::uint32_t height, std::uint64_t gen) const {
  // A target set for this generation is returned as it stands, before viewport, game mode or floor
  // are looked at. With 1280 x 720 set for generation 5, any capture size gets 1280 x 720 at 5,
  // while generation 6 falls through to the computed size.
  if (const auto target = sizing_.target_for(gen)) return *target;
  // The viewer's viewport (and game mode's halving) shape the baseline; the
  // floor may shrink it further.
  const auto* game = handed_.game_mode_now();
  return floor_target_dims({width, height}, adaptive::h264_target_dims(hints(), game, width, height), gen);
}

// Unlike the H.264 size, this does not consult a target set for the generation.
Dims CaptureChain::av1_target_dims(std::uint32_t width, std::uint32_t height, std::uint64_t gen) const {
  const auto* game = handed_.game_mode_now();
  return floor_target_dims({width, height}, adaptive::av1_target_dims(hints(), game, width, height), gen);
}

std::optional<Dims> CaptureChain::active_floor_dims() const {
  const auto geometry = desktop_geometry();
  // The geometry is compared against its own coded size, so what this test catches is a changed
  // generation or source.
  if (!geometry || !geometry->matches(generation(), source(), geometry->coded)) return std::nullopt;
  const auto* game = handed_.game_mode_now();
  const Dims baseline = adaptive::h264_target_dims(hints(), game, geometry->coded.first, geometry->coded.second);
  // Passes the generation stored with the geometry, not a fresh read. If the source switches in
  // between, that generation is retired, the floor answers with the baseline and the result is
  // none.
  const Dims selected = floor_target_dims(geometry->coded, baseline, geometry->generation);
  if (selected == baseline) return std::nullopt;
  return selected;
}

// Returns a strong reference, or null once the sink is gone. The lock ends with this call, so
// callers use the sink without holding it, and the sink stays alive as long as they keep the
// pointer.
std::shared_ptr<zc_sink::ZcSink> CaptureChain::zc_sink() const {
  std::lock_guard lock(zc_sink_mu_);
  return zc_sink_.lock();
}

void CaptureChain::set_zc_sink(std::weak_ptr<zc_sink::ZcSink> sink) {
  std::lock_guard lock(zc_sink_mu_);
  zc_sink_ = std::move(sink);
}

// Works from one snapshot of the evidence and refuses at the first fact that no longer agrees. The
// checks run from the chain's own state to the live sink, the coded size, the codec, the encoder's
// ledger and finally the last key.
std::optional<key_budget::KeyEvidence> CaptureChain::key_budget_for(std::uint32_t key_fid,
                                                                    std::uint64_t source_generation) {
  const auto ev = keyframes_.last_key_budget();
  if (!ev || run_gate_.should_stop() || generation() != source_generation || ev->src_gen != source_generation ||
      ev->fid != key_fid)
    return std::nullopt;
  const auto sink = zc_sink();
  // A sink built for another generation, or no longer the active source, cannot vouch for this key
  // even if the frame id matches.
  if (!sink || sink->built_gen != source_generation || !sink->is_active_source()) return std::nullopt;
  const std::string codec = ev->codec.value_or(std::string());
  const auto family = video_au::codec_family(codec);
  const auto [cap_w, cap_h] = sink->cap_dims;
  const Dims expected = family == CodecFamily::Av1 ? av1_target_dims(cap_w, cap_h, source_generation)
                                                   : h264_target_dims(cap_w, cap_h, source_generation);
  // The target is computed anew, so a key coded before a size change is refused: a 1920 x 1080 key
  // yields nothing once the target is 1280 x 720.
  if (expected != Dims{ev->width, ev->height}) return std::nullopt;
  key_budget::KeyEvidence out{codec, ev->bytes, ev->src_gen, ev->fid, ev->width, ev->height, ev->applied_bps};
  if (family == CodecFamily::Av1) {
    // AV1 belongs to the primary alone; a secondary never consults the
    // primary's process-wide codec.
    if (!is_primary() || !hints().av1_owns_wire()) return std::nullopt;
    // AV1 evidence is complete here; the HEVC choice, ledger and last-key checks below apply to
    // the other codecs.
    return out;
  }
  if ((family == CodecFamily::Hevc) != sink->hevc->chain_wants_hevc(sid_)) return std::nullopt;
  if (is_primary() && hints().av1_owns_wire()) return std::nullopt;
  const auto resolved = sink->output_proof->with_key_budget(
      [fid = ev->fid](key_budget::Submissions* book) { return book ? book->resolve(fid) : std::nullopt; });
  // The ledger's bitrate for this frame id must equal the one recorded with the key, otherwise the
  // evidence describes a different submission.
  if (resolved != ev->applied_bps) return std::nullopt;
  // The last key is read separately from the evidence, so a newer key may have arrived in between.
  // Comparing id, generation, codec and size again turns that case into no answer instead of a
  // mixed one.
  const auto key = keyframes_.last_keyframe();
  if (!key || key->kind != wire::KIND_KEY || key->fid != ev->fid || key->src_gen != ev->src_gen ||
      key->codec.value_or(std::string()) != codec || key->width != ev->width || key->height != ev->height)
    return std::nullopt;
  return out;
}

std::optional<key_budget::ProtectedKeyEvidence> CaptureChain::protected_key_budget_for(std::uint32_t key_fid,
                                                                                       std::uint64_t source_generation,
                                                                                       std::uint64_t allocation_key) {
  auto key = key_budget_for(key_fid, source_generation);
  if (!key || !is_primary() || video_au::codec_family(key->codec) != CodecFamily::Hevc) return std::nullopt;
  // The sink is fetched again because the reference taken inside `key_budget_for` has been
  // released, and the build may have ended since.
  const auto sink = zc_sink();
  if (!sink) return std::nullopt;
  auto protection = sink->output_proof->with_key_budget([&](key_budget::Submissions* book) {
    return book ? book->resolve_frame_protection(key_fid, allocation_key) : std::nullopt;
  });
  if (!protection) return std::nullopt;
  return key_budget::ProtectedKeyEvidence{std::move(*key), *protection};
}

std::optional<key_budget::ProtectedFrameEvidence> CaptureChain::protected_frame_budget_for(
    const key_budget::FrameIdentity& frame, std::uint64_t allocation_key) {
  const auto refuse = [&frame](std::string_view reason) -> std::optional<key_budget::ProtectedFrameEvidence> {
    // Logs a refusal just for frame ids divisible by 120, so 240 is logged and 241 is not.
    // Otherwise a lasting refusal would write a line for every frame asked about.
    if (frame.fid % 120 == 0)
      TAVRIC_DEBUG("tavric_fec_admission", "optional FEC source proof refused", {"fid", frame.fid},
                   {"source_gen", frame.source_generation}, {"reason", reason}, {"width", frame.width},
                   {"height", frame.height});
    return std::nullopt;
  };
  if (!is_primary() || run_gate_.should_stop() || generation() != frame.source_generation || frame.bytes == 0 ||
      frame.width == 0 || frame.height == 0 || (frame.kind != wire::KIND_KEY && frame.kind != wire::KIND_DELTA) ||
      hints().av1_owns_wire())
    return refuse("source-context");
  const auto family = video_au::codec_family(frame.codec);
  if (family != CodecFamily::Hevc && family != CodecFamily::H264) return refuse("codec");
  // The codec the chain's sessions are to have is its capture sink's to say.
  const auto sink = zc_sink();
  // A codec mismatch and an absent sink are told apart so that the log carries the right reason;
  // the sink is tested here first because the comparison dereferences it.
  if (sink && (family == CodecFamily::Hevc) != sink->hevc->chain_wants_hevc(sid_)) return refuse("codec");
  if (!sink) return refuse("source-sink");
  const auto [cap_w, cap_h] = sink->cap_dims;
  if (sink->built_gen != frame.source_generation || !sink->is_active_source() ||
      h264_target_dims(cap_w, cap_h, frame.source_generation) != Dims{frame.width, frame.height})
    return refuse("source-geometry-or-owner");
  // The protection is looked up by frame id and allocation key together, so a frame submitted
  // under another allocation does not qualify.
  const auto protection = sink->output_proof->with_key_budget([&](key_budget::Submissions* book) {
    return book ? book->resolve_frame_protection(frame.fid, allocation_key) : std::nullopt;
  });
  if (!protection) return refuse("submission-or-allocation");
  return key_budget::ProtectedFrameEvidence{frame, *protection};
}

// Moves the registry, policy, ladders and game mode out of `options_` into `handed_`, where later
// runs replace them. This depends on `options_` being declared before `handed_`. Afterwards those
// four fields of `options_` are empty and must be read through `handed_`.
CaptureChain::CaptureChain(std::uint32_t sid, ChainOptions options)
    : sid_(sid),
      options_(std::move(options)),
      handed_(std::exchange(options_.registry, {}), std::exchange(options_.native_policy, {}),
              std::exchange(options_.ladders, {}), std::exchange(options_.game_mode, {})) {
  // `hints()` dereferences this pointer unconditionally, so it must be set before the chain is
  // used.
  if (!options_.hints) options_.hints = std::make_shared<chain_api::ChainHints>();
}

void CaptureChain::hand_chroma_offers(std::shared_ptr<adaptive::ChromaOfferRegistry> offers) {
  if (options_.chroma_offers) options_.chroma_offers->hand(std::move(offers));
}

void CaptureChain::hand_tables(const std::shared_ptr<chain_api::ChainTables>& tables) {
  // Null tables hand on a null offer registry, which replaces the previous one instead of leaving
  // it in place.
  hand_chroma_offers(tables ? tables->chroma_offers : nullptr);
  floor_.hand_tables(tables);
}

std::shared_ptr<adaptive::ChromaOfferRegistry> CaptureChain::chroma_offers() const {
  return options_.chroma_offers ? options_.chroma_offers->offers() : nullptr;
}

std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner(const CaptureChain& chain) {
  const auto sinks = chain.fact_sinks();
  return sinks ? sinks->recovery_owner(chain.sid()) : nullptr;
}

void CaptureChain::request_stop() noexcept {
  // The gate comes first, so it already reads as stopped by the time the chroma request is
  // cancelled.
  run_gate_.request_stop();
  chroma_key_.cancel();
}

void CaptureChain::native_receipt_granted() {
  if (const auto sink = zc_sink()) sink->schedule_idle_refresh_tick();
}

// Reads the requests without taking them, and looks up the recovery owner just when neither flag
// is set. The key flag starts out true, so a new chain reports a pending request until its first
// key request is taken.
bool CaptureChain::request_pending() const {
  if (force_kf_.load(std::memory_order_relaxed) || recover_.load(std::memory_order_relaxed)) return true;
  const auto owner = recovery_owner(*this);
  return owner && owner->needs_capture();
}

void CaptureChain::note_base_subscriber() noexcept {
  std::uint8_t cur = audience_.load();
  // Counts 0, 1, 2 and then stays at 2, since readers need to tell one subscriber from several. A
  // plain increment of this 8-bit value would wrap to 0 after 256 calls. A failed exchange reloads
  // `cur`, so the next attempt starts from the current count.
  while (!audience_.compare_exchange_weak(cur, static_cast<std::uint8_t>(std::min<int>(cur + 1, 2)))) {
  }
}

std::optional<chain_facts::Decision> arm_owned_recovery(const std::shared_ptr<CaptureChain>& chain, std::uint32_t sid,
                                                        chain_facts::RecoveryOwner& owner, KeyframeReason reason,
                                                        const chain_facts::Evidence& evidence,
                                                        const chain_facts::LaneFact& lane) {
  // The id check matters because a full registry answers a new id with the primary; recovery meant
  // for stream 300 must not act on stream 0.
  if (!chain || chain->sid() != sid) return std::nullopt;
  // The generation is passed as a function, so the owner reads it when it decides and not when the
  // caller made the request.
  auto decision = owner.request_for_source([&chain] { return chain->generation(); }, lane, reason, evidence);
  if (decision.kind == chain_facts::Decision::Kind::Reference) {
    // A reference decision is served by a chroma key and leaves the key flag alone. A full
    // decision for a non-structural reason arms nothing here; the caller still receives the
    // decision.
    chain->chroma_key().request_chroma_keyframe();
  } else if (decision.kind == chain_facts::Decision::Kind::Full && structural_reason(reason)) {
    chain->arm_force_kf();
  }
  return decision;
}

// ---- registry ----

ChainRegistry::ChainRegistry(Token) : forced_key_ring_(std::make_shared<tier_select::ForcedKeyRing>()) {}

// The private token limits construction to this function while still letting `make_shared` reach
// the constructor. Shared ownership is required, as `weak_from_this` would otherwise give chains
// an empty registry.
std::shared_ptr<ChainRegistry> ChainRegistry::make() { return std::make_shared<ChainRegistry>(Token{}); }

// The registry's chains' chroma requests are scoped by
// the stream's owner in the offer registry their runs hand them (the host's),
// the owner the stream's ladder begins when it is armed and the chroma worker
// begins anew for each of its epochs.
ChainOptions ChainRegistry::chain_options(std::shared_ptr<chain_api::ChainHints> hints,
                                          std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode) {
  // The owner lookup and the chain's offer field share this one cell, so a registry handed to the
  // chain later is the one the lookup reads.
  auto cell = std::make_shared<ChromaOfferCell>();
  return ChainOptions{.chroma_owner = [cell](std::uint32_t sid) { return cell->owner(sid); },
                      .chroma_offers = cell,
                      .hints = std::move(hints),
                      .game_mode = std::move(game_mode),
                      .registry = weak_from_this()};
}

std::shared_ptr<chain_api::ForcedKeyCount> ChainRegistry::forced_keys() {
  const auto& hints = primary_chain()->shared_hints();
  // The returned pointer addresses the count inside the hints but shares ownership of the whole
  // hints object, which therefore lives as long as the caller keeps the count.
  return {hints, &hints->forced_keys};
}

std::shared_ptr<CaptureChain> ChainRegistry::primary_chain() {
  // Guarded by its own once flag and not by `mu_`, because `chain()` calls this while holding
  // `mu_`. Building the primary must therefore not take that lock.
  std::call_once(primary_made_,
                 [this] { primary_ = std::make_shared<CaptureChain>(0, chain_options(nullptr, nullptr)); });
  return primary_;
}

std::shared_ptr<CaptureChain> ChainRegistry::chain(std::uint32_t sid) {
  if (sid == 0) return primary_chain();
  std::unique_lock lock(mu_);
  if (const auto it = chains_.find(sid); it != chains_.end()) return it->second;
  // Known ids were answered above, so the limit affects new ids alone: with 256 secondary chains
  // registered, the next new id gets the primary. The caller can tell by its `sid()` being 0.
  if (chains_.size() >= MAX_LEAKED_CHAINS) {
    const auto leaked = static_cast<std::uint64_t>(chains_.size());
    // Released before logging, so other streams' lookups do not wait on the log.
    lock.unlock();
    TAVRIC_ERROR(kTarget, "capture-chain registry exhausted — refusing to leak another chain", {"sid", sid},
                 {"leaked", leaked});
    return primary_chain();
  }
  const auto primary = primary_chain();
  // Built while the lock is held, so two threads asking for the same new id get the same chain. It
  // shares the primary's hints object and starts with the game mode the primary holds at this
  // moment.
  auto made =
      std::make_shared<CaptureChain>(sid, chain_options(primary->shared_hints(), primary->handed().shared_game_mode()));
  chains_.emplace(sid, made);
  return made;
}

std::shared_ptr<CaptureChain> ChainRegistry::existing(std::uint32_t sid) {
  // Stream 0 goes through `primary_chain()`, which makes the primary if it is not there yet; for
  // other ids this is a plain lookup.
  if (sid == 0) return primary_chain();
  std::lock_guard lock(mu_);
  const auto it = chains_.find(sid);
  return it == chains_.end() ? nullptr : it->second;
}

key_budget::ChainLookup ChainRegistry::budget_lookup() {
  // Evidence only ever comes from a chain that exists; the lookup never
  // creates one. It holds the registry weakly: a lookup kept past its host
  // finds nothing.
  return [weak = weak_from_this()](std::uint32_t sid) -> std::shared_ptr<key_budget::BudgetChain> {
    const auto chains = weak.lock();
    return chains ? chains->existing(sid) : nullptr;
  };
}

void ChainRegistry::note_real_base_subscriber(std::uint32_t sid) { chain(sid)->note_base_subscriber(); }

// Copies the pointers under the lock, so callers can call into the chains without holding it. A
// chain registered afterwards is missing from the copy.
std::vector<std::shared_ptr<CaptureChain>> ChainRegistry::secondary_chains() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<CaptureChain>> out;
  out.reserve(chains_.size());
  for (const auto& [_, c] : chains_) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<CaptureChain>> ChainRegistry::all_chains() {
  auto out = secondary_chains();
  out.insert(out.begin(), primary_chain());
  return out;
}

std::size_t ChainRegistry::secondary_count() {
  std::lock_guard lock(mu_);
  return chains_.size();
}

void ChainRegistry::arm_force_kf(bool all_streams, std::uint32_t sid) {
  if (!all_streams) {
    // Goes through `chain()`, so an unknown id gets a chain here, and with the registry full the
    // primary is armed in its place.
    chain(sid)->arm_force_kf();
    return;
  }
  // Works on a copy of the list. A chain created meanwhile is not in it but needs no arming, since
  // its key flag starts out set.
  for (const auto& c : all_chains()) c->arm_force_kf();
}

void ForcedKeyRoute::arm_force_kf(const adaptive::KfTarget& target) {
  if (chains_) chains_->arm_force_kf(target.all_streams, target.sid);
}

void ChainRegistry::set_capture_source(const SourceSel& sel) { primary_chain()->set_source(sel); }
std::optional<SourceSel> ChainRegistry::current_source() { return primary_chain()->source(); }
std::optional<Dims> ChainRegistry::primary_desktop_floor_dims() { return primary_chain()->active_floor_dims(); }

std::optional<chain_facts::Decision> ChainRegistry::arm_existing_owned_recovery(std::uint32_t sid,
                                                                                chain_facts::RecoveryOwner& owner,
                                                                                KeyframeReason reason,
                                                                                const chain_facts::Evidence& evidence,
                                                                                const chain_facts::LaneFact& lane) {
  // `existing` answers a secondary id with that stream's own chain or null, so recovery for an
  // unknown stream returns none and creates no chain.
  return arm_owned_recovery(existing(sid), sid, owner, reason, evidence, lane);
}

}  // namespace tavric_host::capture_mac::chain
