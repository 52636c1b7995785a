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

namespace tavric_app::command_line {

enum class Kind { run, help, version, unknown };

struct Reading {
  Kind kind = Kind::run;
  std::string unknown;  // the option nobody knows, for Kind::unknown
};

// The arguments after the program path: "--help" or "-h", "--version", the
// options the installer and the launcher pass ("--configure-install <file>",
// "--build-info", "--supervised"), and nothing else that starts with "-".
Reading read(std::span<const std::string_view> args);

// The user-facing switches, as --help lists them and docs/running.md's table
// holds them (a test keeps the two in step).
struct Switch {
  std::string_view name;
  std::string_view fallback;  // what holds when unset
  std::string_view meaning;
};
std::span<const Switch> user_switches() noexcept;

// The usage text --help prints (and an unknown option, after its one line).
std::string usage();

}  // namespace tavric_app::command_line
