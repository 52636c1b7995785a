#include "host/carriers/carrier_web_dc/custody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/physical.h"
#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/carriers/carrier_web_dc/testing/in_runtime.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/certificate.h"

namespace tavric_host::carrier_web_dc::custody {
namespace {

namespace rt = platform::runtime;
using testing::in_runtime;
namespace web = platform::webrtc;
namespace sctp = platform::webrtc::sctp;
using namespace std::chrono_literals;

constexpr std::string_view kUdp = "(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2";

// An admission on a quoted UDP route (overhead 28) with its accounting
// installed, and one media unit's worth of work to prepare messages from.
struct Books {
  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>();
  std::shared_ptr<AssociationAdmission> adm = AssociationAdmission::create(port);
  std::shared_ptr<SelectedRoute> route = std::make_shared<SelectedRoute>();
  std::optional<WorkReservation> work;
  physical::Unit unit;
  Books() {
    adm->bind_route(route);
    route->note_pair(std::string(kUdp));
    adm->refresh_physical_accounting();
    work.emplace(*adm->commit(1 << 20, std::nullopt));
    unit = **physical::physical_unit(
        *work, [] { return true; }, 0, std::nullopt, rt::now() + 10s, 150ms);
  }
  std::shared_ptr<MessageState> message(std::vector<FragmentGeometry> g) {
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> quotes;
    for (const auto& f : g) {
      bytes += f.user_bytes;
      quotes.push_back(f.chunk_bytes + 50);
    }
    std::shared_ptr<Accounting> account = *unit->prepare(bytes, g, quotes);
    return *prepare_fragments(account, g);
  }
  AdmissionCounters counters() const { return adm->counters(); }
};

sctp::DataChunk data_of(const std::shared_ptr<MessageState>& m, std::size_t index, std::uint64_t chunk_bytes,
                        std::size_t user_bytes) {
  sctp::DataChunk d;
  d.user_data.assign(user_bytes, 0xab);
  d.custody = std::make_shared<sctp::CustodyFragment>(sctp::CustodyFragment{m, index, chunk_bytes});
  return d;
}

// One DATA chunk of weight 1,216 beside a SACK with 12 value bytes: the
// SACK is 16 untracked bytes, and one 1,300-byte datagram at overhead 28
// costs 1,328, of which floor(1328 x 1216 / 1232) = 1,310 go to the part
// and 18 to the association's protocol owner.
TEST(PacketCustody, SplitsTheDatagramCostByWeight) {
  in_runtime([] {
    Books p;
    auto m = p.message({{1200, 1216}});
    sctp::Packet packet;
    packet.chunks.emplace_back(sctp::SackChunk{});
    packet.chunks.emplace_back(data_of(m, 0, 1216, 1200));
    SctpPacketObserver observer(PacketCustody::from_packet(packet), p.port->installed);
    EXPECT_EQ(p.counters().left_pending_bytes, 1200u);
    const std::size_t sizes[] = {1300};
    ASSERT_TRUE(observer.prepare(sizes));
    EXPECT_EQ(p.counters().message_charge_bytes, 1310u);
    EXPECT_EQ(p.counters().required_charge_bytes, 18u);
    observer.finish(web::WriteOutcome::written);
    auto c = p.counters();
    EXPECT_EQ(c.stats[0].written_bytes, 1310u);
    EXPECT_EQ(c.stats[physical::kProtocolClass].written_bytes, 18u);
    EXPECT_EQ(c.message_charge_bytes + c.required_charge_bytes + c.left_pending_bytes, 0u);
    EXPECT_FALSE(c.sticky[1] || c.sticky[2]);  // priced on a known UDP route
  });
}

TEST(PacketCustody, UntrackedBytesOfEveryChunkKind) {
  struct Case {
    sctp::Chunk chunk;
    std::uint64_t untracked;
  };
  const Case cases[] = {
      {sctp::SackChunk{}, 16},
      {sctp::SackChunk{.gap_blocks = {{2, 3}}}, 20},
      {sctp::HeartbeatChunk{.info = web::Bytes(5, 1)}, 16},  // 4 + (4 + 5), padded
  };
  for (const Case& c : cases) {
    sctp::Packet packet;
    packet.chunks.push_back(c.chunk);
    EXPECT_EQ(PacketCustody::from_packet(packet).untracked_bytes(), c.untracked);
  }
}

TEST(PacketCustody, OnlyDataGivesTheLastPartTheRemainder) {
  in_runtime([] {
    Books p;
    auto m = p.message({{1000, 1016}, {1000, 1016}, {100, 116}});
    sctp::Packet packet;
    for (std::size_t i = 0; i < 3; ++i)
      packet.chunks.emplace_back(data_of(m, i, i < 2 ? 1016 : 116, i < 2 ? 1000 : 100));
    PacketCustody custody = PacketCustody::from_packet(packet);
    const std::size_t sizes[] = {1000};
    ASSERT_EQ(custody.prepare(sizes, 28, p.port->installed->accounting.get()), PriceResult(Priced::ok));
    // 1028 x 1016 / 2148 = 486 each; the last takes 1028 - 972 = 56.
    EXPECT_EQ(p.counters().message_charge_bytes, 1028u);
    EXPECT_EQ(p.counters().required_charge_bytes, 0u);  // no protocol attempt
    auto twice = custody.prepare(sizes, 28, p.port->installed->accounting.get());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "invalid custody prepare");
    custody.finish(kWritten);
    EXPECT_EQ(p.counters().stats[0].written_bytes, 1028u);
    EXPECT_EQ(p.counters().stats[0].written, 3u);
  });
}

TEST(PacketCustody, RetransmissionIsChargedAsAResend) {
  in_runtime([] {
    Books p;
    auto m = p.message({{1200, 1216}});
    sctp::Packet packet;
    packet.chunks.emplace_back(data_of(m, 0, 1216, 1200));
    { SctpPacketObserver first(PacketCustody::from_packet(packet), p.port->installed); }  // dropped: Failed
    EXPECT_EQ(p.counters().stats[0].failed, 1u);
    SctpPacketObserver again(PacketCustody::from_packet(packet), p.port->installed);
    const std::size_t sizes[] = {1253};
    ASSERT_TRUE(again.prepare(sizes));
    again.finish(web::WriteOutcome::written);
    EXPECT_EQ(p.counters().stats[physical::kResendClass].written_bytes, 1281u);
  });
}

TEST(PacketCustody, RefusalsSendNothing) {
  in_runtime([] {
    Books p;
    const std::size_t big[] = {70000};
    DtlsControlObserver control(p.port->installed);
    auto r = control.prepare(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DTLS control datagram size invalid");

    // Without an installed accounting a packet with custody is refused.
    auto m = p.message({{1200, 1216}});
    sctp::Packet packet;
    packet.chunks.emplace_back(data_of(m, 0, 1216, 1200));
    SctpPacketObserver orphan(PacketCustody::from_packet(packet), std::nullopt);
    const std::size_t sizes[] = {1300};
    EXPECT_EQ(orphan.prepare(sizes), std::unexpected(std::string("SCTP physical owner missing")));

    // After the route moves the installed accounting is not accountable.
    auto m2 = p.message({{1200, 1216}});
    sctp::Packet packet2;
    packet2.chunks.emplace_back(data_of(m2, 0, 1216, 1200));
    SctpPacketObserver stale(PacketCustody::from_packet(packet2), p.port->installed);
    p.route->note_pair("(local) udp relay 10.0.0.9:1 <-> (remote) udp host 127.0.0.1:2");
    EXPECT_EQ(stale.prepare(sizes), std::unexpected(std::string(kNotAccountable)));
  });
}

TEST(MessageState, AbandoningFinishesWhatIsLeft) {
  in_runtime([] {
    Books p;
    auto m = p.message({{1000, 1016}, {1000, 1016}});
    OwnedCharge taken = m->take(0);
    m->abandon();
    m->abandon();
    EXPECT_EQ(p.counters().stats[0].abandoned, 1u);
    taken.finish(kWritten);
    EXPECT_EQ(p.counters().stats[0].written, 1u);
    EXPECT_EQ(p.counters().message_charge_bytes, 0u);
  });
}

// --- over two associations in memory ---

// Hands each datagram to the peer and counts what our side put on the wire.
class CountingLink final : public web::DatagramLink {
 public:
  CountingLink(rt::mpsc::UnboundedSender<web::Bytes> peer, std::shared_ptr<std::atomic<std::uint64_t>> bytes,
               std::shared_ptr<std::atomic<bool>> counting)
      : peer_(std::move(peer)), bytes_(std::move(bytes)), counting_(std::move(counting)) {}
  web::Result<void> send(web::ByteView d) override {
    if (bytes_ && counting_->load()) {
      bytes_->fetch_add(d.size() + 28);
      // Every ninth of our datagrams is lost past the wire, so some DATA is
      // sent again.
      if (++sent_ % 9 == 0) return {};
    }
    (void)peer_.send(web::Bytes(d.begin(), d.end()));
    return {};
  }

 private:
  rt::mpsc::UnboundedSender<web::Bytes> peer_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
  std::shared_ptr<std::atomic<bool>> counting_;
  std::uint64_t sent_ = 0;
};

class SctpPort final : public AssociationPort {
 public:
  SctpPort(sctp::SctpTransport* t, std::shared_ptr<AccountingSlot> slot) : t_(t), slot_(std::move(slot)) {}
  std::optional<OutboundSnapshot> outbound_queue_snapshot() const override { return t_->outbound_queue_snapshot(); }
  void set_physical_accounting(PhysicalAccounting a) override { slot_->set(std::move(a)); }

 private:
  sctp::SctpTransport* t_;
  std::shared_ptr<AccountingSlot> slot_;
};

std::uint64_t written_total(const AdmissionCounters& c) {
  std::uint64_t sum = 0;
  for (const auto& s : c.stats) sum += s.written_bytes;
  return sum;
}

// Messages with custody over a real association losing some of our
// datagrams: every datagram our side sends from the moment the accounting is
// installed (DATA, retransmissions, SACKs, DTLS's own writes) is charged, so
// the Written bytes of all classes equal the datagram bytes plus 28 a
// datagram, retransmissions in their own class; a 131,072-byte message is
// admitted whole and one byte more is refused; closing with custody queued
// abandons it and every counter returns to 0.
TEST(CustodyOverAssociation, WrittenBytesEqualTheWire) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto counted = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto counting = std::make_shared<std::atomic<bool>>(false);
    auto ca = *web::DtlsCertificate::generate();
    auto cb = *web::DtlsCertificate::generate();
    auto [to_a, a_in] = rt::mpsc::unbounded_channel<web::Bytes>();
    auto [to_b, b_in] = rt::mpsc::unbounded_channel<web::Bytes>();
    auto dtls_a = std::move(*web::DtlsTransport::start(
        {.dtls = {.role = web::DtlsRole::client, .certificate = ca, .remote_fingerprint = cb->fingerprint()}},
        std::make_shared<CountingLink>(to_b, counted, counting), std::move(a_in)));
    auto dtls_b = std::move(*web::DtlsTransport::start(
        {.dtls = {.role = web::DtlsRole::server, .certificate = cb, .remote_fingerprint = ca->fingerprint()}},
        std::make_shared<CountingLink>(to_a, nullptr, counting), std::move(b_in)));
    auto a = std::move(*sctp::SctpTransport::start({.active = true}, *dtls_a));
    auto b = std::move(*sctp::SctpTransport::start({.active = false}, *dtls_b));
    auto up_a = co_await a->established();
    auto up_b = co_await b->established();
    EXPECT_TRUE(up_a && up_b);

    // From here on a's datagrams are counted and charged.
    auto slot = std::make_shared<AccountingSlot>();
    auto port = std::make_shared<SctpPort>(a.get(), slot);
    auto adm = AssociationAdmission::create(port);
    auto route = std::make_shared<SelectedRoute>();
    adm->bind_route(route);
    route->note_pair(std::string(kUdp));
    adm->refresh_physical_accounting();
    attach_custody(slot, *a, *dtls_a);
    counting->store(true);

    std::optional<WorkReservation> work(*adm->commit(1 << 22, std::nullopt));
    auto unit = **physical::physical_unit(
        *work, [] { return true; }, 0, std::nullopt, rt::now() + 60s, 150ms);
    auto send = [&](std::size_t n) -> rt::Task<web::Result<void>> {
      auto g = *sctp::SctpTransport::message_geometry(n);
      std::vector<std::uint64_t> quotes;
      quotes.reserve(g.size());
      for (const auto& f : g) quotes.push_back(f.chunk_bytes + 45);
      auto account = unit->prepare(n, g, quotes);
      EXPECT_TRUE(account);
      auto write = write_with_custody(*a, 1, 53, web::Bytes(n, 7), false, sctp::ReliabilityLimit(), *account);
      co_return co_await std::move(write);
    };
    auto whole = co_await send(131072);
    EXPECT_TRUE(whole);
    auto too_large = write_with_custody(*a, 1, 53, web::Bytes(131073, 7), false, sctp::ReliabilityLimit(),
                                        std::make_shared<physical::ControlAccount>(1, adm));
    auto over = co_await std::move(too_large);
    EXPECT_FALSE(over);
    if (!over) EXPECT_EQ(over.error().code, web::ErrorCode::invalid_input);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(co_await send(16384));
    std::size_t got = 0;
    while (got < 131072 + 20 * 16384) {
      auto m = co_await b->recv();
      if (!m) break;
      got += m->data.size();
    }
    EXPECT_EQ(got, 131072u + 20 * 16384);
    // Data the other way, so that our side's SACKs are protocol bytes.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(b->send(1, 53, web::Bytes(3000, 1)));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await a->recv());
    co_await rt::sleep(1s);  // the last SACKs
    auto c = adm->counters();
    EXPECT_GT(c.stats[0].written_bytes, got);
    EXPECT_GT(c.stats[physical::kProtocolClass].written, 0u);
    EXPECT_GT(c.stats[physical::kResendClass].written, 0u);
    EXPECT_EQ(c.stats[0].failed + c.stats[0].dropped, 0u);
    EXPECT_EQ(written_total(c), counted->load());
    EXPECT_EQ(c.message_charge_bytes + c.required_charge_bytes, 0u);

    // Queue more than the peer will take, then end the association.
    b->abort("test");
    for (int i = 0; i < 4; ++i) (void)co_await send(16384);
    co_await a->ended();
    c = adm->counters();
    EXPECT_GT(c.stats[0].abandoned, 0u);
    EXPECT_EQ(c.message_charge_bytes, 0u);
    EXPECT_EQ(c.required_charge_bytes, 0u);
    EXPECT_EQ(c.left_pending_bytes, 0u);
    EXPECT_EQ(c.reserved_bytes, 0u);
    co_return;
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc::custody
