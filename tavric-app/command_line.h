// tavric-app's own options, read before anything starts: usage and the build
// line print and end the process, an option nobody knows ends it with status 2
// (nothing is served), and everything else goes on to the installer's run or
// the host.
//
//   auto what = command_line::read(args);
//   if (what.kind == command_line::Kind::help) { std::puts(command_line::usage().c_str()); return 0; }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_app::command_line {

enum class Kind { run, help, version, release_environment, unknown };

struct Reading {
  Kind kind = Kind::run;
  std::string unknown;  // the option nobody knows, for Kind::unknown
};

// The arguments after the program path: "--help" or "-h", "--version",
// "--release-environment" (the launcher's: the release's switch values, one
// NAME=VALUE a line), the
// options the installer and the launcher pass ("--configure-install <file>",
// "--build-info", "--supervised"), and nothing else that starts with "-".
Reading read(std::span<const std::string_view> args);

// The user-facing rows of the switch table (platform/env/switches.h), as
// --help lists them and docs/running.md's table holds them.
struct Switch {
  std::string_view name;
  std::string_view fallback;  // what holds when unset
  std::string_view meaning;
};
std::vector<Switch> user_switches();

// The usage text --help prints (and an unknown option, after its one line).
std::string usage();

}  // namespace tavric_app::command_line
