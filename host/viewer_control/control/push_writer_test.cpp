/*
 * Drives the push writer through a harness that holds the sending end of its sources and reads
 * back the frames a recording sink has flushed. A test typically starts the writer, settles once
 * to take the opening frames away, changes some sources, then settles again and compares. Virtual
 * time makes settling exact: the sleep ends only when the writer has nothing left to do. The
 * writer would otherwise wait forever, so tests abort it unless they check that it ended by
 * itself. One test replaces the harness with an in-memory carrier to check the bytes on the
 * stream.
 */
#include "host/viewer_control/control/push_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/control_frame.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {
namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Records each flushed frame's JSON; can be told to fail a write.
class RecordingSink final : public ControlSink {
 public:
  explicit RecordingSink(rt::mpsc::UnboundedSender<std::string> out) : out_(std::move(out)) {}
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> bytes) override {
    // The count covers successful writes only and a failing call does not raise it, so once this
    // matches, every later write fails as well.
    if (fail_at_ && *fail_at_ == writes_) {
      co_return std::unexpected(carrier::LaneIoError{"broken pipe", false, carrier::IoErrorKind::broken_pipe});
    }
    ++writes_;
    // Takes at most `chunk_` bytes a call (5 unless told), so the whole-frame loop is exercised.
    const std::size_t n = std::min<std::size_t>(bytes.size(), chunk_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() override {
    // A frame is reported only at its flush, so one that breaks off part-way never appears, and
    // two frames without a flush between them would show up merged.
    out_.send(std::string(frame_body(pending_)));
    pending_.clear();
    co_return std::expected<void, carrier::LaneIoError>{};
  }
  std::size_t writes() const { return writes_; }
  std::optional<std::size_t> fail_at_;
  std::size_t chunk_ = 5;

 private:
  rt::mpsc::UnboundedSender<std::string> out_;
  FrameBuf pending_;
  std::size_t writes_ = 0;
};

struct PermFlags {
  // The defaults describe a local session in control without console-only mode, which is what
  // start({}, ...) gives.
  bool principal = true;
  bool remote = false;
  bool console = false;
};

struct Perms final : PushPermissions {
  explicit Perms(PermFlags flags) : f(flags) {}
  PermFlags f;
  bool is_control_principal() const override { return f.principal; }
  bool is_remote() const override { return f.remote; }
  bool console_only() const override { return f.console; }
};

class ScriptedWorkspace final : public WorkspacePush {
 public:
  explicit ScriptedWorkspace(rt::mpsc::Receiver<std::optional<std::string>> rx) : rx_(std::move(rx)) {}
  rt::Task<std::expected<FrameBuf, std::string>> changed() override {
    auto next = co_await rx_.recv();
    // The inner nullopt lets a test close the source by script while it still holds the sender;
    // dropping the sender gives the same error.
    if (!next || !*next) {
      co_return std::unexpected(std::string("workspace source closed"));
    }
    co_return frame_json(**next);
  }

 private:
  rt::mpsc::Receiver<std::optional<std::string>> rx_;
};

// One writer with every source present, and the test's ends of them.
struct Harness {
  // Destroying one of these senders closes that source. Tests do it by moving the sender into a
  // local that goes out of scope.
  rt::watch::Sender<std::uint8_t> cursor;
  rt::watch::Sender<SharedText> clipboard;
  rt::watch::Sender<TextFocus> focus;
  rt::mpsc::Sender<SessionFrame> outbox;
  rt::watch::Sender<LadderState> ladder;
  rt::watch::Sender<RoleValue> role;
  rt::mpsc::UnboundedSender<RumbleMsg> rumble;
  // Optional so that a test can drop it unsignalled with reset().
  std::optional<rt::oneshot::Sender<std::monostate>> logout;
  rt::mpsc::Sender<std::optional<std::string>> workspace;
  rt::mpsc::Receiver<std::string> frames;
  std::shared_ptr<RecordingSink> sink;
  rt::JoinHandle<void> writer;

  // Every frame written so far, once every task is waiting.
  rt::Task<std::vector<std::string>> settle() {
    co_await rt::sleep(1ms);
    std::vector<std::string> out;
    // Drains the queue, so each call returns only the frames written since the previous one.
    while (auto f = frames.try_recv()) {
      out.push_back(std::move(*f));
    }
    co_return out;
  }
};

// Shares ownership of the sink for the life of the task, because the writer itself only takes a
// reference.
rt::Task<void> run_writer(std::shared_ptr<RecordingSink> sink, PushInputs in) {
  co_await server_push_with_authority(*sink, std::move(in));
}

Harness start(const PermFlags& perms, std::uint8_t cursor, std::string clip) {
  auto [cursor_tx, cursor_rx] = rt::watch::channel<std::uint8_t>(cursor);
  auto [clip_tx, clip_rx] = rt::watch::channel<SharedText>(std::make_shared<const std::string>(std::move(clip)));
  auto [focus_tx, focus_rx] = rt::watch::channel<TextFocus>(TextFocus{});
  auto [out_tx, out_rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
  auto [ladder_tx, ladder_rx] = rt::watch::channel<LadderState>(LadderState{.step = 1});
  auto [role_tx, role_rx] = rt::watch::channel<RoleValue>(RoleValue{Role::controller, 4});
  auto [rumble_tx, rumble_rx] = rt::mpsc::unbounded_channel<RumbleMsg>();
  auto [logout_tx, logout_rx] = rt::oneshot::channel<std::monostate>();
  auto [ws_tx, ws_rx] = rt::mpsc::channel<std::optional<std::string>>(4);
  auto [frames_tx, frames_rx] = rt::mpsc::unbounded_channel<std::string>();
  auto sink = std::make_shared<RecordingSink>(std::move(frames_tx));
  // The end record is left null, so these tests see a stop only through the writer task finishing.
  PushInputs in{
      .cursor = std::move(cursor_rx),
      .clipboard = std::move(clip_rx),
      .text_focus = std::move(focus_rx),
      .outbox = std::move(out_rx),
      .ladder = std::move(ladder_rx),
      .role = std::move(role_rx),
      .rumble = std::move(rumble_rx),
      .permissions = std::make_shared<const Perms>(perms),
      .logout = std::move(logout_rx),
      .workspace = std::make_unique<ScriptedWorkspace>(std::move(ws_rx)),
      .floor_dims = {},
      .webdata_refusal = [](const FrameBuf&) { return std::optional<FrameBuf>(frame_json(R"({"t":"refused"})")); }};
  auto writer = rt::spawn(run_writer(sink, std::move(in)));
  return Harness{std::move(cursor_tx),
                 std::move(clip_tx),
                 std::move(focus_tx),
                 std::move(out_tx),
                 std::move(ladder_tx),
                 std::move(role_tx),
                 std::move(rumble_tx),
                 std::move(logout_tx),
                 std::move(ws_tx),
                 std::move(frames_rx),
                 sink,
                 std::move(writer)};
}

std::vector<std::string> kinds(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) {
    // The marker is five characters long. In {"t":"cursor","shape":6} it is found at 1, the value
    // starts at 6 and its closing quote is at 12, which leaves six characters: cursor. A frame
    // without the marker is returned whole.
    const auto at = f.find(R"("t":")");
    out.push_back(at == std::string::npos ? f : f.substr(at + 5, f.find('"', at + 5) - at - 5));
  }
  return out;
}

SessionFrame plain(const std::string& json) {
  return SessionFrame{SessionFrame::Frame{std::make_shared<const FrameBuf>(frame_json(json))}};
}

// The first case opens everything. The second shows that a local session gets no auth_ok and that
// empty clipboard text is skipped. The third loses clipboard and textfocus for lack of control,
// although text was copied.
TEST(PushWriter, OpeningFramesFollowThePermissions) {
  struct Case {
    PermFlags perms;
    std::string clipboard;
    std::vector<std::string> kinds;
  } cases[] = {
      {{.principal = true, .remote = true, .console = true},
       "copied",
       {"auth_ok", "cursor", "clipboard", "textfocus", "ladder", "typed_paste", "role"}},
      {{.principal = true, .remote = false, .console = false}, "", {"cursor", "textfocus", "ladder", "role"}},
      {{.principal = false, .remote = true, .console = false}, "copied", {"auth_ok", "cursor", "ladder", "role"}},
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      Harness h = start(c.perms, 3, c.clipboard);
      // Compared without sorting, because the opening order is fixed, unlike the order of events
      // in the loop.
      EXPECT_EQ(kinds(co_await h.settle()), c.kinds);
      h.writer.abort();
    }(c));
  }
}

TEST(PushWriter, WatchesSendTheLatestValueAndTheCursorOnlyWhenItChanges) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h = start({}, 3, "");
    co_await h.settle();
    h.cursor.send_replace(3);  // the shape already sent
    EXPECT_TRUE((co_await h.settle()).empty());
    h.cursor.send_replace(5);
    h.cursor.send_replace(6);  // coalesces with the change before
    // Settled first: g++ 12 refuses a braced list beside a co_await.
    auto got = co_await h.settle();
    EXPECT_EQ(got, std::vector<std::string>{R"({"t":"cursor","shape":6})"});
    h.role.send_replace(RoleValue{Role::controller, 4});                // same value: still sent
    h.clipboard.send_replace(std::make_shared<const std::string>(""));  // empty text: still sent
    got = co_await h.settle();
    // Both watches are ready at once and the writer picks among ready sources at random, so only
    // the set of frames is checked.
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::string>{R"({"t":"clipboard","text":""})",
                                             R"({"t":"role","role":"controller","gen":4})"}));
    // Rumble comes through a queue rather than a watch, so two requests give two frames instead of
    // coalescing.
    h.rumble.send(RumbleMsg{.lo = 1, .hi = 2, .i = 0});
    h.rumble.send(RumbleMsg{.lo = 3, .hi = 4, .i = 1});
    got = co_await h.settle();
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"rumble", "rumble"}));
    h.writer.abort();
  }());
}

TEST(PushWriter, NonPrincipalNeverGetsClipboardOrTextFocusButKeepsTheRest) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h = start({.principal = false}, 1, "secret");
    co_await h.settle();
    // The writer discarded its clipboard and text focus receivers when it started, so these two
    // changes can produce no frame.
    h.clipboard.send_replace(std::make_shared<const std::string>("more"));
    h.focus.send_replace(TextFocus{.active = true});
    h.cursor.send_replace(2);
    // Named, not braced in the send: g++ 12 destroys a braced temporary of a
    // co_await expression twice.
    SessionFrame control_only{SessionFrame::ControlOnly{std::make_shared<const FrameBuf>(frame_json(R"({"t":"x"})"))}};
    co_await h.outbox.send(std::move(control_only));
    SessionFrame web_data{SessionFrame::WebData{std::make_shared<const FrameBuf>(frame_json(R"({"t":"wd_reply"})"))}};
    co_await h.outbox.send(std::move(web_data));
    const auto got = co_await h.settle();
    // The control-only item leaves no trace, while the web-data reply is replaced by the harness's
    // refusal.
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"cursor", "refused"}));
    h.writer.abort();
  }());
}

// The viewer ends its control channel on a frame longer than 65536 bytes, so
// clipboard text that does not fit one is left out and the writer goes on.
constexpr std::size_t kClipboardFits = kMaxControlPayload - std::string_view(R"({"t":"clipboard","text":""})").size();

TEST(PushWriter, ClipboardTextLongerThanOneControlMessageIsNotSent) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h = start({}, 1, std::string(kClipboardFits + 1, 'o'));  // at the opening too
    // Keeps the number of sink calls small: a full frame of 65536 bytes plus its 4-byte length
    // takes 5 calls at this size, against 13108 at the default of 5 bytes.
    h.sink->chunk_ = 16'384;
    auto got = co_await h.settle();
    EXPECT_EQ(std::ranges::count(kinds(got), std::string("clipboard")), 0);
    struct Case {
      std::size_t size;
      std::size_t sent;  // the JSON written, 0 for none
    };
    // The JSON around the text takes 27 bytes, and these letters need no escaping, so 3 characters
    // give 30. Text that fills the limit exactly is still sent; one more character is not. The
    // short text last shows that sending works after a refusal.
    for (const Case c : {Case{kClipboardFits + 1, 0}, Case{kClipboardFits, kMaxControlPayload}, Case{3, 30}}) {
      h.clipboard.send_replace(std::make_shared<const std::string>(std::string(c.size, 'x')));
      got = co_await h.settle();
      EXPECT_EQ(got.size(), c.sent == 0 ? 0U : 1U) << c.size;
      if (got.size() == 1) EXPECT_EQ(got[0].size(), c.sent) << c.size;
    }
    // Leaving out the text must not count as a failed write, which would have ended the writer.
    EXPECT_FALSE(h.writer.is_finished());
    h.writer.abort();
  }());
}

TEST(PushWriter, ActorReplyHoldsBackLaterOutboxItemsButNotWatches) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h = start({}, 1, "");
    co_await h.settle();
    auto [reply_tx, reply_rx] = rt::oneshot::channel<ActorReplyBody>();
    co_await h.outbox.send(plain(R"({"t":"a"})"));
    SessionFrame reply{SessionFrame::ActorReply{"stream_request", std::move(reply_rx)}};
    co_await h.outbox.send(std::move(reply));
    co_await h.outbox.send(plain(R"({"t":"b"})"));
    auto got = co_await h.settle();
    // The reply item has been taken from the queue but its route is unanswered, so the item behind
    // it has to wait.
    EXPECT_EQ(kinds(got), std::vector<std::string>{"a"});
    h.cursor.send_replace(9);
    got = co_await h.settle();
    EXPECT_EQ(kinds(got), std::vector<std::string>{"cursor"});
    // The reply is a function that the writer calls with the operation it kept, so the name in the
    // resulting frame proves that it was passed through.
    reply_tx.send([](std::string_view op) -> std::expected<FrameBuf, std::string> {
      return frame_json(R"({"t":"stream_ack","op":")" + std::string(op) + R"("})");
    });
    got = co_await h.settle();
    // The order is certain here: the outbox arm stays disabled until the reply has been framed and
    // written.
    EXPECT_EQ(got, (std::vector<std::string>{R"({"t":"stream_ack","op":"stream_request"})", R"({"t":"b"})"}));
    h.writer.abort();
  }());
}

TEST(PushWriter, EndConditions) {
  // Each case ends the writer; the writer must not end on a closed outbox.
  enum class End { reply_route_dropped, reply_unframeable, ladder_closed, write_fails };
  for (End end : {End::reply_route_dropped, End::reply_unframeable, End::ladder_closed, End::write_fails}) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](End end) -> rt::Task<void> {
      Harness h = start({}, 1, "");
      co_await h.settle();
      if (end == End::ladder_closed) {
        // The local is destroyed at the end of this block, which closes the ladder watch.
        auto dropped = std::move(h.ladder);
      } else if (end == End::write_fails) {
        // The clipboard frame below is 1031 bytes with its length prefix, or 207 writes of 5
        // bytes. Three succeed and the fourth fails, so 15 bytes are taken and no flush follows.
        h.sink->fail_at_ = h.sink->writes() + 3;  // part-way through the next frame
        h.clipboard.send_replace(std::make_shared<const std::string>(std::string(1000, 'x')));
      } else {
        // In the dropped case this sender goes out of scope unused, which closes the route. In the
        // other case it delivers a function that returns an error; both must end the writer.
        auto [reply_tx, reply_rx] = rt::oneshot::channel<ActorReplyBody>();
        SessionFrame reply{SessionFrame::ActorReply{"op", std::move(reply_rx)}};
        co_await h.outbox.send(std::move(reply));
        if (end == End::reply_unframeable) {
          reply_tx.send([](std::string_view) -> std::expected<FrameBuf, std::string> {
            return std::unexpected(std::string("reply of another operation"));
          });
        }
      }
      co_await h.settle();
      EXPECT_TRUE(h.writer.is_finished()) << static_cast<int>(end);
    }(end));
  }
}

TEST(PushWriter, ClosedOptionalSourcesAndOutboxAreDroppedNotFatal) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h = start({}, 1, "");
    co_await h.settle();
    { auto gone = std::move(h.outbox); }
    { auto gone = std::move(h.cursor); }
    { auto gone = std::move(h.rumble); }
    co_await h.workspace.send(std::nullopt);  // the workspace source reports closed
    h.logout.reset();                         // dropped unsignalled: no logout_ok
    EXPECT_TRUE((co_await h.settle()).empty());
    EXPECT_FALSE(h.writer.is_finished());
    // A frame for this change shows that the loop still serves its remaining sources, not merely
    // that the task exists.
    h.ladder.send_replace(LadderState{.step = 2});
    const auto got = co_await h.settle();
    EXPECT_EQ(kinds(got), std::vector<std::string>{"ladder"});
    h.writer.abort();
  }());
}

TEST(PushWriter, LogoutAndWorkspaceFrames) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h = start({}, 1, "");
    co_await h.settle();
    h.logout->send(std::monostate{});
    co_await h.workspace.send(std::string(R"({"t":"workspace","streams":[]})"));
    auto got = kinds(co_await h.settle());
    // The logout and the workspace change may be served in either order. Both frames must arrive,
    // so answering the logout does not stop the writer.
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::string>{"logout_ok", "workspace"}));
    h.writer.abort();
  }());
}

TEST(PushWriter, OverTheCarriersControlStream) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    carrier::testing::MemoryCarrier carrier;
    auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
    auto host = co_await carrier.accept_bi(carrier::LanePriority::Control);
    auto [out_tx, out_rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
    auto [ladder_tx, ladder_rx] = rt::watch::channel<LadderState>(LadderState{});
    auto [logout_tx, logout_rx] = rt::oneshot::channel<std::monostate>();
    // Only the parts the writer cannot do without are set; the absent sources keep their arms
    // disabled. The ladder sender stays in scope, since losing it would end the writer.
    PushInputs in{.outbox = std::move(out_rx),
                  .ladder = std::move(ladder_rx),
                  .permissions = std::make_shared<const Perms>(PermFlags{.remote = true}),
                  .logout = std::move(logout_rx)};
    auto writer = rt::spawn(push_over_lane(std::move(host->first), std::move(in)));
    co_await out_tx.send(plain(R"({"t":"stream_ack"})"));
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto head = co_await viewer.second.read_exact(4);
      EXPECT_TRUE(head.has_value());
      // The expectation above does not stop the test, so the break prevents reading a missing
      // result. The fatal gtest assertions use a plain return, which a coroutine does not allow.
      if (!head) break;
      // The length prefix is big-endian, so the bytes 0, 0, 1, 2 mean 258. Widening before the
      // shift keeps a high first byte from overflowing int.
      const std::size_t n = (std::size_t{(*head)[0]} << 24) | (std::size_t{(*head)[1]} << 16) |
                            (std::size_t{(*head)[2]} << 8) | (*head)[3];
      auto json = co_await viewer.second.read_exact(n);
      EXPECT_TRUE(json.has_value());
      if (!json) break;
      got.emplace_back(json->begin(), json->end());
    }
    // The outbox item comes last because the writer does not look at the outbox until the opening
    // is done.
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"auth_ok", "ladder", "stream_ack"}));
    writer.abort();
  }());
}

// Ten repair-clock frames follow the unrelated ones in each case. With none before them the limit
// of 8 log lines applies; after 60, the 4 inspections left decide; after 64, none are left.
TEST(PushWriter, LaneTraceLogsAFewRepairClockFramesPerWriter) {
  struct Case {
    std::optional<std::string> trace;
    std::size_t other_frames_first;
    std::size_t dequeued;
  } cases[] = {
      {std::nullopt, 0, 0},  // no switch: nothing parsed, nothing logged
      {"", 0, 8},            // present, even empty: at most 8 lines
      {"1", 60, 4},          // every outbox frame uses one of the 64 inspections
      {"1", 64, 0},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    // Has to be in place before the writer starts, because the trace reads the variable once, when
    // the writer is built.
    platform::env::ScopedVar trace("TAVRIC_LANE_TRACE", c.trace);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      Harness h = start({}, 1, "");
      co_await h.settle();
      for (std::size_t i = 0; i < c.other_frames_first; ++i) {
        // The outbox holds 8 items, so sending more than that makes this task wait and lets the
        // writer drain the queue.
        co_await h.outbox.send(plain(R"({"t":"x"})"));
      }
      for (int i = 0; i < 10; ++i) {
        co_await h.outbox.send(
            plain(R"({"t":"dc_repair_clock","session":3,"lane_inc":1,"nonce":)" + std::to_string(i) + "}"));
      }
      co_await h.settle();
      h.writer.abort();
    }(c));
    EXPECT_EQ(log->count("repair clock dequeued"), c.dequeued);
    // Each logged dequeue is paired with one completion line, so the two counts must agree.
    EXPECT_EQ(log->count("repair clock write completed"), c.dequeued);
    // The recording receiver is installed for the whole process and is removed before the next
    // case or test.
    platform::log::testing::reset_global();
  }
}

}  // namespace
}  // namespace tavric_host::control
