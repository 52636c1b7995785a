// The chroma lane on virtual time: keys before deltas, the INIT before each
// new coding, the key requests, a lag, and the failures that end the lane.
#include "host/lanes/lane_pump/chroma_lane_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

#include "host/lanes/lane_pump/testing/chroma_lane_fakes.h"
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

// Records what the lane wrote, one message per write (a writer that makes
// every write a unit of its own, so the lane writes each message whole), its
// closes and its stream resets; fails every write from `fail_from` on.
struct Writer {
  static constexpr bool kFramePerWrite = true;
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

// A carrier's lane writer as the lane meets it: a byte stream or one that
// makes every write a unit of its own (`Whole`), taking write plans or not.
// Records every write apart.
template <bool Whole, bool Planned>
struct CarrierWriter {
  static constexpr bool kFramePerWrite = Whole;
  rt::Task<std::expected<std::size_t, dc_pump::LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    writes->emplace_back(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, dc_pump::LaneIoError>> flush() { co_return std::expected<void, dc_pump::LaneIoError>{}; }
  void prepare_media_write(const MediaWritePlan& /*plan*/) requires Planned {}
  std::optional<dc_pump::AbandonReceipt> abandon_inflight() requires Planned { return std::nullopt; }
  std::optional<carrier::RecoveryTiming> recovery_timing() const requires Planned { return std::nullopt; }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const requires Planned { return std::nullopt; }
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> writes =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();
};
static_assert(AbandonWrite<CarrierWriter<true, true>>);
static_assert(!AbandonWrite<CarrierWriter<false, false>>);

// A writer wrapped as the session wraps the chroma lane's (to watch its
// writes): it lends its inner writer but does not say how that one frames.
template <typename W>
struct Wrapped {
  rt::Task<std::expected<std::size_t, dc_pump::LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    return writer.write(bytes);
  }
  rt::Task<std::expected<void, dc_pump::LaneIoError>> flush() { return writer.flush(); }
  void prepare_media_write(MediaWritePlan plan) { writer.prepare_media_write(std::move(plan)); }
  std::optional<dc_pump::AbandonReceipt> abandon_inflight() { return writer.abandon_inflight(); }
  std::optional<carrier::RecoveryTiming> recovery_timing() const { return writer.recovery_timing(); }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const { return writer.sctp_abandoned_chunks(); }
  W& inner() noexcept { return writer; }
  W writer;
};
static_assert(!carrier::frame_per_write_v<Wrapped<CarrierWriter<true, true>>>);

// A unit as it was framed in one buffer: kind, length, fid, eight zero
// bytes, the data.
std::vector<std::uint8_t> framed_whole(std::uint8_t kind, std::uint32_t fid, const std::vector<std::uint8_t>& data) {
  const std::uint64_t length = data.size() + 12;
  std::vector<std::uint8_t> out{kind};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(fid >> shift));
  out.resize(out.size() + 8, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// What a lane over `writer` wrote for a key and a delta of `bytes` bytes each.
template <typename W>
std::vector<std::vector<std::uint8_t>> written_by_lane(W writer, std::size_t bytes,
                                                       std::vector<std::vector<std::uint8_t>>& sent) {
  constexpr std::uint32_t kSid = 4'000'223;
  auto runtime = rt::Runtime::virtual_time();
  auto chain = std::make_shared<Chain>();
  chain->id = kSid;
  lane_gate::LaneFailure failure;
  auto stop = std::make_shared<Stop>();
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> record;
  if constexpr (requires { writer.inner(); }) {
    record = writer.inner().writes;
  } else {
    record = writer.writes;
  }
  using LaneRun = ChromaLaneRun<W, Chain, Gate, Stop, Unit>;
  auto [tx, rx] = bc::channel<Unit>(8);
  LaneRun run{.ident = {.sid = kSid, .epoch = 2},
              .writer = std::move(writer),
              .mixed = std::nullopt,
              .units = std::move(rx),
              .live = std::make_shared<std::atomic<bool>>(true),
              .permit = std::make_shared<std::atomic<bool>>(true),
              .failure = failure,
              .stop = stop,
              .gate = nullptr,
              .recovery = nullptr,
              .chain = chain,
              .offers = {.offers = std::make_shared<adaptive::ChromaOfferRegistry>()}};
  sent.clear();
  for (std::uint32_t fid = 1; fid <= 2; ++fid) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + fid);
    sent.push_back(std::move(data));
  }
  const bool closed = runtime.block_on([](LaneRun run, bc::Sender<Unit>& tx, Stop& stop,
                                          const std::vector<std::vector<std::uint8_t>>& sent) -> rt::Task<bool> {
    auto lane = rt::spawn(run_b3_zerocopy_chroma_mac(std::move(run)));
    for (std::uint32_t fid = 1; fid <= 2; ++fid) {
      (void)tx.send(Unit{fid == 1 ? wire::KIND_KEY : wire::KIND_DELTA, fid,
                         media_core::frame::SharedBytes::copy_of(sent[fid - 1]), std::string(kDefaultChromaCodec), 64,
                         64});
      co_await rt::sleep(10ms);
    }
    stop.trigger();
    auto ended = co_await std::move(lane);
    co_return ended.value_or(false);
  }(std::move(run), tx, *stop, sent));
  EXPECT_TRUE(closed);
  EXPECT_EQ(failure.failed(), std::nullopt);
  return *record;
}

// Whether the lane writes a unit's header apart from its data or frames the
// two together, the viewer receives the bytes of the unit framed whole: on a
// byte stream the writes add up to them, on a writer that makes every write
// a unit the unit is one write (also behind a wrapper that does not say so).
TEST(ChromaLaneRunTest, EitherCarrierReceivesEveryUnitAsItsWholeFraming) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{16'359}, std::size_t{200'000}}) {
    SCOPED_TRACE(bytes);
    std::vector<std::vector<std::uint8_t>> sent;
    const auto want_key = [&] { return framed_whole(wire::KIND_KEY, 1, sent.at(0)); };
    const auto want_delta = [&] { return framed_whole(wire::KIND_DELTA, 2, sent.at(1)); };
    for (const auto& [name, writes] :
         {std::pair{"stream", written_by_lane(CarrierWriter<false, false>{}, bytes, sent)},
          std::pair{"planned stream", written_by_lane(CarrierWriter<false, true>{}, bytes, sent)}}) {
      SCOPED_TRACE(name);
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.front().at(0), wire::KIND_INIT);
      std::vector<std::uint8_t> stream;
      for (std::size_t i = 1; i < writes.size(); ++i) stream.insert(stream.end(), writes[i].begin(), writes[i].end());
      std::vector<std::uint8_t> want = want_key();
      const std::vector<std::uint8_t> delta = want_delta();
      want.insert(want.end(), delta.begin(), delta.end());
      EXPECT_EQ(stream, want);
    }
    for (const auto& [name, writes] :
         {std::pair{"whole", written_by_lane(CarrierWriter<true, false>{}, bytes, sent)},
          std::pair{"planned whole", written_by_lane(CarrierWriter<true, true>{}, bytes, sent)},
          std::pair{"wrapped whole", written_by_lane(Wrapped<CarrierWriter<true, true>>{}, bytes, sent)}}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(writes.size(), 3U);
      EXPECT_EQ(writes[0].at(0), wire::KIND_INIT);
      EXPECT_EQ(writes[1], want_key());
      EXPECT_EQ(writes[2], want_delta());
    }
  }
}

// The frame's length field tells the data and the 12 bytes before it; data
// too long for it to tell is refused, never framed with a cut length.
TEST(ChromaLaneRunTest, AUnitHeaderStatesItsLengthUpToTheLongestFramableUnit) {
  using internal::chroma_unit_header;
  using internal::ChromaUnitHeader;
  using internal::kChromaUnitHeaderBytes;
  using internal::kMaxChromaUnitBytes;
  struct Case {
    std::uint64_t data_len;
    std::optional<std::array<std::uint8_t, 4>> length;
  };
  for (const Case& c : {Case{0, std::array<std::uint8_t, 4>{0, 0, 0, 12}},
                        Case{200'000, std::array<std::uint8_t, 4>{0, 0x03, 0x0D, 0x4C}},
                        Case{kMaxChromaUnitBytes, std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}},
                        Case{kMaxChromaUnitBytes + 1, std::nullopt}, Case{std::uint64_t{1} << 40, std::nullopt}}) {
    SCOPED_TRACE(c.data_len);
    const std::optional<ChromaUnitHeader> header = chroma_unit_header(wire::KIND_DELTA, 0x01020304, c.data_len);
    ASSERT_EQ(header.has_value(), c.length.has_value());
    if (!header) continue;
    std::array<std::uint8_t, kChromaUnitHeaderBytes> want{wire::KIND_DELTA};
    std::copy(c.length->begin(), c.length->end(), want.begin() + 1);
    const std::array<std::uint8_t, 4> fid{1, 2, 3, 4};
    std::copy(fid.begin(), fid.end(), want.begin() + 5);
    EXPECT_EQ(*header, want);
  }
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

// The lane wants chroma encoded only while it could forward it: with the
// viewer's switch or the rate permit off the chain's worker encodes nothing
// (and keeps no session) for it.
TEST(ChromaLaneRunTest, TheLaneWantsChromaOnlyWhileBothEnableFlagsAreSet) {
  struct Case {
    bool live;
    bool permit;
    bool wanted;
  };
  const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  Harness h;
  std::vector<bool> seen;
  (void)drive(h, [&](bc::Sender<Unit>&) -> rt::Task<void> {
    co_await rt::sleep(10ms);
    for (const auto& c : cases) {
      h.live->store(c.live);
      h.permit->store(c.permit);
      seen.push_back(h.chain->key.demand.admits());
    }
    h.live->store(true);
    h.permit->store(true);
  });
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].wanted) << "live " << cases[i].live << " permit " << cases[i].permit;
  }
  EXPECT_TRUE(h.chain->key.demand.admits()) << "no lane left: the demand is open again";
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
