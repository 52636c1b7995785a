// The hub's view of the audio lane: offers against the capacity evidence,
// writer generations, permission and setting changes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "host/viewer_feedback/feedback/guards.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {
namespace {

using namespace std::chrono_literals;
using BoolSwitch = platform::env::Switch<bool>;

class Controller : public AudioCtrlView {
 public:
  bool enabled = true;
  std::uint64_t writes = 0;
  bool audio_enabled() const override { return enabled; }
  std::uint64_t wt_audio_writes() const override { return writes; }
};

// A hub whose data-channel capacity book counts audio (mixed accounting on).
struct MixedBook {
  BoolSwitch::ScopedOverride audio{CAPACITY_SWITCHES.mixed_audio, true};
  BoolSwitch::ScopedOverride chroma{CAPACITY_SWITCHES.mixed_chroma, true};
  BoolSwitch::ScopedOverride single{CAPACITY_SWITCHES.wt_single_audio_forced, false};
  std::shared_ptr<SessionFeedback> hub = SessionFeedback::create();
  const dc_capacity::ProbeKey probe{0, 0, 3};
  const Instant start = Instant{} + 10s;

  explicit MixedBook(std::optional<std::uint64_t> allowance = 100'000) {
    hub->probe_topology().set_dc_probe_capable(true);
    hub->probe_topology().set_mixed_chroma_receipts(true);
    hub->with_capacity_book([&](auto& book) {
      book = dc_capacity::DcCapacityBook::create(probe, 1, 1'000'000);
      book->set_budget_window_start(start);
      if (allowance) book->set_audio_candidate(*allowance);
    });
  }
  dc_capacity::DiagnosticCounts counts() {
    return hub->with_capacity_book([](auto& book) { return book->diagnostic_counts(); });
  }
  bool invalidated() {
    return hub->with_capacity_book([](auto& book) { return book->invalidated(); });
  }
};

TEST(AudioOffers, CountOnlyWhileTheOfferWindowIsOpen) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    std::optional<std::uint64_t> allowance;
    std::uint64_t bytes;
    AudioOfferKind kind;
    std::uint32_t offered_units;
    bool invalidated;
  };
  const Case cases[] = {
      {"at the window's start", 0ms, 100'000, 500, AudioOfferKind::CapacityBook, 1, false},
      {"299 ms in", 299ms, 100'000, 500, AudioOfferKind::CapacityBook, 1, false},
      {"300 ms in", 300ms, 100'000, 500, AudioOfferKind::None, 0, false},
      {"no allowance: tied but not counted", 10ms, std::nullopt, 500, AudioOfferKind::CapacityBook, 0, false},
      {"zero bytes spoil the book", 10ms, 100'000, 0, AudioOfferKind::CapacityBook, 1, true},
      {"over the allowance spoils the book", 10ms, 400, 500, AudioOfferKind::CapacityBook, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedBook b(c.allowance);
    const Instant at = b.start + c.after;
    auto offer = begin_audio_offer(b.hub, c.bytes, at);
    EXPECT_EQ(offer.kind(), c.kind);
    EXPECT_EQ(b.counts().audio_offered_units, c.offered_units);
    EXPECT_EQ(b.invalidated(), c.invalidated);
    EXPECT_EQ(b.hub->audio_capacity().offers_in_flight().load(), 1U);
    offer.complete(at);
  }
}

TEST(AudioOffers, ACompletedOfferIsBookedOnceUnlessTheTopologyMoved) {
  struct Case {
    const char* name;
    bool permission_flips;
    std::uint32_t completed_units;
  };
  const Case cases[] = {{"same topology", false, 1}, {"permission changed meanwhile", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedBook b;
    b.hub->audio_writer().note_audio_permission(true, b.start);
    {
      auto offer = begin_audio_offer(b.hub, 600, b.start + 20ms);
      if (c.permission_flips) b.hub->audio_writer().note_audio_permission(false, b.start + 25ms);
      offer.complete(b.start + 30ms);
      offer.complete(b.start + 40ms);  // once only
    }
    if (!c.permission_flips) EXPECT_FALSE(b.invalidated());
    EXPECT_EQ(b.counts().audio_completed_units, c.completed_units);
    EXPECT_EQ(b.hub->audio_capacity().offers_in_flight().load(), 0U);
  }
}

// Single-lane audio on, an enabled controller with nothing outstanding.
struct SingleLane {
  BoolSwitch::ScopedOverride audio{CAPACITY_SWITCHES.mixed_audio, false};
  BoolSwitch::ScopedOverride single{CAPACITY_SWITCHES.wt_single_audio_forced, true};
  std::shared_ptr<SessionFeedback> hub = SessionFeedback::create();
  std::shared_ptr<Controller> ctrl = std::make_shared<Controller>();
  const Instant start = Instant{} + 10s;
  SingleLane() { hub->audio_capacity().set_ctrl(ctrl); }
};

TEST(AudioWriter, AReadyWriterGivesAnAllowanceOnlyAfter600Ms) {
  SingleLane s;
  s.hub->audio_writer().note_audio_writer_starting(1);
  EXPECT_EQ(s.hub->wt_trains().wt_single_audio_ready(s.start + 10s), std::nullopt);  // never ready
  s.hub->audio_writer().note_audio_writer_ready(1, s.start);
  EXPECT_EQ(s.hub->wt_trains().wt_single_audio_ready(s.start + 599ms), std::nullopt);
  EXPECT_EQ(s.hub->wt_trains().wt_single_audio_ready(s.start + 600ms), std::optional<std::uint64_t>(0));
  // Outstanding work on the controller withholds it.
  s.ctrl->writes = 1;
  EXPECT_EQ(s.hub->wt_trains().wt_single_audio_ready(s.start + 700ms), std::nullopt);
  s.ctrl->writes = 0;
  // A stopped writer gives none again.
  s.hub->audio_writer().note_audio_writer_stopped(1);
  EXPECT_EQ(s.hub->wt_trains().wt_single_audio_ready(s.start + 10s), std::nullopt);
}

TEST(AudioWriter, ReportsOfAnOlderWriterAreIgnored) {
  SingleLane s;
  const std::uint64_t topology = s.hub->audio_capacity().topology_generation();
  s.hub->audio_writer().note_audio_writer_starting(7);
  EXPECT_EQ(s.hub->audio_capacity().topology_generation(), topology + 1);  // a new writer spoils the evidence
  s.hub->audio_writer().note_audio_writer_ready(5, s.start);
  s.hub->audio_writer().note_audio_writer_stopped(5);
  s.hub->audio_writer().note_audio_writer_starting(6);
  s.hub->audio_writer().note_audio_writer_starting(0);
  EXPECT_EQ(s.hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{7}, std::optional<std::uint64_t>{}));
  EXPECT_EQ(s.hub->audio_capacity().topology_generation(), topology + 1);
  s.hub->audio_writer().note_audio_writer_ready(7, s.start);
  s.hub->audio_writer().note_audio_writer_ready(7, s.start + 500ms);  // already ready: the hold does not restart
  EXPECT_EQ(s.hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{7}, std::optional<std::uint64_t>{7}));
  EXPECT_EQ(s.hub->wt_trains().wt_single_audio_ready(s.start + 600ms), std::optional<std::uint64_t>(0));
  s.hub->audio_writer().note_audio_writer_stopped(7);
  EXPECT_EQ(s.hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{7}, std::optional<std::uint64_t>{}));
  EXPECT_EQ(s.hub->audio_capacity().topology_generation(), topology + 2);
}

TEST(AudioPermission, OnlyAChangeOfTheNotedPermissionSpoilsTheEvidence) {
  struct Case {
    const char* name;
    std::vector<bool> notes;
    std::uint64_t topology_moves;
    bool observed;
    bool book_invalidated;
    bool fresh;  // granted and noted within 60 ms
  };
  const Case cases[] = {
      {"the first note", {true}, 0, true, false, true},
      {"the same value again", {true, true}, 0, true, false, true},
      {"granted then withdrawn", {true, false}, 1, true, true, false},
      {"withdrawn then granted", {false, true}, 1, true, true, true},
      {"audio not observed", {true, false}, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedBook b;
    BoolSwitch::ScopedOverride observed(CAPACITY_SWITCHES.mixed_audio, c.observed);
    const std::uint64_t topology = b.hub->audio_capacity().topology_generation();
    for (bool granted : c.notes) b.hub->audio_writer().note_audio_permission(granted, b.start);
    EXPECT_EQ(b.hub->audio_capacity().topology_generation(), topology + c.topology_moves);
    EXPECT_EQ(b.invalidated(), c.book_invalidated);
    EXPECT_EQ(b.hub->audio_capacity().permission_fresh(b.start + 60ms), c.fresh);
  }
}

TEST(AudioSettings, TheControllersPublishRunsAndAChangeSpoilsTheEvidence) {
  struct Case {
    const char* name;
    bool observed;
    bool changed;
    bool spoiled;
  };
  const Case cases[] = {
      {"unchanged while observed", true, false, false},
      {"changed", true, true, true},
      {"unchanged but not observed", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedBook b;
    BoolSwitch::ScopedOverride observed(CAPACITY_SWITCHES.mixed_audio, c.observed);
    const std::uint64_t topology = b.hub->audio_capacity().topology_generation();
    int published = 0;
    b.hub->audio_writer().apply_audio_setting_if_changed([&] { ++published; }, c.changed, b.start);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(b.hub->audio_capacity().topology_generation() != topology, c.spoiled);
    EXPECT_EQ(b.invalidated(), c.spoiled);
  }
}

}  // namespace
}  // namespace tavric_host::feedback
