/*
 * Orders values, decides comparison operators and turns values into hashable keys. sem_cmp holds
 * the ordering rules for two non-null values; sort_cmp adds a place for NaN, and compare adds null
 * handling to reach a three-valued truth. norm_key reduces a value to a NormKey in which equal
 * numbers of different types can meet, such as int64 1 and decimal 1.0, and KeyHash feeds such
 * keys to a seeded Sip. Changing what counts as equal in one path calls for a look at the other.
 */
#include "velid-webdata/residual/cmp.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <compare>
#include <cstring>
#include <random>

#include "velid-webdata/ir/types.h"

namespace velid_webdata_residual::cmp {

namespace {

namespace ir = velid_webdata_ir;
using ir::value::Value;
using K = Value::Kind;
using ir::int128::i128;
using ir::int128::u128;

// The one bit pattern that stands for NaN in keys, whatever sign or payload the value had.
constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ULL;

Ordering from(std::strong_ordering o) {
  if (std::is_lt(o)) return Ordering::Less;
  if (std::is_gt(o)) return Ordering::Greater;
  return Ordering::Equal;
}

template <class T>
Ordering three_way(const T& a, const T& b) {
  return from(a <=> b);
}

// NaN has to be caught first: both < and > are false for it, so it would otherwise fall through to
// Equal.
Ordering from_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Ordering::Unordered;
  if (a < b) return Ordering::Less;
  if (a > b) return Ordering::Greater;
  return Ordering::Equal;
}

// UInt128 is left out, so comparing one with a double ends in an error instead of a rounded
// answer.
std::optional<double> as_double(const Value& v) {
  switch (v.kind()) {
    case K::Int64: return static_cast<double>(v.as_int64());
    case K::Decimal: return ir::decimal::to_f64(v.as_decimal());
    case K::Double: return v.as_double();
    default: return std::nullopt;
  }
}

bool is_int_or_decimal(K k) { return k == K::Int64 || k == K::Decimal; }

// Callers must have checked is_int_or_decimal, since any other kind would be read as a decimal.
ir::decimal::Decimal as_decimal(const Value& v) {
  return v.kind() == K::Int64 ? ir::decimal::Decimal::from_i64(v.as_int64()) : v.as_decimal();
}

// Seconds of a UTC instant split into a day and seconds of that day.
NormKey::DateTime utc_parts(const ir::value::DateTimeOffset& t) {
  std::int64_t days = t.utc_secs / 86400;
  std::int64_t secs = t.utc_secs % 86400;
  // Division truncates toward zero, so instants before the epoch need a step back: second -1 gives
  // day 0 and -1, corrected to day -1 and 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The UTC offset is left out, so the same instant written with two offsets yields one key.
  return {static_cast<std::int32_t>(days), static_cast<std::uint32_t>(secs), t.nanos};
}

error::ExecError cannot_compare(const Value& l, const Value& r) {
  return error::ExecError::eval("cannot compare " + type_name(l) + " with " + type_name(r) +
                                " (the typing pass should have rejected this)");
}

// The key stores raw bits, so doubles that should match but differ in bits, the two zeros and the
// many NaNs, are brought to one form first.
NormKey float_key(double d) {
  if (std::isnan(d)) return {NormKey::Float{kQuietNan}};
  if (d == 0.0) d = 0.0;  // -0.0 meets 0.0
  return {NormKey::Float{std::bit_cast<std::uint64_t>(d)}};
}

// SipHash-1-3 over a byte stream, fed one key at a time.
class Sip {
 public:
  // The constants are SipHash's standard initial state, and each half of the key is mixed into two
  // of the four words.
  Sip(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Input is gathered into 8-byte words, so the hash depends on the byte stream and not on how it
  // was split: 3 bytes followed by 5 equal one write of 8. Bytes are copied in the machine's own
  // order.
  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += n;
    while (n > 0) {
      const std::size_t take = std::min<std::size_t>(8 - fill_, n);
      std::memcpy(reinterpret_cast<unsigned char*>(&tail_) + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ == 8) {
        absorb(tail_);
        // Finish relies on the unfilled bytes of the word being zero.
        tail_ = 0;
        fill_ = 0;
      }
    }
  }
  // Hashes the object's raw bytes, so T must have no padding, or equal values could hash
  // differently.
  template <class T>
  void put(const T& v) {
    write(&v, sizeof v);
  }
  // The length goes first so that neighbouring texts cannot run together: "ab" then "c" differs
  // from "a" then "bc".
  void bytes(std::string_view s) {
    put(static_cast<std::uint64_t>(s.size()));
    write(s.data(), s.size());
  }

  // At most 7 bytes are pending here, which leaves the top byte free for the length modulo 256.
  // The call changes the state, so a Sip gives one hash and is then spent.
  std::uint64_t finish() {
    std::uint64_t last = tail_ | (static_cast<std::uint64_t>(total_ & 0xFF) << 56);
    absorb(last);
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }
  // The word enters v3_ before the round and v0_ after it; the single round is the 1 in
  // SipHash-1-3.
  void absorb(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  // Bytes waiting in tail_, from 0 to 7 between writes.
  std::size_t fill_ = 0;
  std::size_t total_ = 0;
};

// The fields of each key variant, in their declared order.
void feed_parts(Sip& /*h*/, const NormKey::Null& /*x*/) {}
void feed_parts(Sip& h, const NormKey::Bool& x) { h.put(x.value); }
void feed_parts(Sip& h, const NormKey::Num& x) {
  h.put(x.mantissa);
  h.put(x.scale);
}
void feed_parts(Sip& h, const NormKey::BigUnsigned& x) { h.put(x.value); }
void feed_parts(Sip& h, const NormKey::Float& x) { h.put(x.bits); }
void feed_parts(Sip& h, const NormKey::Text& x) { h.bytes(x.text); }
void feed_parts(Sip& h, const NormKey::Date& x) { h.put(x.days); }
void feed_parts(Sip& h, const NormKey::Time& x) {
  h.put(x.secs);
  h.put(x.nanos);
}
void feed_parts(Sip& h, const NormKey::DateTime& x) {
  h.put(x.days);
  h.put(x.secs);
  h.put(x.nanos);
}
void feed_parts(Sip& h, const NormKey::Duration& x) {
  h.put(x.secs);
  h.put(x.nanos);
}
void feed_parts(Sip& h, const NormKey::Guid& x) { h.write(x.bytes.data(), x.bytes.size()); }
void feed_parts(Sip& h, const NormKey::Binary& x) {
  // A null pointer is hashed exactly like an empty byte string.
  if (!x.bytes) {
    h.bytes({});
    return;
  }
  h.bytes(std::string_view(reinterpret_cast<const char*>(x.bytes->data()), x.bytes->size()));
}
// The type name is included so that the same number in two enum types gives different input.
void feed_parts(Sip& h, const NormKey::Enum& x) {
  h.bytes(x.type.view());
  h.put(x.value);
}

void feed(Sip& h, const NormKey& k) {
  // The variant's index leads, so keys of different kinds with the same field bytes do not feed
  // the same stream.
  h.put(static_cast<std::uint8_t>(k.v.index()));
  std::visit([&](const auto& x) { feed_parts(h, x); }, k.v);
}

}  // namespace

// The seed differs from call to call, so hashes are comparable only between copies of one KeyHash
// and must not be stored.
KeyHash KeyHash::random() {
  std::uint64_t seed[2] = {0, 0};
  auto* p = reinterpret_cast<unsigned char*>(seed);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues from
  // what it has; an EINTR simply tries again.
  while (got < sizeof seed) {
    const ssize_t n = ::getrandom(p + got, sizeof seed - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (an old kernel or a sandbox): the library's device.
      std::random_device rd;
      return KeyHash((static_cast<std::uint64_t>(rd()) << 32) | rd(), (static_cast<std::uint64_t>(rd()) << 32) | rd());
    }
  }
  return KeyHash(seed[0], seed[1]);
}

std::size_t KeyHash::operator()(const NormKey& k) const {
  Sip h(k0_, k1_);
  feed(h, k);
  return static_cast<std::size_t>(h.finish());
}

std::size_t KeyHash::operator()(const KeyList& ks) const {
  Sip h(k0_, k1_);
  // With the count in front, a list of one key is fed differently from the bare key, so the two
  // overloads are not interchangeable.
  h.put(static_cast<std::uint64_t>(ks.size()));
  for (const NormKey& k : ks) feed(h, k);
  return static_cast<std::size_t>(h.finish());
}

std::string type_name(const Value& v) { return ir::types::to_string(ir::value::type_of(v)); }

// Strips trailing zeros so that equal decimals have one form: 1.50, held as 150 at scale 2,
// becomes 15 at scale 1. Stopping at scale 0 leaves 100 as it is, matching the key of int64 100.
// Zero ends at scale 0 without a sign.
ir::decimal::Decimal normalize_decimal(const ir::decimal::Decimal& d) {
  u128 m = d.magnitude();
  std::uint32_t s = d.scale();
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  // Fewer digits at a smaller scale always fit.
  return *ir::decimal::Decimal::from_parts(m, s, d.negative() && m != 0);
}

// Neither side may be null: a null here is an error, not an ordering. Mixed numeric pairs are
// settled first, and after that both kinds must match.
std::expected<Ordering, error::ExecError> sem_cmp(const Value& l, const Value& r, const collate::Coll* coll) {
  const K lk = l.kind();
  const K rk = r.kind();
  if (lk == K::Int64 && rk == K::Int64) return three_way(l.as_int64(), r.as_int64());
  if (lk == K::UInt128 && rk == K::UInt128)
    return three_way(l.as<ir::value::U128>().get(), r.as<ir::value::U128>().get());
  if (lk == K::Int64 && rk == K::UInt128) {
    // A negative number must be settled before the cast, which would turn -1 into the largest
    // u128.
    if (l.as_int64() < 0) return Ordering::Less;
    return three_way(static_cast<u128>(l.as_int64()), r.as<ir::value::U128>().get());
  }
  if (lk == K::UInt128 && rk == K::Int64) {
    if (r.as_int64() < 0) return Ordering::Greater;
    return three_way(l.as<ir::value::U128>().get(), static_cast<u128>(r.as_int64()));
  }
  if (is_int_or_decimal(lk) && is_int_or_decimal(rk)) {
    return from(ir::decimal::cmp_value(as_decimal(l), as_decimal(r)));
  }
  // One double pulls the other side into double precision, so int64 9007199254740993 compares
  // equal to double 9007199254740992.
  if ((lk == K::Double || rk == K::Double)) {
    const std::optional<double> a = as_double(l);
    const std::optional<double> b = as_double(r);
    if (a && b) return from_double(*a, *b);
    return std::unexpected(cannot_compare(l, r));
  }
  if (lk != rk) return std::unexpected(cannot_compare(l, r));
  switch (lk) {
    case K::Boolean: return three_way(l.as_bool(), r.as_bool());
    case K::String:
      // There is no fallback to byte order; a missing collation is an error.
      if (coll == nullptr) {
        return std::unexpected(error::ExecError::eval("a string comparison without a collation reached the executor"));
      }
      return from(coll->compare(l.as_string().view(), r.as_string().view()));
    case K::Date: return three_way(l.as<ir::value::Date>().days, r.as<ir::value::Date>().days);
    case K::TimeOfDay: {
      const auto& a = l.as<ir::value::TimeOfDay>();
      const auto& b = r.as<ir::value::TimeOfDay>();
      return from(std::tie(a.secs, a.nanos) <=> std::tie(b.secs, b.nanos));
    }
    case K::DateTimeOffset: {
      const auto& a = l.as<ir::value::DateTimeOffset>();
      const auto& b = r.as<ir::value::DateTimeOffset>();
      // Only the instant counts, so equal moments with different offsets are Equal.
      return from(std::tie(a.utc_secs, a.nanos) <=> std::tie(b.utc_secs, b.nanos));
    }
    case K::Duration: {
      const auto& a = l.as<ir::value::Duration>();
      const auto& b = r.as<ir::value::Duration>();
      return from(std::tie(a.secs, a.nanos) <=> std::tie(b.secs, b.nanos));
    }
    case K::Guid: return from(l.as<ir::value::Guid>().bytes <=> r.as<ir::value::Guid>().bytes);
    case K::Binary: {
      const auto& a = *l.as_binary();
      const auto& b = *r.as_binary();
      const std::size_t n = std::min(a.size(), b.size());
      // The shared prefix is compared as unsigned bytes, and empty input skips memcmp since its
      // pointer may be null. On a tie the shorter value sorts first.
      const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
      if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
      return three_way(a.size(), b.size());
    }
    case K::Enum: {
      const auto& a = l.as<ir::value::EnumValue>();
      const auto& b = r.as<ir::value::EnumValue>();
      if (a.ty != b.ty) return std::unexpected(cannot_compare(l, r));
      return three_way(a.value, b.value);
    }
    default: return std::unexpected(cannot_compare(l, r));
  }
}

// Sorting needs a place for NaN, which sem_cmp leaves Unordered: it goes after the other numbers,
// and two NaNs are Equal.
std::expected<Ordering, error::ExecError> sort_cmp(const Value& l, const Value& r, const collate::Coll* coll) {
  auto o = sem_cmp(l, r, coll);
  if (!o || *o != Ordering::Unordered) return o;
  const bool ln = l.kind() == K::Double && std::isnan(l.as_double());
  const bool rn = r.kind() == K::Double && std::isnan(r.as_double());
  if (ln && !rn) return Ordering::Greater;
  if (rn && !ln) return Ordering::Less;
  return Ordering::Equal;
}

std::expected<Truth, error::ExecError> compare(ir::expr::CompareOp op, const Value& l, const Value& r,
                                               const collate::Coll* coll) {
  using Op = ir::expr::CompareOp;
  const auto truth = [](bool b) { return b ? Truth::True : Truth::False; };
  if (op == Op::NotDistinct || op == Op::Distinct) {
    const bool same = op == Op::NotDistinct;
    // Null is an ordinary value for these two operators, so they do not yield Unknown. For null
    // Distinct 1, "both null" is false and so is same, which makes the result True.
    if (l.is_null() || r.is_null()) return truth((l.is_null() && r.is_null()) == same);
    auto o = sem_cmp(l, r, coll);
    if (!o) return std::unexpected(std::move(o.error()));
    return truth((*o == Ordering::Equal) == same);
  }
  if (l.is_null() || r.is_null()) return Truth::Unknown;
  auto o = sem_cmp(l, r, coll);
  if (!o) return std::unexpected(std::move(o.error()));
  switch (op) {
    case Op::Eq: return truth(*o == Ordering::Equal);
    // Unordered is not Equal, so Ne is True when a NaN takes part, while the other five operators
    // here give False.
    case Op::Ne: return truth(*o != Ordering::Equal);
    case Op::Lt: return truth(*o == Ordering::Less);
    // Spelled as two tests because "not Greater" would let a NaN through.
    case Op::Le: return truth(*o == Ordering::Less || *o == Ordering::Equal);
    case Op::Gt: return truth(*o == Ordering::Greater);
    case Op::Ge: return truth(*o == Ordering::Greater || *o == Ordering::Equal);
    default: return Truth::Unknown;
  }
}

// Has three outcomes: a key, an empty optional for a null or NaN that is to match nothing, and an
// error for kinds that cannot be keys. With keep set, nulls and NaNs get keys of their own. Both
// sides of a match need the same mode and double_mode, since int64 1 becomes a Num in one setting
// and a Float in the other.
std::expected<std::optional<NormKey>, error::ExecError> norm_key(const Value& v,
                                                                 std::optional<ir::collation::CaseMode> mode,
                                                                 bool double_mode, bool keep) {
  using Out = std::optional<NormKey>;
  const auto floating = [&](double d) -> Out {
    if (std::isnan(d) && !keep) return std::nullopt;
    return float_key(d);
  };
  switch (v.kind()) {
    case K::Null: return keep ? Out(NormKey{NormKey::Null{}}) : std::nullopt;
    case K::Int64:
      if (double_mode) return floating(static_cast<double>(v.as_int64()));
      return Out(NormKey{NormKey::Num{v.as_int64(), 0}});
    case K::Decimal: {
      if (double_mode) return floating(ir::decimal::to_f64(v.as_decimal()));
      const ir::decimal::Decimal d = normalize_decimal(v.as_decimal());
      return Out(NormKey{NormKey::Num{d.mantissa(), d.scale()}});
    }
    case K::Double: return floating(v.as_double());
    case K::UInt128: {
      const u128 u = v.as<ir::value::U128>().get();
      // Values below 2^127 fit i128 and share the Num form, so uint128 5 meets int64 5; larger
      // ones need their own variant.
      if (u < (static_cast<u128>(1) << 127)) return Out(NormKey{NormKey::Num{static_cast<i128>(u), 0}});
      return Out(NormKey{NormKey::BigUnsigned{u}});
    }
    case K::Boolean: return Out(NormKey{NormKey::Bool{static_cast<std::uint8_t>(v.as_bool() ? 1 : 0)}});
    case K::String: {
      const std::string_view s = v.as_string().view();
      if (!mode) return Out(NormKey{NormKey::Text{std::string(s)}});
      // Folding lets strings that differ only in ways the mode ignores share one key; without a
      // mode the text is kept byte for byte.
      const ir::collation::FoldedText f = ir::collation::fold(*mode, s);
      return Out(NormKey{NormKey::Text{std::string(f.view())}});
    }
    case K::Date: return Out(NormKey{NormKey::Date{v.as<ir::value::Date>().days}});
    case K::TimeOfDay: {
      const auto& t = v.as<ir::value::TimeOfDay>();
      return Out(NormKey{NormKey::Time{t.secs, t.nanos}});
    }
    case K::DateTimeOffset: return Out(NormKey{utc_parts(v.as<ir::value::DateTimeOffset>())});
    case K::Duration: {
      const auto& d = v.as<ir::value::Duration>();
      return Out(NormKey{NormKey::Duration{d.secs, d.nanos}});
    }
    case K::Guid: return Out(NormKey{NormKey::Guid{v.as<ir::value::Guid>().bytes}});
    case K::Binary: return Out(NormKey{NormKey::Binary{v.as_binary()}});
    case K::Enum: {
      const auto& e = v.as<ir::value::EnumValue>();
      return Out(NormKey{NormKey::Enum{e.ty, e.value}});
    }
    case K::Json:
    case K::Collection:
    case K::Row:
    case K::Rows: break;
  }
  return std::unexpected(error::ExecError::eval(type_name(v) + " values cannot be keys"));
}

}  // namespace velid_webdata_residual::cmp
