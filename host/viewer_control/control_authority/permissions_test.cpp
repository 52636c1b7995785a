/*
 * Checks how SessionAuthorization and ActorPermissions answer permission questions, using fakes
 * whose public flags each test sets before asking. FakeAuthz supplies a remote viewer's rights and
 * FakeRegistry the choice of controller, while FakeInput and FakeHandles supply the session state
 * handed to ActorPermissions. Two of the tests are tables that build a fresh object per row and
 * print the row's name on failure, so one failing row does not hide the others.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "host/viewer_control/control_authority/actor_permissions.h"
#include "host/viewer_control/control_authority/session_authorization.h"

namespace tavric_host::control::authority {
namespace {

// The defaults describe a live grant with control and audio but no device access, so a test
// changes just the flag it is about. Both numeric arguments are ignored, which means these tests
// do not check which numbers a binding passes on.
struct FakeAuthz final : AuthzState {
  bool live = true;
  bool control_ceiling = true;
  bool audio_right = true;
  bool device_access = false;
  bool principal_live(std::uint64_t /*c*/, std::uint64_t /*g*/) const override { return live; }
  // Controller status counts only when it is required: required with controller false gives false,
  // while required false gives true for either status as long as live and control_ceiling hold.
  bool may_control(std::uint64_t /*c*/, std::uint64_t /*g*/, bool required, bool controller) const override {
    return live && control_ceiling && (!required || controller);
  }
  bool may_claim_controller(std::uint64_t /*c*/, std::uint64_t /*g*/) const override { return live && control_ceiling; }
  bool may_receive_audio(std::uint64_t /*c*/, std::uint64_t /*g*/) const override { return live && audio_right; }
  bool device_access_host() const override { return device_access; }
};

struct FakeRegistry final : ControllerRegistry {
  // The table below uses session 7 as the controller and session 1 as the viewer that is not.
  std::uint64_t controller = 7;
  bool is_controller(std::uint64_t session_id) const override { return session_id == controller; }
};

// Shares the caller's fake instead of copying it, so a test can compare addresses through the
// binding. The values 3 and 1 have no effect on the answers because FakeAuthz ignores them.
RemoteBinding remote_of(std::shared_ptr<const FakeAuthz> authz) { return RemoteBinding{std::move(authz), 3, 1}; }

TEST(SessionAuthorization, ControllerRuleForLocalAndRemoteViewers) {
  auto registry = std::make_shared<FakeRegistry>();
  auto authz = std::make_shared<FakeAuthz>();
  auto no_ceiling = std::make_shared<FakeAuthz>();
  no_ceiling->control_ceiling = false;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* name;
    std::optional<RemoteBinding> remote;
    bool required;
    std::uint64_t session;
    bool acts;
  };
  // The last row asks as the controller with no controller requirement and is still refused,
  // because the ceiling applies whether or not the controller rule does. The first row is its
  // local counterpart: session 1 may act, since nothing is required of it.
  const Case cases[] = {
      {"local, no registration", std::nullopt, false, 1, true},
      {"local rider", std::nullopt, true, 1, false},
      {"local controller", std::nullopt, true, 7, true},
      {"remote rider", remote_of(authz), true, 1, false},
      {"remote controller", remote_of(authz), true, 7, true},
      {"remote without control ceiling", remote_of(no_ceiling), false, 7, false},
  };
  for (const Case& c : cases) {
    const SessionAuthorization perms(c.remote, registry);
    EXPECT_EQ(perms.may_act(c.required, c.session), c.acts) << c.name;
    // This call and the next forward to may_act, so one expected value serves all three.
    EXPECT_EQ(perms.may_configure_media(c.required, c.session), c.acts) << c.name;
    EXPECT_EQ(perms.may_dictate(c.required, c.session), c.acts) << c.name;
    EXPECT_FALSE(perms.console_only()) << c.name;
    EXPECT_EQ(perms.is_remote(), c.remote.has_value()) << c.name;
  }
}

TEST(SessionAuthorization, RemoteRightsFollowTheLiveGrant) {
  auto registry = std::make_shared<FakeRegistry>();
  auto gone = std::make_shared<FakeAuthz>();
  gone->live = false;
  auto no_audio = std::make_shared<FakeAuthz>();
  no_audio->audio_right = false;
  const SessionAuthorization local(std::nullopt, registry);
  const SessionAuthorization dead(remote_of(gone), registry);
  const SessionAuthorization mute(remote_of(no_audio), registry);
  // A local session has no binding, so it gets these rights without any authorisation state being
  // asked.
  EXPECT_TRUE(local.is_control_principal());
  EXPECT_TRUE(local.may_send_camera());
  EXPECT_FALSE(dead.may_receive_video());
  EXPECT_FALSE(dead.is_control_principal());
  EXPECT_FALSE(dead.may_receive_audio());
  EXPECT_TRUE(mute.may_receive_video());
  EXPECT_FALSE(mute.may_receive_audio());
  // SessionAuthorization answers the microphone question with may_receive_audio(), so losing the
  // audio right silences both directions.
  EXPECT_FALSE(mute.may_send_microphone());
  // The authorisation state is shared, not copied.
  EXPECT_EQ(mute.remote_binding()->authz.get(), no_audio.get());
}

struct FakeInput final : ActorInputHandle {
  bool current = true;
  bool text = true;
  bool admits_current() const override { return current; }
  bool admits_text() const override { return text; }
};

struct FakeHandles final : ActorSessionHandles {
  bool controller = true;
  bool open = true;
  bool is_controller() const override { return controller; }
  bool is_open() const override { return open; }
};

TEST(ActorPermissions, DeviceAccessHostMakesRemoteViewersConsoleOnly) {
  auto authz = std::make_shared<FakeAuthz>();
  authz->device_access = true;
  const ActorPermissions perms(std::make_shared<FakeInput>(), std::make_shared<FakeHandles>(), remote_of(authz),
                               PermissionSet{true, true, true, true});
  // The fake keeps live and audio_right at true, so the refusals below cannot come from a dead
  // grant or a missing audio right.
  EXPECT_TRUE(perms.console_only());
  EXPECT_FALSE(perms.may_receive_audio());
  EXPECT_FALSE(perms.may_send_microphone());
  EXPECT_FALSE(perms.may_send_camera());
  EXPECT_TRUE(perms.may_receive_video());
}

TEST(ActorPermissions, SlotsFollowTheActorsSetAndTheSessionsHandles) {
  struct Case {
    const char* name;
    PermissionSet set;
    // When with_input is false a null input handle is passed, and input_current and input_text
    // have no effect.
    bool input_current, input_text, controller, open, with_input;
    bool act, dictate, configure, principal, video, audio;
  };
  // Read the rows as differences from "everything". A stale route costs may_act but leaves
  // may_dictate, and a missing handle costs both. A session that is not open keeps act, dictate
  // and configure but loses principal, video and audio.
  const Case cases[] = {
      {"everything", {true, true, true, false}, true, true, true, true, true, true, true, true, true, true, true},
      {"stale input route",
       {true, true, true, false},
       false,
       true,
       true,
       true,
       true,
       false,
       true,
       true,
       true,
       true,
       true},
      {"no input handle",
       {true, true, true, false},
       true,
       true,
       true,
       true,
       false,
       false,
       false,
       true,
       true,
       true,
       true},
      {"fence closed", {true, true, true, false}, true, true, true, false, true, true, true, true, false, false, false},
      {"rider", {true, true, false, false}, true, true, false, true, true, true, true, false, false, true, true},
      {"watch only", {true, false, false, false}, true, true, true, true, true, false, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    auto input = std::make_shared<FakeInput>();
    input->current = c.input_current;
    input->text = c.input_text;
    auto handles = std::make_shared<FakeHandles>();
    handles->controller = c.controller;
    handles->open = c.open;
    // There is no remote binding here, so the set and the two handles are the only inputs.
    const ActorPermissions perms(c.with_input ? input : nullptr, handles, std::nullopt, c.set);
    EXPECT_EQ(perms.may_act(false, 0), c.act) << c.name;
    EXPECT_EQ(perms.may_dictate(false, 0), c.dictate) << c.name;
    EXPECT_EQ(perms.may_configure_media(false, 0), c.configure) << c.name;
    EXPECT_EQ(perms.is_control_principal(), c.principal) << c.name;
    EXPECT_EQ(perms.may_receive_video(), c.video) << c.name;
    EXPECT_EQ(perms.may_receive_audio(), c.audio) << c.name;
    EXPECT_FALSE(perms.console_only()) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host::control::authority
