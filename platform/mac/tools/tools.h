// Where the system tools the program runs live: one seam for every path, so
// tests point them all at a scratch folder that holds fakes. The product
// calls `path(Tool::launchctl)` and runs what it names; a test sets a root
// and `/bin/launchctl` becomes `<root>/bin/launchctl`.
//
//   auto program = tools::path(tools::Tool::caffeinate);   // "/usr/bin/caffeinate"
//   tools::testing::ScopedRoot root(scratch.path());        // tests only
//   tools::path(tools::Tool::caffeinate);                   // "<scratch>/usr/bin/caffeinate"
//
// The dictation helper ships beside the executable; under a root it sits at
// `<root>/tavric-dictation`. A test of the whole program sets the root with
// TAVRIC_TEST_TOOL_ROOT (an absolute folder; anything else leaves the system
// paths), which a ScopedRoot in force overrides. Every function is thread-safe.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac::tools {

enum class Tool { launchctl, plist_buddy, caffeinate, open, osascript, sw_vers, sh, dictation };

inline constexpr std::array<Tool, 8> kAllTools = {Tool::launchctl, Tool::plist_buddy, Tool::caffeinate,
                                                  Tool::open,      Tool::osascript,   Tool::sw_vers,
                                                  Tool::sh,        Tool::dictation};

// The tool's file name ("launchctl", "PlistBuddy", "tavric-dictation").
std::string_view name(Tool tool);
// The tool's path on the Mac, relative to nothing: "/bin/launchctl"; for the
// dictation helper just its file name.
std::string_view system_path(Tool tool);
// The path to run now: under the test root when one is set, else the
// system's (the dictation helper beside this executable).
std::filesystem::path path(Tool tool);

// The folder TAVRIC_TEST_TOOL_ROOT names, read now: nothing when it is
// unset, empty, not text or not an absolute path. The other stand-ins of the
// system keep their scripted state under it too.
std::optional<std::filesystem::path> environment_root();

// What one finished run of a tool gave back.
struct Output {
  std::optional<int> code;    // when it exited
  std::optional<int> signal;  // when a signal ended it
  std::string out;
  std::string err;
  bool success() const noexcept { return code == 0; }
  // "exit status: 5", "signal: 9".
  std::string status_text() const;
};

// Runs `tool` with `args`, its standard input on /dev/null, and waits for it,
// collecting both output streams. The error is the start failure's text.
std::expected<Output, std::string> run_tool(Tool tool, const std::vector<std::string>& args);

// Starts `tool` with `args` (standard streams on /dev/null) without waiting
// for it; it is reaped whenever it ends. The error is the start failure's text.
std::expected<void, std::string> start_tool(Tool tool, const std::vector<std::string>& args);

namespace testing {

// Maps every tool under `root` while it lives; the root it replaced comes
// back after.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::filesystem::path root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// Where `tool` sits under `root`.
std::filesystem::path under(const std::filesystem::path& root, Tool tool);

}  // namespace testing

}  // namespace platform::mac::tools
