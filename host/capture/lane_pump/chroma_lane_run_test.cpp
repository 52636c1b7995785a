// The chroma lane on virtual time: keys before deltas, the INIT before each
// new coding, the key requests, a lag, and the failures that end the lane.
#include "host/capture/lane_pump/chroma_lane_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/capture/lane_pump/testing/chroma_lane_fakes.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "media-core/frame/shared_bytes.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::chroma_lane {
namespace {

namespace rt = platform::runtime;
namespace bc = platform::runtime::broadcast;
using namespace std::chrono_literals;

struct Unit {
  std::uint8_t kind = wire::KIND_DELTA;
  std::uint32_t fid = 0;
  media_core::frame::SharedBytes data;
  std::optional<std::string> codec;
  std::uint32_t src_w = 64;
  std::uint32_t src_h = 64;
};

struct RunGate {
  bool should_stop() const { return stop.load(); }
  std::atomic<bool> stop{false};
};

struct ChromaKey {
  void request_chroma_keyframe_for_source(std::uint64_t gen) { requests.push_back({rt::now(), gen}); }
  chroma_resume::ChromaDemand& chroma_demand() { return demand; }
  std::vector<std::pair<rt::Instant, std::uint64_t>> requests;
  chroma_resume::ChromaDemand demand;
};

struct Chain {
  std::uint32_t sid() const { return id; }
  std::uint64_t generation() const { return gen.load(); }
  const RunGate& run_gate() const { return gate; }
  ChromaKey& chroma_key() { return key; }
  std::uint32_t id = 0;
  std::atomic<std::uint64_t> gen{3};
  RunGate gate;
  ChromaKey key;
};

using Gate = testing::FakeGate;
using Stop = testing::FakeStop;

// Records what the lane wrote, one message per write (the lane writes each
// message whole), its closes and its stream resets; fails every write from
// `fail_from` on.
struct Writer {
  struct Log {
    std::vector<std::vector<std::uint8_t>> messages;
    int closes = 0;
    std::vector<std::uint64_t> resets;
  };
  rt::Task<std::expected<std::size_t, dc_pump::LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    if (fail_from && log->messages.size() >= *fail_from) co_return std::unexpected(dc_pump::LaneIoError{"reset"});
    log->messages.emplace_back(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, dc_pump::LaneIoError>> flush() { co_return std::expected<void, dc_pump::LaneIoError>{}; }
  rt::Task<std::expected<void, dc_pump::LaneIoError>> shutdown() {
    ++log->closes;
    co_return std::expected<void, dc_pump::LaneIoError>{};
  }
  void reset(std::uint64_t code) { log->resets.push_back(code); }
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::optional<std::size_t> fail_from;
};

using Run = ChromaLaneRun<Writer, Chain, Gate, Stop, Unit>;

Unit unit(std::uint8_t kind, std::uint32_t fid, std::optional<std::string> codec = std::nullopt,
          std::uint32_t src_h = 64) {
  const std::vector<std::uint8_t> data(10, static_cast<std::uint8_t>(fid));
  return Unit{kind, fid, media_core::frame::SharedBytes::copy_of(data), std::move(codec), 64, src_h};
}

struct Harness {
  static constexpr std::uint32_t kSid = 4'000'222;
  Harness() { chain->id = kSid; }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Run run(bc::Receiver<Unit> rx) {
    return Run{.ident = {.sid = kSid, .epoch = 2},
               .writer = writer,
               .mixed = std::nullopt,
               .units = std::move(rx),
               .live = live,
               .permit = permit,
               .failure = failure,
               .stop = stop,
               .gate = gate,
               .recovery = nullptr,
               .chain = chain,
               .offers = {.offers = offers}};
  }
  std::vector<std::uint8_t> kinds() const {
    std::vector<std::uint8_t> out;
    for (const auto& m : writer.log->messages) out.push_back(m.at(0));
    return out;
  }
  nlohmann::json init(std::size_t i) const {
    const auto& m = writer.log->messages.at(i);
    return nlohmann::json::parse(m.begin() + 5, m.end());
  }

  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::shared_ptr<Chain> chain = std::make_shared<Chain>();
  // The host's chroma offers the lane reads (no vote: no allocation registry).
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers = std::make_shared<adaptive::ChromaOfferRegistry>();
  std::shared_ptr<Stop> stop = std::make_shared<Stop>();
  // The viewer's "chroma" switch.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  // The link estimator's rate permit.
  std::shared_ptr<std::atomic<bool>> permit = std::make_shared<std::atomic<bool>>(true);
  lane_gate::LaneFailure failure;
  Writer writer;
  // None: every gate question is answered yes.
  std::shared_ptr<Gate> gate;
};

// Runs the lane while `script` feeds it (each step 10 ms apart), then stops it.
bool drive(Harness& h, const std::function<rt::Task<void>(bc::Sender<Unit>&)>& script) {
  return h.runtime.block_on(
      [](Harness* h, const std::function<rt::Task<void>(bc::Sender<Unit>&)>* script) -> rt::Task<bool> {
        auto [tx, rx] = bc::channel<Unit>(8);
        auto lane = rt::spawn(run_b3_zerocopy_chroma_mac(h->run(std::move(rx))));
        co_await (*script)(tx);
        h->stop->trigger();
        auto ended = co_await std::move(lane);
        co_return ended.value_or(false);
      }(&h, &script));
}

TEST(ChromaLaneRunTest, DeltasWaitForAKeyWhichTheInitPrecedes) {
  Harness h;
  const bool closed = drive(h, [](bc::Sender<Unit>& tx) -> rt::Task<void> {
    std::vector<Unit> units;
    units.push_back(unit(2, 1));
    units.push_back(unit(1, 2));
    units.push_back(unit(2, 3, "avc1.640033"));
    units.push_back(unit(1, 4));
    units.push_back(unit(1, 5, std::nullopt, 32));
    units.push_back(unit(2, 6, "avc1.640033", 32));
    for (std::size_t i = 0; i < units.size(); ++i) {
      (void)tx.send(units[i]);
      co_await rt::sleep(10ms);
    }
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(h.writer.log->closes, 1);
  // No delta before the key; a second key of the same coding writes no INIT,
  // a key of another size writes one first (a codec-less key is H.264 4:4:4).
  EXPECT_EQ(h.kinds(), (std::vector<std::uint8_t>{0, 1, 2, 1, 0, 1, 2}));
  EXPECT_EQ(h.init(0)["codec"], "avc1.640033");
  EXPECT_EQ(h.init(0)["role"], "chroma");
  EXPECT_EQ(h.init(4)["codedHeight"], 32);
  const auto& key = h.writer.log->messages.at(1);
  EXPECT_EQ(key.size(), 10u + 17u);
  EXPECT_EQ((std::vector<std::uint8_t>(key.begin(), key.begin() + 17)),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 22, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h.failure.failed(), std::nullopt);
}

TEST(ChromaLaneRunTest, AtMostThreeKeyRequests500MsApartUntilAKeyIsHanded) {
  Harness h;
  (void)drive(h, [](bc::Sender<Unit>&) -> rt::Task<void> { co_await rt::sleep(3s); });
  std::vector<rt::Duration> at;
  const rt::Instant start = h.chain->key.requests.empty() ? rt::Instant{} : h.chain->key.requests.front().first;
  for (const auto& [when, gen] : h.chain->key.requests) {
    at.push_back(when - start);
    EXPECT_EQ(gen, 3u);
  }
  EXPECT_EQ(at, (std::vector<rt::Duration>{0ms, 500ms, 1000ms}));
}

// On a still screen no unit comes on its own: after the viewer switches
// chroma off and on again, the key its new decoder needs comes only because
// the lane asks the chain for one, though a key was handed before.
TEST(ChromaLaneRunTest, SwitchedOffAndOnAgainTheLaneAsksForANewKey) {
  Harness h;
  std::vector<std::size_t> requests;  // made before the key, while off, after on
  (void)drive(h, [&](bc::Sender<Unit>& tx) -> rt::Task<void> {
    co_await rt::sleep(10ms);
    (void)tx.send(unit(1, 1));
    co_await rt::sleep(2s);
    requests.push_back(h.chain->key.requests.size());
    h.live->store(false);
    co_await rt::sleep(1s);
    (void)tx.send(unit(2, 2));  // switched off: dropped
    co_await rt::sleep(1s);
    requests.push_back(h.chain->key.requests.size());
    h.live->store(true);
    co_await rt::sleep(3s);
    requests.push_back(h.chain->key.requests.size());
    (void)tx.send(unit(1, 1));  // the retained picture keyed again
    co_await rt::sleep(2s);
    requests.push_back(h.chain->key.requests.size());
  });
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], 1u) << "one request before the first key, none after it";
  EXPECT_EQ(requests[1], 1u) << "none while switched off";
  EXPECT_EQ(requests[2], 4u) << "three after the switch on";
  EXPECT_EQ(requests[3], 4u) << "none once the new key was handed";
  const auto& asked = h.chain->key.requests;
  EXPECT_EQ(asked[2].first - asked[1].first, 500ms);
  EXPECT_EQ(asked[3].first - asked[2].first, 500ms);
  // INIT and key, then the second key alone (the same coding): nothing while off.
  EXPECT_EQ(h.kinds(), (std::vector<std::uint8_t>{0, 1, 1}));
}

// On a still screen the chain keys the chroma only when asked. When it let
// the first round of requests go (a request dropped, a key lost on its way),
// the key is still owed: the lane asks again until one is handed, whether
// chroma was permitted from the start or the permit rose later.
TEST(ChromaLaneRunTest, AKeyStillOwedAfterAnUnansweredRoundIsAskedForAgain) {
  struct Case {
    const char* name;
    bool permitted_at_start;
    std::vector<std::uint8_t> kinds;  // what the lane wrote
  };
  const std::vector<Case> cases = {
      {"permitted from the start", true, {0, 1}},
      // The first key came before the permit: neither it nor its INIT went.
      {"the permit rises later", false, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.permit->store(c.permitted_at_start);
    rt::Duration asked_after_rise{};
    (void)drive(h, [&](bc::Sender<Unit>& tx) -> rt::Task<void> {
      if (!c.permitted_at_start) {
        co_await rt::sleep(10ms);
        (void)tx.send(unit(1, 1));  // not permitted yet: dropped
        co_await rt::sleep(1s);
        EXPECT_TRUE(h.chain->key.requests.empty()) << "nothing is asked while not permitted";
        h.permit->store(true);
      }
      const rt::Instant rose = rt::now();
      // The chain answers nothing until the fourth request, then keys its
      // retained picture.
      while (h.chain->key.requests.size() < 4 && rt::now() - rose < 10s) co_await rt::sleep(10ms);
      asked_after_rise = rt::now() - rose;
      (void)tx.send(unit(1, 1));
      co_await rt::sleep(10s);
    });
    ASSERT_GE(h.chain->key.requests.size(), 4u) << "the lane gave up after one round";
    EXPECT_EQ(h.chain->key.requests.size(), 4u) << "none once the key was handed";
    const auto& asked = h.chain->key.requests;
    EXPECT_EQ(asked[1].first - asked[0].first, 500ms);
    EXPECT_EQ(asked[2].first - asked[1].first, 500ms);
    EXPECT_EQ(asked[3].first - asked[2].first, 2'500ms);
    EXPECT_LE(asked_after_rise, 4'200ms);
    EXPECT_EQ(h.kinds(), c.kinds);
  }
}

// The base lane holds the enhancement layer for seconds under a narrow link.
// A unit the lane took while chroma was permitted waits for the release; when
// the link estimator withdraws the permit meanwhile, nothing is written after
// the release, not even the INIT of a lane that was just opened again, until
// the permit returns and a new key is asked for and handed.
TEST(ChromaLaneRunTest, APermitWithdrawnDuringAHoldLetsNothingOutUntilItReturns) {
  struct Case {
    const char* name;
    bool key_first;          // a key handed before the hold (a running lane)
    std::uint8_t held_kind;  // the unit waiting for the release
    std::uint32_t held_h;    // its coded height (the key before it: 64)
    std::vector<std::uint8_t> before_withdrawal;
    std::vector<std::uint8_t> in_all;  // once the key asked for at the return was handed
  };
  const std::vector<Case> cases = {
      {"a lane opened again: its first key", false, 1, 64, {}, {0, 1}},
      {"a running lane: a delta", true, 2, 64, {0, 1}, {0, 1, 1}},
      {"a running lane: a key of a new size", true, 1, 32, {0, 1}, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.gate = std::make_shared<Gate>();
    std::vector<std::uint8_t> after_release;
    std::size_t asked_while_withdrawn = 0;
    std::size_t asked_at_return = 0;
    (void)drive(h, [&](bc::Sender<Unit>& tx) -> rt::Task<void> {
      if (c.key_first) {
        (void)tx.send(unit(1, 1, "avc1.640033"));
        co_await rt::sleep(1s);
        EXPECT_EQ(h.kinds(), c.before_withdrawal);
      }
      // Held as HeldChromaGate holds: chroma not admitted while held.
      h.gate->held = true;
      h.gate->admits = false;
      (void)tx.send(unit(c.held_kind, 2, "avc1.640033", c.held_h));
      co_await rt::sleep(2s);
      h.permit->store(false);  // withdrawn by rate while the unit waits
      co_await rt::sleep(1s);
      h.gate->held = false;
      h.gate->admits = true;
      h.gate->release->notify_waiters();
      co_await rt::sleep(2s);
      after_release = h.kinds();
      asked_while_withdrawn = h.chain->key.requests.size();
      h.permit->store(true);
      co_await rt::sleep(1s);
      asked_at_return = h.chain->key.requests.size();
      (void)tx.send(unit(1, 3, "avc1.640033"));  // the key asked for
      co_await rt::sleep(1s);
    });
    EXPECT_EQ(after_release, c.before_withdrawal) << "written after the permit was withdrawn";
    EXPECT_GT(asked_at_return, asked_while_withdrawn) << "no key asked for once the permit returned";
    EXPECT_EQ(h.kinds(), c.in_all);
  }
}

TEST(ChromaLaneRunTest, ALagCreditsTheDemandAndDropsDeltasUntilTheNextKey) {
  Harness h;
  (void)drive(h, [](bc::Sender<Unit>& tx) -> rt::Task<void> {
    (void)tx.send(unit(1, 1));
    co_await rt::sleep(10ms);
    // Thirteen units at once: the receiver holds 8 and loses 5.
    for (std::uint32_t fid = 2; fid <= 14; ++fid) (void)tx.send(unit(2, fid, "avc1.640033"));
    co_await rt::sleep(10ms);
    (void)tx.send(unit(2, 15, "avc1.640033"));
    co_await rt::sleep(10ms);
  });
  // INIT, key; the lag resets the key state, so the deltas after it are dropped.
  EXPECT_EQ(h.kinds(), (std::vector<std::uint8_t>{0, 1}));
}

TEST(ChromaLaneRunTest, FailuresLatchTheirCauseAndEndTheLaneFalse) {
  struct Case {
    const char* name;
    bool offer;
    std::size_t fail_from;
    std::string cause;
  };
  for (const Case& c : {Case{"offer INIT", true, 0, "offer INIT write failed"},
                        Case{"INIT before a key", false, 0, "reset"}, Case{"unit", false, 1, "AU write failed"}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.offer) {
      const std::uint64_t owner = h.offers->begin_owner(Harness::kSid);
      ASSERT_TRUE(h.offers->note(Harness::kSid, owner, 64, 64, "hvc1.1.6.L93.B0"));
    }
    h.writer.fail_from = c.fail_from;
    const bool closed = drive(h, [](bc::Sender<Unit>& tx) -> rt::Task<void> {
      (void)tx.send(unit(1, 1));
      co_await rt::sleep(10ms);
    });
    EXPECT_FALSE(closed);
    ASSERT_TRUE(h.failure.failed().has_value());
    EXPECT_NE(h.failure.failed()->find(c.cause), std::string::npos) << *h.failure.failed();
    EXPECT_EQ(h.writer.log->closes, 0);
    // The failed lane's stream is reset once, so nothing it still holds
    // reaches the viewer after it was given up.
    EXPECT_EQ(h.writer.log->resets, std::vector<std::uint64_t>{kChromaLaneResetCode});
  }
}

TEST(ChromaLaneRunTest, ALaneThatEndsWellClosesItsStreamAndNeverResetsIt) {
  struct Case {
    const char* name;
    bool end_of_units;  // else the stop
  };
  for (const Case& c : {Case{"stopped", false}, Case{"its units ended", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    const bool closed = h.runtime.block_on([](Harness* h, bool end_of_units) -> rt::Task<bool> {
      auto [tx, rx] = bc::channel<Unit>(8);
      auto lane = rt::spawn(run_b3_zerocopy_chroma_mac(h->run(std::move(rx))));
      (void)tx.send(unit(1, 1));
      co_await rt::sleep(10ms);
      (void)tx.send(unit(2, 2, "avc1.640033"));
      co_await rt::sleep(10ms);
      if (end_of_units) {
        auto dropped = std::move(tx);
      } else {
        h->stop->trigger();
      }
      auto ended = co_await std::move(lane);
      co_return ended.value_or(false);
    }(&h, c.end_of_units));
    EXPECT_TRUE(closed);
    EXPECT_EQ(h.kinds(), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(h.writer.log->closes, 1);
    EXPECT_TRUE(h.writer.log->resets.empty());
  }
}

TEST(ChromaLaneRunTest, AnOfferAtStartIsAnnouncedBeforeAnyUnit) {
  Harness h;
  const std::uint64_t owner = h.offers->begin_owner(Harness::kSid);
  ASSERT_TRUE(h.offers->note(Harness::kSid, owner, 64, 64, "hvc1.1.6.L93.B0"));
  (void)drive(h, [](bc::Sender<Unit>&) -> rt::Task<void> { co_await rt::sleep(50ms); });
  ASSERT_EQ(h.kinds(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(h.init(0)["codec"], "hvc1.1.6.L93.B0");
  EXPECT_EQ(h.init(0)["hevcOfferCodec"], "hvc1.1.6.L93.B0");
}

}  // namespace
}  // namespace tavric_host::lane_pump::chroma_lane
