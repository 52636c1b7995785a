/*
 * Runs the start-up choice and the per-unit checks against scripted fakes, with no real capture
 * side. The first tests pass one `StartupInputs` through `begin_startup` and compare the hold, the
 * claim and the calls made on the side; the later ones use `AdmitRig` to feed units to
 * `PumpState`. What the fakes observe goes into log structs owned by the test, because claims and
 * fences are moved into the code under test. Timed cases run on a virtual clock, so waits and
 * deadlines can be compared exactly.
 */
#include "host/lanes/lane_pump/native_pump/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
using native_payload::NativeCodec;
using native_rtp_ingress::PacedIngress;

// Kept apart from the claim so a test can set its answers beforehand and read the count after
// `begin_startup` has taken ownership of the claim.
struct ClaimLog {
  bool current = true;
  bool arms = true;
  int armed = 0;
};

class FakeClaim final : public StartupClaim {
 public:
  explicit FakeClaim(ClaimLog& log) : log_(log) {}
  bool is_current() const override { return log_.current; }
  // Only successful arming is counted, and nothing stops a second success. A path that armed twice
  // would show 2 where the tables expect 1.
  bool arm() override {
    if (!log_.arms) return false;
    ++log_.armed;
    return true;
  }

 private:
  ClaimLog& log_;
};

// With the default generation and frame id, two calls with the same size give units that
// `same_unit` treats as one. The tests rely on this to build a cached unit and its copy
// separately.
video_au::BaseAu h264_unit(std::size_t nal_bytes, std::uint64_t src_gen = 7, std::uint32_t fid = 1) {
  return testing::h264_unit({.bytes = nal_bytes, .fid = fid, .src_gen = src_gen, .codec = "avc1.42e01f"});
}

// `prepare_warm_startup` is not overridden, so setting `warm` exercises the base class's answer,
// which returns the claim.
class FakeSide final : public StartupKeySide {
 public:
  std::optional<video_au::BaseAu> seeded;
  bool seeded_current = true;
  rt::Duration delay{};
  bool warm = false;
  std::optional<NativeCodec> active;
  int asked = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> staged;

  rt::Task<std::optional<CachedStartupAu>> take_seeded_startup_au(std::uint64_t, bool) override {
    // Counted before the delay, so a request that later times out still shows as asked.
    ++asked;
    // A delay of 60 ms outlasts the 50 ms that `begin_startup` waits, which is how the timeout
    // case is produced.
    if (delay != rt::Duration::zero()) co_await rt::sleep(delay);
    if (!seeded) co_return std::nullopt;
    // Copied into a local so the callable keeps the answer from this moment and does not refer
    // back to the side.
    const bool current = seeded_current;
    co_return CachedStartupAu{
        .unit = *seeded,
        .still_current = std::make_shared<const std::function<bool(bool)>>([current](bool) { return current; })};
  }
  bool warm_startup_required(std::uint64_t) override { return warm; }
  void stage_seeded_startup_key(std::uint64_t gen, std::uint64_t reservation) override {
    staged.emplace_back(gen, reservation);
  }
  std::optional<NativeCodec> active_codec() const override { return active; }
};

// The defaults describe a live owner whose key matches. `replacement` matters only once `owner` is
// false, since the code under test checks the owner first.
struct FenceLog {
  bool owner = true;
  bool matches = true;
  WarmReplacement replacement = WarmReplacement::Refused;
  bool same_authority = true;
  int released = 0;
};

class FakeFence final : public WarmFence {
 public:
  FenceLog& log;
  explicit FakeFence(FenceLog& l) : log(l) {}
  // Counting destructions lets a test tell a fence that was replaced from one that was kept.
  ~FakeFence() override { ++log.released; }
  // The answer is scripted and looks at neither generation nor frame id. Units of frame 1
  // therefore pass although `min_fid` answers 30, a value the start-up code only logs.
  bool matches(const video_au::BaseAu&) const override { return log.matches; }
  bool owner_current() const override { return log.owner; }
  std::function<bool()> release_check() const override {
    return [&l = log] { return l.owner; };
  }
  WarmReplacement replacement_state(const video_au::BaseAu&) const override { return log.replacement; }
  bool accepts_replacement_claim(const StartupClaim&) const override { return log.same_authority; }
  // The same reservation the tests put in their inputs and cached entries, so staged values and
  // fences agree.
  std::uint64_t reservation() const override { return 42; }
  std::uint64_t src_gen() const override { return 7; }
  std::uint32_t min_fid() const override { return 30; }
};

// A capture side that answers every warm preparation with `kind`.
class WarmSide final : public StartupKeySide {
 public:
  WarmPrepared::Kind kind = WarmPrepared::Kind::Fenced;
  // Must be set before a Fenced answer is asked for, because that answer dereferences it.
  FenceLog* fence = nullptr;
  std::optional<rt::Duration> deadline_in;
  int staged = 0;

  rt::Task<std::optional<CachedStartupAu>> take_seeded_startup_au(std::uint64_t, bool) override {
    co_return std::nullopt;
  }
  bool warm_startup_required(std::uint64_t) override { return true; }
  void stage_seeded_startup_key(std::uint64_t, std::uint64_t) override { ++staged; }
  std::optional<NativeCodec> active_codec() const override { return std::nullopt; }
  rt::Task<WarmPrepared> prepare_warm_startup(std::unique_ptr<StartupClaim> claim, std::uint64_t, NativeCodec,
                                              rt::Instant deadline) override {
    // Stored as time remaining, not as an instant. With a virtual clock that has not moved since
    // the deadline was set, this is exactly 20 s.
    deadline_in = deadline - rt::now();
    WarmPrepared p{.kind = kind};
    // Three shapes of answer: Fenced carries a fence and lets the claim go, Refused carries
    // neither, and the rest return the claim unarmed.
    if (kind == WarmPrepared::Kind::Fenced) {
      p.fence = std::make_unique<FakeFence>(*fence);
    } else if (kind != WarmPrepared::Kind::Refused) {
      p.claim = std::move(claim);
    }
    co_return p;
  }
};

// An empty `error` stands for success. `armed` and `staged` are separate because the warm fallback
// arms the claim without staging a key.
struct Outcome {
  std::string error;
  bool cached = false;
  int armed = 0;
  std::size_t staged = 0;
  int asked = 0;
};

// What waits unread in the pump's ingress at start-up.
enum class Unread {
  None,
  Delta,
  OtherKey,
  // The chain's start-up cursor: the pre-attach key itself.
  CursorCopy,
};

// Rows are filled by position, so a new field in the middle would shift the values of every row.
struct StartCase {
  const char* name;
  ClaimLog claim;
  bool seeded = true;
  rt::Duration delay{};
  bool warm = false;
  Unread unread = Unread::None;
  std::uint64_t expected_src_gen = 0;
  Outcome want;
};

TEST(Startup, TheCachedUnitWhenNothingNewerWaitsElseTheWarmOrOrdinaryKey) {
  constexpr Unread no = Unread::None;
  // The last braces read error, cached, armed, staged, asked. For "cached of another source" the
  // unit has generation 7 and 9 is expected: the side is asked once, the unit is rejected, and the
  // claim is armed and one key staged, giving false, 1, 1, 1.
  const std::vector<StartCase> cases = {
      {"cached", {}, true, {}, false, no, 0, {"", true, 0, 0, 1}},
      {"cached of the expected source", {}, true, {}, false, no, 7, {"", true, 0, 0, 1}},
      {"cached of another source", {}, true, {}, false, no, 9, {"", false, 1, 1, 1}},
      {"claim not current skips the cache", {.current = false}, true, {}, false, no, 0, {"", false, 1, 1, 0}},
      {"unread units skip the cache", {}, true, {}, false, Unread::Delta, 0, {"", false, 1, 1, 0}},
      // A key waiting alone may be the cursor's copy, so the cache is asked;
      // another key is a newer picture.
      {"another key waiting alone", {}, true, {}, false, Unread::OtherKey, 0, {"", false, 1, 1, 1}},
      {"the cursor's copy of the cached key", {}, true, {}, false, Unread::CursorCopy, 0, {"", true, 0, 0, 1}},
      {"the cursor's key without a cached one", {}, false, {}, false, Unread::CursorCopy, 0, {"", false, 1, 1, 1}},
      {"no seeded unit", {}, false, {}, false, no, 0, {"", false, 1, 1, 1}},
      {"cache queue timed out", {}, true, 60ms, false, no, 0, {"", false, 1, 1, 1}},
      {"warm start falls back to the claim", {}, false, {}, true, no, 0, {"", false, 1, 0, 1}},
      {"warm claim retired",
       {.arms = false},
       false,
       {},
       true,
       no,
       0,
       {"competing warm native startup claim retired", false, 0, 0, 1}},
      {"ordinary claim retired",
       {.arms = false},
       false,
       {},
       false,
       no,
       0,
       {"native startup claim retired before fallback key", false, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // Each case gets its own runtime, so time that passes in one does not carry into the next.
    auto runtime = rt::Runtime::virtual_time();
    // The case comes in as a parameter instead of a capture, because a coroutine lambda's captures
    // live in the lambda object and not in the coroutine frame.
    runtime.block_on([](const StartCase& c) -> rt::Task<void> {
      auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
      PacedIngress ingress(std::move(ch.second));
      if (c.unread == Unread::Delta) {
        // Frame 9 is newer than the cached frame 1, and marking it as a delta means no lone key is
        // waiting. The cache must not be asked at all.
        auto delta = h264_unit(100, 7, 9);
        delta.kind = wire::KIND_DELTA;
        (void)ch.first.send(std::move(delta));
      }
      // Still a key, so the cache is asked, but frame 9 at a different size fails `same_unit`
      // against the cached frame 1 and the ordinary key is used.
      if (c.unread == Unread::OtherKey) (void)ch.first.send(h264_unit(100, 7, 9));
      // Built with the same arguments as the seeded unit, so `same_unit` accepts it and the cached
      // route is taken without prepending.
      if (c.unread == Unread::CursorCopy) (void)ch.first.send(h264_unit(800));
      FakeSide side;
      if (c.seeded) side.seeded = h264_unit(800);
      side.delay = c.delay;
      side.warm = c.warm;
      ClaimLog log = c.claim;
      StartupHold hold;
      // Source admission is left off and no work is given, so these cases cover the choice of
      // route and not the pricing step.
      StartupInputs in{.claim = std::make_unique<FakeClaim>(log),
                       .startup_reservation = 42,
                       .expected_src_gen = c.expected_src_gen,
                       .packetization = {.mtu = 1200, .codec = NativeCodec::H264}};
      auto r = co_await begin_startup(std::move(in), side, ingress, hold);
      EXPECT_EQ(r ? std::string() : r.error(), c.want.error) << c.name;
      EXPECT_EQ(hold.cached_startup.has_value(), c.want.cached) << c.name;
      // A cached start must leave the claim unarmed, since it is still needed if the unit goes
      // stale before it is sent.
      EXPECT_EQ(log.armed, c.want.armed) << c.name;
      EXPECT_EQ(side.staged.size(), c.want.staged) << c.name;
      EXPECT_EQ(side.asked, c.want.asked) << c.name;
      if (c.want.staged != 0)
        EXPECT_EQ(side.staged[0], (std::pair<std::uint64_t, std::uint64_t>{c.expected_src_gen, 42}));
      if (c.want.cached) {
        // The cached unit is what the pump reads first, and only once: the
        // cursor's copy is not sent a second time.
        auto first = co_await ingress.recv();
        EXPECT_TRUE(first && hold.holds_cached(*first)) << c.name;
        EXPECT_FALSE(ingress.has_unread_source()) << c.name;
      }
    }(c));
  }
}

// The warm route: a fence holds the start-up for 20 s; a proof the capture
// side cannot give now arms the claim for the ordinary key; none at all
// ends the start-up.
TEST(Startup, TheWarmRouteFencesOrFallsBack) {
  using Kind = WarmPrepared::Kind;
  // Trailing fields a row leaves out mean no fence and no arming, which is what both failing rows
  // expect.
  struct Case {
    const char* name;
    Kind kind;
    bool arms = true;
    std::string error;
    bool fenced = false;
    int armed = 0;
  };
  const std::vector<Case> cases = {
      {"fenced", Kind::Fenced, true, "", true, 0},
      {"busy", Kind::Busy, true, "", false, 1},
      {"stale", Kind::Stale, true, "", false, 1},
      {"unavailable", Kind::Unavailable, true, "", false, 1},
      {"busy, claim retired", Kind::Busy, false, "competing warm native startup claim retired"},
      {"refused", Kind::Refused, true, "warm native startup could not prove current source key"},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
      PacedIngress ingress(std::move(ch.second));
      FenceLog fence;
      WarmSide side;
      side.kind = c.kind;
      side.fence = &fence;
      ClaimLog log{.arms = c.arms};
      StartupHold hold;
      StartupInputs in{.claim = std::make_unique<FakeClaim>(log),
                       .startup_reservation = 42,
                       .packetization = {.mtu = 1200, .codec = NativeCodec::H264}};
      // Taken just before the call. The fake side answers without sleeping, so the deadline
      // computed inside is exactly this instant plus 20 s.
      const rt::Instant began = rt::now();
      auto r = co_await begin_startup(std::move(in), side, ingress, hold);
      EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
      EXPECT_EQ(hold.warm_fence != nullptr, c.fenced) << c.name;
      // Checks both directions: a fenced start must store this deadline, and any other outcome
      // must not.
      EXPECT_EQ(hold.warm_deadline == std::optional<rt::Instant>(began + kWarmStartupDeadline), c.fenced) << c.name;
      EXPECT_EQ(side.deadline_in, std::optional<rt::Duration>(kWarmStartupDeadline)) << c.name;
      EXPECT_EQ(log.armed, c.armed) << c.name;
      // Zero even for busy, stale and unavailable, where the claim is armed: the warm route never
      // stages a key itself.
      EXPECT_EQ(side.staged, 0) << c.name;
    }(c));
  }
}

TEST(Startup, WithoutAClaimOnlyAStartupCodecAsksForTheHandOff) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    PacedIngress ingress(std::move(ch.second));
    FakeSide side;
    StartupHold hold;
    // With neither a claim nor a codec the start-up succeeds and asks for nothing. This runs first
    // so the empty list can be checked before the same side is used again.
    StartupInputs neither{.expected_src_gen = 3};
    EXPECT_TRUE(co_await begin_startup(std::move(neither), side, ingress, hold));
    EXPECT_TRUE(side.staged.empty());
    StartupInputs codec_only{.startup_codec = 77, .expected_src_gen = 3};
    EXPECT_TRUE(co_await begin_startup(std::move(codec_only), side, ingress, hold));
    // The first number is the expected generation and the second the `startup_codec` value, which
    // takes the place of a reservation when there is no claim.
    EXPECT_EQ(side.staged, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 77}}));
    EXPECT_EQ(side.asked, 0);
  }());
}

// The cached unit is priced with the quote every unit gets, never below
// what its packets will be charged: 1,197 and 1,198 bytes both take two
// packets at MTU 1200 (one packet carries at most 1,186 fragment bytes).
TEST(Startup, TheCachedUnitsPriceCoversItsPackets) {
  const native_payload::PacketOverhead overhead{.media_header = 20, .third = 16, .fourth = 28};
  // Two MTUs are used so the bound is not checked at a single packet size only.
  for (const std::uint16_t mtu : {std::uint16_t{1200}, std::uint16_t{1156}}) {
    for (const std::size_t bytes : {std::size_t{1000}, std::size_t{1197}, std::size_t{1198}, std::size_t{5000}}) {
      const native_payload::NativePacketization p{.mtu = mtu, .codec = NativeCodec::H264};
      const auto unit = h264_unit(bytes);
      const auto cost = cached_startup_cost(p, unit, overhead);
      ASSERT_TRUE(cost) << mtu << " " << bytes;
      // Ties the price to the general quote, so the two cannot drift apart unnoticed.
      EXPECT_EQ(cost, native_payload::finite_ip_bound(p, unit.data.span(), overhead));
      auto pk = native_payload::make_packetizer(p, platform::webrtc::rtp::Sequencer::starting_at(1), 0);
      ASSERT_TRUE(pk);
      auto packets = pk->packetizer->packetize(unit.data.span(), 0);
      ASSERT_TRUE(packets);
      const auto charged = native_payload::packet_costs(*packets, overhead);
      ASSERT_TRUE(charged);
      // The quote is an upper bound, so it may exceed the real charge but must not fall below it.
      EXPECT_GE(*cost, charged->total) << mtu << " " << bytes;
      if (mtu == 1200 && (bytes == 1197 || bytes == 1198)) EXPECT_EQ(packets->size(), 2u) << bytes;
    }
  }
  // An MTU of 11 leaves no finite quote for HEVC, and the result must be empty rather than zero or
  // some huge number.
  EXPECT_FALSE(cached_startup_cost({.mtu = 11, .codec = NativeCodec::Hevc}, h264_unit(100), overhead));
}

// The defaults let a plain `h264_unit` through: codec H.264, generation 7, an admitting gate and
// no fence. Each test then changes only what it checks.
struct AdmitRig {
  ClaimLog log;
  FakeSide side;
  StartupHold hold;
  PumpContext ctx{.codec = NativeCodec::H264, .expected_src_gen = 7};
  bool admits = true;
  bool completed = false;
  int disabled = 0, cleared = 0;
  AdmitPorts ports{};
  std::unique_ptr<PumpState> state;

  AdmitRig() {
    // These callbacks capture `this`, so a rig must stay where it was built; a copied or moved one
    // would still call into the original.
    ports = {.side = &side,
             .gate_admits = [this] { return admits; },
             .presentation_completed = [this] { return completed; },
             .disable_presentation = [this] { ++disabled; },
             .clear_repair_history = [this] { ++cleared; }};
    ctx.presentation_bound = true;
  }
  // Writes straight into the hold and can be called again after the state exists, as the tests do
  // to swap a current entry for a stale one.
  void cache(const video_au::BaseAu& unit, bool current) {
    hold.cached_startup = CachedStartup{
        .claim = std::make_unique<FakeClaim>(log),
        .cached = {.unit = unit, .still_current = std::make_shared<const std::function<bool(bool)>>([current](bool) {
                                   return current;
                                 })},
        .reservation = 42};
  }
  std::expected<Admission, PumpError> admit(const video_au::BaseAu& unit) {
    // Built on first use so a test can place a cached unit, fence or deadline in the hold before
    // the constructor reads it.
    if (!state) state = std::make_unique<PumpState>(ctx, rt::Instant{}, hold, 0, false, 1);
    return state->admit(ctx, unit, ports);
  }
};

// Folds admission, drop and error text into one string, so a single comparison also rules out the
// wrong kind of result.
std::string text(const std::expected<Admission, PumpError>& r) {
  if (!r) return r.error();
  return *r == Admission::Admit ? "admit" : "drop";
}

TEST(AdmitAu, TheStartupChecksOfEachUnitInOrder) {
  {
    // Every block takes a new rig, because a closed gate or an emptied hold would otherwise affect
    // the next check.
    AdmitRig rig;
    EXPECT_EQ(text(rig.admit(h264_unit(100))), "admit");
    EXPECT_TRUE(rig.state->cadence.deltas_open());
    // The count is of the whole unit's data, four bytes more than the 100 asked of `h264_unit`.
    EXPECT_EQ(rig.state->last_observed->codec_bytes, 104u);
    EXPECT_EQ(failure_boundary_text(rig.state->failure_boundary), "au");
  }
  {  // a cached unit still current goes on; one gone stale falls back
    AdmitRig rig;
    const auto unit = h264_unit(800);
    rig.cache(unit, true);
    EXPECT_EQ(text(rig.admit(unit)), "admit");
    EXPECT_TRUE(rig.hold.cached_startup);
    // The same unit, now with a check that answers false. Both claims share one log, so the count
    // of 1 below shows that the first, still current pass armed nothing.
    rig.cache(unit, false);
    EXPECT_EQ(text(rig.admit(unit)), "drop");
    EXPECT_FALSE(rig.hold.cached_startup);
    EXPECT_EQ(rig.log.armed, 1);
    EXPECT_EQ(rig.side.staged, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 42}}));
    EXPECT_FALSE(rig.state->cadence.deltas_open());
  }
  {
    AdmitRig rig;
    // A stale cached unit whose claim cannot be armed has no way left to get a key, so the result
    // is an error and not a drop.
    rig.log.arms = false;
    rig.cache(h264_unit(800), false);
    EXPECT_EQ(text(rig.admit(h264_unit(800))), "native startup claim retired before cached fallback");
  }
  {  // another source generation: dropped, presentation disabled
    AdmitRig rig;
    EXPECT_EQ(text(rig.admit(h264_unit(100, 8))), "drop");
    // `completed` is still false here, which shows the source check disables the presentation
    // without asking about it.
    EXPECT_EQ(rig.disabled, 1);
  }
  {  // a refusing gate: each unit clears the history and closes deltas
    AdmitRig rig;
    rig.admits = false;
    EXPECT_EQ(text(rig.admit(h264_unit(100))), "drop");
    EXPECT_EQ(text(rig.admit(h264_unit(100, 7, 2))), "drop");
    // Two refused units give two clears: the history is cleared for each of them, not just when
    // the gate first refuses.
    EXPECT_EQ(rig.cleared, 2);
    EXPECT_FALSE(rig.state->cadence.deltas_open());
    // The entry is current, so it passes the stale check and meets the refusing gate, where a
    // cached key ends the start-up instead of being dropped.
    rig.cache(h264_unit(800, 7, 5), true);
    EXPECT_EQ(text(rig.admit(h264_unit(800, 7, 5))), "native startup admission retired before cached key");
  }
  {  // a unit of the codec being left is dropped; of a third codec, fatal
    AdmitRig rig;
    auto hevc = h264_unit(100);
    hevc.codec = "hvc1.1.6.L93.B0";
    // The side still encodes the codec this track was set up for, so the odd unit is treated as
    // passing and dropped.
    rig.side.active = NativeCodec::H264;
    // Needed for the count below, since the codec check disables the presentation only after a
    // completed unit.
    rig.completed = true;
    EXPECT_EQ(text(rig.admit(hevc)), "drop");
    EXPECT_EQ(rig.disabled, 1);
    // Now the side itself has moved to HEVC, which an H.264 track cannot carry, so the same unit
    // becomes an error.
    rig.side.active = NativeCodec::Hevc;
    EXPECT_EQ(text(rig.admit(hevc)),
              "native primary codec requirement changed; reconnect to negotiate a compatible track");
  }
}

// With a warm fence only the proven key passes while its owner holds the
// source; after that the pump waits for a rebuilt producer or ends.
TEST(AdmitAu, AWarmFenceAdmitsOnlyItsKey) {
  struct Case {
    const char* name;
    FenceLog fence;
    bool gate_admits = true;
    std::uint64_t src_gen = 7;
    std::string want;
  };
  // The last two rows keep a live, matching fence and still fail, because the source and gate
  // checks run before the fence is consulted.
  const std::vector<Case> cases = {
      {"the proven key", {}, true, 7, "admit"},
      {"any other unit", {.matches = false}, true, 7, "drop"},
      {"owner gone, producer being rebuilt",
       {.owner = false, .replacement = WarmReplacement::Waiting},
       true,
       7,
       "drop"},
      {"owner gone for good", {.owner = false}, true, 7, "warm native first-key Actor/source/codec owner retired"},
      {"owner gone, a new sink ready",
       {.owner = false, .replacement = WarmReplacement::Ready},
       true,
       7,
       "warm native replacement could not prove attached-budget key"},
      {"the source changed", {}, true, 8, "warm native first-key source changed before completion"},
      {"admission ended", {}, false, 7, "warm native first-key admission retired before completion"},
  };
  for (const auto& c : cases) {
    AdmitRig rig;
    FenceLog fence = c.fence;
    rig.hold.warm_fence = std::make_unique<FakeFence>(fence);
    rig.admits = c.gate_admits;
    // `admit` is called without `reacquire_warm` before it, which is why a Ready replacement
    // reaches the error in `admit_warm`.
    EXPECT_EQ(text(rig.admit(h264_unit(100, c.src_gen))), c.want) << c.name;
  }
}

// A rebuilt producer's new sink takes an unfinished warm proof over with a
// fresh claim of the same authority, under the first proof's deadline.
TEST(AdmitAu, ARebuiltProducerTakesTheWarmProofOver) {
  using Kind = WarmPrepared::Kind;
  // `has_claims` false leaves the port empty, while `claim` false installs one that returns null.
  // The two give different errors.
  struct Case {
    const char* name;
    Kind kind = Kind::Fenced;
    bool claim = true;
    bool same_authority = true;
    bool has_claims = true;
    std::string want;  // empty: the unit dropped, the pump goes on
    bool replaced = false;
  };
  const std::vector<Case> cases = {
      {.name = "reacquired", .replaced = true},
      {.name = "stale: the next frame tries again", .kind = Kind::Stale},
      {.name = "busy", .kind = Kind::Busy, .want = "warm native replacement proof busy before startup deadline"},
      {.name = "refused", .kind = Kind::Refused, .want = "warm native replacement could not prove attached-budget key"},
      {.name = "no gate", .has_claims = false, .want = "warm native replacement has no Actor admission"},
      {.name = "no claim", .claim = false, .want = "warm native replacement claim retired"},
      {.name = "another authority", .same_authority = false, .want = "warm native replacement changed Actor authority"},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      AdmitRig rig;
      // Owner gone and replacement Ready are both required, otherwise `reacquire_warm` returns
      // empty and the test has nothing to check.
      FenceLog first{.owner = false, .replacement = WarmReplacement::Ready, .same_authority = c.same_authority};
      FenceLog second;
      rig.hold.warm_fence = std::make_unique<FakeFence>(first);
      // Without a deadline in the hold, `reacquire_warm` would return empty as well.
      rig.hold.warm_deadline = rt::now() + kWarmStartupDeadline;
      WarmSide side;
      side.kind = c.kind;
      side.fence = &second;
      rig.ports.side = &side;
      if (c.has_claims) {
        rig.ports.replacement_claim = [&rig, &c]() -> std::unique_ptr<StartupClaim> {
          return c.claim ? std::make_unique<FakeClaim>(rig.log) : nullptr;
        };
      }
      (void)rig.admit(h264_unit(100));  // builds the state from the hold
      // The `admit` call before this returned the Ready error, which is discarded. It leaves the
      // fence in the hold, so the takeover still finds it.
      auto reacquiring = rig.state->reacquire_warm(rig.ctx, h264_unit(100), rig.ports);
      auto done = co_await std::move(reacquiring);
      // A soft check followed by a guard, because the fatal googletest macros use a plain
      // `return`, which a coroutine may not contain.
      EXPECT_TRUE(done) << c.name;
      if (done) EXPECT_EQ(*done ? std::string() : done->error(), c.want) << c.name;
      // Read while the rig is alive, so a count of 1 can only come from the new fence displacing
      // the old one. A stale answer or an error leaves it at 0.
      EXPECT_EQ(first.released, c.replaced ? 1 : 0) << c.name;
      // Limited to the successful takeover; rows that fail before the side is called leave
      // `deadline_in` empty.
      if (c.kind == Kind::Fenced && c.want.empty())
        EXPECT_EQ(side.deadline_in, std::optional<rt::Duration>(kWarmStartupDeadline)) << "the first proof's deadline";
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
