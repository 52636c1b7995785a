/*
 * Plans an update or delete of one entity addressed by key as a direct write, without reading the
 * stored row first. keyed_condition decides whether the request qualifies and extracts the
 * If-Match tags; plan_keyed_update or plan_keyed_delete then pushes the write with those tags as
 * its precondition. If planning returns the give_way error, or gave_way is true for the group's
 * result, the attempt has not settled the request and a read-first plan has to. A mark taken
 * before the attempt lets undo restore the planning state.
 */
#include "velid-webdata/odata/write/keyed.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/write/cascade.h"

namespace velid_webdata_odata::write::keyed {

namespace {

namespace expr = ir::expr;
namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::refusal::WriteKind;

std::expected<ir::id::ExprId, ODataError> add(ir::plan::Plan& plan, expr::Expr e) {
  auto id = plan.expr(std::move(e));
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

// The attempt gives way to a read-first plan.
ODataError give_way() { return ODataError::bug("the keyed attempt gives way"); }

// These are the two types that decode_tag can turn from tag text back into a value.
bool plain_token_type(const EntitySet& set, const std::string& column) {
  const auto p = set.token_property(column);
  return p && (p->ty.kind == EdmType::Kind::Int64 || p->ty.kind == EdmType::Kind::String);
}

// Every key column compares exactly as the store's key does.
bool exact_keys(const Engine& engine, const EntitySet& set) {
  // Under a case-insensitive collation, for example, `abc` and `ABC` are the same key, and an
  // exact comparison would miss the row. A column for which no text collation is reported passes.
  for (const auto& name : set.key) {
    const auto c = set.text_collation(name, engine.config().collation);
    if (c && *c != ir::collation::Collation::codepoint()) return false;
  }
  return true;
}

// A missing backend, or one that reports no capabilities, counts as having no transactions, which
// rules the keyed write out.
bool transactional(const Engine& engine, const EntitySet& set) {
  const ir::fragment::Backend* backend = engine.backends().backend(set.backend);
  if (backend == nullptr) return false;
  const auto caps = backend->capabilities();
  return caps && caps->transactions.has_value();
}

// Undoes percent escapes, so that a value may contain the `~` that separates items: `a%7Eb` gives
// `a~b`. A broken escape gives nullopt rather than being kept as text.
std::optional<std::string> unescaped(std::string_view item) {
  std::string out;
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i] != '%') {
      out += item[i];
      continue;
    }
    unsigned byte = 0;
    // Two characters must follow the `%`. In `a%4`, i is 1 and the size 3, so 3 >= 3 refuses it
    // before from_chars could read past the end.
    if (i + 2 >= item.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(item.data() + i + 1, item.data() + i + 3, byte, 16);
    // from_chars is content with a single digit, as in `%4g`, so the end has to be compared as
    // well.
    if (ec != std::errc() || end != item.data() + i + 3) return std::nullopt;
    out += static_cast<char>(byte);
    // Passes the two digits; the loop's own step passes the `%`.
    i += 2;
  }
  return out;
}

// An update passes true for `flag` and a delete passes false, so a delete that finds no row does
// not fail the group; gave_way detects that case from the result.
std::expected<std::uint32_t, ODataError> push_member(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     ir::plan::Plan plan, ir::id::PlanId root, bool flag) {
  auto op = plan_write_member(engine, planning, std::move(plan), root);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  member.op.flag = flag;  // an update that finds no row fails the group
  return planning.group.push(std::move(member), "", set.source_ref());
}

// There are two kinds of empty here: an unexpected result is a failure to build the condition,
// while a nullopt inside a good result means that the write has none.
std::expected<std::optional<ir::plan::Precondition>, ODataError> guard(ir::plan::Plan& plan, const EntitySet& set,
                                                                       const Keyed& condition) {
  if (!condition.conditional) return std::nullopt;
  auto e = token_precondition(plan, set, condition.tags);
  if (!e) return std::unexpected(std::move(e.error()));
  ir::plan::Precondition p;
  p.kind = ir::plan::Precondition::Kind::If;
  p.expr = *e;
  return p;
}

// The values a keyed update writes: a key value equal to the addressed one
// is dropped, a different one (or a value only the stored row could pass)
// gives way.
std::expected<ValueList, ODataError> keyed_values(const EntitySet& set, const ValueList& key,
                                                  const ValueList& written) {
  ValueList out;
  const auto version = set.writes.version_column();
  for (const auto& [name, v] : written) {
    const std::string_view n = name.view();
    if (set.is_key(n)) {
      // With the addressed `ID` 5, a written 5 is dropped and a written 6 gives way. Dropping it
      // matters because the remaining values become assignments, and the key already selects the
      // row.
      const Value* addressed = find(key, n);
      if (addressed == nullptr || !values_equal(*addressed, v)) return std::unexpected(give_way());
      continue;
    }
    if (set.writes.is_computed(n) || set.writes.is_immutable(n)) return std::unexpected(give_way());
    // plan_keyed_update assigns this column itself from next_version, so the caller's number is
    // ignored rather than refused.
    if (version && n == *version) continue;  // the server advances it
    out.emplace_back(name, v);
  }
  return out;
}

}  // namespace

// nullopt means that the request must be planned read-first, and a default Keyed means a write
// without a precondition. Nothing in `planning` is changed, so calling this commits to nothing.
std::optional<Keyed> keyed_condition(const Engine& engine, const Planning& planning, const EntitySet& set,
                                     policy::Operation op) {
  const Request& request = planning.request;
  if (planning.read_first || request.if_none_match || !planning.details.empty()) return std::nullopt;
  // Rules, row restrictions, uniqueness and trees are checked against the stored row.
  if (!set.hierarchies.empty() || !set.writes.unique.empty()) return std::nullopt;
  if (engine.catalog().policy_of(set.name.view()) != nullptr) return std::nullopt;
  if (!engine.catalog().viewable_of(set.name.view()).empty()) return std::nullopt;
  if (!exact_keys(engine, set) || !transactional(engine, set)) return std::nullopt;
  // An embedder's rule checks hold against the stored row, and so do the
  // fields its hooks lock or hide in it: an update with hooks reads first.
  // The hooks may also ask for the read themselves.
  if (const WriteHooks* hooks = engine.write_hooks();
      hooks != nullptr &&
      (op == policy::Operation::Update || hooks->requires_read_first(set, op) || hooks->has_rule_checks(set, op))) {
    return std::nullopt;
  }
  if (op == policy::Operation::Remove) {
    const bool links = std::any_of(set.navigations.begin(), set.navigations.end(),
                                   [](const auto& nav) { return nav.link.has_value(); });
    // The keyed delete addresses just the row itself, so a set whose delete may concern related
    // rows is left to the read-first plan.
    if (links || cascade::cascades(set)) return std::nullopt;
  }
  if (const auto tokens = set.token_columns()) {
    for (const auto& t : *tokens) {
      // One token column that decode_tag could not read back is enough to rule the keyed write
      // out.
      if (!plain_token_type(set, t)) return std::nullopt;
    }
  }
  if (!set.requires_if_match()) return Keyed{};
  // A missing or unreadable If-Match is not answered with an error here; nullopt leaves that to
  // the read-first plan.
  if (!request.if_match) return std::nullopt;
  const auto condition = parse_condition(*request.if_match);
  if (!condition) return std::nullopt;
  // `*` accepts any version, so there is nothing to compare. That the row exists is still found
  // out, by the update's flag or by gave_way for a delete.
  if (std::holds_alternative<AnyTag>(*condition)) return Keyed{};
  // The 0 stands in until the write is pushed; the planning functions then store the real member
  // index.
  return Keyed{std::get<std::vector<std::string>>(*condition), 0, true};
}

// Splits a tag at `~` into one item per token column, in column order. For an Int64 and a String
// column, `5~abc` is read as 5 and `abc`, and `5~!` as 5 and null. nullopt says that the tag
// matches no row, not that the request is in error.
std::optional<ValueList> decode_tag(const EntitySet& set, std::string_view opaque) {
  const auto tokens = set.token_columns();
  if (!tokens) return std::nullopt;
  ValueList out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    if (start > opaque.size()) return std::nullopt;
    // Without a further `~`, find returns npos, which min turns into the length, so the item runs
    // to the end of the tag.
    const std::size_t tilde = std::min(opaque.find('~', start), opaque.size());
    // This and the next test make the item count exact: for two columns, `5` ends too early and
    // `5~a~b` has one item too many.
    if (i + 1 < tokens->size() && tilde == opaque.size()) return std::nullopt;
    if (i + 1 == tokens->size() && tilde != opaque.size()) return std::nullopt;
    const std::string_view item = opaque.substr(start, tilde - start);
    start = tilde + 1;
    const auto prop = set.token_property((*tokens)[i]);
    if (!prop) return std::nullopt;
    Value v = Value::null();
    if (item != "!") {
      auto text = unescaped(item);
      if (!text) return std::nullopt;
      if (prop->ty.kind == EdmType::Kind::Int64) {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
        v = Value::int64(n);
      } else if (prop->ty.kind == EdmType::Kind::String) {
        v = Value::string(std::move(*text));
      } else {
        return std::nullopt;
      }
    }
    // Only the one text a row's values encode to stands for them.
    std::string again;
    etag::item(again, v);
    // Parsing is looser than encoding: `05` and `5` both parse as 5, but 5 encodes to one text, so
    // at most one of them is accepted.
    if (again != item) return std::nullopt;
    out.emplace_back(SharedStr((*tokens)[i]), std::move(v));
  }
  return out;
}

// Builds a condition that holds if the row's token columns equal those of at least one tag. The
// ids it returns belong to `plan`, so it must be the plan of the write itself.
std::expected<ir::id::ExprId, ODataError> token_precondition(ir::plan::Plan& plan, const EntitySet& set,
                                                             const std::vector<std::string>& tags) {
  std::vector<ir::id::ExprId> any;
  for (const auto& tag : tags) {
    const auto values = decode_tag(set, tag);
    // An undecodable tag can match no row, so it is skipped and the other tags still count.
    if (!values) continue;
    auto same = cas::same_values(plan, set, *values);
    if (!same) return same;
    any.push_back(*same);
  }
  // With no usable tag left the condition is a literal false. Leaving it out instead would make
  // the write unconditional.
  if (any.empty()) return add(plan, expr::Literal{Value::boolean(false)});
  if (any.size() == 1) return any.front();
  return add(plan, expr::Or{std::move(any)});
}

// Builds a case expression that the store evaluates on the row: null gives 1, anything else the
// column plus 1, so 4 becomes 5. The null branch is needed because null plus 1 is still null. No
// earlier read of the counter is required.
std::expected<ir::id::ExprId, ODataError> next_version(ir::plan::Plan& plan, const std::string& column) {
  auto field = add(plan, expr::Field{std::nullopt, {SharedStr(column)}});
  auto again = add(plan, expr::Field{std::nullopt, {SharedStr(column)}});
  auto one = add(plan, expr::Literal{Value::int64(1)});
  auto first = add(plan, expr::Literal{Value::int64(1)});
  // A literal true as the last branch's condition serves as the else.
  auto otherwise = add(plan, expr::Literal{Value::boolean(true)});
  if (!field || !again || !one || !first || !otherwise) return std::unexpected(ODataError::bug("a version expression"));
  auto is_null = add(plan, expr::IsNull{*field});
  if (!is_null) return is_null;
  auto plus = add(plan, expr::Arith{expr::ArithOp::Add, *again, *one});
  if (!plus) return plus;
  return add(plan, expr::Case{{{*is_null, *first}, {*otherwise, *plus}}});
}

namespace {

// The hooks' checks of a delete planned by key (an update with hooks reads
// first): one that must see the write's result makes the attempt give way,
// as the read-first delete places it.
std::expected<void, ODataError> push_keyed_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  policy::Operation op, ValueList row) {
  // plan_keyed_delete passes the key as the row, so the hooks see just the key values; the stored
  // ones have not been read.
  const WriteModel write{set.source_ref(), op, {std::move(row)}, false};
  auto after = push_hook_checks(engine, planning, set, write, "");
  if (!after) return std::unexpected(std::move(after.error()));
  // By now the checks that go before the write are already in the group. Giving way leaves them
  // there, and undo has to remove them.
  if (!after->members.empty()) return std::unexpected(give_way());
  return {};
}

}  // namespace

// On success the group has one new Update member and planning.planned describes it. On failure
// planning.details may have grown, so a caller that plans again must restore its mark first.
std::expected<void, ODataError> plan_keyed_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& key, const body::EntityBody& body, bool put,
                                                  const Keyed& condition, const ValueList& forced) {
  if (!body.navs.empty()) return std::unexpected(give_way());
  // A forced value the keyed write could not assign as given (a key, a
  // value the server makes) is left to the read-first update.
  const auto version = set.writes.version_column();
  for (const auto& [name, v] : forced) {
    const std::string_view n = name.view();
    if (set.is_key(n) || set.writes.is_computed(n) || (version && n == *version)) return std::unexpected(give_way());
  }
  // The refusal itself is not returned; giving way leaves the answer to the read-first plan.
  if (auto refusal = set.check_write(WriteKind::Update)) return std::unexpected(give_way());
  auto written = keyed_values(set, key, put_values(set, body.values, put, {}));
  if (!written) return std::unexpected(std::move(written.error()));
  // check_update_values can add details and still return a value, so the count is compared before
  // and after. Problems found without the stored row make the attempt give way instead of being
  // reported.
  const std::size_t details = planning.details.size();
  const Stored none;
  auto assign = check_update_values(engine, planning, set, *written, none, "");
  if (!assign) return std::unexpected(std::move(assign.error()));
  if (planning.details.size() != details) return std::unexpected(give_way());
  // The forced values go in after the checks, which do not see them, and before hashing, so a
  // forced string for a hashed column is hashed too.
  overlay(*assign, forced);
  // Tested before stamp_row, so that the server's stamps alone do not pass for a change. A body
  // holding just the key, with nothing forced, ends here.
  if (assign->empty()) return std::unexpected(give_way());
  if (auto ok = hash_values(set, *assign, ""); !ok) return ok;
  stamp_row(set, planning, velid_webdata_rewrite::policy::Operation::Update, *assign);
  ir::plan::Plan plan;
  auto keys = cas::key_values(plan, set, key);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<ir::plan::NamedExpr> items;
  for (const auto& [name, v] : *assign) {
    auto e = add(plan, expr::Literal{v});
    if (!e) return std::unexpected(std::move(e.error()));
    items.push_back({name, *e});
  }
  if (const auto version = set.writes.version_column()) {
    auto next = next_version(plan, *version);
    if (!next) return std::unexpected(std::move(next.error()));
    items.push_back({SharedStr(*version), *next});
  }
  auto pre = guard(plan, set, condition);
  if (!pre) return std::unexpected(std::move(pre.error()));
  // The whole row comes back from the update, which is why planned.reread and planned.shape_member
  // below can point at this same member instead of a later read.
  auto root = plan.add(node::Update{set.source_ref(),
                                    ir::plan::Selector::of_keys(std::move(*keys)),
                                    std::move(items),
                                    {},
                                    std::move(*pre),
                                    ir::plan::Returning::Full});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  auto index = push_member(engine, planning, set, std::move(plan), *root, true);
  if (!index) return std::unexpected(std::move(index.error()));
  PlannedWrite& planned = planning.planned;
  planned.checked.push_back(*index);
  planned.values = key;
  planned.reread = *index;
  planned.shape_member = *index;
  planned.shape = shape_of(set);
  // gave_way needs this copy later, with the member index, to find the write's outcome in the
  // group's result.
  planned.keyed = condition;
  planned.keyed->member = *index;
  return {};
}

std::expected<void, ODataError> plan_keyed_delete(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& key, const Keyed& condition) {
  if (auto refusal = set.check_write(WriteKind::Delete)) return std::unexpected(give_way());
  // The hooks' checks are pushed before the delete, while the row is still there.
  if (auto ok = push_keyed_checks(engine, planning, set, policy::Operation::Remove, key); !ok) return ok;
  ir::plan::Plan plan;
  auto keys = cas::key_values(plan, set, key);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto pre = guard(plan, set, condition);
  if (!pre) return std::unexpected(std::move(pre.error()));
  auto root = plan.add(node::Delete{set.source_ref(), ir::plan::Selector::of_keys(std::move(*keys)), std::move(*pre)});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  auto index = push_member(engine, planning, set, std::move(plan), *root, false);
  if (!index) return std::unexpected(std::move(index.error()));
  planning.planned.checked.push_back(*index);
  planning.planned.values = key;
  planning.planned.keyed = condition;
  planning.planned.keyed->member = *index;
  // Tells gave_way to look at the rows deleted as well, since a finished delete may have found
  // none.
  planning.planned.keyed->deletes = true;
  return {};
}

// Members and details are kept as counts, because undo cuts them back to their old length;
// `planned` is overwritten in place, so it is copied whole.
Marks mark(const Planning& planning) {
  return {planning.group.members.size(), planning.details.size(),        planning.group.next_slot,
          planning.group.serializable,   planning.group.retry_conflicts, planning.planned};
}

// Takes `marks` by value, so its copy of the planned write can be moved out. The slot counter goes
// back together with the members whose links used the higher slots.
void undo(Planning& planning, Marks marks) {
  planning.group.truncate(marks.members);
  planning.group.next_slot = marks.next_slot;
  planning.group.serializable = marks.serializable;
  planning.group.retry_conflicts = marks.retry_conflicts;
  // Without the test, resize would pad a list that has become shorter with empty entries.
  if (planning.details.size() > marks.details) planning.details.resize(marks.details);
  planning.planned = std::move(marks.planned);
}

// Returns true if the result does not settle the request and a read-first plan is needed. `group`
// and `planned` must be the ones the result came from, as members are looked up by index.
bool gave_way(const WriteGroup& group, const PlannedWrite& planned, const ir::group::GroupResult& result) {
  if (!result.committed) {
    // This comes before the test of planned.keyed because a create can have keyed members too:
    // insert_children records its insert of several rows here.
    for (const std::uint32_t m : group.keyed_members) {
      if (m < result.outcomes.size() && result.outcomes[m].kind == ir::group::OpOutcome::Kind::Failed) return true;
    }
  }
  if (!planned.keyed) return false;
  // The cause is not looked into: a failed precondition and a missing row both give way, and the
  // read-first plan tells them apart.
  if (!result.committed) return true;
  const std::uint32_t i = planned.keyed->member;
  // A result too short to hold the member proves nothing, so it counts as giving way and not as
  // success.
  if (i >= result.outcomes.size() || i >= group.sources.size()) return true;
  const auto& o = result.outcomes[i];
  if (o.kind != ir::group::OpOutcome::Kind::Done) return true;
  // For an update, Done is enough, because its flag makes a missing row fail the group.
  if (!planned.keyed->deletes) return false;
  // A delete of a row that is not there deletes nothing and fails nothing.
  const auto* effects = group.sources[i] ? o.output.trailer.effects.get(*group.sources[i]) : nullptr;
  // A member without a source has no effects to look up and gives way like a delete that removed
  // nothing.
  return effects == nullptr || effects->deleted.empty();
}

}  // namespace velid_webdata_odata::write::keyed
