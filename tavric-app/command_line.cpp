#include "tavric-app/command_line.h"

#include <fmt/format.h>

#include <array>

namespace tavric_app::command_line {
namespace {

constexpr std::array kSwitches{
    Switch{"TAVRIC_WEB_WT", "a free port", "the port to serve on, TCP and UDP"},
    Switch{"TAVRIC_SCRIPTED_DISPLAY", "640x352", "the scripted screen's size, <width>x<height>"},
    Switch{"TAVRIC_SCRIPTED_FPS", "30", "the scripted display's rate, 1 to 60"},
    Switch{"TAVRIC_SCRIPTED_AUDIO", "off", "\"sine\" plays a 1 kHz tone, \"silence\" digital silence"},
    Switch{"TAVRIC_X11_DISPLAY", "scripted", "serve this X display instead of the scripted one"},
    Switch{"TAVRIC_DEPLOYMENT", "desktop", "\"container\": viewers sign in with the session password"},
    Switch{"TAVRIC_SESSION_PASSWORD_FILE", "none", "with \"container\", the file whose text is the session password"},
    Switch{"TAVRIC_MULTISTREAM", "off", "\"1\": other displays and windows from the viewer's \"Screens\" panel"},
    Switch{"TAVRIC_LOG", "info", "the log filter: a level, or target=level, comma-separated"},
    Switch{"TAVRIC_LOG_FILE", "a file a day", "one file to append the log to"},
};

}  // namespace

Reading read(std::span<const std::string_view> args) {
  Reading out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") return {.kind = Kind::help};
    if (a == "--version") {
      out.kind = Kind::version;
    } else if (a == "--configure-install") {
      ++i;  // its file, whatever it is called
    } else if (a.starts_with("-") && a != "--build-info" && a != "--supervised" && out.kind != Kind::unknown) {
      out = {.kind = Kind::unknown, .unknown = std::string(a)};
    }
  }
  return out;
}

std::span<const Switch> user_switches() noexcept { return kSwitches; }

std::string usage() {
  std::string text =
      "usage: tavric-app [--help | --version | --build-info]\n"
      "\n"
      "With no option, tavric-app starts the Tavric Desktop host behind its desktop shell, serves its display\n"
      "to browsers on this network and prints the address to open; Ctrl-C drains it and stops.\n"
      "\n"
      "  --help, -h     print this and stop\n"
      "  --version      print the build line and stop (as --build-info)\n"
      "  --configure-install <file>\n"
      "                 check an installation settings file and stop\n"
      "\n"
      "Switches (environment variables, read once at start):\n";
  for (const Switch& s : kSwitches) text += fmt::format("  {:<30} {} (unset: {})\n", s.name, s.meaning, s.fallback);
  text +=
      "\n"
      "Every switch, with its release value, is in docs/running.md; what is not built yet in docs/limits.md.\n";
  return text;
}

}  // namespace tavric_app::command_line
