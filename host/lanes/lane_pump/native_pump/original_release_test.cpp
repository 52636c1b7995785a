// Release mode and the per-packet admission recheck of the pump, and the
// discovery template the presentation's last covered frame gives.
#include "host/lanes/lane_pump/native_pump/original_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "host/lanes/lane_pump/native_pump/testing/release_rig.h"
#include "host/lanes/lane_pump/native_repair/native_quiet_pump.h"
#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;

using namespace testing;  // the release-mode rig

// The deps of a pump at 4 Mbit/s over the rig's release, every packet
// admitted, its NACKs from `nacks`.
LocalPumpDeps released_deps(ReleaseRig& rig, native_nack_inbox::Receiver nacks) {
  LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                     .writer = rig.track,
                     .target_bps = [] { return 4'000'000U; },
                     .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                     .admit = {.gate_admits = [] { return true; }},
                     .release = rig.release};
  deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nacks));
  return deps;
}

// Wires the repair side the padding templates hang on into `deps`: an RTX
// slot on 0x7777, a send book whose route is selected, a padding slot with
// RTX configured, open source work and a chain source of display 2 at
// generation 5. Returns the padding slot the pump publishes to.
std::shared_ptr<native_padding_policy::Slot> wire_padding_templates(LocalPumpDeps& deps) {
  auto rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
  rtx->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .media_ssrc = kStreamSsrc, .payload_type = 113});
  auto book = std::make_shared<native_rtp_feedback::SendBookCell>();
  book->lock().book.repair_rtt.selected_route("route-a", rt::now());
  auto padding = std::make_shared<native_padding_policy::Slot>();
  EXPECT_TRUE(padding->configure_rtx(3));
  deps.rtx = rtx;
  deps.send_book = book;
  deps.padding_slot = padding;
  deps.source_work_open = [] { return true; };
  deps.chain_source = [] {
    return native_presentation::SourceIdentity{.kind = native_presentation::SourceIdentity::Kind::Display, .id = 2};
  };
  deps.chain_src_gen = [] { return std::uint64_t{5}; };
  return padding;
}

TEST(ReleaseMode, OriginalsGoToTheReleaseUnpacedWithTheirScope) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ReleaseRig rig;
    auto pump = rig.make(true);
    const auto t0 = rt::now();
    // 60 packets: at the 500 kbit/s floor a locally paced pump would wait
    // most of a second for them.
    (void)rig.ch.first.send(release_unit(std::size_t{60} * 1186, true, t0, 9));
    { auto closing = std::move(rig.ch.first); }
    EXPECT_TRUE(co_await pump->run());
    EXPECT_EQ(rt::now(), t0) << "the pump itself never waited";
    EXPECT_EQ(rig.track->writes, 0) << "nothing went to the track directly";
    EXPECT_EQ(rig.release->written.size(), 60u);
    if (rig.release->scopes.size() != 60u) co_return;
    const auto& first = rig.release->scopes.front();
    const auto& last = rig.release->scopes.back();
    EXPECT_TRUE(first.first && !first.last && first.key && first.fid == 9 && first.packet_class == kOriginalClass);
    EXPECT_TRUE(last.last && !last.first);
    EXPECT_TRUE(first.write_check && (*first.write_check)());
    EXPECT_EQ(pump->counters().aus_sent, 1u);
  }());
}

// The history keeps the pump's copy of every original it wrote, and counts
// among the controller's own those the controller released (their leases
// retired at once), so the repair diagnostics see a paced session: not the
// ones the pump paced and wrote itself before the controller came.
TEST(ReleaseMode, TheHistoryOwnsOnlyTheOriginalsTheControllerReleased) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ReleaseRig rig;
    rig.release->installed = false;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    auto pump = LocalPump::create(released_deps(rig, std::move(nack_rx)), rig.ingress).value();
    auto feed = [](ReleaseRig& rig, const LocalPump& pump) -> rt::Task<void> {
      const auto t0 = rt::now();
      (void)rig.ch.first.send(release_unit(std::size_t{4} * 1186, true, t0, 1));
      co_await rt::sleep(1s);
      const std::size_t local = pump.history().size();
      EXPECT_GE(local, 4u) << "the key's packets (and any tail padding), written by the pump";
      EXPECT_EQ(rig.track->writes, static_cast<int>(local));
      EXPECT_FALSE(pump.history().holds_owned());
      rig.release->installed = true;
      (void)rig.ch.first.send(release_unit(std::size_t{4} * 1186, false, t0 + 1s, 2));
      co_await rt::sleep(1s);
      EXPECT_EQ(rig.release->written.size(), 4u);
      EXPECT_EQ(pump.history().size(), local + 4);
      EXPECT_TRUE(pump.history().holds_owned());
      EXPECT_EQ(pump.history().leases(), 0u) << "no lease is held: the release retired them";
      auto closing = std::move(rig.ch.first);
    };
    auto feeding = rt::spawn(feed(rig, *pump));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
  }());
}

// The mode is chosen for every packet: until the controller is installed
// the pump paces and writes to the track itself, then hands over.
TEST(ReleaseMode, UntilTheControllerIsInstalledThePumpPacesAndWritesItself) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ReleaseRig rig;
    rig.release->installed = false;
    auto pump = rig.make(true);
    auto feed = [](ReleaseRig& rig) -> rt::Task<void> {
      const auto t0 = rt::now();
      (void)rig.ch.first.send(release_unit(std::size_t{20} * 1186, true, t0, 1));
      co_await rt::sleep(1s);
      EXPECT_EQ(rig.track->writes, 20) << "written by the pump";
      EXPECT_TRUE(rig.release->scopes.empty());
      rig.release->installed = true;
      (void)rig.ch.first.send(release_unit(std::size_t{20} * 1186, false, t0 + 1s, 2));
      auto closing = std::move(rig.ch.first);
    };
    const auto t0 = rt::now();
    auto feeding = rt::spawn(feed(rig));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(rig.release->written.size(), 20u);
    EXPECT_EQ(rig.track->writes, 20) << "nothing more to the track directly";
    EXPECT_EQ(rt::now(), t0 + 1s) << "paced locally at first (within the second), then by the controller";
  }());
}

// A priced unit's quote moves packet by packet into the scopes: each
// carries what its packet costs, and the unit's record ends with nothing.
TEST(ReleaseMode, EachScopeCarriesItsPacketsQuoteOutOfTheUnitsSourceWork) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ReleaseRig rig;
    native_source_work::Work work;
    rig.ingress.set_source_work(work, true);
    auto pump = rig.make(true);
    auto u = release_unit(3000, true, rt::now(), 4);
    std::vector<native_source_work::Encoded> one;
    one.push_back(*native_source_work::encoded_payload_with_context(
        native_source_work::testing::reserve(work, 5000), std::vector<std::uint8_t>(5000, 1), nullptr,
        native_source_work::Instant(std::chrono::seconds(100))));
    u.source_work =
        std::make_shared<const native_source_work::Publication>(*native_source_work::Publication::make(std::move(one)));
    (void)rig.ch.first.send(std::move(u));
    { auto closing = std::move(rig.ch.first); }
    EXPECT_TRUE(co_await pump->run());
    // A 3,000-byte NAL unit: FU-A payloads of 1,188 + 1,188 + 629 bytes,
    // plus the 64 bytes of overhead each.
    EXPECT_EQ(rig.release->quotes, (std::vector<std::uint64_t>{1252, 1252, 693}));
    EXPECT_EQ(work.snapshot().total, 0u) << "every carved byte went with its packet";
  }());
}

TEST(ReleaseMode, ADiscardOrAnEndedAdmissionStopsTheUnitAndClosesDeltas) {
  struct Case {
    const char* what;
    bool release;
    std::size_t discard_at;
    // How many admission checks answer yes (0: all of them).
    int admitted_checks;
  };
  // In release mode each packet is checked twice: by the pump, and by the
  // release through the scope's write check.
  for (const Case c : {Case{"release discards the second", true, 2, 0}, Case{"gate ends while released", true, 0, 2},
                       Case{"gate ends while locally paced", false, 0, 1}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      ReleaseRig rig;
      rig.release->discard_at = c.discard_at;
      auto checks = std::make_shared<int>(0);
      LocalPumpDeps deps{
          .packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
          .writer = rig.track,
          .target_bps = [] { return 4'000'000U; },
          .admit = {.gate_admits = [checks, c] { return c.admitted_checks == 0 || ++*checks <= c.admitted_checks; },
                    .clear_repair_history = [&rig] { ++rig.cleared; }},
          .release = c.release ? rig.release : nullptr};
      // The unit's own admission is not the concern here.
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      const auto unit = release_unit(std::size_t{3} * 1186, true, rt::now(), 1);
      (void)co_await pump->send_au(unit);
      const std::size_t out = c.release ? rig.release->written.size() : static_cast<std::size_t>(rig.track->writes);
      EXPECT_EQ(out, 1u) << c.what;
      EXPECT_EQ(pump->counters().withheld_units, 1u) << c.what;
      EXPECT_EQ(pump->counters().aus_sent, 0u) << c.what;
      EXPECT_FALSE(pump->cadence().deltas_open()) << c.what;
      EXPECT_EQ(rig.cleared, 1) << c.what;
    }(c));
  }
}

// The numbers of a withheld unit's packets that never went out are handed
// out again: the next unit starts right after the last number on the wire.
// A gap there would be NACKed by the viewer for packets nothing ever
// carried, so the repair history could never answer it. From 65534 the
// numbers given back straddle the wrap.
TEST(ReleaseMode, AWithheldUnitsUnwrittenNumbersGoToTheNextUnit) {
  struct Case {
    const char* what;
    bool release;
    std::size_t discard_at;
    // The one admission check that answers no (0: none). The unit's own
    // admission is the first; in release mode each packet is then checked
    // twice (by the pump, and by the release through the scope).
    int refused_check;
    // The numbers on the wire, from the first: the withheld key's, then the
    // next key's.
    std::vector<std::uint16_t> wire;
  };
  for (const Case& c : {Case{"release discards the second", true, 2, 0, {0, 1, 2}},
                        Case{"gate ends before the second, released", true, 0, 4, {0, 1, 2}},
                        Case{"gate ends before the second, locally paced", false, 0, 3, {0, 1, 2}},
                        Case{"gate ends before the third, released", true, 0, 6, {0, 1, 2, 3}}})
    for (const std::uint16_t first : {std::uint16_t{0}, std::uint16_t{65534}}) {
      auto runtime = rt::Runtime::virtual_time();
      runtime.block_on([](const Case& c, std::uint16_t first) -> rt::Task<void> {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(first);
        ReleaseRig rig;
        rig.release->discard_at = c.discard_at;
        auto checks = std::make_shared<int>(0);
        auto track = std::make_shared<TailTrackSeqs>();
        LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                           .writer = track,
                           .target_bps = [] { return 4'000'000U; },
                           .first_sequence = first,
                           .admit = {.gate_admits = [checks, c] { return ++*checks != c.refused_check; }},
                           .release = c.release ? rig.release : nullptr};
        auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
        (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, rt::now(), 1));
        (void)rig.ch.first.send(release_unit(std::size_t{2} * 1186, true, rt::now() + 33ms, 2));
        { auto closing = std::move(rig.ch.first); }
        EXPECT_TRUE(co_await pump->run());
        EXPECT_EQ(pump->counters().withheld_units, 1u);
        EXPECT_EQ(pump->counters().aus_sent, 1u);
        std::vector<std::uint16_t> wire;
        wire.reserve(c.wire.size());
        for (const std::uint16_t n : c.wire) wire.push_back(static_cast<std::uint16_t>(first + n));
        EXPECT_EQ(c.release ? rig.release->written : track->seqs, wire);
      }(c, first));
    }
}

// A unit that did not reach the viewer whole leaves every later delta
// without its reference, and with its numbers given back the viewer sees no
// gap to report: the pump asks for the key itself. At once when the last key
// is more than 700 ms old; right after a key, once that spacing has passed
// (the pump idle meanwhile); and once, however long the stream waits.
TEST(ReleaseMode, AWithheldUnitAsksForTheKeyTheViewerNowLacks) {
  struct Case {
    const char* what;
    bool release;
    std::size_t discard_at;
    // The one admission check that answers no (0: none): each unit's own
    // admission, then one per packet (locally paced).
    int refused_check;
    rt::Duration asked_at;
  };
  for (const Case& c : {Case{"release discards the delta's second packet", true, 5, 0, 1s},
                        Case{"release discards the key's second packet", true, 2, 0, 700ms},
                        Case{"gate ends before the delta's second packet", false, 0, 7, 1s}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      ReleaseRig rig;
      rig.release->discard_at = c.discard_at;
      auto checks = std::make_shared<int>(0);
      std::vector<std::pair<KeyReason, rt::Instant>> asked;
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = rig.track,
                         .request_keyframe =
                             [&asked](KeyReason r) {
                               asked.emplace_back(r, rt::now());
                               return true;
                             },
                         .target_bps = [] { return 4'000'000U; },
                         .admit = {.gate_admits = [checks, c] { return ++*checks != c.refused_check; }},
                         .release = c.release ? rig.release : nullptr};
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      const auto t0 = rt::now();
      auto feed = [](ReleaseRig& rig, rt::Instant t0) -> rt::Task<void> {
        (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, t0, 1));
        co_await rt::sleep_until(t0 + 1s);
        (void)rig.ch.first.send(release_unit(std::size_t{2} * 1186, false, t0 + 1s, 2));
        co_await rt::sleep_until(t0 + 4s);
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, t0));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      EXPECT_EQ(pump->counters().withheld_units, 1u);
      EXPECT_FALSE(pump->cadence().deltas_open()) << "no key came: deltas still wait for one";
      if (asked.size() != 1u) {
        ADD_FAILURE() << asked.size() << " key requests";
        co_return;
      }
      EXPECT_EQ(asked[0].first, KeyReason::NativeLag);
      EXPECT_EQ(asked[0].second - t0, c.asked_at);
    }(c));
  }
}

// The controller probes and pads only with originals it still retains, as
// RTX copies of the current template: in release mode the history holds the
// lease the release hands over with each written original, and the pump
// publishes that original as the current template, named by the
// controller's identity of it. A key's tail pad is no template: its lease
// goes back at once. Without a lease (the release retired it) or paced by
// the pump itself, an original is no template.
TEST(ReleaseMode, AnOriginalWrittenUnderAHandedOverLeaseIsTheCurrentPaddingTemplate) {
  struct Case {
    const char* what;
    bool installed;
    bool hand_over;
    bool templated;
  };
  for (const Case c :
       {Case{"lease handed over", true, true, true}, Case{"lease retired by the release", true, false, false},
        Case{"locally paced", false, true, false}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      ReleaseRig rig;
      rig.release->installed = c.installed;
      rig.release->hand_over = c.hand_over;
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      auto deps = released_deps(rig, std::move(nack_rx));
      const auto padding = wire_padding_templates(deps);
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      auto feed = [](ReleaseRig& rig, const LocalPump& pump, native_padding_policy::Slot& padding,
                     Case c) -> rt::Task<void> {
        auto u = release_unit(std::size_t{3} * 1186, true, rt::now(), 1);
        u.src_gen = 5;
        (void)rig.ch.first.send(std::move(u));
        co_await rt::sleep(10ms);
        const auto current = padding.current(rt::now());
        EXPECT_EQ(current.has_value(), c.templated);
        if (current) {
          const auto& e = current->entry();
          // The unit's last original, in the geometry the controller's probe takes.
          const auto* kept = pump.history().find(e.parent.recorded_seq);
          EXPECT_TRUE(kept && kept->header.marker && kept->header.ssrc == kStreamSsrc)
              << "the original as it went out, on the stream's SSRC";
          EXPECT_EQ(e.rtx_header_bytes, 20u);
          EXPECT_EQ(e.parent.rtx_ssrc, 0x7777U);
          EXPECT_EQ(e.parent.context.source_generation, 5u);
          EXPECT_EQ(e.parent.owner, rig.release->identity_of[e.parent.recorded_seq])
              << "named by the controller's identity of that original";
        }
        if (c.installed && c.hand_over) {
          EXPECT_EQ(pump.history().leases(), 3u) << "the unit's three originals stay under their leases";
          EXPECT_EQ(*rig.release->retired, std::vector<std::uint64_t>(rig.release->identities > 3 ? 1 : 0, 4))
              << "only the key's tail pad went back at once";
        } else {
          EXPECT_EQ(pump.history().leases(), 0u);
        }
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, *pump, *padding, c));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
    }(c));
  }
}

// Leases the history holds go back to the controller, each once and none
// dropped: those a withheld unit's clear took out at the next unit, the rest
// when the pump ends.
TEST(ReleaseMode, HandedOverLeasesAreRetiredOnceAfterAWithheldUnitAndAtTheEnd) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ReleaseRig rig;
    rig.release->hand_over = true;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    auto deps = released_deps(rig, std::move(nack_rx));
    deps.admit.clear_repair_history = [&rig] { ++rig.cleared; };
    auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
    auto feed = [](ReleaseRig& rig, const LocalPump& pump) -> rt::Task<void> {
      const auto t0 = rt::now();
      (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, t0, 1));
      co_await rt::sleep(100ms);
      const std::uint64_t first = rig.release->identities;
      EXPECT_GE(pump.history().leases(), 3u);
      // The delta's second packet is discarded: the unit is withheld and the
      // history cleared while it holds leases.
      rig.release->discard_at = rig.release->scopes.size() + 2;
      (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, false, t0 + 33ms, 2));
      co_await rt::sleep(100ms);
      EXPECT_EQ(rig.cleared, 1);
      EXPECT_EQ(pump.history().leases(), 0u);
      EXPECT_EQ(rig.release->identities, first + 1) << "one more original went out before the discard";
      (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, t0 + 66ms, 3));
      co_await rt::sleep(100ms);
      auto retired = *rig.release->retired;
      std::ranges::sort(retired);
      std::vector<std::uint64_t> before(first + 1);
      std::iota(before.begin(), before.end(), 1);
      EXPECT_TRUE(std::ranges::includes(retired, before)) << "the cleared ones went back at the next unit";
      auto closing = std::move(rig.ch.first);
    };
    auto feeding = rt::spawn(feed(rig, *pump));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    auto retired = *rig.release->retired;
    std::ranges::sort(retired);
    std::vector<std::uint64_t> all(rig.release->identities);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(retired, all) << "every lease retired once by the pump's end";
    EXPECT_EQ(pump->history().leases(), 0u);
  }());
}
struct CoveringPresentation final : native_presentation::Presentation {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> covered;
  bool available() const override { return true; }
  std::optional<native_presentation::Anchor> recovery_anchor(std::uint64_t, std::uint32_t) const override {
    return std::nullopt;
  }
  bool recovery_presented(const native_presentation::Anchor&, rt::Instant) const override { return false; }
  native_presentation::LossAnchor loss_anchor(std::uint32_t, rt::Instant) const override { return {}; }
  bool presented_exact(std::uint64_t, std::uint32_t) const override { return false; }
  std::optional<std::pair<std::uint64_t, std::uint32_t>> covered_original() const override { return covered; }
};

// The discovery template is the smallest owned packet of the frame the
// viewer's presentation covered last: the pump publishes it at its next turn
// (and after each unit it wrote whole) once that frame changed, and leaves it
// while the frame stays the same.
TEST(ReleaseMode, TheFrameThePresentationCoveredLastIsTheDiscoveryTemplate) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ReleaseRig rig;
    rig.release->hand_over = true;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    auto presentation = std::make_shared<CoveringPresentation>();
    auto deps = released_deps(rig, std::move(nack_rx));
    deps.first_sequence = 100;
    const auto padding = wire_padding_templates(deps);
    deps.presentation_view = presentation;
    auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
    auto feed = [](ReleaseRig& rig, const LocalPump& pump, native_padding_policy::Slot& padding,
                   CoveringPresentation& presentation) -> rt::Task<void> {
      // A key of a full packet and a short last one.
      auto key = release_unit(std::size_t{1186} + 300, true, rt::now(), 1);
      key.src_gen = 5;
      (void)rig.ch.first.send(std::move(key));
      co_await rt::sleep(10ms);
      EXPECT_FALSE(padding.covered().has_value()) << "nothing covered yet";
      const auto* first = pump.history().find(100);
      EXPECT_NE(first, nullptr);
      if (first == nullptr) co_return;
      const std::uint32_t key_ts = first->header.timestamp;
      presentation.covered = std::pair<std::uint64_t, std::uint32_t>{5, key_ts};
      auto delta = release_unit(600, false, rt::now(), 2);
      delta.src_gen = 5;
      (void)rig.ch.first.send(std::move(delta));
      co_await rt::sleep(10ms);
      const auto covered = padding.covered();
      EXPECT_TRUE(covered.has_value());
      if (covered) {
        const auto& parent = covered->entry().parent;
        EXPECT_EQ(parent.recorded_timestamp, key_ts);
        EXPECT_EQ(parent.context.source_generation, 5u);
        const auto* kept = pump.history().find(parent.recorded_seq);
        EXPECT_TRUE(kept && kept->header.timestamp == key_ts && kept->header.marker)
            << "the key's shorter, last packet";
      }
      auto closing = std::move(rig.ch.first);
    };
    auto feeding = rt::spawn(feed(rig, *pump, *padding, *presentation));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
