#include "tavric-app/desktop/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/servicemanagement/servicemanagement.h"
#include "platform/mac/tools/tools.h"
#include "platform/runtime/process.h"
#include "tray-ipc/settings.h"

namespace tavric_app::autostart {

namespace {

namespace tools = ::platform::mac::tools;
namespace sm = ::platform::mac::servicemanagement;

constexpr std::string_view kSupervised = "--supervised";
constexpr std::string_view kApproval = "Allow Tavric Desktop in macOS Login Items first.";

struct Launch {
  std::mutex mu;
  std::vector<std::string> args;
};

Launch& launch() {
  static Launch l;
  return l;
}

// Text with every ill-formed sequence replaced by U+FFFD, one per maximal
// ill-formed subpart, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    bool whole = need > 0;
    for (std::size_t k = 0; k < need; ++k) {
      if (i + len >= bytes.size()) {
        whole = false;
        break;
      }
      const unsigned char next = byte(i + len);
      const unsigned char low = k == 0 ? lo : 0x80;
      const unsigned char high = k == 0 ? hi : 0xBF;
      if (next < low || next > high) {
        whole = false;
        break;
      }
      ++len;
    }
    if (whole) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

std::filesystem::path home() {
  const ::platform::env::Value value = ::platform::env::read("HOME");
  return value.text() ? std::filesystem::path(std::string(*value.text())) : std::filesystem::path(".");
}

std::string failure(std::string_view verb, const tools::Output& run) {
  const std::string_view err = trim(run.err);
  if (!err.empty()) return "launchctl " + std::string(verb) + " failed: " + std::string(err);
  return "launchctl " + std::string(verb) + " failed (" + run.status_text() + ")";
}

std::expected<std::filesystem::path, std::string> executable() {
  auto exe = ::platform::runtime::current_exe();
  if (!exe) return std::unexpected(exe.error().message);
  return *exe;
}

imp::Result write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.flush();
  if (!out) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected("Could not write " + path.string() + ": " + ec.message());
  }
  return {};
}

std::expected<bool, std::string> plist_exists() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(imp::plist_path(), ec);
  if (ec) return std::unexpected("Could not check " + imp::plist_path().string() + ": " + ec.message());
  return exists;
}

void warn_load(std::string_view error) {
  TAVRIC_WARN("tavric_app::autostart", "Could not load the Tavric Desktop LaunchAgent", {"error", std::string(error)});
}

}  // namespace

void record_launch(std::span<const std::string_view> args) {
  Launch& l = launch();
  std::lock_guard lock(l.mu);
  l.args.assign(args.begin(), args.end());
}

bool is_supervised_launch(std::span<const std::string_view> args) {
  return std::ranges::find(args, kSupervised) != args.end();
}

bool is_supervised_launch() {
  Launch& l = launch();
  std::lock_guard lock(l.mu);
  return std::ranges::find(l.args, kSupervised) != l.args.end();
}

std::string_view to_string(LoginStatus status) {
  switch (status) {
    case LoginStatus::enabled: return "enabled";
    case LoginStatus::disabled: return "disabled";
    case LoginStatus::approval_required: return "approval_required";
    case LoginStatus::unavailable: break;
  }
  return "unavailable";
}

namespace imp {

std::string service_target() { return "gui/" + std::to_string(::getuid()) + "/" + std::string(kLabel); }

std::filesystem::path plist_path() { return home() / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist"); }

std::vector<std::pair<std::string, std::string>> launch_environment(const std::filesystem::path& exe) {
  const std::filesystem::path contents = exe.parent_path().parent_path();
  if (exe.parent_path().empty() || contents.empty() || contents == exe.parent_path()) return {};
  auto run =
      tools::run_tool(tools::Tool::plist_buddy, {"-c", "Print :LSEnvironment", (contents / "Info.plist").string()});
  if (!run || !run->success()) return {};
  std::vector<std::pair<std::string, std::string>> vars;
  std::istringstream lines(lossy_utf8(run->out));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view text = trim(line);
    const auto eq = text.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(text.substr(0, eq));
    const std::string_view value = trim(text.substr(eq + 3));
    if (!name.empty() && !value.empty()) vars.emplace_back(name, value);
  }
  return vars;
}

std::string plist_body(const std::filesystem::path& exe, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string label(kLabel);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key><string>" + label + "</string>\n";
  out += "  <key>AssociatedBundleIdentifiers</key><array><string>" + label + "</string></array>\n";
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array><string>" + escape(lossy_utf8(exe.native())) + "</string><string>" + std::string(kSupervised) +
         "</string></array>\n";
  if (!env.empty()) {
    out += "  <key>EnvironmentVariables</key>\n";
    out += "  <dict>\n";
    for (const auto& [name, value] : env) {
      out += "    <key>" + escape(name) + "</key><string>" + escape(value) + "</string>\n";
    }
    out += "  </dict>\n";
  }
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "  <key>KeepAlive</key><true/>\n";
  out += "  <key>ThrottleInterval</key><integer>10</integer>\n";
  out += "  <key>ProcessType</key><string>Interactive</string>\n";
  out += "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::string plist_body(const std::filesystem::path& exe) { return plist_body(exe, launch_environment(exe)); }

Result launchctl(std::string_view verb, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(verb)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = tools::run_tool(tools::Tool::launchctl, argv);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return std::unexpected(failure(verb, *run));
  return {};
}

std::expected<bool, std::string> job_loaded() {
  auto run = tools::run_tool(tools::Tool::launchctl, {"print", service_target()});
  if (!run) return std::unexpected(run.error());
  if (run->code == 0) return true;
  if (run->code == 113) return false;
  return std::unexpected(failure("print", *run));
}

Result check_loaded() {
  auto loaded = job_loaded();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("macOS did not load the Tavric Desktop LaunchAgent."));
  return {};
}

LoginStatus login_status() {
  auto exists = plist_exists();
  if (!exists) return LoginStatus::unavailable;
  if (!*exists) return LoginStatus::disabled;
  const std::string path = plist_path().string();
  if (!::platform::env::is_utf8(path)) return LoginStatus::unavailable;
  switch (sm::status_for_legacy_url(path)) {
    case sm::AppServiceStatus::enabled: return LoginStatus::enabled;
    case sm::AppServiceStatus::requires_approval: return LoginStatus::approval_required;
    case sm::AppServiceStatus::not_registered:
    case sm::AppServiceStatus::not_found: break;
  }
  return LoginStatus::unavailable;
}

bool is_configured() {
  auto exists = plist_exists();
  return exists && *exists;
}

Result set_enabled(bool on) {
  if (!on) {
    auto exists = plist_exists();
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return stop_job();
    if (auto r = launchctl("disable", {service_target()}); !r) return r;
    std::error_code ec;
    std::filesystem::remove(plist_path(), ec);
    if (ec) return std::unexpected("Could not remove " + plist_path().string() + ": " + ec.message());
    return stop_job();
  }
  if (login_status() == LoginStatus::approval_required) return std::unexpected(std::string(kApproval));
  auto exe = executable();
  if (!exe) return std::unexpected(exe.error());
  const std::filesystem::path path = plist_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("Could not create " + path.parent_path().string() + ": " + ec.message());
  if (auto w = write_file(path, plist_body(*exe)); !w) return w;
  auto loaded = job_loaded();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    if (auto r = launchctl("load", {"-w", path.string()}); !r) return r;
    if (auto r = check_loaded(); !r) return r;
  }
  switch (login_status()) {
    case LoginStatus::enabled: return {};
    case LoginStatus::approval_required: return std::unexpected(std::string(kApproval));
    default: return std::unexpected(std::string("macOS could not verify that Tavric Desktop can start at login."));
  }
}

Result stop_job() {
  auto loaded = job_loaded();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  return launchctl("bootout", {service_target()});
}

void ensure_loaded() {
  auto exists = plist_exists();
  if (!exists) {
    warn_load(exists.error());
    return;
  }
  if (!*exists) return;
  if (login_status() == LoginStatus::approval_required) return;
  auto exe = executable();
  if (!exe) {
    warn_load(exe.error());
    return;
  }
  const std::filesystem::path path = plist_path();
  const std::string wanted = plist_body(*exe);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream current;
  current << in.rdbuf();
  if (!in || current.str() != wanted) {
    if (auto w = write_file(path, wanted); !w) {
      warn_load(w.error());
      return;
    }
    if (!is_supervised_launch()) {
      if (auto s = stop_job(); !s) {
        warn_load(s.error());
        return;
      }
    }
  }
  auto loaded = job_loaded();
  if (!loaded) {
    warn_load(loaded.error());
    return;
  }
  if (*loaded) return;
  if (auto r = launchctl("load", {path.string()}); !r) {
    warn_load(r.error());
    return;
  }
  if (auto r = check_loaded(); !r) warn_load(r.error());
}

bool supervised_active() {
  auto loaded = job_loaded();
  if (!loaded) {
    TAVRIC_WARN("tavric_app::autostart", "Could not check Tavric Desktop supervision", {"error", loaded.error()});
    return false;
  }
  return *loaded;
}

void open_login_items() { sm::open_system_settings_login_items(); }

}  // namespace imp

}  // namespace tavric_app::autostart

namespace tavric_app::platform::mac {

std::expected<void, std::string> first_run_supervision_default() {
  const std::filesystem::path folder = tavric_tray_ipc::settings::dir();
  const std::filesystem::path marker = folder / ".supervise-defaulted";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return {};
  if (!autostart::imp::is_configured()) {
    if (auto r = autostart::imp::set_enabled(true); r) {
      TAVRIC_INFO("tavric_app", "first run: enabled always-on supervisor (Start at Login default-on)");
    } else {
      TAVRIC_WARN("tavric_app", "first-run supervision default failed: " + r.error());
    }
  }
  std::filesystem::create_directories(folder, ec);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out << '1';
  if (out) out.flush();
  if (!out) {
    const std::error_code err(errno, std::generic_category());
    return std::unexpected("Could not write " + marker.string() + ": " + err.message());
  }
  return {};
}

}  // namespace tavric_app::platform::mac
