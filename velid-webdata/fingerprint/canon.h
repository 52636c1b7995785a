// The canonical encoding of plans: a deterministic text of one plan node and
// everything below it, with the literal values taken out into an ordered
// parameter list. Plans that mean the same query encode to the same text
// however they were built: `and`/`or` operands and literal `in` lists are
// sorted sets, comparison operands come in a fixed order, lambda variables
// are named by nesting position and no node or expression id is written.
//
//   auto key = cache_key(plan, root);  // or a KeyError: unknown id, too deep
//   if (key && *key == *other) { /* same shape and same literal values */ }
//   key->shape_text();  // "(filter (gt - (field $ Age) (lit ?int64)) (scan people@mem))"
//
// The text is a parenthesised prefix form: "(" head items ")", items
// separated by one space. A token is bare when it is made only of ASCII
// letters, digits and # $ % * , - . < = > ? @ _ { }, else its byte length,
// ":" and the bytes ("0:", "3:a b"), so a reader always knows where it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_fingerprint::internal {
class CanonWalk;
}

namespace velid_webdata_fingerprint::canon {

namespace ir = velid_webdata_ir;

struct KeyError {
  enum class Kind : std::uint8_t { UnknownPlan, UnknownExpr, TooDeep };
  Kind kind = Kind::TooDeep;
  ir::id::PlanId plan;  // UnknownPlan
  ir::id::ExprId expr;  // UnknownExpr

  static KeyError unknown_plan(ir::id::PlanId p) { return {Kind::UnknownPlan, p, {}}; }
  static KeyError unknown_expr(ir::id::ExprId e) { return {Kind::UnknownExpr, {}, e}; }
  static KeyError too_deep() { return {Kind::TooDeep, {}, {}}; }
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

// "plan#4 is not a node of the plan", "expression e9 is not in the arena",
// "the plan is nested too deeply".
std::string to_string(const KeyError& e);

// One placeholder's value and where it came from: the literals it carries
// (several once equal set members merged) and the `in` expressions whose
// literal list it is. A search query's parameter has neither.
struct Param {
  std::vector<ir::id::ExprId> sites;
  std::vector<ir::id::ExprId> lists;
  ir::value::Value value;
};

// The encoding of one node or sub-form; the n-th "?" of text is params[n].
struct Enc {
  std::string text;
  std::vector<Param> params;
};

// A comparison whose two operands encode alike, with the operator it was
// given (lt or le: gt and ge are turned round so both spellings agree).
struct Tie {
  ir::id::ExprId expr;
  ir::expr::CompareOp op = ir::expr::CompareOp::Lt;
  friend bool operator==(const Tie&, const Tie&) = default;
};

// The order every set is sorted in: texts as unsigned bytes, then the
// parameters' value texts in turn, a prefix before what it begins.
int cmp_enc(const Enc& a, const Enc& b);

// One encoding run over a plan. `limit` bounds plan nodes and expressions
// nested together, counted from the root.
class Canon {
 public:
  Canon(const ir::plan::Plan& plan, std::size_t limit) : plan_(plan), limit_(limit) {}

  std::expected<Enc, KeyError> plan(ir::id::PlanId id);
  std::expected<Enc, KeyError> expr(ir::id::ExprId id);
  const std::vector<Tie>& ties() const { return ties_; }
  std::vector<Tie> take_ties() { return std::move(ties_); }

 private:
  friend class internal::CanonWalk;
  const ir::plan::Plan& plan_;
  std::vector<ir::id::VarId> scope_;
  std::vector<Tie> ties_;
  std::size_t depth_ = 0;
  std::size_t limit_;
};

struct Encoding {
  Enc enc;
  std::vector<Tie> ties;
};

// A fresh run over `root` with the plan's depth limit + 1.
std::expected<Encoding, KeyError> encode_with_ties(const ir::plan::Plan& plan, ir::id::PlanId root);

// FNV-1a over the bytes with the 128-bit offset basis and prime (2^88 + 315).
ir::int128::u128 fnv1a_128(std::string_view bytes);

// A plan together with its literal values. Copies share the text and the
// values. Equal keys have equal hashes, byte-equal texts and pairwise equal
// values; equal hashes alone say only that the shapes are alike.
class PlanKey {
 public:
  PlanKey(std::string text, std::vector<ir::value::Value> params);

  const std::string& text() const { return *text_; }
  const std::vector<ir::value::Value>& params() const { return *params_; }
  ir::int128::u128 hash() const { return hash_; }
  // The readable description of the shape: the canonical text, whole.
  std::string shape_text() const { return *text_; }

  friend bool operator==(const PlanKey& a, const PlanKey& b);

  // For tests of equality: a key claiming `hash` whatever its text.
  static PlanKey with_hash(std::string text, std::vector<ir::value::Value> params, ir::int128::u128 hash);

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const std::vector<ir::value::Value>> params_;
  ir::int128::u128 hash_ = 0;
};

std::expected<PlanKey, KeyError> cache_key(const ir::plan::Plan& plan, ir::id::PlanId root);

}  // namespace velid_webdata_fingerprint::canon
