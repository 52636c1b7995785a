#include "host/lanes/lane_pump/native_repair/native_quiet_pump.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "host/media/chain_api/testing/fake_chains.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lane_pump::native_quiet_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
using Kind = LossAnchor::Kind;

constexpr std::uint64_t kGen = 3, kRoute = 5;
constexpr std::uintptr_t kWriterKey = 0x42;
const SourceIdentity kDisplay{.kind = SourceIdentity::Kind::Display, .id = 1};
int rtx_writer_object = 0;

// The viewer's presentation: every frame at or before `presented` (by
// position) is presented; the rest answer what `losses` says.
struct FakePresentation : Presentation {
  bool on = true;
  std::uint64_t presented = 0;
  std::map<std::uint32_t, LossAnchor> losses;
  std::map<std::uint32_t, Anchor> anchors;  // by frame id

  bool available() const override { return on; }
  std::optional<Anchor> recovery_anchor(std::uint64_t, std::uint32_t fid) const override {
    const auto it = anchors.find(fid);
    return it == anchors.end() ? std::nullopt : std::optional(it->second);
  }
  bool recovery_presented(const Anchor& a, Instant) const override { return a.position <= presented; }
  LossAnchor loss_anchor(std::uint32_t ts, Instant) const override {
    const auto it = losses.find(ts);
    if (it == losses.end()) return {.kind = Kind::Unmapped};
    if (it->second.kind == Kind::Completed && it->second.anchor.position <= presented) return {.kind = Kind::Presented};
    return it->second;
  }
  bool presented_exact(std::uint64_t, std::uint32_t) const override { return false; }
};

struct FakeRecovery : KeyRecovery {
  bool running = false;
  bool accept = false;
  bool start_on_request = false;
  std::optional<Anchor> presented;
  std::vector<std::uint8_t> requests;
  bool attempt() const override { return running; }
  std::optional<Anchor> presented_anchor() const override { return presented; }
  bool request_observed(std::uint8_t reason) override {
    requests.push_back(reason);
    if (start_on_request) running = true;
    return accept;
  }
};

// One pump's quiet repair over a fake presentation and recovery.
struct Rig {
  Instant t0{std::chrono::seconds(50)};
  Instant clock = t0;
  NativeRepairHistory history{true, nullptr, std::nullopt};
  std::shared_ptr<FakePresentation> presentation = std::make_shared<FakePresentation>();
  std::shared_ptr<FakeRecovery> recovery = std::make_shared<FakeRecovery>();
  SourceIdentity source = kDisplay;
  std::uint64_t chain_gen = kGen;
  // The primary chain's port; when given, what the episode asks instead of
  // the two reads above.
  std::shared_ptr<chain_api::testing::FakeChain> primary;
  bool gate = true;
  std::optional<Duration> rtt;
  State state;

  Ports ports() {
    return {
        .presentation = presentation,
        .primary = primary,
        .chain_source = [this] { return source; },
        .chain_src_gen = [this] { return chain_gen; },
        .gate_observes_recovery = [this] { return gate; },
        .recovery = recovery,
        .rtx_writer =
            [] {
              return std::optional<RtxView>(RtxView{
                  .rtx =
                      {.binding = {.writer = &rtx_writer_object, .rtx_ssrc = 2, .parent_ssrc = 1, .payload_type = 97}},
                  .writer_key = kWriterKey});
            },
        .rtt = [this] { return native_fec::RepairRttSnapshot{.route_generation = kRoute, .rtt = rtt}; },
        .rtx_wire = [](std::size_t payload) { return payload + 40; },
        .clock = [this] { return clock; },
    };
  }
  static rtp::Packet packet(std::uint16_t seq, std::uint32_t ts, bool marker = true, std::size_t payload = 100) {
    rtp::Packet p;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.marker = marker;
    p.header.ssrc = 1;
    if (payload) p.payload = rtp::share(rtp::Bytes(payload, 0x11));
    return p;
  }
  // An original written at `at`, its frame `fid` at `position` of the presentation.
  rtp::Packet written(std::uint16_t seq, std::uint32_t fid, Instant at, std::uint64_t position, rtp::Packet p = {}) {
    if (p.header.sequence_number == 0) p = packet(seq, fid * 3000);
    history.insert_written(p, at);
    history.obligations.commit_original(history.obligations.next_token(kGen), seq, p.header.timestamp, at, kRoute,
                                        kWriterKey);
    const Anchor a{.src_gen = kGen, .position = position, .frame = fid};
    presentation->anchors[fid] = a;
    presentation->losses[p.header.timestamp] = {.kind = Kind::Completed, .anchor = a};
    return p;
  }
  void credit(std::uint64_t bytes) { history.obligations.accrue_copy_credit(bytes * 20); }
  Poll poll(Instant now, PollInput in = {.floor = std::nullopt, .allowed = true, .eligible = true}) {
    clock = now;
    return state.poll_at(history, ports(), in, now);
  }
  // One unit of one packet, sent at `at`, and the episode begun on it.
  void unit(std::uint16_t seq, std::uint32_t fid, Instant at, std::uint64_t position) {
    const auto p = written(seq, fid, at, position);
    state.begin(history, ports(), p, kGen, fid, at);
  }
};

struct QuietPump : ::testing::Test, Rig {};

TEST_F(QuietPump, TheEpisodeLastsTheRepairBound) {
  struct Case {
    std::optional<Duration> rtt, fixed;
    Duration length;
  };
  for (const auto& c : {Case{200ms, {}, 1s}, Case{300ms, {}, 1200ms}, Case{600ms, {}, 2s}, Case{{}, {}, 1s},
                        Case{300ms, 700ms, 700ms}, Case{300001us, {}, 1200004us}}) {
    NativeRepairHistory h{true, nullptr, c.fixed};
    EXPECT_EQ(episode_length(h, {.rtt = c.rtt}), c.length);
  }
}

TEST_F(QuietPump, OnlyAMarkedUnpaddedTailWithAnObligationAndAnAnchorOpensAnEpisode) {
  auto no_marker = packet(10, 3000, false);
  written(10, 1, t0, 1, no_marker);
  state.begin(history, ports(), no_marker, kGen, 1, t0);
  EXPECT_EQ(state.phase(), State::Phase::Inactive);
  auto padded = packet(11, 6000);
  padded.padding_size = 4;
  written(11, 2, t0, 2, padded);
  state.begin(history, ports(), padded, kGen, 2, t0);
  EXPECT_EQ(state.phase(), State::Phase::Inactive);
  // Another generation's obligation, or a unit the presentation has no anchor for.
  const auto other = written(12, 3, t0, 3);
  state.begin(history, ports(), other, kGen + 1, 3, t0);
  presentation->anchors.erase(3);
  state.begin(history, ports(), other, kGen, 3, t0);
  EXPECT_EQ(state.phase(), State::Phase::Inactive);

  rtt = 300ms;
  unit(13, 4, t0 + 10ms, 4);
  ASSERT_EQ(state.phase(), State::Phase::FirstTail);
  EXPECT_EQ(state.deadline(), t0 + 10ms + 1200ms);
  EXPECT_TRUE(history.quiet.episode_active());
  // The next unit of the same source, while the newest is unpresented, moves the episode on.
  unit(14, 5, t0 + 40ms, 5);
  EXPECT_EQ(state.phase(), State::Phase::FirstTail);
  EXPECT_EQ(state.tail_anchor().frame, 4U);
  EXPECT_EQ(state.newest_anchor().frame, 5U);
  EXPECT_EQ(state.fid(), 5U);
  EXPECT_EQ(state.deadline(), t0 + 10ms + 1200ms);
}

TEST_F(QuietPump, AnyLostConditionEndsTheEpisodeAtTheNextPoll) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> change;
    PollInput in{.floor = std::nullopt, .allowed = true, .eligible = true};
  };
  const std::vector<Case> cases{
      {"ingress closed", [](Rig&) {}, {.floor = std::nullopt, .allowed = false, .eligible = true}},
      {"history not eligible", [](Rig&) {}, {.floor = std::nullopt, .allowed = true, .eligible = false}},
      {"presentation unavailable", [](Rig& f) { f.presentation->on = false; }},
      {"gate does not observe recovery", [](Rig& f) { f.gate = false; }},
      {"source changed", [](Rig& f) { f.source = {.kind = SourceIdentity::Kind::Window, .id = 1}; }},
      {"generation changed", [](Rig& f) { f.chain_gen = kGen + 1; }},
      {"newest presented", [](Rig& f) { f.presentation->presented = 1; }},
  };
  for (const auto& c : cases) {
    Rig f;
    f.credit(10'000);
    f.unit(10, 1, f.t0, 1);
    ASSERT_EQ(f.state.phase(), State::Phase::FirstTail) << c.what;
    c.change(f);
    const Poll p = f.poll(f.t0 + 20ms, c.in);
    EXPECT_FALSE(p.ticket) << c.what;
    EXPECT_FALSE(p.at) << c.what;
    EXPECT_EQ(f.state.phase(), State::Phase::Inactive) << c.what;
    EXPECT_FALSE(f.history.quiet.episode_active()) << c.what;
  }
}

// With the primary chain's port, an episode takes the chain's source and
// generation when it begins and holds, and its writes keep their authority,
// only while the chain admits them: a source switch or a rebuild ends it.
TEST_F(QuietPump, WithTheChainsPortTheEpisodeHoldsWhileThePrimaryAdmitsWhatItTook) {
  struct Case {
    const char* what;
    std::function<void(chain_api::testing::FakeChain&)> change;
    bool holds;
  };
  const std::vector<Case> cases{
      {"unchanged", [](chain_api::testing::FakeChain&) {}, true},
      {"switched to a window of the same id",
       [](chain_api::testing::FakeChain& c) { c.set_source(chain_api::SourceSel::window(1)); }, false},
      {"rebuilt on the same display", [](chain_api::testing::FakeChain& c) { c.generation_value.fetch_add(1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig f;
    f.primary = std::make_shared<chain_api::testing::FakeChain>(0);
    f.primary->set_source(chain_api::SourceSel::display(1));
    f.primary->generation_value.store(kGen);
    f.source = {};  // the two reads disagree with the port: the port is asked
    f.credit(10'000);
    f.unit(10, 1, f.t0, 1);
    ASSERT_EQ(f.state.phase(), State::Phase::FirstTail);
    const Poll first = f.poll(f.t0 + 10ms);
    ASSERT_TRUE(first.ticket);
    const auto allowed = f.state.authority(
        f.ports(), [] { return true; }, first.ticket->ticket);
    c.change(*f.primary);
    f.clock = f.t0 + 100ms;
    EXPECT_EQ((*allowed)(), c.holds);
    const Poll next = f.poll(f.t0 + 20ms);
    EXPECT_EQ(f.state.phase() != State::Phase::Inactive, c.holds);
    EXPECT_EQ(f.history.quiet.episode_active(), c.holds);
    if (!c.holds) EXPECT_FALSE(next.ticket || next.at);
  }
}

TEST_F(QuietPump, TheTailGoes100msAfterItsWriteThen250msAfterItsRepairAndNoMore) {
  credit(10'000);
  unit(10, 1, t0, 1);
  const native_repair_obligation::Binding b{
      .writer = &rtx_writer_object, .rtx_ssrc = 2, .parent_ssrc = 1, .payload_type = 97};
  Poll p = poll(t0 + 10ms);
  ASSERT_TRUE(p.ticket);
  EXPECT_EQ(p.ticket->ticket.tag.osn, 10);
  EXPECT_EQ(p.ticket->due, t0 + 100ms);
  ASSERT_TRUE(history.quiet.commit_quiet(history.obligations, p.ticket->ticket, t0 + 100ms, b));
  p = poll(t0 + 150ms);
  ASSERT_TRUE(p.ticket);
  EXPECT_EQ(p.ticket->due, t0 + 350ms);
  ASSERT_TRUE(history.quiet.commit_quiet(history.obligations, p.ticket->ticket, t0 + 350ms, b));
  p = poll(t0 + 400ms);
  EXPECT_FALSE(p.ticket);
  EXPECT_EQ(p.at, t0 + 1s) << "nothing more before the episode's end";
}

TEST_F(QuietPump, MissingCopyCreditHoldsTheTailBackButNotALossRepair) {
  written(9, 1, t0, 1);
  unit(10, 2, t0 + 5ms, 2);
  ASSERT_EQ(state.phase(), State::Phase::FirstTail);
  Poll p = poll(t0 + 10ms);
  EXPECT_FALSE(p.ticket);
  EXPECT_EQ(p.at, state.deadline());
  // A reported loss is outside the credit.
  history.obligations.find_mut(9)->original_lost_at = t0 + 8ms;
  p = poll(t0 + 20ms);
  ASSERT_TRUE(p.ticket);
  EXPECT_TRUE(p.ticket->ticket.exempt);
  EXPECT_EQ(p.ticket->ticket.tag.osn, 9);
  credit(140);  // exactly one copy: 100 payload + 40
  history.obligations.find_mut(9)->original_lost_at.reset();
  p = poll(t0 + 30ms);
  ASSERT_TRUE(p.ticket);
  EXPECT_FALSE(p.ticket->ticket.exempt);
}

TEST_F(QuietPump, OnlyEligibleOriginalsOfTheEpisodesFramesAreArmed) {
  struct Case {
    const char* what;
    std::function<void(rtp::Packet&)> shape;
    std::function<void(Rig&, const rtp::Packet&)> after;
    std::optional<std::uint16_t> floor;
    bool armed;
  };
  const auto none = [](Rig&, const rtp::Packet&) {};
  const std::vector<Case> cases{
      {"eligible", [](rtp::Packet&) {}, none, std::nullopt, true},
      {"padding", [](rtp::Packet& p) { p.padding_size = 4; }, none, std::nullopt, false},
      {"no payload", [](rtp::Packet& p) { p.payload = nullptr; }, none, std::nullopt, false},
      {"before the floor", [](rtp::Packet&) {}, none, std::uint16_t{9}, false},
      {"presented", [](rtp::Packet&) {},
       [](Rig& f, const rtp::Packet& p) { f.presentation->losses[p.header.timestamp].kind = Kind::Presented; },
       std::nullopt, false},
      {"another generation", [](rtp::Packet&) {},
       [](Rig& f, const rtp::Packet& p) { f.presentation->losses[p.header.timestamp].anchor.src_gen = 9; },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    Rig f;
    f.credit(10'000);
    auto p = packet(8, 3000, true);
    c.shape(p);
    f.written(8, 1, f.t0, 1, p);
    f.unit(10, 2, f.t0 + 5ms, 2);
    c.after(f, p);
    f.history.obligations.find_mut(8)->original_lost_at = f.t0 + 6ms;
    const PollInput in{.floor = c.floor, .allowed = true, .eligible = true};
    const Poll r = f.poll(f.t0 + 10ms, in);
    ASSERT_TRUE(r.ticket) << c.what;
    EXPECT_EQ(r.ticket->ticket.tag.osn == 8, c.armed) << c.what;
  }
  // An armed original whose frame is presented meanwhile is retired.
  credit(10'000);
  written(8, 1, t0, 1);
  unit(10, 2, t0 + 5ms, 2);
  history.obligations.find_mut(8)->original_lost_at = t0 + 6ms;
  ASSERT_EQ(poll(t0 + 10ms).ticket->ticket.tag.osn, 8);
  presentation->losses[3000].kind = Kind::Presented;
  EXPECT_EQ(poll(t0 + 20ms).ticket->ticket.tag.osn, 10);
}

TEST_F(QuietPump, AtItsEndTheEpisodeAsksForAKeyAndAgainNoSoonerThan250msLater) {
  const auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  credit(10'000);
  unit(10, 1, t0, 1);
  Poll p = poll(t0 + 1s);
  EXPECT_FALSE(p.ticket);
  EXPECT_EQ(p.at, t0 + 1250ms);
  EXPECT_EQ(recovery->requests, std::vector<std::uint8_t>{kNativeLagReason});
  EXPECT_FALSE(history.quiet.episode_active());
  EXPECT_EQ(state.phase(), State::Phase::FirstTail);
  p = poll(t0 + 1249ms);
  EXPECT_EQ(p.at, t0 + 1250ms);
  EXPECT_EQ(recovery->requests.size(), 1U);
  p = poll(t0 + 1250ms);
  EXPECT_EQ(recovery->requests.size(), 2U);
  bool logged = false;
  for (const auto& line : log->lines()) logged |= line.starts_with("native quiet episode expired");
  platform::log::testing::reset_global();
  EXPECT_TRUE(logged);
}

TEST_F(QuietPump, AnOwnedExpiryWaitsForTheAttemptThenTakesANewerUnitOn) {
  credit(10'000);
  unit(10, 1, t0, 1);
  recovery->accept = true;
  recovery->start_on_request = true;
  unit(11, 2, t0 + 30ms, 2);  // the newest, unpresented
  Poll p = poll(t0 + 1s);
  EXPECT_TRUE(state.owned());
  EXPECT_FALSE(p.at);
  // While the attempt runs: nothing, and no second request.
  p = poll(t0 + 1005ms);
  EXPECT_FALSE(p.ticket || p.at);
  EXPECT_EQ(recovery->requests.size(), 1U);
  // It ended presented at frame 1: unit 2, still within its episode length, takes the episode on.
  recovery->running = false;
  recovery->presented = Anchor{.src_gen = kGen, .position = 1, .frame = 1};
  p = poll(t0 + 1010ms);
  EXPECT_FALSE(state.owned());
  EXPECT_EQ(state.phase(), State::Phase::FirstTail);
  EXPECT_EQ(state.tail_anchor().frame, 2U);
  EXPECT_EQ(state.deadline(), t0 + 30ms + 1s);
  EXPECT_TRUE(history.quiet.episode_active());
  EXPECT_EQ(recovery->requests.size(), 1U);
  ASSERT_TRUE(p.ticket);
  EXPECT_EQ(p.ticket->ticket.tag.osn, 11);
}

TEST_F(QuietPump, AnOwnedExpiryEndsOnceItsAttemptPresentedTheNewestUnit) {
  credit(10'000);
  recovery->accept = true;
  recovery->start_on_request = true;
  unit(10, 1, t0, 1);
  (void)poll(t0 + 1s);
  ASSERT_TRUE(state.owned());
  recovery->running = false;
  recovery->presented = Anchor{.src_gen = kGen, .position = 1, .frame = 1};
  presentation->losses.clear();  // no newer original to take it on
  presentation->losses[3000] = {.kind = Kind::Presented};
  const Poll p = poll(t0 + 1100ms);
  EXPECT_FALSE(p.ticket || p.at);
  EXPECT_EQ(state.phase(), State::Phase::Inactive);
  // Without a presented anchor it asks again at once.
  Rig f;
  f.recovery->accept = true;
  f.recovery->start_on_request = true;
  f.unit(10, 1, f.t0, 1);
  (void)f.poll(f.t0 + 1s);
  f.recovery->running = false;
  f.recovery->accept = false;
  f.recovery->start_on_request = false;
  (void)f.poll(f.t0 + 1100ms);
  EXPECT_EQ(f.recovery->requests.size(), 2U);
  EXPECT_FALSE(f.state.owned());
}

TEST_F(QuietPump, APresentedTailMovesToTheNextCompletedUnit) {
  credit(10'000);
  unit(10, 1, t0, 1);
  unit(11, 2, t0 + 40ms, 2);
  unit(12, 3, t0 + 80ms, 3);
  presentation->presented = 1;  // the tail's frame, not the newest
  Poll p = poll(t0 + 100ms);
  EXPECT_EQ(state.phase(), State::Phase::LaterTail);
  EXPECT_EQ(state.tail_anchor().frame, 2U);
  ASSERT_TRUE(p.ticket);
  EXPECT_NE(p.ticket->ticket.tag.osn, 10) << "a presented frame is not armed";
}

TEST_F(QuietPump, TheAuthorityFollowsTheEpisodeAndTheTicketsFrame) {
  credit(10'000);
  unit(10, 1, t0, 1);
  const Poll p = poll(t0 + 10ms);
  ASSERT_TRUE(p.ticket);
  bool open = true;
  const auto allowed = state.authority(
      ports(), [&] { return open; }, p.ticket->ticket);
  clock = t0 + 100ms;
  EXPECT_TRUE((*allowed)());
  open = false;
  EXPECT_FALSE((*allowed)());
  open = true;
  source = {};
  EXPECT_FALSE((*allowed)()) << "a source of none matches only none";
  source = kDisplay;
  chain_gen = kGen + 1;
  EXPECT_FALSE((*allowed)());
  chain_gen = kGen;
  presentation->presented = 1;
  EXPECT_FALSE((*allowed)()) << "the frame was presented meanwhile";
  presentation->presented = 0;
  clock = state.deadline();
  EXPECT_FALSE((*allowed)()) << "the episode is over";
  // An inactive episode's authority never holds.
  State idle;
  clock = t0 + 100ms;
  EXPECT_FALSE((*idle.authority(ports(), {}, p.ticket->ticket))());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_quiet_pump
