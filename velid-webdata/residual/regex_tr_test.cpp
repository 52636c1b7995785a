/*
 * Tests the regex translator from three sides: whether a compiled pattern matches a subject, what
 * text RE2 is given, and which error a rejected pattern reports. Most checks are table rows passed
 * through small helpers that call compile, with case-sensitive matching unless a row names another
 * mode. Error rows compare the entire message, so a change of wording in the translator has to be
 * repeated here. Separate checks cover a pattern too large for the engine and nested repetition
 * over a long subject.
 */
#include "velid-webdata/residual/regex_tr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_residual::regex_tr {
namespace {

using ir::collation::CaseMode;
using ir::expr::RegexSyntax;
constexpr RegexSyntax kEcma = RegexSyntax::EcmaScript;
constexpr RegexSyntax kJava = RegexSyntax::Java;
constexpr RegexSyntax kPcre = RegexSyntax::Pcre;

// "ok" or the compile error's text.
std::string outcome(std::string_view pattern, RegexSyntax syntax, CaseMode mode = CaseMode::Sensitive) {
  const auto r = compile(pattern, syntax, mode);
  return r ? std::string("ok") : r.error().to_string();
}

// A pattern that does not compile is reported with its error text and then counts as no match. A
// row that expects false therefore still fails when its pattern is rejected, instead of passing
// for the wrong reason.
bool matches(std::string_view pattern, RegexSyntax syntax, std::string_view subject,
             CaseMode mode = CaseMode::Sensitive) {
  const auto r = compile(pattern, syntax, mode);
  EXPECT_TRUE(r) << pattern << ": " << (r ? "" : r.error().to_string());
  // EXPECT_TRUE records a failure without leaving the function, so r may still hold an error here
  // and is tested before it is dereferenced.
  return r && r->is_match(subject);
}

// Builds the whole message, prefix included. The prefix differs between this helper and bad, so an
// expected text also fixes which kind of error the translator has to choose.
std::string no(const char* syntax, const char* what) {
  return std::string("unsupported: regex construct outside the residual executor's ") + syntax + " subset: " + what;
}
std::string bad(const char* syntax, const char* what) {
  return std::string("evaluation error: regex pattern does not compile as ") + syntax + ": " + what;
}

// Many rows come in pairs that sit on either side of one rule. With `abc$`, the subject "xabc\n"
// matches as PCRE but not as EcmaScript, and "xabc\r\n" matches as Java but not as EcmaScript.
// When a rule changes, both sides need a row, or a translation that accepts too much goes
// unnoticed.
TEST(RegexTr, MatchesWithTheSourceSyntaxsMeaning) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in the order the table reads
    const char* pattern;
    RegexSyntax syntax;
    const char* subject;
    bool match;
    // Rows that leave the mode out get this default through aggregate initialization, so it has to
    // stay the last field.
    CaseMode mode = CaseMode::Sensitive;
  } cases[] = {
      {"a.c", kPcre, "a\rc", true},
      {"a.c", kJava, "a\rc", false},
      {"a.c", kEcma,
       "a\xE2\x80\xA8"
       "c",
       false},
      {"a.c", kPcre, "a\nc", false},
      {"abc$", kJava, "xabc\r\n", true},
      {"abc$", kJava, "xabc\xE2\x80\xA8", true},
      {"abc$", kPcre, "xabc\n", true},
      {"abc$", kPcre, "xabc\r", false},
      {"abc$", kEcma, "xabc\n", false},
      {"abc$", kEcma, "xabc\r\n", false},
      {"abc$", kEcma, "xabc", true},
      // Only the alternatives that end in `$` are searched again.
      {"c\\z|d$", kPcre, "xc\n", false},
      {"c\\z|d$", kPcre, "xd\n", true},
      {"a$|b$", kPcre, "xb", true},
      {"(?<name>a)", kEcma, "a", true},
      {"(?P<name>a)", kPcre, "ba", true},
      {"a{2,}", kPcre, "aa", true},
      {"a{2,}", kPcre, "a", false},
      {"a{x}", kEcma, "a{x}", true},
      {"a{x}", kPcre, "a{x}", true},
      {"\\x{1F600}", kJava, "\xF0\x9F\x98\x80", true},
      {"\\x{1F600}", kPcre, "x\xF0\x9F\x98\x80", true},
      {"Ab", kEcma, "xaB", true, CaseMode::AsciiInsensitive},
      {"\xC3\xA9", kEcma, "\xC3\x89", false, CaseMode::AsciiInsensitive},
      {"Ab", kEcma, "AB", true, CaseMode::Insensitive},
      {"[A-C]x", kJava, "bX", true, CaseMode::Insensitive},
      {"\\s", kEcma, "\xC2\xA0", true},
      // No position inside a character: «é» has a boundary on neither side
      // of «a» or «b», and none between its two bytes.
      {"\\B", kPcre,
       "a\xC3\xA9"
       "b",
       false},
      {"\\B", kEcma, "\xC3\xA9", true},
      // A pattern anchored at the start turns away subjects below its
      // lowest match, bytes compared unsigned.
      {"^b|^a", kEcma, "ax", true},
      {"^ab", kPcre, "b", false},
      {"^[a-\\x{e9}]", kPcre, "\xC3\xA9", true},
      {"\\A[A-C]$", kJava, "b\n", true, CaseMode::AsciiInsensitive},
      {"^Ab", kEcma, "AB", true, CaseMode::Insensitive},
      {"\\B|c$", kPcre,
       "\xC3\xA9"
       "c\n",
       true},
      {"a\\B\\w", kEcma, "xab", true},
      {"\\s", kJava, "\xC2\xA0", false},
      {"\\s", kJava, "\v", true},
      {"[a-]", kPcre, "-", true},
      {"[a-]", kPcre, "b", false},
      {"[\\d-z]", kPcre, "-", true},
      {"[\\d-z]", kPcre, "7", true},
      {"[\\d-z]", kPcre, "y", false},
      // Negated class escapes inside a class, written out in full.
      {"[\\Dx]", kPcre, "a", true},
      {"[\\Dx]", kPcre, "5", false},
      {"[\\S]", kPcre, "\v", false},
      {"[\\S]", kPcre, "\xC3\xA9", true},
      {"\\S", kPcre, "\v", false},
      {"[^\\W]", kJava, "_", true},
      {"\\bfoo", kPcre, "a foo", true},
      {"\\bfoo", kPcre, "afoo", false},
      {"\\bfoo", kPcre,
       "\xC3\xA9"
       "foo",
       true},  // ASCII word characters only
      {"", kEcma, "anything", true},
      {"", kJava, "", true},
      {"\\Qa.b\\E", kJava, "a.b", true},
      {"\\Qa.b\\E", kJava, "axb", false},
      {"\\u0041", kEcma, "A", true},
      {"x\\.y", kEcma, "x.y", true},
  };
  for (const auto& c : cases) {
    // All rows share this one expectation, so the pattern and subject are printed to tell which
    // row failed.
    EXPECT_EQ(matches(c.pattern, c.syntax, c.subject, c.mode), c.match) << c.pattern << " against " << c.subject;
  }
}

// Fixes the exact text given to RE2, which match results alone cannot show: several translations
// could accept the same subjects. engine_text returns a reference into a temporary regex, which
// lives until the end of the full expression and so outlasts the comparison.
TEST(RegexTr, TranslatedTexts) {
  EXPECT_EQ(compile("(?<name>a)", kJava, CaseMode::Sensitive)->engine_text(), "(?P<name>a)");
  // This mode spells out both cases of each ASCII letter, so the subject can be searched as it
  // stands and non-ASCII text keeps its case.
  EXPECT_EQ(compile("Ab", kEcma, CaseMode::AsciiInsensitive)->engine_text(), "[aA][bB]");
  // Here the pattern itself is lowered, so it can only match a subject that is lowered too. The
  // row in the match table that finds `Ab` in "AB" under this mode depends on that second half.
  EXPECT_EQ(compile("Ab", kEcma, CaseMode::Insensitive)->engine_text(), "ab");
  // PCRE's dot leaves out just the newline, hence the negated class with one member. A carriage
  // return still matches it, as the first row of the match table expects.
  EXPECT_EQ(compile("a.c", kPcre, CaseMode::Sensitive)->engine_text(), "a[^\\n]c");
  EXPECT_EQ(compile("\\bx+?", kPcre, CaseMode::Sensitive)->engine_text(), "\\bx+?");
  // EcmaScript accepts `[^]` as a class matching any character, yet the translator refuses it, so
  // the expected error is a refusal and not a malformed pattern.
  EXPECT_EQ(compile("[^]", kEcma, CaseMode::Sensitive).error().to_string(),
            no("EcmaScript", "a class starting with `]`"));
}

TEST(RegexTr, RefusalsAndMalformedPatterns) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in the order the table reads
    const char* pattern;
    RegexSyntax syntax;
    // An owning string, since the helpers build the expected text at run time and a pointer into
    // their result would dangle.
    std::string error;
    CaseMode mode = CaseMode::Sensitive;
  } cases[] = {
      {"(a$)", kPcre, no("Pcre", "`$` other than at the end of the pattern or of a top-level alternative")},
      {"a$b", kEcma, no("EcmaScript", "`$` other than at the end of the pattern or of a top-level alternative")},
      {"(?i)abc", kPcre, no("Pcre", "inline flags or another `(?` group")},
      {"(?=a)", kEcma, no("EcmaScript", "look-around")},
      {"(?<!a)b", kJava, no("Java", "look-around")},
      {"(?>a)", kPcre, no("Pcre", "atomic group")},
      {"(?P<name>a)", kJava, no("Java", "inline flags or another `(?` group")},
      {"a++", kJava, no("Java", "possessive quantifier")},
      {"a{2}+", kPcre, no("Pcre", "possessive quantifier")},
      {"a++", kEcma, bad("EcmaScript", "a quantifier with nothing to repeat")},
      {"*a", kPcre, bad("Pcre", "a quantifier with nothing to repeat")},
      {"a{x}", kJava, bad("Java", "`{` is not a quantifier")},
      {"\\1", kPcre, no("Pcre", "back-reference or octal escape")},
      {"\\p{L}", kJava, no("Java", "escape \\p")},
      {"\\x{1F600}", kEcma, bad("EcmaScript", "bad hexadecimal escape")},
      {"\\x{110000}", kPcre, bad("Pcre", "escape is not a character")},
      {"\\x{12", kPcre, bad("Pcre", "bad \\x{...} escape")},
      {"\\uD83D", kEcma, bad("EcmaScript", "escape is not a character")},
      {"\\uD83D", kJava, bad("Java", "escape is not a character")},
      {"\\uD83D", kPcre, no("Pcre", "escape \\u")},
      {"\\A", kEcma, no("EcmaScript", "escape \\A")},
      {"\\bfoo", kJava, no("Java", "\\b (Java word characters are not ASCII)")},
      {"\xC3\xA9", kEcma, no("EcmaScript", "a case-insensitive (ci) pattern with non-ASCII characters"),
       CaseMode::Insensitive},
      {"\\xe9", kEcma, no("EcmaScript", "non-ASCII literal under ci"), CaseMode::Insensitive},
      {"[\\x{e9}]", kPcre, no("Pcre", "non-ASCII class member under ci"), CaseMode::Insensitive},
      {"[z-a]", kPcre, bad("Pcre", "range out of order")},
      {"[a-\\d]", kPcre, no("Pcre", "a class escape as a range end")},
      {"[a[b]", kJava, no("Java", "nested class (union)")},
      {"[[:alpha:]]", kPcre, no("Pcre", "POSIX class")},
      {"[a&&b]", kJava, no("Java", "class intersection `&&`")},
      {"[\\p]", kPcre, no("Pcre", "escape \\p in a class")},
      {"[ab", kEcma, bad("EcmaScript", "unterminated character class")},
      {"a\\", kEcma, bad("EcmaScript", "trailing backslash")},
      {"(a", kPcre, bad("Pcre", "unbalanced `(`")},
      {"a)", kPcre, bad("Pcre", "unbalanced `)`")},
      {"(?<1a>x)", kPcre, bad("Pcre", "bad group name")},
      {"(?<a", kPcre, bad("Pcre", "bad group name")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.pattern, c.syntax, c.mode), c.error) << c.pattern;
  // Valid in every syntax, but a thousand copies of a thousand literals pass
  // the engine's program size: a refusal, not a malformed pattern.
  const std::string huge = "(?:" + std::string(1000, 'a') + "){1000}";
  EXPECT_EQ(outcome(huge, kPcre), no("Pcre", "pattern too large"));
  // regex_compiles gives a plain yes or no: this refusal for size and the malformed `(` below both
  // come out as false.
  EXPECT_FALSE(regex_compiles(huge, kJava, CaseMode::Sensitive));
  // Each `$` here ends a top-level alternative, the position that `(a$)` and `a$b` in the table
  // miss.
  EXPECT_EQ(outcome("a$|b$", kPcre), "ok");
  // A lone `&` is an ordinary class member; the Java row in the table is refused for the doubled
  // form.
  EXPECT_EQ(outcome("[a&b]", kPcre), "ok");
  EXPECT_FALSE(regex_compiles("(", kEcma, CaseMode::Sensitive));
  EXPECT_TRUE(regex_compiles("a", kJava, CaseMode::Sensitive));
}

// No time is measured. An engine that backtracks would fail this test by not finishing in any
// reasonable time.
TEST(RegexTr, NestedRepetitionRunsInLinearTime) {
  // Patterns a backtracking engine takes exponential time over.
  const std::string run(100000, 'a');
  // The subject holds nothing but `a`, so the `b` or `c` each pattern needs is never found. A
  // backtracking engine would try every way of dividing the run among the nested repeats before
  // giving up.
  for (const char* p : {"(a|a)*b", "(a*)*b", "(a+)+c$"}) {
    EXPECT_FALSE(matches(p, kPcre, run)) << p;
  }
}

}  // namespace
}  // namespace velid_webdata_residual::regex_tr
