/*
 * Reads a text file line by line and splits each kept line at its tabs into one row of strings.
 */
#include "tests/support/tsv.h"

#include <fstream>

namespace test_support {

std::vector<std::vector<std::string>> read_tsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t at = 0;
    while (true) {
      const std::size_t tab = line.find('\t', at);
      // Adjacent or trailing tabs yield empty fields: a, tab, tab, b gives "a", "" and "b".
      cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(std::move(cols));
  }
  return rows;
}

}  // namespace test_support
