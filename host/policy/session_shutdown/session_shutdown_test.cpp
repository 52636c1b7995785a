#include "host/policy/session_shutdown/session_shutdown.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "host/policy/stream_mgr/testing/registry_test.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::session_shutdown {
namespace {

namespace rt = platform::runtime;
using stream_mgr::SourceSel;
using stream_mgr::StreamId;
using Ids = std::vector<StreamId>;

class SessionShutdownTest : public stream_mgr::testing::RegistryTest {
 protected:
  void open_for(std::uint64_t session, std::uint64_t display) {
    ASSERT_TRUE(manager->open_stream_ticketed(SourceSel::display(display), "d", 8'000'000,
                                              stream_mgr::StreamOwner{session, 1}, stream_mgr::stop_state(), false));
  }

  std::shared_ptr<stream_mgr::testing::FakeChains> chains = std::make_shared<stream_mgr::testing::FakeChains>();
  std::shared_ptr<stream_mgr::StreamManager> manager = std::make_shared<stream_mgr::StreamManager>(chains);
  std::shared_ptr<multistream_sessions::Custody> custody =
      std::make_shared<multistream_sessions::Custody>(std::make_shared<multistream_sessions::ManagerStreams>(manager));
  std::shared_ptr<OwnedStreams> streams = std::make_shared<ReferenceOwnedStreams>(manager, custody);
};

TEST_F(SessionShutdownTest, ReleasesRunUntilTheFinalOneSettlesAndThenDoNothing) {
  using State = SessionShutdown::ReleaseState;
  SessionShutdown shutdown(streams);
  open_for(7, 2);
  open_for(8, 3);                             // another session's stream is never touched
  EXPECT_EQ(shutdown.release(false), Ids{});  // no owner bound yet
  EXPECT_EQ(shutdown.release_state(), State::Open);
  EXPECT_EQ(stream_mgr::extra_stream_count(), 2u);

  shutdown.owner().store(7);
  const auto in_flight = stream_mgr::SessionOpGuard::enter(7);
  EXPECT_EQ(shutdown.release(false), Ids{StreamId(1)});
  EXPECT_EQ(shutdown.release(false), Ids{});
  EXPECT_EQ(shutdown.release_state(), State::Released);
  EXPECT_FALSE(stream_mgr::session_is_live(7));  // the departure is recorded at the first release

  // The departed session can claim nothing more.
  EXPECT_EQ(manager
                ->open_stream_ticketed(SourceSel::display(4), "d", 8'000'000, stream_mgr::StreamOwner{7, 1},
                                       stream_mgr::stop_state(), false)
                .error()
                .kind,
            stream_mgr::StreamError::Kind::SessionGone);
  EXPECT_EQ(shutdown.release(true), Ids{});
  EXPECT_EQ(shutdown.release_state(), State::Settled);
  EXPECT_FALSE(stream_mgr::session_is_live(7));  // settled, kept while the operation is in flight
  EXPECT_EQ(shutdown.release(true), Ids{});
  EXPECT_EQ(shutdown.release(false), Ids{});
  EXPECT_EQ(stream_mgr::get(StreamId(2))->owner->session, 8u);
  EXPECT_EQ(stream_mgr::extra_stream_count(), 1u);
}

TEST_F(SessionShutdownTest, TheLastCapableSessionsReleaseStopsEveryExtraStreamThroughTheCustody) {
  open_for(7, 2);
  open_for(8, 3);
  custody->note_capable(7);
  SessionShutdown shutdown(streams);
  shutdown.owner().store(7);
  EXPECT_EQ(shutdown.release(false), Ids{StreamId(1)});
  EXPECT_EQ(stream_mgr::extra_stream_count(), 0u);
  EXPECT_EQ(log_->count("last multistream-capable session left — stopped its leftover extra streams session=7 "
                        "stopped=1"),
            1u);
}

TEST_F(SessionShutdownTest, AFinalReleaseWithoutALivenessEntrySettlesItAndItIsDroppedWhenNothingIsInFlight) {
  struct Case {
    const char* name;
    bool op_in_flight;
    bool live_after;  // an entry kept reads not live; a dropped one reads live again
  };
  for (const Case c : {Case{"nothing in flight", false, true}, Case{"an operation in flight", true, false}}) {
    SCOPED_TRACE(c.name);
    stream_mgr::testing::reset();
    std::optional<stream_mgr::SessionOpGuard> guard;
    if (c.op_in_flight) guard.emplace(stream_mgr::SessionOpGuard::enter(11));
    SessionShutdown shutdown(streams);
    shutdown.owner().store(11);
    EXPECT_EQ(shutdown.release(true), Ids{});
    EXPECT_EQ(stream_mgr::session_is_live(11), c.live_after);
    guard.reset();
    EXPECT_TRUE(stream_mgr::session_is_live(11));
  }
}

TEST_F(SessionShutdownTest, LaunchHandsTheStartStepAClonePlainlyUnsignalled) {
  int calls = 0;
  auto [shutdown, started] = launch(streams, [&](const SessionShutdown& clone) {
    ++calls;
    clone.owner().store(42);
    return std::make_shared<SessionShutdown>(clone);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(shutdown.is_signalled());
  EXPECT_EQ(shutdown.owner().load(), 42u);
  started->signal();
  EXPECT_TRUE(shutdown.is_signalled());

  // Awaited after the signal: completes at once.
  rt::Runtime runtime = rt::Runtime::virtual_time();
  const rt::Duration waited = runtime.block_on([](SessionShutdown s) -> rt::Task<rt::Duration> {
    const rt::Instant before = rt::now();
    co_await s.signalled();
    co_return rt::now() - before;
  }(shutdown));
  EXPECT_EQ(waited, rt::Duration::zero());
}

TEST_F(SessionShutdownTest, StrandedSessionsAreHeldCountedAndReleasedAsTheyUnwind) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  StrandedSessions stranded;
  runtime.block_on([](StrandedSessions custody) -> rt::Task<void> {
    rt::CancellationToken unwind;
    auto waits = [](rt::CancellationToken t, bool panics) -> rt::Task<void> {
      co_await t.cancelled();
      if (panics) rt::panic("teardown broke");
    };
    rt::JoinHandle<void> normal = rt::spawn(waits(unwind, false));
    rt::JoinHandle<void> panicking = rt::spawn(waits(unwind, true));
    rt::JoinHandle<void> forever = rt::spawn(waits(rt::CancellationToken{}, false));
    const rt::AbortHandle abort = forever.abort_handle();
    custody.retain(std::move(normal));
    custody.retain(std::move(panicking));
    custody.retain(std::move(forever));
    EXPECT_EQ(custody.held(), 3u);
    co_await rt::yield_now();
    EXPECT_EQ(custody.held(), 3u);  // still awaited, never aborted
    unwind.cancel();
    abort.abort();
    while (custody.held() != 0) co_await rt::yield_now();
  }(stranded));
  const std::string custody_line =
      "taking custody of a session that would not end — it is still owned, and still awaited";
  std::vector<std::string> held;
  for (const auto& line : log_->lines())
    if (line.starts_with(custody_line)) held.push_back(line.substr(custody_line.size()));
  EXPECT_EQ(held, (std::vector<std::string>{" held=1", " held=2", " held=3"}));
  EXPECT_EQ(log_->count("a stranded session unwound after its teardown bound"), 1u);
  EXPECT_EQ(log_->count("a stranded session did not complete normally error=\"teardown broke\""), 1u);
  EXPECT_EQ(log_->count("a stranded session did not complete normally error=\"task was cancelled\""), 1u);
  EXPECT_EQ(log_->count("a stranded session did not complete normally error=\"task was cancelled\" held=0") +
                log_->count("a stranded session unwound after its teardown bound held=0") +
                log_->count("a stranded session did not complete normally error=\"teardown broke\" held=0"),
            1u);
  EXPECT_EQ(stranded.held(), 0u);
}

}  // namespace
}  // namespace tavric_host::session_shutdown
