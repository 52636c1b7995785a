#include "velid-webdata/ir/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "velid-webdata/ir/internal/shortest_double.h"

namespace velid_webdata_ir::decimal {

namespace {

constexpr int128::u128 kMax = Decimal::kMaxMagnitude;

constexpr std::array<int128::u128, 39> make_pow10() {
  std::array<int128::u128, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<int128::u128, 39> kPow10 = make_pow10();

// The largest v for which v * 10^k fits in 128 bits.
constexpr std::array<int128::u128, 39> make_scale_limits() {
  std::array<int128::u128, 39> l{};
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = ~static_cast<int128::u128>(0) / kPow10[i];
  return l;
}
constexpr std::array<int128::u128, 39> kScaleLimit = make_scale_limits();

// Multiplies v by 10^k; false when the result would not fit in 128 bits.
// A table bound instead of a checked 128-bit multiply keeps the hot path free
// of library calls.
inline bool scale_up(int128::u128& v, std::uint32_t k) {
  if (k == 0) return true;
  if (k >= kPow10.size()) return v == 0;
  if (v > kScaleLimit[k]) return false;
  v *= kPow10[k];
  return true;
}

// (kMax + 1) / 10^k: a quotient below it takes k more places without
// passing kMax.
constexpr std::array<int128::u128, 10> make_place_limits() {
  std::array<int128::u128, 10> l{};
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = (kMax + 1) / kPow10[i];
  return l;
}
constexpr std::array<int128::u128, 10> kPlaceLimit = make_place_limits();

// The most places one step of the long division takes: a remainder below
// 2^96 times 10^9 stays below 2^126.
constexpr int kPlacesPerStep = 9;

// n / d and n % d where the quotient is known to fit 64 bits. A divisor of
// at most 64 bits then takes one hardware division instead of two library
// calls.
inline std::uint64_t div_small_quotient(int128::u128 n, int128::u128 d, int128::u128& rem) {
#if defined(__x86_64__)
  if ((d >> 64) == 0) {
    std::uint64_t q = 0;
    std::uint64_t r = 0;
    __asm__("divq %4"
            : "=a"(q), "=d"(r)
            : "a"(static_cast<std::uint64_t>(n)), "d"(static_cast<std::uint64_t>(n >> 64)),
              "rm"(static_cast<std::uint64_t>(d)));
    rem = r;
    return q;
  }
#endif
  const int128::u128 q = n / d;
  rem = n - q * d;
  return static_cast<std::uint64_t>(q);
}

// A 192-bit unsigned number in three 64-bit limbs, low first: wide enough for
// the product of two magnitudes.
struct U192 {
  std::uint64_t w[3] = {0, 0, 0};

  static U192 mul(int128::u128 a, int128::u128 b) {  // a, b < 2^96
    const auto a0 = static_cast<std::uint64_t>(a);
    const auto a1 = static_cast<std::uint64_t>(a >> 64);
    const auto b0 = static_cast<std::uint64_t>(b);
    const auto b1 = static_cast<std::uint64_t>(b >> 64);
    U192 r;
    const int128::u128 p00 = static_cast<int128::u128>(a0) * b0;
    const int128::u128 mid = static_cast<int128::u128>(a0) * b1 + static_cast<int128::u128>(a1) * b0 + (p00 >> 64);
    const int128::u128 p11 = static_cast<int128::u128>(a1) * b1;  // < 2^64
    r.w[0] = static_cast<std::uint64_t>(p00);
    r.w[1] = static_cast<std::uint64_t>(mid);
    r.w[2] = static_cast<std::uint64_t>((mid >> 64) + p11);
    return r;
  }
  bool fits96() const { return w[2] == 0 && (w[1] >> 32) == 0; }
  int128::u128 low128() const { return (static_cast<int128::u128>(w[1]) << 64) | w[0]; }
  // Divides in place by d (d > 0); returns the remainder.
  std::uint64_t divmod(std::uint64_t d) {
    int128::u128 rem = 0;
    for (int i = 2; i >= 0; --i) {
      const int128::u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
};

// What was dropped below the kept digits, as rounding needs it.
enum class Rest : std::uint8_t { Zero, Below, Half, Above };

Rest merge_rest(std::uint64_t r, std::uint64_t divisor, Rest older) {
  const std::uint64_t half = divisor / 2;  // divisors are powers of ten, so even
  if (r > half) return Rest::Above;
  if (r == half) return older == Rest::Zero ? Rest::Half : Rest::Above;
  return (r != 0 || older != Rest::Zero) ? Rest::Below : Rest::Zero;
}

void drop_digits(U192& q, Rest& rest, std::uint32_t k) {
  while (k > 0) {
    const std::uint32_t step = k > 19 ? 19 : k;
    const auto d = static_cast<std::uint64_t>(kPow10[step]);
    rest = merge_rest(q.divmod(d), d, rest);
    k -= step;
  }
}

std::optional<Decimal> add_impl(const Decimal& a, const Decimal& b, bool negate_b) {
  const std::uint32_t sa = a.scale();
  const std::uint32_t sb = b.scale();
  const std::uint32_t s = sa > sb ? sa : sb;
  int128::u128 ma = a.magnitude();
  int128::u128 mb = b.magnitude();
  // Aligning beyond 128 bits means the exact result needs more than 96 bits:
  // the other operand is below 2^96 and cannot bring it back.
  if (!scale_up(ma, s - sa) || !scale_up(mb, s - sb)) return std::nullopt;
  const bool na = a.negative();
  const bool nb = b.negative() != negate_b && !b.is_zero();
  int128::u128 m;
  bool neg;
  if (na == nb) {
    m = ma + mb;
    if (m < ma) return std::nullopt;  // wrapped past 128 bits
    neg = na;
  } else if (ma >= mb) {
    m = ma - mb;
    neg = na;
  } else {
    m = mb - ma;
    neg = nb;
  }
  if (m > kMax) return std::nullopt;
  return Decimal::from_parts(m, s, neg && m != 0);
}

std::string digits_of(int128::u128 v) { return int128::u128_to_string(v); }

}  // namespace

Decimal Decimal::raw(int128::u128 magnitude, std::uint32_t scale, bool negative) {
  Decimal d;
  d.lo_ = static_cast<std::uint32_t>(magnitude);
  d.mid_ = static_cast<std::uint32_t>(magnitude >> 32);
  d.hi_ = static_cast<std::uint32_t>(magnitude >> 64);
  d.flags_ = (scale << 16) | ((negative && magnitude != 0) ? 0x80000000u : 0u);
  return d;
}

std::optional<Decimal> Decimal::from_parts(int128::u128 magnitude, std::uint32_t scale, bool negative) {
  if (magnitude > kMax || scale > kMaxScale) return std::nullopt;
  return raw(magnitude, scale, negative);
}

std::optional<Decimal> Decimal::make(int128::i128 mantissa, std::uint32_t scale) {
  const bool neg = mantissa < 0;
  // Negating the most negative 128-bit number is avoided by the unsigned form.
  const int128::u128 mag =
      neg ? static_cast<int128::u128>(0) - static_cast<int128::u128>(mantissa) : static_cast<int128::u128>(mantissa);
  return from_parts(mag, scale, neg);
}

Decimal Decimal::from_i64(std::int64_t v) {
  const bool neg = v < 0;
  const int128::u128 mag = neg ? static_cast<int128::u128>(0) - static_cast<int128::u128>(static_cast<int128::i128>(v))
                               : static_cast<int128::u128>(v);
  return raw(mag, 0, neg);
}

std::expected<Decimal, ParseDecimalError> Decimal::from_str(std::string_view text) {
  const ParseDecimalError err;
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  int128::u128 m = 0;
  std::size_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++int_digits) {
    m = m * 10 + static_cast<unsigned>(text[i] - '0');
    if (m > kMax) return std::unexpected(err);
  }
  if (int_digits == 0) return std::unexpected(err);
  std::uint32_t scale = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (++scale > kMaxScale) return std::unexpected(err);
      m = m * 10 + static_cast<unsigned>(text[i] - '0');
      if (m > kMax) return std::unexpected(err);
    }
    if (scale == 0) return std::unexpected(err);
  }
  if (i != text.size()) return std::unexpected(err);
  return raw(m, scale, neg);
}

std::optional<Decimal> Decimal::from_f64_shortest(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const velid_webdata_ir::internal::ShortestDigits sd = velid_webdata_ir::internal::shortest_digits(x);
  int128::u128 m = 0;
  for (char c : sd.digits) m = m * 10 + static_cast<unsigned>(c - '0');
  const int n = static_cast<int>(sd.digits.size());
  const bool plain = sd.digits == "0" || (sd.exponent >= -4 && sd.exponent < 16);
  // Fractional digits of the debugging text: the plain form keeps at least one.
  int scale = n - 1 - sd.exponent;
  int pad = 0;
  if (plain && scale < 1) {
    pad = 1 - scale;
    scale = 1;
  } else if (!plain && scale < 0) {
    pad = -scale;
    scale = 0;
  }
  if (scale > static_cast<int>(kMaxScale)) return std::nullopt;
  if (!scale_up(m, static_cast<std::uint32_t>(pad))) return std::nullopt;
  return from_parts(m, static_cast<std::uint32_t>(scale), sd.negative);
}

std::string Decimal::to_string() const {
  std::string digits = digits_of(magnitude());
  const std::uint32_t s = scale();
  if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
  if (s > 0) digits.insert(digits.size() - s, 1, '.');
  if (negative()) digits.insert(0, 1, '-');
  return digits;
}

std::string Decimal::debug_string() const { return "Decimal(" + to_string() + ")"; }

std::size_t hash_value(const Decimal& d) {
  const auto w = d.words();
  std::size_t h = 0xCBF29CE484222325ULL;
  for (auto x : w) h = (h ^ x) * 0x100000001B3ULL;
  return h;
}

std::optional<Decimal> internal::checked_add_general(const Decimal& a, const Decimal& b) {
  return add_impl(a, b, false);
}
std::optional<Decimal> checked_sub(const Decimal& a, const Decimal& b) { return add_impl(a, b, true); }

std::optional<Decimal> internal::checked_mul_general(const Decimal& a, const Decimal& b) {
  const bool neg = a.negative() != b.negative();
  const std::uint32_t s = a.scale() + b.scale();
  U192 q = U192::mul(a.magnitude(), b.magnitude());
  if (s <= Decimal::kMaxScale && q.fits96()) return Decimal::from_parts(q.low128(), s, neg);
  // Keep as many places as fit, at most 28, rounding the rest half to even.
  std::uint32_t t = s < Decimal::kMaxScale ? s : Decimal::kMaxScale;
  Rest rest = Rest::Zero;
  drop_digits(q, rest, s - t);
  while (!q.fits96()) {
    if (t == 0) return std::nullopt;
    drop_digits(q, rest, 1);
    --t;
  }
  for (;;) {
    const int128::u128 v = q.low128();
    const bool up = rest == Rest::Above || (rest == Rest::Half && (v & 1) != 0);
    if (v + (up ? 1 : 0) <= kMax) return Decimal::from_parts(v + (up ? 1 : 0), t, neg);
    if (t == 0) return std::nullopt;
    drop_digits(q, rest, 1);
    --t;
  }
}

std::optional<Decimal> checked_div(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return std::nullopt;
  const bool neg = a.negative() != b.negative();
  const int128::u128 mb = b.magnitude();
  const int s1 = static_cast<int>(a.scale());
  const int s2 = static_cast<int>(b.scale());
  const int preferred = s1 > s2 ? s1 - s2 : 0;
  // Long division: q = floor(|a/b| * 10^t), r the remainder. The first
  // exact quotient at or above the preferred scale wins; otherwise the last
  // place that fits is rounded half to even. Up to nine places a step while
  // the quotient cannot pass 96 bits, one at a time near that limit.
  int t = s1 - s2;
  int128::u128 q = a.magnitude() / mb;
  int128::u128 r = a.magnitude() % mb;
  bool have_last = false;
  int128::u128 last_q = 0;
  int128::u128 last_r = 0;
  int last_t = 0;
  for (;;) {
    if (q > kMax) {
      if (t <= 0) return std::nullopt;  // the integer part alone needs more than 96 bits
      break;
    }
    if (t >= 0) {
      have_last = true;
      last_q = q;
      last_r = r;
      last_t = t;
      if (t >= preferred && r == 0) {
        // The step may have run past the first exact place: its trailing
        // zeros go, down to the preferred scale. (They never reach the
        // step's start, whose remainder was not zero.)
        while (t > preferred && q % 10 == 0) {
          q /= 10;
          --t;
        }
        return Decimal::from_parts(q, static_cast<std::uint32_t>(t), neg);
      }
      if (t == static_cast<int>(Decimal::kMaxScale)) break;
    }
    int k = std::min(kPlacesPerStep, static_cast<int>(Decimal::kMaxScale) - t);
    while (k > 1 && q >= kPlaceLimit[static_cast<std::size_t>(k)]) --k;
    int128::u128 rem = 0;
    const std::uint64_t digits = div_small_quotient(r * kPow10[static_cast<std::size_t>(k)], mb, rem);
    q = q * kPow10[static_cast<std::size_t>(k)] + digits;
    r = rem;
    t += k;
  }
  if (!have_last) return std::nullopt;
  const int128::u128 twice = last_r * 2;
  const bool up = twice > mb || (twice == mb && (last_q & 1) != 0);
  if (last_q + (up ? 1 : 0) <= kMax) {
    return Decimal::from_parts(last_q + (up ? 1 : 0), static_cast<std::uint32_t>(last_t), neg);
  }
  if (last_t == 0) return std::nullopt;
  // One place fewer: the dropped part is (last digit * b + r) over 10 * b.
  const int128::u128 q1 = last_q / 10;
  const int128::u128 rem = (last_q % 10) * mb + last_r;
  const int128::u128 div = mb * 10;
  const bool up1 = rem * 2 > div || (rem * 2 == div && (q1 & 1) != 0);
  return Decimal::from_parts(q1 + (up1 ? 1 : 0), static_cast<std::uint32_t>(last_t - 1), neg);
}

std::optional<Decimal> checked_rem(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return std::nullopt;
  const std::uint32_t sa = a.scale();
  const std::uint32_t sb = b.scale();
  const int128::u128 ma = a.magnitude();
  const int128::u128 mb = b.magnitude();
  int128::u128 r;
  std::uint32_t s;
  if (sa >= sb) {
    s = sa;
    int128::u128 mb_aligned = mb;
    // A divisor beyond 128 bits is larger than |a|, which is then the remainder.
    r = scale_up(mb_aligned, sa - sb) ? ma % mb_aligned : ma;
  } else {
    s = sb;
    r = ma % mb;
    for (std::uint32_t i = sa; i < sb; ++i) r = (r * 10) % mb;
  }
  return Decimal::from_parts(r, s, a.negative() && r != 0);
}

std::optional<Decimal> round_to_scale(const Decimal& d, std::uint32_t scale) {
  if (scale > Decimal::kMaxScale) return std::nullopt;
  int128::u128 m = d.magnitude();
  std::uint32_t s = d.scale();
  if (s > scale) {
    const int128::u128 p = kPow10[s - scale];
    const int128::u128 rem = m % p;
    m /= p;
    if (rem * 2 >= p) ++m;  // half away from zero
    s = scale;
  }
  while (s < scale && m * 10 <= kMax) {
    m *= 10;
    ++s;
  }
  return Decimal::from_parts(m, s, d.negative());
}

std::optional<std::int64_t> to_i64_rounded(const Decimal& d) {
  const auto r = round_to_scale(d, 0);
  const int128::u128 m = r->magnitude();
  if (r->negative()) {
    if (m > (static_cast<int128::u128>(1) << 63)) return std::nullopt;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(m));
  }
  if (m > static_cast<int128::u128>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(m);
}

std::optional<int128::u128> to_u128_rounded(const Decimal& d) {
  const auto r = round_to_scale(d, 0);
  if (r->negative() && !r->is_zero()) return std::nullopt;
  return r->magnitude();
}

double to_f64(const Decimal& d) {
  // Through the text, so the conversion is correctly rounded.
  const std::string text = d.to_string();
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::uint32_t integer_digits(const Decimal& d) {
  const int128::u128 ip = d.magnitude() / kPow10[d.scale()];
  if (ip == 0) return 0;
  return static_cast<std::uint32_t>(digits_of(ip).size());
}

std::strong_ordering cmp_value(const Decimal& a, const Decimal& b) {
  const bool az = a.is_zero();
  const bool bz = b.is_zero();
  if (az && bz) return std::strong_ordering::equal;
  const int sa = az ? 0 : (a.negative() ? -1 : 1);
  const int sb = bz ? 0 : (b.negative() ? -1 : 1);
  if (sa != sb) return sa <=> sb;
  int128::u128 ma = a.magnitude();
  int128::u128 mb = b.magnitude();
  const std::uint32_t s = a.scale() > b.scale() ? a.scale() : b.scale();
  const bool a_big = !scale_up(ma, s - a.scale());
  const bool b_big = !scale_up(mb, s - b.scale());
  std::strong_ordering mag = a_big ? std::strong_ordering::greater : b_big ? std::strong_ordering::less : ma <=> mb;
  if (sa < 0)
    mag = std::is_lt(mag) ? std::strong_ordering::greater : std::is_gt(mag) ? std::strong_ordering::less : mag;
  return mag;
}

std::string DecimalFit::debug_string() const {
  return kind == Kind::Scale ? "Scale(" + std::to_string(scale) + ")" : "Precision(" + std::to_string(precision) + ")";
}

std::expected<Decimal, DecimalFit> fit_facets(const Decimal& d, std::optional<std::uint32_t> precision,
                                              std::optional<std::uint32_t> scale) {
  Decimal result = d;
  if (scale) {
    std::optional<Decimal> r;
    if (*scale <= Decimal::kMaxScale) r = round_to_scale(d, *scale);
    if (r && std::is_eq(cmp_value(*r, d))) {
      result = *r;
    } else if (d.scale() > *scale) {
      return std::unexpected(DecimalFit{DecimalFit::Kind::Scale, *scale, 0});
    }
  }
  // A zero has no digits before the point: it fits every precision, as it does
  // when a decimal is fitted to a column type.
  if (precision && !d.is_zero()) {
    const auto n = static_cast<std::int64_t>(digits_of(d.magnitude()).size()) - d.scale();
    const std::int64_t allowed =
        scale ? static_cast<std::int64_t>(*precision) - static_cast<std::int64_t>(*scale) : *precision;
    if (n > allowed) return std::unexpected(DecimalFit{DecimalFit::Kind::Precision, 0, allowed});
  }
  return result;
}

}  // namespace velid_webdata_ir::decimal
