/*
 * Runs one update cycle at a time: a source is asked for a newer release, the offer is put to the
 * user, and the answer leads to an install, a recorded skip or nothing. check() holds BUSY for the
 * whole cycle and calls run_check() or preview(), which both wait in ask(). ask() publishes its
 * inbox and attempt number in PROMPT, then polls that inbox. Answers arrive separately through
 * update_decision() and deliver(), which look up the slot under PROMPT_MU and drop a message whose
 * attempt number does not match.
 */
#include "tavric-app/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "tavric-app/updater/semver.h"
#include "tray-ipc/settings.h"

namespace tavric_app::updater {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tavric_app::updater";
constexpr std::string_view kTitle = "Tavric Desktop";
constexpr auto kPass = 250ms;
constexpr auto kWindowWait = 10'000ms;

std::atomic<bool> BUSY{false};
// Starts at 1, so the first prompt differs from 0, the attempt of an UpdateInfo that ask() has not
// numbered yet.
std::atomic<std::uint64_t> ATTEMPTS{1};

// The inbox is shared with the waiting ask(), so it outlives the slot when clear_prompt() empties
// it first.
struct Slot {
  std::shared_ptr<Inbox> sender;
  UpdateInfo info;
  std::uint64_t attempt = 0;
};
// Guards PROMPT. An Inbox takes its own lock while this one is held (send, close), so code holding
// an Inbox lock must not take this one.
std::mutex PROMPT_MU;
std::optional<Slot> PROMPT;

// Empties the slot (all of it, or only when it holds `attempt`), closing its channel.
void clear_prompt(std::optional<std::uint64_t> attempt = std::nullopt) {
  std::lock_guard lock(PROMPT_MU);
  if (!PROMPT || (attempt && PROMPT->attempt != *attempt)) return;
  PROMPT->sender->close();
  PROMPT.reset();
}

std::string trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The skipped version, when the file reads and parses.
std::optional<Version> skipped_version() {
  const int fd = ::open(skipped_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file and a read error both stop here; whatever text was read so far still goes to the
    // parser.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;  // a version is short; anything longer is not one
  }
  ::close(fd);
  // Version::parse refuses surrounding blanks, so a file ending in a newline counts only because
  // it is trimmed first.
  auto v = Version::parse(trim(text));
  if (!v) return std::nullopt;
  return *v;
}

// The whole file is the version's text; only the owner may read it.
std::expected<void, std::string> record_skipped(const Version& version) {
  std::error_code ec;
  // The error code is not looked at: if the folder is missing, the open below fails and reports
  // it.
  std::filesystem::create_directories(skipped_file().parent_path(), ec);
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link. The mode applies only
  // to a newly created file, so fchmod sets it on one that already existed.
  const int fd = ::open(skipped_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  (void)::fchmod(fd, 0600);
  const std::string text = version.to_string();
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  const bool closed = ::close(fd) == 0;
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(std::generic_category().message(n < 0 ? err : EIO));
  if (!closed) return std::unexpected(std::generic_category().message(errno));
  return {};
}

void install(Shell& shell, Source& source, const Offer& offer, std::string_view build) {
  TAVRIC_INFO(kTarget, "installing update", {"from", build}, {"to", offer.version});
  std::uint64_t received = 0;
  auto done = source.download_and_install(
      offer,
      [&](std::size_t chunk, std::optional<std::uint64_t> length) {
        // The source reports chunk sizes, while the page gets a running sum: chunks of 400 and 600
        // are sent as 400, then 1000.
        received += chunk;
        shell.emit_progress({.downloaded = received, .total = length.value_or(0)});
      },
      [] { TAVRIC_INFO(kTarget, "update downloaded; installing"); });
  if (!done) {
    TAVRIC_ERROR(kTarget, "update install failed: " + done.error());
    shell.close_window();
    shell.show_info(std::string(kTitle), "The update couldn't be installed: " + done.error());
    return;
  }
  const std::string body = "Restarting as version " + offer.version + "\u2026";
  // Under a supervisor the process just ends and leaves the relaunch to it. The notification has
  // to come before exit(), since nothing after that call can be relied on to run.
  if (shell.supervised_active()) {
    TAVRIC_INFO(kTarget, "update installed; exiting for KeepAlive supervisor relaunch");
    shell.notify("Tavric Desktop updated", body);
    shell.exit(0);
    return;
  }
  // The new version is already in place here, so a failed relaunch is reported as installed, with
  // the reason added.
  if (auto restarted = shell.restart(); !restarted) {
    TAVRIC_ERROR(kTarget, "update installed but relaunch failed", {"version", offer.version},
                 {"error", restarted.error()});
    shell.close_window();
    shell.show_info(std::string(kTitle), "Version " + offer.version + " was installed. " + restarted.error());
    return;
  }
  shell.notify("Tavric Desktop updated", body);
}

// Walks through the real prompt and progress display with made-up data; the source is not even
// passed in.
void preview(Shell& shell, std::string_view build) {
  UpdateInfo info{.version = "0.2.9999", .current = std::string(build), .preview = true};
  for (int n = 1; n <= 40; ++n) {
    if (n > 1) info.notes += "\n";
    info.notes += "- Sample release note " + std::to_string(n) +
                  ": a line long enough to show how wrapping looks inside the box.";
  }
  const Choice choice = ask(shell, std::move(info));
  TAVRIC_INFO(kTarget, "update window preview: answered", {"choice", debug_text(choice)});
  if (choice != Choice::Install) return;
  for (std::uint64_t k = 1; k <= 20; ++k) {
    // Twenty steps of 1,048,576 bytes end exactly on the total of 20,971,520.
    shell.emit_progress({.downloaded = k * 1'048'576, .total = 20'971'520});
    shell.sleep(150ms);
  }
  shell.close_window();
  shell.show_info(std::string(kTitle), "Update window preview: nothing was downloaded or installed.");
}

// Steps 3 to 10 of a check; the error is the failed check's message.
std::expected<void, std::string> run_check(Shell& shell, Source& source, bool interactive, std::string_view build) {
  auto current = Version::parse(build);
  if (!current) return std::unexpected("bad build version: " + current.error());
  std::optional<std::string> endpoint;
  const ::platform::env::Value value = ::platform::env::read("TAVRIC_UPDATE_URL");
  if (auto url = value.text()) {
    if (auto parsed = boost::urls::parse_uri(*url); !parsed)
      return std::unexpected("TAVRIC_UPDATE_URL: " + parsed.error().message());
    endpoint = std::string(*url);
  }
  // Ignores the version the source passes as current and compares with the parsed build. A
  // candidate that does not parse counts as not newer.
  auto offer = source.check(endpoint, [current = *current](std::string_view, std::string_view candidate) {
    auto v = Version::parse(candidate);
    return v && *v > current;
  });
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) {
    TAVRIC_INFO(kTarget, "update check: up to date (" + std::string(build) + ")");
    if (interactive)
      shell.show_info(std::string(kTitle),
                      "You're up to date \u2014 " + std::string(build) + " is the latest release.");
    return {};
  }
  const Offer& update = **offer;
  const auto offered = Version::parse(update.version);
  // A background check stays silent up to and including the skipped version: with 1.2.0 recorded,
  // 1.1.9 and 1.2.0 are passed over and 1.2.1 prompts. An offer that does not parse cannot be
  // compared, so it is shown.
  if (!interactive && offered) {
    if (auto skipped = skipped_version(); skipped && *offered <= *skipped) return {};
  }
  UpdateInfo info{.version = update.version,
                  .notes = update.notes ? trim(*update.notes) : std::string(),
                  .current = std::string(build)};
  switch (ask(shell, std::move(info))) {
    case Choice::Install: install(shell, source, update, build); break;
    case Choice::Skip:
      if (offered) {
        if (auto written = record_skipped(*offered); !written)
          TAVRIC_WARN(kTarget, "could not record the skipped update " + update.version + ": " + written.error());
      }
      break;
    case Choice::Later: break;
  }
  return {};
}

}  // namespace

std::string_view debug_text(Choice choice) {
  switch (choice) {
    case Choice::Install: return "Install";
    case Choice::Later: return "Later";
    case Choice::Skip: return "Skip";
  }
  return "Later";
}

std::string_view debug_text(Stage stage) {
  switch (stage) {
    case Stage::Opening: return "Opening";
    case Stage::Loading: return "Loading";
    case Stage::Ready: return "Ready";
  }
  return "Opening";
}

std::string to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["attempt"] = info.attempt;
  j["version"] = info.version;
  j["current"] = info.current;
  j["notes"] = info.notes;
  j["preview"] = info.preview;
  // Invalid UTF-8 in the text is replaced instead of making dump() throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json(const Progress& progress) {
  nlohmann::ordered_json j;
  j["downloaded"] = progress.downloaded;
  j["total"] = progress.total;
  return j.dump();
}

void Inbox::send(Event event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(event);
  }
  cv_.notify_one();
}

// Events queued before the close stay readable: both receive calls empty the queue before they
// report closed.
void Inbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::pair<Inbox::Status, std::optional<Event>> Inbox::try_recv() {
  std::lock_guard lock(mu_);
  if (!events_.empty()) {
    Event e = events_.front();
    events_.pop_front();
    return {Status::event, e};
  }
  return {closed_ ? Status::closed : Status::timeout, std::nullopt};
}

std::pair<Inbox::Status, std::optional<Event>> Inbox::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and events that were queued before the wait began.
  cv_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
  if (!events_.empty()) {
    Event e = events_.front();
    events_.pop_front();
    return {Status::event, e};
  }
  return {closed_ ? Status::closed : Status::timeout, std::nullopt};
}

std::filesystem::path skipped_file() { return tavric_tray_ipc::settings::config_dir() / "skipped-update"; }

// Gives the window about one second to go (20 × 50 ms), then returns even if it is still there.
void destroy_window(Shell& shell) {
  if (!shell.window_exists()) return;
  shell.destroy_window_once();
  for (int i = 0; i < 20; ++i) {
    if (!shell.window_exists()) return;
    shell.sleep(50ms);
  }
}

void check(Shell& shell, Source& source, bool interactive, std::string_view build) {
  if (BUSY.exchange(true)) {
    (void)shell.run_on_ui([&shell] { shell.foreground_window(); });
    return;
  }
  const ::platform::env::Value value = ::platform::env::read("TAVRIC_UPDATE_URL");
  const auto url = value.text();
  // The blanks around the word are ignored but its case is not: "Preview" goes on to run_check(),
  // which reads it as a URL.
  if (url && trim(*url) == "preview") {
    preview(shell, build);
  } else if (auto done = run_check(shell, source, interactive, build); !done) {
    TAVRIC_WARN(kTarget, "update check failed: " + done.error());
    if (interactive) shell.show_info(std::string(kTitle), "Couldn't check for updates: " + done.error());
  }
  shell.close_window();
  // Empties the slot whatever its attempt. This must precede releasing BUSY, or it could wipe the
  // prompt of the next check.
  clear_prompt();
  BUSY.store(false);
}

Choice ask(Shell& shell, UpdateInfo info) {
  auto inbox = std::make_shared<Inbox>();
  const std::uint64_t attempt = ATTEMPTS.fetch_add(1);
  info.attempt = attempt;
  const std::string fallback = "Tavric Desktop " + info.version + " is available (you have " + info.current +
                               ").\n\nInstalling downloads the update, applies it, and relaunches Tavric Desktop. "
                               "Anyone currently viewing this machine is disconnected for a few seconds.";
  // An old window must be gone first, or window_exists() below would take it for this prompt's
  // window.
  destroy_window(shell);
  {
    std::lock_guard lock(PROMPT_MU);
    // Wakes a previous waiter, if there is one; its ask() then returns Later.
    if (PROMPT) PROMPT->sender->close();
    PROMPT = Slot{inbox, info, attempt};
  }
  // Opened under the lock, so an abandoned prompt never opens a window.
  (void)shell.run_on_ui([&shell, attempt] {
    std::lock_guard lock(PROMPT_MU);
    if (PROMPT && PROMPT->attempt == attempt) shell.open_window();
  });
  Stage stage = Stage::Opening;
  std::chrono::milliseconds counted{0};
  for (;;) {
    auto [status, event] = shell.wait_event(*inbox, kPass);
    const bool exists = shell.window_exists();
    if (status == Inbox::Status::closed) return Choice::Later;
    if (status == Inbox::Status::event) {
      // A decision counts in every stage, even if the page never reported ready or the window has
      // since closed.
      if (event->decision) return *event->decision;
      if (!exists) return Choice::Later;
      if (stage != Stage::Ready) {
        stage = Stage::Ready;
        counted = {};
      }
      continue;
    }
    // Only empty passes count, so 40 of them (40 × 250 ms) make up the 10 s limit. Opening and
    // Loading each start from zero; Ready has no limit.
    counted += kPass;
    if (stage == Stage::Opening) {
      if (exists) {
        stage = Stage::Loading;
        counted = {};
        continue;
      }
      if (counted >= kWindowWait) break;
    } else if (stage == Stage::Loading) {
      if (!exists) return Choice::Later;
      if (counted >= kWindowWait) break;
    } else if (!exists) {
      return Choice::Later;
    }
  }
  TAVRIC_WARN(kTarget, "the update window did not come up; asking with the native dialog",
              {"stage", debug_text(stage)});
  // Emptied before the native dialog, so a late page answer or a still queued open_window() task
  // finds no matching attempt and does nothing.
  clear_prompt(attempt);
  destroy_window(shell);
  return shell.confirm("Tavric Desktop \u2014 Update available", fallback, "Install & Relaunch") ? Choice::Install
                                                                                                 : Choice::Later;
}

void run_schedule(Shell& shell, const std::function<void()>& one_check) {
  if (!shell.sleep(90s)) return;
  for (;;) {
    // Runs to its end before the next sleep starts, so the day is counted from the end of a check.
    one_check();
    if (!shell.sleep(86'400s)) return;
  }
}

void deliver(std::uint64_t attempt, Event event) {
  std::lock_guard lock(PROMPT_MU);
  if (PROMPT && PROMPT->attempt == attempt) PROMPT->sender->send(event);
}

void update_decision(std::uint64_t attempt, std::string_view choice) {
  // The words must match exactly in lower case; anything else is dropped and the prompt keeps
  // waiting.
  if (choice == "install") {
    deliver(attempt, Event::decided(Choice::Install));
  } else if (choice == "later") {
    deliver(attempt, Event::decided(Choice::Later));
  } else if (choice == "skip") {
    deliver(attempt, Event::decided(Choice::Skip));
  }
}

std::optional<UpdateInfo> update_info() {
  std::lock_guard lock(PROMPT_MU);
  if (!PROMPT) return std::nullopt;
  return PROMPT->info;
}

}  // namespace tavric_app::updater
