// The updater over the program's own shell: the application handle's windows
// and dialogs, the configured shell updater, and the executable as the thing
// an update replaces.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/shell/updater/updater.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/shell/host_ui.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/shell_context.h"
#include "tavric-app/updater/updater.h"

namespace tavric_app::updater {

namespace {

namespace su = ::platform::shell::updater;

// The window is opened, looked up, closed and sent events under this one label, so a change here
// reaches them together.
constexpr const char* kLabel = "update";

// Adapts the application handle to the Shell interface. Results the interface has no room for are
// dropped with a (void) cast; restart is the call that passes its error text on.
class AppShell final : public Shell {
 public:
  explicit AppShell(::platform::shell::App app) : app_(std::move(app)) {}

  bool window_exists() override { return app_.has_window(kLabel); }
  // The wrapper lambda owns the moved task, so the caller's function object need not outlive this
  // call. False means run_on_main reported an error, whose detail is lost here.
  bool run_on_ui(std::function<void()> task) override {
    return app_.run_on_main([task = std::move(task)] { task(); }).has_value();
  }
  void open_window() override { open_window_on_main(app_, kLabel, "update.html", "Software Update", 640, 470); }
  void close_window() override {
    if (app_.has_window(kLabel)) (void)app_.close_window(kLabel);
  }
  // Unlike close_window, this asks for the close without looking for the window first.
  void destroy_window_once() override { (void)app_.close_window(kLabel); }
  void foreground_window() override {
    if (app_.has_window(kLabel)) (void)platform::mac::foreground_window(app_, kLabel);
  }
  void emit_progress(const Progress& progress) override {
    (void)app_.emit(kLabel, "update-progress", to_json(progress));
  }
  void show_info(const std::string& title, const std::string& message) override { platform::show_info(title, message); }
  bool confirm(const std::string& title, const std::string& message, const std::string& confirm_label) override {
    return platform::confirm(title, message, confirm_label);
  }
  void notify(const std::string& title, const std::string& body) override {
    (void)app_.notify({.title = title, .body = body});
  }
  void exit(int code) override { (void)app_.exit(code); }
  // Turns the shell's error object into plain text. An empty success says that the restart call
  // reported no error.
  std::expected<void, std::string> restart() override {
    if (auto r = app_.restart(); !r) return std::unexpected(r.error().message);
    return {};
  }
  bool supervised_active() override { return autostart::imp::supervised_active(); }
  // Blocks the calling thread for the whole duration, so it belongs on a worker thread. Nothing
  // here can cut the wait short, hence the constant true.
  bool sleep(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
    return true;
  }

 private:
  ::platform::shell::App app_;
};

// The verified package replaces `path`: written beside it, then renamed over it.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& package) {
  // The name is extended, not moved elsewhere: /opt/x/app gives /opt/x/app.update. Staying in the
  // same directory keeps the rename on one filesystem, and a running executable can be replaced by
  // rename where opening it for writing would fail.
  const std::filesystem::path temp = path.string() + ".update";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    // Flushing first brings buffered write errors into the stream state, so the one test below
    // covers a failed open, write or flush. The enclosing block then closes the file before the
    // rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return std::unexpected("the new version could not be written next to " + path.string());
    }
  }
  (void)::chmod(temp.c_str(), 0755);
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is read before the cleanup, which could overwrite it. The error-code overload of
    // remove keeps a failed cleanup from throwing or hiding the rename error.
    const std::string error = std::generic_category().message(errno);
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected(error);
  }
  return {};
}

// Carries state from check to download_and_install: the updater and the update it found stay here
// between the two calls, so a check that finds something has to come first.
class ShellSource final : public Source {
 public:
  ShellSource(su::UpdaterConfig config, std::filesystem::path install_path)
      : config_(std::move(config)), install_path_(std::move(install_path)) {}

  std::expected<std::optional<Offer>, std::string> check(const std::optional<std::string>& endpoint,
                                                         const Newer& newer) override {
    // create consumes its configuration, and the comparator belongs to this check, so a copy is
    // used and config_ stays ready for the next one.
    su::UpdaterConfig config = config_;
    config.comparator = newer;
    auto built = su::Updater::create(std::move(config));
    if (!built) return std::unexpected(built.error().message);
    // An endpoint passed in is set on this updater alone; the configured list in config_ is
    // untouched.
    if (endpoint) {
      if (auto set = built->set_endpoint(*endpoint); !set) return std::unexpected(set.error().message);
    }
    auto found = built->check();
    if (!found) return std::unexpected(found.error().message);
    // Stored after the check succeeded, so a failed check leaves the earlier updater in place.
    updater_ = std::move(*built);
    // Two layers are unpacked here: the expected was tested above, and an empty optional inside it
    // means there is no update to offer, which is not an error.
    if (!*found) return std::optional<Offer>();
    update_ = **found;
    return Offer{.version = update_->version, .notes = update_->notes, .opaque = update_->url};
  }

  std::expected<void, std::string> download_and_install(const Offer& /*offer*/, const OnChunk& on_chunk,
                                                        const std::function<void()>& on_finished) override {
    if (!updater_ || !update_) return std::unexpected(std::string("No update has been found to install."));
    // The offer argument is ignored; what gets installed is the stored update_. The last callback
    // is the install step and returns replace_file's error text if the swap fails.
    auto done = updater_->download_and_install(*update_, on_chunk, on_finished, [this](const std::string& package) {
      return replace_file(install_path_, package);
    });
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

 private:
  su::UpdaterConfig config_;
  std::filesystem::path install_path_;
  std::optional<su::Updater> updater_;
  std::optional<su::Update> update_;
};

std::unique_ptr<Source> program_source() {
  std::error_code ec;
  // The link names the running executable whatever argv[0] or the working directory say. The
  // error-code overload matters because an exception escaping the detached thread would end the
  // process.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return shell_source(std::string(shell::make_shell_context().plugin_config_json), exe);
}

}  // namespace

std::unique_ptr<Source> shell_source(const std::string& plugin_config_json, std::filesystem::path install_path,
                                     std::filesystem::path ca_file) {
  su::UpdaterConfig config;
  // With exceptions off, malformed text gives a discarded value that is not an object, so
  // endpoints and pubkey simply stay unset. The contains tests must precede each lookup, since
  // operator[] on a const object requires the key to exist.
  const auto j = nlohmann::json::parse(plugin_config_json, nullptr, false);
  if (j.is_object() && j.contains("updater") && j["updater"].is_object()) {
    const auto& u = j["updater"];
    if (u.contains("endpoints") && u["endpoints"].is_array())
      for (const auto& e : u["endpoints"])
        if (e.is_string()) config.endpoints.push_back(e.get<std::string>());
    if (u.contains("pubkey") && u["pubkey"].is_string()) config.pubkey = u["pubkey"].get<std::string>();
  }
  config.current_version = std::string(build_version());
  config.ca_file = std::move(ca_file);
  return std::make_unique<ShellSource>(std::move(config), std::move(install_path));
}

std::string_view build_version() { return shell::kVersion; }

void start(const ::platform::shell::App& app) {
  // The handle is captured by value because the detached thread outlives this call. The shell and
  // source live on the thread's stack, and the lambda borrows them while run_schedule runs.
  std::thread([app] {
    AppShell shell(app);
    auto source = program_source();
    run_schedule(shell, [&] { check(shell, *source, false); });
  }).detach();
}

void check_interactive(const ::platform::shell::App& app) {
  // Runs one check outside the schedule, with the interactive flag set. It has a source of its
  // own, so it shares no found update with the scheduled thread.
  std::thread([app] {
    AppShell shell(app);
    auto source = program_source();
    check(shell, *source, true);
  }).detach();
}

}  // namespace tavric_app::updater
