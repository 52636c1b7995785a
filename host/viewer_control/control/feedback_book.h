// What the viewer-feedback handler (feedback_message.h) asks of the
// session's feedback book and of the owners behind it: link feedback,
// receipts of probes and capacity units, enhancement recovery, the repair
// owner of an outage hole, the per-stream key-request checks, the actor's
// recovery evidence, the native presentation and the secondary streams'
// key frames. The book keeps its own locks; each call here is one step the
// handler takes, in its order.
//
// `check_key_request` is the per-stream admission of a key-frame request
// over a stream's record; a book runs it under its own lock.
//
//   StreamKeyState s{.live = true, .epoch = 3, .has_record = true};
//   auto go = check_key_request(s, {.sid = 1, .epoch = 3}, /*multistream=*/true, now_us);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/viewer_control/input/client_message.h"
#include "host/viewer_feedback/dc_repair/handle.h"

namespace tavric_host::control {

// Why a key-frame request was refused; each kind has a counter in the book.
struct KeyRefusal {
  enum class Kind : std::uint8_t { unknown_stream, stale_epoch, epoch_required, stale_seq, too_soon, key_in_delivery };
  Kind kind = Kind::unknown_stream;
  std::uint32_t sid = 0;
  std::uint32_t claimed = 0;  // stale_epoch
  std::uint32_t current = 0;  // stale_epoch

  bool operator==(const KeyRefusal&) const = default;
  // Debug form for log lines: "StaleEpoch { sid: 1, claimed: 2, current: 3 }".
  std::string diagnostic() const;
};

// The facts a key-frame request carries.
struct KeyRequestFacts {
  std::uint32_t sid = 0;
  std::optional<std::uint32_t> epoch;
  // The reference, only when usable (the request's own dgen is absent or
  // names the same generation).
  std::optional<input::RecoveryReference> reference;
  std::optional<std::uint64_t> dgen;
  // The usable reference's decoder generation, else `dgen`.
  std::optional<std::uint64_t> decoder_generation() const {
    return reference ? std::optional<std::uint64_t>(reference->dgen) : dgen;
  }
};

// One stream's record as the key-request checks read and write it.
struct StreamKeyState {
  bool live = false;  // a live lane of the session
  std::uint32_t epoch = 0;
  bool has_record = false;
  // The stream's recovery owner is managed and its decoder facts count (the
  // book leaves this false for stream 0 under a live native RTP policy).
  bool owner_managed = false;
  // The decoder generation the record holds.
  std::optional<std::uint64_t> decoder_generation;
  bool allows_reference_recovery = false;
  bool recovery_in_progress = false;
  bool reference_episode_open = false;
  bool key_in_delivery = false;
  // The last frame the viewer reported decoded, and when (wall-clock us).
  std::optional<std::uint32_t> decoded_fid;
  std::optional<std::uint64_t> decoded_at_us;
  // Wall-clock us of the stream's last admitted request.
  std::optional<std::uint64_t> last_request_us;
};

// What an admitted request goes on with.
struct KeyGo {
  // A stale decoder: the key frame is asked for at once, nothing recorded.
  bool immediate = false;
  // The request's decoder facts are to be recorded in the stream's record.
  bool record_facts = false;
  // The key request may recover from the viewer's reference.
  bool reference = false;
  bool operator==(const KeyGo&) const = default;
};

// Reports older than this do not make a reference recovery.
inline constexpr std::uint64_t kReferenceReportFreshUs = 5'000'000;

std::expected<KeyGo, KeyRefusal> check_key_request(StreamKeyState& stream, const KeyRequestFacts& facts,
                                                   bool multistream_negotiated, std::uint64_t now_us);

// A lane whose units carry no wire name (a WebTransport lane) gives its
// viewer nothing to name when it loses the picture (a unit that never came,
// a decoder that fell behind and skipped to the next key, a decoder error),
// and the chain's recovery answers only a named loss: such a viewer's key
// request, naming no hole, stands as its own report of damage, at most once
// per `kUnnamedLossGapUs` for the stream (`last_us` is the stream's last
// admitted report; the owner's own admission still applies). The frame it
// names is the one after the viewer's usable reference, 0 without one.
inline constexpr std::uint64_t kUnnamedLossGapUs = 2'000'000;
std::optional<std::uint32_t> admit_unnamed_loss(std::optional<std::uint64_t>& last_us, const KeyRequestFacts& facts,
                                                std::uint64_t now_us);

// The lane kinds of capacity receipts.
enum class CapacityLane : std::uint8_t { wt_single, dc, wt_frame };

// The feedback book's abilities as the receipts read them.
struct ReceiptAbilities {
  bool wt_probe = false;
  bool dc_probe = false;
  bool wt_frame_probe = false;
  bool wt_single_mixed = false;
  bool mixed_chroma = false;
  // The process switches "TAVRIC_WT_SINGLE_MIXED_CAPACITY" and
  // "TAVRIC_MIXED_CHROMA_CAPACITY" (read once by the book).
  bool wt_single_mixed_switch = false;
  bool mixed_chroma_switch = false;
};

// Why a diagnostic probe receipt was refused.
enum class ReceiptRefusal : std::uint8_t { no_window, wrong_window, unknown_unit, duplicate, non_monotonic_time };
std::string_view receipt_refusal_name(ReceiptRefusal refusal);

enum class ChromaRecovery : std::uint8_t { browser, watchdog, decoder };

// The repair owner of a data-channel lane, as an outage hole is checked
// against it.
class OutageRepairOwner {
 public:
  virtual ~OutageRepairOwner() = default;
  virtual std::uint32_t sid() const = 0;
  virtual std::uint32_t epoch() const = 0;
  virtual std::uint64_t source_generation() const = 0;
  virtual std::optional<std::string> outage_generation_refusal(std::uint64_t wire_gen) = 0;
  enum class HoleCheck : std::uint8_t { covered, accepted, refused };
  struct HoleOutcome {
    HoleCheck check = HoleCheck::refused;
    std::string why;  // for refused
  };
  virtual HoleOutcome outage_application_hole_check(std::uint64_t wire_gen, std::uint32_t seq,
                                                    const KeyRequestFacts& facts) = 0;
  // The frame that recovers the hole, if the owner has one.
  virtual std::optional<std::uint32_t> recovery_fid(std::uint64_t wire_gen, std::uint32_t seq) = 0;
};

// What the actor needs to recover a stream the viewer asked a key frame for.
struct RecoveryEvidence {
  std::uint32_t sid = 0;
  std::optional<std::uint64_t> decoder_generation;
  std::optional<std::uint64_t> decoded_source_generation;
  std::optional<std::uint32_t> recovery_fid;
  bool reference = false;
  std::uint64_t at_us = 0;
};

class FeedbackBook {
 public:
  virtual ~FeedbackBook() = default;

  // "link_fb": the book's refusal text when it does not apply the report.
  virtual std::expected<void, std::string> apply_link_fb(const input::ClientMessage::LinkFeedback& report) = 0;

  // The stream's current lane epoch; none when it is not a live lane.
  virtual std::optional<std::uint32_t> lane_epoch(std::uint32_t sid) = 0;
  virtual ReceiptAbilities receipt_abilities() = 0;
  // The diagnostic probe receipt book, and the capacity budget that may
  // take a receipt the book has no window for.
  virtual std::expected<void, ReceiptRefusal> probe_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint32_t id,
                                                            std::uint16_t seq, std::uint64_t recv_us) = 0;
  virtual bool observe_late_probe_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint32_t id, std::uint16_t seq,
                                          std::uint64_t recv_us) = 0;
  virtual void capacity_marker_receipt(CapacityLane lane, std::uint32_t sid, std::uint32_t epoch, std::uint32_t id,
                                       std::uint16_t seq, std::uint64_t recv_us) = 0;
  // Credits a media or chroma receipt to the open capacity unit of that
  // stream and epoch; answers the unit id, none when no unit took it.
  virtual std::optional<std::uint64_t> credit_capacity_receipt(std::uint32_t sid, std::uint32_t epoch,
                                                               std::uint64_t key, std::uint64_t recv_us) = 0;
  virtual void observe_late_capacity_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint64_t key) = 0;

  // The actor's video permission for a lane; none when no actor attached it.
  virtual std::optional<bool> video_permitted(std::uint32_t sid, std::uint32_t epoch) = 0;
  // The chroma recovery book: whether it accepted the request. `seq_or_rev`
  // is the sequence of a browser request, else the request revision.
  virtual bool chroma_recovery(ChromaRecovery kind, std::uint32_t sid, std::uint32_t epoch, std::uint64_t token,
                               std::uint32_t seq_or_rev) = 0;

  // The repair owner of the lane an outage hole names, or its refusal.
  virtual std::expected<std::shared_ptr<OutageRepairOwner>, std::string> repair_owner_checked(
      std::string_view session, std::string_view clock, std::string_view lane_inc) = 0;
  // A viewer's "dc_repair" for a lane's chunks: what the lane's repair
  // handle started (the receipt to wait for, or the refusal), after the
  // book's checks that the request names this session's lane exactly; a
  // whole-unit request also answers the unit's chunk count. A book without
  // data-channel repair refuses `Owner`.
  virtual std::pair<std::uint16_t, dc_repair::ReplayStart> dc_repair_request_whole(
      const input::ClientMessage::DcRepair& /*request*/) {
    return {0, dc_repair::Refusal::Owner};
  }
  virtual dc_repair::ReplayStart dc_repair_request_versioned(const input::ClientMessage::DcRepair& /*request*/) {
    return dc_repair::Refusal::Owner;
  }
  // A viewer's "dc_repair_clock": the reply (JSON text) with the host clock
  // it carries, or none when the request does not name a live repair lane
  // of this session (a book without data-channel repair answers none).
  struct RepairClockReply {
    std::string text;
    std::uint64_t host_now_us = 0;
  };
  virtual std::optional<RepairClockReply> dc_repair_clock(const input::ClientMessage::DcRepairClock& /*request*/) {
    return std::nullopt;
  }
  // Queues a repair answer (JSON text) on the session's control outbox
  // without waiting; false when there is none or it is full or closed.
  virtual bool queue_repair_answer(std::string_view /*json*/) { return false; }
  // Whether the stream's capture-chain recovery owner has a reference
  // episode open (never for stream 0 under a live native RTP policy).
  virtual bool reference_episode_open(std::uint32_t sid) = 0;
  // The viewer gave up on an outage hole of the stream (at `epoch`, when
  // the request named one); the key delivered at the hole may expire.
  virtual void receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch,
                                    const dc_outage::RequestHole& hole) = 0;

  // Runs `check_key_request` over the stream's record under the book's lock,
  // counts a refusal, and records the facts when the answer says so.
  virtual std::expected<KeyGo, KeyRefusal> check_stream(const KeyRequestFacts& facts, std::uint64_t now_us) = 0;

  // Actor mode: whether the actor's recovery hook is attached, the stream's
  // retained producer while a request is handled (none: the actor has no
  // producer for it), and the evidence it recovers from.
  virtual bool actor_recovery_attached() = 0;
  virtual std::shared_ptr<const void> retain_producer(std::uint32_t sid) = 0;
  virtual void request_actor_recovery_evidence(const RecoveryEvidence& evidence) = 0;
  // The lost frame a request naming no hole stands for (`admit_unnamed_loss`
  // over the stream's last admitted report); none on a book whose lanes name
  // their units.
  virtual std::optional<std::uint32_t> unnamed_loss(const KeyRequestFacts& /*facts*/, std::uint64_t /*now_us*/) {
    return std::nullopt;
  }
};

// The session's native presentation, present only on the native RTP path.
class NativePresentation {
 public:
  virtual ~NativePresentation() = default;
  virtual void presented(std::uint32_t rtp_ts) = 0;
  virtual void ready(std::uint32_t version, std::string_view binding) = 0;
  virtual void report(const native_present::PresentationReport& report) = 0;
};

// The stream registry and the key-frame forcing of streams other than 0.
class SecondaryKeyframes {
 public:
  virtual ~SecondaryKeyframes() = default;
  // The stream exists and is "active".
  virtual bool active(std::uint32_t sid) = 0;
  virtual bool registered(std::uint32_t sid) = 0;
  // Forces a key frame with the reason "client-request".
  virtual void force_keyframe(std::uint32_t sid) = 0;
};

}  // namespace tavric_host::control
