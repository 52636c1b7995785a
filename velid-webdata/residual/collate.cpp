#include "velid-webdata/residual/collate.h"

#include <algorithm>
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
  if (mode_ == coll::CaseMode::AsciiInsensitive) {
    // ASCII letters folded as they are met: the same order as folding both
    // texts first, with nothing copied (sorts compare each text many times).
    const std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto a = static_cast<unsigned char>(left[i]);
      auto b = static_cast<unsigned char>(right[i]);
      if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
      if (a != b) return a < b ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return left.size() <=> right.size();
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

std::optional<std::size_t> Coll::index_of(std::string_view text, std::string_view part) const {
  const coll::FoldedText ft = coll::fold(mode_, text);
  const coll::FoldedText fp = coll::fold(mode_, part);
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
