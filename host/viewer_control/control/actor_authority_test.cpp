/*
 * Drives the actor authority directly, one decoded viewer message at a time, and checks what it
 * puts in the outbox, what it asks of its collaborators and how its flow ends. A test builds
 * ActorControl from just the parts it needs, gives it an outbox through bind_outbox or initialize,
 * dispatches a message, awaits the flow if it is a waiting one, and only then reads the outbox.
 * Owner, feedback, catalogue and web data are scripted here, while the tests that need a session
 * handle run against a real actor. Classification and framing are checked as plain functions.
 * Runtimes created here use virtual time, so bounds such as 200 ms or 5 s are met exactly.
 */
#include "host/viewer_control/control/actor_authority.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/control/testing/actor_session.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_control/input/decode.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using input::ClientMessage;
using testing::viewer_admission;
using testing::with_actor_session;
using namespace std::chrono_literals;

// ASSERT_TRUE leaves through a plain return, which a coroutine may not contain, so this records
// the failure and leaves with co_return. It ends only the coroutine it stands in: code after
// block_on still runs, and so does the next case of a table.
#define CO_ASSERT_TRUE(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// A frame is a four-byte length followed by its JSON. Only the JSON is returned, so comparisons
// made through this helper say nothing about the length bytes.
std::string text_of(const FrameBuf& frame) {
  EXPECT_GE(frame.size(), 4U);
  return {frame.begin() + 4, frame.end()};
}

// std::get throws when the item holds another alternative, so calling this also checks that the
// answer was queued as a plain Frame and not as a ControlOnly, WebData or ActorReply item.
std::string text_of(const SessionFrame& item) { return text_of(*std::get<SessionFrame::Frame>(item.item).frame); }

// Meant for literals the decoder accepts: the expectation names the JSON that failed, but it does
// not stop the test.
ClientMessage decoded(std::string_view json) {
  auto m = input::decode_client_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  return std::move(*m);
}

// ---- classify_input ----------------------------------------------------------

TEST(ClassifyInput, PointerMessagesBecomeBatchesAndTheRestPassesThrough) {
  // One message and the batch it must become. For a message that passes through, sid and click are
  // not looked at.
  struct Case {
    std::string json;
    std::size_t messages;  // 0: passes through unchanged
    std::uint32_t sid;
    bool click;
  };
  // A click becomes one move plus a press and a release per repetition, and the repetitions are
  // held between 1 and 3: n 0 gives 1 + 2 = 3 messages, n 7 gives 1 + 2 * 3 = 7. The click flag is
  // set by a button's press but not by its release, and by a touch in which one point has s 0,
  // even when another has s 1.
  const std::vector<Case> cases = {
      {R"({"t":"pmove","x":1,"y":2,"w":10,"h":10,"sid":2})", 1, 2, false},
      {R"({"t":"prel","dx":1,"dy":2})", 1, 0, false},
      {R"({"t":"pbutton","b":272,"s":1,"sid":3})", 1, 3, true},
      {R"({"t":"pbutton","b":272,"s":0})", 1, 0, false},
      {R"({"t":"pclick","x":1,"y":2,"w":10,"h":10,"b":0,"n":0})", 3, 0, true},
      {R"({"t":"pclick","x":1,"y":2,"w":10,"h":10,"b":273,"n":7,"sid":1})", 7, 1, true},
      {R"({"t":"touch","w":10,"h":10,"pts":[{"id":1,"s":1,"x":1,"y":1}]})", 1, 0, false},
      {R"({"t":"touch","w":10,"h":10,"pts":[{"id":1,"s":1,"x":1,"y":1},{"id":2,"s":0,"x":2,"y":2}]})", 1, 0, true},
      {R"({"t":"key","c":30,"s":1})", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ClientMessage message = decoded(c.json);
    // Classification consumes its argument, so it gets a clone and the original stays whole for
    // the pass-through comparison below.
    ClassifiedInput got = classify_input(message.clone());
    if (c.messages == 0) {
      ASSERT_TRUE(std::holds_alternative<ClientMessage>(got));
      EXPECT_EQ(std::get<ClientMessage>(got), message);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PointerBatch>(got));
    const PointerBatch& batch = std::get<PointerBatch>(got);
    EXPECT_EQ(batch.messages.size(), c.messages);
    EXPECT_EQ(batch.sid, c.sid);
    EXPECT_EQ(batch.click, c.click);
    for (const ClientMessage& m : batch.messages) {
      std::visit(
          [](const auto& k) {
            // Kinds without a sid member drop out at compile time, so the one visitor serves the
            // whole variant. A stream id left in a message as well as in the batch would give the
            // stream in two places.
            if constexpr (requires { k.sid; }) EXPECT_EQ(k.sid, 0U) << "the batch carries the stream";
          },
          m.value());
    }
  }
}

// With n 1 the click is three messages: a move to 5,6, then button 272 with state 1, then the same
// button with state 0. The move has to come first so that the press lands where the viewer
// clicked. Button 0 is replaced by 272, while the table above passes a real button code, 273.
TEST(ClassifyInput, ClickPressesTheLeftButtonForButtonZero) {
  auto got = classify_input(decoded(R"({"t":"pclick","x":5,"y":6,"w":10,"h":10,"b":0,"n":1})"));
  const auto& batch = std::get<PointerBatch>(got);
  ASSERT_EQ(batch.messages.size(), 3U);
  EXPECT_EQ(*batch.messages[0].get_if<ClientMessage::PointerMove>(), (ClientMessage::PointerMove{5, 6, 10, 10, 0}));
  EXPECT_EQ(*batch.messages[1].get_if<ClientMessage::PointerButton>(), (ClientMessage::PointerButton{272, 1, 0}));
  EXPECT_EQ(*batch.messages[2].get_if<ClientMessage::PointerButton>(), (ClientMessage::PointerButton{272, 0, 0}));
}

// ---- frames --------------------------------------------------------------------

TEST(ActorFrames, StreamAckAndTheActorsReplies) {
  namespace oc = hc::outcome;
  const std::vector<std::uint32_t> none;
  // The operation is the viewer's own text and is echoed, so its quote and newline must be escaped
  // again. The expected side is a raw literal: its backslashes are characters of the frame, not
  // C++ escapes.
  EXPECT_EQ(text_of(stream_ack("a\"b\n", false, none, "busy")),
            R"({"t":"stream_ack","op":"a\"b\n","ok":false,"sids":[],"reason":"busy"})");
  const std::vector<std::uint32_t> two = {1, 2};
  EXPECT_EQ(text_of(stream_ack("s", true, two, "")),
            R"({"t":"stream_ack","op":"s","ok":true,"sids":[1,2],"reason":""})");

  // A StreamAck names its own operation, and framing checks it against the operation the route was
  // opened for. An answer for "sub-1" arriving on the route of "sub-2" is an error and never
  // becomes a frame, so the viewer cannot be told of the wrong request.
  oc::Reply ack = oc::StreamAck{hc::ids::ClientOperationId{"sub-1"}, true, {hc::ids::StreamId{0}}, std::nullopt};
  EXPECT_EQ(text_of(actor_reply_frame("sub-1", ack).value()),
            R"({"t":"stream_ack","op":"sub-1","ok":true,"sids":[0],"reason":""})");
  EXPECT_EQ(actor_reply_frame("sub-2", ack).error(), "reply route operation mismatch");
  // A WorkspaceAck carries no operation, so there is nothing to compare and the route's "ws-9"
  // goes into the frame. It is still sent as a "stream_ack".
  oc::Reply workspace = oc::WorkspaceAck{false, {}, oc::WireReason::OverCap};
  EXPECT_EQ(text_of(actor_reply_frame("ws-9", workspace).value()),
            R"({"t":"stream_ack","op":"ws-9","ok":false,"sids":[],"reason":"over_cap"})");
  // A reply kind that answers no viewer request is reported as an error instead of being framed.
  oc::Reply other = oc::StopFinished{};
  EXPECT_TRUE(actor_reply_frame("x", other).error().starts_with("unexpected control reply: "));
}

// ---- window resize -----------------------------------------------------------------

// An input owner that answers as the test says.
class ScriptedOwner final : public ActorInputOwner {
 public:
  // Taken from the front, one per submit_wait. An exhausted script behaves like an entry of none.
  std::deque<std::optional<ResizeOutcome>> outcomes;  // none: the owner does not accept the batch
  std::vector<std::uint32_t> batch_sizes;

  // Pointer and key batches arrive here. Only the number of messages is kept, which is enough to
  // tell a delivered batch from a dropped one and to show how a click was expanded.
  rt::Task<bool> submit_wait_received(std::vector<ClientMessage> batch, rt::Instant, std::uint32_t, bool) override {
    batch_sizes.push_back(static_cast<std::uint32_t>(batch.size()));
    co_return true;
  }
  // Returning false drops the reply sender without sending, so the caller has to take the refusal
  // from the return value and must not wait for an outcome.
  rt::Task<bool> submit_wait(std::vector<ClientMessage>, rt::oneshot::Sender<ResizeOutcome> reply, std::uint32_t,
                             bool) override {
    std::optional<ResizeOutcome> next = outcomes.empty() ? std::nullopt : std::move(outcomes.front());
    if (!outcomes.empty()) outcomes.pop_front();
    if (!next) co_return false;
    (void)reply.send(std::move(*next));
    co_return true;
  }
};

// One request and its answer. The steps of a case share one ActorControl, so the time of an
// earlier attempt counts against the later ones.
struct ResizeStep {
  rt::Duration after;                    // since the previous step
  std::optional<ResizeOutcome> outcome;  // what the owner does when asked; none: it does not take the batch
  std::string reply;                     // the answer's members after "gen":7
};

// The parts the authority is built with, then the requests sent to it. With display set, the row
// the requests name, sid 4 with gen 7, is reported as a display.
struct ResizeCase {
  std::string name;
  bool may_act = true;
  bool input = true;
  bool display = false;
  std::vector<ResizeStep> steps;
};

// The order of the checks shows in which reason wins when several apply. Without the right to act
// a display row is still "not_authorized"; with the right, a display row is "not_resizable" even
// though there is no input owner; a window without an owner is "not_authorized" again. The rate
// limit comes after these and before the owner is asked.
TEST(ActorWindowResize, ChecksInOrderAndOneAttemptPerTwoHundredMilliseconds) {
  // Members of this answer are in byte order, so sid and t close a refusal. An applied answer has
  // w after t, which is why those are written out in full.
  const std::string ok_tail = R"(,"sid":4,"t":"window_resize_ack")";
  auto refused = [&](const std::string& reason) {
    return R"("gen":7,"ok":false,"op":"r","reason":")" + reason + "\"" + ok_tail + "}";
  };
  // An attempt uses up the 200 ms whatever the owner made of it, but a limited request does not
  // start them again. In the three-step case the owner refuses at 0 ms, the request at 100 ms is
  // limited, and the one at 200 ms is applied because it is measured from the first. At 199 ms it
  // is still limited.
  const std::vector<ResizeCase> cases = {
      {"no right to act, display", false, true, true, {{0ms, std::nullopt, refused("not_authorized")}}},
      {"display row", true, false, true, {{0ms, std::nullopt, refused("not_resizable")}}},
      {"window without input owner", true, false, false, {{0ms, std::nullopt, refused("not_authorized")}}},
      {"applied as asked",
       true,
       true,
       false,
       {{0ms, ResizeApplied{800, 600},
         R"("constrained":false,"gen":7,"h":600,"ok":true,"op":"r","sid":4,"t":"window_resize_ack","w":800})"}}},
      {"applied smaller",
       true,
       true,
       false,
       {{0ms, ResizeApplied{640, 600},
         R"("constrained":true,"gen":7,"h":600,"ok":true,"op":"r","sid":4,"t":"window_resize_ack","w":640})"}}},
      {"owner refuses with its reason", true, true, false, {{0ms, ResizeRefused{"min_size"}, refused("min_size")}}},
      {"owner does not take it", true, true, false, {{0ms, std::nullopt, refused("not_available")}}},
      {"owner drops the outcome", true, true, false, {{0ms, ResizeNotApplied{}, refused("not_available")}}},
      {"second within 200 ms even after a refusal",
       true,
       true,
       false,
       {{0ms, ResizeRefused{"busy"}, refused("busy")},
        {100ms, std::nullopt, refused("rate_limited")},
        {100ms, ResizeApplied{800, 600},
         R"("constrained":false,"gen":7,"h":600,"ok":true,"op":"r","sid":4,"t":"window_resize_ack","w":800})"}}},
      {"199 ms is still too soon",
       true,
       true,
       false,
       {{0ms, ResizeNotApplied{}, refused("not_available")}, {199ms, std::nullopt, refused("rate_limited")}}},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto owner = std::make_shared<ScriptedOwner>();
      for (const ResizeStep& s : c.steps) {
        // Refusals before the owner is asked leave its script alone.
        const bool asked = s.outcome || s.reply.find("not_available") != std::string::npos;
        // Entries are queued only for steps that reach the owner. If the limited step at 100 ms
        // queued its none, the step at 200 ms would take that entry and answer "not_available"
        // instead of being applied.
        if (asked) owner->outcomes.push_back(s.outcome);
      }
      ActorControl actor(ActorControlParts{
          .session = nullptr,
          .may_act = [&] { return c.may_act; },
          .input = c.input ? owner : nullptr,
          .is_display_row = [&](std::uint32_t sid, std::uint32_t gen) { return c.display && sid == 4 && gen == 7; }});
      // These tests skip initialize, so the outbox has to be bound by hand before the first
      // dispatch; answers are sent there and not returned by the flow.
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      actor.bind_outbox(tx);
      for (const ResizeStep& s : c.steps) {
        co_await rt::sleep(s.after);
        ClientMessage m = decoded(R"({"t":"window_resize","op":"r","sid":4,"gen":7,"w":800,"h":600})");
        Flow f = actor.dispatch(m);
        // Even a request refused by the first check comes back as a waiting flow, since its answer
        // still has to be sent to the outbox. The item is there once the task has been awaited.
        CO_ASSERT_TRUE(f.kind() == Flow::Kind::wait);
        ControlResult r = co_await f.take_task();
        // A refused resize is an ordinary answer, not a control error: an error here would end the
        // viewer's control channel.
        EXPECT_TRUE(r.has_value());
        auto item = rx.try_recv();
        CO_ASSERT_TRUE(item.has_value());
        EXPECT_EQ(text_of(*item), "{" + s.reply);
      }
    }());
  }
}

// Input without the right to act is dropped quietly: the flow is handled, the owner sees nothing
// and the viewer gets no refusal. The right is asked again for each message, so flipping may_act
// between two clicks is enough to let the second one through.
TEST(ActorDispatch, InputNeedsTheRightToActAndOtherKindsGoBack) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto owner = std::make_shared<ScriptedOwner>();
    bool may_act = false;
    ActorControl actor(ActorControlParts{.session = nullptr, .may_act = [&] { return may_act; }, .input = owner});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    actor.bind_outbox(tx);
    ClientMessage click = decoded(R"({"t":"pclick","x":1,"y":2,"w":10,"h":10,"b":0,"n":2})");
    EXPECT_EQ(actor.dispatch(click).kind(), Flow::Kind::handled) << "dropped without the right to act";
    EXPECT_TRUE(owner->batch_sizes.empty());
    may_act = true;
    ClientMessage again = decoded(R"({"t":"pclick","x":1,"y":2,"w":10,"h":10,"b":0,"n":2})");
    Flow f = actor.dispatch(again);
    CO_ASSERT_TRUE(f.kind() == Flow::Kind::wait);
    EXPECT_TRUE((co_await f.take_task()).has_value());
    // One batch of five messages: the move, then a press and a release for each of the two clicks.
    EXPECT_EQ(owner->batch_sizes, (std::vector<std::uint32_t>{5}));
    ClientMessage refocus = decoded(R"({"t":"refocus","sid":0})");
    EXPECT_EQ(actor.dispatch(refocus).kind(), Flow::Kind::handled);
    // A "ka" message, whatever the variable is called. The authority does not know this kind and
    // hands it back, so that its caller can deal with it.
    ClientMessage caps = decoded(R"({"t":"ka"})");
    EXPECT_EQ(actor.dispatch(caps).kind(), Flow::Kind::not_handled);
    EXPECT_FALSE(rx.try_recv().has_value()) << "nothing is answered for input";
  }());
}

// A controller's first input can arrive before its route admits it, and dropping it would lose a
// key. It is therefore held, for at most kAdmitWait, until may_act turns true. A session without
// the controller role has no route to wait for, so its input is dropped at once.
TEST(ActorDispatch, TheControllersInputWaitsForItsRouteAndAWatchersDoesNot) {
  struct Case {
    std::string name;
    bool controller;                       // the session holds the controller role
    std::optional<rt::Duration> admitted;  // when its input route admits it; none: never
    rt::Duration waited;                   // how long the first key held the control stream
    std::vector<std::uint32_t> batches;    // what reached the owner: the key, then one more
  };
  // A batches value of {1, 1} means both keys arrived as batches of one message. When the route
  // never admits, the first key is held for the whole of kAdmitWait and then dropped, and the
  // second is dropped without a new wait.
  const std::vector<Case> cases = {
      {"route installed 30 ms after control", true, 30ms, 30ms, {1, 1}},
      {"route already admitting", true, 0ms, 0ms, {1, 1}},
      {"route never admits", true, std::nullopt, kAdmitWait, {}},
      {"a watcher", false, std::nullopt, 0ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto owner = std::make_shared<ScriptedOwner>();
      auto permissions = std::make_shared<testing::FixedPermissions>();
      // The fixed permissions refuse to act throughout, so delivery here depends on the may_act
      // callback alone; the permissions object supplies the controller role that decides whether
      // to wait.
      permissions->act = false;
      permissions->controller = c.controller;
      const rt::Instant start = rt::now();
      ActorControl actor(ActorControlParts{.session = nullptr,
                                           .may_act = [&] { return c.admitted && rt::now() - start >= *c.admitted; },
                                           .input = owner,
                                           .permissions = permissions});
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      actor.bind_outbox(tx);
      ClientMessage first = decoded(R"({"t":"key","c":30,"s":1})");
      Flow f = actor.dispatch(first);
      if (f.kind() == Flow::Kind::wait) EXPECT_TRUE((co_await f.take_task()).has_value());
      // Exact equality works because the clock is virtual. For the 30 ms case it shows that the
      // key is let go when the route admits it and not at the end of the full wait.
      EXPECT_EQ(rt::now() - start, c.waited);
      // Once the wait is spent (or was never due) the next key is not held again.
      ClientMessage second = decoded(R"({"t":"key","c":30,"s":0})");
      Flow g = actor.dispatch(second);
      // Taken after the dispatch and before the flow is awaited, so the comparison below measures
      // the waiting alone: it must take no time, whether or not the key is delivered.
      const rt::Instant second_at = rt::now();
      if (g.kind() == Flow::Kind::wait) EXPECT_TRUE((co_await g.take_task()).has_value());
      EXPECT_EQ(rt::now(), second_at);
      EXPECT_EQ(owner->batch_sizes, c.batches);
    }());
  }
}

// ---- with the real actor ---------------------------------------------------------------

TEST(ActorDispatch, StreamSubBecomesASessionCommandAndComesBackAsStreamAck) {
  // Kept outside the session's coroutine so that the answers can be compared as a whole once it
  // has ended, including the case where it left early.
  std::vector<std::string> answers;
  with_actor_session(viewer_admission(11), [&](std::shared_ptr<hc::handles::SessionHandle> handle) -> rt::Task<void> {
    ActorControl control(ActorControlParts{.session = handle, .may_act = [] { return true; }});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    control.bind_outbox(tx);
    for (std::string_view json :
         {R"({"t":"stream_sub","op":"sub-1","sids":[0,9]})", R"({"t":"stream_focus","op":"focus-1","sid":9})"}) {
      ClientMessage m = decoded(json);
      Flow f = control.dispatch(m);
      CO_ASSERT_TRUE(f.kind() == Flow::Kind::wait);
      // Awaiting the flow only hands the command to the actor and queues a route for its reply.
      // The control stream can then go on to the next message while the answer is still
      // outstanding.
      ControlResult queued = co_await f.take_task();
      CO_ASSERT_TRUE(queued.has_value());
      // As the push writer does: wait for the actor's reply under the kept operation.
      auto item = rx.try_recv();
      CO_ASSERT_TRUE(item.has_value());
      auto* pending = std::get_if<SessionFrame::ActorReply>(&item->item);
      CO_ASSERT_TRUE(pending != nullptr);
      auto body = co_await rt::timeout(5s, std::move(pending->route));
      CO_ASSERT_TRUE(body.has_value());
      // Two layers are unpacked here: the timeout was checked above, and an empty body means the
      // route closed without a reply. Otherwise the body is a function that frames the reply under
      // the operation stored beside the route, and it can itself fail.
      if (!*body) {
        answers.push_back("route closed");
        continue;
      }
      auto frame = (**body)(pending->operation);
      CO_ASSERT_TRUE(frame.has_value());
      answers.push_back(text_of(*frame));
    }
  });
  // Before the viewer's capabilities are latched the actor refuses extra
  // streams, and stream 9 does not exist: both answers come from the actor.
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"t":"stream_ack","op":"sub-1","ok":false,"sids":[],"reason":"no_multistream_wire"})",
                         R"({"t":"stream_ack","op":"focus-1","ok":false,"sids":[],"reason":"no_such_stream"})"}));
}

// ---- intents, catalogue and web data over the real actor ------------------------------

// A feedback book that records what the authority asks of it.
class RecordingFeedback final : public ActorFeedback {
 public:
  // Answers for the two queries, current_epoch and video_permitted. No epoch stands for a stream
  // without a live lane.
  std::optional<std::uint32_t> epoch;
  std::optional<bool> permitted;  // none: no hook attached
  // Only the calls that change something are logged, in order. The queries are left out, so an
  // empty list means that nothing was resumed or noted.
  std::vector<std::string> calls;

  void note_visibility(bool visible) override { calls.push_back(visible ? "note:1" : "note:0"); }
  void resume_actor_video() override { calls.emplace_back("resume_video"); }
  void discard_frozen_cut_evidence() override { calls.emplace_back("discard_cut"); }
  std::optional<std::uint32_t> current_epoch(std::uint32_t /*sid*/) override { return epoch; }
  std::optional<bool> video_permitted(std::uint32_t /*sid*/, std::uint32_t /*epoch*/) override { return permitted; }
  // Logged as sid, resume flag and generation: "resume_stream:0:1:0" is stream 0, resume true,
  // generation 0.
  void resume_actor_stream(std::uint32_t sid, bool resume, std::uint32_t generation) override {
    calls.push_back("resume_stream:" + std::to_string(sid) + ":" + std::to_string(static_cast<int>(resume)) + ":" +
                    std::to_string(generation));
  }
};

// Folds a flow into one result: a waiting flow is awaited, an ending one gives its error, and the
// rest count as success. Handled and not_handled look the same afterwards, so a test that cares
// which it was must check kind() itself. The flow is taken by value so that this coroutine owns it
// while its task runs.
rt::Task<ControlResult> run_flow(Flow f) {
  if (f.kind() == Flow::Kind::wait) co_return co_await f.take_task();
  if (f.kind() == Flow::Kind::end) co_return std::unexpected(f.error());
  co_return ControlResult{};
}

ClientMessage vis_message(bool on) { return decoded(on ? R"({"t":"vis","on":true})" : R"({"t":"vis","on":false})"); }

// Three things follow a page report by different rules. Each report is noted to the feedback; the
// shared count moves only when the state changes; and only the step from hidden to visible resumes
// the video, discards the frozen cut evidence and sets seen_visible.
TEST(ActorIntents, VisibilityKeepsTheVisibleCountInStepWithThePage) {
  struct Case {
    std::string name;
    std::vector<bool> reports;
    std::int64_t count_change;  // against the count after initialize
    std::vector<std::string> calls;
    bool seen_visible;
  };
  // Initialize has already counted the session as visible. Two hidden reports therefore take away
  // one and not two, and a first visible report is no change: it adds nothing and leaves
  // seen_visible false. Hidden then visible is -1 + 1 = 0 for the count, yet the resume calls
  // still run, in this order.
  const std::vector<Case> cases = {
      {"hidden twice uncounts once", {false, false}, -1, {"note:0", "note:0"}, false},
      {"visible while visible changes no count", {true}, 0, {"note:1"}, false},
      {"hidden then visible again", {false, true}, 0, {"note:0", "note:1", "resume_video", "discard_cut"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_actor_session(viewer_admission(11), [&](std::shared_ptr<hc::handles::SessionHandle> handle) -> rt::Task<void> {
      auto feedback = std::make_shared<RecordingFeedback>();
      auto viewers = std::make_shared<VisibleViewers>();
      ActorControl actor(ActorControlParts{.session = handle, .feedback = feedback, .visible_viewers = viewers});
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      auto seen = std::make_shared<std::atomic<bool>>(false);
      const std::uint64_t before = viewers->count();
      ActorControl::Inputs inputs{.outbox = tx, .seen_visible = seen};
      auto wiring = co_await actor.initialize(std::move(inputs));
      CO_ASSERT_TRUE(wiring.has_value());
      EXPECT_EQ(viewers->count(), before + 1) << "initialize counts the session visible";
      const std::uint64_t counted = viewers->count();
      for (bool on : c.reports) {
        ClientMessage m = vis_message(on);
        EXPECT_TRUE((co_await run_flow(actor.dispatch(m))).has_value());
      }
      // The counts are unsigned, so both are made signed before subtracting; otherwise the
      // expected -1 would wrap round.
      EXPECT_EQ(static_cast<std::int64_t>(viewers->count()) - static_cast<std::int64_t>(counted), c.count_change);
      EXPECT_EQ(feedback->calls, c.calls);
      EXPECT_EQ(seen->load(), c.seen_visible);
      EXPECT_FALSE(rx.try_recv().has_value()) << "visibility has no answer";
    });
  }
}

// The visibility the actor holds for its one session, once it holds `want`
// (it takes the submission in its own turn); none when it never comes to.
rt::Task<std::optional<bool>> actor_holds_visible(hc::actor_loop::ActorHandle& actor_host, bool want) {
  std::optional<bool> seen;
  // The actor takes submissions in its own turn, so one dump straight after a submission may still
  // show the old value; each round dumps, then yields. The loop stops at the first match, which
  // shows that the actor holds the value at that moment, not that it keeps it. After 1000 rounds
  // the last value read is returned, and the caller's comparison fails.
  for (int turn = 0; turn < 1000 && seen != want; ++turn) {
    auto dumping = actor_host.dump();
    auto dumped = co_await std::move(dumping);
    // With no dump, or with a number of sessions other than one, there is no single visibility to
    // report.
    if (!dumped || !*dumped || (*dumped)->sections.sessions.size() != 1) co_return std::nullopt;
    seen = (*dumped)->sections.sessions.front().visible;
    co_await rt::yield_now();
  }
  co_return seen;
}

// A controller whose lease ran out is hidden to the actor, which then hands
// its control on as from a hidden page, until a pong renews the lease,
// whatever the page reports meanwhile; renewed, it is as its page last said.
TEST(ActorIntents, ALapsedLeaseHidesTheSessionFromTheActorUntilRenewed) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto world = std::make_shared<hc::synthetic_world::SyntheticWorld>();
    auto actor_host = testing::spawn_actor(testing::one_display_ports(world));
    auto admitted = co_await testing::admit_viewer(actor_host, viewer_admission(31));
    if (admitted) {
      ActorControl actor(ActorControlParts{.session = admitted->activated.handle});
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      ActorControl::Inputs inputs{.outbox = tx};
      auto wiring = co_await actor.initialize(std::move(inputs));
      EXPECT_TRUE(wiring.has_value() && wiring->on_lapse);
      // An if rather than CO_ASSERT_TRUE, whose co_return would skip stop_actor at the end. The
      // expectation above has already recorded the failure.
      if (wiring && wiring->on_lapse) {
        ClientMessage shown = vis_message(true);
        EXPECT_TRUE((co_await run_flow(actor.dispatch(shown))).has_value());
        EXPECT_EQ(co_await actor_holds_visible(actor_host, true), true);
        // The argument is true for a lapse and false for a renewal. What the actor is told
        // combines two facts kept apart: whether the lease has lapsed and what the page last
        // reported. It sees the session as visible only when the lease is held and the page is
        // shown.
        wiring->on_lapse(true);
        EXPECT_EQ(co_await actor_holds_visible(actor_host, false), false) << "lapsed: hidden";
        ClientMessage again = vis_message(true);
        EXPECT_TRUE((co_await run_flow(actor.dispatch(again))).has_value());
        EXPECT_EQ(co_await actor_holds_visible(actor_host, false), false) << "the page's report keeps it hidden";
        wiring->on_lapse(false);
        EXPECT_EQ(co_await actor_holds_visible(actor_host, true), true) << "renewed: as the page said";
        // The opposite trace: the page goes hidden during the second lapse, so the renewal has to
        // leave the session hidden. A renewal that simply showed the session again would pass the
        // first half and fail here.
        wiring->on_lapse(true);
        ClientMessage hidden = vis_message(false);
        EXPECT_TRUE((co_await run_flow(actor.dispatch(hidden))).has_value());
        wiring->on_lapse(false);
        EXPECT_EQ(co_await actor_holds_visible(actor_host, false), false) << "renewed while its page is hidden";
      }
    }
    co_await testing::stop_actor(actor_host);
  }());
}

// A stream is resumed when the report says visible, the actor accepts it and the video was not
// permitted before. The last condition keeps a stream that is already running from being resumed a
// second time.
TEST(ActorIntents, StreamVisibilityResumesOnlyAStreamWhoseVideoWasNotPermitted) {
  struct Case {
    std::string name;
    std::uint32_t sid;  // 5 does not exist: the actor refuses
    bool on;
    std::optional<std::uint32_t> epoch;
    std::optional<bool> permitted;
    std::vector<std::string> calls;
  };
  // Without an epoch there is no lane, which counts as not permitted, so the stream is resumed.
  // With epoch 3 but no hook to ask, the live lane counts as permitted and nothing happens. Stream
  // 5 would qualify by its epoch and permission, but the actor's refusal comes first and the
  // viewer is not told.
  const std::vector<Case> cases = {
      {"not permitted before", 0, true, 3, false, {"resume_stream:0:1:0"}},
      {"no hook: a live lane counts as permitted", 0, true, 3, std::nullopt, {}},
      {"permitted before", 0, true, 3, true, {}},
      {"no live lane counts as not permitted", 0, true, std::nullopt, std::nullopt, {"resume_stream:0:1:0"}},
      {"hidden resumes nothing", 0, false, 3, false, {}},
      {"refused by the actor is silent", 5, true, 3, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_actor_session(viewer_admission(11), [&](std::shared_ptr<hc::handles::SessionHandle> handle) -> rt::Task<void> {
      auto feedback = std::make_shared<RecordingFeedback>();
      feedback->epoch = c.epoch;
      feedback->permitted = c.permitted;
      ActorControl actor(ActorControlParts{.session = handle, .feedback = feedback});
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      actor.bind_outbox(tx);
      ClientMessage m = decoded(R"({"t":"stream_vis","sid":)" + std::to_string(c.sid) + R"(,"gen":0,"on":)" +
                                (c.on ? "true" : "false") + "}");
      EXPECT_TRUE((co_await run_flow(actor.dispatch(m))).has_value());
      EXPECT_EQ(feedback->calls, c.calls);
      EXPECT_FALSE(rx.try_recv().has_value());
    });
  }
}

// The two refusals are treated differently on purpose of the contract checked here: a page
// visibility the actor will not commit ends the control channel, while a refused source or stream
// visibility leaves it running and sends nothing.
TEST(ActorIntents, RefusedVisibilityEndsTheChannelAndRefusedSourceIsSilent) {
  with_actor_session(viewer_admission(11), [](std::shared_ptr<hc::handles::SessionHandle> handle) -> rt::Task<void> {
    ActorControl actor(ActorControlParts{.session = handle});
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    actor.bind_outbox(tx);
    ClientMessage source = decoded(R"({"t":"set_source","kind":"display","id":1})");
    EXPECT_TRUE((co_await run_flow(actor.dispatch(source))).has_value()) << "a refused source is silent";
    EXPECT_FALSE(rx.try_recv().has_value());
  });
  with_actor_session(
      viewer_admission(11),
      [](std::shared_ptr<hc::handles::SessionHandle> handle) -> rt::Task<void> {
        ActorControl actor(ActorControlParts{.session = handle});
        auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
        actor.bind_outbox(tx);
        ClientMessage m = vis_message(false);
        ControlResult r = co_await run_flow(actor.dispatch(m));
        // The only failing result in this test. An error from the flow is what ends the channel,
        // and its text begins with the step that failed, with the actor's reason after it.
        CO_ASSERT_TRUE(!r.has_value());
        EXPECT_TRUE(r.error().text.starts_with("visibility commit: ")) << r.error().text;
        ClientMessage stream = decoded(R"({"t":"stream_vis","sid":0,"gen":0,"on":true})");
        EXPECT_TRUE((co_await run_flow(actor.dispatch(stream))).has_value()) << "a refused stream_vis is silent";
      },
      true);
}

// ---- web data -------------------------------------------------------------------------

// Answers each read after `delay` with the scripted answer.
class ScriptedWebData final : public WebDataSource {
 public:
  // Holds a read open for this long, so that a second request can find it running or the
  // authority's time limit can pass first.
  rt::Duration delay{0};
  std::expected<WebDataAnswer, std::string> answer = WebDataAnswer{200, "{}"};
  std::vector<std::string> targets;

  rt::Task<std::expected<WebDataAnswer, std::string>> read_catalog(std::string target) override {
    targets.push_back(target);
    co_await rt::sleep(delay);
    co_return answer;
  }
};

// The body travels as a JSON string, not as nested JSON, so its quotes are escaped:
// {"error":"busy"} is sent as "{\"error\":\"busy\"}". Members are in byte order: body, id, status,
// t.
std::string wd_reply(std::uint32_t id, int status, std::string_view body_json) {
  std::string body;
  append_json_string(body, body_json);
  return R"({"body":)" + body + R"(,"id":)" + std::to_string(id) + R"(,"status":)" + std::to_string(status) +
         R"(,"t":"wd_reply"})";
}

// On any other kind of item this records a failure and returns an empty string instead of
// throwing, so the remaining replies are still collected and compared.
std::string text_of_webdata(const SessionFrame& item) {
  const auto* wd = std::get_if<SessionFrame::WebData>(&item.item);
  EXPECT_NE(wd, nullptr) << "web-data replies go as WebData items";
  return wd != nullptr ? text_of(*wd->frame) : std::string();
}

// At most one read runs per session. A request is answered through the outbox with a status, and
// its flow succeeds whatever that status is, so a failed, slow or forbidden read does not end the
// control channel.
TEST(ActorWebData, OneReadPerSessionBusyBeforePermissionAndBoundedAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> methods;  // one "wd" each, id 1, 2, …, all sent before the read ends
    bool principal = true;
    rt::Duration delay{0};
    std::expected<WebDataAnswer, std::string> answer = WebDataAnswer{200, R"({"sources":[]})"};
    std::vector<std::string> replies;  // in outbox order
  };
  // The body alone already has the length of the frame limit, so with id, status and the other
  // members around it the reply is over the limit and is replaced by a 413.
  const std::string big(kWebDataFrameLimit, 'x');
  // Methods other than an exact "GET" get no reply at all, not even an error. In the busy case the
  // 429 for id 2 is queued at once and the 200 for id 1 follows when its read ends after 1 s, so
  // the replies are in the reverse order of the requests. The 6 s read passes the five-second
  // limit and answers 504.
  const std::vector<Case> cases = {
      {"answered",
       {"GET"},
       true,
       0ms,
       WebDataAnswer{200, R"({"sources":[]})"},
       {wd_reply(1, 200, R"({"sources":[]})")}},
      {"methods are case-sensitive", {"get", "POST"}, true, 0ms, WebDataAnswer{200, "{}"}, {}},
      {"no catalogue permission",
       {"GET"},
       false,
       0ms,
       WebDataAnswer{200, "{}"},
       {wd_reply(1, 403, R"({"error":"catalog permission required"})")}},
      {"second read while the first runs is busy, even without permission",
       {"GET", "GET"},
       true,
       1s,
       WebDataAnswer{200, "{}"},
       {wd_reply(2, 429, R"({"error":"busy"})"), wd_reply(1, 200, "{}")}},
      {"slower than five seconds",
       {"GET"},
       true,
       6s,
       WebDataAnswer{200, "{}"},
       {wd_reply(1, 504, R"({"error":"timeout"})")}},
      {"a failed read answers its text",
       {"GET"},
       true,
       0ms,
       std::unexpected(std::string("bad \"query\"")),
       {wd_reply(1, 500, R"({"error":"bad \"query\""})")}},
      {"too large", {"GET"}, true, 0ms, WebDataAnswer{200, big}, {wd_reply(1, 413, R"({"error":"reply too large"})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto source = std::make_shared<ScriptedWebData>();
      source->delay = c.delay;
      source->answer = c.answer;
      // The busy case asks the second time without permission.
      int asked = 0;
      // The post-increment lets only the first question get a yes. In the busy case a second
      // request checked for permission first would be answered 403; the expected 429 shows that
      // the running read is checked before permission.
      ActorControl actor(
          ActorControlParts{.is_control_principal = [&] { return c.principal && asked++ == 0; }, .webdata = source});
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      actor.bind_outbox(tx);
      std::uint32_t id = 0;
      for (const std::string& method : c.methods) {
        ClientMessage m = decoded(R"({"t":"wd","id":)" + std::to_string(++id) + R"(,"method":")" + method +
                                  R"(","target":"CaptureSources"})");
        // Returns before the read has ended; otherwise the second "wd" of the busy case would find
        // the first one finished.
        EXPECT_TRUE((co_await run_flow(actor.dispatch(m))).has_value());
      }
      // Longer than both the slowest scripted read, 6 s, and the five-second limit, so a late
      // second answer to a timed-out request would show up as an extra reply.
      co_await rt::sleep(10s);  // every read has ended
      std::vector<std::string> got;
      while (auto item = rx.try_recv()) got.push_back(text_of_webdata(*item));
      EXPECT_EQ(got, c.replies);
    }());
  }
}

// Every state code the actor publishes, as the viewer reads it; a code the
// actor never publishes leaves its row out rather than invent a state.
TEST(ActorFrames, WorkspaceRowsShowTheActorsStateCodes) {
  using hc::model::stream::SourceSel;
  struct Case {
    std::uint8_t code;
    std::string shown;  // empty: the row is left out
  };
  // Codes 0 to 3 share the state "paused" and differ in the reason, which the other states do not
  // have. Codes 6 and 9 have no text, and their row is dropped while the frame itself is still
  // sent.
  const Case cases[] = {
      {0, R"("state":"paused","reason":"capture-paused")"},
      {1, R"("state":"paused","reason":"minimized")"},
      {2, R"("state":"paused","reason":"not-visible")"},
      {3, R"("state":"paused","reason":"secure-desktop")"},
      {4, R"("state":"starting")"},
      {5, R"("state":"active")"},
      {6, ""},
      {7, R"("state":"failed")"},
      {8, R"("state":"stopping")"},
      {9, ""},
  };
  for (const Case& c : cases) {
    // The row is given as source, label, stream, generation and state code. The label holds quotes
    // on purpose: it is free text and must come out escaped.
    const WorkspaceSnapshot snapshot{
        {{SourceSel::window(42), "Notes \"draft\"", hc::ids::StreamId{3}, hc::ids::Generation{2}, c.code}},
        hc::ids::WorkspaceRevision{7}};
    const std::string want = c.shown.empty() ? R"({"t":"workspace","streams":[]})"
                                             : R"({"t":"workspace","streams":[{"sid":3,"gen":2,)" + c.shown +
                                                   R"(,"kind":"window","id":42,"label":"Notes \"draft\""}]})";
    EXPECT_EQ(text_of(actor_workspace_frame(snapshot)), want) << int{c.code};
  }
}

// The rows keep the actor's order (it publishes them in stream order).
TEST(ActorFrames, WorkspaceRowsKeepTheSnapshotsOrder) {
  using hc::model::stream::SourceSel;
  const WorkspaceSnapshot snapshot{{{SourceSel::display(1), "A", hc::ids::StreamId{0}, hc::ids::Generation{1}, 5},
                                    {SourceSel::window(9), "B", hc::ids::StreamId{4}, hc::ids::Generation{1}, 4}},
                                   hc::ids::WorkspaceRevision{2}};
  EXPECT_EQ(text_of(actor_workspace_frame(snapshot)),
            R"({"t":"workspace","streams":[{"sid":0,"gen":1,"state":"active","kind":"display","id":1,"label":"A"},)"
            R"({"sid":4,"gen":1,"state":"starting","kind":"window","id":9,"label":"B"}]})");
}

// Having no snapshot yet and having one without rows look the same to the viewer: an empty list.
// An empty catalogue audience is different, since it means that nothing may be enumerated, and it
// gives an error instead of an empty frame.
TEST(ActorFrames, WorkspaceFrameOfNoSnapshotOrNoRowsIsEmpty) {
  EXPECT_EQ(text_of(actor_workspace_frame(std::nullopt)), R"({"t":"workspace","streams":[]})");
  EXPECT_EQ(text_of(actor_workspace_frame(WorkspaceSnapshot{})), R"({"t":"workspace","streams":[]})");
  EXPECT_EQ(actor_catalog_frame(CatalogAudience{}).error().text, "catalog has no enumeration authority");
}

// ---- initialize and the capability commit ------------------------------------------------

class ScriptedCatalog final : public ActorCatalog {
 public:
  // None stands for a refusal by the actor, which initialize tolerates. An audience that is
  // present but empty is a failure instead.
  std::optional<CatalogAudience> audience;
  int asked = 0;
  rt::Task<std::optional<CatalogAudience>> list_catalog() override {
    ++asked;
    co_return audience;
  }
};

// Initialize queues the workspace subscription first and then, for a control principal only, the
// catalogue. The order matters to the test below, which takes the first item as the subscription
// and expects just "sources" after it.
TEST(ActorInitialize, WorkspaceSubscriptionFirstThenTheCatalogueForAControlPrincipal) {
  struct Case {
    std::string name;
    bool principal;
    std::optional<CatalogAudience> audience;  // none: the actor refuses
    bool outbox_open;
    std::string error;                // empty: initialize succeeds
    std::vector<std::string> frames;  // the items after the workspace subscription
  };
  const CatalogAudience display7{SourceRef{SourceKind::display, 7}};
  // A refusal and an empty audience part ways here: the first leaves out the catalogue and
  // initialize succeeds, the second fails it. With the outbox closed, initialize fails too,
  // because its items can no longer be delivered.
  const std::vector<Case> cases = {
      {"control principal gets the sources", true, display7, true, "", {"sources"}},
      {"not a principal: no catalogue", false, display7, true, "", {}},
      {"refused catalogue sends nothing", true, std::nullopt, true, "", {}},
      {"no enumeration authority fails", true, CatalogAudience{}, true, "catalog has no enumeration authority", {}},
      {"closed outbox fails", true, display7, false, "control outbox closed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      auto catalog = std::make_shared<ScriptedCatalog>();
      catalog->audience = c.audience;
      auto [ws_tx, ws_rx] = rt::watch::channel<std::optional<WorkspaceSnapshot>>(std::nullopt);
      auto retirement = control_liveness::Retirement::none();
      ActorControl actor(ActorControlParts{.is_control_principal = [&] { return c.principal; },
                                           .catalog = catalog,
                                           .workspace = ws_rx,
                                           .retirement = retirement,
                                           .connection_id = 9});
      EXPECT_EQ(actor.retirement(nullptr), retirement) << "the retirement it was built with";
      EXPECT_TRUE(actor.lease_in_use()) << "a session root's retirement brings the lease";
      EXPECT_FALSE(ActorControl(ActorControlParts{}).lease_in_use()) << "nothing to retire: no lease";
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
      // The receiver is closed before initialize runs, so its first send already fails.
      if (!c.outbox_open) rx.close();
      ActorControl::Inputs inputs{.outbox = tx};
      auto wiring = co_await actor.initialize(std::move(inputs));
      if (!c.error.empty()) {
        CO_ASSERT_TRUE(!wiring.has_value());
        EXPECT_EQ(wiring.error().text, c.error);
        co_return;
      }
      CO_ASSERT_TRUE(wiring.has_value());
      EXPECT_EQ(wiring->connection_id, 9U);
      EXPECT_TRUE(wiring->liveness_enabled);
      auto first = rx.try_recv();
      CO_ASSERT_TRUE(first.has_value());
      auto* subscription = std::get_if<SessionFrame::Workspace>(&first->item);
      CO_ASSERT_TRUE(subscription != nullptr);
      // The subscription frames the snapshot current when the writer takes it.
      ws_tx.send_replace(WorkspaceSnapshot{
          {{hc::model::stream::SourceSel::display(0), "Main", hc::ids::StreamId{0}, hc::ids::Generation{1}, 5}},
          hc::ids::WorkspaceRevision{1}});
      EXPECT_EQ(
          text_of(subscription->frame_current()),
          R"({"t":"workspace","streams":[{"sid":0,"gen":1,"state":"active","kind":"display","id":0,"label":"Main"}]})");
      std::vector<std::string> rest;
      while (auto item = rx.try_recv()) {
        // The sources go out as a ControlOnly item, not as a plain Frame, so text_of on the item
        // itself would throw here.
        const auto* only = std::get_if<SessionFrame::ControlOnly>(&item->item);
        CO_ASSERT_TRUE(only != nullptr);
        EXPECT_EQ(text_of(*only->frame), R"({"t":"sources","current":{"kind":"display","id":7}})");
        rest.emplace_back("sources");
      }
      EXPECT_EQ(rest, c.frames);
      CO_ASSERT_TRUE(wiring->push != nullptr);
      // The snapshot published above is still news to the push source, although the subscription
      // has already framed it: reading it there does not mark it as seen here. Both give the same
      // text because they frame the same snapshot.
      auto pushed = co_await wiring->push->changed();
      CO_ASSERT_TRUE(pushed.has_value());
      EXPECT_EQ(text_of(*pushed), text_of(subscription->frame_current()));
    }());
  }
}

// The inner scope ends the authority's life before the last check. A session still counted must
// give its place back then, and one already hidden must not give it back twice: with the count at
// before + 1, hiding lowers it to before, and a second lowering would go below that.
TEST(ActorInitialize, DroppingTheAuthorityGivesTheVisibleCountBackUnlessHidden) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "visible");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([hidden]() -> rt::Task<void> {
      auto viewers = std::make_shared<VisibleViewers>();
      const std::uint64_t before = viewers->count();
      {
        ActorControl actor(ActorControlParts{.visible_viewers = viewers});
        auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
        ActorControl::Inputs inputs{.outbox = tx};
        CO_ASSERT_TRUE((co_await actor.initialize(std::move(inputs))).has_value());
        EXPECT_EQ(viewers->count(), before + 1);
        if (hidden) {
          // As a committed "vis" false leaves it: uncounted and recorded hidden.
          std::lock_guard lock(actor.visibility_record()->mutex);
          // The flag and the count change together under the record's mutex. The flag tells the
          // destructor that the place was already given back; lowering without setting it would
          // make the destructor lower once more.
          actor.visibility_record()->hidden = true;
          viewers->lower();
        }
      }
      EXPECT_EQ(viewers->count(), before);
    }());
  }
}

// The viewer's capabilities have to be committed to the actor before extra streams can be used, so
// a refused commit ends the channel instead of being passed over. No outbox is bound: the refusal
// comes back as the flow's error and not as a frame.
TEST(ActorIntents, CapabilityCommitRefusedEndsWithTheRefusal) {
  with_actor_session(
      viewer_admission(11),
      [](std::shared_ptr<hc::handles::SessionHandle> handle) -> rt::Task<void> {
        ActorControl actor(ActorControlParts{.session = handle, .wire_latched = [] { return true; }});
        ClientMessage caps = decoded(R"({"t":"caps","multistream":true,"max_streams":4})");
        ControlResult r = co_await run_flow(actor.capability_latched(caps));
        CO_ASSERT_TRUE(!r.has_value());
        // Only the start is compared, up to the opening bracket, so the test does not depend on
        // the detail the refusal carries.
        EXPECT_TRUE(r.error().text.starts_with("capability commit: NotAccepted(")) << r.error().text;
      },
      true);
}

}  // namespace
}  // namespace tavric_host::control::authority
