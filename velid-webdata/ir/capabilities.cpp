/*
 * Answers whether a described backend can handle a given type, arithmetic operator, collation or
 * nested lookup, by searching the tables held in the capability structs. An entry that is not
 * found means no, but a type table that is not set at all means every type use is allowed. The
 * lookups change nothing. The free functions at the end choose the kind under which two operands
 * are computed and build a table that allows every operator for the numeric and temporal kinds.
 */
#include "velid-webdata/ir/capabilities.h"

namespace velid_webdata_ir::capabilities {

// The enumerator's number is the array index, so names must stay in enumerator order and each new
// enumerator needs its name here.
std::string_view debug_name(ScalarKind k) {
  static constexpr std::string_view n[] = {"Boolean", "Int64",     "UInt128",        "Decimal",  "Double", "String",
                                           "Date",    "TimeOfDay", "DateTimeOffset", "Duration", "Guid",   "Binary",
                                           "Json",    "Enum"};
  return n[static_cast<int>(k)];
}

std::string_view debug_name(IsolationLevel l) {
  static constexpr std::string_view n[] = {"None",           "ReadUncommitted", "ReadCommitted",
                                           "RepeatableRead", "Snapshot",        "Serializable"};
  return n[static_cast<int>(l)];
}

std::string_view path_name(ArithOpName op) {
  static constexpr std::string_view n[] = {"add", "sub", "mul", "div", "divby", "mod", "neg"};
  return n[static_cast<int>(op)];
}

// Once a table is set, a kind missing from it supports no use at all.
bool FilterCapabilities::supports_type(ScalarKind kind, TypeUse use) const {
  if (!types) return true;
  const auto it = types->find(kind);
  if (it == types->end()) return false;
  const TypeSupport& t = it->second;
  switch (use) {
    case TypeUse::Equality: return t.equality;
    case TypeUse::Ordering: return t.ordering;
    case TypeUse::Arithmetic: return t.arithmetic;
    // Arithmetic support implies sum and average: with sum false and arithmetic true the answer is
    // still true.
    case TypeUse::Sum: return t.sum || t.arithmetic;
    case TypeUse::Average: return t.average || t.arithmetic;
  }
  return false;
}

bool FilterCapabilities::scaled_decimals() const {
  // Unlike supports_type, an unset table means no here, so this ability has to be declared.
  if (!types) return false;
  const auto it = types->find(ScalarKind::Decimal);
  return it != types->end() && it->second.scaled_decimals;
}

// An empty map allows nothing; all_arithmetic below builds the permissive one.
bool FilterCapabilities::arith(ScalarKind kind, ArithOpName op) const {
  const auto it = arithmetic_ops.find(kind);
  return it != arithmetic_ops.end() && it->second.count(op) != 0;
}

bool CollationCapabilities::equals_codepoint(std::string_view name, ComparisonKind kind) const {
  if (names_as_codepoint) return true;
  for (const auto& s : supports_list) {
    // The search goes on past an entry with the right name but without this comparison kind, as a
    // later one may list it.
    if (s.name && s.name->view() == name && s.codepoint_kinds.count(kind)) return true;
  }
  return false;
}

std::optional<std::string> CollationCapabilities::native(std::string_view name) const {
  for (const auto& s : supports_list) {
    if (s.name && s.name->view() == name && s.native) return s.native;
  }
  return std::nullopt;
}

bool CollationCapabilities::supports(const collation::Collation& c, ComparisonKind kind) const {
  if (c.kind == collation::Collation::Kind::Unresolved) return false;
  std::optional<std::string_view> wanted;
  // The name stays unset for unnamed collations, and for named ones when names are treated as
  // codepoint. Only entries without a name can match then.
  if (c.kind == collation::Collation::Kind::Named && !names_as_codepoint) wanted = c.name.view();
  for (const auto& s : supports_list) {
    const bool name_matches = wanted ? (s.name && s.name->view() == *wanted) : !s.name.has_value();
    // Case mode and comparison kind must both come from the same entry; two entries that each
    // offer one do not add up.
    if (name_matches && s.case_modes.count(c.case_mode) && s.kinds.count(kind)) return true;
  }
  return false;
}

bool NestedLookup::serves(const std::vector<expr::KeyPair>& keys) const {
  for (const auto& index : indexes) {
    if (index.empty()) continue;
    for (const auto& k : keys) {
      // Only the leading column counts: an index on (a, b) serves a key on a, but not one on b
      // alone.
      if (index.front() == k.inner) return true;
    }
  }
  return false;
}

std::shared_ptr<const Capabilities> Capabilities::none_shared() {
  // Function-local statics are initialised once, safely under concurrent first calls.
  static const std::shared_ptr<const Capabilities> none = std::make_shared<const Capabilities>();
  return none;
}

std::optional<ScalarKind> arith_kind(const std::optional<types::ScalarType>& lhs,
                                     const std::optional<types::ScalarType>& rhs) {
  const std::optional<ScalarKind> a = lhs ? std::optional(lhs->kind) : std::nullopt;
  const std::optional<ScalarKind> b = rhs ? std::optional(rhs->kind) : std::nullopt;
  // Wins over everything, even when the other side's type is unknown.
  if (a == ScalarKind::UInt128 || b == ScalarKind::UInt128) return ScalarKind::UInt128;
  if (!a && !b) return std::nullopt;
  auto rank = [](std::optional<ScalarKind> k) {
    // An unknown side ranks below every number, so Int64 with unknown gives Int64. The value -2
    // marks kinds outside this ranking.
    if (!k) return -1;
    switch (*k) {
      case ScalarKind::Int64: return 0;
      case ScalarKind::Decimal: return 1;
      case ScalarKind::Double: return 2;
      default: return -2;
    }
  };
  const int ra = rank(a);
  const int rb = rank(b);
  // The higher rank wins, so Int64 (0) with Double (2) gives Double.
  if (ra != -2 && rb != -2) return ra >= rb ? a : b;
  auto temporal = [](std::optional<ScalarKind> k) {
    return k == ScalarKind::Date || k == ScalarKind::TimeOfDay || k == ScalarKind::DateTimeOffset ||
           k == ScalarKind::Duration;
  };
  // A temporal side beats a non-temporal one, and the left beats the right: Int64 with Date gives
  // Date, Date with Duration gives Date.
  if (temporal(a)) return a;
  if (temporal(b)) return b;
  return a ? a : b;
}

std::map<ScalarKind, ArithSupport> all_arithmetic() {
  const ArithSupport all = {ArithOpName::Add,   ArithOpName::Sub, ArithOpName::Mul, ArithOpName::Div,
                            ArithOpName::DivBy, ArithOpName::Mod, ArithOpName::Neg};
  // Kinds not listed, such as String or Boolean, get no entry, so a lookup for them finds no
  // operator.
  std::map<ScalarKind, ArithSupport> out;
  for (ScalarKind k : {ScalarKind::Int64, ScalarKind::UInt128, ScalarKind::Decimal, ScalarKind::Double,
                       ScalarKind::Date, ScalarKind::TimeOfDay, ScalarKind::DateTimeOffset, ScalarKind::Duration}) {
    out[k] = all;
  }
  return out;
}

}  // namespace velid_webdata_ir::capabilities
