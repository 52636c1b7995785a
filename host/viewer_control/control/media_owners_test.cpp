// The capability and media-preference handlers against a fake of the
// session's owners: which owner hears what, in which order, under which
// permission, and what is logged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/capture/time_code_strip/time_code_strip.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control/caps_handlers.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/fake_feedback_book.h"
#include "host/viewer_control/control/testing/fake_media_owners.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_control/input/decode.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control {
namespace {
namespace rt = platform::runtime;
using testing::FakeMediaOwners;
using testing::FixedPermissions;
using Calls = std::vector<std::string>;

// The text must decode to a "caps" message. The check only reports a failure, and the next line
// dereferences the result either way. The message is returned by value because `get_if` points
// into the local `m`, which is gone after the return.
input::ClientMessage::Caps caps_of(std::string_view json) {
  auto m = input::decode_client_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  return *m->get_if<ClientMessage::Caps>();
}

// Calls the helper directly, without a loop or an authority. Comparing the whole call list pins
// the order, and also that a wire which stays off is still announced as off, not left out.
TEST(RepairWires, EachWireFollowsTheViewersFlagsAndVideoPermission) {
  struct Case {
    const char* name;
    std::string caps;
    bool video;
    Calls wires;
  };
  // A wire opens only when its flags and the video permission agree. In the third case version 1
  // is on, but "dc_chunk_repair_whole" and "dc_outage_holes" still come out off, because both also
  // need version 2. In the last case all four flags are set and the missing video permission alone
  // turns every wire off.
  const Case cases[] = {
      {"version 1 only",
       R"({"t":"caps","dc_chunk_repair_v1":true})",
       true,
       {"wire:chunk_v1 on", "wire:chunk_v2 off", "wire:whole_chunk off", "wire:outage_holes off"}},
      {"version 2 implies version 1",
       R"({"t":"caps","dc_chunk_repair_v2":true})",
       true,
       {"wire:chunk_v1 on", "wire:chunk_v2 on", "wire:whole_chunk off", "wire:outage_holes off"}},
      {"whole chunks need version 2",
       R"({"t":"caps","dc_chunk_repair_whole":true,"dc_outage_holes":true,"dc_chunk_repair_v1":true})",
       true,
       {"wire:chunk_v1 on", "wire:chunk_v2 off", "wire:whole_chunk off", "wire:outage_holes off"}},
      {"everything",
       R"({"t":"caps","dc_chunk_repair_v2":true,"dc_chunk_repair_whole":true,"dc_outage_holes":true})",
       true,
       {"wire:chunk_v1 on", "wire:chunk_v2 on", "wire:whole_chunk on", "wire:outage_holes on"}},
      {"no video, no wire",
       R"({"t":"caps","dc_chunk_repair_v1":true,"dc_chunk_repair_v2":true,"dc_chunk_repair_whole":true,"dc_outage_holes":true})",
       false,
       {"wire:chunk_v1 off", "wire:chunk_v2 off", "wire:whole_chunk off", "wire:outage_holes off"}},
  };
  for (const Case& c : cases) {
    // A new fake for each case, since its call list only grows and would otherwise carry over the
    // previous case's wires.
    FakeMediaOwners owners;
    advertise_repair_wires(caps_of(c.caps), c.video, owners);
    EXPECT_EQ(owners.calls, c.wires) << c.name;
  }
}

// An "ask:" entry marks a query for a lane, so the expected lists show which lanes are consulted
// as well as what is set. The five settings appear in every case, off included, so nothing from an
// earlier "caps" can linger.
TEST(ProbeAbilities, PerCarrierAndAskingALaneOnlyBehindTheViewersFlags) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a test table, fields in the order a case reads
  struct Case {
    const char* name;
    CarrierKind carrier;
    std::string caps;
    // Whether the multistream wire was latched. Frame probes and mixed chroma receipts depend on
    // it, while the single-stream probe does not: with lanes present and no latch, WebTransport
    // still gives wt_probe=1 but wt_frame_probe=0 and mixed_chroma=0.
    bool latched;
    bool lane;  // every lane's answer
    Calls calls;
  };
  // Shared by both carriers, so that between cases using it a difference in the calls can come
  // only from the carrier, the latch or the lane answers.
  const std::string all =
      R"({"t":"caps","probe_units":true,"wt_frame_probe_units":true,"wt_single_mixed_units":true,"mixed_chroma_receipts":true,"multistream":true})";
  // Mixed chroma receipts do not depend on the lanes: "WebTransport, lanes missing" turns both
  // probes off and keeps mixed_chroma=1. Mixed units on the single stream do depend on the probe:
  // in the last case "wt_single_mixed_units" is set, but without "probe_units" the lane is not
  // asked and wt_single_mixed stays 0.
  const Case cases[] = {
      {"WebRTC, everything",
       CarrierKind::webrtc,
       all,
       true,
       true,
       {"wt_probe=0", "wt_single_mixed=0", "ask:dc_partial", "dc_probe=1", "wt_frame_probe=0", "mixed_chroma=1"}},
      {"WebRTC, lane missing, wire not latched",
       CarrierKind::webrtc,
       all,
       false,
       false,
       {"wt_probe=0", "wt_single_mixed=0", "ask:dc_partial", "dc_probe=0", "wt_frame_probe=0", "mixed_chroma=0"}},
      {"WebRTC, no probe units: the lane is not asked",
       CarrierKind::webrtc,
       R"({"t":"caps","mixed_chroma_receipts":true,"multistream":true})",
       true,
       true,
       {"wt_probe=0", "wt_single_mixed=0", "dc_probe=0", "wt_frame_probe=0", "mixed_chroma=1"}},
      {"WebTransport, everything",
       CarrierKind::webtransport,
       all,
       true,
       true,
       {"ask:wt_single", "wt_probe=1", "wt_single_mixed=1", "dc_probe=0", "ask:wt_frame", "wt_frame_probe=1",
        "mixed_chroma=1"}},
      {"WebTransport, lanes missing",
       CarrierKind::webtransport,
       all,
       true,
       false,
       {"ask:wt_single", "wt_probe=0", "wt_single_mixed=0", "dc_probe=0", "ask:wt_frame", "wt_frame_probe=0",
        "mixed_chroma=1"}},
      {"WebTransport, frame probes need the latched wire",
       CarrierKind::webtransport,
       all,
       false,
       true,
       {"ask:wt_single", "wt_probe=1", "wt_single_mixed=1", "dc_probe=0", "ask:wt_frame", "wt_frame_probe=0",
        "mixed_chroma=0"}},
      {"WebTransport, no flags: no lane asked",
       CarrierKind::webtransport,
       R"({"t":"caps","wt_single_mixed_units":true})",
       true,
       true,
       {"wt_probe=0", "wt_single_mixed=0", "dc_probe=0", "wt_frame_probe=0", "mixed_chroma=0"}},
  };
  for (const Case& c : cases) {
    FakeMediaOwners owners;
    // All three lanes give the same answer, so asking the wrong lane shows up through its "ask:"
    // entry, not through a changed setting.
    owners.dc_partial_lane = owners.wt_single_lane = owners.wt_frame_lane = c.lane;
    apply_probe_abilities(caps_of(c.caps), c.carrier, c.latched, owners);
    EXPECT_EQ(owners.calls, c.calls) << c.name;
  }
}

// Handlers built here keep plain pointers to the fixture's members, so they must not outlive the
// test body. Every TEST_F gets its own fixture object, but a test that loops over a table stays
// within one and has to reset the shared members itself.
class ViewerPreferencesTest : public ::testing::Test {
 protected:
  // Installs a fresh, empty log receiver. The table tests call this again for each case, so that a
  // case sees only its own lines.
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  // The receiver is installed globally, so it has to be put back or it would go on collecting
  // lines from later tests. This also runs when an ASSERT ends the test body early.
  void TearDown() override { platform::log::testing::reset_global(); }

  // Each call makes a separate handler object over the same wire, state, owners and permissions.
  // The camera test relies on this to have two viewers share one set of owners. No feedback book
  // is wired, so tests of the feedback families build their own context.
  std::unique_ptr<SessionViewerHandlers> handlers(CarrierKind carrier) {
    return std::make_unique<SessionViewerHandlers>(ViewerHandlersContext{.wire = &wire_,
                                                                         .carrier_multistream = true,
                                                                         .carrier = carrier,
                                                                         .owners = &owners_,
                                                                         .state = &state_,
                                                                         .permissions = &permissions_});
  }

  // Feeds whole frames to a loop over `h` with an authority that takes
  // nothing; answers the last frame's flow kind.
  Flow::Kind feed(SessionViewerHandlers& h, testing::RecordingAuthority& authority,
                  const std::vector<std::string>& frames) {
    // The answer when `frames` is empty.
    Flow::Kind last = Flow::Kind::handled;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The lambda is a temporary, and the coroutine reaches its captures through it. It lives until
    // this whole statement ends, which covers `block_on`. Moving the task into a variable and
    // running it in a later statement would leave the captures dangling.
    runtime.block_on([&]() -> rt::Task<void> {
      ControlRate rate = ControlRate::control_lane();
      // `ctx` points at `rate`, so `rate` is declared first and outlives both the context and the
      // loop.
      LoopContext ctx{.permissions = &permissions_, .rate = &rate, .handlers = &h};
      MessageLoop<testing::RecordingAuthority> loop(authority, ctx);
      for (const std::string& f : frames) {
        // Feeding goes on after a flow that ends the loop, and only the last kind is kept, so a
        // test interested in a refusal makes that frame the last one. A task carried by a `wait`
        // flow is not awaited here.
        last = loop.on_frame(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size())).kind();
      }
      // Makes the lambda a coroutine. Without it the body would be an ordinary function that has
      // to return a task.
      co_return;
    }());
    return last;
  }

  // Log lines of the handlers (all start with "control: ").
  Calls control_lines() const {
    Calls out;
    for (const std::string& l : log_->lines()) {
      // Lines from the loop or other modules are left out, so the exact comparisons in the tests
      // do not depend on them. Link feedback lines lack this prefix and are read from the log
      // directly.
      if (l.starts_with("control: ")) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  carrier::WireNegotiation wire_;
  ViewerMediaState state_;
  FixedPermissions permissions_;
  FakeMediaOwners owners_;
};

TEST_F(ViewerPreferencesTest, CapsOnWebRtcInOrderAndOneHevcVotePerViewer) {
  auto h = handlers(CarrierKind::webrtc);
  testing::RecordingAuthority authority(testing::Mode::actor);
  feed(*h, authority,
       {R"({"t":"caps","av1":true,"hevc":true,"multistream":true,"dc_chunk_repair_v1":true})",
        R"({"t":"caps","hevc":false})"});
  // The repair wires come first, then the HEVC vote, the codec settings and the probe abilities.
  // On the second "caps" vote 1 is withdrawn before vote 2 is registered, so this viewer never
  // holds two. "multistream" alone does not turn mixed chroma receipts on, as that flag is
  // missing.
  EXPECT_EQ(owners_.calls,
            (Calls{"wire:chunk_v1 on", "wire:chunk_v2 off", "wire:whole_chunk off", "wire:outage_holes off",
                   "hevc:register 1 hevc", "viewer_hevc=1", "viewer_av1=1", "wt_probe=0", "wt_single_mixed=0",
                   "dc_probe=0", "wt_frame_probe=0", "mixed_chroma=0",
                   // the second caps replaces the vote
                   "wire:chunk_v1 off", "wire:chunk_v2 off", "wire:whole_chunk off", "wire:outage_holes off",
                   "hevc:deregister 1", "hevc:register 2 no-hevc", "viewer_hevc=0", "viewer_av1=0", "wt_probe=0",
                   "wt_single_mixed=0", "dc_probe=0", "wt_frame_probe=0", "mixed_chroma=0"}));
  EXPECT_EQ(owners_.registered, (std::vector<std::uint64_t>{2}));
  // The second "caps" does not mention "av1", and a missing flag counts as off: each "caps"
  // replaces the earlier one and is not merged into it.
  EXPECT_FALSE(state_.viewer_av1.load());
  EXPECT_TRUE(state_.handshake.caps_seen.load());
  // `feed` only passes frames and does not report the end of the loop, so vote 2 is still
  // registered at this point and the test has to end it itself.
  h->loop_ended();
  EXPECT_TRUE(owners_.registered.empty()) << "the vote ends with the loop";
}

TEST_F(ViewerPreferencesTest, CapsOnWebTransportSetsNoDataChannelWire) {
  auto h = handlers(CarrierKind::webtransport);
  testing::RecordingAuthority authority(testing::Mode::reference);
  feed(*h, authority, {R"({"t":"caps","probe_units":true,"multistream":true,"dc_chunk_repair_v2":true})"});
  // Checks only that no data-channel call is present. The exact sequence for this carrier is
  // pinned by the probe table above.
  for (const std::string& call : owners_.calls) {
    EXPECT_FALSE(call.starts_with("wire:")) << call;
    EXPECT_NE(call, "ask:dc_partial");
  }
  // This "caps" has no "hevc" flag, yet a vote is registered: a viewer without HEVC is counted
  // too.
  EXPECT_EQ(owners_.registered.size(), 1u);
}

TEST_F(ViewerPreferencesTest, RefusedCommitAppliesNoneOfTheCapabilities) {
  auto h = handlers(CarrierKind::webrtc);
  testing::RecordingAuthority authority(testing::Mode::actor);
  authority.refuse_caps = "not allowed";
  const Flow::Kind k = feed(*h, authority, {R"({"t":"caps","av1":true,"hevc":true,"dc_chunk_repair_v2":true})"});
  EXPECT_EQ(k, Flow::Kind::end);
  // Shows that the authority was reached, so the untouched owners and state below result from the
  // refusal and not from a frame dropped earlier.
  EXPECT_EQ(authority.latched, 1);
  EXPECT_TRUE(owners_.calls.empty());
  EXPECT_FALSE(state_.viewer_av1.load());
  EXPECT_FALSE(state_.handshake.caps_seen.load());
  EXPECT_TRUE(control_lines().empty());
}

// Messages go straight to `media`, past the loop and the authority, so the permission checks seen
// here are the handlers' own.
TEST_F(ViewerPreferencesTest, PreferencesReachTheirOwnersUnderTheirPermissions) {
  struct Case {
    const char* name;
    std::string message;
    bool act;  // may act and may configure media
    bool audio;
    bool camera;
    bool actor;
    Calls calls;
    // Most refusals are silent. A refused camera is the exception and logs a line, even though no
    // owner is called.
    Calls log;
  };
  // Missing the audio permission does not drop the message: "on" is forced to false and the rate
  // of 96 is passed along, so the owner hears "audio=0 96". The two quality ceiling cases differ
  // only in `actor`: without an actor the policy's waiter is woken, with one only the issue is
  // recorded.
  const Case cases[] = {
      {"viewport",
       R"({"t":"viewport","w":1280,"h":720,"adaptive":true})",
       true,
       true,
       true,
       false,
       {"viewport 1280x720 adaptive=1 fit=0"},
       {"control: viewport w=1280 h=720 adaptive=true fit=false"}},
      {"viewport refused", R"({"t":"viewport","w":1280,"h":720})", false, true, true, false, {}, {}},
      {"fps cap",
       R"({"t":"fps_cap","fps":30})",
       true,
       true,
       true,
       false,
       {"eco_fps 30"},
       {"control: eco fps cap requested fps=30 accepted=true"}},
      {"fps cap refused", R"({"t":"fps_cap","fps":30})", false, true, true, false, {}, {}},
      {"chroma needs no permission",
       R"({"t":"chroma","on":true})",
       false,
       true,
       true,
       false,
       {"chroma=1"},
       {"control: chroma stream on=true"}},
      {"audio",
       R"({"t":"audio","on":true,"kbps":96})",
       true,
       true,
       true,
       false,
       {"audio=1 96"},
       {"control: audio on=true kbps=96"}},
      {"audio the viewer may not receive is turned off",
       R"({"t":"audio","on":true,"kbps":96})",
       true,
       false,
       true,
       false,
       {"audio=0 96"},
       {"control: audio on=false kbps=96"}},
      {"camera on",
       R"({"t":"camcap","on":true,"codec":"av1"})",
       true,
       true,
       true,
       false,
       {"camera:enable"},
       {R"(control: camera capture on=true codec="av1")"}},
      {"camera off ends it without enabling",
       R"({"t":"camcap","on":false,"codec":"av1"})",
       true,
       true,
       true,
       false,
       {"camera:end"},
       {R"(control: camera capture on=false codec="av1")"}},
      {"camera refused",
       R"({"t":"camcap","on":true,"codec":"av1"})",
       true,
       true,
       false,
       false,
       {},
       {"control: camera capture refused (not permitted) on=true"}},
      {"reduce motion",
       R"({"t":"reducemotion","on":true})",
       true,
       true,
       true,
       false,
       {"reduce_motion=1"},
       {"control: reduce motion on=true"}},
      {"reduce motion refused", R"({"t":"reducemotion","on":true})", false, true, true, false, {}, {}},
      {"hello with an fps cap", R"({"t":"hello","fps_cap":24})", true, true, true, false, {"focused_eco_fps 24"}, {}},
      {"hello with an fps cap, refused", R"({"t":"hello","fps_cap":24})", false, true, true, false, {}, {}},
      {"quality ceiling wakes the policy",
       R"({"t":"quality_ceiling","step":3})",
       true,
       true,
       true,
       false,
       {"quality_issued", "wake_policy"},
       {"control: quality ceiling step=3 owner_gen=7"}},
      {"quality ceiling under an actor wakes nothing",
       R"({"t":"quality_ceiling","step":3})",
       true,
       true,
       true,
       true,
       {"quality_issued"},
       {"control: quality ceiling step=3 owner_gen=7"}},
      {"quality ceiling refused", R"({"t":"quality_ceiling","step":3})", false, true, true, false, {}, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Assigns a new value to the same object and does not replace it, so pointers to `owners_`
    // stay valid while its calls and settings start over.
    owners_ = FakeMediaOwners{};
    // This generation comes back through `note_quality_issued` and appears as owner_gen=7 in the
    // expected log lines.
    owners_.owner_gen = 7;
    owners_.actor = c.actor;
    permissions_.act = c.act;
    permissions_.audio = c.audio;
    permissions_.camera = c.camera;
    // `state_` lives through all cases. If the flag stayed raised by the first "hello" case, the
    // check after the refused one would pass without proving anything.
    state_.handshake.hello.store(false);
    // A new object for each case, so that what one handler remembers, such as having turned the
    // camera on, cannot reach the next case.
    auto h = handlers(CarrierKind::webtransport);
    auto m = input::decode_client_message(c.message);
    ASSERT_TRUE(m.has_value()) << c.name;
    // A refused preference is also `handled`: it is ignored and does not end the loop.
    EXPECT_EQ(h->media(*m).kind(), Flow::Kind::handled) << c.name;
    EXPECT_EQ(owners_.calls, c.calls) << c.name;
    EXPECT_EQ(control_lines(), c.log) << c.name;
    // The handshake is noted even when the viewer may not act. Only the frame-rate cap sent with
    // the "hello" is refused.
    if (m->get_if<ClientMessage::Hello>()) EXPECT_TRUE(state_.handshake.hello.load()) << c.name;
  }
}

// A viewer that lost control says "camcap" off only after the fact: its own camera ends all the same, while a
// viewer that never turned the camera on cannot end it, nor turn it on without the right to act.
TEST_F(ViewerPreferencesTest, CameraOffFromTheViewerThatTurnedItOnEndsItAfterLosingControl) {
  // An ASSERT inside this lambda leaves only the lambda, not the test, and needs its void return
  // type.
  const auto send = [](SessionViewerHandlers& h, bool on) {
    auto m = input::decode_client_message(on ? R"({"t":"camcap","on":true,"codec":"avc1"})"
                                             : R"({"t":"camcap","on":false,"codec":"avc1"})");
    ASSERT_TRUE(m.has_value());
    h.media(*m);
  };
  permissions_.act = true;
  permissions_.camera = true;
  // Everything the two contexts point to is shared, so only the handler object itself can tell who
  // turned the camera on.
  auto sender = handlers(CarrierKind::webtransport);
  auto other = handlers(CarrierKind::webtransport);
  send(*sender, true);
  EXPECT_EQ(owners_.calls, (Calls{"camera:enable"}));
  // Changes the shared permissions after the handlers were built, and they see it with the next
  // message. The camera permission stays granted, so the lost right to act is what blocks turning
  // the camera on again.
  permissions_.act = false;
  send(*other, false);
  EXPECT_EQ(owners_.calls, (Calls{"camera:enable"})) << "not another viewer's camera";
  send(*sender, false);
  EXPECT_EQ(owners_.calls, (Calls{"camera:enable", "camera:end"}));
  // Neither message reaches the owner, for different reasons: the "off" because this viewer's
  // camera has already ended, the "on" because the viewer may no longer act.
  send(*sender, false);
  send(*sender, true);
  EXPECT_EQ(owners_.calls, (Calls{"camera:enable", "camera:end"})) << "once ended, it is not the viewer's any more";
}

TEST_F(ViewerPreferencesTest, ChromaVoteOnlyForALiveLaneAndTheCurrentOffer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lanes;
    std::optional<std::uint64_t> offer;
    // `counts` is what the fake answers to the vote, `voted` whether the vote reaches it at all,
    // and `logged` whether a line follows. A vote that is passed on but does not count is not
    // logged.
    bool counts;
    bool voted;
    bool logged;
  };
  // The message is always stream 1, epoch 4, offer 77. The lane must match as a pair: {1, 5} and
  // {2, 4} each share one number with it and are both turned down. An offer that has moved on to
  // 78 makes the vote stale even though the lane is live.
  const Case cases[] = {
      {"live lane, current offer", {{1, 4}}, 77, true, true, true},
      {"the vote did not count", {{1, 4}}, 77, false, true, false},
      {"stream live at another epoch", {{1, 5}}, 77, true, false, false},
      {"epoch live on another stream", {{2, 4}}, 77, true, false, false},
      {"no offer", {{1, 4}}, std::nullopt, true, false, false},
      {"offer replaced", {{1, 4}}, 78, true, false, false},
  };
  for (const Case& c : cases) {
    SetUp();
    owners_ = FakeMediaOwners{};
    owners_.lanes = c.lanes;
    owners_.offer = c.offer;
    owners_.vote_counts = c.counts;
    auto h = handlers(CarrierKind::webtransport);
    auto m = input::decode_client_message(
        R"({"t":"chroma_caps","sid":1,"epoch":4,"w":640,"h":360,"offer":77,"rev":2,"hevc":true})");
    ASSERT_TRUE(m.has_value());
    h->media(*m);
    EXPECT_EQ(owners_.calls, c.voted ? Calls{"vote 1/4 rev 2 640x360 offer 77 hevc=1"} : Calls{}) << c.name;
    EXPECT_EQ(control_lines(),
              c.logged ? Calls{"control: chroma HEVC vote sid=1 epoch=4 w=640 h=360 offer=77 hevc=true"} : Calls{})
        << c.name;
  }
}

// The "skew" clock probe belongs to the time-code strip: answered on the
// control outbox while the strip is drawn, ignored otherwise.
TEST_F(ViewerPreferencesTest, ASkewProbeIsAnsweredOnlyWhileTheTimeCodeStripIsDrawn) {
  for (const bool strip : {false, true}) {
    SCOPED_TRACE(strip);
    // Declared before the handlers and bound to one pass of the loop, so the setting holds for the
    // whole probe and does not leak into the next pass.
    const time_code_strip::testing::ScopedEnabled drawn(strip);
    testing::FakeFeedbackBook book;
    FeedbackContext feedback{.book = &book};
    // No owners or wire are given, since the probe is answered through the feedback book alone.
    // The fixed clock makes the answer predictable: host_t_us is 77, and t0 is echoed as 5.
    SessionViewerHandlers h(
        ViewerHandlersContext{.state = &state_, .permissions = &permissions_, .feedback_book = &feedback, .now_us = [] {
                                return std::uint64_t{77};
                              }});
    auto probe = input::decode_client_message(R"({"t":"skew","t0":5})");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(h.skew(*probe).kind(), Flow::Kind::handled);
    EXPECT_EQ(book.answers,
              strip ? std::vector<std::string>{R"({"host_t_us":77,"t":"skew","t0":5})"} : std::vector<std::string>{});
  }
}

TEST_F(ViewerPreferencesTest, FeedbackFamiliesGoThroughTheBookAndAppliedLinkFeedbackLogsEveryEighth) {
  testing::FakeFeedbackBook book;
  std::atomic<bool> seen{false};
  KeyframeRequestGate gate;
  FeedbackContext feedback{.book = &book, .seen_visible = &seen, .keyframes = &gate, .now_us = [] {
                             return std::uint64_t{1'700'000'000'000'000};
                           }};
  SessionViewerHandlers h(
      ViewerHandlersContext{.state = &state_, .permissions = &permissions_, .feedback_book = &feedback});
  const std::string report = R"({"t":"link_fb","sid":0,"epoch":1,"pts":1,"rfid":2,"rcts":3,"seq":4})";
  // Ten applied reports are enough to show the rhythm: the first and the ninth log a line, the
  // ones between them and the tenth do not.
  for (int i = 0; i < 10; ++i) {
    auto m = input::decode_client_message(report);
    ASSERT_TRUE(m.has_value());
    h.link_feedback(*m);
  }
  // From here the book turns reports down. The refused report still reaches it, which is why
  // eleven calls are counted below, ten applied and one refused.
  book.link_refusal = "refused";
  auto refused = input::decode_client_message(report);
  h.link_feedback(*refused);
  // The lines about applied reports do not start with "control: ", so this list stays empty and
  // the loop below searches the raw log.
  EXPECT_EQ(control_lines(), Calls{});
  Calls applied;
  for (const std::string& l : log_->lines()) {
    if (l.starts_with("link feedback reliable_applied")) applied.push_back(l);
  }
  EXPECT_EQ(applied, (Calls{"link feedback reliable_applied=1", "link feedback reliable_applied=9"}));
  EXPECT_EQ(book.calls.size(), 11u);

  // Stream 0 is live at epoch 1, matching the "sid" and "epoch" of the key-frame request. Handling
  // that request raises the `seen` flag the feedback context points to.
  book.streams[0] = {.live = true, .epoch = 1, .has_record = true};
  auto key = input::decode_client_message(R"({"t":"request_keyframe","sid":0,"epoch":1})");
  h.feedback(*key);
  EXPECT_TRUE(seen.load());
}

}  // namespace
}  // namespace tavric_host::control
