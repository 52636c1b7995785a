/*
 * Turns text into the lower-cased form a case mode compares and orders one text against another,
 * with small helpers that write and read case modes and collations. Folding looks each code point
 * up in sorted tables, while ASCII letters mostly take a shorter path by arithmetic. There are two
 * ways through: fold builds the whole folded text, and fold_order feeds folded bytes one character
 * at a time to a running comparison that stops at the first difference. Both must give the same
 * bytes for the same mode, so a change to one has to be matched in the other.
 */
#include "velid-webdata/ir/collation.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "velid-webdata/ir/utf8.h"

namespace velid_webdata_ir::collation {

namespace {

// Maps one code point to its lower case, which may be two code points; second is 0 when there is
// just one.
struct LowerEntry {
  std::uint32_t cp;
  std::uint32_t first;
  std::uint32_t second;
};

// Must stay sorted by cp, because find_lower searches it by halving.
constexpr LowerEntry kLower[] = {
#include "velid-webdata/ir/internal/lower_table.inc"
};

// Both ends are inclusive.
struct CpRange {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr CpRange kCased[] = {
#include "velid-webdata/ir/internal/cased_ranges.inc"
};

constexpr CpRange kCaseIgnorable[] = {
#include "velid-webdata/ir/internal/case_ignorable_ranges.inc"
};

// The table must be sorted with no overlaps: then the last range starting at or before cp is the
// sole candidate. When no range starts that early, the search returns the beginning and there is
// no previous range to read.
template <std::size_t N>
bool in_ranges(const CpRange (&table)[N], std::uint32_t cp) {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](std::uint32_t c, const CpRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= (it - 1)->last;
}

constexpr std::uint32_t kCapitalSigma = 0x3A3;
constexpr std::uint32_t kFinalSigma = 0x3C2;

const LowerEntry* find_lower(std::uint32_t cp) {
  const auto* end = std::end(kLower);
  const auto* it =
      std::lower_bound(std::begin(kLower), end, cp, [](const LowerEntry& e, std::uint32_t c) { return e.cp < c; });
  return it != end && it->cp == cp ? it : nullptr;
}

// A malformed byte decodes as no scalar value and is copied unchanged.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // The marker lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for a
  // character. Callers step forward by len, so it has to be at least 1 even for a malformed byte.
  return utf8::decode(s, i, len).value_or(0xFFFFFFFFu);
}

void encode(std::uint32_t cp, std::string& out) { utf8::append(out, cp); }

// `cp` in UTF-8 at `out` (room for four bytes); the number of bytes.
std::size_t encode_at(std::uint32_t cp, unsigned char* out) {
  // For example 0x3C3 takes the two-byte form: 0xC0 | 0xF gives 0xCF, and 0x80 | 0x03 gives 0x83.
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// Compares folded bytes, as they come, against the other text.
class Against {
 public:
  explicit Against(std::string_view other) : other_(other) {}
  // Whether the bytes so far are equal; otherwise `order` says how they differ.
  bool next(const unsigned char* bytes, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      // The other text ran out first, so it is a proper prefix of the folded text and sorts before
      // it.
      if (at_ == other_.size()) {
        order_ = 1;
        return false;
      }
      // Unsigned, so that bytes from 0x80 up sort after ASCII where char is signed.
      const auto b = static_cast<unsigned char>(other_[at_]);
      if (bytes[k] != b) {
        order_ = bytes[k] < b ? -1 : 1;
        return false;
      }
      // The position carries over between calls; once next has returned false, the caller must
      // stop and take order().
      ++at_;
    }
    return true;
  }
  int order() const { return order_; }
  // The order once every folded byte matched.
  int at_end() const { return at_ < other_.size() ? -1 : 0; }

 private:
  std::string_view other_;
  std::size_t at_ = 0;
  int order_ = 0;
};

int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

}  // namespace

std::string debug_string(CaseMode m) {
  switch (m) {
    case CaseMode::Sensitive: return "Sensitive";
    case CaseMode::AsciiInsensitive: return "AsciiInsensitive";
    case CaseMode::Insensitive: return "Insensitive";
  }
  return {};
}

std::string_view keyword(CaseMode m) {
  switch (m) {
    case CaseMode::Sensitive: return "cs";
    case CaseMode::AsciiInsensitive: return "ascii-ci";
    case CaseMode::Insensitive: return "ci";
  }
  return {};
}

std::optional<CaseMode> from_keyword(std::string_view text) {
  if (text == "cs") return CaseMode::Sensitive;
  if (text == "ascii-ci") return CaseMode::AsciiInsensitive;
  if (text == "ci") return CaseMode::Insensitive;
  return std::nullopt;
}

Collation named(std::string_view name, CaseMode m) { return {Collation::Kind::Named, shared_str::SharedStr(name), m}; }
Collation named(shared_str::SharedStr name, CaseMode m) { return {Collation::Kind::Named, std::move(name), m}; }

std::string write_quoted_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // For example a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string to_string(const Collation& c) {
  std::string out = "{";
  switch (c.kind) {
    case Collation::Kind::Codepoint: out += "codepoint"; break;
    case Collation::Kind::Named: out += write_quoted_ident(c.name.view()); break;
    case Collation::Kind::Unresolved: out += "unresolved"; break;
  }
  if (c.case_mode == CaseMode::AsciiInsensitive) out += " ascii-ci";
  if (c.case_mode == CaseMode::Insensitive) out += " ci";
  out += "}";
  return out;
}

// The result may point into text, which must then outlive it. FoldedText cannot be copied, so each
// return constructs it directly in the caller's object.
FoldedText fold(CaseMode mode, std::string_view text) {
  switch (mode) {
    case CaseMode::Sensitive: return FoldedText(text);
    case CaseMode::AsciiInsensitive: {
      if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return FoldedText(text);
      }
      std::string out(text);
      for (char& c : out) {
        // Bytes of multi-byte characters lie outside A to Z, so UTF-8 sequences come through
        // intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return FoldedText(std::move(out));
    }
    case CaseMode::Insensitive: {
      // An ASCII text folds as in the ASCII mode: no other character, and no
      // final sigma, is involved.
      if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return fold(CaseMode::AsciiInsensitive, text);
      }
      // Find the first character that changes; before it the text is copied as is.
      std::size_t i = 0;
      std::size_t len = 0;
      for (; i < text.size(); i += len) {
        const std::uint32_t cp = decode(text, i, len);
        if (cp != 0xFFFFFFFFu && find_lower(cp) != nullptr) break;
      }
      if (i == text.size()) return FoldedText(text);
      std::string out;
      // A folded character can need more bytes than the original; the string still grows if the
      // spare eight run out.
      out.reserve(text.size() + 8);
      // Whether the last character that is not case-ignorable was cased: a
      // capital sigma after one, with none following, is a final sigma.
      bool after_cased = false;
      // Starts again from the beginning, since unchanged characters before the first change also
      // decide after_cased.
      for (i = 0; i < text.size(); i += len) {
        const std::uint32_t cp = decode(text, i, len);
        const LowerEntry* e = cp == 0xFFFFFFFFu ? nullptr : find_lower(cp);
        if (e == nullptr) {
          out.append(text.substr(i, len));
        } else if (cp == kCapitalSigma && after_cased) {
          bool cased_follows = false;
          std::size_t next_len = 0;
          // Skips case-ignorable characters and lets the first other one decide. A malformed byte
          // or the end of the text counts as no cased character.
          for (std::size_t j = i + len; j < text.size(); j += next_len) {
            const std::uint32_t n = decode(text, j, next_len);
            if (n != 0xFFFFFFFFu && in_ranges(kCaseIgnorable, n)) continue;
            cased_follows = n != 0xFFFFFFFFu && in_ranges(kCased, n);
            break;
          }
          // In "ΟΔΟΣ" nothing follows the sigma, so it becomes ς; in "ΣΑ" no cased character
          // precedes it, so it goes through the general branch below.
          encode(cased_follows ? e->first : kFinalSigma, out);
        } else {
          encode(e->first, out);
          if (e->second != 0) encode(e->second, out);
        }
        if (cp == 0xFFFFFFFFu) {
          // A malformed byte ends the word, while a case-ignorable character leaves the flag as it
          // was.
          after_cased = false;
        } else if (!in_ranges(kCaseIgnorable, cp)) {
          after_cased = in_ranges(kCased, cp);
        }
      }
      return FoldedText(std::move(out));
    }
  }
  return FoldedText(text);
}

int fold_order(CaseMode mode, std::string_view text, std::string_view other) {
  // Here other is compared as given and is not folded: in an insensitive mode "A" against "A"
  // gives 1, since 'a' is above 'A'. Callers wanting a caseless match must pass it already folded.
  if (mode == CaseMode::Sensitive) return sign(text.compare(other));
  Against against(other);
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // In the ASCII mode, multi-byte characters go through byte by byte, which gives the same order
    // because the comparison is bytewise.
    if (b0 < 0x80 || mode == CaseMode::AsciiInsensitive) {
      len = 1;
      if (b0 >= 'A' && b0 <= 'Z') b0 = static_cast<unsigned char>(b0 - 'A' + 'a');
      if (!against.next(&b0, 1)) return against.order();
      continue;
    }
    const std::uint32_t cp = decode(text, i, len);
    const LowerEntry* e = cp == 0xFFFFFFFFu ? nullptr : find_lower(cp);
    if (e == nullptr) {
      // Copied unchanged, as `fold` copies it.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
      if (!against.next(reinterpret_cast<const unsigned char*>(text.data() + i), len)) return against.order();
      continue;
    }
    // Starting over with the whole text cannot change the outcome, since everything before the
    // sigma has already matched.
    if (cp == kCapitalSigma) return sign(fold(mode, text).view().compare(other));
    // Room for two code points of four bytes each.
    std::array<unsigned char, 8> bytes{};
    std::size_t n = encode_at(e->first, bytes.data());
    if (e->second != 0) n += encode_at(e->second, bytes.data() + n);
    if (!against.next(bytes.data(), n)) return against.order();
  }
  // "AB" against "abc" matches on both bytes but leaves "c" over, so the result is -1.
  return against.at_end();
}

}  // namespace velid_webdata_ir::collation
