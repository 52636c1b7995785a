/*
 * Decides which of the values sent for an insert or an update go on to the write. Both checks run
 * the same way: the policy decision is taken over the sent values, fields are sorted into accepted
 * and refused, and the accepted ones pass through the null, size and length limits and then the
 * installed hooks. Ordinary refusals gather in planning.details, so one answer can name several,
 * while a forbidden value, an oversized file or a failed policy evaluation ends the check with an
 * error. A successful return therefore still needs a look at planning.details. Nested entities
 * have a separate check that their values agree with their parent.
 */
#include <set>
#include <string>
#include <utility>

#include "velid-webdata/exec/runner.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace policy = velid_webdata_rewrite::policy;
namespace messages = velid_webdata_rewrite::messages;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For "é",
// bytes C3 A9, C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
  }
  return n;
}

bool linked(const Links& links, std::string_view name) {
  for (const auto& [n, l] : links) {
    if (n == name) return true;
  }
  return false;
}

// Why the field may not be written on insert, none when it may.
std::optional<std::string> reason_of(const EntitySet& set, const std::optional<policy::Decision>& decision,
                                     const SharedStr& name, const Value& v) {
  // The first reason that applies is the one reported, so the write facts of the set outrank the
  // policy decision.
  if (set.writes.is_computed(name.view())) return "its value is computed by the server";
  if (set.writes.is_non_insertable(name.view())) return "it cannot be set on create";
  if (decision) {
    if (auto r = decision->refusal(name, v, values_equal)) return r->str();
  }
  return std::nullopt;
}

// Limits on single values. A null or overlong value adds a detail and the loop goes on; an
// oversized file sets `fatal` and stops it, so the caller has to test `fatal` before using
// `details`.
void facet_details(const EntitySet& set, const ValueList& accepted, const std::string& prefix,
                   std::vector<ErrorDetail>& details, std::optional<ODataError>& fatal) {
  for (const auto& [name, v] : accepted) {
    const auto* prop = set.prop(name.view());
    // A name the set does not declare has no facets to hold it to, so it passes through here
    // unreported.
    if (prop == nullptr) continue;
    const std::string target = prefix + name.str();
    if (v.is_null() && !prop->nullable) {
      details.push_back(ErrorDetail::make("Required", field_text(set, name.view(), messages::Required{}), target));
      continue;
    }
    // File size is measured in bytes for text and binary alike, unlike the length limit below,
    // which counts characters.
    const bool bytes = v.kind() == Value::Kind::String || v.kind() == Value::Kind::Binary;
    if (const auto max = set.writes.max_file_size_of(name.view()); max && bytes) {
      const std::size_t size = v.kind() == Value::Kind::String ? v.as_string().view().size() : v.as_binary()->size();
      if (size > *max) {
        fatal = ODataError::make(413, "FileTooLarge", set.writes.file_too_large_message(name.view(), size, *max))
                    .with_target(target);
        return;
      }
    }
    if (const auto n = set.writes.max_length_of(name.view()); n && v.kind() == Value::Kind::String) {
      // The limit is inclusive. With a maximum of 3, "été" passes: it takes 5 bytes but has 3 code
      // points.
      if (code_points(v.as_string().view()) > *n) {
        details.push_back(ErrorDetail::make("TooLong", field_text(set, name.view(), messages::MaxLength{*n}), target)
                              .param("max", std::to_string(*n)));
      }
    }
  }
}

// The fields the caller may not read: none without row rules.
std::set<SharedStr> hidden_fields(const Engine& engine, const Planning& planning, const EntitySet& set) {
  if (engine.catalog().policy_of(set.name.view()) == nullptr) return std::set<SharedStr>{};
  auto decision = policy::decide_read(engine.catalog(), set.source_ref(), planning.context, engine.catalog());
  if (!decision) {
    // A caller who may not read the set reads none of its fields.
    std::set<SharedStr> all;
    for (const auto& p : set.properties) all.insert(p.name);
    return all;
  }
  // The decision can succeed and still be empty, which hides nothing; that differs from the failed
  // decision above, which hides every property.
  if (!*decision) return std::set<SharedStr>{};
  return (*decision)->hidden;
}

// The fields a viewable rule hides in this stored row: those whose condition,
// evaluated over the row as stored, is not true. Without them a refused
// field's stored value could be guessed: an equal value passes, another is
// refused.
std::expected<std::set<SharedStr>, ODataError> viewable_hidden(const Engine& engine, const Planning& planning,
                                                               const EntitySet& set, const Stored& stored) {
  namespace node = ir::plan::node;
  std::set<SharedStr> out;
  const auto rules = engine.catalog().viewable_of(set.name.view());
  if (rules.empty()) return out;
  ir::plan::Plan plan;
  // The stored row becomes a one-row Values node of literals, so the rules' conditions can be
  // evaluated by the same engine that runs plans. Every catalog column gets a cell, with null for
  // one the stored row lacks, to keep cells and columns aligned.
  node::Values row;
  row.columns = engine.catalog().columns(set);
  row.rows.emplace_back();
  for (const auto& column : row.columns) {
    const Value* v = stored.value(column.name.view());
    auto cell = plan.expr(ir::expr::Expr(ir::expr::Literal{v != nullptr ? *v : Value::null()}));
    if (!cell) return std::unexpected(error::from_build_error(cell.error()));
    row.rows.back().push_back(*cell);
  }
  auto input = plan.add(std::move(row));
  if (!input) return std::unexpected(error::from_plan_build_error(input.error()));
  node::Project project{*input, {}};
  std::vector<SharedStr> fields;  // by output column
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].condition) continue;  // shown on every row, as a read shows it
    auto bound = rules[i].condition->bind(planning.context);
    if (!bound) return std::unexpected(engine::policy_error(bound.error()));
    ir::plan::VarMap vars;
    auto test = ir::plan::copy_expr(plan, &bound->exprs, bound->root, vars);
    if (!test) return std::unexpected(error::from_plan_build_error(test.error()));
    // A condition over nulls may come out as unknown. IsTrue turns that into false, so an
    // undecided rule hides its field.
    auto is_true = plan.expr(ir::expr::Expr(ir::expr::IsTrue{*test}));
    if (!is_true) return std::unexpected(error::from_build_error(is_true.error()));
    // `project.items` and `fields` grow together, which lets the result be read by position. If
    // rule 0 has no condition and rules 1 and 2 do, the columns are v1 and v2, and `fields[0]` is
    // the field of rule 1. The index in the name also keeps columns apart when two rules cover one
    // field.
    project.items.push_back({SharedStr("v" + std::to_string(i)), *is_true});
    fields.push_back(rules[i].field);
  }
  // No rule had a condition, so there is nothing to run.
  if (fields.empty()) return out;
  auto root = plan.add(std::move(project));
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  auto op = plan_member_with(engine, std::move(plan), *root, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  const ir::fragment::FragmentGraph& graph = op->graph;
  ir::exec::ExecContext ctx;
  // The conditions run as the principal of the request.
  ctx.principal = planning.context.principal;
  ctx.limits = engine.limits_until(std::nullopt);
  auto ran = velid_webdata_exec::run_graph(graph, engine.backends(), ctx);
  if (!ran) return std::unexpected(exec::backend_error(ran.error()));
  // Projecting a one-row input has to give one row; an empty result is reported as an internal
  // error rather than read as nothing hidden.
  if (ran->rows.empty()) return std::unexpected(ODataError::bug("the visibility of a record gave no row"));
  const auto& cells = ran->rows.front();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Anything but a plain true hides the field, a missing cell included. Where several rules
    // cover one field, a single failing one is enough.
    if (i >= cells.size() || cells[i] != Value::boolean(true)) out.insert(fields[i]);
  }
  return out;
}

// The installed hooks' refusals of the row as the write would leave it, each
// target put under the entity's member path.
void hook_details(const Engine& engine, const Planning& planning, const EntitySet& set, policy::Operation op,
                  const Stored* stored, const ValueList& accepted, const std::string& prefix,
                  std::vector<ErrorDetail>& details) {
  const WriteHooks* hooks = engine.write_hooks();
  if (hooks == nullptr) return;
  policy::Row merged;
  if (stored != nullptr) merged = stored->values;
  // Accepted values overlay the stored ones: stored {A: 1, B: 2} with accepted {B: 5} is shown to
  // the hooks as {A: 1, B: 5}. Values refused earlier are absent from `accepted`, so the hooks do
  // not see them.
  for (const auto& [name, v] : accepted) merged.insert_or_assign(name, v);
  for (ErrorDetail& d :
       hooks->check_values(set, op, stored != nullptr ? &stored->values : nullptr, merged, planning.context)) {
    if (d.target) d.target = prefix + *d.target;
    details.push_back(std::move(d));
  }
}

// Messages the set declares for a field replace the generic ones.
void declared_messages(const EntitySet& set, const std::string& prefix, std::vector<ErrorDetail>& details,
                       std::size_t from) {
  // Starting at `from` leaves alone the details that were gathered before the current check, which
  // may belong to another entity.
  for (std::size_t i = from; i < details.size(); ++i) {
    ErrorDetail& d = details[i];
    if (!d.target || !d.target->starts_with(prefix)) continue;
    // The prefix is cut off to get back the bare field name the set knows: with prefix "P/", the
    // target "P/Name" gives "Name".
    const std::string field = d.target->substr(prefix.size());
    const auto terms = error::codes::validator_terms(d.code);
    // A code without validator terms has no declared counterpart and keeps its generic message.
    if (!terms) continue;
    const std::vector<std::string> names(terms->begin(), terms->end());
    if (auto message = set.writes.error_message_on(field, names)) d.message = *message;
  }
}

}  // namespace

std::string field_text(const EntitySet& set, std::string_view name, const messages::FieldFailure& failure) {
  return messages::text({name, set.label(name)}, failure);
}

std::string property_label(const EntitySet& set, std::string_view name) {
  return std::string(messages::shown_name({name, set.label(name)}));
}

// The insert check. The returned list leaves out the refused fields and also those dropped
// silently because they repeat the default, so it can be shorter than `written` with no detail to
// show for it.
std::expected<ValueList, ODataError> check_values(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& written, const Links& links,
                                                  const std::string& prefix) {
  std::vector<ErrorDetail>& details = planning.details;
  const std::size_t from = details.size();
  std::optional<policy::Decision> decision;
  if (const auto* p = engine.catalog().policy_of(set.name.view())) {
    policy::Context ctx = planning.context;
    // The context is a copy, so planning.context stays as it was. Clearing first makes the
    // decision see the values of this entity alone.
    ctx.submitted.clear();
    for (const auto& [name, v] : written) ctx.submitted.insert_or_assign(name, v);
    ctx.use_submitted = true;
    auto decided = policy::decide(*p, set.source_ref(), policy::Operation::Add, ctx, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    decision = std::move(*decided);
  }
  ValueList accepted;
  for (const auto& [name, v] : written) {
    // This pass runs over all written values before any detail is added. A field under `permitted`
    // takes certain values and no others, so a wrong one answers 403 for the whole request instead
    // of joining the gathered refusals.
    if (decision && decision->permitted.contains(name)) {
      if (auto r = decision->refusal(name, v, values_equal)) {
        return std::unexpected(
            ODataError::make(403, "Forbidden", property_label(set, name.view()) + " cannot be written: " + r->str())
                .with_target(prefix + name.str()));
      }
    }
  }
  for (const auto& [name, v] : written) {
    const auto reason = reason_of(set, decision, name, v);
    if (!reason) {
      accepted.emplace_back(name, v);
      continue;
    }
    // Sending back the value the server would write anyway is harmless. The
    // declared default is no secret, so this holds for a field the caller
    // may not read too.
    const Value fallback = set.writes.default_of(name.view());
    // The value is dropped, not accepted. With a declared default of 0, sending 0 to a computed
    // field passes without a word, and sending 5 adds a ReadOnly detail.
    if (values_equal(v, fallback)) continue;
    details.push_back(ErrorDetail::make("ReadOnly", field_text(set, name.view(), messages::NotWritable{*reason}),
                                        prefix + name.str()));
  }
  std::optional<ODataError> fatal;
  facet_details(set, accepted, prefix, details, fatal);
  if (fatal) return std::unexpected(std::move(*fatal));
  for (const auto& prop : set.properties) {
    // Looks in `written`, not `accepted`, so a field already refused as read-only is not reported
    // as missing too. An explicit null counts as written and is left to facet_details. A linked
    // column gets its value from the parent.
    if (prop.nullable || find(written, prop.name.view()) != nullptr || linked(links, prop.name.view())) continue;
    // A property the server computes or has a default for may be left out.
    if (set.writes.is_computed(prop.name.view()) || !set.writes.default_of(prop.name.view()).is_null()) continue;
    details.push_back(ErrorDetail::make("Required", field_text(set, prop.name.view(), messages::Required{}),
                                        prefix + prop.name.str()));
  }
  hook_details(engine, planning, set, policy::Operation::Add, nullptr, accepted, prefix, details);
  // Runs last so that it also covers the details the hooks added.
  declared_messages(set, prefix, details, from);
  return accepted;
}

// The update check. `stored.values` is empty when the write was planned without reading the row,
// and then the steps that compare with or evaluate the stored row are skipped or see nulls.
std::expected<ValueList, ODataError> check_update_values(const Engine& engine, Planning& planning, const EntitySet& set,
                                                         const ValueList& written, const Stored& stored,
                                                         const std::string& prefix) {
  std::vector<ErrorDetail>& details = planning.details;
  const std::size_t from = details.size();
  std::optional<policy::Decision> decision;
  if (const auto* p = engine.catalog().policy_of(set.name.view())) {
    policy::Context ctx = planning.context;
    ctx.submitted.clear();
    for (const auto& [name, v] : written) ctx.submitted.insert_or_assign(name, v);
    ctx.use_submitted = true;
    policy::Row row;
    for (const auto& [name, v] : stored.values) row.insert_or_assign(name, v);
    // With both the stored and the submitted values in the context, the decision can weigh the row
    // before and after the change.
    ctx.stored = std::move(row);
    auto decided = policy::decide(*p, set.source_ref(), policy::Operation::Update, ctx, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    decision = std::move(*decided);
  }
  // Gathers unreadable fields from the read decision, the viewable rules and the hooks. The set
  // matters below only for a field that is refused; an accepted field is written whether or not
  // the caller may read it.
  std::set<SharedStr> hidden = hidden_fields(engine, planning, set);
  if (!stored.values.empty()) {
    auto viewable = viewable_hidden(engine, planning, set, stored);
    if (!viewable) return std::unexpected(std::move(viewable.error()));
    hidden.merge(*viewable);
  }
  std::vector<LockedField> locked;
  // A row read first, not the empty one of a write planned without reading.
  const WriteHooks* hooks = engine.write_hooks();
  if (hooks != nullptr && !stored.values.empty()) {
    for (auto& field : hooks->hidden_fields(set, stored.values, planning.context)) hidden.insert(SharedStr(field));
    locked = hooks->locked_fields(set, stored.values, planning.context);
  }
  const auto lock_of = [&](std::string_view name) -> const LockedField* {
    for (const auto& l : locked) {
      if (l.name == name) return &l;
    }
    return nullptr;
  };
  // A field the decision admits only certain values into (an owner field)
  // refuses any other change outright, as an insert does.
  for (const auto& [name, v] : written) {
    if (!decision || !decision->permitted.contains(name)) continue;
    const Value* was = stored.value(name.view());
    // An owner field sent back unchanged goes on to the next loop, which drops it if it is refused
    // there. Without a row read there is nothing to compare with, so a refused value answers 403
    // even if it happens to match.
    if (!stored.values.empty() && values_equal(v, was != nullptr ? *was : Value::null())) continue;
    if (auto r = decision->refusal(name, v, values_equal)) {
      return std::unexpected(
          ODataError::make(403, "Forbidden", property_label(set, name.view()) + " cannot be written: " + r->str())
              .with_target(prefix + name.str()));
    }
  }
  ValueList accepted;
  for (const auto& [name, v] : written) {
    std::optional<std::string> reason;
    // The first matching reason wins. A key is refused here whatever its value, but one equal to
    // the stored key is dropped below: on the entity with Id 1, a body with Id 1 passes and one
    // with Id 2 gets a detail.
    if (set.is_key(name.view())) {
      reason = "key properties cannot be changed";
    } else if (set.writes.is_computed(name.view())) {
      reason = "its value is computed by the server";
    } else if (set.writes.is_immutable(name.view())) {
      reason = "it cannot be changed once set";
    } else if (const LockedField* lock = lock_of(name.view())) {
      reason = lock->reason.value_or("it is locked");
    } else if (decision) {
      if (auto r = decision->refusal(name, v, values_equal)) reason = r->str();
    }
    if (!reason) {
      accepted.emplace_back(name, v);
      continue;
    }
    // Sending back the stored value unchanged is harmless; of a field the
    // caller may not read only null over null passes, so no guess of the
    // hidden value is ever confirmed.
    const Value* was = stored.value(name.view());
    const Value kept = was != nullptr ? *was : Value::null();
    const bool unreadable = hidden.contains(name);
    // With 7 stored in a refused field, a caller who can read it may send 7, which is dropped,
    // while 8 is reported. If the field is hidden, 7 and 8 are both reported and look alike. For a
    // row that was not read, `kept` is null, so null alone passes.
    if (unreadable ? v.is_null() && kept.is_null() : values_equal(v, kept)) continue;
    details.push_back(ErrorDetail::make("ReadOnly", field_text(set, name.view(), messages::NotWritable{*reason}),
                                        prefix + name.str()));
  }
  std::optional<ODataError> fatal;
  facet_details(set, accepted, prefix, details, fatal);
  if (fatal) return std::unexpected(std::move(*fatal));
  // `stored` is passed even when its values are empty, so the hooks then get a pointer to an empty
  // row, not the null pointer that marks an insert.
  hook_details(engine, planning, set, policy::Operation::Update, &stored, accepted, prefix, details);
  declared_messages(set, prefix, details, from);
  return accepted;
}

// Holds a nested entity to the columns its parent supplies through `links`. The first conflict is
// returned as an error at once; nothing is added to the gathered details.
std::expected<void, ODataError> check_links(const EntitySet& set, const body::EntityBody& body, const Links& links,
                                            const std::string& prefix) {
  for (const auto& [name, link] : links) {
    for (const auto& b : body.binds) {
      for (const auto& c : b.columns) {
        // A bind that would set a linked column is refused without comparing, even if it names the
        // same parent.
        if (c == name) {
          return std::unexpected(ODataError::invalid_request("a nested `" + set.name.str() +
                                                             "` is related to its parent by nesting: `@odata.bind` "
                                                             "cannot name another")
                                     .with_target(b.target));
        }
      }
    }
    const Value* given = find(body.values, name.view());
    // Null when the link does not hold a plain value yet; a value given in the body then cannot be
    // compared and passes this check. With a fixed value of 1, the body may repeat 1 but not send
    // 2.
    const Value* fixed = std::get_if<Value>(&link);
    if (given != nullptr && fixed != nullptr && !values_equal(*given, *fixed)) {
      return std::unexpected(
          ODataError::invalid_request("`" + name.str() + "` of a nested `" + set.name.str() + "` must be its parent's")
              .with_target(prefix + name.str()));
    }
  }
  return {};
}

}  // namespace velid_webdata_odata::write
