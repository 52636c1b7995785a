/*
 * Turns the outcome of a write group that has run into the response to one of its requests.
 * write_response settles the cases in a fixed order: a declared action's own answer, a prepared
 * response, a group that did not commit, a failed member, an entity that was gone, a delete, and
 * at last an answer built from a returned row. The row for the body and ETag and the key for the
 * id headers are found separately, so an answer can name the entity without showing it. Backend
 * errors get their wording in write_error, and successes other than an action's own pass through
 * annotated last.
 */
#include <string>
#include <utility>
#include <variant>

#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/json.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/rules.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

using ir::group::OpOutcome;
using velid_webdata_catalog::refusal::Method;

// own_members is a half-open range into the group's members, cut off here at the outcomes there
// are. A failed outcome without an error is passed over, so callers may dereference the error at
// the returned index.
std::optional<std::size_t> first_failed_own(const PlannedWrite& planned, const ir::group::GroupResult& result) {
  for (std::size_t i = planned.own_members.first; i < planned.own_members.second && i < result.outcomes.size(); ++i) {
    if (result.outcomes[i].kind == OpOutcome::Kind::Failed && result.outcomes[i].error) return i;
  }
  return std::nullopt;
}

// Sets the target just where the error has none, so a more exact one that came with the error is
// kept.
ODataError labelled(ODataError e, const std::string& label) {
  if (!e.target() && !label.empty()) return std::move(e).with_target(label);
  return e;
}

// Looks for the cause nearest to this request: its own failed member, then an error of the group
// as a whole, and otherwise 424. With own members [2, 4) and a failure in member 0, the answer is
// 424. Since the last case catches everything left, the result is never empty and write_response
// may dereference it.
std::optional<ODataError> uncommitted(const Engine& engine, const WriteGroup& group, const PlannedWrite& planned,
                                      const ir::group::GroupResult& result) {
  if (auto i = first_failed_own(planned, result)) {
    return labelled(write_error(*result.outcomes[*i].error, group.labels[*i], engine.rules()), group.labels[*i]);
  }
  const bool any_failed = std::any_of(result.outcomes.begin(), result.outcomes.end(),
                                      [](const OpOutcome& o) { return o.kind == OpOutcome::Kind::Failed; });
  // A group error counts for this request just when no member failed. Otherwise the failed member
  // is the cause, and it belongs to another request, as this one's own were ruled out above.
  if (result.error && !any_failed) {
    const bool has_own =
        planned.own_members.first < planned.own_members.second && planned.own_members.first < group.labels.size();
    const std::string label = has_own ? group.labels[planned.own_members.first] : std::string();
    return labelled(write_error(*result.error, label, engine.rules()), label);
  }
  return ODataError::make(424, "FailedDependency", "another request of the same atomic group failed");
}

// The answer's row: the reread's own, the write's own at the reread's
// columns, or projected onto the shape's columns by name.
std::optional<json::Row> shaped_row(const WriteGroup& group, const PlannedWrite& planned,
                                    const ir::group::GroupResult& result) {
  // No row is an ordinary outcome here: a missing shape, a member that is not done or a read that
  // matched nothing all lead to an answer without a body.
  if (!planned.shape || planned.shape_member >= result.outcomes.size()) return std::nullopt;
  const OpOutcome& o = result.outcomes[planned.shape_member];
  if (o.kind != OpOutcome::Kind::Done || o.output.rows.empty()) return std::nullopt;
  const auto& names = group.columns[planned.shape_member];
  const auto& full = o.output.rows.front();
  if (planned.whole_row) return full;
  json::Row row;
  // Takes the write's row at the planned positions: columns {1, 0} over ("Ann", 1) give (1,
  // "Ann"). A position past the row's end becomes null, so the row keeps one value for each
  // planned position.
  if (planned.columns) {
    for (const std::size_t at : *planned.columns) row.push_back(at < full.size() ? full[at] : Value::null());
    return row;
  }
  for (const auto& col : planned.shape->cols) {
    // A column the member did not return becomes null instead of being dropped, because the row
    // must stay in step with shape->cols.
    const auto at = std::find(names.begin(), names.end(), col.prop.name);
    const auto pos = static_cast<std::size_t>(at - names.begin());
    row.push_back(at != names.end() && pos < full.size() ? full[pos] : Value::null());
  }
  return row;
}

// What a caller who may write the set but not read it gets back: the key,
// every other property null and flagged hidden. (A caller who may read the
// set gets its hidden fields masked by the reread itself.)
void write_only_view(const EntitySet& set, lower::Shape& shape, json::Row& row) {
  // Names are copied and the flags appended in a second loop. Appending to shape.cols inside the
  // first would make it run over the new flag columns too and could leave `name` referring to
  // moved storage.
  std::vector<SharedStr> flagged;
  for (std::size_t i = 0; i < shape.cols.size(); ++i) {
    const SharedStr& name = shape.cols[i].prop.name;
    // Columns that are not properties of the set and key columns keep their values. `row` is
    // indexed by shape column, so both must match in length and order on entry.
    if (set.prop(name.view()) == nullptr || set.is_key(name.view())) continue;
    row[i] = Value::null();
    flagged.push_back(name);
  }
  shape.hidden_flags.clear();
  for (const auto& name : flagged) {
    // The index is read before the push_back and so is the place the flag column is about to take.
    // For columns Id and Text, Text is nulled and its flag goes to index 2, with the matching true
    // at row[2].
    shape.hidden_flags.emplace_back(name, shape.cols.size());
    shape.cols.push_back({lower::Property::required(velid_webdata_rewrite::policy::hidden_flag(name.view()),
                                                    EdmType::of(EdmType::Kind::Boolean)),
                          false});
    row.push_back(Value::boolean(true));
  }
}

// Prefers key values known when the write was planned; otherwise reads them by name from the first
// row of the `reread` member. If one key column is missing the result is none, not part of a key.
std::optional<ValueList> written_key(const EntitySet& set, const WriteGroup& group, const PlannedWrite& planned,
                                     const ir::group::GroupResult& result) {
  if (planned.values) return planned.values;
  if (!planned.reread || *planned.reread >= result.outcomes.size()) return std::nullopt;
  const OpOutcome& o = result.outcomes[*planned.reread];
  if (o.kind != OpOutcome::Kind::Done || o.output.rows.empty()) return std::nullopt;
  const auto& names = group.columns[*planned.reread];
  ValueList key;
  for (const auto* prop : set.key_properties()) {
    const auto at = std::find(names.begin(), names.end(), prop->name);
    const auto pos = static_cast<std::size_t>(at - names.begin());
    if (at == names.end() || pos >= o.output.rows.front().size()) return std::nullopt;
    key.emplace_back(prop->name, o.output.rows.front()[pos]);
  }
  return key;
}

// The first write that had to find its entity and touched no row: the entity
// went between its read and the run (a concurrent delete), so nothing was
// written to it and the write is no success.
std::optional<ODataError> gone(const EntitySet& set, const WriteGroup& group, const PlannedWrite& planned,
                               const ir::group::GroupResult& result) {
  // Looks at members that are done, since failures are answered before this. A checked write
  // without recorded effects on its source counts as having touched nothing, and inserted rows do
  // not count as a touch.
  for (const std::uint32_t i : planned.checked) {
    if (i >= result.outcomes.size() || result.outcomes[i].kind != OpOutcome::Kind::Done) continue;
    const auto* effects = i < group.sources.size() && group.sources[i]
                              ? result.outcomes[i].output.trailer.effects.get(*group.sources[i])
                              : nullptr;
    if (effects != nullptr && (!effects->updated.empty() || !effects->deleted.empty())) continue;
    // A request that gave the key itself is told that the key matches nothing; other writes name
    // the part of the request through the member's label.
    if (planned.keyed) return ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key");
    return labelled(ODataError::not_found("the entity no longer exists"), group.labels[i]);
  }
  return std::nullopt;
}

// The entity's ETag as the caller reads it now, for a precondition that
// failed while the group ran: none when the set has no ETag or the entity
// is gone or out of the caller's sight.
std::optional<std::string> current_etag(const Engine& engine, const Request& request, const EntitySet& set,
                                        const ValueList& key) {
  if (!set.token_columns()) return std::nullopt;
  auto path = entity_id("", set, key);
  if (!path) return std::nullopt;
  // The probe is an ordinary GET under the caller's principal and facts, so the caller's read
  // rules apply to the tag as well. It shares the request's deadline and gets no time of its own.
  // The empty root makes the path "/Orders(7)".
  Request probe = Request::get(*path);
  probe.principal = request.principal;
  probe.facts = request.facts;
  probe.deadline = request.deadline;
  auto served = engine.serve(probe);
  if (!served) return std::nullopt;
  const Response read = std::move(*served).into_response(probe);
  const auto tag = read.status == 200 ? read.header("ETag") : std::nullopt;
  // The tag is copied because `read` ends with this function.
  return tag ? std::optional<std::string>(std::string(*tag)) : std::nullopt;
}

// The members a write's answer carries: how many rows its set-based write
// touched, and that cached reads of the set are stale.
std::string annotation_members(const PlannedWrite& planned, const WriteGroup& group,
                               const ir::group::GroupResult& result) {
  // Builds bare JSON members without braces, ready to be spliced into an object, such as
  // "@VelidData.AffectedRows":3,"@VelidData.InvalidateCache":true. The text is empty when the plan
  // asks for neither.
  std::string members;
  if (planned.affected_rows) {
    // The count is reported even when it stays 0, which is also what a missing member or missing
    // effects give. Deletes count deleted rows, other methods updated ones.
    std::size_t count = 0;
    if (const auto i = planned.affected_member; i && *i < result.outcomes.size() && *i < group.sources.size()) {
      const OpOutcome& o = result.outcomes[*i];
      const auto* effects = o.kind == OpOutcome::Kind::Done && group.sources[*i]
                                ? o.output.trailer.effects.get(*group.sources[*i])
                                : nullptr;
      if (effects != nullptr) {
        count = planned.method == Method::Delete ? effects->deleted.size() : effects->updated.size();
      }
    }
    members += "\"@VelidData.AffectedRows\":" + std::to_string(count);
  }
  if (planned.invalidate_cache) {
    if (!members.empty()) members += ",";
    members += "\"@VelidData.InvalidateCache\":true";
  }
  return members;
}

// Removes the four characters JSON treats as whitespace, so that back() shows the last meaningful
// character.
void trim_end(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
}

// Whether one of the request's own members failed as a declared action's
// call does when its handler refused.
bool action_failed(const PlannedWrite& planned, const ir::group::GroupResult& result) {
  // Just this exact text under kind Other counts. If an own member failed in some other way, such
  // as a check, that failure is answered in its usual wording.
  for (std::uint32_t i = planned.own_members.first; i < planned.own_members.second && i < result.outcomes.size(); ++i) {
    const OpOutcome& o = result.outcomes[i];
    if (o.kind != OpOutcome::Kind::Failed || !o.error) continue;
    const auto* text = std::get_if<SharedStr>(&o.error->payload());
    if (o.error->kind() == ir::fragment::BackendError::Kind::Other && text != nullptr &&
        text->view() == "velid-operation-failed") {
      return true;
    }
  }
  return false;
}

}  // namespace

ODataError validation(std::vector<ErrorDetail> details) {
  // A single detail lends its message to the whole error; otherwise the message gives the count.
  // It has to be built before `details` is moved into the error.
  std::string message =
      details.size() == 1 ? details.front().message : std::to_string(details.size()) + " values were refused";
  return ODataError::validation_failed(std::move(message), std::move(details));
}

// Root "tavric", set Orders and key Id 7 give "tavric/Orders(7)". The lookup hands key_predicate
// the declared type of each key property; if no predicate can be formed, its error is passed on.
std::expected<std::string, ODataError> entity_id(std::string_view root, const EntitySet& set, const ValueList& key) {
  auto predicate = key_predicate(key, [&](std::string_view name) -> std::optional<EdmType> {
    if (const auto* p = set.prop(name)) return p->ty;
    return std::nullopt;
  });
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  return std::string(root) + "/" + set.name.str() + "(" + *predicate + ")";
}

// Kind and payload must agree before a special wording is chosen. A failed check goes to
// check_error and anything that is not a database failure to backend_error. Of the database
// failures, serialization conflicts and deadlocks become a 409 that invites a retry, while the
// others go through the service's rules.
ODataError write_error(const ir::fragment::BackendError& error, std::string_view label,
                       const std::vector<velid_webdata_rules::model::Rule>& rules) {
  if (const auto* failure = std::get_if<ir::fragment::CheckFailure>(&error.payload());
      failure != nullptr && error.kind() == ir::fragment::BackendError::Kind::CheckFailed) {
    return rules::check_error(*failure, label);
  }
  using DK = ir::failure::DbFailure::Kind;
  const auto* db = std::get_if<ir::failure::DbFailure>(&error.payload());
  if (error.kind() != ir::fragment::BackendError::Kind::Db || db == nullptr) return exec::backend_error(error);
  switch (db->kind) {
    // A unique violation is answered in the service's words, never the
    // database's (its text can name indexes and values of other rows).
    case DK::SerializationFailure:
    case DK::Deadlock:
      return ODataError::make(409, "Conflict", "the write met a concurrent write; send the request again");
    default: return exec::rule_error(error, rules, label);
  }
}

// Column i of the shape is property i of the set, followed by nothing else, so a row in property
// order fits it directly.
lower::Shape shape_of(const EntitySet& set) {
  lower::Shape shape;
  for (const auto& p : set.properties) shape.cols.push_back({p, true});
  shape.set_name = set.name;
  for (const auto* p : set.key_properties()) shape.key_names.push_back(p->name);
  for (const auto& n : set.navigations) shape.navigations.push_back(n.name);
  // Records where the ETag's columns stand: for Tagged, with Id, Rev and Count, that is Rev at 1.
  // For a set without token columns etag_cols stays unset, which is how write_response knows to
  // send no ETag.
  if (const auto tokens = set.token_columns()) {
    std::vector<std::pair<SharedStr, std::size_t>> at;
    for (const std::string& t : *tokens) {
      const auto c = std::find_if(shape.cols.begin(), shape.cols.end(),
                                  [&](const lower::ShapeCol& sc) { return sc.prop.name.view() == t; });
      if (c != shape.cols.end()) at.emplace_back(SharedStr(t), static_cast<std::size_t>(c - shape.cols.begin()));
    }
    shape.etag_cols = std::move(at);
  }
  return shape;
}

// Leaves errors alone. A body that is a JSON object gets the members added at its end; an empty
// one becomes a body of its own unless return=minimal was asked for.
Response annotated(const PlannedWrite& planned, const WriteGroup& group, const ir::group::GroupResult& result,
                   Response response) {
  const std::string members = annotation_members(planned, group, result);
  if (members.empty() || response.status < 200 || response.status > 299) return response;
  if (!response.body.empty()) {
    // Works on a copy, so a body that does not end in a brace goes out unchanged. {"Id":7} becomes
    // {"Id":7,"@VelidData.InvalidateCache":true}, while an empty object gets no comma, which would
    // make the JSON invalid.
    std::string body = response.body;
    trim_end(body);
    if (body.empty() || body.back() != '}') return response;
    body.pop_back();
    trim_end(body);
    body += body.ends_with('{') ? "" : ",";
    response.body = std::move(body) + members + "}";
    return response;
  }
  // A 204 asked for with return=minimal stays one.
  if (planned.minimal_asked) return response;
  // The answer now has content, so 204 no longer fits, and the entity id header that goes with an
  // answer without a body is taken out.
  response.status = 200;
  std::erase_if(response.headers, [](const auto& h) { return h.first == "OData-EntityId"; });
  response.headers.insert(response.headers.begin(), {"Content-Type", planned.content_type});
  response.body = "{" + members + "}";
  return response;
}

Response write_response(const Engine& engine, const Request& request, const WriteGroup& group,
                        const PlannedWrite& planned, const ir::group::GroupResult& result) {
  // A declared action answers in its own words: its response once the
  // group committed, its refusal when that is what failed the group.
  if (planned.answer) {
    // Two cases fall through to the code below: a refusal when no own member failed as an action
    // call, and a ready response when the group did not commit. That keeps a success from being
    // sent for writes that were not kept.
    if (auto content = planned.answer->take()) {
      if (!*content) {
        if (action_failed(planned, result)) return engine::error_response(request, content->error());
      } else if (result.committed) {
        return std::move(**content);
      }
    }
  }
  if (planned.prepared && result.committed) return annotated(planned, group, result, *planned.prepared);
  const EntitySet* set = engine.catalog().set(planned.set.view());
  if (set == nullptr) return engine::error_response(request, ODataError::bug("the written set vanished"));
  // A row changed between its read and its write: with If-Match, the tag
  // the client sent is stale.
  const auto worded = [&](ODataError e) {
    // Rewords a 412 just when the client sent If-Match; a failed precondition of another kind
    // keeps its own message.
    if (e.status() != 412 || !request.if_match) return e;
    return ODataError::precondition_failed("If-Match: the entity has changed since its ETag was read", std::nullopt);
  };
  if (!result.committed) {
    ODataError e = worded(*uncommitted(engine, group, planned, result));
    // A stale ETag is answered with the current one, so the client can
    // read the entity again or retry knowingly.
    // Of the entity the write was held to, where that is not the written one.
    const EntitySet* held = planned.etag_target ? engine.catalog().set(planned.etag_target->first.view()) : set;
    // Without a target or planned values there is no key to probe with, and the 412 goes out as it
    // is.
    const ValueList* key = planned.etag_target ? &planned.etag_target->second
                           : planned.values    ? &*planned.values
                                               : nullptr;
    if (e.status() == 412 && held != nullptr && key != nullptr) {
      // The old header is removed first, so a probe that finds no tag leaves none behind and a new
      // tag does not stand beside an earlier one.
      e = std::move(e).without_header("ETag");
      if (auto tag = current_etag(engine, request, *held, *key)) e = std::move(e).with_header("ETag", *tag);
    }
    return engine::error_response(request, e);
  }
  // The group's commit does not settle this request: a failed member of its own still makes the
  // answer an error.
  if (auto i = first_failed_own(planned, result)) {
    return engine::error_response(request,
                                  worded(write_error(*result.outcomes[*i].error, group.labels[*i], engine.rules())));
  }
  // A write that matched no row is done without an error, so it has to be caught here, before the
  // success answers.
  if (auto e = gone(*set, group, planned, result)) return engine::error_response(request, *e);
  Response out;
  out.headers.emplace_back("OData-Version", planned.odata_version);
  if (planned.method == Method::Delete) {
    // Of the applied preferences a delete echoes only its bound.
    if (planned.preference_applied) {
      // Walks the items separated by a comma and a space. From "return=minimal,
      // velid.max-affected=10" just the second is echoed.
      std::string_view rest = *planned.preference_applied;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(", ");
        const std::string_view item = rest.substr(0, comma);
        if (item.starts_with("velid.max-affected")) {
          out.headers.emplace_back("Preference-Applied", std::string(item));
          break;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      }
    }
    out.status = 204;
    // This 204 can still become a 200 when the plan asks for a row count or a cache note to be
    // sent.
    return annotated(planned, group, result, std::move(out));
  }
  // Row and shape are the answer's own copies, because write_only_view changes both and the plan
  // is const.
  std::optional<json::Row> row = shaped_row(group, planned, result);
  std::optional<lower::Shape> shape = planned.shape;
  if (row && shape && planned.write_only) write_only_view(*set, *shape, *row);
  std::optional<std::string> id;
  // A key that cannot be told is no error; the answer then goes without id headers.
  if (auto key = written_key(*set, group, planned, result)) {
    auto made = engine.call_key(*set, *key);
    if (!made) return engine::error_response(request, made.error());
    id = std::move(*made);
  }
  // Depends on the row and not on the representation, which is how an answer to return=minimal can
  // carry a tag.
  if (shape && row && shape->etag_cols) out.headers.emplace_back("ETag", etag::encode(*shape->etag_cols, *row));
  if (planned.preference_applied) out.headers.emplace_back("Preference-Applied", *planned.preference_applied);
  if (planned.created && id) out.headers.emplace_back("Location", *id);
  if (!shape || !row || !planned.representation) {
    if (id) out.headers.emplace_back("OData-EntityId", *id);
    out.status = 204;
    return annotated(planned, group, result, std::move(out));
  }
  const json::Writer writer{engine.config().root, planned.metadata, planned.ieee754};
  if (auto ok = writer.entity(out.body, *shape, *row, true); !ok) return engine::error_response(request, ok.error());
  // A writer that succeeds without output is treated like an answer without a representation.
  if (out.body.empty()) {
    if (id) out.headers.emplace_back("OData-EntityId", *id);
    out.status = 204;
    return annotated(planned, group, result, std::move(out));
  }
  out.headers.insert(out.headers.begin(), {"Content-Type", planned.content_type});
  // Location was added above for creations. With a body, the entity id header is likewise theirs
  // alone, so an update answers 200 with neither.
  if (planned.created && id) out.headers.emplace_back("OData-EntityId", *id);
  out.status = planned.created ? 201 : 200;
  return annotated(planned, group, result, std::move(out));
}

}  // namespace velid_webdata_odata::write
