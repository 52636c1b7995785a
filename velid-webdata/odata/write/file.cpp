// The file actions of a set that stores files (`POST /Files/saveFile` with
// `{"File":{"Name":"a.txt","Contents":"..."}}`): each reads the file's rows
// first, outside the group, then queues ordinary deletes, updates and
// inserts. A save keeps at most the source's number of versions: below it
// a save adds one, at it the oldest is overwritten (deleted and inserted
// again when the version is part of the key). A check member fails the
// group when the file's rows changed between the read and the run, so two
// saves at once never keep more versions than allowed.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/file.h"
#include "velid-webdata/odata/write/reread.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/typed.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write::file {

namespace {

namespace policy = velid_webdata_rewrite::policy;
using strict_json::BufferedValue;
using strict_json::ValueKind;
using velid_webdata_catalog::facts::FileSourceSpec;

// The name goes into both the message and the detail's target, so a caller can match the detail to
// its parameter or column without parsing the text.
ErrorDetail required_detail(std::string_view field) {
  return ErrorDetail::make("Required", "`" + std::string(field) + "`: Field is required", std::string(field));
}

// Drops every earlier entry for the column before appending, so the list holds one value per
// column and the last `put` wins. The column moves to the end of the list, so callers must not
// rely on positions after a `put`.
void put(ValueList& values, const std::string& column, Value v) {
  std::erase_if(values, [&](const auto& p) { return p.first.view() == column; });
  values.emplace_back(SharedStr(column), std::move(v));
}

// Null when the source names no such column, as well as when the row yields no value for it;
// callers must test the pointer before use.
const Value* field(const Stored& row, const std::optional<std::string>& column) {
  return column ? row.value(*column) : nullptr;
}

// A null version, or one of a kind other than DateTimeOffset, counts as no version. This check is
// what lets by_version hand the results to `earlier`, which reads them as DateTimeOffset without
// testing.
std::optional<Value> version_of(const FileSourceSpec& files, const Stored& row) {
  const Value* v = field(row, files.version_property);
  if (v == nullptr || v->kind() != Value::Kind::DateTimeOffset) return std::nullopt;
  return *v;
}

// Both values must hold a DateTimeOffset. The seconds decide first and the nanoseconds break a
// tie: (100, 5) is earlier than (100, 9), and (101, 0) is later than both.
bool earlier(const Value& a, const Value& b) {
  const auto& x = a.as<ir::value::DateTimeOffset>();
  const auto& y = b.as<ir::value::DateTimeOffset>();
  const auto at = [](const ir::value::DateTimeOffset& t) { return std::pair{t.utc_secs, t.nanos}; };
  return at(x) < at(y);
}

// Rows without a version first, then the oldest; the sort is stable.
void by_version(const FileSourceSpec& files, std::vector<Stored>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Stored& a, const Stored& b) {
    const auto va = version_of(files, a);
    const auto vb = version_of(files, b);
    // A row without a version sorts before one that has a version, and two such rows compare
    // equal, which keeps the ordering consistent as std::stable_sort requires. Versions 10, none,
    // 5 come out as none, 5, 10, so a row without a version is the first that save_file replaces.
    if (!va || !vb) return !va && vb;
    return earlier(*va, *vb);
  });
}

// The record's values that are neither null nor the empty string.
ValueList cleaned(const ValueList& values) {
  ValueList out;
  for (const auto& [name, v] : values) {
    // An empty string counts as not given. A File with `"Name":""` therefore loses its name here,
    // and identity_given then reports the name as required instead of looking for a file with an
    // empty name.
    if (v.is_null() || (v.kind() == Value::Kind::String && v.as_string().view().empty())) continue;
    out.emplace_back(name, v);
  }
  return out;
}

// Each identity property the record gives; a missing one is a detail.
ValueList identity_given(const FileSourceSpec& files, const ValueList& values, std::vector<ErrorDetail>& details) {
  // The result follows the order of files.identity(), not the order of the record. All missing
  // columns are collected before the caller answers, so the list is complete only when no detail
  // was added.
  ValueList out;
  for (const auto& column : files.identity()) {
    const auto at = std::find_if(values.begin(), values.end(), [&](const auto& p) { return p.first.view() == column; });
    if (at == values.end()) {
      details.push_back(required_detail(column));
      continue;
    }
    out.push_back(*at);
  }
  return out;
}

// Three outcomes: an error, an empty optional when the source has no such column or the set
// computes it, or the instant converted to the column's type. Callers must test the expected first
// and then the optional inside it.
std::expected<std::optional<Value>, ODataError> stamp_value(const EntitySet& set,
                                                            const std::optional<std::string>& column,
                                                            const Value& instant) {
  // A computed column gets no value from here, so a save or rename never writes one to it.
  if (!column || set.writes.is_computed(*column)) return std::nullopt;
  const Property* prop = set.prop(*column);
  if (prop == nullptr)
    return std::unexpected(ODataError::bug("`" + *column + "` is not a property of `" + set.name.str() + "`"));
  auto v = coerce(prop->ty, instant);
  if (!v) return std::unexpected(ODataError::bug("`" + *column + "` cannot hold a time stamp"));
  return v;
}

// What a file action answers with: the file's row as the caller reads it
// after the group ran, every property the caller may read but the contents.
query::Query answer_query(const Engine& engine, const Planning& planning, const EntitySet& set) {
  std::set<SharedStr> hidden;
  if (auto decision = read_decision(engine, set, planning.context); decision && *decision) {
    hidden = (*decision)->hidden;
  }
  std::string select;
  for (const auto& p : set.properties) {
    if (p.name.view() == set.file_source->contents_property || hidden.contains(p.name)) continue;
    select += (select.empty() ? "" : ",") + p.name.str();
  }
  query::Query out;
  if (!select.empty()) out.select = std::move(select);
  return out;
}

// The answer read back by the key of the row the action wrote last.
std::expected<void, ODataError> reread_written(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const ValueList& key) {
  // Used when the key is already known while planning: after an update in place, or after a rename
  // that worked out the new key itself. The key values go into the reread directly, without slots.
  PlannedWrite& planned = planning.planned;
  planned.values = key;
  planned.representation = true;
  std::vector<lower::KeyValue> args;
  for (const auto& [name, v] : key) args.push_back({name, v});
  return push_reread(engine, planning, set, answer_query(engine, planning, set), args);
}

// The answer read back by the key of the row `insert` puts in, bound to
// that member's row when the group runs.
std::expected<void, ODataError> reread_inserted(const Engine& engine, Planning& planning, const EntitySet& set,
                                                std::uint32_t insert) {
  PlannedWrite& planned = planning.planned;
  planned.reread = insert;
  planned.representation = true;
  std::vector<lower::KeyValue> key;
  std::vector<ir::group::MemberBinding> bindings;
  // The key of the inserted row may not be known yet, so each key column gets a slot in place of a
  // value, and a binding that ties the slot to the same column of member `insert`. Slots are taken
  // from the group's counter so that they stay distinct: with next_slot at 4, a key of two columns
  // takes kSlotBase + 4 and kSlotBase + 5 and leaves the counter at 6.
  for (const auto* prop : set.key_properties()) {
    const std::uint32_t slot = kSlotBase + planning.group.next_slot++;
    key.push_back({prop->name, slot});
    bindings.push_back({prop->name, slot, insert});
  }
  return push_reread(engine, planning, set, answer_query(engine, planning, set), key, std::move(bindings));
}

// Turns the details gathered in planning into one validation error. It has to run after the last
// write is queued, or details added by that write would be missed, and the callers run it before
// adding the reread.
std::expected<void, ODataError> finish(Planning& planning) {
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  return {};
}

// `values` is the cleaned record and `identity` its identifying part. The rows found under that
// identity pick one of three plans: insert a new row when nothing is to be replaced, delete and
// insert when the replaced row has its version in the key, or update the replaced row in place.
std::expected<void, ODataError> save_file(const Engine& engine, Planning& planning, const EntitySet& set,
                                          const ValueList& values, const ValueList& identity) {
  const FileSourceSpec& files = *set.file_source;
  auto rows = read_rows(engine, planning, set, identity, policy::Operation::Update);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const Value instant = planning.instant;
  std::optional<Stored> taken;
  if (files.version_property) {
    by_version(files, *rows);
    // With max_versions at 3, a file with two rows leaves `taken` empty and gains a third, while a
    // file with three rows gives up the first in version order. The test for empty rows comes
    // first because front() needs a row even if the limit were zero.
    if (!rows->empty() && rows->size() >= files.max_versions) taken = rows->front();
  } else if (!rows->empty()) {
    // Without a version property there is no history to keep: the first row found is overwritten,
    // and a row is inserted when there is none.
    taken = rows->front();
  }
  ValueList stamps;
  // Both columns take the same planning.instant, so the version and the stamp of one save agree.
  // If the source names one column for both, `put` later reduces the two entries to one.
  for (const auto& column : {files.version_property, files.stamp_property}) {
    auto v = stamp_value(set, column, instant);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) stamps.emplace_back(SharedStr(*column), std::move(**v));
  }
  // Two saves at once: the second finds the rows it read changed.
  if (auto ok = push_count_unchanged(engine, planning, set, identity, static_cast<std::int64_t>(rows->size())); !ok) {
    return ok;
  }
  // A new version stamp would change the key when the version is part of it, so such a row is
  // replaced by a delete and an insert. Otherwise the update below keeps the row and its key.
  const bool reinsert = !taken || (files.version_property && set.is_key(*files.version_property));
  if (reinsert) {
    const Property* contents = set.prop(files.contents_property);
    const bool given = std::any_of(values.begin(), values.end(),
                                   [&](const auto& p) { return p.first.view() == files.contents_property; });
    // Refused here when the insert would have nothing to put in a column that needs a value: not
    // nullable, not computed, without a default and not given. Empty contents count as not given,
    // since `cleaned` removed them. The update path skips this test because the existing row
    // already has its contents.
    if (contents != nullptr && !contents->nullable && !set.writes.is_computed(files.contents_property) &&
        set.writes.default_of(files.contents_property).is_null() && !given) {
      return std::unexpected(
          ODataError::make(400, "FileRequired",
                           "`" + files.contents_property + "`: the file has no contents, and the set requires them")
              .with_target(files.contents_property));
    }
    if (taken) {
      // The version it replaces must still be there: a save that ran since
      // replaced it too and left the count as it was.
      if (auto ok = push_count_unchanged(engine, planning, set, taken->key(set.key), 1); !ok) return ok;
      // The delete is queued before the insert, and its index is kept in planned.checked, as the
      // other file actions do for the rows they delete.
      auto gone = delete_entity(engine, planning, set, *taken, false, "");
      if (!gone) return std::unexpected(std::move(gone.error()));
      planning.planned.checked.push_back(*gone);
    }
    body::EntityBody body;
    body.values = values;
    // The stamps go in after the record's own values, so a version or stamp sent by the caller is
    // replaced by the instant of this request.
    for (const auto& [name, v] : stamps) put(body.values, name.str(), v);
    auto index = insert_entity(engine, planning, InsertInput{set, body, {}, {}, ""});
    if (!index) return std::unexpected(std::move(index.error()));
    if (auto ok = finish(planning); !ok) return ok;
    return reread_inserted(engine, planning, set, *index);
  }
  body::EntityBody body;
  // An update in place writes just the columns named in files.rewrite, plus the stamps. A rewrite
  // column missing from the cleaned record is left out of the update, so one sent as null or as an
  // empty string is not written either.
  for (const auto& column : files.rewrite) {
    for (const auto& [name, v] : values) {
      if (name.view() == column) put(body.values, column, v);
    }
  }
  for (const auto& [name, v] : stamps) put(body.values, name.str(), v);
  const UpdateRequest update{{}, "", set, *taken, body, false, false, false};
  auto index = update_entity(engine, planning, update);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto ok = finish(planning); !ok) return ok;
  // The version is not part of the key on this path, so stamping it leaves the old key good for
  // finding the row afterwards.
  return reread_written(engine, planning, set, taken->key(set.key));
}

// Without a version every row of the file is deleted; with one, just the rows whose stored version
// equals it. A row that holds no version never matches a requested one.
std::expected<void, ODataError> remove_file(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const ValueList& identity, const std::optional<Value>& version) {
  const FileSourceSpec& files = *set.file_source;
  auto rows = read_rows(engine, planning, set, identity, policy::Operation::Remove);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::size_t removed = 0;
  for (const Stored& row : *rows) {
    if (version) {
      const auto held = version_of(files, row);
      if (!held || !values_equal(*held, *version)) continue;
    }
    auto gone = delete_entity(engine, planning, set, row, false, "");
    if (!gone) return std::unexpected(std::move(gone.error()));
    planning.planned.checked.push_back(*gone);
    ++removed;
  }
  if (removed == 0) {
    // Removing a file that is not there succeeds.
    Response r;
    r.status = 204;
    r.headers.emplace_back("OData-Version", planning.planned.odata_version);
    // Nothing was queued in this case, so the answer is prepared here. It also covers a file that
    // exists but has no row of the requested version: with three rows and no match, `removed`
    // stays 0 and the caller gets 204.
    planning.planned.prepared = std::move(r);
  }
  return {};
}

// Renames every version of the file, not just the newest. `renamed` holds the new name and, when
// given, the new type and format; the destination must be free before any write is queued.
std::expected<void, ODataError> rename_file(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const ValueList& identity, const ValueList& renamed) {
  const FileSourceSpec& files = *set.file_source;
  auto rows = read_rows(engine, planning, set, identity, policy::Operation::Update);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    return std::unexpected(file_not_found("source file does not exist").with_target("File"));
  }
  // Oldest first, so that the loop below ends on the newest version and `last` holds that row's
  // key for the answer.
  if (files.version_property) by_version(files, *rows);
  ValueList destination = identity;
  // The destination is the old identity with the new values laid over it. For an identity of Name
  // `a.txt` and Type `doc`, a NewName of `b.txt` gives `b.txt` and `doc`. A renamed column outside
  // the identity changes nothing here.
  for (auto& [name, v] : destination) {
    for (const auto& [new_name, new_value] : renamed) {
      if (new_name == name) v = new_value;
    }
  }
  // Comparing by position is enough, as the destination began as a copy of the identity and kept
  // its length and order.
  const bool same = std::equal(identity.begin(), identity.end(), destination.begin(),
                               [](const auto& a, const auto& b) { return values_equal(a.second, b.second); });
  const auto exists = [] {
    return ODataError::make(409, "Conflict", "destination file already exists").with_target("NewName");
  };
  // Renaming a file to itself is answered as a conflict with itself. An identity without columns
  // is refused as well, since it would not narrow the rows to one file.
  if (same || identity.empty()) return std::unexpected(exists());
  auto taken = read_rows(engine, planning, set, destination, policy::Operation::Update);
  if (!taken) return std::unexpected(std::move(taken.error()));
  for (const Stored& row : *taken) {
    // A row found under the new identity is a conflict unless it is one of the file's own rows.
    // The two reads can overlap when the store matches both names alike, for example when it
    // ignores case and the rename changes just the case.
    if (find_stored(set, *rows, row.key(set.key)) == nullptr) return std::unexpected(exists());
  }
  // One renamed column in the key is enough to make every row be deleted and inserted again;
  // otherwise the rows are updated in place and keep their keys.
  const bool rekeyed =
      std::any_of(renamed.begin(), renamed.end(), [&](const auto& p) { return set.is_key(p.first.view()); });
  ValueList last;
  for (const Stored& row : *rows) {
    if (!rekeyed) {
      body::EntityBody body;
      body.values = renamed;
      const UpdateRequest update{{}, "", set, row, body, false, false, false};
      auto index = update_entity(engine, planning, update);
      if (!index) return std::unexpected(std::move(index.error()));
      last = row.key(set.key);
      continue;
    }
    auto gone = delete_entity(engine, planning, set, row, false, "");
    if (!gone) return std::unexpected(std::move(gone.error()));
    planning.planned.checked.push_back(*gone);
    body::EntityBody body;
    // The new row starts from the values read with the old one, version included, and the renamed
    // columns are put over them. Keeping the version preserves the order of the file's history.
    for (const auto& [name, v] : row.values) body.values.emplace_back(name, v);
    for (const auto& [name, v] : renamed) put(body.values, name.str(), v);
    // With versions, a rename refreshes the stamp but not the version. A source without a version
    // property keeps its stamp as it was read.
    if (files.version_property && files.stamp_property) {
      auto v = stamp_value(set, files.stamp_property, planning.instant);
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v) put(body.values, *files.stamp_property, std::move(**v));
    }
    auto index = insert_entity(engine, planning, InsertInput{set, body, {}, {}, ""});
    if (!index) return std::unexpected(std::move(index.error()));
    // Cleared for each row, so that just the last row's key remains. It is rebuilt from the body
    // in the order of set.key, because the old row's key no longer finds the renamed row; a key
    // column the body lacks becomes null.
    last.clear();
    for (const auto& k : set.key) {
      const auto at =
          std::find_if(body.values.begin(), body.values.end(), [&](const auto& p) { return p.first.view() == k; });
      last.emplace_back(SharedStr(k), at != body.values.end() ? at->second : Value::null());
    }
  }
  if (auto ok = finish(planning); !ok) return ok;
  return reread_written(engine, planning, set, last);
}

// NewType and NewFormat: a string, for a source that stores that property.
std::expected<void, ODataError> renamed_part(const EntitySet& set, const char* param, const BufferedValue* given,
                                             const std::optional<std::string>& column, ValueList& renamed) {
  // An absent or null parameter leaves the property as it is.
  if (given == nullptr || given->is_null()) return {};
  if (given->kind() != ValueKind::String) {
    return std::unexpected(ODataError::invalid_request("`" + std::string(param) + "` is a string").with_target(param));
  }
  if (!column) {
    return std::unexpected(
        ODataError::invalid_request("`" + set.name.str() + "` stores no property for `" + std::string(param) + "`")
            .with_target(param));
  }
  // An empty string is accepted here, unlike for NewName, and sets the property to empty.
  renamed.emplace_back(SharedStr(*column), Value::string(SharedStr(std::string(given->as_string()))));
  return {};
}

}  // namespace

ODataError file_not_found(std::string message) { return ODataError::make(404, "FileNotFound", std::move(message)); }

// Checks run from the general to the particular: the set, the File record and the other
// parameters, then the identity, and finally the plan of the action. No row is read until all of
// them have passed.
std::expected<void, ODataError> action_file(const Engine& engine, Planning& planning, const EntitySet& set,
                                            path::Builtin kind, const FileArgs& args) {
  if (!set.file_source)
    return std::unexpected(ODataError::bug("a file operation was routed to a set that stores no files"));
  const FileSourceSpec& files = *set.file_source;
  const bool versioned = kind == path::Builtin::RemoveFileVersion;
  // Kinds other than the first three fall to the last name, but `versioned` is tested on its own,
  // so an unexpected kind passes by the version checks and ends at the error in the switch below.
  const std::string op = kind == path::Builtin::SaveFile     ? "saveFile"
                         : kind == path::Builtin::RenameFile ? "renameFile"
                         : kind == path::Builtin::RemoveFile ? "removeFile"
                                                             : "removeFileVersion";
  if (versioned && !files.version_property) {
    return std::unexpected(ODataError::invalid_request("'" + op + "' API called for DataSource " + set.name.str() +
                                                       " but that DataSource does not specify a fileVersionField "
                                                       "property.  Cannot continue.")
                               .with_target(op));
  }
  if (args.file == nullptr || args.file->kind() != ValueKind::Object) {
    return std::unexpected(ODataError::invalid_request("`File` is a record of the entity set").with_target("File"));
  }
  std::vector<ErrorDetail> details;
  // `details` is shared with the checks of NewName and Version below, so mistakes in the record
  // and in those parameters can be reported in one answer.
  auto record = body::entity(engine.catalog(), set, *args.file, "", 0, details);
  if (!record) return std::unexpected(std::move(record.error()));
  // The order of the tests matters: the pointer, then the kind, then the text. Passing them is
  // also what allows the RenameFile case below to read args.new_name without testing it again.
  if (kind == path::Builtin::RenameFile &&
      (args.new_name == nullptr || args.new_name->kind() != ValueKind::String || args.new_name->as_string().empty())) {
    details.push_back(required_detail("NewName"));
  }
  std::optional<Value> version;
  if (versioned) {
    const Property* prop = set.prop(*files.version_property);
    if (args.version == nullptr || args.version->is_null() || prop == nullptr) {
      details.push_back(required_detail("Version"));
    } else if (auto v = value_of(*prop, *args.version); !v) {
      details.push_back(ErrorDetail::make("Type", "`Version`: " + v.error(), "Version"));
    } else {
      version = std::move(*v);
    }
  }
  // The parameters are answered for before the file they name.
  if (!details.empty()) return std::unexpected(validation(std::move(details)));
  const ValueList values = cleaned(record->values);
  const ValueList identity = identity_given(files, values, details);
  if (!details.empty()) return std::unexpected(validation(std::move(details)));
  switch (kind) {
    case path::Builtin::RemoveFile:
    // Both removals share one function: for RemoveFile `version` was never set, which remove_file
    // takes as all versions.
    case path::Builtin::RemoveFileVersion: return remove_file(engine, planning, set, identity, version);
    case path::Builtin::SaveFile: return save_file(engine, planning, set, values, identity);
    case path::Builtin::RenameFile: {
      ValueList renamed = {
          {SharedStr(files.name_property), Value::string(SharedStr(std::string(args.new_name->as_string())))}};
      if (auto ok = renamed_part(set, "NewType", args.new_type, files.type_property, renamed); !ok) return ok;
      if (auto ok = renamed_part(set, "NewFormat", args.new_format, files.format_property, renamed); !ok) return ok;
      return rename_file(engine, planning, set, identity, renamed);
    }
    default: return std::unexpected(ODataError::bug("a function was planned as an action"));
  }
}

}  // namespace velid_webdata_odata::write::file
