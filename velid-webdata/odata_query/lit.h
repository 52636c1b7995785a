// The literal scanners: each turns the text of one literal token into an IR
// value or refuses it with a fixed message and a byte offset into the text it
// was given. The lexer has fixed each token's outline; the scanners check what
// it cannot (ranges, padding, unit order, calendar validity, representability)
// and also refuse, never misbehave on, text of any other outline. They keep no
// state and depend on no locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velid-webdata/ir/value.h"

namespace velid_webdata_odata_query::lit {

struct LitError {
  std::string message;
  std::uint64_t offset = 0;
  friend bool operator==(const LitError&, const LitError&) = default;
};

template <class T>
using Result = std::expected<T, LitError>;

// A time of day. A leap second (second 60) is second 59 with 10^9 added to the
// nanoseconds, so `nanos` reaches 1,999,999,999 only in a minute's 59th second.
struct TimeParts {
  std::uint32_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const TimeParts&, const TimeParts&) = default;
};

// A `Number` token (one leading `+` or `-` allowed): Int64 when it fits, a
// double when it has an exponent (underflow gives 0), otherwise an exact
// decimal of at most 28 significant digits.
Result<velid_webdata_ir::value::Value> number(std::string_view text);
// A quoted `String` token; `''` stands for one quote. Never refuses.
velid_webdata_ir::value::Value string(std::string_view text);
// YYYY-MM-DD with a signed year of -262143..262142.
Result<velid_webdata_ir::value::Date> date_parts(std::string_view text);
// HH:MM, HH:MM:SS, HH:MM:SS.fraction (at most 12 digits, nanosecond precision).
Result<TimeParts> time_parts(std::string_view text);
// date `T` time, then `Z` or an offset +HH:MM; the instant is kept in UTC.
Result<velid_webdata_ir::value::Value> date_time_offset(std::string_view text);
Result<velid_webdata_ir::value::Value> guid(std::string_view text);
// The body between the quotes of binary'...': base64url, padding optional but exact.
Result<velid_webdata_ir::value::Value> binary(std::string_view body);
// The body between the quotes of duration'...': [-]P[nD][T[nH][nM][n[.f]S]].
Result<velid_webdata_ir::value::Value> duration(std::string_view body);
// The body between the quotes of geography'...'/geometry'...': syntax only.
// GeometryCollection nesting is bounded by `max_depth`.
Result<void> geo_syntax(std::string_view body, std::uint16_t max_depth = 64);

}  // namespace velid_webdata_odata_query::lit
