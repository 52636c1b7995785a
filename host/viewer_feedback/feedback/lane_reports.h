// What the viewer's link reports establish per lane, handed out by the hub
// (`hub->lane_reports()`): applying a "link_fb" report against the lane
// table, the report counters, a lane's last report, the decode floors and
// reference blocks, the lane's reference full key, the page's hidden flag and
// whether multistream lanes were negotiated. The lane table is the hub's
// (under inner); the primary report and the report sink are `LinkReports`.
//
//   const auto accepted = hub->lane_reports().apply_link_fb(report);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "host/viewer_feedback/feedback/link_feedback.h"
#include "host/viewer_feedback/feedback/link_reports.h"

namespace tavric_host::feedback {

class SessionFeedback;

class LaneReports {
 public:
  explicit LaneReports(SessionFeedback& hub) : hub_(hub) {}
  LaneReports(const LaneReports&) = delete;
  LaneReports& operator=(const LaneReports&) = delete;

  // Applies one "link_fb" report: refuses it for an unknown stream, another
  // epoch, a missing epoch once multistream was negotiated, or a sequence not
  // above the last one; otherwise records it, tells the decoded-frame
  // registry and the lane's recovery owner what the viewer decoded (when the
  // decode report is not older than the lane's last), and credits the lane's
  // ledger. Returns the lane's count of accepted reports.
  std::expected<std::uint64_t, FeedbackReject> apply_link_fb(const LinkFbReport& report);
  // The same at a given wall-clock time, for tests that script time.
  std::expected<std::uint64_t, FeedbackReject> apply_link_fb_at(const LinkFbReport& report, std::uint64_t now_us);
  LinkFbCounters link_fb_counters();
  // The lane's last accepted report, when the lane is live.
  std::optional<LinkFeedback> stream_link_feedback(std::uint32_t sid);
  // Decode reports of an older decoder generation than `floor` (with
  // `strict`, not above it) no longer count for the lane.
  void set_dgen_floor(std::uint32_t sid, std::uint32_t epoch, std::uint64_t floor, bool strict);
  // Tracks the lane's reference; while blocked the lane does not count as
  // holding it, until a passing decode at or past `release_fid` when
  // `release_pending`.
  void set_reference_block(std::uint32_t sid, std::uint32_t epoch, bool blocked, bool release_pending,
                           std::uint32_t release_fid);
  // The viewer negotiated multistream frame lanes; kept under the inner lock
  // beside the link-feedback bookkeeping.
  void negotiated_multistream();
  bool multistream_negotiated();
  // 1 while the viewer reports its page hidden; 0 when visible or not yet
  // reported.
  std::uint8_t page_hidden() const;
  // Records `fid` as the lane's reference full key; only for the stream's
  // current epoch.
  void note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid);
  std::optional<std::uint32_t> reference_full_key(std::uint32_t sid);

 private:
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback
