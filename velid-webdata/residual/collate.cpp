#include "velid-webdata/residual/collate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velid_webdata_residual::collate {

namespace {

namespace coll = velid_webdata_ir::collation;

// One code point from text at i; `len` is the bytes it took.
std::uint32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto bad = [&] {
    len = 1;
    return 0xDC00u + b0;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return bad();
  }
  if (i + n > text.size()) return bad();
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return bad();
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  len = n;
  return cp;
}

struct Token {
  enum class Kind : std::uint8_t { AnyRun, AnyOne, Literal };
  Kind kind;
  std::uint32_t cp = 0;
};

std::vector<Token> tokens(const std::vector<std::uint32_t>& pattern) {
  std::vector<Token> out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::uint32_t c = pattern[i];
    if (c == '%') {
      out.push_back({Token::Kind::AnyRun});
    } else if (c == '_') {
      out.push_back({Token::Kind::AnyOne});
    } else if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back({Token::Kind::Literal, pattern[++i]});
    } else {
      out.push_back({Token::Kind::Literal, c});
    }
  }
  return out;
}

// The bytes of `word` with ASCII capitals made small, eight at a time: a byte
// is a capital when it has no high bit and its low seven bits lie in A..Z.
std::uint64_t ascii_lower8(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low7 = word & ~kHigh;
  const std::uint64_t above_z = low7 + kOnes * (0x7F - 'Z');
  const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t capital = (from_a ^ above_z) & ~word & kHigh;
  return word | (capital >> 2);
}

std::uint64_t load8(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Every byte below 0x80: one character a byte.
bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char ascii_lower(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// ASCII letters folded as they are met, eight bytes a step: the same order as
// folding both texts first, with nothing copied (sorts compare each text many
// times). Folding touches ASCII bytes only, so byte order stays code-point order.
std::strong_ordering ascii_ci_compare(std::string_view left, std::string_view right) {
  const std::size_t n = std::min(left.size(), right.size());
  // Whether the eight bytes at i differ once folded, and how.
  const auto step = [&](std::size_t i) -> std::strong_ordering {
    const std::uint64_t a = load8(left.data() + i);
    const std::uint64_t b = load8(right.data() + i);
    if (a == b) return std::strong_ordering::equal;
    const std::uint64_t fa = ascii_lower8(a);
    const std::uint64_t fb = ascii_lower8(b);
    if (fa == fb) return std::strong_ordering::equal;
    // The first differing byte decides, as unsigned bytes.
    if constexpr (std::endian::native == std::endian::little) {
      const auto shift = static_cast<unsigned>(std::countr_zero(fa ^ fb)) & ~7u;
      return ((fa >> shift) & 0xFF) < ((fb >> shift) & 0xFF) ? std::strong_ordering::less
                                                             : std::strong_ordering::greater;
    } else {
      return fa < fb ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (const auto c = step(i); std::is_neq(c)) return c;
    }
    // The last few bytes as the eight that end at n: those before i are equal.
    if (i < n) {
      if (const auto c = step(n - 8); std::is_neq(c)) return c;
    }
    return left.size() <=> right.size();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = ascii_lower(left[i]);
    const unsigned char b = ascii_lower(right[i]);
    if (a != b) return a < b ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return left.size() <=> right.size();
}

// The bytes of the character at i, as `decode` reads it.
std::size_t char_len(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  std::size_t len = 0;
  (void)decode(text, i, len);
  return len;
}

// LIKE over the bytes of texts whose case mode folds ASCII letters at most:
// the same answer as matching the folded code points, as `_` takes one whole
// character and a literal matches a character of the same bytes, folded.
template <bool Fold>
bool like_bytes(std::string_view t, std::string_view p) {
  const auto same = [](char a, char b) {
    if constexpr (Fold) {
      return ascii_lower(a) == ascii_lower(b);
    } else {
      return a == b;
    }
  };
  std::size_t ti = 0;
  std::size_t pi = 0;
  // The pattern position after the last any-run seen, and the text position it
  // has swallowed up to.
  std::size_t restart_token = std::string_view::npos;
  std::size_t restart_text = 0;
  // The literal byte that must follow the last any-run, NUL for none.
  char anchor = '\0';
  // The first position from `from` where the anchor stands.
  const auto find = [&](std::size_t from) -> std::size_t {
    if constexpr (Fold) {
      const unsigned char a = ascii_lower(anchor);
      for (std::size_t k = from; k < t.size(); ++k) {
        if (ascii_lower(t[k]) == a) return k;
      }
      return std::string_view::npos;
    } else {
      return t.find(anchor, from);
    }
  };
  while (ti < t.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '%') {
        restart_token = ++pi;
        restart_text = ti;
        // A run followed by an ASCII literal can only end where that byte is;
        // an ASCII byte always starts a character.
        anchor =
            pi < p.size() && p[pi] != '%' && p[pi] != '_' && p[pi] != '\\' && static_cast<unsigned char>(p[pi]) < 0x80
                ? p[pi]
                : '\0';
        if (anchor != '\0') {
          restart_text = find(restart_text);
          if (restart_text == std::string_view::npos) return false;
          ti = restart_text;
        }
        continue;
      }
      if (c == '_') {
        ti += char_len(t, ti);
        ++pi;
        continue;
      }
      std::size_t lit = pi;
      if (c == '\\' && pi + 1 < p.size()) ++lit;
      if (static_cast<unsigned char>(p[lit]) < 0x80) {
        if (same(p[lit], t[ti])) {
          ++ti;
          pi = lit + 1;
          continue;
        }
      } else {
        const std::size_t len = char_len(p, lit);
        if (char_len(t, ti) == len && t.compare(ti, len, p.substr(lit, len)) == 0) {
          ti += len;
          pi = lit + len;
          continue;
        }
      }
    }
    if (restart_token == std::string_view::npos) return false;
    pi = restart_token;
    restart_text += char_len(t, restart_text);
    if (anchor != '\0') {
      restart_text = find(restart_text);
      if (restart_text == std::string_view::npos) return false;
    }
    ti = restart_text;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

}  // namespace

std::expected<Coll, error::ExecError> Coll::resolve(const coll::Collation& c) {
  if (c.kind == coll::Collation::Kind::Unresolved) {
    return std::unexpected(
        error::ExecError::unsupported("an unresolved collation reached the executor (run typing::resolve first)"));
  }
  return Coll(c.case_mode);
}

std::vector<std::uint32_t> Coll::units(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) out.push_back(decode(text, i, len));
  return out;
}

std::strong_ordering Coll::compare(std::string_view left, std::string_view right) const {
  if (mode_ == coll::CaseMode::AsciiInsensitive) return ascii_ci_compare(left, right);
  if (mode_ == coll::CaseMode::Sensitive) {
    // Unsigned bytes: UTF-8 byte order is code-point order.
    const int c = left.compare(right);
    return c == 0 ? std::strong_ordering::equal : c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const coll::FoldedText l = coll::fold(mode_, left);
  const coll::FoldedText r = coll::fold(mode_, right);
  const std::string_view a = l.view();
  const std::string_view b = r.view();
  const std::size_t n = std::min(a.size(), b.size());
  // Unsigned bytes: UTF-8 byte order is code-point order.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

bool Coll::starts_with(std::string_view text, std::string_view prefix) const {
  const coll::FoldedText t = coll::fold(mode_, text);
  const coll::FoldedText p = coll::fold(mode_, prefix);
  return t.view().starts_with(p.view());
}

bool Coll::ends_with(std::string_view text, std::string_view suffix) const {
  const coll::FoldedText t = coll::fold(mode_, text);
  const coll::FoldedText s = coll::fold(mode_, suffix);
  return t.view().ends_with(s.view());
}

bool Coll::contains(std::string_view text, std::string_view part) const {
  const coll::FoldedText ft = coll::fold(mode_, text);
  const coll::FoldedText fp = coll::fold(mode_, part);
  // Every byte below 0x80 is a code point of its own (`decode`), and no other
  // byte is part of one: an ASCII part matches code points where it matches
  // bytes, whatever else the text holds.
  if (ascii(fp.view())) return ft.view().find(fp.view()) != std::string_view::npos;
  return index_of(text, part).has_value();
}

std::optional<std::size_t> Coll::index_of(std::string_view text, std::string_view part) const {
  const coll::FoldedText ft = coll::fold(mode_, text);
  const coll::FoldedText fp = coll::fold(mode_, part);
  if (ascii(ft.view()) && ascii(fp.view())) {
    // Each character is one byte: the byte position is the character index.
    const std::size_t at = ft.view().find(fp.view());
    if (at == std::string_view::npos) return std::nullopt;
    return at;
  }
  const std::vector<std::uint32_t> t = units(ft.view());
  const std::vector<std::uint32_t> p = units(fp.view());
  if (p.empty()) return 0;
  if (p.size() > t.size()) return std::nullopt;
  for (std::size_t start = 0; start + p.size() <= t.size(); ++start) {
    if (std::equal(p.begin(), p.end(), t.begin() + static_cast<std::ptrdiff_t>(start))) return start;
  }
  return std::nullopt;
}

bool Coll::like(std::string_view text, std::string_view pattern) const {
  if (mode_ == coll::CaseMode::Sensitive) return like_bytes<false>(text, pattern);
  if (mode_ == coll::CaseMode::AsciiInsensitive) return like_bytes<true>(text, pattern);
  const coll::FoldedText ft = coll::fold(mode_, text);
  const coll::FoldedText fp = coll::fold(mode_, pattern);
  const std::vector<std::uint32_t> t = units(ft.view());
  const std::vector<Token> p = tokens(units(fp.view()));
  std::size_t ti = 0;
  std::size_t pi = 0;
  // The last any-run token seen and the text position it has swallowed up to.
  std::optional<std::size_t> restart_token;
  std::size_t restart_text = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      const Token& tok = p[pi];
      if (tok.kind == Token::Kind::AnyRun) {
        restart_token = pi;
        restart_text = ti;
        ++pi;
        continue;
      }
      if (tok.kind == Token::Kind::AnyOne || tok.cp == t[ti]) {
        ++ti;
        ++pi;
        continue;
      }
    }
    if (!restart_token) return false;
    pi = *restart_token + 1;
    ti = ++restart_text;
  }
  while (pi < p.size() && p[pi].kind == Token::Kind::AnyRun) ++pi;
  return pi == p.size();
}

}  // namespace velid_webdata_residual::collate
