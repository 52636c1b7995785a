#include "velid-webdata/observe/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/receiver.h"

namespace velid_webdata_observe::metrics {
namespace {

namespace log = platform::log;
namespace summary = velid_webdata_planner::summary;
using velid_webdata_planner::error::Reason;

summary::NodePlacement placed(summary::Placement::Kind kind, Reason::Kind reason = Reason::Kind::NoBackend) {
  summary::NodePlacement p;
  p.kind = "Filter";
  p.placement.kind = kind;
  p.placement.reason = Reason::of(reason);
  return p;
}

TEST(PushdownMetricsTest, CountsPlacementsAndReasons) {
  const auto empty = PushdownMetrics::from_summary({});
  EXPECT_EQ(empty.nodes, 0U);
  EXPECT_EQ(empty.pushdown_ratio, 1.0);
  EXPECT_TRUE(empty.reasons.empty());

  using K = summary::Placement::Kind;
  summary::PushdownSummary s;
  s.placements = {placed(K::Push), placed(K::Residual, Reason::Kind::InputResidual),
                  placed(K::Residual, Reason::Kind::InputResidual), placed(K::Residual, Reason::Kind::InputResidual)};
  const auto m = PushdownMetrics::from_summary(s);
  EXPECT_EQ(m.nodes, 4U);
  EXPECT_EQ(m.pushed, 1U);
  EXPECT_EQ(m.residual, 3U);
  EXPECT_EQ(m.pushdown_ratio, 0.25);
  ASSERT_EQ(m.reasons.size(), 1U);
  EXPECT_EQ(m.reasons.begin()->first, Reason::of(Reason::Kind::InputResidual).code());
  EXPECT_EQ(m.reasons.begin()->second, 3U);

  summary::PushdownSummary split;
  split.placements = {placed(K::Split, Reason::Kind::MixedBackends), placed(K::Push)};
  const auto ms = PushdownMetrics::from_summary(split);
  EXPECT_EQ(ms.split, 1U);
  EXPECT_EQ(ms.reasons.at(Reason::of(Reason::Kind::MixedBackends).code()), 1U);
  EXPECT_EQ(ms.pushdown_ratio, 0.5);
}

// Keeps each event's target, level and text fields.
class Recorder final : public log::Receiver {
 public:
  struct Seen {
    log::Level level;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  void on_event(const log::Event& event) noexcept override {
    Seen s{event.level, std::string(event.target), {}};
    for (const log::Field& f : event.fields) {
      s.fields.emplace_back(std::string(f.key),
                            f.value.kind() == log::Value::Kind::text ? std::string(f.value.as_text()) : "?");
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(RecordUnboundedTest, OneEventNamingEachSetAndBackendOnce) {
  auto recorder = std::make_shared<Recorder>();
  log::testing::replace_global(recorder, log::Filter(log::Level::trace));
  record_unbounded("/CaptureSources", {});
  velid_webdata_planner::bound::Unbounded u;
  u.sources = {"Windows", "Screens"};
  u.backends = {velid_webdata_ir::source::BackendId{"wd"}};
  u.what = "$skip";
  record_unbounded("/CaptureSources?$skip=1", {u});
  const auto seen = recorder->seen();
  log::testing::reset_global();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].level, log::Level::warn);
  EXPECT_EQ(seen[0].target, "velid_webdata::unbounded_residual");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"message", "ran in memory over every row of an unbounded backend fetch"},
      {"request", "/CaptureSources?$skip=1"},
      {"found", "$skip on `Windows`, $skip on `Screens`"},
      {"backends", "wd"}};
  EXPECT_EQ(seen[0].fields, want);
}

// A shape warns on its first read; a read without a shape id on each; past
// the remembered shapes a new one warns every time.
TEST(UnboundedNotesTest, OnceAShapeUpToTheLimit) {
  auto recorder = std::make_shared<Recorder>();
  log::testing::replace_global(recorder, log::Filter(log::Level::trace));
  velid_webdata_planner::bound::Unbounded u;
  u.sources = {"CaptureSources"};
  u.what = "$skip";
  UnboundedNotes notes;
  const auto warned = [&] { return recorder->seen().size(); };
  notes.record(7, "/CaptureSources", {});
  EXPECT_EQ(warned(), 0U);
  notes.record(7, "/CaptureSources", {u});
  notes.record(7, "/CaptureSources", {u});
  EXPECT_EQ(warned(), 1U);
  notes.record(std::nullopt, "/CaptureSources", {u});
  notes.record(std::nullopt, "/CaptureSources", {u});
  EXPECT_EQ(warned(), 3U);
  // Shape 7 is remembered; these fill the rest.
  for (std::uint64_t shape = 100; shape < 100 + UnboundedNotes::kMaxShapes - 1; ++shape) {
    notes.record(shape, "/CaptureSources", {u});
  }
  notes.record(7, "/CaptureSources", {u});
  notes.record(1U << 30U, "/CaptureSources", {u});
  notes.record(1U << 30U, "/CaptureSources", {u});
  EXPECT_EQ(warned(), 3 + UnboundedNotes::kMaxShapes - 1 + 2);
  log::testing::reset_global();
}

}  // namespace
}  // namespace velid_webdata_observe::metrics
