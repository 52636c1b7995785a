// The regex translation against the engines whose syntax it reads: a generated
// corpus of subset patterns, each tried on subjects with line terminators,
// U+0085, U+2028, spaces and non-ASCII text. `is_match` must answer as Node's
// RegExp does for EcmaScript and as pcre2test (UTF mode) does for Pcre, apart
// from the divergences listed with their reasons in
// testdata/regex_divergences.txt. Constructs outside the subset are refused by
// the translation while the reference engine accepts them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/regex_tr.h"

namespace velid_webdata_residual::regex_tr {
namespace {

using ir::collation::CaseMode;
using ir::expr::RegexSyntax;

// Picks the UTF-8 length from the size of the code point: U+00E9 takes the two-byte branch and
// gives C3 A9, U+1F600 the four-byte one. Surrogates and values above U+10FFFF are not checked, so
// callers must pass real characters.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A subject as \x{...} escapes of its code points: how pcre2test reads it, and
// how a failure names it.
std::string escaped(std::string_view s) {
  // The result is pure ASCII: "a\n" becomes `\x{61}\x{a}`. No tab, space or line break is left in
  // it, which both the line-based pcre2test input and the tab-separated divergence keys depend on.
  std::string out;
  char buf[16];
  for (const std::uint32_t c : collate::Coll::units(s)) {
    std::snprintf(buf, sizeof buf, "\\x{%x}", c);
    out += buf;
  }
  return out;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// One construct as each syntax spells it.
struct Spelling {
  const char* ecma;
  const char* pcre;
};

// Both spellings of an entry must mean the same thing, and each must be one unit that a quantifier
// can follow; `\b` and `\B` are the exceptions that `sequence` looks for. Adding or reordering
// entries changes what every later draw selects, and so the whole corpus that the divergence list
// refers to.
constexpr Spelling kAtoms[] = {
    {"a", "a"},
    {"b", "b"},
    {"c", "c"},
    {"\xC3\xA9", "\xC3\xA9"},                  // é
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
    {".", "."},
    {"\\d", "\\d"},
    {"\\w", "\\w"},
    {"\\s", "\\s"},
    {"\\D", "\\D"},
    {"\\W", "\\W"},
    {"\\S", "\\S"},
    {"[a-c]", "[a-c]"},
    {"[^a]", "[^a]"},
    {"[\\s]", "[\\s]"},
    {"[^\\s]", "[^\\s]"},
    {"[\\S]", "[\\S]"},
    {"[\\Wa]", "[\\Wa]"},
    {"[a\\d]", "[a\\d]"},
    {"[^\\D]", "[^\\D]"},
    {"[\xC3\xA9-\xF0\x9F\x98\x80]", "[\xC3\xA9-\xF0\x9F\x98\x80]"},
    {"\\n", "\\n"},
    {"\\r", "\\r"},
    {"\\u2028", "\\x{2028}"},
    {"\\u0085", "\\x{85}"},
    {"\\x0b", "\\x0b"},
    {"\\x20", "\\x20"},
    {"\\b", "\\b"},
    {"\\B", "\\B"},
};
// Four of the thirteen entries are empty, so roughly a third of the quantifiable pieces stay bare.
constexpr const char* kQuantifiers[] = {"", "", "", "", "*", "+", "?", "{2}", "{1,2}", "{0,}", "*?", "+?", "??"};

struct Pattern {
  std::string ecma;
  std::string pcre;
};

// Builds the two spellings of a pattern in step, so that both strings describe the same construct
// at every point. The seed is fixed, and a new generator therefore repeats the same patterns.
class Generator {
 public:
  Pattern pattern() {
    Pattern p;
    const int alternatives = pick(3) == 0 ? 2 : 1;
    // `^` and `$` are written just at the edges of top-level alternatives, because the translation
    // refuses a `$` anywhere else. No quantifier can land on them either, since `sequence` starts
    // with an atom or a group.
    for (int a = 0; a < alternatives; ++a) {
      if (a > 0) append(p, "|");
      if (pick(4) == 0) append(p, "^");
      sequence(p, 0);
      if (pick(3) == 0) append(p, "$");
    }
    return p;
  }

 private:
  // The output of `std::mt19937` is fixed by the standard while that of the library distributions
  // is not, so a plain remainder gives the same corpus with every standard library. The slight
  // bias does not matter here.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  static void append(Pattern& p, const char* both) {
    p.ecma += both;
    p.pcre += both;
  }
  void sequence(Pattern& p, int depth) {
    const int pieces = 1 + pick(3);
    for (int i = 0; i < pieces; ++i) {
      // Groups open at depth 0 only, which limits nesting to one level and bounds the recursion.
      if (depth == 0 && pick(5) == 0) {
        append(p, pick(2) == 0 ? "(" : "(?:");
        sequence(p, depth + 1);
        if (pick(2) == 0) {
          append(p, "|");
          sequence(p, depth + 1);
        }
        append(p, ")");
      } else {
        const Spelling& atom = kAtoms[pick(std::size(kAtoms))];
        p.ecma += atom.ecma;
        p.pcre += atom.pcre;
        // An assertion takes no quantifier in EcmaScript's unicode mode.
        if (std::string_view(atom.ecma) == "\\b" || std::string_view(atom.ecma) == "\\B") continue;
      }
      append(p, kQuantifiers[pick(std::size(kQuantifiers))]);
    }
  }

  std::mt19937 rng_{53};
};

std::vector<std::string> subjects() {
  // A `b` that follows a hex escape is spelled `\x62`, because a plain `b` would be read as one
  // more digit of that escape.
  std::vector<std::string> out = {
      "",         "a",         "abc",      "ab\n",          "c\n",
      "xc\n",     "a\r\n",     "\n",       "a\r",           "a\xE2\x80\xA8",
      "\xC2\x85", "a\xC2\x85", "\xC3\xA9", "a\xC3\xA9\x62", "\xF0\x9F\x98\x80",
      "a b",      "a\x0b\x62", "\xC2\xA0", "1_a",           "ba\n\n",
      "aab",      "abab\n",    "ccc",      "\xE2\x80\x80",  "a1 b2",
  };
  const std::vector<char32_t> alphabet = {'a',  'b',  'c',  'x',  '1',  '_',    ' ',    '\n',
                                          '\r', 0x0B, 0x85, 0xA0, 0xE9, 0x2028, 0x3000, 0x1F600};
  // Fixed seed: the tests call `subjects` once for the reference engine and `differential` calls
  // it again, and answers are matched to subjects by index alone. Both calls must return the same
  // list in the same order.
  std::mt19937 rng(85);
  for (int i = 0; i < 30; ++i) {
    std::string s;
    const auto len = rng() % 6;
    for (unsigned k = 0; k < len; ++k) s += utf8(alphabet[rng() % alphabet.size()]);
    out.push_back(std::move(s));
  }
  return out;
}

// Reads to end of file before `pclose`, so the child can't block on a full pipe. A failed command
// is recorded as a test failure but its output is still returned; if the pipe can't be opened the
// result is empty, and the callers' size checks then fail.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out.substr(0, 2000);
  return out;
}

// The process id keeps test processes that run at the same time from overwriting each other's
// input.
std::filesystem::path scratch(const char* name) {
  return std::filesystem::path(::testing::TempDir()) /
         (std::string("regex_diff_") + std::to_string(::getpid()) + "_" + name);
}

// Per pattern: nothing when the engine refuses it, else its answer per subject.
using Answers = std::vector<std::optional<std::vector<bool>>>;

Answers node_answers(const std::vector<std::string>& patterns, const std::vector<std::string>& subj) {
  const auto input = scratch("node.jsonl");
  {
    // The stream lives in its own block so that it is flushed and closed before the child process
    // opens the file.
    std::ofstream f(input, std::ios::binary);
    std::string list = "[";
    for (std::size_t i = 0; i < subj.size(); ++i) list += (i > 0 ? "," : "") + json_string(subj[i]);
    list += "]";
    // One line per pattern, `[pattern, [subjects...]]`; the answers are read back in the same
    // order.
    for (const auto& p : patterns) f << "[" << json_string(p) << "," << list << "]\n";
  }
  const std::string out =
      run("node " + std::string(TAVRIC_TEST_DATA_DIR) + "/regex_node.js " + input.string() + " 2>&1");
  std::filesystem::remove(input);
  Answers answers;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // An answer line is either `!` for a refused pattern or one character per subject, so `101`
    // means match, no match, match. Stray output usually shows up as a wrong number of rows or a
    // wrong row length, both of which `differential` asserts on.
    if (line.starts_with("!")) {
      answers.emplace_back();
      continue;
    }
    std::vector<bool> row;
    for (const char c : line) row.push_back(c == '1');
    answers.emplace_back(std::move(row));
  }
  return answers;
}

Answers pcre_answers(const std::vector<std::string>& patterns, const std::vector<std::string>& subj) {
  const auto input = scratch("pcre.txt");
  {
    std::ofstream f(input, std::ios::binary);
    f << "#pattern utf\n";
    for (const auto& p : patterns) {
      // The pattern is written between slashes without escaping, so no pattern may contain a `/`.
      f << "/" << p << "/\n";
      // A lone backslash is the empty subject; an empty line ends the list.
      for (const auto& s : subj) f << "    " << (s.empty() ? "\\" : escaped(s)) << "\n";
      f << "\n";
    }
  }
  const std::string out = run("pcre2test -q " + input.string() + " 2>&1");
  std::filesystem::remove(input);
  // Each subject gives " 0: ..." (and group lines) or "No match"; a pattern
  // that fails to compile gives one "Failed:" line and no subject answers.
  std::vector<int> tokens;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(" 0:")) tokens.push_back(1);
    if (line == "No match") tokens.push_back(0);
    if (line.starts_with("Failed:")) tokens.push_back(-1);
  }
  Answers answers;
  std::size_t t = 0;
  // Answers carry no index, so the tokens are dealt out by count: a refused pattern takes one, any
  // other takes one per subject. With two subjects, the tokens 1 0 -1 0 1 give {true, false},
  // refused, {false, true}. If the output is short, the loops stop early and leave a missing or
  // short row for the size checks to catch.
  for (std::size_t i = 0; i < patterns.size() && t < tokens.size(); ++i) {
    if (tokens[t] == -1) {
      answers.emplace_back();
      ++t;
      continue;
    }
    std::vector<bool> row;
    for (std::size_t k = 0; k < subj.size() && t < tokens.size(); ++k) row.push_back(tokens[t++] == 1);
    answers.emplace_back(std::move(row));
  }
  return answers;
}

// syntax, pattern, escaped subject -> reason.
std::map<std::tuple<std::string, std::string, std::string>, std::string> divergences() {
  // If the list can't be opened the map stays empty, so no mismatch is excused.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> out;
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/regex_divergences.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Collects the text before each tab; the piece after the last tab is added below the loop, so
    // three tabs make the four fields.
    for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    EXPECT_EQ(fields.size(), 4u) << line;
    if (fields.size() == 4) out[{fields[0], fields[1], fields[2]}] = fields[3];
  }
  return out;
}

// Returns void because the ASSERT macros need it; they leave this function only, not the test that
// called it.
void differential(RegexSyntax syntax, const char* name, const std::vector<std::string>& patterns,
                  const Answers& reference) {
  const std::vector<std::string> subj = subjects();
  const auto listed = divergences();
  ASSERT_EQ(reference.size(), patterns.size()) << "the reference engine's output did not parse";
  int compared = 0;
  int refused = 0;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto ours = compile(patterns[i], syntax, CaseMode::Sensitive);
    if (!reference[i]) {
      // Every generated pattern is valid in both syntaxes.
      ADD_FAILURE() << name << " refuses «" << patterns[i] << "»";
      continue;
    }
    if (!ours) {
      ++refused;
      ADD_FAILURE() << "the translation refuses the subset pattern «" << patterns[i]
                    << "»: " << ours.error().to_string();
      continue;
    }
    // Fatal, since the loop below indexes the row by subject number.
    ASSERT_EQ(reference[i]->size(), subj.size()) << patterns[i];
    for (std::size_t k = 0; k < subj.size(); ++k) {
      ++compared;
      const bool got = ours->is_match(subj[k]);
      if (got == (*reference[i])[k]) continue;
      // The key must be spelled exactly as in the list, with the subject escaped. The failure
      // message below begins with the same three tab-separated fields.
      const std::tuple<std::string, std::string, std::string> key{name, patterns[i], escaped(subj[k])};
      if (listed.contains(key)) {
        seen.insert(key);
        continue;
      }
      ADD_FAILURE() << name << "\t" << patterns[i] << "\t" << escaped(subj[k]) << "\t(ours " << got << ", " << name
                    << " " << (*reference[i])[k] << "; engine text " << ours->engine_text() << ")";
    }
  }
  // Keeps the test from passing when nothing was compared at all.
  EXPECT_GT(compared, 0);
  EXPECT_EQ(refused, 0);
  // A listed divergence that no longer shows is stale.
  for (const auto& [key, reason] : listed) {
    // Both tests share one list, so entries for the other syntax are skipped here.
    if (std::get<0>(key) == name) EXPECT_TRUE(seen.contains(key)) << "listed divergence not seen: " << reason;
  }
}

std::vector<Pattern> corpus() {
  Generator g;
  std::vector<Pattern> out;
  std::set<std::string> unique;
  // Duplicates are dropped by their Pcre spelling until 600 distinct patterns remain. The
  // generator is created anew on each call, so pattern number i is the same construct in both
  // tests.
  while (out.size() < 600) {
    Pattern p = g.pattern();
    if (unique.insert(p.pcre).second) out.push_back(std::move(p));
  }
  return out;
}

TEST(RegexDiff, EcmaScriptAgreesWithNode) {
  std::vector<std::string> patterns;
  for (const auto& p : corpus()) patterns.push_back(p.ecma);
  differential(RegexSyntax::EcmaScript, "EcmaScript", patterns, node_answers(patterns, subjects()));
}

TEST(RegexDiff, PcreAgreesWithPcre2test) {
  std::vector<std::string> patterns;
  for (const auto& p : corpus()) patterns.push_back(p.pcre);
  differential(RegexSyntax::Pcre, "Pcre", patterns, pcre_answers(patterns, subjects()));
}

// Constructs the reference engine accepts and the translation refuses as
// outside its subset (never as malformed).
TEST(RegexDiff, RefusalsAreValidInTheSourceSyntax) {
  // The lists differ because the syntaxes do: `a++` is possessive in Pcre but an error in
  // EcmaScript, and `\v` is a class in Pcre but a single character in EcmaScript, which the
  // translation accepts.
  const std::vector<std::string> ecma = {"(?=a)b", "a(?!b)", "(?<=a)b", "(a)\\1", "\\p{L}", "[\\p{L}]", "\\cJ"};
  const std::vector<std::string> pcre = {"(?=a)b", "(?<!a)b",     "(a)\\1", "(?>a)", "a++", "a{1,2}+",
                                         "(?i)a",  "[[:alpha:]]", "\\p{L}", "\\h",   "\\R", "\\v"};
  const std::vector<std::string> one = {"a"};
  const Answers node = node_answers(ecma, one);
  const Answers pcre2 = pcre_answers(pcre, one);
  // Sizes are checked first because the loops index the answers by pattern number.
  ASSERT_EQ(node.size(), ecma.size());
  ASSERT_EQ(pcre2.size(), pcre.size());
  for (std::size_t i = 0; i < ecma.size(); ++i) {
    EXPECT_TRUE(node[i].has_value()) << "Node refuses «" << ecma[i] << "»";
    const auto r = compile(ecma[i], RegexSyntax::EcmaScript, CaseMode::Sensitive);
    // Must be fatal: `r.error()` on the next line may be read only when there is no value.
    ASSERT_FALSE(r) << ecma[i];
    // The prefix tells a construct outside the subset from a pattern reported as malformed, which
    // would wrongly blame the author of a valid pattern.
    EXPECT_TRUE(r.error().to_string().starts_with("unsupported: ")) << ecma[i] << ": " << r.error().to_string();
  }
  for (std::size_t i = 0; i < pcre.size(); ++i) {
    EXPECT_TRUE(pcre2[i].has_value()) << "pcre2test refuses «" << pcre[i] << "»";
    const auto r = compile(pcre[i], RegexSyntax::Pcre, CaseMode::Sensitive);
    ASSERT_FALSE(r) << pcre[i];
    EXPECT_TRUE(r.error().to_string().starts_with("unsupported: ")) << pcre[i] << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace velid_webdata_residual::regex_tr
