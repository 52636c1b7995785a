// Sharp text in a reference session: the unsupervised primary opens its
// 4:4:4 chroma lane beside the base lane, and the capture's chroma units go
// out on it while the viewer's "chroma" switch is on, written by the same
// chroma lane pump actor sessions use; with the switch off the lane carries
// nothing. Either way it closes with the session. Over data channels the
// lane opens only once the viewer turns Sharp text on; a lane that fails is
// opened again on the viewer's next enable while the picture goes on.
#include "host/assembly/reference_host/primary_chroma.h"
#include "host/assembly/reference_host/session_estimator.h"
#include "host/assembly/reference_host/supervised_chroma.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/carrier/wire_negotiation.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/sessions/media_session/reference_modes.h"
#include "media-core/frame/shared_bytes.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::reference_host {
// Named, not anonymous: the test program is built as one unit.
namespace sharp_text_cases {

namespace rt = platform::runtime;
namespace ms = media_session;
namespace ss = stream_supervisor;
using carrier::testing::MemoryCarrier;
using carrier::testing::MemoryUniReader;
using Msg = std::pair<std::uint8_t, std::uint32_t>;

// One lane message: its kind and, for a unit, its frame id; none when the
// lane wrote nothing more for 5 s or ended.
rt::Task<std::optional<Msg>> read_message(MemoryUniReader& r) {
  auto head = co_await rt::timeout(std::chrono::seconds(5), r.read_exact(5));
  if (!head || !*head) co_return std::nullopt;
  const std::vector<std::uint8_t>& h = **head;
  const std::uint32_t len =
      (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
  auto body = co_await r.read_exact(len);
  if (!body) co_return std::nullopt;
  std::uint32_t fid = 0;
  if (h[0] != wire::KIND_INIT && body->size() >= 4) {
    fid = (std::uint32_t{(*body)[0]} << 24) | (std::uint32_t{(*body)[1]} << 16) | (std::uint32_t{(*body)[2]} << 8) |
          (*body)[3];
  }
  co_return Msg{h[0], fid};
}

rt::Task<std::vector<Msg>> read_messages(MemoryUniReader& r, std::size_t n) {
  std::vector<Msg> got;
  while (got.size() < n) {
    std::optional<Msg> m = co_await read_message(r);
    if (!m) break;
    got.push_back(*m);
  }
  co_return got;
}

video_au::ChromaAu chroma_unit(std::uint8_t kind, std::uint32_t fid) {
  const std::vector<std::uint8_t> data(40, static_cast<std::uint8_t>(fid));
  return video_au::ChromaAu{.kind = kind,
                            .fid = fid,
                            .data = media_core::frame::SharedBytes::copy_of(data),
                            .codec = "avc1.640033",
                            .src_w = 64,
                            .src_h = 128};
}

// A reference session's media over a memory carrier, its viewer ready, with
// the capture's base and chroma units sent by the test.
struct Session {
  std::shared_ptr<const MemoryCarrier> carrier = std::make_shared<const MemoryCarrier>();
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains = capture_mac::chain::ChainRegistry::make();
  // The host's chroma offers, as the capture's run hands them to its chains;
  // no chain ladder begins the primary's record here.
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers = std::make_shared<adaptive::ChromaOfferRegistry>();
  std::shared_ptr<std::atomic<bool>> sharp_text = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> enables = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> permit = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<lane_pump::dc_primary::CapsHandshake> handshake =
      std::make_shared<lane_pump::dc_primary::CapsHandshake>();
  std::optional<rt::broadcast::Sender<video_au::BaseAu>> screen;
  std::optional<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
  std::optional<rt::watch::Sender<ss::DesiredSubs>> desired;

  Session() {
    chains->primary_chain()->hand_chroma_offers(offers);
    handshake->control_open.store(true);
    handshake->hello_received.store(true);
    handshake->caps_received.store(true);
  }

  // With `when_asked`, as the data-channel primary: the chroma lane waits
  // for the viewer's first enable.
  std::shared_ptr<ms::LaneReferenceModes> modes(bool when_asked = false) {
    namespace cl = lane_pump::chroma_lane;
    ms::UnsupervisedPrimaryParts primary{.handshake = handshake, .feedback = book, .chroma_when_asked = when_asked};
    const PrimaryChromaParts sharp{
        .chains = chains, .feedback = book, .live = sharp_text, .enables = enables, .permit = permit};
    ms::LaneModeParts parts{.feedback = book};
    parts.primary = ms::unsupervised_primary<MemoryCarrier>(
        carrier, std::move(primary),
        when_asked ? primary_chroma<cl::MixedCarrier::DataChannel, MemoryCarrier::UniWriter>(sharp)
                   : primary_chroma<cl::MixedCarrier::WebTransport, MemoryCarrier::UniWriter>(sharp));
    return std::make_shared<ms::LaneReferenceModes>(std::move(parts));
  }
  // The viewer's "chroma" message, as the session's control loop applies it.
  void set_sharp_text(bool on) const { SharpTextSwitch{.live = sharp_text, .enables = enables}.set(*book, on); }
  ms::CaptureFeed feed() {
    auto [base_tx, base_rx] = rt::broadcast::channel<video_au::BaseAu>(8);
    auto [chroma_tx, chroma_rx] = rt::broadcast::channel<video_au::ChromaAu>(8);
    screen.emplace(std::move(base_tx));
    chroma.emplace(std::move(chroma_tx));
    return ms::CaptureFeed{.base = std::move(base_rx), .chroma = std::move(chroma_rx)};
  }
  ms::MediaBodyStart start() {
    auto [desired_tx, desired_rx] = rt::watch::channel<ss::DesiredSubs>(ss::DesiredSubs{.sids = {0}, .revision = 0});
    auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
    desired.emplace(std::move(desired_tx));
    return ms::MediaBodyStart{
        .desired_subs = std::move(desired_rx), .applied_gen = std::move(applied_tx), .zero_copy_allowed = true};
  }
};

struct Case {
  const char* name;
  bool sharp_text;          // the viewer's switch
  std::vector<Msg> chroma;  // what its chroma lane carries
};

TEST(ReferencePrimaryChroma, TheChromaLaneCarriesTheCapturesChromaOnlyWhenTheViewerAsksForSharpText) {
  const std::vector<Case> cases{
      {"Sharp text on", true, {{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}, {wire::KIND_DELTA, 42}}},
      {"Sharp text off", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Session s;
      // As the session's control loop sets it on the viewer's "chroma".
      s.book->probe_topology().set_chroma_control(*s.sharp_text, c.sharp_text);
      auto modes = s.modes();
      auto media = rt::spawn(modes->unsupervised(s.feed(), s.start()));
      std::optional<carrier::testing::OpenedLane> base = co_await s.carrier->next_opened();
      std::optional<carrier::testing::OpenedLane> enhancement = co_await s.carrier->next_opened();
      if (!base || !enhancement) {
        ADD_FAILURE() << "the base and the chroma lane open at the lane's start";
        co_return;
      }
      EXPECT_EQ(base->lane, carrier::LanePriority::Video);
      EXPECT_EQ(enhancement->lane, carrier::LanePriority::VideoEnhancement);
      EXPECT_EQ(enhancement->ident.sid, 0u);
      EXPECT_EQ(enhancement->ident.epoch, 1u);
      // The chain's chroma encoder makes nothing for a stream whose offer
      // record has no owner: the lane gave it one.
      EXPECT_TRUE(s.offers->owner(0).has_value());

      (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
      auto painted = co_await read_messages(base->reader, 2);
      EXPECT_EQ(painted, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}}));
      (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 41));
      (void)s.chroma->send(chroma_unit(wire::KIND_DELTA, 42));
      auto sharpened = co_await read_messages(enhancement->reader, 3);
      EXPECT_EQ(sharpened, c.chroma);

      // The capture ends: the lane ends cleanly and closes its chroma lane too.
      s.screen.reset();
      s.chroma.reset();
      auto result = co_await std::move(media);
      EXPECT_TRUE(result && result->has_value()) << (result && !*result ? result->error().text : "");
      EXPECT_TRUE(enhancement->reader.finished());
    }(c));
  }
}

// A capture that makes no chroma units gives the lane nothing to carry: no
// chroma lane opens.
TEST(ReferencePrimaryChroma, NoChromaLaneOpensWithoutTheCapturesChroma) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    s.sharp_text->store(true);
    ms::CaptureFeed feed = s.feed();
    feed.chroma.reset();
    auto modes = s.modes();
    auto media = rt::spawn(modes->unsupervised(std::move(feed), s.start()));
    std::optional<carrier::testing::OpenedLane> base = co_await s.carrier->next_opened();
    EXPECT_TRUE(base && base->lane == carrier::LanePriority::Video);
    (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
    if (base) (void)co_await read_messages(base->reader, 2);
    EXPECT_EQ(s.carrier->opened_count(), 1u);
    s.screen.reset();
    auto result = co_await std::move(media);
    EXPECT_TRUE(result && result->has_value());
  }());
}

// The lane a session opened next, once it has had a moment to read from it.
rt::Task<std::optional<carrier::testing::OpenedLane>> next_lane(const MemoryCarrier& carrier) {
  auto opened = co_await rt::timeout(std::chrono::seconds(5), carrier.next_opened());
  if (!opened || !*opened) co_return std::nullopt;
  co_await rt::sleep(std::chrono::milliseconds(10));
  co_return std::move(**opened);
}

struct AskedCase {
  const char* name;
  bool asks;  // the viewer turns Sharp text on
};

// Over data channels the primary opens only its base lane: the chroma lane
// opens on the viewer's first enable, carries the capture's chroma while the
// switch is on and nothing once it is off, and closes with the primary. A
// viewer that never asks is never given a second lane.
TEST(ReferencePrimaryChroma, TheDataChannelChromaLaneOpensOnlyOnTheViewersFirstEnable) {
  const std::vector<AskedCase> cases{{"the viewer turns Sharp text on", true}, {"the viewer never asks", false}};
  for (const AskedCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const AskedCase& c) -> rt::Task<void> {
      Session s;
      auto modes = s.modes(/*when_asked=*/true);
      auto media = rt::spawn(modes->unsupervised(s.feed(), s.start()));
      std::optional<carrier::testing::OpenedLane> base = co_await next_lane(*s.carrier);
      if (!base) {
        ADD_FAILURE() << "the base lane opens at the lane's start";
        co_return;
      }
      // The capture's run hands its chain the offer records as it starts,
      // after the session's primary (and its waiting chroma lane) began.
      s.offers = std::make_shared<adaptive::ChromaOfferRegistry>();
      s.chains->primary_chain()->hand_chroma_offers(s.offers);
      EXPECT_EQ(base->lane, carrier::LanePriority::Video);
      (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
      auto painted = co_await read_messages(base->reader, 2);
      EXPECT_EQ(painted, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}}));
      (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 41));
      co_await rt::sleep(std::chrono::seconds(1));
      EXPECT_EQ(s.carrier->opened_count(), 1u) << "no chroma lane before the viewer asks";

      std::optional<carrier::testing::OpenedLane> enhancement;
      if (c.asks) {
        s.set_sharp_text(true);
        enhancement = co_await next_lane(*s.carrier);
        if (!enhancement) {
          ADD_FAILURE() << "the chroma lane opens on the viewer's first enable";
          co_return;
        }
        EXPECT_EQ(enhancement->lane, carrier::LanePriority::VideoEnhancement);
        EXPECT_EQ(enhancement->ident.sid, 0u);
        EXPECT_EQ(enhancement->ident.epoch, 1u);
        EXPECT_TRUE(s.offers->owner(0).has_value());
        // A unit encoded before the lane opened does not go out on it.
        (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 43));
        (void)s.chroma->send(chroma_unit(wire::KIND_DELTA, 44));
        auto sharpened = co_await read_messages(enhancement->reader, 3);
        EXPECT_EQ(sharpened, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 43}, {wire::KIND_DELTA, 44}}));
        s.set_sharp_text(false);
        co_await rt::sleep(std::chrono::milliseconds(10));
        (void)s.chroma->send(chroma_unit(wire::KIND_DELTA, 45));
        auto after_off = co_await read_messages(enhancement->reader, 1);
        EXPECT_EQ(after_off, std::vector<Msg>{}) << "switched off: nothing";
      }

      // The capture ends: the primary ends cleanly, its chroma lane closed.
      s.screen.reset();
      s.chroma.reset();
      auto result = co_await std::move(media);
      EXPECT_TRUE(result && result->has_value()) << (result && !*result ? result->error().text : "");
      EXPECT_EQ(s.carrier->opened_count(), c.asks ? 2u : 1u);
      if (enhancement) EXPECT_TRUE(enhancement->reader.finished());
    }(c));
  }
}

// A primary that never saw the viewer ask for Sharp text still stops at the
// session's stop, not at the end of its capture.
TEST(ReferencePrimaryChroma, AChromaLaneWaitingForTheViewerStopsWithThePrimary) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s;
    auto modes = s.modes(/*when_asked=*/true);
    // The capture's chroma stays open: only the primary's end stops the
    // chroma lane's wait.
    auto media = rt::spawn(modes->unsupervised(s.feed(), s.start()));
    std::optional<carrier::testing::OpenedLane> base = co_await next_lane(*s.carrier);
    EXPECT_TRUE(base.has_value());
    s.screen.reset();
    auto result = co_await rt::timeout(std::chrono::seconds(10), std::move(media));
    if (!result) {
      ADD_FAILURE() << "the primary's end stops a chroma lane that was never asked for";
      co_return;
    }
    EXPECT_TRUE(*result && (*result)->has_value()) << (*result && !**result ? (*result)->error().text : "");
    EXPECT_EQ(s.carrier->opened_count(), 1u);
  }());
}

enum class Breaks : std::uint8_t {
  Write,  // the viewer stops reading the open lane: its next write fails
  Open,   // the carrier refuses the lane the viewer's enable asks for
};

struct ReopenCase {
  const char* name;
  bool when_asked;  // the data-channel primary
  Breaks breaks;
};

// A chroma lane that fails leaves the picture going; it is not opened again
// while the switch merely stays on, but the viewer's next enable opens a new
// one that carries the capture's chroma from then on.
TEST(ReferencePrimaryChroma, AFailedChromaLaneIsOpenedAgainOnTheViewersNextEnable) {
  const std::vector<ReopenCase> cases{
      {"WebTransport: a write fails", false, Breaks::Write},
      {"data channels: a write fails", true, Breaks::Write},
      {"data channels: the lane is refused", true, Breaks::Open},
  };
  for (const ReopenCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const ReopenCase& c) -> rt::Task<void> {
      Session s;
      if (!c.when_asked) s.set_sharp_text(true);
      auto modes = s.modes(c.when_asked);
      auto media = rt::spawn(modes->unsupervised(s.feed(), s.start()));
      std::optional<carrier::testing::OpenedLane> base = co_await next_lane(*s.carrier);
      if (!base) {
        ADD_FAILURE() << "the base lane opens";
        co_return;
      }
      (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
      auto painted = co_await read_messages(base->reader, 2);
      EXPECT_EQ(painted, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}}));
      // The base lane is open: the next lane asked for is the chroma lane.
      if (c.breaks == Breaks::Open) s.carrier->fail_next_open(carrier::LaneIoError{.text = "refused by the test"});
      if (c.when_asked) s.set_sharp_text(true);
      std::size_t lanes = 1;
      if (c.breaks == Breaks::Write) {
        std::optional<carrier::testing::OpenedLane> first = co_await next_lane(*s.carrier);
        if (!first) {
          ADD_FAILURE() << "the first chroma lane opens";
          co_return;
        }
        ++lanes;
        (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 42));
        auto sharpened = co_await read_messages(first->reader, 2);
        EXPECT_EQ(sharpened, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 42}}));
        first->reader.stop();
        (void)s.chroma->send(chroma_unit(wire::KIND_DELTA, 43));
      }
      // The switch stays on: no new lane, and the picture goes on.
      co_await rt::sleep(std::chrono::seconds(2));
      EXPECT_EQ(s.carrier->opened_count(), lanes) << "no new lane before the viewer's next enable";
      (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_DELTA, 44, 500));
      auto still_painting = co_await read_messages(base->reader, 1);
      EXPECT_EQ(still_painting, (std::vector<Msg>{{wire::KIND_DELTA, 44}}));

      s.set_sharp_text(false);
      s.set_sharp_text(true);
      std::optional<carrier::testing::OpenedLane> again = co_await next_lane(*s.carrier);
      if (!again) {
        ADD_FAILURE() << "the viewer's next enable opens a new chroma lane";
        co_return;
      }
      EXPECT_EQ(again->lane, carrier::LanePriority::VideoEnhancement);
      (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 45));
      auto sharpened_again = co_await read_messages(again->reader, 2);
      EXPECT_EQ(sharpened_again, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 45}}));

      s.screen.reset();
      s.chroma.reset();
      auto result = co_await std::move(media);
      EXPECT_TRUE(result && result->has_value()) << (result && !*result ? result->error().text : "");
      EXPECT_TRUE(again->reader.finished());
    }(c));
  }
}

// The viewer's multistream advertisement, as its caps record it on the
// carrier's wire.
struct ViewerWire {
  mutable carrier::WireNegotiation wire;
  carrier::WireNegotiation& wire_negotiation() const noexcept { return wire; }
};

class CapsCame final : public ss::CapsHandshake {
 public:
  rt::Task<ss::Result> wait_for_caps() override { co_return ss::Result{}; }
};

struct SupervisedCase {
  const char* name;
  bool multistream;         // what the viewer's caps advertised
  std::vector<Msg> chroma;  // what the primary's chroma lane carries; empty: no chroma lane opens
};

// A supervised data-channel session's lanes, its chroma lane on a viewer wire that
// advertises multistream or not.
ms::LaneModeParts supervised_dc_parts(Session& s, bool multistream) {
  namespace cl = lane_pump::chroma_lane;
  auto viewer = std::make_shared<const ViewerWire>();
  viewer->wire.advertise(multistream);
  ms::LaneModeParts parts{.lanes = supervised_lanes<forwarder::CarrierKind::DataChannel, cl::MixedCarrier::DataChannel>(
                              s.carrier, s.book, s.chains),
                          .feedback = s.book};
  parts.chroma = ss::ChromaConfig{.live = s.sharp_text,
                                  .permit = s.permit,
                                  .caps = std::make_shared<CapsCame>(),
                                  .wire = std::make_shared<CarrierWire<ViewerWire>>(viewer)};
  return parts;
}

// With workspaces on, a data-channel session's primary is the forwarder
// set's: its chroma lane opens beside the base lane on the single-stream
// wire and carries the capture's chroma while Sharp text is on; on the
// multistream wire no chroma lane opens.
TEST(ReferencePrimaryChroma, ASupervisedDataChannelPrimaryCarriesTheCapturesChromaOnTheSingleStreamWire) {
  const std::vector<SupervisedCase> cases{
      {"single-stream wire", false, {{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}, {wire::KIND_DELTA, 42}}},
      {"multistream wire", true, {}},
  };
  for (const SupervisedCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const SupervisedCase& c) -> rt::Task<void> {
      Session s;
      ms::LaneModeParts parts = supervised_dc_parts(s, c.multistream);
      s.set_sharp_text(true);
      auto modes = std::make_shared<ms::LaneReferenceModes>(std::move(parts));
      auto media = rt::spawn(modes->supervised(s.feed(), s.start()));
      std::optional<carrier::testing::OpenedLane> base = co_await s.carrier->next_opened();
      if (!base) {
        ADD_FAILURE() << "the primary's base lane opens";
        co_return;
      }
      EXPECT_EQ(base->lane, carrier::LanePriority::Video);
      (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
      auto painted = co_await read_messages(base->reader, 2);
      EXPECT_EQ(painted, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}}));
      if (c.chroma.empty()) {
        EXPECT_EQ(s.carrier->opened_count(), 1u) << "no chroma lane on the multistream wire";
      } else {
        std::optional<carrier::testing::OpenedLane> enhancement = co_await s.carrier->next_opened();
        if (!enhancement) {
          ADD_FAILURE() << "the chroma lane opens beside the base lane";
          co_return;
        }
        EXPECT_EQ(enhancement->lane, carrier::LanePriority::VideoEnhancement);
        EXPECT_EQ(enhancement->ident.sid, 0u);
        // The viewer decoded the key: the base lane releases the chroma layer.
        feedback::LinkFbReport decoded;
        decoded.sid = 0;
        decoded.epoch = base->ident.epoch;
        decoded.seq = 1;
        decoded.rfid = 41;
        decoded.dfid = 41;
        decoded.dcount = 41;
        EXPECT_TRUE(s.book->lane_reports().apply_link_fb_at(decoded, media_core::frame::wallclock_us()));
        (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 41));
        (void)s.chroma->send(chroma_unit(wire::KIND_DELTA, 42));
        auto sharpened = co_await read_messages(enhancement->reader, 3);
        EXPECT_EQ(sharpened, c.chroma);
      }
      s.desired.reset();
      (void)co_await std::move(media);
    }(c));
  }
}

struct EstimatorCase {
  const char* name;
  std::uint32_t top_bps;  // the session's base rate; 0: it runs no estimator
  bool permitted;         // what the primary's chroma lane reads after 30 s
};

// With workspaces on, a data-channel session's link estimator runs beside
// its forwarder set as beside the unsupervised primary, and writes the permit
// the forwarder set's chroma lane reads: with the primary's lane in the book,
// at 8 Mbit/s the rate allows 4:4:4 on its first full pass after warm-up, and
// the capture's chroma goes out on the lane. A session without a base rate
// runs none, and nothing permits its chroma.
TEST(ReferencePrimaryChroma, ASupervisedDataChannelSessionsEstimatorPermitsThePrimarysChroma) {
  const std::vector<EstimatorCase> cases{
      {"at 8 Mbit/s", 8'000'000, true},
      {"no base rate", 0, false},
  };
  for (const EstimatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const EstimatorCase& c) -> rt::Task<void> {
      Session s;
      // Cleared here so the lane sees the estimator's own write.
      s.permit->store(false);
      ms::LaneModeParts parts = supervised_dc_parts(s, false);
      parts.estimator = session_estimator(s.book, s.permit, c.top_bps);
      s.set_sharp_text(true);
      auto modes = std::make_shared<ms::LaneReferenceModes>(std::move(parts));
      auto media = rt::spawn(modes->supervised(s.feed(), s.start()));
      std::optional<carrier::testing::OpenedLane> base = co_await s.carrier->next_opened();
      std::optional<carrier::testing::OpenedLane> enhancement = co_await s.carrier->next_opened();
      if (!base || !enhancement) {
        ADD_FAILURE() << "the primary's base and chroma lanes open";
        co_return;
      }
      EXPECT_EQ(enhancement->lane, carrier::LanePriority::VideoEnhancement);
      (void)s.screen->send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 41, 2000));
      auto painted = co_await read_messages(base->reader, 2);
      EXPECT_EQ(painted, (std::vector<Msg>{{wire::KIND_INIT, 0}, {wire::KIND_KEY, 41}}));
      // The viewer decoded the key: the base lane releases the chroma layer.
      feedback::LinkFbReport decoded;
      decoded.sid = 0;
      decoded.epoch = base->ident.epoch;
      decoded.seq = 1;
      decoded.rfid = 41;
      decoded.dfid = 41;
      decoded.dcount = 41;
      EXPECT_TRUE(s.book->lane_reports().apply_link_fb_at(decoded, media_core::frame::wallclock_us()));

      for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::seconds(30) && !s.permit->load();
           waited += std::chrono::milliseconds(100)) {
        co_await rt::sleep(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(s.permit->load(), c.permitted) << "the estimator's rate permit reaches the lane";

      (void)s.chroma->send(chroma_unit(wire::KIND_KEY, 43));
      (void)s.chroma->send(chroma_unit(wire::KIND_DELTA, 44));
      std::vector<Msg> sharpened = co_await read_messages(enhancement->reader, 3);
      std::erase_if(sharpened, [](const Msg& m) { return m.first == wire::KIND_INIT; });
      EXPECT_EQ(sharpened,
                c.permitted ? (std::vector<Msg>{{wire::KIND_KEY, 43}, {wire::KIND_DELTA, 44}}) : std::vector<Msg>{});
      s.desired.reset();
      auto ended = co_await rt::timeout(std::chrono::seconds(10), std::move(media));
      EXPECT_TRUE(ended.has_value()) << "the session's media ends with its estimator reaped";
    }(c));
  }
}

}  // namespace sharp_text_cases
}  // namespace tavric_host::reference_host
