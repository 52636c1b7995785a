// The actor as a task on the synthetic port world, in virtual time: it
// serves what producers hand it, halts on shutdown only once no producer is
// mid-send, publishes its exit record once, and an aborted actor still
// leaves an unexpected exit behind.
#include "host-control/actor_loop/actor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"

namespace tavric_host_control::actor_loop {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using tavric_host_control::synthetic_world::MonotonicClock;
using tavric_host_control::synthetic_world::SyntheticSummary;
using tavric_host_control::synthetic_world::SyntheticWorld;

model::host::BootFacts boot() { return model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}; }

ActorHandle spawn_on(const std::shared_ptr<SyntheticWorld>& world) {
  return spawn_host_actor(boot(), std::make_shared<MonotonicClock>(rt::now()), SyntheticWorld::host_ports(world));
}

runtime::PolicyIntent maintenance() { return runtime::PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}; }

rt::Task<ActorStatus> status_of(std::shared_ptr<ExitCell> cell) {
  for (;;) {
    auto published = cell->notified();
    published.enable();
    if (auto status = cell->terminal_status()) co_return *status;
    co_await published;
  }
}

TEST(ActorTaskTest, ServesItsItemsThenHaltsOnShutdownAndPublishesOnce) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto actor = spawn_on(world);
    for (int i = 0; i < 5; ++i) (void)co_await actor.ingress.policy.send(maintenance());
    actor.wake->signal();
    co_await rt::sleep(1ms);  // virtual: the actor runs until it has nothing left to do
    EXPECT_EQ(actor.exit->terminal_status(), std::nullopt);

    actor.lifecycle.request_shutdown();
    const ActorStatus status = co_await actor.wait();
    EXPECT_EQ(status.kind, ActorStatus::Kind::Halted);
    if (!status.halt) {
      ADD_FAILURE() << "a halted status carries its halt";
      co_return;
    }
    EXPECT_TRUE(std::holds_alternative<runtime::ShutdownHalt>(*status.halt));

    ActorExit exit = co_await actor.join();
    auto* halted = std::get_if<HaltedExit>(&exit);
    if (halted == nullptr) {
      ADD_FAILURE() << "a shutdown ends in a halted exit";
      co_return;
    }
    EXPECT_EQ(halted->runtime->settler().disposed_commits(), 5U);
    EXPECT_GE(halted->runtime->cycles(), 2U);  // four local turns per round: the fifth needs a second
    EXPECT_TRUE(halted->owed.empty());
    EXPECT_TRUE(actor.gates->is_closed());
    EXPECT_EQ(actor.exit->offered(), 1U);
    EXPECT_EQ(actor.exit->terminal_status(), status);  // still readable once taken
    EXPECT_EQ(world->summary(), SyntheticSummary{});   // nothing asked a port for anything
  }());
}

// A host stop through the handle: answered StopFinished on its own reply
// (nothing but the primary runs, so nothing stops), the host's stop epoch
// advances, and the diagnostics show the turn. Once the actor halted the
// stop is not delivered.
TEST(ActorTaskTest, AHostStopIsAnsweredThroughTheHandle) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto actor = spawn_on(world);
    auto first = co_await actor.stop_host();
    auto second = co_await actor.stop_host();
    EXPECT_TRUE(first.has_value() && second.has_value());
    if (first && second) {
      EXPECT_EQ(first->stopped, 0U);
      EXPECT_TRUE(first->remaining.empty());
      EXPECT_NE(first->operation, second->operation);
    }
    auto dump = co_await actor.dump();
    EXPECT_TRUE(dump.has_value() && dump->has_value());
    if (dump && *dump) {
      EXPECT_NE(journal::dump::to_json(**dump).find("StopFinished"), std::string::npos);
      EXPECT_FALSE((*dump)->sections.halt.has_value()) << "no invariant halted the actor";
    }

    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    auto late = co_await actor.stop_host();
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error(), StopRefused::NotDelivered);
    }
    ActorExit exit = co_await actor.join();
    auto* halted = std::get_if<HaltedExit>(&exit);
    EXPECT_NE(halted, nullptr);
    if (halted != nullptr) {
      EXPECT_EQ(halted->runtime->state().stop.epoch, ids::StopEpoch{2});
      EXPECT_TRUE(halted->owed.empty());
    }
  }());
}

// Items still queued when the shutdown lands are never served: the exit
// record lists each once, and the reply each owed once.
TEST(ActorTaskTest, TheExitRecordListsWhatTheHaltLeftQueued) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto actor = spawn_on(std::make_shared<SyntheticWorld>());
    // Queued before the actor's first round, together with the shutdown.
    runtime::PolicyIntent stop{command::HostStop{}, ids::ReplyTarget{41}};
    (void)co_await actor.ingress.policy.send(std::move(stop));
    (void)co_await actor.ingress.policy.send(maintenance());
    actor.lifecycle.request_shutdown();
    const ActorStatus status = co_await actor.wait();
    EXPECT_EQ(status.kind, ActorStatus::Kind::Halted);
    ActorExit exit = co_await actor.join();
    auto* halted = std::get_if<HaltedExit>(&exit);
    if (halted == nullptr) {
      ADD_FAILURE() << "a shutdown ends in a halted exit";
      co_return;
    }
    EXPECT_EQ(halted->runtime->settler().disposed_commits(), 0U);
    EXPECT_EQ(halted->report.lifecycle.size() + halted->report.policy_intents.size(), 2U);
    EXPECT_EQ(halted->owed.size(), 1U);
    if (!halted->owed.empty()) {
      EXPECT_EQ(halted->owed[0].target, ids::ReplyTarget{41});
    }
    EXPECT_TRUE(halted->runtime->halt_drained());
  }());
}

// Diagnostics: answered live between rounds while the actor runs, rendered
// from the exit record once it stopped, and nothing once the record was taken.
TEST(ActorTaskTest, ADumpIsAnsweredLiveThenFromTheExitRecord) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto actor = spawn_on(std::make_shared<SyntheticWorld>());
    for (int i = 0; i < 3; ++i) (void)co_await actor.ingress.policy.send(maintenance());
    actor.wake->signal();
    co_await rt::sleep(1ms);  // virtual: served and idle

    auto live = co_await actor.dump();
    EXPECT_TRUE(live.has_value() && live->has_value());
    if (live && *live) {
      EXPECT_EQ((*live)->transitions.size(), 3U);
      EXPECT_FALSE((*live)->sections.halt.has_value());
      EXPECT_NE(journal::dump::to_json(**live).find("ActorQuiescentOneReadPerCell"), std::string::npos);
    }

    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    auto terminal = co_await actor.dump();
    EXPECT_TRUE(terminal.has_value() && terminal->has_value());
    if (terminal && *terminal) {
      EXPECT_GE((*terminal)->transitions.size(), 3U);
      EXPECT_TRUE((*terminal)->sections.halt.has_value() && (*terminal)->sections.halt->shutdown);
    }

    (void)co_await actor.join();
    auto taken = co_await actor.dump();
    EXPECT_TRUE(taken.has_value() && !taken->has_value());
  }());
}

// Two requests may wait for the actor; a third is refused at once, and the
// two are still answered.
TEST(ActorTaskTest, AThirdWaitingDumpIsRefusedBusy) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto actor = spawn_on(std::make_shared<SyntheticWorld>());
    std::vector<rt::oneshot::Receiver<journal::dump::DumpDocument>> waiting;
    for (std::size_t i = 0; i < kObserveChannel; ++i) {
      auto reply = rt::oneshot::channel<journal::dump::DumpDocument>();
      waiting.emplace_back(std::move(reply.second));
      ObserveRequest request{std::move(reply.first)};
      EXPECT_TRUE(actor.observe.try_send(std::move(request)).has_value());
    }
    auto refused = co_await actor.dump();
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error(), DumpRefused::Busy);
      EXPECT_EQ(name_of(refused.error()), "Busy");
    }
    actor.wake->signal();
    for (auto& answer : waiting) {
      auto document = co_await answer;
      EXPECT_TRUE(document.has_value());
    }
    actor.lifecycle.request_shutdown();
    (void)co_await actor.join();
  }());
}

// A requester that stopped waiting costs one capture and nothing more: the
// request after it is answered and the actor goes on serving.
TEST(ActorTaskTest, ADumpNobodyWaitsForAnyMoreIsSkipped) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto actor = spawn_on(std::make_shared<SyntheticWorld>());
    {
      auto gone = rt::oneshot::channel<journal::dump::DumpDocument>();
      EXPECT_TRUE(actor.observe.try_send(ObserveRequest{std::move(gone.first)}).has_value());
    }  // its receiver is dropped before the actor gets to it
    auto reply = rt::oneshot::channel<journal::dump::DumpDocument>();
    EXPECT_TRUE(actor.observe.try_send(ObserveRequest{std::move(reply.first)}).has_value());
    actor.wake->signal();
    auto document = co_await reply.second;
    EXPECT_TRUE(document.has_value());

    (void)co_await actor.ingress.policy.send(maintenance());
    actor.wake->signal();
    co_await rt::sleep(1ms);  // virtual: served and idle
    auto live = co_await actor.dump();
    EXPECT_TRUE(live.has_value() && live->has_value());
    if (live && *live) EXPECT_EQ((*live)->transitions.size(), 1U) << "still serving";
    actor.lifecycle.request_shutdown();
    (void)co_await actor.join();
  }());
}

TEST(ActorTaskTest, TheExitWaitsForTheLastProducerTicket) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto actor = spawn_on(std::make_shared<SyntheticWorld>());
    std::optional<handles::ProducerTicket> placing(actor.gates->ticket());
    actor.lifecycle.request_shutdown();
    co_await rt::sleep(10ms);
    EXPECT_TRUE(actor.gates->is_closed());                   // halted ...
    EXPECT_EQ(actor.exit->terminal_status(), std::nullopt);  // ... but not published while a producer places
    placing.reset();
    EXPECT_EQ((co_await actor.wait()).kind, ActorStatus::Kind::Halted);
    (void)co_await actor.join();
  }());
}

TEST(ActorTaskTest, DroppingTheHandleLeavesAnUnexpectedExit) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    std::shared_ptr<ExitCell> cell;
    std::shared_ptr<handles::IngressGates> gates;
    {
      auto actor = spawn_on(std::make_shared<SyntheticWorld>());
      cell = actor.exit;
      gates = actor.gates;
      co_await rt::sleep(1ms);  // running and idle
      EXPECT_EQ(cell->terminal_status(), std::nullopt);
    }
    const ActorStatus status = co_await status_of(cell);
    EXPECT_EQ(status.kind, ActorStatus::Kind::Unexpected);
    EXPECT_TRUE(gates->is_closed());  // its custody was closed: nobody waits on a gone actor
    EXPECT_EQ(cell->offered(), 1U);
    auto exit = cell->take_once();
    EXPECT_TRUE(std::holds_alternative<UnexpectedExit>(exit));
    EXPECT_EQ(name_of(status.kind), "Unexpected");
  }());
}

TEST(ActorTaskTest, ASecondRecordIsDroppedAndTheFirstStands) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto actor = spawn_on(std::make_shared<SyntheticWorld>());
    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    ActorExit first = co_await actor.join();
    EXPECT_FALSE(actor.exit->publish(std::move(first)));  // a published cell keeps its status
    EXPECT_EQ(actor.exit->terminal_status()->kind, ActorStatus::Kind::Halted);
  }());
}

}  // namespace
}  // namespace tavric_host_control::actor_loop
