#include "tavric-app/command_line.h"

#include <fmt/format.h>

#include "platform/env/switches.h"

namespace tavric_app::command_line {

Reading read(std::span<const std::string_view> args) {
  Reading out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") return {.kind = Kind::help};
    if (a == "--version") {
      out.kind = Kind::version;
    } else if (a == "--release-environment") {
      if (out.kind != Kind::unknown) out.kind = Kind::release_environment;
    } else if (a == "--configure-install") {
      ++i;  // its file, whatever it is called
    } else if (a.starts_with("-") && a != "--build-info" && a != "--supervised" && out.kind != Kind::unknown) {
      out = {.kind = Kind::unknown, .unknown = std::string(a)};
    }
  }
  return out;
}

std::vector<Switch> user_switches() {
  std::vector<Switch> out;
  for (const auto& row : ::platform::env::switches::table()) {
    if (row.audience == ::platform::env::switches::Audience::user) out.push_back({row.name, row.fallback, row.meaning});
  }
  return out;
}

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
  for (const Switch& s : user_switches())
    text += fmt::format("  {:<30} {} (unset: {})\n", s.name, s.meaning, s.fallback);
  text +=
      "\n"
      "These switches, with their release values, are in docs/running.md, every other one in\n"
      "platform/env/switches.cpp; what is not built yet is in docs/limits.md.\n";
  return text;
}

}  // namespace tavric_app::command_line
