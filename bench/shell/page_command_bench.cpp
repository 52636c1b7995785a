// A synchronous page command of the program ("host_ui_page": the permission
// table, the dispatcher's name match, argument read and body, the JSON
// answer) beside the shell's bare invoke answered with null by a handler
// that does nothing else. Both run in the same GTK shell and web view, the
// page awaiting its calls one after another and timing them itself; the
// ratio is what the program's dispatch adds (goal: at most 1.2). Three
// alternating rounds, the best of each.
//
//   xvfb-run -a build/release/bench/page_command_bench [calls]
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "tavric-app/shell/dispatch.h"
#include "tavric-app/shell/permissions.h"

namespace {

namespace ps = platform::shell;

std::string page(const std::string& command, int calls) {
  const std::string call = "window.__TAVRIC__.invoke(\"" + command + "\", {})";
  return "<!doctype html><html><body><script>(async () => {\n"
         "  const n = " +
         std::to_string(calls) + ";\n  for (let i = 0; i < 50; i++) await " + call +
         ";\n"  // warm up
         "  const t0 = performance.now();\n  for (let i = 0; i < n; i++) await " +
         call +
         ";\n"
         "  const ms = performance.now() - t0;\n"
         "  window.__TAVRIC__.invoke(\"report\", { ms });\n"
         "})();</script></body></html>";
}

std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Milliseconds for `calls` round trips of `command`; the program's own
// handling when `dispatched`, else a bare null answer.
double round_trips(const std::string& command, bool dispatched, int calls) {
  ps::PageTable pages;
  pages.add("index.html", "text/html", compressed(page(command, calls)));
  double ms = -1;
  std::optional<ps::App> handle;
  auto table =
      std::make_shared<const tavric_app::shell::PagePermissionTable>(tavric_app::shell::make_permission_table());
  ps::Builder builder("dev.tavric.page-bench");
  builder.pages(std::move(pages))
      .permission_hook([table, dispatched](const ps::Invocation& call) -> std::expected<void, std::string> {
        if (dispatched) return table->decide(call.name, call.window, call.window, call.origin);
        if (call.origin != ps::gtk::GtkShell::kOrigin)
          return std::unexpected("Command " + call.name + " not allowed by ACL");
        return {};
      })
      .invoke_handler([&](ps::Invocation call) {
        if (call.name == "report") {
          ms = nlohmann::json::parse(call.args_json).value("ms", -1.0);
          call.reply.resolve("null");
          (void)handle->exit(0);
          return;
        }
        if (dispatched) {
          tavric_app::shell::handle_page_call(std::move(call));
          return;
        }
        call.reply.resolve("null");
      })
      .setup([&](ps::App& app) -> std::expected<void, std::string> {
        handle = app;
        if (auto w = app.create_window({.label = "host", .page = ""}); !w) return std::unexpected(w.error().message);
        return {};
      });
  ps::gtk::GtkShell shell;
  if (auto outcome = builder.run(shell); !outcome) std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (calls <= 0 || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("usage: page_command_bench [calls > 0], with a display (xvfb-run -a)\n", stderr);
    return 2;
  }
  double bare = 1e300, command = 1e300;
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, round_trips("ping", false, calls));
    command = std::min(command, round_trips("host_ui_page", true, calls));
  }
  std::printf("round trips: %d\n", calls);
  std::printf("bare invoke answered null:        %8.2f us\n", bare * 1000 / calls);
  std::printf("synchronous command host_ui_page: %8.2f us\n", command * 1000 / calls);
  std::printf("ratio command / bare invoke: %.2f (goal <= 1.20)\n", command / bare);
  return 0;
}
