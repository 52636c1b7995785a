#include "host/policy/stream_mgr/stream_mgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/platform/input_telemetry/histogram.h"
#include "host/policy/stream_mgr/testing/registry_test.h"
#include "platform/env/env.h"

namespace tavric_host::stream_mgr {
namespace {

class StreamRegistryTest : public testing::RegistryTest {
 protected:
  static StreamDesc extra(std::uint32_t id, StreamState state, std::uint32_t confirm_gen = 0) {
    return {SourceSel::window(100 + id),
            StreamOwner{7, 1},
            std::nullopt,
            "w",
            std::move(state),
            0,
            StreamId(id),
            confirm_gen};
  }
};

// A provider that answers what it is given; `snap` none answers no snapshot.
class GivenCatalog final : public CatalogProvider {
 public:
  GivenCatalog(std::vector<CatalogEntry> entries, std::optional<CatalogSnapshot> snap)
      : entries_(std::move(entries)), snap_(std::move(snap)) {}
  std::vector<CatalogEntry> catalog() const override { return entries_; }
  std::optional<CatalogSnapshot> snapshot() const override { return snap_; }

 private:
  std::vector<CatalogEntry> entries_;
  std::optional<CatalogSnapshot> snap_;
};

TEST(SourceCatalogTest, AProviderWithoutASnapshotGivesTheDefaultAndALaterInstallReplacesIt) {
  SourceCatalog catalog;
  const CatalogEntry notes{SourceSel::window(9), "Notes", "Editor", 300, 170, std::nullopt};
  catalog.install(std::make_shared<GivenCatalog>(std::vector{notes}, std::nullopt));
  EXPECT_EQ(catalog.current_catalog(), std::vector{notes});
  const CatalogSnapshot none = catalog.current_snapshot();
  EXPECT_EQ(none.primary, SourceSel::display(0));
  EXPECT_TRUE(none.entries.empty());

  const CatalogEntry second{SourceSel::display(2), "Display 2", "", 320, 192, std::nullopt};
  catalog.install(
      std::make_shared<GivenCatalog>(std::vector{second}, CatalogSnapshot{SourceSel::display(2), std::vector{second}}));
  EXPECT_EQ(catalog.current_catalog(), std::vector{second});
  EXPECT_EQ(catalog.current_snapshot().primary, SourceSel::display(2));
}

TEST(HostMaxStreams, ParsesStrictlyAndClamps) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t want;
  };
  for (const Case c : {Case{std::nullopt, 3}, Case{"", 3}, Case{"abc", 3}, Case{"-2", 3}, Case{" 4", 3}, Case{"4 ", 3},
                       Case{"0", 1}, Case{"+5", 5}, Case{"++5", 3}, Case{"32", 32}, Case{"33", 32},
                       Case{"99999999999999999999", 3}, Case{"18446744073709551615", 32}}) {
    EXPECT_EQ(host_max_streams_from(c.text), c.want) << c.text.value_or("<unset>");
  }
  platform::env::ScopedVar v("TAVRIC_MAX_STREAMS", "7");
  EXPECT_EQ(host_max_streams(), 7u);
  platform::env::ScopedVar not_text("TAVRIC_MAX_STREAMS", std::string("\xff"));
  EXPECT_EQ(host_max_streams(), 3u);
}

TEST(PrimaryLabel, FromCatalogOrById) {
  const std::vector<CatalogEntry> catalog = {
      {SourceSel::display(1), "Display 1", "", 1920, 1080, std::nullopt},
      {SourceSel::window(5), "Mail", "Inbox", 800, 600, std::nullopt},
      {SourceSel::display(5), "Display 2", "3024 × 1964", 3024, 1964, std::nullopt},
  };
  EXPECT_EQ(primary_label(SourceSel::display(1), catalog), "Display 1");
  EXPECT_EQ(primary_label(SourceSel::window(5), catalog), "Mail — Inbox");
  EXPECT_EQ(primary_label(SourceSel::display(9), catalog), "Display 9");
  EXPECT_EQ(primary_label(SourceSel::window(9), {}), "Window 9");
}

TEST_F(StreamRegistryTest, PrimaryBeforeAndAfterRegistration) {
  EXPECT_EQ(input_version_of(StreamId::PRIMARY), 0u);
  EXPECT_EQ(input_version_of(StreamId(1)), std::nullopt);
  {
    SourceVersionGuard g;
    EXPECT_EQ(validate_input_version(g, StreamId::PRIMARY, 0).kind, RouteCheck::Kind::PrimaryUnregistered);
    EXPECT_EQ(validate_input_version(g, StreamId::PRIMARY, 1).kind, RouteCheck::Kind::Stale);
  }
  register_primary(SourceSel::display(1), "Display 1");
  const auto row = get(StreamId::PRIMARY);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, StreamState::active());
  EXPECT_EQ(row->confirm_gen, 0u);
  EXPECT_FALSE(row->owner);
  EXPECT_EQ(preview_input_route(StreamId::PRIMARY, 0),
            (RouteCheck{RouteCheck::Kind::Route, {SourceSel::display(1), StreamId::PRIMARY, 0}}));
}

TEST_F(StreamRegistryTest, RegisterPrimaryAdoptsCapturesSourceOnce) {
  register_primary(SourceSel::display(1), "Display 1");
  register_primary(SourceSel::display(1), "");  // same source: no adoption
  EXPECT_EQ(log_->count("capture resolved a different source"), 0u);
  register_primary(SourceSel::window(9), "");
  const auto row = *get(StreamId::PRIMARY);
  EXPECT_EQ(row.source, SourceSel::window(9));
  EXPECT_EQ(row.confirm_gen, 1u);
  EXPECT_EQ(row.label, "Display 1");  // an empty label keeps the old one
  EXPECT_EQ(log_->count("capture resolved a different source than the manager committed — adopting capture's"), 1u);
  // Input stamped before the adoption is stale now.
  EXPECT_EQ(preview_input_route(StreamId::PRIMARY, 0).kind, RouteCheck::Kind::Stale);
  EXPECT_EQ(preview_input_route(StreamId::PRIMARY, 1).kind, RouteCheck::Kind::Route);
  register_primary(SourceSel::window(9), "Notes");
  EXPECT_EQ(get(StreamId::PRIMARY)->label, "Notes");
}

TEST_F(StreamRegistryTest, OnlyActiveRowsTakeInput) {
  testing::insert_row(extra(1, StreamState::starting()));
  testing::insert_row(extra(2, StreamState::paused(1), 3));
  testing::insert_row(extra(3, StreamState::active(), 2));
  for (std::uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(preview_input_route(StreamId(1), v).kind, RouteCheck::Kind::Stale);
    EXPECT_EQ(preview_input_route(StreamId(2), v).kind, RouteCheck::Kind::Stale);
  }
  EXPECT_EQ(input_version_of(StreamId(1)), std::nullopt);
  EXPECT_EQ(input_version_of(StreamId(2)), std::nullopt);
  EXPECT_EQ(input_version_of(StreamId(3)), 2u);
  EXPECT_EQ(preview_input_route(StreamId(3), 1).kind, RouteCheck::Kind::Stale);
  EXPECT_EQ(preview_input_route(StreamId(3), 2).kind, RouteCheck::Kind::Route);
}

TEST_F(StreamRegistryTest, SnapshotIsAscendingAndCountsExtras) {
  for (std::uint32_t id : {5u, 2u, 9u}) testing::insert_row(extra(id, StreamState::active()));
  testing::insert_row(extra(4, StreamState::failed("capture producer exited")));
  register_primary(SourceSel::display(1), "Display 1");
  std::vector<std::uint32_t> ids;
  for (const auto& row : snapshot()) ids.push_back(row.sid.value());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 2, 4, 5, 9}));
  EXPECT_EQ(extra_stream_count(), 4u);
  EXPECT_EQ(active_sids(), (std::vector<StreamId>{StreamId(0), StreamId(2), StreamId(5), StreamId(9)}));
}

TEST_F(StreamRegistryTest, MarkFailedOnlyLiveExtraRows) {
  register_primary(SourceSel::display(1), "");
  testing::insert_row(extra(1, StreamState::active(), 4));
  testing::insert_row(extra(2, StreamState::stopping()));
  EXPECT_FALSE(mark_failed_inner(StreamId::PRIMARY, "capture producer exited", std::nullopt));
  EXPECT_FALSE(mark_failed_inner(StreamId(2), "capture producer exited", std::nullopt));
  EXPECT_FALSE(mark_failed_inner(StreamId(1), "capture producer exited", 3));  // stale generation
  EXPECT_TRUE(mark_failed_inner(StreamId(1), "capture producer exited", std::nullopt));
  EXPECT_EQ(get(StreamId(1))->state, StreamState::failed("capture producer exited"));
  EXPECT_FALSE(mark_failed_inner(StreamId(1), "again", std::nullopt));
  EXPECT_FALSE(mark_failed_inner(StreamId(8), "none", std::nullopt));
}

// Each watch transition moves a row only from its one starting state and
// only at the row's current generation; every other row is left as it was.
TEST_F(StreamRegistryTest, WatchTransitionsAreFencedByStateAndGeneration) {
  enum class Op : std::uint8_t { Pause, ResumeToStarting, ResumeActive };
  struct Case {
    const char* name;
    Op op;
    StreamState before;
    std::uint32_t gen;  // the row's generation is 3
    bool changed;
    StreamState after;
  };
  const StreamState active = StreamState::active(), starting = StreamState::starting();
  const StreamState paused = StreamState::paused(2), stopping = StreamState::stopping();
  const StreamState failed = StreamState::failed("capture producer exited");
  const std::vector<Case> cases = {
      {"pause active", Op::Pause, active, 3, true, StreamState::paused(1)},
      {"pause older generation", Op::Pause, active, 2, false, active},
      {"pause newer generation", Op::Pause, active, 4, false, active},
      {"pause starting", Op::Pause, starting, 3, false, starting},
      {"pause stopping", Op::Pause, stopping, 3, false, stopping},
      {"pause paused keeps its reason", Op::Pause, paused, 3, false, paused},
      {"pause failed", Op::Pause, failed, 3, false, failed},
      {"resume paused", Op::ResumeToStarting, paused, 3, true, starting},
      {"resume paused, older generation", Op::ResumeToStarting, paused, 2, false, paused},
      {"resume starting", Op::ResumeToStarting, starting, 3, false, starting},
      {"resume stopping", Op::ResumeToStarting, stopping, 3, false, stopping},
      {"resume active", Op::ResumeToStarting, active, 3, false, active},
      {"resume failed", Op::ResumeToStarting, failed, 3, false, failed},
      {"activate starting", Op::ResumeActive, starting, 3, true, active},
      {"activate starting, older generation", Op::ResumeActive, starting, 2, false, starting},
      {"activate paused", Op::ResumeActive, paused, 3, false, paused},
      {"activate stopping", Op::ResumeActive, stopping, 3, false, stopping},
      {"activate failed", Op::ResumeActive, failed, 3, false, failed},
  };
  const auto run = [](Op op, StreamId sid, std::uint32_t gen) {
    switch (op) {
      case Op::Pause: return pause_if_gen(sid, gen, 1);
      case Op::ResumeToStarting: return resume_to_starting_if_gen(sid, gen);
      case Op::ResumeActive: return resume_active_if_gen(sid, gen);
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The primary takes these transitions as an extra stream does.
    for (const StreamId sid : {StreamId::PRIMARY, StreamId(2)}) {
      testing::reset();
      StreamDesc row = extra(sid.value(), c.before, 3);
      testing::insert_row(row);
      EXPECT_EQ(run(c.op, sid, c.gen), c.changed) << sid.debug();
      row.state = c.after;
      EXPECT_EQ(get(sid), row) << sid.debug();
    }
  }
  testing::reset();
  for (const Op op : {Op::Pause, Op::ResumeToStarting, Op::ResumeActive}) {
    EXPECT_FALSE(run(op, StreamId(7), 0));  // no row
    EXPECT_FALSE(run(op, StreamId::PRIMARY, 0));
  }
  EXPECT_TRUE(snapshot().empty());  // nothing was inserted by a refusal
}

// A window hidden and shown again: the stream comes back through Starting,
// unless it was retargeted meanwhile, when the old generation no longer moves it.
TEST_F(StreamRegistryTest, PausedStreamComesBackOnlyAtItsGeneration) {
  testing::insert_row(extra(1, StreamState::active(), 5));
  ASSERT_TRUE(pause_if_gen(StreamId(1), 5, 2));
  EXPECT_EQ(input_version_of(StreamId(1)), std::nullopt);
  EXPECT_EQ(preview_input_route(StreamId(1), 5).kind, RouteCheck::Kind::Stale);
  ASSERT_TRUE(resume_to_starting_if_gen(StreamId(1), 5));
  EXPECT_EQ(input_version_of(StreamId(1)), std::nullopt);
  ASSERT_TRUE(resume_active_if_gen(StreamId(1), 5));
  EXPECT_EQ(input_version_of(StreamId(1)), 5u);
  EXPECT_EQ(preview_input_route(StreamId(1), 5).kind, RouteCheck::Kind::Route);

  testing::insert_row(extra(1, StreamState::active(), 6));  // retargeted
  EXPECT_FALSE(pause_if_gen(StreamId(1), 5, 2));
  EXPECT_EQ(get(StreamId(1))->state, StreamState::active());
}

TEST_F(StreamRegistryTest, DepartedSessionStaysKnownUntilItsGuardsEnd) {
  constexpr std::uint64_t kSession = 42;
  EXPECT_TRUE(session_is_live(kSession));
  auto outer = SessionOpGuard::enter(kSession);
  {
    auto inner = SessionOpGuard::enter(kSession);
    testing::mark_departed(kSession);
    testing::mark_released(kSession);
    EXPECT_FALSE(session_is_live(kSession));
  }
  EXPECT_FALSE(session_is_live(kSession));  // the outer guard still runs for it
  { auto moved = std::move(outer); }
  EXPECT_TRUE(session_is_live(kSession));  // forgotten: reads as live again
}

// Each acquisition of the source-commit lock is one latency sample of the
// input path's "source_commit_wait"; reads that skip the lock add none.
TEST_F(StreamRegistryTest, SourceCommitWaitsAreSampled) {
  const auto& waits = input_telemetry::SOURCE_COMMIT_WAIT;
  struct Case {
    const char* name;
    std::function<void()> op;
    std::uint64_t samples;
  };
  const std::vector<Case> cases = {
      {"guard", [] { SourceVersionGuard g; }, 1},
      {"register_primary", [] { register_primary(SourceSel::display(1), "Display 1"); }, 1},
      {"mark_failed_inner", [] { (void)mark_failed_inner(StreamId(4), "capture producer exited", std::nullopt); }, 1},
      {"pause_if_gen", [] { (void)pause_if_gen(StreamId(4), 0, 1); }, 1},
      {"resume_to_starting_if_gen", [] { (void)resume_to_starting_if_gen(StreamId(4), 0); }, 1},
      {"resume_active_if_gen (registry lock alone)", [] { (void)resume_active_if_gen(StreamId(4), 0); }, 0},
      {"primary never fails (no lock)",
       [] { (void)mark_failed_inner(StreamId::PRIMARY, "capture producer exited", std::nullopt); }, 0},
      {"reads", [] { (void)get(StreamId::PRIMARY), (void)preview_input_route(StreamId::PRIMARY, 0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = waits.count();
    c.op();
    EXPECT_EQ(waits.count(), before + c.samples);
  }
}

TEST(StreamErrorText, DebugForms) {
  EXPECT_EQ((StreamError{StreamError::Kind::Busy, {}, {}, 0}).debug(), "Busy");
  EXPECT_EQ((StreamError{StreamError::Kind::BackendRefused, "no \"chain\"", {}, 0}).debug(),
            "BackendRefused(\"no \\\"chain\\\"\")");
  EXPECT_EQ((StreamError{StreamError::Kind::AlreadyOpen, {}, StreamId(2), 0}).debug(), "AlreadyOpen(StreamId(2))");
  EXPECT_EQ((StreamError{StreamError::Kind::SessionGone, {}, {}, 9}).debug(), "SessionGone(9)");
  EXPECT_EQ(SourceSel::display(7).debug(), "Display(7)");
  EXPECT_EQ(StreamId(3).display(), "3");
}

}  // namespace
}  // namespace tavric_host::stream_mgr
