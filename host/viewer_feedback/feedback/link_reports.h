// The viewer's link reports as the session sees them: a decoded "link_fb"
// report, why one was refused, the session's counters, and what the hub
// keeps of the reports beside its lane table — the primary stream's last
// accepted report, the observer that hears of every accepted one, and the
// viewer's page visibility. Each hub owns one `LinkReports`; its locks are
// taken alone or, for the primary's report, after the hub's inner lock.
//
//   reports.set_primary(lane.link_feedback);          // under the hub's inner lock
//   if (auto sink = reports.sink()) sink(now_us, accepted);
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host/viewer_feedback/feedback/link_feedback.h"
#include "platform/runtime/watch.h"

namespace tavric_host::feedback {

// Why a viewer feedback message was refused.
struct FeedbackReject {
  struct UnknownStream {
    std::uint32_t sid;
  };
  struct StaleEpoch {
    std::uint32_t sid, claimed, current;
  };
  struct EpochRequired {
    std::uint32_t sid;
  };
  struct StaleSeq {
    std::uint32_t sid;
    std::uint64_t seq, last;
  };
  struct KeyframeTooSoon {
    std::uint32_t sid;
  };
  struct KeyInDelivery {
    std::uint32_t sid;
  };
  std::variant<UnknownStream, StaleEpoch, EpochRequired, StaleSeq, KeyframeTooSoon, KeyInDelivery> value;

  // "StaleSeq { sid: 1, seq: 5, last: 9 }"
  std::string diagnostic() const;
};

// One "link_fb" report of the viewer, as the control loop decoded it.
struct LinkFbReport {
  std::uint32_t sid = 0;
  std::optional<std::uint32_t> epoch{};
  std::uint64_t pts = 0;
  std::uint32_t rfid = 0;
  std::uint64_t seq = 0;  // 0: unsequenced
  std::optional<std::uint32_t> dfid{};
  std::optional<std::uint64_t> dcount{};
  std::optional<std::uint64_t> dgen{};
};

// The session's count of accepted reports and of each kind of refusal.
struct LinkFbCounters {
  std::uint64_t accepted = 0;
  std::uint64_t unknown_stream = 0;
  std::uint64_t stale_epoch = 0;
  std::uint64_t epoch_required = 0;
  std::uint64_t stale_seq = 0;
  bool operator==(const LinkFbCounters&) const = default;
};

using ReportSink = std::function<void(std::uint64_t now_us, std::uint64_t accepted)>;

class LinkReports {
 public:
  LinkReports();

  // The primary stream's last accepted report.
  LinkFeedback primary();
  void set_primary(const LinkFeedback& feedback);

  // Set once; false when already set or empty.
  bool bind_sink(ReportSink sink);
  // The observer, empty when none; it runs with no lock held.
  ReportSink sink();

  // The viewer's page visibility; none until the first report.
  void note_visibility(bool visible);
  platform::runtime::watch::Receiver<std::optional<bool>> subscribe_visibility() const;
  std::optional<bool> visibility() const;

 private:
  std::mutex primary_mutex_;
  LinkFeedback primary_;
  std::mutex sink_mutex_;
  ReportSink sink_;
  platform::runtime::watch::Sender<std::optional<bool>> visibility_;
};

}  // namespace tavric_host::feedback
