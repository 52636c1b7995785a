/*
 * Turns calls on an `App` into work for the event loop's thread, using `core_->call` where the
 * caller needs a result and `core_->post` where the work is only queued. Checks that need no
 * window or tray state, such as an empty label, a payload that is not JSON or an unregistered
 * plug-in, run first on the caller's thread. The lambda then hands the change to the back-end.
 * Menus live both in `Core::trays()` and in the back-end, so an edit changes the record and then
 * passes the whole menu on. `ask` differs: it opens its question on the loop but waits for the
 * answer outside it.
 */
#include "platform/shell/app.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/shell/internal/core.h"

namespace platform::shell {

using internal::Core;

namespace {

using Void = std::expected<void, ShellError>;

// Returning `std::unexpected` instead of a full result lets one helper end functions whose success
// types differ, from `Void` to `std::expected<MenuItem*, ShellError>`.
std::unexpected<ShellError> fail(std::string message) { return std::unexpected(ShellError{std::move(message)}); }

// Runs on the calling thread ahead of `call`, so a missing plug-in is the error reported even when
// the loop has already ended.
Void needs(const Core& core, Plugin plugin) {
  if (core.has_plugin(plugin)) return {};
  return fail("The " + std::string(plugin_name(plugin)) + " plug-in is not registered.");
}

Void found(bool ok, const std::string& label) {
  if (ok) return {};
  return fail("No window is labelled " + label + ".");
}

// The pointer leads into the live record in `Core`, so use it only within the loop call that
// fetched it. An unknown id gives an error; `operator[]` would add an empty entry instead.
std::expected<std::vector<MenuItem>*, ShellError> tray_menu(Core& core, const std::string& tray_id) {
  auto it = core.trays().find(tray_id);
  if (it == core.trays().end()) return fail("No tray has the id " + tray_id + ".");
  return &it->second;
}

// Points at an element of the tray's vector, so an insert or erase on that menu can leave it
// dangling. Callers edit through it, or turn it into an index, before they change the vector.
std::expected<MenuItem*, ShellError> menu_item(Core& core, const std::string& tray_id, const std::string& item_id) {
  auto menu = tray_menu(core, tray_id);
  if (!menu) return std::unexpected(menu.error());
  auto it = std::find_if((*menu)->begin(), (*menu)->end(), [&](const MenuItem& m) { return m.id == item_id; });
  if (it == (*menu)->end()) return fail("The menu of tray " + tray_id + " has no item " + item_id + ".");
  return &*it;
}

// Compares each item with those before it: for the ids a, a the second pass (i = 1, j = 0) finds
// the match. Separators need ids too, since nothing here exempts them.
Void unique_ids(const std::string& tray_id, const std::vector<MenuItem>& menu) {
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].id.empty()) return fail("Every item of the menu of tray " + tray_id + " needs an id.");
    for (std::size_t j = 0; j < i; ++j)
      if (menu[j].id == menu[i].id)
        return fail("The menu of tray " + tray_id + " has the item " + menu[i].id + " twice.");
  }
  return {};
}

}  // namespace

// Success means that the core has taken the request, not that the loop has ended.
Void App::exit(int code) const {
  return core_->call<void>([code](Core& c) -> Void {
    c.request_exit(code);
    return {};
  });
}

Void App::restart() const {
  return core_->call<void>([](Core& c) -> Void {
    c.request_restart();
    return {};
  });
}

Void App::run_on_main(std::move_only_function<void()> task) const { return core_->post(std::move(task)); }

Void App::post_event(std::string message) const {
  // The task holds its own reference to the core, so it does not depend on this `App` still
  // existing when the loop reaches it.
  return core_->post([core = core_, message = std::move(message)]() mutable {
    RunEvent event = run_event::User{std::move(message)};
    core->deliver(event);
  });
}

bool App::on_main_thread() const { return core_->on_main(); }

Void App::create_window(WindowSpec spec) const {
  if (spec.label.empty()) return fail("A window needs a label.");
  if (spec.icon && !icon_is_whole(*spec.icon)) return fail("The icon of window " + spec.label + " is not whole.");
  // The duplicate check and the creation share one task on the loop's thread, so two threads
  // asking for the same label cannot both get past the check.
  return core_->call<void>([spec = std::move(spec)](Core& c) mutable -> Void {
    const auto labels = c.backend().window_labels();
    if (std::find(labels.begin(), labels.end(), spec.label) != labels.end())
      return fail("A window labelled " + spec.label + " already exists.");
    // The default may itself be empty, and the window then has no icon.
    if (!spec.icon) spec.icon = c.default_window_icon();
    return c.backend().create_window(spec);
  });
}

bool App::has_window(const std::string& label) const {
  // `label` can be captured by reference because `call` waits until the loop has run the lambda; a
  // posted task would need its own copy.
  auto r = core_->call<bool>([&label](Core& c) -> std::expected<bool, ShellError> {
    const auto labels = c.backend().window_labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  });
  // A failed call, such as one made after the loop ended, also reads as false.
  return r && *r;
}

std::size_t App::window_count() const {
  auto r = core_->call<std::size_t>(
      [](Core& c) -> std::expected<std::size_t, ShellError> { return c.backend().window_labels().size(); });
  // Zero stands both for no windows and for a call that failed.
  return r ? *r : 0;
}

Void App::show_window(const std::string& label) const {
  return core_->call<void>([&label](Core& c) { return found(c.backend().show_window(label), label); });
}

Void App::unminimize_window(const std::string& label) const {
  return core_->call<void>([&label](Core& c) { return found(c.backend().unminimize_window(label), label); });
}

Void App::request_attention(const std::string& label) const {
  return core_->call<void>([&label](Core& c) { return found(c.backend().request_attention(label), label); });
}

Void App::close_window(const std::string& label) const {
  return core_->call<void>([&label](Core& c) { return found(c.backend().close_window(label), label); });
}

Void App::emit(const std::string& label, const std::string& event, const std::string& payload_json) const {
  // Pages receive the payload as a value: anything but JSON is refused here.
  if (!nlohmann::json::accept(payload_json)) return fail("The payload of event " + event + " is not JSON.");
  return core_->call<void>([&](Core& c) { return found(c.backend().emit(label, event, payload_json), label); });
}

Void App::evaluate_isolated(const std::string& label, std::string script,
                            std::function<void(std::expected<std::string, ShellError>)> done) const {
  // The returned value tells whether the window was found; the script's own value or error goes to
  // `done`.
  return core_->call<void>(
      [&](Core& c) { return found(c.backend().evaluate_isolated(label, script, std::move(done)), label); });
}

Void App::create_tray(TraySpec spec) const {
  if (!core_->has_plugin(Plugin::notifications))
    return fail("The notification plug-in must be registered before the tray is built.");
  if (auto ok = unique_ids(spec.id, spec.menu); !ok) return ok;
  return core_->call<void>([spec = std::move(spec)](Core& c) -> Void {
    if (c.trays().contains(spec.id)) return fail("A tray with the id " + spec.id + " already exists.");
    // The back-end comes first: if it fails, the id stays out of `trays()` and can be tried again.
    // Recording first would make `has_tray` true for a tray that was not made.
    if (auto made = c.backend().create_tray(spec); !made) return made;
    c.trays().emplace(spec.id, spec.menu);
    return {};
  });
}

bool App::has_tray(const std::string& tray_id) const {
  auto r =
      core_->call<bool>([&tray_id](Core& c) -> std::expected<bool, ShellError> { return c.trays().contains(tray_id); });
  return r && *r;
}

std::expected<std::vector<MenuItem>, ShellError> App::menu(const std::string& tray_id) const {
  return core_->call<std::vector<MenuItem>>([&tray_id](Core& c) -> std::expected<std::vector<MenuItem>, ShellError> {
    auto menu = tray_menu(c, tray_id);
    if (!menu) return std::unexpected(menu.error());
    // Copies the menu out, since the record may change on the loop's thread as soon as this
    // returns.
    return **menu;
  });
}

Void App::insert_item(const std::string& tray_id, MenuItem item, std::size_t position) const {
  if (item.id.empty()) return fail("Every item of the menu of tray " + tray_id + " needs an id.");
  return core_->call<void>([&, item = std::move(item)](Core& c) mutable -> Void {
    auto menu = tray_menu(c, tray_id);
    if (!menu) return std::unexpected(menu.error());
    std::vector<MenuItem>& items = **menu;
    if (std::any_of(items.begin(), items.end(), [&](const MenuItem& m) { return m.id == item.id; }))
      return fail("The menu of tray " + tray_id + " already has an item " + item.id + ".");
    // `min` keeps the iterator in range: with four items, position 99 becomes 4, which is `end()`,
    // and the item is appended.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(position, items.size())), std::move(item));
    c.backend().set_tray_menu(tray_id, items);
    return {};
  });
}

Void App::remove_item(const std::string& tray_id, const std::string& item_id) const {
  return core_->call<void>([&](Core& c) -> Void {
    auto item = menu_item(c, tray_id, item_id);
    if (!item) return std::unexpected(item.error());
    // `menu_item` has just found this tray, so `operator[]` returns the existing vector and adds
    // nothing.
    std::vector<MenuItem>& items = c.trays()[tray_id];
    // The item's address minus the start of the vector is its index: for the third item that is 2,
    // so `begin() + 2` is erased.
    items.erase(items.begin() + (*item - items.data()));
    c.backend().set_tray_menu(tray_id, items);
    return {};
  });
}

Void App::set_item_text(const std::string& tray_id, const std::string& item_id, std::string text) const {
  return core_->call<void>([&, text = std::move(text)](Core& c) mutable -> Void {
    auto item = menu_item(c, tray_id, item_id);
    if (!item) return std::unexpected(item.error());
    (*item)->label = std::move(text);
    c.backend().set_tray_menu(tray_id, c.trays()[tray_id]);
    return {};
  });
}

Void App::set_item_enabled(const std::string& tray_id, const std::string& item_id, bool enabled) const {
  return core_->call<void>([&](Core& c) -> Void {
    auto item = menu_item(c, tray_id, item_id);
    if (!item) return std::unexpected(item.error());
    (*item)->enabled = enabled;
    c.backend().set_tray_menu(tray_id, c.trays()[tray_id]);
    return {};
  });
}

Void App::set_tooltip(const std::string& tray_id, std::string tooltip) const {
  return core_->call<void>([&, tooltip = std::move(tooltip)](Core& c) -> Void {
    // The lookup serves only as a test that the tray exists; `trays()` holds menus, not tooltips
    // or icons.
    if (auto menu = tray_menu(c, tray_id); !menu) return std::unexpected(menu.error());
    c.backend().set_tray_tooltip(tray_id, tooltip);
    return {};
  });
}

Void App::set_icon(const std::string& tray_id, std::vector<std::byte> png, bool is_template) const {
  return core_->call<void>([&, png = std::move(png)](Core& c) -> Void {
    if (auto menu = tray_menu(c, tray_id); !menu) return std::unexpected(menu.error());
    c.backend().set_tray_icon(tray_id, png, is_template);
    return {};
  });
}

namespace {

Void off_main(const Core& core) {
  if (!core.on_main()) return {};
  return fail("Dialogs are shown from worker threads only; the event loop's own thread would wait on itself.");
}

}  // namespace

std::expected<bool, ShellError> App::message(MessageDialog dialog) const {
  if (auto ok = needs(*core_, Plugin::dialogs); !ok) return std::unexpected(ok.error());
  if (auto ok = off_main(*core_); !ok) return std::unexpected(ok.error());
  return core_->call<bool>([dialog = std::move(dialog)](Core& c) { return c.backend().message_dialog(dialog); });
}

std::expected<std::optional<std::string>, ShellError> App::pick_file(FileDialog dialog) const {
  if (auto ok = needs(*core_, Plugin::dialogs); !ok) return std::unexpected(ok.error());
  if (auto ok = off_main(*core_); !ok) return std::unexpected(ok.error());
  return core_->call<std::optional<std::string>>(
      [dialog = std::move(dialog)](Core& c) { return c.backend().file_dialog(dialog); });
}

namespace {

// Where a question's answer lands; the loop ending, or the back-end dropping
// the question, settles it as gone.
struct AskedState {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::optional<ChoiceAnswer> answer;  // unset when settled: gone
  void settle(std::optional<ChoiceAnswer> a) {
    {
      std::lock_guard lock(mu);
      // The first settlement wins, so dropping the callback after a real answer, or answering
      // after the timeout, changes nothing.
      if (settled) return;
      settled = true;
      answer = a;
    }
    cv.notify_all();
  }
};

// Ties the wait to the life of the callback: destroying it unanswered settles the state, so `ask`
// need not wait out its full time. Moving leaves the source's `shared_ptr` null, so the emptied
// source settles nothing when it is destroyed. The declared move constructor also rules out
// copies, whose destruction would settle the question early.
struct Answered {
  std::shared_ptr<AskedState> state;
  explicit Answered(std::shared_ptr<AskedState> s) : state(std::move(s)) {}
  Answered(Answered&&) noexcept = default;
  Answered& operator=(Answered&&) = delete;
  ~Answered() {
    if (state) state->settle(std::nullopt);
  }
};

}  // namespace

std::expected<std::optional<ChoiceAnswer>, ShellError> App::ask(ChoiceDialog dialog,
                                                                std::chrono::milliseconds wait) const {
  if (auto ok = needs(*core_, Plugin::dialogs); !ok) return std::unexpected(ok.error());
  if (auto ok = off_main(*core_); !ok) return std::unexpected(ok.error());
  if (dialog.choices.empty()) return fail("A question needs at least one answer to choose.");
  auto state = std::make_shared<AskedState>();
  // Returns the question's id once it is open. The wait takes place below on this thread, which
  // leaves the loop free to take the answer.
  auto opened = core_->call<std::uint64_t>([dialog = std::move(dialog), state](Core& c) {
    return c.backend().open_choice(dialog, [done = Answered(state)](ChoiceAnswer a) mutable { done.state->settle(a); });
  });
  if (!opened) return std::unexpected(opened.error());
  std::unique_lock lock(state->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  // A `wait` of zero still accepts such an answer and otherwise times out at once.
  if (!state->cv.wait_for(lock, wait, [&] { return state->settled; })) {
    // `settle` locks the same mutex, which is not recursive, and a withdrawal that drops the
    // callback settles again from its destructor. Neither could proceed while this thread held the
    // lock.
    lock.unlock();
    // Too late to count: whatever the owner picks from now on is dropped.
    state->settle(std::nullopt);
    (void)core_->call<bool>(
        [id = *opened](Core& c) -> std::expected<bool, ShellError> { return c.backend().withdraw_choice(id); });
    // Running out of time is a success without an answer, whatever the withdrawal returned.
    return std::optional<ChoiceAnswer>{};
  }
  // Dropped unanswered: the loop ended with the question open.
  if (!state->answer) return std::unexpected(internal::loop_gone());
  return std::optional<ChoiceAnswer>(*state->answer);
}

Void App::write_clipboard(std::string text) const {
  if (auto ok = needs(*core_, Plugin::clipboard); !ok) return ok;
  return core_->call<void>([text = std::move(text)](Core& c) { return c.backend().write_clipboard(text); });
}

Void App::open_url(std::string url) const {
  if (auto ok = needs(*core_, Plugin::opener); !ok) return ok;
  return core_->call<void>([url = std::move(url)](Core& c) { return c.backend().open_url(url); });
}

Void App::reveal(std::string path) const {
  if (auto ok = needs(*core_, Plugin::opener); !ok) return ok;
  return core_->call<void>([path = std::move(path)](Core& c) { return c.backend().reveal(path); });
}

Void App::notify(Notification notification) const {
  if (auto ok = needs(*core_, Plugin::notifications); !ok) return ok;
  return core_->call<void>(
      [notification = std::move(notification)](Core& c) { return c.backend().notify(notification); });
}

}  // namespace platform::shell
