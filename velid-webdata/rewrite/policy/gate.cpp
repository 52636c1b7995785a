#include "velid-webdata/rewrite/policy/gate.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace velid_webdata_rewrite::policy::gate {

namespace {

using Kind = Subject::Kind;

std::vector<Value> null_list() { return {Value::null()}; }

std::vector<Value> value_or_null(const std::optional<Value>& v) { return v ? std::vector<Value>{*v} : null_list(); }

std::optional<Value> lookup(const Row& row, const SharedStr& name) {
  const auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return it->second;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text as a floating-point number.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<Value> stored_value(const GateFacts& f, const SharedStr& name) { return lookup(*f.stored, name); }

bool is_write_of_stored(std::optional<Operation> op) { return op == Operation::Update || op == Operation::Remove; }

std::optional<std::vector<Value>> bound_values(const GateFacts& f, const SharedStr& name) {
  const auto it = f.bound.find(name);
  if (it == f.bound.end() || it->second.empty()) return null_list();
  return it->second;
}

std::optional<std::vector<Value>> stored_candidates(const GateFacts& f, const SharedStr& name) {
  if (!is_write_of_stored(f.operation) || !f.stored) return std::nullopt;
  return value_or_null(stored_value(f, name));
}

bool some(const std::vector<Value>& cands, auto&& pred) {
  for (const Value& c : cands) {
    if (pred(c)) return true;
  }
  return false;
}

std::vector<Value> elements(const Value& operand) {
  if (operand.kind() == Value::Kind::Collection) return operand.as_collection().items();
  return {operand};
}

bool contains(const Value& candidate, const Value& operand) {
  if (candidate.is_null()) return false;
  if (candidate.kind() == Value::Kind::Collection) {
    for (const Value& item : candidate.as_collection().items()) {
      if (loose_eq(item, operand)) return true;
    }
    return false;
  }
  const auto hay = text(candidate);
  const auto needle = text(operand);
  return hay && needle && hay->find(*needle) != std::string::npos;
}

bool compare_holds(const Gate& g, const GateFacts& facts) {
  const auto cands = candidates(facts, g.subject);
  if (!cands) return false;
  switch (g.comparison) {
    case Comparison::IsNull: return some(*cands, [](const Value& c) { return c.is_null(); });
    case Comparison::IsNotNull: return some(*cands, [](const Value& c) { return !c.is_null(); });
    default: break;
  }
  if (!g.operand) return false;
  const Value& op = *g.operand;
  const auto ordered = [&](auto&& accept) {
    return some(*cands, [&](const Value& c) {
      const auto o = cmp(c, op);
      return o && accept(*o);
    });
  };
  switch (g.comparison) {
    case Comparison::Eq: return some(*cands, [&](const Value& c) { return loose_eq(c, op); });
    case Comparison::Ne: return some(*cands, [&](const Value& c) { return !loose_eq(c, op); });
    case Comparison::Gt: return ordered([](int o) { return o > 0; });
    case Comparison::Lt: return ordered([](int o) { return o < 0; });
    case Comparison::Ge: return ordered([](int o) { return o >= 0; });
    case Comparison::Le: return ordered([](int o) { return o <= 0; });
    case Comparison::Contains: return some(*cands, [&](const Value& c) { return contains(c, op); });
    case Comparison::In: {
      const auto elems = elements(op);
      return some(*cands, [&](const Value& c) { return some(elems, [&](const Value& e) { return loose_eq(c, e); }); });
    }
    case Comparison::NotIn: {
      const auto elems = elements(op);
      return some(*cands, [&](const Value& c) {
        return !c.is_null() && !some(elems, [&](const Value& e) { return loose_eq(c, e); });
      });
    }
    case Comparison::IsNull:
    case Comparison::IsNotNull: break;
  }
  return false;
}

}  // namespace

void UserReads::record(const SharedStr& name) {
  std::lock_guard lock(mutex_);
  names_.insert(name);
}

std::vector<SharedStr> UserReads::names() const {
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

std::optional<Value> RequestFacts::user_value(std::string_view name) const {
  user_reads->record(SharedStr(name));
  const auto it = user_values.find(SharedStr(name));
  if (it == user_values.end()) return std::nullopt;
  return it->second;
}

std::optional<Value> RequestFacts::context_value(std::string_view name) const {
  const auto it = context_values.find(SharedStr(name));
  if (it == context_values.end()) return std::nullopt;
  return it->second;
}

std::optional<SharedStr> RequestFacts::header(std::string_view name) const {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto it = headers.find(SharedStr(std::move(lower)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<SharedStr> NamedOp::id_for(std::string_view set, Operation op) const {
  if (!target || target->set.view() != set || target->operation != op || !binding) return std::nullopt;
  return binding;
}

Gate Gate::compare(Subject s, Comparison c, std::optional<Value> operand) {
  Gate g;
  g.kind = Kind::Compare;
  g.subject = std::move(s);
  g.comparison = c;
  g.operand = std::move(operand);
  return g;
}

Gate Gate::all(std::vector<Gate> gates) {
  Gate g;
  g.kind = Kind::All;
  g.children = std::move(gates);
  return g;
}

Gate Gate::any(std::vector<Gate> gates) {
  Gate g;
  g.kind = Kind::Any;
  g.children = std::move(gates);
  return g;
}

Gate Gate::negate(Gate inner) {
  Gate g;
  g.kind = Kind::Not;
  g.children.push_back(std::move(inner));
  return g;
}

bool operator==(const Gate& a, const Gate& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Gate::Kind::Compare) {
    return a.subject == b.subject && a.comparison == b.comparison && a.operand == b.operand;
  }
  return a.children == b.children;
}

bool Gate::holds(const GateFacts& facts) const {
  // Not layers are stripped iteratively; All and Any recurse only as deep as
  // the policy author nested them.
  const Gate* g = this;
  bool invert = false;
  while (g->kind == Kind::Not) {
    if (g->children.empty()) return invert;  // a malformed Not over nothing: treat as false, inverted
    invert = !invert;
    g = &g->children.front();
  }
  bool result = false;
  switch (g->kind) {
    case Kind::All:
      result = true;
      for (const Gate& c : g->children) {
        if (!c.holds(facts)) {
          result = false;
          break;
        }
      }
      break;
    case Kind::Any:
      for (const Gate& c : g->children) {
        if (c.holds(facts)) {
          result = true;
          break;
        }
      }
      break;
    case Kind::Compare: result = compare_holds(*g, facts); break;
    case Kind::Not: break;
  }
  return result != invert;
}

bool Gate::needs_stored(Operation op, bool use_submitted) const {
  switch (kind) {
    case Kind::Not:
    case Kind::All:
    case Kind::Any:
      for (const Gate& c : children) {
        if (c.needs_stored(op, use_submitted)) return true;
      }
      return false;
    case Kind::Compare: break;
  }
  const bool stored_write = op == Operation::Update || op == Operation::Remove;
  switch (subject.kind) {
    case Subject::Kind::Stored:
    case Subject::Kind::After: return stored_write;
    case Subject::Kind::Written: return stored_write && !use_submitted;
    default: return false;
  }
}

std::optional<std::vector<Value>> candidates(const GateFacts& f, const Subject& s) {
  switch (s.kind) {
    case Kind::Caller:
      return f.principal.subject ? std::vector<Value>{Value::string(*f.principal.subject)} : null_list();
    case Kind::Roles: {
      std::vector<Value> roles;
      roles.reserve(f.principal.roles.size());
      for (const SharedStr& r : f.principal.roles) roles.push_back(Value::string(r));
      auto coll = ir::value::CollectionValue::make(ir::types::ScalarType::of(ir::types::ScalarType::Kind::String),
                                                   std::move(roles));
      if (!coll) return std::nullopt;
      return std::vector<Value>{Value::collection(std::move(*coll))};
    }
    case Kind::OperationName:
      return f.operation ? std::vector<Value>{Value::string(SharedStr(name(*f.operation)))} : null_list();
    case Kind::BindingName:
      return f.named_op && f.named_op->binding ? std::vector<Value>{Value::string(*f.named_op->binding)} : null_list();
    case Kind::Bound: return bound_values(f, s.name);
    case Kind::Submitted: return value_or_null(lookup(f.submitted, s.name));
    case Kind::Stored: return stored_candidates(f, s.name);
    case Kind::After:
      if (f.operation == Operation::Add) return value_or_null(lookup(f.submitted, s.name));
      if (!is_write_of_stored(f.operation) || !f.stored) return std::nullopt;
      if (auto sub = lookup(f.submitted, s.name)) return std::vector<Value>{std::move(*sub)};
      return value_or_null(stored_value(f, s.name));
    case Kind::Written:
      if (f.operation == Operation::Fetch) return bound_values(f, s.name);
      if (!is_write_of_stored(f.operation)) return value_or_null(lookup(f.submitted, s.name));
      if (f.use_submitted) return value_or_null(lookup(f.submitted, s.name));
      return stored_candidates(f, s.name);
    case Kind::Header: {
      const auto h = f.facts.header(s.name.view());
      return h ? std::vector<Value>{Value::string(*h)} : null_list();
    }
    case Kind::RequestText:
      return f.facts.request_text ? std::vector<Value>{Value::string(*f.facts.request_text)} : null_list();
    case Kind::RequestTime:
      return f.facts.request_time ? std::vector<Value>{Value::date_time_offset(*f.facts.request_time)} : null_list();
    case Kind::Claim: {
      const auto it = f.principal.attributes.find(s.name);
      return it == f.principal.attributes.end() ? null_list() : std::vector<Value>{it->second};
    }
    case Kind::ContextValue: return value_or_null(f.facts.context_value(s.name.view()));
    case Kind::UserField: return value_or_null(f.facts.user_value(s.name.view()));
  }
  return std::nullopt;
}

std::optional<std::string> text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Collection:
    case Value::Kind::Row:
    case Value::Kind::Rows: return std::nullopt;
    case Value::Kind::String: return v.as_string().str();
    default: return ir::value::to_string(v);
  }
}

std::optional<Scalar> scalar(const Value& v) {
  Scalar s;
  switch (v.kind()) {
    case Value::Kind::Null: return std::nullopt;
    case Value::Kind::Boolean:
      s.kind = Scalar::Kind::Boolean;
      s.boolean = v.as_bool();
      return s;
    case Value::Kind::Int64:
      s.kind = Scalar::Kind::Number;
      s.number = static_cast<double>(v.as_int64());
      return s;
    case Value::Kind::Double:
      s.kind = Scalar::Kind::Number;
      s.number = v.as_double();
      return s;
    case Value::Kind::Decimal: {
      const auto d = parse_double(v.as_decimal().to_string());
      if (!d) return std::nullopt;
      s.kind = Scalar::Kind::Number;
      s.number = *d;
      return s;
    }
    default: break;
  }
  auto t = text(v);
  if (!t) return std::nullopt;
  s.kind = Scalar::Kind::Text;
  s.text = std::move(*t);
  return s;
}

std::optional<std::pair<Scalar, Scalar>> unify(const Value& candidate, const Value& operand) {
  auto a = scalar(candidate);
  auto b = scalar(operand);
  if (!a || !b) return std::nullopt;
  const auto to_number = [](Scalar& s) {
    const auto d = parse_double(trim(s.text));
    if (!d) return false;
    s.kind = Scalar::Kind::Number;
    s.number = *d;
    return true;
  };
  const auto to_boolean = [](Scalar& s) {
    if (s.text != "true" && s.text != "false") return false;
    s.kind = Scalar::Kind::Boolean;
    s.boolean = s.text == "true";
    return true;
  };
  using K = Scalar::Kind;
  if (a->kind == K::Number && b->kind == K::Text && !to_number(*b)) return std::nullopt;
  if (a->kind == K::Text && b->kind == K::Number && !to_number(*a)) return std::nullopt;
  if (a->kind == K::Boolean && b->kind == K::Text && !to_boolean(*b)) return std::nullopt;
  if (a->kind == K::Text && b->kind == K::Boolean && !to_boolean(*a)) return std::nullopt;
  return std::pair<Scalar, Scalar>{std::move(*a), std::move(*b)};
}

std::optional<int> cmp(const Value& candidate, const std::optional<Value>& operand) {
  if (!operand) return std::nullopt;
  const auto u = unify(candidate, *operand);
  if (!u || u->first.kind != u->second.kind) return std::nullopt;
  const Scalar& a = u->first;
  const Scalar& b = u->second;
  switch (a.kind) {
    case Scalar::Kind::Number:
      if (std::isnan(a.number) || std::isnan(b.number)) return std::nullopt;
      return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    case Scalar::Kind::Text: {
      const int c = a.text.compare(b.text);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Scalar::Kind::Boolean: return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
  }
  return std::nullopt;
}

bool loose_eq(const Value& candidate, const Value& operand) {
  const auto u = unify(candidate, operand);
  if (!u || u->first.kind != u->second.kind) return false;
  switch (u->first.kind) {
    case Scalar::Kind::Number: return u->first.number == u->second.number;
    case Scalar::Kind::Text: return u->first.text == u->second.text;
    case Scalar::Kind::Boolean: return u->first.boolean == u->second.boolean;
  }
  return false;
}

}  // namespace velid_webdata_rewrite::policy::gate
