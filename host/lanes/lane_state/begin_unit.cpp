// Starting the unit at the front of a lane's queue: admission, key custody and
// the INIT that must precede a key whose decoder configuration changed.
#include <string>

#include "host/lanes/lane_state/lane_state.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"

namespace tavric_host::lane_state {
namespace {

constexpr std::string_view kDefaultCodec = "avc1.640033";

bool chroma_codec(std::string_view codec) {
  return codec.size() >= 4 && (codec.starts_with("avc1") || codec.starts_with("hvc1") || codec.starts_with("hev1"));
}

}  // namespace

std::optional<StartedUnit> LaneState::begin_unit(const LaneCx& cx, LaneQueue& q, lane_queue::QueueEntry entry,
                                                 Instant now) {
  video_au::BaseAu& au = entry.au;
  // 1. Admission.
  if (!(cx.gate && cx.gate->admits(au))) {
    lose_sync(cx, "admission-withheld", DiscardRange::one(au.fid));
    admission_refused = true;
    return std::nullopt;
  }
  admission_refused = false;

  // 2. A lane out of sync starts nothing but a key.
  const bool began_key = q.is_startable_key(au);
  if (!began_key && !synced) return std::nullopt;

  // 3. The repair handle serves one source generation.
  if (cx.repair && cx.repair_generation && au.src_gen != *cx.repair_generation) {
    lose_sync(cx, "repair-generation", DiscardRange::one(au.fid));
    return std::nullopt;
  }

  // 4. The recovery service's admission.
  const Duration age = now > entry.queued_at ? now - entry.queued_at : Duration::zero();
  if (cx.recovery_service && !cx.recovery_service->note(au, cx.expected_source_gen, now - age)) {
    lose_sync(cx, "known-work-admission", DiscardRange::one(au.fid));
    return std::nullopt;
  }

  StartedUnit started;
  started.bytes = au.data.size();
  started.queue_age = age;
  started.began_key = began_key;
  started.counted_at_ingest = entry.counted_at_ingest;

  // 5. A full key whose decoder configuration changed goes after an INIT.
  if (au.kind == wire::KIND_KEY) {
    const std::string codec = au.codec.value_or(std::string(kDefaultCodec));
    if (codec != init_codec || au.width != init_width || au.height != init_height) {
      wire::StreamInit init;
      init.role = "base";
      init.codec = codec;
      init.coded_width = au.width;
      init.coded_height = au.height;
      init.b3 = true;
      init.chroma444 = cx.enhancement_hold && chroma_codec(codec);
      init.sid = cx.id.sid;
      init.epoch = cx.id.epoch;
      init.src = cx.source ? &*cx.source : nullptr;
      const std::string json = init.to_json();
      started.init =
          wire::frame_message(wire::KIND_INIT, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
      init_codec = codec;
      init_width = au.width;
      init_height = au.height;
      init_sent = true;
    }
  }

  // 6. Custody of the new key.
  if (began_key) {
    resync.outage_next.reset();
    resync.outage_back_off = lane_queue::kOutageBackOff;
    if (resync.requested) {
      resync.resync_key = au.fid;
      resync.requested = false;
    }
    resync.host_damage = false;
    synced = true;
    if (key_unit && key && key->state == KeyState::Progressing) owed.push_back(OwedKey{*key, *key_unit});
    if (cx.key_in_delivery) cx.key_in_delivery->clear_publication();
    if (cx.ledger) cx.ledger->begin_key_delivery(au.fid);
    const bool watch_route = !key && au.kind == wire::KIND_KEY && cx.id.sid == 0 && !cx.frame_key_flag && cx.feedback &&
                             !cx.feedback->is_closed();
    const auto identity = watch_route ? cx.feedback->route_identity() : std::nullopt;
    if (identity) {
      route_start = *identity;
      route.kind = RouteSentinel::Kind::armed;
    } else {
      route.kind = RouteSentinel::Kind::disabled;
    }
    key = KeyTrack{now + kKeyDeadline, au.fid, KeyState::Progressing};
    key_handed_at.reset();
    if (cx.repair) cx.repair->outage_key_handing(au.fid);
    key_unit = au;
    if (cx.key_in_delivery) {
      cx.key_in_delivery->set(true, q.has_key(), au.kind == wire::KIND_RKEY, q.has_reference_key());
    }
  }
  started.au = std::move(au);
  return started;
}

}  // namespace tavric_host::lane_state
