/*
 * Computes fingerprints by walking a tree bottom up, each node giving a digest of its shape and a
 * word that carries most literal values. `plan` and `expr` check the id and the depth before going
 * down, and the helpers return to them for each child. `expr_inner` chooses the encoding by
 * expression kind: ordered children are folded in one after another, while and/or operands,
 * in-lists and enum members are combined without regard to order. Lambda variables become slot
 * numbers, which `lambda` hands out through `scopes_` and `scope_count_` and `field` looks up.
 */
#include "velid-webdata/fingerprint/internal/walk.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "velid-webdata/fingerprint/internal/canon_walk.h"
#include "velid-webdata/fingerprint/internal/nb.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_fingerprint::internal {

namespace {

namespace node = ir::plan::node;
using canon::KeyError;
using ir::id::ExprId;
using ir::id::PlanId;

// Hashes the little-endian bytes, so the result does not depend on the host. The order-free sums
// below add these hashes instead of raw values, because raw values collide easily: 1 + 4 equals 2
// + 3.
std::uint64_t hash_u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return XXH3_64bits(b.data(), b.size());
}

// The same mixing step that `child` applies to a child's word, for a word that has no fingerprint
// around it.
std::uint64_t fold(std::uint64_t word, std::uint64_t w) { return (std::rotl(word, 5) ^ w) * kWordMultiplier; }

std::string_view debug_name(ir::expr::RegexSyntax s) {
  switch (s) {
    case ir::expr::RegexSyntax::EcmaScript: return "EcmaScript";
    case ir::expr::RegexSyntax::Java: return "Java";
    case ir::expr::RegexSyntax::Pcre: return "Pcre";
  }
  return {};
}
std::string_view debug_name(ir::expr::LambdaKind k) {
  switch (k) {
    case ir::expr::LambdaKind::Any: return "Any";
    case ir::expr::LambdaKind::All: return "All";
    case ir::expr::LambdaKind::Count: return "Count";
  }
  return {};
}

// Whether the list is all literals of one scalar type (nulls aside), and then
// the type and the list's word.
std::optional<std::pair<ir::types::ScalarType, std::uint64_t>> literal_list(const ir::arena::ExprArena& arena,
                                                                            const std::vector<ExprId>& items) {
  std::optional<ir::types::ScalarType> element;
  for (const ExprId id : items) {
    const auto* lit = arena.get(id).get<ir::expr::Literal>();
    if (lit == nullptr) return std::nullopt;
    // A null neither sets nor breaks the element type, so (1, null, 2) still counts as a list of
    // one type.
    if (lit->value.is_null()) continue;
    const ir::types::Type t = ir::value::type_of(lit->value);
    if (t.kind != ir::types::Type::Kind::Scalar) return std::nullopt;
    if (!element) {
      element = t.scalar;
    } else if (!(t.scalar == *element)) {
      return std::nullopt;
    }
  }
  // An empty list, or one of nulls alone, has no element type; the caller then encodes it item by
  // item.
  if (!element) return std::nullopt;
  // Past 64 items the word is just the item count, repeats and nulls included, which keeps the
  // pairwise comparison below bounded.
  if (items.size() > 64) return std::pair{*element, static_cast<std::uint64_t>(items.size())};
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ir::value::Value& v = arena.get(items[i]).get<ir::expr::Literal>()->value;
    bool seen = false;
    // Only the first of equal values adds its hash, so (1, 2, 1) and (2, 1) get the same word.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = arena.get(items[j]).get<ir::expr::Literal>()->value == v;
    if (!seen) w += hash_u64(fingerprint::value_word(v));
  }
  return std::pair{*element, w};
}

}  // namespace

// Gives the shortest decimal text that reads back as the same finite float. Zero and magnitudes
// from 1e-4 up to, but not including, 1e16 are written positionally, with ".0" added to whole
// numbers: 100 gives "100.0". Other finite values take the exponent form.
std::string float_text(float f) {
  const float magnitude = std::fabs(f);
  std::array<char, 64> buf{};
  if (f == 0.0F || (magnitude >= 1e-4F && magnitude < 1e16F)) {
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
    std::string s(buf.data(), r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string s(buf.data(), r.ptr);  // "1.5e+16", "1e-05"
  const std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  const bool negative = exponent[0] == '-';
  exponent.erase(0, 1);
  // `to_chars` pads the exponent to two digits. This strips the leading zeros, and the `min`
  // leaves at least one digit: "05" becomes "5" and "16" stays.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

Result Walk::plan(PlanId id) {
  if (!plan_.contains(id)) return std::unexpected(KeyError::unknown_plan(id));
  // Plans and expressions count against the same depth: with a limit of 3, a fourth nested node
  // fails.
  if (++depth_ > limit_) return std::unexpected(KeyError::too_deep());
  const std::uint32_t saved = scope_count_;
  // Slots are numbered from 0 again inside a plan, so its lambdas get the same numbers wherever
  // the plan is nested. A field in it that names only an outer variable is encoded as unbound.
  scope_count_ = 0;
  Result r = plan_inner(id);
  scope_count_ = saved;
  --depth_;
  return r;
}

Result Walk::expr(ExprId id) {
  if (!plan_.arena().contains(id)) return std::unexpected(KeyError::unknown_expr(id));
  if (++depth_ > limit_) return std::unexpected(KeyError::too_deep());
  Result r = expr_inner(id);
  --depth_;
  return r;
}

// An absent expression still yields a fingerprint, that of the token "none", so a caller can fold
// in a child either way.
Result Walk::optional_expr(const std::optional<ExprId>& e) {
  if (e) return expr(*e);
  return finish([] {
    Acc a;
    tok(a, "none");
    return a;
  }());
}

Result Walk::unary(std::string_view tag, ExprId operand) {
  Node n(tag);
  n.visit([&] { return expr(operand); });
  return n.done();
}

// Each item becomes an "as" node of its name and expression, folded in list order. On failure
// `acc` is left partly written, without the closing bracket, so the caller must not use it.
std::expected<void, KeyError> Walk::named(Acc& acc, const std::vector<ir::plan::NamedExpr>& items) {
  open(acc);
  for (const auto& item : items) {
    Node as("as");
    tok(as.acc, item.name.view());
    as.visit([&] { return expr(item.expr); });
    const Result r = as.done();
    if (!r) return std::unexpected(r.error());
    child(acc, *r);
  }
  close(acc);
  return {};
}

// Combines the operands without regard to order by summing the hashes of their digests and,
// separately, of their words. For a, b, a the second a is dropped, which leaves n = 2 and the sums
// over a and b, just as for b, a. The first operand to fail ends the walk.
Result Walk::set(std::string_view tag, const std::optional<NodeFingerprint>& lead, const std::vector<ExprId>& operands,
                 bool collapse) {
  std::array<NodeFingerprint, 32> table{};
  std::size_t held = 0;
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  std::uint64_t m = 0;
  std::optional<NodeFingerprint> single;
  for (std::size_t p = 0; p < operands.size(); ++p) {
    const Result r = expr(operands[p]);
    if (!r) return r;
    bool duplicate = false;
    // Repeats are looked for only among the first 32 operands, which bounds the scan; later
    // operands are counted as they come. A repeat is stored too, so `held` equals `p` here and
    // stays within the table.
    if (p < table.size()) {
      for (std::size_t i = 0; i < held && !duplicate; ++i) duplicate = table[i] == *r;
      table[held++] = *r;
    }
    if (duplicate) continue;
    ++n;
    d += hash_u64(r->digest);
    m += hash_u64(r->word);
    single = *r;
  }
  // One distinct operand stands for the whole, so `x and x` gets the fingerprint of x. `in` passes
  // false, since collapsing would lose the subject held in `lead`.
  if (n == 1 && collapse) return *single;
  Acc acc;
  tok(acc, tag);
  if (lead) child(acc, *lead);
  num(acc, n);
  num(acc, d);
  return NodeFingerprint{acc.digest(), m};
}

Result Walk::subplan(const ir::expr::SubPlan& sub) {
  Node n("sub");
  // The pairs are written in their stored order, ahead of the plan, so that order is part of the
  // digest.
  for (const auto& pair : sub.correlation) key_pair(n.acc, pair);
  n.visit([&] { return plan(sub.plan); });
  return n.done();
}

Result Walk::keyed(std::string_view name, const std::optional<ir::collation::Collation>& collation, ExprId e) {
  Node key("key");
  tok(key.acc, name);
  coll(key.acc, collation);
  key.visit([&] { return expr(e); });
  return key.done();
}

Result Walk::selector(const ir::plan::Selector& s) {
  if (s.kind == ir::plan::Selector::Kind::Expr) {
    Node n("criteria");
    n.visit([&] { return expr(s.expr); });
    return n.done();
  }
  Node n("key");
  open(n.acc);
  for (const auto& k : s.keys) {
    // Keys are folded in list order, so the same keys listed differently do not match.
    n.visit([&] { return keyed(k.name.view(), k.collation, k.expr); });
  }
  close(n.acc);
  return n.done();
}

// Direction and null placement are part of each key, and the keys stay in order, since sorting by
// a then b is not sorting by b then a. On failure `acc` is left partly written.
std::expected<void, KeyError> Walk::sort_keys(Acc& acc, const std::vector<ir::plan::SortKey>& keys) {
  open(acc);
  for (const auto& k : keys) {
    Node key("key");
    dbg(key.acc, ir::plan::debug_name(k.direction));
    dbg(key.acc, ir::plan::debug_name(k.nulls));
    coll(key.acc, k.collation);
    key.visit([&] { return expr(k.expr); });
    const Result r = key.done();
    if (!r) return std::unexpected(r.error());
    child(acc, *r);
  }
  close(acc);
  return {};
}

Result Walk::precondition(const std::optional<ir::plan::Precondition>& p) {
  // An absent precondition has the same "none" fingerprint as an absent expression.
  if (!p) return optional_expr(std::nullopt);
  using K = ir::plan::Precondition::Kind;
  if (p->kind == K::If) {
    Node n("expected");
    n.visit([&] { return expr(p->expr); });
    return n.done();
  }
  Node n(p->kind == K::IfMatch ? "ifmatch" : "ifnonematch");
  // The tags go into the digest as text, unlike most literals, whose values reach only the word.
  dbg(n.acc, etag_text(p->etags));
  return n.done();
}

// Gives a comparison and its mirror image one fingerprint by adding both spellings. `a < b` adds
// (<, a, b) and (>, b, a); `b > a` adds the same two in the other order. Operators other than the
// four below keep their form, so their operands can swap sides without changing the result.
Result Walk::compare(const ir::expr::Compare& c) {
  const Result lhs = expr(c.lhs);
  if (!lhs) return lhs;
  const Result rhs = expr(c.rhs);
  if (!rhs) return rhs;
  using Op = ir::expr::CompareOp;
  Op mirrored = c.op;
  // Each test reads `c.op`, not `mirrored`; otherwise Lt would become Gt here and be turned back
  // by the next line.
  if (c.op == Op::Lt) mirrored = Op::Gt;
  if (c.op == Op::Gt) mirrored = Op::Lt;
  if (c.op == Op::Le) mirrored = Op::Ge;
  if (c.op == Op::Ge) mirrored = Op::Le;
  const auto side = [&](Op op, const NodeFingerprint& a, const NodeFingerprint& b) {
    Acc acc;
    tok(acc, ir::expr::keyword(op));
    coll(acc, c.collation);
    child(acc, a);
    child(acc, b);
    return finish(acc);
  };
  const NodeFingerprint x = side(c.op, *lhs, *rhs);
  const NodeFingerprint y = side(mirrored, *rhs, *lhs);
  return NodeFingerprint{x.digest + y.digest, x.word + y.word};
}

Result Walk::in(const ir::expr::In& in) {
  using K = ir::expr::InSet::Kind;
  Node n("in");
  coll(n.acc, in.collation);
  n.visit([&] { return expr(in.subject); });
  if (in.set.kind == K::SubPlan) {
    tok(n.acc, "plan");
    n.visit([&] { return subplan(in.set.sub); });
    return n.done();
  }
  if (in.set.kind == K::Collection) {
    tok(n.acc, "collection");
    n.visit([&] { return expr(in.set.collection); });
    return n.done();
  }
  // A failed subject is reported ahead of a bad item. The item ids are then checked because
  // `literal_list` reads the arena without testing them.
  if (n.error) return n.done();
  for (const ExprId item : in.set.list) {
    if (!plan_.arena().contains(item)) return std::unexpected(KeyError::unknown_expr(item));
  }
  // A list of literals of one type is written like a single parameter: its type reaches the
  // digest, its values (or their count past 64) only the word. `x in (1, 2)` and `x in (3, 4, 5)`
  // thus share a digest.
  if (const auto list = literal_list(plan_.arena(), in.set.list)) {
    tok(n.acc, "listparam");
    tok(n.acc, "?");
    disp(n.acc, ir::types::to_string(list->first));
    n.acc.word = fold(n.acc.word, list->second);
    return n.done();
  }
  tok(n.acc, "list");
  // Lists that are mixed, computed, empty or all null are encoded as a set, with the collation and
  // subject carried in by `lead`.
  const Result lead = n.done();
  if (!lead) return lead;
  return set("in", *lead, in.set.list, false);
}

Result Walk::lambda(const ir::expr::Lambda& l) {
  Node n("lambda");
  dbg(n.acc, debug_name(l.kind));
  // The collection is visited before the variable comes into scope, so it cannot refer to that
  // variable by this slot.
  n.visit([&] { return expr(l.collection); });
  if (l.binding && !n.error) {
    // The variable is written as its slot, not its id, so lambdas that differ only in variable ids
    // match. An outer lambda takes 0 and one nested in its predicate 1. Bindings past `kSlots` are
    // still numbered but not stored.
    const std::uint32_t k = scope_count_;
    if (k < kSlots) scopes_[k] = l.binding->var;
    ++scope_count_;
    tok(n.acc, "%");
    num(n.acc, k);
    n.visit([&] { return expr(l.binding->predicate); });
    --scope_count_;
  }
  return n.done();
}

Result Walk::literal(const ir::expr::Literal& x) {
  Node n("lit");
  using VK = ir::value::Value::Kind;
  const VK kind = x.value.kind();
  // Null, true and false stay in the digest, so `a = true` and `a = false` differ there. Other
  // literals leave only their type in the digest and put the value in the word.
  if (kind == VK::Null || kind == VK::Boolean) {
    disp(n.acc, ir::value::to_string(x.value));
  } else if (kind >= VK::Int64 && kind <= VK::Json) {
    // UTF-8 text never holds 0xFE, so this form cannot be confused with the type name that follows
    // 0x3F in the branch below. The next byte comes from the kind's place in its enum, so
    // reordering the kinds changes digests and can upset the range test above.
    n.acc.put_byte(0x3F);
    n.acc.put_byte(0xFE);
    n.acc.put_byte(static_cast<std::uint8_t>(static_cast<int>(kind) - 1));
    n.acc.word = fingerprint::value_word(x.value);
  } else {
    n.acc.put_byte(0x3F);
    disp(n.acc, ir::types::to_string(ir::value::type_of(x.value)));
    n.acc.word = fingerprint::value_word(x.value);
  }
  return n.done();
}

Result Walk::field(const ir::expr::Field& x) {
  Node n("field");
  if (!x.var) {
    tok(n.acc, "$");
  } else {
    std::optional<std::uint32_t> slot;
    // `lambda` counts bindings past `kSlots` without storing them, so the search stops at the
    // stored ones.
    const std::uint32_t in_scope = std::min<std::uint32_t>(scope_count_, kSlots);
    for (std::uint32_t k = 0; k < in_scope && !slot; ++k) {
      if (scopes_[k] == x.var) slot = k;
    }
    if (slot) {
      tok(n.acc, "%");
      num(n.acc, *slot);
    } else {
      // A variable without a slot keeps its raw id, and the different token keeps id 0 apart from
      // slot 0.
      tok(n.acc, "%unbound");
      num(n.acc, x.var->value);
    }
  }
  // Each segment carries its length, so the path a, bc does not encode like ab, c.
  for (const auto& segment : x.path) tok(n.acc, segment.view());
  return n.done();
}

// Treats the members as a set: repeats are dropped across the whole list and the name hashes
// summed, so A, B, A matches B, A with a count of 2. The names count towards the digest, not the
// word.
Result Walk::enum_member(const ir::expr::EnumMember& x) {
  Node n("enummember");
  tok(n.acc, x.enum_name.view());
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < x.members.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = x.members[j] == x.members[i];
    if (seen) continue;
    ++count;
    sum += hash_u64(XXH3_64bits(x.members[i].view().data(), x.members[i].view().size()));
  }
  num(n.acc, count);
  num(n.acc, sum);
  return n.done();
}

Result Walk::expr_inner(ExprId id) {
  const ir::expr::Expr& e = plan_.arena().get(id);
  return std::visit(
      [&](const auto& x) -> Result {
        using T = std::decay_t<decltype(x)>;
        namespace ex = ir::expr;
        if constexpr (std::is_same_v<T, ex::Literal>) {
          return literal(x);
        } else if constexpr (std::is_same_v<T, ex::Field>) {
          return field(x);
        } else if constexpr (std::is_same_v<T, ex::Compare>) {
          return compare(x);
        } else if constexpr (std::is_same_v<T, ex::And>) {
          return set("and", std::nullopt, x.operands, true);
        } else if constexpr (std::is_same_v<T, ex::Or>) {
          return set("or", std::nullopt, x.operands, true);
        } else if constexpr (std::is_same_v<T, ex::Not>) {
          return unary("not", x.operand);
        } else if constexpr (std::is_same_v<T, ex::IsNull>) {
          return unary("isnull", x.operand);
        } else if constexpr (std::is_same_v<T, ex::IsTrue>) {
          return unary("istrue", x.operand);
        } else if constexpr (std::is_same_v<T, ex::Neg>) {
          return unary("neg", x.operand);
        } else if constexpr (std::is_same_v<T, ex::Arith>) {
          // Operand order is kept, since a - b is not b - a; a + b and b + a therefore do not
          // match either.
          Node n(ex::keyword(x.op));
          n.visit([&] { return expr(x.lhs); });
          n.visit([&] { return expr(x.rhs); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::In>) {
          return in(x);
        } else if constexpr (std::is_same_v<T, ex::Regex>) {
          Node n("regex");
          dbg(n.acc, debug_name(x.syntax));
          dbg(n.acc, ir::collation::debug_string(x.case_mode));
          n.visit([&] { return expr(x.subject); });
          n.visit([&] { return expr(x.pattern); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::Call>) {
          Node n(ex::name(x.func));
          coll(n.acc, x.collation);
          open(n.acc);
          for (const ExprId a : x.args) n.visit([&] { return expr(a); });
          close(n.acc);
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          Node n("case");
          for (const auto& arm : x.arms) {
            n.visit([&] {
              // Each arm is a node of its own, which keeps a condition paired with its result, and
              // the arms stay in order.
              Node when("when");
              when.visit([&] { return expr(arm.when); });
              when.visit([&] { return expr(arm.then); });
              return when.done();
            });
          }
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::Cast>) {
          Node n("cast");
          disp(n.acc, ir::types::to_string(x.target));
          if (x.width) {
            dbg(n.acc, ir::types::debug_string(*x.width));
          } else {
            // A missing width is written out as a token, so it still holds its place before the
            // operand.
            tok(n.acc, "-");
          }
          n.visit([&] { return expr(x.operand); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::IsOf>) {
          Node n("isof");
          disp(n.acc, ir::types::to_string(x.type));
          n.visit([&] { return expr(x.operand); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          Node n("like");
          coll(n.acc, x.collation);
          n.visit([&] { return expr(x.input); });
          n.visit([&] { return expr(x.pattern); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::Lambda>) {
          return lambda(x);
        } else if constexpr (std::is_same_v<T, ex::Exists>) {
          Node n("exists");
          n.visit([&] { return subplan(x.sub); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::EnumMember>) {
          return enum_member(x);
        } else if constexpr (std::is_same_v<T, ex::Subquery>) {
          Node n("subquery");
          n.visit([&] { return subplan(x.sub); });
          return n.done();
        } else if constexpr (std::is_same_v<T, ex::Param>) {
          Node n("param");
          num(n.acc, x.id.value);
          disp(n.acc, ir::types::to_string(x.type));
          return n.done();
        } else {
          // A new expression kind without a branch above stops the build here instead of being
          // encoded as a `Db` call.
          static_assert(std::is_same_v<T, ex::Db>);
          // The prefix keeps the operator apart from a `Call` whose name equals the bare keyword.
          const std::string tag = "db." + std::string(ex::keyword(x.op));
          Node n(tag);
          open(n.acc);
          for (const ExprId a : x.args) n.visit([&] { return expr(a); });
          close(n.acc);
          return n.done();
        }
      },
      e.node);
}

}  // namespace velid_webdata_fingerprint::internal
