// Keeping tavric-app current: a background check 90 s after start and then
// daily, a check the settings page asks for, the offer shown in the update
// window (the native dialog when the window does not come up), and the
// signed update installed and the program relaunched.
//
//   updater::start(app);                          // once, from the set-up hook
//   updater::check_interactive(app);              // "host_ui_check_updates"
//   updater::update_decision(attempt, "install"); // "update_decision" from the page
//
// The cycle itself (`check`) runs over two seams: `Shell` (windows, dialogs,
// time) and `Source` (the shell's updater), so tests drive it in virtual time
// against fakes or a loopback release server. At most one check runs at a
// time and at most one prompt is pending; page events reach the prompt only
// with its attempt number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace tavric_app::updater {

enum class Choice { Install, Later, Skip };
enum class Stage { Opening, Loading, Ready };
std::string_view debug_text(Choice choice);
std::string_view debug_text(Stage stage);

// A message to the waiting prompt: the page's ready signal or a decision.
struct Event {
  std::optional<Choice> decision;  // none: the page is ready
  static Event ready() { return {}; }
  static Event decided(Choice choice) { return {choice}; }
};

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string current;
  std::uint64_t attempt = 0;
  bool preview = false;
};
// {"attempt":…,"version":…,"current":…,"notes":…,"preview":…}
std::string to_json(const UpdateInfo& info);

struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0: length unknown
};
// {"downloaded":…,"total":…}
std::string to_json(const Progress& progress);

// The prompt's channel: any number of senders, one waiting receiver.
class Inbox {
 public:
  enum class Status { event, timeout, closed };
  void send(Event event);
  void close();
  // The next event without waiting.
  std::pair<Status, std::optional<Event>> try_recv();
  // The next event, waiting up to `timeout` on the steady clock.
  std::pair<Status, std::optional<Event>> recv_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

// What the updater asks of the desktop shell. All window calls concern the
// window labelled "update".
class Shell {
 public:
  virtual ~Shell() = default;
  virtual bool window_exists() = 0;
  // Hands `task` to the UI thread; false when it cannot be handed over.
  virtual bool run_on_ui(std::function<void()> task) = 0;
  // On the UI thread: opens "update.html" as "Software Update", 640 x 470.
  virtual void open_window() = 0;
  virtual void close_window() = 0;
  virtual void destroy_window_once() = 0;
  virtual void foreground_window() = 0;
  virtual void emit_progress(const Progress& progress) = 0;
  virtual void show_info(const std::string& title, const std::string& message) = 0;
  virtual bool confirm(const std::string& title, const std::string& message, const std::string& confirm_label) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual void exit(int code) = 0;
  virtual std::expected<void, std::string> restart() = 0;
  virtual bool supervised_active() = 0;
  // The schedule's and the preview's waits; false ends the schedule (only
  // tests end it).
  virtual bool sleep(std::chrono::milliseconds duration) = 0;
  // One pass of the prompt's wait.
  virtual std::pair<Inbox::Status, std::optional<Event>> wait_event(Inbox& inbox, std::chrono::milliseconds timeout) {
    return inbox.recv_for(timeout);
  }
};

// A release the endpoint offers.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string opaque;  // the source's own record of it
};

// The shell's updater: check against the endpoints and install an offer.
class Source {
 public:
  virtual ~Source() = default;
  using Newer = std::function<bool(std::string_view current, std::string_view candidate)>;
  // `endpoint`: the one endpoint that replaces the configured ones.
  virtual std::expected<std::optional<Offer>, std::string> check(const std::optional<std::string>& endpoint,
                                                                 const Newer& newer) = 0;
  using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;
  virtual std::expected<void, std::string> download_and_install(const Offer& offer, const OnChunk& on_chunk,
                                                                const std::function<void()>& on_finished) = 0;
};

// Builds the shell updater of `plugin_config_json` ({"updater": {"endpoints": […],
// "pubkey": …}}) installing a verified package over `install_path` (written
// beside it, then renamed over it). `ca_file`: extra trust anchors (tests).
std::unique_ptr<Source> shell_source(const std::string& plugin_config_json, std::filesystem::path install_path,
                                     std::filesystem::path ca_file = {});

// The program's build version.
std::string_view build_version();

// The program's cycle over the application handle and the shell context's updater.
void start(const ::platform::shell::App& app);
void check_interactive(const ::platform::shell::App& app);

// The seams' cycle. `build` is the build version.
void check(Shell& shell, Source& source, bool interactive, std::string_view build = build_version());
Choice ask(Shell& shell, UpdateInfo info);
// The background schedule: 90 s, then a check and 86,400 s after each, until
// `shell.sleep` says stop.
void run_schedule(Shell& shell, const std::function<void()>& one_check);

void deliver(std::uint64_t attempt, Event event);
void update_decision(std::uint64_t attempt, std::string_view choice);
std::optional<UpdateInfo> update_info();
// Destroys the window, then looks for it again up to 20 times, 50 ms apart.
void destroy_window(Shell& shell);

// The file that records a skipped version: "skipped-update" in the settings folder.
std::filesystem::path skipped_file();

}  // namespace tavric_app::updater
