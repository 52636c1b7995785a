/*
 * Table-driven tests push selector texts through Selector::from_str and check what comes out: the
 * exact error text with its byte, the printed form, or the verdict of explain on a candidate. The
 * table loops stream the row's text into their checks, so a failing row can be told from its
 * neighbours. Where a test dereferences a parse result without asserting it first, as the holder,
 * target and NoCandidate tests do, its literal has to stay a valid selector.
 */
#include "velid/select/select.h"

#include <gtest/gtest.h>

#include <string>

namespace velid::select {
namespace {

// A well-formed id in the other case than Candidate::id. The parser has to keep it as written, yet
// explain has to match it against 64 lower-case 'a', so case is ignored when comparing and not
// folded when parsing.
std::string hex_upper() { return std::string(64, 'A'); }

// Offsets count from zero in the whole text, not within a term: in "role=a,b" the second term
// begins at byte 7. Changing a message or an offset in the parser breaks these rows, since both
// are compared as one string.
TEST(SelectorParse, RefusesWithMessageAndByte) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Blanks are skipped before an empty term is reported, so "role=a,  " points at 9, the end of
  // the text, and " , role=a" at 1, the comma. An unclosed set also points at the end. "role~x" is
  // read whole as a key and fails at 0, while in "role ~x" the key is good and the missing
  // operator is reported at 4, right behind it. The 20-digit host index does not fit in 64 bits
  // and has to be refused, not wrapped.
  const Case cases[] = {
      {"role=a,b", "unknown selector key at byte 7"},
      {"role in (a, (b))", "nested set at byte 12"},
      {"role)", "unexpected closing parenthesis at byte 4"},
      {"role in (a", "unclosed set at byte 10"},
      {"role=a,,role=b", "empty term at byte 7"},
      {"role=a,", "empty term at byte 7"},
      {"role=a,  ", "empty term at byte 9"},
      {"!role x", "absent term has a value at byte 5"},
      {"!", "unknown selector key at byte 1"},
      {"role=", "invalid literal at byte 5"},
      {"role in ()", "invalid literal at byte 9"},
      {"role in (a,)", "invalid literal at byte 11"},
      {"role~x", "unknown selector key at byte 0"},
      {"role ~x", "expected selector operator at byte 4"},
      {"role x", "expected selector operator at byte 4"},
      {"role in x", "expected parenthesized set at byte 4"},
      {"role in", "expected parenthesized set at byte 4"},
      {"node.status=busy", "invalid node status at byte 12"},
      {"id=ABC", "id must be 64 hex characters at byte 3"},
      {"node.attr.=x", "unknown selector key at byte 0"},
      {"node.attr.a..b=x", "unknown selector key at byte 0"},
      {"claim.a/b=x", "unknown selector key at byte 0"},
      {"claim.=x", "unknown selector key at byte 0"},
      {"node.name!={host.0}", "invalid literal at byte 11"},
      {"role={host.0}", "invalid literal at byte 5"},
      {"node.name={host.}", "invalid host index at byte 10"},
      {"node.name={host.-1}", "invalid host index at byte 10"},
      {"node.name={host.+}", "invalid host index at byte 10"},
      {"node.name={host.99999999999999999999}", "invalid host index at byte 10"},
      {"node.name={path.x}", "invalid path index at byte 10"},
      {"id={header:X_Node}", "invalid header name at byte 3"},
      {"id={header:}", "invalid header name at byte 3"},
      {"node.name={x}", "unknown template at byte 10"},
      {"node.name={nothing}", "unknown template at byte 10"},
      {"claim.other={host.0}", "invalid literal at byte 12"},
      {"role=a b", "invalid literal at byte 5"},
      {" , role=a", "empty term at byte 1"},
      {"role = a, node.tag in ( x , y=z )", "invalid literal at byte 28"},
  };
  for (const Case& c : cases) {
    auto s = Selector::from_str(c.text);
    // error() may only be called on a result without a value, so this check has to come first. It
    // ends the test at the first text that parses, whereas a wrong message below is recorded and
    // the loop goes on.
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

TEST(SelectorParse, AcceptsAndPrintsBack) {
  struct Case {
    std::string text;
    std::string printed;
    std::size_t terms;
  };
  // The printed column is a normal form, not an echo: "role notin(a,b)" gains its blanks, "  role
  // =  x  " loses them, and "{host.+2}" prints as "{host.2}" because the index is kept as a
  // number. Blank text, even a no-break space, is an empty selector and not an empty term.
  const Case cases[] = {
      {"", "", 0},
      {"   ", "", 0},
      {"\u00a0\t", "", 0},
      {"node.status=ready, role in (gateway, edge)", "node.status=ready, role in (gateway, edge)", 2},
      {"role", "role", 1},
      {"!holder", "!holder", 1},
      {"role notin(a,b)", "role notin (a, b)", 1},
      {"role!=x", "role!=x", 1},
      {"  role  =  x  ", "role=x", 1},
      {"node.attr.gpu.model=a100", "node.attr.gpu.model=a100", 1},
      {"claim.team-1=x", "claim.team-1=x", 1},
      {"node.name={host.0}", "node.name={host.0}", 1},
      {"node.name={host.+2}", "node.name={host.2}", 1},
      {"id={header:X-Node}", "id={header:X-Node}", 1},
      {"claim.velid.route.name={path.3}", "claim.velid.route.name={path.3}", 1},
      {"id=" + hex_upper(), "id=" + hex_upper(), 1},
      {"holder=lease/a, node.status in (ready, degraded)", "holder=lease/a, node.status in (ready, degraded)", 2},
  };
  for (const Case& c : cases) {
    auto s = Selector::from_str(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().to_string();
    EXPECT_EQ(s->terms().size(), c.terms) << c.text;
    EXPECT_EQ(s->to_string(), c.printed) << c.text;
    // The round trip compares parsed terms, so it also covers keys, operators and templates that
    // equal texts alone would not prove.
    auto again = Selector::from_str(s->to_string());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(*again, *s) << c.text;
  }
  auto t = Selector::from_str("node.name={host.0}");
  ASSERT_TRUE(t.has_value());
  // A template is stored in tmpl and leaves values empty, so code reading the value of an "=" term
  // cannot count on one being there.
  EXPECT_TRUE(t->terms()[0].values.empty());
  ASSERT_TRUE(t->terms()[0].tmpl.has_value());
  EXPECT_EQ(t->terms()[0].tmpl->kind, TemplateKind::Host);
}

TEST(SelectorParse, HolderResourceAndTargetCombination) {
  // The first of two holder terms wins.
  EXPECT_EQ(Selector::from_str("role=a, holder=res/1, holder=res/2")->holder_resource(), "res/1");
  // Neither a "!=" term nor a bare key names a resource to use, so both are passed over.
  EXPECT_EQ(Selector::from_str("holder!=x, holder")->holder_resource(), std::nullopt);
  const Selector base = *Selector::from_str("role=a");
  const Selector mine = *Selector::from_str("node.tag=b");
  // The order matters beyond printing: explain reports the first term that fails, so base terms
  // give their reason before the target's.
  EXPECT_EQ(Selector::target(base, mine, false).to_string(), "role=a, node.tag=b");
  EXPECT_EQ(Selector::target(base, mine, true).to_string(), "node.tag=b");
}

// Leaves admitted false and the name and status unset, so each candidate below adds only the field
// its rows are about.
Candidate edge_node() {
  Candidate c;
  c.id = std::string(64, 'a');
  c.roles = {"edge"};
  c.tags = {"gpu"};
  return c;
}

TEST(SelectorExplain, ReasonsPerTermAndTrust) {
  Candidate edge = edge_node();
  Candidate none;
  Candidate admitted = edge_node();
  admitted.admitted = true;
  // This status is not marked as published, so it counts even under Trust::Never; the published
  // one below needs trust.
  Candidate leased = edge_node();
  leased.status = "draining";
  Candidate published = edge_node();
  published.status = "ready";
  published.status_published = true;
  struct Case {
    std::string selector;
    const Candidate* c;
    Trust trust;
    std::optional<std::string> reason;
  };
  // A reason shows the node's own value if there is a usable one, else the term itself:
  // "role=gateway" gives "role=edge" on the edge node but "role=gateway" on the node without
  // roles. That is why "node.tag=gpu" fails with its own text on a node that has the tag: under
  // Never, or under Admitted when the node is not admitted, the tag is treated as missing.
  const Case cases[] = {
      {"", &none, Trust::Never, std::nullopt},
      {"role=gateway", &edge, Trust::Admitted, "role=edge"},
      {"role!=gateway", &edge, Trust::Admitted, std::nullopt},
      {"role=gateway", &none, Trust::Admitted, "role=gateway"},
      {"role notin (gateway)", &none, Trust::Admitted, std::nullopt},
      {"role", &none, Trust::Admitted, "role"},
      {"!role", &edge, Trust::Admitted, "role=edge"},
      {"id=" + hex_upper(), &edge, Trust::Admitted, std::nullopt},
      {"node.tag=gpu", &admitted, Trust::Never, "node.tag=gpu"},
      {"node.tag=gpu", &edge, Trust::Admitted, "node.tag=gpu"},
      {"node.tag=gpu", &admitted, Trust::Admitted, std::nullopt},
      {"node.tag=gpu", &edge, Trust::Unverified, std::nullopt},
      {"node.status=ready", &leased, Trust::Never, "node.status=draining"},
      {"node.status=ready", &leased, Trust::Unverified, "node.status=draining"},
      {"node.status=ready", &published, Trust::Never, "node.status=ready"},
      {"node.status=ready", &published, Trust::Unverified, std::nullopt},
      {"node.name={host.0}", &edge, Trust::Unverified, "node.name={host.0}"},
      {"role=edge, node.tag in (cpu, tpu)", &edge, Trust::Unverified, "node.tag=gpu"},
  };
  for (const Case& c : cases) {
    auto s = Selector::from_str(c.selector);
    ASSERT_TRUE(s.has_value()) << c.selector;
    // A match is nullopt, not an empty string.
    EXPECT_EQ(s->explain(*c.c, c.trust), c.reason) << c.selector;
  }
}

TEST(SelectorExplain, NoCandidateText) {
  // The last two members have the same type, so swapping found and eligible would still compile;
  // the differing counts 3 and 1 make it show.
  NoCandidate n{"svc.A", *Selector::from_str("role=edge"), 3, 1};
  EXPECT_EQ(n.to_string(), "no candidate for svc.A matching \"role=edge\" (3 found, 1 eligible)");
}

}  // namespace
}  // namespace velid::select
