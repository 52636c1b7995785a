// The per-lane account of what the host handed to a media carrier and what
// the viewer reported delivered: bytes in flight after the last acknowledged
// frame, the age of the oldest undelivered unit, per-second offered /
// delivered / written-off bytes, and the last full key handed. One ledger per
// (stream id, lane epoch), shared behind its own mutex; every operation runs
// with that mutex held by the caller and is short.
//
// Times are wall-clock µs; a second number is µs / 1,000,000. Queues and
// tables are capped (1024 records, 16 seconds) and drop their oldest entry.
//
//   ledger.record_handed_after_ingest(fid, framed_bytes, unit_ref, now, false);
//   ledger.write_off(cut_fid, now);   // everything handed after cut_fid is gone
//   auto table = ledger.seconds().accounting_interval(now_sec - 16, now_sec);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/policy/tier_select/key_ledger.h"
#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "host/viewer_feedback/feedback/ledger_seconds.h"
#include "host/viewer_feedback/feedback/link_feedback.h"
#include "media-core/ladder/link_signal.h"

namespace tavric_host::feedback {

inline constexpr std::size_t kLedgerRecordCap = 1024;
inline constexpr std::uint64_t kFeedbackStaleUs = 5'000'000;
inline constexpr std::uint8_t kNoKeyReason = 255;

struct PendingHandoff {
  std::uint64_t token = 0;
  std::uint64_t framed_bytes = 0;
  std::uint64_t since_us = 0;
  std::uint32_t fid = 0;
  std::uint8_t kind = 0;
};

struct FullKey {
  std::uint64_t key_bytes = 0;
  std::uint32_t key_fid = 0;
  std::uint64_t key_source_gen = 0;
  bool operator==(const FullKey&) const = default;
};

struct FirstKey {
  std::optional<std::uint64_t> key_handed_wall_us;
  std::uint64_t key_delivered_wall_us = 0;  // 0 until delivery is recorded
  std::uint64_t key_bytes = 0;
  std::uint64_t key_source_gen = 0;
  std::uint32_t key_fid = 0;
  bool written_off = false;
};

struct HandedRecord {
  std::uint64_t cumulative_bytes = 0;  // handed bytes after this unit
  std::uint64_t handed_us = 0;
  std::uint32_t fid = 0;
  // The lane pump's reference; link feedback reads it as the frame's source
  // time stamp (wall µs).
  std::uint64_t unit_ref = 0;
};

struct RateUnit {
  std::uint64_t bytes = 0;
  std::uint64_t handed_us = 0;
  std::uint32_t fid = 0;
  bool written_off = false;
  bool acknowledged = false;
};

struct FrameSecond {
  std::uint64_t sec = 0;
  std::uint32_t frames_delivered = 0;
  std::uint64_t max_latency = 0;
};

struct DecodedSecond {
  std::uint64_t sec = 0;
  std::uint32_t frames_decoded = 0;
  std::optional<std::uint64_t> value;
};

// A flag with a frame id and a value, kept by the link-feedback application.
struct FeedbackStateBlock {
  std::uint64_t value = 0;
  std::uint32_t fid = 0;
  bool flag = false;
};

// One credited report in the delivery window.
struct DeliverySample {
  std::uint64_t at_us = 0;
  std::uint64_t bytes = 0;
  std::uint64_t earliest_sent_us = 0;  // the oldest unit it credited
  bool operator==(const DeliverySample&) const = default;
};

// Watches whether the viewer's decoder moves to a new generation before it
// has decoded up to a key frame.
struct KeyDecodeWatch {
  std::optional<std::uint64_t> dgen;  // none until the first report
  std::uint32_t fid_threshold = 0;
  bool generation_moved = false;
  std::uint64_t moved_at_us = 0;  // the report that saw it move (wall µs)
};

// The last fresh decode report.
struct DecodeSnapshot {
  std::optional<std::uint64_t> dgen;
  std::optional<std::uint64_t> dcount;
  std::optional<std::uint32_t> dfid;
  bool operator==(const DecodeSnapshot&) const = default;
};

// One accepted viewer report, as the ledger credits it. `fresh`: the decode
// part is not older than what the lane already accepted.
struct LinkReport {
  std::uint32_t rfid = 0;
  std::optional<std::uint32_t> dfid{};
  std::optional<std::uint64_t> dcount{};
  std::optional<std::uint64_t> dgen{};
  bool fresh = true;
};

struct LaneView {
  std::optional<std::uint32_t> acked_fid;
  std::optional<std::uint32_t> acked_companion_fid;
  bool state_flag = false;
  std::uint32_t state_fid = 0;
  std::uint64_t feedback_value = 0;
  std::uint64_t backlog_bytes = 0;
  double delivery_rate = 0.0;  // bytes per second
};

struct SessionInputs {
  std::uint64_t value = 0;
  std::uint64_t value2 = 0;
  bool flags[3] = {false, false, false};
};

// What the viewer's reports prove about the lane's deliveries, as the lane's
// data-channel recovery service compares two readings of it: a piece of
// recovery work is past when a later reading shows the viewer received its
// frame (or, after an owner switch, a newer full key).
struct DeliveryEvidence {
  std::optional<std::uint64_t> mark;  // when the current full key's delivery was recorded (wall µs)
  bool full = false;                  // the current full key is delivered
  std::uint64_t count = 0;            // link reports credited so far
  bool present = false;               // a report named the last received frame
  std::uint32_t fid = 0;              // ... and that frame
  std::uint64_t serial = 0;           // moves with every change of the above
  bool operator==(const DeliveryEvidence&) const = default;
};

class ByteLedger {
 public:
  ByteLedger() = default;

  // Refuses with Owner while an open handle is attached; a closed one is
  // replaced. On refusal the caller still owns (and closes) `handle`.
  std::expected<void, dc_repair::Refusal> attach_repair(std::shared_ptr<dc_repair::Handle> handle);
  // None when no handle is attached or the attached one is closed.
  std::shared_ptr<dc_repair::Handle> repair_handle() const;
  bool repair_contains(std::uint32_t fid) const;

  // The session's delivered-key ledger; the hub installs it, the ledger's own
  // slot starts empty.
  void set_key_ledger(std::shared_ptr<tier_select::KeyLedger> keys) { key_ledger_ = std::move(keys); }
  const std::shared_ptr<tier_select::KeyLedger>& key_ledger() const noexcept { return key_ledger_; }
  // Two flags shared with the lane's feedback record; false at creation.
  // The lane's key custody writes them: one, a key is queued or in delivery
  // and its repair has not failed; two, a reference key is.
  const std::shared_ptr<std::atomic<bool>>& cell_one() const noexcept { return cell_one_; }
  const std::shared_ptr<std::atomic<bool>>& cell_two() const noexcept { return cell_two_; }

  // `bytes` is the unit's framed size as written. `already_counted`: the
  // caller counted the unit in handed_units itself.
  void record_handed_after_ingest(std::uint32_t fid, std::uint64_t bytes, std::uint64_t unit_ref, std::uint64_t now_us,
                                  bool already_counted);
  void note_handed_full_key(std::uint32_t fid, std::uint64_t key_bytes, std::uint64_t source_gen, bool handed_present,
                            std::uint64_t handed_us, std::uint8_t reason, std::uint64_t now_us);
  // The handed full key's delivery fed an owned recovery cut: a delivery
  // proves at most one cut. Handing a different key clears the mark.
  bool delivered_key_consumed() const noexcept { return fb_.flags[kConsumedFlag] != 0; }
  void mark_delivered_key_consumed() noexcept { fb_.flags[kConsumedFlag] = 1; }

  // Offered and delivered bytes of one second, in both per-second tables.
  void credit_sec(std::uint64_t sec, std::uint64_t offered, std::uint64_t delivered) {
    seconds_.credit_sec(sec, offered, delivered);
  }
  // The per-second rate and accounting tables.
  LedgerSeconds& seconds() noexcept { return seconds_; }
  const LedgerSeconds& seconds() const noexcept { return seconds_; }

  // Writes off everything handed after `cut_fid`. Advancing the repair
  // revision past its maximum is a fatal fault.
  void write_off(std::uint32_t cut_fid, std::uint64_t now_us);
  // Writes off the listed (frame id, bytes) units; an empty list changes
  // nothing.
  void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& units, std::uint64_t now_us);

  // Credits what the viewer's report proves delivered: unit bytes, the
  // delivery-rate estimate, per-second delivered, received and decoded
  // counts, and the delivery of the first and the current full key.
  // Handed units are credited when their frame id is the report's rfid, or
  // below it and not written off (a written-off unit below rfid was never
  // delivered). `unit_ref` of a handed record is read as the frame's
  // source time stamp (wall µs) for the latencies. True when the report
  // completed the delivery of the handed full key and that key was not the
  // lane's repair key.
  // `at` is the report's monotonic instant: the rate instant of a sample
  // the report computes.
  bool credit_link_report(const LinkReport& report, std::uint64_t now_us,
                          std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

  // The lane's video is not being sent: the items the viewer's feedback
  // drives no longer describe it (write-off base time, the hidden flags,
  // the signed feedback value, the decode snapshot, the assemble counter).
  void reset_hidden_feedback();

  LaneView lane_view(std::uint64_t now_us) const;
  media_core::ladder::LinkSignal assemble(const LinkFeedback& feedback, std::uint64_t now_us,
                                          const SessionInputs& session, bool clear_counter);

  std::vector<std::pair<std::uint32_t, std::uint64_t>> frame_secs(std::uint64_t from, std::uint64_t to) const;
  std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> decoded_frame_secs(std::uint64_t from,
                                                                                         std::uint64_t to) const;

  // ---- What a forwarder lane books beside its hand-offs ----
  // One more unit arrived for the lane (the counter handed_units reads),
  // saturating.
  void count_ingested();
  // `n` queued units were dropped before they could be handed, saturating.
  void count_discarded(std::uint64_t n);
  std::uint64_t discarded_units() const noexcept { return discarded_units_; }
  // The lane shed queued units because its carrier could not take them in
  // time: raises the counter `assemble` reports (and a full pass clears),
  // which the ladder reads as congestion since its previous tick.
  void note_congestion();
  // The lane began handing the key `fid`: it becomes the key in delivery and
  // the key-decode watch starts afresh for it (no decoder generation seen,
  // none moved), so that a decoder the viewer replaces before it decodes up
  // to the key shows in `replaced_fid`.
  void begin_key_delivery(std::uint32_t fid);
  std::optional<std::uint32_t> key_in_delivery() const noexcept { return key_in_delivery_; }
  // The key the viewer's replaced decoder had received: the key in delivery
  // while the watch saw the decoder generation move before the key decoded.
  std::optional<std::uint32_t> replaced_fid() const noexcept;
  // Closes the pending hand-off when `token` is still its token (a newer
  // hand-off is left alone).
  void close_pending_handoff(std::uint64_t token);
  // A delta after the last handed full key was abandoned before it went out.
  // Recorded once per full key, and only for a delta of that key's source
  // generation above its frame id.
  struct AbandonedSuccessor {
    std::uint64_t key_source_gen = 0;
    std::uint32_t key_fid = 0;
    std::uint32_t fid = 0;
    std::uint64_t at_us = 0;
    bool operator==(const AbandonedSuccessor&) const = default;
  };
  void note_abandoned_successor(std::uint64_t source_gen, std::uint32_t fid, std::uint64_t now_us);
  const std::optional<AbandonedSuccessor>& abandoned_successor() const noexcept { return abandoned_successor_; }

  // Read-outs.
  std::uint64_t repair_revision() const noexcept { return repair_revision_; }
  std::uint64_t handed_bytes() const noexcept { return handed_bytes_; }
  // Every record of `record_handed_after_ingest`, and those that counted the
  // unit themselves (their caller had not).
  struct HandedRecordCounts {
    std::uint64_t all = 0;
    std::uint64_t unflagged = 0;
  };
  HandedRecordCounts handed_record_counts() const noexcept { return {handed_record_count_, unflagged_handed_units_}; }
  std::uint64_t handed_units() const noexcept { return handed_units_; }
  std::uint64_t rate_unit_evictions() const noexcept { return rate_unit_evictions_; }
  std::uint64_t uncredited_rate_unit_evictions() const noexcept { return uncredited_rate_unit_evictions_; }
  std::optional<std::uint64_t> first_event_us() const noexcept { return first_event_us_; }
  std::optional<std::uint64_t> key_handed_wall_us() const noexcept { return key_handed_wall_us_; }
  std::uint8_t key_reason() const noexcept { return key_reason_; }
  const std::optional<FullKey>& full_key() const noexcept { return full_key_; }
  const std::optional<FirstKey>& first_key() const noexcept { return first_key_; }
  const std::deque<HandedRecord>& handed_records() const noexcept { return handed_; }
  std::pair<std::uint64_t, std::uint64_t> write_off_base() const noexcept { return {base_bytes_, base_us_}; }

  // Kept by the link-feedback application, which runs under the same mutex.
  struct FeedbackItems {
    // When the viewer had received the current full key (wall µs); cleared
    // when a new key is noted.
    std::optional<std::uint64_t> key_delivery;
    std::optional<std::uint32_t> acked_fid;            // the last report's rfid
    std::optional<std::uint32_t> acked_companion_fid;  // the last report's dfid
    bool decoded_fid_fresh = false;                    // ... and whether its decode report was fresh
    std::optional<FeedbackStateBlock> state;
    std::optional<FeedbackStateBlock> state2;
    std::deque<FrameSecond> frame_table;      // frames received per second, largest latency
    std::deque<DecodedSecond> decoded_table;  // frames decoded per second, largest decode latency
    std::int32_t signed_value = -1;
    std::uint64_t last_link_fb_us = 0;  // the last report (0: none)
    std::uint64_t counter = 0;          // congestion signals, reported by assemble
    double delivery_rate = 0.0;         // bytes per second
    std::uint64_t value = 0;
    std::uint8_t flags[4] = {0, 0, 0, 0};  // [2]: the delivered key's consumed mark

    // Delivery-rate estimate: credited reports of the last 2 s.
    std::deque<DeliverySample> delivery_window;
    std::uint64_t last_credit_us = 0;  // the last credited report (0: none)
    bool window_spans_2s = false;
    // Set by a lane restart: the next credited report only re-anchors the
    // window and its credit is not counted.
    bool restart_requested = false;
    std::optional<std::uint64_t> restart_us;
    // When the delivery rate last took a sample (monotonic); none until the
    // first and again after a restart. The viewer's repair clock holds the
    // rate valid for a second from it.
    std::optional<std::chrono::steady_clock::time_point> rate_instant;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first_credit;  // (wall µs, second)
    // The delivery evidence's counters (see `delivery_evidence`): link
    // reports credited so far, and a serial that moves with every change.
    std::uint64_t evidence_reports = 0;
    std::uint64_t evidence_serial = 0;

    // What the items prove about the lane's deliveries, as the lane's
    // recovery service reads it.
    DeliveryEvidence delivery_evidence() const noexcept {
      return DeliveryEvidence{.mark = key_delivery,
                              .full = key_delivery.has_value(),
                              .count = evidence_reports,
                              .present = acked_fid.has_value(),
                              .fid = acked_fid.value_or(0),
                              .serial = evidence_serial};
    }
    // Whether a written-off unit at or below the first key was left behind
    // when the first key was delivered.
    bool first_key_flagged = false;
    // A key the lane repairs rather than delivers afresh; its delivery is not
    // reported to the encoder plan.
    std::optional<std::uint32_t> repair_key_fid;
    // Decoded frames: the decoder generation being counted and its last count.
    std::optional<std::uint64_t> counted_dgen;
    std::optional<std::uint64_t> last_dcount;
    // Handed bytes up to which received frames were counted.
    std::uint64_t counted_received_bytes = 0;
    std::optional<KeyDecodeWatch> key_decode_watch;
    std::optional<DecodeSnapshot> decode_snapshot;
    std::uint64_t decode_snapshots = 0;
  };
  // The replaced decoder's discard a cut before key was committed on (lane
  // epoch, the key's source generation and frame id, when the decoder
  // moved): that discard feeds no further cut.
  struct CommittedCut {
    std::uint32_t epoch = 0;
    std::uint64_t source_gen = 0;
    std::uint32_t key_fid = 0;
    std::uint64_t at_us = 0;
    bool operator==(const CommittedCut&) const = default;
  };
  std::optional<CommittedCut>& committed_cut() noexcept { return committed_cut_; }
  const std::optional<CommittedCut>& committed_cut() const noexcept { return committed_cut_; }

  FeedbackItems& feedback() noexcept { return fb_; }
  const FeedbackItems& feedback() const noexcept { return fb_; }
  std::deque<RateUnit>& rate_units() noexcept { return rate_units_; }
  std::optional<PendingHandoff>& pending() noexcept { return pending_; }
  std::uint64_t& pending_token_counter() noexcept { return pending_token_; }

 private:
  static constexpr std::size_t kConsumedFlag = 2;
  void note_first_event(std::uint64_t now_us);
  void advance_repair_revision();
  // Newest handed record with fid <= `fid`, provided the oldest is <= `fid`.
  const HandedRecord* base_record(std::uint32_t fid) const;
  std::uint64_t delivery_rate_at(std::uint64_t now_us) const;

  std::optional<PendingHandoff> pending_;
  std::optional<FullKey> full_key_;
  std::optional<std::uint64_t> key_handed_wall_us_;
  std::optional<CommittedCut> committed_cut_;
  std::optional<std::uint64_t> first_event_us_;
  std::optional<FirstKey> first_key_;
  std::deque<HandedRecord> handed_;
  std::deque<RateUnit> rate_units_;
  LedgerSeconds seconds_;
  FeedbackItems fb_;
  std::uint64_t pending_token_ = 0;
  std::shared_ptr<dc_repair::Handle> repair_;
  std::shared_ptr<tier_select::KeyLedger> key_ledger_;
  std::shared_ptr<std::atomic<bool>> cell_one_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cell_two_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t repair_revision_ = 0;
  std::uint64_t handed_bytes_ = 0;
  std::uint64_t handed_record_count_ = 0;
  std::uint64_t handed_units_ = 0;
  std::uint64_t unflagged_handed_units_ = 0;
  std::uint64_t base_bytes_ = 0;
  std::uint64_t base_us_ = 0;
  std::uint64_t rate_unit_evictions_ = 0;
  std::uint64_t uncredited_rate_unit_evictions_ = 0;
  std::uint8_t key_reason_ = kNoKeyReason;
  std::uint64_t discarded_units_ = 0;
  std::optional<std::uint32_t> key_in_delivery_;
  std::optional<AbandonedSuccessor> abandoned_successor_;
};

}  // namespace tavric_host::feedback
