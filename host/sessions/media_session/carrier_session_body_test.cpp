/*
 * Runs whole viewer sessions on an in-memory carrier, with the test acting as the viewer, and
 * checks what a session leaves behind. Each test builds a Host, then blocks a virtual-time runtime
 * on a coroutine that starts the session, plays the viewer's part and joins the session before
 * returning. Results come back through reference parameters, so the test's locals must live until
 * block_on returns. Checks on counts and released streams follow the join, when the session has
 * let go of what it held.
 */
#include "host/sessions/media_session/carrier_session_body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/media/carrier/testing/control_frames.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/sessions/media_exclusivity/media_mode.h"
#include "host/viewer_control/role_adapter/testing/fakes.h"
#include "host/viewer_control/session_registry/session_registry.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::media_session {
namespace {

namespace rt = platform::runtime;
namespace sr = session_registry;
namespace ss = stream_supervisor;
using carrier::testing::MemoryCarrier;

using carrier::testing::read_until;

// A session that opened no streams of its own; what was released is noted.
class NoStreams final : public session_shutdown::OwnedStreams {
 public:
  // The empty answer says there was no stream to release; the owner id is kept so a test can check
  // on whose behalf the call came.
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t owner) override {
    released.push_back(owner);
    return {};
  }
  void settle(std::uint64_t owner) override { settled.push_back(owner); }
  std::vector<std::uint64_t> released;
  std::vector<std::uint64_t> settled;
};

// What the sessions of one test share. Services are copied into a session, but the copies point to
// the same counter and exclusivity object, so the test reads the session's effect through its own
// copy.
struct Host {
  // Started inside the runtime, on the first session.
  std::shared_ptr<sr::SessionRegistry> registry;
  std::shared_ptr<control::authority::VisibleViewers> viewers = std::make_shared<control::authority::VisibleViewers>();
  // The sender stays here, so the channel keeps its sending end for as long as the Host lives,
  // while a session gets a copy of the receiver.
  std::pair<rt::watch::Sender<control::LadderState>, rt::watch::Receiver<control::LadderState>> ladder =
      rt::watch::channel(control::LadderState{});
  SessionServices services;
  std::shared_ptr<NoStreams> streams = std::make_shared<NoStreams>();

  // Call it from inside a running runtime, because the first call starts the registry. Later calls
  // reuse that registry, so a second session on the same Host meets whatever the first one left in
  // it. The callback captures the shared pointers themselves and not the Host.
  CarrierSessionParts parts() {
    if (!registry) {
      registry = sr::SessionRegistry::start(std::make_shared<role_adapter::testing::RecordingExecutor>(
                                                std::make_shared<role_adapter::testing::Journal>()),
                                            std::make_shared<input_authority::Authority>());
    }
    return CarrierSessionParts{
        .host_parts =
            [registry = registry, viewers = viewers](control::authority::ReferenceControlParts& p) {
              p.registry = registry;
              p.visible_viewers = viewers;
            },
        .ladder = ladder.second};
  }
};

// A session on a carrier the viewer closes once it has heard its first
// frames: it controls, and everything the session held is given back.
rt::Task<void> served_then_closed(Host& host, std::vector<std::string>& heard, Result& result) {
  MemoryCarrier carrier;
  // The viewer's control stream is open before the session is spawned, so the session finds it
  // waiting.
  auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
  session_shutdown::SessionShutdown shutdown(host.streams);
  MediaSessionStart start{.body = std::make_shared<CarrierSessionBody<MemoryCarrier>>(carrier, host.parts()),
                          .shutdown = shutdown};
  auto session = rt::spawn(run_b3_session(std::move(start), host.services));
  // Reading up to the workspace frame makes sure control is up before the viewer leaves. Closing
  // earlier could end the session before the role and sources frames that the test looks for were
  // sent.
  heard = co_await read_until(viewer.second, R"("t":"workspace")");
  carrier.peer_close();
  auto ended = co_await std::move(session);
  // The outer value tells whether the task could be joined, the inner one how the session itself
  // ended.
  if (ended) result = std::move(*ended);
}

// What reaches the session's unreliable reader.
class RecordingUnreliable final : public control::UnreliableSink {
 public:
  void microphone(std::vector<std::uint8_t>, std::uint64_t) override {}
  bool feedback(std::span<const std::uint8_t> datagram) override {
    // A span doesn't own its bytes, so they are copied into a string that can be compared after
    // the call.
    heard.emplace_back(datagram.begin(), datagram.end());
    return false;
  }
  std::vector<std::string> heard;
};

// The viewer's unreliable messages (the data-channel page's receipts and
// key requests come there) reach the session's reader while it runs.
rt::Task<void> unreliable_heard(Host& host, std::shared_ptr<RecordingUnreliable> sink, Result& result) {
  MemoryCarrier carrier;
  auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
  session_shutdown::SessionShutdown shutdown(host.streams);
  CarrierSessionParts parts = host.parts();
  // Set before the parts are moved into the body, since the local is of no use afterwards.
  parts.unreliable = sink;
  MediaSessionStart start{.body = std::make_shared<CarrierSessionBody<MemoryCarrier>>(carrier, std::move(parts)),
                          .shutdown = shutdown};
  auto session = rt::spawn(run_b3_session(std::move(start), host.services));
  (void)co_await read_until(viewer.second, R"("t":"workspace")");
  // Sent only after the workspace frame was read, so the session is known to be running when the
  // datagram arrives.
  const std::string report = R"({"t":"link_fb","pts":0,"rfid":3,"rcts":0,"dfid":3})";
  EXPECT_TRUE(carrier.viewer_send_unreliable(std::vector<std::uint8_t>(report.begin(), report.end())));
  // Waits at most 100 times 10 ms, one second of virtual time. If nothing arrives the loop ends
  // and the next check fails, where an open-ended wait would hang the test.
  for (int i = 0; i < 100 && sink->heard.empty(); ++i) co_await rt::sleep(std::chrono::milliseconds(10));
  // Compares the whole list, so a changed byte or a second delivery fails as well as a missing
  // one.
  EXPECT_EQ(sink->heard, std::vector<std::string>{report});
  carrier.peer_close();
  auto ended = co_await std::move(session);
  if (ended) result = std::move(*ended);
}

TEST(CarrierSessionBody, TheViewersUnreliableMessagesReachTheSessionsReader) {
  Host host;
  auto sink = std::make_shared<RecordingUnreliable>();
  Result result;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(unreliable_heard(host, sink, result));
  // The streamed text is evaluated only when the check fails, so error() is not read from a
  // successful result.
  EXPECT_TRUE(result.has_value()) << result.error().text;
}

TEST(CarrierSessionBody, AViewerHearsItControlsAndItsLeavingGivesEverythingBack) {
  Host host;
  std::vector<std::string> heard;
  Result result;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(served_then_closed(host, heard, result));
  EXPECT_TRUE(result.has_value()) << result.error().text;
  // Looks for a piece of text in the frames, because their order and the rest of their content
  // don't matter here.
  const auto has = [&](const std::string& text) {
    for (const std::string& frame : heard) {
      if (frame.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The complete object is matched, key order included: the only viewer must be controller, at
  // generation 1.
  EXPECT_TRUE(has(R"({"t":"role","role":"controller","gen":1})")) << ::testing::PrintToString(heard);
  EXPECT_TRUE(has(R"("t":"sources")"));
  EXPECT_EQ(host.viewers->count(), 0u);
  EXPECT_EQ(host.services.active->load(), 0);
  // The session's streams were released on its behalf, as its own.
  ASSERT_FALSE(host.streams->released.empty());
  // The owner is 1 because this is the first session on a fresh Host. The ASSERT before it leaves
  // the test on an empty list, where front() would be undefined.
  EXPECT_EQ(host.streams->released.front(), 1u);
}

// Without zero-copy capture the session ends with why, its control ends
// with it, and the next session is served as the first was.
rt::Task<void> refused_then_served(Host& host, Result& refused, std::vector<std::string>& heard) {
  {
    // The inner scope ends the first session's carrier and shutdown before the second session
    // begins, so the two share nothing but the Host.
    MemoryCarrier carrier;
    auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
    session_shutdown::SessionShutdown shutdown(host.streams);
    MediaSessionStart start{.body = std::make_shared<CarrierSessionBody<MemoryCarrier>>(carrier, host.parts()),
                            .shutdown = shutdown,
                            .zero_copy = false};
    // Awaited on this task and not spawned, so the result comes back without a join around it.
    auto running = run_b3_session(std::move(start), host.services);
    refused = co_await std::move(running);
    // The viewer never closed this carrier, so the session's own teardown must have done it.
    EXPECT_TRUE(carrier.is_closed());
  }
  Result served;
  // The same Host is used again, so a count or a registry entry left by the refused session would
  // still be there for this one.
  co_await served_then_closed(host, heard, served);
  EXPECT_TRUE(served.has_value());
}

TEST(CarrierSessionBody, WithoutZeroCopyASessionEndsWithWhyAndTheHostServesTheNext) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  Host host;
  Result refused;
  std::vector<std::string> heard;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(refused_then_served(host, refused, heard));
  // The global log is put back before the first ASSERT, which could otherwise return from the test
  // with the recorder still installed.
  platform::log::testing::reset_global();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, std::string(media_exclusivity::kZeroCopyOnly));
  // A count of zero means the refused session's control task ended by itself within the bound and
  // did not have to be reaped.
  EXPECT_EQ(log->count("reaped tasks that outlived their teardown bound"), 0u)
      << ::testing::PrintToString(log->lines());
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(host.viewers->count(), 0u);
  EXPECT_EQ(host.services.active->load(), 0);
}

// A viewer that goes before its control stream opens sends no hello: media
// that waits on the viewer's handshake (as the primary's first picture does)
// must hear that control has ended, or the session outlives its teardown
// bound and keeps the capture subscribed for nobody.
rt::Task<void> gone_before_control(Host& host, int& told, Result& result) {
  MemoryCarrier carrier;
  session_shutdown::SessionShutdown shutdown(host.streams);
  CarrierSessionParts parts = host.parts();
  // Shared by the two callbacks below: one sets the flag, the other polls it. Shared ownership
  // keeps it valid whichever callback is destroyed first.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The coroutine reads the flag from the lambda object, not from its own frame, so the stored
  // function must stay alive while its task runs.
  parts.media = [ended](MediaBodyStart) -> rt::Task<Result> {
    while (!ended->load()) co_await rt::sleep(std::chrono::milliseconds(10));
    co_return ss::fail("control closed before the viewer's hello");
  };
  // Counts the calls as well as setting the flag, so the test can tell one notice from none or
  // several.
  parts.control_ended = [ended, &told] {
    ++told;
    ended->store(true);
  };
  MediaSessionStart start{.body = std::make_shared<CarrierSessionBody<MemoryCarrier>>(carrier, std::move(parts)),
                          .shutdown = shutdown};
  auto session = rt::spawn(run_b3_session(std::move(start), host.services));
  // Gives the media body time to start waiting, about four polls of 10 ms, before the viewer
  // leaves. No control stream is ever opened.
  co_await rt::sleep(std::chrono::milliseconds(40));
  carrier.peer_close();
  auto joined = co_await std::move(session);
  if (joined) result = std::move(*joined);
}

TEST(CarrierSessionBody, AViewerGoneBeforeControlOpensEndsMediaWaitingOnItsHello) {
  Host host;
  int told = 0;
  Result result;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  // The clock is read inside the runtime because the sleeps pass in its virtual time. The lambda
  // captures nothing, so its coroutine doesn't depend on the temporary closure.
  const rt::Instant began = runtime.block_on([]() -> rt::Task<rt::Instant> { co_return rt::now(); }());
  runtime.block_on(gone_before_control(host, told, result));
  const rt::Instant done = runtime.block_on([]() -> rt::Task<rt::Instant> { co_return rt::now(); }());
  EXPECT_EQ(told, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text.find("teardown within its bound"), std::string::npos) << result.error().text;
  // The script needs about 50 ms: 40 ms before the close and up to 10 ms until the next poll sees
  // the flag. One second leaves room for that, yet still shows a session that sat out a longer
  // wait.
  EXPECT_LT(done - began, std::chrono::seconds(1)) << "the session waited for a bound, not for its control's end";
  EXPECT_EQ(host.services.active->load(), 0);
}

}  // namespace
}  // namespace tavric_host::media_session
