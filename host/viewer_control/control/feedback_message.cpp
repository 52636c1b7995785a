#include "host/viewer_control/control/feedback_message.h"

#include <limits>
#include <string>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::control {

using input::ClientMessage;

namespace {

constexpr std::string_view kFeedbackLog = "tavric_host::control";
constexpr std::string_view kBookLog = "tavric_host::feedback";

std::string optional_text(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "none"; }

// ---- Receipts ----

void diagnostic_probe_receipt(FeedbackBook& book, const ClientMessage::ProbeReceipt& r, std::string_view lane) {
  // Only stream 0's current lane has a probe window, and only for a viewer
  // that takes WebTransport probes.
  std::expected<void, ReceiptRefusal> taken = std::unexpected(ReceiptRefusal::wrong_window);
  if (r.sid == 0 && book.receipt_abilities().wt_probe && book.lane_epoch(0) == r.epoch) {
    taken = book.probe_receipt(r.sid, r.epoch, r.id, r.seq, r.recv_us);
  }
  if (taken) return;
  const ReceiptRefusal why = taken.error();
  if ((why == ReceiptRefusal::no_window || why == ReceiptRefusal::wrong_window) &&
      book.observe_late_probe_receipt(r.sid, r.epoch, r.id, r.seq, r.recv_us)) {
    return;
  }
  TAVRIC_DEBUG(kFeedbackLog, "diagnostic WT probe receipt refused", {"sid", r.sid}, {"epoch", r.epoch}, {"id", r.id},
               {"seq", r.seq}, {"why", receipt_refusal_name(why)}, {"lane", lane});
}

bool capacity_receipt_admitted(CapacityLane lane, bool chroma, const ReceiptAbilities& a) {
  const bool wt_single = a.wt_single_mixed_switch && a.wt_probe && a.wt_single_mixed;
  bool lane_ok = false;
  switch (lane) {
    case CapacityLane::wt_frame: lane_ok = a.wt_frame_probe; break;
    case CapacityLane::dc: lane_ok = a.dc_probe; break;
    case CapacityLane::wt_single: lane_ok = wt_single; break;
  }
  if (!chroma) return lane_ok;
  const bool chroma_ok = (a.mixed_chroma_switch && a.mixed_chroma && (a.dc_probe || a.wt_frame_probe)) || wt_single;
  return chroma_ok && lane_ok;
}

void capacity_receipt(FeedbackBook& book, CapacityLane lane, bool chroma, std::uint32_t sid, std::uint32_t epoch,
                      std::uint32_t fid, std::uint64_t recv_us) {
  if (sid != 0 || !capacity_receipt_admitted(lane, chroma, book.receipt_abilities())) return;
  if (book.lane_epoch(0) != epoch) return;
  const std::uint64_t key = (std::uint64_t{fid} << 32) | (chroma ? 1u : 0u);
  const std::optional<std::uint64_t> unit = book.credit_capacity_receipt(sid, epoch, key, recv_us);
  if (!unit) {
    book.observe_late_capacity_receipt(sid, epoch, key);
    return;
  }
  std::string_view line;
  if (lane == CapacityLane::wt_frame && !chroma) line = "WT frame mixed base receipt credited";
  if (lane == CapacityLane::wt_single) {
    line = chroma ? "WT single mixed chroma receipt credited" : "WT single mixed base receipt credited";
  }
  if (!line.empty()) {
    TAVRIC_INFO(kBookLog, line, {"sid", sid}, {"epoch", epoch}, {"probe_id", *unit}, {"fid", fid},
                {"recv_us", recv_us});
  }
}

template <typename R>
void marker(FeedbackBook& book, CapacityLane lane, const R& r) {
  book.capacity_marker_receipt(lane, r.sid, r.epoch, r.id, r.seq, r.recv_us);
}

// ---- Enhancement recovery ----

void chroma_keyframe(FeedbackBook& book, const ClientMessage::RequestChromaKeyframe& r) {
  bool accepted = false;
  const std::optional<bool> permitted = book.video_permitted(r.sid, r.epoch);
  const std::optional<std::uint64_t> token = parse_recovery_token(r.token);
  if ((!permitted || *permitted) && token) {
    if (!r.reason) {
      if (r.seq && !r.request_rev)
        accepted = book.chroma_recovery(ChromaRecovery::browser, r.sid, r.epoch, *token, *r.seq);
    } else if (*r.reason == "watchdog" || *r.reason == "decoder-overload") {
      if (r.request_rev && !r.seq) {
        const ChromaRecovery kind = *r.reason == "watchdog" ? ChromaRecovery::watchdog : ChromaRecovery::decoder;
        accepted = book.chroma_recovery(kind, r.sid, r.epoch, *token, *r.request_rev);
      }
    }
  }
  TAVRIC_DEBUG(kFeedbackLog, "control: enhancement recovery request", {"sid", r.sid}, {"epoch", r.epoch},
               {"seq", optional_text(r.seq)}, {"reason", r.reason ? std::string_view(*r.reason) : "none"},
               {"request_rev", optional_text(r.request_rev)}, {"accepted", accepted});
}

// ---- Key-frame requests ----

// The owner the hole names must be the lane the request is about; `why` says
// which part differs.
bool same_lane(const OutageRepairOwner& owner, const KeyRequestFacts& facts, const dc_outage::RequestHole& hole,
               std::string& why) {
  if (owner.sid() != facts.sid) {
    why = "sid";
  } else if (facts.epoch && *facts.epoch != owner.epoch()) {
    why = "epoch";
  } else if (hole.source_gen != std::to_string(owner.source_generation())) {
    why = "source-generation";
  } else {
    return true;
  }
  return false;
}

struct HoleFacts {
  std::optional<std::uint64_t> source_generation;
  std::optional<std::uint32_t> recovery_fid;
};

// An outage hole the viewer's repair left unfilled: the outage repair deals
// with it unless its check refused or the owner is recovering from a
// reference it has a frame for. Answers whether a key frame follows.
bool hole_needs_key(FeedbackBook& book, const KeyRequestFacts& facts, const dc_outage::RequestHole& hole,
                    HoleFacts& found) {
  using Check = OutageRepairOwner::HoleCheck;
  std::string why;
  Check result = Check::refused;
  std::optional<std::uint64_t> wire_gen;
  bool checked = false;
  auto owner = book.repair_owner_checked(hole.session, hole.clock, hole.lane_inc);
  if (!owner) {
    why = owner.error();
  } else if (!same_lane(**owner, facts, hole, why)) {
  } else if (wire_gen = parse_canonical_u64(hole.wire_gen); !wire_gen) {
    why = "wire-generation";
  } else if (auto refusal = (*owner)->outage_generation_refusal(*wire_gen)) {
    why = std::move(*refusal);
  } else {
    OutageRepairOwner::HoleOutcome outcome = (*owner)->outage_application_hole_check(*wire_gen, hole.seq, facts);
    checked = true;
    result = outcome.check;
    if (result == Check::refused) why = std::move(outcome.why);
  }
  const std::string_view result_name = result == Check::covered    ? "covered"
                                       : result == Check::accepted ? "accepted"
                                                                   : "refused";
  TAVRIC_INFO(kBookLog, "outage hole check", {"sid", facts.sid}, {"seq", hole.seq}, {"result", result_name},
              {"why", result == Check::refused ? std::string_view(why) : "none"});
  if (checked) {
    // The owner may have moved on while the check ran.
    auto again = book.repair_owner_checked(hole.session, hole.clock, hole.lane_inc);
    std::string ignored;
    if (again && same_lane(**again, facts, hole, ignored)) {
      found.recovery_fid = (*again)->recovery_fid(*wire_gen, hole.seq);
      if (found.recovery_fid) found.source_generation = parse_canonical_u64(hole.source_gen);
    }
  }
  const bool recovering = found.recovery_fid && book.reference_episode_open(facts.sid);
  if (!checked || (result != Check::refused && !recovering)) {
    TAVRIC_DEBUG(kFeedbackLog, "control: exact outage hole request coalesced or retired", {"sid", facts.sid},
                 {"epoch", optional_text(facts.epoch)}, {"seq", hole.seq});
    return false;
  }
  book.receiver_hole_failed(facts.sid, facts.epoch, hole);
  return true;
}

void log_refusal(const KeyRefusal& refusal, const KeyRequestFacts& facts) {
  const std::string why = refusal.diagnostic();
  if (refusal.kind == KeyRefusal::Kind::key_in_delivery) {
    TAVRIC_INFO(kFeedbackLog, "control: keyframe request refused — a key is in delivery", {"sid", facts.sid},
                {"epoch", optional_text(facts.epoch)}, {"why", why});
  } else {
    TAVRIC_DEBUG(kFeedbackLog, "control: keyframe request refused", {"sid", facts.sid},
                 {"epoch", optional_text(facts.epoch)}, {"why", why});
  }
}

void secondary_keyframe(FeedbackContext& ctx, std::uint32_t sid, std::uint64_t now_us) {
  if (ctx.secondary == nullptr || !ctx.secondary->active(sid)) {
    TAVRIC_DEBUG(kFeedbackLog, "control: keyframe request for a sid with no live stream — dropped", {"sid", sid});
    return;
  }
  SecondaryKeyframes& streams = *ctx.secondary;
  if (!ctx.keyframes->try_secondary(sid, now_us, [&streams](std::uint32_t s) { return streams.registered(s); })) {
    TAVRIC_DEBUG(kFeedbackLog, "control: secondary keyframe request coalesced (rate limit)", {"sid", sid});
    return;
  }
  streams.force_keyframe(sid);
  TAVRIC_INFO(kFeedbackLog, "control: keyframe requested for secondary", {"sid", sid});
}

void keyframe(FeedbackContext& ctx, const ClientMessage::RequestKeyframe& r) {
  FeedbackBook& book = *ctx.book;
  KeyRequestFacts facts{.sid = r.sid, .epoch = r.epoch, .reference = std::nullopt, .dgen = r.dgen};
  if (r.reference && (!r.dgen || *r.dgen == r.reference->dgen)) facts.reference = r.reference;
  if (!ctx.now_us) return;
  HoleFacts hole;
  if (r.hole && !hole_needs_key(book, facts, *r.hole, hole)) return;
  const std::uint64_t now = ctx.now_us();
  const bool actor = book.actor_recovery_attached();
  // Held until the request is done, so the actor's producer outlives it.
  const std::shared_ptr<const void> producer = actor ? book.retain_producer(r.sid) : nullptr;
  const std::expected<KeyGo, KeyRefusal> go = book.check_stream(facts, now);
  if (!go) {
    log_refusal(go.error(), facts);
    return;
  }
  if (actor) {
    if (producer) {
      if (!r.hole) hole.recovery_fid = book.unnamed_loss(facts, now);
      book.request_actor_recovery_evidence({.sid = r.sid,
                                            .decoder_generation = facts.decoder_generation(),
                                            .decoded_source_generation = hole.source_generation,
                                            .recovery_fid = hole.recovery_fid,
                                            .reference = go->reference,
                                            .at_us = now});
    }
    return;
  }
  if (r.sid == 0) {
    if (ctx.keyframes != nullptr && ctx.seen_visible != nullptr &&
        request_primary_keyframe(*ctx.keyframes, *ctx.seen_visible, now) && ctx.primary_key) {
      ctx.primary_key();
    }
    return;
  }
  if (ctx.keyframes != nullptr) secondary_keyframe(ctx, r.sid, now);
}

}  // namespace

std::string KeyRefusal::diagnostic() const {
  const std::string s = std::to_string(sid);
  switch (kind) {
    case Kind::unknown_stream: return "UnknownStream { sid: " + s + " }";
    case Kind::stale_epoch:
      return "StaleEpoch { sid: " + s + ", claimed: " + std::to_string(claimed) +
             ", current: " + std::to_string(current) + " }";
    case Kind::epoch_required: return "EpochRequired { sid: " + s + " }";
    case Kind::stale_seq: return "StaleSeq { sid: " + s + " }";
    case Kind::too_soon: return "KeyframeTooSoon { sid: " + s + " }";
    case Kind::key_in_delivery: return "KeyInDelivery { sid: " + s + " }";
  }
  return "UnknownStream { sid: " + s + " }";
}

std::string_view receipt_refusal_name(ReceiptRefusal refusal) {
  switch (refusal) {
    case ReceiptRefusal::no_window: return "NoWindow";
    case ReceiptRefusal::wrong_window: return "WrongWindow";
    case ReceiptRefusal::unknown_unit: return "UnknownUnit";
    case ReceiptRefusal::duplicate: return "Duplicate";
    case ReceiptRefusal::non_monotonic_time: return "NonMonotonicTime";
  }
  return "WrongWindow";
}

std::expected<KeyGo, KeyRefusal> check_key_request(StreamKeyState& stream, const KeyRequestFacts& facts,
                                                   bool multistream_negotiated, std::uint64_t now_us) {
  using Kind = KeyRefusal::Kind;
  const auto refuse = [&](Kind kind) { return std::unexpected(KeyRefusal{.kind = kind, .sid = facts.sid}); };
  if (!stream.live) return refuse(Kind::unknown_stream);
  if (facts.epoch && *facts.epoch != stream.epoch) {
    return std::unexpected(
        KeyRefusal{.kind = Kind::stale_epoch, .sid = facts.sid, .claimed = *facts.epoch, .current = stream.epoch});
  }
  if (!facts.epoch && multistream_negotiated) return refuse(Kind::epoch_required);
  if (!stream.has_record) return refuse(Kind::unknown_stream);

  const std::optional<std::uint64_t> dgen = facts.decoder_generation();
  if (stream.owner_managed && dgen && stream.decoder_generation && *dgen < *stream.decoder_generation) {
    return KeyGo{.immediate = true};
  }
  // A fresh decode report at or before the viewer's reference, with no
  // request since, lets the key frame recover from that reference.
  const auto& ref = facts.reference;
  const bool fresh_report = stream.decoded_at_us && now_us >= *stream.decoded_at_us &&
                            now_us - *stream.decoded_at_us < kReferenceReportFreshUs &&
                            (!stream.last_request_us || *stream.last_request_us < *stream.decoded_at_us);
  const bool reference = stream.allows_reference_recovery && ref && ref->dfid != 0 &&
                         stream.decoder_generation == ref->dgen && stream.decoded_fid &&
                         ref->dfid >= *stream.decoded_fid && fresh_report;
  KeyGo go{.immediate = false, .record_facts = !reference, .reference = reference};

  const bool episode_open =
      stream.allows_reference_recovery && (stream.recovery_in_progress || stream.reference_episode_open);
  auto admitted = admit_stream_keyframe_request(stream.key_in_delivery, episode_open, stream.last_request_us, now_us);
  if (!admitted) {
    return refuse(admitted.error() == KeyRequestRefusal::key_in_delivery ? Kind::key_in_delivery : Kind::too_soon);
  }
  return go;
}

std::optional<std::uint32_t> admit_unnamed_loss(std::optional<std::uint64_t>& last_us, const KeyRequestFacts& facts,
                                                std::uint64_t now_us) {
  if (last_us && now_us >= *last_us && now_us - *last_us < kUnnamedLossGapUs) return std::nullopt;
  last_us = now_us;
  if (!facts.reference) return 0;
  const std::uint32_t dfid = facts.reference->dfid;
  return dfid == std::numeric_limits<std::uint32_t>::max() ? dfid : dfid + 1;
}

bool read_feedback_message(FeedbackContext& ctx, input::ClientMessage message, std::string_view lane) {
  if (ctx.book == nullptr) return false;
  FeedbackBook& book = *ctx.book;
  if (const auto* fb = message.get_if<ClientMessage::LinkFeedback>()) {
    auto applied = book.apply_link_fb(*fb);
    if (applied) return true;
    TAVRIC_DEBUG(kFeedbackLog, "link feedback refused", {"sid", fb->sid}, {"epoch", optional_text(fb->epoch)},
                 {"seq", fb->seq}, {"why", applied.error()}, {"lane", lane});
    return false;
  }
  if (const auto* r = message.get_if<ClientMessage::ProbeReceipt>()) {
    diagnostic_probe_receipt(book, *r, lane);
  } else if (const auto* m1 = message.get_if<ClientMessage::WtSingleMarkerReceipt>()) {
    marker(book, CapacityLane::wt_single, *m1);
  } else if (const auto* m2 = message.get_if<ClientMessage::DcProbeReceipt>()) {
    marker(book, CapacityLane::dc, *m2);
  } else if (const auto* m3 = message.get_if<ClientMessage::WtFrameProbeReceipt>()) {
    marker(book, CapacityLane::wt_frame, *m3);
  } else if (const auto* a = message.get_if<ClientMessage::WtSingleMediaReceipt>()) {
    capacity_receipt(book, CapacityLane::wt_single, false, a->sid, a->epoch, a->fid, a->recv_us);
  } else if (const auto* b = message.get_if<ClientMessage::DcMediaReceipt>()) {
    capacity_receipt(book, CapacityLane::dc, false, b->sid, b->epoch, b->fid, b->recv_us);
  } else if (const auto* c = message.get_if<ClientMessage::WtFrameMediaReceipt>()) {
    capacity_receipt(book, CapacityLane::wt_frame, false, c->sid, c->epoch, c->fid, c->recv_us);
  } else if (const auto* d = message.get_if<ClientMessage::WtSingleChromaReceipt>()) {
    capacity_receipt(book, CapacityLane::wt_single, true, d->sid, d->epoch, d->fid, d->recv_us);
  } else if (const auto* e = message.get_if<ClientMessage::DcChromaReceipt>()) {
    capacity_receipt(book, CapacityLane::dc, true, e->sid, e->epoch, e->fid, e->recv_us);
  } else if (const auto* f = message.get_if<ClientMessage::WtFrameChromaReceipt>()) {
    capacity_receipt(book, CapacityLane::wt_frame, true, f->sid, f->epoch, f->fid, f->recv_us);
  } else if (const auto* presented = message.get_if<ClientMessage::NativePresented>()) {
    if (ctx.native != nullptr) ctx.native->presented(presented->rtp_ts);
  } else if (const auto* ready = message.get_if<ClientMessage::NativePresentReady>()) {
    if (ctx.native != nullptr) ctx.native->ready(ready->version, ready->binding);
  } else if (const auto* report = message.get_if<ClientMessage::NativePresentReport>()) {
    if (ctx.native != nullptr) ctx.native->report(report->report);
  } else if (const auto* chroma = message.get_if<ClientMessage::RequestChromaKeyframe>()) {
    chroma_keyframe(book, *chroma);
  } else if (const auto* key = message.get_if<ClientMessage::RequestKeyframe>()) {
    keyframe(ctx, *key);
  }
  return false;
}

}  // namespace tavric_host::control
