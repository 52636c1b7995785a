// A reference session's files and dictation over a WebTransport carrier,
// under the reference checks: an upload is stored only for a viewer that
// may act, a shared file goes only to a viewer that may claim control, and
// dictation starts only for a viewer that may dictate and send its
// microphone.
#include "host/assembly/reference_host/session_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/testing/bulk_viewer.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/viewer_control/control_authority/session_authorization.h"
#include "platform/env/env.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::reference_host {
namespace {

namespace cwt = carrier_web_wt::testing;
namespace rt = platform::runtime;
namespace wts = host_control_facade::wt_session::testing;
using wts::offer;
using wts::upload_message;

// Which rights a remote viewer's grant holds.
struct Rights {
  bool control = true;
  bool claim = true;
  bool audio = true;
};

struct Grant final : control::authority::AuthzState {
  explicit Grant(Rights r) : rights(r) {}
  Rights rights;
  bool principal_live(std::uint64_t, std::uint64_t) const override { return true; }
  bool may_control(std::uint64_t, std::uint64_t, bool, bool) const override { return rights.control; }
  bool may_claim_controller(std::uint64_t, std::uint64_t) const override { return rights.claim; }
  bool may_receive_audio(std::uint64_t, std::uint64_t) const override { return rights.audio; }
  bool device_access_host() const override { return false; }
};

struct Viewer {
  const char* name;
  bool remote;
  Rights grant;
};

std::shared_ptr<const control::authority::SessionPermissions> permissions_of(const Viewer& v) {
  if (!v.remote) return std::make_shared<const control::SessionAuthorization>(std::nullopt, nullptr);
  return std::make_shared<const control::SessionAuthorization>(
      control::authority::RemoteBinding{
          .authz = std::make_shared<const Grant>(v.grant), .connection_id = 7, .generation = 1},
      nullptr);
}

// One session: its carrier with the viewer's bulk stream open (the base), its
// branches built by the session's files and dictation.
struct Session : wts::BulkViewer {
  std::pair<rt::mpsc::Sender<control::SessionFrame>, rt::mpsc::Receiver<control::SessionFrame>> outbox =
      rt::mpsc::channel<control::SessionFrame>(8);
  std::shared_ptr<SessionFilesVoice> files;
  std::optional<rt::mpsc::Sender<dictation::Command>> dictation;
  control::ControlBranches branches;

  Session(const Viewer& viewer, SessionFilesParts parts) {
    parts.locate_helper = [] { return std::optional<std::filesystem::path>(); };
    files = SessionFilesVoice::over(carrier, std::move(parts));
    dictation.emplace(files->open_queue());
    control::authority::ReferenceWiring wiring;
    wiring.permissions = permissions_of(viewer);
    files->extend(branches, wiring, outbox.first);
  }
};

TEST(ReferenceSessionFiles, AnUploadIsStoredOnlyForAViewerThatMayAct) {
  const std::vector<std::pair<Viewer, bool>> cases = {
      {{"a local viewer", false, {}}, true},
      {{"a remote viewer that may act", true, {}}, true},
      {{"a remote viewer that may not act", true, {.control = false}}, false},
  };
  for (const auto& [viewer, stored] : cases) {
    SCOPED_TRACE(viewer.name);
    test_support::ScratchDir home("tavric-reference-files");
    platform::env::ScopedVar set("HOME", home.path().string());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Viewer& viewer) -> rt::Task<void> {
      Session s(viewer, {});
      auto bulk = rt::spawn(std::move(*s.branches.bulk));
      s.from_viewer->bulk(offer(1, "report.pdf", 5));
      s.from_viewer->bulk(upload_message(2, 1, "hello"));
      s.from_viewer->bulk(upload_message(3, 1));
      co_await cwt::settle();
      s.from_viewer->end();
      auto end = co_await std::move(bulk);
      EXPECT_TRUE(end.has_value());
    }(viewer));
    const auto incoming = home.path() / "Downloads" / "tavric-desktop";
    EXPECT_EQ(std::filesystem::exists(incoming / "report.pdf"), stored);
    if (stored) EXPECT_EQ(test_support::read_file(incoming / "report.pdf"), "hello");
  }
}

TEST(ReferenceSessionFiles, ASharedFileGoesOnlyToAViewerThatMayClaimControl) {
  test_support::ScratchDir dir("tavric-reference-share");
  const std::string path = dir.write("notes.txt", "shared bytes");
  const std::vector<std::pair<Viewer, bool>> cases = {
      {{"a local viewer", false, {}}, true},
      {{"a remote viewer that may claim control", true, {}}, true},
      // It may act (its uploads are stored) but not claim control.
      {{"a remote viewer that may act but not claim control", true, {.claim = false}}, false},
  };
  for (const auto& [viewer, sent] : cases) {
    SCOPED_TRACE(viewer.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Viewer& viewer, bool sent, std::string path) -> rt::Task<void> {
      auto shares = file_transfer::ShareOut::create();
      Session s(viewer, {.shares = shares});
      auto bulk = rt::spawn(std::move(*s.branches.bulk));
      co_await cwt::settle();
      shares->share_file(path);
      co_await cwt::settle();
      const auto m = s.sent();
      EXPECT_EQ(m.size(), sent ? 3U : 0U) << "offer, one chunk and done, or nothing";
      if (sent && m.size() == 3) EXPECT_EQ(std::string(m[1].begin() + 6, m[1].end()), "shared bytes");
      s.from_viewer->end();
      auto end = co_await std::move(bulk);
      EXPECT_TRUE(end.has_value());
    }(viewer, sent, path));
  }
}

// The text of the one "dictation" frame on the outbox.
std::string dictation_answer(rt::mpsc::Receiver<control::SessionFrame>& outbox) {
  auto item = outbox.try_recv();
  if (!item) return "no frame";
  const auto* frame = std::get_if<control::SessionFrame::Frame>(&item->item);
  if (frame == nullptr || frame->frame->size() < 4) return "not a frame";
  return std::string(frame->frame->begin() + 4, frame->frame->end());
}

TEST(ReferenceSessionFiles, DictationNeedsTheRightToDictateAndTheMicrophone) {
  constexpr std::string_view kRefused = "Dictation needs an active input target and microphone permission";
  // With the rights, the worker looks for its helper, which is not there.
  constexpr std::string_view kNoHelper = "Dictation unavailable or interrupted";
  const std::vector<std::pair<Viewer, std::string_view>> cases = {
      {{"a local viewer", false, {}}, kNoHelper},
      {{"a remote viewer with both rights", true, {}}, kNoHelper},
      {{"a remote viewer without the microphone", true, {.audio = false}}, kRefused},
      {{"a remote viewer that may not dictate", true, {.control = false}}, kRefused},
  };
  for (const auto& [viewer, answer] : cases) {
    SCOPED_TRACE(viewer.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Viewer& viewer, std::string_view answer) -> rt::Task<void> {
      Session s(viewer, {});
      auto worker = rt::spawn(std::move(*s.branches.dictation));
      EXPECT_TRUE(s.dictation->try_send(dictation::Command{.id = 3, .action = dictation::Action::Start}).has_value());
      co_await cwt::settle();
      const std::string text = dictation_answer(s.outbox.second);
      EXPECT_NE(text.find(std::string(answer)), std::string::npos) << text;
      EXPECT_NE(text.find(R"("id":3)"), std::string::npos) << text;
      s.dictation.reset();  // the loop is gone: the worker ends
      co_await std::move(worker);
      co_await s.branches.dictation_shutdown();
    }(viewer, answer));
  }
}

// A session's camera on the host's virtual camera: a control principal is
// told first which codecs the camera takes, with no microphone; its "camcap"
// turns the intake on while it may act, its own "off" always ends it, and a
// session that ends with its camera on ends it.
TEST(ReferenceSessionFiles, TheCameraFollowsTheViewersRightsAndEndsWithItsSession) {
  struct Case {
    Viewer viewer;
    bool offered;
    bool turned_on;
  };
  const std::vector<Case> cases = {
      {{"a local viewer", false, {}}, true, true},
      {{"a remote viewer that may act", true, {}}, true, true},
      {{"a remote viewer that may not act", true, {.control = false}}, true, false},
      {{"a remote viewer that may not claim control", true, {.claim = false}}, false, true},
  };
  const auto devices = host_control_facade::wt_session::make_virtual_devices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.viewer.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on(
        [](const Case& c, std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices) -> rt::Task<void> {
          auto camera = std::make_shared<SessionCamera>(devices);
          {
            Session s(c.viewer, {.camera = camera});
            std::string first;
            while (auto frame = s.outbox.second.try_recv()) {
              if (const auto* only = std::get_if<control::SessionFrame::ControlOnly>(&frame->item)) {
                first.append(only->frame->begin(), only->frame->end());
              }
            }
            EXPECT_EQ(first.find("\"t\":\"camcaps\"") != std::string::npos, c.offered) << first;
            if (c.offered) EXPECT_NE(first.find("\"mic\":false"), std::string::npos) << first;

            camera->on_camcap({.on = true, .codec = "avc1.42E01F"});
            EXPECT_EQ(devices->camera.enabled(), c.turned_on);
            if (c.turned_on) {
              camera->on_camcap({.on = false, .codec = ""});
              EXPECT_FALSE(devices->camera.enabled()) << "its own off ends it";
              camera->on_camcap({.on = true, .codec = "avc1.42E01F"});
              EXPECT_TRUE(devices->camera.enabled());
            }
          }
          // The session's parts let go of its camera: the host's camera ends with it.
          camera.reset();
          EXPECT_FALSE(devices->camera.enabled());
          co_return;
        }(c, devices));
  }
}

// Before the session has its rights, and on a host without virtual devices,
// nothing turns a camera on.
TEST(ReferenceSessionFiles, NoCameraWithoutRightsOrDevices) {
  const auto devices = host_control_facade::wt_session::make_virtual_devices();
  SessionCamera unbound(devices);
  unbound.on_camcap({.on = true, .codec = "avc1.42E01F"});
  EXPECT_FALSE(devices->camera.enabled());
  EXPECT_TRUE(unbound.first_frames().empty());

  SessionCamera none(nullptr);
  none.bind(permissions_of({"a local viewer", false, {}}));
  none.on_camcap({.on = true, .codec = "avc1.42E01F"});
  EXPECT_TRUE(none.first_frames().empty());
}

// A session's microphone on the host's virtual microphone: a viewer that may
// act and send its microphone starts a capture (the Mac's default input goes
// to the virtual device and the session's datagrams are taken under the
// capture's generation), its own "off" always ends it, a viewer that may not
// act starts none, and a session that ends with its microphone on ends it.
TEST(ReferenceSessionFiles, TheMicrophoneFollowsTheViewersRightsAndEndsWithItsSession) {
  namespace hal = platform::mac::coreaudio::hal;
  struct Case {
    Viewer viewer;
    bool captures;
  };
  const std::vector<Case> cases = {
      {{"a local viewer", false, {}}, true},
      {{"a remote viewer that may act", true, {}}, true},
      {{"a remote viewer that may not act", true, {.control = false}}, false},
  };
  const test_support::ScratchDir installed("tavric-mic");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.viewer.name);
    hal::testing::reset();
    const hal::AudioObjectID builtin = hal::testing::add_device({.name = "MacBook Pro Microphone", .output = false});
    hal::testing::user_sets_default_input(builtin);
    const hal::AudioObjectID virtual_mic = hal::testing::add_device({.name = "Tavric Desktop Microphone"});
    const auto devices = host_control_facade::wt_session::make_virtual_devices(
        {.install = {.installed = installed.path()}, .start_output_thread = false});
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c, std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices,
                        hal::AudioObjectID builtin, hal::AudioObjectID virtual_mic) -> rt::Task<void> {
      auto camera = std::make_shared<SessionCamera>(devices);
      auto mic = std::make_shared<SessionMicrophone>(devices);
      {
        Session s(c.viewer, {.camera = camera, .microphone = mic});
        std::string first;
        while (auto frame = s.outbox.second.try_recv()) {
          if (const auto* only = std::get_if<control::SessionFrame::ControlOnly>(&frame->item)) {
            first.append(only->frame->begin(), only->frame->end());
          }
        }
        // Offered: "camcaps" without "mic": false.
        EXPECT_NE(first.find("\"t\":\"camcaps\""), std::string::npos) << first;
        EXPECT_EQ(first.find("\"mic\":false"), std::string::npos) << first;

        mic->on_miccap({.on = true});
        EXPECT_EQ(mic->generation()->load() != 0, c.captures);
        EXPECT_EQ(hal::default_input(), c.captures ? virtual_mic : builtin);
        if (c.captures) {
          mic->on_miccap({.on = false});
          EXPECT_EQ(mic->generation()->load(), 0U) << "its own off ends it";
          EXPECT_EQ(hal::default_input(), builtin);
          mic->on_miccap({.on = true});
          EXPECT_NE(mic->generation()->load(), 0U);
        }
      }
      // The session's parts let go of its microphone: the capture ends with it.
      mic.reset();
      EXPECT_EQ(hal::default_input(), builtin);
      co_return;
    }(c, devices, builtin, virtual_mic));
  }
  hal::testing::reset();
}

}  // namespace
}  // namespace tavric_host::reference_host
