#include "host/capture/native_rtp_ingress/paced_ingress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/testing/panic_capture.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_rtp_ingress {
namespace {

using namespace std::chrono_literals;
namespace nsw = native_source_work;

constexpr nsw::Instant kT0 = nsw::Instant(std::chrono::seconds(100));

video_au::BaseAu unit(std::size_t bytes, bool key = false, std::uint64_t gen = 1, const char* codec = "avc1.640028") {
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, 0x5A));
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.src_gen = gen;
  u.codec = codec;
  return u;
}

// A unit whose publication holds `cost` bytes of `work`.
video_au::BaseAu published(const nsw::Work& work, std::uint64_t cost, bool key = false, std::uint64_t gen = 1) {
  auto u = unit(cost, key, gen);
  std::vector<nsw::Encoded> one;
  one.push_back(*nsw::encoded_payload_with_context(nsw::testing::reserve(work, cost),
                                                   std::vector<std::uint8_t>(cost, 1), nullptr, kT0));
  u.source_work = std::make_shared<const nsw::Publication>(*nsw::Publication::make(std::move(one)));
  return u;
}

struct Fixture {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  rt::broadcast::Sender<video_au::BaseAu>& tx = ch.first;
  PacedIngress ingress{std::move(ch.second)};
};

TEST(PacedIngress, OverflowLeavesOneLagMarkerAndGivesBytesBack) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f;
    nsw::Work work;
    f.ingress.set_source_work(work, true);
    for (std::size_t i = 0; i < kQueueEntryLimit - 2; ++i) f.ingress.retain(unit(10));
    f.ingress.retain(published(work, 10));
    f.ingress.retain(published(work, 20));
    EXPECT_EQ(work.snapshot().total, 30u);
    f.ingress.retain(published(work, 10));  // the 513th
    EXPECT_EQ(f.ingress.queued_entries(), 2u);
    EXPECT_EQ(work.snapshot().total, 10u) << "only the new unit still holds bytes";
    auto first = co_await f.ingress.recv();
    EXPECT_TRUE(!first && first.error() == rt::broadcast::RecvError::lagged(1));
    auto second = co_await f.ingress.recv();
    EXPECT_TRUE(second && std::holds_alternative<nsw::Encoded>(f.ingress.claim()));

    // A unit over 16 MiB alone: the queue empties and it is dropped too.
    f.ingress.retain(published(work, 100));
    f.ingress.retain(unit(kQueueByteLimit + 1));
    EXPECT_EQ(f.ingress.queued_entries(), 1u);
    EXPECT_EQ(f.ingress.take_observation().queued_bytes, 0u);
    auto lag = co_await f.ingress.recv();
    EXPECT_TRUE(!lag && lag.error().is_lagged());
  }());
}

TEST(PacedIngress, CatchesUpAtARetainedKeyOnceTheFrontIs200msOld) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      rt::Duration age;
      std::vector<video_au::BaseAu> queue;
      std::uint64_t first_bytes;  // the size of what recv hands out
    };
    std::vector<Case> cases;
    cases.push_back({199ms, {unit(1), unit(2), unit(3, true)}, 1});
    cases.push_back({200ms, {unit(1), unit(2), unit(3, true), unit(4)}, 3});
    // The only key of the run is the front: nothing dropped.
    cases.push_back({300ms, {unit(1, true), unit(2)}, 1});
    // A key of another generation or codec, or past a lag, ends the run.
    cases.push_back({300ms, {unit(1), unit(2, true, 2)}, 1});
    cases.push_back({300ms, {unit(1), unit(2, true, 1, "hvc1.1.6.L93.B0")}, 1});
    for (auto& c : cases) {
      Fixture f;
      for (auto& u : c.queue) f.ingress.retain(std::move(u));
      co_await rt::sleep(c.age);
      auto got = co_await f.ingress.recv();
      EXPECT_TRUE(got && got->data.size() == c.first_bytes) << c.age.count() << " → " << (got ? got->data.size() : 0);
    }
    Fixture f;
    f.ingress.retain(unit(1));
    f.ingress.retain(std::unexpected(rt::broadcast::RecvError::lagged(3)));
    f.ingress.retain(unit(2, true));
    co_await rt::sleep(1s);
    auto got = co_await f.ingress.recv();
    EXPECT_TRUE(got && got->data.size() == 1u);
  }());
}

// After the viewer lost its picture, a young queue skips to its key too: a
// delta ahead of the key cannot be shown and would only hold the key back.
// Once a key has been handed out, the 200 ms rule is back.
TEST(PacedIngress, SkipsToAQueuedKeyAtOnceWhileARecoveryKeyIsAwaited) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      const char* what;
      bool recovery;
      std::vector<video_au::BaseAu> queue;
      std::uint64_t first_bytes;  // the size of what recv hands out
    };
    std::vector<Case> cases;
    cases.push_back({"young queue, no recovery", false, {}, 1});
    cases.back().queue.push_back(unit(1));
    cases.back().queue.push_back(unit(2));
    cases.back().queue.push_back(unit(3, true));
    cases.push_back({"young queue, recovery", true, {}, 3});
    cases.back().queue.push_back(unit(1));
    cases.back().queue.push_back(unit(2));
    cases.back().queue.push_back(unit(3, true));
    cases.back().queue.push_back(unit(4));
    // The run still ends at a change of generation.
    cases.push_back({"recovery, key of another generation", true, {}, 1});
    cases.back().queue.push_back(unit(1));
    cases.back().queue.push_back(unit(2, true, 2));
    for (auto& c : cases) {
      Fixture f;
      if (c.recovery) f.ingress.skip_to_recovery_key();
      for (auto& u : c.queue) f.ingress.retain(std::move(u));
      co_await rt::sleep(10ms);
      auto got = co_await f.ingress.recv();
      EXPECT_TRUE(got && got->data.size() == c.first_bytes) << c.what << " → " << (got ? got->data.size() : 0);
    }

    // No key queued yet: deltas go on, and the wait holds until a key is out.
    Fixture f;
    f.ingress.skip_to_recovery_key();
    f.ingress.retain(unit(1));
    auto first = co_await f.ingress.recv();
    EXPECT_TRUE(first && first->data.size() == 1u);
    EXPECT_TRUE(f.ingress.recovery_key_pending());
    f.ingress.retain(unit(2));
    f.ingress.retain(unit(3, true));
    auto key = co_await f.ingress.recv();
    EXPECT_TRUE(key && key->data.size() == 3u);
    EXPECT_FALSE(f.ingress.recovery_key_pending());
    f.ingress.retain(unit(4));
    f.ingress.retain(unit(5, true));
    co_await rt::sleep(10ms);
    auto after = co_await f.ingress.recv();
    EXPECT_TRUE(after && after->data.size() == 4u);
  }());
}

TEST(PacedIngress, DrainsTheBroadcastWhileAnOperationWaits) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f;
    EXPECT_TRUE(f.ingress.source_priority_check()->operator()());
    auto publish = [](rt::broadcast::Sender<video_au::BaseAu>& tx) -> rt::Task<int> {
      for (std::size_t i = 1; i <= 10; ++i) {
        (void)tx.send(unit(i));
        co_await rt::sleep(1ms);
      }
      co_return 7;
    };
    // Ten units over a 4-slot broadcast: none lost while the operation runs.
    const int out = co_await f.ingress.during(publish(f.tx));
    EXPECT_EQ(out, 7);
    EXPECT_EQ(f.ingress.take_observation().queued_frames, 10u);
    EXPECT_FALSE(f.ingress.source_priority_check()->operator()()) << "units are queued";
    co_await rt::sleep(5ms);
    auto first = co_await f.ingress.recv();
    EXPECT_TRUE(first && first->data.size() == 1u);
    EXPECT_EQ(f.ingress.last_dequeued_us(), 15'000u);
    EXPECT_EQ(f.ingress.take_observation().max_dequeued_ms, 15u);
    EXPECT_EQ(f.ingress.take_observation().max_dequeued_ms, 0u);
    for (int i = 0; i < 9; ++i) (void)co_await f.ingress.recv();

    // Straight from the broadcast: a residence of 0.
    (void)f.tx.send(unit(50));
    auto direct = co_await f.ingress.recv();
    EXPECT_TRUE(direct && direct->data.size() == 50u);
    EXPECT_EQ(f.ingress.last_dequeued_us(), 0u);

    auto open = f.ingress.source_open_check();
    EXPECT_TRUE((*open)());
    { auto gone = std::move(f.tx); }
    EXPECT_FALSE((*open)());
    // After the close, `during` waits for its operation alone and recv
    // answers closed at once, again and again.
    co_await f.ingress.during([]() -> rt::Task<void> { co_await rt::sleep(10ms); }());
    for (int i = 0; i < 2; ++i) {
      auto closed = co_await f.ingress.recv();
      EXPECT_TRUE(!closed && closed.error().is_closed());
    }
  }());
}

TEST(PacedIngress, TellsItsPressureLatchTheOldestQueuedUnitsAgeAtEachChange) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f;
    auto latch = std::make_shared<native_policy::QueuePressure>();
    f.ingress.retain(unit(1));
    co_await rt::sleep(250ms);
    f.ingress.set_pressure(latch);
    EXPECT_TRUE(latch->active()) << "a latch hears the queue's age as it is installed";
    (void)co_await f.ingress.recv();
    EXPECT_FALSE(latch->active()) << "the queue is empty";

    // On once the oldest unit has waited 200 ms, and off only at 60 ms or less.
    f.ingress.retain(unit(1));
    co_await rt::sleep(139ms);
    f.ingress.retain(unit(2));
    co_await rt::sleep(60ms);
    f.ingress.retain(unit(3));
    EXPECT_FALSE(latch->active()) << "199 ms";
    co_await rt::sleep(1ms);
    f.ingress.retain(unit(4));
    EXPECT_TRUE(latch->active()) << "200 ms";
    auto first = co_await f.ingress.recv();
    EXPECT_TRUE(first && first->data.size() == 1u);
    EXPECT_TRUE(latch->active()) << "the oldest now waited 61 ms";
    co_await rt::sleep(0ms);
    (void)co_await f.ingress.recv();
    EXPECT_FALSE(latch->active()) << "the oldest now waited 1 ms";
  }());
}

TEST(PacedIngress, StartupUnitAndDropGiveBytesBack) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    nsw::Work work;
    {
      Fixture f;
      f.ingress.set_source_work(work, true);
      for (std::size_t i = 0; i < kQueueEntryLimit; ++i) f.ingress.retain(unit(1));
      f.ingress.prepend_startup(unit(9, true));
      EXPECT_EQ(f.ingress.queued_entries(), kQueueEntryLimit + 1) << "no limit for the start-up unit";
      auto startup = co_await f.ingress.recv();
      EXPECT_TRUE(startup && startup->data.size() == 9u);
      EXPECT_TRUE(std::holds_alternative<Unclaimed>(f.ingress.claim())) << "admission on, no publication";

      f.ingress.retain(published(work, 40));
      (void)f.tx.send(published(work, 60));
      EXPECT_EQ(work.snapshot().total, 100u);
    }
    EXPECT_EQ(work.snapshot().total, 0u) << "queued and unread units gave their bytes back";
    co_return;
  }());
}

TEST(PacedIngress, BindingTheWorkOwnerTwiceIsFatal) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f;
    f.ingress.set_source_work(nsw::Work(), false);
    rt::testing::PanicCapture capture;
    try {
      f.ingress.set_source_work(nsw::Work(), false);
      ADD_FAILURE() << "no panic";
    } catch (const rt::Panic& p) {
      EXPECT_EQ(p.text(), "ingress work owner cannot change in place");
    }
    co_return;
  }());
}

}  // namespace
}  // namespace tavric_host::native_rtp_ingress
