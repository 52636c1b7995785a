// Release mode and the per-packet admission recheck of the pump, and the
// padding packet after a key unit's tail in both modes.
#include "host/lanes/lane_pump/native_pump/original_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "host/lanes/lane_pump/native_repair/native_quiet_pump.h"
#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;

constexpr std::uint32_t kStreamSsrc = 0x5151;

// The controller's lease on a written original, as the release hands it over.
class HandedLease final : public native_repair_history::OwnedLease {
 public:
  HandedLease(const rtp::Packet& p, std::uint64_t id, std::shared_ptr<std::vector<std::uint64_t>> retired)
      : header_(p.header), empty_(p.payload_view().empty()), id_(id), retired_(std::move(retired)) {}
  std::uint32_t ssrc() const override { return header_.ssrc; }
  std::uint16_t sequence() const override { return header_.sequence_number; }
  std::uint32_t timestamp() const override { return header_.timestamp; }
  rt::Task<std::expected<void, std::string>> retire(bool) override {
    retired_->push_back(id_);
    co_return std::expected<void, std::string>{};
  }
  void abandon(std::string) override { ADD_FAILURE() << "lease " << id_ << " abandoned"; }
  bool empty_padding() const override { return empty_; }
  std::uint64_t original_id() const override { return id_; }
  std::expected<std::int64_t, std::string> deadline(rt::Instant) const override { return 0; }
  rt::Task<std::expected<native_repair_history::RepairVerdict, std::string>> write_repair(
      native_repair_history::LeaseRepair) override {
    co_return native_repair_history::RepairRetired{};
  }

 private:
  rtp::Header header_;
  bool empty_;
  std::uint64_t id_;
  std::shared_ptr<std::vector<std::uint64_t>> retired_;
};

// Writes every original it is handed, except the `discard_at`-th (1-based).
class FakeRelease final : public OriginalRelease {
 public:
  std::size_t discard_at = 0;
  // The `fail_at`-th write (1-based) fails.
  std::size_t fail_at = 0;
  bool installed = true;
  // Whether the receipt hands the controller's lease over to the history.
  bool hand_over = false;
  std::uint64_t identities = 0;
  std::map<std::uint16_t, std::uint64_t> identity_of;
  // The identities whose leases were retired, in order.
  std::shared_ptr<std::vector<std::uint64_t>> retired = std::make_shared<std::vector<std::uint64_t>>();
  std::vector<OriginalScope> scopes;
  std::vector<std::uint16_t> written;
  std::vector<rt::Instant> written_at;
  // The source-work quote each scope carried (0: none); dropped at the write.
  std::vector<std::uint64_t> quotes;
  bool active() const override { return installed; }
  rt::Task<std::expected<OriginalReceipt, PumpError>> write_original(OriginalScope scope,
                                                                     const rtp::Packet& packet) override {
    quotes.push_back(scope.work ? scope.work->cost() : 0);
    scope.work.reset();
    const auto check = scope.write_check;
    scopes.push_back(std::move(scope));
    if (scopes.size() == discard_at) co_return OriginalReceipt(OriginalDiscarded{});
    if (scopes.size() == fail_at) co_return std::unexpected(PumpError("binding generation retired"));
    if (check && !(*check)()) co_return OriginalReceipt(OriginalDiscarded{});
    written.push_back(packet.header.sequence_number);
    written_at.push_back(rt::now());
    if (!hand_over) co_return OriginalReceipt(OriginalWritten{packet});
    // As the track writes it: on the stream's SSRC, its lease handed over.
    rtp::Packet out = packet;
    out.header.ssrc = kStreamSsrc;
    identity_of[packet.header.sequence_number] = ++identities;
    auto lease = std::make_unique<HandedLease>(out, identities, retired);
    co_return OriginalReceipt(OriginalWritten{.packet = std::move(out), .lease = std::move(lease)});
  }
};

struct ReleaseTrack final : NativeRtpWriter {
  mutable int writes = 0;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    ++writes;
    co_return std::expected<void, PumpError>{};
  }
};

struct TailTrackSeqs final : NativeRtpWriter {
  mutable std::vector<std::uint16_t> seqs;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    seqs.push_back(p.header.sequence_number);
    co_return std::expected<void, PumpError>{};
  }
};

video_au::BaseAu release_unit(std::size_t bytes, bool key, rt::Instant at, std::uint32_t fid) {
  return testing::h264_unit({.bytes = bytes, .key = key, .at = at, .fid = fid});
}

struct ReleaseRig {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  native_rtp_ingress::PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<FakeRelease> release = std::make_shared<FakeRelease>();
  std::shared_ptr<ReleaseTrack> track = std::make_shared<ReleaseTrack>();
  bool admits = true;
  int cleared = 0;
  std::unique_ptr<LocalPump> make(bool with_release) {
    LocalPumpDeps deps{
        .packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
        .writer = track,
        .target_bps = [] { return 400'000U; },
        .overhead = {.media_header = 20, .third = 16, .fourth = 28},
        .admit = {.gate_admits = [this] { return admits; }, .clear_repair_history = [this] { ++cleared; }},
        .release = with_release ? release : nullptr};
    return LocalPump::create(std::move(deps), ingress).value();
  }
};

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
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = rig.track,
                       .target_bps = [] { return 4'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .admit = {.gate_admits = [] { return true; }},
                       .release = rig.release};
    deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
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

struct TailTrack final : NativeRtpWriter {
  mutable std::vector<rtp::Packet> sent;
  mutable std::vector<rt::Instant> sent_at;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    sent.push_back(p);
    sent_at.push_back(rt::now());
    co_return std::expected<void, PumpError>{};
  }
};

struct NullRtx final : platform::webrtc::media::RtpWriter {
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    co_return packet.marshal_size();
  }
};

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
      auto rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
      rtx->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .media_ssrc = kStreamSsrc, .payload_type = 113});
      auto book = std::make_shared<native_rtp_feedback::SendBookCell>();
      book->lock().book.repair_rtt.selected_route("route-a", rt::now());
      auto padding = std::make_shared<native_padding_policy::Slot>();
      EXPECT_TRUE(padding->configure_rtx(3));
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = rig.track,
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .admit = {.gate_admits = [] { return true; }},
                         .release = rig.release};
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      deps.rtx = rtx;
      deps.send_book = book;
      deps.padding_slot = padding;
      deps.source_work_open = [] { return true; };
      deps.chain_source = [] {
        return native_presentation::SourceIdentity{.kind = native_presentation::SourceIdentity::Kind::Display, .id = 2};
      };
      deps.chain_src_gen = [] { return std::uint64_t{5}; };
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
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = rig.track,
                       .target_bps = [] { return 4'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .admit = {.gate_admits = [] { return true; }, .clear_repair_history = [&rig] { ++rig.cleared; }},
                       .release = rig.release};
    deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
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

// A key unit's last packet is followed by a 16-byte padding packet with the
// next number, the key's timestamp and no marker, written locally or through
// the release as padding. A pad that does not go out gives its number to
// the next media packet; without an RTX stream (nothing could repair the
// tail) and after a delta there is no pad.
TEST(KeyTail, AKeysLastPacketIsFollowedByAPaddingPacketWithTheNextNumber) {
  struct Case {
    const char* what;
    bool release;
    std::size_t discard_at;
    bool rtx;
    bool padded;
  };
  for (const Case c :
       {Case{"locally paced", false, 0, true, true}, Case{"released", true, 0, true, true},
        Case{"the release discards the pad", true, 4, true, false}, Case{"no RTX stream", false, 0, false, false}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      ReleaseRig rig;
      rig.release->discard_at = c.discard_at;
      auto track = std::make_shared<TailTrack>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      if (c.rtx) slot->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .payload_type = 113});
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = track,
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 65533,
                         .release = c.release ? rig.release : nullptr};
      deps.rtx = slot;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, rt::now(), 1));
      (void)rig.ch.first.send(release_unit(600, false, rt::now() + 33ms, 2));
      { auto closing = std::move(rig.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      // What went out, in order: to the release, or to the track.
      std::vector<std::uint16_t> numbers;
      std::vector<rtp::Packet> packets;
      if (c.release) {
        numbers = rig.release->written;
      } else {
        for (const auto& p : track->sent) numbers.push_back(p.header.sequence_number);
        packets = track->sent;
      }
      // Three key packets from 65533 (the wrap included), then the pad,
      // then the delta on the next number.
      const std::vector<std::uint16_t> padded{65533, 65534, 65535, 0, 1}, plain{65533, 65534, 65535, 0};
      EXPECT_EQ(numbers, c.padded ? padded : plain);
      EXPECT_EQ(pump->counters().tail_pads, c.padded ? 1u : 0u);
      if (c.release && c.padded && rig.release->scopes.size() == 5) {
        EXPECT_EQ(rig.release->scopes[3].packet_class, kPaddingClass);
        EXPECT_EQ(rig.release->scopes[2].packet_class, kOriginalClass);
      }
      if (!c.release && c.padded && packets.size() == 5) {
        const auto& pad = packets[3];
        EXPECT_EQ(pad.padding_size, 4);
        EXPECT_TRUE(pad.payload_view().empty());
        EXPECT_FALSE(pad.header.marker);
        EXPECT_EQ(pad.header.timestamp, packets[2].header.timestamp);
        EXPECT_EQ(pad.header.payload_type, packets[2].header.payload_type);
        EXPECT_EQ(pad.marshal_size(), 16u);
        EXPECT_TRUE(packets[2].header.marker);
      }
    }(c));
  }
}

// An RTX stream that records its packets and when they went.
struct StampedRtx final : platform::webrtc::media::RtpWriter {
  std::vector<std::pair<rtp::Packet, rt::Instant>> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.emplace_back(packet, rt::now());
    co_return packet.marshal_size();
  }
};

// A track that fails every padding packet it is given.
struct PadRefusingTrack final : NativeRtpWriter {
  mutable std::vector<std::uint16_t> seqs;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    if (p.padding_size != 0) co_return std::unexpected(PumpError("The video track is not bound"));
    seqs.push_back(p.header.sequence_number);
    co_return std::expected<void, PumpError>{};
  }
};

// A key's tail pad whose write fails may or may not have reached the wire,
// so its number stays spent and the next unit follows it. A viewer that
// NACKs that number is answered with RTX padding (the number's payload
// alone), which fills its gap: a number nothing answers would leave the
// next frame waiting on it until a key.
TEST(KeyTail, APadWhoseWriteFailedIsAnsweredWhenItsNumberIsNacked) {
  for (const bool released : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool released) -> rt::Task<void> {
      SCOPED_TRACE(released ? "released" : "locally paced");
      ReleaseRig rig;
      rig.release->fail_at = 4;  // three key packets, then the pad
      auto track = std::make_shared<PadRefusingTrack>();
      auto rtx = std::make_shared<StampedRtx>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = track,
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 1000,
                         .release = released ? rig.release : nullptr};
      deps.rtx = slot;
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      // The RTX writes this case counts are its own.
      deps.first_packet_twice = false;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      auto feed = [](ReleaseRig& rig, native_nack_inbox::Sender& nacks) -> rt::Task<void> {
        (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, rt::now(), 1));
        co_await rt::sleep(30ms);
        (void)rig.ch.first.send(release_unit(600, false, rt::now(), 2));
        co_await rt::sleep(30ms);
        // The delta came right after the pad's number: the viewer asks for it.
        EXPECT_TRUE(nacks.try_send({1003}));
        co_await rt::sleep(30ms);
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, nack_tx));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const std::vector<std::uint16_t> media{1000, 1001, 1002, 1004};
      EXPECT_EQ(released ? rig.release->written : track->seqs, media) << "the pad's number stays spent";
      EXPECT_EQ(pump->counters().tail_pads, 0u);
      if (rtx->written.size() != 1u) {
        ADD_FAILURE() << rtx->written.size() << " repairs";
        co_return;
      }
      const auto& repair = rtx->written[0].first;
      EXPECT_EQ(repair.payload_view().size(), 2u) << "padding carries nothing but its number";
      EXPECT_EQ((repair.payload_view()[0] << 8) | repair.payload_view()[1], 1003);
    }(released));
  }
}

// The viewer's presentation as the tail sentinel reads it.
struct SentinelPresentation final : native_presentation::Presentation {
  bool on = true;
  bool presented = false;
  bool available() const override { return on; }
  std::optional<native_presentation::Anchor> recovery_anchor(std::uint64_t, std::uint32_t) const override {
    return std::nullopt;
  }
  bool recovery_presented(const native_presentation::Anchor&, rt::Instant) const override { return false; }
  native_presentation::LossAnchor loss_anchor(std::uint32_t, rt::Instant) const override { return {}; }
  bool presented_exact(std::uint64_t, std::uint32_t) const override { return presented; }
};

// A pump with an RTX stream, a gate, a presentation and a primary chain,
// fed units on virtual time and kept open until `open_for` has passed.
struct SentinelRig {
  ReleaseRig rig;
  std::shared_ptr<TailTrack> track = std::make_shared<TailTrack>();
  std::shared_ptr<SentinelPresentation> presentation = std::make_shared<SentinelPresentation>();
  native_presentation::SourceIdentity source{.kind = native_presentation::SourceIdentity::Kind::Display, .id = 2};
  std::uint64_t chain_gen = 0;
  std::unique_ptr<LocalPump> make(bool release) {
    auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
    slot->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .payload_type = 113});
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = track,
                       .target_bps = [] { return 4'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 100,
                       .admit = {.gate_admits = [this] { return rig.admits; }},
                       .release = release ? rig.release : nullptr};
    deps.rtx = slot;
    deps.presentation_view = presentation;
    deps.chain_source = [this] { return source; };
    deps.chain_src_gen = [this] { return chain_gen; };
    return LocalPump::create(std::move(deps), rig.ingress).value();
  }
  // The numbers that went out, to the release or to the track, with their stamps.
  std::vector<std::pair<std::uint16_t, rt::Instant>> out;
};

struct Feed {
  rt::Duration at;
  bool key;
  std::uint32_t fid;
};

rt::Task<void> feed(SentinelRig& s, std::vector<Feed> units, rt::Duration open_for,
                    std::function<void(SentinelRig&)> midway = {}) {
  const auto t0 = rt::now();
  for (const auto& u : units) {
    co_await rt::sleep_until(t0 + u.at);
    (void)s.rig.ch.first.send(release_unit(std::size_t{3} * 1186, u.key, rt::now(), u.fid));
  }
  co_await rt::sleep(10ms);
  if (midway) midway(s);
  co_await rt::sleep_until(t0 + open_for);
  auto closing = std::move(s.rig.ch.first);
}

// The first key's pad goes again 1 s later, once per pump, unless the viewer
// presented the key, newer media went out or the source changed.
TEST(TailSentinel, TheFirstKeysPadIsWrittenAgainASecondLaterUnlessSomethingNewerStandsForIt) {
  const platform::env::Switch<bool>::ScopedOverride on(native_wire::kFirstKeyTailSentinel, true);
  struct Case {
    const char* what;
    std::vector<Feed> units;
    std::function<void(SentinelRig&)> midway;
    std::vector<std::uint16_t> numbers;
  };
  const std::vector<std::uint16_t> key_pad{100, 101, 102, 103};
  const std::vector<Case> cases{
      {"unanswered", {{0ms, true, 1}}, {}, {100, 101, 102, 103, 104}},
      {"presented", {{0ms, true, 1}}, [](SentinelRig& s) { s.presentation->presented = true; }, key_pad},
      {"presentation gone", {{0ms, true, 1}}, [](SentinelRig& s) { s.presentation->on = false; }, key_pad},
      {"source changed", {{0ms, true, 1}}, [](SentinelRig& s) { s.source = {}; }, key_pad},
      {"generation changed", {{0ms, true, 1}}, [](SentinelRig& s) { s.chain_gen = 1; }, key_pad},
      {"gate closed", {{0ms, true, 1}}, [](SentinelRig& s) { s.rig.admits = false; }, key_pad},
      // A delta after the key retires it; a second key arms none.
      {"later media", {{0ms, true, 1}, {40ms, false, 2}}, {}, {100, 101, 102, 103, 104, 105, 106}},
      {"second key", {{0ms, true, 1}, {1500ms, true, 2}}, {}, {100, 101, 102, 103, 104, 105, 106, 107, 108}},
  };
  for (const auto& c : cases) {
    for (const bool release : {false, true}) {
      auto runtime = rt::Runtime::virtual_time();
      runtime.block_on([](const Case& c, bool release) -> rt::Task<void> {
        SCOPED_TRACE(std::string(c.what) + (release ? ", released" : ", locally paced"));
        SentinelRig s;
        auto pump = s.make(release);
        auto feeding = rt::spawn(feed(s, c.units, 3s, c.midway));
        EXPECT_TRUE(co_await pump->run());
        (void)co_await std::move(feeding);
        std::vector<std::uint16_t> numbers;
        if (release) {
          numbers = s.rig.release->written;
        } else {
          for (const auto& p : s.track->sent) numbers.push_back(p.header.sequence_number);
        }
        EXPECT_EQ(numbers, c.numbers);
        const bool sentinel = std::string_view(c.what) == "unanswered";
        const bool wrote = sentinel || std::string_view(c.what) == "second key";
        EXPECT_EQ(pump->counters().sentinel_pads, wrote ? 1U : 0U);
        if (sentinel && !release && s.track->sent.size() == 5) {
          const auto& pad = s.track->sent[4];
          EXPECT_EQ(pad.marshal_size(), 16U);
          EXPECT_EQ(pad.padding_size, 4);
          EXPECT_EQ(pad.header.timestamp, s.track->sent[2].header.timestamp);
          EXPECT_FALSE(pad.header.marker);
          EXPECT_EQ(s.track->sent_at[4] - s.track->sent_at[3], 1s) << "a second after the key's pad";
        }
        if (sentinel && release && s.rig.release->scopes.size() == 5) {
          EXPECT_EQ(s.rig.release->scopes[4].packet_class, kPaddingClass);
        }
      }(c, release));
    }
  }
}

// With the congestion controller pacing and idle tail discovery on, a unit
// nothing newer followed is followed by two pads, 100 ms and 250 ms after it.
TEST(TailSentinel, AnIdleUnitIsFollowedByTwoPadsWhileTheViewerHasNotShownIt) {
  const platform::env::Switch<bool>::ScopedOverride on(native_wire::kIdleTailDiscovery, true);
  const platform::env::Switch<bool>::ScopedOverride no_pad(native_wire::kKeyTailPadding, false);
  for (const bool presented : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool presented) -> rt::Task<void> {
      SCOPED_TRACE(presented ? "presented" : "unshown");
      SentinelRig s;
      auto pump = s.make(true);
      auto feeding = rt::spawn(
          feed(s, {{0ms, false, 1}}, 1s, [presented](SentinelRig& r) { r.presentation->presented = presented; }));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const std::vector<std::uint16_t> plain{100, 101, 102}, padded{100, 101, 102, 103, 104};
      EXPECT_EQ(s.rig.release->written, presented ? plain : padded);
      EXPECT_EQ(pump->counters().sentinel_pads, presented ? 0U : 2U);
      if (!presented && s.rig.release->written_at.size() == 5) {
        const auto& at = s.rig.release->written_at;
        EXPECT_EQ(at[3] - at[2], 100ms);
        EXPECT_EQ(at[4] - at[3], 150ms);
      }
      EXPECT_FALSE(pump->sentinel().pending());
    }(presented));
  }
  // Without the controller pacing, no idle tail.
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SentinelRig s;
    auto pump = s.make(false);
    auto feeding = rt::spawn(feed(s, {{0ms, false, 1}}, 1s));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(pump->counters().sentinel_pads, 0U);
  }());
}

// The presentation quiet repair reads: every unit unshown (its frames
// beyond what was presented) until `shown` is set.
struct QuietPresentation final : native_presentation::Presentation {
  bool shown = false;
  bool available() const override { return true; }
  std::optional<native_presentation::Anchor> recovery_anchor(std::uint64_t src_gen, std::uint32_t fid) const override {
    return native_presentation::Anchor{.src_gen = src_gen, .position = fid, .frame = fid};
  }
  bool recovery_presented(const native_presentation::Anchor&, rt::Instant) const override { return shown; }
  native_presentation::LossAnchor loss_anchor(std::uint32_t ts, rt::Instant) const override {
    if (shown) return {.kind = native_presentation::LossAnchor::Kind::Presented};
    return {.kind = native_presentation::LossAnchor::Kind::Completed,
            .anchor = {.src_gen = 0, .position = 1'000'000U + ts, .frame = ts}};
  }
  bool presented_exact(std::uint64_t, std::uint32_t) const override { return shown; }
};

// With quiet repair on, the last unit before a pause is resent unasked as
// RTX while the viewer has not shown it (100 ms after its write, again
// 250 ms later), and the episode's end asks for a key (NativeLag); a viewer
// that showed it gets nothing resent.
TEST(QuietRepair, TheLastUnitBeforeAPauseIsResentUnaskedUntilTheViewerShowsIt) {
  const platform::env::Switch<bool>::ScopedOverride on(native_quiet_pump::kQuietRepair, true);
  for (const bool shown : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool shown) -> rt::Task<void> {
      SCOPED_TRACE(shown ? "shown" : "unshown");
      ReleaseRig rig;
      auto rtx = std::make_shared<StampedRtx>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      auto presentation = std::make_shared<QuietPresentation>();
      std::vector<KeyReason> requests;
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = rig.track,
                         .request_keyframe =
                             [&requests](KeyReason r) {
                               requests.push_back(r);
                               return false;
                             },
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 100,
                         .admit = {.gate_admits = [] { return true; }},
                         .release = rig.release};
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      deps.rtx = slot;
      deps.presentation_view = presentation;
      deps.chain_source = [] { return native_presentation::SourceIdentity{}; };
      deps.chain_src_gen = [] { return std::uint64_t{0}; };
      deps.source_admission = true;
      deps.gate_observes_recovery = [] { return true; };
      // The RTX writes this case counts are its own.
      deps.first_packet_twice = false;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      const auto t0 = rt::now();
      auto feed = [](ReleaseRig& rig, QuietPresentation& p, bool shown, rt::Instant t0) -> rt::Task<void> {
        // A key and 39 deltas 10 ms apart: enough copy credit for two copies.
        (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, t0, 1));
        for (std::uint32_t i = 1; i < 40; ++i) {
          co_await rt::sleep_until(t0 + i * 10ms);
          (void)rig.ch.first.send(release_unit(600, false, rt::now(), i + 1));
        }
        co_await rt::sleep(20ms);
        p.shown = shown;
        co_await rt::sleep_until(t0 + 1500ms);
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, *presentation, shown, t0));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const std::uint16_t last = rig.release->written.empty() ? 0 : rig.release->written.back();
      EXPECT_EQ(rig.release->written.size(), 42U);
      if (shown) {
        EXPECT_TRUE(rtx->written.empty());
        EXPECT_EQ(pump->counters().quiet_repairs, 0U);
        co_return;
      }
      if (rtx->written.size() != 2U) {
        ADD_FAILURE() << rtx->written.size() << " quiet repairs";
        co_return;
      }
      const rt::Instant last_at = rig.release->written_at.back();
      for (const auto& [packet, at] : rtx->written) {
        EXPECT_EQ(packet.header.ssrc, 0x7777U);
        EXPECT_EQ((packet.payload_view()[0] << 8) | packet.payload_view()[1], last) << "the unit's last packet";
      }
      EXPECT_EQ(rtx->written[0].second - last_at, 100ms);
      EXPECT_EQ(rtx->written[1].second - rtx->written[0].second, 250ms);
      EXPECT_EQ(pump->counters().quiet_repairs, 2U);
      EXPECT_NE(std::ranges::find(requests, KeyReason::NativeLag), requests.end())
          << "the episode's end asks for a key";
    }(shown));
  }
}

// A presentation that has covered one frame, once the test says which.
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
    auto rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
    rtx->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .media_ssrc = kStreamSsrc, .payload_type = 113});
    auto book = std::make_shared<native_rtp_feedback::SendBookCell>();
    book->lock().book.repair_rtt.selected_route("route-a", rt::now());
    auto padding = std::make_shared<native_padding_policy::Slot>();
    EXPECT_TRUE(padding->configure_rtx(3));
    auto presentation = std::make_shared<CoveringPresentation>();
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = rig.track,
                       .target_bps = [] { return 4'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 100,
                       .admit = {.gate_admits = [] { return true; }},
                       .release = rig.release};
    deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    deps.rtx = rtx;
    deps.send_book = book;
    deps.padding_slot = padding;
    deps.presentation_view = presentation;
    deps.source_work_open = [] { return true; };
    deps.chain_source = [] {
      return native_presentation::SourceIdentity{.kind = native_presentation::SourceIdentity::Kind::Display, .id = 2};
    };
    deps.chain_src_gen = [] { return std::uint64_t{5}; };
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
