// Filter texts arrive from outside. Whatever the bytes, the scanner must give
// a token list that covers every byte but spaces and tabs exactly once, with
// kinds 0 to 25, and its name tokens must hold only name characters where the
// name classes say so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velid-webdata/odata_query/lexer.h"
#include "velid-webdata/odata_query/lexer_names.h"

namespace lx = velid_webdata_odata_query::lexer;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A name from p to end: a start character, then continuation characters.
// Returns where the name stops (at end when the whole range is one name).
std::size_t name_end(const unsigned char* t, std::size_t p, std::size_t end) {
  const std::size_t first = lx::match_name_start(t + p, end - p);
  if (first == 0) return p;
  p += first;
  while (p < end) {
    const std::size_t k = lx::match_name_continue(t + p, end - p);
    if (k == 0) break;
    p += k;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const unsigned char* t = data;
  const bool utf8 = valid_utf8(t, size);
  const std::vector<lx::Token> tokens = lx::lex(text);

  std::uint64_t pos = 0;
  for (const lx::Token& tok : tokens) {
    check(tok.start < tok.end && tok.end <= size);
    check(static_cast<unsigned>(tok.kind) <= 25);
    for (; pos < tok.start; ++pos) check(t[pos] == ' ' || t[pos] == '\t');
    pos = tok.end;
    if (utf8) {
      check((t[tok.start] & 0xC0) != 0x80);
      check(tok.end == size || (t[tok.end] & 0xC0) != 0x80);
    }
    const std::size_t s = tok.start;
    const std::size_t e = tok.end;
    switch (tok.kind) {
      case lx::Tok::Ident: check(name_end(t, s, e) == e); break;
      case lx::Tok::QualifiedIdent: {
        // Segments joined by single dots, at most one trailing dot.
        std::size_t p = name_end(t, s, e);
        check(p > s && p < e);
        int segments = 1;
        while (p < e) {
          check(t[p] == '.');
          if (p + 1 == e) break;
          const std::size_t q = name_end(t, p + 1, e);
          check(q > p + 1);
          p = q;
          ++segments;
        }
        check(segments >= 2);
        break;
      }
      case lx::Tok::AtIdent: {
        check(t[s] == '@');
        std::size_t p = name_end(t, s + 1, e);
        check(p > s + 1);
        bool qualified = false;
        while (p < e) {
          check(!qualified && (t[p] == '.' || t[p] == '#'));
          qualified = t[p] == '#';
          const std::size_t q = name_end(t, p + 1, e);
          check(q > p + 1);
          p = q;
        }
        break;
      }
      case lx::Tok::DollarIdent: check(t[s] == '$' && e > s + 1); break;
      case lx::Tok::String:
      case lx::Tok::TypedLiteral: check(t[e - 1] == '\''); break;
      case lx::Tok::JsonString: check(t[s] == '"' && t[e - 1] == '"' && e > s + 1); break;
      default: break;
    }
  }
  for (; pos < size; ++pos) check(t[pos] == ' ' || t[pos] == '\t');

  // A token is read from its start alone: scanning again from any token's
  // start gives the same token.
  for (std::size_t i = 0; i < tokens.size() && i < 8; ++i) {
    lx::ScanState st;
    st.text = t;
    st.len = size;
    st.start = st.cursor = tokens[i].start;
    lx::lex_token(st);
    const auto kind = st.outcome == lx::kErrorOutcome ? lx::Tok::Error : static_cast<lx::Tok>(st.outcome);
    check(st.start == tokens[i].start && st.cursor == tokens[i].end && kind == tokens[i].kind);
  }
  return 0;
}
