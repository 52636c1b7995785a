#include "tavric-app/shell/setup.h"

#include <algorithm>
#include <string>
#include <variant>

#include "host/platform/consent/consent.h"
#include "host/platform/consent_prompt/consent_prompt.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/engine/serve_error.h"
#include "tavric-app/shell/consent_dialog.h"
#include "tavric-app/shell/embedded.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/host_ui.h"
#include "tavric-app/shell/menu_workers.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/remote_viewers.h"

namespace tavric_app::shell {

namespace {

namespace ps = ::platform::shell;
using ps::MenuItem;

std::string menu_summary(const std::vector<MenuItem>& menu) {
  std::string out;
  for (const auto& item : menu) {
    if (!out.empty()) out += ' ';
    out += item.separator ? std::string("|") : item.id + (item.enabled ? "" : "(off)");
  }
  return out;
}

}  // namespace

bool debug_enabled() {
  const ::platform::env::Value value = ::platform::env::read("TAVRIC_DEBUG");
  return value.text() == std::optional<std::string_view>("1");
}

MenuItem help_item() { return MenuItem::item("help", "Get help\u2026"); }

std::vector<MenuItem> tray_menu(bool debug) {
  std::vector<MenuItem> menu{
      MenuItem::item("overview", "Open Tavric Desktop\u2026"),
      MenuItem::item("access", "Access\u2026"),
      MenuItem::separator_item("sep-pages"),
      MenuItem::item("copy", "Copy access link", false),
      MenuItem::item("send-file", "Send a file\u2026", false),
      MenuItem::item("stop-extra", "Stop extra screens", false),
      MenuItem::item("toggle-run", "Pause access", false),
      MenuItem::separator_item("sep-actions"),
      MenuItem::item("settings", "Settings\u2026"),
      MenuItem::item("viewers", "Remote viewers\u2026"),
  };
  if (debug) menu.push_back(MenuItem::item("test-consent", "Test remote-access prompt\u2026"));
  menu.push_back(MenuItem::item("quit", "Quit Tavric Desktop"));
  return menu;
}

std::expected<void, std::string> setup_shell(ps::App& app, const ShellHooks& hooks) {
  platform::mac::set_activation_policy(platform::mac::ActivationPolicy::accessory);
  platform::set_app(app);
  // No system service on this platform: the host window says so.
  host_ui::set_service_mode(false);
  const tavric_host::ServerConfig config = hooks.listener_config();
  if (hooks.login_agent) hooks.login_agent();
  auto mode = hooks.select_mode();
  if (mode) {
    hooks.start_host_engine(HostHandOver{.config = config, .port = config.port, .mode = *mode});
  } else {
    TAVRIC_ERROR("tavric_app", mode.error());
    set_serve_error(mode.error());
  }
  if (hooks.apply_sleep_setting) hooks.apply_sleep_setting();

  const auto icon = embedded::tray_state_icon(0);
  std::vector<std::byte> png(icon.size());
  std::ranges::transform(icon, png.begin(), [](unsigned char b) { return static_cast<std::byte>(b); });
  std::vector<MenuItem> menu = tray_menu(debug_enabled());
  const std::string summary = menu_summary(menu);
  auto tray = app.create_tray(ps::TraySpec{.id = std::string(kTrayId),
                                           .icon_png = std::move(png),
                                           .icon_is_template = true,
                                           .tooltip = "Tavric Desktop",
                                           .menu = std::move(menu)});
  if (!tray) return std::unexpected(tray.error().message);
  TAVRIC_INFO("tavric_app", "tray built", {"tray", std::string(kTrayId)}, {"menu", summary},
              {"dock_icon", platform::mac::activation_policy() == platform::mac::ActivationPolicy::regular});
  if (hooks.start_tray_refresh) hooks.start_tray_refresh(app);
  if (hooks.start_updater) hooks.start_updater(app);
  // The Services menu's provider needs AppKit's services registry.
  TAVRIC_INFO("tavric_app", "Services provider not registered: no macOS Services menu here");

  const auto granted = [](const std::function<bool()>& check) { return !check || check(); };
  bool screen = granted(hooks.has_screen_recording);
  if (!screen) {
    // The system's prompt; whatever it answers, the check below decides.
    if (hooks.ensure_screen_recording) (void)hooks.ensure_screen_recording();
    screen = granted(hooks.has_screen_recording);
  }
  if (!screen || !granted(hooks.has_accessibility)) host_ui::open(app, "overview");
  return {};
}

void on_run_event(ps::App& app, ps::RunEvent& event) {
  if (auto* exit = std::get_if<ps::run_event::ExitRequested>(&event)) {
    if (!exit->code) exit->prevent = true;
    return;
  }
  if (std::holds_alternative<ps::run_event::WindowDestroyed>(event)) platform::mac::windows_destroyed(app);
}

void on_second_launch(ps::App& app, const std::vector<std::string>& argv) {
  const bool supervised = std::ranges::find(argv, std::string("--supervised")) != argv.end();
  if (supervised && !autostart::is_supervised_launch()) {
    (void)app.exit(0);
    return;
  }
  host_ui::open(app, "overview");
}

std::string quit_question(std::uint64_t sessions) {
  const bool one = sessions == 1;
  return (one ? std::string("1 viewer is connected") : std::to_string(sessions) + " viewers are connected") +
         ". Quitting Tavric Desktop will disconnect " + (one ? "it" : "them") + ". Quit anyway?";
}

bool quit(const ps::App& app, const QuitSteps& steps) {
  const std::uint64_t sessions = steps.active_sessions ? steps.active_sessions() : 0;
  if (sessions != 0) {
    const std::string question = quit_question(sessions);
    TAVRIC_INFO("tavric_app", "quit asks the owner", {"question", question});
    if (!platform::confirm("Tavric Desktop", question, "Quit")) {
      TAVRIC_INFO("tavric_app", "quit declined", {"sessions", sessions});
      return false;
    }
  }
  if (steps.stop_login_agent) {
    if (auto stopped = steps.stop_login_agent(); !stopped) {
      TAVRIC_WARN("tavric_app", "quit abandoned: the login agent did not stop", {"error", stopped.error()});
      platform::show_info("Tavric Desktop", "Couldn't stop the login agent. " + stopped.error());
      return false;
    }
  }
  TAVRIC_INFO("tavric_app", "quitting", {"sessions", sessions});
  (void)app.exit(0);
  return true;
}

std::expected<void, std::string> restart(const ps::App& app) {
  if (auto scheduled = platform::mac::relaunch_for_restart(); !scheduled) {
    return std::unexpected("Could not restart Tavric Desktop: " + scheduled.error());
  }
  (void)app.exit(0);
  return {};
}

void test_consent_prompt() {
  namespace consent = tavric_host::consent;
  // A sample sign-in (an address from the documentation block); nothing is granted or stored.
  const consent::ConsentOutcome outcome =
      tavric_host::consent_prompt::ask_owner(consent_dialog(), "someone@example.com", "google", "192.0.2.44",
                                             "London, UK", consent::ConsentMode::Control, false);
  platform::show_info(std::string(tavric_host::consent_prompt::kTitle),
                      "Consent test result: " + consent::debug_text(outcome));
}

void on_menu(ps::App& app, const std::string& item_id, const QuitSteps& quit_steps, MenuWorkers& workers) {
  if (item_id == "quit") {
    // The confirmation blocks: never on the loop's thread.
    workers.start("tray-quit", [app, quit_steps] { (void)quit(app, quit_steps); });
    return;
  }
  if (item_id == "test-consent") {
    // The dialog and the owner's confirmation block for as long as they take.
    workers.start("consent-try", test_consent_prompt);
    return;
  }
  // The page items: the host window on the item's own page.
  for (const std::string_view page : {"overview", "access", "help", "settings"}) {
    if (item_id == page) {
      host_ui::open(app, item_id);
      return;
    }
  }
  if (item_id == "viewers") {
    // The list stays up until the owner picks or closes it.
    workers.start("tray-viewers", [] { manage_remote_viewers(live_viewer_desk()); });
    return;
  }
  if (item_id == "copy") {
    workers.start("tray-copy", host_ui::copy_access_link);
    return;
  }
  if (item_id == "send-file") {
    // The chooser blocks until the owner picks or cancels.
    workers.start("tray-send-file", host_ui::send_file);
    return;
  }
  if (item_id == "stop-extra") {
    workers.start("tray-stop-extra", [] {
      if (auto stopped = host_ui::stop_extra(); !stopped) platform::show_info("Tavric Desktop", stopped.error());
    });
    return;
  }
  if (item_id == "toggle-run") {
    // The label follows with the next tick.
    workers.start("tray-toggle-run", [] {
      const bool running = host_ui::host_controls().is_running();
      if (auto changed = host_ui::set_access(!running); !changed) {
        platform::show_info("Tavric Desktop", changed.error());
      }
    });
    return;
  }
  TAVRIC_INFO("tavric_app", "tray choice not handled in this build", {"item", item_id});
}

}  // namespace tavric_app::shell
