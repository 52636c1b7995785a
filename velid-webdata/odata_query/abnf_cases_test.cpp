// The OASIS OData ABNF test cases of the expression rules and the $filter and
// $orderby options (testdata/abnf_expr_cases.tsv, written by
// tools/gen_abnf_cases.py; source and licence in testdata/ABNF_SOURCE.md).
// A positive case parses, or fails only because the construct has no IR form
// yet; a negative case fails with another kind, starting at the case's FailAt
// less the option-name prefix. Every case that behaves otherwise is listed in
// testdata/abnf_divergences.tsv with its reason, and a listed case that
// conforms fails the test too, so the list stays exact.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tsv.h"
#include "velid-webdata/ir/arena.h"
#include "velid-webdata/odata_query/apply.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_odata_query {
namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
  return test_support::read_tsv(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name);
}

TEST(AbnfCases, ExpressionRulesConformOrAreListedDivergences) {
  const auto cases = read_tsv("abnf_expr_cases.tsv");
  ASSERT_FALSE(cases.empty());
  std::map<std::string, std::string> divergences;  // input -> reason
  for (const auto& row : read_tsv("abnf_divergences.tsv")) {
    ASSERT_EQ(row.size(), 2u) << row[0];
    ASSERT_FALSE(row[1].empty()) << "a divergence needs its reason: " << row[0];
    divergences[unescape(row[0])] = row[1];
  }
  std::map<std::string, bool> seen;
  for (const auto& row : cases) {
    ASSERT_EQ(row.size(), 6u);
    const std::string& mode = row[1];
    const bool negative = row[2] != "-";
    const std::size_t prefix = std::stoul(row[3]);
    const std::string input = unescape(row[5]);
    const std::string text = input.substr(std::min(prefix, input.size()));
    std::optional<ParseError> error;
    velid_webdata_ir::arena::ExprArena arena;
    if (mode == "orderby") {
      auto r = parse_orderby_into(arena, text, Options::defaults());
      if (!r) error = r.error();
    } else {
      auto r = parse_filter_into(arena, text, Options::defaults());
      if (!r) error = r.error();
    }
    bool conforms = false;
    std::string outcome = error ? "error at " + std::to_string(error->start) + ": " + error->message : "parsed";
    if (!negative) {
      conforms = !error || error->kind == ParseErrorKind::Unsupported;
    } else {
      const long long fail_at = std::stoll(row[2]) - static_cast<long long>(prefix);
      conforms = error && error->kind != ParseErrorKind::Unsupported && static_cast<long long>(error->start) == fail_at;
      outcome += " (FailAt " + std::to_string(fail_at) + ")";
    }
    const bool listed = divergences.contains(input);
    if (listed) seen[input] = true;
    EXPECT_NE(conforms, listed) << (listed ? "listed as a divergence but conforms: " : "diverges: ") << row[4]
                                << "\n  input: " << input << "\n  " << outcome;
  }
  for (const auto& [input, reason] : divergences) {
    EXPECT_TRUE(seen.contains(input)) << "divergence names no case: " << input;
  }
}

// The OASIS Data Aggregation cases (testdata/abnf_apply_cases.tsv, written by
// tools/gen_apply_cases.py): each $apply, $filter and $orderby option of a
// case parses (or fails only as not supported) when the case is positive, and
// the option a negative case's FailAt falls in fails there. Divergences are
// listed with their reasons in testdata/abnf_apply_divergences.tsv.
TEST(AbnfCases, AggregationCasesConformOrAreListedDivergences) {
  const auto cases = read_tsv("abnf_apply_cases.tsv");
  ASSERT_FALSE(cases.empty());
  std::map<std::string, std::string> divergences;  // mode and value -> reason
  for (const auto& row : read_tsv("abnf_apply_divergences.tsv")) {
    ASSERT_EQ(row.size(), 3U) << row[0];
    ASSERT_FALSE(row[2].empty()) << "a divergence needs its reason: " << row[1];
    divergences[row[0] + " " + unescape(row[1])] = row[2];
  }
  std::map<std::string, bool> seen;
  std::size_t read = 0;
  for (const auto& row : cases) {
    ASSERT_EQ(row.size(), 4U);
    const std::string& mode = row[0];
    if (mode == "none" || row[1] == "x") continue;
    ++read;
    const std::string text = unescape(row[3]);
    std::optional<ParseError> error;
    velid_webdata_ir::arena::ExprArena arena;
    if (mode == "apply") {
      auto r = parse_apply_into(arena, text, Options::defaults());
      if (!r) error = r.error();
    } else if (mode == "orderby") {
      auto r = parse_orderby_into(arena, text, Options::defaults());
      if (!r) error = r.error();
    } else {
      auto r = parse_filter_into(arena, text, Options::defaults());
      if (!r) error = r.error();
    }
    const bool negative = row[1] != "-";
    bool conforms = false;
    std::string outcome = error ? "error at " + std::to_string(error->start) + ": " + error->message : "parsed";
    if (!negative) {
      conforms = !error || error->kind == ParseErrorKind::Unsupported;
    } else {
      const long long fail_at = std::stoll(row[1]);
      conforms = error && error->kind != ParseErrorKind::Unsupported && static_cast<long long>(error->start) == fail_at;
      outcome += " (FailAt " + std::to_string(fail_at) + ")";
    }
    std::string key = mode;
    key += ' ';
    key += text;
    const bool listed = divergences.contains(key);
    if (listed) seen[key] = true;
    EXPECT_NE(conforms, listed) << (listed ? "listed as a divergence but conforms: " : "diverges: ") << row[2] << "\n  "
                                << mode << ": " << text << "\n  " << outcome;
  }
  EXPECT_GT(read, 150U);
  for (const auto& [key, reason] : divergences) {
    EXPECT_TRUE(seen.contains(key)) << "divergence names no case: " << key;
  }
}

}  // namespace
}  // namespace velid_webdata_odata_query
