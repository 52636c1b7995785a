#include "platform/mac/tools/tools.h"

#include <mutex>
#include <utility>

#include "platform/runtime/process.h"

namespace platform::mac::tools {

namespace {

struct Root {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
};

Root& root() {
  static Root r;
  return r;
}

}  // namespace

std::string_view name(Tool tool) {
  switch (tool) {
    case Tool::launchctl: return "launchctl";
    case Tool::plist_buddy: return "PlistBuddy";
    case Tool::caffeinate: return "caffeinate";
    case Tool::open: return "open";
    case Tool::osascript: return "osascript";
    case Tool::sw_vers: return "sw_vers";
    case Tool::sh: return "sh";
    case Tool::dictation: return "tavric-dictation";
  }
  return "unknown";
}

std::string_view system_path(Tool tool) {
  switch (tool) {
    case Tool::launchctl: return "/bin/launchctl";
    case Tool::plist_buddy: return "/usr/libexec/PlistBuddy";
    case Tool::caffeinate: return "/usr/bin/caffeinate";
    case Tool::open: return "/usr/bin/open";
    case Tool::osascript: return "/usr/bin/osascript";
    case Tool::sw_vers: return "/usr/bin/sw_vers";
    case Tool::sh: return "/bin/sh";
    case Tool::dictation: return "tavric-dictation";
  }
  return "unknown";
}

std::filesystem::path path(Tool tool) {
  {
    Root& r = root();
    std::lock_guard lock(r.mu);
    if (r.path) return testing::under(*r.path, tool);
  }
  if (tool == Tool::dictation) {
    auto exe = runtime::current_exe();
    // Without our own path the bare name fails to start, which the caller reports.
    return exe ? exe->parent_path() / system_path(tool) : std::filesystem::path(system_path(tool));
  }
  return std::filesystem::path(system_path(tool));
}

namespace testing {

std::filesystem::path under(const std::filesystem::path& root, Tool tool) {
  return root / std::filesystem::path(system_path(tool)).relative_path();
}

ScopedRoot::ScopedRoot(std::filesystem::path path) {
  Root& r = root();
  std::lock_guard lock(r.mu);
  previous_ = std::exchange(r.path, std::move(path));
}

ScopedRoot::~ScopedRoot() {
  Root& r = root();
  std::lock_guard lock(r.mu);
  r.path = std::move(previous_);
}

}  // namespace testing

}  // namespace platform::mac::tools
