/*
 * Pins the exact refusal sentence for each of the seven query options, using a table of cases run
 * through `refuse_option`. Because whole strings are compared, the test also covers `option_name`
 * and `option_term`.
 */
#include "velid-webdata/catalog/refusal.h"

#include <gtest/gtest.h>

namespace velid_webdata_catalog::refusal {
namespace {

TEST(Refusal, OptionMessagesNameTheCapabilityTerm) {
  struct Case {
    QueryOption option;
    std::string_view message;
  };
  // Skip is the one case whose term has no ": property" part. A new query option needs its own row
  // here, since nothing ties the table to the enum.
  const Case cases[] = {
      {QueryOption::Skip, "`S` does not take $skip (Capabilities.SkipSupported is false)"},
      {QueryOption::Filter, "`S` does not take $filter (Capabilities.FilterRestrictions: Filterable is false)"},
      {QueryOption::OrderBy, "`S` does not take $orderby (Capabilities.SortRestrictions: Sortable is false)"},
      {QueryOption::Count, "`S` does not take $count (Capabilities.CountRestrictions: Countable is false)"},
      {QueryOption::Expand, "`S` does not take $expand (Capabilities.ExpandRestrictions: Expandable is false)"},
      {QueryOption::Search, "`S` does not take $search (Capabilities.SearchRestrictions: Searchable is false)"},
      {QueryOption::Select, "`S` does not take $select (Capabilities.SelectSupport: Supported is false)"},
  };
  for (const Case& c : cases) {
    const Option r = refuse_option("S", c.option);
    EXPECT_EQ(r.message, c.message);
    // The option is compared as well as the text, as the two are set separately in the refusal.
    EXPECT_EQ(r.option, c.option);
  }
}

}  // namespace
}  // namespace velid_webdata_catalog::refusal
