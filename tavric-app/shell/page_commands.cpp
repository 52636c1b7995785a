// The synchronous page commands: small local work or something started
// without waiting (System Settings, the browser, the clipboard, the file
// manager), answered on the shell's main thread.
#include <string>

#include "platform/runtime/thread.h"
#include "strict-json/write.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/shell/dispatch.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/host_ui.h"
#include "tavric-app/shell/open_logs.h"
#include "tavric-app/shell/page_args.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/qr_svg.h"
#include "tavric-app/shell/setup.h"
#include "tray-ipc/settings.h"

namespace tavric_app::shell {

namespace {

namespace settings = tavric_tray_ipc::settings;

constexpr std::string_view kNull = "null";

std::string json_bool(bool v) { return v ? "true" : "false"; }

std::string json_text(std::string_view text) {
  strict_json::write::Writer w;
  w.string(text);
  return std::move(w).take();
}

bool check(const std::function<bool()>& f) { return !f || f(); }

Outcome no_app() { return std::unexpected(std::string("The shell is not running.")); }

Outcome permissions(const PageArgs&) {
  const PermissionChecks& c = permission_checks();
  return R"({"screen":)" + json_bool(check(c.has_screen_recording)) + R"(,"accessibility":)" +
         json_bool(check(c.has_accessibility)) + "}";
}

Outcome request_screen(const PageArgs&) {
  const PermissionChecks& c = permission_checks();
  return json_bool(check(c.has_screen_recording) || check(c.ensure_screen_recording));
}

Outcome request_accessibility(const PageArgs&) { return json_bool(check(permission_checks().request_accessibility)); }

Outcome screen_picks(const PageArgs&) { return std::string("[]"); }

Outcome name_screen_pick(const PageArgs& args) {
  if (auto id = args.u64("id"); !id) return std::unexpected(id.error());
  if (auto selection = args.text("selection"); !selection) return std::unexpected(selection.error());
  if (auto name = args.text("name"); !name) return std::unexpected(name.error());
  return std::unexpected(std::string("Shared window naming is available on Linux."));
}

Outcome open_privacy(const PageArgs& args) {
  auto which = args.text("which");
  if (!which) return std::unexpected(which.error());
  platform::mac::open_privacy(*which);
  return std::string(kNull);
}

Outcome restart_command(const PageArgs&) {
  const auto app = platform::app();
  if (!app) return no_app();
  if (auto r = restart(*app); !r) return std::unexpected(r.error());
  return std::string(kNull);
}

Outcome get_settings(const PageArgs&) {
  auto loaded = settings::load();
  if (!loaded) return std::unexpected(loaded.error().message);
  return settings::to_compact_json(*loaded);
}

Outcome save_settings(const PageArgs& args) {
  auto fresh = args.settings("new");
  if (!fresh) return std::unexpected(fresh.error());
  // Sleep prevention changes only with its own command, which also applies it.
  auto saved = settings::update([&fresh](settings::Settings& stored) {
    const bool keep = stored.prevent_sleep;
    stored = *fresh;
    stored.prevent_sleep = keep;
  });
  if (!saved) return std::unexpected(saved.error().message);
  return std::string(kNull);
}

Outcome list_encoders(const PageArgs&) {
  return std::string(R"js([["videotoolbox","VideoToolbox (hardware)"],["sw","Software (libx264)"]])js");
}

Outcome copy_text(const PageArgs& args) {
  const auto app = platform::app();
  if (!app) return no_app();
  auto text = args.text("text");
  if (!text) return std::unexpected(text.error());
  if (auto r = app->write_clipboard(std::move(*text)); !r) return std::unexpected(r.error().message);
  return std::string(kNull);
}

Outcome qr_svg_command(const PageArgs& args) {
  auto text = args.text("text");
  if (!text) return std::unexpected(text.error());
  const auto svg = qr_svg(*text);
  return svg ? json_text(*svg) : std::string(kNull);
}

Outcome update_info(const PageArgs&) {
  const UpdateCommands& u = update_commands();
  const auto info = u.pending_json ? u.pending_json() : std::nullopt;
  return info ? *info : std::string(kNull);
}

Outcome update_decision(const PageArgs& args) {
  auto attempt = args.u64("attempt");
  if (!attempt) return std::unexpected(attempt.error());
  auto choice = args.text("choice");
  if (!choice) return std::unexpected(choice.error());
  if (const UpdateCommands& u = update_commands(); u.decide) u.decide(*attempt, *choice);
  return std::string(kNull);
}

Outcome update_ready(const PageArgs& args) {
  auto attempt = args.u64("attempt");
  if (!attempt) return std::unexpected(attempt.error());
  if (const UpdateCommands& u = update_commands(); u.ready) u.ready(*attempt);
  return std::string(kNull);
}

Outcome check_updates(const PageArgs&) {
  if (const UpdateCommands& u = update_commands(); u.check_interactive) {
    u.check_interactive();
  } else {
    // The dialog blocks; the page's call is answered at once.
    (void)::platform::runtime::spawn_thread("update-check", [] {
      platform::show_info("Tavric Desktop", "Couldn't check for updates: the updater is not part of this build");
    });
  }
  return std::string(kNull);
}

Outcome open_logs(const PageArgs&) {
  const auto app = platform::app();
  if (!app) return no_app();
  if (auto r = support::host_ui_open_logs(*app); !r) return std::unexpected(r.error());
  return std::string(kNull);
}

Outcome open_viewer(const PageArgs&) {
  const auto tick = host_ui::status();
  if (tick && tick->local_url) platform::open_url(*tick->local_url);
  return std::string(kNull);
}

Outcome configure_service(const PageArgs&) { return std::string(kNull); }

Outcome set_notify_connections(const PageArgs& args) {
  auto on = args.boolean("on");
  if (!on) return std::unexpected(on.error());
  if (auto r = settings::set_notify_connections(*on); !r) return std::unexpected(r.error().message);
  return std::string(kNull);
}

Outcome open_login_items(const PageArgs&) {
  autostart::imp::open_login_items();
  return std::string(kNull);
}

Outcome host_ui_page(const PageArgs&) { return json_text(host_ui::page()); }

constexpr SyncCommand kSync[] = {
    {"permissions", permissions},
    {"request_screen", request_screen},
    {"screen_picks", screen_picks},
    {"name_screen_pick", name_screen_pick},
    {"request_accessibility", request_accessibility},
    {"open_privacy", open_privacy},
    {"restart", restart_command},
    {"get_settings", get_settings},
    {"save_settings", save_settings},
    {"list_encoders", list_encoders},
    {"copy_text", copy_text},
    {"qr_svg", qr_svg_command},
    {"update_info", update_info},
    {"update_decision", update_decision},
    {"update_ready", update_ready},
    {"host_ui_check_updates", check_updates},
    {"host_ui_open_logs", open_logs},
    {"host_ui_open_viewer", open_viewer},
    {"host_ui_configure_service", configure_service},
    {"host_ui_set_notify_connections", set_notify_connections},
    {"host_ui_open_login_items", open_login_items},
    {"host_ui_page", host_ui_page},
};

}  // namespace

std::span<const SyncCommand> sync_commands() { return kSync; }

}  // namespace tavric_app::shell
