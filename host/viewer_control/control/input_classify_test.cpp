#include "host/viewer_control/control/input_classify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_control/input/decode.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {

namespace rt = platform::runtime;
using input::ClientMessage;
using namespace std::chrono_literals;

ClientMessage parsed_input(std::string_view json) {
  auto m = input::decode_client_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  return std::move(*m);
}

// Records every queuing call as text: "<tag>" for a message, "set_display:<id>",
// "set_target_rect:<x>", "batch:<sid>@<version>x<messages>", "raise:<window>".
struct RecordingInjector final : InputSink, PointerTargets {
  std::map<std::uint32_t, AimStream> streams;
  std::map<std::uint64_t, WindowTarget> windows;
  std::optional<EnqueueOutcome> refuse_targets;
  std::vector<std::string> log;

  EnqueueOutcome send(ClientMessage message) override {
    if (const auto* d = message.get_if<ClientMessage::SetDisplay>()) {
      log.push_back("set_display:" + std::to_string(d->id));
      return refuse_targets.value_or(EnqueueOutcome::Queued);
    }
    if (const auto* r = message.get_if<ClientMessage::SetTargetRect>()) {
      log.push_back("set_target_rect:" + std::to_string(static_cast<int>(r->x)));
      return refuse_targets.value_or(EnqueueOutcome::Queued);
    }
    log.emplace_back(input::client_message_tags[message.index()]);
    return EnqueueOutcome::Queued;
  }
  EnqueueOutcome send_batch(RoutedPointerBatch batch) override {
    log.push_back("batch:" + std::to_string(batch.sid) + "@" + std::to_string(batch.input_version) + "x" +
                  std::to_string(batch.messages.size()));
    return EnqueueOutcome::Queued;
  }
  std::optional<AimStream> get(std::uint32_t sid) override {
    auto it = streams.find(sid);
    if (it == streams.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> input_version_of(std::uint32_t sid) override {
    auto s = get(sid);
    if (!s) return sid == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
    if (s->state != AimStream::State::active) return std::nullopt;
    return s->input_version;
  }
  std::optional<WindowTarget> window_target(std::uint64_t window) override {
    auto it = windows.find(window);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  void raise_window(std::int32_t /*owner_pid*/, std::uint64_t window) override {
    log.push_back("raise:" + std::to_string(window));
  }
};

struct InputStep {
  rt::Duration after;  // since the previous step
  std::string json;
  std::vector<std::string> log;  // what this step queued, in order
  EnqueueOutcome outcome = EnqueueOutcome::Queued;
};

struct ForwardCase {
  std::string name;
  bool routed = false;
  std::vector<InputStep> steps;
};

const AimStream kDisplay0{false, 1, AimStream::State::active, 0};
const AimStream kDisplay2{false, 2, AimStream::State::active, 5};
const AimStream kWindow3{true, 77, AimStream::State::active, 9};
const AimStream kWindow4{true, 88, AimStream::State::active, 4};

TEST(ForwardInput, TargetMessagesOnlyWhenTheLastTargetNoLongerMatches) {
  const std::string move0 = R"({"t":"pmove","x":1,"y":1,"w":10,"h":10})";
  const std::string move2 = R"({"t":"pmove","x":1,"y":1,"w":10,"h":10,"sid":2})";
  const std::string click0 = R"({"t":"pclick","x":1,"y":1,"w":10,"h":10,"b":0,"n":1})";
  const std::string click3 = R"({"t":"pclick","x":1,"y":1,"w":10,"h":10,"b":0,"n":1,"sid":3})";
  const std::string click4 = R"({"t":"pclick","x":1,"y":1,"w":10,"h":10,"b":0,"n":1,"sid":4})";
  const std::vector<std::string> click_msgs = {"pmove", "pbutton", "pbutton"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<ForwardCase> cases = {
      {"at start a move and a click on stream 0 send no target",
       false,
       {{0s, move0, {"pmove"}}, {0s, click0, click_msgs}, {5s, move0, {"pmove"}}}},
      {"stream 0: one target, then none however late",
       false,
       {{0s, move2, {"set_display:2", "pmove"}},
        {0s, move0, {"set_display:1", "pmove"}},
        {10s, move0, {"pmove"}},
        {100s, move0, {"pmove"}}}},
      {"stream 2: 0.5 s after the target none, 1.5 s after it a new one",
       false,
       {{0s, move2, {"set_display:2", "pmove"}},
        {500ms, move2, {"pmove"}},
        {1000ms, move2, {"set_display:2", "pmove"}}}},
      {"a click on another window raises it first; the same window is not raised again",
       false,
       {{0s, click3, with({"raise:77", "set_target_rect:30"}, click_msgs)},
        {0s, click3, with({"set_target_rect:30"}, click_msgs)},
        {0s, click4, with({"raise:88", "set_target_rect:40"}, click_msgs)}}},
      {"a stream that is not there is not aimable",
       false,
       {{0s, R"({"t":"pmove","x":1,"y":1,"w":10,"h":10,"sid":9})", {}, EnqueueOutcome::NotAnInputTarget}}},
      {"keys and text pass unchanged and leave the target alone",
       false,
       {{0s, move2, {"set_display:2", "pmove"}},
        {0s, R"({"t":"key","c":30,"s":1})", {"key"}},
        {0s, R"({"t":"text","text":"hi"})", {"text"}},
        {0s, move2, {"pmove"}}}},
      {"routed: one batch stamped with the stream's version",
       true,
       {{0s, move2, {"batch:2@5x1"}}, {0s, click0, {"batch:0@0x3"}}}},
      {"without routing a wheel step with a position is routed anyway",
       false,
       {{0s, R"({"t":"paxis","axis":0,"v":1.5,"sid":2,"at":{"x":1,"y":2,"w":10,"h":10}})", {"batch:2@5x1"}},
        {0s, R"({"t":"paxis","axis":0,"v":1.5,"sid":2})", {"set_display:2", "paxis"}}}},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      RecordingInjector injector;
      injector.streams = {{0, kDisplay0}, {2, kDisplay2}, {3, kWindow3}, {4, kWindow4}};
      injector.windows = {{77, WindowTarget{1, {30, 0, 100, 100}}}, {88, WindowTarget{2, {40, 0, 100, 100}}}};
      LastPointerTarget last;
      const ForwardContext ctx{.sink = &injector, .targets = &injector, .last = &last, .routed = c.routed};
      for (const InputStep& step : c.steps) {
        co_await rt::sleep(step.after);
        injector.log.clear();
        EXPECT_EQ(forward_input(ctx, parsed_input(step.json)), step.outcome) << step.json;
        EXPECT_EQ(injector.log, step.log) << step.json;
      }
    }());
  }
}

TEST(ForwardInput, PausedStreamsAndRefusedTargets) {
  struct Case {
    std::string name;
    bool routed;
    std::uint32_t sid;
    AimStream::State state;
    std::optional<EnqueueOutcome> refuse_targets;
    EnqueueOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"paused secondary stream", false, 2, AimStream::State::paused, std::nullopt, EnqueueOutcome::NotAnInputTarget},
      {"paused stream 0 is forwarded", false, 0, AimStream::State::paused, std::nullopt, EnqueueOutcome::Queued},
      {"routed: paused secondary", true, 2, AimStream::State::paused, std::nullopt, EnqueueOutcome::NotAnInputTarget},
      {"routed: paused stream 0", true, 0, AimStream::State::paused, std::nullopt, EnqueueOutcome::NotAnInputTarget},
      {"failing stream 0", false, 0, AimStream::State::failed, std::nullopt, EnqueueOutcome::NotAnInputTarget},
      {"stopping stream 0", false, 0, AimStream::State::stopping, std::nullopt, EnqueueOutcome::NotAnInputTarget},
      {"a sink that refuses the target drops the batch", false, 2, AimStream::State::active, EnqueueOutcome::Coalesced,
       EnqueueOutcome::Coalesced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      RecordingInjector injector;
      AimStream stream = c.sid == 0 ? kDisplay0 : kDisplay2;
      stream.state = c.state;
      injector.streams = {{c.sid, stream}};
      injector.refuse_targets = c.refuse_targets;
      LastPointerTarget last;
      last.sid = 7;  // a target message is due for any stream
      const ForwardContext ctx{.sink = &injector, .targets = &injector, .last = &last, .routed = c.routed};
      const std::string json = R"({"t":"pmove","x":1,"y":1,"w":10,"h":10,"sid":)" + std::to_string(c.sid) + "}";
      EXPECT_EQ(forward_input(ctx, parsed_input(json)), c.outcome);
      if (c.outcome != EnqueueOutcome::Queued) {
        EXPECT_EQ(last.sid, 7U) << "a refused target is not recorded";
        EXPECT_TRUE(std::find(injector.log.begin(), injector.log.end(), "pmove") == injector.log.end())
            << "the batch is dropped";
      }
      co_return;
    }());
  }
}

TEST(ForwardInput, RoutingIsOnOnlyForExactlyOne) {
  EXPECT_TRUE(routed_input_from("1"));
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"true"},
        std::optional<std::string_view>{"0"}, std::optional<std::string_view>{" 1"},
        std::optional<std::string_view>{""}}) {
    EXPECT_FALSE(routed_input_from(text)) << text.value_or("(unset)");
  }
}

// ---- aim cache ---------------------------------------------------------------------------

struct ReachScript final : WindowReach {
  std::optional<GlobalRect> answer;
  int asked = 0;
  std::optional<GlobalRect> bring_on_screen(std::int32_t /*pid*/, std::uint64_t /*window*/) override {
    ++asked;
    return answer;
  }
};

TEST(AimCache, RefreshFollowsObservedBoundsAndDropsACachedMiss) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    RecordingInjector registry;
    registry.streams = {{3, kWindow3}, {2, kDisplay2}};
    AimCache cache;
    const AimRoute route{true, 77, 3, 9};
    const AimResolution resolution{ResolvedAim{GlobalRect{0, 0, 50, 50}}, true, 1, 77};
    cache.put(route, resolution, rt::now());
    const GlobalRect moved{10, 10, 50, 50};
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 3, 9, 77, moved, rt::now()), AimRefresh::changed);
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 3, 9, 77, moved, rt::now()), AimRefresh::unchanged);
    auto kept = cache.find(route);
    EXPECT_TRUE(kept && *kept && (*kept)->reach_pending && (*kept)->resolved == ResolvedAim{moved});

    EXPECT_EQ(cache.refresh_aim_bounds(registry, 3, 8, 77, moved, rt::now()), AimRefresh::not_applicable)
        << "another input version";
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 3, 9, 78, moved, rt::now()), AimRefresh::not_applicable)
        << "another window";
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 2, 5, 2, moved, rt::now()), AimRefresh::not_applicable)
        << "a display stream";
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 6, 9, 77, moved, rt::now()), AimRefresh::not_applicable)
        << "no such stream";

    cache.put(route, std::nullopt, rt::now());  // the window was looked up and not found
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 3, 9, 77, moved, rt::now()), AimRefresh::changed);
    EXPECT_FALSE(cache.find(route).has_value()) << "the miss is gone: the next input resolves afresh";
    EXPECT_EQ(cache.refresh_aim_bounds(registry, 3, 9, 77, moved, rt::now()), AimRefresh::unchanged);
    co_return;
  }());
}

TEST(AimCache, HoldsSixtyFourEntriesAndEvictsAStaleOneFirst) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    AimCache cache;
    cache.put(AimRoute{true, 1000, 1, 1}, std::nullopt, rt::now());  // the oldest
    co_await rt::sleep(500ms);
    cache.put(AimRoute{true, 1001, 1, 1}, std::nullopt, rt::now());  // stale soonest after the oldest
    co_await rt::sleep(1s);
    for (std::uint64_t w = 0; w < AimCache::kCapacity - 2; ++w)
      cache.put(AimRoute{true, w, 1, 1}, std::nullopt, rt::now());
    EXPECT_EQ(cache.size(), AimCache::kCapacity);
    cache.put(AimRoute{true, 5000, 1, 1}, std::nullopt, rt::now());
    EXPECT_EQ(cache.size(), AimCache::kCapacity);
    EXPECT_FALSE(cache.find(AimRoute{true, 1000, 1, 1}).has_value()) << "the first entry older than a second";
    EXPECT_TRUE(cache.find(AimRoute{true, 1001, 1, 1}).has_value());
  }());
}

TEST(AimResolution, AClickWaitsForTheWindowToBeReachable) {
  ReachScript reach;
  AimResolution settled{ResolvedAim{ResolvedAim::Display{1}}, false, 0, 0};
  EXPECT_TRUE(settled.make_reachable(reach));
  EXPECT_EQ(reach.asked, 0) << "nothing pending: nothing to ask";

  AimResolution pending{ResolvedAim{GlobalRect{-50, 0, 100, 100}}, true, 7, 77};
  EXPECT_FALSE(pending.make_reachable(reach)) << "not reachable: the click is refused";
  EXPECT_EQ(pending.resolved, ResolvedAim{(GlobalRect{-50, 0, 100, 100})}) << "the aim is left as it was";
  reach.answer = GlobalRect{0, 0, 100, 100};
  EXPECT_TRUE(pending.make_reachable(reach));
  EXPECT_EQ(pending.resolved, ResolvedAim{(GlobalRect{0, 0, 100, 100})});
  EXPECT_TRUE(pending.reach_pending) << "the next click checks again";
  EXPECT_EQ(reach.asked, 2);
}

}  // namespace
}  // namespace tavric_host::control
