/*
 * Puts windows, trays, dialogs and notifications on the desktop with GTK, WebKitGTK, AppIndicator
 * and libnotify. One State is shared by the methods and the signal handlers: run fills it, calls
 * events.ready(), loops until quit and then takes everything down. A page's command arrives as a
 * script message, goes out through events->invoked and returns through its Reply, which hops back
 * to the loop's thread if needed. Other threads hand in work through post. A claim_instance call
 * belongs before run, and create_window needs the context and config that run sets.
 */
#include "platform/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "platform/runtime/thread.h"
#include "platform/shell/gtk/internal/bridge_message.h"
#include "platform/shell/gtk/internal/bridge_script.h"

namespace platform::shell::gtk {

namespace internal {

struct State;

// Owned through a unique_ptr in State::windows, so its address holds while that vector grows or
// shifts. The signal handlers keep this raw address, and on_window_destroy frees the object.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  State* state = nullptr;
  std::string token;  // its bridge's (bridge_message.h): a call that lacks it is no call
};

struct Tray {
  std::string id;
  // The reference is held from create_tray until run ends and releases it.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string tooltip;            // shown as the indicator's title, its nearest counterpart
  bool icon_is_template = false;  // likewise
};

// An open question: its dialog, its check box and who waits for the answer.
struct Choice {
  std::uint64_t id = 0;
  GtkWidget* dialog = nullptr;
  GtkWidget* option = nullptr;
  // Moved out before it is called, so it is empty once an answer was taken. A question that is
  // withdrawn, or still open when the loop ends, destroys it uncalled.
  std::move_only_function<void(ChoiceAnswer)> answered;
  State* state = nullptr;
};

// Fields outside the mutex are used without a lock and belong to the loop's thread. Signal
// handlers get a raw pointer to this object, so it has to outlive the widgets they are connected
// to.
struct State {
  GtkOptions options;
  // Set by run before events.ready(). Reply callbacks on other threads compare their own id with
  // it to choose between answering at once and queueing.
  std::thread::id main;

  std::mutex mu;  // guards the queue and the loop's liveness
  std::deque<std::move_only_function<void()>> queue;
  // Zero means no drain is scheduled. A non-zero id keeps post_to from adding a second source and
  // lets run cancel the pending one.
  guint drain_source = 0;
  bool running = false;

  // Holds the first code given to quit. It also tells run that quit was called before the loop had
  // started.
  std::optional<int> quit_code;
  GMainLoop* loop = nullptr;
  LoopEvents* events = nullptr;
  // Borrowed from the caller of run and null outside it.
  const LoopConfig* config = nullptr;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  std::map<std::string, Tray> trays;
  std::map<std::uint64_t, std::unique_ptr<Choice>> choices;
  // Ids count up from 1 and a closed question's id is not handed out again, so a late
  // withdraw_choice finds nothing instead of hitting a newer question.
  std::uint64_t next_choice = 1;
  std::filesystem::path icon_dir;
  bool notifications = false;

  GApplication* application = nullptr;
  std::function<void(std::vector<std::string>, std::string)> on_second;

  // The pointer is borrowed and dies with the window; code that waits for something keeps the
  // label and looks it up again.
  Window* find(const std::string& label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
};

}  // namespace internal

namespace {

// The script world the outside control evaluates in, apart from the page's.
constexpr const char* kControlWorld = "tavric-control";

using internal::State;
using internal::Window;
using Void = std::expected<void, ShellError>;

// Takes over the error: the text is copied out before the error is freed, so the caller must not
// use it afterwards. Null is accepted and gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A JSON string literal of `text`, safe inside a script.
std::string js_string(const std::string& text) {
  // The replace handler swaps bytes that are not valid UTF-8 for the replacement character; the
  // library's default would throw on them.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The queue is swapped out under the lock and run without it, so a task may call post itself
// without deadlocking on the mutex.
gboolean drain(gpointer data) {
  auto* state = static_cast<State*>(data);
  std::deque<std::move_only_function<void()>> tasks;
  {
    std::lock_guard lock(state->mu);
    tasks.swap(state->queue);
    // Cleared before the tasks run: a task that posts then schedules a fresh drain, while this
    // source removes itself on return.
    state->drain_source = 0;
  }
  for (auto& task : tasks) task();
  return G_SOURCE_REMOVE;
}

// Callable from other threads. False means the loop is not running and the task is destroyed
// unrun. True means queued, not done: tasks still waiting when the loop ends are dropped by run.
bool post_to(State* state, std::move_only_function<void()> task) {
  std::lock_guard lock(state->mu);
  if (!state->running) return false;
  state->queue.push_back(std::move(task));
  // One source serves the whole queue: three posts before the loop's next turn give one drain that
  // runs three tasks in order. The default priority, above that of an idle source, keeps them from
  // waiting behind redraws.
  if (state->drain_source == 0) state->drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain, state, nullptr);
  return true;
}

// Starts the script in the page's own world and returns at once. There is no callback, so its
// result and its errors go unseen.
void evaluate(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Runs on the loop's thread: the answer reaches the page if its window is
// still there.
void deliver_reply(State* state, const std::string& label, double id, bool ok, const std::string& body) {
  Window* w = state->find(label);
  if (!w) return;
  // The page's number arrives as a double. "%.0f" writes it in whole digits without an exponent,
  // so 1000000 does not become 1e+06.
  char id_text[32];
  std::snprintf(id_text, sizeof id_text, "%.0f", id);
  // A success body is JSON already and is pasted in as a value, while an error is plain text and
  // must be quoted. Id 7 failing with the text no gives __reply(7, false, "no").
  const std::string value = ok ? body : js_string(body);
  evaluate(w, std::string("window.__TAVRIC__.__reply(") + id_text + (ok ? ", true, " : ", false, ") + value + ");");
}

// Scheme, host and port of the address the view shows now; path and query are dropped. A view
// without an address, or with one that does not parse, gives an empty string.
std::string origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return {};
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  // GLib reports -1 when the address names no port, and then nothing is added; port 8443 adds
  // ":8443".
  if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  return origin;
}

// Turns a message from the window's own bridge into an Invocation. Messages that fail a check
// before the Reply exists are dropped in silence; after that point failures reach the page as a
// rejection.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  State* state = w->state;
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  // Only the bridge's own "<id>\n<cmd>\n<args>" can be answered; anything
  // else posted to the handler has nobody waiting for it.
  if (!state->events || !message || !jsc_value_is_string(message)) return;
  g_autofree char* raw = jsc_value_to_string(message);
  // A frame of another origin posts here too, and the view's address is the
  // top-level page's whatever frame posted: only the window's own bridge
  // knows the token.
  auto call = internal::read_bridge_call(raw ? raw : "", w->token);
  if (!call) return;
  const double id = call->id;
  const std::string name = std::move(call->name);
  const std::optional<std::string> args(std::move(call->args));

  // The answer may come much later and from another thread, when the window is already gone. So
  // the callback holds the label, not the Window, and deliver_reply looks it up on the loop's
  // thread.
  Reply reply(name, [state, label = w->label, id](bool ok, std::string body) {
    // The body becomes part of a script. Text that is not JSON would break that script and leave
    // the page's call waiting, so it is turned into an error here.
    if (ok && !nlohmann::json::accept(body)) {
      ok = false;
      body = "The reply to the command is not JSON.";
    }
    if (std::this_thread::get_id() == state->main) {
      deliver_reply(state, label, id, ok, body);
      return;
    }
    post_to(state, [state, label, id, ok, body = std::move(body)] { deliver_reply(state, label, id, ok, body); });
  });
  if (!args || !nlohmann::json::accept(*args)) {
    reply.reject("invalid args for command `" + name + "`: the arguments are not JSON");
    return;
  }
  state->events->invoked(Invocation{name, *args, std::nullopt, w->label, origin_of(w->view), std::move(reply)});
}

// A frame's call, from a page of unknown origin: the permission hook decides
// it as it decides any foreign page's, and the frame's promise gets the
// answer, on the loop's thread.
struct FrameReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Settles the frame's promise and gives up both references taken in on_frame_message, so it may
// run just once for each FrameReply. A success body is passed as a string holding JSON text, not
// as a parsed value.
void answer_frame(FrameReply held, bool ok, const std::string& body) {
  if (ok) {
    g_autoptr(JSCValue) value = jsc_value_new_string(held.context, body.c_str());
    webkit_script_message_reply_return_value(held.reply, value);
  } else {
    webkit_script_message_reply_return_error_message(held.reply, body.c_str());
  }
  webkit_script_message_reply_unref(held.reply);
  g_object_unref(held.context);
}

gboolean on_frame_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  State* state = w->state;
  // WebKit lends the reply and the context for the length of the signal. The added references keep
  // them usable for an answer given after this handler has returned.
  const FrameReply held{webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // A message that is not a string goes on as empty text instead of being converted.
  g_autofree char* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto call = internal::read_frame_call(raw ? raw : "");
  if (!state->events || !call) {
    answer_frame(held, false, "The frame's message is not a command call.");
    // TRUE tells WebKit that this handler takes care of the reply, which holds for a refused call
    // as well.
    return TRUE;
  }
  Reply answer(call->name, [state, held](bool ok, std::string body) {
    if (ok && !nlohmann::json::accept(body)) {
      ok = false;
      body = "The reply to the command is not JSON.";
    }
    if (std::this_thread::get_id() == state->main) {
      answer_frame(held, ok, body);
      return;
    }
    post_to(state, [held, ok, body = std::move(body)] { answer_frame(held, ok, body); });
  });
  if (!nlohmann::json::accept(call->args)) {
    answer.reject("invalid args for command `" + call->name + "`: the arguments are not JSON");
    return TRUE;
  }
  // The view's address names the top-level page and not the frame that called, so a fixed origin
  // is passed here where on_script_message uses origin_of.
  state->events->invoked(Invocation{call->name, call->args, std::nullopt, w->label, std::string(GtkShell::kFrameOrigin),
                                    std::move(answer)});
  return TRUE;
}

// Serves the stored pages to WebKit. Every path has to finish the request, with a body or with an
// error, or the load would hang.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Page* page = state->config ? state->config->pages.resolve(path ? path : "") : nullptr;
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page is stored for this path.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto text = state->config->pages.decoded(*page);
  if (!text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, text.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The decoded text moves to the heap and GBytes becomes its owner, which avoids a second copy.
  // The lambda deletes it when the last reference goes, perhaps long after this function returns,
  // so it must not be deleted here.
  auto* owned = new std::string(std::move(*text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   page->content_type.c_str());
  // The stream holds its own reference to the bytes, and the request holds the stream; these two
  // calls drop just the local references.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs for a window closed by the user, by close_window or at the end of run. The entry is removed
// before the event goes out, so window_labels no longer lists it when the program is told. At the
// end of run events is null and nothing is reported.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  State* state = w->state;
  // Copied first, because the erase below frees the Window that holds it.
  const std::string label = w->label;
  std::erase_if(state->windows, [w](const std::unique_ptr<Window>& p) { return p.get() == w; });
  if (state->events) state->events->window_destroyed(label);
}

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavric-item-id"));
  if (state->events && id) state->events->menu_clicked(id);
}

// Builds a new GTK menu in the order of the items. The caller hands it to an indicator, which
// takes hold of it.
GtkWidget* build_menu(State* state, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    // The widget owns this copy of the id and frees it when it goes. Separators get one too, since
    // update_in_place compares the ids of all entries.
    g_object_set_data_full(G_OBJECT(widget), "tavric-item-id", g_strdup(item.id.c_str()), g_free);
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.separator) g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), state);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Looks before it appends, so repeated icon changes do not make the search path grow. Without a
// default theme there is nothing to add to.
void ensure_in_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &n);
  bool found = false;
  for (gint i = 0; i < n && !found; ++i) found = paths[i] != nullptr && dir == paths[i];
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Sets the labels and enabled flags of `menu` to those of `items` when both
// hold the same items in the same order; false (nothing changed) otherwise.
bool update_in_place(GtkWidget* menu, const std::vector<MenuItem>& items) {
  if (!menu) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  // The first pass compares and changes nothing, so a mismatch leaves the menu as it was. Two
  // items against a menu of three fail here at once; the same ids in another order fail in the
  // loop.
  bool same = g_list_length(children) == items.size();
  std::size_t i = 0;
  for (GList* c = children; same && c; c = c->next, ++i) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "tavric-item-id"));
    same = id != nullptr && items[i].id == id && items[i].separator == GTK_IS_SEPARATOR_MENU_ITEM(c->data);
  }
  // The second pass runs just when the first found a full match. It writes only the values that
  // differ, so an unchanged menu causes no updates in the panel.
  i = 0;
  for (GList* c = children; same && c; c = c->next, ++i) {
    GtkWidget* widget = GTK_WIDGET(c->data);
    if (items[i].separator) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (label == nullptr || items[i].label != label)
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), items[i].label.c_str());
    if (gtk_widget_get_sensitive(widget) != items[i].enabled) gtk_widget_set_sensitive(widget, items[i].enabled);
  }
  // Frees the list cells; the widgets belong to the menu.
  g_list_free(children);
  return same;
}

// Runs in the first instance when a later launch sends its command line. The first instance's own
// launch does not come through here, because it registers the application without running it.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* state = static_cast<State*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  // Copied into strings so that the array can be freed at once and the thread below owns what it
  // uses.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  if (state->on_second) {
    // The callback runs on a thread of the guard's own, so it may block or
    // call back into the shell without holding up the loop.
    auto callback = state->on_second;
    runtime::spawn_thread("shell-instance", [callback, args = std::move(args), dir = std::string(cwd ? cwd : "")] {
      callback(args, dir);
    });
  }
  // This status travels back to the later launch, where claim_instance reads 0 as handed over.
  return 0;
}

}  // namespace

GtkShell::GtkShell(GtkOptions options) : state_(std::make_unique<State>()) { state_->options = std::move(options); }

GtkShell::~GtkShell() {
  // Still set when the claim succeeded but run did not reach its end; run clears the pointer after
  // its own release, so the reference is not dropped twice.
  if (state_->application) g_object_unref(state_->application);
}

// Returns handed_over in one case: another instance owns the id and accepted the command line. A
// launch that cannot register goes on as primary, without the guard.
InstanceClaim GtkShell::claim_instance(const std::string& app_id, const std::vector<std::string>& argv,
                                       const std::string&,
                                       std::function<void(std::vector<std::string>, std::string)> on_second) {
  // GApplication does not accept an id that is not in its form, so such a program runs unguarded.
  if (!g_application_id_is_valid(app_id.c_str())) return InstanceClaim::primary;
  GApplication* application = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), state_.get());
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    // No session bus: this launch runs alone.
    g_clear_error(&error);
    g_object_unref(application);
    return InstanceClaim::primary;
  }
  if (g_application_get_is_remote(application)) {
    // A C-style argv that borrows the strings of the caller. Two arguments make three entries, the
    // last one null, while the count passed on stays 2.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // In a remote instance this sends the command line to the first one, waits and returns the
    // status its handler gave.
    const int status = g_application_run(application, static_cast<int>(argv.size()), args.data());
    g_object_unref(application);
    // A running instance that could not take the launch leaves it to run alone.
    return status == 0 ? InstanceClaim::handed_over : InstanceClaim::primary;
  }
  // Kept alive so that the name stays claimed and later launches find this instance. Their command
  // lines are handled once the main context is being run.
  state_->application = application;
  state_->on_second = std::move(on_second);
  return InstanceClaim::primary;
}

// Both arguments are borrowed, through pointers in State, until this returns. The calling thread
// becomes the loop's thread. If no display can be opened, it returns before State is touched and
// without calling events.
std::expected<int, ShellError> GtkShell::run(const LoopConfig& config, LoopEvents& events) {
  State* s = state_.get();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError{"The desktop shell cannot open a display."});
  s->main = std::this_thread::get_id();
  s->config = &config;
  std::filesystem::path data = s->options.data_dir;
  // Without a folder in the options, everything goes below the user's data folder under the app
  // id, in icons, storage and cache.
  if (data.empty()) data = std::filesystem::path(g_get_user_data_dir()) / config.app_id;
  s->icon_dir = data / "icons";
  const std::string storage = (data / "storage").string();
  const std::string cache = (data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", storage.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  // One context serves all windows, so they share storage, cache and the page scheme registered
  // below.
  s->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(s->context, "tavric", on_scheme_request, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->context);
  // Marks the scheme as secure and as open to CORS requests; WebKit grants a custom scheme neither
  // by itself.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavric");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavric");

  for (Plugin p : config.plugins)
    if (p == Plugin::notifications) s->notifications = notify_init(config.app_id.c_str());

  s->loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(s->mu);
    // Set before ready() is called, so that work posted from there, or from threads it starts, is
    // queued and not refused. An old quit code is cleared at the same point, which allows a second
    // run.
    s->running = true;
    s->quit_code.reset();
  }
  s->events = &events;
  events.ready();
  // A quit made inside ready() finds a loop that is not running yet, and g_main_loop_run would
  // start regardless. The stored code is what keeps it from being entered.
  if (!s->quit_code) g_main_loop_run(s->loop);

  // Nothing reaches the program any more; then the native parts go.
  s->events = nullptr;
  // The waiting tasks are swapped out under the lock and destroyed after it. A destructor may end
  // in post_to, which takes the same mutex; by then running is false and it is refused.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(s->mu);
    s->running = false;
    dropped.swap(s->queue);
    if (s->drain_source != 0) g_source_remove(s->drain_source);
    s->drain_source = 0;
  }
  dropped.clear();
  // Open questions go unanswered: their askers hear the loop has ended.
  while (!s->choices.empty()) gtk_widget_destroy(s->choices.begin()->second->dialog);
  while (!s->windows.empty()) gtk_widget_destroy(s->windows.back()->window);
  for (auto& [id, tray] : s->trays) {
    if (tray.indicator) g_object_unref(tray.indicator);
  }
  s->trays.clear();
  if (s->notifications) notify_uninit();
  s->notifications = false;
  // Released after the windows, whose views were created with it.
  g_object_unref(s->context);
  s->context = nullptr;
  g_main_loop_unref(s->loop);
  s->loop = nullptr;
  s->config = nullptr;
  if (s->application) {
    g_object_unref(s->application);
    s->application = nullptr;
  }
  return s->quit_code.value_or(0);
}

bool GtkShell::post(std::move_only_function<void()> task) { return post_to(state_.get(), std::move(task)); }

// The first code wins: quit(0) followed by quit(3) makes run return 0. It takes no lock, so it
// belongs on the loop's thread; other threads can reach it through post.
void GtkShell::quit(int code) {
  State* s = state_.get();
  if (!s->quit_code) s->quit_code = code;
  if (s->loop) g_main_loop_quit(s->loop);
}

// Works between events.ready() and the end of the loop, while the context and the config are set.
// The label is the key of all later calls, so a duplicate is refused before anything is built.
Void GtkShell::create_window(const WindowSpec& spec) {
  State* s = state_.get();
  if (s->find(spec.label)) return std::unexpected(ShellError{"A window labelled " + spec.label + " already exists."});
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->state = s;
  // Made anew for each window, so one window's token does not open another's bridge.
  w->token = internal::bridge_token();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // A null allow list puts the script in any top-level page the view shows, a list restricts it to
  // matching addresses. The manager keeps its own reference to the script.
  auto add_script = [content](const std::string& source, const gchar* const* allow) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // The token goes to the shell's own pages only, never to a page the view
  // was taken to elsewhere.
  const std::string own_pages = std::string(kOrigin) + "/*";
  const std::array<const gchar*, 2> allow = {own_pages.c_str(), nullptr};
  // Added before the program's scripts, which also run at document start, so that the bridge is
  // there when they begin.
  add_script(internal::bridge_script(w->token), allow.data());
  // Every frame inside the page gets a bridge of its own, without the token.
  WebKitUserScript* frames = webkit_user_script_new(internal::kFrameBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, frames);
  webkit_user_script_unref(frames);
  for (const std::string& source : s->config->scripts) add_script(source, nullptr);
  // The signal is connected before the handler is registered, so no message can arrive with nobody
  // listening.
  g_signal_connect(content, "script-message-received::tavric", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler(content, "tavric");
  g_signal_connect(content, "script-message-with-reply-received::tavric-frame", G_CALLBACK(on_frame_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavric-frame", nullptr);
  // Context and content manager can be set only while the view is constructed, so both are passed
  // to g_object_new.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
  if (spec.icon) {
    const WindowIcon& icon = *spec.icon;
    // g_bytes_new copies the pixels, so the image does not depend on the spec after this call. A
    // row is width * 4 bytes: 128 for an icon 32 pixels wide.
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* image = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(w->window), image);
    g_object_unref(image);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w.get());
  // The slash is added here, so the page is named without a leading one, as in index.html.
  const std::string uri = std::string(kOrigin) + "/" + spec.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  // The handlers above were given w.get(). Moving the unique_ptr into the vector leaves the Window
  // at that same address.
  s->windows.push_back(std::move(w));
  return {};
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  out.reserve(state_->windows.size());
  for (const auto& w : state_->windows) out.push_back(w->label);
  return out;
}

bool GtkShell::show_window(const std::string& label) {
  // An unknown label is no error here or in the next few methods; they return false and do
  // nothing.
  Window* w = state_->find(label);
  if (w) gtk_window_present(GTK_WINDOW(w->window));
  return w != nullptr;
}

bool GtkShell::unminimize_window(const std::string& label) {
  Window* w = state_->find(label);
  if (w) gtk_window_deiconify(GTK_WINDOW(w->window));
  return w != nullptr;
}

bool GtkShell::request_attention(const std::string& label) {
  Window* w = state_->find(label);
  if (w) gtk_window_set_urgency_hint(GTK_WINDOW(w->window), TRUE);
  return w != nullptr;
}

bool GtkShell::close_window(const std::string& label) {
  Window* w = state_->find(label);
  if (!w) return false;
  // The destroy signal is handled before this call returns, so w is already freed on the next
  // line.
  gtk_widget_destroy(w->window);  // the destroy handler forgets it
  return true;
}

bool GtkShell::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  Window* w = state_->find(label);
  if (!w) return false;
  // The event name is quoted, but the payload is pasted in as it is and must be JSON already. The
  // test in front makes the script do nothing in a page that has no bridge.
  evaluate(w, "window.__TAVRIC__ && window.__TAVRIC__.__emit(" + js_string(event) + ", " + payload_json + ");");
  return true;
}

// False means no such window, and done is dropped uncalled. Otherwise it is called later on the
// loop's thread, with the value as JSON text or with an error.
bool GtkShell::evaluate_isolated(const std::string& label, const std::string& script,
                                 std::function<void(std::expected<std::string, ShellError>)> done) {
  Window* w = state_->find(label);
  if (!w) return false;
  using Done = std::function<void(std::expected<std::string, ShellError>)>;
  // The C callback takes a plain pointer, so the function moves to the heap; the unique_ptr in the
  // callback takes it back and frees it on each way out.
  auto* pending = new Done(std::move(done));
  // A world of its own: the page's globals and the bridge are not in it.
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), static_cast<gssize>(script.size()), kControlWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          const std::string why = error ? error->message : "the script gave no value";
          g_clear_error(&error);
          (*finish)(std::unexpected(ShellError{why}));
          return;
        }
        // Undefined has no JSON form and is reported as null, as is a value that cannot be written
        // as JSON. A script ending in 1 + 1 gives the text 2.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        const std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*finish)(text);
      },
      pending);
  return true;
}

Void GtkShell::create_tray(const TraySpec& spec) {
  State* s = state_.get();
  if (s->trays.contains(spec.id))
    return std::unexpected(ShellError{"A tray with the id " + spec.id + " already exists."});
  internal::Tray tray{spec.id, nullptr, nullptr, spec.tooltip, spec.icon_is_template};
  // The named stock icon is a placeholder, which stays when the spec brings no image or the image
  // cannot be written.
  tray.indicator =
      app_indicator_new(spec.id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(tray.indicator, spec.tooltip.c_str());
  tray.menu = build_menu(s, spec.menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  // Stored before the icon is set, because set_tray_icon finds the tray by its id.
  s->trays.emplace(spec.id, tray);
  if (!spec.icon_png.empty()) set_tray_icon(spec.id, spec.icon_png, spec.icon_is_template);
  return {};
}

void GtkShell::set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) {
  State* s = state_.get();
  auto it = s->trays.find(tray_id);
  if (it == s->trays.end()) return;
  // A change of labels or enabled flags keeps the menu: its panel sees the
  // items change instead of a new menu every time.
  if (update_in_place(it->second.menu, menu)) return;
  GtkWidget* old = it->second.menu;
  it->second.menu = build_menu(s, menu);
  // The indicator lets go of the menu it had when it takes the new one; kept
  // alive here until it is destroyed.
  if (old) g_object_ref(old);
  app_indicator_set_menu(it->second.indicator, GTK_MENU(it->second.menu));
  if (old) {
    // Destroying the old menu also destroys its items and the id strings attached to them; the
    // reference taken above keeps the object valid up to this point.
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
}

void GtkShell::set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) {
  auto it = state_->trays.find(tray_id);
  // Set on every status tick: the panel hears of a title that changed only.
  if (it == state_->trays.end() || it->second.tooltip == tooltip) return;
  it->second.tooltip = tooltip;
  app_indicator_set_title(it->second.indicator, tooltip.c_str());
}

void GtkShell::set_tray_icon(const std::string& tray_id, const std::vector<std::byte>& png, bool is_template) {
  State* s = state_.get();
  auto it = s->trays.find(tray_id);
  if (it == s->trays.end()) return;
  it->second.icon_is_template = is_template;
  // The indicator takes icons by name from a folder, and tells its host of a
  // new icon only when the name changes: each image gets a name of its own.
  std::error_code ec;
  // A failure is not reported here: the file below then fails to open and the tray keeps the icon
  // it had.
  std::filesystem::create_directories(s->icon_dir, ec);
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  // The name comes from the image's bytes, so setting the same image again gives the same name and
  // rewrites the same file.
  const std::string name = tray_id + "-icon-" + std::to_string(std::hash<std::string_view>{}(bytes));
  std::ofstream out(s->icon_dir / (name + ".png"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closed before the test, so that an error in writing out the last buffered bytes is seen as
  // well.
  out.close();
  if (!out) return;
  // Without a panel the indicator falls back to a status icon, whose look-up
  // of this folder in the default theme's search path reads past the path's
  // end unless it finds the folder there: it is put there first.
  ensure_in_icon_search_path(s->icon_dir);
  app_indicator_set_icon_theme_path(it->second.indicator, s->icon_dir.c_str());
  // Passes the name without ".png", since the look-up in the folder adds the extension.
  app_indicator_set_icon_full(it->second.indicator, name.c_str(), tray_id.c_str());
}

// Blocks the caller until the dialog closes, while a nested loop keeps other events and posted
// tasks running. A warning gives true only for its confirm button; any other kind gives true
// however it is closed.
std::expected<bool, ShellError> GtkShell::message_dialog(const MessageDialog& dialog) {
  const bool warning = dialog.kind == DialogKind::warning;
  // The message goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                             warning ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (warning) {
    gtk_dialog_add_button(GTK_DIALOG(widget), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  }
  const int response = gtk_dialog_run(GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
  return warning ? response == GTK_RESPONSE_ACCEPT : true;
}

namespace {

// The order matters: read the check box while it exists, take the callback out, destroy the
// dialog, then answer. The destroy frees the Choice, so nothing of it may be used afterwards.
void choice_responded(GtkDialog* widget, gint response, gpointer data) {
  auto* choice = static_cast<internal::Choice*>(data);
  ChoiceAnswer answer;
  // Buttons use their index as response, so the second one gives 1. GTK's own responses, such as
  // closing the window, are negative and leave the choice unset.
  if (response >= 0) answer.choice = static_cast<std::size_t>(response);
  answer.option = choice->option && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(choice->option));
  auto answered = std::move(choice->answered);
  choice->answered = nullptr;
  gtk_widget_destroy(GTK_WIDGET(widget));  // forgets the question (choice_destroyed)
  if (answered) answered(answer);
}

// The one place where a question is forgotten, whether it was answered, withdrawn or cut off by
// the end of the loop.
void choice_destroyed(GtkWidget*, gpointer data) {
  auto* choice = static_cast<internal::Choice*>(data);
  // Erasing drops an asker still waiting, which tells it so.
  choice->state->choices.erase(choice->id);
}

}  // namespace

// Unlike message_dialog this returns at once, and several questions may be open together. The id
// is what withdraw_choice needs to take this one back.
std::expected<std::uint64_t, ShellError> GtkShell::open_choice(const ChoiceDialog& dialog,
                                                               std::move_only_function<void(ChoiceAnswer)> answered) {
  internal::State* s = state_.get();
  auto choice = std::make_unique<internal::Choice>();
  choice->id = s->next_choice++;
  choice->state = s;
  choice->answered = std::move(answered);
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  for (std::size_t i = 0; i < dialog.choices.size(); ++i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(widget), dialog.choices[i].c_str(), static_cast<gint>(i));
    // Labels are shown as written: an underscore in a visitor's name is no mnemonic.
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  }
  // Return takes the first answer, the one that changes nothing ("No", "Close").
  gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
  if (dialog.option) {
    choice->option = gtk_check_button_new_with_label(dialog.option->c_str());
    // The option starts ticked, so an answer given without touching it reports true.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(choice->option), TRUE);
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))), choice->option, FALSE,
                       FALSE, 0);
  }
  choice->dialog = widget;
  // Both handlers get the raw Choice. It stays valid because the map below owns it until the
  // destroy handler erases it.
  g_signal_connect(widget, "response", G_CALLBACK(choice_responded), choice.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(choice_destroyed), choice.get());
  // Read out now, because choice is empty after the move on the next line.
  const std::uint64_t id = choice->id;
  s->choices.emplace(id, std::move(choice));
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
  return id;
}

bool GtkShell::withdraw_choice(std::uint64_t id) {
  auto it = state_->choices.find(id);
  if (it == state_->choices.end()) return false;
  // The destroy handler erases the entry, so the iterator is dead after this call and the asker is
  // dropped unanswered.
  gtk_widget_destroy(it->second->dialog);
  return true;
}

// Blocks until the user is done. Cancelling is no error and gives an empty optional.
std::expected<std::optional<std::string>, ShellError> GtkShell::file_dialog(const FileDialog& dialog) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  std::optional<std::string> picked;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    // A file without a local path, as on some mounted remote places, has just a URI. The caller
    // may therefore get either form.
    g_autofree char* uri = path ? nullptr : gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
    if (path)
      picked = path;
    else if (uri)
      picked = uri;
  }
  g_object_unref(chooser);
  return picked;
}

Void GtkShell::write_clipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  return {};
}

Void GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return std::unexpected(ShellError{"The link could not be opened: " + take_error(error) + "."});
  return {};
}

Void GtkShell::reveal(const std::string& path) {
  // Show the folder that holds the file.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  GError* error = nullptr;
  // Turns the folder into a file URI and escapes it on the way. GLib takes absolute paths only, so
  // a relative folder ends in the error below.
  g_autofree char* uri = g_filename_to_uri(folder.empty() ? "/" : folder.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(ShellError{"The file could not be shown: " + take_error(error) + "."});
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return std::unexpected(ShellError{"The file could not be shown: " + take_error(error) + "."});
  return {};
}

Void GtkShell::notify(const Notification& notification) {
  // Set by run when the plug-in is registered and libnotify started, so this also refuses calls
  // made before or after the loop.
  if (!state_->notifications) return std::unexpected(ShellError{"Notifications are not available."});
  NotifyNotification* n = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  // The desktop's notification service shows the message by itself, so the local object can go as
  // soon as it was sent.
  g_object_unref(n);
  if (!shown) return std::unexpected(ShellError{"The notification could not be shown: " + take_error(error) + "."});
  return {};
}

}  // namespace platform::shell::gtk
