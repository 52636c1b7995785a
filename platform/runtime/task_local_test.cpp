/*
 * Tasks bind values under task-local keys, then suspend, spawn, panic or get cancelled, and hand
 * what they read back through block_on, where it is compared with the expected reads. An unbound
 * read yields a fallback, so a lost binding shows up as a different number. The first test runs on
 * four workers; the others use a virtual-time runtime, where oneshot messages and sleeps fix the
 * order of the reads. The last test applies the same isolation checks to entered log spans.
 */
#include "platform/runtime/task_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/span.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/log/testing/span_recorder.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/span_scope.h"
#include "platform/runtime/time.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Lookup goes by the address of these objects, so they can be constexpr: the values live in the
// bindings, never in the keys.
constexpr TaskLocal<int> NUMBER{};
constexpr TaskLocal<std::string> NAME{};

int number_or(int fallback) {
  const int* v = NUMBER.get();
  return v != nullptr ? *v : fallback;
}

// Checks its own value at every resumption while other tasks run on the
// same threads with theirs.
Task<bool> keeps_value(int mine) {
  co_return co_await NUMBER.scope(mine, []() -> Task<bool> {
    // Never null here: the coroutine is lazy, so its body starts only when scope awaits it, after
    // the binding is made.
    const int mine = *NUMBER.get();
    bool same = true;
    for (int round = 0; round < 200; ++round) {
      co_await yield_now();
      // The fallback must lie outside the bound range 0 to 63. With 0, task 0 would not notice a
      // lost binding.
      same = same && number_or(-1) == mine;
    }
    co_return same;
  }());
}

TEST(TaskLocal, FollowsEachTaskAcrossSuspensionsAndThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto body = []() -> Task<int> {
    std::vector<JoinHandle<bool>> hs;
    hs.reserve(64);
    for (int i = 0; i < 64; ++i) hs.push_back(spawn(keeps_value(i)));
    int kept = 0;
    // value() throws if a task panicked or was cancelled, so such a task fails the body instead of
    // merely lowering the count.
    for (auto& h : hs) kept += (co_await h).value() ? 1 : 0;
    co_return kept;
  };
  EXPECT_EQ(rt.block_on(body()), 64);
}

Task<std::vector<std::string>> nesting() {
  std::vector<std::string> seen;
  // Capturing seen by reference works because nesting's frame owns it and awaits every inner task.
  // The inner coroutines take look as a parameter, which puts a copy in their own frames.
  auto look = [&seen] { seen.push_back(std::to_string(number_or(0)) + "/" + (NAME.is_set() ? *NAME.get() : "-")); };
  look();
  co_await NUMBER.scope(1, [](auto look) -> Task<void> {
    look();
    co_await NAME.scope("outer", [](auto look) -> Task<void> {
      co_await NUMBER.scope(2, [](auto look) -> Task<void> {
        // Suspending first makes the read happen after a resumption, not in the run that made the
        // binding.
        co_await yield_now();
        look();
      }(look));
      look();
      {
        // Lives in the coroutine frame, so it lasts across the sleep and ends at the closing
        // brace; the next look is back to "1/outer".
        TaskLocal<int>::Binding three(NUMBER, 3);
        co_await sleep(1s);
        look();
      }
      look();
    }(look));
    look();
  }(look));
  look();
  co_return seen;
}

TEST(TaskLocal, ScopesNestAndRestoreTheOuterValue) {
  auto rt = Runtime::virtual_time();
  EXPECT_EQ(rt.block_on(nesting()),
            (std::vector<std::string>{"0/-", "1/-", "2/outer", "1/outer", "3/outer", "1/outer", "1/-", "0/-"}));
}

Task<void> panics_inside() {
  co_await yield_now();
  panic("boom");
}

TEST(TaskLocal, RestoredWhenTheInnerTaskPanics) {
  auto rt = Runtime::virtual_time();
  auto body = []() -> Task<int> {
    auto inner = []() -> Task<int> {
      try {
        // The panic is stored in the inner promise and rethrown inside scope, whose unwinding pops
        // the 2 before the catch below runs. The read then gives 1; a leaked binding would give 2.
        co_await NUMBER.scope(2, panics_inside());
      } catch (const Panic&) {
      }
      co_return number_or(0);
    }();
    co_return co_await NUMBER.scope(1, std::move(inner));
  };
  EXPECT_EQ(rt.block_on(body()), 1);
}

TEST(TaskLocal, SelectBranchesSeeTheirTaskButNotEachOther) {
  auto rt = Runtime::virtual_time();
  auto body = []() -> Task<std::vector<int>> {
    auto result = std::make_shared<std::vector<int>>();
    co_await NUMBER.scope(1, [](std::shared_ptr<std::vector<int>> out) -> Task<void> {
      auto binds_and_waits = [](std::shared_ptr<std::vector<int>> out) -> Task<void> {
        co_await NUMBER.scope(7, [](std::shared_ptr<std::vector<int>> out) -> Task<void> {
          out->push_back(number_or(0));
          co_await sleep_forever();
        }(out));
      };
      auto reads_later = [](std::shared_ptr<std::vector<int>> out) -> Task<void> {
        co_await sleep(1s);
        // Runs while the other branch is still suspended with 7 bound, yet reads the 1 of the
        // enclosing scope.
        out->push_back(number_or(0));
      };
      (void)co_await select_biased(binds_and_waits(out), reads_later(out));
      out->push_back(number_or(0));
    }(result));
    result->push_back(number_or(0));
    co_return *result;
  };
  // The losing branch bound 7 and was cancelled while suspended inside it.
  EXPECT_EQ(rt.block_on(body()), (std::vector<int>{7, 1, 1, 0}));
}

TEST(TaskLocal, SpawnedTasksAndOtherTasksDoNotInherit) {
  auto rt = Runtime::virtual_time();
  auto body = []() -> Task<std::vector<int>> {
    auto [tx, rx] = oneshot::channel<int>();
    // Spawned before the scope is entered and held on rx, so its read falls while the first task
    // has 5 bound. The child below covers the other case, a task spawned inside the scope.
    JoinHandle<int> other = spawn([](oneshot::Receiver<int> rx) -> Task<int> {
      (void)co_await rx;  // runs while the first task is inside its scope
      co_return number_or(0);
    }(std::move(rx)));
    co_return co_await NUMBER.scope(5, [](oneshot::Sender<int> tx, JoinHandle<int> other) -> Task<std::vector<int>> {
      JoinHandle<int> child = spawn([]() -> Task<int> { co_return number_or(0); }());
      (void)tx.send(1);
      std::vector<int> out;
      out.push_back((co_await child).value());
      out.push_back((co_await other).value());
      out.push_back(number_or(0));
      co_return out;
    }(std::move(tx), std::move(other)));
  };
  EXPECT_EQ(rt.block_on(body()), (std::vector<int>{0, 0, 5}));
}

// Reads the value from its destructor, as a call's drop reads its context.
struct ReadsOnDrop {
  explicit ReadsOnDrop(std::shared_ptr<int> s) : seen(std::move(s)) {}
  // Moving empties the source's pointer, so only the object that ends up in the coroutine frame
  // writes; the null check in the destructor skips the emptied ones.
  ReadsOnDrop(ReadsOnDrop&&) noexcept = default;
  std::shared_ptr<int> seen;
  ~ReadsOnDrop() {
    if (seen) *seen = number_or(0);
  }
};

TEST(TaskLocal, ScopeDestroysTheInnerTaskWhileStillBound) {
  auto rt = Runtime::virtual_time();
  // Three outcomes stay distinct: -1 if the destructor never wrote, 0 if it ran with nothing
  // bound, 9 if the binding was still there.
  auto seen = std::make_shared<int>(-1);
  auto body = [](std::shared_ptr<int> seen) -> Task<void> {
    // The guard is a parameter of the inner coroutine: it goes with the
    // inner task's frame, after its body has finished.
    co_await NUMBER.scope(9, [](ReadsOnDrop) -> Task<void> { co_return; }(ReadsOnDrop(std::move(seen))));
  };
  rt.block_on(body(seen));
  EXPECT_EQ(*seen, 9);
}

TEST(TaskLocal, ThreadBindingsStayOutOfTasks) {
  auto rt = Runtime::virtual_time();
  // No task is running here, so the 4 is bound to the calling thread. The task run by block_on
  // looks only at its own bindings and reads 0.
  const std::vector<int> seen = NUMBER.sync_scope(4, [&rt] {
    const int here = number_or(0);
    const int in_task = rt.block_on([]() -> Task<int> { co_return number_or(0); }());
    return std::vector<int>{here, in_task};
  });
  EXPECT_EQ(seen, (std::vector<int>{4, 0}));
  EXPECT_FALSE(NUMBER.is_set());
}

TEST(TaskLocal, EnteredSpanFollowsTheTask) {
  platform::log::testing::ScopedCapture log("debug");
  platform::log::testing::ScopedSpanCapture spans;
  auto rt = Runtime::virtual_time();
  auto body = []() -> Task<std::vector<std::uint64_t>> {
    auto [tx, rx] = oneshot::channel<int>();
    platform::log::Span span = TAVRIC_SPAN(platform::log::Level::debug, "platform::runtime", "work");
    const std::uint64_t id = span.id();
    JoinHandle<std::uint64_t> other = spawn([](oneshot::Receiver<int> rx) -> Task<std::uint64_t> {
      (void)co_await rx;  // polled while the first task has its span entered
      co_return platform::log::current_span_id();
    }(std::move(rx)));
    std::uint64_t inside = co_await in_span(span, [](oneshot::Sender<int> tx) -> Task<std::uint64_t> {
      (void)tx.send(1);
      // Suspends with the span still entered, which lets the other task run and read its current
      // span id.
      co_await sleep(1s);
      TAVRIC_DEBUG("platform::runtime", "inside the span");
      platform::log::Span child = TAVRIC_SPAN(platform::log::Level::debug, "platform::runtime", "step");
      (void)child;
      // The child span was created but not entered, so the current id is still that of the outer
      // span.
      co_return platform::log::current_span_id();
    }(std::move(tx)));
    const std::uint64_t in_other = (co_await other).value();
    co_return std::vector<std::uint64_t>{id, inside, in_other, platform::log::current_span_id()};
  };
  const auto ids = rt.block_on(body());
  // 0 is also the id reported when no span is entered, so the comparisons below mean something
  // only if this one is nonzero.
  ASSERT_NE(ids[0], 0U);
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], 0U) << "another task on the same thread saw the span";
  EXPECT_EQ(ids[3], 0U);
  const auto events = log.receiver()->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].span, ids[0]);
  const auto steps = spans.named("step");
  ASSERT_EQ(steps.size(), 1U);
  EXPECT_EQ(steps[0].parent, ids[0]);
  // The body's frame, which held the span, is gone once the block_on statement ends.
  EXPECT_TRUE(spans.span(ids[0])->closed);
}

}  // namespace
}  // namespace platform::runtime
