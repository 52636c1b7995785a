// The viewer's capability and preference messages through the session's own
// handlers into the owners that keep their effect: the process-wide HEVC
// registry, chroma offers and viewport, the session's book and allocator, the
// chain ladders' eco caps, and the carrier's lanes and repair wires.
#include "host/viewer_control/control/owners/session_media_owners.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/split.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/frame_size.h"
#include "host/policy/adaptive/hevc.h"
#include "host/viewer_control/control/caps_handlers.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control::owners {
namespace {

namespace rt = platform::runtime;
using Lines = std::vector<std::string>;

class RecordingSwitches final : public LocalMediaSwitches {
 public:
  void apply_audio(bool on, std::uint32_t kbps) override {
    calls.push_back("audio " + std::to_string(on) + " " + std::to_string(kbps));
  }
  void enable_camera() override { calls.push_back("camera on"); }
  void end_camera() override { calls.push_back("camera end"); }
  void set_reduce_motion(bool on) override { calls.push_back("reduce_motion " + std::to_string(on)); }
  Lines calls;
};

// One viewer session over a WebTransport-like memory carrier, its book with
// lanes 0 and 1, chains 0 and 1 in an installed ladder table, controller 5.
class SessionOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
    table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<chain_ladder::testing::FakePorts>(),
                                                 controller_gen);
    table->ensure(0, 20'000'000, 4'000'000);
    table->ensure(1, 20'000'000, 4'000'000);
    book = feedback::SessionFeedback::create(chain_ladder::ChainLadders(table), controller_gen);

    book->enter_supervised();
    book->publish_lane(0, 3);
    book->publish_lane(1, 4);
    carrier::testing::MemoryCarrierOptions options;
    options.wt_single_stream_probe_lane = true;
    options.wt_frame_probe_lane = true;
    auto abilities = std::make_shared<CarrierAbilitiesOf<carrier::testing::MemoryCarrier>>(
        carrier::SharedCarrier<carrier::testing::MemoryCarrier>(
            std::make_shared<const carrier::testing::MemoryCarrier>(options)));
    owners = std::make_unique<SessionMediaOwners>(SessionMediaParts{.book = book,
                                                                    .carrier = abilities,
                                                                    .chroma_control = chroma,
                                                                    .owner_generation = [] { return std::nullopt; },
                                                                    .switches = switches,
                                                                    .hints = hints});
    handlers = std::make_unique<SessionViewerHandlers>(ViewerHandlersContext{.wire = &wire,
                                                                             .carrier_multistream = true,
                                                                             .latch_hooks = book_latch_hooks(book),
                                                                             .carrier = CarrierKind::webtransport,
                                                                             .owners = owners.get(),
                                                                             .state = &state,
                                                                             .permissions = &permissions});
  }
  void TearDown() override {
    handlers->loop_ended();
    platform::log::testing::reset_global();
  }

  // Whole frames through a message loop whose authority takes nothing.
  void feed(const Lines& frames) {
    testing::RecordingAuthority authority(testing::Mode::actor);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      ControlRate rate = ControlRate::control_lane();
      LoopContext ctx{.permissions = &permissions, .rate = &rate, .handlers = handlers.get()};
      MessageLoop<testing::RecordingAuthority> loop(authority, ctx);
      for (const std::string& f : frames) {
        EXPECT_EQ(loop.on_frame(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size())).kind(),
                  Flow::Kind::handled)
            << f;
      }
      co_return;
    }());
  }
  std::size_t lines(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& l : log->lines()) n += l.starts_with(text) ? 1 : 0;
    return n;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  const ladder_alloc::ControllerGen controller_gen{[] { return std::uint64_t{5}; }};
  ladder_alloc::AllocRegistry registry;
  std::shared_ptr<chain_ladder::ChainLadderTable> table;
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  std::shared_ptr<std::atomic<bool>> chroma = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingSwitches> switches = std::make_shared<RecordingSwitches>();
  std::shared_ptr<chain_api::ChainHints> hints = std::make_shared<chain_api::ChainHints>();
  std::unique_ptr<SessionMediaOwners> owners;
  carrier::WireNegotiation wire;
  ViewerMediaState state;
  testing::FixedPermissions permissions;
  std::unique_ptr<SessionViewerHandlers> handlers;
};

TEST_F(SessionOwnersTest, CapsReachTheHevcRegistryAndTheBooksAbilities) {
  if (!adaptive::hevc_enabled()) GTEST_SKIP() << "HEVC is switched off in this environment";
  feed({R"({"t":"caps","hevc":true,"multistream":true,"probe_units":true,"wt_frame_probe_units":true,)"
        R"("mixed_chroma_receipts":true})"});
  EXPECT_TRUE(book->context().hevc->base_wants_hevc()) << "the only viewer decodes HEVC";
  EXPECT_TRUE(book->hevc_capable.load());
  EXPECT_TRUE(book->capabilities().wt_probe_capable());
  EXPECT_TRUE(book->capabilities().wt_frame_probe_capable()) << "the wire latched and the carrier has the lane";
  EXPECT_TRUE(book->capabilities().mixed_chroma_receipts());
  EXPECT_FALSE(book->capabilities().dc_probe_capable());
  EXPECT_TRUE(book->lane_reports().multistream_negotiated()) << "the latch reached the book";

  // A second caps replaces the vote: one viewer, now without HEVC.
  feed({R"({"t":"caps","hevc":false})"});
  EXPECT_FALSE(book->context().hevc->base_wants_hevc());
  EXPECT_FALSE(book->hevc_capable.load());
  EXPECT_FALSE(book->capabilities().wt_probe_capable());

  // The loop's end takes the vote back: no viewer is left.
  handlers->loop_ended();
  EXPECT_FALSE(book->context().hevc->base_wants_hevc());
  feed({R"({"t":"caps","hevc":true})"});
  EXPECT_TRUE(book->context().hevc->base_wants_hevc()) << "a stale vote of this session would have said no";
}

TEST_F(SessionOwnersTest, CapsOpenTheAv1TierToAViewerThatDecodesAv1AndALaterCapsClosesIt) {
  EXPECT_FALSE(book->av1_capable.load()) << "no caps yet";
  feed({R"({"t":"caps","av1":true})"});
  EXPECT_TRUE(book->av1_capable.load());
  EXPECT_TRUE(state.viewer_av1.load());
  feed({R"({"t":"caps","av1":false})"});
  EXPECT_FALSE(book->av1_capable.load()) << "the second caps replaces the first";
  EXPECT_FALSE(state.viewer_av1.load());
}

TEST_F(SessionOwnersTest, ChromaVoteCountsOnlyForALiveLaneAndTheCurrentOffer) {
  // The offers the session's host keeps (its book's own here).
  const auto& offers = book->context().chroma_offers;
  const std::uint64_t owner = offers->begin_owner(1);
  ASSERT_TRUE(offers->note(1, owner, 640, 360, "hvc1.1.6.L93.B0"));
  const std::uint64_t token = offers->offer(1, 640, 360)->token;
  const auto vote = [](std::uint32_t epoch, std::uint64_t offer, std::uint64_t rev) {
    return R"({"t":"chroma_caps","sid":1,"epoch":)" + std::to_string(epoch) + R"(,"w":640,"h":360,"offer":)" +
           std::to_string(offer) + R"(,"rev":)" + std::to_string(rev) + R"(,"hevc":true})";
  };
  struct Case {
    const char* what;
    std::string frame;
    std::size_t votes;  // "control: chroma HEVC vote" lines so far
  };
  const Case cases[] = {
      {"another epoch than the live lane's", vote(5, token, 1), 0},
      {"an offer that is no longer current", vote(4, token + 1, 1), 0},
      {"the current offer", vote(4, token, 1), 1},
      {"not newer than the stored vote", vote(4, token, 1), 1},
      {"a newer revision", vote(4, token, 2), 2},
  };
  for (const Case& c : cases) {
    feed({c.frame});
    EXPECT_EQ(lines("control: chroma HEVC vote"), c.votes) << c.what;
  }
  offers->retire(1);
  feed({vote(4, token, 3)});
  EXPECT_EQ(lines("control: chroma HEVC vote"), 2u) << "a retired offer takes no vote";
}

TEST_F(SessionOwnersTest, ViewportAndFrameRateCapsReachTheirOwners) {
  feed({R"({"t":"viewport","w":1280,"h":720,"adaptive":true,"fit":true})"});
  EXPECT_EQ(hints->viewport.load(), (std::uint64_t{1280} << 32) | 720);
  EXPECT_TRUE(hints->fit.load());

  // No focus was asked for: the smallest live stream takes the cap.
  feed({R"({"t":"fps_cap","fps":20})"});
  EXPECT_EQ(table->effective_eco_cap(0), 20u);
  EXPECT_EQ(lines("control: eco fps cap requested"), 1u);

  // The hello's cap lands on the effective focus.
  ASSERT_TRUE(registry.focus_request().set_requested_focus_owned(1, 5, controller_gen));
  feed({R"({"t":"hello","fps_cap":12})"});
  EXPECT_EQ(table->effective_eco_cap(1), 12u);
  EXPECT_TRUE(state.handshake.hello.load());
  registry.focus_request().set_requested_focus_owned(std::nullopt, 5, controller_gen);

  // A viewer that may not configure media changes nothing.
  permissions.act = false;
  feed({R"({"t":"fps_cap","fps":30})", R"({"t":"viewport","w":640,"h":480,"adaptive":false,"fit":false})"});
  EXPECT_EQ(table->effective_eco_cap(0), 20u);
  EXPECT_EQ(hints->viewport.load(), (std::uint64_t{1280} << 32) | 720);
}

TEST_F(SessionOwnersTest, QualityCeilingAndChromaSwitchReachTheBook) {
  feed({R"({"t":"quality_ceiling","step":2})"});
  EXPECT_TRUE(book->quality_requests().is_owned()) << "issued under the current controller";
  EXPECT_EQ(state.quality_ceiling_step.load(), 2u);
  EXPECT_EQ(lines("control: quality ceiling"), 1u);

  feed({R"({"t":"chroma","on":true})"});
  EXPECT_TRUE(chroma->load());
  feed({R"({"t":"chroma","on":false})"});
  EXPECT_FALSE(chroma->load());
}

TEST_F(SessionOwnersTest, DesktopSwitchesFollowThePermissions) {
  feed({R"({"t":"audio","on":true,"kbps":96})", R"({"t":"camcap","on":true,"codec":"avc1"})",
        R"({"t":"camcap","on":false,"codec":"avc1"})", R"({"t":"reducemotion","on":true})"});
  permissions.audio = false;
  permissions.act = false;
  feed({R"({"t":"audio","on":true,"kbps":64})", R"({"t":"camcap","on":true,"codec":"avc1"})",
        R"({"t":"reducemotion","on":false})"});
  EXPECT_EQ(switches->calls, (Lines{"audio 1 96", "camera on", "camera end", "reduce_motion 1", "audio 0 64"}));
}

TEST(CarrierAbilities, RepairWiresGoToTheCarriersNegotiations) {
  RepairWires wires;
  for (auto& w : wires) w = std::make_shared<carrier::WireNegotiation>();
  wires[3].reset();  // a carrier without outage holes
  CarrierAbilitiesOf<carrier::testing::MemoryCarrier> abilities(
      carrier::SharedCarrier<carrier::testing::MemoryCarrier>(
          std::make_shared<const carrier::testing::MemoryCarrier>()),
      wires);
  abilities.advertise_repair_wire(RepairWire::chunk_v1, true);
  abilities.advertise_repair_wire(RepairWire::whole_chunk, true);
  abilities.advertise_repair_wire(RepairWire::outage_holes, true);
  EXPECT_TRUE(wires[0]->latch());
  EXPECT_FALSE(wires[1]->latch());
  EXPECT_TRUE(wires[2]->latch());
  EXPECT_FALSE(abilities.wt_frame_probe_lane());
}

}  // namespace
}  // namespace tavric_host::control::owners
