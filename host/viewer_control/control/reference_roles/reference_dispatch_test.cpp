/*
 * Feeds scripted viewer messages through a ReferenceDispatch built on fakes and real channels,
 * then reads the replies back out of the outbox. Both helpers play the part of the control loop:
 * they dispatch a message and, if the flow is a wait, await its task before the next one. The
 * first pair of helper and test covers the sorting of messages and the stream answers, the second
 * the web-data read against a slow source. Virtual time lets the timeouts and sleeps pass without
 * real waiting.
 */
#include "host/viewer_control/control/reference_roles/reference_dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
namespace sm = stream_mgr;
using Message = input::ClientMessage;

// What a scripted run left behind. `kinds` has one entry per message, but `answers` and `errors`
// grow only when there is something to add, so their indexes do not line up with it.
struct Outcome {
  std::vector<std::string> kinds;  // of each message's flow
  std::vector<std::string> answers;
  std::vector<std::string> errors;
  std::uint64_t viewers = 0;
};

std::string kind_of(const Flow& flow) {
  switch (flow.kind()) {
    case Flow::Kind::handled: return "handled";
    case Flow::Kind::not_handled: return "not_handled";
    case Flow::Kind::wait: return "wait";
    case Flow::Kind::end: return "end";
  }
  return "?";
}

rt::Task<void> run(std::vector<Message> messages, Outcome& out) {
  auto chains = std::make_shared<sm::testing::FakeChains>();
  auto viewers = std::make_shared<VisibleViewers>();
  // Starts the count at 1, so that a final 0 shows the visibility message really lowered it.
  viewers->raise();
  auto [tx, rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
  auto [subs_tx, subs_rx] = rt::watch::channel(stream_supervisor::DesiredSubs{});
  // applied_tx stays open but nothing is sent on it, so the applied generation remains 0. A
  // subscription waiting for generation 1 therefore runs into its time bound.
  auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
  ReferenceStreamParts parts{
      .ports = {.manager = std::make_shared<sm::StreamManager>(chains)},
      .may_act = [] { return true; },
      .supervisor_enabled = [] { return true; },
      .multistream_latched = [] { return true; },
      .supervised = true,
  };
  ReferenceDispatch decide(ReferenceRoles({.visible_viewers = viewers}),
                           std::make_unique<ReferenceStreams>(
                               std::move(parts), ReferenceStreamChannels{.outbox = std::move(tx),
                                                                         .desired_subs = std::move(subs_tx),
                                                                         .applied_gen = std::move(applied_rx)}));
  for (Message& message : messages) {
    Flow flow = decide.dispatch(message);
    out.kinds.push_back(kind_of(flow));
    // Only a waiting flow has a task to take. Awaiting it before the next dispatch also keeps the
    // answers in the order of the messages.
    if (flow.kind() != Flow::Kind::wait) continue;
    auto task = flow.take_task();
    const ControlResult result = co_await std::move(task);
    if (!result) out.errors.push_back(result.error().text);
  }
  // The requests have all been awaited, so their answers are already queued. A waiting receive
  // would hang once the queue is empty, because the dispatcher still holds a sender and the
  // channel is not closed.
  while (auto item = rx.try_recv()) {
    const FrameBuf& frame = *std::get<SessionFrame::Frame>(item->item).frame;
    // The JSON text begins at the fifth byte of the frame; the four before it are skipped.
    out.answers.emplace_back(frame.begin() + 4, frame.end());
  }
  // Read while the dispatcher is still alive, so the count cannot be the effect of its teardown.
  out.viewers = viewers->count();
}

TEST(ReferenceDispatch, DecidesItsOwnMessagesAndHandsTheRestBack) {
  // The stream fakes and the global log outlive a single test, so both are set up here and put
  // back after the run.
  sm::testing::reset();
  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter::parse("error").value());
  std::vector<Message> messages;
  messages.emplace_back(Message::Claim{});
  messages.emplace_back(Message::Visible{.on = false});
  messages.emplace_back(Message::StreamVisible{.sid = 1, .gen = 1, .on = true});
  messages.emplace_back(Message::StreamAdd{.op = "a1", .kind = "window", .id = 7});  // not registered
  messages.emplace_back(Message::PrimaryCapture{.op = "p1", .enabled = true});
  messages.emplace_back(Message::StreamFocus{.op = "f1", .sid = 3});  // no such lane
  messages.emplace_back(Message::ControlReady{});
  messages.emplace_back(Message::StreamSub{.op = "s1", .sids = {0}});  // the media side never applies it
  Outcome out;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(run(std::move(messages), out));
  platform::log::testing::reset_global();
  sm::testing::reset();

  // A stream request is a wait even when it ends up refused, as "a1", "p1" and "f1" are: the kind
  // tells how the loop must proceed, not whether the request succeeded.
  EXPECT_EQ(out.kinds,
            (std::vector<std::string>{"handled", "handled", "handled", "wait", "wait", "wait", "not_handled", "wait"}));
  EXPECT_EQ(out.viewers, 0u);
  EXPECT_EQ(out.answers, (std::vector<std::string>{
                             R"({"t":"stream_ack","op":"a1","ok":false,"sids":[],"reason":"unsupported"})",
                             R"({"t":"stream_ack","op":"p1","ok":false,"sids":[],"reason":"unsupported"})",
                             R"({"t":"stream_ack","op":"f1","ok":false,"sids":[],"reason":"no_such_stream"})",
                             R"({"t":"stream_ack","op":"s1","ok":false,"sids":[],"reason":"reconcile_timeout"})",
                         }));
  // Four requests were answered with ok false, but only "s1" also ends in an error; the other
  // three pass through finish(), which reports success.
  EXPECT_EQ(out.errors, std::vector<std::string>{"media side failed to apply subscription gen 1 within bounds"});
}

// Answers every catalogue query after a second.
class SlowCatalog final : public WebDataSource {
 public:
  rt::Task<std::expected<WebDataAnswer, std::string>> read_catalog(std::string target) override {
    // Long enough for the read of id 1 to be still running when id 3 is dispatched.
    co_await rt::sleep(std::chrono::seconds(1));
    co_return WebDataAnswer{.status = 200, .body = R"({"target":")" + target + R"("})"};
  }
};

// Sends three requests through a fresh dispatcher and collects the replies. The streams and the
// web-data side get copies of the same sender, so whatever either of them queues arrives at rx.
rt::Task<void> read_web_data(bool may_read, std::vector<std::string>& replies) {
  auto [tx, rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
  auto [subs_tx, subs_rx] = rt::watch::channel(stream_supervisor::DesiredSubs{});
  auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
  ReferenceDispatch decide(
      ReferenceRoles({}),
      std::make_unique<ReferenceStreams>(
          ReferenceStreamParts{},
          ReferenceStreamChannels{
              .outbox = tx, .desired_subs = std::move(subs_tx), .applied_gen = std::move(applied_rx)}),
      ReferenceWebData{
          .source = std::make_shared<SlowCatalog>(), .outbox = tx, .may_read = [may_read] { return may_read; }});
  // With permission, id 1 starts the read, id 2 is dropped for its lower-case method and id 3
  // finds the read busy. Without it, ids 1 and 3 are refused and id 2 is still dropped.
  for (auto [id, method] : std::vector<std::pair<std::uint32_t, std::string>>{{1, "GET"}, {2, "get"}, {3, "GET"}}) {
    Message message(Message::WebData{.id = id, .method = method, .target = "sources"});
    Flow flow = decide.dispatch(message);
    if (flow.kind() == Flow::Kind::wait) {
      auto task = flow.take_task();
      (void)co_await std::move(task);
    }
  }
  // An accepted read is not awaited above, so its reply needs time to arrive: two seconds cover
  // the catalogue's one. Draining the queue straight away would miss the answer to id 1.
  co_await rt::sleep(std::chrono::seconds(2));
  while (auto item = rx.try_recv()) {
    const FrameBuf& frame = *std::get<SessionFrame::WebData>(item->item).frame;
    replies.emplace_back(frame.begin() + 4, frame.end());
  }
}

TEST(ReferenceDispatch, OneWebDataReadAtATimeAndOnlyForAViewerWhoMayRead) {
  std::vector<std::string> replies;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(read_web_data(true, replies));
  // "get" is dropped; the third comes while the first still runs.
  ASSERT_EQ(replies.size(), 2u);
  // The refusal of id 3 is queued at once, while the answer to id 1 comes a second later, so the
  // replies are in the reverse order of the requests.
  EXPECT_NE(replies[0].find(R"("id":3)"), std::string::npos) << replies[0];
  EXPECT_NE(replies[0].find(R"("status":429)"), std::string::npos) << replies[0];
  EXPECT_NE(replies[1].find(R"("id":1)"), std::string::npos) << replies[1];
  EXPECT_NE(replies[1].find(R"("status":200)"), std::string::npos) << replies[1];

  // The helper appends, so the two replies of the first run have to go before the next count.
  replies.clear();
  runtime.block_on(read_web_data(false, replies));
  // Two replies rather than three, because the method is checked before the permission. The second
  // is 403 and not 429, since the refused id 1 never started a read.
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) EXPECT_NE(reply.find(R"("status":403)"), std::string::npos) << reply;
}

}  // namespace
}  // namespace tavric_host::control::authority
