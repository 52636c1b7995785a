// A reference session's control messages through the message loop, as the
// reference authority gives them back, into the session's handlers: what
// actor sessions apply reaches the same owners here (the carrier's repair
// wires, the book's abilities, the chains' hints, the repair answers on the
// control outbox), and what only this host owns stays its own.
#include "host/assembly/reference_host/session_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/owners/session_feedback_book.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::reference_host {
namespace {

namespace rt = platform::runtime;
using control::RepairWire;
using Lines = std::vector<std::string>;

class RecordingAbilities final : public control::owners::CarrierMediaAbilities {
 public:
  void advertise_repair_wire(RepairWire wire, bool on) override {
    advertised.push_back(std::to_string(static_cast<int>(wire)) + (on ? " on" : " off"));
  }
  bool dc_partial_probe_lane() override { return true; }
  bool wt_single_stream_probe_lane() override { return true; }
  bool wt_frame_probe_lane() override { return true; }
  Lines advertised;
};

// One session's handlers over a fresh book, the primary's hints and a
// recording carrier, bound to permissions the test turns.
class SessionHandlersTest : public ::testing::Test {
 protected:
  void make(control::CarrierKind kind, bool bind = true) {
    handlers = std::make_shared<SessionHandlers>(SessionHandlersParts{
        .audio = lane_pump::audio::AudioCtrl::create(),
        .feedback = control::FeedbackContext{.book = &book_view, .seen_visible = seen_visible.get()},
        .handshake = handshake,
        .chroma = [this](bool on) { chroma.push_back(on); },
        .dictation = rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue).first,
        .book = book,
        .hints = hints,
        .carrier = SessionMediaCarrier{
            .abilities = carrier_abilities ? carrier_abilities : abilities, .wire = wire, .kind = kind}});
    if (bind) handlers->bind(permissions, 9, outbox.first);
  }
  void TearDown() override {
    if (handlers) handlers->loop_ended();
  }

  // Whole frames through a message loop whose authority gives back all but
  // its own kinds, as the reference authority does.
  void feed(const Lines& frames) {
    control::testing::RecordingAuthority authority(control::testing::Mode::reference);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      control::ControlRate rate = control::ControlRate::control_lane();
      control::LoopContext ctx{.permissions = permissions.get(), .rate = &rate, .handlers = handlers.get()};
      control::MessageLoop<control::testing::RecordingAuthority> loop(authority, ctx);
      for (const std::string& f : frames) {
        EXPECT_EQ(loop.on_frame(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size())).kind(),
                  control::Flow::Kind::handled)
            << f;
      }
      co_return;
    }());
  }
  // The frames on the session's control outbox, as text.
  Lines queued() {
    Lines out;
    while (auto item = outbox.second.try_recv()) {
      const auto* frame = std::get_if<control::SessionFrame::Frame>(&item->item);
      if (frame == nullptr) continue;
      out.emplace_back(frame->frame->begin() + 4, frame->frame->end());
    }
    return out;
  }

  platform::log::testing::ScopedCapture log{"debug"};
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  control::owners::SessionFeedbackBook book_view{control::owners::FeedbackBookParts{.hub = book}};
  std::shared_ptr<std::atomic<bool>> seen_visible = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<lane_pump::dc_primary::CapsHandshake> handshake =
      std::make_shared<lane_pump::dc_primary::CapsHandshake>();
  std::shared_ptr<chain_api::ChainHints> hints = std::make_shared<chain_api::ChainHints>();
  std::shared_ptr<RecordingAbilities> abilities = std::make_shared<RecordingAbilities>();
  // What the handlers reach of the carrier; none: `abilities`.
  std::shared_ptr<control::owners::CarrierMediaAbilities> carrier_abilities;
  std::shared_ptr<carrier::WireNegotiation> wire = std::make_shared<carrier::WireNegotiation>();
  std::shared_ptr<control::testing::FixedPermissions> permissions =
      std::make_shared<control::testing::FixedPermissions>();
  std::pair<rt::mpsc::Sender<control::SessionFrame>, rt::mpsc::Receiver<control::SessionFrame>> outbox =
      rt::mpsc::channel<control::SessionFrame>(control::kOutboxCapacity);
  std::vector<bool> chroma;
  std::shared_ptr<SessionHandlers> handlers;
};

TEST_F(SessionHandlersTest, CapsReachTheCarrierAndTheBookBeforeThePrimarySeesThem) {
  const std::string caps =
      R"({"t":"caps","av1":true,"probe_units":true,"dc_chunk_repair_v2":true,"dc_chunk_repair_whole":true,)"
      R"("dc_outage_holes":true})";
  struct Case {
    const char* what;
    control::CarrierKind kind;
    bool video;
    Lines advertised;
    bool dc_probe;
  };
  const Case cases[] = {
      {"a data-channel viewer", control::CarrierKind::webrtc, true, {"0 on", "1 on", "2 on", "3 on"}, true},
      {"a data-channel viewer without video",
       control::CarrierKind::webrtc,
       false,
       {"0 off", "1 off", "2 off", "3 off"},
       true},
      {"a WebTransport viewer", control::CarrierKind::webtransport, true, {}, false},
  };
  for (const Case& c : cases) {
    handshake = std::make_shared<lane_pump::dc_primary::CapsHandshake>();
    abilities = std::make_shared<RecordingAbilities>();
    permissions->video = c.video;
    make(c.kind);
    feed({R"({"t":"hello","caps_pending":true})", caps});
    EXPECT_EQ(abilities->advertised, c.advertised) << c.what;
    EXPECT_TRUE(book->av1_capable.load()) << c.what;
    EXPECT_EQ(book->capabilities().dc_probe_capable(), c.dc_probe) << c.what;
    EXPECT_EQ(book->capabilities().wt_probe_capable(), !c.dc_probe) << c.what;
    EXPECT_TRUE(handshake->hello_received.load() && handshake->caps_promised.load()) << c.what;
    EXPECT_TRUE(handshake->caps_received.load()) << c.what;
    handlers->loop_ended();
    EXPECT_TRUE(handshake->control_closed.load()) << c.what;
  }
}

// The viewer's media preferences reach the book and the chains while it may
// configure media, and nothing once it may not.
TEST_F(SessionHandlersTest, PreferencesReachTheirOwnersWhileTheViewerMayConfigureMedia) {
  make(control::CarrierKind::webtransport);
  book->enter_supervised();
  book->publish_lane(1, 4);
  const auto& offers = book->context().chroma_offers;
  const std::uint64_t owner = offers->begin_owner(1);
  ASSERT_TRUE(offers->note(1, owner, 640, 360, "hvc1.1.6.L93.B0"));
  const std::uint64_t token = offers->offer(1, 640, 360)->token;
  feed({R"({"t":"viewport","w":1280,"h":720,"adaptive":true,"fit":true})", R"({"t":"quality_ceiling","step":2})",
        R"({"t":"fps_cap","fps":20})",
        R"({"t":"chroma_caps","sid":1,"epoch":4,"w":640,"h":360,"offer":)" + std::to_string(token) +
            R"(,"rev":1,"hevc":true})"});
  EXPECT_EQ(hints->viewport.load(), (std::uint64_t{1280} << 32) | 720);
  EXPECT_TRUE(hints->fit.load());
  EXPECT_EQ(log.count("control: viewport"), 1u);
  EXPECT_EQ(log.last("control: quality ceiling"), "control: quality ceiling step=2 owner_gen=0")
      << "issued under no owner generation here";
  EXPECT_EQ(log.count("control: eco fps cap requested fps=20"), 1u);
  EXPECT_EQ(log.count("control: chroma HEVC vote sid=1 epoch=4"), 1u);

  permissions->act = false;
  feed({R"({"t":"viewport","w":640,"h":480,"adaptive":false,"fit":false})", R"({"t":"quality_ceiling","step":5})",
        R"({"t":"fps_cap","fps":30})"});
  EXPECT_EQ(hints->viewport.load(), (std::uint64_t{1280} << 32) | 720);
  EXPECT_EQ(log.count("control: viewport"), 1u);
  EXPECT_EQ(log.count("control: quality ceiling"), 1u);
  EXPECT_EQ(log.count("control: eco fps cap requested"), 1u);
}

// What this host keeps to itself still goes to its own owners.
TEST_F(SessionHandlersTest, SharpTextStaysTheHostsOwnSwitch) {
  make(control::CarrierKind::webtransport);
  feed({R"({"t":"chroma","on":true})", R"({"t":"chroma","on":false})"});
  EXPECT_EQ(chroma, (std::vector<bool>{true, false}));
}

// This host has no virtual-gamepad backend: a controller's pads are dropped
// with the lines actor sessions write; "xrlog" lines are written thinned.
TEST_F(SessionHandlersTest, PadsAndXrLogsAreLoggedAsInActorSessions) {
  make(control::CarrierKind::webtransport);
  feed({R"({"t":"gpad_arrive","i":0,"rumble":true})", R"({"t":"gpad","i":0,"b":1})", R"({"t":"gpad","i":0,"b":2})",
        R"({"t":"xrlog","k":"session","d":"entered"})"});
  EXPECT_EQ(log.count(R"(gpad message dropped reason="no virtual-gamepad backend")"), 1u);
  EXPECT_EQ(log.count("gpad rx: forwarding to manager"), 1u);
  EXPECT_EQ(log.last("xrlog"), R"(xrlog cid=9 k="session" d="entered")");

  permissions->act = false;
  feed({R"({"t":"gpad","i":0,"b":3})"});
  EXPECT_EQ(log.count("gpad rx: dropped by may_act gate"), 1u);
}

// The viewer's repair requests are answered on the session's control outbox;
// a viewer without the video right gets no answer.
TEST_F(SessionHandlersTest, RepairRequestsAreAnsweredOnTheControlOutbox) {
  make(control::CarrierKind::webrtc);
  const std::string request =
      R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","source_gen":"4","wire_gen":"5",)"
      R"("sid":0,"epoch":1,"seq":7,"count":2,"request":11})";
  feed({request});
  const Lines answers = queued();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find(R"("t":"dc_repair_result")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(R"("reason":"InvalidIndexes")"), std::string::npos) << "no missing list: " << answers[0];
  EXPECT_NE(answers[0].find(R"("request":11)"), std::string::npos) << answers[0];

  permissions->video = false;
  feed({request});
  EXPECT_TRUE(queued().empty());
}

// Until the session's rights are known nothing that needs them is applied,
// and the primary's handshake is still told.
TEST_F(SessionHandlersTest, UnboundHandlersStillTellThePrimary) {
  make(control::CarrierKind::webrtc, /*bind=*/false);
  feed({R"({"t":"hello"})", R"({"t":"caps","av1":true,"dc_chunk_repair_v2":true})",
        R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","source_gen":"4","wire_gen":"5",)"
        R"("sid":0,"epoch":1,"seq":7,"request":11})"});
  EXPECT_TRUE(handshake->hello_received.load());
  EXPECT_TRUE(handshake->caps_received.load());
  EXPECT_TRUE(abilities->advertised.empty());
  EXPECT_FALSE(book->av1_capable.load());
  EXPECT_TRUE(queued().empty());
}

// The primary's lane opened (and fixed the version-2 wire off) before the
// viewer's "caps": that wire stays as the lane has it, without a warning, and
// the wires no lane fixed yet take the viewer's wish.
TEST_F(SessionHandlersTest, ARepairWireTheFirstLaneFixedKeepsItsValueWithoutAWarning) {
  control::owners::RepairWires wires;
  for (auto& w : wires) w = std::make_shared<carrier::WireNegotiation>();
  ASSERT_FALSE(wires[1]->latch()) << "the primary's lane opened on the version-1 geometry";
  carrier_abilities = std::make_shared<OpenedFirstRepairWires>(abilities, wires);
  make(control::CarrierKind::webrtc);
  feed({R"({"t":"caps","probe_units":true,"dc_chunk_repair_v2":true,"dc_chunk_repair_whole":true})"});
  EXPECT_EQ(wires[1]->latched(), std::optional<bool>(false));
  EXPECT_TRUE(wires[0]->latch());
  EXPECT_TRUE(wires[2]->latch());
  EXPECT_FALSE(wires[3]->latch());
  EXPECT_EQ(log.count("caps changed"), 0u) << "no warning for a wire that cannot change";
  EXPECT_TRUE(book->capabilities().dc_probe_capable()) << "the carrier's own probe lane";
}

}  // namespace
}  // namespace tavric_host::reference_host
