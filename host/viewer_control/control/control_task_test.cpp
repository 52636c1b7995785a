/*
 * Tests how a control session ends and what it leaves behind, running each case inside a
 * virtual-time runtime against an in-memory carrier. The ending tests play the viewer on one end
 * of the carrier and pass run_control_with_authority a callback that builds the racing branches
 * from the Start it receives. A case picks the branch or viewer action that ends the race, then
 * checks the returned result, the shared flags, the retirement count and the recorded log lines.
 * The remaining tests call two internal_task helpers directly: the one that decides whether the
 * viewer caused a push failure, and the reader of the unreliable lane. Log assertions depend on
 * the fixture's receiver being the global log while the case runs.
 */
#include "host/viewer_control/control/control_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/control_frame.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/log/filter.h"
#include "platform/log/log.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control {
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using testing::FixedPermissions;
using testing::Mode;
using testing::RecordingAuthority;
using testing::RecordingHandlers;
using Frame = std::vector<std::uint8_t>;
using Start = ControlStart<MemoryCarrier, RecordingAuthority, Frame>;

// Completes as soon as it is awaited, so the branch given it finishes without any outside event.
rt::Task<void> done() { co_return; }
// Ends with an error value, yet the scenario using it expects the whole run to succeed: a bulk
// lane failure ends the session without becoming its error.
rt::Task<ControlResult> bulk_failed() { co_return std::unexpected(ControlError{"bulk frame too large"}); }

// The defaults describe a session whose control stream is open and where nothing ends it, so a row
// has to set whatever brings the run to its end.
struct Scenario {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
  const char* name;
  bool open_stream = true;
  bool close_stream = false;
  std::vector<std::uint8_t> viewer_bytes;
  // Copied into the authority; the same text has to come back unchanged as the run's error.
  std::optional<std::string> refuse_initialize;
  bool push_ends = false;
  bool bulk_fails = false;
  bool lease_branch_ends = false;
  // Goes in through the task inputs, while lease_branch_ends completes the branch itself. Only
  // with both set does the lease end the session, so the row that sets just the branch also closes
  // the stream to finish.
  bool lease_in_use = false;
  // Expectations.
  std::optional<std::string> error;
  // Left empty, no log check is made; otherwise the text must be counted exactly once.
  std::string log_line;
  // True even for ended and refused sessions: control_open is not cleared when the run finishes,
  // and control_ended is the flag that tells the end.
  bool control_open = true;
};

// Swaps the process-wide log for a recording one around each test, and resets it afterwards so
// that later tests do not write into this fixture's receiver.
class ControlTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { record_log(); }
  void TearDown() override { platform::log::testing::reset_global(); }

  // A fresh receiver takes the global log, so a case counts its own lines.
  void record_log() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The info level is needed because ordinary endings are logged at info and the tests look for
    // those lines.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }

  // Shared with the global log. Each record_log call replaces it, so lines recorded before that
  // call can no longer be reached through it.
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(ControlTaskTest, EachWayOfEndingGivesItsResultAndRetiresOnce) {
  // Four zero bytes are read as a frame header announcing length 0, which the receive loop
  // rejects.
  std::vector<std::uint8_t> zero_length{0, 0, 0, 0};
  const Scenario scenarios[] = {
      {.name = "viewer closes the control stream",
       .close_stream = true,
       .log_line = "control ended: client closed the control stream cid=5"},
      {.name = "framing error",
       .viewer_bytes = zero_length,
       .error = "control message length 0 out of range",
       .log_line = "control ended: recv_loop error cid=5 error="},
      {.name = "no control stream", .open_stream = false, .error = "the session ended", .control_open = false},
      {.name = "initialize refused",
       .refuse_initialize = "session registry at capacity — rejecting control session",
       .error = "session registry at capacity — rejecting control session"},
      {.name = "push writer ended",
       .push_ends = true,
       .log_line = "control ended: server→client push loop exited (write failure or source closed)"},
      {.name = "bulk lane failed: success",
       .bulk_fails = true,
       .log_line = "control ended: bulk lane future completed cid=5"},
      {.name = "lease branch without the lease in use never ends",
       .close_stream = true,
       .lease_branch_ends = true,
       .log_line = "control ended: client closed the control stream cid=5"},
      {.name = "lease challenge outbox closed",
       .lease_branch_ends = true,
       .lease_in_use = true,
       .error = "control challenge outbox closed"},
  };
  for (const Scenario& sc : scenarios) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    RecordingAuthority authority(Mode::actor);
    authority.refuse_initialize = sc.refuse_initialize;
    // The callback below looks for this frame in the outbox, which proves it was queued before the
    // branches were built.
    authority.first_frame = Frame{1, 2, 3};
    auto flags = std::make_shared<ControlFlags>();
    std::optional<Frame> first_queued;
    ControlResult result;
    // The closure is a temporary that lives until the end of the full expression, so its reference
    // captures stay valid for as long as block_on drives the coroutine.
    runtime.block_on([&]() -> rt::Task<void> {
      MemoryCarrier carrier;
      // Declared outside the if so that the viewer's ends last until the run has returned, not
      // just while the stream is being set up.
      std::optional<std::pair<carrier::testing::MemoryUniWriter, carrier::testing::MemoryUniReader>> viewer;
      if (sc.open_stream) {
        viewer = carrier.viewer_open_bi(LanePriority::Control);
        if (!sc.viewer_bytes.empty()) (void)co_await viewer->first.write(sc.viewer_bytes);
        if (sc.close_stream) (void)co_await viewer->first.shutdown();
      } else {
        // With the peer gone before the task starts, waiting for the control stream fails with
        // "the session ended".
        carrier.peer_close();
      }
      ControlTaskInputs in;
      in.flags = flags;
      in.lease_in_use = sc.lease_in_use;
      result = co_await run_control_with_authority<Frame>(carrier, authority, std::move(in), [&](Start& s) {
        // Takes the frame without waiting: a frame queued any later would leave first_queued empty
        // and fail the check after the run.
        if (auto first = s.outbox_rx->try_recv()) first_queued = std::move(*first);
        ControlBranches b;
        b.handlers = std::make_shared<RecordingHandlers>();
        b.permissions = std::make_shared<FixedPermissions>();
        b.cid = s.wiring.connection_id;
        b.lease_enabled = true;
        if (sc.push_ends) b.push = done();
        if (sc.bulk_fails) b.bulk = bulk_failed();
        if (sc.lease_branch_ends) b.lease = done();
        return b;
      });
    }());
    if (sc.error) {
      ASSERT_FALSE(result.has_value()) << sc.name;
      EXPECT_EQ(result.error().text, *sc.error) << sc.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a successful result.
      EXPECT_TRUE(result.has_value()) << sc.name << ": " << result.error().text;
    }
    if (!sc.log_line.empty()) EXPECT_EQ(log_->count(sc.log_line), 1u) << sc.name;
    // Holds for every row, including those where no stream opened or initialization was refused:
    // retirement does not depend on how far the session got.
    EXPECT_EQ(authority.retired, 1) << sc.name;
    EXPECT_EQ(flags->control_open.load(), sc.control_open && sc.open_stream) << sc.name;
    EXPECT_TRUE(flags->control_ended.load()) << sc.name;
    // The refused and streamless rows are left out because they end before a first frame can be
    // expected.
    if (!sc.refuse_initialize && sc.open_stream) EXPECT_EQ(first_queued, (Frame{1, 2, 3})) << sc.name;
    // SetUp supplied the first row's receiver, so a new one is installed at the end of each row.
    // Two rows expect the same "client closed the control stream cid=5" line; with one shared
    // receiver the second would count 2 instead of 1.
    record_log();
  }
}

TEST_F(ControlTaskTest, TheDictationHelperIsShutDownOnceTheControlIsRetired) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  RecordingAuthority authority(Mode::actor);
  // Holds the retirement count seen at each shutdown call. {1} proves both facts at once: {0}
  // would mean the helper stopped before retirement, and two entries that it was stopped twice.
  std::vector<int> retired_at_shutdown;
  runtime.block_on([&]() -> rt::Task<void> {
    MemoryCarrier carrier;
    // The viewer finishes its stream before the task starts, so the run ends by an ordinary close.
    auto viewer = carrier.viewer_open_bi(LanePriority::Control);
    (void)co_await viewer.first.shutdown();
    ControlTaskInputs inputs;
    (void)co_await run_control_with_authority<Frame>(carrier, authority, std::move(inputs), [&](Start& /*s*/) {
      ControlBranches b;
      b.handlers = std::make_shared<RecordingHandlers>();
      b.permissions = std::make_shared<FixedPermissions>();
      // Captures by reference, which works because both the vector and the authority are declared
      // outside the coroutine that block_on runs.
      b.dictation_shutdown = [&]() -> rt::Task<void> {
        retired_at_shutdown.push_back(authority.retired);
        co_return;
      };
      return b;
    });
  }());
  EXPECT_EQ(retired_at_shutdown, (std::vector<int>{1})) << "shut down once, after the retirement ran";
  EXPECT_EQ(authority.retired, 1);
}

struct ViewerPushPerms final : PushPermissions {
  bool is_control_principal() const override { return false; }
  bool is_remote() const override { return false; }
  bool console_only() const override { return false; }
};

// What the viewer does once the host's push writer has sent its opening.
enum class ViewerSide : std::uint8_t { stays, finishes, resets, closes_connection };

// The message loop holds on the viewer's first message, so only the push
// writer can end the race, whatever the viewer does to its side.
TEST_F(ControlTaskTest, PushWriterEndIsAFaultUnlessTheViewerLeft) {
  constexpr std::size_t kClaim = 12;
  // Only the common start of the line; what follows depends on the cause and is checked separately
  // by its ending.
  constexpr std::string_view kPushEnded = "control ended: server→client push loop exited";
  using Level = platform::log::Level;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* name;
    ViewerSide viewer;
    bool stops_reading;  // the host's next write fails
    bool ladder_closes;  // instead of changing
    // What the push writer must record in the shared PushEnd.
    PushEnd::Cause cause;
    Level level;
  };
  // A failed write is logged at info when the viewer finished, reset or disconnected, and at warn
  // when its side is still live. A closed ladder source is a warning even after the viewer
  // finished, since the viewer's leaving does not explain it.
  const Case cases[] = {
      {"the viewer finishes its stream and stops reading (tab closed)", ViewerSide::finishes, true, false,
       PushEnd::Cause::write_failed, Level::info},
      {"the viewer resets its stream and stops reading", ViewerSide::resets, true, false, PushEnd::Cause::write_failed,
       Level::info},
      {"the viewer's connection closes", ViewerSide::closes_connection, false, false, PushEnd::Cause::write_failed,
       Level::info},
      {"a write fails while the viewer's side is live", ViewerSide::stays, true, false, PushEnd::Cause::write_failed,
       Level::warn},
      {"the ladder source closes while the session lives", ViewerSide::stays, false, true,
       PushEnd::Cause::source_closed, Level::warn},
      {"the ladder source closes after the viewer finished", ViewerSide::finishes, false, true,
       PushEnd::Cause::source_closed, Level::warn},
  };
  for (const Case& c : cases) {
    record_log();
    rt::Runtime runtime = rt::Runtime::virtual_time();
    RecordingAuthority authority(Mode::actor);
    authority.hold_on = kClaim;
    // Shared three ways: the push writer fills it in, the control task reads it when the push
    // branch ends, and the test inspects it after the run.
    auto end = std::make_shared<PushEnd>();
    std::optional<ControlResult> result;
    runtime.block_on([&]() -> rt::Task<void> {
      MemoryCarrier carrier;
      auto viewer = carrier.viewer_open_bi(LanePriority::Control);
      std::vector<std::uint8_t> claim;
      append_control_frame(claim, R"({"t":"claim"})");
      (void)co_await viewer.first.write(claim);
      // The three senders stay in this scope until the run is joined, so the ladder closes early
      // only in the rows that drop it, and the outbox and logout sources stay open throughout.
      auto [ladder_tx, ladder_rx] = rt::watch::channel<LadderState>(LadderState{});
      auto [outbox_tx, outbox_rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
      auto [logout_tx, logout_rx] = rt::oneshot::channel<std::monostate>();
      ControlTaskInputs in;
      // Spawned rather than awaited, because the viewer has to act while the session runs. The
      // callback moves the writer and the receivers out, so it can be called only once, and the
      // locals it captures must outlive the join below.
      auto running = rt::spawn(run_control_with_authority<Frame>(carrier, authority, std::move(in), [&](Start& s) {
        ControlBranches b;
        b.handlers = std::make_shared<RecordingHandlers>();
        b.permissions = std::make_shared<FixedPermissions>();
        b.cid = s.wiring.connection_id;
        b.push_end = end;
        b.push = push_over_lane(std::move(s.writer), PushInputs{.outbox = std::move(outbox_rx),
                                                                .ladder = std::move(ladder_rx),
                                                                .permissions = std::make_shared<ViewerPushPerms>(),
                                                                .logout = std::move(logout_rx),
                                                                .end = end});
        return b;
      }));
      // The opening is out and the loop holds on the claim.
      for (;;) {
        // Both conditions matter. If the viewer acted before the loop was holding, the loop could
        // see the stream end and win the race in place of the push writer.
        if (authority.holding == 1 && viewer.second.total_written() > 0) break;
        co_await rt::yield_now();
      }
      switch (c.viewer) {
        case ViewerSide::stays: break;
        case ViewerSide::finishes: (void)co_await viewer.first.shutdown(); break;
        case ViewerSide::resets: viewer.first.reset(7); break;
        case ViewerSide::closes_connection: carrier.peer_close(); break;
      }
      if (c.stops_reading) viewer.second.stop();
      // Moving the sender into a block-local variable destroys it and closes the ladder. In the
      // other rows a changed step gives the writer something to send, which is what makes it run
      // into the stopped or closed lane.
      if (c.ladder_closes) {
        auto gone = std::move(ladder_tx);
      } else {
        (void)ladder_tx.send(LadderState{.step = 1});
      }
      auto joined = co_await std::move(running);
      // If the spawned task did not complete normally, result stays empty and the assertion below
      // stops the test.
      if (joined.has_value()) result = std::move(*joined);
    }());
    ASSERT_TRUE(result.has_value()) << c.name;
    // The end is a success in every row; only the log level separates a fault from the viewer
    // leaving.
    EXPECT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ(end->cause, c.cause) << c.name;
    // Keeping the levels in a list checks number and severity together: one info line gives
    // {"info"}, while a repeated line would give two entries and fail.
    std::vector<std::string_view> ended_at;
    std::size_t warnings = 0;
    for (const auto& e : log_->events()) {
      if (e.payload.starts_with(kPushEnded)) {
        ended_at.push_back(platform::log::level_name(e.level));
        // A failed write says the lane's error with the end; a closed source has none to say.
        if (c.cause == PushEnd::Cause::write_failed) {
          EXPECT_TRUE(e.payload.ends_with(" cid=5 error=\"" + end->error + "\"")) << c.name << ": " << e.payload;
          EXPECT_FALSE(end->error.empty()) << c.name;
        } else {
          EXPECT_TRUE(e.payload.ends_with(" cid=5")) << c.name << ": " << e.payload;
        }
      }
      // Counts warnings and errors from the whole run, not just the push line, so an ordinary
      // close with a stray warning elsewhere also fails.
      if (e.level == Level::warn || e.level == Level::error) ++warnings;
    }
    EXPECT_EQ(ended_at, std::vector<std::string_view>{platform::log::level_name(c.level)}) << c.name;
    if (c.level == Level::info) EXPECT_EQ(warnings, 0u) << c.name << ": an ordinary close warns of nothing";
  }
}

// A write the carrier failed because the viewer's session ended under it is
// the viewer leaving even while its side of the control stream still reads
// as live (its end not yet seen); a broken pipe on a live side is not.
TEST_F(ControlTaskTest, AWriteClosedByThePeerIsTheViewerLeaving) {
  // The error kind counts only for a failed write: the last row pairs closed_by_peer with a closed
  // source and still expects false.
  struct Case {
    PushEnd::Cause cause;
    carrier::IoErrorKind kind;
    bool left;
  } cases[] = {
      {PushEnd::Cause::write_failed, carrier::IoErrorKind::closed_by_peer, true},
      {PushEnd::Cause::write_failed, carrier::IoErrorKind::broken_pipe, false},
      {PushEnd::Cause::write_failed, carrier::IoErrorKind::other, false},
      {PushEnd::Cause::source_closed, carrier::IoErrorKind::closed_by_peer, false},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    std::optional<bool> left;
    runtime.block_on([&]() -> rt::Task<void> {
      MemoryCarrier carrier;
      auto viewer = carrier.viewer_open_bi(LanePriority::Control);
      // Gives the host's half of the stream. Its reader still looks live because the viewer has
      // neither finished nor reset, so the answer must come from the error kind.
      auto host = co_await carrier.accept_bi(LanePriority::Control);
      EXPECT_TRUE(host.has_value());
      if (!host) co_return;
      // Built by hand with no push writer running, so the decision is tested apart from the race.
      const PushEnd end{.cause = c.cause, .kind = c.kind};
      left = co_await internal_task::push_ended_by_viewer(&end, host->second);
    }());
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, c.left) << static_cast<int>(c.kind) << " " << static_cast<int>(c.cause);
  }
}

// Notes the generation passed with each microphone packet and counts feedback datagrams; the bytes
// themselves are discarded.
struct RecordingSink final : UnreliableSink {
  std::vector<std::uint64_t> mic_generations;
  int feedback_calls = 0;
  void microphone(std::vector<std::uint8_t> /*packet*/, std::uint64_t generation) override {
    mic_generations.push_back(generation);
  }
  bool feedback(std::span<const std::uint8_t> /*datagram*/) override {
    ++feedback_calls;
    // Reports every datagram as applied, which is what the logging test's applied count relies on.
    return true;
  }
};

TEST_F(ControlTaskTest, UnreliableLaneSendsMicrophonePacketsOnlyWhileCaptureIsOnAndAllowed) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    bool may_act;
    std::size_t forwarded;
  };
  // Generation 0 stands for capture being off. A packet goes through only with a nonzero
  // generation and the right to act, so each refusing row removes just one of the two.
  const Case cases[] = {
      {"capture on", 3, true, 1},
      {"capture off", 0, true, 0},
      {"no right to act", 3, false, 0},
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    auto sink = std::make_shared<RecordingSink>();
    auto perms = std::make_shared<FixedPermissions>();
    perms->act = c.may_act;
    runtime.block_on([&]() -> rt::Task<void> {
      auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(carrier::kUnreliableQueue);
      (void)tx.try_send({0xA1, 1, 2});
      (void)tx.try_send({});  // empty: not a microphone packet
      { auto drop = std::move(tx); }
      // Both datagrams are already queued and the sender is gone, so the reader drains them and
      // returns instead of waiting for more.
      co_await internal_task::read_unreliable(std::move(rx), sink, perms,
                                              std::make_shared<std::atomic<std::uint64_t>>(c.generation), false, 0);
    }());
    EXPECT_EQ(sink->mic_generations.size(), c.forwarded) << c.name;
    // A count of 1 also shows that a refused microphone packet is dropped and not passed on as
    // feedback.
    EXPECT_EQ(sink->feedback_calls, 1) << c.name << ": only the empty datagram goes to the feedback reader";
  }
}

TEST_F(ControlTaskTest, AppliedUnreliableFeedbackIsLoggedOnceInThirtyTwo) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto sink = std::make_shared<RecordingSink>();
  runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(carrier::kUnreliableQueue);
    // Sixty-five is the smallest count that reaches a third line: reports 1, 33 and 65 are logged,
    // 32 apart. All are sent before anything reads, so the queue must hold 65; a rejected send
    // would lose the last line.
    for (int i = 0; i < 65; ++i) (void)tx.try_send({'{', '}'});
    { auto drop = std::move(tx); }
    co_await internal_task::read_unreliable(std::move(rx), sink, std::make_shared<FixedPermissions>(),
                                            std::make_shared<std::atomic<std::uint64_t>>(0), false, 0);
  }());
  std::vector<std::string> lines;
  for (const std::string& l : log_->lines()) {
    if (l.starts_with("link feedback (unreliable lane)")) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"link feedback (unreliable lane) applied=1",
                                             "link feedback (unreliable lane) applied=33",
                                             "link feedback (unreliable lane) applied=65"}));
}

}  // namespace
}  // namespace tavric_host::control
