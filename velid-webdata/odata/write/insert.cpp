/*
 * Plans the creation of an entity and its nested related entities as members of the request's
 * write group. prepare_insert merges the body, the URL key and a binding's forced values into one
 * checked row, push_checked_rows pushes the checks and then an Insert over a Values node, and
 * insert_entity joins the two and recurses into the navigations. A nested entity refers to its
 * parent through a Created link that holds the parent's member index and column, so the parent has
 * to be pushed first. Failures come back as ODataError; problems gathered in planning.details are
 * looked at once the whole tree is planned.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/reread.h"
#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
using velid_webdata_catalog::entity_set::Navigation;
using velid_webdata_catalog::refusal::WriteKind;
using EdmKind = EdmType::Kind;

// Prefixes end in a slash so that a property name can be appended to them. An error about the
// entity itself drops the slash, so `Items[0]/` becomes `Items[0]`; an empty prefix stays empty.
std::string trimmed(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

// push_checked_rows adds a column for each link. A body value or a default for a linked name is
// therefore left out of the row, or the insert would list that column twice.
bool linked_names(const Links& linked, std::string_view name) {
  for (const auto& [n, l] : linked) {
    if (n == name) return true;
  }
  return false;
}

// The result points into `linked`, so it holds just as long as that container is left unchanged.
// If a name is repeated, the first entry wins.
const Link* link_of(const Links& linked, std::string_view name) {
  for (const auto& [n, l] : linked) {
    if (n == name) return &l;
  }
  return nullptr;
}

// A signed 64-bit decimal: one optional sign, digits only, no overflow.
std::optional<std::int64_t> strict_integer(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // Empty text and text of blanks alone are not integers. Past this test a non-blank character
  // exists, so the second search below finds one too.
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  // from_chars takes a "-" of its own: after a "+" only digits may follow.
  if (text.front() == '+') {
    // `+5` goes on as `5`, while a lone `+` and `+-5` are refused here.
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text == "-") return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: ec reports overflow, as for 9223372036854775808, while p stops short of
  // the end on trailing text, as for `12a`.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The caller's id in the owner field's type.
std::optional<Value> owner_value(const EdmType& ty, std::string_view id) {
  // An id that does not fit the field's type gives nullopt, which apply_ownership answers with a
  // 403. A subject such as `alice` can thus never own a row through an integer field.
  switch (ty.kind) {
    case EdmKind::String: return Value::string(std::string(id));
    case EdmKind::Byte:
    case EdmKind::SByte:
    case EdmKind::Int16:
    case EdmKind::Int32:
    case EdmKind::Int64:
      if (auto v = strict_integer(id)) return Value::int64(*v);
      return std::nullopt;
    case EdmKind::Encoded:
      // An encoded field takes part just when its codec stores a 64-bit integer; with another
      // codec the id has no value to compare.
      if (ty.codec.stored != velid_webdata_catalog::codec::Stored::Int64) return std::nullopt;
      if (auto v = strict_integer(id)) return Value::int64(*v);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The link or the written value must be `expected`; with neither it is added.
bool hold_to(const Links& linked, ValueList& values, const SharedStr& field, const Value& expected) {
  // The link is looked up before the written values and, if there is one, settles the question
  // alone, since it supplies the column.
  if (const Link* link = link_of(linked, field.view())) {
    if (const Value* fixed = std::get_if<Value>(link)) return values_equal(*fixed, expected);
    // A Created link is filled from another member's row when the group runs. If its value is not
    // known while planning, the match cannot be proved, so it counts as a mismatch.
    const auto& created = std::get<Created>(*link);
    return created.known && values_equal(*created.known, expected);
  }
  if (const Value* given = find(values, field.view())) return values_equal(*given, expected);
  // This changes the caller's list: a row that leaves the owner out is given the expected one
  // instead of being refused.
  values.emplace_back(field, expected);
  return true;
}

std::expected<ir::id::ExprId, ODataError> literal(ir::plan::Plan& plan, const Value& v) {
  auto e = plan.expr(ir::expr::Expr(ir::expr::Literal{v}));
  if (!e) return std::unexpected(error::from_build_error(e.error()));
  return *e;
}

}  // namespace

// Holds the row to every owner rule of the set's policy and may add missing owner or issuer values
// to `values` on the way. The first rule that fails ends the check with an error, and values added
// by earlier rules stay in the list.
std::expected<void, ODataError> apply_ownership(const Engine& engine, const Planning& planning,
                                                const InsertInput& input, ValueList& values) {
  const auto* policy = engine.catalog().policy_of(input.set.name.view());
  if (policy == nullptr || policy->owners.empty()) return {};
  const auto& principal = planning.context.principal;
  const std::string refused = "the caller may not insert into `" + input.set.name.str() + "`";
  for (const auto& rule : policy->owners) {
    // Such a rule needs two matches, issuer and subject, because the same subject text can be
    // handed out by different issuers.
    if (rule.issuer_property) {
      if (!principal.issuer)
        return std::unexpected(ODataError::make(403, "Forbidden", "the caller has no named issuer"));
      const auto* prop = input.set.prop(rule.issuer_property->view());
      if (prop == nullptr || prop->ty.kind != EdmKind::String) {
        // A missing or non-string issuer property is a mistake in the catalog, not in the request,
        // hence an internal error rather than a 403.
        return std::unexpected(ODataError::bug("the issuer owner property must be a string"));
      }
      if (!hold_to(input.linked, values, prop->name, Value::string(*principal.issuer))) {
        return std::unexpected(ODataError::make(403, "Forbidden", "the row's issuer must be the caller's issuer"));
      }
    }
    const auto* prop = input.set.prop(rule.owner_field.view());
    // Without a subject there is no id to compare or to fill in, so the insert is refused instead
    // of creating a row with no owner.
    if (!principal.subject || prop == nullptr) return std::unexpected(ODataError::make(403, "Forbidden", refused));
    auto expected = owner_value(prop->ty, principal.subject->view());
    if (!expected) return std::unexpected(ODataError::make(403, "Forbidden", refused));
    if (!hold_to(input.linked, values, prop->name, *expected)) {
      return std::unexpected(ODataError::make(403, "Forbidden",
                                              "a new entity of `" + input.set.name.str() +
                                                  "` belongs to the caller: `" + prop->name.str() +
                                                  "` must be the caller's id")
                                 .with_target(input.prefix + prop->name.str()));
    }
  }
  return {};
}

// Replaces the strings of hashed columns by their digests, in place. Call it once per row, since a
// second call would hash the digests; null and other non-string values stay as they are.
std::expected<void, ODataError> hash_values(const EntitySet& set, ValueList& row, const std::string& prefix) {
  for (auto& [name, value] : row) {
    const auto algorithm = set.writes.hash_of(name.view());
    if (!algorithm || value.kind() != Value::Kind::String) continue;
    auto digest = velid_webdata_catalog::facts::hash_hex(value.as_string().view(), *algorithm);
    if (!digest) {
      return std::unexpected(ODataError::not_implemented("`" + name.str() + "` is stored with the hash `" + *algorithm +
                                                         "`, which this server does not implement (MD5, SHA, SHA-256 "
                                                         "and SHA-512 are); the value is not stored in clear")
                                 .with_target(prefix + name.str()));
    }
    value = Value::string(std::move(*digest));
  }
  return {};
}

// The order of the steps matters: the value checks see the clear text, hashing comes after them,
// and the server's own defaults and stamps go in last, so those are neither checked nor hashed
// here.
std::expected<ValueList, ODataError> prepare_insert(const Engine& engine, Planning& planning,
                                                    const InsertInput& input) {
  const EntitySet& set = input.set;
  if (auto refusal = set.check_write(WriteKind::Insert)) return std::unexpected(error::from_refusal(*refusal));
  // insert_entity later takes each payload with std::get<body::Entities>, which throws on another
  // alternative, so any other payload has to be refused here first.
  for (const auto& [nav, payload] : input.body.navs) {
    if (!std::holds_alternative<body::Entities>(payload)) {
      return std::unexpected(
          ODataError::invalid_request("a new entity's related entities are nested entities, not a delta payload")
              .with_target(trimmed(input.prefix)));
    }
  }
  // The body is passed whole, before the loop below drops the values given for linked columns.
  // After that loop such a value leaves no trace in `values`.
  if (auto ok = check_links(set, input.body, input.linked, input.prefix); !ok) return std::unexpected(ok.error());
  ValueList values;
  for (const auto& [name, v] : input.body.values) {
    if (!linked_names(input.linked, name.view())) values.emplace_back(name, v);
  }
  // The URL and the body may both give a key property. With key `ID` 5, a body `ID` of 5 passes, 6
  // is refused, and a missing one is filled in as 5.
  for (const auto& [name, v] : input.key) {
    if (const Value* given = find(values, name.view())) {
      if (!values_equal(*given, v)) {
        return std::unexpected(
            ODataError::invalid_request("the body's `" + name.str() + "` differs from the key in the URL")
                .with_target(input.prefix + name.str()));
      }
    } else {
      values.emplace_back(name, v);
    }
  }
  // Ownership is never waived: no request fact switches it off, and no
  // binding's forced value makes the row another caller's.
  if (!input.forced.empty()) {
    // Ownership is tried on a copy with the forced values laid over it, so a forced owner that is
    // not the caller fails. The copy is then dropped, and any owner value added to it goes too.
    ValueList forced_row = values;
    overlay(forced_row, input.forced);
    if (auto ok = apply_ownership(engine, planning, input, forced_row); !ok) return std::unexpected(ok.error());
  }
  // This runs on the caller's own values even when there are forced ones: a body that names
  // another owner is refused although a forced value would have replaced it. It also adds a
  // missing owner to `values` for the steps below.
  if (auto ok = apply_ownership(engine, planning, input, values); !ok) return std::unexpected(ok.error());
  // What the binding forces is not the caller's to give: the body's value
  // goes, and the checks take the forced one as given, like a link.
  Links extended = input.linked;
  // The forced entries go into `extended` for check_values alone. input.linked stays as it was, so
  // push_checked_rows does not take them for links and add a second column for each.
  for (const auto& [name, v] : input.forced) {
    std::erase_if(values, [&](const auto& cell) { return cell.first == name; });
    extended.emplace_back(name, v);
  }
  auto row = check_values(engine, planning, set, values, extended, input.prefix);
  if (!row) return std::unexpected(std::move(row.error()));
  // The forced values are laid over the checked row before hashing, so a forced string for a
  // hashed column is stored as its digest.
  overlay(*row, input.forced);
  if (auto ok = hash_values(set, *row, input.prefix); !ok) return std::unexpected(ok.error());
  // A default fills just a column that neither the row nor a link provides, so it does not
  // displace a given value.
  for (const auto& [name, v] : set.writes.defaults) {
    if (find(*row, name) == nullptr && !linked_names(input.linked, name)) row->emplace_back(SharedStr(name), v);
  }
  // Puts back any key value that the checked row does not hold, so the new row carries the whole
  // key from the URL.
  for (const auto& [name, v] : input.key) {
    if (find(*row, name.view()) == nullptr) row->emplace_back(name, v);
  }
  // The server's stamps replace whatever the body says: a new entity's
  // version counter starts at 1.
  stamp_row(set, planning, velid_webdata_rewrite::policy::Operation::Add, *row);
  return row;
}

// Goes through push_rows with a single row: the hooks' checks are pushed, but uniqueness is not
// probed.
std::expected<std::uint32_t, ODataError> push_insert(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const ValueList& row, const Links& linked,
                                                     const std::string& prefix) {
  return push_rows(engine, planning, set, {row}, linked, prefix);
}

namespace {

// The insert of `rows`, after its checks: the hooks' checks, then (given
// `unique`) the uniqueness probes. An insert has no checks after it.
std::expected<std::uint32_t, ODataError> push_checked_rows(const Engine& engine, Planning& planning,
                                                           const EntitySet& set, const std::vector<ValueList>& rows,
                                                           const Links& linked, const std::string& prefix,
                                                           const UniqueWrite* unique) {
  // rows.front() supplies the column list below, so an empty list must be refused before it is
  // read.
  if (rows.empty()) return std::unexpected(ODataError::bug("an insert of no rows"));
  // The hooks get their own copy of the rows with the linked columns added, while `rows` stays
  // without them for the Values node built further down.
  WriteModel write{set.source_ref(), velid_webdata_rewrite::policy::Operation::Add, rows, false};
  for (ValueList& r : write.rows) {
    for (const auto& [name, link] : linked) {
      const Value* fixed = std::get_if<Value>(&link);
      // A Created link is shown to the hooks as null, even if its value is already known. `linked`
      // itself is passed beside the model.
      r.emplace_back(name, fixed != nullptr ? *fixed : Value::null());
    }
  }
  if (auto checks = push_hook_checks(engine, planning, set, write, prefix, linked); !checks) {
    return std::unexpected(std::move(checks.error()));
  }
  if (unique != nullptr) {
    if (auto ok = push_unique_checks(engine, planning, *unique); !ok) return std::unexpected(std::move(ok.error()));
  }
  const auto decls = engine.catalog().columns(set);
  // The pointer refers into `decls`, which lives until the function returns. A null result means
  // that the catalog has no such column for the set.
  const auto decl_of = [&](std::string_view name) -> const ir::source::ColumnDecl* {
    for (const auto& d : decls) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };
  ir::plan::Plan plan;
  node::Values values;
  const auto not_column = [&](const SharedStr& name) {
    return std::unexpected(ODataError::bug("`" + name.str() + "` is not a column of `" + set.name.str() + "`"));
  };
  // The first row fixes the columns and their order. Cells are matched by position from here on,
  // which is why the loop over `rows` refuses a row whose names differ.
  for (const auto& [name, v] : rows.front()) {
    const auto* d = decl_of(name.view());
    if (d == nullptr) return not_column(name);
    values.columns.push_back(*d);
  }
  // Each link is one column: a known value, or a slot the earlier member's row fills.
  ir::group::GroupMember member;
  // Runs in step with `linked`: slots[i] holds a parameter for a Created link and nullopt for a
  // fixed value.
  std::vector<std::optional<ir::expr::Param>> slots;
  for (const auto& [name, link] : linked) {
    const auto* d = decl_of(name.view());
    if (d == nullptr) return not_column(name);
    values.columns.push_back(*d);
    std::optional<ir::expr::Param> at;
    if (const auto* created = std::get_if<Created>(&link)) {
      // Slots are counted over the whole group, not per plan. If next_slot is 3, this link gets
      // kSlotBase + 3 and the next one kSlotBase + 4.
      const std::uint32_t slot = kSlotBase + planning.group.next_slot++;
      // The binding says which column of which member fills the slot; the parameter below reads
      // the same slot, typed as the child's column. The two must carry the same number.
      member.bindings.push_back({created->column, slot, created->member});
      at = ir::expr::Param{d->type, ir::id::ParamId{slot}};
    }
    slots.push_back(at);
  }
  for (const ValueList& row : rows) {
    if (row.size() != rows.front().size()) return std::unexpected(ODataError::bug("the rows of one insert differ"));
    std::vector<ir::id::ExprId> cells;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i].first != rows.front()[i].first) {
        return std::unexpected(ODataError::bug("the rows of one insert differ"));
      }
      auto e = literal(plan, row[i].second);
      if (!e) return std::unexpected(std::move(e.error()));
      cells.push_back(*e);
    }
    // The cells of the links follow the row's own, in the order in which their columns were added
    // above. Every row uses the same slots, so several children share one binding to their parent.
    for (std::size_t i = 0; i < linked.size(); ++i) {
      if (slots[i]) {
        auto p = plan.expr(ir::expr::Expr(*slots[i]));
        if (!p) return std::unexpected(error::from_build_error(p.error()));
        cells.push_back(*p);
        continue;
      }
      // An empty slot means that the link holds a Value, so this std::get cannot throw.
      auto e = literal(plan, std::get<Value>(linked[i].second));
      if (!e) return std::unexpected(std::move(e.error()));
      cells.push_back(*e);
    }
    values.rows.push_back(std::move(cells));
  }
  auto input = plan.add(std::move(values));
  if (!input) return std::unexpected(error::from_plan_build_error(input.error()));
  auto root = plan.add(node::Insert{set.source_ref(), *input, {}, ir::plan::Returning::Full});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  // The inserted rows come back whole: later members bind their columns by name.
  auto op = plan_write_member(engine, planning, std::move(plan), *root);
  if (!op) return std::unexpected(std::move(op.error()));
  member.op = std::move(*op);
  // The index returned here is how other code refers to this member: insert_entity puts it into
  // the Created links of the children.
  return planning.group.push(std::move(member), prefix, set.source_ref());
}

}  // namespace

// No UniqueWrite is passed, so there are no uniqueness probes. insert_children loses nothing by
// this, because rows_at_once turns away sets with unique values.
std::expected<std::uint32_t, ODataError> push_rows(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const std::vector<ValueList>& rows, const Links& linked,
                                                   const std::string& prefix) {
  return push_checked_rows(engine, planning, set, rows, linked, prefix, nullptr);
}

namespace {

// Whether nested children may be inserted by one member of several rows:
// nothing about one of them is checked apart (no insert gate, no nested
// entities of their own, no unique values, no rule checks).
bool rows_at_once(const Engine& engine, const EntitySet& target, const std::vector<body::EntityBody>& children) {
  using velid_webdata_rewrite::policy::Operation;
  if (!target.writes.unique.empty() || hooked_rule_checks(engine, target, Operation::Add)) return false;
  for (const body::EntityBody& child : children) {
    if (!child.navs.empty()) return false;
  }
  const auto* policy = engine.catalog().policy_of(target.name.view());
  // Gates are part of the policy, so a set without one has none to look for.
  if (policy == nullptr) return true;
  for (const auto& [op, gate] : policy->gates) {
    if (op == Operation::Add) return false;
  }
  for (const auto& b : policy->bindings) {
    if (b.operation == Operation::Add && b.gate) return false;
  }
  // A gate on adding any field is enough to say no, whether or not a child sets that field. The
  // cost of a needless no is merely one member per child.
  for (const auto& [field, f] : policy->fields) {
    if (f.gates.add) return false;
  }
  return true;
}

// A keyed attempt's children of one navigation: one member inserting every
// row when the rows hold the same properties in the same order (its failure
// has the request planned again, child by child), else a member per row.
std::expected<void, ODataError> insert_children(const Engine& engine, Planning& planning, const EntitySet& target,
                                                const std::vector<body::EntityBody>& children, const Links& links,
                                                const std::string& path) {
  std::vector<ValueList> rows;
  std::vector<std::string> prefixes;
  bool alike = true;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // For the path `Items` and i = 1 this gives `Items[1]/`, so an error points at the child it
    // came from.
    prefixes.push_back(path + "[" + std::to_string(i) + "]/");
    const InsertInput child{target, children[i], links, {}, prefixes.back()};
    // All children are prepared before any is pushed, since whether one member can hold them all
    // is known just after the last row.
    auto row = prepare_insert(engine, planning, child);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
    // Taken anew in each round, because push_back may move the rows and leave an older reference
    // dangling.
    const ValueList& first = rows.front();
    // The names must agree position by position: {Name, Qty} matches neither {Qty, Name} nor
    // {Name}. The size test comes first because std::equal is given no end for the second row and
    // would read past it.
    alike = alike && rows.back().size() == first.size() &&
            std::equal(first.begin(), first.end(), rows.back().begin(),
                       [](const auto& a, const auto& b) { return a.first == b.first; });
  }
  if (alike) {
    // The path has no index here, as this one member stands for all the children.
    auto index = push_rows(engine, planning, target, rows, links, path + "/");
    if (!index) return std::unexpected(std::move(index.error()));
    // keyed::gave_way reads this list: if the group does not commit and this member failed, it
    // reports that the attempt has to give way.
    planning.group.keyed_members.push_back(*index);
    return {};
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto index = push_insert(engine, planning, target, rows[i], links, prefixes[i]); !index) {
      return std::unexpected(std::move(index.error()));
    }
  }
  return {};
}

}  // namespace

// Pushes the parent first and then, depth first, every nested entity, and returns the parent's
// index. Members pushed before a failure stay in the group; nothing is rolled back here.
std::expected<std::uint32_t, ODataError> insert_entity(const Engine& engine, Planning& planning,
                                                       const InsertInput& input) {
  auto row = prepare_insert(engine, planning, input);
  if (!row) return std::unexpected(std::move(row.error()));
  const UniqueWrite unique{input.set, input.key, *row, input.linked, nullptr, input.prefix, false};
  auto index = push_checked_rows(engine, planning, input.set, {*row}, input.linked, input.prefix, &unique);
  if (!index) return std::unexpected(std::move(index.error()));
  // The chain is told the fixed link values apart from the row. Created links are left out, since
  // their values come from another member's result.
  ValueList fixed;
  for (const auto& [name, link] : input.linked) {
    if (const auto* v = std::get_if<Value>(&link)) fixed.emplace_back(name, *v);
  }
  planning.group.chain.created(*index, input.set.name, *row, fixed);
  for (const auto& [name, payload] : input.body.navs) {
    // The pointer is used at once, so each navigation in the body must be one that the set knows.
    const Navigation& nav = *input.set.nav(name.view());
    const EntitySet* target = engine.catalog().set(nav.target);
    if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
    Links links;
    for (const auto& [parent, child] : nav.pairs) {
      // A parent value already in the row goes along with the link, so a child's owner check in
      // hold_to can compare it now. A column the row does not hold, such as a key the store makes,
      // stays unknown and arrives through the slot.
      const Value* known = find(*row, parent);
      links.emplace_back(SharedStr(child),
                         Created{*index, SharedStr(parent), known ? std::optional<Value>(*known) : std::nullopt});
    }
    const auto& children = std::get<body::Entities>(payload).items;
    // The one-member insert is for keyed attempts: its failure leads to a new plan, and with
    // read_first set the children go one by one below, so the same attempt is not repeated.
    if (nav.many && children.size() > 1 && !planning.read_first && rows_at_once(engine, *target, children)) {
      if (auto ok = insert_children(engine, planning, *target, children, links, input.prefix + name.str()); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      continue;
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      // A child in a collection gets `Items[1]/`, a single related entity just `Customer/`.
      const std::string prefix = input.prefix + name.str() + (nav.many ? "[" + std::to_string(i) + "]/" : "/");
      const InsertInput child{*target, children[i], links, {}, prefix};
      if (auto ok = insert_entity(engine, planning, child); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return *index;
}

// Looks up the set's binding for adds and leaves the rest to plan_create_bound, which also takes a
// null binding.
std::expected<void, ODataError> plan_create_linked(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const body::EntityBody& body, const ValueList& key, Links linked) {
  auto binding = write_binding(engine, set, velid_webdata_catalog::binding::BindingKind::Kind::Add);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return plan_create_bound(engine, planning, set, body, key, std::move(linked), *binding);
}

std::expected<void, ODataError> plan_create_bound(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const body::EntityBody& body, const ValueList& key, Links linked,
                                                  const velid_webdata_catalog::binding::OperationBinding* binding) {
  if (binding != nullptr) {
    if (auto ok = refuse_unapplied_binding(set, *binding); !ok) return ok;
  }
  auto forced = forced_values(set, binding);
  if (!forced) return std::unexpected(std::move(forced.error()));
  // The empty prefix marks the root entity, so errors name its properties without a path.
  const InsertInput input{set, body, std::move(linked), key, "", std::move(*forced)};
  auto index = insert_entity(engine, planning, input);
  if (!index) return std::unexpected(std::move(index.error()));
  // Entries in planning.details do not stop the planning, so problems from the whole tree can be
  // reported together. Any entry fails the request here, before the reread is pushed.
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  return push_created_reread(engine, planning, set, body, *index);
}

}  // namespace velid_webdata_odata::write
