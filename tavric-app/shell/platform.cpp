#include "tavric-app/shell/platform.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/mac/tools/tools.h"
#include "platform/runtime/process.h"

namespace tavric_app::platform {

namespace {

namespace shell = ::platform::shell;
namespace tools = ::platform::mac::tools;

struct AppSlot {
  std::mutex mu;
  std::optional<shell::App> app;
};

AppSlot& slot() {
  static AppSlot s;
  return s;
}

std::atomic<mac::ActivationPolicy>& policy() {
  static std::atomic<mac::ActivationPolicy> p{mac::ActivationPolicy::regular};
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void set_app(const shell::App& app) {
  AppSlot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.app) s.app = app;
}

std::optional<shell::App> app() {
  AppSlot& s = slot();
  std::lock_guard lock(s.mu);
  return s.app;
}

std::optional<std::string> local_path(std::string_view answer) {
  constexpr std::string_view kScheme = "file://";
  if (!answer.contains("://")) return std::string(answer);
  if (!answer.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = answer.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (slash == std::string_view::npos || (!host.empty() && host != "localhost")) return std::nullopt;
  std::string path;
  const std::string_view encoded = rest.substr(slash);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex_digit(encoded[i + 1]) >= 0 &&
        hex_digit(encoded[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_digit(encoded[i + 1]) * 16 + hex_digit(encoded[i + 2])));
      i += 2;
    } else if (encoded[i] == '?' || encoded[i] == '#') {
      break;
    } else {
      path.push_back(encoded[i]);
    }
  }
  return path;
}

std::optional<std::string> choose_file(const std::string& title) {
  auto handle = app();
  if (!handle) return std::nullopt;
  auto picked = handle->pick_file(shell::FileDialog{.title = title});
  if (!picked || !*picked) return std::nullopt;
  return local_path(**picked);
}

void copy_to_clipboard(const std::string& text) {
  if (auto handle = app()) (void)handle->write_clipboard(text);
}

bool confirm(const std::string& title, const std::string& message, const std::string& confirm_label) {
  auto handle = app();
  // Nobody was asked, so nobody agreed: a quit or a pause must not go ahead.
  if (!handle) return false;
  auto answer = handle->message(shell::MessageDialog{
      .kind = shell::DialogKind::warning, .title = title, .message = message, .confirm_label = confirm_label});
  return answer && *answer;
}

void open_url(const std::string& url) {
  if (auto handle = app()) (void)handle->open_url(url);
}

void show_info(const std::string& title, const std::string& message) {
  // What the owner is told, also in the log (a dialog may go unseen).
  TAVRIC_INFO("tavric_app", "information dialog", {"title", title}, {"message", message});
  if (auto handle = app()) {
    (void)handle->message(shell::MessageDialog{.kind = shell::DialogKind::info, .title = title, .message = message});
  }
}

namespace mac {

void set_activation_policy(ActivationPolicy p) { policy().store(p); }

ActivationPolicy activation_policy() { return policy().load(); }

std::string privacy_url(std::string_view pane) {
  const std::string_view anchor = pane == "accessibility" ? "Privacy_Accessibility" : "Privacy_ScreenCapture";
  return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
}

void open_privacy(std::string_view pane) { (void)tools::start_tool(tools::Tool::open, {privacy_url(pane)}); }

std::optional<std::filesystem::path> app_bundle(const std::filesystem::path& exe) {
  const std::filesystem::path bundle = exe.parent_path().parent_path().parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

std::expected<void, std::string> relaunch_for_restart() {
  auto exe = ::platform::runtime::current_exe();
  const auto bundle = exe ? app_bundle(*exe) : std::nullopt;
  if (!bundle) return std::unexpected(std::string("Could not locate the application bundle"));
  return tools::start_tool(tools::Tool::sh,
                           {"-c", "sleep 1; exec /usr/bin/open \"$1\"", "tavric-restart", bundle->string()});
}

std::expected<void, std::string> foreground_window(const shell::App& app, const std::string& label) {
  if (auto r = app.unminimize_window(label); !r) return std::unexpected(r.error().message);
  if (auto r = app.show_window(label); !r) return std::unexpected(r.error().message);
  // Activation cannot be confirmed without AppKit, and reopening the bundle
  // through LaunchServices needs the Mac: ask for the person's attention.
  if (auto r = app.request_attention(label); !r) return std::unexpected(r.error().message);
  return {};
}

void windows_destroyed(const shell::App& app) {
  if (app.window_count() != 0) return;
  (void)app.run_on_main([] { set_activation_policy(ActivationPolicy::accessory); });
}

}  // namespace mac

namespace testing {

void forget_app() {
  AppSlot& s = slot();
  std::lock_guard lock(s.mu);
  s.app.reset();
}

}  // namespace testing

}  // namespace tavric_app::platform
