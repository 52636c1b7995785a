/*
 * Builds a scratch folder with a symlink to one fake program at each tool's path and points the
 * path lookup at that folder. Tests script the fake through tools-state.json and read back its
 * runs from tools-log.jsonl, where the key a record carries decides whether log or dictation_input
 * returns it.
 */
#include "platform/mac/tools/testing/fake_tools.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace platform::mac::tools::testing {

namespace {

std::vector<nlohmann::json> log_lines(const test_support::ScratchDir& dir) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(dir.read("tools-log.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace

std::filesystem::path fake_program() { return TAVRIC_MAC_TOOL_FAKE; }

// dir_ is declared before seam_, so its path exists when the seam is set, and the seam is undone
// before dir_ is destroyed.
FakeTools::FakeTools() : dir_("tavric-mac-tools"), seam_(dir_.path()) {
  for (Tool tool : kAllTools) {
    const auto at = under(dir_.path(), tool);
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(fake_program(), at);
  }
}

std::vector<LogEntry> FakeTools::log() const {
  std::vector<LogEntry> out;
  for (const auto& line : log_lines(dir_))
    if (line.contains("argv")) out.push_back(LogEntry{line["tool"], line["argv"]});
  return out;
}

std::vector<std::string> FakeTools::dictation_input() const {
  std::vector<std::string> out;
  for (const auto& line : log_lines(dir_))
    if (line.contains("stdin")) out.push_back(line["stdin"].dump());
  return out;
}

void FakeTools::set_state(std::string_view json_text) const { dir_.write("tools-state.json", json_text); }

std::string FakeTools::state() const { return dir_.read("tools-state.json"); }

}  // namespace platform::mac::tools::testing
