#include "host/viewer_control/control/stream_requests/stream_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control {
namespace {

namespace sm = stream_mgr;
using Kind = sm::StreamError::Kind;

// A catalog whose reads a test counts, and may hook (a host stop landing
// between the stop sample and the commit).
class Provider final : public sm::CatalogProvider {
 public:
  std::vector<sm::CatalogEntry> catalog() const override {
    reads.fetch_add(1);
    if (on_read) on_read();
    return entries;
  }
  std::optional<sm::CatalogSnapshot> snapshot() const override { return std::nullopt; }

  std::vector<sm::CatalogEntry> entries{
      {.sel = sm::SourceSel::display(1), .label = "Built-in Display"},
      {.sel = sm::SourceSel::display(2), .label = "Studio Display"},
      {.sel = sm::SourceSel::window(7), .label = "Notes", .sub = "Scripted notes"},
      {.sel = sm::SourceSel::window(8), .label = "Terminal"},
  };
  std::function<void()> on_read;
  mutable std::atomic<int> reads{0};
};

// The "stream_ack" frame's JSON, its 4-byte length checked.
std::string payload(const FrameBuf& frame) {
  EXPECT_GE(frame.size(), 4u);
  const std::size_t length = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                             (std::size_t{frame[2]} << 8) | std::size_t{frame[3]};
  EXPECT_EQ(length, frame.size() - 4);
  return std::string(frame.begin() + 4, frame.end());
}

class StreamRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::reset();
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    catalog->install(provider);
    sm::register_primary(sm::SourceSel::display(1), "Built-in Display");
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    sm::testing::reset();
  }

  std::shared_ptr<sm::testing::FakeChains> chains = std::make_shared<sm::testing::FakeChains>();
  std::shared_ptr<sm::testing::FakeBackend> backend = std::make_shared<sm::testing::FakeBackend>(chains);
  std::shared_ptr<sm::StreamManager> manager =
      std::make_shared<sm::StreamManager>(chains, std::make_shared<sm::testing::FakeRoutes>(), backend);
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<sm::SourceCatalog> catalog = std::make_shared<sm::SourceCatalog>();
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace =
      std::make_shared<workspace_gen::WorkspaceGeneration>();
  StreamRequestPorts ports{.manager = manager, .catalog = catalog, .workspace = workspace};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(StreamRequestsTest, ASourceIsCheckedAgainstTheCatalogAndNamedByIt) {
  struct Case {
    std::string kind;
    std::uint64_t id;
    std::string refusal;  // empty: valid
  };
  const std::vector<Case> cases{
      {"display", 2, ""},
      {"window", 7, ""},
      {"screen", 1, R"(unknown source kind "screen")"},
      {"Display", 1, R"(unknown source kind "Display")"},
      {R"(a"b\)", 1, R"(unknown source kind "a\"b\\")"},
      {"window", 4294967296ull, "source id 4294967296 exceeds this platform's 32-bit id space"},
      {"window", 9, "Window(9) is not in the current source catalog"},
      {"display", 7, "Display(7) is not in the current source catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.id));
    const auto checked = validate_source(c.kind, c.id, provider->entries);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->sel.id, c.id);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), (sm::StreamError{.kind = Kind::BackendRefused, .text = c.refusal}));
    }
  }
  EXPECT_EQ(validate_source("window", 7, provider->entries)->label, "Notes — Scripted notes");
}

TEST_F(StreamRequestsTest, EachRefusalHasItsReasonAndOnlyAlreadyOpenNamesAStream) {
  struct Case {
    sm::StreamError error;
    std::string json;
  };
  const std::vector<Case> cases{
      {{.kind = Kind::Busy}, R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"busy"})"},
      {{.kind = Kind::BackendRefused, .text = "no"},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"capture_failed"})"},
      {{.kind = Kind::AlreadyOpen, .sid = sm::StreamId(3)},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[3],"reason":"already_open"})"},
      {{.kind = Kind::Exhausted},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"over_budget"})"},
      {{.kind = Kind::NoSuchStream, .sid = sm::StreamId(4)},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"capture_failed"})"},
      {{.kind = Kind::NotOwned, .sid = sm::StreamId(4)},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"capture_failed"})"},
      {{.kind = Kind::SecureDesktop},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"secure_desktop"})"},
      {{.kind = Kind::StoppedByHost},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"stopped_by_host"})"},
      {{.kind = Kind::SessionGone, .session = 9},
       R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[],"reason":"session_gone"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(payload(stream_add_refusal("stream_add", c.error)), c.json);
  }
  EXPECT_EQ(payload(stream_add_refusal(R"(op"x)", {.kind = Kind::Busy})),
            R"({"t":"stream_ack","op":"op\"x","ok":false,"sids":[],"reason":"busy"})");
}

TEST_F(StreamRequestsTest, AnAddedStreamIsOwnedAndAClaimedSourceAnswersWithItsStream) {
  const auto sid = apply_stream_add(ports, "window", 7, 41);
  ASSERT_TRUE(sid.has_value()) << sid.error().debug();
  const sm::StreamDesc row = sm::get(*sid).value();
  EXPECT_EQ(row.state, sm::StreamState::active());
  EXPECT_EQ(row.owner->session, 41u);
  EXPECT_EQ(row.label, "Notes — Scripted notes");
  EXPECT_EQ(chains->spawned.at(0).bitrate, kExtraStreamBitrate);

  const auto again = apply_stream_add(ports, "window", 7, 42);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(
      payload(stream_add_refusal("stream_add", again.error())),
      R"({"t":"stream_ack","op":"stream_add","ok":false,"sids":[)" + sid->display() + R"(],"reason":"already_open"})");
  EXPECT_FALSE(apply_stream_add(ports, "window", 99, 41).has_value());
  EXPECT_EQ(chains->spawned.size(), 1u);
}

TEST_F(StreamRequestsTest, AnUnknownKindIsRefusedWithoutReadingTheCatalog) {
  const int before = provider->reads.load();
  EXPECT_EQ(apply_stream_add(ports, "tab", 1, 41).error().kind, Kind::BackendRefused);
  EXPECT_EQ(apply_set_source(ports, "tab", 1).error().kind, Kind::BackendRefused);
  EXPECT_EQ(provider->reads.load(), before);
}

TEST_F(StreamRequestsTest, SetSourceRetargetsThePrimaryUnlessAHostStopCameBetween) {
  const auto moved = apply_set_source(ports, "display", 2);
  ASSERT_TRUE(moved.has_value()) << moved.error().debug();
  EXPECT_EQ(*moved, sm::SourceSel::display(2));
  EXPECT_EQ(sm::get(sm::StreamId::PRIMARY)->source, sm::SourceSel::display(2));

  // A whole host stop runs while the catalog is read: the sample is stale.
  provider->on_read = [this] { (void)manager->stop_extra_streams_authoritative(); };
  EXPECT_EQ(apply_set_source(ports, "display", 1).error().kind, Kind::StoppedByHost);
  EXPECT_EQ(sm::get(sm::StreamId::PRIMARY)->source, sm::SourceSel::display(2));
}

TEST_F(StreamRequestsTest, ASwapMovesTheSessionsStreamAndBumpsItsGeneration) {
  const auto sid = apply_stream_add(ports, "window", 7, 41);
  ASSERT_TRUE(sid.has_value());
  const std::uint32_t before = sm::get(*sid)->confirm_gen;
  const auto swapped = apply_stream_swap(ports, *sid, "window", 8, 41);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().debug();
  EXPECT_GT(swapped->first, before);
  EXPECT_EQ(sm::get(*sid)->source, sm::SourceSel::window(8));
  EXPECT_EQ(sm::get(*sid)->label, "Terminal");
  // Validation comes first: a source not offered leaves the stream alone.
  EXPECT_EQ(apply_stream_swap(ports, *sid, "window", 99, 41).error().kind, Kind::BackendRefused);
  EXPECT_EQ(sm::get(*sid)->source, sm::SourceSel::window(8));
  EXPECT_EQ(apply_stream_swap(ports, sm::StreamId::PRIMARY, "window", 7, 41).error().kind, Kind::NoSuchStream);
}

TEST_F(StreamRequestsTest, SubscriptionsGoOutWithAGenerationThatOnlyGrows) {
  std::mutex lock;
  std::uint64_t generation = 0;
  auto [tx, rx] = platform::runtime::watch::channel(stream_supervisor::DesiredSubs{});
  EXPECT_EQ(publish_subs(lock, generation, tx, {0, 2}), 1u);
  EXPECT_EQ(publish_subs(lock, generation, tx, {0}), 2u);
  const stream_supervisor::DesiredSubs seen = *rx.borrow();
  EXPECT_EQ(seen, (stream_supervisor::DesiredSubs{.sids = {0}, .revision = 2}));
  // Nobody watching: the list is dropped, the generation still steps.
  { auto gone = std::move(rx); }
  EXPECT_EQ(publish_subs(lock, generation, tx, {0, 1}), 3u);
}

TEST_F(StreamRequestsTest, ADepartedSessionsStreamsCloseAndTheLastCapableOneTakesTheRest) {
  const platform::env::ScopedVar max("TAVRIC_MAX_STREAMS", "4");
  auto custody =
      std::make_shared<multistream_sessions::Custody>(std::make_shared<multistream_sessions::ManagerStreams>(manager));
  ports.custody = custody;
  const auto a = apply_stream_add(ports, "window", 7, 41);
  const auto b = apply_stream_add(ports, "display", 2, 41);
  const auto other = apply_stream_add(ports, "window", 8, 42);
  ASSERT_TRUE(a && b && other);
  custody->note_capable(41);
  const std::uint64_t published = workspace->current();

  // In the order the manager closed them, the newest first.
  EXPECT_EQ(release_owned_streams(ports, 41), (std::vector<sm::StreamId>{*b, *a}));
  EXPECT_EQ(workspace->current(), published + 1);
  EXPECT_FALSE(sm::get(*a).has_value());
  // Session 41 was the last capable one: 42's stream is stopped too.
  EXPECT_FALSE(sm::get(*other).has_value());
  EXPECT_EQ(log_->count("last capable session left — stopped extra streams"), 1u);
  ASSERT_EQ(log_->count("session ended — removed its owned streams"), 1u);
  const auto lines = log_->lines();
  const auto removed =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("session ended"); });
  EXPECT_NE(removed->find("[" + b->display() + ", " + a->display() + "]"), std::string::npos) << *removed;
  // The departed session opens nothing more.
  EXPECT_EQ(apply_stream_add(ports, "window", 7, 41).error().kind, Kind::SessionGone);
  // Nothing owned: nothing logged, nothing published.
  EXPECT_TRUE(release_owned_streams(ports, 43).empty());
  EXPECT_EQ(workspace->current(), published + 1);
}

video_au::BaseAu unit(std::uint8_t kind, std::uint64_t src_gen) {
  video_au::BaseAu au;
  au.kind = kind;
  au.src_gen = src_gen;
  return au;
}

TEST_F(StreamRequestsTest, ASwapIsConfirmedOnlyByAKeyFrameOfItsNewSource) {
  const auto sid = apply_stream_add(ports, "window", 7, 41);
  ASSERT_TRUE(sid.has_value());
  const auto swapped = apply_stream_swap(ports, *sid, "window", 8, 41);
  ASSERT_TRUE(swapped.has_value());
  ASSERT_EQ(sm::get(*sid)->state, sm::StreamState::starting());
  const std::uint64_t published = workspace->current();
  auto runtime = platform::runtime::Runtime::virtual_time();
  const auto confirm_with = [&](std::vector<video_au::BaseAu> units, std::uint32_t gen) {
    auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(8);
    for (auto& au : units) (void)tx.send(std::move(au));
    { auto gone = std::move(tx); }  // the chain ends after these units
    runtime.block_on(confirm_swap(std::move(rx), *sid, gen, swapped->second, workspace));
  };
  // A delta, or a key of the old source, confirms nothing.
  confirm_with({unit(wire::KIND_DELTA, swapped->second), unit(wire::KIND_KEY, swapped->second + 1)}, swapped->first);
  EXPECT_EQ(sm::get(*sid)->state, sm::StreamState::starting());
  // An older swap's task leaves the row to the newer one.
  confirm_with({unit(wire::KIND_KEY, swapped->second)}, swapped->first - 1);
  EXPECT_EQ(sm::get(*sid)->state, sm::StreamState::starting());
  EXPECT_EQ(workspace->current(), published);
  confirm_with({unit(wire::KIND_DELTA, swapped->second), unit(wire::KIND_KEY, swapped->second)}, swapped->first);
  EXPECT_EQ(sm::get(*sid)->state, sm::StreamState::active());
  EXPECT_EQ(workspace->current(), published + 1);
}

TEST_F(StreamRequestsTest, ASwapWithoutAKeyFrameFor5SecondsFailsItsRow) {
  const auto sid = apply_stream_add(ports, "window", 7, 41);
  const auto swapped = apply_stream_swap(ports, *sid, "window", 8, 41);
  ASSERT_TRUE(swapped.has_value());
  auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(8);
  auto runtime = platform::runtime::Runtime::virtual_time();
  const platform::runtime::Duration waited =
      runtime.block_on([](platform::runtime::broadcast::Sender<video_au::BaseAu>& tx, BaseUnits rx, sm::StreamId sid,
                          std::uint32_t gen, std::shared_ptr<workspace_gen::WorkspaceGeneration> ws)
                           -> platform::runtime::Task<platform::runtime::Duration> {
        const platform::runtime::Instant start = platform::runtime::now();
        // Deltas keep coming; none is a key.
        auto confirm = platform::runtime::spawn(confirm_swap(std::move(rx), sid, gen, 0, ws));
        for (int i = 0; i < 60; ++i) {
          (void)tx.send(unit(wire::KIND_DELTA, 0));
          co_await platform::runtime::sleep(std::chrono::milliseconds(100));
        }
        co_await confirm;
        co_return platform::runtime::now() - start;
      }(tx, std::move(rx), *sid, swapped->first, workspace));
  EXPECT_GE(waited, kSwapConfirmBound);
  EXPECT_EQ(sm::get(*sid)->state, sm::StreamState::failed("swap produced no keyframe within the confirm bound"));
  EXPECT_EQ(log_->count("swap confirm timed out — row marked Failed"), 1u);
}

}  // namespace
}  // namespace tavric_host::control
