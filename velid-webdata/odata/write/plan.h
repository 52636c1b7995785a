// What a write request is planned into: the group of members that run as one
// atomic unit on one backend (`WriteGroup`), the record the response is built
// from (`PlannedWrite`), and the planners that fill both. Planning only builds
// plans; nothing touches a backend until the group runs.
//
//   WriteGroup group;
//   auto planned = plan_write_into(engine, request, group);   // POST /Orders {...}
//   auto result = run_group(engine, group, request);
//   Response r = write_response(engine, request, group, *planned, *result);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/group.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/unit.h"
#include "velid-webdata/odata/write/body.h"
#include "velid-webdata/odata/write/chain.h"
#include "velid-webdata/odata/write/values.h"
#include "velid-webdata/rewrite/messages.h"
#include "velid-webdata/rules/model.h"

namespace velid_webdata_odata::write {

using engine::Engine;
using engine::Request;
using engine::Response;
using error::ErrorDetail;
using error::ODataError;
namespace ir = velid_webdata_ir;

// Members that join two of them read a slot numbered from here.
inline constexpr std::uint32_t kSlotBase = 1U << 24U;

enum class Return : std::uint8_t { Minimal, Representation };

// "return=minimal" or "return=representation" in a Prefer header, the first
// recognised item winning; none without one.
std::optional<Return> prefer_return(const std::optional<std::string>& prefer);

struct WriteGroup {
  std::vector<ir::group::GroupMember> members;
  std::vector<std::string> labels;
  std::vector<std::optional<ir::source::SourceRef>> sources;
  std::vector<std::vector<SharedStr>> columns;  // each member's output column names
  std::uint32_t next_slot = 0;
  bool serializable = false;
  // The group holds a read of the stored row that a concurrent write can
  // overtake: it is tried again on a conflict, at the isolation it asked for.
  bool retry_conflicts = false;
  bool deleting_by_key = false;  // the entity deleted by its key, its cascade pushed
  // A cascading delete: a group that fails on a conflict or a constraint is
  // planned once more, its layers found again from the rows as they are then.
  bool cascades = false;
  // Members inserting several nested rows at once; one that fails has the
  // request planned again, a member per row.
  std::vector<std::uint32_t> keyed_members;
  // The entities earlier requests of an atomicity group create; every
  // member enters through it (`Chain::defer`).
  chain::Chain chain;
  // The caller can plan the request again inside a transaction (the write
  // entry's own groups): a read-first write on a backend with transactions
  // then reads its entity under lock there (`read_first_lock`). Clear, it
  // reads without a lock and its write carries a compare-and-set precondition.
  bool may_plan_in_tx = false;
  // Present while the group is planned inside a transaction of that backend.
  std::optional<ir::source::BackendId> tx_backend;
  // Set by `read_first_lock`: plan the request again inside a transaction
  // of this source's backend, begun at `lock_isolation` (none: the runner's).
  std::optional<ir::source::SourceRef> lock;
  std::optional<ir::capabilities::IsolationLevel> lock_isolation;

  // The member's index; a source on another backend than one already held
  // is refused (an atomic group runs on one backend).
  std::expected<std::uint32_t, ODataError> push(ir::group::GroupMember member, std::string label,
                                                std::optional<ir::source::SourceRef> source);
  std::expected<ir::source::BackendId, ODataError> backend() const;
  // Several writes to a store that cannot make them atomic are refused.
  std::expected<void, ODataError> untransactional_writes(const Engine& engine) const;
  void truncate(std::size_t length);
};

// A write planned without reading its entity (`keyed.h`): the If-Match
// tags its precondition holds the row to, when `conditional`.
struct Keyed {
  std::vector<std::string> tags;
  std::uint32_t member = 0;  // the keyed write
  bool conditional = false;
  bool deletes = false;  // the keyed write is a Delete (a property DELETE is an update)
};

struct PlannedWrite {
  std::optional<std::uint32_t> reread;
  std::optional<std::uint32_t> affected_member;  // the set-based write whose rows are counted
  std::optional<ir::exec::Principal> principal;
  std::vector<std::uint32_t> checked;
  std::string content_type;
  std::optional<ValueList> values;
  std::optional<std::string> preference_applied;
  std::optional<Response> prepared;  // the answer, made while planning (`Validate`)
  // The answer a declared action's member call leaves while the group runs.
  std::shared_ptr<unit::Answer> answer;
  std::optional<Keyed> keyed;  // planned without reading the entity
  // The entity (set, key) whose current ETag a failed precondition reports,
  // when it is not the written one: a POST through a link table is held to
  // its parent's ETag.
  std::optional<std::pair<SharedStr, ValueList>> etag_target;
  std::uint32_t shape_member = 0;
  std::optional<lower::Shape> shape;
  // The answer's row: these columns of the shape member's row, in the
  // shape's order (the write member's own row serving as its reread); the
  // whole row when `whole_row` (the reread's own); else found by name.
  std::optional<std::vector<std::size_t>> columns;
  bool whole_row = false;
  SharedStr set;
  std::string odata_version = "4.01";
  std::pair<std::uint32_t, std::uint32_t> own_members{0, 0};
  bool created = false;
  bool affected_rows = false;     // answer "@VelidData.AffectedRows"
  bool invalidate_cache = false;  // answer "@VelidData.InvalidateCache"
  bool representation = false;
  bool write_only = false;
  bool parent_checked = false;  // a nested write's parent is checked once
  json::Metadata metadata = json::Metadata::Minimal;
  bool minimal_asked = false;
  bool ieee754 = false;
  velid_webdata_catalog::refusal::Method method = velid_webdata_catalog::refusal::Method::Post;

  // Answer from `slot`, dropping any slot held before.
  void answer_with(std::shared_ptr<unit::Answer> slot) { answer = std::move(slot); }
};

// Everything a member planner reads and fills.
struct Planning {
  std::vector<ErrorDetail> details;
  const Request& request;
  velid_webdata_rewrite::policy::Context context;
  WriteGroup& group;
  PlannedWrite& planned;
  bool read_first = false;  // a keyed attempt failed: read the entity first
  Value instant;            // the request's instant (`request_instant`), taken once
  // The member of the atomicity group whose entity the request addresses,
  // when it addresses one an earlier request of the group creates.
  std::optional<std::uint32_t> chained;
};

// A foreign-key value of a row to insert: known now, or a column of the row
// an earlier member inserts (bound when the group runs).
struct Created {
  std::uint32_t member = 0;
  SharedStr column;
  std::optional<Value> known;
};
using Link = std::variant<Value, Created>;
using Links = std::vector<std::pair<SharedStr, Link>>;

struct InsertInput {
  const EntitySet& set;
  const body::EntityBody& body;
  Links linked;
  ValueList key;          // from the URL, empty unless one was addressed
  std::string prefix;     // the entity's member path in the body: "", "Lines[1]/"
  ValueList forced = {};  // what the set's operation binding writes, whatever the body says
};

// `into` with each of `over`'s values: a name it holds keeps its place and
// takes the new value, any other is appended.
void overlay(ValueList& into, const ValueList& over);
// The values an operation binding writes, each in its property's type; none
// without a binding. A property the set lacks, or a value that does not fit
// its type, is a fault of the configuration (500).
std::expected<ValueList, ODataError> forced_values(const EntitySet& set,
                                                   const velid_webdata_catalog::binding::OperationBinding* binding);

struct Stored;

// One add or update as the uniqueness checks see it.
struct UniqueWrite {
  const EntitySet& set;
  const ValueList& key;      // the entity's key; empty when the server assigns it
  const ValueList& written;  // the values the write sets
  const Links& linked;       // foreign keys a nested insert takes from its parent
  const Stored* stored;      // the entity as read before an update
  std::string prefix;        // the entity's member path in the body
  bool set_based = false;
};
// One probe member per uniqueness rule of the set whose column the write
// sets to a value, pushed before the write: it fails the group with
// NotUnique when another row (in the rule's scope) holds that value. A rule
// this service cannot check, or a set-based write of a unique column, is
// 501. Any probe makes the group serializable.
std::expected<void, ODataError> push_unique_checks(const Engine& engine, Planning& planning, const UniqueWrite& write);

// What messages call a set's property: its label trimmed when the set gives one that is not blank, else its name.
std::string property_label(const EntitySet& set, std::string_view name);

// The sentence a user reads for `failure` of the set's property `name` ("Book title is required").
std::string field_text(const EntitySet& set, std::string_view name,
                       const velid_webdata_rewrite::messages::FieldFailure& failure);

// PATCH or DELETE `/{set}/$filter(...)/$each` (`filter_text` still
// percent-encoded, empty for every entity): one Update or Delete of the
// rows the filter selects and the caller's decision for that write lets
// through. The set must allow it (`SetWrites::multi_update`,
// `multi_delete`); a set with an ETag needs If-Match: *.
std::expected<void, ODataError> plan_each(const Engine& engine, Planning& planning, const EntitySet& set,
                                          std::string_view filter_text);

// A `$ref` write (`Set(key)/Nav/$ref`, `$id` the DELETE's reference): a
// single-valued or one-to-many reference is a PATCH of the entity holding
// the foreign key; a many-to-many one inserts or deletes its link row.
std::expected<void, ODataError> plan_reference(const Engine& engine, Planning& planning, const path::Ref& ref,
                                               const std::optional<std::string>& id);

// POST of an action on the set or one entity (`/Orders/Validate`,
// `/Orders(1)/Validate`): `Validate` checks its `Record` as a save would,
// writing nothing, and prepares a 204; `changeKey` gives an entity a new key.
std::expected<void, ODataError> plan_action(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const path::Operation& op);

// Every `@odata.bind` of the body and of its nested entities names an
// entity the caller may read; else 400 "`{url}` names no entity of `{set}`"
// at the bind's member.
std::expected<void, ODataError> check_binds(const Engine& engine, const Planning& planning,
                                            const body::EntityBody& body);

// The whole request: planned, run and answered. Never fails outward.
Response handle_write(const Engine& engine, const Request& request);
// The request planned, run and answered once its context is known: the
// caller's facts (user-record values, the fields planning read) are final.
Response write_in_context(const Engine& engine, const Request& request);
// A member that fails the group when the caller's user record no longer
// holds the values planning read from it (409, "send the request again").
// None when planning read no user field, the service has no user source or
// the caller has no subject. Sets the group serializable.
std::expected<std::optional<std::uint32_t>, ODataError> push_user_row_check(const Engine& engine, WriteGroup& group,
                                                                            const Request& request);
// 409: the caller's user record is no longer what planning read.
ODataError user_row_changed();
// With `chained`, the request's path is read after the entity that member
// of the group inserts (`$1/Name` arrives as "/Name").
std::expected<PlannedWrite, ODataError> plan_write_into(const Engine& engine, const Request& request, WriteGroup& group,
                                                        bool read_first = false,
                                                        std::optional<std::uint32_t> chained = std::nullopt);
// The writes of one atomicity group planned into one group, in order, and
// run as one: all of them land or none does. A request whose target starts
// with `$n` addresses the entity the n-th request (counted from 1) creates.
engine::AtomicAnswer handle_atomic(const Engine& engine, const std::vector<Request>& requests);
// The requests of an atomicity group planned into `group`: each one's
// planned write, or the first request's error with its position.
std::expected<std::vector<PlannedWrite>, std::pair<std::size_t, ODataError>> plan_atomic(
    const Engine& engine, const std::vector<Request>& requests, WriteGroup& group);
// The group run on its backend. Its members move into the run; the labels,
// columns and member indexes the answer is built from stay.
std::expected<ir::group::GroupResult, ODataError> run_group(const Engine& engine, WriteGroup& group,
                                                            const Request& request);

// The options a group runs with: a serializable group, or one that retries
// conflicts, gets 4 attempts 10 ms apart (Serializable for the first, the
// backend's default isolation for the second); any other runs once, and a
// conflict is answered 409 "the write met a concurrent write; send the
// request again". A read-first write inside its transaction is tried 4 times
// whatever its group asks (`run_in_tx`).
ir::group::GroupOptions group_options(const WriteGroup& group);

// A fresh group for one planning attempt inside a transaction.
using GroupFactory = std::function<WriteGroup()>;
// Plans stage `stage` into the group: whether another stage follows.
using StagePlanner = std::function<std::expected<bool, ODataError>(WriteGroup& group, std::uint32_t stage)>;
struct PlannedInTx {
  WriteGroup group;  // the group of the attempt that gave the result
  ir::group::GroupResult result;
};
// The request planned inside one transaction of the lock's backend, begun
// before the first stage, so every read its planners make joins it: each
// attempt plans from a fresh group, runs what it planned in the same
// transaction and commits; a conflict rolls back and plans again (4
// attempts, 10 ms apart, Serializable once a planning asks for it). A
// planning failure is answered with its own error.
std::expected<PlannedInTx, ODataError> run_in_tx(const Engine& engine, const ir::source::SourceRef& lock,
                                                 ir::group::GroupOptions options,
                                                 std::optional<ir::capabilities::IsolationLevel> lock_isolation,
                                                 const GroupFactory& factory, const StagePlanner& stages,
                                                 const ir::exec::ExecContext& context);

// Inserts: one entity's row checked and completed, its member, then its
// nested entities, each linked to the row its parent creates.
std::expected<ValueList, ODataError> prepare_insert(const Engine& engine, Planning& planning, const InsertInput& input);
std::expected<std::uint32_t, ODataError> push_insert(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const ValueList& row, const Links& linked,
                                                     const std::string& prefix);
// One Insert member of several rows holding the same properties in the same order.
std::expected<std::uint32_t, ODataError> push_rows(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const std::vector<ValueList>& rows, const Links& linked,
                                                   const std::string& prefix);
std::expected<std::uint32_t, ODataError> insert_entity(const Engine& engine, Planning& planning,
                                                       const InsertInput& input);
// The set's default operation binding for that kind of write, when it has
// something a write applies (criteria, forced values); none otherwise. Its
// refusals (SQL clauses no definitions apply, configuration only the
// server's code applies) answer as on a read, and so do the forms no write
// applies (`refuse_unapplied_binding`).
std::expected<const velid_webdata_catalog::binding::OperationBinding*, ODataError> write_binding(
    const Engine& engine, const EntitySet& set, velid_webdata_catalog::binding::BindingKind::Kind kind);
// A binding whose criteria or values a write of its kind does not apply is
// refused (501) rather than run without them: criteria of an add (nothing
// holds a new row to them) and values of a remove (nothing is written).
std::expected<void, ODataError> refuse_unapplied_binding(
    const EntitySet& set, const velid_webdata_catalog::binding::OperationBinding& binding);
// A POST to a collection: the insert, and the created entity as the answer.
// `linked`: columns the entity takes from the one it is created under. The
// set's default add binding applies (`write_binding`).
std::expected<void, ODataError> plan_create_linked(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const body::EntityBody& body, const ValueList& key,
                                                   Links linked = {});
// The same through the given add binding (none: no binding): the values it
// forces replace the body's.
std::expected<void, ODataError> plan_create_bound(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const body::EntityBody& body, const ValueList& key, Links linked,
                                                  const velid_webdata_catalog::binding::OperationBinding* binding);

// The owner and issuer fields of a new row: set to the caller's, or held to them.
std::expected<void, ODataError> apply_ownership(const Engine& engine, const Planning& planning,
                                                const InsertInput& input, ValueList& values);
// Written values held to the set's write facts and the caller's write
// rights; refused values become details, the accepted ones are returned.
std::expected<ValueList, ODataError> check_values(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& written, const Links& linked,
                                                  const std::string& prefix);
// A nested entity's links against its own body's values and bindings.
std::expected<void, ODataError> check_links(const EntitySet& set, const body::EntityBody& body, const Links& linked,
                                            const std::string& prefix);
// Hashed properties replaced by their digests; an unknown algorithm is refused.
std::expected<void, ODataError> hash_values(const EntitySet& set, ValueList& row, const std::string& prefix);

// The request's instant as its time stamps hold it: UTC, whole milliseconds.
Value request_instant(const Request& request);
// The set's stamps that `op` (add or update) writes, in declared order, each
// replacing what the row held for its property and appended at its end: the
// caller's id as text (null without one), the instant, or a version of 1.
// An update that writes nothing gets none.
void stamp(const std::vector<std::pair<std::string, velid_webdata_catalog::facts::Stamp>>& stamps,
           velid_webdata_rewrite::policy::Operation op, ValueList& row, const std::optional<SharedStr>& caller,
           const Value& instant);
// `stamp` with the set's stamps, the caller's subject and the planning's instant.
void stamp_row(const EntitySet& set, const Planning& planning, velid_webdata_rewrite::policy::Operation op,
               ValueList& row);
// The caller's decision for writing the set, taken without the policy's read
// gates; none for a set without a policy. A refusal is 403.
std::expected<std::optional<velid_webdata_rewrite::policy::Decision>, ODataError> write_decision(
    const Engine& engine, const EntitySet& set, velid_webdata_rewrite::policy::Operation op,
    const velid_webdata_rewrite::policy::Context& context);
// The caller's read decision: the set's read gates, then its policy as declared.
std::expected<std::optional<velid_webdata_rewrite::policy::Decision>, ODataError> read_decision(
    const Engine& engine, const EntitySet& set, const velid_webdata_rewrite::policy::Context& context);
// Every scan reachable from the root held to the caller's rights: a scan of
// `written` by its write decision for `op` (unless `op` is fetch), a scan of
// any other set by its read decision. A refusal ends it with that refusal.
std::expected<void, ODataError> restrict_scans(const Engine& engine, ir::plan::Plan& plan, ir::id::PlanId root,
                                               std::string_view written, velid_webdata_rewrite::policy::Operation op,
                                               const velid_webdata_rewrite::policy::Context& context);
// A finished plan as a group member: with `context`, every read site held
// to the caller's rights (`mask`: the fields its read policy can hide are
// masked in the result), without one left as built; the views it reads
// expanded; validated (an invalid plan is the engine's fault); its output
// named by the root's row type; planned against what the backends declare
// they run (a backend the engine does not know runs nothing), so a plan no
// backend can run is 501 "the backend cannot run this write: ...".
std::expected<ir::group::BatchOp, ODataError> plan_member_with(const Engine& engine, ir::plan::Plan plan,
                                                               ir::id::PlanId root,
                                                               const velid_webdata_rewrite::policy::Context* context,
                                                               bool mask);
// A write's member: its scans held to the caller's rights first, as
// `restrict_scans` holds them for the set and operation the plan writes,
// then `plan_member_with` without a further context. Checks that must see
// every row, and reads their builder restricted itself, go to
// `plan_member_with` directly.
std::expected<ir::group::BatchOp, ODataError> plan_write_member(const Engine& engine, const Planning& planning,
                                                                ir::plan::Plan plan, ir::id::PlanId root);

// The answer of a run group.
Response write_response(const Engine& engine, const Request& request, const WriteGroup& group,
                        const PlannedWrite& planned, const ir::group::GroupResult& result);
// A success with the annotations the write asks for ("@VelidData.AffectedRows",
// then "@VelidData.InvalidateCache") added to its JSON object; one without a
// body becomes 200 with an object of them alone, unless return=minimal was
// asked. Any other answer, or one asking for none, comes back as it was.
Response annotated(const PlannedWrite& planned, const WriteGroup& group, const ir::group::GroupResult& result,
                   Response response);
// ValidationFailed with the details: the one detail's message, or "3 values were refused".
ODataError validation(std::vector<ErrorDetail> details);
// "{root}/Orders(7)".
std::expected<std::string, ODataError> entity_id(std::string_view root, const EntitySet& set, const ValueList& key);
// A failed member's error in the client's words.
// A database constraint that one of `rules` names is answered in its words.
ODataError write_error(const ir::fragment::BackendError& error, std::string_view label,
                       const std::vector<velid_webdata_rules::model::Rule>& rules = {});
// The set's properties as a response shape.
lower::Shape shape_of(const EntitySet& set);

}  // namespace velid_webdata_odata::write
