// Access policies of entity sets and the decisions made from them for one
// caller: who may run an operation on a set, which rows the caller reaches
// (row restrictions), which fields are hidden from it and which it may not
// write. The security rewrite of a plan (policy::refs) calls these for every
// read and write site; the read and write pipelines call some directly.
//
//   auto d = decide(policy, orders, Operation::Fetch, context, schema);
//   // d->restrictions: owner column = caller; d->hidden: {"Cost"}; or a PolicyError:
//   // "the caller may not read `Orders`"
//
// Everything is ordered (maps and sets by the bytes of names), so decisions
// and the choice of the first error are deterministic. A decision never
// changes the context, except that gates reading the caller's user record
// note the fields they read in the request's shared record.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/rewrite/policy/gate.h"
#include "velid-webdata/rewrite/policy_operation.h"
#include "velid-webdata/rewrite/secure.h"

namespace velid_webdata_rewrite::policy {

namespace ir = velid_webdata_ir;
using gate::Gate;
using gate::GateFacts;
using gate::NamedOp;
using gate::RequestFacts;
using gate::Row;
using gate::UserReads;
using ir::shared_str::SharedStr;
using ir::source::SourceRef;
using ir::value::Value;
using secure::RowRestriction;

struct Access {
  std::vector<SharedStr> roles;
  bool locked = false;         // nobody may
  bool authenticated = false;  // only a caller with a subject id may

  // Not locked; a subject id when authenticated or roles are set; one of the roles when set.
  bool allows(const ir::exec::Principal& principal) const;
  // No roles and neither flag: anonymous callers included.
  bool admits_everybody() const { return roles.empty() && !locked && !authenticated; }
  friend bool operator==(const Access&, const Access&) = default;
};

struct FieldGates {
  std::optional<Gate> read, add, update;
  friend bool operator==(const FieldGates&, const FieldGates&) = default;
};

struct FieldPolicy {
  Access read, add, update;
  FieldGates gates;
  friend bool operator==(const FieldPolicy&, const FieldPolicy&) = default;
};

struct Ownership {
  SharedStr owner_field;
  std::optional<SharedStr> issuer_property;
  std::vector<SharedStr> unowned_roles;  // their holders also reach rows without owner
  bool unowned_visible = false;          // rows with a null owner are visible to fetch
  bool unowned_writable = false;         // with unowned_visible: and may be updated and removed
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

struct BindingAccess {
  SharedStr binding;
  Operation operation = Operation::Fetch;
  Access access;
  std::optional<Gate> gate;
  friend bool operator==(const BindingAccess&, const BindingAccess&) = default;
};

struct EntityPolicy {
  Access fetch, add, update, remove;
  std::vector<std::pair<Operation, Access>> requires_;  // every entry for the operation must admit
  std::vector<std::pair<Operation, Gate>> gates;        // the first entry for the operation counts
  std::vector<Ownership> owners;
  std::vector<BindingAccess> bindings;
  std::set<Operation> undeclared;  // refused: no rule says who may run them
  std::map<SharedStr, FieldPolicy> fields;
  bool exact_owner = false;  // owner texts also compare under the exact code-point collation

  const Access& access(Operation op) const;
  bool restricts_reads() const;
  // Equal to the policy that admits everybody to everything and declares nothing else.
  bool is_open() const;
  friend bool operator==(const EntityPolicy&, const EntityPolicy&) = default;
};

struct DerivedRead {
  SharedStr field;
  std::vector<SourceRef> sources;
};

struct Context;
struct PolicyError;

// Catalog-side conditions. The catalog declares its other operations on them.
class RequestCondition {
 public:
  virtual ~RequestCondition() = default;
  // Admitted, or an error of the condition itself.
  virtual std::expected<bool, PolicyError> check(const Context& context) const = 0;
};

// A row condition made concrete for one request: a boolean over the set's
// row, as an expression tree of an arena of its own (the plan `exprs` holds
// only expressions).
struct BoundCondition {
  ir::plan::Plan exprs;
  ir::id::ExprId root;
};

class RowCondition {
 public:
  virtual ~RowCondition() = default;
  virtual std::expected<BoundCondition, PolicyError> bind(const Context& context) const = 0;
};

struct ReadGate {
  SharedStr name;
  std::shared_ptr<const RequestCondition> condition;
  std::optional<SharedStr> binding;  // applies only to requests through that binding
};

struct Viewable {
  SharedStr field;
  SharedStr label;  // the catalog's
  std::shared_ptr<const RowCondition> condition;
};

// How the rewrite asks the service catalog about policies. Lists are empty for
// a set the catalog does not hold.
class PolicyCatalog {
 public:
  virtual ~PolicyCatalog() = default;
  // None for a set without policy or with an open one. Borrowed for the call.
  virtual const EntityPolicy* policy(const SourceRef& set) const = 0;
  virtual std::vector<Viewable> viewable(const SourceRef& set) const = 0;
  virtual std::vector<ReadGate> read_gates(const SourceRef& set) const = 0;
  virtual std::vector<DerivedRead> derived(const SourceRef& set) const = 0;
};

struct Context {
  ir::exec::Principal principal;
  RequestFacts facts;
  std::optional<NamedOp> named_op;
  std::optional<Row> stored;
  std::map<SharedStr, std::vector<Value>> bound;
  Row submitted;
  bool use_submitted = false;

  // Default facts (a fresh record of user reads), nothing else set.
  static Context make(ir::exec::Principal principal);
  GateFacts gate_facts(std::optional<Operation> op) const;
};

struct Decision {
  std::vector<RowRestriction> restrictions;  // a row must satisfy all
  std::set<SharedStr> hidden;
  std::map<SharedStr, SharedStr> unwritable;          // field -> reason
  std::map<SharedStr, std::vector<Value>> permitted;  // values a write may still give an unwritable field

  bool empty() const { return restrictions.empty() && hidden.empty() && unwritable.empty() && permitted.empty(); }
  // The reason a submitted value is refused, or none.
  using Comparer = std::function<bool(const Value& permitted, const Value& submitted)>;
  std::optional<SharedStr> refusal(const SharedStr& field, const Value& submitted, const Comparer& equal) const;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct PolicyError {
  enum class Kind : std::uint8_t { Refused, FieldNotReadable, FieldNotWritable, Unsupported, Internal };
  Kind kind = Kind::Internal;
  std::string message;  // Refused, Unsupported, Internal
  SharedStr set;        // FieldNotReadable, FieldNotWritable
  SharedStr field;      // FieldNotReadable, FieldNotWritable
  SharedStr detail;     // FieldNotReadable: the usage; FieldNotWritable: the reason

  PolicyError() = default;
  PolicyError(Kind k, std::string m, SharedStr s, SharedStr f, SharedStr d)
      : kind(k), message(std::move(m)), set(std::move(s)), field(std::move(f)), detail(std::move(d)) {}
  // Faults of building the rewritten plan are internal errors carrying their text.
  PolicyError(const secure::RewriteError& e) : PolicyError(Kind::Internal, e.message(), {}, {}, {}) {}
  PolicyError(const ir::arena::BuildError& e) : PolicyError(Kind::Internal, e.message(), {}, {}, {}) {}
  PolicyError(const ir::plan::PlanBuildError& e) : PolicyError(Kind::Internal, e.message(), {}, {}, {}) {}

  static PolicyError refused(std::string m) { return {Kind::Refused, std::move(m), {}, {}, {}}; }
  static PolicyError unsupported(std::string m) { return {Kind::Unsupported, std::move(m), {}, {}, {}}; }
  static PolicyError internal(std::string m) { return {Kind::Internal, std::move(m), {}, {}, {}}; }
  static PolicyError not_readable(SharedStr set, SharedStr field, SharedStr usage) {
    return {Kind::FieldNotReadable, {}, std::move(set), std::move(field), std::move(usage)};
  }
  static PolicyError not_writable(SharedStr reason, SharedStr set, SharedStr field) {
    return {Kind::FieldNotWritable, {}, std::move(set), std::move(field), std::move(reason)};
  }
  static PolicyError rewrite(const secure::RewriteError& e) { return internal(e.message()); }

  std::string text() const;
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

template <class T>
using Result = std::expected<T, PolicyError>;

Result<Decision> decide(const EntityPolicy& policy, const SourceRef& set, Operation op, const Context& context,
                        const ir::source::SchemaCatalog& schema);
// The fetch decision, with derived fields hidden when a source they come from is denied.
Result<std::optional<Decision>> decide_read(const PolicyCatalog& catalog, const SourceRef& set, const Context& context,
                                            const ir::source::SchemaCatalog& schema);
// True when the caller may not read the set at all.
Result<bool> read_denied(const PolicyCatalog& catalog, const ir::source::SchemaCatalog& schema, const SourceRef& set,
                         const Context& context);
Result<void> check_read_gates(const PolicyCatalog& catalog, const SourceRef& set, const Context& context);
// The written fields the decision forbids: the first one fails unless collecting.
Result<std::vector<SharedStr>> check_write(const SourceRef& set, const Decision& decision,
                                           const std::vector<SharedStr>& fields, bool collect);
// "$hidden." followed by the field: the flag column telling a reader the field was hidden in that row.
SharedStr hidden_flag(std::string_view field);
// The fields that may be hidden from some caller, each once.
std::vector<SharedStr> hideable(const PolicyCatalog& catalog, const SourceRef& set);

// restrict_rows with the decision's restrictions.
secure::Result<ir::id::PlanId> restrict_read_site(ir::plan::Plan& plan, ir::id::PlanId node, const Decision& decision);

// The target the refusal and the debug event of an undeclared operation go to.
inline constexpr const char* kLogTarget = "velid_webdata_rewrite::policy";

}  // namespace velid_webdata_rewrite::policy
