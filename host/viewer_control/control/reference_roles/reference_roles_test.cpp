/*
 * Drives ReferenceRoles on virtual time, against a started session registry except in the last
 * test, which has none. open_page builds a registered page and the coroutines post its claims and
 * visibility. After such a post, settle must run before a role is checked, since the registry
 * applies intents in its own task. Viewer counts need no such wait, because visibility changes
 * them before it returns.
 */
#include "host/viewer_control/control/reference_roles/reference_roles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/viewer_control/role_adapter/testing/fakes.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
namespace sr = session_registry;
using role_adapter::Role;

// A hand-off that has nothing physical to do.
using role_adapter::testing::QuietExecutor;

// Joins role and epoch into one string, so one comparison checks both: a controller at epoch 3
// reads "controller@3". A role other than controller reads as "rider".
std::string role_of(sr::Registration& reg) {
  const role_adapter::RoleState state = *reg.rx().borrow();
  return std::string(state.role == Role::controller ? "controller" : "rider") + "@" + std::to_string(state.epoch);
}

// Keeps the registration beside the roles built on its id. The shown counter is held by shared
// pointer, so the callback's copy still reaches it after the page is moved out of open_page.
struct Page {
  std::optional<sr::Registration> reg;
  std::optional<ReferenceRoles> roles;
  std::shared_ptr<std::atomic<int>> shown = std::make_shared<std::atomic<int>>(0);
};

rt::Task<Page> open_page(std::shared_ptr<sr::SessionRegistry> registry, std::uint64_t cid,
                         std::shared_ptr<VisibleViewers> viewers, bool may_claim = true) {
  std::optional<sr::Registration> reg = co_await registry->register_session(cid);
  Page page{.reg = std::move(reg)};
  // A session starts counted as visible.
  viewers->raise();
  // The visibility record is left to its default, so each page gets its own hidden flag while
  // pages given the same viewers share one count.
  page.roles.emplace(ReferenceRoleParts{.registry = registry,
                                        .registry_session = page.reg->id(),
                                        .may_claim_controller = [may_claim] { return may_claim; },
                                        .visible_viewers = viewers,
                                        .became_visible = [shown = page.shown] { shown->fetch_add(1); }});
  co_return page;
}

// Orders after every intent posted so far: a registration goes through the
// same intents task.
rt::Task<void> settle(const std::shared_ptr<sr::SessionRegistry>& registry) {
  auto probe = co_await registry->register_session(999);
}

rt::Task<void> control_moves(std::shared_ptr<VisibleViewers> viewers) {
  auto registry =
      sr::SessionRegistry::start(std::make_shared<QuietExecutor>(), std::make_shared<input_authority::Authority>());
  Page first = co_await open_page(registry, 11, viewers);
  Page second = co_await open_page(registry, 12, viewers);
  EXPECT_EQ(role_of(*first.reg), "controller@1");
  EXPECT_EQ(role_of(*second.reg), "rider@1");
  EXPECT_EQ(viewers->count(), 2u);

  // The controller's page is hidden: the other visible page takes control,
  // through a change to nobody (generation 2) to it (3).
  first.roles->visibility(false);
  first.roles->visibility(false);  // counted out once
  co_await settle(registry);
  EXPECT_EQ(role_of(*second.reg), "controller@3");
  EXPECT_EQ(role_of(*first.reg), "rider@3");
  EXPECT_EQ(viewers->count(), 1u);

  // A hidden page's claim is refused by the registry.
  first.roles->claim();
  co_await settle(registry);
  EXPECT_TRUE(registry->is_controller(second.reg->id()));

  // Shown again and "Take control": it moves back.
  first.roles->visibility(true);
  first.roles->visibility(true);
  EXPECT_EQ(viewers->count(), 2u);
  EXPECT_EQ(first.shown->load(), 1);
  first.roles->claim();
  co_await settle(registry);
  // One step, from 3 to 4: a claim moves control straight from one page to the other, without the
  // stop at nobody that hiding caused.
  EXPECT_EQ(role_of(*first.reg), "controller@4");
  EXPECT_EQ(role_of(*second.reg), "rider@4");
}

TEST(ReferenceRoles, HidingHandsControlOnAndAClaimTakesItBack) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(control_moves(std::make_shared<VisibleViewers>()));
  platform::log::testing::reset_global();
  // Two real changes, each logged once.
  EXPECT_EQ(log->count("control: viewer visibility visible=false viewers=1"), 1u)
      << ::testing::PrintToString(log->lines());
  EXPECT_EQ(log->count("control: viewer visibility visible=true viewers=2"), 1u);
}

rt::Task<void> remote_rider(std::shared_ptr<VisibleViewers> viewers) {
  auto registry =
      sr::SessionRegistry::start(std::make_shared<QuietExecutor>(), std::make_shared<input_authority::Authority>());
  Page owner = co_await open_page(registry, 11, viewers);
  Page remote = co_await open_page(registry, 12, viewers, /*may_claim=*/false);
  remote.roles->claim();
  co_await settle(registry);
  // The settle above rules out a claim that is merely still queued; generation 1 shows that
  // control has not changed hands since the first page registered.
  EXPECT_EQ(role_of(*owner.reg), "controller@1");
  EXPECT_EQ(registry->controller_gen(), 1u);
}

TEST(ReferenceRoles, ARemoteViewerWithoutTheRightToControlClaimsNothing) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(remote_rider(std::make_shared<VisibleViewers>()));
}

TEST(ReferenceRoles, AnUnregisteredSessionOnlyCountsItself) {
  auto viewers = std::make_shared<VisibleViewers>();
  viewers->raise();
  // With no registry or id, claim returns before touching the null registry, while visibility
  // skips the post and still lowers the count from 1 to 0. The raise above is needed because
  // building ReferenceRoles does not count the session.
  ReferenceRoles roles({.visible_viewers = viewers});
  roles.claim();
  roles.visibility(false);
  EXPECT_EQ(viewers->count(), 0u);
}

}  // namespace
}  // namespace tavric_host::control::authority
