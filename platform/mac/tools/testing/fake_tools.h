// Test double: a scratch root holding the fake tool at every tool's path,
// with the path seam pointed at it while this lives. Tests script the fake's
// state and read what each run was given.
//
//   FakeTools tools;
//   tools.set_state(R"({"launchctl": {"loaded": ["dev.tavric.agent"]}})");
//   ... code under test runs tools::path(Tool::launchctl) ...
//   EXPECT_EQ(tools.log().at(0), (LogEntry{"launchctl", {"print", "gui/501/dev.tavric.agent"}}));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mac/tools/tools.h"
#include "tests/support/scratch_dir.h"

namespace platform::mac::tools::testing {

struct LogEntry {
  std::string tool;
  std::vector<std::string> argv;  // without the program path
  bool operator==(const LogEntry&) const = default;
};

class FakeTools {
 public:
  FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // Every run so far, oldest first.
  std::vector<LogEntry> log() const;
  // The lines the dictation helper read, as JSON texts.
  std::vector<std::string> dictation_input() const;
  // The fake's state file (see fake_tool_main.cpp for its members).
  void set_state(std::string_view json_text) const;
  std::string state() const;

 private:
  test_support::ScratchDir dir_;
  ScopedRoot seam_;
};

// The fake executable itself.
std::filesystem::path fake_program();

}  // namespace platform::mac::tools::testing
