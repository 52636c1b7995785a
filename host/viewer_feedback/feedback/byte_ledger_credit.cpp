// Crediting a lane's ledger with one accepted viewer report.
#include <algorithm>
#include <chrono>
#include <limits>

#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "platform/log/log.h"

namespace tavric_host::feedback {
namespace {

constexpr std::uint64_t kCreditMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kCreditStaleUs = 5'000'000;
constexpr std::uint64_t kWindowSpanUs = 2'000'000;
constexpr std::size_t kWindowCap = 32;
// A sample may raise the estimate at most to this multiple of it.
constexpr double kSampleClamp = 3.0;
constexpr double kAlphaFall = 0.5;
constexpr double kAlphaRise = 0.15;

std::uint64_t credit_add(std::uint64_t a, std::uint64_t b) { return a > kCreditMax - b ? kCreditMax : a + b; }
std::uint64_t credit_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint32_t count_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}
using FeedbackItems = ByteLedger::FeedbackItems;

// Adds one credited report to the 2 s delivery window and moves the delivery
// rate towards the window's sample. A restart only re-anchors the window.
void update_delivery_rate(FeedbackItems& fb, std::uint64_t credited, std::uint64_t earliest, std::uint64_t now_us,
                          std::chrono::steady_clock::time_point at) {
  const bool stale = credit_sub(now_us, fb.last_credit_us) > kCreditStaleUs;
  const bool restart = fb.restart_requested;
  if (stale || restart || (!fb.delivery_window.empty() && fb.delivery_window.back().at_us > now_us)) {
    fb.delivery_window.clear();
    fb.window_spans_2s = false;
  }
  if (restart) {
    credited = 0;
    earliest = now_us;
    fb.restart_us = now_us;
  }
  fb.delivery_window.push_back({now_us, credited, earliest});
  while (fb.delivery_window.size() >= 2 && credit_sub(now_us, fb.delivery_window[1].at_us) >= kWindowSpanUs) {
    fb.delivery_window.pop_front();
  }
  while (fb.delivery_window.size() > kWindowCap) fb.delivery_window.pop_front();
  fb.window_spans_2s = fb.delivery_window.size() >= 2 &&
                       credit_sub(now_us, fb.delivery_window.front().at_us) >= kWindowSpanUs && !restart;

  // The window's bytes left the host from its oldest credited unit on, so
  // the span runs from there (never before a restart). Anchoring it at the
  // oldest report instead would give no sample at all for the first
  // report after a stale gap, and the gap's old estimate would come back.
  std::uint64_t start = fb.delivery_window.front().at_us;
  std::uint64_t bytes = 0;
  for (const DeliverySample& s : fb.delivery_window) {
    start = std::min(start, s.earliest_sent_us);
    bytes = credit_add(bytes, s.bytes);
  }
  if (fb.restart_us) start = std::max(start, *fb.restart_us);

  if (restart) {
    if (stale) fb.delivery_rate = 0.0;
  } else if (now_us > start) {
    double sample = static_cast<double>(bytes) * 1'000'000.0 / static_cast<double>(now_us - start);
    const double previous = fb.delivery_rate;
    if (previous > 0.0 && !stale) {
      sample = std::min(sample, kSampleClamp * previous);
      const double alpha = sample < previous / 2.0 ? kAlphaFall : kAlphaRise;
      fb.delivery_rate = previous * (1.0 - alpha) + sample * alpha;
    } else {
      fb.delivery_rate = sample;
    }
    fb.rate_instant = at;
  }
  fb.last_credit_us = now_us;
  fb.restart_requested = false;
}

// Frames the viewer decoded since its last fresh count of the same decoder
// generation, into the second's bucket; a new generation restarts the count.
void count_decoded(FeedbackItems& fb, const std::deque<HandedRecord>& handed, const LinkReport& report,
                   std::uint64_t now_us) {
  if (!report.fresh || !report.dcount) return;
  const std::uint64_t sec = now_us / 1'000'000;
  if (fb.counted_dgen && fb.counted_dgen == report.dgen && fb.last_dcount) {
    const std::uint64_t last = *fb.last_dcount;
    const std::uint64_t delta = *report.dcount >= last ? *report.dcount - last : 0;
    if (*report.dcount >= last && delta < (std::uint64_t{1} << 32)) {
      std::optional<std::uint64_t> latency;
      if (report.dfid && delta > 0) {
        for (const HandedRecord& r : handed) {
          if (r.fid == *report.dfid) latency = credit_sub(now_us, r.unit_ref);
        }
      }
      if (fb.decoded_table.empty() || fb.decoded_table.back().sec != sec) {
        fb.decoded_table.push_back({sec, 0, std::nullopt});
        while (fb.decoded_table.size() > kLedgerSecondsCap) fb.decoded_table.pop_front();
      }
      DecodedSecond& bucket = fb.decoded_table.back();
      bucket.frames_decoded = count_add(bucket.frames_decoded, delta);
      if (latency) bucket.value = std::max(bucket.value.value_or(0), *latency);
    }
  } else {
    fb.decoded_table.clear();
    fb.counted_dgen = report.dgen;
  }
  fb.last_dcount = report.dcount;
}

// Frames received up to `rfid` that were not counted yet, into the second's
// bucket with the newest one's latency.
void count_received(FeedbackItems& fb, const std::deque<HandedRecord>& handed, std::uint32_t rfid,
                    std::uint64_t now_us) {
  const HandedRecord* newest = nullptr;
  for (const HandedRecord& r : handed) {
    if (r.fid <= rfid) newest = &r;
  }
  if (!newest || newest->cumulative_bytes <= fb.counted_received_bytes) return;
  std::uint64_t frames = 0;
  for (const HandedRecord& r : handed) {
    if (r.cumulative_bytes > fb.counted_received_bytes && r.cumulative_bytes <= newest->cumulative_bytes) ++frames;
  }
  const std::uint64_t sec = now_us / 1'000'000;
  const std::uint64_t latency = credit_sub(now_us, newest->unit_ref);
  if (fb.frame_table.empty() || fb.frame_table.back().sec != sec) {
    fb.frame_table.push_back({sec, 0, 0});
    while (fb.frame_table.size() > kLedgerSecondsCap) fb.frame_table.pop_front();
  }
  FrameSecond& bucket = fb.frame_table.back();
  bucket.frames_delivered = count_add(bucket.frames_delivered, frames);
  bucket.max_latency = std::max(bucket.max_latency, latency);
  fb.counted_received_bytes = newest->cumulative_bytes;
}

// While a key's decode is watched, notes the first decoder generation a
// report below the watch's threshold names, and when a later one moves it.
void watch_key_decode(FeedbackItems& fb, const LinkReport& report, std::uint64_t now_us) {
  if (!fb.key_decode_watch || !report.fresh || !report.dgen || !report.dfid) return;
  KeyDecodeWatch& watch = *fb.key_decode_watch;
  if (report.rfid >= watch.fid_threshold && *report.dfid >= watch.fid_threshold) return;
  if (!watch.dgen) {
    watch.dgen = report.dgen;
  } else if (*report.dgen > *watch.dgen && !watch.generation_moved) {
    watch.generation_moved = true;
    watch.moved_at_us = now_us;
  }
}

}  // namespace

bool ByteLedger::credit_link_report(const LinkReport& report, std::uint64_t now_us,
                                    std::chrono::steady_clock::time_point at) {
  FeedbackItems& fb = fb_;
  bool key_delivered = false;
  const std::uint32_t rfid = report.rfid;

  // Delivery credit.
  std::uint64_t credited = 0;
  std::uint64_t flagged = 0;
  std::uint64_t earliest = now_us;
  bool any = false;
  for (RateUnit& unit : rate_units_) {
    if (unit.acknowledged) continue;
    if (unit.fid == rfid || (unit.fid < rfid && !unit.written_off)) {
      unit.acknowledged = true;
      any = true;
      credited = credit_add(credited, unit.bytes);
      if (unit.written_off) flagged = credit_add(flagged, unit.bytes);
      earliest = std::min(earliest, unit.handed_us);
    }
  }

  if (any) {
    const std::uint64_t sec = now_us / 1'000'000;
    note_first_event(now_us);
    if (!fb.first_credit) fb.first_credit = std::pair{now_us, sec};
    credit_sec(sec, 0, credited);
    if (flagged != 0) seconds_.credit_accounting_sec(sec, 0, 0, 0, flagged, true);
    update_delivery_rate(fb, credited, earliest, now_us, at);

    // First key.
    if (first_key_ && first_key_->key_delivered_wall_us == 0 && rfid >= first_key_->key_fid) {
      first_key_->key_delivered_wall_us = now_us;
      const std::uint32_t key_fid = first_key_->key_fid;
      fb.first_key_flagged =
          std::ranges::any_of(rate_units_, [key_fid](const RateUnit& u) { return u.written_off && u.fid <= key_fid; });
    }

    while (!rate_units_.empty() && rate_units_.front().acknowledged) rate_units_.pop_front();

    // The current full key.
    if (full_key_ && rfid >= full_key_->key_fid && !fb.key_delivery) {
      fb.key_delivery = now_us;
      // A repaired key reached the viewer as a repair, not as a new delivery.
      key_delivered = fb.repair_key_fid != full_key_->key_fid;
      TAVRIC_INFO("tavric_host::feedback", "ledger: handed key delivery completed", {"key_fid", full_key_->key_fid},
                  {"key_bytes", full_key_->key_bytes}, {"key_source_gen", full_key_->key_source_gen},
                  {"key_handed_wall_us", key_handed_wall_us_.value_or(0)}, {"key_delivered_wall_us", now_us},
                  {"key_reason", static_cast<unsigned>(key_reason_)});
      if (key_ledger_ && key_handed_wall_us_) {
        std::optional<tier_select::KeyReason> reason;
        if (key_reason_ <= static_cast<std::uint8_t>(tier_select::KeyReason::Resize)) {
          reason = static_cast<tier_select::KeyReason>(key_reason_);
        }
        key_ledger_->record({now_us, full_key_->key_bytes, credit_sub(now_us, *key_handed_wall_us_), reason});
      }
    }
  }

  count_decoded(fb, handed_, report, now_us);
  count_received(fb, handed_, rfid, now_us);
  watch_key_decode(fb, report, now_us);

  fb.acked_fid = rfid;
  fb.acked_companion_fid = report.dfid;
  fb.decoded_fid_fresh = report.fresh;
  if (report.fresh && report.dfid) {
    fb.decode_snapshot = DecodeSnapshot{report.dgen, report.dcount, report.dfid};
    fb.decode_snapshots = credit_add(fb.decode_snapshots, 1);
  }
  fb.last_link_fb_us = now_us;
  if (fb_.evidence_reports != std::numeric_limits<std::uint64_t>::max()) ++fb_.evidence_reports;
  ++fb_.evidence_serial;  // wraps only after 2^64 reports; a reader compares for equality
  return key_delivered;
}

void ByteLedger::reset_hidden_feedback() {
  base_us_ = 0;
  fb_.flags[3] = 1;
  fb_.flags[0] = 0;
  fb_.signed_value = -1;
  fb_.decode_snapshot.reset();
  fb_.counter = 0;
}

}  // namespace tavric_host::feedback
