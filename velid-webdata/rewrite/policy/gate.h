// Gates: small boolean conditions over facts about one request and its caller
// (who it is, its roles and claims, headers, context values, fields of its
// user record, and for writes the stored and submitted values). Policies hang
// them on operations, bindings and single fields; a gate that does not hold
// refuses the operation, or hides or locks the field. Gates are evaluated in
// memory and never become part of a plan.
//
//   Gate g = Gate::compare(Subject::header("X-Tenant"), Comparison::Eq, Value::string("acme"));
//   g.holds(facts);  // true when some candidate loosely equals the operand
//
// Comparisons are loose on purpose: the number 5 equals " 5 " and "5.0", true
// equals "true" (not "True"). Absent facts are null candidates, an
// inapplicable subject makes a comparison false, so evaluation never fails.
// Note that `Not` over an inapplicable subject therefore holds, and `Ne` /
// `NotIn` hold for a null candidate: policy authors must write gates with that
// in mind (see the module README).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/rewrite/policy_operation.h"

namespace velid_webdata_rewrite::policy::gate {

namespace ir = velid_webdata_ir;
using ir::shared_str::SharedStr;
using ir::value::Value;

// In byte order.
enum class Comparison : std::uint8_t { Eq, Ne, Gt, Lt, Ge, Le, IsNull, IsNotNull, Contains, In, NotIn };

struct Subject {
  enum class Kind : std::uint8_t {
    Caller,
    Roles,
    OperationName,
    BindingName,
    Bound,
    Submitted,
    Stored,
    After,
    Written,
    Header,
    RequestText,
    RequestTime,
    Claim,
    ContextValue,
    UserField,
  };
  Kind kind = Kind::Caller;
  SharedStr name;  // the kinds that look something up by name

  static Subject of(Kind k, SharedStr n = {}) { return Subject{k, std::move(n)}; }
  static Subject header(SharedStr n) { return of(Kind::Header, std::move(n)); }
  static Subject user_field(SharedStr n) { return of(Kind::UserField, std::move(n)); }
  friend bool operator==(const Subject&, const Subject&) = default;
};

// The record of user-record fields gates read during one request. Every copy
// of the request's facts shares one; the lock is held only to insert or list.
class UserReads {
 public:
  void record(const SharedStr& name);
  // Ascending.
  std::vector<SharedStr> names() const;

 private:
  mutable std::mutex mutex_;
  std::set<SharedStr> names_;
};

struct RequestFacts {
  std::shared_ptr<UserReads> user_reads = std::make_shared<UserReads>();
  std::map<SharedStr, SharedStr> headers;  // names in lower case
  std::optional<SharedStr> request_text;
  std::optional<ir::value::DateTimeOffset> request_time;
  std::map<SharedStr, Value> context_values;
  std::map<SharedStr, Value> user_values;
  std::map<SharedStr, ir::types::ScalarType> context_types;
  std::map<SharedStr, ir::types::ScalarType> user_types;
  // When present, writes are not policed at all. Nothing in this program sets
  // it, and no request input may: it exists for an embedding application.
  std::optional<SharedStr> write_bypass;

  // Records the name as read whether or not the record holds it.
  std::optional<Value> user_value(std::string_view name) const;
  std::optional<Value> context_value(std::string_view name) const;
  // The name is lower-cased (ASCII letters only) before the look-up.
  std::optional<SharedStr> header(std::string_view name) const;
};

struct NamedOp {
  struct Target {
    SharedStr set;
    Operation operation = Operation::Fetch;
  };
  std::optional<SharedStr> binding;
  std::optional<Target> target;

  // The binding name when the target is this set (byte for byte) and operation and a name is present.
  std::optional<SharedStr> id_for(std::string_view set, Operation op) const;
};

using Row = std::map<SharedStr, Value>;

// What a gate is evaluated against: the request context plus the decided operation.
struct GateFacts {
  ir::exec::Principal principal;
  RequestFacts facts;
  std::optional<NamedOp> named_op;
  std::optional<Row> stored;
  std::map<SharedStr, std::vector<Value>> bound;
  Row submitted;
  bool use_submitted = false;
  std::optional<Operation> operation;
};

struct Gate {
  enum class Kind : std::uint8_t { Compare, All, Any, Not };
  Kind kind = Kind::All;
  Subject subject;                         // Compare
  Comparison comparison = Comparison::Eq;  // Compare
  std::optional<Value> operand;            // Compare
  std::vector<Gate> children;              // All, Any; Not holds exactly one

  static Gate compare(Subject s, Comparison c, std::optional<Value> operand = std::nullopt);
  static Gate all(std::vector<Gate> gates);
  static Gate any(std::vector<Gate> gates);
  static Gate negate(Gate g);

  bool holds(const GateFacts& facts) const;
  // Whether evaluating the gate for the operation reads the stored row.
  bool needs_stored(Operation op, bool use_submitted) const;
  friend bool operator==(const Gate& a, const Gate& b);
};

// None: the subject does not apply to these facts. Otherwise a non-empty list.
std::optional<std::vector<Value>> candidates(const GateFacts& facts, const Subject& subject);

// The loose comparison rules.
struct Scalar {
  enum class Kind : std::uint8_t { Boolean, Number, Text };
  Kind kind = Kind::Text;
  bool boolean = false;
  double number = 0;
  std::string text;
};
std::optional<std::string> text(const Value& v);
std::optional<Scalar> scalar(const Value& v);
std::optional<std::pair<Scalar, Scalar>> unify(const Value& candidate, const Value& operand);
// Negative, zero or positive; none when the two are incomparable.
std::optional<int> cmp(const Value& candidate, const std::optional<Value>& operand);
bool loose_eq(const Value& candidate, const Value& operand);

}  // namespace velid_webdata_rewrite::policy::gate
