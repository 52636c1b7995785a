/*
 * Runs sessions on a virtual clock and checks which commands reach the engine, in what order and
 * at what time, and what the caller gets back. Most tests replace the controller with a Script,
 * whose callback makes a reply from the restamped line and its time, and whose recorded lines show
 * what the session thread really ran. Sleeps move the session clock, so deadline steps fall due at
 * exact microseconds. Where a test needs the thread to be busy, it holds a command at the script's
 * gate. Tests that get a session wait for its thread to end before the runtime goes away.
 */
#include "googcc/src/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "googcc/src/lib/command.h"
#include "googcc/src/session_test_support.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_googcc::session::testing {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Written out: the tests pin the bound, not the library's constant.
constexpr size_t kRoom = 64;

// Takes the body by value and keeps it until `block_on` returns. The bodies are coroutine lambdas,
// whose captures live in the lambda object and not in the coroutine frame, so the object must
// outlive the whole run.
template <typename F>
void RunVirtual(F body) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(body());
}

// Session and line are taken by value because the task is spawned and runs after the caller's
// expression has ended; the frame then owns its text and its own share of the session.
rt::Task<ffi::Result<Response>> SubmitLine(Session session, std::string line) {
  co_return co_await session.submit(Line(line));
}

// Closing must refuse new work without passing it on: after one good command and two closes, the
// second "T 0" gets code 3 and the script still shows a single line.
TEST(SessionTest, SubmitAfterCloseFailsWithoutReachingTheThread) {
  EXPECT_EQ(closed(), (ffi::Error{3, "GoogCC session closed"}));
  RunVirtual([]() -> rt::Task<void> {
    auto script = std::make_shared<Script>();
    Session session = co_await Scripted(script);
    EXPECT_TRUE((co_await session.submit(Line("T 0"))).has_value());
    session.close();
    session.close();
    EXPECT_TRUE(session.is_closed());
    EXPECT_EQ((co_await session.submit(Line("T 0"))).error(), closed());
    // The lines are read only after the thread has ended, so a refused command that ran late would
    // still show up.
    co_await session.finished();
    EXPECT_EQ(script->lines(), std::vector<std::string>{"T 0"});
    EXPECT_EQ((co_await session.acquire_wire_turn()).error(), closed());
  });
}

// The engine is made, driven and destroyed on the one session thread.
TEST(SessionTest, TheEngineLivesOnTheNamedSessionThread) {
  // Made outside the runtime so that the thread ids can still be read once the run is over.
  auto script = std::make_shared<Script>();
  RunVirtual([script]() -> rt::Task<void> {
    Session session = co_await Scripted(script);
    CO_ASSERT_TRUE((co_await session.submit(Line("T 0"))).has_value());
    session.close();
    co_await session.finished();
  });
  // These fields are recorded from the session thread, so they are read under their mutex.
  // `destroyed` is already set, because `finished()` completes only after the engine is gone.
  const std::lock_guard lock(script->threads.mu);
  EXPECT_EQ(script->threads.name, "tavric-googcc");
  EXPECT_NE(script->threads.made, std::this_thread::get_id());
  EXPECT_EQ(script->threads.ran, script->threads.made);
  EXPECT_EQ(script->threads.destroyed, script->threads.made);
}

// No `close()` is called here: the thread must end simply because no share is left.
TEST(SessionTest, DroppingTheLastShareEndsTheThread) {
  RunVirtual([]() -> rt::Task<void> {
    std::optional<Session> session = co_await Scripted(std::make_shared<Script>());
    // Taken while the optional still holds its share, awaited when both shares are gone. The
    // pending task must not keep the session open, or the last await would never complete.
    rt::Task<void> ended = session->finished();
    {
      // The copy keeps the session alive through the reset, so the submit succeeds; leaving this
      // block drops the last share and closes the session.
      const Session copy = *session;
      session.reset();
      EXPECT_TRUE((co_await copy.submit(Line("T 0"))).has_value()) << "a share is left";
    }
    co_await std::move(ended);
  });
}

// The factory runs on the session thread, so its error has to travel back to the awaiting creator;
// code and message must arrive unchanged.
TEST(SessionTest, AnEngineThatCannotBeMadeFailsCreation) {
  RunVirtual([]() -> rt::Task<void> {
    EngineFactory failing = []() -> ffi::Result<std::unique_ptr<Engine>> {
      return std::unexpected(ffi::Error{2, "no controller"});
    };
    const ffi::Result<Session> session = co_await Session::create(std::move(failing));
    EXPECT_EQ(session.error(), (ffi::Error{2, "no controller"}));
  });
}

// Pins the rounding and the two range errors of the clock conversions. Part microseconds are cut
// off, not rounded: 1999 ns is 1 us. An instant before the epoch and a value beyond the signed
// range both give code 1.
TEST(SessionTest, ClockConversions) {
  RunVirtual([]() -> rt::Task<void> {
    Session session = co_await Scripted(std::make_shared<Script>());
    const rt::Instant epoch = session.epoch();
    EXPECT_EQ(session.now(), 0U);
    EXPECT_EQ(session.time_at(epoch - 1us).error(), (ffi::Error{1, "deadline precedes session epoch"}));
    EXPECT_EQ(session.time_at(epoch)->value(), 0U);
    EXPECT_EQ(session.time_at(epoch + 1999ns)->value(), 1U) << "truncated";
    EXPECT_EQ(*session.instant_at(1'500'001), epoch + 1'500'001us);
    EXPECT_EQ(session.instant_at(UINT64_MAX).error(), (ffi::Error{1, "deadline exceeds monotonic clock"}));
    // 1'500'001 ns is 1'500 us and one nanosecond, and the odd nanosecond must be dropped.
    co_await rt::sleep(1'500'001ns);
    EXPECT_EQ(session.now(), 1'500U);
    // The thread stamps the command with its own time.
    co_await rt::sleep(2s);
    // The 7 in the line is replaced by the thread's own time. The two sleeps add up to
    // 2'001'500'001 ns, so the reply carries 2'001'500 us.
    const ffi::Result<Response> reply = co_await session.submit(Line("T 7"));
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->time_us, 2'001'500U);
    session.close();
    co_await session.finished();
  });
}

// With the real controller: a code 1 rejection leaves the session usable, a
// code 2 failure is delivered and then ends it.
TEST(SessionTest, ErrorCodesAboveOneEndTheSessionAfterTheReply) {
  RunVirtual([]() -> rt::Task<void> {
    ffi::Result<Session> session = co_await Session::create();
    CO_ASSERT_TRUE(session.has_value());
    // Expected values outside the awaiting expressions: g++ 12 destroys such
    // temporaries twice there.
    const ffi::Error forbidden{1, "command contains forbidden delimiter"};
    const ffi::Error unconfigured{2, "config required first"};
    // Order matters: the code 1 rejection comes first and must leave the session open, otherwise
    // the next submit would return `closed()` and not the controller's code 2 error.
    EXPECT_EQ((co_await session->submit(Line("Z\r0"))).error(), forbidden);
    EXPECT_EQ((co_await session->submit(Line("Z 0"))).error(), unconfigured);
    EXPECT_EQ((co_await session->submit(Line("Z 0"))).error(), closed());
    // `is_closed()` does not report this kind of end, so a caller learns of it from the `closed()`
    // error of its next submit.
    EXPECT_FALSE(session->is_closed()) << "the thread ended; the flag is left as it was";
    co_await session->finished();
  });
}

// The count depends on both the command and its result: the line must be a write start, and the
// reply must not be an error. A bare "S" and "SX 0" succeed here but are not write starts.
TEST(SessionTest, OnlySuccessfulWriteStartCommandsAreCounted) {
  RunVirtual([]() -> rt::Task<void> {
    auto script = std::make_shared<Script>([](const std::string& line, uint64_t time) -> ffi::Result<Response> {
      if (line.find("refuse") != std::string::npos) return std::unexpected(ffi::Error{1, "refused"});
      return Minimal(line, time);
    });
    Session session = co_await Scripted(script);
    struct Case {
      const char* line;
      uint64_t count;
    };
    // All rows run on one session and the counts add up, so the row order matters. The refusal
    // uses code 1 because a higher code would end the session before the later rows.
    for (const Case& c : std::vector<Case>{{"S 0 1 0", 1}, {"S 0 refuse", 1}, {"S", 1}, {"SX 0", 1}, {"S 0 2 1", 2}}) {
      (void)co_await session.submit(PreparedCommand(c.line, At(0)));
      EXPECT_EQ(session.write_starts(), c.count) << c.line;
    }
    session.close();
    co_await session.finished();
  });
}

// The thread holds the first command at the gate; 64 more fill the inbox and
// the 66th waits for room. Abandoning a command that waits for room costs
// nothing; abandoning one in the inbox ends the session when its turn comes.
TEST(SessionTest, TheInboxHoldsSixtyFourAndMakesTheNextSubmitterWait) {
  for (const bool abandon_queued : {false, true}) {
    RunVirtual([abandon_queued]() -> rt::Task<void> {
      auto script = std::make_shared<Script>();
      // Only the "T" line stops at the gate; the "P" and "Z" lines run straight through once it
      // opens. The gate is closed before the first submit so that "T 0" cannot slip past.
      script->gate_on([](const std::string& line) { return line.starts_with("T"); });
      script->gate.close();
      Session session = co_await Scripted(script);
      std::vector<rt::JoinHandle<ffi::Result<Response>>> submits;
      submits.push_back(rt::spawn(SubmitLine(session, "T 0")));
      co_await Settle();
      // The thread must have taken "T 0" out of the inbox before it is filled; otherwise that
      // command would use one of the 64 places and the last "P" would be the one left waiting.
      EXPECT_TRUE(script->gate.wait_entered(1));
      // One at a time, so that they queue in this order.
      for (size_t i = 0; i < kRoom; ++i) {
        submits.push_back(rt::spawn(SubmitLine(session, "P 0 " + std::to_string(i + 1))));
        co_await Settle();
      }
      submits.push_back(rt::spawn(SubmitLine(session, "Z 0")));
      co_await Settle();
      // Index 0 is the command in hand, 1 to 64 are the queued "P" lines and 65 is the "Z 0"
      // waiting for room. So this aborts either "P 0 64", the last one queued, or the waiting "Z
      // 0". It is done with the gate still shut, so that neither has run yet.
      submits[abandon_queued ? kRoom : kRoom + 1].abort();
      co_await Settle();
      script->gate.open();
      // Covers "T 0" and "P 0 1" to "P 0 63", which must be answered in both cases. Index 64 is
      // left out because it is the aborted one in one case; the recorded lines tell what became of
      // it.
      for (size_t i = 0; i < kRoom; ++i) {
        const auto reply = co_await std::move(submits[i]);
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->has_value()) << i;
      }
      const ffi::Result<Response> later = co_await session.submit(Line("Z 0"));
      if (abandon_queued) {
        EXPECT_EQ(later.error(), closed());
        co_await session.finished();
        const std::vector<std::string> lines = script->lines();
        // "T 0" and 63 "P" lines make 64. The abandoned "P 0 64" ended the session when its turn
        // came, so neither it nor the waiting "Z 0" behind it was run.
        CO_ASSERT_EQ(lines.size(), kRoom, "the abandoned command never ran");
        EXPECT_EQ(lines.back(), "P 0 63");
      } else {
        EXPECT_TRUE(later.has_value()) << "the abandoned submit never reached the inbox";
        const std::vector<std::string> lines = script->lines();
        // 1 + 64 + 1 = 66 lines. "T 0" is at index 0, so the last queued command, "P 0 64", is at
        // index 64.
        CO_ASSERT_EQ(lines.size(), kRoom + 2, "the one in hand, 64 queued and the later one");
        EXPECT_EQ(lines[kRoom], "P 0 64");
        EXPECT_EQ(lines.back(), "Z 0");
        session.close();
        co_await session.finished();
      }
    });
  }
}

// A close must take effect even when the inbox has no place for its message. The command in hand
// is still answered, and the 64 behind it are refused without reaching the engine.
TEST(SessionTest, CloseOnAFullInboxStillEndsTheThreadAtItsNextTurn) {
  RunVirtual([]() -> rt::Task<void> {
    auto script = std::make_shared<Script>();
    script->gate_on([](const std::string& line) { return line.starts_with("T"); });
    script->gate.close();
    Session session = co_await Scripted(script);
    std::vector<rt::JoinHandle<ffi::Result<Response>>> submits;
    submits.push_back(rt::spawn(SubmitLine(session, "T 0")));
    co_await Settle();
    EXPECT_TRUE(script->gate.wait_entered(1));
    for (size_t i = 0; i < kRoom; ++i) submits.push_back(rt::spawn(SubmitLine(session, "P 0")));
    co_await Settle();
    session.close();  // the close message finds no room
    script->gate.open();
    const auto first = co_await std::move(submits[0]);
    EXPECT_TRUE(first.has_value() && first->has_value()) << "the command in hand is answered";
    for (size_t i = 1; i < submits.size(); ++i) {
      const auto reply = co_await std::move(submits[i]);
      CO_ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->error(), closed()) << i;
    }
    co_await session.finished();
    EXPECT_EQ(script->lines().size(), 1U);
  });
}

// Deadline steps that each report one probe event: eight are handed to the
// next reply ahead of its own; a ninth ends the session.
TEST(SessionTest, ProbeEventsOfDeadlineStepsAreCarriedUpToEight) {
  // "T" asks for a step at 10'000 us and each "Z" for another 10'000 us later, until `steps` of
  // them have run. With 8 the last falls at 80'000 us and the session survives; with 9 the step at
  // 90'000 us goes over the bound.
  for (const int steps : {8, 9}) {
    RunVirtual([steps]() -> rt::Task<void> {
      auto script = std::make_shared<Script>([steps](const std::string& line, uint64_t time) -> ffi::Result<Response> {
        Response reply = Minimal(line, time);
        if (line.starts_with("T")) reply.next_probe_deadline_us = 10'000;
        if (line.starts_with("Z")) {
          // The step number comes from the time, so the ids also prove the timing: a step at
          // 30'000 us reports id 3.
          const auto step = static_cast<int32_t>(time / 10'000);
          reply.probe_events.push_back({.id = step, .state = "aborted", .at_us = time});
          reply.returned_emission_ids.push_back(static_cast<uint64_t>(step));
          if (step < steps) reply.next_probe_deadline_us = time + 10'000;
        }
        if (line.starts_with("P")) {
          reply.probe_events.push_back({.id = 100, .state = "complete", .at_us = time});
          reply.returned_emission_ids.push_back(100);
        }
        return reply;
      });
      Session session = co_await Scripted(script);
      CO_ASSERT_TRUE((co_await session.submit(Line("T 0"))).has_value());
      // Far longer than the 90 ms the chain needs, so no step is still outstanding when "P 0" is
      // submitted.
      co_await rt::sleep(1s);
      const ffi::Result<Response> next = co_await session.submit(Line("P 0"));
      if (steps == 9) {
        EXPECT_EQ(next.error(), closed());
        co_await session.finished();
        EXPECT_EQ(script->lines().size(), 10U) << "T and nine deadline steps";
        co_return;
      }
      CO_ASSERT_TRUE(next.has_value(), next.error().message);
      // Eight carried events and the one from "P" itself. The bound applies to what is carried, so
      // a reply can hold more than eight.
      CO_ASSERT_EQ(next->probe_events.size(), 9U);
      for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(next->probe_events[i].id, i + 1);
        EXPECT_EQ(next->probe_events[i].at_us, static_cast<uint64_t>(i + 1) * 10'000) << "the step ran at its deadline";
      }
      EXPECT_EQ(next->probe_events[8].id, 100);
      EXPECT_EQ(next->returned_emission_ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 100}));
      EXPECT_FALSE(next->next_probe_deadline_us.has_value());
      // Delivered once.
      const ffi::Result<Response> after = co_await session.submit(Line("P 0"));
      CO_ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->probe_events.size(), 1U);
      session.close();
      co_await session.finished();
    });
  }
}

// A deadline step that fails, emits packets, or would carry more than the
// bounds ends the session; a stale deadline is never stepped.
TEST(SessionTest, DeadlineStepFailuresEndTheSession) {
  // `spoil` alters the reply of the single deadline step at 10'000 us, and `ends` tells whether
  // the next submit finds the session closed. The rows stand on either side of each bound: 64 and
  // 65 returned ids, 8 and 9 padding events. Any emission at all ends the session.
  struct Case {
    const char* name;
    std::function<void(Response&)> spoil;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"emissions", [](Response& r) { r.emissions.emplace_back(); }, true},
      {"65 returned", [](Response& r) { r.returned_emission_ids.assign(65, 1); }, true},
      {"64 returned", [](Response& r) { r.returned_emission_ids.assign(64, 1); }, false},
      {"9 padding events", [](Response& r) { r.padding_events.assign(9, {}); }, true},
      {"8 padding events", [](Response& r) { r.padding_events.assign(8, {}); }, false},
  };
  for (const Case& c : cases) {
    RunVirtual([&c]() -> rt::Task<void> {
      auto script = std::make_shared<Script>([&c](const std::string& line, uint64_t time) -> ffi::Result<Response> {
        Response reply = Minimal(line, time);
        if (line.starts_with("T")) reply.next_probe_deadline_us = 10'000;
        if (line.starts_with("Z")) c.spoil(reply);
        return reply;
      });
      Session session = co_await Scripted(script);
      CO_ASSERT_TRUE((co_await session.submit(Line("T 0"))).has_value());
      co_await rt::sleep(20ms);
      const ffi::Result<Response> next = co_await session.submit(Line("P 0"));
      EXPECT_EQ(next.has_value(), !c.ends) << c.name;
      session.close();
      co_await session.finished();
    });
  }
}

// The newest reply decides the deadline. "G" runs at 5'000 us and moves it from 10'000 to 50'000,
// so the only step is "Z 50000"; "P" then runs at 5 ms + 100 ms = 105'000 us.
TEST(SessionTest, AReplacedDeadlineIsNotStepped) {
  RunVirtual([]() -> rt::Task<void> {
    auto script = std::make_shared<Script>([](const std::string& line, uint64_t time) -> ffi::Result<Response> {
      Response reply = Minimal(line, time);
      if (line.starts_with("T")) reply.next_probe_deadline_us = 10'000;
      if (line.starts_with("G")) reply.next_probe_deadline_us = 50'000;
      return reply;
    });
    Session session = co_await Scripted(script);
    CO_ASSERT_TRUE((co_await session.submit(Line("T 0"))).has_value());
    co_await rt::sleep(5ms);
    CO_ASSERT_TRUE((co_await session.submit(Line("G 0"))).has_value());
    co_await rt::sleep(100ms);
    CO_ASSERT_TRUE((co_await session.submit(Line("P 0"))).has_value());
    EXPECT_EQ(script->lines(), (std::vector<std::string>{"T 0", "G 5000", "Z 50000", "P 105000"}));
    session.close();
    co_await session.finished();
  });
}

// The deadline of 0 has already passed when "T" runs at 3'000 us. The step is stamped with the
// current time, not with the deadline, and comes before "P", whose reply carries its padding
// event.
TEST(SessionTest, ADeadlineAlreadyPastIsSteppedBeforeTheNextCommand) {
  RunVirtual([]() -> rt::Task<void> {
    auto script = std::make_shared<Script>([](const std::string& line, uint64_t time) -> ffi::Result<Response> {
      Response reply = Minimal(line, time);
      if (line.starts_with("T")) reply.next_probe_deadline_us = 0;
      if (line.starts_with("Z")) reply.padding_events.push_back({.id = 4, .state = "expired", .at_us = time});
      return reply;
    });
    Session session = co_await Scripted(script);
    co_await rt::sleep(3ms);
    CO_ASSERT_TRUE((co_await session.submit(Line("T 0"))).has_value());
    const ffi::Result<Response> next = co_await session.submit(Line("P 0"));
    CO_ASSERT_TRUE(next.has_value());
    CO_ASSERT_EQ(next->padding_events.size(), 1U);
    EXPECT_EQ(next->padding_events[0].id, 4);
    EXPECT_EQ(script->lines(), (std::vector<std::string>{"T 3000", "Z 3000", "P 3000"}));
    session.close();
    co_await session.finished();
  });
}

TEST(SessionTest, ServiceTimingOnlyWithTheSwitchExactlyOne) {
  // Only the exact text "1" turns timing on; a trailing space leaves it off. The variable is set
  // before the session is created and stays set for the whole run.
  for (const char* value : {"1", "1 ", "0"}) {
    const platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", value);
    const bool on = std::string(value) == "1";
    RunVirtual([on]() -> rt::Task<void> {
      Session session = co_await Scripted(std::make_shared<Script>());
      EXPECT_EQ(session.timing(), on);
      // Moves the clock off zero, since a `finished_us` of 0 would look the same with timing on or
      // off.
      co_await rt::sleep(5ms);
      const ffi::Result<Response> reply = co_await session.submit(Line("T 0"));
      CO_ASSERT_TRUE(reply.has_value());
      if (on) {
        EXPECT_EQ(reply->timing.submitted_us, std::optional<uint64_t>(5'000));
        EXPECT_EQ(reply->timing.finished_us, 5'000U) << "the clock is held while the command runs";
        EXPECT_TRUE(reply->timing.cpu_valid);
      } else {
        EXPECT_FALSE(reply->timing.submitted_us.has_value());
        EXPECT_EQ(reply->timing.finished_us, 0U);
        EXPECT_FALSE(reply->timing.cpu_valid);
      }
      session.close();
      co_await session.finished();
    });
  }
}

// Starts a write and then either finishes it or returns early. The early return destroys `write`
// unfinished, which closes the session; the "dropped" error tells that path from a start that
// failed.
rt::Task<ffi::Result<WriteAccounting>> Bracket(Session session, bool finish) {
  const command::WriteStart start{.emission = 1};
  ffi::Result<PhysicalWrite> write = co_await session.start_write(start);
  if (!write) co_return std::unexpected(write.error());
  if (!finish) co_return std::unexpected(ffi::Error{0, "dropped"});
  const command::Completion completion{.emission = 1};
  co_return co_await write->finish(completion);
}

// `write_starts()` is 1 in both cases: it counts commands that succeeded, even when the reply says
// the start was not accepted. The dropped write comes last because nothing can be submitted after
// it.
TEST(SessionTest, APhysicalWriteMustBeFinished) {
  for (const bool accepted : {true, false}) {
    RunVirtual([accepted]() -> rt::Task<void> {
      auto script = std::make_shared<Script>([accepted](const std::string& line, uint64_t time) {
        Response reply = Minimal(line, time);
        if (line.starts_with("S ")) reply.write_start_accepted = accepted;
        return ffi::Result<Response>(reply);
      });
      Session session = co_await Scripted(script);
      const ffi::Result<WriteAccounting> done = co_await Bracket(session, true);
      CO_ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->start.event, "S");
      EXPECT_EQ(done->completion.event, accepted ? "W" : "Z") << "an unaccepted start is only a clock tick";
      EXPECT_FALSE(session.is_closed());
      EXPECT_EQ(session.write_starts(), 1U);
      EXPECT_EQ((co_await Bracket(session, false)).error().message, "dropped");
      EXPECT_TRUE(session.is_closed()) << "an unfinished write closes the session";
      co_await session.finished();
    });
  }
}

// Records `id` on getting the turn and `-id` just before giving it up, with a sleep between so
// that another task could get in. Overlapping holders would show as 1, 2, -1, -2. A refused caller
// records nothing and returns -1.
rt::Task<int> HoldTurn(Session session, std::shared_ptr<std::vector<int>> order, int id) {
  ffi::Result<WireTurn> turn = co_await session.acquire_wire_turn();
  if (!turn) co_return -1;
  order->push_back(id);
  co_await rt::sleep(10ms);
  order->push_back(-id);
  co_return id;
}

TEST(SessionTest, TheWireTurnAdmitsOneWriteAtATime) {
  RunVirtual([]() -> rt::Task<void> {
    Session session = co_await Scripted(std::make_shared<Script>());
    auto order = std::make_shared<std::vector<int>>();
    auto first = rt::spawn(HoldTurn(session, order, 1));
    // Lets the first task take the turn before the second asks for it, which fixes the expected
    // order.
    co_await Settle();
    auto second = rt::spawn(HoldTurn(session, order, 2));
    EXPECT_EQ(*co_await first, 1);
    EXPECT_EQ(*co_await second, 2);
    EXPECT_EQ(*order, (std::vector<int>{1, -1, 2, -2}));
    // Closed while waiting for the turn: the waiter is refused once it gets it.
    ffi::Result<WireTurn> held = co_await session.acquire_wire_turn();
    CO_ASSERT_TRUE(held.has_value());
    auto waiting = rt::spawn(HoldTurn(session, order, 3));
    co_await Settle();
    session.close();
    // Storing an error destroys the held turn and so lets the waiter go on. The close comes first,
    // so the waiter finds the session closed when its turn arrives.
    held = std::unexpected(closed());
    EXPECT_EQ(*co_await waiting, -1);
    co_await session.finished();
  });
}

// The real controller on the virtual clock: a padding permit's deadline
// falls due while the host sleeps, and the next reply carries its expiry at
// exactly the deadline.
TEST(SessionTest, AControllerDeadlineFallsDueOnTheSessionClock) {
  RunVirtual([]() -> rt::Task<void> {
    ffi::Result<Session> created = co_await Session::create();
    CO_ASSERT_TRUE(created.has_value());
    Session session = *created;
    // Stamps each command with the session's present time. The lambda refers to `session` and the
    // command without copying them, so each call is awaited at once, while both are alive.
    auto run = [&session](const Command& command) -> rt::Task<ffi::Result<Response>> {
      ffi::Result<PreparedCommand> prepared = prepare(command, At(session.now()));
      if (!prepared) co_return std::unexpected(prepared.error());
      co_return co_await session.submit(std::move(*prepared));
    };
    // Must be the first command: the controller answers others with code 2, "config required
    // first", and that would end the session.
    command::Configure configure{
        .start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 4'000'000, .transport_overhead = 38, .ip_mtu = 1200};
    configure.owned_ssrcs.push_back(1111);
    CO_ASSERT_TRUE((co_await run(configure)).has_value());
    const Command own_probes = command::SwitchProbeOwnership{};
    CO_ASSERT_TRUE((co_await run(own_probes)).has_value());
    command::Enqueue enqueue;
    enqueue.packets.push_back(command::EnqueuedPacket{.packet_id = 1, .frame_id = 1, .ip_size = 1000, .ssrc = 1111});
    CO_ASSERT_TRUE((co_await run(enqueue)).has_value());
    std::optional<Emission> emission;
    // The packet need not leave on the first tick, so the loop tries up to 100 times, 1 ms apart,
    // and stops at the first emission.
    for (int i = 0; i < 100 && !emission; ++i) {
      const Command tick_command = command::PacerTick{};
      const ffi::Result<Response> tick = co_await run(tick_command);
      CO_ASSERT_TRUE(tick.has_value());
      if (!tick->emissions.empty()) emission = tick->emissions.front();
      if (!emission) co_await rt::sleep(1ms);
    }
    CO_ASSERT_TRUE(emission.has_value());
    // Start and completion both name the id the controller gave the emission, so they account for
    // the same packet.
    const Command start = command::WriteStart{.emission = emission->emission_id, .wire_sequence = 0};
    CO_ASSERT_TRUE((co_await run(start)).has_value());
    const Command completion = command::Completion{
        .emission = emission->emission_id,
        .written = command::Written{.transport_sequence = 0,
                                    .network_bytes = static_cast<uint32_t>(emission->stamped_rtp_bytes + 38),
                                    .send_time = At(session.now()),
                                    .stamped_rtp_bytes = static_cast<uint32_t>(emission->stamped_rtp_bytes),
                                    .rtp_sequence = 1,
                                    .ssrc = 1111}};
    const ffi::Result<Response> written = co_await run(completion);
    CO_ASSERT_TRUE(written.has_value(), written.error().message);
    // The deadline lies 50 ms ahead and the sleep below lasts 200 ms, so it passes while no
    // command is being submitted.
    const uint64_t deadline = session.now() + 50'000;
    const Command padding = command::OptionalPadding{.permit = 1,
                                                     .deadline = At(deadline),
                                                     .padding_template = {.template_id = 7,
                                                                          .original_id = 1,
                                                                          .media_ssrc = 1111,
                                                                          .original_sequence = 1,
                                                                          .rtx_ssrc = 2222,
                                                                          .stamped_header_bytes = 20,
                                                                          .payload_bytes = 100,
                                                                          .expires = At(deadline)}};
    const ffi::Result<Response> admitted = co_await run(padding);
    CO_ASSERT_TRUE(admitted.has_value(), admitted.error().message);
    EXPECT_EQ(admitted->next_probe_deadline_us, std::optional<uint64_t>(deadline));
    co_await rt::sleep(200ms);
    const Command tick_command = command::ClockTick{};
    const ffi::Result<Response> next = co_await run(tick_command);
    CO_ASSERT_TRUE(next.has_value(), next.error().message);
    CO_ASSERT_EQ(next->padding_events.size(), 1U);
    EXPECT_EQ(next->padding_events[0].state, "expired");
    // The expiry bears the time of the deadline step, not the tick that delivers it 150'000 us
    // later.
    EXPECT_EQ(next->padding_events[0].at_us, deadline);
    session.close();
    co_await session.finished();
  });
}

}  // namespace
}  // namespace tavric_googcc::session::testing
