// The round trip of a page's call into the program: the shell's
// `invoke` (bridge script, permission hook, handler, JSON-checked reply)
// beside a bare WebKitGTK script message answered with evaluate_javascript,
// the least any page-to-native call costs. Each page awaits its calls one
// after another and times them itself; the ratio is the bridge's overhead
// (goal: at most 1.2). Three alternating rounds, the best of each.
//
//   xvfb-run -a build/release/bench/shell_bridge_bench [calls]
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace {

// call is a JavaScript expression that yields a promise, report a statement run once with ms in
// scope; both are pasted in unescaped. With calls = 5000 the page makes 5050 round trips, of which
// the last 5000 are timed.
std::string page(const std::string& call, const std::string& report, int calls) {
  return "<!doctype html><html><body><script>(async () => {\n"
         "  const n = " +
         std::to_string(calls) +
         ";\n"
         "  for (let i = 0; i < 50; i++) await " +
         call +
         ";\n"  // warm up
         "  const t0 = performance.now();\n"
         "  for (let i = 0; i < n; i++) await " +
         call +
         ";\n"
         "  const ms = performance.now() - t0;\n"
         "  " +
         report +
         ";\n"
         "})();</script></body></html>";
}

// State shared with the signal callbacks through a plain pointer, so it must outlive the main
// loop's run. ms stays -1 until the page reports.
struct Bare {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  double ms = -1;
};

double bare_round_trips(int calls) {
  Bare bare;
  bare.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Signals are connected before the handler names are registered, so no message can arrive
  // unheard. view is still null here, but the callback needs it only after the page is loaded, by
  // which time it is set.
  g_signal_connect(content, "script-message-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                     auto* b = static_cast<Bare*>(data);
                     // Length -1 means a null-terminated script. No completion callback is passed:
                     // calling window.__bare resolves the page's promise, and that is the answer
                     // being timed.
                     webkit_web_view_evaluate_javascript(b->view, "window.__bare()", -1, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr);
                   }),
                   &bare);
  g_signal_connect(content, "script-message-received::done",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* b = static_cast<Bare*>(data);
                     b->ms = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
                     g_main_loop_quit(b->loop);
                   }),
                   &bare);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  webkit_user_content_manager_register_script_message_handler(content, "done");
  bare.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  gtk_widget_show_all(window);
  // The resolver is stored in window.__bare before the message is posted, so the answer finds it
  // in place. One slot is enough because the page awaits each call before the next.
  const std::string html =
      page("new Promise((r) => { window.__bare = r; window.webkit.messageHandlers.bare.postMessage(0); })",
           "window.webkit.messageHandlers.done.postMessage(ms)", calls);
  webkit_web_view_load_html(bare.view, html.c_str(), "https://bench.invalid/");
  g_main_loop_run(bare.loop);
  // Destroying the window also destroys the view inside it; the local references to the content
  // manager and the loop are dropped after that.
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_main_loop_unref(bare.loop);
  return bare.ms;
}

std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // size goes in as the buffer's capacity and comes out as the compressed length, to which the
  // string is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

double shell_round_trips(int calls) {
  using namespace platform::shell;
  PageTable pages;
  pages.add("index.html", "text/html",
            compressed(
                page("window.__TAVRIC__.invoke(\"ping\", {})", "window.__TAVRIC__.invoke(\"report\", { ms })", calls)));
  double ms = -1;
  // The App is first available in setup, so the handler reaches it through this optional. setup
  // fills it before creating the window, and thus before a page can call.
  std::optional<App> handle;
  Builder builder("dev.tavric.bench");
  builder.pages(std::move(pages))
      .permission_hook([](const Invocation& call) -> std::expected<void, std::string> {
        if (call.origin != gtk::GtkShell::kOrigin)
          return std::unexpected("Command " + call.name + " not allowed by ACL");
        return {};
      })
      .invoke_handler([&](Invocation call) {
        // The report's own call is answered before the shell is told to exit.
        if (call.name == "report") {
          ms = nlohmann::json::parse(call.args_json).value("ms", -1.0);
          call.reply.resolve("null");
          (void)handle->exit(0);
          return;
        }
        call.reply.resolve("null");
      })
      .setup([&](App& app) -> std::expected<void, std::string> {
        handle = app;
        if (auto w = app.create_window({.label = "bench", .page = ""}); !w) return std::unexpected(w.error().message);
        return {};
      });
  gtk::GtkShell shell;
  if (auto outcome = builder.run(shell); !outcome) std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  // atoi turns text that is no number into 0, which ends here too. gtk_init_check returns false
  // without a display, where gtk_init would end the process; it must succeed before a round
  // creates widgets.
  if (calls <= 0 || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("usage: shell_bridge_bench [calls > 0], with a display (xvfb-run -a)\n", stderr);
    return 2;
  }
  // Alternate rounds and keep each one's best: on a busy machine whichever
  // runs first or second otherwise carries the other's noise.
  double bare = 1e300, bridged = 1e300;
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, bare_round_trips(calls));
    bridged = std::min(bridged, shell_round_trips(calls));
  }
  std::printf("round trips: %d\n", calls);
  // Milliseconds * 1000 / calls is microseconds per call: 250 ms over 5000 calls is 50 us. Both
  // sides use the same count, so the ratio can divide the raw times.
  std::printf("bare script message + evaluate_javascript: %8.2f us\n", bare * 1000 / calls);
  std::printf("shell invoke (hook, handler, checked reply): %8.2f us\n", bridged * 1000 / calls);
  std::printf("ratio invoke / bare: %.2f (goal <= 1.20)\n", bridged / bare);
  return 0;
}
