// A program on the GTK shell with the single-instance guard, for the
// hand-over test: `shell_gtk_probe <app id> wait|once [args...]`.
// It prints "primary" once it runs, "handed-over" when another instance took
// its launch, and, as the running instance, "second <cwd> <argv joined by |>"
// for a later launch, after which it exits. "once" exits right after start.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_shell.h"

using namespace platform::shell;

// What the desktop libraries keep for the life of the process is theirs.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer looks for.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libatk-bridge-2.0.so\n";
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: shell_gtk_probe <app id> wait|once [args...]\n", stderr);
    return 2;
  }
  const std::string mode = argv[2];
  Builder builder(argv[1]);
  builder.plugin(Plugin::single_instance)
      .setup([&](App& app) -> std::expected<void, std::string> {
        std::printf("primary\n");
        std::fflush(stdout);
        if (mode == "once") (void)app.exit(0);
        return {};
      })
      .on_second_instance([](App& app, const std::vector<std::string>& args, const std::string& cwd) {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : "|") + a;
        std::printf("second %s %s\n", cwd.c_str(), joined.c_str());
        std::fflush(stdout);
        (void)app.exit(0);
      });
  gtk::GtkShell shell;
  auto outcome = builder.run(shell, std::vector<std::string>(argv, argv + argc), "");
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
    return 1;
  }
  if (outcome->handed_over) {
    std::printf("handed-over\n");
    std::fflush(stdout);
  }
  return outcome->code;
}
