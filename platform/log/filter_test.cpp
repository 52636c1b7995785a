/*
 * Checks how filter text turns into directives, and which level a filter then gives a target.
 * Parsed filters are asked through level_for(), allows() and max_level(), and one filter is built
 * directly with add_directive(). Malformed text must come back as an error instead of a partly
 * filled filter.
 */
#include "platform/log/filter.h"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

TEST(FilterTest, ParsesDirectivesAndPicksTheLongestMatchingTarget) {
  // The space after the first comma is deliberate: directives may have blanks around them.
  auto filter = Filter::parse("warn, tavric_host=debug, tavric_host::input=trace,tavric_host::input::pointer=off");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  struct Case {
    std::string_view target;
    Level expected;
  };
  const Case cases[] = {
      {"velid::node", Level::warn},
      {"tavric_host", Level::debug},
      {"tavric_host::capture", Level::debug},
      {"tavric_host::input", Level::trace},
      {"tavric_host::input::keys", Level::trace},
      {"tavric_host::input::pointer", Level::off},
      {"tavric_hostile", Level::warn},  // a prefix of the name is not a parent module
  };
  for (const auto& c : cases) EXPECT_EQ(filter->level_for(c.target), c.expected) << c.target;
  EXPECT_EQ(filter->max_level(), Level::trace);
  EXPECT_FALSE(filter->allows("tavric_host::input::pointer", Level::error));
  EXPECT_TRUE(filter->allows("velid::node", Level::error));
  EXPECT_FALSE(filter->allows("velid::node", Level::info));
}

TEST(FilterTest, RefusesMalformedText) {
  // The last entry starts with a valid directive, so one bad level name must reject the whole
  // text.
  for (std::string_view text : {"", " , ", "verbose", "a=", "=info", "a b=info", "a=loud", "info,x=1"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(FilterTest, LevelNamesAreCaseInsensitive) {
  EXPECT_EQ(parse_level("INFO").value(), Level::info);
  EXPECT_EQ(parse_level("Warning").value(), Level::warn);
  EXPECT_EQ(parse_level(" off ").value(), Level::off);
}

TEST(FilterTest, LaterDirectiveForTheSameTargetReplacesTheEarlier) {
  Filter filter;
  filter.add_directive("a", Level::trace);
  filter.add_directive("a", Level::error);
  EXPECT_EQ(filter.level_for("a::b"), Level::error);
  // No directive here names info, so that value comes from the default-constructed filter; the
  // replaced trace must no longer raise the maximum.
  EXPECT_EQ(filter.max_level(), Level::info);
}

}  // namespace
}  // namespace platform::log
