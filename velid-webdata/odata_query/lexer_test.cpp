/*
 * Checks the scanner by rendering token lists as text with byte spans and comparing them with
 * expected strings, so a change in kind, length or position fails alike. Most tests hand a table
 * of cases to one helper, which compares each rendering and then scans the text again to check
 * rules that hold for any input. One test drives the single scanning step by hand, to fix the
 * contract between it and the loop around it. Offsets count bytes, not characters, so é takes two.
 * The character-boundary check can be switched off for bytes that are not UTF-8.
 */
#include "velid-webdata/odata_query/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_odata_query::lexer {
namespace {

// "Kind[start,end)" per token, space-separated.
std::string render(std::string_view text) {
  // Blanks show only as gaps between spans: "a eq 1" renders as Ident[0,1) Ident[2,4) Number[5,6),
  // with bytes 1 and 4 in no span. An empty list renders as the empty string, which is therefore
  // the expected value for empty and all-blank texts.
  std::string s;
  for (const Token& t : lex(text)) {
    if (!s.empty()) s += ' ';
    s += name(t.kind);
    s += '[' + std::to_string(t.start) + ',' + std::to_string(t.end) + ')';
  }
  return s;
}

// What every token list must satisfy whatever the text: non-empty spans in
// order, only spaces and tabs between them, kinds 0 to 25, boundaries on
// characters (for well-formed text).
void expect_well_formed(std::string_view text, bool utf8) {
  // pos holds the end of the previous token, starting at 0, so the inner loop walks the gap before
  // each token and fails on a byte that is neither space nor tab. In "a\nb" the line feed has to
  // be a token of its own; a scanner that dropped it would leave byte 1 in a gap and fail here,
  // whatever the expected string says.
  const auto tokens = lex(text);
  std::uint64_t pos = 0;
  for (const Token& t : tokens) {
    // A failed ASSERT returns from the function it stands in, which is why this helper must return
    // void. The first broken rule ends the check of this text only; the caller goes on with its
    // next case.
    ASSERT_LT(t.start, t.end) << text;
    // 25 is Tok::Error, the highest kind. The step outcomes 254 and 255 have to be dropped or
    // translated before a token is stored, so a larger value here means an outcome was copied
    // unchanged.
    ASSERT_LE(static_cast<int>(t.kind), 25) << text;
    for (; pos < t.start; ++pos) ASSERT_TRUE(text[pos] == ' ' || text[pos] == '\t') << text;
    if (utf8) {
      // A byte of the form 10xxxxxx continues a character, so a token starting on one would have
      // been cut out of the middle of it. For é, C3 A9, a token may start at C3 but not at A9.
      // Malformed text is exempt, because there a stray 0x80 may be the first byte of an error
      // token.
      ASSERT_NE(static_cast<unsigned char>(text[t.start]) & 0xC0, 0x80) << text;
    }
    pos = t.end;
  }
  // The last token may reach the end of the text but not pass it. What is left after it must be
  // blank, so a scan that stopped early fails in the loop below; in "x   " the loop walks bytes 1
  // to 3. With no tokens at all, pos is still 0 and the whole text must be blank.
  ASSERT_LE(pos, text.size());
  for (; pos < text.size(); ++pos) ASSERT_TRUE(text[pos] == ' ' || text[pos] == '\t') << text;
}

// One table row: the text to scan and its expected rendering. The text is an owning string because
// some rows are built at run time, from repeated pieces thousands of bytes long.
struct Case {
  std::string text;
  std::string tokens;
};

// EXPECT records a mismatch and goes on, so one run reports every wrong row of a table. Each text
// is scanned twice, once for the rendering and once for the general rules. Pass false for utf8
// when a token of the table may begin on a continuation byte.
void run(const std::vector<Case>& cases, bool utf8 = true) {
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text), c.tokens) << "text: " << c.text;
    expect_well_formed(c.text, utf8);
  }
}

// Covers what the loop does between tokens: blanks at the start, in the middle and at the end, and
// characters that begin no token. The long runs of blanks check that skipping keeps the offsets
// right: 37 spaces, a tab and 20 spaces put "x" at byte 58.
TEST(Lexer, DriverWhitespaceAndStrayCharacters) {
  // Some literals are split in two because a \x escape takes every hex digit that follows it:
  // "\xAC" directly followed by b would be read as one escape, \xACb. Keep such splits wherever
  // the next character is 0 to 9, a to f or A to F. An error covers a whole character, so the
  // three bytes of € make one Error[1,4), while "\r\n" makes two errors of one byte each.
  run({
      {"", ""},
      {" \t  \t", ""},
      {"a eq 1", "Ident[0,1) Ident[2,4) Number[5,6)"},
      {"name eq 1", "Ident[0,4) Ident[5,7) Number[8,9)"},
      {"a\tb", "Ident[0,1) Ident[2,3)"},
      {"a\nb", "Ident[0,1) Error[1,2) Ident[2,3)"},
      {"a\r\nb", "Ident[0,1) Error[1,2) Error[2,3) Ident[3,4)"},
      {"\xE2\x82\xAC", "Error[0,3)"},  // €
      {"a\xE2\x82\xAC"
       "b",
       "Ident[0,1) Error[1,4) Ident[4,5)"},
      {"\xE2\x82\xAC"
       "x",
       "Error[0,3) Ident[3,4)"},
      {"\xC2\xA0", "Error[0,2)"},  // no-break space is no whitespace
      {"\f\v", "Error[0,1) Error[1,2)"},
      {std::string(40, ' ') + "x", "Ident[40,41)"},
      {std::string(37, ' ') + "\t" + std::string(20, ' ') + "x  ", "Ident[58,59)"},
      {"x   ", "Ident[0,1)"},
      {"(),:/[]{}=;",
       "LParen[0,1) RParen[1,2) Comma[2,3) Colon[3,4) Slash[4,5) LBracket[5,6) RBracket[6,7) "
       "LBrace[7,8) RBrace[8,9) Equals[9,10) Semicolon[10,11)"},
      {"(1,2)", "LParen[0,1) Number[1,2) Comma[2,3) Number[3,4) RParen[4,5)"},
      {"{\"a\":1}", "LBrace[0,1) JsonString[1,4) Colon[4,5) Number[5,6) RBrace[6,7)"},
  });
  // Each of these bytes, and every control byte but the tab, is one error byte.
  std::string stray = "!#%&*.<>?\\^`|~\x7f";
  // The loop starts at 1 and the zero byte is appended on its own afterwards. It has to be added
  // as a character, because a zero inside the literal above would end the string built from it.
  for (int c = 1; c < 0x20; ++c) {
    if (c != '\t') stray += static_cast<char>(c);
  }
  stray += '\0';
  for (const char c : stray) {
    // The text is built with an explicit length of 1, so the zero byte is scanned as text and must
    // give an error, not count as the end. The message prints the byte as a number, since most of
    // these characters are unreadable in a log.
    EXPECT_EQ(render(std::string(1, c)), "Error[0,1)") << int{c};
  }
}

// The step's contract: blanks are skipped with start and cursor together, the
// end of the text is outcome 254, text that is no token 255, which the driver
// stores as `Error`; a reused list is refilled, not appended to.
TEST(Lexer, ScanningStepAndDriver) {
  const std::string_view text = "  \t";
  // Only text and len are given; start and cursor keep their default of 0 and so meet the
  // precondition that they are equal.
  ScanState s{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
  lex_token(s);
  EXPECT_EQ(s.outcome, kEndOfInput);
  EXPECT_EQ(s.start, 3u);
  EXPECT_EQ(s.cursor, 3u);

  const std::string_view more = " !ab";
  ScanState m{reinterpret_cast<const unsigned char*>(more.data()), more.size()};
  lex_token(m);
  EXPECT_EQ(m.outcome, kErrorOutcome);
  EXPECT_EQ(m.start, 1u);
  EXPECT_EQ(m.cursor, 2u);
  // The step leaves start at the beginning of the token it read, so the caller must move it up to
  // cursor before the next call. Here "!" is [1,2); start then becomes 2 and the next step reads
  // "ab" as [2,4). Without this line the precondition would be broken.
  m.start = m.cursor;
  lex_token(m);
  EXPECT_EQ(m.outcome, static_cast<std::uint8_t>(Tok::Ident));
  EXPECT_EQ(m.cursor, 4u);
  m.start = m.cursor;
  // With start and cursor both at 4, the length of the text, there is nothing to skip or read: the
  // step reports the end and leaves start where it was.
  lex_token(m);
  EXPECT_EQ(m.outcome, kEndOfInput);
  EXPECT_EQ(m.start, 4u);

  std::vector<Token> list;
  lex_into("a b c", list);
  ASSERT_EQ(list.size(), 3u);
  lex_into("!", list);
  // Token equality compares start, end and kind, so this also proves that none of the three
  // earlier tokens is left. The stored kind is 25, although the step itself reports 255 for the
  // same "!".
  EXPECT_EQ(list, (std::vector<Token>{{0, 1, Tok::Error}}));
  EXPECT_EQ(static_cast<int>(list[0].kind), 25);
  // The parser's names for four kinds are the same kinds.
  EXPECT_EQ(Tok::AliasName, Tok::AtIdent);
  EXPECT_EQ(Tok::PrefixedLiteral, Tok::TypedLiteral);
}

// Signs, fractions and exponents count only when digits follow. In "1e+" the exponent has no
// digit, so the number ends after "1" and scanning resumes at "e", giving Ident[1,2) and
// Error[2,3). The signs differ when they stand alone: "-" is a Minus, "+" an error. "-INF" is
// matched in capitals only and does not look at what follows, so "-INFINITY" is NegInf[0,4) and
// Ident[4,9), while "-Inf" is a Minus and a name.
TEST(Lexer, NumbersSignsAndNegInf) {
  run({
      {"00", "Number[0,2)"},
      {"-0", "Number[0,2)"},
      {"+1", "Number[0,2)"},
      {"+1.5", "Number[0,4)"},
      {"1.5E-05", "Number[0,7)"},
      {"1.5E+05", "Number[0,7)"},
      {"1.", "Number[0,1) Error[1,2)"},
      {"1.e3", "Number[0,1) Error[1,2) Ident[2,4)"},
      {".5", "Error[0,1) Number[1,2)"},
      {"1e", "Number[0,1) Ident[1,2)"},
      {"1e+", "Number[0,1) Ident[1,2) Error[2,3)"},
      {"1ex", "Number[0,1) Ident[1,3)"},
      {"1.5e", "Number[0,3) Ident[3,4)"},
      {"1.5M", "Number[0,3) Ident[3,4)"},
      {"0x1F", "Number[0,1) Ident[1,4)"},
      {"1_000", "Number[0,1) Ident[1,5)"},
      {"1.5.2", "Number[0,3) Error[3,4) Number[4,5)"},
      {"-INF", "NegInf[0,4)"},
      {"-INFINITY", "NegInf[0,4) Ident[4,9)"},
      {"-INF1", "NegInf[0,4) Number[4,5)"},
      {"-INFx", "NegInf[0,4) Ident[4,5)"},
      {"-I", "Minus[0,1) Ident[1,2)"},
      {"-IN", "Minus[0,1) Ident[1,3)"},
      {"-inf", "Minus[0,1) Ident[1,4)"},
      {"-Inf", "Minus[0,1) Ident[1,4)"},
      {"INF", "Ident[0,3)"},
      {"NaN", "Ident[0,3)"},
      {"-a", "Minus[0,1) Ident[1,2)"},
      {"- 1", "Minus[0,1) Number[2,3)"},
      {"--1", "Minus[0,1) Number[1,3)"},
      {"Price  -  2", "Ident[0,5) Minus[7,8) Number[10,11)"},
      {"a-1", "Ident[0,1) Number[1,3)"},
      {"1-2", "Number[0,1) Number[1,3)"},
      {"+", "Error[0,1)"},
      {"+a", "Error[0,1) Ident[1,2)"},
      {"+-1", "Error[0,1) Number[1,3)"},
      {"-", "Minus[0,1)"},
  });
}

// Dates and times are recognised by their digit counts, not by their values: "2024-13-45" and
// "99:99" are accepted here, so a user of the tokens must check the ranges. A year needs at least
// four digits and may carry "-" but not "+"; a time takes no sign, and a fraction needs seconds
// before it.
TEST(Lexer, DatesTimesAndDateTimeOffsets) {
  // A date followed by "T" becomes a DateTimeOffset only if a complete time and zone follow.
  // Otherwise the date stands and the rest is scanned afresh, which can regroup it:
  // "2024-01-02T10:00:00" has no zone, so "T10" is an Ident [10,13), then comes a Colon, and the
  // remaining "00:00", the minutes and seconds, reads as a TimeOfDay [14,19).
  run({
      {"2024-01-02", "Date[0,10)"},
      {"2024-13-45", "Date[0,10)"},
      {"0000-00-00", "Date[0,10)"},
      {"-0001-01-01", "Date[0,11)"},
      {"12345-01-01", "Date[0,11)"},
      {"12345678-12-34", "Date[0,14)"},
      {"001-01-01", "Number[0,3) Number[3,6) Number[6,9)"},
      {"123-01-02", "Number[0,3) Number[3,6) Number[6,9)"},
      {"+2024-01-02", "Number[0,5) Number[5,8) Number[8,11)"},
      {"+1234-01-01", "Number[0,5) Number[5,8) Number[8,11)"},
      {"2024-01-022", "Date[0,10) Number[10,11)"},
      {"2024-01-02-03", "Date[0,10) Number[10,13)"},
      {"2024-1-02", "Number[0,4) Number[4,6) Number[6,9)"},
      {"24:00", "TimeOfDay[0,5)"},
      {"99:99", "TimeOfDay[0,5)"},
      {"10:00:00.5", "TimeOfDay[0,10)"},
      {"23:59:59.9999999", "TimeOfDay[0,16)"},
      {"03:04:05.123456789012345", "TimeOfDay[0,24)"},
      {"03:04Z", "TimeOfDay[0,5) Ident[5,6)"},
      {"-03:04", "Number[0,3) Colon[3,4) Number[4,6)"},
      {"3:04", "Number[0,1) Colon[1,2) Number[2,4)"},
      {"03:4", "Number[0,2) Colon[2,3) Number[3,4)"},
      {"03:045", "TimeOfDay[0,5) Number[5,6)"},
      {"03:04:5", "TimeOfDay[0,5) Colon[5,6) Number[6,7)"},
      {"03:04:05.", "TimeOfDay[0,8) Error[8,9)"},
      {"03:04.5", "TimeOfDay[0,5) Error[5,6) Number[6,7)"},
      {"2024-01-02T03:04:05Z", "DateTimeOffset[0,20)"},
      {"2024-01-02T", "Date[0,10) Ident[10,11)"},
      {"10:00:00.", "TimeOfDay[0,8) Error[8,9)"},
      {"24:61", "TimeOfDay[0,5)"},
      {"10:00Z", "TimeOfDay[0,5) Ident[5,6)"},
      {"1:00", "Number[0,1) Colon[1,2) Number[2,4)"},
      {"2024-01-02T10:00Z", "DateTimeOffset[0,17)"},
      {"2024-01-02t03:04z", "DateTimeOffset[0,17)"},
      {"2024-01-02T03:04+01:00", "DateTimeOffset[0,22)"},
      {"2024-01-02T10:00:00.123+01:00", "DateTimeOffset[0,29)"},
      {"2024-01-02t10:00:00.1234567890123z", "DateTimeOffset[0,34)"},
      {"-2024-01-02T03:04Z", "DateTimeOffset[0,18)"},
      {"2024-01-02T03:04:05Z5", "DateTimeOffset[0,20) Number[20,21)"},
      {"2024-01-02T03:04+01:00:00", "DateTimeOffset[0,22) Colon[22,23) Number[23,25)"},
      {"2024-01-02T03:04:05.1z5", "DateTimeOffset[0,22) Number[22,23)"},
      {"1234-01-01T", "Date[0,10) Ident[10,11)"},
      {"2024-01-02T03:04", "Date[0,10) Ident[10,13) Colon[13,14) Number[14,16)"},
      {"2024-01-02T10:00:00", "Date[0,10) Ident[10,13) Colon[13,14) TimeOfDay[14,19)"},
      {"2024-01-02T3:04Z", "Date[0,10) Ident[10,12) Colon[12,13) Number[13,15) Ident[15,16)"},
      {"2024-01-02T03:04+0100", "Date[0,10) Ident[10,13) Colon[13,14) Number[14,16) Number[16,21)"},
      {"2024-01-02T03:04:05.Z", "Date[0,10) Ident[10,13) Colon[13,14) TimeOfDay[14,19) Error[19,20) Ident[20,21)"},
  });
}

// A Guid token needs exactly eight hex digits, a "-" and four more hex digits. After that, further
// groups of "-" and hex digits of varying length are taken in, so "12345678-1234-1" is one Guid of
// 15 bytes. The kind alone thus does not prove the usual 36-character form, and a user of the
// token must check that. A final "-" with no hex digit after it stays outside as a Minus.
TEST(Lexer, Guids) {
  // Where a Guid and a Number both fit, the longer one wins, and the Guid wins a tie.
  // "1234567e-1234" is 13 bytes either way and becomes a Guid; one more digit, "1234567e-12345",
  // makes the Number 14 bytes long, so the Number wins. With fewer than four hex digits after the
  // "-", the text falls back to a name or number and whatever follows: "abcdef01-23g5" is an
  // Ident, Number "-23" and Ident "g5".
  run({
      {"12345678-1234", "Guid[0,13)"},
      {"12345678-1234-1", "Guid[0,15)"},
      {"12345678-1234-1-2-3", "Guid[0,19)"},
      {"01234567-89ab-cdef-0123-456789abcdef", "Guid[0,36)"},
      {"12345678-1234-1234-1234-123456789012-1", "Guid[0,38)"},
      {"12345678-1234-12-34", "Guid[0,19)"},
      {"abcdef01-ABCD", "Guid[0,13)"},
      {"1234567e-1234", "Guid[0,13)"},  // also a Number of the same length: a Guid wins
      {"1234567e-1234- ", "Guid[0,13) Minus[13,14)"},
      {"1234567e-12345", "Number[0,14)"},
      {"1234567e+1234", "Number[0,13)"},
      {"123e4567-89ab", "Guid[0,13)"},
      {"123e4567-8", "Number[0,8) Number[8,10)"},
      {"12345678-123", "Number[0,8) Number[8,12)"},
      {"12345678-12", "Number[0,8) Number[8,11)"},
      {"123456789-1234", "Number[0,9) Number[9,14)"},
      {"abcdef01-2345", "Guid[0,13)"},
      {"ABCDEF01-2345", "Guid[0,13)"},
      {"abcdef01-2345-6789-abcd-ef0123456789", "Guid[0,36)"},
      {"abcdef01-2345-", "Guid[0,13) Minus[13,14)"},
      {"abcdef01-2345x", "Guid[0,13) Ident[13,14)"},
      {"abcdef01-2345.a", "Guid[0,13) Error[13,14) Ident[14,15)"},
      {"abcdef01-234", "Ident[0,8) Number[8,12)"},
      {"abcdefab-123", "Ident[0,8) Number[8,12)"},
      {"abcdef01-", "Ident[0,8) Minus[8,9)"},
      {"abcdef01-abc", "Ident[0,8) Minus[8,9) Ident[9,12)"},
      {"abcdef01-23g5", "Ident[0,8) Number[8,11) Ident[11,13)"},
      {"abcdef0-2345", "Ident[0,7) Number[7,12)"},
      {"abcdef012-2345", "Ident[0,9) Number[9,14)"},
      {"a_cdef01-2345", "Ident[0,8) Number[8,13)"},
      {"abcd-12-12", "Ident[0,4) Number[4,7) Number[7,10)"},
  });
}

// The three quoted forms treat an inner quote differently. A plain string keeps '' inside, so in
// "'a''" the last two quotes are a pair, the string is unclosed and all four bytes are one error.
// A typed literal ends at the first quote after its opening one: "a'x''y'" is TypedLiteral[0,4)
// and then String[4,7). A JSON string knows only backslash escapes, so two adjacent double quotes
// end one string and begin another.
TEST(Lexer, QuotedLiteralsAndDollarNames) {
  // Escapes are doubled in these rows by the C++ literal: the row expecting JsonString[0,5) for an
  // escaped backslash scans the five bytes "a\\", where the second backslash is used up by the
  // first and the final quote closes the string. The names after "$" take ASCII letters only, so a
  // digit, "_" or é ends them and begins the next token.
  run({
      {"'a''b'", "String[0,6)"},
      {"'a'''", "String[0,5)"},
      {"'it''s'", "String[0,7)"},
      {"''", "String[0,2)"},
      {"'", "Error[0,1)"},
      {"'abc", "Error[0,4)"},
      {"'a''", "Error[0,4)"},
      {"'a\nb\x01\xC3\xA9'", "String[0,8)"},
      {"'@a'", "String[0,4)"},
      {"x''", "TypedLiteral[0,3)"},
      {"x''''", "TypedLiteral[0,3) String[3,5)"},
      {"duration'P1D'", "TypedLiteral[0,13)"},
      {"binary'AQ=='", "TypedLiteral[0,12)"},
      {"geography'SRID=0;Point(1 2)'", "TypedLiteral[0,28)"},
      {"a'x''y'", "TypedLiteral[0,4) String[4,7)"},
      {"\"a\"\"b\"", "JsonString[0,3) JsonString[3,6)"},
      {"\"a\\\"b\"", "JsonString[0,6)"},
      {"\"a\\\\\"", "JsonString[0,5)"},
      {"\"\\q\\u00e9\"", "JsonString[0,10)"},
      {"\"a\nb\"", "JsonString[0,5)"},
      {"\"abc", "Error[0,4)"},
      {"$filter", "DollarIdent[0,7)"},
      {"$it/x", "DollarIdent[0,3) Slash[3,4) Ident[4,5)"},
      {"$a1", "DollarIdent[0,2) Number[2,3)"},
      {"$a_b", "DollarIdent[0,2) Ident[2,4)"},
      {"$a\xC3\xA9", "DollarIdent[0,2) Ident[2,4)"},
      {"$a.b", "DollarIdent[0,2) Error[2,3) Ident[3,4)"},
      {"$a#b", "DollarIdent[0,2) Error[2,3) Ident[3,4)"},
      {"$", "Error[0,1)"},
      {"$1", "Error[0,1) Number[1,2)"},
      {"$_", "Error[0,1) Ident[1,2)"},
  });
}

// Complete filters, where the offsets have to stay right across many kinds. Words such as "and",
// "in" and "startswith" come out as plain Ident tokens. In "(1,-2,3e10)" the "-2" is a single
// Number [17,19), and the closing date-time takes all of its 20 bytes, [54,74), instead of
// stopping after the date.
TEST(Lexer, WholeExpressions) {
  run({
      {"Price gt 5.5 and startswith(Name,'Ab') and Created lt 2024-01-02T03:04:05Z",
       "Ident[0,5) Ident[6,8) Number[9,12) Ident[13,16) Ident[17,27) LParen[27,28) Ident[28,32) Comma[32,33) "
       "String[33,37) RParen[37,38) Ident[39,42) Ident[43,50) Ident[51,53) DateTimeOffset[54,74)"},
      {"@Core.Permissions eq Ns.Perm'Read'", "AtIdent[0,17) Ident[18,20) TypedLiteral[21,34)"},
      {"$filter=Id in (1,-2,3e10)",
       "DollarIdent[0,7) Equals[7,8) Ident[8,10) Ident[11,13) LParen[14,15) Number[15,16) Comma[16,17) "
       "Number[17,19) Comma[19,20) Number[20,24) RParen[24,25)"},
  });
}

// Numbers such as ², Ⅰ and ١ may continue a name but not start one, so "a²" is one Ident of three
// bytes, while "²a" is an error followed by a name. The same start rule holds after "@": in "@×"
// and "@0" the "@" is left as an error of one byte and the next character is scanned on its own.
TEST(Lexer, NameStartCharacters) {
  run({
      {"\xC3\xA9", "Ident[0,2)"},          // é
      {"\xC2\xAA", "Ident[0,2)"},          // ª
      {"\xC2\xB5", "Ident[0,2)"},          // µ
      {"\xCA\xB0", "Ident[0,2)"},          // ʰ
      {"\xCD\xB0", "Ident[0,2)"},          // Ͱ
      {"\xEF\xBD\xB6", "Ident[0,3)"},      // ｶ
      {"\xF0\x90\x90\x80", "Ident[0,4)"},  // U+10400
      {"\xF0\x9D\x90\x80", "Ident[0,4)"},  // U+1D400
      {"\xF0\xA0\x80\x80", "Ident[0,4)"},  // U+20000
      {"\xF0\xAF\xA0\x80", "Ident[0,4)"},  // U+2F800
      {"\xF0\xB0\x80\x80", "Ident[0,4)"},  // U+30000
      {"\xF0\xB2\x8E\xAF", "Ident[0,4)"},  // U+323AF
      {"\xF0\x90\xB5\x90", "Ident[0,4)"},  // U+10D50, new in 16.0
      {"\xF0\x91\x8E\x80", "Ident[0,4)"},  // U+11380, new in 16.0
      {"\xF0\x96\xB5\x83", "Ident[0,4)"},  // U+16D43, new in 16.0
      {"\xC3\x97", "Error[0,2)"},          // ×
      {"\xC3\xB7", "Error[0,2)"},          // ÷
      {"\xC2\xB2", "Error[0,2)"},          // ²
      {"\xE2\x85\xA0", "Error[0,3)"},      // Ⅰ
      {"\xCC\x80", "Error[0,2)"},          // U+0300
      {"\xCD\xB8", "Error[0,2)"},          // U+0378, unassigned
      {"\xEE\x80\x80", "Error[0,3)"},      // U+E000
      {"\xE2\x80\x8D", "Error[0,3)"},      // U+200D
      {"\xEF\xBB\xBF", "Error[0,3)"},      // U+FEFF
      {"\xF0\x9F\x98\x80", "Error[0,4)"},  // U+1F600
      {"\xD9\xA1", "Error[0,2)"},          // ١
      {"_", "Ident[0,1)"},
      {"_1", "Ident[0,2)"},
      {"1a", "Number[0,1) Ident[1,2)"},
      {"a\xC2\xB2", "Ident[0,3)"},
      {"\xC2\xB2"
       "a",
       "Error[0,2) Ident[2,3)"},
      {"\xC2\xB2"
       "x",
       "Error[0,2) Ident[2,3)"},
      {"@\xC3\xA9", "AtIdent[0,3)"},
      {"@_", "AtIdent[0,2)"},
      {"@\xC3\x97", "Error[0,1) Error[1,3)"},
      {"@0", "Error[0,1) Number[1,2)"},
  });
}

// The scanning loop decides ASCII names and plain numbers itself and hands
// every other continuation to the general rules: each byte that can make a
// longer or different token after a name or a digit run, on both sides.
TEST(Lexer, NamesAndNumbersAtEveryContinuation) {
  // A run of letters or digits may still grow into another kind, so the bytes after it decide.
  // "abcdef01-abcd-1" becomes a Guid, but "abcdef01-ab" lacks two hex digits and falls back to
  // Ident, Minus, Ident. "12:30" is a time, yet "-12:30" starts with the Number [0,3), because a
  // time has no sign.
  run({
      {"ab", "Ident[0,2)"},
      {"ab)", "Ident[0,2) RParen[2,3)"},
      {"ab b", "Ident[0,2) Ident[3,4)"},
      {"ab'v'", "TypedLiteral[0,5)"},
      {"ab-1", "Ident[0,2) Number[2,4)"},
      {"ab.b", "QualifiedIdent[0,4)"},
      {"ab\xC3\xA9", "Ident[0,4)"},
      {"abcdef01-abcd-1", "Guid[0,15)"},
      {"abcdef01-ab", "Ident[0,8) Minus[8,9) Ident[9,11)"},
      {"12", "Number[0,2)"},
      {"12)", "Number[0,2) RParen[2,3)"},
      {"12:30", "TimeOfDay[0,5)"},
      {"-12:30", "Number[0,3) Colon[3,4) Number[4,6)"},
      {"12-1", "Number[0,2) Number[2,4)"},
      {"12a", "Number[0,2) Ident[2,3)"},
      {"12x", "Number[0,2) Ident[2,3)"},
      {"12\xC3\xA9", "Number[0,2) Ident[2,4)"},
      {"12e5", "Number[0,4)"},
      {"12.5", "Number[0,4)"},
      {"-12.5", "Number[0,5)"},
      {"12.5e3", "Number[0,6)"},
      {"12.5E", "Number[0,4) Ident[4,5)"},
      {"12.x", "Number[0,2) Error[2,3) Ident[3,4)"},
      {"5.", "Number[0,1) Error[1,2)"},
      {"12345678-abcd-1", "Guid[0,15)"},
      {"1234-01-02T03:04Z", "DateTimeOffset[0,17)"},
  });
}

TEST(Lexer, SimpleNames) {
  std::string long_name;
  // One, two, three and four bytes in turn, so the scan changes character width at every step.
  // With the ten ASCII letters and the é added below, the name is 1000 * 10 + 12 = 10012 bytes
  // long and must still be one token.
  for (int i = 0; i < 1000; ++i) long_name += "a\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x90\x80";  // 10 bytes each
  long_name +=
      "bcdefghijk"
      "\xC3\xA9";
  // Combining marks, joiners, "·" and "‿" end a name here and are errors of their own. The last
  // two rows cut a character short; they can stay in this table because their error tokens begin
  // on a lead byte, which the character check accepts.
  run({
      {"a1_b2", "Ident[0,5)"},
      {"a\xC3\xA9", "Ident[0,3)"},
      {"a\xE4\xB8\xAD", "Ident[0,4)"},
      {"a\xF0\x9D\x90\x80", "Ident[0,5)"},
      {"a\xD9\xA1", "Ident[0,3)"},      // U+0661, Nd
      {"a\xE2\x85\xB0", "Ident[0,4)"},  // U+2170, Nl
      {"a\xC2\xAA", "Ident[0,3)"},
      {"a\xF0\x90\x80\x80", "Ident[0,5)"},  // U+10000
      {"a\xF0\x9D\x9F\x8E", "Ident[0,5)"},  // U+1D7CE, Nd
      {"a\xE3\x80\x87", "Ident[0,4)"},      // U+3007, Nl
      {"a\xF0\x9F\x98\x80", "Ident[0,1) Error[1,5)"},
      {"a\xEE\x80\x80", "Ident[0,1) Error[1,4)"},
      {"a\xF3\xA0\x81\x81", "Ident[0,1) Error[1,5)"},  // U+E0041
      {"a\xEF\xBB\xBF", "Ident[0,1) Error[1,4)"},
      {"x\xCC\x81", "Ident[0,1) Error[1,3)"},
      {"a\xE2\x80\xBF"
       "b",
       "Ident[0,1) Error[1,4) Ident[4,5)"},  // ‿
      {"a\xC2\xB7"
       "b",
       "Ident[0,1) Error[1,3) Ident[3,4)"},  // ·
      {"a\xE2\x80\x8D"
       "b",
       "Ident[0,1) Error[1,4) Ident[4,5)"},
      {"a b", "Ident[0,1) Ident[2,3)"},
      {"a-b", "Ident[0,1) Minus[1,2) Ident[2,3)"},
      {"a(b)", "Ident[0,1) LParen[1,2) Ident[2,3) RParen[3,4)"},
      {"a$b", "Ident[0,1) DollarIdent[1,3)"},
      {"a@b", "Ident[0,1) AtIdent[1,3)"},
      {"a#b", "Ident[0,1) Error[1,2) Ident[2,3)"},
      {"true null eq", "Ident[0,4) Ident[5,9) Ident[10,12)"},
      {"abcdef01'x'", "TypedLiteral[0,11)"},
      {"abcdef01\xC3\xA9-2345", "Ident[0,10) Number[10,15)"},  // a letter ends the hex run
      {long_name, "Ident[0," + std::to_string(long_name.size()) + ")"},
      {"a\xC3", "Ident[0,1) Error[1,2)"},
      {"a\xE4\xB8(", "Ident[0,1) Error[1,3) LParen[3,4)"},
  });
  // Of U+0080 to U+00FF, exactly these continue a name after "a".
  for (int cp = 0x80; cp <= 0xFF; ++cp) {
    // The members are the letters ª, µ, º and C0 to FF without × and ÷, plus the numbers ², ³, ¹,
    // ¼, ½ and ¾. The numbers belong here only because the character follows an "a".
    const bool member = cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
                        (cp >= 0xBC && cp <= 0xBE) || (cp >= 0xC0 && cp != 0xD7 && cp != 0xF7);
    // Builds the two-byte form, which is enough for this range: E9 gives C0 | 3 = C3 and 80 | 29 =
    // A9, all in hex. Characters that are no members must give one error of two bytes, not two
    // errors.
    const std::string text =
        std::string("a") + static_cast<char>(0xC0 | (cp >> 6)) + static_cast<char>(0x80 | (cp & 63));
    EXPECT_EQ(render(text), member ? "Ident[0,3)" : "Ident[0,1) Error[1,3)") << std::hex << cp;
  }
}

// A dotted name needs a letter or "_" after each dot, but the prefix of a typed literal is looser:
// later segments may begin with a digit or be empty, as in "a.1'x'" and "a..'x'". Only a closed
// quoted body makes the looser reading count. Without one, the scan goes back to the longest valid
// name, so "a.b.1" is QualifiedIdent[0,3), an error for the dot, and a Number.
TEST(Lexer, QualifiedNamesAndTypedLiteralPrefixes) {
  std::string many = "a";
  // 2001 segments, 1 + 2000 * 2 = 4001 bytes, which must come out as one token.
  for (int i = 0; i < 2000; ++i) many += ".b";
  // A prefix may hold only name characters and dots. In "a.1·'x'" the "·" is neither, so the quote
  // does not reach back to the "a": the dot and the "·" become errors and 'x' is a String [5,8) by
  // itself.
  run({
      {"a.b", "QualifiedIdent[0,3)"},
      {"A.b", "QualifiedIdent[0,3)"},
      {"a._", "QualifiedIdent[0,3)"},
      {"Ns.Type", "QualifiedIdent[0,7)"},
      {"a.b.c.d.e.f", "QualifiedIdent[0,11)"},
      {"_._", "QualifiedIdent[0,3)"},
      {"a._b", "QualifiedIdent[0,4)"},
      {"a1.b2.c3", "QualifiedIdent[0,8)"},
      {"deadbeef.x", "QualifiedIdent[0,10)"},
      {"a.b.c.", "QualifiedIdent[0,5) Error[5,6)"},
      {"a.b.-", "QualifiedIdent[0,3) Error[3,4) Minus[4,5)"},
      {"a.b.\"x\"", "QualifiedIdent[0,3) Error[3,4) JsonString[4,7)"},
      {"a.-", "Ident[0,1) Error[1,2) Minus[2,3)"},
      {"a.-1", "Ident[0,1) Error[1,2) Number[2,4)"},
      {"a.\"x\"", "Ident[0,1) Error[1,2) JsonString[2,5)"},
      {"a. b", "Ident[0,1) Error[1,2) Ident[3,4)"},
      {"a .b", "Ident[0,1) Error[2,3) Ident[3,4)"},
      {"a.$b", "Ident[0,1) Error[1,2) DollarIdent[2,4)"},
      {"a.@b", "Ident[0,1) Error[1,2) AtIdent[2,4)"},
      {"a.1b", "Ident[0,1) Error[1,2) Number[2,3) Ident[3,4)"},
      {"a.1b.c", "Ident[0,1) Error[1,2) Number[2,3) QualifiedIdent[3,6)"},
      {"a.1 b", "Ident[0,1) Error[1,2) Number[2,3) Ident[4,5)"},
      {"a.1 eq 2", "Ident[0,1) Error[1,2) Number[2,3) Ident[4,6) Number[7,8)"},
      {"ab.1 x", "Ident[0,2) Error[2,3) Number[3,4) Ident[5,6)"},
      {"a.b.1 eq 2", "QualifiedIdent[0,3) Error[3,4) Number[4,5) Ident[6,8) Number[9,10)"},
      {"a.b..c", "QualifiedIdent[0,3) Error[3,4) Error[4,5) Ident[5,6)"},
      {"a.b..", "QualifiedIdent[0,3) Error[3,4) Error[4,5)"},
      {"a.b.c..d", "QualifiedIdent[0,5) Error[5,6) Error[6,7) Ident[7,8)"},
      {"a.b.5", "QualifiedIdent[0,3) Error[3,4) Number[4,5)"},
      {"a..", "Ident[0,1) Error[1,2) Error[2,3)"},
      {"abcdef01.2345", "Ident[0,8) Error[8,9) Number[9,13)"},
      {"a.\xD9\xA1", "Ident[0,1) Error[1,2) Error[2,4)"},
      {"a.\xE2\x85\xB0", "Ident[0,1) Error[1,2) Error[2,5)"},
      {"a.b.:", "QualifiedIdent[0,3) Error[3,4) Colon[4,5)"},
      {"Ns.Color'Red'", "TypedLiteral[0,13)"},
      {"a.'b'", "TypedLiteral[0,5)"},
      {"a.b.'x'", "TypedLiteral[0,7)"},
      {"a.1'x'", "TypedLiteral[0,6)"},
      {"a..'x'", "TypedLiteral[0,6)"},
      {"a1.2'x'", "TypedLiteral[0,7)"},
      {"a.b.1b.c'x'", "TypedLiteral[0,11)"},
      {"Ns.1'x'", "TypedLiteral[0,7)"},
      {"a.b'", "QualifiedIdent[0,3) Error[3,4)"},
      {"a.'", "Ident[0,1) Error[1,2) Error[2,3)"},
      {"a.b.'", "QualifiedIdent[0,3) Error[3,4) Error[4,5)"},
      {"a.1'", "Ident[0,1) Error[1,2) Number[2,3) Error[3,4)"},
      {"a.b'x''y'", "TypedLiteral[0,6) String[6,9)"},
      {"a.b'x'.c", "TypedLiteral[0,6) Error[6,7) Ident[7,8)"},
      {"Ns.Type/Prop", "QualifiedIdent[0,7) Slash[7,8) Ident[8,12)"},
      {"Ns.Type/Ns.Sub/Prop", "QualifiedIdent[0,7) Slash[7,8) QualifiedIdent[8,14) Slash[14,15) Ident[15,19)"},
      {"Ns.Func(x)", "QualifiedIdent[0,7) LParen[7,8) Ident[8,9) RParen[9,10)"},
      {"a.b#c", "QualifiedIdent[0,3) Error[3,4) Ident[4,5)"},
      {"a.b@c", "QualifiedIdent[0,3) AtIdent[3,5)"},
      {"a.b$c", "QualifiedIdent[0,3) DollarIdent[3,5)"},
      {"a.b\"x\"", "QualifiedIdent[0,3) JsonString[3,6)"},
      {"a.b-1", "QualifiedIdent[0,3) Number[3,5)"},
      {"a.b.c 1.5", "QualifiedIdent[0,5) Number[6,9)"},
      {"1a.b", "Number[0,1) QualifiedIdent[1,4)"},
      {"-a.b", "Minus[0,1) QualifiedIdent[1,4)"},
      {"a\xC3\xA9.\xC3\xA9", "QualifiedIdent[0,6)"},
      {"\xC3\xA9.a", "QualifiedIdent[0,4)"},
      {"Ns.\xC3\xA9.x", "QualifiedIdent[0,7)"},
      {"a.b.\xC3\xA9", "QualifiedIdent[0,6)"},
      {"a.\xC2\xAA", "QualifiedIdent[0,4)"},
      {"a.b.\xC2\xBA", "QualifiedIdent[0,6)"},
      {"\xE6\x95\xB0.\xE6\x8D\xAE", "QualifiedIdent[0,7)"},
      {"a.b\xC2\xB2", "QualifiedIdent[0,5)"},
      {"a.\xC2\xB2", "Ident[0,1) Error[1,2) Error[2,4)"},
      {"a.b.\xC2\xB2", "QualifiedIdent[0,3) Error[3,4) Error[4,6)"},
      {"a.b.\xC2\xB2'x'", "TypedLiteral[0,9)"},
      {"a.b\xE2\x85\xA0", "QualifiedIdent[0,6)"},
      {"a.\xE2\x85\xA0", "Ident[0,1) Error[1,2) Error[2,5)"},
      {"a.b.\xE2\x85\xA0", "QualifiedIdent[0,3) Error[3,4) Error[4,7)"},
      {"a.\xE3\x80\x87", "Ident[0,1) Error[1,2) Error[2,5)"},
      {"a.b\xC3\x97", "QualifiedIdent[0,3) Error[3,5)"},
      {"a.\xC3\x97", "Ident[0,1) Error[1,2) Error[2,4)"},
      {"a.b.\xC3\x97", "QualifiedIdent[0,3) Error[3,4) Error[4,6)"},
      {"a.be\xCC\x81", "QualifiedIdent[0,4) Error[4,6)"},
      {"a.\xCC\x81", "Ident[0,1) Error[1,2) Error[2,4)"},
      {"a.\xF0\x90\x80\x80", "QualifiedIdent[0,6)"},
      {"a.b.\xF0\x90\x80\x80", "QualifiedIdent[0,8)"},
      {"a.\xF0\x9D\x9F\x8E", "Ident[0,1) Error[1,2) Error[2,6)"},
      {"a.b.\xF0\x9D\x9F\x8E", "QualifiedIdent[0,3) Error[3,4) Error[4,8)"},
      {"a.b\xF0\x9D\x9F\x8E", "QualifiedIdent[0,7)"},
      {"a.b\xF1\x80\x80\x80", "QualifiedIdent[0,3) Error[3,7)"},
      {"a.1\xC2\xB7'x'", "Ident[0,1) Error[1,2) Number[2,3) Error[3,5) String[5,8)"},
      {many, "QualifiedIdent[0,4001)"},
  });
}

// The "#" qualifier is one simple name and comes last. A dot or a second "#" after it ends the
// token, and the rest is scanned as ordinary text: "@a#b.c.d" is AtIdent[0,4), an error for the
// dot, and QualifiedIdent[5,8). Dots and "#" join the token only if a name start follows, so "@a."
// and "@a#" leave them as errors.
TEST(Lexer, AnnotationAndAliasNames) {
  std::string dotted = "@a";
  // 2 + 499 * 2 = 1000 bytes, the length expected in the last row.
  for (int i = 0; i < 499; ++i) dotted += ".a";
  // A name after "@" is never the prefix of a typed literal: "@a.b'x'" is AtIdent[0,4) followed by
  // String[4,7), whereas the same text without "@" would be one TypedLiteral.
  run({
      {"@", "Error[0,1)"},
      {"@ ", "Error[0,1)"},
      {"@ a", "Error[0,1) Ident[2,3)"},
      {"@p1", "AtIdent[0,3)"},
      {"@a1_2", "AtIdent[0,5)"},
      {"@_9", "AtIdent[0,3)"},
      {"@1a", "Error[0,1) Number[1,2) Ident[2,3)"},
      {"@\xC3\xA9"
       "1",
       "AtIdent[0,4)"},
      {"@\xC7\x85", "AtIdent[0,3)"},
      {"@\xE3\x83\xBC", "AtIdent[0,4)"},
      {"@\xE4\xB8\xAD\xE6\x96\x87", "AtIdent[0,7)"},
      {"@\xF0\x90\x80\x80", "AtIdent[0,5)"},
      {"@a\xF0\x90\x80\x80", "AtIdent[0,6)"},
      {"@\xC2\xB7", "Error[0,1) Error[1,3)"},
      {"@a\xC2\xB7", "AtIdent[0,2) Error[2,4)"},
      {"@\xC2\xB2", "Error[0,1) Error[1,3)"},
      {"@a\xC2\xB2", "AtIdent[0,4)"},
      {"@\xE3\x80\x87", "Error[0,1) Error[1,4)"},
      {"@a\xE2\x85\xA0", "AtIdent[0,5)"},
      {"@\xCC\x81", "Error[0,1) Error[1,3)"},
      {"@\xF1\x80\x80\x80", "Error[0,1) Error[1,5)"},
      {"@a\xF1\x80\x80\x80", "AtIdent[0,2) Error[2,6)"},
      {"@a\xE2\x80\x8D", "AtIdent[0,2) Error[2,5)"},
      {"@a\xC2\xA0", "AtIdent[0,2) Error[2,4)"},
      {"@a.", "AtIdent[0,2) Error[2,3)"},
      {"@a#", "AtIdent[0,2) Error[2,3)"},
      {"@.", "Error[0,1) Error[1,2)"},
      {"@#", "Error[0,1) Error[1,2)"},
      {"@a.1", "AtIdent[0,2) Error[2,3) Number[3,4)"},
      {"@a.1b", "AtIdent[0,2) Error[2,3) Number[3,4) Ident[4,5)"},
      {"@a..b", "AtIdent[0,2) Error[2,3) Error[3,4) Ident[4,5)"},
      {"@a.#b", "AtIdent[0,2) Error[2,3) Error[3,4) Ident[4,5)"},
      {"@a#.b", "AtIdent[0,2) Error[2,3) Error[3,4) Ident[4,5)"},
      {"@a.b", "AtIdent[0,4)"},
      {"@a.b.c", "AtIdent[0,6)"},
      {"@a.b.", "AtIdent[0,4) Error[4,5)"},
      {"@a.b#", "AtIdent[0,4) Error[4,5)"},
      {"@a.b.1c", "AtIdent[0,4) Error[4,5) Number[5,6) Ident[6,7)"},
      {"@a.b..c", "AtIdent[0,4) Error[4,5) Error[5,6) Ident[6,7)"},
      {"@a. b", "AtIdent[0,2) Error[2,3) Ident[4,5)"},
      {"@a .b", "AtIdent[0,2) Error[3,4) Ident[4,5)"},
      {"@a.'x'", "AtIdent[0,2) Error[2,3) String[3,6)"},
      {"@a.@b", "AtIdent[0,2) Error[2,3) AtIdent[3,5)"},
      {"@a.b'x'", "AtIdent[0,4) String[4,7)"},
      {"@a'x'", "AtIdent[0,2) String[2,5)"},
      {"@a\"x\"", "AtIdent[0,2) JsonString[2,5)"},
      {"@a.b-c", "AtIdent[0,4) Minus[4,5) Ident[5,6)"},
      {"@a.b/c", "AtIdent[0,4) Slash[4,5) Ident[5,6)"},
      {"@a.b@c", "AtIdent[0,4) AtIdent[4,6)"},
      {"@a(", "AtIdent[0,2) LParen[2,3)"},
      {"@a\t", "AtIdent[0,2)"},
      {"@a\n", "AtIdent[0,2) Error[2,3)"},
      {"@@a", "Error[0,1) AtIdent[1,3)"},
      {"@$a", "Error[0,1) DollarIdent[1,3)"},
      {"@'x'", "Error[0,1) String[1,4)"},
      {"@-", "Error[0,1) Minus[1,2)"},
      {"@a#b", "AtIdent[0,4)"},
      {"@A#B", "AtIdent[0,4)"},
      {"@a.b#c", "AtIdent[0,6)"},
      {"@a.b.c#d", "AtIdent[0,8)"},
      {"@a1.b2#c3", "AtIdent[0,9)"},
      {"@a#b1_c", "AtIdent[0,7)"},
      {"@a#__", "AtIdent[0,5)"},
      {"@a#1", "AtIdent[0,2) Error[2,3) Number[3,4)"},
      {"@a#-b", "AtIdent[0,2) Error[2,3) Minus[3,4) Ident[4,5)"},
      {"@a##b", "AtIdent[0,2) Error[2,3) Error[3,4) Ident[4,5)"},
      {"@a#b#c", "AtIdent[0,4) Error[4,5) Ident[5,6)"},
      {"@a#b.c", "AtIdent[0,4) Error[4,5) Ident[5,6)"},
      {"@a#b.c.d", "AtIdent[0,4) Error[4,5) QualifiedIdent[5,8)"},
      {"@a.b#c.d", "AtIdent[0,6) Error[6,7) Ident[7,8)"},
      {"@a #b", "AtIdent[0,2) Error[3,4) Ident[4,5)"},
      {"@a#b c", "AtIdent[0,4) Ident[5,6)"},
      {"@a#b'x'", "AtIdent[0,4) String[4,7)"},
      {"@a#\xC3\xA9", "AtIdent[0,5)"},
      {"@\xC3\xA9.\xC3\xBC#\xC3\xA7", "AtIdent[0,9)"},
      {"@\xC3\xA9"
       "a.b\xC3\xA9#c\xC3\xA9",
       "AtIdent[0,12)"},
      {"@a#\xC2\xB2", "AtIdent[0,2) Error[2,3) Error[3,5)"},
      {"@a#b\xC2\xB2", "AtIdent[0,6)"},
      {"@a#\xE3\x80\x87", "AtIdent[0,2) Error[2,3) Error[3,6)"},
      {"@a#b\xC3\x97", "AtIdent[0,4) Error[4,6)"},
      {"@a#be\xCC\x81", "AtIdent[0,5) Error[5,7)"},
      {"@a#\xF0\x90\x80\x80", "AtIdent[0,7)"},
      {"@a.\xC2\xB2"
       "b",
       "AtIdent[0,2) Error[2,3) Error[3,5) Ident[5,6)"},
      {"@a.b\xE2\x82\xAC", "AtIdent[0,4) Error[4,7)"},
      {"$a#b", "DollarIdent[0,2) Error[2,3) Ident[3,4)"},
      {"abc#q", "Ident[0,3) Error[3,4) Ident[4,5)"},
      {"@" + std::string(5000, 'a'), "AtIdent[0,5001)"},
      {"@a#" + std::string(3000, 'b'), "AtIdent[0,3003)"},
      {dotted, "AtIdent[0,1000)"},
  });
}

// Bytes that are no well-formed UTF-8 still never make a token end inside a
// character, and nothing past the text is read.
// A name after "@" ends at any character that continues neither the name nor
// a segment or qualifier; that character begins the next token, with no
// white space needed.
TEST(Lexer, WhatEndsAnAnnotationName) {
  // A dot that does not lead to a segment is not swallowed with the name. In "@a.(b)" it is an
  // Error [2,3) and the parenthesis after it is scanned normally.
  run({
      {"@a b", "AtIdent[0,2) Ident[3,4)"},
      {"@a,b", "AtIdent[0,2) Comma[2,3) Ident[3,4)"},
      {"@a=b", "AtIdent[0,2) Equals[2,3) Ident[3,4)"},
      {"@a:b", "AtIdent[0,2) Colon[2,3) Ident[3,4)"},
      {"@a)", "AtIdent[0,2) RParen[2,3)"},
      {"@a;", "AtIdent[0,2) Semicolon[2,3)"},
      {"@a-b", "AtIdent[0,2) Minus[2,3) Ident[3,4)"},
      {"@a/b", "AtIdent[0,2) Slash[2,3) Ident[3,4)"},
      {"@a@b", "AtIdent[0,2) AtIdent[2,4)"},
      {"@a#b(", "AtIdent[0,4) LParen[4,5)"},
      {"@a.(b)", "AtIdent[0,2) Error[2,3) LParen[3,4) Ident[4,5) RParen[5,6)"},
      {"@a.$b", "AtIdent[0,2) Error[2,3) DollarIdent[3,5)"},
      {"@a#b.c\xC3\xA9", "AtIdent[0,4) Error[4,5) Ident[5,8)"},
      {"@a.b\xC2\xA0"
       "c",
       "AtIdent[0,4) Error[4,6) Ident[6,7)"},
      {"@a.b\xF1\x80\x80\x80", "AtIdent[0,4) Error[4,8)"},
      {"@a#b\xF1\x80\x80\x80", "AtIdent[0,4) Error[4,8)"},
  });
}

// A character cut short forms one error together with the continuation bytes it has: after "@", E4
// B8 is Error[1,3). Stray continuation bytes are gathered too, so three bytes of 80 make one
// error, and in "@\x80" the error that begins at "@" takes in the 80 as well. "@\xC3" gives two
// errors, because C3 is a lead byte and may begin a token.
TEST(Lexer, MalformedBytes) {
  // The character check must be off for this table, because the token of the three 80 bytes starts
  // on a continuation byte.
  run(
      {
          {"@\xC3", "Error[0,1) Error[1,2)"},
          {"@a\xC3", "AtIdent[0,2) Error[2,3)"},
          {"@\xE4\xB8", "Error[0,1) Error[1,3)"},
          {"@a.\xC3", "AtIdent[0,2) Error[2,3) Error[3,4)"},
          {"@\x80", "Error[0,2)"},
          {"@a.\x80", "AtIdent[0,2) Error[2,4)"},
          {"@a.b\xC3", "AtIdent[0,4) Error[4,5)"},
          {"@a.b\xE4\xB8", "AtIdent[0,4) Error[4,6)"},
          {"@a.b\xF0\xA0\x80", "AtIdent[0,4) Error[4,7)"},
          {"@a#b\xE0\xA4", "AtIdent[0,4) Error[4,6)"},
          {"@a#\xC3", "AtIdent[0,2) Error[2,3) Error[3,4)"},
          {"\x80\x80\x80", "Error[0,3)"},
          {"\xC0\x80", "Error[0,2)"},
          {"\xFF", "Error[0,1)"},
      },
      /*utf8=*/false);
}

// Texts on which two readings of the token language part ways, and the one
// this scanner keeps. The rule throughout: a qualified annotation is one
// token, and an attempt at a longer token that fails part-way falls back to
// the longest complete token it met; only an unclosed quote runs to the end.
TEST(Lexer, SettledAmbiguities) {
  // In the date-time row below, the zone "+1:00" has one hour digit where two are needed, so
  // everything after the date is scanned again from byte 10. "04:05" then reads as hours and
  // minutes, and since a fraction needs seconds, ".1" cannot join it: the dot is an error and "1"
  // a Number. Change these rows only together with the parser, which sees these exact splits.
  run({
      // An annotation's "#" qualifier belongs to the token: "@Currency#Reporting"
      // is a valid annotation path, not an alias followed by stray text.
      {"@a#b", "AtIdent[0,4)"},
      {"@Core.Currency#Reporting eq 'EUR'", "AtIdent[0,24) Ident[25,27) String[28,33)"},
      // A trailing dot is no part of a dotted name.
      {"a.b.", "QualifiedIdent[0,3) Error[3,4)"},
      // A dot followed by a digit or a second dot can only go on as a
      // typed-literal prefix; without the quote the name before it stands.
      {"a.1", "Ident[0,1) Error[1,2) Number[2,3)"},
      {"a.b.1", "QualifiedIdent[0,3) Error[3,4) Number[4,5)"},
      {"a..b", "Ident[0,1) Error[1,2) Error[2,3) Ident[3,4)"},
      // An unclosed typed-literal body: the prefix is a name, the quote an
      // error to the end.
      {"a'x", "Ident[0,1) Error[1,3)"},
      {"a.b'x", "QualifiedIdent[0,3) Error[3,5)"},
      // A backslash takes any character, a line feed too; an unclosed JSON
      // string is one error to the end, a final backslash included.
      {"\"abc\\", "Error[0,5)"},
      {"\"a\\\nb\"", "JsonString[0,6)"},
      // A date-time without a valid zone falls back to its date.
      {"2024-01-02T03:04:05.1+1:00",
       "Date[0,10) Ident[10,13) Colon[13,14) TimeOfDay[14,19) Error[19,20) Number[20,21) Number[21,23) Colon[23,24) "
       "Number[24,26)"},
      {"2024-01-02T03:04:05.1 ", "Date[0,10) Ident[10,13) Colon[13,14) TimeOfDay[14,19) Error[19,20) Number[20,21)"},
  });
  // An error never ends inside a character, even in bytes that are no UTF-8.
  run({{"@\x80", "Error[0,2)"}}, /*utf8=*/false);
}

}  // namespace
}  // namespace velid_webdata_odata_query::lexer
