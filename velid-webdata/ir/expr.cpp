/*
 * Translates expression operators and functions to and from their text names, and gives uniform
 * access to the children and nested plan of an expression node. The names sit in tables indexed by
 * the enumerator's value, so table and enum must change together. Child access goes through the
 * node's own visitors, which lets callers collect child ids, replace them and put them back
 * without knowing the node's kind.
 */
#include "velid-webdata/ir/expr.h"

namespace velid_webdata_ir::expr {

namespace {

struct FuncInfo {
  std::string_view name;
  std::string_view args;
};

// Entries must follow the order of Func, and the names must be lower case because func_from_name
// lowers only its input.
constexpr FuncInfo kFuncs[kFuncCount] = {
    {"concat", "2"},
    {"contains", "2"},
    {"startswith", "2"},
    {"endswith", "2"},
    {"indexof", "2"},
    {"length", "1"},
    {"substring", "2 or 3"},
    {"hassubset", "2"},
    {"hassubsequence", "2"},
    {"tolower", "1"},
    {"toupper", "1"},
    {"trim", "1"},
    {"date", "1"},
    {"time", "1"},
    {"year", "1"},
    {"month", "1"},
    {"day", "1"},
    {"hour", "1"},
    {"minute", "1"},
    {"second", "1"},
    {"fractionalseconds", "1"},
    {"totaloffsetminutes", "1"},
    {"totalseconds", "1"},
    {"now", "0"},
    {"mindatetime", "0"},
    {"maxdatetime", "0"},
    {"ceiling", "1"},
    {"floor", "1"},
    {"round", "1"},
    {"has", "2"},
};

// The position is the DbOp value in both directions: "totext" is entry 5.
constexpr std::string_view kDbOps[] = {"add",       "sub",      "mul",    "div",        "round", "totext",
                                       "tointeger", "todouble", "todate", "todatetime", "totime"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view keyword(CompareOp op) {
  static constexpr std::string_view k[] = {"eq", "ne", "lt", "le", "gt", "ge", "notdistinct", "distinct"};
  return k[static_cast<int>(op)];
}

std::string_view keyword(ArithOp op) {
  static constexpr std::string_view k[] = {"add", "sub", "mul", "div", "divby", "mod"};
  return k[static_cast<int>(op)];
}

std::string_view debug_name(ArithOp op) {
  static constexpr std::string_view k[] = {"Add", "Sub", "Mul", "Div", "DivBy", "Mod"};
  return k[static_cast<int>(op)];
}

std::string_view keyword(LambdaKind k) {
  static constexpr std::string_view n[] = {"any", "all", "count"};
  return n[static_cast<int>(k)];
}

std::string_view keyword(RegexSyntax s) {
  static constexpr std::string_view n[] = {"ecmascript", "java", "pcre"};
  return n[static_cast<int>(s)];
}

std::string_view keyword(DbOp op) { return kDbOps[static_cast<int>(op)]; }

// The match is exact, unlike that for function names, so "Add" finds nothing.
std::optional<DbOp> db_op_from_keyword(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kDbOps); ++i) {
    if (kDbOps[i] == text) return static_cast<DbOp>(i);
  }
  return std::nullopt;
}

std::string_view name(Func f) { return kFuncs[static_cast<int>(f)].name; }
std::string_view arg_count_text(Func f) { return kFuncs[static_cast<int>(f)].args; }

// Compares without regard to ASCII case: "IndexOf" has the length of "indexof", matches letter by
// letter and returns value 4.
std::optional<Func> func_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kFuncCount; ++i) {
    const std::string_view n = kFuncs[i].name;
    if (n.size() != text.size()) continue;
    bool eq = true;
    for (std::size_t j = 0; j < n.size() && eq; ++j) eq = ascii_lower(text[j]) == n[j];
    if (eq) return static_cast<Func>(i);
  }
  return std::nullopt;
}

std::string to_string(const Origin& o) {
  switch (o.kind) {
    case Origin::Kind::Unset: return "?";
    // A span from 3 to 7 reads "3..7".
    case Origin::Kind::Span: return std::to_string(o.start) + ".." + std::to_string(o.end);
    case Origin::Kind::Text: return o.text.str();
  }
  return "?";
}

std::string_view kind_name(Expr::Kind k) {
  static constexpr std::string_view n[] = {"Literal", "Field",      "Compare",  "And",   "Or",   "Not",
                                           "IsNull",  "IsTrue",     "Neg",      "Arith", "In",   "Regex",
                                           "Call",    "Case",       "Cast",     "IsOf",  "Like", "Lambda",
                                           "Exists",  "EnumMember", "Subquery", "Param", "Db"};
  return n[static_cast<int>(k)];
}

// The ids come in visiting order, the order with_children expects them back in.
std::vector<id::ExprId> Expr::children() const {
  std::vector<id::ExprId> out;
  out.reserve(child_count());
  for_each_child([&](id::ExprId id) { out.push_back(id); });
  return out;
}

std::size_t Expr::child_count() const {
  std::size_t n = 0;
  for_each_child([&](id::ExprId) { ++n; });
  return n;
}

std::optional<Expr> Expr::with_children(const std::vector<id::ExprId>& ids) const {
  // The count check keeps ids[i++] within bounds, provided map_children visits as many children as
  // for_each_child does, in the same order.
  if (ids.size() != child_count()) return std::nullopt;
  Expr copy = *this;
  std::size_t i = 0;
  copy.map_children([&](id::ExprId& id) { id = ids[i++]; });
  return copy;
}

// Returns a pointer into this node, so it must not outlive the node. An In node qualifies only
// when its set is a sub-plan; other sets give null.
const SubPlan* Expr::sub_plan() const {
  if (const auto* e = get<expr::Exists>()) return &e->sub;
  if (const auto* s = get<expr::Subquery>()) return &s->sub;
  if (const auto* in = get<expr::In>(); in && in->set.kind == InSet::Kind::SubPlan) return &in->set.sub;
  return nullptr;
}

// Casting const away is sound because this overload is only called on a non-const node.
SubPlan* Expr::sub_plan() { return const_cast<SubPlan*>(static_cast<const Expr*>(this)->sub_plan()); }

}  // namespace velid_webdata_ir::expr
