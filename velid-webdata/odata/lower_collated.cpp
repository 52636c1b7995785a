// The case-insensitive functions (icontains, istartswith, iendswith, ilike)
// compare under the collation the compared property declares, made
// case-insensitive; here their marker becomes that concrete collation.
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata_query/ext.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
using error::ODataError;
using ir::collation::CaseMode;
using ir::collation::Collation;

namespace collated {

// A declared collation carries (name, ASCII case-folding flag, case-insensitive flag).
// With neither flag the comparison is still made case-insensitive: that is
// what the `i` functions promise.
Collation collation_of(const cat::facts::CatalogCollation& c) {
  // The second flag is looked at first and wins: ("de", 1, 1) gives "de" case-insensitive, while
  // ("de", 1, 0) gives the codepoint order that folds ASCII letters, with the name unused.
  if (c.second != 0) return ir::collation::named(std::string_view(c.name), CaseMode::Insensitive);
  if (c.first != 0) return Collation::codepoint(CaseMode::AsciiInsensitive);
  return ir::collation::named(std::string_view(c.name), CaseMode::Insensitive);
}

Collation ignoring_case(const cat::facts::CatalogCollation& c) {
  if (c.first != 0) return Collation::codepoint(CaseMode::AsciiInsensitive);
  return ir::collation::named(std::string_view(c.name), CaseMode::Sensitive);
}

}  // namespace collated

namespace {

// Recognises only a literal null. An expression that merely turns out null when it is evaluated is
// not found.
bool is_null_literal(const ir::arena::ExprArena& arena, ExprId e) {
  const auto* l = arena.get(e).get<ir::expr::Literal>();
  return l != nullptr && l->value.kind() == ir::value::Value::Kind::Null;
}

// The name under which the client called the function, for error messages. Any expression other
// than the three calls is reported as ilike.
std::string_view function_name(const ir::expr::Expr& e) {
  if (const auto* c = e.get<ir::expr::Call>()) {
    switch (c->func) {
      case ir::expr::Func::Contains: return "icontains";
      case ir::expr::Func::StartsWith: return "istartswith";
      case ir::expr::Func::EndsWith: return "iendswith";
      default: break;
    }
  }
  return "ilike";
}

}  // namespace

// A plain name is looked up in `set` itself. A path is followed through the navigation properties
// to the set that holds its last segment. An unknown step or a property without a declaration
// gives no value, which is not an error here.
std::optional<cat::facts::CatalogCollation> Lowerer::declared_collation(const EntitySet& set,
                                                                        std::string_view path) const {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    if (const auto* c = set.collations.of(path)) return *c;
    return std::nullopt;
  }
  // Paths start at the set of the open navigation scope when there is one, because `set` may then
  // be a widened copy with extra columns.
  const EntitySet* at = nav ? nav->set : &set;
  std::string_view rest = path;
  while (true) {
    // For "Customer/Name" the first round moves to the target set of Customer and leaves "Name";
    // the second finds no slash and ends the loop.
    const std::size_t s = rest.find('/');
    if (s == std::string_view::npos) break;
    const auto* n = at->nav(rest.substr(0, s));
    if (n == nullptr) return std::nullopt;
    at = &catalog.target(*n);
    rest.remove_prefix(s + 1);
  }
  if (const auto* c = at->collations.of(rest)) return *c;
  return std::nullopt;
}

Result<Collation> Lowerer::bind_operand(const EntitySet& set, const ir::arena::ExprArena& arena,
                                        std::string_view function, ExprId operand) const {
  // The operand has to be a property of the row itself. The result of another function, a field of
  // a lambda variable and a navigation path are all refused, since the collation is taken from one
  // declared property.
  const auto* f = arena.get(operand).get<ir::expr::Field>();
  // A navigation column is rewritten to one segment that names a path.
  if (f == nullptr || f->var || f->path.size() != 1 || f->path.front().view().find('/') != std::string_view::npos) {
    return std::unexpected(
        ODataError::invalid_query("VelidData." + std::string(function) + ": Property is a property of the entity"));
  }
  const std::string name = f->path.front().str();
  auto declared = declared_collation(set, name);
  if (!declared) {
    return std::unexpected(ODataError::invalid_query("VelidData." + std::string(function) +
                                                     " is accepted only on properties that declare "
                                                     "VelidData.Collation; `" +
                                                     name + "` does not")
                               .with_target(name));
  }
  return collated::collation_of(*declared);
}

// Works in two passes: the first collects the marked expressions, the second replaces them.
// Replacing during the walk would change the arena while references into it are in use.
Result<void> Lowerer::bind_collations(const EntitySet& set, ir::arena::ExprArena& arena, ExprId root) const {
  std::vector<ExprId> marked;
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId at = stack.back();
    stack.pop_back();
    const ir::expr::Expr& e = arena.get(at);
    const auto* call = e.get<ir::expr::Call>();
    const auto* like = e.get<ir::expr::Like>();
    // Wanted::of tells the marker from an ordinary collation, so comparisons that already have a
    // concrete collation are left as they are.
    if ((call != nullptr && call->collation && oq::ext::Wanted::of(*call->collation)) ||
        (like != nullptr && like->collation && oq::ext::Wanted::of(*like->collation))) {
      marked.push_back(at);
    }
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  for (const ExprId at : marked) {
    // The change is made on a copy, because bind_operand still reads the arena. replace() then
    // puts the copy under the same id, so the parent expressions need no update.
    ir::expr::Expr copy = arena.get(at);
    const std::string_view fn = function_name(copy);
    if (auto* like = copy.get<ir::expr::Like>()) {
      auto c = bind_operand(set, arena, fn, like->input);
      if (!c) return std::unexpected(std::move(c.error()));
      // A comparison with a literal null gets the unresolved collation. The operand has been
      // checked before that, so a property without a declared collation is refused even when the
      // pattern is null.
      like->collation = is_null_literal(arena, like->pattern) ? Collation::unresolved() : *c;
    } else if (auto* call = copy.get<ir::expr::Call>()) {
      // front() below needs at least one argument. Running out of them here is reported as an
      // internal error, not as a fault of the query.
      if (call->args.empty()) return std::unexpected(ODataError::bug("a marked call without arguments"));
      auto c = bind_operand(set, arena, fn, call->args.front());
      if (!c) return std::unexpected(std::move(c.error()));
      bool null_arg = false;
      // One null among the arguments is enough; the position does not matter.
      for (const ExprId a : call->args) null_arg = null_arg || is_null_literal(arena, a);
      call->collation = null_arg ? Collation::unresolved() : *c;
    }
    if (auto ok = arena.replace(at, std::move(copy)); !ok) return std::unexpected(error::from_build_error(ok.error()));
  }
  return {};
}

}  // namespace velid_webdata_odata::lower
