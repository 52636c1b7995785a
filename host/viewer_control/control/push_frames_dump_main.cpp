// Writes the control stream a remote, console-only control principal receives
// from its push writer (the opening frames, then one frame of each loop
// source and a few outbox frames) to standard output, for the JSON check
// beside it (check_push_frames.py).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "host/viewer_control/control/push_writer.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace {
namespace rt = platform::runtime;
namespace ctl = tavric_host::control;

class StringSink final : public ctl::ControlSink {
 public:
  rt::Task<std::expected<std::size_t, tavric_host::carrier::LaneIoError>> write(
      std::span<const std::uint8_t> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, tavric_host::carrier::LaneIoError>> flush() override {
    co_return std::expected<void, tavric_host::carrier::LaneIoError>{};
  }
  std::string out;
};

struct AllowAll final : ctl::PushPermissions {
  bool is_control_principal() const override { return true; }
  bool is_remote() const override { return true; }
  bool console_only() const override { return true; }
};

class NoWorkspace final : public ctl::WorkspacePush {
 public:
  rt::Task<std::expected<ctl::FrameBuf, std::string>> changed() override {
    co_return std::unexpected(std::string("no workspace source"));
  }
};

rt::Task<void> run(std::shared_ptr<StringSink> sink, ctl::PushInputs in) {
  co_await ctl::server_push_with_authority(*sink, std::move(in));
}

ctl::SessionFrame plain(ctl::FrameBuf f) {
  return ctl::SessionFrame{ctl::SessionFrame::Frame{std::make_shared<const ctl::FrameBuf>(std::move(f))}};
}

rt::Task<std::string> body() {
  auto [cursor_tx, cursor_rx] = rt::watch::channel<std::uint8_t>(4);
  auto [clip_tx, clip_rx] = rt::watch::channel<ctl::SharedText>(
      std::make_shared<const std::string>("say \"hi\"\n\tC:\\temp \x07 Gr\xc3\xbc\xc3\x9f"));
  auto [focus_tx, focus_rx] = rt::watch::channel<ctl::TextFocus>(
      ctl::TextFocus{.rects = {{0.1F, 0.2F, 0.3F, 0.4F}},
                     .scroll = {},
                     .window = ctl::TextFocusWindow{{10.0F, 20.5F, 300.0F, 400.0F}, 91},
                     .focused = ctl::Rect{0.1F, 0.2F, 0.3F, 0.4F},
                     .active = true});
  auto [out_tx, out_rx] = rt::mpsc::channel<ctl::SessionFrame>(ctl::kOutboxCapacity);
  auto [ladder_tx, ladder_rx] = rt::watch::channel<ctl::LadderState>(ctl::LadderState{.step = 3,
                                                                                      .max_step = 8,
                                                                                      .ceiling = 8,
                                                                                      .rung_kbps = 6000,
                                                                                      .top_kbps = 24000,
                                                                                      .fps_cap = 60,
                                                                                      .codec = ctl::LadderCodec::hevc,
                                                                                      .chroma = false,
                                                                                      .sharp = true,
                                                                                      .eco_default = false});
  auto [role_tx, role_rx] = rt::watch::channel<ctl::RoleValue>(ctl::RoleValue{ctl::Role::controller, 2});
  auto [rumble_tx, rumble_rx] = rt::mpsc::unbounded_channel<ctl::RumbleMsg>();
  auto [logout_tx, logout_rx] = rt::oneshot::channel<std::monostate>();
  auto sink = std::make_shared<StringSink>();
  ctl::PushInputs in{.cursor = std::move(cursor_rx),
                     .clipboard = std::move(clip_rx),
                     .text_focus = std::move(focus_rx),
                     .outbox = std::move(out_rx),
                     .ladder = std::move(ladder_rx),
                     .role = std::move(role_rx),
                     .rumble = std::move(rumble_rx),
                     .permissions = std::make_shared<const AllowAll>(),
                     .logout = std::move(logout_rx),
                     .workspace = std::make_unique<NoWorkspace>(),
                     .floor_dims =
                         [] {
                           return std::optional<ctl::FloorDims>(ctl::FloorDims{1920, 1080});
                         },
                     .webdata_refusal = {}};
  auto writer = rt::spawn(run(sink, std::move(in)));
  co_await rt::sleep(std::chrono::milliseconds(1));  // the opening frames go first
  auto workspace = plain(ctl::workspace_frame({{.sid = 3,
                                                .gen = 1,
                                                .state = ctl::StreamState::active,
                                                .source = {ctl::SourceKind::display, 1},
                                                .label = "Main"},
                                               {.sid = 1,
                                                .gen = 2,
                                                .state = ctl::StreamState::paused,
                                                .reason = ctl::PauseReason::not_visible,
                                                .source = {ctl::SourceKind::window, 77},
                                                .label = "Notes \"draft\""}}));
  co_await out_tx.send(std::move(workspace));
  co_await rt::sleep(std::chrono::milliseconds(1));
  auto sources = plain(ctl::serialize_sources({.current = {ctl::SourceKind::window, 77}}));
  co_await out_tx.send(std::move(sources));
  co_await rt::sleep(std::chrono::milliseconds(1));
  auto camcaps = plain(ctl::cam_caps_frame({.av01 = false, .hvc1 = true, .avc1 = true}));
  co_await out_tx.send(std::move(camcaps));
  co_await rt::sleep(std::chrono::milliseconds(1));
  rumble_tx.send(ctl::RumbleMsg{.lo = 100, .hi = 200, .i = 1});
  co_await rt::sleep(std::chrono::milliseconds(1));
  logout_tx.send(std::monostate{});
  co_await rt::sleep(std::chrono::milliseconds(1));
  writer.abort();
  co_return sink->out;
}

}  // namespace

int main() {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  const std::string bytes = runtime.block_on(body());
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
