/*
 * Keeps three things in step: the switch table, the "TAVRIC_..." literals in the C++ tree and the
 * table in docs/running.md. One path walks the source tree, collects such literals and looks each
 * up with find(), apart from a short list of names that are not switches. The other parses the
 * docs page into rows and compares them with the user-facing rows in both directions, text for
 * text. Both start from TAVRIC_TEST_DATA_DIR, so they need the source tree present when the tests
 * run.
 */
#include "platform/env/switches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace platform::env::switches {
namespace {

namespace fs = std::filesystem;

// Literals of the form "TAVRIC_..." that name no switch: names tests make up
// to exercise the readers, and the X clipboard's own atoms.
const std::set<std::string>& not_switches() {
  // The scan cannot tell a switch from another literal of the same shape, so a new one that is not
  // a switch has to be listed here or the first test fails for want of a row.
  static const std::set<std::string> names = {
      "TAVRIC_A",
      "TAVRIC_N",
      "TAVRIC_X",
      "TAVRIC_Y",
      "TAVRIC_BAD",
      "TAVRIC_MISSING",
      "TAVRIC_TEST_KNOB",
      "TAVRIC_KNOBS_FILE_TEST",
      "TAVRIC_CLIPBOARD",
      "TAVRIC_CLIPBOARD_STOP",
      "TAVRIC_CLIPBOARD_PING",
  };
  return names;
}

// A file that cannot be opened reads as an empty string, not an error; the docs test relies on
// this to report a missing page.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Every "TAVRIC_[A-Z0-9_]+" string literal in `text`.
void literals_in(const std::string& text, std::set<std::string>& out) {
  constexpr std::string_view kOpen = "\"TAVRIC_";
  for (auto at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    // Starts just past the prefix. For "TAVRIC_A" in quotes at offset 0, end starts at 8, stops at
    // 9 on the closing quote, and substr(1, 8) gives the bare name.
    std::size_t end = at + kOpen.size();
    while (end < text.size() && is_name_char(text[end])) ++end;
    // A bare prefix, or a literal that goes on with other characters such as a space or a
    // lower-case letter, is not taken as a name.
    if (end > at + kOpen.size() && end < text.size() && text[end] == '"') out.insert(text.substr(at + 1, end - at - 1));
  }
}

// The names the tree's C++ sources spell as literals, with a file for each.
std::map<std::string, std::string> names_in_sources(const fs::path& root) {
  std::map<std::string, std::string> found;
  auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
  for (; it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.starts_with(".") || name == "build" || name.starts_with("build-") || name == "node_modules") {
        // Stops the walk from entering this directory; the continue below only skips the entry
        // itself.
        it.disable_recursion_pending();
      }
      continue;
    }
    // This file spells made-up names on purpose.
    if (name == "switches_test.cpp" && it->path().parent_path().filename() == "env") continue;
    const std::string ext = it->path().extension().string();
    if (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".cc") continue;
    std::set<std::string> names;
    literals_in(read_file(it->path()), names);
    // emplace keeps the first file met for a name, so a failure message points at one place even
    // when several files spell it.
    for (const auto& n : names) found.emplace(n, fs::relative(it->path(), root).string());
  }
  return found;
}

TEST(SwitchesTest, EverySwitchTheSourcesReadHasARow) {
  const auto names = names_in_sources(TAVRIC_TEST_DATA_DIR);
  // Without a floor, a wrong root would give an empty map and the loop below would pass having
  // checked nothing.
  ASSERT_GT(names.size(), 100U) << "the scan found almost nothing under " << TAVRIC_TEST_DATA_DIR;
  for (const auto& [name, file] : names) {
    if (not_switches().contains(name)) continue;
    EXPECT_NE(find(name), nullptr) << file << " reads " << name << ", which platform/env/switches.cpp has no row for";
  }
}

TEST(SwitchesTest, FindsEveryRowAndNothingElse) {
  for (const Row& row : table()) {
    ASSERT_NE(find(row.name), nullptr) << row.name;
    EXPECT_EQ(find(row.name)->name, row.name);
    EXPECT_FALSE(row.meaning.empty()) << row.name;
    // Only a value the release sets can be one this build lacks.
    if (row.lacking_here) EXPECT_FALSE(row.release.empty()) << row.name;
  }
  // A name cut short and one with a letter too many must both miss, which rules out prefix
  // matching in either direction.
  EXPECT_EQ(find("TAVRIC_"), nullptr);
  EXPECT_EQ(find("TAVRIC_MULTISTREAMS"), nullptr);
}

struct DocRow {
  std::string fallback, release, meaning;
};

// docs/running.md's table of switches: "| `NAME` | default | release | effect |".
std::map<std::string, DocRow> docs_rows(const std::string& text) {
  std::map<std::string, DocRow> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `") || !line.ends_with(" |")) continue;
    std::vector<std::string> cells;
    // Drops the leading "| " and the trailing " |". The two tests above imply at least five
    // characters, so the subtraction cannot wrap.
    std::string_view rest = std::string_view(line).substr(2, line.size() - 4);
    for (std::size_t bar; (bar = rest.find(" | ")) != std::string_view::npos; rest.remove_prefix(bar + 3)) {
      cells.emplace_back(rest.substr(0, bar));
    }
    cells.emplace_back(rest);
    // Three characters is the shortest name cell: two backticks around one character. The check
    // also keeps the size() - 2 below from wrapping.
    if (cells.size() != 4 || cells[0].size() < 3) continue;
    // The release value is a bare value in code, `shown` in the docs.
    std::string release = cells[2] == "—" ? "" : cells[2];
    // Only the release cell loses its backticks; the default and effect cells are kept as written,
    // so the table's strings must carry the same markup.
    if (release.size() >= 2 && release.front() == '`' && release.back() == '`')
      release = release.substr(1, release.size() - 2);
    rows[cells[0].substr(1, cells[0].size() - 2)] = DocRow{cells[1], release, cells[3]};
  }
  return rows;
}

TEST(SwitchesTest, TheDocsTableIsTheUserFacingRows) {
  const std::string text = read_file(fs::path(TAVRIC_TEST_DATA_DIR) / "docs" / "running.md");
  ASSERT_FALSE(text.empty()) << "docs/running.md is missing";
  const auto docs = docs_rows(text);
  for (const Row& row : table()) {
    const auto it = docs.find(std::string(row.name));
    if (row.audience != Audience::user) {
      EXPECT_EQ(it, docs.end()) << row.name << " is in docs/running.md's table but its row is not user-facing";
      continue;
    }
    ASSERT_NE(it, docs.end()) << row.name << " is user-facing but docs/running.md's table has no row for it";
    EXPECT_EQ(it->second.fallback, row.fallback) << row.name << ": the default in docs/running.md";
    EXPECT_EQ(it->second.release, row.release) << row.name << ": the release value in docs/running.md";
    EXPECT_EQ(it->second.meaning, row.meaning) << row.name << ": the effect in docs/running.md";
  }
  // The loop above starts from the table, so it cannot notice a documented name that has no row at
  // all; this one can.
  for (const auto& [name, row] : docs) EXPECT_NE(find(name), nullptr) << "docs/running.md names " << name;
}

TEST(SwitchesTest, TheDocsRowReaderSplitsCells) {
  // The heading, the rule and the prose line fail the opening "| `" test, which leaves two rows.
  // The first default has backticks inside it and must come through whole.
  const auto rows = docs_rows(
      "| switch | default | release | effect |\n|---|---|---|---|\n"
      "| `TAVRIC_A` | `1` (`x`: 2) | — | on, off |\n| `TAVRIC_B` | off | `1` | more |\nprose | `no` |\n");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows.at("TAVRIC_A").fallback, "`1` (`x`: 2)");
  EXPECT_EQ(rows.at("TAVRIC_A").release, "");
  EXPECT_EQ(rows.at("TAVRIC_B").release, "1");
  EXPECT_EQ(rows.at("TAVRIC_B").meaning, "more");
}

}  // namespace
}  // namespace platform::env::switches
