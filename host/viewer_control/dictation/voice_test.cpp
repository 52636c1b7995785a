#include "host/viewer_control/dictation/voice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::dictation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string chunk(std::size_t bytes) {
  return platform::crypto::base64_encode(platform::crypto::Bytes(bytes, std::uint8_t{7}));
}

TEST(PcmBytes, OnlyEvenChunksOfUpTo3200CanonicalBytes) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {chunk(3200), 3200, ""},
      {chunk(2), 2, ""},
      {std::string(4269, 'A'), std::nullopt, "dictation audio bound"},
      {chunk(3199), std::nullopt, "invalid dictation audio"},
      {chunk(3), std::nullopt, "invalid dictation audio"},
      {"", std::nullopt, "invalid dictation audio"},
      {"AAA", std::nullopt, ""},   // bad padding: the decoder's own error
      {"AAB=", std::nullopt, ""},  // leftover bits
  };
  for (const auto& c : cases) {
    const auto got = pcm_bytes(c.text);
    if (c.bytes) {
      EXPECT_EQ(got.value_or(0), *c.bytes) << c.text.size();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      if (!c.error.empty()) EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(Report, SetsTypeAndIdSortsKeysAndRefusesWhatDoesNotFit) {
  std::vector<std::vector<std::uint8_t>> sent;
  FrameSender send = [&](std::vector<std::uint8_t> f) {
    sent.push_back(std::move(f));
    return true;
  };
  ASSERT_TRUE(report(send, 5, R"({"t":"x","id":1,"text":"hi","final":true})").has_value());
  ASSERT_TRUE(report(send, 6, "null").has_value());
  ASSERT_EQ(sent.size(), 2U);
  const std::string text(sent[0].begin() + 4, sent[0].end());
  EXPECT_EQ(text, R"({"final":true,"id":5,"t":"dictation","text":"hi"})");
  EXPECT_EQ(sent[0][3], text.size());
  EXPECT_EQ(std::string(sent[1].begin() + 4, sent[1].end()), R"({"id":6,"t":"dictation"})");

  const std::string big = R"({"text":")" + std::string(kMaxFrameJson, 'a') + R"("})";
  EXPECT_EQ(report(send, 1, big).error(), "dictation result too large");
  FrameSender full = [](const std::vector<std::uint8_t>&) { return false; };
  EXPECT_EQ(report(full, 1, "{}").error(), "dictation writer unavailable");
}

// Holds a virtual clock still while it lives, as a job in flight on the
// blocking pool does: the helper's start and pipes are real, and the clock
// must not leap to a deadline while they work. It lets go after 20 s of real
// time, so a helper that never answers fails the test rather than hangs it.
class ClockHold {
 public:
  ClockHold() : gate_(std::make_shared<Gate>()) {
    auto job = rt::spawn_blocking([gate = gate_] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    });
    job.detach();
  }
  ~ClockHold() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }
  ClockHold(const ClockHold&) = delete;
  ClockHold& operator=(const ClockHold&) = delete;

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

// A session's worker over scripted helpers: the test sends commands and
// reads the frames the worker puts on the outbox.
class VoiceTest : public ::testing::Test {
 protected:
  // Writes an executable helper script; its input lines go to "<name>.in".
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const std::string path = dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Says ready, keeps every line it reads, answers "finish" with a result and done.
  std::filesystem::path recorder() {
    return script("rec", R"(echo '{"state":"ready"}'
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$0.in"
  case "$line" in *finish*) echo '{"state":"result","text":"one two three","final":true}'; echo '{"state":"done"}';; esac
done
)");
  }

  void start(const std::filesystem::path& helper) {
    auto [tx, rx] = rt::mpsc::channel<Command>(kCommandQueue);
    commands_.emplace(std::move(tx));
    auto [ftx, frx] = rt::mpsc::unbounded_channel<std::string>();
    frames_.emplace(std::move(frx));
    VoiceContext ctx;
    ctx.send = [ftx](std::vector<std::uint8_t> f) { return ftx.send(std::string(f.begin() + 4, f.end())).has_value(); };
    auto [stx, srx] = rt::mpsc::unbounded_channel<int>();
    seen_.emplace(std::move(srx));
    changed_seen_ = false;
    noticed_ = std::nullopt;
    // Each tells the test, once, when the worker has read a changed value,
    // and notes the time on the worker's clock.
    auto notice = [this, stx] {
      if (changed_seen_.exchange(true)) return;
      noticed_ = rt::now();
      (void)stx.send(1);
    };
    ctx.permits = [this, notice] {
      const bool p = permits_.load();
      if (!p) notice();
      return p;
    };
    ctx.generation = [this, notice] {
      const auto g = generation_.load();
      if (g != 1) notice();
      return g;
    };
    ctx.clipboard_length = [this, notice] {
      const auto n = clipboard_.load();
      if (n != 4) notice();
      return n;
    };
    ctx.locate = [helper, this]() -> std::optional<std::filesystem::path> {
      ++spawned_;
      if (helper.empty()) return std::nullopt;
      return helper;
    };
    voice_ = std::make_shared<SessionVoice>(std::move(rx), std::move(ctx));
  }
  rt::Task<void> send(std::uint32_t id, Action action, std::string pcm = {}) {
    Command command{std::move(pcm), id, action};
    auto sent = co_await commands_->send(std::move(command));
    EXPECT_TRUE(sent.has_value());
  }
  // The next frame, as "state/reason" text plus the id.
  rt::Task<std::string> frame() {
    auto r = co_await rt::timeout(10s, frames_->recv());
    if (!r || !*r) co_return "none";
    const json j = json::parse(**r);
    std::string out = std::to_string(j.value("id", 0U)) + " " + j.value("state", std::string("-"));
    if (j.contains("reason")) out += ": " + j["reason"].get<std::string>();
    if (j.contains("text")) out += ": " + j["text"].get<std::string>();
    co_return out;
  }
  // Closes the command channel and waits for the worker to end.
  rt::Task<void> finish(rt::JoinHandle<void>& worker) {
    commands_.reset();
    (void)co_await worker;
    co_await voice_->shutdown();
  }
  void run(const std::function<rt::Task<void>(rt::JoinHandle<void>&)>& body) { run_on(rt_, body); }
  // On a virtual clock, which stands still while anything can run and else
  // leaps to the next deadline (a ClockHold keeps it still over real work).
  void run_on_virtual_clock(const std::function<rt::Task<void>(rt::JoinHandle<void>&)>& body) {
    if (!virtual_rt_)
      virtual_rt_.emplace(rt::RuntimeOptions{.flavor = rt::Flavor::current_thread, .virtual_time = true});
    run_on(*virtual_rt_, body);
  }
  void run_on(rt::Runtime& runtime, const std::function<rt::Task<void>(rt::JoinHandle<void>&)>& body) {
    runtime.block_on([&]() -> rt::Task<void> {
      auto worker = rt::spawn(voice_->run());
      co_await body(worker);
    }());
  }

  test_support::ScratchDir dir_{"tavric-dictation"};
  rt::Runtime rt_{rt::RuntimeOptions{.flavor = rt::Flavor::multi_thread, .worker_threads = 2}};
  std::optional<rt::Runtime> virtual_rt_;
  std::optional<rt::mpsc::Sender<Command>> commands_;
  std::optional<rt::mpsc::Receiver<std::string>> frames_;
  std::shared_ptr<SessionVoice> voice_;
  std::atomic<bool> permits_{true};
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::size_t> clipboard_{4};
  std::atomic<int> spawned_{0};
  std::optional<rt::mpsc::Receiver<int>> seen_;
  std::atomic<bool> changed_seen_{false};
  // When the worker first read a changed value (on the worker's runtime).
  std::optional<rt::Instant> noticed_;
};

TEST_F(VoiceTest, ARecordingRunsFromReadyThroughAudioToDone) {
  const auto helper = recorder();
  start(helper);
  run([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
    co_await send(3, Action::Audio, chunk(2));  // nothing runs: dropped without a reply
    co_await send(7, Action::Start);
    EXPECT_EQ(co_await frame(), "7 ready");
    co_await send(7, Action::Audio, chunk(3200));
    co_await send(7, Action::Finish);
    EXPECT_EQ(co_await frame(), "7 result: one two three");
    EXPECT_EQ(co_await frame(), "7 done");
    co_await finish(worker);
  });
  EXPECT_EQ(dir_.read("rec.in"), "{\"pcm\":\"" + chunk(3200) + "\"}\n{\"action\":\"finish\"}\n");
}

// 30 s of audio is exactly 960,000 bytes: all of it reaches the helper and
// the utterance finishes; one chunk more ends the next one.
TEST_F(VoiceTest, ThreeHundredFullChunksPassAndTheNextFails) {
  start(recorder());
  run([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
    co_await send(1, Action::Start);
    EXPECT_EQ(co_await frame(), "1 ready");
    for (int i = 0; i < 300; ++i) co_await send(1, Action::Audio, chunk(3200));
    co_await send(1, Action::Finish);
    EXPECT_EQ(co_await frame(), "1 result: one two three");
    EXPECT_EQ(co_await frame(), "1 done");

    co_await send(2, Action::Start);
    EXPECT_EQ(co_await frame(), "2 ready");
    for (int i = 0; i < 301; ++i) co_await send(2, Action::Audio, chunk(3200));
    EXPECT_EQ(co_await frame(), "2 error: Dictation unavailable or interrupted");
    co_await finish(worker);
  });
  const std::string in = dir_.read("rec.in");
  const std::string line = "{\"pcm\":\"" + chunk(3200) + "\"}\n";
  const std::size_t finish_at = in.find("{\"action\":\"finish\"}\n");
  ASSERT_NE(finish_at, std::string::npos);
  EXPECT_EQ(finish_at, 300 * line.size()) << "the first utterance's 300 chunks, then its finish";
  EXPECT_EQ(in.substr(0, line.size()), line);
}

// A chunk that is no 16-bit audio ends the utterance it came in; the viewer
// is told, and nothing of the chunk reaches the helper.
TEST_F(VoiceTest, AChunkThatIsNoAudioEndsTheUtterance) {
  const std::pair<const char*, std::string> cases[] = {
      {"4,269 base64 characters", std::string(4269, 'A')},
      {"3,199 bytes", chunk(3199)},
      {"bad padding", "AAA"},
      {"empty", ""},
  };
  for (const auto& [name, pcm] : cases) {
    SCOPED_TRACE(name);
    start(recorder());
    run([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
      co_await send(1, Action::Start);
      EXPECT_EQ(co_await frame(), "1 ready");
      co_await send(1, Action::Audio, pcm);
      EXPECT_EQ(co_await frame(), "1 error: Dictation unavailable or interrupted");
      co_await finish(worker);
    });
    EXPECT_EQ(dir_.read("rec.in"), "");
  }
}

TEST_F(VoiceTest, RefusalsAndFailuresTheViewerHearsAbout) {
  struct Case {
    const char* name;
    std::string helper;  // script body; empty: no helper
    bool permits;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"no permission: nothing is spawned",
       "exec cat > /dev/null\n",
       false,
       {"1 error: Dictation needs an active input target and microphone permission"}},
      {"no helper beside the host", "", true, {"1 error: Dictation unavailable or interrupted"}},
      {"audio before ready", "exec cat > /dev/null\n", true, {"1 error: Dictation unavailable or interrupted"}},
      {"a line over 16 KiB",
       "head -c 16385 /dev/zero | tr '\\0' a; echo; exec cat > /dev/null\n",
       true,
       {"1 error: Dictation unavailable or interrupted"}},
      {"a line that is no object",
       "echo '[1]'; exec cat > /dev/null\n",
       true,
       {"1 error: Dictation unavailable or interrupted"}},
      {"null is an empty object, done ends it",
       "echo null; echo '{\"state\":\"done\"}'; exec cat > /dev/null\n",
       true,
       {"1 -", "1 done"}},
      {"the helper ends early", "exit 0\n", true, {"1 error: Dictation unavailable or interrupted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.helper.empty() ? std::filesystem::path() : script("h", c.helper));
    permits_ = c.permits;
    spawned_ = 0;
    run([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
      co_await send(1, Action::Start);
      if (std::string_view(c.name) == "audio before ready") co_await send(1, Action::Audio, chunk(2));
      for (const auto& expected : c.frames) EXPECT_EQ(co_await frame(), expected);
      co_await finish(worker);
      EXPECT_EQ(frames_->try_recv().has_value(), false) << "no further frame";
    });
    EXPECT_EQ(spawned_.load(), c.permits ? 1 : 0);
  }
}

TEST_F(VoiceTest, AnotherIdIsToldToWaitAndCancelEndsSilently) {
  start(recorder());
  run([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
    co_await send(1, Action::Start);
    EXPECT_EQ(co_await frame(), "1 ready");
    co_await send(2, Action::Start);
    EXPECT_EQ(co_await frame(), "2 error: Previous dictation is still finishing");
    co_await send(1, Action::Cancel);
    co_await send(3, Action::Start);  // idle again: a new utterance
    EXPECT_EQ(co_await frame(), "3 ready");
    co_await send(3, Action::Start);  // the running id again fails it
    EXPECT_EQ(co_await frame(), "3 error: Dictation unavailable or interrupted");
    co_await finish(worker);
  });
}

TEST_F(VoiceTest, LosingControlOrTheClipboardEndsTheUtteranceWithoutAFrame) {
  for (const bool clipboard : {false, true}) {
    SCOPED_TRACE(clipboard ? "clipboard text of another length" : "control handed to another viewer");
    generation_ = 1;
    clipboard_ = 4;
    start(recorder());
    run([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
      co_await send(1, Action::Start);
      EXPECT_EQ(co_await frame(), "1 ready");
      if (clipboard) {
        clipboard_ = 5;
      } else {
        generation_ = 2;
      }
      // Once the worker has read the change the utterance is over, so the
      // next start begins afresh instead of being told to wait.
      EXPECT_TRUE((co_await rt::timeout(10s, seen_->recv())).has_value());
      co_await send(2, Action::Start);
      EXPECT_EQ(co_await frame(), "2 ready");
      co_await finish(worker);
    });
  }
}

// Control handed to another viewer, the right to dictate lost, or text of
// another length copied on the Mac: the utterance ends at the worker's next
// tick, within 50 ms of the change on the worker's clock wherever in a tick
// the change falls, and the viewer is sent nothing about it.
TEST_F(VoiceTest, AHandOffEndsTheUtteranceWithinFiftyMillisecondsWithoutAFrame) {
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"control handed to another viewer", [this] { generation_ = 2; }},
      {"dictation no longer permitted", [this] { permits_ = false; }},
      {"clipboard text of another length", [this] { clipboard_ = 5; }},
  };
  for (const Change& change : changes) {
    // How far the clock has gone since the utterance began (its ticks fall
    // every 50 ms from then): at a tick, just after, mid-way, just before.
    for (const rt::Duration since_start :
         {rt::Duration(0ms), rt::Duration(1ms), rt::Duration(30ms), rt::Duration(49ms), rt::Duration(50ms)}) {
      SCOPED_TRACE(std::string(change.what) + ", " + std::to_string(since_start.count() / 1'000'000) +
                   " ms after the start");
      generation_ = 1;
      clipboard_ = 4;
      permits_ = true;
      start(recorder());
      run_on_virtual_clock([&](rt::JoinHandle<void>& worker) -> rt::Task<void> {
        std::optional<ClockHold> still(std::in_place);
        co_await send(1, Action::Start);
        EXPECT_EQ(co_await frame(), "1 ready");
        // The worker takes every tick due by then before the change.
        virtual_rt_->advance(since_start);
        for (int i = 0; i < 8; ++i) co_await rt::yield_now();
        const rt::Instant changed = rt::now();
        change.make();
        still.reset();  // the clock runs on to the next deadline: the worker's tick
        EXPECT_TRUE((co_await rt::timeout(10s, seen_->recv())).has_value());
        still.emplace();
        EXPECT_TRUE(noticed_.has_value());
        if (noticed_) EXPECT_LE(*noticed_ - changed, 50ms);
        co_await finish(worker);
      });
      auto extra = frames_->try_recv();
      EXPECT_FALSE(extra.has_value()) << (extra ? *extra : std::string());
    }
  }
}

}  // namespace
}  // namespace tavric_host::dictation
