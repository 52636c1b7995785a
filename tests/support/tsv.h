// Test support: tab-separated case tables, as the generated fixtures hold
// them. Empty lines and lines starting with '#' are passed over; every other
// line is its fields, split at each tab (no quoting).
//
//   for (const auto& row : test_support::read_tsv(dir + "/cases.tsv")) use(row[0], row[5]);
#pragma once

#include <string>
#include <vector>

namespace test_support {

// An empty table when the file cannot be read.
std::vector<std::vector<std::string>> read_tsv(const std::string& path);

}  // namespace test_support
