/*
 * Runs the control loop over an in-memory carrier in virtual time and checks what reached the
 * authority, which handlers were called and in what order, how the loop ended and what it logged.
 * Most tests use the fixture's run, which writes the viewer's whole stream and closes it before
 * the loop starts, so the loop stops by itself once the bytes are used up. The drop-logging and
 * video-progress tests call the per-frame code directly, and the dictation test races the loop
 * against a queue worker. Fixture state outlives a single run, so table-driven tests reset or take
 * a baseline of what they compare.
 */
#include "host/viewer_control/control/message_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/activity_messages.h"
#include "host/viewer_control/control/control_frame.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_control/control/testing/viewer_writes.h"
#include "host/viewer_control/input/decode.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using testing::FixedPermissions;
using testing::Mode;
using testing::RecordingAuthority;
using testing::RecordingHandlers;
using testing::write_all;

// Each payload gets its own length prefix and the results are joined back to back, as they would
// arrive on the stream.
std::vector<std::uint8_t> frames(std::initializer_list<std::string_view> payloads) {
  std::vector<std::uint8_t> out;
  for (std::string_view p : payloads) append_control_frame(out, p);
  return out;
}

// Writes only the four length bytes, high byte first, so 65537 becomes 00 01 00 01. A test can
// then announce a length that append_control_frame's payload would not match.
std::vector<std::uint8_t> raw_length(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// A "ka" object padded with an ignored member to exactly `size` bytes.
std::string padded_keepalive(std::size_t size) {
  const std::string head = R"({"t":"ka","pad":")";
  const std::string tail = R"("})";
  // The fixed parts take 17 and 2 bytes, so a size of 65536 needs 65517 fill characters. A size
  // under 19 would wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// GoogleTest builds a new fixture for each test, so the members below carry over only between runs
// inside one test.
class MessageLoopTest : public ::testing::Test {
 protected:
  // Writes `bytes` as the viewer, ends the viewer's stream, and runs the loop
  // over the host's half.
  ControlResult run(std::vector<std::uint8_t> bytes, RecordingAuthority& authority) {
    // With virtual time the rate limiter's clock does not follow the wall clock, and the exact
    // drop count in the burst test relies on that.
    rt::Runtime runtime = rt::Runtime::virtual_time();
    ControlResult result;
    // The closure is a temporary, but it lives until the full expression ends, which is after
    // block_on returns. The coroutine can therefore use its reference captures throughout.
    runtime.block_on([&]() -> rt::Task<void> {
      MemoryCarrier carrier;
      auto viewer = carrier.viewer_open_bi(LanePriority::Control);
      auto host = co_await carrier.accept_bi(LanePriority::Control);
      // Nothing is reading yet, so this finishes only because the carrier buffers the whole
      // stream.
      co_await write_all(viewer.first, bytes);
      (void)co_await viewer.first.shutdown();
      // A fresh allowance for each run, so one table row cannot use up the next row's.
      ControlRate rate = ControlRate::control_lane();
      // No lease pointer is set, so liveness messages go to the recording handlers, where the
      // tests can see them.
      LoopContext ctx{.cid = 9,
                      .permissions = &permissions_,
                      .lease_in_use = lease_in_use_,
                      .lease_enabled = true,
                      .liveness_ready = ready_,
                      .rate = &rate,
                      .handlers = &handlers_};
      result = co_await run_message_loop(std::move(host->second), authority, ctx);
    }());
    return result;
  }

  // One viewer in each mode, allowed to act or not, sends `bytes`: the loop
  // ends cleanly and hands the handlers the case's calls.
  struct GatedCase {
    const char* name;
    Mode mode;
    bool may_act;
    // The complete list in call order; an extra call fails the case just as a missing one does.
    std::vector<std::string> calls;
  };
  void expect_gated_calls(const std::vector<GatedCase>& cases, const std::vector<std::uint8_t>& bytes) {
    for (const GatedCase& c : cases) {
      RecordingAuthority authority(c.mode);
      permissions_.act = c.may_act;
      // The handlers append to one list for the whole test, so without this a row would also see
      // the calls of the rows before it.
      handlers_.calls.clear();
      const ControlResult r = run(bytes, authority);
      EXPECT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(handlers_.calls, c.calls) << c.name;
    }
  }

  // Debug level is needed because undecodable messages are logged at that level.
  platform::log::testing::ScopedCapture log_{"debug"};
  FixedPermissions permissions_;
  RecordingHandlers handlers_;
  // run copies this into the context, so a test has to set it before calling run.
  bool lease_in_use_ = false;
  authority::SharedFlag ready_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(MessageLoopTest, FrameLengthsAtAndBeyondTheLimits) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    // Empty means that the loop is expected to end cleanly.
    std::optional<std::string> error;
    std::size_t dispatched;
  };
  std::vector<std::uint8_t> over = raw_length(65537);
  // The announced payload really follows, so the loop has to stop because of the length and not
  // because the bytes ran out.
  over.resize(over.size() + 65537, ' ');
  const Case cases[] = {
      {"65536 bytes is accepted", frames({padded_keepalive(65536), R"({"t":"ka"})"}), std::nullopt, 2},
      {"65537 bytes ends the loop", over, "control message length 65537 out of range", 0},
      {"0 bytes ends the loop", raw_length(0), "control message length 0 out of range", 0},
      {"a good frame before a bad length",
       [] {
         auto s = frames({R"({"t":"ka"})"});
         // This is 2147483647, with no payload behind it. The range check comes before the loop
         // resizes its buffer, so no such allocation is attempted.
         auto bad = raw_length(0x7fffffff);
         s.insert(s.end(), bad.begin(), bad.end());
         return s;
       }(),
       "control message length 2147483647 out of range", 1},
  };
  for (const Case& c : cases) {
    RecordingAuthority authority(Mode::actor);
    handlers_.ended = 0;
    const ControlResult r = run(c.stream, authority);
    if (c.error) {
      // An ASSERT, because reading error() from a successful result on the next line would be
      // undefined.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
    EXPECT_EQ(authority.seen.size(), c.dispatched) << c.name;
    // The loop's end guard has to report exactly once, on the clean exit and on the error exit
    // alike.
    EXPECT_EQ(handlers_.ended, 1) << c.name;
  }
}

TEST_F(MessageLoopTest, StreamEndingAwaitingLengthOrInsidePayloadIsSuccess) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::string line;
  };
  // Announces 40 bytes, of which only two follow, so the stream ends while the payload is being
  // read.
  std::vector<std::uint8_t> cut = raw_length(40);
  cut.insert(cut.end(), {'{', '"'});
  const Case cases[] = {
      {"two of four length bytes", {0, 0}, "control recv: stream ended awaiting frame length cid=9"},
      {"inside a payload", cut, "control recv: stream ended mid-frame cid=9 len=40"},
      {"between frames", frames({R"({"t":"ka"})"}), "control recv: stream ended awaiting frame length cid=9"},
  };
  for (const Case& c : cases) {
    RecordingAuthority authority(Mode::actor);
    // Two rows expect the same line and the capture spans the whole test, so each row compares
    // against the count before its own run.
    const std::size_t before = log_.count(c.line);
    EXPECT_TRUE(run(c.stream, authority).has_value()) << c.name;
    EXPECT_EQ(log_.count(c.line), before + 1) << c.name;
  }
}

TEST_F(MessageLoopTest, BurstOfOneMoreThanTheBucketDropsExactlyOne) {
  std::vector<std::uint8_t> stream;
  // The bucket holds 1024, so the last of these 1025 frames is the one refused.
  for (int i = 0; i < 1025; ++i) append_control_frame(stream, R"({"t":"ka"})");
  RecordingAuthority authority(Mode::actor);
  EXPECT_TRUE(run(stream, authority).has_value());
  EXPECT_EQ(authority.seen.size(), 1024u);
  EXPECT_EQ(log_.count("control lane rate cap exceeded — dropping messages ctrl_dropped=1"), 1u);
  // The line above checks the logged count; this one checks that no second warning was written
  // with another count.
  EXPECT_EQ(log_.count("control lane rate cap exceeded"), 1u);
}

TEST_F(MessageLoopTest, DroppedFramesAreLoggedAtPowersOfTwo) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    // This limiter admits nothing, so each admit call below is a drop.
    ControlRate empty(0.0, 0.0, 0.0, rt::now());
    LoopContext ctx{.permissions = &permissions_, .rate = &empty, .handlers = &handlers_};
    FrameSteps steps(ctx);
    const std::string ka = R"({"t":"ka"})";
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(steps.admit(std::span(reinterpret_cast<const std::uint8_t*>(ka.data()), ka.size())));
    }
    // All ten drops are counted, although only four of them are logged.
    EXPECT_EQ(steps.dropped(), 10u);
    co_return;
  }());
  std::vector<std::string> lines;
  for (const std::string& l : log_.lines()) {
    // Keeps the text from the counter onwards, so the comparison does not depend on the wording of
    // the message.
    if (l.starts_with("control lane rate cap")) lines.push_back(l.substr(l.find("ctrl_dropped")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ctrl_dropped=1", "ctrl_dropped=2", "ctrl_dropped=4", "ctrl_dropped=8"}));
}

TEST(ConsoleMessage, ConsoleKindsAndPrimaryStreamRule) {
  struct Case {
    const char* json;
    bool allowed;
  };
  // The pointer rows cover the stream rule: a missing sid counts as 0, an explicit 0 is the same,
  // and 2 is refused. The last row decodes as an unknown kind and is still refused.
  const Case cases[] = {
      {R"({"t":"key","c":4,"s":1})", true},
      {R"({"t":"text","text":"paste"})", true},
      {R"({"t":"pmove","x":1,"y":2,"w":10,"h":10})", true},
      {R"({"t":"pmove","x":1,"y":2,"w":10,"h":10,"sid":0})", true},
      {R"({"t":"pmove","x":1,"y":2,"w":10,"h":10,"sid":2})", false},
      {R"({"t":"request_keyframe","sid":1})", false},
      {R"({"t":"request_keyframe"})", true},
      {R"({"t":"clipboard","text":"x"})", false},
      {R"({"t":"hostcmd","cmd":"lock"})", false},
      {R"({"t":"no_such_kind"})", false},
  };
  for (const Case& c : cases) {
    auto m = input::decode_client_message(c.json);
    // Stops here if a row does not decode, since the next line dereferences the result.
    ASSERT_TRUE(m.has_value()) << c.json;
    EXPECT_EQ(console_message(*m), c.allowed) << c.json;
  }
}

TEST_F(MessageLoopTest, UndecodableFramesAreSkippedAndUnknownTagsIgnored) {
  RecordingAuthority authority(Mode::actor);
  const ControlResult r = run(frames({R"({"t":"ka"} x)", R"({"t":"pmove","x":"left"})", "not json",
                                      R"({"t":"no_such_kind","a":1})", R"({"t":"ka"})"}),
                              authority);
  EXPECT_TRUE(r.has_value());
  // Of the five frames, the ones with trailing text, a string for a number and no JSON at all are
  // skipped. The unknown kind and the final keepalive, index 47, still reach the authority, so a
  // bad frame does not end the loop.
  EXPECT_EQ(authority.seen, (std::vector<std::size_t>{ClientMessage::unknown_index, 47}));
  EXPECT_EQ(log_.count("control: undecodable message category="), 3u);
  // Both surviving messages come back from the authority and fall in the ignored family, so no
  // handler hears of them.
  EXPECT_TRUE(handlers_.calls.empty());
}

TEST_F(MessageLoopTest, InputIsForwardedByTheLoopOnlyInReferenceModeAndOnlyWhenAllowed) {
  // In actor mode the authority takes the pointer move and the clipboard text itself, and only the
  // host command comes back to the loop. In reference mode all three come back, and the loop's own
  // may_act check decides.
  const std::vector<GatedCase> cases = {
      {"actor mode takes input", Mode::actor, true, {"host_command:hostcmd"}},
      {"reference mode, may act", Mode::reference, true, {"input:pmove", "input:clipboard", "host_command:hostcmd"}},
      {"reference mode, refused", Mode::reference, false, {}},
  };
  expect_gated_calls(cases, frames({R"({"t":"pmove","x":1,"y":2,"w":10,"h":10})", R"({"t":"clipboard","text":"hi"})",
                                    R"({"t":"hostcmd","cmd":"lock"})"}));
}

// The Mac's reduce-motion switch passes the same gate as host commands, in
// both modes; the other media preferences do not wait on it.
TEST_F(MessageLoopTest, ReduceMotionIsTheControllersOnly) {
  // The audio message is the control: it reaches the media handler in all four rows, which shows
  // that the gate applies to the one kind and not to the whole media family.
  const std::vector<GatedCase> cases = {
      {"actor mode, may act", Mode::actor, true, {"media:reducemotion", "media:audio"}},
      {"actor mode, refused", Mode::actor, false, {"media:audio"}},
      {"reference mode, may act", Mode::reference, true, {"media:reducemotion", "media:audio"}},
      {"reference mode, refused", Mode::reference, false, {"media:audio"}},
  };
  expect_gated_calls(cases, frames({R"({"t":"reducemotion","on":true})", R"({"t":"audio","on":true,"kbps":64})"}));
}

TEST_F(MessageLoopTest, ConsoleOnlyViewerKeepsConsoleKindsOnThePrimaryStream) {
  permissions_.console = true;
  // Reference mode makes a message that passes the filter visible as a handler call; in actor mode
  // the authority would keep the pointer move.
  RecordingAuthority authority(Mode::reference);
  const ControlResult r =
      run(frames({R"({"t":"pmove","x":1,"y":2,"w":10,"h":10})", R"({"t":"pmove","x":1,"y":2,"w":10,"h":10,"sid":1})",
                  R"({"t":"clipboard","text":"hi"})", R"({"t":"logout"})"}),
          authority);
  EXPECT_TRUE(r.has_value());
  // The move on stream 1 and the clipboard text are filtered out. The logout arriving last shows
  // that the refusals did not end the session.
  EXPECT_EQ(handlers_.calls, (std::vector<std::string>{"input:pmove", "logout:logout"}));
}

TEST_F(MessageLoopTest, LivenessMessagesReachTheLeaseAsItsStateAllows) {
  struct Case {
    const char* name;
    bool in_use;
    std::vector<std::string> calls;
    bool ready;
  };
  // Without a lease in use, the ready message is swallowed before any handler while the pong is
  // still passed on.
  const Case cases[] = {
      {"lease in use", true, {"ready", "pong"}, true},
      {"lease not in use: pong only", false, {"pong"}, false},
  };
  for (const Case& c : cases) {
    lease_in_use_ = c.in_use;
    // The loop can set this flag but does not clear it, so the first row's value would otherwise
    // leak into the second.
    ready_->store(false);
    handlers_.calls.clear();
    RecordingAuthority authority(Mode::actor);
    EXPECT_TRUE(run(frames({R"({"t":"control_ready","version":1,"binding":"b"})",
                            R"({"t":"control_pong","binding":"b","id":"1"})"}),
                    authority)
                    .has_value())
        << c.name;
    EXPECT_EQ(handlers_.calls, c.calls) << c.name;
    EXPECT_EQ(ready_->load(), c.ready) << c.name;
    // Both kinds are consumed before dispatch, whether or not the lease is in use.
    EXPECT_TRUE(authority.seen.empty()) << c.name;
  }
}

TEST_F(MessageLoopTest, EndingErrorsOfTheAuthorityAndTheHandlers) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fail_on;
    std::optional<std::string> refuse_caps;
    bool dictation_full;
    std::string frame;
    std::string error;
  };
  // One row for each way a message can end the loop: the authority's dispatch, its capability
  // commit, and a handler.
  const Case cases[] = {
      {"authority error", 12, std::nullopt, false, R"({"t":"claim"})", "authority refused 12"},
      {"capabilities refused", std::nullopt, "not allowed", false, R"({"t":"caps"})", "capability commit: not allowed"},
      {"dictation queue full", std::nullopt, std::nullopt, true, R"({"t":"dictation","id":3,"action":"start"})",
       "dictation queue full"},
  };
  for (const Case& c : cases) {
    RecordingAuthority authority(Mode::actor);
    authority.fail_on = c.fail_on;
    authority.refuse_caps = c.refuse_caps;
    handlers_.dictation_full = c.dictation_full;
    handlers_.ended = 0;
    // The trailing keepalive would be dispatched as a second message if the loop read on after the
    // error.
    const ControlResult r = run(frames({c.frame, R"({"t":"ka"})"}), authority);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(authority.seen.size(), 1u) << c.name << ": nothing read after the end";
    EXPECT_EQ(handlers_.ended, 1) << c.name;
  }
}

TEST_F(MessageLoopTest, CapabilitiesTakeEffectOnlyAfterTheAuthorityCommittedThem) {
  // The wire is latched before the commit (the commit reports it); every
  // other effect of "caps" follows the commit, and a refusal leaves them out.
  struct Case {
    const char* name;
    bool commit_waits;
    bool media_waits;
    std::optional<std::string> refuse;
    std::vector<std::string> calls;
  };
  // A refusal at once still shows the latch and the attempted commit, but no media call.
  const std::vector<std::string> refused = {"wire:caps", "commit"};
  // Here the commit's task runs to its end before it refuses, hence the extra entry.
  const std::vector<std::string> refused_waiting = {"wire:caps", "commit", "commit_done"};
  const Case cases[] = {
      {"accepted at once", false, false, std::nullopt, {"wire:caps", "commit", "media:caps", "media:hello"}},
      {"accepted, handler waits",
       false,
       true,
       std::nullopt,
       {"wire:caps", "commit", "media:caps", "media_done", "media:hello", "media_done"}},
      {"accepted after the commit's task",
       true,
       false,
       std::nullopt,
       {"wire:caps", "commit", "commit_done", "media:caps", "media:hello"}},
      {"both wait",
       true,
       true,
       std::nullopt,
       {"wire:caps", "commit", "commit_done", "media:caps", "media_done", "media:hello", "media_done"}},
      {"refused at once", false, false, "not allowed", refused},
      {"refused, handler would wait", false, true, "not allowed", refused},
      {"refused by the commit's task", true, false, "not allowed", refused_waiting},
  };
  for (const Case& c : cases) {
    RecordingAuthority authority(Mode::actor);
    authority.refuse_caps = c.refuse;
    authority.latch_waits = c.commit_waits;
    // The authority writes into the handlers' own list, so the order of calls across the two can
    // be compared.
    authority.journal = &handlers_.calls;
    handlers_.media_waits = c.media_waits;
    handlers_.calls.clear();
    // The hello message is also a media kind. Its place in the list shows that the second frame
    // waits until everything started by the first is done, and in the refused rows it must not
    // appear.
    const ControlResult r = run(frames({R"({"t":"caps","av1":true})", R"({"t":"hello"})"}), authority);
    // Only the caps message goes through the commit; hello does not trigger another.
    EXPECT_EQ(authority.latched, 1) << c.name;
    EXPECT_EQ(handlers_.calls, c.calls) << c.name;
    if (c.refuse) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, "capability commit: not allowed") << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
}

TEST_F(MessageLoopTest, WaitingDispatchIsAwaitedBeforeTheNextFrame) {
  RecordingAuthority authority(Mode::actor);
  // Index 12 is the claim message, so both frames below make the authority return a task to wait
  // for.
  authority.wait_on = 12;
  EXPECT_TRUE(run(frames({R"({"t":"claim"})", R"({"t":"claim"})"}), authority).has_value());
  // A loop that discarded the returned task instead of awaiting it would leave this count short.
  EXPECT_EQ(authority.waits_done, 2);
}

TEST_F(MessageLoopTest, VideoProgressIsWrittenAtMostOnceASecond) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    RecordingAuthority authority(Mode::actor);
    ControlRate rate = ControlRate::control_lane();
    LoopContext ctx{.permissions = &permissions_, .rate = &rate, .handlers = &handlers_};
    // Frames are passed in directly, without a stream, so that sleeps can be placed between them.
    MessageLoop<RecordingAuthority> loop(authority, ctx);
    const std::string progress =
        R"({"t":"support_video","transport":"wt","painted":1,"decoder_errors":0,"paint_estimated":false,"visible":true})";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(progress.data()), progress.size());
    // The values are gaps between frames, not absolute times.
    for (int ms : {0, 500, 500, 10}) {  // at 0, 0.5, 1.0 and 1.01 s
      co_await rt::sleep(std::chrono::milliseconds(ms));
      // A suppressed report still counts as handled, so it does not go on to the authority.
      EXPECT_EQ(loop.on_frame(bytes).kind(), Flow::Kind::handled);
    }
  }());
  // The reports at 0 and 1.0 s are written. The one at 0.5 s is too early, and the one at 1.01 s
  // is measured from 1.0 s, so it is suppressed too.
  EXPECT_EQ(handlers_.calls, (std::vector<std::string>{"support_video", "support_video"}));
}

// The loop's dictation handler over the session's real queue of 8.
struct DictationQueueHandlers final : MessageHandlers {
  // Only the dictation sender is supplied, because the test sends no other kind of message.
  explicit DictationQueueHandlers(rt::mpsc::Sender<dictation::Command> tx) : activity({.dictation = std::move(tx)}) {}
  Flow dictation(ClientMessage& m) override { return activity.dictation(m); }
  ActivityMessages activity;
};

// The receiver is taken by value so that the coroutine owns it; the counter is a reference and has
// to outlive the task.
rt::Task<void> take_all(rt::mpsc::Receiver<dictation::Command> rx, int& taken) {
  for (;;) {
    auto command = co_await rx.recv();
    // An empty result means the channel is closed and nothing more will come.
    if (!command) co_return;
    ++taken;
  }
}

// A page that held its audio until the helper listened sends it at once, and
// it arrives in one read. The worker beside the loop in the control task's
// race takes each command as it is queued, so a burst longer than the queue
// does not end the session; only a worker that stops taking them does.
TEST(MessageLoopDictation, ABurstInOneReadReachesTheWorkerBesideTheLoop) {
  // More than the queue's 8 places, so the burst gets through only if the worker takes commands
  // while the loop is still reading.
  constexpr int kBurst = 20;
  std::vector<std::string> payloads(kBurst, R"({"t":"dictation","id":1,"action":"audio","pcm":"AAAA"})");
  std::vector<std::uint8_t> bytes;
  for (const auto& p : payloads) append_control_frame(bytes, p);
  for (const bool worker_runs : {true, false}) {
    SCOPED_TRACE(worker_runs ? "the worker takes them" : "the worker is stalled");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    int taken = 0;
    ControlResult result;
    runtime.block_on([&]() -> rt::Task<void> {
      MemoryCarrier carrier;
      auto viewer = carrier.viewer_open_bi(LanePriority::Control);
      auto host = co_await carrier.accept_bi(LanePriority::Control);
      co_await write_all(viewer.first, bytes);
      (void)co_await viewer.first.shutdown();
      auto [tx, rx] = rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue);
      DictationQueueHandlers handlers(std::move(tx));
      FixedPermissions permissions;
      RecordingAuthority authority(Mode::actor);
      ControlRate rate = ControlRate::control_lane();
      LoopContext ctx{.cid = 9, .permissions = &permissions, .rate = &rate, .handlers = &handlers};
      // Keeps the stalled worker's receiver alive, so that the queue fills up instead of closing.
      std::optional<rt::mpsc::Receiver<dictation::Command>> held;
      // Only the chosen arm is evaluated, so the receiver is moved once: into the worker, or into
      // the holder above.
      rt::Task<void> worker = worker_runs ? take_all(std::move(rx), taken) : [](auto&) -> rt::Task<void> {
        co_await rt::pending();
      }(held.emplace(std::move(rx)));
      // The handlers, declared outside the race, hold the sender. The channel therefore stays open
      // while the loop runs, and the worker cannot finish first by seeing it closed.
      auto won =
          co_await rt::select_random(run_message_loop(std::move(host->second), authority, ctx), std::move(worker));
      if (won.index() == 0) result = std::get<0>(won);
    }());
    if (worker_runs) {
      // The streamed text is evaluated only when the expectation fails, which is when an error
      // exists to read.
      EXPECT_TRUE(result.has_value()) << result.error().text;
      // Holds only if the worker had taken the last command before the loop's end decided the
      // race.
      EXPECT_EQ(taken, kBurst);
    } else {
      ASSERT_FALSE(result.has_value());
      // With nobody receiving, the queue accepts eight commands and the ninth ends the session.
      EXPECT_EQ(result.error().text, "dictation queue full");
    }
  }
}

}  // namespace
}  // namespace tavric_host::control
