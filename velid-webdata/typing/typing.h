// The type checker of IR expressions: for every node under a root, its type
// (or none when it, or something below it, failed to type), whether it can
// yield null, and the collation of string values. It never stops at the first
// problem: every finding becomes a TypeError and one fault yields one error.
// `resolve` then settles what typing left open (unresolved collations, enum
// literals) in the arena; the caller types again afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/typing/typing_catalog.h"
#include "velid-webdata/typing/typing_error.h"
#include "velid-webdata/typing/typing_slots.h"

namespace velid_webdata_typing::typing {

struct CollationRule {
  ir::id::ExprId expr;
  bool string_comparison = false;
  std::optional<ir::collation::Collation> operand;
};

struct EnumValueRecord {
  ir::id::ExprId expr;
  std::uint64_t value = 0;
};

struct Typing {
  Slots<std::optional<ir::collation::Collation>> collations{std::nullopt};
  Slots<std::optional<ir::types::Type>> types{std::nullopt};
  Slots<bool> nullable{true};
  std::vector<TypeError> errors;
  std::vector<CollationRule> collation_rules;
  std::vector<EnumValueRecord> enum_values;
};

Typing check(const ir::arena::ExprArena& arena, ir::id::ExprId root, const Catalog& catalog);
// As check, and a root that is neither boolean nor null is reported.
Typing check_predicate(const ir::arena::ExprArena& arena, ir::id::ExprId root, const Catalog& catalog);
// Writes the collations typing left unresolved (the operand's, else the
// default) and turns resolved enum literals into literals.
std::expected<void, ir::arena::BuildError> resolve(ir::arena::ExprArena& arena, const Typing& typing,
                                                   const ir::collation::Collation& default_collation);

}  // namespace velid_webdata_typing::typing
