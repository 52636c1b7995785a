// The coordinator and its guards against a scripted controller session on
// virtual time: what stops the sender, with which reason, and what waits.
#include "host/policy/native_googcc_coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_coordinator/lease.h"
#include "host/policy/native_googcc_coordinator/testing/key_frame.h"
#include "host/policy/native_googcc_coordinator/testing/stop_log.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_googcc_coordinator {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
using native_googcc_release::ReleaseOwner;
using native_googcc_release::testing::run;
using platform::runtime::Task;
using tavric_googcc::Response;
using testing::Logged;

struct Sink final : ResponseSink {
  std::shared_ptr<std::vector<Response>> seen = std::make_shared<std::vector<Response>>();
  Result<void> observe(const Response& r) override {
    seen->push_back(r);
    return {};
  }
};

// A coordinator over a scripted session whose engine answers `answer`.
struct Rig {
  std::shared_ptr<gs::testing::Script> script;
  std::shared_ptr<native_googcc_release::testing::Rows> rows = std::make_shared<native_googcc_release::testing::Rows>();
  std::optional<Handle> handle;
  std::optional<Task<Result<Ending>>> future;
  std::optional<gs::Session> session;
  std::shared_ptr<std::atomic<std::size_t>> high_water = std::make_shared<std::atomic<std::size_t>>(0);

  explicit Rig(gs::testing::Script::Answer answer = nullptr)
      : script(std::make_shared<gs::testing::Script>(std::move(answer))) {}

  Task<void> start() {
    gs::Session s = co_await gs::testing::Scripted(script);
    session = s;
    Response first;
    first.event = "C";
    ReleaseOwner owner(s, first, nullptr);
    owner.set_timeline(9, rows);
    auto sink = std::make_unique<Sink>();
    Prepared prepared = prepare(std::move(owner), s, std::move(sink), high_water);
    handle = prepared.handle;
    future.emplace(std::move(prepared.future));
  }
};

WirePacket media(std::uint16_t seq) { return WirePacket{.packet = native_googcc_release::testing::media_packet(seq)}; }
SendMetadata meta(std::uint16_t wire = 1'100) { return SendMetadata{.ssrc = 0xA, .wire_size = wire}; }

TEST(Coordinator, AFullInboxStopsOnFeedbackWhileEnqueueWaits) {
  Logged logged;
  run([]() -> Task<void> {
    Rig rig;
    co_await rig.start();  // never polled: nothing drains the inbox
    for (std::uint16_t i = 0; i < kInboxCapacity; ++i) {
      auto queued = co_await rig.handle->enqueue_packet(media(i), meta());
      CO_ASSERT_TRUE(queued.has_value());
      EXPECT_EQ(queued->original_id, i + 1U);
    }
    auto waiting = co_await platform::runtime::select_biased(rig.handle->enqueue_packet(media(99), meta()),
                                                             platform::runtime::sleep(1s));
    EXPECT_EQ(waiting.index(), 1U);
    rig.handle->observe_feedback(std::vector<std::uint8_t>(8, 0x80), platform::runtime::now());
    EXPECT_TRUE(rig.handle->stop().token.is_cancelled());
    EXPECT_EQ(rig.rows->of(20, 71).size(), 1U);
    EXPECT_EQ(rig.rows->of(27, 81).size(), 1U);
    EXPECT_TRUE(rig.rows->frozen);
  });
  EXPECT_EQ(logged.stops("feedback-inbox-full"), 1U);
  EXPECT_EQ(logged.all_stops(), 1U);  // the handles dropped afterwards log nothing more
}

TEST(Coordinator, FeedbackOutsideTheCaptureBoundsStops) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{32'701}}) {
    Logged logged;
    run([size]() -> Task<void> {
      Rig rig;
      co_await rig.start();
      rig.handle->observe_feedback(std::vector<std::uint8_t>(size, 0x80), platform::runtime::now());
      EXPECT_TRUE(rig.handle->stop().token.is_cancelled());
      EXPECT_EQ(rig.rows->of(27, 81).size(), 1U);
      auto ended = co_await std::move(*rig.future);
      CO_ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended, Ending::Stopped);
    });
    EXPECT_EQ(logged.stops("feedback-capture-failed"), 1U) << size;
  }
}

TEST(Coordinator, The257thQueuedPacketEndsTheCoordinator) {
  Logged logged;
  run([]() -> Task<void> {
    Rig rig;
    co_await rig.start();
    auto coordinator = platform::runtime::spawn(std::move(*rig.future));
    std::vector<platform::runtime::oneshot::Receiver<Answer>> answers;
    for (std::uint16_t i = 0; i < 257; ++i) {
      auto queued = co_await rig.handle->enqueue_packet(media(i), meta());
      CO_ASSERT_TRUE(queued.has_value());
      answers.push_back(std::move(queued->answer));
    }
    auto ended = co_await coordinator;
    CO_ASSERT_TRUE(ended.has_value());
    CO_ASSERT_TRUE(!ended->has_value());
    EXPECT_EQ(ended->error().message, "queued packet bound/identity violated");
    auto last = co_await std::move(answers.back());
    CO_ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->error(), "queued packet bound/identity violated");
    auto first = co_await std::move(answers.front());
    EXPECT_FALSE(first.has_value());  // its sender went with the release owner
    EXPECT_TRUE(rig.session->is_closed());
    EXPECT_EQ(rig.rows->of(27, 81).size(), 1U);
    // The inbox held at least one message and never more than its room.
    EXPECT_GE(rig.high_water->load(), 1U);
    EXPECT_LE(rig.high_water->load(), kInboxCapacity);
  });
}

// Packets waiting in the inbox together reach the controller together: one
// "E" for each burst of at most eight, none left out, none twice.
TEST(Coordinator, PacketsQueuedTogetherGoToTheControllerInOneEnqueuePerBurst) {
  Logged logged;
  run([]() -> Task<void> {
    Rig rig;
    co_await rig.start();
    std::vector<platform::runtime::oneshot::Receiver<Answer>> answers;
    for (std::uint16_t i = 0; i < 12; ++i) {
      auto queued = co_await rig.handle->enqueue_packet(media(i), meta());
      CO_ASSERT_TRUE(queued.has_value());
      answers.push_back(std::move(queued->answer));
    }
    auto coordinator = platform::runtime::spawn(std::move(*rig.future));
    co_await platform::runtime::sleep(1ms);
    rig.handle->request_stop("explicit-stop");
    auto ended = co_await coordinator;
    CO_ASSERT_TRUE(ended.has_value() && ended->has_value());
    std::vector<std::string> counts;
    for (const auto& line : rig.script->lines()) {
      if (line.rfind("E ", 0) != 0) continue;
      const auto count_at = line.find(' ', 2) + 1;
      counts.push_back(line.substr(count_at, line.find(' ', count_at) - count_at));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"8", "4"}));
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
}

// Keeps the pending-write count of the last reply it saw, as the root's
// final summary row does when the coordinator drops it.
struct LastPending final : ResponseSink {
  std::shared_ptr<std::optional<std::uint64_t>> at_drop = std::make_shared<std::optional<std::uint64_t>>();
  std::optional<std::uint64_t> last;
  ~LastPending() override { *at_drop = last; }
  Result<void> observe(const Response& r) override {
    last = r.pending_emissions;
    return {};
  }
};

// A stop that comes while the pacer has released more than a tick could
// write (each write takes 5 ms, past the 2 ms write window) ends the
// coordinator with the write in hand finished and the rest handed back:
// its last reply counts no write pending. Dropped mid-write, the last reply
// seen was the previous tick's, which still counted the released ones; and
// the start-up probe's pad, refused here for want of a padding source, must
// go back as not written (an abort of a probe the owner never opened as a
// transaction leaves it pending in the controller).
TEST(Coordinator, AStopLeavesNoReleasedWriteCountedAsPending) {
  Logged logged;
  run([]() -> Task<void> {
    auto created = co_await gs::Session::create();
    CO_ASSERT_TRUE(created.has_value());
    gs::Session session = *created;
    tavric_googcc::command::Configure configure{
        .start_bps = 20'000'000, .min_bps = 400'000, .max_bps = 20'000'000, .transport_overhead = 28, .ip_mtu = 1'500};
    configure.owned_ssrcs.push_back(0xA);
    auto first = co_await session.submit(*tavric_googcc::prepare(configure, gs::testing::At(session.now())));
    CO_ASSERT_TRUE(first.has_value());
    native_googcc_release::testing::Chain chain;
    chain.physical->delay = 5ms;
    ReleaseOwner owner(session, *first, nullptr);
    owner.set_active_writes(chain.writes);
    auto sink = std::make_unique<LastPending>();
    const auto at_drop = sink->at_drop;
    Prepared prepared = prepare(std::move(owner), session, std::move(sink));
    Handle handle = prepared.handle;
    const auto answers = co_await testing::queue_key_frame(handle, chain.video, 24, 28);
    CO_ASSERT_TRUE(answers.has_value());
    auto coordinator = platform::runtime::spawn(std::move(prepared.future));
    for (int waited = 0; waited < 1'000 && chain.physical->count() < 3; ++waited) {
      co_await platform::runtime::sleep(1ms);
    }
    CO_ASSERT_TRUE(chain.physical->count() >= 3U);
    handle.request_stop("explicit-stop");
    auto ended = co_await coordinator;
    CO_ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_EQ(**ended, Ending::Stopped);
    CO_ASSERT_TRUE(at_drop->has_value());
    EXPECT_EQ(**at_drop, 0U) << chain.physical->count() << " written";
    EXPECT_LT(chain.physical->count(), answers->size()) << "the stop ended the writing";
    EXPECT_FALSE(session.is_closed()) << "the write in hand finished";
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
}

// A controller that answers each command of a stop's hand-back slowly, as
// one does on a loaded machine: it releases four originals at once, each
// write takes 5 ms (one a tick), and each "W" that hands an unwritten one
// back is answered 30 ms later on the runtime's clock. Together those
// answers pass the stop's 50 ms bound, each alone does not: the controller
// is answering, so the hand-back goes on to its end, the last reply counts
// none pending and the session stays open. Bounding the whole hand-back by
// 50 ms closed the session after the second slow answer, with the rest of
// the released originals still counted pending.
TEST(Coordinator, AHandBackAnsweredSlowlyGoesOnWhileEachAnswerComesInTime) {
  struct Slow {
    std::mutex mutex;
    std::condition_variable granted;
    int tickets = 0;
    int handed_back = 0;
    std::uint64_t pending = 0;
    bool released = false;
    platform::runtime::Notify entered;
  };
  auto slow = std::make_shared<Slow>();
  auto script = std::make_shared<gs::testing::Script>([slow](const std::string& line, std::uint64_t time) {
    Response r = gs::testing::Minimal(line, time);
    std::unique_lock lock(slow->mutex);
    r.next_send_time_us = slow->released ? 1'000'000'000 : 0;
    if (r.event == "T" && !slow->released) {
      for (std::uint64_t id = 1; id <= 4; ++id) {
        tavric_googcc::Emission e;
        e.emission_id = id;
        e.packet_id = static_cast<std::int64_t>(id);
        e.size_ip_bytes = 1'100;
        r.emissions.push_back(e);
      }
      slow->released = true;
      slow->pending = 4;
    }
    if (r.event == "S") r.write_start_accepted = true;
    if (r.event == "W") {
      slow->pending -= 1;
      if (line.find(" 0 -1 ") != std::string::npos) {
        slow->handed_back += 1;
        slow->entered.notify_one();
        slow->granted.wait(lock, [&] { return slow->tickets > 0; });
        slow->tickets -= 1;
      }
    }
    r.pending_emissions = slow->pending;
    return tavric_googcc::ffi::Result<Response>(r);
  });
  Logged logged;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([](platform::runtime::Runtime& clock, std::shared_ptr<Slow> slow,
                 std::shared_ptr<gs::testing::Script> script) -> Task<void> {
    gs::Session session = co_await gs::testing::Scripted(script);
    Response first;
    first.event = "C";
    first.next_send_time_us = 0;
    native_googcc_release::testing::Chain chain;
    chain.physical->delay = 5ms;
    ReleaseOwner owner(session, first, nullptr);
    owner.set_active_writes(chain.writes);
    auto sink = std::make_unique<LastPending>();
    const auto at_drop = sink->at_drop;
    Prepared prepared = prepare(std::move(owner), session, std::move(sink));
    Handle handle = prepared.handle;
    std::vector<platform::runtime::oneshot::Receiver<Answer>> answers;
    for (std::uint16_t i = 0; i < 4; ++i) {
      WirePacket wire{.packet = native_googcc_release::testing::media_packet(i), .downstream = chain.video};
      auto queued = co_await handle.enqueue_packet(std::move(wire), meta());
      CO_ASSERT_TRUE(queued.has_value());
      answers.push_back(std::move(queued->answer));
    }
    auto ended = std::make_shared<std::optional<Result<Ending>>>();
    auto done = std::make_shared<platform::runtime::Notify>();
    auto coordinator =
        platform::runtime::spawn([](Task<Result<Ending>> future, std::shared_ptr<std::optional<Result<Ending>>> out,
                                    std::shared_ptr<platform::runtime::Notify> finished) -> Task<void> {
          *out = co_await std::move(future);
          finished->notify_one();
        }(std::move(prepared.future), ended, done));
    for (int waited = 0; waited < 1'000 && chain.physical->count() < 1; ++waited) {
      co_await platform::runtime::sleep(1ms);
    }
    CO_ASSERT_TRUE(chain.physical->count() >= 1U);
    handle.request_stop("explicit-stop");
    while (!ended->has_value()) {
      auto chosen = co_await platform::runtime::select_biased(done->notified(), slow->entered.notified());
      if (chosen.index() == 0) break;
      clock.advance(30ms);
      const std::lock_guard lock(slow->mutex);
      slow->tickets += 1;
      slow->granted.notify_all();
    }
    co_await coordinator;
    CO_ASSERT_TRUE(ended->has_value() && ended->value().has_value());
    EXPECT_EQ(*ended->value(), Ending::Stopped);
    const std::lock_guard lock(slow->mutex);
    EXPECT_GE(slow->handed_back, 2) << "the slow answers together pass the bound";
    CO_ASSERT_TRUE(at_drop->has_value());
    EXPECT_EQ(**at_drop, 0U) << chain.physical->count() << " written, " << slow->handed_back << " handed back";
    EXPECT_FALSE(session.is_closed()) << "the controller answered every command of the hand-back";
  }(rt, slow, script));
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
}

TEST(Coordinator, ARetirementMustBeAcknowledged) {
  Logged logged;
  run([]() -> Task<void> {
    // Acknowledges originals below 10 only.
    Rig rig([](const std::string& line, std::uint64_t t) -> tavric_googcc::ffi::Result<Response> {
      Response r = gs::testing::Minimal(line, t);
      if (line.starts_with("D ")) {
        const std::uint64_t id = std::stoull(line.substr(line.rfind(' ') + 1));
        if (id < 10) r.retired_original = id;
      }
      return r;
    });
    co_await rig.start();
    auto coordinator = platform::runtime::spawn(std::move(*rig.future));
    OriginalLease kept(*rig.handle, OriginalIdentity{.frame_id = 1});
    kept.set_enqueued(3);
    auto retired = co_await OriginalLease::retire_for(std::move(kept), OriginalRetirement::HistoryEviction);
    EXPECT_TRUE(retired.has_value());
    EXPECT_FALSE(rig.handle->stop().token.is_cancelled());

    OriginalLease refused(*rig.handle, OriginalIdentity{.frame_id = 2});
    refused.set_enqueued(12);
    retired = co_await OriginalLease::retire_for(std::move(refused), OriginalRetirement::HistoryClear);
    CO_ASSERT_TRUE(!retired.has_value());
    EXPECT_EQ(retired.error(), "native original retirement was not acknowledged");
    auto ended = co_await coordinator;
    CO_ASSERT_TRUE(ended.has_value());
    // The lease's drop stopped the sender, so the stop wins the race with the loop's error.
    EXPECT_TRUE(rig.session->is_closed());
    EXPECT_EQ(rig.rows->of(27, 81).size(), 2U);  // the operation and the lease

    // After the coordinator ended, a retirement finds the inbox closed.
    OriginalLease late(*rig.handle, OriginalIdentity{.frame_id = 3});
    retired = co_await OriginalLease::retire_for(std::move(late), OriginalRetirement::HistoryClear);
    EXPECT_EQ(retired.error(), "native sender closed");
  });
  EXPECT_EQ(logged.stops("original-lease-abandoned"), 1U);
  EXPECT_EQ(logged.all_stops(), 1U);
}

// A fault's stop warns; the session's own end (its root's stop, its work's
// close) is told at info.
TEST(Coordinator, DroppedGuardsAndHandlesStopWithTheirReason) {
  struct Case {
    const char* reason;
    void (*drop)(const Handle&);
    platform::log::Level level;
  };
  constexpr auto warn = platform::log::Level::warn;
  constexpr auto info = platform::log::Level::info;
  const Case cases[] = {
      {"original-lease-abandoned", [](const Handle& h) { OriginalLease lease(h, OriginalIdentity{}); }, warn},
      {"write-attempt-abandoned", [](const Handle& h) { WriteAttempt attempt(h); }, warn},
      {"repair-ticket-abandoned", [](const Handle& h) { RepairTicket ticket(h, h, std::nullopt); }, warn},
      {"last-handle-dropped", [](const Handle&) {}, warn},
      {"explicit-stop", [](const Handle& h) { h.request_stop("explicit-stop"); }, info},
      {"source-work-closed", [](const Handle& h) { h.request_stop("source-work-closed"); }, info},
  };
  for (const Case& c : cases) {
    Logged logged;
    run([&c]() -> Task<void> {
      Rig rig;
      co_await rig.start();
      c.drop(*rig.handle);
      rig.future.reset();
      rig.handle.reset();
    });
    EXPECT_EQ(logged.stops(c.reason), 1U) << c.reason;
    EXPECT_EQ(logged.all_stops(), 1U) << c.reason;
    for (const auto& e : logged.receiver()->events()) {
      if (e.payload.starts_with("native sender stop requested")) EXPECT_EQ(e.level, c.level) << c.reason;
    }
  }
}

TEST(Coordinator, ACompletedOrWithdrawnGuardStopsNothing) {
  Logged logged;
  run([]() -> Task<void> {
    Rig rig;
    co_await rig.start();
    {
      OriginalLease withdrawn(*rig.handle, OriginalIdentity{});
      withdrawn.set_withdrawn();
      WriteAttempt attempt(*rig.handle);
      attempt.complete();
      RepairTicket ticket(*rig.handle, *rig.handle, std::nullopt);
      ticket.complete();
    }
    EXPECT_FALSE(rig.handle->stop().token.is_cancelled());
    rig.handle->request_stop("explicit-stop");
    rig.handle->request_stop("second");
    EXPECT_TRUE(rig.handle->stop().token.is_cancelled());
  });
  EXPECT_EQ(logged.stops("explicit-stop"), 1U);
  EXPECT_EQ(logged.all_stops(), 1U);
}

TEST(Coordinator, FecMustMatchItsHeaderAndWorkCloseHandlersInstallOnce) {
  Logged logged;
  run([]() -> Task<void> {
    Rig rig;
    co_await rig.start();
    SendMetadata fec = meta();
    fec.packet_class = native_googcc_release::wire_class::kFlexFec;
    fec.ssrc = 0xB;  // the header says 0xA
    auto refused = co_await rig.handle->write_fec(media(1), fec);
    EXPECT_EQ(refused.error().message, "FEC metadata/packet mismatch");
    EXPECT_FALSE(rig.handle->stop().token.is_cancelled());

    native_source_work::Work taken;
    CO_ASSERT_TRUE(taken.on_close([] {}).has_value());
    EXPECT_EQ(rig.handle->stop_on_work_close(taken).error().message, "source close handler already installed");
    EXPECT_FALSE(rig.handle->stop().token.is_cancelled());

    native_source_work::Work closed;
    closed.close_because("test");
    EXPECT_TRUE(rig.handle->stop_on_work_close(closed).has_value());
    EXPECT_TRUE(rig.handle->stop().token.is_cancelled());
  });
  EXPECT_EQ(logged.stops("source-work-closed"), 1U);
}

TEST(Coordinator, AnAbandonedScopeLogsOnceWithItsIdentity) {
  Logged logged;
  run([]() -> Task<void> {
    Rig rig;
    co_await rig.start();
    rig.handle->stop_original_scope(0xA, 7, 3'000, 42, "WritePending", std::string("dropped"));
    rig.handle->stop_original_scope(0xA, 8, 3'000, 42, "WriteReturned", std::nullopt);
    EXPECT_TRUE(rig.handle->stop().token.is_cancelled());
  });
  EXPECT_EQ(logged.count("native sender stop requested reason=\"original-scope-abandoned\" "
                         "ownership=\"OriginalScope\" metadata_ssrc=10 identity_scope=\"pre_binding\" sequence=7"),
            1U);
  EXPECT_EQ(logged.all_stops(), 1U);
}

}  // namespace
}  // namespace tavric_host::native_googcc_coordinator
