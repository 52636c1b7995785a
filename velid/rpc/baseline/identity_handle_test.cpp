/*
 * Checks the exact JSON texts, the advertise and withdraw rules, the status wake-ups and the
 * reduction of services to entries. The texts are compared in full because withdrawing works by
 * text equality. The wake-up test must consume each stored notification before it provokes the
 * next, or an old one would pass for the new one. Most expectations read the state back through a
 * copy of the identity or through a second handle to the same cells.
 */
#include "velid/rpc/baseline/identity_handle.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::baseline {
namespace {

namespace rt = platform::runtime;
namespace sb = platform::serial::baseline;
using namespace std::chrono_literals;

// The id is a plain placeholder, since rendering copies it and computes nothing from it.
AdvertisedService entry(std::string name, std::int32_t version, std::string id = "ab") {
  return AdvertisedService{std::move(name), std::move(id), {"xlang"}, version, false};
}

// Collects each match and not just the first, so a duplicate attribute would show up as an extra
// element.
std::vector<std::string> texts_named_services(const NodeIdentity& id) {
  std::vector<std::string> out;
  for (const auto& a : id.attributes) {
    if (a.name != kServicesAttr) continue;
    const auto* t = a.value ? std::get_if<sb::TextValue>(&a.value->alt) : nullptr;
    out.push_back(t != nullptr ? t->value : "(not text)");
  }
  return out;
}

TEST(ServicesJson, ExactTextAndOrder) {
  const AdvertisedService one{"a.B", "ab", {"m"}, 1, false};
  EXPECT_EQ(services_json({one}, "n"), R"([{"channels":{"rpc":"n"},"contract_id":"ab","name":"a.B","pattern":"shared",)"
                                       R"("serialization_modes":["m"],"version":1}])");
  EXPECT_EQ(services_json({}, "n"), "[]");
  // Covers the edges of an entry: an empty mode list is written as [], a negative version as a
  // plain number, and the session flag changes only the pattern.
  const AdvertisedService session{"s", "cd", {}, -1, true};
  EXPECT_EQ(services_json({session}, "n"),
            R"([{"channels":{"rpc":"n"},"contract_id":"cd","name":"s","pattern":"session",)"
            R"("serialization_modes":[],"version":-1}])");
  EXPECT_EQ(list_pseudo_services({"http:a"}),
            std::vector<std::string>{R"({"channels":{},"contract_id":"http","name":"http:a","pattern":"shared",)"
                                     R"("serialization_modes":[],"version":0})"});
}

TEST(NodeIdentityHandle, AdvertiseOnceWithdrawOnlyWhatWasAdvertised) {
  NodeIdentityHandle h(NodeIdentity{.node_id = "n"});
  h.advertise_services({});
  EXPECT_TRUE(h.get().attributes.empty());  // an empty list writes nothing
  const std::vector<AdvertisedService> first{entry("a", 1), entry("b", 1)};
  h.advertise_services(first);
  h.advertise_services({entry("c", 1)});  // a second advertisement changes nothing
  // The expected text uses "n" as the channel because the handle takes the channel from its node
  // id.
  ASSERT_EQ(texts_named_services(h.get()), std::vector<std::string>{services_json(first, "n")});
  h.withdraw_services({entry("b", 1), entry("a", 1)});  // another order: another text
  EXPECT_EQ(texts_named_services(h.get()).size(), 1U);
  h.withdraw_services(first);
  EXPECT_TRUE(texts_named_services(h.get()).empty());

  // A configured attribute of that name that is no text survives both.
  NodeIdentity configured{.node_id = "n"};
  // Three shapes the text search has to step over: an unrelated number, a number under the
  // services name, and an attribute with no value.
  configured.attributes = {Attr{"x", Value{sb::IntValue{1}}}, Attr{"velid.services", Value{sb::IntValue{5}}},
                           Attr{"y", {}}};
  NodeIdentityHandle c(configured);
  c.advertise_services(first);
  c.withdraw_services(first);
  // An empty list renders as "[]", so this would remove an attribute with exactly that text; here
  // there is none.
  c.withdraw_services({});
  EXPECT_EQ(c.get().attributes, configured.attributes);
  // Pseudo services never reach the stored attributes.
  c.set_pseudo_services({"http:a"});
  c.set_pseudo_services({});
  EXPECT_TRUE(c.pseudo_services().empty());
  EXPECT_EQ(c.get().attributes, configured.attributes);
}

TEST(NodeIdentityHandle, StatusTextsAndWakeUps) {
  EXPECT_EQ(status_from_text("ready"), NodeStatus::Ready);
  for (const char* other : {"Ready", "", "unknown", "ready "}) EXPECT_EQ(status_from_text(other), std::nullopt);
  // The text is set in the identity directly, because `set_status` can write only the four known
  // texts.
  NodeIdentityHandle unknown(NodeIdentity{.status = "Ready"});
  EXPECT_EQ(unknown.status(), std::nullopt);

  // The closure captures nothing, so the coroutine depends on no state outside its own frame.
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    NodeIdentityHandle h(NodeIdentity{});
    NodeIdentityHandle copy = h;  // copies share everything
    // Woken within a bound, or not at all.
    auto woke = [](const NodeIdentityHandle& x) -> rt::Task<bool> {
      // A successful wait uses up the stored notification, so every true result also clears the
      // way for the next check.
      auto waited = co_await rt::timeout(50ms, x.changed());
      co_return waited.has_value();
    };
    // `Degraded` is left out, as `mark_ready` does not move away from it; it is checked after the
    // loop.
    for (NodeStatus from : {NodeStatus::Starting, NodeStatus::Ready, NodeStatus::Draining}) {
      h.set_status(from);
      // Consumes the notification of `set_status`. If it stayed stored, the check after
      // `mark_ready` would pass even if `mark_ready` woke nobody.
      EXPECT_TRUE(co_await woke(copy));
      copy.mark_ready();
      EXPECT_EQ(h.status(), NodeStatus::Ready);
      EXPECT_TRUE(co_await woke(h)) << status_text(from);  // each call wakes, "ready" already or not
    }
    h.set_status(NodeStatus::Degraded);
    // Clears the stored notification again, so the false result below can only mean that
    // `mark_ready` stayed silent.
    EXPECT_TRUE(co_await woke(h));
    h.mark_ready();
    EXPECT_EQ(h.status(), NodeStatus::Degraded);
    EXPECT_FALSE(co_await woke(h));  // "degraded" stays, nobody is woken
    // Two changes with nobody waiting leave one notification: the first wait completes, the second
    // runs into the time bound.
    h.set_status(NodeStatus::Ready);
    h.set_status(NodeStatus::Draining);
    EXPECT_TRUE(co_await woke(h));  // at most one stored
    EXPECT_FALSE(co_await woke(h));
  }());
}

TEST(AdvertisedService, FromServedAndRuntimeDescribedServices) {
  testing::EchoService echo("acme.Echo", 3);
  auto shared = AdvertisedService::from_dispatch(echo, false);
  // Same service, only the flag differs, so different ids below can come only from the scoped
  // contract.
  auto session = AdvertisedService::from_dispatch(echo, true);
  // Must stop the test on failure, since the lines below dereference both results.
  ASSERT_TRUE(shared && session);
  EXPECT_EQ(shared->name, "acme.Echo");
  EXPECT_EQ(shared->version, 3);
  EXPECT_EQ(shared->serialization_modes, std::vector<std::string>{"xlang"});
  EXPECT_EQ(shared->contract_id.size(), 64U);
  EXPECT_NE(shared->contract_id, session->contract_id);  // re-scoped first
  EXPECT_TRUE(session->session);
  // Built without contract artifacts, so there is no contract to compute an id from.
  EXPECT_FALSE(AdvertisedService::from_dispatch(testing::EchoService("bare", 1, false), false).has_value());
  dynamic::DynamicService raw;
  raw.name = "r";
  raw.version = 1;
  // The raw flag is tested before the contract id is asked for, so the remaining fields can keep
  // their defaults.
  raw.raw = true;
  EXPECT_FALSE(AdvertisedService::from_dynamic(raw).has_value());
}

}  // namespace
}  // namespace velid::rpc::baseline
