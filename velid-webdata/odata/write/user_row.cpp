// The guard on what planning read from the caller's user record: a member
// that reads the caller's record with the values planning saw, so that a
// record changed (or made, or removed) between planning and commit fails the
// group instead of letting a write pass on a right the caller no longer has.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace expr = ir::expr;
using EdmKind = EdmType::Kind;

const char* const kChanged =
    "the caller's user record changed while the request was being planned; send the request again";

ODataError unfit(std::string_view reason) {
  return ODataError::bug("the user-row check does not apply: " + std::string(reason));
}

struct Builder {
  ir::plan::Plan plan;

  std::expected<ir::id::ExprId, ODataError> add(expr::Expr e) {
    auto id = plan.expr(std::move(e));
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  }
  std::expected<ir::id::ExprId, ODataError> field(const SharedStr& name) {
    return add(expr::Field{std::nullopt, {name}});
  }
  // "{field} eq {value}", or "{field} eq null" as an is-null test.
  std::expected<ir::id::ExprId, ODataError> equals(const SharedStr& name, const Value& v) {
    auto f = field(name);
    if (!f) return f;
    if (v.is_null()) return add(expr::IsNull{*f});
    auto lit = add(expr::Literal{v});
    if (!lit) return lit;
    // Stored identities and values match exactly, code point by code point.
    std::optional<ir::collation::Collation> exact;
    if (v.kind() == Value::Kind::String) exact = ir::collation::Collation::codepoint();
    return add(expr::Compare{expr::CompareOp::Eq, std::move(exact), *f, *lit});
  }
  std::expected<ir::id::ExprId, ODataError> all(std::vector<ir::id::ExprId> clauses) {
    if (clauses.size() == 1) return clauses.front();
    return add(expr::And{std::move(clauses)});
  }
};

// The caller's subject in the type of the user set's subject property.
std::expected<Value, ODataError> subject_value(const EntitySet& users, const std::string& property,
                                               const SharedStr& subject) {
  const auto* prop = users.prop(property);
  if (prop == nullptr)
    return std::unexpected(unfit("`" + property + "` is not a property of `" + users.name.str() + "`"));
  if (prop->ty.kind == EdmKind::String) return Value::string(subject);
  if (auto typed = coerce(prop->ty, Value::string(subject))) return *typed;
  std::int64_t n = 0;
  const std::string_view text = subject.view();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    if (auto typed = coerce(prop->ty, Value::int64(n))) return *typed;
  }
  return std::unexpected(unfit("the caller's subject does not fit `" + property + "`"));
}

}  // namespace

std::expected<std::optional<std::uint32_t>, ODataError> push_user_row_check(const Engine& engine, WriteGroup& group,
                                                                            const Request& request) {
  const std::vector<SharedStr> names = request.facts.user_reads->names();
  const auto& source = engine.config().user_source;
  if (names.empty() || !source) return std::nullopt;
  if (!request.principal || !request.principal->subject) return std::nullopt;
  const ir::exec::Principal& caller = *request.principal;
  const EntitySet* users = engine.catalog().set(source->set);
  if (users == nullptr) return std::unexpected(unfit("the user set `" + source->set + "` does not exist"));

  Builder b;
  std::vector<ir::id::ExprId> clauses;
  auto subject = subject_value(*users, source->subject, *caller.subject);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto by_subject = b.equals(SharedStr(source->subject), *subject);
  if (!by_subject) return std::unexpected(std::move(by_subject.error()));
  clauses.push_back(*by_subject);
  if (source->issuer) {
    // A caller without an issuer matches only a record without one.
    const Value issuer = caller.issuer ? Value::string(*caller.issuer) : Value::null();
    auto by_issuer = b.equals(SharedStr(*source->issuer), issuer);
    if (!by_issuer) return std::unexpected(std::move(by_issuer.error()));
    clauses.push_back(*by_issuer);
  }
  const auto& values = request.facts.user_values;
  std::vector<ir::id::ExprId> held;
  for (const SharedStr& name : names) {
    const auto at = values.find(name);
    if (at == values.end()) continue;
    if (users->prop(name.view()) == nullptr) {
      return std::unexpected(unfit("`" + name.str() + "` is not a property of `" + users->name.str() + "`"));
    }
    auto clause = b.equals(name, at->second);
    if (!clause) return std::unexpected(std::move(clause.error()));
    held.push_back(*clause);
  }

  auto scan = b.plan.add(node::Scan{users->source_ref()});
  if (!scan) return std::unexpected(error::from_plan_build_error(scan.error()));
  bool flag = false;  // the read must find the record
  std::expected<ir::id::PlanId, ir::plan::PlanBuildError> root = *scan;
  if (values.empty()) {
    // The caller had no record: any record under its identity now fails.
    auto identity = b.all(std::move(clauses));
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto mine = b.plan.add(node::Filter{*scan, *identity});
    if (!mine) return std::unexpected(error::from_plan_build_error(mine.error()));
    auto never = b.add(expr::Literal{Value::boolean(false)});
    if (!never) return std::unexpected(std::move(never.error()));
    ir::plan::CheckRule rule;
    rule.name = SharedStr("userRow");
    rule.code = SharedStr("UserRowChanged");
    rule.kind = ir::plan::CheckKind::Invalid;
    rule.when = *never;
    rule.message = SharedStr(kChanged);
    root = b.plan.add(node::Check{*mine, {std::move(rule)}, std::nullopt});
  } else {
    // The caller's record must still hold every value planning read: the
    // read must find it, or the member fails with "no row".
    clauses.insert(clauses.end(), held.begin(), held.end());
    auto same = b.all(std::move(clauses));
    if (!same) return std::unexpected(std::move(same.error()));
    root = b.plan.add(node::Filter{*scan, *same});
    flag = true;
  }
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  // The record is checked as stored, whatever the caller may read of it.
  auto op = plan_member_with(engine, std::move(b.plan), *root, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  member.op.flag = flag;
  group.serializable = true;
  auto index = group.push(std::move(member), "", std::nullopt);
  if (!index) return std::unexpected(std::move(index.error()));
  return *index;
}

ODataError user_row_changed() { return ODataError::make(409, "TransactionConflict", kChanged); }

}  // namespace velid_webdata_odata::write
