// Actions called with POST on a set or one entity. `Validate` runs the
// checks a save of its `Record` would run (value checks, the caller's
// rights, uniqueness) in a group of its own that writes nothing, and
// answers 204. `changeKey` gives an entity a new key (change_key.cpp).
// A set's own operations go to the installed handler: a declared action as
// a member of the request's group, answered from what it leaves in the
// planned write's slot; any other binding at once, while planning.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "strict-json/write.h"
#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/ops/call.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/prefer.h"
#include "velid-webdata/odata/unit.h"
#include "velid-webdata/odata/write/file.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace policy = velid_webdata_rewrite::policy;
using strict_json::BufferedValue;
using strict_json::ValueKind;
using velid_webdata_catalog::refusal::Method;

// The name is a view, so its owner must outlive the check: string literals for the built-in
// actions, the operation's own parameters for a set's bindings.
struct Parameter {
  std::string_view name;
  bool optional = false;
};
constexpr std::array<Parameter, 2> kValidate = {Parameter{"Record", false}, Parameter{"Mode", true}};
constexpr std::array<Parameter, 1> kChangeKey = {Parameter{"NewKey", false}};

// An action's body: its members by name, annotations left out.
struct Parameters {
  // Kept beside the values read through it, so that both have the same lifetime.
  strict_json::Document doc;
  std::vector<std::pair<std::string, BufferedValue>> members;  // in name order

  explicit Parameters(std::string_view text) : doc(text) {}
  // Null means the body did not name the parameter. A JSON null that was given comes back as a
  // value of kind Null, so `{"Record": null}` passes the required check and is refused later by
  // the action itself.
  const BufferedValue* get(std::string_view name) const {
    for (const auto& [n, v] : members) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Keeps the declared order, so `Validate` is described as taking "Record, Mode".
std::string list_of(std::span<const Parameter> declared) {
  if (declared.empty()) return "none";
  std::string out;
  for (const auto& p : declared) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

// The members of the body, each a declared parameter, every required one given.
std::expected<void, ODataError> read_parameters(const Request& request, std::string_view action,
                                                std::span<const Parameter> declared, Parameters& out) {
  // A request without a body is treated like one of blanks only: no parameters given. Whether that
  // is acceptable is left to the check for required ones below.
  const std::string_view text = request.body ? std::string_view(*request.body) : std::string_view();
  const bool blank =
      std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (!blank) {
    auto root = body::read_json(out.doc, text);
    if (!root) return std::unexpected(std::move(root.error()));
    if (root->kind() != ValueKind::Object) {
      return std::unexpected(ODataError::invalid_request("the body of an action is a JSON object of its parameters"));
    }
    for (const auto& m : root->members()) {
      if (m.key.find('@') != std::string_view::npos) continue;
      out.members.emplace_back(std::string(m.key), m.value);
    }
    // Sorting makes the reported name independent of the body's order: with two unknown members
    // `b` and `a`, the error names `a`.
    std::sort(out.members.begin(), out.members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // Unknown names are looked for before missing ones, so a misspelt `Recrod` is reported as such
  // and not as a missing `Record`.
  for (const auto& [name, value] : out.members) {
    const bool known =
        std::any_of(declared.begin(), declared.end(), [&](const Parameter& p) { return p.name == name; });
    if (!known) {
      return std::unexpected(ODataError::invalid_request("`" + name + "` is not a parameter of `" +
                                                         std::string(action) + "`; it takes " + list_of(declared))
                                 .with_target(name));
    }
  }
  // Goes in declared order and stops at the first required parameter that is missing.
  for (const auto& p : declared) {
    if (p.optional || out.get(p.name) != nullptr) continue;
    return std::unexpected(
        ODataError::invalid_request("`" + std::string(action) + "` needs the parameter `" + std::string(p.name) + "`")
            .with_target(std::string(p.name)));
  }
  return {};
}

// A parameter's JSON text, for an error that quotes it.
std::string json_text(const BufferedValue& v) {
  strict_json::write::Writer w;
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Unsigned: return std::to_string(v.as_unsigned());
    case ValueKind::Signed: return std::to_string(v.as_signed());
    // The shortest text that reads back as the same double takes at most 24 characters, so it fits
    // in 32; the fallback wording covers a failed conversion.
    case ValueKind::Float: {
      std::array<char, 32> buf{};
      const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.as_float());
      return ec == std::errc() ? std::string(buf.data(), end) : "a number";
    }
    case ValueKind::String: w.string(v.as_string()); return w.text();
    // Arrays and objects are named and not printed, so the error does not grow with what the
    // client sent.
    case ValueKind::Array: return "an array";
    case ValueKind::Object: return "an object";
  }
  return "a value";
}

enum class Mode : std::uint8_t { Full, Partial };

// A missing or null `Mode` means full. The comparison is exact, so `"Full"` is refused with an
// error that quotes it.
std::expected<Mode, ODataError> mode_of(const Parameters& params) {
  const BufferedValue* v = params.get("Mode");
  if (v == nullptr || v->is_null()) return Mode::Full;
  if (v->kind() == ValueKind::String && v->as_string() == "full") return Mode::Full;
  if (v->kind() == ValueKind::String && v->as_string() == "partial") return Mode::Partial;
  return std::unexpected(
      ODataError::invalid_request("`Mode` is one of full, partial, not " + json_text(*v)).with_target("Mode"));
}

// Partial mode leaves out what the record does not name: a required
// property it omits is not missing.
void drop_omitted_required(std::vector<ErrorDetail>& details, const body::EntityBody& record, std::size_t from) {
  // A detail goes only if it reports a required property that the record has no value for.
  // Complaints about values the record does give stay, in partial mode too.
  const auto omitted = [&](const ErrorDetail& d) {
    return d.code == "Required" && d.target && find(record.values, *d.target) == nullptr;
  };
  // Entries before `from` are left alone: with `from` at 2 and five details, only the last three
  // can be dropped.
  details.erase(std::remove_if(details.begin() + static_cast<std::ptrdiff_t>(from), details.end(), omitted),
                details.end());
}

// The group of checks run now; the first failure in the client's words.
std::expected<void, ODataError> run_checks(const Engine& engine, WriteGroup& group, const Request& request) {
  // Validation that queued no checks passes without running a group.
  if (group.members.empty()) return {};
  auto result = run_group(engine, group, request);
  if (!result) return std::unexpected(std::move(result.error()));
  // Outcomes and labels are matched by position, so the label pushed with a member must stay at
  // that member's index.
  for (std::size_t i = 0; i < result->outcomes.size(); ++i) {
    const auto& o = result->outcomes[i];
    if (o.kind == ir::group::OpOutcome::Kind::Failed && o.error)
      return std::unexpected(write_error(*o.error, group.labels[i]));
  }
  // Looked at after the members, because a member's failure can be reported under its label while
  // a failure of the group as a whole has none.
  if (result->error) return std::unexpected(write_error(*result->error, ""));
  // Without this a group that did not commit, yet named no error, would be taken as a valid
  // record.
  if (!result->committed) return std::unexpected(ODataError::bug("a validation group failed without saying why"));
  return {};
}

std::expected<void, ODataError> validate_new(const Engine& engine, Planning& checks, const EntitySet& set,
                                             const body::EntityBody& record, Mode mode) {
  // Marks where the details of `prepare_insert` begin. What reading the body already reported lies
  // before this point and is kept in both modes.
  const std::size_t from = checks.details.size();
  const InsertInput input{set, record, {}, {}, ""};
  auto row = prepare_insert(engine, checks, input);
  if (!row) return std::unexpected(std::move(row.error()));
  // Has to come before the emptiness test below, or a partial record would be refused for the
  // properties it leaves out.
  if (mode == Mode::Partial) drop_omitted_required(checks.details, record, from);
  if (!checks.details.empty()) return std::unexpected(validation(std::move(checks.details)));
  // A new record has no stored key, links or row to compare with, so empty ones and a null row are
  // passed. They are static so that they outlive whatever refers to them.
  static const ValueList kNoKey;
  static const Links kNoLinks;
  const UniqueWrite unique{set, kNoKey, *row, kNoLinks, nullptr, "", false};
  return push_unique_checks(engine, checks, unique);
}

// Checks a change to an existing entity without making it: the entity is read during planning, the
// new values are checked against it, and uniqueness checks are queued in `checks` for
// `run_checks`.
std::expected<void, ODataError> validate_stored(const Engine& engine, Planning& checks, const EntitySet& set,
                                                std::string_view key_text, const body::EntityBody& record, Mode mode) {
  auto key = key_values(set, key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  // Two results are told apart: an error means the read itself failed, while an empty value means
  // there is no such entity and becomes a 404.
  auto stored = read_stored(engine, checks, set, *key, policy::Operation::Update, {});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  if (auto ok = check_without_read(engine, set, checks, "update"); !ok) return std::unexpected(ok.error());
  // In full mode the record replaces the entity: what it leaves out is
  // checked at its default.
  const ValueList values = put_values(set, record.values, mode == Mode::Full, {});
  auto changed = without_key(set, values, **stored, "");
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto assign = check_update_values(engine, checks, set, *changed, **stored, "");
  if (!assign) return std::unexpected(std::move(assign.error()));
  // Violations are gathered up to here and answered together, before any uniqueness check is
  // queued.
  if (!checks.details.empty()) return std::unexpected(validation(std::move(checks.details)));
  static const Links kNoLinks;
  // Unlike a new record, a stored one passes its key and its row to the uniqueness checks, and the
  // key is the one read back and not the URL's text.
  const ValueList stored_key = (*stored)->key(set.key);
  const UniqueWrite unique{set, stored_key, *assign, kNoLinks, &**stored, "", false};
  return push_unique_checks(engine, checks, unique);
}

// With a key the record is checked as a change to that entity, without one as a new entity. Both
// ways only queue checks; `run_checks` then runs them, and the 204 is prepared only if all hold.
std::expected<void, ODataError> action_validate(const Engine& engine, Planning& planning, const EntitySet& set,
                                                const std::optional<std::string>& key, const Parameters& params) {
  auto mode = mode_of(params);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const BufferedValue* record = params.get("Record");
  // The kind must be tested here because `read_parameters` looks at names only, so a null or a
  // number can still arrive as `Record`.
  if (record == nullptr || record->kind() != ValueKind::Object) {
    return std::unexpected(ODataError::invalid_request("`Record` is a record of the entity set").with_target("Record"));
  }
  // The checks run in a group of their own, never the request's.
  WriteGroup group;
  // Takes whatever the shared planning code sets on a planned write, so that none of it reaches
  // the request's own. The details are moved out of `planning` as well and are not handed back.
  PlannedWrite scratch;
  Planning checks{std::move(planning.details),
                  planning.request,
                  planning.context,
                  group,
                  scratch,
                  true,
                  planning.instant,
                  std::nullopt};
  // Problems with single values are added to `checks.details` while a body is still returned, so
  // they can be reported together with those found by the later checks.
  auto body = body::entity(engine.catalog(), set, *record, "", 0, checks.details);
  if (!body) return std::unexpected(std::move(body.error()));
  auto planned =
      key ? validate_stored(engine, checks, set, *key, *body, *mode) : validate_new(engine, checks, set, *body, *mode);
  if (!planned) return planned;
  if (auto ok = run_checks(engine, group, planning.request); !ok) return ok;
  Response r;
  r.status = 204;
  r.headers.emplace_back("OData-Version", planning.planned.odata_version);
  planning.planned.prepared = std::move(r);
  return {};
}

// The file actions: their declared parameters, then `file::action_file`.
std::expected<void, ODataError> file_action(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const path::Operation& op, Parameters& params) {
  static constexpr std::array<Parameter, 1> kFile = {Parameter{"File", false}};
  static constexpr std::array<Parameter, 4> kRename = {Parameter{"File", false}, Parameter{"NewName", false},
                                                       Parameter{"NewType", true}, Parameter{"NewFormat", true}};
  static constexpr std::array<Parameter, 2> kVersion = {Parameter{"File", false}, Parameter{"Version", false}};
  // `File` alone is the default for the file actions; only renaming and removing a version declare
  // more.
  std::span<const Parameter> declared = kFile;
  if (op.call.builtin == path::Builtin::RenameFile) declared = kRename;
  if (op.call.builtin == path::Builtin::RemoveFileVersion) declared = kVersion;
  if (auto ok = read_parameters(planning.request, op.call.name, declared, params); !ok) return ok;
  // One argument struct serves all file actions: a parameter that was not given, or that the
  // action does not declare, is null. The pointers lead into `params`, which the caller keeps
  // until planning returns.
  const file::FileArgs args{params.get("File"), params.get("NewName"), params.get("NewType"), params.get("NewFormat"),
                            params.get("Version")};
  return file::action_file(engine, planning, set, op.call.builtin, args);
}

// The body's members other than annotations, as the handler is given them.
std::expected<std::vector<std::pair<std::string, ops::Json>>, ODataError> supplied_of(const Request& request) {
  // Parses the body a second time, because handlers take the catalog's JSON values and not the
  // buffered ones that `read_parameters` checked.
  std::vector<std::pair<std::string, ops::Json>> out;
  const std::string_view text = request.body ? std::string_view(*request.body) : std::string_view();
  // Uses the same four blank characters as `read_parameters`, so both agree on which bodies are
  // empty.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto parsed = velid_webdata_catalog::json_doc::parse(text);
  if (!parsed)
    return std::unexpected(ODataError::invalid_request("the request body is not valid JSON: " + parsed.error()));
  // Reads members without testing for an object: `action_binding` runs `read_parameters` first,
  // and that refuses any other kind of body.
  for (auto& m : parsed->members) {
    if (m.name.find('@') == std::string::npos) out.emplace_back(std::move(m.name), std::move(m.value));
  }
  return out;
}

// A declared action: the caller held to its rules and its parameters bound
// now; the handler runs as a member of the request's group, so that it
// lands with the group's writes or not at all.
std::expected<void, ODataError> declared_action(const Engine& engine, Planning& planning, const EntitySet& set,
                                                const path::Operation& op, std::size_t index) {
  // The caller has checked that `index` is in range and that the binding has a declaration, so
  // both are used here without a test.
  const velid_webdata_catalog::binding::OperationBinding& binding = set.bindings[index];
  const velid_webdata_catalog::binding::DeclaredOp& declared = *binding.declaration;
  if (auto ok = engine.check_requires(set, binding, declared.requires_, planning.request); !ok) return ok;
  if (op.key && declared.entity) {
    // The typed key is thrown away, as the call carries the key's text. Parsing it here refuses a
    // malformed key while planning, before anything joins the group.
    if (auto typed = lower::key_values(set, *op.key); !typed) return std::unexpected(std::move(typed.error()));
  }
  auto supplied = supplied_of(planning.request);
  if (!supplied) return std::unexpected(std::move(supplied.error()));
  auto params = engine.declared_params(op.call.name, declared.params, *supplied);
  if (!params) return std::unexpected(std::move(params.error()));
  // Asked for after the rules and the parameters, so a caller who fails those gets that refusal
  // and not the news that no handler is installed.
  auto handler = engine.shared_handler();
  if (!handler) {
    return std::unexpected(ODataError::not_implemented("`" + op.call.name + "` of `" + set.name.str() +
                                                       "` is defined by the server's own configuration, and no "
                                                       "handler for it is installed")
                               .with_target(op.call.name));
  }
  // The call runs after planning has returned, so it needs shared ownership of the engine, which a
  // plain reference cannot give.
  auto shared = engine.shared();
  if (!shared)
    return std::unexpected(ODataError::bug("a declared action needs a shared engine; this engine was not shared"));
  auto call = std::make_shared<unit::ActionCall>();
  call->request = planning.request;
  call->params = std::move(*params);
  call->key = op.key;
  call->engine = std::move(shared);
  call->handler = std::move(handler);
  call->set = set.name;
  call->backend_id = set.source_ref().backend;
  call->index = index;
  // Fetched before `call` is moved into the group. The call and the planned write then share one
  // slot: the first fills it when the group runs, the second answers from it.
  std::shared_ptr<unit::Answer> answer = call->answer;
  // Set on the whole group, so the request's other writes run under it too.
  planning.group.serializable = true;
  ir::group::GroupMember member;
  member.op = ir::group::BatchOp::make_call(std::move(call));
  auto pushed = planning.group.push(std::move(member), "", set.source_ref());
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  planning.planned.answer_with(std::move(answer));
  return {};
}

// The `Record` parameter read as an entity of the set.
std::expected<body::EntityBody, ODataError> record_of(const Engine& engine, Planning& planning, const EntitySet& set,
                                                      const Parameters& params) {
  const BufferedValue* record = params.get("Record");
  // The same test as in `action_validate`, needed for the same reason: a parameter that is present
  // may still be null or of another kind.
  if (record == nullptr || record->kind() != ValueKind::Object) {
    return std::unexpected(ODataError::invalid_request("`Record` is a record of the entity set").with_target("Record"));
  }
  // An entity returned from here may still have problems with its values: those are added to
  // `planning.details`, and only the returned error stops the caller at once.
  return body::entity(engine.catalog(), set, *record, "", 0, planning.details);
}

// An add, update or remove binding run as the engine's own write of its
// kind, under the binding's criteria and with the values it forces; the
// caller's rights are decided for the write as made through that binding.
std::expected<void, ODataError> routed_binding(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const velid_webdata_catalog::binding::OperationBinding& binding,
                                               const std::optional<std::string>& key_text, const Parameters& params) {
  using Kind = velid_webdata_catalog::binding::BindingKind::Kind;
  const Kind kind = binding.kind.kind;
  // The binding's criteria come first, so a refused call reads no entity and plans no write.
  if (auto ok = engine.binding_clauses(set.name.view(), binding, binding.kind, binding.name.view()); !ok) return ok;
  // Whatever is neither add nor update counts as remove. This holds only because `action_binding`
  // lets just these three kinds through.
  const policy::Operation op = kind == Kind::Add      ? policy::Operation::Add
                               : kind == Kind::Update ? policy::Operation::Update
                                                      : policy::Operation::Remove;
  // Must be set before the reads and plans below, since they decide the caller's rights from this
  // context.
  planning.context.named_op = policy::NamedOp{binding.name, policy::NamedOp::Target{set.name, op}};
  if (kind == Kind::Add) {
    auto record = record_of(engine, planning, set, params);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto ok = check_binds(engine, planning, *record); !ok) return ok;
    planning.planned.representation = true;
    return plan_create_bound(engine, planning, set, *record, {}, {}, &binding);
  }
  if (kind == Kind::Remove) {
    // The parsed preferences are not used; this step only refuses a header that cannot be parsed
    // before the delete is planned.
    if (auto prefs = prefer::parse(planning.request.prefer); !prefs) return std::unexpected(std::move(prefs.error()));
    // The key can be dereferenced here and below because `action_binding` lets only an add arrive
    // without one.
    return plan_delete_bound(engine, planning, set, *key_text, &binding);
  }
  auto key = key_values(set, *key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  // The entity is read before the record is looked at, so an unknown key answers 404 even when
  // `Record` is malformed too.
  auto stored = read_fixed(engine, planning, set, *key, &binding, policy::Operation::Update, {});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  }
  auto record = record_of(engine, planning, set, params);
  if (!record) return std::unexpected(std::move(record.error()));
  planning.planned.representation = true;
  return plan_update_bound(engine, planning, set, *key, *record, false, Return::Representation, &binding);
}

// A set's own operation called with POST.
std::expected<void, ODataError> action_binding(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const path::Operation& op, Parameters& params) {
  // The operation refers to its binding by position, so the index is checked against this set
  // before it is used.
  const std::size_t index = op.call.op.kind.binding;
  if (index >= set.bindings.size()) {
    return std::unexpected(ODataError::bug("an operation names a binding its set does not have"));
  }
  // The parameters come from the operation and not from a fixed table, but pass through the same
  // `read_parameters` as the built-in ones.
  std::vector<Parameter> declared;
  declared.reserve(op.call.op.params.size());
  for (const auto& p : op.call.op.params) declared.push_back({p.name, p.optional});
  if (auto ok = read_parameters(planning.request, op.call.name, declared, params); !ok) return ok;
  const velid_webdata_catalog::binding::OperationBinding& binding = set.bindings[index];
  // A declared action leaves here whatever its kind, so the routing below sees only bindings
  // without a declaration.
  if (binding.declaration) return declared_action(engine, planning, set, op, index);
  using Kind = velid_webdata_catalog::binding::BindingKind::Kind;
  const Kind kind = binding.kind.kind;
  // Only a portable add, update or remove becomes one of the engine's own writes. A portable
  // binding of another kind, or an add that is not portable, goes to the handler at once.
  const bool writes = kind == Kind::Add || kind == Kind::Update || kind == Kind::Remove;
  if (!binding.portable || !writes) {
    // The handler's work is not part of the group: it runs now, and its
    // answer is the request's.
    auto supplied = supplied_of(planning.request);
    if (!supplied) return std::unexpected(std::move(supplied.error()));
    std::vector<velid_webdata_catalog::json_doc::Member> members;
    for (auto& [name, value] : *supplied) members.push_back({std::move(name), std::move(value)});
    // An object even when nothing was sent: a blank body reaches the handler as one without
    // members.
    const ops::Json body = ops::Json::object(std::move(members));
    const std::optional<std::string_view> key =
        op.key ? std::optional<std::string_view>(*op.key) : std::optional<std::string_view>();
    auto answered = engine.run_handler(set, binding, key, std::nullopt, &body, "", planning.request);
    if (!answered) return std::unexpected(std::move(answered.error()));
    planning.planned.prepared = std::move(*answered);
    return {};
  }
  // An add must come without a key, the other two with one. An add with a key compares true with
  // true and an update without one false with false, so both end here.
  if ((kind == Kind::Add) == op.key.has_value()) {
    return std::unexpected(ODataError::bug("a binding was routed with the wrong binding parameter"));
  }
  return routed_binding(engine, planning, set, binding, op.key, params);
}

}  // namespace

// Sorts a call by its operation after the refusals that need no body: functions, methods other
// than POST, and parameters in the URL. Each branch then reads the body against its own declared
// parameters and plans the work.
std::expected<void, ODataError> plan_action(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const path::Operation& op) {
  const std::string& name = op.call.name;
  // The service front refuses these before the write path; a write planned
  // by other means (an atomicity group) must not run a function either.
  if (op.call.op.function) return std::unexpected(ops::wrong_method(op.call.op));
  if (op.call.builtin == path::Builtin::DeletePreview || file::is_function(op.call.builtin)) {
    static constexpr std::array<Method, 1> kGet = {Method::Get};
    return std::unexpected(ODataError::method_not_allowed(kGet, "`" + name + "` is a function: call it with GET"));
  }
  if (planning.request.method != Method::Post) {
    static constexpr std::array<Method, 1> kPost = {Method::Post};
    return std::unexpected(ODataError::method_not_allowed(kPost, "`" + name + "` is an action: call it with POST"));
  }
  // Empty or blank parentheses are accepted; anything else between them is refused, so a parameter
  // put in the URL is not silently ignored.
  if (op.call.params && op.call.params->find_first_not_of(" \t") != std::string::npos) {
    return std::unexpected(
        ODataError::invalid_request("an action takes its parameters in the body, not the URL (`" + name + "`)")
            .with_target(name));
  }
  // Lives in this frame for whichever branch runs, because the values handed on are pointers into
  // it.
  Parameters params(planning.request.body ? std::string_view(*planning.request.body) : std::string_view());
  if (op.call.builtin == path::Builtin::ChangeKey) {
    // The path reader offers changeKey on one entity only.
    if (!op.key) return std::unexpected(ODataError::bug("changeKey is bound to an entity"));
    if (auto ok = read_parameters(planning.request, name, kChangeKey, params); !ok) return ok;
    return action_change_key(engine, planning, set, *op.key, params.get("NewKey"));
  }
  // `Other` stands for the set's own operations, whose parameters are not in the tables above.
  if (op.call.builtin == path::Builtin::Other) return action_binding(engine, planning, set, op, params);
  // With functions, `changeKey` and the set's own operations gone, whatever is not `Validate` is
  // taken as a file action. A new built-in action needs its own branch before this one.
  if (op.call.builtin != path::Builtin::Validate) {
    // A file action changes what cached reads of the set show; a removal
    // answers 204 without a body all the same.
    const bool removal =
        op.call.builtin == path::Builtin::RemoveFile || op.call.builtin == path::Builtin::RemoveFileVersion;
    planning.planned.invalidate_cache = !removal;
    return file_action(engine, planning, set, op, params);
  }
  if (auto ok = read_parameters(planning.request, name, kValidate, params); !ok) return ok;
  return action_validate(engine, planning, set, op.key, params);
}

}  // namespace velid_webdata_odata::write
