/*
 * Builds predicate trees and prints them as compact text. Each factory sets the kind and the
 * members that kind uses and leaves the rest at their defaults, so two predicates built alike
 * compare equal.
 */
#include "velid-webdata/source_query/query.h"

#include <utility>

namespace velid_webdata_source_query::query {

Pred Pred::compare(ir::shared_str::SharedStr field, Op op, ir::value::Value v) {
  Pred p;
  p.kind = Kind::Compare;
  p.field = std::move(field);
  p.op = op;
  p.value = std::move(v);
  return p;
}

Pred Pred::in(ir::shared_str::SharedStr field, std::vector<ir::value::Value> values) {
  Pred p;
  p.kind = Kind::In;
  p.field = std::move(field);
  p.values = std::move(values);
  return p;
}

Pred Pred::is_null(ir::shared_str::SharedStr field, bool negated) {
  Pred p;
  p.kind = Kind::IsNull;
  p.field = std::move(field);
  p.negated = negated;
  return p;
}

Pred Pred::all(std::vector<Pred> list) {
  Pred p;
  p.kind = Kind::And;
  p.list = std::move(list);
  return p;
}

Pred Pred::any(std::vector<Pred> list) {
  Pred p;
  p.kind = Kind::Or;
  p.list = std::move(list);
  return p;
}

std::string Pred::to_string() const {
  std::string out = "(";
  switch (kind) {
    case Kind::Compare:
      out += field.str() + " " + std::string(pushdown::name(op)) + " " + ir::value::to_string(value);
      break;
    case Kind::In:
      out += field.str() + " In [";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += " ";
        out += ir::value::to_string(values[i]);
      }
      out += "]";
      break;
    case Kind::IsNull: out += field.str() + (negated ? " IsNotNull" : " IsNull"); break;
    case Kind::And:
    case Kind::Or:
      out += kind == Kind::And ? "and" : "or";
      // Each child brings its own space and brackets, so an empty list prints as (and) or (or).
      for (const auto& p : list) out += " " + p.to_string();
      break;
  }
  return out + ")";
}

// A lowered page with skip 0 and no top still counts through its page id, and a filter counts by
// being present, even when it is an and with no members.
bool Query::is_empty() const { return !filter && order.empty() && skip == 0 && !top && !page && !select && !keys; }

}  // namespace velid_webdata_source_query::query
