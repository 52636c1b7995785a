/*
 * Decides whether a caller may run an operation on a set and what is left to them if so. decide
 * tests access, further requirements and the gate in turn, refusing at the first that fails, then
 * fills a Decision with row restrictions from the ownership rules and with hidden and unwritable
 * fields. decide_read also hides fields derived from sources the caller cannot read, which
 * read_denied finds out from the read gates and decide. check_write, Decision::refusal and
 * restrict_read_site put a finished Decision to use.
 */
#include "velid-webdata/rewrite/policy.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/log/log.h"

namespace velid_webdata_rewrite::policy {

namespace {

using ir::collation::CaseMode;
using ir::collation::Collation;
using ir::types::ScalarType;
using ir::types::Type;

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

PolicyError refusal_of(Operation op, const SourceRef& set) {
  return PolicyError::refused("the caller may not " + std::string(verb(op)) + " " + quoted(set.name.view()));
}

// A column without a declared collation does not count as exact, so callers add their own code
// point comparison for it.
bool is_exact(const std::optional<Collation>& c) {
  return c && c->kind == Collation::Kind::Codepoint && c->case_mode == CaseMode::Sensitive;
}

// One matching role is enough. An empty list matches nobody, so a caller for whom no roles means
// no demand has to test for that first, as Access::allows does.
bool has_role(const ir::exec::Principal& p, const std::vector<SharedStr>& roles) {
  return std::any_of(roles.begin(), roles.end(), [&](const SharedStr& r) { return p.roles.contains(r); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer with an optional sign; surrounding white space is ignored.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Blank text or a lone sign holds no digits and is not a number.
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it happens. Division rounds toward zero, so for a last digit of 8
    // the limit is -922337203685477580, and that prefix passes and yields exactly the minimum; for
    // a 9 the limit is -922337203685477579 and the same prefix is rejected.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart: 9223372036854775808 is refused here, while the same
    // digits with a minus sign are returned below.
    if (acc == kMin) return std::nullopt;
    return -acc;
  }
  return acc;
}

// The pointer leads into info.columns, so info must outlive it. Null means there is no column of
// that name.
const ir::source::ColumnDecl* find_column(const ir::source::SourceInfo& info, const SharedStr& name) {
  for (const auto& c : info.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool is_string_type(const Type& t) { return t.kind == Type::Kind::Scalar && t.scalar.kind == ScalarType::Kind::String; }

// Expresses the caller's subject in the owner column's type. The list is empty without a subject,
// for a subject such as u1 against an integer column, and for types other than string, null and
// Int64; apply_ownership still adds its restriction with that empty list.
std::vector<Value> owner_values(const ir::exec::Principal& p, const Type& type) {
  if (!p.subject) return {};
  if (type.kind == Type::Kind::Null || is_string_type(type)) return {Value::string(*p.subject)};
  if (type.kind == Type::Kind::Scalar && type.scalar.kind == ScalarType::Kind::Int64) {
    if (const auto n = parse_int64(p.subject->view())) return {Value::int64(*n)};
  }
  return {};
}

// Adds to the decision what one ownership rule demands: restrictions on the issuer and owner
// columns and, for an update, limits on changing those columns. A rule naming a column the set
// lacks is an error and not a silent pass, since the rows could not be restricted by it.
Result<void> apply_ownership(const EntityPolicy& policy, const Ownership& own, const SourceRef& set, Operation op,
                             const Context& ctx, const ir::source::SchemaCatalog& schema, Decision& d) {
  const auto info = schema.source(set);
  const ir::source::ColumnDecl* owner = info ? find_column(*info, own.owner_field) : nullptr;
  if (owner == nullptr) {
    return std::unexpected(PolicyError::unsupported(quoted(set.name.view()) + ": the owner field " +
                                                    quoted(own.owner_field.view()) + " is not a column of the set"));
  }
  if (own.issuer_property) {
    const ir::source::ColumnDecl* issuer = find_column(*info, *own.issuer_property);
    if (issuer == nullptr) {
      return std::unexpected(PolicyError::unsupported(quoted(set.name.view()) + ": issuer owner property " +
                                                      quoted(own.issuer_property->view()) + " is missing"));
    }
    if (!is_string_type(issuer->type)) {
      return std::unexpected(PolicyError::unsupported("the issuer owner property must be a string"));
    }
    std::vector<Value> issuers;
    // Without an issuer the list stays empty, yet the restriction below is still added; a missing
    // issuer does not lift the rule.
    if (ctx.principal.issuer) issuers.push_back(Value::string(*ctx.principal.issuer));
    // The field is marked unwritable, but its present lawful value goes into permitted, so
    // Decision::refusal lets an update through that sends the same issuer back.
    if (op == Operation::Update) {
      d.unwritable[*own.issuer_property] = "it names the row's issuer";
      d.permitted[*own.issuer_property] = issuers;
    }
    d.restrictions.push_back(RowRestriction{issuer->collation, issuers, *own.issuer_property, false});
    // The column's own collation may treat Ann and ann as equal. The second restriction compares
    // by code point, which tells them apart.
    if (!is_exact(issuer->collation)) {
      d.restrictions.push_back(RowRestriction{Collation::codepoint(), issuers, *own.issuer_property, false});
    }
  }
  const bool exempt = has_role(ctx.principal, own.unowned_roles);
  bool or_null = exempt;
  // Decides whether rows with a null owner are included. An exempt role always includes them;
  // others need unowned_visible to fetch and unowned_writable as well for anything else. With
  // visible set and writable not, a fetch includes such rows and an update does not.
  if (!exempt) or_null = op == Operation::Fetch ? own.unowned_visible : own.unowned_visible && own.unowned_writable;
  std::vector<Value> owners = owner_values(ctx.principal, owner->type);
  if (op == Operation::Update) {
    d.unwritable[own.owner_field] = "it names the row's owner";
    auto& allowed = d.permitted[own.owner_field];
    allowed = owners;
    // Null as a submitted owner is accepted only from an exempt role, and only where unowned rows
    // may be written.
    if (exempt && own.unowned_writable) allowed.push_back(Value::null());
  }
  const bool any_string =
      std::any_of(owners.begin(), owners.end(), [](const Value& v) { return v.kind() == Value::Kind::String; });
  d.restrictions.push_back(RowRestriction{owner->collation, owners, own.owner_field, or_null});
  // Unlike the issuer's, the owner's exact comparison has to be asked for by the policy. It is
  // added for string values only, as case and collation mean nothing for an integer. This is the
  // last use of owners, so the list can be moved.
  if (policy.exact_owner && !is_exact(owner->collation) && any_string) {
    d.restrictions.push_back(RowRestriction{Collation::codepoint(), std::move(owners), own.owner_field, or_null});
  }
  return {};
}

// The context copied into gate facts the first time a gate needs them, at most once a decision.
class LazyFacts {
 public:
  // Keeps a reference to the context, which must therefore outlive this object; decide holds it as
  // a local variable.
  LazyFacts(const Context& ctx, Operation op) : ctx_(ctx), op_(op) {}
  const GateFacts& get() {
    if (!facts_) facts_ = ctx_.gate_facts(op_);
    return *facts_;
  }

 private:
  const Context& ctx_;
  Operation op_;
  std::optional<GateFacts> facts_;
};

void apply_fields(const EntityPolicy& policy, Operation op, const Context& ctx, LazyFacts& facts, Decision& d) {
  // A field without a gate never fails here, and the facts are fetched only once a gate is really
  // tested.
  const auto fails = [&](const std::optional<Gate>& g) { return g && !g->holds(facts.get()); };
  for (const auto& [field, fp] : policy.fields) {
    // Hidden fields are worked out for every operation, not just for fetches. The gate comes last,
    // so it is not evaluated when the access rule has already hidden the field.
    if (fp.read.locked || !fp.read.allows(ctx.principal) || fails(fp.gates.read)) d.hidden.insert(field);
    const Access* access = nullptr;
    const std::optional<Gate>* g = nullptr;
    if (op == Operation::Add) {
      access = &fp.add;
      g = &fp.gates.add;
    } else if (op == Operation::Update) {
      access = &fp.update;
      g = &fp.gates.update;
    }
    // Fetch and remove submit no field values, so there is no write rule to apply for them.
    if (access == nullptr) continue;
    // allows would turn down a locked access as well; testing the lock first gives the more exact
    // reason.
    if (access->locked) {
      d.unwritable[field] = "it is locked";
    } else if (!access->allows(ctx.principal) || fails(*g)) {
      d.unwritable[field] = "the caller lacks the access it requires";
    }
  }
}

// Asks whether the policy could turn away some caller's fetch, judged from its rules alone without
// a principal. Owners are left out because they narrow the rows and do not refuse the set;
// restricts_reads adds them itself.
bool restrictive_for_fetch(const EntityPolicy& p) {
  const auto for_fetch = [](const auto& list) {
    return std::any_of(list.begin(), list.end(), [](const auto& e) { return e.first == Operation::Fetch; });
  };
  const bool binding = std::any_of(p.bindings.begin(), p.bindings.end(),
                                   [](const BindingAccess& b) { return b.operation == Operation::Fetch; });
  return !p.fetch.admits_everybody() || p.undeclared.contains(Operation::Fetch) || for_fetch(p.requires_) ||
         for_fetch(p.gates) || binding;
}

bool field_restrictive(const FieldPolicy& f) { return !f.read.admits_everybody() || f.gates.read.has_value(); }

}  // namespace

bool Access::allows(const ir::exec::Principal& p) const {
  if (locked) return false;
  // Asking for a role implies asking for a known subject: a principal without one is turned down
  // even if it carries the role. With no roles and authenticated unset, everybody passes.
  if ((authenticated || !roles.empty()) && !p.subject) return false;
  if (!roles.empty() && !has_role(p, roles)) return false;
  return true;
}

const Access& EntityPolicy::access(Operation op) const {
  switch (op) {
    case Operation::Fetch: return fetch;
    case Operation::Add: return add;
    case Operation::Update: return update;
    case Operation::Remove: return remove;
  }
  // Reached only for a value outside the four enumerators; the cases above return for all of them.
  return fetch;
}

bool EntityPolicy::restricts_reads() const {
  if (restrictive_for_fetch(*this) || !owners.empty()) return true;
  return std::any_of(fields.begin(), fields.end(), [](const auto& f) { return field_restrictive(f.second); });
}

// Open means equal to a default-made policy, so a rule that concerns only writes ends it too.
bool EntityPolicy::is_open() const { return *this == EntityPolicy{}; }

Context Context::make(ir::exec::Principal principal) {
  Context c;
  c.principal = std::move(principal);
  return c;
}

GateFacts Context::gate_facts(std::optional<Operation> op) const {
  // The values go in by position, so their order must follow that of GateFacts.
  return GateFacts{principal, facts, named_op, stored, bound, submitted, use_submitted, op};
}

// No value means the field may be written as submitted. A field outside unwritable passes at once;
// one inside passes only if the comparer finds the submitted value among those permitted. When u1
// updates a row and sends u1 as owner, that passes, while u2 gets "it names the row's owner".
std::optional<SharedStr> Decision::refusal(const SharedStr& field, const Value& submitted,
                                           const Comparer& equal) const {
  const auto it = unwritable.find(field);
  if (it == unwritable.end()) return std::nullopt;
  if (const auto p = permitted.find(field); p != permitted.end()) {
    for (const Value& v : p->second) {
      if (equal(v, submitted)) return std::nullopt;
    }
  }
  return it->second;
}

std::string PolicyError::text() const {
  switch (kind) {
    case Kind::FieldNotReadable:
      return "the field " + quoted(field.view()) + " of " + quoted(set.view()) +
             " may not be read by this caller, so it cannot be used in " + detail.str();
    case Kind::FieldNotWritable:
      return "the field " + quoted(field.view()) + " of " + quoted(set.view()) + " may not be written: " + detail.str();
    // The remaining kinds carry their whole sentence in message; the two above build theirs from
    // the field, the set and the detail.
    default: return message;
  }
}

Result<Decision> decide(const EntityPolicy& policy, const SourceRef& set, Operation op, const Context& ctx,
                        const ir::source::SchemaCatalog& schema) {
  const std::optional<SharedStr> binding = ctx.named_op ? ctx.named_op->id_for(set.name.view(), op) : std::nullopt;
  // With the bypass set, a write gets an empty Decision before any rule is looked at: no
  // restrictions, nothing hidden, nothing unwritable. Fetches never take this way out.
  if (op != Operation::Fetch && ctx.facts.write_bypass) return Decision{};

  // A rule for the running binding and this operation takes the place of the general access rule.
  // It also comes before the undeclared test, so it can admit an operation that is otherwise
  // undeclared. The first match wins.
  const BindingAccess* entry = nullptr;
  if (binding) {
    for (const BindingAccess& b : policy.bindings) {
      if (b.binding == *binding && b.operation == op) {
        entry = &b;
        break;
      }
    }
  }
  const Access* access = nullptr;
  if (entry != nullptr) {
    access = &entry->access;
  } else if (policy.undeclared.contains(op)) {
    TAVRIC_DEBUG(kLogTarget, "refused: no rule declares who may run this operation", {"set", set.name.view()},
                 {"operation", name(op)});
    return std::unexpected(refusal_of(op, set));
  } else {
    access = &policy.access(op);
  }
  if (!access->allows(ctx.principal)) return std::unexpected(refusal_of(op, set));
  // These demands come on top of the access rule, whether that came from a binding or from the
  // policy, and every one for this operation must hold.
  for (const auto& [rop, racc] : policy.requires_) {
    if (rop == op && !racc.allows(ctx.principal)) return std::unexpected(refusal_of(op, set));
  }

  LazyFacts facts(ctx, op);
  const Gate* op_gate = nullptr;
  // A binding entry brings its own gate or none; the policy's gates are searched only when no
  // entry matched.
  if (entry != nullptr) {
    if (entry->gate) op_gate = &*entry->gate;
  } else {
    for (const auto& [gop, g] : policy.gates) {
      if (gop == op) {
        op_gate = &g;
        break;
      }
    }
  }
  if (op_gate != nullptr && !op_gate->holds(facts.get())) return std::unexpected(refusal_of(op, set));

  Decision d;
  // An added row is not stored yet, so there is no present owner to restrict by.
  if (op != Operation::Add) {
    for (const Ownership& own : policy.owners) {
      if (auto r = apply_ownership(policy, own, set, op, ctx, schema, d); !r) return std::unexpected(r.error());
    }
  }
  apply_fields(policy, op, ctx, facts, d);
  return d;
}

// An empty optional says that nothing applies to the set, which differs from a Decision that
// happens to hold no limits. The set's own policy is decided first, then derived fields are added
// to the hidden ones.
Result<std::optional<Decision>> decide_read(const PolicyCatalog& catalog, const SourceRef& set, const Context& ctx,
                                            const ir::source::SchemaCatalog& schema) {
  std::optional<Decision> result;
  if (const EntityPolicy* p = catalog.policy(set)) {
    auto d = decide(*p, set, Operation::Fetch, ctx, schema);
    if (!d) return std::unexpected(d.error());
    result = std::move(*d);
  }
  for (const DerivedRead& dr : catalog.derived(set)) {
    // A field hidden already needs no look at its sources.
    if (result && result->hidden.contains(dr.field)) continue;
    for (const SourceRef& src : dr.sources) {
      auto denied = read_denied(catalog, schema, src, ctx);
      if (!denied) return std::unexpected(denied.error());
      // One unreadable source is enough to hide the derived field, so the remaining sources are
      // not asked.
      if (*denied) {
        // A set without a policy of its own gets an empty Decision here, just to carry the hidden
        // field.
        if (!result) result.emplace();
        result->hidden.insert(dr.field);
        break;
      }
    }
  }
  return result;
}

// Turns a refusal into true and passes other errors on, so that a misconfigured policy is not
// taken for a denial. Row restrictions on the set do not count as denied: the Decision is dropped
// and only its success matters.
Result<bool> read_denied(const PolicyCatalog& catalog, const ir::source::SchemaCatalog& schema, const SourceRef& set,
                         const Context& ctx) {
  if (auto g = check_read_gates(catalog, set, ctx); !g) {
    if (g.error().kind == PolicyError::Kind::Refused) return true;
    return std::unexpected(g.error());
  }
  if (const EntityPolicy* p = catalog.policy(set)) {
    auto d = decide(*p, set, Operation::Fetch, ctx, schema);
    if (!d) {
      if (d.error().kind == PolicyError::Kind::Refused) return true;
      return std::unexpected(d.error());
    }
  }
  return false;
}

Result<void> check_read_gates(const PolicyCatalog& catalog, const SourceRef& set, const Context& ctx) {
  const std::vector<ReadGate> gates = catalog.read_gates(set);
  const std::optional<SharedStr> binding =
      ctx.named_op ? ctx.named_op->id_for(set.name.view(), Operation::Fetch) : std::nullopt;
  const bool by_binding =
      binding && std::any_of(gates.begin(), gates.end(), [&](const ReadGate& g) { return g.binding == binding; });
  for (const ReadGate& g : gates) {
    // If some gate names the running binding, only the gates of that binding apply; otherwise only
    // those without a binding do. With one gate for A and one unbound, running A tests the first,
    // and running B or nothing tests the second.
    if (by_binding ? g.binding != binding : g.binding.has_value()) continue;
    if (!g.condition) continue;
    auto admitted = g.condition->check(ctx);
    if (!admitted) return std::unexpected(admitted.error());
    if (!*admitted) return std::unexpected(refusal_of(Operation::Fetch, set));
  }
  return {};
}

// Without collect, the first unwritable field ends the check with an error; with it, all of them
// are returned in the order given, and an empty list means none. Only names are judged here, so
// the permitted values play no part, as they do in Decision::refusal.
Result<std::vector<SharedStr>> check_write(const SourceRef& set, const Decision& decision,
                                           const std::vector<SharedStr>& fields, bool collect) {
  std::vector<SharedStr> found;
  for (const SharedStr& f : fields) {
    const auto it = decision.unwritable.find(f);
    if (it == decision.unwritable.end()) continue;
    if (!collect) return std::unexpected(PolicyError::not_writable(it->second, set.name, f));
    found.push_back(f);
  }
  return found;
}

// Cost gives $hidden.Cost.
SharedStr hidden_flag(std::string_view field) { return SharedStr("$hidden." + std::string(field)); }

// Lists the fields that might be hidden from some caller, without asking who is calling. Policy
// fields come first, then viewable and derived ones, each named once at its first appearance.
std::vector<SharedStr> hideable(const PolicyCatalog& catalog, const SourceRef& set) {
  std::vector<SharedStr> out;
  std::set<SharedStr> seen;
  const auto push = [&](const SharedStr& f) {
    if (seen.insert(f).second) out.push_back(f);
  };
  if (const EntityPolicy* p = catalog.policy(set)) {
    for (const auto& [field, fp] : p->fields) {
      if (field_restrictive(fp)) push(field);
    }
  }
  for (const Viewable& v : catalog.viewable(set)) push(v.field);
  for (const DerivedRead& dr : catalog.derived(set)) {
    if (seen.contains(dr.field)) continue;
    // A derived field can become hidden only if one of its sources can be refused as a whole,
    // through a read gate or through rules on fetching. Owners of a source are ignored for that
    // reason.
    const bool guarded = std::any_of(dr.sources.begin(), dr.sources.end(), [&](const SourceRef& src) {
      if (!catalog.read_gates(src).empty()) return true;
      const EntityPolicy* sp = catalog.policy(src);
      return sp != nullptr && restrictive_for_fetch(*sp);
    });
    if (guarded) push(dr.field);
  }
  return out;
}

// Applies the row restrictions only; the hidden fields of the decision are not dealt with here.
secure::Result<ir::id::PlanId> restrict_read_site(ir::plan::Plan& plan, ir::id::PlanId node, const Decision& decision) {
  return secure::restrict_rows(plan, node, decision.restrictions);
}

}  // namespace velid_webdata_rewrite::policy
