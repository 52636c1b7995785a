#include "velid-expose/node.h"

#include <gtest/gtest.h>

namespace velid_expose::node {
namespace {

namespace rt = platform::runtime;

gate::NameApprover anyone() {
  return [](velid_transport_core::tunnel::PeerContext) -> rt::Task<gate::Approval> { co_return gate::Approval{}; };
}
gate::ServiceHandler empty() {
  return [](platform::http::Request) -> rt::Task<gate::HandlerResult> { co_return gate::RelayResponse{}; };
}

TEST(ExposeNodeTest, NamesAccumulateOnceAndTheRouteControlNameIsNeverAdvertised) {
  ExposeNode node;
  auto rx = node.watch_exposed();
  node.expose_http(std::string(kRouteControl), anyone(), empty());
  EXPECT_TRUE(node.targets()->get(std::string(kRouteControl))) << "served like any name";
  EXPECT_FALSE(*rx.has_changed()) << "but not advertised";

  node.expose_http("signaling", anyone(), empty());
  const auto first = node.targets()->get("signaling");
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), Exposed{"signaling"});
  node.expose_http("signaling", anyone(), empty());
  EXPECT_FALSE(*rx.has_changed()) << "exposing again wakes nobody";
  EXPECT_NE(node.targets()->get("signaling"), first) << "the later acceptor replaces the earlier";
}

}  // namespace
}  // namespace velid_expose::node
