#include "host/desktop/actor_input/owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host-control/handles/wake.h"
#include "host/chains/chain_finalizer/chain_finalizer.h"
#include "host/desktop/actor_input/testing/rig.h"
#include "platform/runtime/awaitable.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::actor_input {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the rig's small helpers
namespace hcm = tavric_host_control::command;

// ASSERT for a coroutine body.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

template <typename T>
class Answer : public rt::Awaitable<Answer<T>> {
 public:
  explicit Answer(pd::TaskHandle<T>& task) : task_(task) {}
  bool poll(const rt::Waker& waker) override { return task_.poll_ready(waker); }
  std::optional<T> await_resume() { return task_.join().outcome; }

 private:
  pd::TaskHandle<T>& task_;
};

// A running owner over a recording backend, viewer A in control of the
// display stream 0 under epoch 1.
struct OwnerRig {
  OwnerRig()
      : log(std::make_shared<RecordingBackend::Log>()),
        targets(std::make_shared<FixedTargets>()),
        a(routes.fence, 1),
        b(routes.fence, 2) {
    targets->targets.emplace(0, FixedTargets::display(1920, 1080));
    auto made = OwnedInput::spawn(
        targets, [log = log]() -> std::expected<std::unique_ptr<input_dispatch::InputDispatch>, std::string> {
          return std::make_unique<RecordingBackend>(log);
        });
    if (!made) throw std::runtime_error(made.error());
    owner.emplace(std::move(*made));
  }

  InputHandle input() const { return owner->handle(); }

  rt::Task<std::optional<pd::InputRoutesOutcome>> give(const Viewer& v, std::uint64_t epoch) {
    auto task = pd::EffectTask<pd::InputRoutesOutcome>::make();
    InputHandle handle = input();
    handle.apply_routes(routes.give(v.id, epoch, epoch, {{0, 1}}), std::move(task.completer));
    co_return co_await Answer<pd::InputRoutesOutcome>(task.handle);
  }

  rt::Task<std::optional<pd::InputRecoveryOutcome>> recover(std::uint64_t epoch,
                                                            std::shared_ptr<handles::InputRecoveryCommitCheck> check) {
    auto task = pd::EffectTask<pd::InputRecoveryOutcome>::make();
    InputHandle handle = input();
    handle.recovered(ids::AuthorityEpoch{epoch}, std::move(check), std::move(task.completer));
    co_return co_await Answer<pd::InputRecoveryOutcome>(task.handle);
  }

  // Submits with no reply and answers the verdict.
  rt::Task<Verdict> submit(const Viewer& v, std::vector<M> messages) {
    co_return co_await input().submit_wait(std::nullopt, std::move(messages), v.guard, 0, false);
  }

  // A fact cell the owner reports its quarantines to.
  std::shared_ptr<handles::InputAuthorityFactCell> report_quarantines() {
    auto cell = std::make_shared<handles::InputAuthorityFactCell>(std::make_shared<handles::RuntimeWake>());
    owner->bind_quarantine_reporter(handles::InputAuthorityReporter(cell));
    return cell;
  }

  // Submits and waits for the receipt.
  rt::Task<std::pair<Verdict, std::optional<ApplyOutcome>>> apply(const Viewer& v, std::vector<M> messages) {
    auto [tx, rx] = rt::oneshot::channel<ApplyOutcome>();
    const Verdict verdict = co_await input().submit_wait(std::move(tx), std::move(messages), v.guard, 0, false);
    auto got = co_await rx;
    co_return std::pair{verdict, got ? std::optional(std::move(*got)) : std::nullopt};
  }

  // A in control under epoch 1 moves the pointer and presses button 272: a
  // press the owner has to release again.
  rt::Task<void> a_presses_a_button() {
    EXPECT_TRUE((co_await give(a, 1)).has_value());
    auto [verdict, out] = co_await apply(a, msgs(pmove(5), button(272, 1)));
    EXPECT_EQ(out, std::optional<ApplyOutcome>(Applied{}));
  }

  // A in control under epoch 1, its first batch holding the input thread
  // at the closed gate.
  rt::Task<void> a_stops_the_thread_at_the_gate() {
    EXPECT_TRUE((co_await give(a, 1)).has_value());
    targets->close_gate();  // the thread stops at the first aimed batch
    EXPECT_EQ(co_await submit(a, msgs(pmove(1))), Verdict::Accepted);
  }

  std::shared_ptr<RecordingBackend::Log> log;
  std::shared_ptr<FixedTargets> targets;
  Routes routes;
  Viewer a;
  Viewer b;
  std::optional<OwnedInput> owner;
};

// Runs `test` in virtual time on a fresh rig.
void on_a_fresh_rig(const std::function<rt::Task<void>(OwnerRig&)>& test) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    OwnerRig rig;
    co_await test(rig);
  }());
}

// Submits `messages` from A while the gate holds the input thread and the
// queue is full: the submission waits for room until the gate opens, and is
// then accepted.
rt::Task<void> expect_to_wait_for_room(OwnerRig& rig, std::vector<M> messages) {
  std::atomic<bool> done{false};
  // The rig, the batch and the flag are parameters: the coroutine outlives the lambda object.
  auto waiting = rt::spawn([](OwnerRig& r, std::vector<M> batch, std::atomic<bool>& finished) -> rt::Task<Verdict> {
    const Verdict v = co_await r.submit(r.a, std::move(batch));
    finished = true;
    co_return v;
  }(rig, std::move(messages), done));
  co_await rt::yield_now();
  EXPECT_FALSE(done.load());
  rig.targets->open_gate();
  EXPECT_EQ(*co_await waiting, Verdict::Accepted);
}

TEST(OwnedInputTest, AnAmbiguousPressQuarantinesUntilARecoveryOfTheOwnedEpoch) {
  struct Case {
    const char* name;
    bool with_check;
  };
  for (const Case c : {Case{"lifted at once", false}, Case{"lifted when committed", true}}) {
    on_a_fresh_rig([&](OwnerRig& rig) -> rt::Task<void> {
      auto cell = rig.report_quarantines();
      cell->own_recovery_epoch_unless_reported(ids::AuthorityEpoch{1});
      EXPECT_TRUE((co_await rig.give(rig.a, 1)).has_value());
      rig.log->script(
          [](const std::string& s) { return s == "b272 1" ? DispatchOutcome::Ambiguous : DispatchOutcome::Applied; });
      auto [verdict, out] = co_await rig.apply(rig.a, msgs(pmove(5), button(272, 1)));
      EXPECT_EQ(verdict, Verdict::Accepted) << c.name;
      EXPECT_EQ(out, std::optional<ApplyOutcome>(Quarantined{})) << c.name;
      EXPECT_EQ(cell->take_report(), hcm::InputQuarantineCause::PhysicalResultUnknown) << c.name;
      cell->own_recovery_epoch_unless_reported(ids::AuthorityEpoch{1});
      EXPECT_EQ(co_await rig.submit(rig.a, msgs(pmove(6))), Verdict::Quarantined);
      EXPECT_FALSE(rig.input().admits_current(*rig.a.guard));
      rig.log->script([](const std::string&) { return DispatchOutcome::Applied; });

      std::optional<handles::InputRecoveryCommitOwner> commit;
      if (c.with_check) commit.emplace();
      std::shared_ptr<handles::InputRecoveryCommitCheck> check;
      if (commit) check = commit->check();
      const auto recovered = co_await rig.recover(1, std::move(check));
      CO_ASSERT(recovered.has_value());
      EXPECT_FALSE(recovered->superseded) << c.name;
      // The recovery replayed the press's compensating release.
      const auto posted = rig.log->posted();
      EXPECT_NE(std::find(posted.begin(), posted.end(), "b272 0"), posted.end()) << c.name;
      if (commit) {
        EXPECT_EQ(co_await rig.submit(rig.a, msgs(pmove(7))), Verdict::Quarantined) << c.name;
        EXPECT_TRUE(commit->decide(handles::RecoveryCommitState::Accepted));
        // Held behind the verdict, a hand-off is served only once the thread saw it.
        InputHandle handle = rig.input();
        const ids::AuthorityEpoch epoch{1};
        EXPECT_TRUE(co_await handle.release_for_handoff(epoch));
      }
      auto [after, applied] = co_await rig.apply(rig.a, msgs(pmove(8)));
      EXPECT_EQ(after, Verdict::Accepted) << c.name;
      EXPECT_EQ(applied, std::optional<ApplyOutcome>(Applied{})) << c.name;
      EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
    });
  }
}

TEST(OwnedInputTest, ARecoveryForAnEpochNoLongerOwnedReleasesNothing) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    co_await rig.a_presses_a_button();
    const auto before = rig.log->posted().size();
    const auto recovered = co_await rig.recover(9, nullptr);
    CO_ASSERT(recovered.has_value());
    EXPECT_TRUE(recovered->superseded);
    EXPECT_EQ(rig.log->posted().size(), before);
    EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
  });
}

TEST(OwnedInputTest, AFullQueueDropsPointerMovesAtOnceWhileAKeyWaitsForRoom) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    co_await rig.a_stops_the_thread_at_the_gate();
    for (std::uint32_t i = 1; i < kMaxInFlight; ++i) {
      if (i % 64 == 0) co_await rt::yield_now();  // keeps the unoptimised stack flat
      EXPECT_EQ(co_await rig.submit(rig.a, msgs(key(30, 1), key(30, 0))), Verdict::Accepted);
    }
    EXPECT_EQ(rig.input().in_flight(), kMaxInFlight);
    EXPECT_EQ(co_await rig.submit(rig.a, msgs(pmove(1), pmove(2))), Verdict::Full);
    co_await expect_to_wait_for_room(rig, msgs(key(31, 1)));
    EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
  });
}

TEST(OwnedInputTest, QueuedBytesAreBoundedAsWellAsQueuedBatches) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    co_await rig.a_stops_the_thread_at_the_gate();
    // Large text batches from one controller, offered without waiting.
    constexpr std::size_t kText = std::size_t{64} << 10;
    std::uint32_t accepted = 0;
    Verdict last = Verdict::Accepted;
    while (accepted < kMaxInFlight && last == Verdict::Accepted) {
      auto stamped = rig.input().batch(rig.a.guard, 0, false, msgs(M(M::Text{std::string(kText, 'x')})));
      CO_ASSERT(stamped.has_value());
      std::optional<Batch> slot(std::move(*stamped));
      std::optional<Reply> reply;
      last = rig.input().enqueue(slot, reply, *rig.a.guard, std::nullopt);
      if (last == Verdict::Accepted) ++accepted;
    }
    EXPECT_EQ(last, Verdict::Full);
    EXPECT_GT(accepted, 0U);
    EXPECT_LE(rig.input().in_flight_bytes(), kMaxInFlightBytes);
    // Text past the byte bound waits for room, as it does past the count bound.
    // A local, not a temporary: g++ 12 ends temporaries in a co_await expression too early.
    auto text = msgs(M(M::Text{std::string(kText, 'y')}));
    co_await expect_to_wait_for_room(rig, std::move(text));
    EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
    EXPECT_EQ(rig.input().in_flight_bytes(), 0U);
  });
}

TEST(OwnedInputTest, AWorkerFaultClosesInputAndIsReportedAtExit) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    auto cell = rig.report_quarantines();
    EXPECT_TRUE((co_await rig.give(rig.a, 1)).has_value());
    rig.log->before = [](const std::string& s) {
      if (s == "k99 1") rt::panic("backend fault");
    };
    auto [verdict, out] = co_await rig.apply(rig.a, msgs(key(99, 1)));
    EXPECT_EQ(verdict, Verdict::Accepted);
    EXPECT_EQ(out, std::nullopt);  // the reply closed with the faulted item
    EXPECT_EQ(cell->take_report(), hcm::InputQuarantineCause::WorkerFailed);
    EXPECT_EQ(co_await rig.submit(rig.a, msgs(key(30, 1))), Verdict::Closed);
    EXPECT_FALSE(rig.input().admits_current(*rig.a.guard));
    // Route tables are no longer installed.
    EXPECT_FALSE((co_await rig.give(rig.a, 2)).has_value());
    const auto report = co_await rig.owner->seal_and_join();
    CO_ASSERT(!(report.has_value()));
    EXPECT_EQ(report.error(), "Actor input operation panicked; cleanup joined");
  });
}

TEST(OwnedInputTest, AHandOffReleasesWhatTheOutgoingControllerHeldAndRefusesItsQueuedBatch) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    co_await rig.a_presses_a_button();
    // A's next batches are queued behind the gate; then control moves to B.
    rig.targets->close_gate();
    auto [ptx, prx] = rt::oneshot::channel<ApplyOutcome>();
    auto [tx, rx] = rt::oneshot::channel<ApplyOutcome>();
    EXPECT_EQ(co_await rig.input().submit_wait(std::move(ptx), msgs(pmove(6)), rig.a.guard, 0, false),
              Verdict::Accepted);  // held at the gate
    EXPECT_EQ(co_await rig.input().submit_wait(std::move(tx), msgs(button(273, 1)), rig.a.guard, 0, false),
              Verdict::Accepted);
    auto handoff = rig.input().release_for_handoff(ids::AuthorityEpoch{1});
    auto routed = rt::spawn(rig.give(rig.b, 2));  // the fence names B from here on
    co_await rt::yield_now();
    rig.targets->open_gate();
    for (auto* reply : {&prx, &rx}) {
      auto queued = co_await *reply;
      CO_ASSERT(queued.has_value());
      CO_ASSERT(std::holds_alternative<Refused>(*queued));
      const auto code = std::get<Refused>(*queued).code;
      EXPECT_TRUE(code == 0 || code == 2) << int{code};
    }
    EXPECT_TRUE(co_await std::move(handoff));
    EXPECT_TRUE((*co_await routed).has_value());
    auto [v2, o2] = co_await rig.apply(rig.b, msgs(pmove(9)));
    EXPECT_EQ(o2, std::optional<ApplyOutcome>(Applied{}));
    const auto posted = rig.log->posted();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), "b273 1"), 0);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), "mv"), 2);  // A's first and B's
    const auto release = std::find(posted.begin(), posted.end(), "b272 0");
    CO_ASSERT(release != posted.end());
    EXPECT_EQ(posted.back(), "mv");
    EXPECT_LT(release, posted.end() - 1);
    EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
  });
}

TEST(OwnedInputTest, TenThousandBatchesFlatOutStayBoundedInOrderAndLeaveNothingHeld) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    EXPECT_TRUE((co_await rig.give(rig.a, 1)).has_value());
    std::atomic<std::uint32_t> most{0};
    const InputHandle handle = rig.input();
    rig.log->before = [&](const std::string&) {
      const auto now = handle.in_flight();
      std::uint32_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
    };
    rig.targets->close_gate();  // the queue fills before the thread moves
    constexpr std::uint32_t kBatches = 10'000;
    const auto code_of = [](std::uint32_t i) { return 2 + (i % 200); };
    const auto press = [](std::uint32_t c, std::uint32_t s) {
      return "k" + std::to_string(c) + " " + std::to_string(s);
    };
    std::vector<std::string> sent{"mv"};
    for (std::uint32_t i = 0; i < kBatches; ++i) {
      // Each batch releases the previous key and presses the next: the last stays down.
      std::vector<M> batch;
      if (i == 0) {
        batch.push_back(pmove(1));
      } else {
        batch.push_back(key(code_of(i - 1), 0));
        sent.push_back(press(code_of(i - 1), 0));
      }
      batch.push_back(key(code_of(i), 1));
      sent.push_back(press(code_of(i), 1));
      if (i == kMaxInFlight) rig.targets->open_gate();  // this one waits for room
      if (i % 64 == 0) co_await rt::yield_now();        // keeps the unoptimised stack flat
      EXPECT_EQ(co_await rig.submit(rig.a, std::move(batch)), Verdict::Accepted);
      EXPECT_LE(rig.input().in_flight(), kMaxInFlight);
    }
    // The viewer leaves: its hand-off releases the key still down.
    InputHandle leaving = rig.input();
    const ids::AuthorityEpoch epoch{1};
    EXPECT_TRUE(co_await leaving.release_for_handoff(epoch));
    EXPECT_LE(most.load(), kMaxInFlight);
    EXPECT_EQ(rig.input().in_flight(), 0U);
    auto posted = rig.log->posted();
    // The first post aims the backend at the display; the last two release.
    CO_ASSERT(posted.size() >= sent.size() + 3);
    EXPECT_EQ(posted.front(), "rect 0,0,1920,1080");
    std::vector<std::string> applied(posted.begin() + 1, posted.begin() + 1 + static_cast<std::ptrdiff_t>(sent.size()));
    EXPECT_EQ(applied, sent);
    const std::string last = press(code_of(kBatches - 1), 0);
    EXPECT_EQ(std::vector<std::string>(posted.end() - 2, posted.end()), (std::vector<std::string>{last, "m0"}));
    EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
  });
}

TEST(OwnedInputTest, SealingRefusesBatchesAndTheExitReportIsClean) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    EXPECT_TRUE((co_await rig.owner->started()).has_value());
    EXPECT_TRUE((co_await rig.give(rig.a, 1)).has_value());
    rig.owner->seal();
    rig.owner->seal();
    EXPECT_EQ(co_await rig.submit(rig.a, msgs(key(30, 1))), Verdict::Closed);
    EXPECT_TRUE((co_await rig.owner->seal_and_join()).has_value());
  });
}

TEST(OwnedInputTest, ABackendThatNeverReleasesHoldsTheDrainOnlyToItsBound) {
  on_a_fresh_rig([](OwnerRig& rig) -> rt::Task<void> {
    co_await rig.a_presses_a_button();
    // The button's release fails for as long as the test says so.
    auto stuck = std::make_shared<std::atomic<bool>>(true);
    rig.log->script([stuck](const std::string& s) {
      return s == "b272 0" && stuck->load() ? DispatchOutcome::Failed : DispatchOutcome::Applied;
    });
    const rt::Instant sealed = rt::now();
    auto joined = co_await rt::timeout(std::chrono::minutes(1), rig.owner->seal_and_join());
    CO_ASSERT(joined.has_value());                           // not the test's own minute
    EXPECT_GE(rt::now() - sealed, std::chrono::seconds(5));  // the bound, not sooner
    CO_ASSERT(!(joined->has_value()));
    EXPECT_EQ(joined->error(),
              "Actor input worker did not finish its releases within the teardown bound; transferred to the finalizer");
    // The thread kept trying under the finalizer; once the release goes through it ends and is joined.
    const auto tried = rig.log->posted();
    EXPECT_GE(std::count(tried.begin(), tried.end(), "b272 0"), 1);
    stuck->store(false);
    chain_finalizer::testing::wait_until_at_most(0);
    EXPECT_EQ(rig.log->posted().back(), "b272 0");
  });
}

TEST(OwnedInputTest, ABackendThatCannotBeMadeReportsAtStartAndAtExit) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto made = OwnedInput::spawn(std::make_shared<FixedTargets>(),
                                  []() -> std::expected<std::unique_ptr<input_dispatch::InputDispatch>, std::string> {
                                    return std::unexpected(std::string("Actor macOS input source construction failed"));
                                  });
    CO_ASSERT(made.has_value());
    const auto start = co_await made->started();
    CO_ASSERT(!(start.has_value()));
    EXPECT_EQ(start.error(), "Actor macOS input source construction failed");
    const auto exit = co_await made->seal_and_join();
    CO_ASSERT(!(exit.has_value()));
    EXPECT_EQ(exit.error(), "Actor macOS input source construction failed");
  }());
}

}  // namespace
}  // namespace tavric_host::actor_input
