// Properties stored as integers and shown on the wire as strings (decimal
// digits, padded digits, global ids): a literal compared with one becomes the
// stored integer; every other use is refused in words naming the property,
// its encoding and the use.
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
using error::ODataError;
using ir::value::Value;

namespace encoded {

// Matches a bare field of the set: no variable, one path segment, and a property whose type is
// Encoded. Every other expression yields nullopt, including a longer path that ends in an encoded
// property, so callers handle it as an ordinary node.
std::optional<EncodedField> encoded_field(const EntitySet& set, const ir::expr::Expr& e) {
  const auto* f = e.get<ir::expr::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return std::nullopt;
  const Property* p = set.prop(f->path.front().view());
  if (p == nullptr || p->ty.kind != EdmType::Kind::Encoded) return std::nullopt;
  return EncodedField{p->name.str(), p->ty.codec};
}

// Single literals and the items of an `in` collection both decode through here, so a malformed
// string gives the same invalid-query error, targeted at the property, in either place.
Result<Value> decode(std::string_view name, const cat::codec::Codec& codec, std::string_view text) {
  auto v = cat::codec::decode_for(name, codec, text);
  if (!v) return std::unexpected(ODataError::invalid_query(std::move(v.error())).with_target(std::string(name)));
  return std::move(*v);
}

// `use` is spliced in after "cannot be used in", so callers must pass a noun phrase, such as
// "arithmetic" or "a sub-query".
ODataError misuse(std::string_view name, const cat::codec::Codec& codec, std::string_view use) {
  const std::string_view stored = codec.stored == cat::codec::Stored::Int64 ? "Int64" : "UInt128";
  return ODataError::invalid_query("`" + std::string(name) + "` is encoded as " + codec.alias() +
                                   " on the wire (a string over a stored " + std::string(stored) +
                                   "), so it cannot be used in " + std::string(use) +
                                   "; compare it with a string literal, use `in`, or sort by it")
      .with_target(std::string(name));
}

}  // namespace encoded

namespace {

// The use an encoded field is put to under `parent`, for the refusal.
std::string use_under(const ir::arena::ExprArena& arena, ExprId at) {
  // Looks one level up only, since the immediate parent decides the wording. A node without a
  // parent, such as the root, has no use to name.
  const ir::arena::ParentLink& link = arena.parent(at);
  if (link.kind != ir::arena::ParentLink::Kind::Parent) return "this position";
  const ir::expr::Expr& p = arena.get(link.parent);
  using K = ir::expr::Expr::Kind;
  switch (p.kind()) {
    case K::Neg:
    case K::Arith: return "arithmetic";
    case K::Regex:
    case K::Like: return "text matching";
    case K::Cast:
    case K::IsOf: return "casts";
    case K::Call: {
      using F = ir::expr::Func;
      const F f = p.get<ir::expr::Call>()->func;
      const std::string name(ir::expr::name(f));
      // The text functions share a phrase that presents the called one as an example. Any other
      // function is named alone, between backticks.
      switch (f) {
        case F::Concat:
        case F::Contains:
        case F::StartsWith:
        case F::EndsWith:
        case F::IndexOf:
        case F::Length:
        case F::Substring:
        case F::ToLower:
        case F::ToUpper:
        case F::Trim: return "string functions such as `" + name + "`";
        default: return "`" + name + "`";
      }
    }
    default: return "this position";
  }
}

// Once a literal has become an integer, the text collation on its comparison no longer applies.
// The node is edited as a copy and put back under the same id, so expressions that refer to it
// need no change. One without a collation is left alone.
Result<void> drop_collation(ir::arena::ExprArena& arena, ExprId at) {
  ir::expr::Expr copy = arena.get(at);
  if (auto* c = copy.get<ir::expr::Compare>()) {
    if (!c->collation) return {};
    c->collation.reset();
  } else if (auto* in = copy.get<ir::expr::In>()) {
    if (!in->collation) return {};
    in->collation.reset();
  }
  if (auto ok = arena.replace(at, std::move(copy)); !ok) return std::unexpected(error::from_build_error(ok.error()));
  return {};
}

}  // namespace

// Rewrites the literal at `at` in place. True means it now holds the stored integer, false means
// it was null and stays as it was; the Compare branch of `decode_encoded` uses this to decide
// whether to drop the collation.
Result<bool> Lowerer::decode_literal(ir::arena::ExprArena& arena, const encoded::EncodedField& f, ExprId at) const {
  const ir::expr::Expr& e = arena.get(at);
  const auto* l = e.get<ir::expr::Literal>();
  if (l == nullptr) return std::unexpected(encoded::misuse(f.name, f.codec, "a comparison with a computed value"));
  // Null has no text to decode and means the same under each encoding, so it is accepted
  // unchanged.
  if (l->value.kind() == Value::Kind::Null) return false;
  if (l->value.kind() != Value::Kind::String) {
    return std::unexpected(ODataError::invalid_query("`" + f.name + "` is encoded as " + f.codec.alias() +
                                                     " on the wire: compare it with a string literal")
                               .with_target(f.name));
  }
  // `l` points into the arena, so its text has to be decoded before the replace below overwrites
  // that node.
  auto v = encoded::decode(f.name, f.codec, l->value.as_string().view());
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto ok = arena.replace(at, ir::expr::Literal{std::move(*v)}); !ok) {
    return std::unexpected(error::from_build_error(ok.error()));
  }
  return true;
}

// Walks the tree with an explicit stack. The flag beside each id says whether a bare encoded field
// may stand at that position. The root starts as permitted, which lets an expression that is just
// the field through, as when sorting by it.
Result<void> Lowerer::decode_encoded(const EntitySet& set, ir::arena::ExprArena& arena, ExprId root) const {
  // A set without encoded properties has nothing to rewrite or refuse, so the walk is skipped.
  const bool any = std::any_of(set.properties.begin(), set.properties.end(),
                               [](const Property& p) { return p.ty.kind == EdmType::Kind::Encoded; });
  if (!any) return {};
  std::vector<std::pair<ExprId, bool>> stack{{root, true}};
  while (!stack.empty()) {
    const auto [at, permitted] = stack.back();
    stack.pop_back();
    // Held by value because the branches below replace nodes in the arena while still reading `c`,
    // `in` and the item list through this copy.
    const ir::expr::Expr e = arena.get(at);
    if (auto f = encoded::encoded_field(set, e)) {
      if (!permitted) return std::unexpected(encoded::misuse(f->name, f->codec, use_under(arena, at)));
      continue;
    }
    if (const auto* c = e.get<ir::expr::Compare>()) {
      // The field may stand on either side. With the field on the left the literal at `rhs` is
      // decoded, and with the literal first it is the one at `lhs`.
      auto l = encoded::encoded_field(set, arena.get(c->lhs));
      auto r = encoded::encoded_field(set, arena.get(c->rhs));
      if (!l && !r) {
        // Neither operand is itself an encoded field, but one may lie deeper: in a comparison of
        // `length(Code)` with 3, where `Code` is encoded, the call is pushed first and then its
        // argument as not permitted, which gets refused as a string function.
        stack.emplace_back(c->lhs, false);
        stack.emplace_back(c->rhs, false);
        continue;
      }
      // Two fields with equal codecs compare correctly as stored integers, so nothing is
      // rewritten. With different codecs, equal integers could stand for different strings.
      if (l && r) {
        if (!(l->codec == r->codec)) {
          return std::unexpected(ODataError::invalid_query("`" + l->name + "` (" + l->codec.alias() + ") and `" +
                                                           r->name + "` (" + r->codec.alias() +
                                                           ") have different encodings, so they cannot be compared")
                                     .with_target(r->name));
        }
        continue;
      }
      auto decoded = l ? decode_literal(arena, *l, c->rhs) : decode_literal(arena, *r, c->lhs);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      if (*decoded) {
        if (auto ok = drop_collation(arena, at); !ok) return ok;
      }
      continue;
    }
    if (const auto* n = e.get<ir::expr::IsNull>()) {
      // A null test never looks at the text, so an encoded field may be its direct operand.
      stack.emplace_back(n->operand, true);
      continue;
    }
    if (const auto* in = e.get<ir::expr::In>()) {
      // When the subject is not encoded, control falls through to the generic descent below, which
      // refuses an encoded field found among the items.
      if (auto f = encoded::encoded_field(set, arena.get(in->subject))) {
        using SK = ir::expr::InSet::Kind;
        if (in->set.kind == SK::List) {
          // Null items pass, and the returned flag is ignored because the collation is dropped for
          // the whole `in` below. A failing item ends the walk with the earlier items already
          // rewritten.
          for (const ExprId item : in->set.list) {
            auto d = decode_literal(arena, *f, item);
            if (!d) return std::unexpected(std::move(d.error()));
          }
        } else if (in->set.kind == SK::Collection) {
          const auto* l = arena.get(in->set.collection).get<ir::expr::Literal>();
          if (l == nullptr || l->value.kind() != Value::Kind::Collection) {
            return std::unexpected(encoded::misuse(f->name, f->codec, "`in` over a computed collection"));
          }
          // The decoded items are gathered apart from the literal, which is still being read, and
          // replace it only after all of them have succeeded.
          std::vector<Value> items;
          for (const Value& v : l->value.as_collection().items()) {
            if (v.kind() == Value::Kind::Null) {
              items.push_back(Value::null());
            } else if (v.kind() == Value::Kind::String) {
              auto d = encoded::decode(f->name, f->codec, v.as_string().view());
              if (!d) return std::unexpected(std::move(d.error()));
              items.push_back(std::move(*d));
            } else {
              return std::unexpected(ODataError::invalid_query("`" + f->name + "` is encoded as " + f->codec.alias() +
                                                               " on the wire: its `in` list holds strings")
                                         .with_target(f->name));
            }
          }
          // The new collection must be typed by what the codec stores, not as strings. A mismatch
          // with the decoded values would be an internal error, so it is reported as a bug and not
          // as the client's mistake.
          const auto stored = ir::types::ScalarType::of(f->codec.stored == cat::codec::Stored::Int64
                                                            ? ir::types::ScalarType::Kind::Int64
                                                            : ir::types::ScalarType::Kind::UInt128);
          auto made = ir::value::CollectionValue::make(stored, std::move(items));
          if (!made) return std::unexpected(ODataError::bug(made.error().message()));
          if (auto ok = arena.replace(in->set.collection, ir::expr::Literal{Value::collection(std::move(*made))});
              !ok) {
            return std::unexpected(error::from_build_error(ok.error()));
          }
        } else {
          return std::unexpected(encoded::misuse(f->name, f->codec, "a sub-query"));
        }
        if (auto ok = drop_collation(arena, at); !ok) return ok;
        continue;
      }
    }
    // Children of any other node lose the permission. Under `and`, a bare encoded field is refused
    // while a comparison holding one is still handled by its own branch, because the flag is read
    // only when the node itself is the field.
    for (const ExprId k : e.children()) stack.emplace_back(k, false);
  }
  return {};
}

}  // namespace velid_webdata_odata::lower
