/*
 * Turns a plan into a comparable key. `cache_key` runs a `Canon` over the root, whose `plan` and
 * `expr` check the id and the nesting depth and leave the encoding itself to `CanonWalk`. The
 * result splits into a text for the shape and a list of literal values; only the text is hashed,
 * while equality looks at both. A failure on the way comes back as a `KeyError` and no key is
 * made.
 */
#include "velid-webdata/fingerprint/canon.h"

#include <algorithm>
#include <utility>

#include "velid-webdata/fingerprint/internal/canon_walk.h"

namespace velid_webdata_fingerprint::canon {

std::string to_string(const KeyError& e) {
  switch (e.kind) {
    case KeyError::Kind::UnknownPlan: return ir::id::to_string(e.plan) + " is not a node of the plan";
    case KeyError::Kind::UnknownExpr: return "expression " + ir::id::to_string(e.expr) + " is not in the arena";
    case KeyError::Kind::TooDeep: return "the plan is nested too deeply";
  }
  return {};
}

int cmp_enc(const Enc& a, const Enc& b) {
  if (const int c = std::string_view(a.text).compare(b.text); c != 0) return c < 0 ? -1 : 1;
  const std::size_t n = std::min(a.params.size(), b.params.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Values order by their text, not their magnitude: 10 before 9.
    const std::string x = ir::value::to_string(a.params[i].value);
    const std::string y = ir::value::to_string(b.params[i].value);
    if (const int c = std::string_view(x).compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.params.size() == b.params.size()) return 0;
  return a.params.size() < b.params.size() ? -1 : 1;
}

std::expected<Enc, KeyError> Canon::plan(ir::id::PlanId id) {
  if (!plan_.contains(id)) return std::unexpected(KeyError::unknown_plan(id));
  // Plan nodes and expressions share this counter: with a limit of 3, a third nested level passes
  // and a fourth is refused.
  if (++depth_ > limit_) return std::unexpected(KeyError::too_deep());
  // A lambda variable bound outside a sub-plan is unbound inside it.
  std::vector<ir::id::VarId> outer = std::exchange(scope_, {});
  auto r = internal::CanonWalk(*this).plan_inner(id);
  scope_ = std::move(outer);
  --depth_;
  return r;
}

std::expected<Enc, KeyError> Canon::expr(ir::id::ExprId id) {
  if (!plan_.arena().contains(id)) return std::unexpected(KeyError::unknown_expr(id));
  if (++depth_ > limit_) return std::unexpected(KeyError::too_deep());
  auto r = internal::CanonWalk(*this).expr_inner(id);
  --depth_;
  return r;
}

std::expected<Encoding, KeyError> encode_with_ties(const ir::plan::Plan& plan, ir::id::PlanId root) {
  Canon canon(plan, static_cast<std::size_t>(plan.max_depth()) + 1);
  auto enc = canon.plan(root);
  if (!enc) return std::unexpected(enc.error());
  return Encoding{std::move(*enc), canon.take_ties()};
}

ir::int128::u128 fnv1a_128(std::string_view bytes) {
  constexpr ir::int128::u128 kBasis =
      (static_cast<ir::int128::u128>(0x6C62272E07BB0142ULL) << 64) | 0x62B821756295C58DULL;
  // The prime is 2^88 + 0x13B: a shift and a small product instead of a
  // full 128-bit multiplication.
  ir::int128::u128 h = kBasis;
  for (const char c : bytes) {
    // Without the cast, a byte such as 0xE9 would sign-extend where char is signed and flip the
    // upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps, so this equals h times the prime modulo 2^128: h = 1 gives 2^88 +
    // 315.
    h = h * 0x13B + (h << 88);
  }
  return h;
}

// `hash_` reads `*text_` because `text` has been moved from by then; this relies on `text_` being
// declared before `hash_`.
PlanKey::PlanKey(std::string text, std::vector<ir::value::Value> params)
    : text_(std::make_shared<const std::string>(std::move(text))),
      params_(std::make_shared<const std::vector<ir::value::Value>>(std::move(params))),
      hash_(fnv1a_128(*text_)) {}

PlanKey PlanKey::with_hash(std::string text, std::vector<ir::value::Value> params, ir::int128::u128 hash) {
  PlanKey k(std::move(text), std::move(params));
  k.hash_ = hash;
  return k;
}

bool operator==(const PlanKey& a, const PlanKey& b) {
  if (static_cast<std::uint64_t>(a.hash_ >> 64) != static_cast<std::uint64_t>(b.hash_ >> 64)) return false;
  if (static_cast<std::uint64_t>(a.hash_) != static_cast<std::uint64_t>(b.hash_)) return false;
  // Different texts can share a hash, so the texts are compared too, with the pointer test sparing
  // that work for copies of one key.
  if (a.text_ != b.text_ && *a.text_ != *b.text_) return false;
  if (a.params_ == b.params_) return true;
  return *a.params_ == *b.params_;
}

std::expected<PlanKey, KeyError> cache_key(const ir::plan::Plan& plan, ir::id::PlanId root) {
  auto encoded = encode_with_ties(plan, root);
  if (!encoded) return std::unexpected(encoded.error());
  std::vector<ir::value::Value> values;
  values.reserve(encoded->enc.params.size());
  // Sites and lists are dropped. Keys for the literals 10 and 9 in the same shape share text and
  // hash and differ only in these values.
  for (auto& p : encoded->enc.params) values.push_back(std::move(p.value));
  return PlanKey(std::move(encoded->enc.text), std::move(values));
}

}  // namespace velid_webdata_fingerprint::canon
