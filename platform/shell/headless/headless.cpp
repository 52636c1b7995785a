/*
 * Plays a desktop shell in memory: window, tray and dialog calls change or append to records under
 * one mutex, and a test reads back copies. run keeps its thread in a loop over the queue that post
 * fills; page calls, menu clicks, user closes and choice answers pass through that queue, so they
 * arrive on the loop's thread. Events, tasks and observers are called with the mutex released,
 * because they may come back into the shell. A process-wide table decides which shell is the
 * running instance of an app id.
 */
#include "platform/shell/headless/headless.h"

#include <algorithm>
#include <map>
#include <utility>

namespace platform::shell::headless {

namespace {

using Void = std::expected<void, ShellError>;

// The running instances of this process by app id: what a session bus's
// unique names are to the GTK back-end.
struct Instances {
  std::mutex mu;
  // Held by shared_ptr so that a later launch can copy the pointer under the lock and still call
  // the function after the entry is erased.
  std::map<std::string, std::shared_ptr<std::function<void(std::vector<std::string>, std::string)>>> running;
};

Instances& instances() {
  static Instances i;
  return i;
}

// Frees the id for the next launch. An empty id stands for no claim, and erasing an unlisted id
// does nothing.
void release_instance(const std::string& app_id) {
  if (app_id.empty()) return;
  Instances& all = instances();
  std::lock_guard lock(all.mu);
  all.running.erase(app_id);
}

}  // namespace

// Covers a shell that claimed an id but never ran; run empties instance_id_ itself when its loop
// ends.
HeadlessShell::~HeadlessShell() { release_instance(instance_id_); }

void HeadlessShell::answer_message(bool answer) {
  std::lock_guard lock(mu_);
  message_answers_.push_back(answer);
}

void HeadlessShell::answer_file(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  file_answers_.push_back(std::move(path));
}

// Takes the question out of choices_ under the lock, so it gets at most one answer, then posts its
// callback. open_choice appends and the scan starts at the front, so the oldest question with the
// button wins.
bool HeadlessShell::answer_choice(const std::string& label, std::optional<bool> option) {
  std::move_only_function<void(ChoiceAnswer)> answered;
  ChoiceAnswer answer;
  {
    std::lock_guard lock(mu_);
    for (auto it = choices_.begin(); it != choices_.end(); ++it) {
      const auto& buttons = it->record.dialog.choices;
      const auto button = std::find(buttons.begin(), buttons.end(), label);
      if (button == buttons.end()) continue;
      answer.choice = static_cast<std::size_t>(button - buttons.begin());
      // A dialog without a check box gives false even when option is true; one with a check box
      // gives true when option is unset.
      answer.option = it->record.dialog.option.has_value() && option.value_or(true);
      answered = std::move(it->answered);
      choices_.erase(it);
      break;
    }
  }
  if (!answered) return false;
  // Answered on the loop's thread, as a click on a dialog is; a loop that has
  // ended drops it, which tells the asker so.
  return post([answered = std::move(answered), answer]() mutable { answered(answer); });
}

void HeadlessShell::on_question(std::function<void(const ChoiceRecord&)> observer) {
  std::lock_guard lock(mu_);
  question_observer_ = std::move(observer);
}

// Queues the call with a Reply whose callback fulfils the returned future. That callback shares
// the promise, which therefore outlives this function.
std::future<Answer> HeadlessShell::invoke(std::string window, std::string name, std::string args_json,
                                          std::string origin) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  Reply reply(name, [promise](bool ok, std::string body) { promise->set_value(Answer{ok, std::move(body)}); });
  if (!running()) {
    reply.reject("The shell's event loop has ended.");
    return answer;
  }
  Invocation call{std::move(name),   std::move(args_json), std::nullopt,
                  std::move(window), std::move(origin),    std::move(reply)};
  // events_ is read when the task runs: run sets it before the first task and clears it after the
  // last, so no lock is needed.
  post([this, call = std::move(call)]() mutable { events_->invoked(std::move(call)); });
  return answer;
}

// Checks the menus as they stand now, while the handler runs later on the loop. False also means
// that the loop takes no more tasks.
bool HeadlessShell::click_menu(const std::string& item_id) {
  {
    std::lock_guard lock(mu_);
    const bool shown = std::any_of(trays_.begin(), trays_.end(), [&](const TrayRecord& t) {
      return std::any_of(t.menu.begin(), t.menu.end(),
                         [&](const MenuItem& m) { return m.id == item_id && m.enabled && !m.separator; });
    });
    if (!shown) return false;
  }
  return post([this, item_id] { events_->menu_clicked(item_id); });
}

// The result of close_window is dropped, so true means only that the close was queued, even for a
// label no window has.
bool HeadlessShell::user_closes(const std::string& label) {
  return post([this, label] { close_window(label); });
}

std::expected<std::pair<std::string, std::string>, ShellError> HeadlessShell::load(const std::string& path) const {
  std::lock_guard lock(mu_);
  const Page* page = config_.pages.resolve(path);
  if (!page) return std::unexpected(ShellError{"No page is stored for " + path + "."});
  auto text = config_.pages.decoded(*page);
  if (!text) return std::unexpected(text.error());
  return std::pair{page->content_type, std::move(*text)};
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(windows_.size());
  for (const auto& w : windows_) out.push_back(w.spec.label);
  return out;
}

std::optional<WindowRecord> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  for (const auto& w : windows_)
    if (w.spec.label == label) return w;
  return std::nullopt;
}

std::vector<WindowRecord> HeadlessShell::closed_windows() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<TrayRecord> HeadlessShell::tray(const std::string& tray_id) const {
  std::lock_guard lock(mu_);
  for (const auto& t : trays_)
    if (t.id == tray_id) return t;
  return std::nullopt;
}

std::vector<MessageDialog> HeadlessShell::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}
std::vector<FileDialog> HeadlessShell::file_dialogs() const {
  std::lock_guard lock(mu_);
  return file_dialogs_;
}
std::vector<ChoiceRecord> HeadlessShell::open_choices() const {
  std::lock_guard lock(mu_);
  std::vector<ChoiceRecord> out;
  out.reserve(choices_.size());
  for (const auto& c : choices_) out.push_back(c.record);
  return out;
}
std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}
std::vector<std::string> HeadlessShell::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::vector<std::string> HeadlessShell::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}
std::vector<std::string> HeadlessShell::scripts() const {
  std::lock_guard lock(mu_);
  return config_.scripts;
}
std::vector<Plugin> HeadlessShell::plugins() const {
  std::lock_guard lock(mu_);
  return config_.plugins;
}
// Stays true from quit until run has left its loop, although post already refuses tasks in that
// span.
bool HeadlessShell::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Calls ready, runs queued tasks one at a time until quit_ is set, then clears the queue, the open
// questions and the instance claim. Windows, trays and dialog records stay for the test to read.
std::expected<int, ShellError> HeadlessShell::run(const LoopConfig& config, LoopEvents& events) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
    quit_.reset();
    events_ = &events;
    config_ = config;
  }
  events.ready();
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_.has_value() || !queue_.empty(); });
      // Quit goes ahead of waiting tasks: with A and B queued, a quit inside A means that B is
      // destroyed below without running.
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<OpenChoice> unanswered;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    events_ = nullptr;
    // Swapped in the same locked step that clears running_, so post can add nothing afterwards.
    dropped.swap(queue_);
    unanswered.swap(choices_);
    code = *quit_;
  }
  // Dropped tasks and questions answer their waiters as they go; no lock is
  // held for that.
  dropped.clear();
  unanswered.clear();
  // Emptying instance_id_ matters: the destructor would otherwise erase a claim that another shell
  // has made on the same id since.
  release_instance(std::exchange(instance_id_, {}));
  return code;
}

// A refused task is destroyed after the lock is released, since a parameter outlives the inner
// block. Code in the task's destructor can therefore call the shell.
bool HeadlessShell::post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!running_ || quit_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void HeadlessShell::quit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins: quit(1) followed by quit(0) makes run return 1.
    if (!quit_) quit_ = code;
  }
  cv_.notify_one();
}

InstanceClaim HeadlessShell::claim_instance(const std::string& app_id, const std::vector<std::string>& argv,
                                            const std::string& cwd,
                                            std::function<void(std::vector<std::string>, std::string)> on_second) {
  Instances& all = instances();
  std::shared_ptr<std::function<void(std::vector<std::string>, std::string)>> primary;
  {
    // Lookup and insertion share one lock, so two launches of the same id cannot both become
    // primary.
    std::lock_guard lock(all.mu);
    auto it = all.running.find(app_id);
    if (it == all.running.end()) {
      all.running.emplace(app_id, std::make_shared<decltype(on_second)>(std::move(on_second)));
      // The lock order is the table's mutex, then mu_. Calls to release_instance are made without
      // mu_, which keeps it so.
      std::lock_guard own(mu_);
      instance_id_ = app_id;
      return InstanceClaim::primary;
    }
    primary = it->second;
  }
  // The running instance's callback runs on this launch's thread: the
  // guard's own, never the running instance's loop.
  (*primary)(argv, cwd);
  return InstanceClaim::handed_over;
}

// The caller holds mu_ and drops the pointer before releasing it, as a change to windows_ can
// invalidate it.
WindowRecord* HeadlessShell::find_window(const std::string& label) {
  for (auto& w : windows_)
    if (w.spec.label == label) return &w;
  return nullptr;
}

TrayRecord* HeadlessShell::find_tray(const std::string& tray_id) {
  for (auto& t : trays_)
    if (t.id == tray_id) return &t;
  return nullptr;
}

Void HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  // Labels are unique among open windows only, so a closed window's label can be used again.
  if (find_window(spec.label))
    return std::unexpected(ShellError{"A window labelled " + spec.label + " already exists."});
  windows_.push_back(WindowRecord{spec, true, 0, 0, {}});
  return {};
}

bool HeadlessShell::show_window(const std::string& label) {
  std::lock_guard lock(mu_);
  WindowRecord* w = find_window(label);
  if (w) w->visible = true;
  return w != nullptr;
}

bool HeadlessShell::unminimize_window(const std::string& label) {
  std::lock_guard lock(mu_);
  WindowRecord* w = find_window(label);
  if (w) ++w->unminimized;
  return w != nullptr;
}

bool HeadlessShell::request_attention(const std::string& label) {
  std::lock_guard lock(mu_);
  WindowRecord* w = find_window(label);
  if (w) ++w->attention_requests;
  return w != nullptr;
}

// Moves the record to closed_, then reports the loss. Core::window_destroyed asks window_labels
// whether this was the last window, so the record must be gone and mu_ free by then. Outside run
// there is nobody to tell.
bool HeadlessShell::close_window(const std::string& label) {
  LoopEvents* events = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(windows_.begin(), windows_.end(), [&](const WindowRecord& w) { return w.spec.label == label; });
    if (it == windows_.end()) return false;
    it->visible = false;
    closed_.push_back(std::move(*it));
    windows_.erase(it);
    events = events_;
  }
  if (events) events->window_destroyed(label);
  return true;
}

bool HeadlessShell::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  WindowRecord* w = find_window(label);
  if (w) w->events.emplace_back(event, payload_json);
  return w != nullptr;
}

Void HeadlessShell::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mu_);
  if (find_tray(spec.id)) return std::unexpected(ShellError{"A tray with the id " + spec.id + " already exists."});
  trays_.push_back(TrayRecord{spec.id, spec.icon_png, spec.icon_is_template, spec.tooltip, spec.menu});
  return {};
}

void HeadlessShell::set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  if (TrayRecord* t = find_tray(tray_id)) t->menu = menu;
}

void HeadlessShell::set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  if (TrayRecord* t = find_tray(tray_id)) t->tooltip = tooltip;
}

void HeadlessShell::set_tray_icon(const std::string& tray_id, const std::vector<std::byte>& png, bool is_template) {
  std::lock_guard lock(mu_);
  if (TrayRecord* t = find_tray(tray_id)) {
    t->icon_png = png;
    t->icon_is_template = is_template;
  }
}

std::expected<bool, ShellError> HeadlessShell::message_dialog(const MessageDialog& dialog) {
  std::lock_guard lock(mu_);
  // Recorded before an answer is looked up, so a dialog that fails for want of one still shows in
  // messages.
  messages_.push_back(dialog);
  // An information dialog has only "OK": nothing to script.
  if (dialog.kind == DialogKind::info) return true;
  if (message_answers_.empty())
    return std::unexpected(ShellError{"No answer is scripted for the dialog \"" + dialog.title + "\"."});
  const bool answer = message_answers_.front();
  message_answers_.pop_front();
  return answer;
}

std::expected<std::uint64_t, ShellError> HeadlessShell::open_choice(
    const ChoiceDialog& dialog, std::move_only_function<void(ChoiceAnswer)> answered) {
  ChoiceRecord record;
  std::function<void(const ChoiceRecord&)> observer;
  {
    std::lock_guard lock(mu_);
    record = ChoiceRecord{.id = next_choice_++, .dialog = dialog};
    choices_.push_back(OpenChoice{.record = record, .answered = std::move(answered)});
    observer = question_observer_;
  }
  // The lock is released first because the observer may call answer_choice at once. It gets the
  // local copy, as the entry in choices_ may already be gone.
  if (observer) observer(record);
  return record.id;
}

bool HeadlessShell::withdraw_choice(std::uint64_t id) {
  // Declared outside the block so that the uncalled callback is destroyed after the lock is
  // released; its destructor may run code that uses the shell.
  std::move_only_function<void(ChoiceAnswer)> dropped;
  {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(choices_.begin(), choices_.end(), [id](const OpenChoice& c) { return c.record.id == id; });
    if (it == choices_.end()) return false;
    dropped = std::move(it->answered);
    choices_.erase(it);
  }
  return true;
}

std::expected<std::optional<std::string>, ShellError> HeadlessShell::file_dialog(const FileDialog& dialog) {
  std::lock_guard lock(mu_);
  file_dialogs_.push_back(dialog);
  // An unset path in the script is an answer and comes back as a value; only an empty script is an
  // error.
  if (file_answers_.empty())
    return std::unexpected(ShellError{"No answer is scripted for the dialog \"" + dialog.title + "\"."});
  auto answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  return answer;
}

Void HeadlessShell::write_clipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_.push_back(text);
  return {};
}

Void HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return {};
}

Void HeadlessShell::reveal(const std::string& path) {
  std::lock_guard lock(mu_);
  revealed_.push_back(path);
  return {};
}

Void HeadlessShell::notify(const Notification& notification) {
  std::lock_guard lock(mu_);
  notifications_.push_back(notification);
  return {};
}

}  // namespace platform::shell::headless
