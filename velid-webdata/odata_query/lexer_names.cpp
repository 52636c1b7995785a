/*
 * Decides whether the character at p may start or continue a name, returning its length in bytes,
 * or 0 if it may not, is malformed or is cut short by n. ASCII is settled by comparison; longer
 * characters are looked up in bit masks, with one set of tables per question, so both entry points
 * share one matcher.
 */
#include "velid-webdata/odata_query/lexer_names.h"

#include <cstdint>

namespace velid_webdata_odata_query::internal {
#include "velid-webdata/odata_query/internal/name_tables.inc"
}  // namespace velid_webdata_odata_query::internal

namespace velid_webdata_odata_query::lexer {
namespace {

namespace in = velid_webdata_odata_query::internal;

constexpr bool is_tail(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr bool bit(std::uint64_t mask, unsigned char b) { return ((mask >> (b & 63)) & 1) != 0; }

// ASCII members: letters and "_" start a name; digits only continue one.
constexpr bool ascii_start(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_'; }

template <const std::uint64_t (&Two)[32], const std::uint16_t (&Three)[16 * 64], const std::uint16_t (&Four)[64 * 64]>
std::size_t match_multi(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0xC2) return 0;  // stray continuation byte or overlong lead
  if (b0 < 0xE0) {
    // é is C3 A9: word 3, bit 0xA9 & 63 = 41.
    return (n >= 2 && is_tail(p[1]) && bit(Two[b0 - 0xC0], p[1])) ? 2 : 0;
  }
  if (b0 < 0xF0) {
    if (n < 3 || !is_tail(p[1]) || !is_tail(p[2])) return 0;
    // Surrogates and overlong forms such as E0 81 81 pass the tail checks, so the tables must lead
    // to masks without bits there: ED A0 80 reads slot 13 * 64 + 32 = 864.
    return bit(in::kNameMaskPool[Three[((b0 - 0xE0) * 64) + (p[1] & 63)]], p[2]) ? 3 : 0;
  }
  if (b0 != 0xF0) return 0;  // nothing at or above U+40000 is a letter or number
  if (n < 4 || !is_tail(p[1]) || !is_tail(p[2]) || !is_tail(p[3])) return 0;
  return bit(in::kNameMaskPool[Four[((p[1] & 63) * 64) + (p[2] & 63)]], p[3]) ? 4 : 0;
}

}  // namespace

std::size_t match_name_start(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  if (p[0] < 0x80) return ascii_start(p[0]) ? 1 : 0;
  return match_multi<in::kStartTwo, in::kStartThree, in::kStartFour>(p, n);
}

std::size_t match_name_continue(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  if (p[0] < 0x80) return (ascii_start(p[0]) || (p[0] >= '0' && p[0] <= '9')) ? 1 : 0;
  return match_multi<in::kContTwo, in::kContThree, in::kContFour>(p, n);
}

}  // namespace velid_webdata_odata_query::lexer
