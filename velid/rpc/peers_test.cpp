#include "velid/rpc/peers.h"

#include <gtest/gtest.h>

namespace velid::rpc::peers {
namespace {

using velid_transport_core::CoreClosedInfo;
using velid_transport_core::CoreClosedKind;

CoreClosedInfo closed_as(CoreClosedKind kind, std::optional<std::uint64_t> code = std::nullopt) {
  CoreClosedInfo info;
  info.kind = kind;
  info.code = code;
  return info;
}

class OneSource final : public auth::AttributeSource {
 public:
  std::optional<std::pair<auth::Attributes, std::uint64_t>> attributes(const std::string& peer) override {
    if (peer != "vouched") return std::nullopt;
    return std::make_pair(auth::Attributes{{"velid.role", "x"}}, std::uint64_t{1});
  }
  std::shared_ptr<const admission::CallerAdmission> admission(const std::string& /*caller*/) override {
    return nullptr;
  }
};

TEST(PeerLedgerTest, OneJoinAndOneLeavePerPeer) {
  PeerLedger ledger{auth::AttributeStore()};
  auto rx = ledger.subscribe();
  ledger.opened(1, "p", "velid/1");
  ledger.opened(2, "p", "velid/1");
  ledger.closed(1, "p", closed_as(CoreClosedKind::TimedOut), false);
  EXPECT_TRUE(ledger.entry("p").has_value());
  ledger.closed(2, "p", closed_as(CoreClosedKind::ApplicationClosed, 503), false);
  ledger.closed(3, "never", closed_as(CoreClosedKind::Other), false);  // no entry: ignored

  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Joined>(*first));
  EXPECT_EQ(std::get<Joined>(*first).protocol, "velid/1");
  auto second = rx.try_recv();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<Left>(*second));
  EXPECT_EQ(std::get<Left>(*second).reason, LeaveReason::Drained) << "a 503 close from the peer";
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(ledger.entry("p").has_value());
}

TEST(PeerLedgerTest, RolesAreTrimmedSortedAndResolvedOnce) {
  auth::AttributeStore store;
  store.set_peer_attributes("p", {{"velid.role", " b ,, a ,"}});
  PeerLedger ledger(store);
  auto rx = ledger.subscribe();
  ledger.opened(1, "p", "velid/1");
  store.set_peer_attributes("p", {{"velid.role", "c"}});
  ledger.opened(2, "p", "velid/1");  // the roles are not refreshed
  auto joined = rx.try_recv();
  ASSERT_TRUE(joined.has_value());
  const PeerIdentity& id = std::get<Joined>(*joined).identity;
  EXPECT_EQ(id.roles, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(id.sourced_by, std::nullopt);
  EXPECT_EQ(ledger.entry("p")->identity.roles, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ledger.entry("p")->connections, 2U);
}

TEST(PeerLedgerTest, LeaveReasons) {
  auth::AttributeStore plain;
  auth::AttributeStore sourced;
  sourced.set_source(std::make_shared<OneSource>());
  struct Row {
    CoreClosedKind kind;
    std::optional<std::uint64_t> code;
    bool drain_closed;
    bool with_source;
    std::string peer;
    LeaveReason reason;
  };
  const std::vector<Row> rows{
      {CoreClosedKind::TimedOut, std::nullopt, true, false, "p", LeaveReason::TimedOut},
      {CoreClosedKind::LocallyClosed, std::nullopt, true, false, "p", LeaveReason::Drained},
      {CoreClosedKind::LocallyClosed, std::nullopt, false, true, "gone", LeaveReason::Revoked},
      {CoreClosedKind::LocallyClosed, std::nullopt, false, true, "vouched", LeaveReason::Closed},
      {CoreClosedKind::LocallyClosed, std::nullopt, false, false, "p", LeaveReason::Closed},
      {CoreClosedKind::ApplicationClosed, 503, false, false, "p", LeaveReason::Drained},
      {CoreClosedKind::ApplicationClosed, 0, false, false, "p", LeaveReason::Closed},
      {CoreClosedKind::Other, std::nullopt, false, false, "p", LeaveReason::ConnectionError},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    PeerLedger ledger(r.with_source ? sourced : plain);
    EXPECT_EQ(ledger.leave_reason(r.peer, closed_as(r.kind, r.code), r.drain_closed), r.reason) << "row " << i;
  }
}

TEST(PeerLedgerTest, SourcedPeerCarriesItsId) {
  auth::AttributeStore store;
  store.set_source(std::make_shared<OneSource>());
  PeerLedger ledger(store);
  ledger.opened(1, "vouched", "velid/1");
  EXPECT_EQ(ledger.entry("vouched")->identity.sourced_by, std::optional<std::string>("vouched"));
  EXPECT_EQ(ledger.entry("vouched")->identity.roles, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace velid::rpc::peers
