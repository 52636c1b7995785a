// Every environment switch the program reads, in one table of rows: its name,
// what holds when it is unset, the value the release ships (if the release
// sets it), who it is for and one line on what it does. --help lists the
// user-facing rows, the release-profile report and the launcher read the
// release values, and a test keeps the table, docs/running.md and the names
// the sources read in step. A switch is still read where it is used (through
// env::read or env::Switch); this table only describes it.
//
//   for (const switches::Row& row : switches::table())
//     if (row.audience == switches::Audience::user) ...
//   const switches::Row* r = switches::find("TAVRIC_MULTISTREAM");   // r->release == "1"
#pragma once

#include <span>
#include <string_view>

namespace platform::env::switches {

enum class Audience {
  user,       // a person running the program sets it (--help, docs/running.md)
  developer,  // tuning, diagnostics and what the release profile pins
  test,       // read only by tests, test programs or the test seams
};

struct Row {
  std::string_view name;
  std::string_view fallback;  // what holds when unset
  std::string_view release;   // the release profile's value; empty when it sets none
  Audience audience;
  // The release value turns on a path this build does not have (the native
  // RTP path): the launcher leaves it unset, and docs/limits.md says why.
  bool lacking_here;
  std::string_view meaning;  // one line
};

// Every row, by name.
std::span<const Row> table() noexcept;
// The row named `name`, or null.
const Row* find(std::string_view name) noexcept;

}  // namespace platform::env::switches
