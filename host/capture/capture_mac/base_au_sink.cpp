#include "host/capture/capture_mac/base_au_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/capture/signpost/signpost.h"
#include "host/encode/encode_vt_mac/vt_au.h"
#include "host/media/native_source_work/publication.h"
#include "host/media/wire/wire.h"
#include "host/policy/admission/admission.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/key_budget/frame_identity.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/recovery_publication/ledger_receipt.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::base_au_sink {
namespace {

constexpr std::string_view kTarget = "tavric_host::capture_mac::base_au_sink";
using recovery_publication::NativeFailureKind;
using recovery_publication::NativeFailureReason;

void note(std::optional<recovery_publication::Submission>& receipt, NativeFailureKind kind) {
  if (receipt) receipt->note_failure(NativeFailureReason{kind});
}

// Records the chain's key size for the cut before a recovery key. The
// revision rises with every key of the same source generation (one base
// session publishes for a chain at a time), so a reader holding an older
// estimate can tell it was replaced.
void record_key_size(key_budget::KeySizeEstimates& estimates, std::uint64_t bytes, std::uint64_t source_gen) {
  const auto previous = estimates.find(source_gen);
  std::uint64_t revision = previous ? previous->revision : 0;
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
  estimates.note({bytes, source_gen, revision});
}

void raise_max(std::atomic<std::uint64_t>& v, std::uint64_t candidate) {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  while (cur < candidate && !v.compare_exchange_weak(cur, candidate, std::memory_order_relaxed)) {
  }
}

class LeasedSink {
 public:
  LeasedSink(SinkItems items, std::uint64_t incarnation) : it_(std::move(items)), incarnation_(incarnation) {}

  void operator()(encode_vt_mac::VtAu au) {
    auto& lease = *it_.lease;
    std::lock_guard publishing(lease.publish);
    auto& chain = *it_.chain;
    auto& proof = *it_.output_proof;

    if (!admitted(au)) return;

    std::shared_ptr<const native_source_work::Publication> publication;
    if (!publish_reservations(au, publication)) return;

    if (!lease.accept_output(au.fid, au.keyframe)) {
      note(au.recovery, NativeFailureKind::OutputLeaseRejected);
      return;
    }

    std::optional<recovery_publication::Submission> receipt = std::move(au.recovery);
    au.recovery.reset();
    // Without a publication the unit is unmanaged and permits any receipt.
    const bool custody = !publication || !receipt || receipt->native_receipt().has_value();

    signpost::encode_end(signpost::kEncodeIdBit | au.fid);
    const std::uint64_t out_us = media_core::frame::wallclock_us();
    const std::uint64_t sid = chain.sid();
    source_recorder::event(source_recorder::OUTPUT_OWNER, sid, au.fid, it_.built_gen, it_.vt_epoch, 0);
    const std::uint64_t submit_us = au.pts_us > 0 ? static_cast<std::uint64_t>(au.pts_us) : 0;
    source_recorder::event(source_recorder::OUTPUT, sid, au.fid, submit_us, au.data.size(), au.keyframe ? 1 : 0);
    const std::uint64_t lat_us = out_us > submit_us ? out_us - submit_us : 0;
    if (zc_sink::vt_trace()) {
      TAVRIC_INFO(kTarget, "VT encode", {"fid", au.fid}, {"key", au.keyframe}, {"bytes", au.data.size()},
                  {"submit_us", au.pts_us}, {"out_us", out_us}, {"lat_us", lat_us}, {"in_flight", au.in_flight},
                  {"w", au.width}, {"h", au.height});
    }

    auto [mask, idle_refresh] = take_mask(au.fid);
    if (idle_refresh) {
      TAVRIC_INFO(kTarget, "native idle refresh VT output", {"fid", au.fid}, {"bytes", au.data.size()},
                  {"key", au.keyframe}, {"src_gen", it_.built_gen});
    }

    const bool hevc = au.codec.starts_with("hvc1") || au.codec.starts_with("hev1");
    if (it_.tables && it_.tables->admission)
      it_.tables->admission->on_encoded_origin(chain.sid(), au.data.size(), au.keyframe, hevc, idle_refresh);
    if (it_.tables && it_.tables->diag)
      it_.tables->diag->output(chain.sid(), au.fid, au.pts_us, out_us, au.data.size(), au.keyframe);
    if (it_.tables && it_.tables->measure) {
      it_.tables->measure->dump_au(
          au.codec.size() >= 4 ? std::string_view(au.codec).substr(0, 4) : std::string_view("vt"), au.fid, au.keyframe,
          au.data, au.width, au.height, submit_us, out_us);
    }

    auto& lat = *it_.enc_lat;
    lat[0].fetch_add(lat_us, std::memory_order_relaxed);
    lat[1].fetch_add(1, std::memory_order_relaxed);
    raise_max(lat[2], lat_us);

    encoder_lifecycle::note_base_au_provenance_at(au, chain, proof, out_us);

    std::optional<encoder_lifecycle::RefinementTick> tick;
    {
      std::lock_guard lock(proof.refinement_mu);
      tick = proof.refinement.output(it_.built_gen, au.fid, au.keyframe, idle_refresh, out_us);
    }
    if (tick && it_.schedule_refinement) it_.schedule_refinement(*tick);

    {
      std::lock_guard lock(*it_.tokens_mu);
      auto& tokens = *it_.tokens;
      if (au.keyframe) tokens.clear();  // a key invalidates every earlier reference
      if (au.ltr_token) {
        if (tokens.size() >= MAX_LTR_TOKENS) tokens.erase(tokens.begin());
        tokens.emplace_back(*au.ltr_token, au.fid);
        TAVRIC_INFO(kTarget, "LTR token recorded", {"token", *au.ltr_token}, {"fid", au.fid}, {"key", au.keyframe});
      }
    }

    const std::uint32_t pending_rkey = it_.rkey->load(std::memory_order_relaxed);
    if (!au.keyframe && receipt && receipt->was_reference() && !receipt->is_current()) {
      TAVRIC_INFO(kTarget, "stale reference output dropped", {"fid", au.fid});
      return;
    }
    const bool rkey = !au.keyframe && ((receipt && receipt->is_reference()) ||
                                       (!receipt && pending_rkey != NO_RKEY && au.fid == pending_rkey));
    if (pending_rkey != NO_RKEY && au.fid >= pending_rkey) it_.rkey->store(NO_RKEY, std::memory_order_relaxed);
    if (rkey) TAVRIC_INFO(kTarget, "LTR recovery AU emitted (RKEY)", {"fid", au.fid}, {"bytes", au.data.size()});

    video_au::BaseAu unit;
    unit.sample_time = au.sample_time;
    unit.source_work = std::move(publication);
    unit.idle_refresh = idle_refresh;
    unit.src_gen = it_.built_gen;
    unit.kind = au.keyframe ? wire::KIND_KEY : rkey ? wire::KIND_RKEY : wire::KIND_DELTA;
    unit.fid = au.fid;
    unit.ts_us = submit_us;
    unit.data = media_core::frame::SharedBytes(std::move(au.data));
    unit.codec = std::move(au.codec);
    unit.width = au.width;
    unit.height = au.height;
    unit.damage_mask = std::move(mask);
    unit.encode_times = au.encode_times;

    if (unit.is_key()) note_key_output(unit);
    it_.produced->fetch_add(1, std::memory_order_relaxed);

    const bool current_source = chain.generation() == it_.built_gen;
    const bool key = unit.is_key();
    const bool sent = it_.au_tx.send(std::move(unit)).has_value();

    if (receipt) settle_receipt(*receipt, current_source, sent, key, rkey, custody);
  }

 private:
  // The damage mask noted for the unit and whether it was an idle refresh.
  std::pair<std::optional<media_core::frame::DamageMask>, bool> take_mask(std::uint64_t fid) {
    std::optional<media_core::frame::DamageMask> mask;
    bool idle_refresh = false;
    std::lock_guard lock(*it_.masks_mu);
    if (auto node = it_.masks->extract(fid)) std::tie(mask, idle_refresh) = std::move(node.mapped());
    return {std::move(mask), idle_refresh};
  }

  // A retired session, a rebuilt stream or a moved source publishes nothing.
  // The unit's reservations become its publication: each viewer's bytes
  // priced against the output, or the labels a sink without a ledger passes
  // on. Real reservations always give a publication, an empty one included:
  // none means it could not be made, and the unit is not sent as if its
  // viewers had no claim on it (false); the chain's next frame is a key.
  bool publish_reservations(encode_vt_mac::VtAu& au,
                            std::shared_ptr<const native_source_work::Publication>& publication) {
    if (au.source_work.empty()) return true;
    const bool reserved = std::any_of(au.source_work.begin(), au.source_work.end(),
                                      [](const native_source_work::Encoding& w) { return w.holds_ledger(); });
    publication = native_source_work::publish_output(std::move(au.source_work), au.data, expected_receipt(au),
                                                     std::chrono::steady_clock::now());
    au.source_work.clear();
    if (!reserved || publication) return true;
    note(au.recovery, NativeFailureKind::SourcePublicationRejected);
    TAVRIC_ERROR(kTarget, "source work publication rejected",
                 {"error", "the unit's reservations could not be published"}, {"fid", au.fid});
    it_.chain->arm_force_kf();
    return false;
  }

  bool admitted(encode_vt_mac::VtAu& au) {
    auto& lease = *it_.lease;
    auto& chain = *it_.chain;
    auto& proof = *it_.output_proof;
    const std::uint64_t current_incarnation = proof.callback_incarnation.load(std::memory_order_acquire);
    const bool active = lease.active.load(std::memory_order_acquire);
    const std::uint64_t current_gen = chain.generation();
    const std::uint32_t min_fid = lease.min_fid.load(std::memory_order_acquire);
    if (current_incarnation != incarnation_ || !active || current_gen != it_.built_gen || au.fid < min_fid) {
      note(au.recovery, NativeFailureKind::OutputLeaseRejected);
      if (base_au_diag::enabled() && (au.keyframe || au.recovery)) {
        TAVRIC_INFO(kTarget, "BASE recovery output lease rejected", {"fid", au.fid}, {"key", au.keyframe},
                    {"recovery", au.recovery.has_value()}, {"incarnation", incarnation_},
                    {"current_incarnation", current_incarnation}, {"active", active}, {"built_gen", it_.built_gen},
                    {"current_gen", current_gen}, {"min_fid", min_fid});
      }
      return false;
    }
    return true;
  }

  // The chain's last key, its size for the cut before a recovery key, what
  // it cost at the rate recorded for its submission, and the build's start-up.
  void note_key_output(const video_au::BaseAu& unit) {
    auto& chain = *it_.chain;
    chain.keyframes().set_last_keyframe(unit);
    if (it_.tables && it_.tables->key_sizes) record_key_size(*it_.tables->key_sizes, unit.data.size(), it_.built_gen);
    const auto applied = it_.output_proof->with_key_budget([fid = unit.fid](key_budget::Submissions* book) {
      return book != nullptr ? book->resolve(fid) : std::nullopt;
    });
    chain.keyframes().record_key_budget(unit, applied);
    if (it_.startup_au) it_.startup_au->lock_or_panic("startup_au")->note_key_output(unit.fid, it_.vt_epoch, unit);
  }

  // The receipt this output answers, as the ledger links it: the recovery
  // submission's native receipt, naming the submission's output.
  static native_source_work::NativeReceipt expected_receipt(const encode_vt_mac::VtAu& au) {
    if (!au.recovery) return nullptr;
    const auto receipt = au.recovery->native_receipt();
    if (!receipt) return nullptr;
    return recovery_publication::ledger_link(
        *receipt, recovery_publication::NativeOutputIdentity{au.recovery->encoder(), au.recovery->receipt_id(),
                                                             au.recovery->fid()});
  }

  static void settle_receipt(recovery_publication::Submission& receipt, bool current_source, bool sent, bool key,
                             bool rkey, bool custody) {
    if (!current_source) {
      receipt.note_failure(NativeFailureReason{NativeFailureKind::SourceChangedBeforeBroadcast});
    } else if (!sent) {
      receipt.note_failure(NativeFailureReason{NativeFailureKind::BroadcastRejected});
    } else if (!key && !rkey) {
      receipt.note_failure(NativeFailureReason{NativeFailureKind::NonKeyOutput});
    }
    if (rkey) {
      receipt.output_reference(current_source && sent);
    } else {
      receipt.output_with_native_custody(key && current_source && sent, custody);
    }
  }

  SinkItems it_;
  std::uint64_t incarnation_;
};

}  // namespace

SinkItems shared_items(std::shared_ptr<chain::CaptureChain> chain,
                       std::shared_ptr<encoder_lifecycle::BaseOutputProof> proof, std::uint64_t built_gen,
                       platform::runtime::broadcast::Sender<video_au::BaseAu> au_tx,
                       std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease, std::uint64_t vt_epoch) {
  SinkItems items{std::move(chain),
                  std::move(proof),
                  built_gen,
                  std::move(au_tx),
                  std::make_shared<std::atomic<std::uint64_t>>(0),
                  std::make_shared<std::array<std::atomic<std::uint64_t>, 3>>(),
                  std::make_shared<std::mutex>(),
                  std::make_shared<MaskBook>(),
                  std::make_shared<std::atomic<std::uint32_t>>(NO_RKEY),
                  std::make_shared<std::mutex>(),
                  std::make_shared<std::vector<std::pair<std::int64_t, std::uint32_t>>>(),
                  vt_epoch,
                  std::move(lease),
                  {},
                  std::make_shared<platform::runtime::PoisonMutex<warm_startup::NativeStartupAuState>>(),
                  nullptr};
  for (auto& c : *items.enc_lat) c.store(0);
  return items;
}

encode_vt_mac::OnAu make_base_au_sink_leased(SinkItems items) {
  items.output_proof->track_lease(items.lease);
  const std::uint64_t incarnation = items.output_proof->callback_incarnation.load(std::memory_order_acquire);
  // The encoder's callback type is copyable; the sink's state is shared.
  auto sink = std::make_shared<LeasedSink>(std::move(items), incarnation);
  return [sink](encode_vt_mac::VtAu au) { (*sink)(std::move(au)); };
}

}  // namespace tavric_host::capture_mac::base_au_sink
