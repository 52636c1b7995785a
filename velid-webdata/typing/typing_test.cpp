/*
 * Runs the type checker on expressions written as text and checks the type, nullability, errors,
 * collations and enum values it records. The helper run parses into a fresh arena, checks the root
 * against a TestCatalog and reduces the outcome to strings for the large table. The later tests
 * keep the arena and the Typing themselves, because they look at expression ids or go on to
 * resolve, which needs the same arena that was checked.
 */
#include "velid-webdata/typing/typing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "velid-webdata/text/text.h"

namespace velid_webdata_typing::typing {
namespace {

using ir::collation::CaseMode;
using ir::collation::Collation;
using ir::types::ElementType;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;

// Members by (owner, name); owner "" is the row in scope.
class TestCatalog final : public Catalog {
 public:
  // The collation sits beside the member rather than inside it because the catalog answers for the
  // two through separate calls with the same key.
  struct Entry {
    Member member;
    std::optional<Collation> collation;
  };
  // The names differ by what they exercise: i and ni differ only in nullability, s has no
  // collation while fr has one, and city is reached through the struct type Addr, not through the
  // field a.
  std::map<std::pair<std::string, std::string>, Entry> members{
      {{"", "i"}, {{Type::of(SK::Int64), false}, {}}},
      {{"", "ni"}, {{Type::of(SK::Int64), true}, {}}},
      {{"", "d"}, {{Type::of(SK::Double), false}, {}}},
      {{"", "s"}, {{Type::of(SK::String), false}, {}}},
      {{"", "fr"}, {{Type::of(SK::String), false}, ir::collation::named("fr", CaseMode::Sensitive)}},
      {{"", "b"}, {{Type::of(SK::Boolean), false}, {}}},
      {{"", "a"}, {{Type::structure("Addr"), false}, {}}},
      {{"Addr", "city"}, {{Type::of(SK::String), true}, ir::collation::named("de", CaseMode::Insensitive)}},
      {{"", "tags"}, {{Type::collection(ElementType::of(ScalarType::of(SK::Int64))), false}, {}}},
      {{"", "ss"}, {{Type::collection(ElementType::of(ScalarType::of(SK::String))), false}, {}}},
      {{"", "id"}, {{Type::of(SK::Int64), false}, {}}},
  };
  // An absent owner is turned into "", the key of the row in scope. For $a/city the owner is
  // therefore the type name Addr, and the lookup is ("Addr", "city").
  std::optional<Member> member_type(std::optional<std::string_view> owner, std::string_view name) const override {
    const auto it = members.find({std::string(owner.value_or("")), std::string(name)});
    if (it == members.end()) return std::nullopt;
    return it->second.member;
  }
  // Plan 1 is the one sub-plan that resolves, to a non-null int64; other numbers give nullopt,
  // which the table uses for its unknown sub-plan errors.
  std::optional<Member> subplan_type(ir::id::PlanId plan) const override {
    if (plan.value == 1) return Member{Type::of(SK::Int64), false};
    return std::nullopt;
  }
  // Without a row type, $it is reported as an unknown field, and that is what the table expects.
  // One later test switches has_row on.
  std::optional<Type> row_type() const override {
    return has_row ? std::optional{Type::structure("Row")} : std::nullopt;
  }
  // Red and Blue use separate bits, 1 and 4, so naming both must give 5, a value neither has
  // alone.
  std::optional<std::uint64_t> enum_member(std::string_view enum_name, std::string_view member) const override {
    if (enum_name != "Color") return std::nullopt;
    if (member == "Red") return 1;
    if (member == "Blue") return 4;
    return std::nullopt;
  }
  std::optional<Collation> member_collation(std::optional<std::string_view> owner,
                                            std::string_view name) const override {
    const auto it = members.find({std::string(owner.value_or("")), std::string(name)});
    if (it == members.end()) return std::nullopt;
    return it->second.collation;
  }
  bool has_row = false;
};

// The root's outcome in printable form. A value-initialized Result has an empty type, which
// differs from "-", so a failed parse cannot pass for an expression without a type.
struct Result {
  std::string type;  // "-" for no type
  bool nullable;
  std::string errors;  // joined with "; "
};

// The default catalog is a temporary that lives until the caller's full expression ends. That is
// long enough, because the returned Result owns its strings.
Result run(std::string_view text, bool predicate = false, const TestCatalog& catalog = TestCatalog{}) {
  ir::arena::ExprArena arena;
  auto root = velid_webdata_text::text::parse(arena, text);
  // A fatal ASSERT needs a function returning void, so the failure is recorded here and the next
  // line leaves before root is dereferenced. The streamed error is evaluated only when the
  // expectation fails.
  EXPECT_TRUE(root) << text << ": " << root.error().message;
  if (!root) return {};
  const Typing t = predicate ? check_predicate(arena, *root, catalog) : check(arena, *root, catalog);
  Result r;
  const auto ty = t.types.get(*root);
  r.type = ty ? ir::types::to_string(*ty) : "-";
  r.nullable = t.nullable.get(*root);
  // Errors are joined in the order the checker lists them, so a row with two errors also fixes
  // their order.
  for (const auto& e : t.errors) {
    if (!r.errors.empty()) r.errors += "; ";
    r.errors += to_string(e);
  }
  return r;
}

// Each row checks the three outcomes together, since an error does not imply a missing type:
// comparing int64 with string reports an error and still gives boolean. An operand that already
// failed causes no second report, so (add $zz $s) lists the unknown field and nothing about add.
TEST(TypeChecker, TypesNullabilityAndErrors) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* text;
    // Chooses check_predicate, which also demands a boolean root: $i alone is fine as a value and
    // an error as a predicate.
    bool predicate;
    const char* type;
    // Nullability can come from the operation as well as the operands. A case without a true
    // branch is nullable, and casting $i to decimal<10,2> is nullable although casting it to
    // double is not.
    bool nullable;
    // Ranges are offsets into the text with the end excluded. In (in $i (list 1 's')) the literal
    // 's' takes offsets 15 to 17, hence 15..18, and set[1] counts list items from zero.
    const char* errors;
  } cases[] = {
      {"$i", true, "int64", false, "expected a boolean, found int64 (0..2)"},
      {"$i", false, "int64", false, ""},
      {"$it", false, "-", false, "unknown field `$it` (0..3)"},
      {"$a/city", false, "string", true, ""},
      {"$tags/x", false, "-", false, "`tags` is a collection; use a lambda (any/all) to reach its elements (0..7)"},
      {"$i/x", false, "-", false, "`i` is int64, which has no properties (0..4)"},
      {"$zz/x", false, "-", false, "unknown field `zz` (0..5)"},
      {"$a/zz", false, "-", false, "unknown field `a/zz` (0..5)"},
      {"(any $tags x %x)", true, "boolean", true, "expected a boolean, found int64 at predicate (13..15)"},
      {"(count $tags x (eq %x $ni))", false, "int64", false, ""},
      {"(any $i x (eq %x 1))", false, "boolean", true, "expected a collection, found int64 at collection (5..7)"},
      {"(case (when $b $i) (when $b 1.5m))", false, "decimal", true, ""},
      {"(case (when $b (cast decimal<10,2> $i)) (when $b (cast decimal<10,2> $i)))", false, "decimal", true, ""},
      {"(case (when $b $s) (when $b $i))", false, "-", true,
       "`case` results have incompatible types string and int64 at case[1]/then (28..30)"},
      {"(case (when $b null) (when $b null))", false, "null", true, ""},
      {"(case (when $b $i) (when true $i))", false, "int64", false, ""},
      {"(cast double $i)", false, "double", false, ""},
      {"(cast decimal $i)", false, "decimal", false, ""},
      {"(cast decimal<10,2> $i)", false, "decimal<10,2>", true, ""},
      {"(cast string $i)", false, "string", true, ""},
      {"(cast int16 $i)", false, "int64", true, ""},
      {"(cast int16 $s)", false, "int64", true, ""},
      {"(cast struct<B> $a)", false, "-", true, "cannot cast struct<Addr> to struct<B> (0..19)"},
      {"(in $i (list 1 's'))", false, "boolean", false, "cannot compare int64 with string at set[1] (15..18)"},
      {"(in $s (list 'a' 'b'))", false, "boolean", false, "comparison of strings needs an explicit collation (0..22)"},
      {"(in {codepoint} $i (list))", false, "boolean", false,
       "collation given for a comparison that is not between strings (0..26)"},
      {"(in $i (collection $i))", false, "boolean", true, "expected a collection, found int64 at set (19..21)"},
      {"(in $i plan#1)", false, "boolean", false, ""},
      {"(in $i plan#2)", false, "boolean", true,
       "sub-plan plan#2 is unknown or does not have exactly one column (0..14)"},
      {"(enummember Color Red Blue)", false, "enum<Color>", false, ""},
      {"(enummember Color Red Pink)", false, "-", false, "`Pink` is not a member of enum type Color (0..27)"},
      {"(subquery plan#7)", false, "-", true, "sub-plan plan#7 is unknown or does not have exactly one column (0..17)"},
      {"(exists plan#1 (on nope x))", false, "boolean", false, "unknown field `$nope` (0..27)"},
      {"(regex pcre cs null $s)", false, "boolean", true, ""},
      {"(like $i 'x')", false, "boolean", false,
       "like input and pattern must be strings, found int64 and string (0..13)"},
      {"(like {codepoint} $s null)", false, "boolean", true,
       "collation given for a comparison that is not between strings (0..26)"},
      {"(contains $s 'x')", false, "boolean", false, "comparison of strings needs an explicit collation (0..17)"},
      {"(contains {codepoint} $s 'x')", false, "boolean", false, ""},
      {"(contains {codepoint} null 'x')", false, "boolean", true,
       "collation given for a comparison that is not between strings (0..31)"},
      {"(tolower {codepoint} $s)", false, "string", false,
       "collation given for a comparison that is not between strings (0..24)"},
      {"(contains $s)", false, "-", false, "`contains` takes 2 argument(s), found 1 (0..13)"},
      {"(contains $zz)", false, "-", false, "unknown field `zz` at contains[0] (10..13)"},
      {"(now)", false, "datetimeoffset", false, ""},
      {"(db add $i $i)", false, "int64", true, ""},
      {"(neg $i)", false, "int64", false, ""},
      {"(neg $s)", false, "-", false, "negation is not defined for string (0..8)"},
      {"(add $i $s)", false, "-", false, "`add` is not defined for int64 and string (0..11)"},
      {"(add $zz $s)", false, "-", false, "unknown field `zz` at lhs (5..8)"},
      {"(eq $i $s)", false, "boolean", false, "cannot compare int64 with string (0..10)"},
      {"(eq $ni 1)", false, "boolean", true, ""},
      {"(distinct $ni 1)", false, "boolean", false, ""},
      {"(and $i (or $b $s))", true, "boolean", false,
       "expected a boolean, found int64 at and[0] (5..7); expected a boolean, found string at and[1]/or[1] (15..17)"},
      {"(param 0 string)", false, "string", true, ""},
  };
  for (const auto& c : cases) {
    const Result r = run(c.text, c.predicate);
    EXPECT_EQ(r.type, c.type) << c.text;
    EXPECT_EQ(r.nullable, c.nullable) << c.text;
    EXPECT_EQ(r.errors, c.errors) << c.text;
  }
}

// The wrong operand is $i, inside not, inside and. An error in a nested predicate must list the
// enclosing predicates too, starting with the failing expression and ending at the root.
TEST(TypeChecker, ErrorsListTheirPredicatesInnermostFirst) {
  ir::arena::ExprArena arena;
  const auto root = *velid_webdata_text::text::parse(arena, "(and (not $i))");
  const Typing t = check_predicate(arena, root, TestCatalog{});
  // Fatal, because the next line indexes the list; the size check on predicates serves the same
  // purpose.
  ASSERT_EQ(t.errors.size(), 1U);
  const auto& e = t.errors[0];
  EXPECT_EQ(e.path, "and[0]/not");
  ASSERT_EQ(e.predicates.size(), 3U);
  // The first entry is the expression the error is about, which is $i itself.
  EXPECT_EQ(e.predicates[0], e.expr);
  EXPECT_EQ(e.predicates[2], root);
}

// First turns on the row type so that $it has one, then checks that a string function takes its
// collation from its operands. $s has none, so the result is that of city.
TEST(TypeChecker, RowTypeAndFieldCollations) {
  TestCatalog catalog;
  catalog.has_row = true;
  EXPECT_EQ(run("$it", false, catalog).type, "struct<Row>");
  ir::arena::ExprArena arena;
  const auto root = *velid_webdata_text::text::parse(arena, "(concat $s $a/city)");
  const Typing t = check(arena, root, catalog);
  EXPECT_EQ(t.collations.get(root), ir::collation::named("de", CaseMode::Insensitive));
}

// Follows the intended order: check, resolve with a default collation, then check again. Three
// comparisons are marked unresolved, one for each way a mark can be settled, and the enum literal
// names two members.
TEST(TypeChecker, ResolveSettlesCollationsAndEnums) {
  ir::arena::ExprArena arena;
  const auto root =
      *velid_webdata_text::text::parse(arena,
                                       "(and (eq {unresolved} $fr 'x') (eq {unresolved} $s 'y') (eq {unresolved} $i 1) "
                                       "(eq $c (enummember Color Red Blue)))");
  TestCatalog catalog;
  // Adds an enum field to this test's own catalog before checking, so the enum literal has
  // something to compare with.
  catalog.members[{"", "c"}] = {{Type::of(ScalarType::enumeration("Color")), false}, {}};
  const Typing t = check_predicate(arena, root, catalog);
  EXPECT_TRUE(t.errors.empty());
  ASSERT_EQ(t.collation_rules.size(), 3U);
  EXPECT_TRUE(t.collation_rules[0].string_comparison);
  // The operand collation comes from the field $fr, and resolve must prefer it to the default
  // passed in below.
  EXPECT_EQ(t.collation_rules[0].operand, ir::collation::named("fr", CaseMode::Sensitive));
  // The third mark sits on an int64 comparison, where no collation applies, so resolve removes it
  // instead of filling it in.
  EXPECT_FALSE(t.collation_rules[2].string_comparison);
  ASSERT_EQ(t.enum_values.size(), 1U);
  EXPECT_EQ(t.enum_values[0].value, 5U);
  // Rewrites the expressions in the arena, using the findings in t. The root id stays usable, and
  // the printing below relies on that.
  ASSERT_TRUE(resolve(arena, t, Collation::codepoint(CaseMode::Insensitive)));
  // The three marks end differently: $fr keeps its own collation, $s gets the default and $i loses
  // the mark. The member names become the number 5.
  EXPECT_EQ(velid_webdata_text::text::to_string({arena, root}),
            "(and (eq {\"fr\"} $fr 'x') (eq {codepoint ci} $s 'y') (eq $i 1) (eq $c enum'Color:5'))");
  // A second check of the rewritten tree must find nothing left to settle, which shows that
  // resolve replaced the marks and names in the tree itself.
  const Typing again = check_predicate(arena, root, catalog);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_TRUE(again.collation_rules.empty());
  EXPECT_TRUE(again.enum_values.empty());
}

}  // namespace
}  // namespace velid_webdata_typing::typing
