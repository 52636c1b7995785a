// Many sessions submitting at once against a stand-in actor that closes its
// gates mid-run: every producer ends, each with a commit, a gates-closed
// refusal or an uncommitted answer, and none hangs. Order is held by the
// number of commits, never by time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

#include "host-control/handles/testing/ingress_fixture.h"

namespace tavric_host_control::handles {
namespace {

namespace rt = platform::runtime;
using testing::IngressFixture;
using testing::TestSession;

constexpr int kSessions = 64;
constexpr int kSubmittersPerSession = 9;  // one more than the quota: the ninth waits
constexpr std::uint64_t kCommitsBeforeClose = 3000;

enum class Ending : std::uint8_t { GatesClosed, Uncommitted, Other };

struct Shared {
  IngressFixture ingress;
  std::vector<TestSession> sessions;
  std::atomic<std::uint64_t> committed{0};
  std::atomic<std::uint64_t> drained{0};
};

// Submits intents until one is not committed, and says how it ended.
rt::Task<Ending> submitter(std::shared_ptr<SessionHandle> handle, std::shared_ptr<Shared> shared) {
  for (;;) {
    const command::ClaimControl claim{};
    auto result = co_await handle->submit_intent(claim);
    if (result) {
      shared->committed.fetch_add(1);
      continue;
    }
    if (std::holds_alternative<Uncommitted>(result.error())) co_return Ending::Uncommitted;
    const auto* refused = std::get_if<NotAccepted>(&result.error());
    if (refused != nullptr && refused->refused.why == SessionRefusalWhy::GatesClosed) co_return Ending::GatesClosed;
    co_return Ending::Other;
  }
}

// Serves commands as the actor would (a permit back per command taken,
// then the commit), closes everything after enough commits, waits for the
// producers inside the gates to leave, then empties the queue.
rt::Task<void> stand_in_actor(std::shared_ptr<Shared> shared) {
  auto& in = shared->ingress;
  std::uint64_t served = 0;
  while (served < kCommitsBeforeClose) {
    auto envelope = co_await in.queue->recv();
    if (!envelope) break;
    shared->sessions[envelope->session.value()].quota->give_back();
    const auto target = std::get<ids::ReceiptTarget>(envelope->outcome);
    in.receipts->note_accepted(target);
    if (in.receipts->fire(target, DecidedIntent::committed()) == ReceiptBook::Fire::Fired) ++served;
    (void)in.receipts->retire(target);
  }
  in.gates->close();
  for (auto& session : shared->sessions) {
    session.fence->set_closed();
    session.quota->close();
  }
  in.queue->close();
  in.receipts->close();
  in.replies->close();
  for (;;) {
    auto quiet = in.gates->quiescence();
    quiet.enable();
    if (in.gates->live_producers() == 0) break;
    co_await quiet;
  }
  while (auto left = in.queue->try_recv()) {
    const auto target = std::get<ids::ReceiptTarget>(left->outcome);
    EXPECT_EQ(in.receipts->retire(target)->disposition, 4) << "closed unanswered, never committed";
    shared->drained.fetch_add(1);
  }
}

rt::Task<std::vector<Ending>> run_all(std::shared_ptr<Shared> shared) {
  auto actor = rt::spawn(stand_in_actor(shared));
  std::vector<rt::JoinHandle<Ending>> producers;
  for (auto& session : shared->sessions) {
    for (int i = 0; i < kSubmittersPerSession; ++i) producers.push_back(rt::spawn(submitter(session.handle, shared)));
  }
  std::vector<Ending> endings;
  for (auto& producer : producers) {
    auto ended = co_await producer;
    endings.push_back(ended ? *ended : Ending::Other);
  }
  auto actor_done = co_await actor;
  EXPECT_TRUE(actor_done.has_value());
  co_return endings;
}

TEST(IngressStressTest, ClosingTheGatesMidRunEndsEveryProducer) {
  auto runtime = rt::Runtime::multi_thread(4);
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kSessions; ++i) shared->sessions.push_back(shared->ingress.open_session(i));

  const std::vector<Ending> endings = runtime.block_on(run_all(shared));

  ASSERT_EQ(endings.size(), static_cast<std::size_t>(kSessions * kSubmittersPerSession));
  std::size_t gates_closed = 0;
  for (const Ending ending : endings) {
    EXPECT_NE(ending, Ending::Other);
    if (ending == Ending::GatesClosed) ++gates_closed;
  }
  EXPECT_GT(gates_closed, 0U);
  EXPECT_GE(shared->committed.load(), kCommitsBeforeClose);
  EXPECT_EQ(shared->ingress.gates->live_producers(), 0U);
  // Every slot minted was answered: nothing is left pending in the book.
  for (const auto& [entry, expectation] : shared->ingress.receipts->live()) {
    EXPECT_NE(entry.phase, DeliveryPhase::Pending);
  }
}

}  // namespace
}  // namespace tavric_host_control::handles
