/*
 * Pins the header parser with two tables of raw headers and expected results. The first runs
 * through outcome, which flattens either a parsed record or a refusal into one string, so accepted
 * and refused headers share a table. The second compares the echoed annotation preference
 * directly, with nullopt standing for no echo.
 */
#include "velid-webdata/odata/prefer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_odata::prefer {
namespace {

// The parse's outcome as text: the fields set, or the refusal's message.
std::string outcome(std::string_view header) {
  auto p = parse(header);
  // Every refusal must carry the same status, code and target, so these are checked here once and
  // the tables need to list only the message.
  if (!p) {
    EXPECT_EQ(p.error().status(), 400);
    EXPECT_EQ(p.error().code(), "InvalidRequest");
    EXPECT_EQ(p.error().target(), std::optional<std::string_view>("Prefer"));
    return std::string(p.error().message());
  }
  // Fields are written in a fixed order, each followed by a space, which is why the expected texts
  // end in one. An empty result means the header was accepted and set nothing.
  std::string out;
  if (p->timezone) out += "tz=" + *p->timezone + " ";
  // Prints the enumerator's number: REFETCH gives "sync=1 ", so reordering the enum breaks this
  // case.
  if (p->cache_sync) out += "sync=" + std::to_string(static_cast<int>(*p->cache_sync)) + " ";
  if (p->max_affected) out += "max=" + std::to_string(*p->max_affected) + " ";
  return out;
}

TEST(PreferTest, ServicePreferences) {
  // The shared tail of each time zone refusal; a case puts the name and the offending value in
  // front of it.
  const std::string tz = ": expected an IANA time zone name such as Europe/London, UTC, or an offset such as +02:00";
  struct Case {
    const char* header;
    std::string want;
  };
  // The cases cover folded names against case-sensitive zone values, offsets judged by shape
  // alone, bare names, the first of two duplicates winning, and the first number too large for 64
  // bits.
  const std::vector<Case> cases = {
      {"", ""},
      {"VELID.TIMEZONE=utc", "velid.timezone=utc" + tz},
      {"velid.timezone=\"Europe/London\"", "tz=Europe/London "},
      {"velid.timezone=UTC", "tz=UTC "},
      {"velid.timezone=+0530", "tz=+0530 "},
      {"velid.timezone=-05:00", "tz=-05:00 "},
      {"velid.timezone=+99", "tz=+99 "},
      {"velid.timezone=Etc/GMT+2", "tz=Etc/GMT+2 "},
      {"velid.timezone=America/Argentina/Buenos_Aires", "tz=America/Argentina/Buenos_Aires "},
      {"velid.timezone=+5:30", "velid.timezone=+5:30" + tz},
      {"velid.timezone=+05:3", "velid.timezone=+05:3" + tz},
      {"velid.timezone=Japan", "velid.timezone=Japan" + tz},
      {"velid.timezone=EST", "velid.timezone=EST" + tz},
      {"velid.timezone", "velid.timezone=" + tz},
      {"velid.cacheSyncStrategy=REFETCH", "sync=1 "},
      {"velid.cacheSyncStrategy=other", ""},
      {"velid.cacheSyncStrategy=9x",
       "velid.cacheSyncStrategy=9x: expected a strategy name such as none, refetch, requestValuesPlusSequences, "
       "responseValues"},
      {"velid.cacheSyncStrategy=a-b",
       "velid.cacheSyncStrategy=a-b: expected a strategy name such as none, refetch, requestValuesPlusSequences, "
       "responseValues"},
      {"velid.max-affected=+10", "max=10 "},
      {"velid.max-affected=0", "max=0 "},
      {"velid.max-affected=-1", "velid.max-affected=-1: expected a whole number of rows"},
      {"velid.max-affected=", "velid.max-affected=: expected a whole number of rows"},
      {"velid.max-affected=18446744073709551616",
       "velid.max-affected=18446744073709551616: expected a whole number of rows"},
      {"velid.max-affected=5;strict", "max=5 "},
      {"velid.max-affected=5, velid.max-affected=7", "max=5 "},
      {"odata.maxpagesize=3, velid.timezone=Z", "tz=Z "},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.header), c.want) << c.header;
  // An absent header is a successful parse with nothing set, unlike a present preference without a
  // value.
  EXPECT_FALSE(parse(std::nullopt)->timezone);
}

TEST(PreferTest, IncludeAnnotationsEcho) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> want;
  };
  // The cases cover a missing header, specificity beating order, exclusion winning a tie, a single
  // term not being enough, and unquoted values coming back in quotes with the client's own letter
  // case.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"odata.include-annotations=*", "odata.include-annotations=\"*\""},
      {"odata.include-annotations=\"*\"", "odata.include-annotations=\"*\""},
      {"odata.include-annotations=\"*,-VelidData.Hidden\"", std::nullopt},
      {"odata.include-annotations=\"VelidData.*\"", "odata.include-annotations=\"VelidData.*\""},
      {"odata.include-annotations=\"-*,VelidData.*\"", "odata.include-annotations=\"-*,VelidData.*\""},
      {"odata.include-annotations=\"VelidData.*,-VelidData.*\"", std::nullopt},
      {"odata.include-annotations=VelidData.Hidden", std::nullopt},
      {"odata.include-annotations=*#q", "odata.include-annotations=\"*#q\""},
      {"ODATA.Include-Annotations = velidData.* ; x, other", "odata.include-annotations=\"velidData.*\""},
      {"odata.include-annotations", std::nullopt},
  };
  for (const Case& c : cases) {
    // Prints the header on failure, since the loop gives the cases no names of their own.
    EXPECT_EQ(include_annotations_applied(c.header), c.want) << c.header.value_or("(none)");
  }
}

}  // namespace
}  // namespace velid_webdata_odata::prefer
