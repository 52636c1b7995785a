// The host window's Overview against a static page of the same size, both in
// the same GTK shell and WebKitGTK web view kind, side by side in one run:
// the time from asking for the window to the page heading's first frame. The
// host page's commands are answered at once with a serving snapshot, so what
// is measured is the window, the page's parsing, the bundle's start-up and
// its first render. 30 windows of each, interleaved, after 3 of each to warm
// up; the medians and their ratio (goal: at most 1.3).
//
//   xvfb-run -a build/release/bench/overview_open_gtk <tavric-app/ui> <folder with the bundled host-ui.js>
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace {

namespace ps = platform::shell;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 3;
constexpr int kRuns = 30;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Tells the program when the page's first heading has had its first frame.
constexpr const char* kDrawnScript = R"JS(
(() => {
  const seen = () => document.querySelector('h1') && requestAnimationFrame(() => window.__TAVRIC__.invoke('drawn', {}));
  new MutationObserver((_, o) => seen() && o.disconnect()).observe(document, { childList: true, subtree: true });
})();
)JS";

constexpr const char* kSnapshot =
    R"({"access":{"name":"Studio Mac","routes":{"organisation":"standalone","lan":{"enabled":true,"ready":true,)"
    R"("can_change":true,"url":"https://192.0.2.10:7443/"}}},"status":{"text":"Remote access is on","running":true,)"
    R"("error":false,"sessions":1,"streams":[],"host_public_key":"k","linked_owner_email":null},"activity":[],)"
    R"("version":"1.4.0","prevent_sleep":false,"can_update":false})";

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

struct Run {
  std::vector<double> host;
  std::vector<double> plain;
  int opened = 0;
  Clock::time_point asked;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("usage: overview_open_gtk <tavric-app/ui> <bundle folder>, with a display (xvfb-run -a)\n", stderr);
    return 2;
  }
  const std::string ui = argv[1];
  const auto html = read_file(ui + "/host.html");
  const auto css = read_file(ui + "/host-ui.css");
  const auto icon = read_file(ui + "/app-icon.png");
  const auto js = read_file(std::string(argv[2]) + "/host-ui.js");
  if (!html || !css || !icon || !js) {
    std::fputs("overview_open_gtk: host.html, host-ui.css, app-icon.png or host-ui.js is missing\n", stderr);
    return 2;
  }
  const std::size_t size = html->size() + css->size() + js->size();
  // The static page: a heading and filler text up to the same byte count.
  const std::string head =
      R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Static</title></head><body><h1>This computer</h1><p>)";
  const std::string tail = "</p></body></html>";
  const std::string plain = head + std::string(size - std::min(size, head.size() + tail.size()), 'x') + tail;

  ps::PageTable pages;
  pages.add("host.html", "text/html", compressed(*html));
  pages.add("host-ui.css", "text/css", compressed(*css));
  pages.add("host-ui.js", "text/javascript", compressed(*js));
  pages.add("app-icon.png", "image/png", compressed(*icon));
  pages.add("static.html", "text/html", compressed(plain));

  Run run;
  std::optional<ps::App> handle;
  // Window n: the host page when n is even, the static page when odd.
  auto open = [&] {
    const int n = run.opened++;
    run.asked = Clock::now();
    auto made = handle->create_window({.label = "w" + std::to_string(n),
                                       .page = n % 2 == 0 ? "host.html" : "static.html",
                                       .title = "Tavric Desktop",
                                       .width = 885,
                                       .height = 630});
    if (!made) {
      std::fprintf(stderr, "overview_open_gtk: no window: %s\n", made.error().message.c_str());
      (void)handle->exit(1);
    }
  };
  ps::Builder builder("dev.tavric.overview-bench");
  builder.pages(std::move(pages))
      .script(kDrawnScript)
      .permission_hook([](const ps::Invocation& call) -> std::expected<void, std::string> {
        if (call.origin != ps::gtk::GtkShell::kOrigin)
          return std::unexpected("Command " + call.name + " not allowed by ACL");
        return {};
      })
      .invoke_handler([&](ps::Invocation call) {
        if (call.name != "drawn") {
          const char* answer = call.name == "host_ui_snapshot" ? kSnapshot
                               : call.name == "permissions"    ? R"({"screen":true,"accessibility":true})"
                               : call.name == "host_ui_page"   ? R"("overview")"
                                                               : "null";
          call.reply.resolve(answer);
          return;
        }
        call.reply.resolve("null");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - run.asked).count();
        const int n = run.opened - 1;
        if (n >= 2 * kWarmUp) (n % 2 == 0 ? run.host : run.plain).push_back(ms);
        const std::string label = call.window;
        // The next window opens before this one closes: the shell ends with its last window.
        (void)handle->run_on_main([&, label] {
          if (run.opened < 2 * (kWarmUp + kRuns)) {
            open();
          } else {
            (void)handle->exit(0);
          }
          (void)handle->close_window(label);
        });
      })
      .setup([&](ps::App& app) -> std::expected<void, std::string> {
        handle = app;
        open();
        return {};
      });
  ps::gtk::GtkShell shell;
  if (auto outcome = builder.run(shell); !outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
    return 1;
  }
  if (run.host.size() != kRuns || run.plain.size() != kRuns) {
    std::fprintf(stderr, "overview_open_gtk: %zu host and %zu static windows drew their heading\n", run.host.size(),
                 run.plain.size());
    return 1;
  }
  const double h = median(run.host);
  const double s = median(run.plain);
  std::printf("bytes: %zu (host.html + host-ui.css + host-ui.js) and the static page the same\n", size);
  std::printf("window asked for -> heading drawn, median of %d each, interleaved in one GTK shell\n", kRuns);
  std::printf("overview: %.1f ms; static page: %.1f ms; ratio %.2f (goal <= 1.30)\n", h, s, h / s);
  return 0;
}
