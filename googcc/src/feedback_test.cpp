/*
 * Tests the capture limits, the inbox's bounds on both sides of their edges, its order, and which
 * outcomes close the session. A scripted controller, whose answer to raw RTCP can be switched
 * between deferred and accepted, drives the bound and order cases; the last test takes the real
 * one through configure, enqueue, pacing, write start and completion. Virtual time makes arrivals
 * and ages exact to the microsecond. Each test waits for its sessions to finish before its runtime
 * goes away.
 */
#include "googcc/src/feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/src/lib/command.h"
#include "googcc/src/session_test_support.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_googcc::feedback {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using session::Session;
using session::testing::At;
using session::testing::Minimal;
using session::testing::Script;
using session::testing::Scripted;

// The error push returns for a foreign session, a full queue and too many bytes alike; only
// last_observation tells them apart.
ffi::Error Bound() { return {3, "RTCP route or inbox bound violated"}; }
ffi::Error Custody() { return {3, "deferred RTCP exceeded time/sequence custody bound"}; }

// The closure is held as a parameter until block_on returns, because a coroutine lambda reads its
// captures through the closure object even after it has been suspended.
template <typename F>
void RunVirtual(F body) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(body());
}

// Answers raw RTCP "deferred" while `defer` is set, "accepted" otherwise.
struct Controller {
  // Declared before script, whose initializer copies the pointer. The flag is atomic because the
  // test flips it while the session's own thread may be reading it.
  std::shared_ptr<std::atomic<bool>> defer = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Script> script = std::make_shared<Script>([defer = defer](const std::string& line, uint64_t time) {
    Response reply = Minimal(line, time);
    if (line.starts_with("X ")) {
      reply.raw_rtcp_result =
          FeedbackDisposition{.status = defer->load() ? FeedbackStatus::kDeferred : FeedbackStatus::kAccepted,
                              .command_processing_time_us = time};
    }
    return ffi::Result<Response>(reply);
  });
};

// The session thread counts a line beginning with "S " as a write start once the engine answers it
// without error, so this moves the count with no packet involved. The session is taken by value,
// so the spawned task owns its share.
rt::Task<bool> WriteStart(Session session) {
  co_return (co_await session.submit(PreparedCommand("S 0 1 0", At(0)))).has_value();
}

// `count` write starts, a full inbox at a time.
rt::Task<bool> WriteStarts(Session session, uint64_t count) {
  while (count > 0) {
    std::vector<rt::JoinHandle<bool>> batch;
    // Stops at the inbox's capacity, and the whole batch is awaited before the next, so at most
    // that many commands are outstanding from here.
    for (; count > 0 && batch.size() < session::kInboxCapacity; --count)
      batch.push_back(rt::spawn(WriteStart(session)));
    for (rt::JoinHandle<bool>& started : batch) {
      const auto ok = co_await std::move(started);
      if (!ok || !*ok) co_return false;
    }
  }
  co_return true;
}

// Takes a size of at least 1, as the mark is written to the first byte. It returns a value, which
// rules out a fatal assertion, so a failed capture is reported by throwing.
FeedbackRecord Capture(const Session& session, size_t size, uint8_t mark = 0) {
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = mark;
  ffi::Result<FeedbackRecord> record = FeedbackRecord::capture_at(session, std::move(bytes), rt::now(), std::nullopt);
  if (!record) throw std::runtime_error(record.error().message);
  return std::move(*record);
}

TEST(FeedbackRecordTest, CaptureBounds) {
  RunVirtual([]() -> rt::Task<void> {
    Session session = co_await Scripted(std::make_shared<Script>());
    // Moves the clock off the epoch, so the expected arrival of 1,000 µs differs from a default of
    // 0.
    co_await rt::sleep(1ms);
    for (const size_t size : {size_t{1}, size_t{32'700}}) {
      const ffi::Result<FeedbackRecord> record =
          FeedbackRecord::capture_at(session, std::vector<uint8_t>(size), rt::now(), 0x00010000);
      CO_ASSERT_TRUE(record.has_value(), size);
      EXPECT_EQ(record->arrival.value(), 1'000U);
      EXPECT_EQ(record->compact_ntp, std::optional<uint32_t>(0x00010000));
    }
    for (const size_t size : {size_t{0}, size_t{32'701}}) {
      EXPECT_EQ(FeedbackRecord::capture_at(session, std::vector<uint8_t>(size), rt::now(), std::nullopt).error(),
                (ffi::Error{1, "RTCP outside bounded input size"}))
          << size;
    }
    EXPECT_EQ(FeedbackRecord::capture_at(session, std::vector<uint8_t>(4), session.epoch() - 1us, std::nullopt).error(),
              (ffi::Error{1, "deadline precedes session epoch"}));
    // A refused capture touches no inbox and must leave the session usable.
    EXPECT_FALSE(session.is_closed());
    session.close();
    co_await session.finished();
  });
}

// Every push resubmits the deferred front record once; the 257th push is
// refused before anything is queued.
TEST(FeedbackInboxTest, HoldsAtMost256Records) {
  RunVirtual([]() -> rt::Task<void> {
    Controller controller;
    Session session = co_await Scripted(controller.script);
    FeedbackInbox inbox(session);
    for (size_t i = 0; i < 256; ++i) {
      const ffi::Result<std::vector<Response>> replies = co_await inbox.push(Capture(session, 8));
      CO_ASSERT_TRUE(replies.has_value(), i << " " << replies.error().message);
      CO_ASSERT_EQ(replies->size(), 1U);
      EXPECT_EQ(replies->front().raw_rtcp_result->status, FeedbackStatus::kDeferred);
    }
    EXPECT_EQ(inbox.size(), 256U);
    EXPECT_FALSE(session.is_closed());
    // Sets the refused record's arrival apart from the held ones, so the observation can be seen
    // to name the refused record.
    co_await rt::sleep(3ms);
    EXPECT_EQ((co_await inbox.push(Capture(session, 8))).error(), Bound());
    // 256 × 8 = 2,048 bytes: the counts are those of the held records, without the refused one.
    EXPECT_EQ(inbox.last_observation(),
              (Observation{.arrival_us = 3'000, .queued = 256, .held_bytes = 2'048, .outcome = Outcome::kQueueFull}));
    EXPECT_TRUE(session.is_closed());
    co_await session.finished();
  });
}

TEST(FeedbackInboxTest, HoldsAtMost2MiBInAll) {
  RunVirtual([]() -> rt::Task<void> {
    Controller controller;
    Session session = co_await Scripted(controller.script);
    FeedbackInbox inbox(session);
    for (int i = 0; i < 64; ++i) CO_ASSERT_TRUE((co_await inbox.push(Capture(session, 32'700))).has_value());
    // 64 × 32,700 + 4,352 = 2,097,152 exactly.
    CO_ASSERT_TRUE((co_await inbox.push(Capture(session, 4'352))).has_value());
    EXPECT_EQ(inbox.held_bytes(), 2'097'152U);
    // One byte past a limit that was met exactly. With 65 records held the count bound of 256 is
    // far off, so the byte bound alone refuses it.
    EXPECT_EQ((co_await inbox.push(Capture(session, 1))).error(), Bound());
    EXPECT_EQ(inbox.last_observation()->outcome, Outcome::kTooManyBytes);
    EXPECT_EQ(inbox.last_observation()->queued, 65U);
    EXPECT_EQ(inbox.size(), 65U) << "the refused record is not queued";
    EXPECT_TRUE(session.is_closed());
    co_await session.finished();
  });
}

TEST(FeedbackInboxTest, ARecordMayBeHeldTwoSecondsAndNoLonger) {
  RunVirtual([]() -> rt::Task<void> {
    Controller controller;
    Session session = co_await Scripted(controller.script);
    FeedbackInbox inbox(session);
    co_await rt::sleep(1s);
    CO_ASSERT_TRUE((co_await inbox.push(Capture(session, 8))).has_value());
    co_await rt::sleep(2s);
    EXPECT_TRUE(inbox.check().has_value()) << "exactly 2,000,000 µs old";
    EXPECT_TRUE((co_await inbox.retry()).has_value());
    co_await rt::sleep(1us);
    // The clock is now at 3,000,001 µs, which makes the age 2,000,001; the check at the start of
    // the pass fails before anything is submitted.
    EXPECT_EQ((co_await inbox.retry()).error(), Custody());
    EXPECT_EQ(inbox.last_observation(),
              (Observation{.arrival_us = 1'000'000, .queued = 1, .held_bytes = 8, .outcome = Outcome::kTooOld}));
    EXPECT_TRUE(session.is_closed());
    co_await session.finished();
  });
}

TEST(FeedbackInboxTest, ARecordMayTrail32639WriteStartsAndNoMore) {
  RunVirtual([]() -> rt::Task<void> {
    Controller controller;
    Session session = co_await Scripted(controller.script);
    FeedbackInbox inbox(session);
    // Gives the record a sequence of 1 instead of 0, so the test shows that the distance from
    // capture is bounded, not the total.
    CO_ASSERT_TRUE((co_await session.submit(PreparedCommand("S 0 1 0", At(0)))).has_value());
    CO_ASSERT_TRUE((co_await inbox.push(Capture(session, 8))).has_value());
    // 32,640 − 1 = 32,639 is the largest distance allowed. Nothing sleeps in this test, so the age
    // bound plays no part.
    CO_ASSERT_TRUE(co_await WriteStarts(session, 32'639));
    EXPECT_EQ(session.write_starts(), 32'640U);
    EXPECT_TRUE(inbox.check().has_value()) << "32,639 behind";
    CO_ASSERT_TRUE((co_await session.submit(PreparedCommand("S 0 1 0", At(0)))).has_value());
    EXPECT_EQ(inbox.check().error(), Custody());
    EXPECT_EQ(inbox.last_observation()->outcome, Outcome::kTooManyWriteStarts);
    EXPECT_TRUE(session.is_closed());
    co_await session.finished();
  });
}

TEST(FeedbackInboxTest, ADeferredRecordBlocksTheOnesBehindIt) {
  RunVirtual([]() -> rt::Task<void> {
    Controller controller;
    Session session = co_await Scripted(controller.script);
    FeedbackInbox inbox(session);
    EXPECT_EQ((co_await inbox.push(Capture(session, 4, 0xA1)))->size(), 1U);
    co_await rt::sleep(1ms);
    // This pass submits the first record again and stops there; the second one is queued but not
    // yet sent.
    const ffi::Result<std::vector<Response>> second = co_await inbox.push(Capture(session, 6, 0xB2));
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size(), 1U) << "the pass ends at the deferred front";
    EXPECT_EQ(inbox.size(), 2U);
    controller.defer->store(false);
    const ffi::Result<std::vector<Response>> both = co_await inbox.retry();
    CO_ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->size(), 2U);
    EXPECT_EQ(inbox.size(), 0U);
    EXPECT_EQ(inbox.held_bytes(), 0U);
    // Four submissions: the first record goes out on each push and again in the retry, the second
    // only in the retry.
    const std::vector<std::string> lines = controller.script->lines();
    CO_ASSERT_EQ(lines.size(), 4U);
    // After the X come the time of processing and the arrival in µs, -1 for the absent
    // compact_ntp, and the datagram in hex.
    EXPECT_EQ(lines[0], "X 0 0 -1 a1000000");
    EXPECT_EQ(lines[1], "X 1000 0 -1 a1000000") << "the first again, restamped";
    EXPECT_EQ(lines[2], "X 1000 0 -1 a1000000");
    EXPECT_EQ(lines[3], "X 1000 1000 -1 b20000000000");
    // An empty queue submits nothing, yields no replies and leaves the session open.
    EXPECT_TRUE((co_await inbox.retry())->empty());
    EXPECT_FALSE(session.is_closed());
    session.close();
    co_await session.finished();
  });
}

TEST(FeedbackInboxTest, ApplicationFailuresCloseTheSession) {
  struct Case {
    const char* name;
    Script::Answer answer;
    ffi::Error error;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"no disposition",
       [](const std::string& line, uint64_t time) { return ffi::Result<Response>(Minimal(line, time)); },
       ffi::Error{2, "RTCP result missing disposition"}, Outcome::kNoDisposition},
      {"refused",
       [](const std::string&, uint64_t) -> ffi::Result<Response> {
         // Code 1 does not end the session thread, which stops on codes above 1, so the closing
         // seen below comes from the inbox's pass.
         return std::unexpected(ffi::Error{1, "bad"});
       },
       ffi::Error{1, "bad"}, Outcome::kSubmitFailed},
  };
  for (const Case& c : cases) {
    RunVirtual([&c]() -> rt::Task<void> {
      Session session = co_await Scripted(std::make_shared<Script>(c.answer));
      FeedbackInbox inbox(session);
      EXPECT_EQ((co_await inbox.push(Capture(session, 8))).error(), c.error) << c.name;
      EXPECT_EQ(inbox.last_observation()->outcome, c.outcome) << c.name;
      EXPECT_TRUE(session.is_closed()) << c.name;
      co_await session.finished();
    });
  }
}

TEST(FeedbackInboxTest, ARecordOfAnotherSessionIsRefused) {
  RunVirtual([]() -> rt::Task<void> {
    Controller controller;
    Session mine = co_await Scripted(controller.script);
    Session other = co_await Scripted(std::make_shared<Script>());
    FeedbackInbox inbox(mine);
    EXPECT_EQ((co_await inbox.push(Capture(other, 8))).error(), Bound());
    EXPECT_EQ(inbox.last_observation()->outcome, Outcome::kForeignSession);
    EXPECT_TRUE(mine.is_closed());
    EXPECT_FALSE(other.is_closed());
    other.close();
    co_await mine.finished();
    co_await other.finished();
  });
}

TEST(FeedbackInboxTest, DroppedWithRecordsItClosesTheSession) {
  for (const bool holding : {false, true}) {
    RunVirtual([holding]() -> rt::Task<void> {
      Controller controller;
      // Deferring leaves one record in the inbox; accepting empties it within the push.
      controller.defer->store(holding);
      Session session = co_await Scripted(controller.script);
      {
        FeedbackInbox inbox(session);
        CO_ASSERT_TRUE((co_await inbox.push(Capture(session, 8))).has_value());
        EXPECT_EQ(inbox.size(), holding ? 1U : 0U);
      }
      EXPECT_EQ(session.is_closed(), holding);
      session.close();
      co_await session.finished();
    });
  }
}

// Builds a transport feedback datagram that reports one packet, wire, as received at the base time
// itself.
std::vector<uint8_t> FeedbackFor(uint16_t wire) {
  webrtc::rtcp::TransportFeedback feedback;
  feedback.SetBase(wire, webrtc::Timestamp::Millis(64));
  if (!feedback.AddReceivedPacket(wire, webrtc::Timestamp::Millis(64))) throw std::runtime_error("feedback");
  const auto built = feedback.Build();
  return std::vector<uint8_t>(built.begin(), built.end());
}

// With the real controller: feedback about a packet whose write started but
// did not complete waits in the inbox, and is applied after the completion.
TEST(FeedbackInboxTest, FeedbackWaitsForItsWriteToComplete) {
  RunVirtual([]() -> rt::Task<void> {
    ffi::Result<Session> created = co_await Session::create();
    CO_ASSERT_TRUE(created.has_value());
    Session session = *created;
    // The coroutine keeps only a reference to command, so the argument must live until the call
    // has been awaited; awaiting it in the same expression, as below, also covers a temporary
    // Command made from configure or enqueue.
    auto run = [&session](const Command& command) -> rt::Task<ffi::Result<Response>> {
      ffi::Result<PreparedCommand> prepared = prepare(command, At(session.now()));
      if (!prepared) co_return std::unexpected(prepared.error());
      co_return co_await session.submit(std::move(*prepared));
    };
    command::Configure configure{
        .start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 4'000'000, .transport_overhead = 38, .ip_mtu = 1200};
    configure.owned_ssrcs.push_back(1111);
    CO_ASSERT_TRUE((co_await run(configure)).has_value());
    command::Enqueue enqueue;
    enqueue.packets.push_back(command::EnqueuedPacket{.packet_id = 1, .frame_id = 1, .ip_size = 1000, .ssrc = 1111});
    CO_ASSERT_TRUE((co_await run(enqueue)).has_value());
    std::optional<Emission> emission;
    // Ticks the pacer at 1 ms steps until it releases the packet, and gives up after 100 ticks so
    // that a silent pacer fails the assertion below instead of looping for ever.
    for (int i = 0; i < 100 && !emission; ++i) {
      const Command tick_command = command::PacerTick{};
      const ffi::Result<Response> tick = co_await run(tick_command);
      CO_ASSERT_TRUE(tick.has_value());
      if (!tick->emissions.empty()) emission = tick->emissions.front();
      if (!emission) co_await rt::sleep(1ms);
    }
    CO_ASSERT_TRUE(emission.has_value());
    // Wire sequence 0 ties the steps together: the feedback below reports packet 0 and the
    // completion names transport sequence 0.
    const command::WriteStart start{.emission = emission->emission_id, .wire_sequence = 0};
    ffi::Result<session::PhysicalWrite> write = co_await session.start_write(start);
    CO_ASSERT_TRUE(write.has_value(), write.error().message);
    EXPECT_EQ(session.write_starts(), 1U);
    FeedbackInbox inbox(session);
    co_await rt::sleep(5ms);
    ffi::Result<FeedbackRecord> record = FeedbackRecord::capture_at(session, FeedbackFor(0), rt::now(), std::nullopt);
    CO_ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sequence, 1U);
    // The write has started but not finished, so the controller defers the feedback and the inbox
    // keeps it.
    const ffi::Result<std::vector<Response>> waiting = co_await inbox.push(std::move(*record));
    CO_ASSERT_TRUE(waiting.has_value(), waiting.error().message);
    CO_ASSERT_EQ(waiting->size(), 1U);
    EXPECT_EQ(waiting->front().raw_rtcp_result->status, FeedbackStatus::kDeferred);
    // network_bytes adds the 38 bytes configured above as transport_overhead to the stamped RTP
    // size: 1,000 stamped bytes would give 1,038.
    const command::Completion completion{
        .emission = emission->emission_id,
        .written = command::Written{.transport_sequence = 0,
                                    .network_bytes = static_cast<uint32_t>(emission->stamped_rtp_bytes + 38),
                                    .send_time = At(session.now()),
                                    .stamped_rtp_bytes = static_cast<uint32_t>(emission->stamped_rtp_bytes),
                                    .rtp_sequence = 1,
                                    .ssrc = 1111}};
    const ffi::Result<session::WriteAccounting> done = co_await write->finish(completion);
    CO_ASSERT_TRUE(done.has_value(), done.error().message);
    co_await rt::sleep(20ms);
    // The record is about 20 ms old by now, far within 2 s, and no further write has started, so
    // check passes and the same datagram is submitted again.
    const ffi::Result<std::vector<Response>> applied = co_await inbox.retry();
    CO_ASSERT_TRUE(applied.has_value(), applied.error().message);
    CO_ASSERT_EQ(applied->size(), 1U);
    EXPECT_EQ(applied->front().raw_rtcp_result->status, FeedbackStatus::kAccepted);
    EXPECT_EQ(inbox.size(), 0U);
    session.close();
    co_await session.finished();
  });
}

}  // namespace
}  // namespace tavric_googcc::feedback
