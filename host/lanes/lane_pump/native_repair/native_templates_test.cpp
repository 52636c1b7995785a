#include "host/lanes/lane_pump/native_repair/native_templates.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_templates {
namespace {

namespace rt = platform::runtime;
namespace rtp = platform::webrtc::rtp;
using namespace std::chrono_literals;

constexpr std::uint32_t kMediaSsrc = 0x1111, kRtxSsrc = 0x2222, kTs = 6000;

class NullWriter final : public platform::webrtc::media::RtpWriter {
 public:
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet p) override { co_return p.marshal_size(); }
};

class Lease final : public native_repair_history::OwnedLease {
 public:
  explicit Lease(const rtp::Packet& p, bool settled = false, std::uint64_t id = 0)
      : header_(p.header), settled_(settled), id_(id) {}
  std::uint64_t original_id() const override { return id_ ? id_ : OwnedLease::original_id(); }
  std::uint32_t ssrc() const override { return header_.ssrc; }
  std::uint16_t sequence() const override { return header_.sequence_number; }
  std::uint32_t timestamp() const override { return header_.timestamp; }
  rt::Task<std::expected<void, std::string>> retire(bool) override { co_return std::expected<void, std::string>{}; }
  void abandon(std::string) override {}
  bool settled() const override { return settled_; }
  std::expected<std::int64_t, std::string> deadline(Instant) const override { return 0; }
  rt::Task<std::expected<native_repair_history::RepairVerdict, std::string>> write_repair(
      native_repair_history::LeaseRepair) override {
    co_return native_repair_history::RepairRetired{};
  }

 private:
  rtp::Header header_;
  bool settled_;
  std::uint64_t id_;
};

rtp::Packet packet(std::uint16_t seq, std::size_t payload, std::uint32_t ts = kTs) {
  rtp::Packet p;
  p.header = {.payload_type = 112, .sequence_number = seq, .timestamp = ts, .ssrc = kMediaSsrc};
  p.payload = rtp::share(rtp::Bytes(payload, 0x33));
  return p;
}

struct Rig {
  std::shared_ptr<NullWriter> writer = std::make_shared<NullWriter>();
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
  std::shared_ptr<native_rtp_feedback::SendBookCell> book = std::make_shared<native_rtp_feedback::SendBookCell>();
  std::shared_ptr<native_padding_policy::Slot> slot = std::make_shared<native_padding_policy::Slot>();
  NativeRepairHistory history{true, nullptr, std::nullopt};
  bool game = false;
  SourceState source{.generation = 5, .kind = 1, .id = 9};
  TemplatePorts ports;

  Rig() {
    EXPECT_TRUE(slot->configure_rtx(3));
    rtx->set({.writer = writer, .ssrc = kRtxSsrc, .media_ssrc = kMediaSsrc, .payload_type = 113});
    book->lock().book.repair_rtt.selected_route("route-a", rt::now());
    ports = {.send_book = book,
             .rtx = rtx,
             .slot = slot,
             .game_mode = [this] { return game; },
             .source = [this] { return source; },
             .source_work_open = [] { return true; },
             .clock = [] { return rt::now(); }};
  }
  rt::Task<void> owned(rtp::Packet p, Instant at, bool settled = false) {
    auto lease = std::make_unique<Lease>(p, settled);
    EXPECT_TRUE(co_await history.push_written_owned(std::move(p), at, std::move(lease)));
  }
};

TEST(DiscoveryTemplate, TheSmallestOwnedPacketOfTheCoveredFrameTheNewerOnTies) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    co_await rig.owned(packet(1, 100, kTs - 3000), rt::now());  // an older frame
    co_await rig.owned(packet(2, 1200), rt::now());
    co_await rig.owned(packet(3, 300), rt::now());
    co_await rig.owned(packet(4, 300), rt::now());
    co_await rig.owned(packet(5, 900), rt::now());
    rig.history.insert_written(packet(6, 10), rt::now());  // not owned
    auto pad = packet(7, 0);
    co_await rig.owned(pad, rt::now());  // empty payload
    EXPECT_EQ(discovery_choice(rig.history, kTs), 4);
    EXPECT_FALSE(discovery_choice(rig.history, kTs + 3000));
    const CoveredOriginal covered{.source_generation = 5, .rtp_timestamp = kTs};
    EXPECT_TRUE(refresh_discovery_template(rig.history, rig.ports, covered));
    const auto held = rig.slot->covered();
    EXPECT_TRUE(held && held->entry().parent.recorded_seq == 4);
    EXPECT_FALSE(refresh_discovery_template(rig.history, rig.ports, covered)) << "unchanged: not republished";
  }());
}

TEST(CurrentTemplate, NotPublishedPastTheBoundOrForAPaddingOrSettledOriginal) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    co_await rig.owned(packet(10, 500), rt::now() - 1500ms);  // bound 1 s without a round trip
    EXPECT_FALSE(publish_padding_template_kind(rig.history, 10, 5, rig.ports, TemplateKind::Current));
    EXPECT_TRUE(publish_padding_template_kind(rig.history, 10, 5, rig.ports, TemplateKind::Discovery));
    co_await rig.owned(packet(11, 500), rt::now(), /*settled=*/true);
    EXPECT_FALSE(publish_padding_template_kind(rig.history, 11, 5, rig.ports, TemplateKind::Current));
    rig.history.insert_written(packet(12, 500), rt::now());
    EXPECT_FALSE(publish_padding_template_kind(rig.history, 12, 5, rig.ports, TemplateKind::Current));
    EXPECT_FALSE(rig.slot->current(rt::now()));
  }());
}

TEST(CurrentTemplate, ItsCheckFailsOnGameModeSourceWriterOrRouteChange) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    co_await rig.owned(packet(20, 500), rt::now());
    // A frame of an older generation than the chain's is never valid.
    EXPECT_TRUE(publish_padding_template_kind(rig.history, 20, 4, rig.ports, TemplateKind::Current));
    EXPECT_FALSE(rig.slot->current(rt::now()));
    for (int change = 0; change < 5; ++change) {
      Rig fresh;
      co_await fresh.owned(packet(20, 500), rt::now());
      EXPECT_TRUE(publish_padding_template_kind(fresh.history, 20, 5, fresh.ports, TemplateKind::Current));
      EXPECT_TRUE(fresh.slot->current(rt::now()));
      if (change == 0) fresh.game = true;
      if (change == 1) fresh.source.generation = 6;
      if (change == 2) fresh.source.id = 10;
      if (change == 3) fresh.rtx->set({.writer = fresh.writer, .ssrc = kRtxSsrc + 1, .media_ssrc = kMediaSsrc});
      if (change == 4) fresh.book->lock().book.repair_rtt.selected_route("route-b", rt::now());
      EXPECT_FALSE(fresh.slot->current(rt::now())) << "change " << change;
    }
    // Evicting the original takes its template with it.
    Rig rig2;
    co_await rig2.owned(packet(0, 500), rt::now());
    EXPECT_TRUE(publish_padding_template_kind(rig2.history, 0, 5, rig2.ports, TemplateKind::Current));
    for (std::uint16_t s = 1; s <= native_repair_history::kHistoryLimit; ++s) {
      rig2.history.insert_written(packet(s, 10), rt::now());
    }
    EXPECT_FALSE(rig2.slot->current(rt::now()));
  }());
}

// The controller admits a probe or padding only of an original it still
// retains, looked up by the identity the template names: the lease's
// identity of the original, not where the history keeps the lease.
TEST(CurrentTemplate, ItNamesTheOriginalByItsLeasesIdentity) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    auto p = packet(30, 500);
    auto lease = std::make_unique<Lease>(p, false, 77);
    EXPECT_TRUE(co_await rig.history.push_written_owned(std::move(p), rt::now(), std::move(lease)));
    EXPECT_TRUE(publish_padding_template_kind(rig.history, 30, 5, rig.ports, TemplateKind::Current));
    const auto current = rig.slot->current(rt::now());
    EXPECT_TRUE(current && current->entry().parent.owner == 77u);
    EXPECT_TRUE(current && current->entry().rtx_header_bytes == 20u) << "the geometry the controller's probe takes";
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_templates
