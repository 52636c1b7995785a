// The shell's platform services the tray actions, windows and settings
// commands share: dialogs, clipboard and links through the shell's own
// facilities, and the macOS work (activation policy, System Settings panes,
// relaunching the bundle). The dialog calls block; call them from worker
// threads, never from the shell's main thread.
//
//   platform::set_app(app);                                   // once, by the set-up hook
//   if (platform::confirm("Tavric Desktop", "Quit anyway?", "Quit")) ...
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace tavric_app::platform {

// Stores the application handle when none is stored yet (the first wins).
void set_app(const ::platform::shell::App& app);
std::optional<::platform::shell::App> app();

// The chosen file's path; nothing when the owner cancels, when the dialog
// hands back a link that is not a local file, or without an application.
std::optional<std::string> choose_file(const std::string& title);
void copy_to_clipboard(const std::string& text);
// True only when the owner chose the confirming button. Without an
// application nothing can be asked, and nothing is confirmed.
bool confirm(const std::string& title, const std::string& message, const std::string& confirm_label);
void open_url(const std::string& url);
void show_info(const std::string& title, const std::string& message);

// A dialog's answer as a local path: a path as it is, a "file:" link with no
// host or "localhost" decoded; anything else is nothing.
std::optional<std::string> local_path(std::string_view answer);

namespace mac {

enum class ActivationPolicy { regular, accessory };
// The application's activation policy: accessory shows no Dock icon and
// lives in the menu bar only. Linux has no Dock: the policy is recorded.
void set_activation_policy(ActivationPolicy policy);
ActivationPolicy activation_policy();

// "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"
// for "accessibility", the Screen Recording anchor for anything else.
std::string privacy_url(std::string_view pane);
// Opens the pane with "open", without waiting; a failure to start is ignored.
void open_privacy(std::string_view pane);

// The application bundle the executable sits in (three folders up, ending
// in ".app"); nothing outside a bundle.
std::optional<std::filesystem::path> app_bundle(const std::filesystem::path& exe);
// Starts "/bin/sh -c 'sleep 1; exec /usr/bin/open "$1"' tavric-restart <bundle>"
// without waiting, so a fresh instance opens once this one has quit.
std::expected<void, std::string> relaunch_for_restart();

// Brings the window with `label` to the front: un-minimised, shown, and,
// when the program cannot tell that it became the active application (no
// AppKit here), an informational attention request on it. The shell's
// refusals are returned.
std::expected<void, std::string> foreground_window(const ::platform::shell::App& app, const std::string& label);

// After a window closed: with no window left, back to the accessory policy.
void windows_destroyed(const ::platform::shell::App& app);

}  // namespace mac

namespace testing {
// Forgets the stored application handle.
void forget_app();
}  // namespace testing

}  // namespace tavric_app::platform
