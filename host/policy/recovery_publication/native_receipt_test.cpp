// A native recovery receipt: its output's life, presentation and settling at
// the claim deadline, the timeline allocators it binds and the rows it writes,
// what it records of admission and refusals, and the printed form of its
// diagnostic records.
#include "host/policy/recovery_publication/native_receipt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/receipts.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::recovery_publication {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Instant kClaimedAt = Instant{} + seconds(100);
constexpr Instant kDeadline = kClaimedAt + seconds(15);

NativeReceiptState claim_state() {
  NativeReceiptState s;
  s.serial = 12;
  s.source = 3;
  s.accepted_us = 1'000;
  s.claim_deadline_us = 15'001'000;
  s.claim_deadline = kDeadline;
  return s;
}

// Keeps every row; stamps instants as whole seconds after the allocator's
// root start, which is known only for allocators 5 and 6.
class RecordingTimeline final : public native_recovery_timeline::Timeline {
 public:
  struct Row {
    std::uint64_t allocator;
    std::uint8_t lane, code;
    std::vector<std::int64_t> values;
    bool operator==(const Row&) const = default;
  };
  void record(std::uint64_t allocator, std::uint8_t lane, std::uint8_t code,
              std::span<const std::int64_t> values) override {
    std::lock_guard lock(mutex);
    rows.push_back({allocator, lane, code, {values.begin(), values.end()}});
  }
  std::optional<std::int64_t> stamp(std::uint64_t allocator, Instant at) override {
    if (allocator != 5 && allocator != 6) return std::nullopt;
    return std::chrono::duration_cast<seconds>(at - kClaimedAt).count();
  }
  void freeze(std::uint64_t allocator) override {
    std::lock_guard lock(mutex);
    frozen.push_back(allocator);
  }
  std::mutex mutex;
  std::vector<Row> rows;
  std::vector<std::uint64_t> frozen;
};

// Installs a recording timeline for one test.
struct TimelineScope {
  TimelineScope() { native_recovery_timeline::install(timeline); }
  ~TimelineScope() { native_recovery_timeline::install(nullptr); }
  TimelineScope(const TimelineScope&) = delete;
  TimelineScope& operator=(const TimelineScope&) = delete;
  std::shared_ptr<RecordingTimeline> timeline = std::make_shared<RecordingTimeline>();
};

constexpr std::int64_t kNo = native_recovery_timeline::Timeline::kAbsent;

TEST(NativeReceipt, OutputIsPublishedOnceAndAnnounced) {
  TimelineScope scope;
  const NativeReceipt receipt(claim_state());
  receipt.bind_timeline(5);
  auto output = receipt.subscribe_output();
  EXPECT_EQ(receipt.watched_deadline(), std::nullopt);

  EXPECT_TRUE(receipt.published(4, 30));
  EXPECT_TRUE(*output.has_changed());
  EXPECT_EQ(*output.borrow_and_update(), NativeOutput::Published);
  EXPECT_EQ(receipt.watched_deadline(), (Deadline{"claim", 12, 3, kDeadline}));
  // A second publication changes nothing and writes no row.
  EXPECT_FALSE(receipt.published(9, 31));
  EXPECT_FALSE(*output.has_changed());
  EXPECT_EQ(receipt.snapshot().published, (std::pair<std::uint64_t, std::uint32_t>{4, 30}));
  EXPECT_EQ(
      scope.timeline->rows,
      (std::vector<RecordingTimeline::Row>{{5, kTimelineOutputLane, kTimelineOutputPublished, {1, 12, 3, 4, 30}}}));

  // Settled after its deadline: retired at the cutoff, and announced.
  EXPECT_FALSE(receipt.settle_published(kDeadline + seconds(1), false));
  EXPECT_EQ(*output.borrow_and_update(), NativeOutput::Retired);
  EXPECT_EQ(receipt.snapshot().retired, (Retirement{Retirement::Kind::Cutoff, kDeadline}));
  EXPECT_EQ(receipt.snapshot().published, (std::pair<std::uint64_t, std::uint32_t>{4, 30}));
  EXPECT_EQ(receipt.watched_deadline(), std::nullopt);
}

TEST(NativeReceipt, SettlingAtTheDeadlineRetiresOnlyWhenInclusive) {
  struct Case {
    const char* what;
    bool publish;
    Instant now;
    bool inclusive;
    bool result;
    NativeOutput after;
  };
  const std::vector<Case> cases = {
      {"pending is never settled", false, kDeadline + seconds(1), true, false, NativeOutput::Pending},
      {"before the deadline", true, kDeadline - nanoseconds(1), true, true, NativeOutput::Published},
      {"at the deadline, inclusive", true, kDeadline, true, false, NativeOutput::Retired},
      {"at the deadline, exclusive", true, kDeadline, false, true, NativeOutput::Published},
      {"after the deadline, exclusive", true, kDeadline + nanoseconds(1), false, false, NativeOutput::Retired},
  };
  for (const Case& c : cases) {
    const NativeReceipt receipt(claim_state());
    if (c.publish) receipt.published(4, 30);
    EXPECT_EQ(receipt.settle_published(c.now, c.inclusive), c.result) << c.what;
    EXPECT_EQ(receipt.snapshot().output, c.after) << c.what;
  }
}

TEST(NativeReceipt, PresentationCountsUpToTheClaimDeadline) {
  enum class Before { Pending, Published, CutAfterPublication, DroppedAfterPublication, RetiredUnpublished };
  struct Case {
    const char* what;
    Before before;
    Instant at;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"published, at the deadline", Before::Published, kDeadline, true},
      {"published, a nanosecond late", Before::Published, kDeadline + nanoseconds(1), false},
      {"pending", Before::Pending, kClaimedAt, false},
      {"cut after publication", Before::CutAfterPublication, kDeadline - seconds(1), true},
      {"dropped after publication", Before::DroppedAfterPublication, kDeadline - seconds(1), false},
      {"retired without publication", Before::RetiredUnpublished, kDeadline - seconds(1), false},
  };
  for (const Case& c : cases) {
    const NativeReceipt receipt(claim_state());
    switch (c.before) {
      case Before::Pending: break;
      case Before::Published: receipt.published(4, 30); break;
      case Before::CutAfterPublication:
        receipt.published(4, 30);
        receipt.settle_published(kDeadline, true);
        break;
      case Before::DroppedAfterPublication:
        receipt.published(4, 30);
        receipt.drop_published();
        break;
      case Before::RetiredUnpublished: receipt.retire_pending({Retirement::Kind::Cutoff, kDeadline}); break;
    }
    const Instant now = kDeadline + seconds(5);
    EXPECT_EQ(receipt.mark_presented(c.at, now), c.eligible) << c.what;
    EXPECT_EQ(receipt.snapshot().presented_at, c.eligible ? std::optional(c.at) : std::nullopt) << c.what;
  }
  // The first confirmation stays; one from the future is stamped now.
  const NativeReceipt receipt(claim_state());
  receipt.published(4, 30);
  EXPECT_TRUE(receipt.mark_presented(kDeadline, kClaimedAt + seconds(2)));
  EXPECT_TRUE(receipt.mark_presented(kClaimedAt + seconds(1), kClaimedAt + seconds(3)));
  EXPECT_EQ(receipt.snapshot().presented_at, kClaimedAt + seconds(2));
}

TEST(NativeReceipt, KeepsFourTimelineAllocators) {
  const NativeReceipt receipt(claim_state());
  for (const std::uint64_t a : {0, 5, 6, 5, 7, 8}) receipt.bind_timeline(a);
  EXPECT_EQ(receipt.snapshot().source_diagnostic.timeline_allocators, (AllocatorSlots{5, 6, 7, 8}));
  EXPECT_FALSE(receipt.snapshot().source_diagnostic.timeline_overflow);
  receipt.bind_timeline(8);  // already held
  EXPECT_FALSE(receipt.snapshot().source_diagnostic.timeline_overflow);
  receipt.bind_timeline(9);
  EXPECT_EQ(receipt.snapshot().source_diagnostic.timeline_allocators, (AllocatorSlots{5, 6, 7, 8}));
  EXPECT_TRUE(receipt.snapshot().source_diagnostic.timeline_overflow);
}

TEST(NativeReceipt, ReceiverWindowAndAdmissionWhilePending) {
  const NativeReceipt receipt(claim_state());
  const Instant a = kClaimedAt + seconds(1), b = kClaimedAt + seconds(2), end = kClaimedAt + seconds(4);
  EXPECT_EQ(receipt.pin_receiver_window(a, end), a);
  EXPECT_EQ(receipt.pin_receiver_window(b, end), a);  // same end: the pinned start holds
  EXPECT_EQ(receipt.pin_receiver_window(b, end + seconds(1)), b);
  EXPECT_EQ(receipt.snapshot().receiver_window, (InstantPair{b, end + seconds(1)}));

  const NativeSourceObservation first{.at = a, .stage = NativeSourceStage::Preflight};
  const NativeSourceObservation second{.at = b, .stage = NativeSourceStage::WorkQuote, .work_outcome = 2};
  receipt.source_observation(first);
  receipt.source_observation(second);
  receipt.published(4, 30);
  receipt.source_observation(first);  // after publication: not counted
  const auto d = receipt.snapshot().source_diagnostic;
  EXPECT_EQ(d.admission_count, 2u);
  EXPECT_EQ(d.first_admission, first);
  EXPECT_EQ(d.last_admission, second);
}

TEST(NativeReceipt, RefusalRowsGoToTheRefusalsAllocatorOrEveryBoundOne) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> original, current;
    std::vector<std::uint64_t> row_allocators;  // one pair of rows each
  };
  const std::vector<Case> cases = {
      {"original allocator", 6, 7, {6}},
      {"current allocator", std::nullopt, 5, {5}},
      {"every bound allocator", std::nullopt, std::nullopt, {5, 9}},
      {"a zero allocator names no session", 0, std::nullopt, {0}},
  };
  for (const Case& c : cases) {
    TimelineScope scope;
    const NativeReceipt receipt(claim_state());
    receipt.bind_timeline(5);
    receipt.bind_timeline(9);
    NativeOutputRefusal refusal;
    refusal.original_allocator = c.original;
    refusal.current_allocator = c.current;
    receipt.output_refused(refusal, std::nullopt);
    std::vector<std::uint64_t> seen;
    for (const auto& row : scope.timeline->rows) {
      if (row.code != kTimelineOutputCost) seen.push_back(row.allocator);
    }
    EXPECT_EQ(seen, c.row_allocators) << c.what;
    if (c.row_allocators == std::vector<std::uint64_t>{0}) {
      EXPECT_EQ(scope.timeline->rows.front().values, std::vector<std::int64_t>{-1}) << c.what;
    }
  }
}

TEST(NativeReceipt, RefusalRowsCarryTheRefusalAndRecordItOnlyWhilePending) {
  TimelineScope scope;
  const NativeReceipt receipt(claim_state());
  const NativeReceipt other(claim_state());
  NativeOutputRefusal refusal;
  refusal.at = kClaimedAt + seconds(3);
  refusal.branch = {NativeOutputRefusalBranch::Kind::CommittedExceedsMaximum, 900};
  refusal.payload_bytes = 1'200;
  refusal.maximum = 900;
  refusal.reserved_bytes = 40;
  refusal.original_allocator = 5;
  refusal.service_at = kClaimedAt + seconds(2);
  const NativeOutputIdentity id{.encoder = 4, .receipt_id = 9, .source_fid = 30};

  // An identity from another receipt is not this output's.
  receipt.output_refused(refusal, std::pair{other, id});
  EXPECT_EQ(receipt.snapshot().source_diagnostic.first_output_refusal->identity, std::nullopt);
  receipt.output_refused(refusal, std::pair{receipt, id});
  EXPECT_EQ(receipt.snapshot().source_diagnostic.last_output_refusal->identity, id);
  ASSERT_EQ(scope.timeline->rows.size(), 4u);
  EXPECT_EQ(scope.timeline->rows[2],
            (RecordingTimeline::Row{5,
                                    kTimelineOutputLane,
                                    kTimelineOutputRefused,
                                    {12, 3, 4, 9, 30, 16, 1'200, kNo, 900, kNo, kNo, 3, kNo, kNo}}));
  EXPECT_EQ(
      scope.timeline->rows[3],
      (RecordingTimeline::Row{
          5, kTimelineCostLane, kTimelineOutputCost, {12, 3, 4, 9, 30, kNo, 40, kNo, kNo, kNo, 5, kNo, 2, kNo, kNo}}));

  // After publication the rows are still written, the record no longer moves.
  const auto before = receipt.snapshot().source_diagnostic;
  receipt.published(4, 30);
  NativeOutputRefusal late = refusal;
  late.branch = {NativeOutputRefusalBranch::Kind::ZeroRate, 0};
  receipt.output_refused(late, std::nullopt);
  EXPECT_EQ(scope.timeline->rows.size(), 6u);  // nothing bound: the publication wrote none
  EXPECT_EQ(receipt.snapshot().source_diagnostic.first_output_refusal, before.first_output_refusal);
  EXPECT_EQ(receipt.snapshot().source_diagnostic.last_output_refusal, before.last_output_refusal);
}

TEST(NativeReceipt, TimelineEventsGoToEveryBoundAllocator) {
  TimelineScope scope;
  const NativeReceipt receipt(claim_state());
  receipt.timeline_event(7, {1, 2}, true);  // nothing bound: no row
  receipt.bind_timeline(5);
  receipt.bind_timeline(8);
  receipt.timeline_event(7, {1, 2}, false);
  receipt.timeline_event(9, {}, true);
  EXPECT_EQ(scope.timeline->rows, (std::vector<RecordingTimeline::Row>{{5, kTimelineReceiptLane, 7, {1, 2}},
                                                                       {8, kTimelineReceiptLane, 7, {1, 2}},
                                                                       {5, kTimelineReceiptLane, 9, {}},
                                                                       {8, kTimelineReceiptLane, 9, {}}}));
  EXPECT_EQ(scope.timeline->frozen, (std::vector<std::uint64_t>{5, 8}));
}

TEST(NativeReceipt, WithoutATimelineNothingIsWrittenButTheRecordIsKept) {
  const NativeReceipt receipt(claim_state());
  receipt.bind_timeline(5);
  receipt.output_refused(NativeOutputRefusal{}, std::nullopt);
  receipt.timeline_event(7, {1}, true);
  EXPECT_TRUE(receipt.published(4, 30));
  EXPECT_TRUE(receipt.snapshot().source_diagnostic.first_output_refusal.has_value());
}

TEST(NativeReceipt, OwnerLinkDoesNotKeepTheOwnerAlive) {
  std::optional<NativeReceipt> receipt;
  {
    const Owner owner = Owner::make();
    receipt = owner.claim_native_with_source(3, 1'000, 15'000'000, {});
    ASSERT_TRUE(receipt);
    ASSERT_TRUE(receipt->owner());
    EXPECT_TRUE(receipt->owner()->same(owner));
  }
  EXPECT_FALSE(receipt->owner());
  EXPECT_FALSE(NativeReceipt(claim_state()).owner());
}

// The owner keeps at most 64 published receipts: publishing another evicts
// the one with the earliest claim deadline, which its watchers see retired.
// The earliest deadline is not always the first claim: a claim made later
// with a shorter window goes first.
TEST(NativeReceipt, TheOwnerKeepsSixtyFourPublishedReceipts) {
  constexpr std::uint64_t kSource = 3;
  struct Case {
    const char* what;
    std::uint32_t short_window;  // the claim given a 1 s window instead of 15 s; 0: none
    std::uint32_t evicted;
  };
  const std::vector<Case> cases = {
      {"equal windows: the first claim", 0, 1},
      {"a later claim with a shorter window", 10, 10},
  };
  for (const Case& c : cases) {
    testing::ScriptedOwner s;
    Receipts book;
    std::vector<NativeReceipt> receipts;
    for (std::uint32_t i = 1; i <= 65; ++i) {
      const std::uint64_t window_us = i == c.short_window ? 1'000'000 : 15'000'000;
      auto receipt = s.owner.claim_native_with_source(kSource, s.clock->wall_us, window_us, {});
      ASSERT_TRUE(receipt) << c.what << " " << i;
      book.submit_source(i, 100 + i, s.owner.take_key_request(kSource).second);
      auto out = book.take_output(i);
      ASSERT_TRUE(out) << c.what << " " << i;
      out->output_with_native_custody(true, true);
      ASSERT_EQ(receipt->snapshot().output, NativeOutput::Published) << c.what << " " << i;
      receipts.push_back(*receipt);
      if (i == 64) {
        for (const auto& r : receipts) ASSERT_EQ(r.snapshot().output, NativeOutput::Published) << c.what;
      }
      s.clock->advance(std::chrono::milliseconds(1));
    }
    const NativeReceipt& evicted = receipts[c.evicted - 1];
    auto watcher = evicted.subscribe_output();
    EXPECT_EQ(*watcher.borrow(), NativeOutput::Retired) << c.what;
    EXPECT_EQ(evicted.snapshot().retired, (Retirement{Retirement::Kind::Dropped, {}})) << c.what;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      if (i + 1 == c.evicted) continue;
      EXPECT_EQ(receipts[i].snapshot().output, NativeOutput::Published) << c.what << " " << i + 1;
    }
  }
}

TEST(NativeDiagnostic, PrintedForms) {
  const Instant at = Instant{} + seconds(7) + nanoseconds(5);
  NativeReceiptState state = claim_state();
  state.claim_deadline = at;
  state.output = NativeOutput::Published;
  state.published = std::pair<std::uint64_t, std::uint32_t>{4, 30};
  state.source_diagnostic.timeline_allocators = {5, 0, 0, 0};
  state.source_diagnostic.first_selected = NativeSelectionMark{at, 1, true};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {diagnostic(NativeOutputIdentity{4, 9, 30}),
       "NativeOutputIdentity { encoder: 4, receipt_id: 9, source_fid: 30 }"},
      {diagnostic(NativeOutputRefusalBranch{NativeOutputRefusalBranch::Kind::GrantExpired, 0}), "GrantExpired"},
      {diagnostic(NativeOutputRefusalBranch{NativeOutputRefusalBranch::Kind::CommittedExceedsMaximum, 9}),
       "CommittedExceedsMaximum { maximum: 9 }"},
      {diagnostic(NativeFailureReason{NativeFailureKind::NativeCustodyRefused}),
       "NativeFailureReason { kind: NativeCustodyRefused, vt: None }"},
      {diagnostic(NativeFailureReason{NativeFailureKind::CallbackError, 77, -12902, 2, true}),
       "NativeFailureReason { kind: CallbackError, vt: Some(NativeVtFailure { session: 77, status: -12902, "
       "info_flags: 2, sample_was_null: Some(true) }) }"},
      {diagnostic(NativeWorkObservation{.allocator = 5, .bytes = 10, .encodes = 1}),
       "NativeWorkObservation { allocator: Some(5), service_at: None, encoder_bps: None, pacer_bps: None, "
       "video_ip_bps: None, bytes: 10, encodes: 1, source_frames: 0 }"},
      {diagnostic(NativeSourceObservation{.at = at, .stage = NativeSourceStage::PlanChanged}),
       "NativeSourceObservation { at: Instant { tv_sec: 7, tv_nsec: 5 }, stage: PlanChanged, plan: None, "
       "work_outcome: None, work: None }"},
      {output_diagnostic(state), "Published { encoder: 4, fid: 30 }"},
      {diagnostic(Retirement{Retirement::Kind::Cutoff, at}), "Cutoff(Instant { tv_sec: 7, tv_nsec: 5 })"},
      {diagnostic(state),
       "NativeReceiptState { serial: 12, source: 3, accepted_us: 1000, claim_deadline_us: 15001000, "
       "claim_deadline: Instant { tv_sec: 7, tv_nsec: 5 }, registered_attempts: 0, failed_attempts: 0, "
       "output: Published { encoder: 4, fid: 30 }, published: Some((4, 30)), retired: None, "
       "receiver_request_at: None, receiver_window: None, presented_at: None, source_diagnostic: "
       "NativeSourceDiagnostic { timeline_allocators: [5, 0, 0, 0], timeline_overflow: false, selected_count: 0, "
       "first_selected: Some((Instant { tv_sec: 7, tv_nsec: 5 }, 1, true)), last_selected: None, "
       "admission_count: 0, first_admission: None, last_admission: None, last_failure: None, "
       "first_output_refusal: None, last_output_refusal: None } }"},
      {diagnostic(NativePendingDiagnostic{.serial = 2, .source = 3, .deadline = at, .encoder = 4}),
       "NativePendingDiagnostic { serial: 2, source: 3, deadline: Instant { tv_sec: 7, tv_nsec: 5 }, "
       "selected: false, ordinary_ready: false, encoder: Some(4), receipt: None }"},
  };
  for (const auto& [printed, expected] : cases) EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace tavric_host::recovery_publication
