#include "host/capture/capture_mac/source_recorder_worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/capture/capture_mac/source_recorder_ring.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/dispatch/qos.h"

namespace tavric_host::capture_mac::source_recorder {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kEpoch = 1'767'000'000'000'000;
constexpr std::uint64_t kPid = 4242;

// Virtual time: a sleep runs the scripted actions that fall due during it,
// each at its own time, then lands on the end of the sleep.
class VirtualClock final : public RecorderClock {
 public:
  std::uint64_t monotonic_us() override { return now_; }
  std::uint64_t epoch_us() override { return kEpoch; }
  void sleep_us(std::uint64_t us) override {
    const std::uint64_t until = now_ + us;
    while (!script_.empty() && script_.begin()->first <= until) {
      auto due = script_.extract(script_.begin());
      now_ = std::max(now_, due.key());
      due.mapped()();
    }
    now_ = until;
  }
  void at(std::uint64_t t, std::function<void()> action) { script_.emplace(t, std::move(action)); }

 private:
  std::uint64_t now_ = 0;
  std::multimap<std::uint64_t, std::function<void()>> script_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void touch(const fs::path& p) { std::ofstream out(p); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777U;
}

class SourceRecorderWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("srw-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    fs::remove_all(root_);
  }

  fs::path run_folder() const { return root_ / fmt::format("{}-{}", kEpoch, kPid); }
  // The file parsed; it must be compact JSON with its keys in order.
  nlohmann::json file(const std::string& name) const {
    const std::string text = read_text(run_folder() / name);
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed.dump(), text) << name;
    EXPECT_EQ(mode_of(run_folder() / name), 0600U) << name;
    return parsed;
  }
  // 13 content frames 16,667 µs apart from `start` (12 fast intervals).
  void burst(std::uint64_t start, std::uint64_t token) {
    for (std::uint64_t i = 0; i < 13; ++i) {
      clock_->at(start + i * 16'667, [this, token] { ring_->content(token, 7, 0, 0, 1); });
    }
  }
  void run() { run_worker(*ring_, root_, kPid); }

  static inline int counter_ = 0;
  fs::path root_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<RingRecorder> ring_ = std::make_shared<RingRecorder>(1024, clock_);
};

// Eligible from exactly 500,000 µs of silence after at least 10 fast
// intervals, and only for a silence not yet reported.
TEST(SourceRecorderSilence, EligibleFromTheGapOnwardOnce) {
  const std::uint64_t last = 1'200'004;
  struct Case {
    const char* name;
    SourceReading reading;
    std::uint64_t now;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"one µs short", {65, last, 12, 0}, last + 499'999, false},
      {"at the gap", {65, last, 12, 0}, last + 500'000, true},
      {"already reported", {65, last, 12, last}, last + 900'000, false},
      {"nine fast intervals", {65, last, 9, 0}, last + 900'000, false},
      {"never had content", {65, 0, 12, 0}, 900'000, false},
      {"free entry", {0, last, 12, 0}, last + 900'000, false},
      {"entry being claimed", {BUSY, last, 12, 0}, last + 900'000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(silence_eligible(c.reading, c.now), c.eligible) << c.name;
  }
}

TEST_F(SourceRecorderWorker, ContentCountsFastIntervalsAndAGapResetsThem) {
  const std::uint64_t token = ring_->register_source();
  burst(1'000, token);
  clock_->sleep_us(300'000);
  EXPECT_EQ(ring_->source(token % SOURCES).fast_frames, 12U);
  EXPECT_EQ(ring_->source(token % SOURCES).last_content, 1'000U + 12 * 16'667);
  clock_->at(1'000 + 12 * 16'667 + 100'000, [&] { ring_->content(token, 7, 0, 0, 1); });
  clock_->sleep_us(100'000);
  EXPECT_EQ(ring_->source(token % SOURCES).fast_frames, 0U);
}

// The first recovery request of the process is saved without any content:
// source 0, last content 0, and the events recorded during the tail wait in
// "after" only.
TEST_F(SourceRecorderWorker, FirstRecoveryRequestIsReportedWithoutContent) {
  clock_->at(50'000, [&] { ring_->event(RECOVERY_EPISODE, 0, 3, 1, 9, 0); });
  clock_->at(1'000'000, [&] { ring_->event(RECOVERY_KEY_TAKEN, 0, 3, 1, 9, 0); });
  clock_->at(30'000'000, [&] { ring_->disable(); });
  run();

  EXPECT_EQ(mode_of(root_), 0700U);
  EXPECT_EQ(mode_of(run_folder()), 0700U);
  const auto armed = file("armed.json");
  EXPECT_EQ(armed["pid"], kPid);
  EXPECT_EQ(armed["epoch_anchor_us"], kEpoch);
  EXPECT_EQ(armed["trigger_gap_us"], GAP_US);
  EXPECT_EQ(armed["capture_source_sha256"].get<std::string>().size(), 64U);

  const auto trigger = file("trigger-01.json");
  EXPECT_EQ(trigger["source"], 0);
  EXPECT_EQ(trigger["last_content_us"], 0);
  EXPECT_EQ(trigger["monotonic_us"], POLL_US);
  EXPECT_EQ(trigger["recovery_requested_us"], 50'000);
  EXPECT_EQ(trigger["reason"], kRecoveryReason);
  EXPECT_EQ(trigger["report"], "pause-01.json");

  const auto pause = file("pause-01.json");
  EXPECT_EQ(pause["trigger"]["is_fault_verdict"], false);
  EXPECT_EQ(pause["trigger"]["reason"], kRecoveryReason);
  EXPECT_EQ(pause["limits"]["pixels_recorded"], false);
  EXPECT_EQ(pause["kinds"]["18"], "recovery-selected(serial,generation); source=sid");
  EXPECT_EQ(pause["after"]["snapshot_monotonic_us"], POLL_US + TAIL_US);
  const auto kinds_in = [](const nlohmann::json& snap) {
    std::vector<std::uint64_t> kinds;
    for (const auto& row : snap["events"]) kinds.push_back(row[2]);
    return kinds;
  };
  EXPECT_EQ(kinds_in(pause["before"]), (std::vector<std::uint64_t>{RECOVERY_EPISODE}));
  EXPECT_EQ(kinds_in(pause["after"]), (std::vector<std::uint64_t>{RECOVERY_EPISODE, RECOVERY_KEY_TAKEN}));
  EXPECT_FALSE(fs::exists(run_folder() / "trigger-02.json"));
  EXPECT_EQ(log_->count("source recorder evidence saved"), 1U);
  EXPECT_EQ(log_->count("source recorder disabled (source tracking capacity exceeded)"), 1U);
}

// One silence is reported once; a second one within 60 s of a report is
// not (it waits for the cooldown), while a recovery request is.
TEST_F(SourceRecorderWorker, SilencesWaitOutTheCooldownButRecoveryDoesNot) {
  const std::uint64_t token = ring_->register_source();
  burst(1'000'000, token);   // last content 1,200,004: reported at 1.8 s
  burst(10'000'000, token);  // silent from 10.2 s: within the cooldown
  clock_->at(20'000'000, [&] { ring_->event(RECOVERY_EPISODE, 0, 1, 1, 1, 0); });
  clock_->at(75'000'000, [&] { ring_->disable(); });
  run();

  std::vector<std::string> reasons;
  for (int n = 1; fs::exists(run_folder() / fmt::format("pause-{:02}.json", n)); ++n) {
    reasons.push_back(file(fmt::format("pause-{:02}.json", n))["trigger"]["reason"]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{kSilenceReason, kRecoveryReason}));
  const auto first = file("trigger-01.json");
  EXPECT_EQ(first["source"], token);
  EXPECT_EQ(first["last_content_us"], 1'200'004);
  EXPECT_EQ(first["monotonic_us"], 1'800'000);
  EXPECT_TRUE(first["recovery_requested_us"].is_null());
}

// After the eighth report the recorder turns itself off and records nothing.
TEST_F(SourceRecorderWorker, EighthReportEndsTheRecorder) {
  const std::uint64_t token = ring_->register_source();
  clock_->at(10'000, [&] { ring_->event(RECOVERY_EPISODE, 0, 1, 1, 1, 0); });
  for (std::uint64_t i = 0; i < 7; ++i) burst(5'000'000 + i * 61'000'000, token);
  run();

  EXPECT_TRUE(fs::exists(run_folder() / "pause-08.json"));
  EXPECT_FALSE(ring_->is_enabled());
  EXPECT_EQ(log_->count("source recorder report limit reached; recorder disabled"), 1U);
  const auto high = ring_->snapshot()["sequence_high"];
  ring_->event(OP, token, 1, 2, 3, 4);
  EXPECT_EQ(ring_->register_source(), 0U);
  EXPECT_EQ(ring_->retain(7, 1, 1, 10, 0x1000), 0U);
  EXPECT_EQ(ring_->snapshot()["sequence_high"], high);
}

TEST_F(SourceRecorderWorker, WriterKeepsItsQuotaAndNeverReplacesEvidence) {
  const fs::path run = root_ / "1-1";
  fs::create_directories(run);
  const nlohmann::json value = {{"b", 1}, {"a", 2}};

  ASSERT_TRUE(write_bounded(root_, run / "x.json", value));
  EXPECT_EQ(read_text(run / "x.json"), R"({"a":2,"b":1})");
  EXPECT_FALSE(write_bounded(root_, run / "x.json", {{"c", 3}}));
  EXPECT_EQ(read_text(run / "x.json"), R"({"a":2,"b":1})");

  for (const char* outside : {"../x.json", "x.json", "1-1/../../x.json", "1-1/deeper/x.json"}) {
    EXPECT_EQ(write_bounded(root_, root_ / outside, value).error(), "source recorder target is outside its run folder")
        << outside;
  }

  {  // another recorder holds the lock
    const int held = ::open((root_ / ".quota-lock").c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(write_bounded(root_, run / "y.json", value).error(), "source recorder quota lock busy");
    ::close(held);
  }
  EXPECT_EQ(mode_of(root_ / ".quota-lock"), 0600U);

  fs::resize_file(run / "x.json", 0);  // sizes are what the folder holds
  {
    touch(root_ / "2-2.bin");
    fs::create_directories(root_ / "2-2");
    touch(root_ / "2-2" / "big");
    fs::resize_file(root_ / "2-2" / "big", DISK_LIMIT - 13);
    EXPECT_TRUE(write_bounded(root_, run / "fits.json", value));  // 13 bytes: exactly the limit
    EXPECT_EQ(write_bounded(root_, run / "over.json", value).error(),
              "source recorder disk limit reached; existing evidence preserved");
    EXPECT_FALSE(fs::exists(run / "over.json"));
    fs::remove(root_ / "2-2" / "big");
  }
  for (int i = 0; i < 4'097; ++i) touch(root_ / "2-2" / std::to_string(i));
  EXPECT_EQ(write_bounded(root_, run / "many.json", value).error(), "source recorder file-count limit");
}

// A worker that cannot start turns the recorder off with the reason.
TEST_F(SourceRecorderWorker, StartFailuresDisableTheRecorder) {
  {
    const platform::mac::dispatch::testing::ScopedQosRefusal refused(1);
    run();
    EXPECT_FALSE(ring_->is_enabled());
    EXPECT_EQ(log_->count("source recorder utility priority unavailable; disabled qos=1"), 1U);
    EXPECT_FALSE(fs::exists(root_));
  }
  ring_ = std::make_shared<RingRecorder>(16, clock_);
  fs::create_directories(root_);
  const int held = ::open((root_ / ".quota-lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  run();
  ::close(held);
  EXPECT_FALSE(ring_->is_enabled());
  EXPECT_EQ(
      log_->count(R"(source recorder could not publish readiness; disabled error="source recorder quota lock busy")"),
      1U);
  EXPECT_FALSE(fs::exists(run_folder() / "armed.json"));
}

TEST(SourceRecorderRoot, FromTheSwitchElseHome) {
  struct Case {
    std::optional<std::string> dir;
    std::optional<std::string> home;
    fs::path root;
  };
  const std::vector<Case> cases = {
      {"/tmp/evidence", "/home/u", "/tmp/evidence"},
      {std::nullopt, "/home/u", "/home/u/Library/Logs/Tavric/source-recorder"},
      {std::nullopt, std::nullopt, "Library/Logs/Tavric/source-recorder"},
  };
  for (const auto& c : cases) {
    const platform::env::ScopedVar dir("TAVRIC_SOURCE_RECORDER_DIR", c.dir);
    const platform::env::ScopedVar home("HOME", c.home);
    EXPECT_EQ(root_folder(), c.root);
  }
}

// The ring keeps the newest rows, counts what it lost, and leases outlive
// the rows that recorded them.
TEST(SourceRecorderRing, WrapsKeepsLeasesAndCountsLosses) {
  auto clock = std::make_shared<VirtualClock>();
  RingRecorder ring(4, clock);
  const std::uint64_t a = ring.retain(7, 1, 1, 10, 0x1000);
  const std::uint64_t b = ring.retain(7, 2, 1, 11, 0x2000);
  EXPECT_NE(a, b);
  for (int i = 0; i < 10; ++i) ring.event(OP, 0, i, i, i, i);
  auto snap = ring.snapshot();
  EXPECT_EQ(snap["sequence_high"], 12);
  EXPECT_EQ(snap["overwritten_before_sequence"], 8);
  EXPECT_EQ(snap["events"].size(), 4U);
  EXPECT_EQ(snap["live_leases"].size(), 2U);
  ring.release(a);
  ring.release(a);
  EXPECT_EQ(ring.snapshot()["live_leases"].size(), 1U);

  std::vector<std::uint64_t> held;
  for (std::size_t i = 0; i < LEASES; ++i) held.push_back(ring.retain(9, 1, 1, 12, 0));
  EXPECT_EQ(held.back(), 0U);
  EXPECT_EQ(ring.snapshot()["untracked_leases_total"], 1);

  for (std::size_t i = 0; i < SOURCES; ++i) EXPECT_NE(ring.register_source(), 0U);
  EXPECT_EQ(ring.register_source(), 0U);
  EXPECT_FALSE(ring.is_enabled());
}

// A copy of a surface a source showed inherits that source even after the
// source moved on.
TEST(SourceRecorderRing, LeasesInheritTheObservedOwner) {
  RingRecorder ring(64, std::make_shared<VirtualClock>());
  const std::uint64_t token = ring.register_source();
  ring.content(token, 7, 0, 0, 1);
  const std::uint64_t first = ring.retain(7, 1, 1, 10, 0x1000);
  ring.content(token, 8, 0, 0, 1);
  ring.retain(7, 2, 1, 11, 0x2000);
  ring.release(first);
  const auto leases = ring.snapshot()["live_leases"];
  ASSERT_EQ(leases.size(), 1U);
  EXPECT_EQ(leases[0][7], token);
}

TEST(SourceRecorderDigests, AreLowercaseSha256) {
  for (const std::string digest : {capture_source_sha256(), recorder_source_sha256()}) {
    EXPECT_EQ(digest.size(), 64U);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
  EXPECT_NE(std::string(capture_source_sha256()), recorder_source_sha256());
}

}  // namespace
}  // namespace tavric_host::capture_mac::source_recorder
