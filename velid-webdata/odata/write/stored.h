// An entity as read before it is updated or deleted, the read itself, and
// what a read-first write holds it to: the request's If-Match and
// If-None-Match against its ETag, and what keeps the row from changing
// between the read and the write: on a backend with transactions the read
// runs inside the group's transaction under a row lock (`read_first_lock`),
// elsewhere the write carries a compare-and-set precondition that makes it
// fail when the row changed after it was read.
//
//   auto lock = read_first_lock(engine, group, orders, {Operation::Update, &body}, false);
//   auto stored = read_stored(engine, planning, orders, key, Operation::Update, {"Lines"}, *lock);
//   auto matched = check_conditions(orders, **stored, planning.request);   // 412 on a stale ETag
//   auto guard = cas::update_precondition(plan, orders, **stored, *matched);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/write/hooks.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/rewrite/policy_operation.h"

namespace velid_webdata_odata::write {

struct Stored {
  std::map<SharedStr, Value> values;                  // by column
  std::map<SharedStr, std::vector<Stored>> expanded;  // owned children by navigation
  bool locked = false;                                // read under the group's row lock
  // The member of the group that inserts it, for an entity an earlier
  // request of the atomicity group creates; none for a row read.
  std::optional<std::uint32_t> chained;

  // The stored values of those columns, null for a column the row lacks.
  ValueList key(const std::vector<std::string>& names) const;
  const Value* value(std::string_view column) const;
};

// How a read-first write reads its entity (`read_first_lock`): without a
// lock (no transaction can hold one; the write carries a compare-and-set
// precondition instead), or inside the group's transaction under a row lock
// on the whole entity or on the listed columns (sorted, each once). The
// read member carries it to the backend. A store that declares
// transactions holds such a read against concurrent change: the memory
// store refuses the commit of a transaction whose reads another changed, so
// the writer plans again rather than write over a row it no longer sees.
struct ReadFirst {
  enum class Kind : std::uint8_t { Unlocked, LockAll, LockColumns };
  Kind kind = Kind::Unlocked;
  std::shared_ptr<const std::vector<SharedStr>> columns;  // LockColumns

  bool locked() const { return kind != Kind::Unlocked; }
  // The lock as a read member asks its backend for it.
  ir::group::OpMarker marker() const;
};

// The read-first write `read_first_lock` decides for: an update (PUT when
// `put`) with its body and the values its binding forces, or a delete.
struct LockedWrite {
  velid_webdata_rewrite::policy::Operation op = velid_webdata_rewrite::policy::Operation::Update;
  const body::EntityBody* body = nullptr;  // none for a delete
  bool put = false;
  const ValueList* forced = nullptr;
};

// How a read-first update or delete of `set` reads its entity. Inside a
// transaction of the set's backend: LockAll for a delete, or for an update
// that hooks' rule checks, nested payloads, hierarchies or uniqueness rules
// may make read more than it writes; else LockColumns over what it writes
// (every property for a PUT), the forced values, the stamped columns, the
// version and the ETag's columns. A backend without transactions, a group
// whose caller cannot plan it again (an atomicity group), or a backend the
// engine does not know: Unlocked. Otherwise the group records the lock (and
// turns serializable for `force_serializable` or hooks' rule checks) and
// planning stops with 500 "the write is planned again inside its
// transaction", which planners pass up unchanged and the write entry
// consumes by planning the request again inside that transaction. A group
// already inside another backend's transaction is 501.
std::expected<ReadFirst, ODataError> read_first_lock(const Engine& engine, WriteGroup& group, const EntitySet& set,
                                                     const LockedWrite& write, bool force_serializable);
// The error `read_first_lock` stops planning with.
inline constexpr std::string_view kPlannedAgainInTx = "the write is planned again inside its transaction";

// The first of `stored` whose key (the set's key columns) equals `key`.
const Stored* find_stored(const EntitySet& set, const std::vector<Stored>& stored, const ValueList& key);

// The entity of `set` with that key, as the caller's decision for `op` on
// the set lets it through, with the children of each named navigation
// (read under the caller's read decision). None when no row has the key;
// two rows are a 500 "a key addressed more than one entity".
// Under a lock (`read_first_lock`, inside the group's transaction) the
// entity is marked locked, and its write needs no compare-and-set guard.
std::expected<std::optional<Stored>, ODataError> read_stored(const Engine& engine, const Planning& planning,
                                                             const EntitySet& set, const ValueList& key,
                                                             velid_webdata_rewrite::policy::Operation op,
                                                             const std::vector<SharedStr>& navigations,
                                                             const ReadFirst& lock = {});
// `read_stored` through an operation binding: its criteria, bound to the
// caller's context, narrow the read. A row the key finds that fails them is
// 404 "no entity of `{set}` with the requested key meets the criteria of its
// {kind} binding"; none at all is none. Without a binding, or criteria,
// it is `read_stored`. The second read, which only tells the two apart,
// takes no lock.
std::expected<std::optional<Stored>, ODataError> read_fixed(
    const Engine& engine, const Planning& planning, const EntitySet& set, const ValueList& key,
    const velid_webdata_catalog::binding::OperationBinding* binding, velid_webdata_rewrite::policy::Operation op,
    const std::vector<SharedStr>& navigations, const ReadFirst& lock = {});

// The entity that member of the group inserts, as a later request of the
// atomicity group addresses it: its known values, and a marker for each
// key value the database assigns (bound to the member's returned row when
// the group runs). A deleted entity is 404.
std::expected<Stored, ODataError> fresh_stored(const Engine& engine, WriteGroup& group, const EntitySet& set,
                                               std::uint32_t member);
// The binds of a body of this group that name an entity an earlier request
// creates ("$1", a name the chain lists): its key as `fresh_stored` builds
// it. A name of an entity of another set than the bind's is 400 "`$1` is
// not the URL of an entity of `{set}`", as any URL of another set is.
body::ChainedBind chained_binds(const Engine& engine, WriteGroup& group);
// The request's body read as an entity of `set` (`body::parse_entity`),
// with the binds of the names its group's chain lists; refused values go to
// the planning's details.
std::expected<body::EntityBody, ODataError> parse_request_body(const Engine& engine, Planning& planning,
                                                               const EntitySet& set);
// If-None-Match and If-Match of a write to such an entity: its ETag is not
// known before the group runs, so only If-Match `*` passes a set with one.
std::expected<void, ODataError> check_conditions_fresh(const EntitySet& set, const Request& request);
// What the answer reports as the written entity: its key, unless a marker
// stands for part of it (then the answer reads it from the member's row).
void set_written_key(const WriteGroup& group, const Stored& stored, const ValueList& key, PlannedWrite& planned);

// A parsed If-Match or If-None-Match: `*`, or the listed entity tags with
// their weak prefix and quotes removed.
struct AnyTag {};
using TagCondition = std::variant<AnyTag, std::vector<std::string>>;
std::optional<TagCondition> parse_condition(std::string_view header);
// The ETag's opaque text: one leading W/ removed, then surrounding quotes.
std::string_view opaque_tag(std::string_view etag);

// If-None-Match, then (for a set that requires it) If-Match against the
// stored entity's ETag. True when If-Match listed tags and one matched.
std::expected<bool, ODataError> check_conditions(const EntitySet& set, const Stored& stored, const Request& request);
// A caller who may not read the set: its writes are refused (403) unless the
// set takes writes of that verb ("update" or "delete") of entities the
// caller cannot read; then only `If-Match: *` passes, anything else is 428.
std::expected<void, ODataError> check_without_read(const Engine& engine, const EntitySet& set, const Planning& planning,
                                                   std::string_view verb);

namespace cas {

// "field eq value" for each pair (is-null for null), joined with and;
// literal true for an empty list. Text compares code point by code point,
// or with `collated` under its column's collation (a key lookup).
std::expected<ir::id::ExprId, ODataError> same_values(ir::plan::Plan& plan, const EntitySet& set,
                                                      const ValueList& values, bool collated = false);
// The key of a row to write as the selector's key values, each text key
// compared under its column's collation.
std::expected<std::vector<ir::plan::KeyValue>, ODataError> key_values(ir::plan::Plan& plan, const EntitySet& set,
                                                                      const ValueList& key);
// The precondition a read-first write carries, none when it needs none: a
// write that matched a listed ETag guards the token columns, a set that
// compares on write guards its token columns (or, without an ETag, every
// stored property); a row read under lock needs nothing.
std::expected<std::optional<ir::plan::Precondition>, ODataError> precondition(ir::plan::Plan& plan,
                                                                              const EntitySet& set,
                                                                              const Stored& stored, bool strict);

// The version an update writes: one more than the stored Int64, 1 for a
// null or non-integer one; the largest Int64 cannot advance (500).
std::expected<Value, ODataError> next_version(const Stored& stored, const std::string& column);

// Whether the backend of the set declares "mutation.atomic_increment".
bool atomic_increments(const Engine& engine, const EntitySet& set);
// How an update advances the set's version counter: by an increment of 1
// the backend makes in place (`next` none) when it can and the stored
// value is an Int64, else by writing `next_version`. None without a
// version counter.
struct VersionBump {
  std::string column;
  std::optional<Value> next;
};
std::expected<std::optional<VersionBump>, ODataError> version_bump(const Engine& engine, const EntitySet& set,
                                                                   const Stored& stored);
// The precondition of a write that read `stored` first, with its version
// counter written as a value (`set_bump`): where nothing else guards the row,
// the counter must still hold what was read, so two writers that read the same
// version do not both write the next (an increment in place never lets them).
std::expected<std::optional<ir::plan::Precondition>, ODataError> write_guard(ir::plan::Plan& plan, const EntitySet& set,
                                                                             const Stored& stored, bool strict,
                                                                             const std::optional<VersionBump>& bump);

}  // namespace cas

// Updates and deletes of one entity by key, and the steps deep updates share.
std::expected<void, ODataError> plan_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                            std::string_view key_text, std::optional<Return> ret);
// PATCH (or PUT) of the entity with that key by a body already parsed,
// through the set's default update binding.
std::expected<void, ODataError> plan_update_of(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const ValueList& key, const body::EntityBody& body, bool put,
                                               std::optional<Return> ret);
// The same through the given update binding (none: no binding): the entity
// is read under its criteria and written with the values it forces.
std::expected<void, ODataError> plan_update_bound(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& key, const body::EntityBody& body, bool put,
                                                  std::optional<Return> ret,
                                                  const velid_webdata_catalog::binding::OperationBinding* binding);
// PUT, PATCH or DELETE of one property (`/Orders(1)/Note`, `.../Note/$value`):
// a PATCH of its entity naming that property alone; DELETE writes null.
std::expected<void, ODataError> plan_property_write(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const std::string& key_text, const SharedStr& property,
                                                    bool raw_value);
// DELETE of the entity with that key, through the set's default remove binding.
std::expected<void, ODataError> plan_delete(const Engine& engine, Planning& planning, const EntitySet& set,
                                            std::string_view key_text);
// The same through the given remove binding (none: no binding): only an
// entity that meets its criteria is deleted.
std::expected<void, ODataError> plan_delete_bound(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  std::string_view key_text,
                                                  const velid_webdata_catalog::binding::OperationBinding* binding);

// POST of a new entity through a collection navigation of the entity the
// path starts at (`/Orders(1)/Lines`): its link columns take the parent's
// values, or, over a link table, a link row joins the two.
std::expected<void, ODataError> plan_related_post(const Engine& engine, Planning& planning,
                                                  const path::Related& related, std::optional<Return> ret);

// The action `changeKey` of the entity with that key: `given` is its
// `NewKey` parameter, a record of every key property.
std::expected<void, ODataError> action_change_key(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  std::string_view key_text, const strict_json::BufferedValue* given);

// The body's values; a PUT also resets every other writable property
// (not the key, not a computed one, none of `leave`) to its default.
ValueList put_values(const EntitySet& set, const ValueList& values, bool put, const std::vector<SharedStr>& leave);
// The written values without the key values equal to the stored ones; one
// that differs stays, for `check_update_values` to refuse ("key properties
// cannot be changed").
std::expected<ValueList, ODataError> without_key(const EntitySet& set, const ValueList& written, const Stored& stored,
                                                 const std::string& prefix);

// A member that fails the group with 404 "the entity this write nests
// under no longer exists" when the parent row is gone, or no longer one the
// caller may update. Pushed once per planned write.
std::expected<void, ODataError> push_parent_exists(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const Stored& parent, const std::string& prefix);

// A member that fails the group with 404 `message` when the entity is
// gone, or no longer one the caller may update.
std::expected<void, ODataError> push_entity_exists(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const Stored& entity, std::string message,
                                                   const std::string& prefix);
// A member that fails the group with 409 ModelIntegrity `message` while
// any row of `table` holds `values`, rows the caller cannot see included.
std::expected<void, ODataError> push_unreferenced(const Engine& engine, Planning& planning, const EntitySet& table,
                                                  const ValueList& values, std::string message);
// A member that fails the group with 409 Conflict while the rows of `set`
// holding `values` are not `count` (the file a save read changed).
std::expected<void, ODataError> push_count_unchanged(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const ValueList& values, std::int64_t count);
// Every row of `set` holding `values`, as the caller's decision for `op`
// (for fetch: the caller's read decision) lets it through.
std::expected<std::vector<Stored>, ODataError> read_rows(const Engine& engine, const Planning& planning,
                                                         const EntitySet& set, const ValueList& values,
                                                         velid_webdata_rewrite::policy::Operation op);
// For a set with an ETag: a member that fails the group with 412 "If-Match:
// the entity has changed since its ETag was read" when the entity's token
// columns no longer hold what was read.
std::expected<void, ODataError> push_etag_unchanged(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const Stored& entity, const std::string& prefix);

// The check members an embedder's write hooks place after a write.
struct AfterChecks {
  std::vector<ir::group::GroupMember> members;
};
// Whether the installed hooks (none: no) declare rule checks for writes of
// that kind to the set.
bool hooked_rule_checks(const Engine& engine, const EntitySet& set, velid_webdata_rewrite::policy::Operation op);
// The hooks' checks of the write: the group made serializable when they
// declare rule checks, the checks that run before the write pushed now,
// those that run after it returned for `push_after`. Nothing without hooks.
// A check whose Values node has a column "s.{name}" for a `linked` value an
// earlier member's row supplies reads it from that row when the group runs
// (the write's rows hold null there); a check after the write may not.
std::expected<AfterChecks, ODataError> push_hook_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                        const WriteModel& write, const std::string& prefix,
                                                        const Links& linked = {});
std::expected<void, ODataError> push_after(Planning& planning, AfterChecks after, const std::string& prefix);

struct UpdateRequest {
  std::vector<SharedStr> leave_out;  // names a PUT does not reset (a child's link to its parent)
  std::string prefix;                // the entity's member path in the body
  const EntitySet& set;
  const Stored& stored;
  const body::EntityBody& body;
  bool returning = false;  // the update returns its row
  bool put = false;
  bool etag_matched = false;
  ValueList forced = {};  // what the set's operation binding writes, over the body's values
};
// The update member (none when nothing is assigned) and the writes of the
// body's owned navigations: children updated, inserted, or (missing from a
// replacing collection) deleted.
std::expected<std::optional<std::uint32_t>, ODataError> update_entity(const Engine& engine, Planning& planning,
                                                                      const UpdateRequest& update);
std::expected<std::uint32_t, ODataError> delete_entity(const Engine& engine, Planning& planning, const EntitySet& set,
                                                       const Stored& stored, bool etag_matched,
                                                       const std::string& prefix);
// The caller's update decision for that stored row of `set`, its gates
// reading the row: a row the policy keeps the caller from updating ends the
// write with its refusal. A link-row write holds both of its ends to it.
std::expected<void, ODataError> update_gate(const Engine& engine, const Planning& planning, const EntitySet& set,
                                            const Stored& row);
// The row of a many-to-many navigation's link table that joins `parent` to
// `other`, and that row's key.
struct LinkRow {
  ValueList row;
  ValueList key;
};
LinkRow link_row(const EntitySet& table, const velid_webdata_catalog::entity_set::Navigation& nav, const Stored& parent,
                 const Stored& other);
// A member deleting the link row with that key.
std::expected<std::uint32_t, ODataError> push_link_row_delete(const Engine& engine, Planning& planning,
                                                              const EntitySet& table, const ValueList& key,
                                                              const std::string& prefix);

// The entries of a `Nav@delta` of a navigation the updated entity does not
// own (`parent` of `set`, at `prefix`): each links (a foreign-key PATCH of
// the entry, or a link row), unlinks or deletes the entity its `@id` names.
// The parent's existence is checked once, and, when `etag_matched`, its ETag
// before the first link row that changes.
std::expected<void, ODataError> plan_ref_delta(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const Stored& parent, const std::string& prefix, bool etag_matched,
                                               const velid_webdata_catalog::entity_set::Navigation& nav,
                                               const std::vector<body::RefEntry>& entries);
// Written values of an update held to the write facts, the caller's update
// rights and the stored row: a read-only value passes only when it equals
// the stored one. Refused values become details.
std::expected<ValueList, ODataError> check_update_values(const Engine& engine, Planning& planning, const EntitySet& set,
                                                         const ValueList& written, const Stored& stored,
                                                         const std::string& prefix);

}  // namespace velid_webdata_odata::write
