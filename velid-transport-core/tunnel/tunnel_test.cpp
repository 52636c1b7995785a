// The relay open record's parser and the ticket registry's once-only rule.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/tunnel/open_frame.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_transport_core::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(OpenFrame, ParserTable) {
  struct Case {
    const char* what;
    Bytes body;
    const char* error;  // null: parses
    std::string service;
    Bytes metadata;
  };
  const Case cases[] = {
      {"empty", {}, "http-relay first frame too short for service_id length", "", {}},
      {"one byte", {0x05}, "http-relay first frame too short for service_id length", "", {}},
      {"id cut short", {0x05, 0x00, 'a', 'b', 'c', 'd'}, "http-relay service_id length exceeds frame", "", {}},
      {"id then one byte", {0x02, 0x00, 'h', 'i', 0x07}, nullptr, "hi", {}},
      {"id only", {0x02, 0x00, 'h', 'i'}, nullptr, "hi", {}},
      {"metadata cut short",
       {0x01, 0x00, 's', 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "http-relay metadata length exceeds frame",
       "",
       {}},
      {"metadata and trailing bytes ignored",
       {0x01, 0x00, 's', 0x02, 0x00, 0xAA, 0xBB, 0xCC},
       nullptr,
       "s",
       {0xAA, 0xBB}},
      {"empty id", {0x00, 0x00}, nullptr, "", {}},
      {"not utf-8", {0x02, 0x00, 0xC3, 0x28}, "http-relay service_id not utf-8", "", {}},
  };
  for (const Case& c : cases) {
    auto r = parse_open_frame(c.body);
    ASSERT_EQ(r.has_value(), c.error == nullptr) << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      EXPECT_EQ(r->service_id, c.service) << c.what;
      EXPECT_EQ(r->metadata, c.metadata) << c.what;
    }
  }
  // The UTF-8 refusal keeps the decoder's complaint as its cause.
  auto bad = parse_open_frame(Bytes{0x01, 0x00, 0xFF});
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().cause(), nullptr);
}

TEST(TunnelRegistry, TicketsRedeemOnceAndExpire) {
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([]() -> platform::runtime::Task<void> {
    TunnelRegistry registry;
    TunnelTicket live{};
    live[0] = 1;
    TunnelTicket stale{};
    stale[0] = 2;
    const std::vector<SocketAddr> targets{{"127.0.0.1", 9}, {"::1", 10}};
    registry.insert(live, targets, platform::runtime::now() + 120s);
    registry.insert(stale, targets, platform::runtime::now() + 1s);
    co_await platform::runtime::sleep(1s);  // the stale ticket's expiry is now
    EXPECT_EQ(registry.redeem(live), targets);
    EXPECT_FALSE(registry.redeem(live));   // once
    EXPECT_FALSE(registry.redeem(stale));  // at its expiry: refused
    EXPECT_FALSE(registry.redeem(stale));  // and gone
    EXPECT_EQ(targets[1].to_string(), "[::1]:10");
  }());
}

TEST(AdmissionState, SlotsArePerServiceAndKept) {
  AdmissionState state;
  auto a = state.slot("svc");
  a->active = 3;
  EXPECT_EQ(state.slot("svc"), a);
  EXPECT_NE(state.slot("other"), a);
  EXPECT_EQ(state.max_per_service(), 256U);
}

}  // namespace
}  // namespace velid_transport_core::tunnel
