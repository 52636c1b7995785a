// Balanced scanning of request text: where a character stands at parenthesis
// depth 0 outside quotes, and splitting at such characters.
//
//   scan::split("a,b(c,d),'e,f'", ',', scan::Mode::Default)  // {"a", "b(c,d)", "'e,f'"}
//
// Default mode (key predicates, $expand items and options): a quote, written
// or as %27, opens and closes a string anywhere; a doubled quote stays inside.
// Path mode (resource paths): quotes count only inside parentheses, so
// `Items/O'Neil` is one segment text. In both modes a `)` without its `(`, an
// unclosed `(` or an unclosed string is `Unbalanced`. One pass, no allocation
// beyond the result.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

namespace velid_webdata_odata::scan {

enum class Mode : unsigned char { Path, Default };

struct Unbalanced {
  friend bool operator==(Unbalanced, Unbalanced) = default;
};

// Positions of `ch` at depth 0 outside quotes; only the first when `first_only`.
std::expected<std::vector<std::size_t>, Unbalanced> top_level(std::string_view text, char ch, bool first_only,
                                                              Mode mode);

// n separators give n+1 pieces, possibly empty.
std::expected<std::vector<std::string_view>, Unbalanced> split(std::string_view text, char sep, Mode mode);

}  // namespace velid_webdata_odata::scan
