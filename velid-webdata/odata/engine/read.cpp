// The read pipeline of the engine front: prepare, lower, secure, validate, plan,
// run, then stream a collection's rows or answer the rest whole.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/observe/errors.h"
#include "velid-webdata/observe/report.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/engine/body.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/ops/function.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/residual/regex_tr.h"
#include "velid-webdata/rewrite/policy_views.h"
#include "velid-webdata/rewrite/view.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_odata::engine {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
using error::ODataError;

namespace {

// Both views point into the target string handed to `split_target`, so a `Split` must not outlive
// that string. An absent query and an empty one look the same here: `query` is empty in both
// cases.
struct Split {
  std::string_view path;
  std::string_view query;
};

Split split_target(std::string_view target) {
  // The fragment goes first, so a `?` behind a `#` does not start a query. `Orders?$top=5#x` gives
  // path `Orders` and query `$top=5`, while `Orders#a?b` gives path `Orders` and no query. With no
  // `#`, `find` returns npos and `substr` keeps the whole target.
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Strips spaces and tabs, no other whitespace, from both ends. The result is a view into the
// argument's storage, and a blank input gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `serve` uses this to recognise its special target whatever slashes surround it: `/$all/` becomes
// `$all`. Slashes inside the path stay.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Where a keyset-paged set's ordering column sits in the page's rows.
std::optional<std::size_t> keyset_at(const velid_webdata_catalog::entity_set::EntitySet* set,
                                     const lower::Collection& c) {
  if (set == nullptr || !set->reads.keyset) return std::nullopt;
  const auto& cols = c.shape.cols;
  // The column is found by property name in the lowered shape, so the index counts shape columns.
  // The same index is later used on the rows, which therefore have to follow the shape's column
  // order.
  const auto at = std::find_if(cols.begin(), cols.end(),
                               [&](const lower::ShapeCol& col) { return col.prop.name.view() == *set->reads.keyset; });
  if (at == cols.end()) return std::nullopt;
  return static_cast<std::size_t>(at - cols.begin());
}

// Why the body is produced whole, or none when it streams.
std::optional<std::string_view> whole_body_note(const lower::Lowered& read, const Negotiated& negotiated,
                                                const velid_webdata_catalog::entity_set::EntitySet* set) {
  // The two kinds without a collection have to be ruled out first, because the `$count` test below
  // dereferences `read.collection()` without a null check.
  if (std::holds_alternative<lower::CountOnly>(read.kind)) return "a count";
  if (std::holds_alternative<lower::Entity>(read.kind)) return "a single entity";
  // This catches a keyset-paged set before the streaming path is chosen: the next link needs the
  // value in the last row sent, which is known once the rows are in hand.
  if (set != nullptr && set->reads.keyset) return "keyset paging retains the last row's cursor";
  // With `odata.streaming=true` the count has to precede the rows, so the total must be known
  // before the first row is written. A count without that preference does not stop the body from
  // streaming.
  if (read.collection()->count && negotiated.streaming) return "odata.streaming=true puts $count before the rows";
  return std::nullopt;
}

// One property of the entity read: its value as JSON, or its raw text for
// `$value`. A null answers 204, except that a hidden property read as JSON
// still says it is hidden.
std::expected<Response, ODataError> property_response(const json::Writer& writer, const lower::Shape& shape,
                                                      const json::Row& row, std::string_view json_content_type) {
  const auto& cols = shape.cols;
  const auto at = std::find_if(cols.begin(), cols.end(),
                               [&](const lower::ShapeCol& c) { return c.prop.name.view() == shape.target.property; });
  const auto i = static_cast<std::size_t>(at - cols.begin());
  // `at` may be the end iterator here. In that case `i` equals the number of columns, so both
  // tests must pass before `row[i]` or `at->prop` is touched.
  if (at == cols.end() || i >= row.size())
    return std::unexpected(ODataError::bug("the property `" + shape.target.property + "` was not read"));
  // Each hidden flag pairs a property name with the index of a row column that says whether the
  // value was hidden. A flag column that is outside the row, or not a Boolean, counts as not
  // hidden.
  const bool hidden = std::any_of(shape.hidden_flags.begin(), shape.hidden_flags.end(), [&](const auto& h) {
    return h.first.view() == shape.target.property && h.second < row.size() &&
           row[h.second].kind() == ir::value::Value::Kind::Boolean && row[h.second].as_bool();
  });
  Response r;
  // For `$value` a null is 204 whether hidden or not, since raw text has no place to mark it. For
  // JSON, a null that is hidden falls through to `writer.property`, which is passed the flag.
  if (row[i].is_null() && (shape.target.raw_value || !hidden)) {
    r.status = 204;
    return r;
  }
  if (shape.target.raw_value) {
    r.headers.emplace_back("Content-Type", "text/plain;charset=utf-8");
    // The raw text is written straight into `r.body`. On failure the whole response is dropped and
    // the error returned, so a partly written body does not leave this function.
    if (auto ok = writer.raw_value(r.body, row[i], at->prop.ty); !ok) return std::unexpected(std::move(ok.error()));
    return r;
  }
  auto body = writer.property(shape, row, i, hidden);
  if (!body) return std::unexpected(std::move(body.error()));
  r.headers.emplace_back("Content-Type", std::string(json_content_type));
  r.body = std::move(*body);
  return r;
}

std::string joined_applied(const std::vector<std::string>& applied) {
  std::string out;
  for (const std::string& a : applied) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// The applied preferences after those the response already reports.
void merge_applied(std::vector<std::pair<std::string_view, std::string>>& headers, std::vector<std::string> applied) {
  // Returning early keeps an empty `Preference-Applied` header from being added when there is
  // nothing to report.
  if (applied.empty()) return;
  const auto own = std::find_if(headers.begin(), headers.end(),
                                [](const auto& h) { return h.first == std::string_view("Preference-Applied"); });
  if (own == headers.end()) {
    headers.emplace_back("Preference-Applied", joined_applied(applied));
    return;
  }
  // The existing header value goes in front as one item, then the list is joined again, which
  // leaves a single header. `odata.maxpagesize=50` already present and a preference `p` in
  // `applied` give `odata.maxpagesize=50, p`.
  applied.insert(applied.begin(), own->second);
  own->second = joined_applied(applied);
}

// Items pulled before the first chunk: up to the first item that is not a
// row, at most this many.
constexpr std::size_t kLookAhead = 1000;

// The sets of one side of a read, each in backticks.
std::string ticked(const std::vector<std::string>& sets) {
  std::string out;
  // The separator is chosen by whether anything has been written yet, so sets A and B become `A`,
  // `B` and an empty list gives an empty string.
  for (const std::string& s : sets) out += (out.empty() ? "`" : ", `") + s + "`";
  return out;
}

// A planner failure as the client's error, after its error event. What the
// request asks that the planner cannot place is 501; anything else is a
// fault of the engine.
ODataError plan_refusal(const velid_webdata_planner::error::PlanError& e, const ir::plan::Plan& plan) {
  using K = velid_webdata_planner::error::PlanError::Kind;
  // This generic error is what the client gets for kinds without a case below. It carries no
  // planner detail; that goes into the event emitted at the end.
  ODataError out = ODataError::internal("the request failed; the server log has the details");
  switch (e.kind) {
    case K::DatabaseSemantics: {
      out = ODataError::make(501, "NotImplemented", e.to_string());
      // The failing node may be absent from the plan or not be a projection. Then `project` is
      // null and the error goes out without a target.
      const auto* project = plan.contains(e.node) ? plan.node(e.node).get<ir::plan::node::Project>() : nullptr;
      if (project != nullptr) {
        const auto member =
            std::find_if(project->items.begin(), project->items.end(), [&](const ir::plan::NamedExpr& item) {
              return velid_webdata_rewrite::view::holds_database_marker(plan.arena(), item.expr);
            });
        // Names the first projected member whose expression holds the database marker, so the
        // client learns which property cannot be served. If no item holds one, the message stands
        // alone.
        if (member != project->items.end()) out = std::move(out).with_target(member->name.str());
      }
      break;
    }
    case K::EngineCollation:
      out = ODataError::make(501, "NotImplemented",
                             velid_webdata_planner::error::engine_collation(e.member, e.collation, e.operation));
      break;
    case K::UnboundedResidual: {
      // `e.what` is used as the name of the query option: it appears three times in the message
      // and also becomes the error's target.
      const std::string option(e.what);
      out = ODataError::make(501, "NotImplemented",
                             option + " is not supported for this request on " + ticked(e.sources) +
                                 ": part of the request cannot run where the rows are stored, and " + option +
                                 " is not applied in memory over every row; leave " + option +
                                 " out, or use options the set can apply itself")
                .with_target(option);
      break;
    }
    case K::MultipleBackends:
      out = ODataError::make(501, "NotImplemented",
                             "this request reads " + ticked(e.sources_a) + " and " + ticked(e.sources_b) +
                                 ", which are stored apart; a filter by the rows of one (`any`, `all`) or a union "
                                 "across them is not supported yet");
      break;
    default: break;
  }
  auto event = velid_webdata_observe::errors::ErrorEvent::from_plan(e);
  // The status is copied after the switch, so the logged event carries the same status the client
  // receives, whichever case was taken.
  event.status = out.status();
  event.emit();
  return out;
}

// The answer to the read of one entity: the entity, or the one property the
// path names; no row is a missing entity.
std::expected<Response, ODataError> entity_response(const json::Writer& writer, const lower::Shape& shape,
                                                    const std::vector<json::Row>& rows, std::string_view content_type) {
  if (rows.empty()) {
    return std::unexpected(ODataError::not_found("no entity of `" + shape.set_name.str() + "` has the requested key"));
  }
  // A key should match at most one row. More than one is reported as an internal error instead of
  // answering with the first row.
  if (rows.size() > 1) return std::unexpected(ODataError::internal("a key addressed more than one entity"));
  // One of the entity's properties carries the entity's ETag too, also when it answers 204.
  std::optional<std::string> tag;
  // The tag is computed from the columns listed in `etag_cols` of the single row. A shape without
  // such columns, or with an empty list, answers without an ETag, and `not_modified` then has
  // nothing to compare.
  if (shape.etag_cols && !shape.etag_cols->empty()) tag = etag::encode(*shape.etag_cols, rows.front());
  if (shape.target.kind == lower::ShapeTarget::Kind::Property) {
    auto r = property_response(writer, shape, rows.front(), content_type);
    // The tag is added to a successful property answer, including a 204, and skipped when
    // `property_response` failed.
    if (r && tag) r->headers.emplace_back("ETag", std::move(*tag));
    return r;
  }
  Response r;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  if (tag) r.headers.emplace_back("ETag", std::move(*tag));
  if (auto ok = writer.entity(r.body, shape, rows.front(), true); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// The keyset column of a page cut from a keyset-paged set: it must be read,
// and the last row sent must hold an Int64 value of it for the link to
// continue after (a null, or any other value, cannot be a cursor).
std::expected<std::optional<std::size_t>, ODataError> keyset_cursor(
    const velid_webdata_catalog::entity_set::EntitySet* set, const lower::Collection& c,
    const std::vector<json::Row>& rows) {
  // When the page carries its own cursor columns, or the set is not keyset paged, the link does
  // not need this column. An empty optional is then a normal result, not an error.
  if (c.cursor_columns || set == nullptr || !set->reads.keyset) return std::nullopt;
  const std::optional<std::size_t> at = keyset_at(set, c);
  if (!at) return std::unexpected(ODataError::bug("missing keyset cursor column"));
  // The check looks at the last row, so the caller must cut the page to its size first. Otherwise
  // the extra row that was read would be taken as the cursor and its entity would be skipped on
  // the next page.
  if (rows.empty() || *at >= rows.back().size() ||
      rows.back()[*at].kind() != velid_webdata_ir::value::Value::Kind::Int64) {
    return std::unexpected(ODataError::bug("the keyset cursor value is missing or null"));
  }
  return at;
}

// If-None-Match on a read answered 200 with an ETag: "*" or a listed tag
// equal to the ETag answers 304 with the ETag alone; a malformed header is ignored.
bool not_modified(const Request& request, const Response& r) {
  // Statuses other than 200 are left alone, so a 204 for a null property stays a 204 even when its
  // ETag would match.
  if (!request.if_none_match || r.status != 200) return false;
  const auto tag = r.header("ETag");
  if (!tag) return false;
  const auto condition = etag::Condition::parse(*request.if_none_match);
  return condition && condition->matches(*tag);
}

// 304: the ETag and the OData version alone, no body.
StreamingResponse not_modified_response(const Request& request, const Response& r,
                                        std::optional<std::string_view> note) {
  StreamingResponse out;
  out.status = 304;
  // Dereferences the ETag without a test: call this only after `not_modified` returned true, which
  // proves the header is there.
  out.headers.emplace_back("ETag", std::string(*r.header("ETag")));
  out.headers.emplace_back("OData-Version", std::string(version_for(request)));
  out.body = StreamingResponse::whole({});
  out.note = note;
  return out;
}

// The fetch binding a request's path reads through, or none.
const velid_webdata_catalog::ops::OperationBinding* read_binding(std::string_view target,
                                                                 const ServiceCatalog& catalog) {
  // The target is parsed again from its path alone. A path that does not parse gives null here and
  // no error, because callers use the binding just for a label or a hint.
  const auto path = path::parse_path(split_target(target).path, catalog);
  if (!path) return nullptr;
  const auto* call = std::get_if<path::Operation>(&path->form);
  const auto* set = catalog.set(path->set());
  // The set pointer is tested before `bindings` is read, and the index is checked against the
  // set's bindings before it is used below.
  if (call == nullptr || set == nullptr || call->call.op.kind.kind != cat::ops::OpKind::Kind::Binding ||
      call->call.op.kind.binding >= set->bindings.size()) {
    return nullptr;
  }
  const auto& binding = set->bindings[call->call.op.kind.binding];
  return binding.kind.kind == cat::binding::BindingKind::Kind::Fetch ? &binding : nullptr;
}

// A field a grouped fetch binding does not keep: the client is told why it
// is missing from the binding's rows.
ODataError binding_hint(ODataError e, std::string_view target, const ServiceCatalog& catalog) {
  // The hint is chosen by status and message text. If the wording `unknown field` changes where
  // the error is made, this function silently stops adding the explanation.
  if (e.status() != 400 || e.message().find("unknown field") == std::string::npos) return e;
  const auto* binding = read_binding(target, catalog);
  if (binding == nullptr || !binding->grouping) return e;
  return std::move(e).with_message_suffix(
      "; the binding returns rows grouped by itself, so only its group keys and summaries are there, and a request "
      "cannot place criteria before the grouping");
}

// The names a `$select` selects (percent-decoded): each item cut at its first "/" or "(",
// leaving out "*", qualified names and annotations.
std::vector<ir::shared_str::SharedStr> selected_names(const std::optional<std::string>& select) {
  std::vector<ir::shared_str::SharedStr> out;
  if (!select) return out;
  // Text that cannot be percent-decoded is used as it came. `text` must stay alive through the
  // loop because `rest` and `item` are views into it; the returned names are copies.
  const std::string text = percent::decode(*select).value_or(*select);
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view item = trim_blanks(rest.substr(0, comma));
    // Cuts a navigation path or nested options down to the leading name. `Name, Orders/Total, *,
    // Ns.Act` yields `Name` and `Orders`: `*` is skipped, and so is the last item because of its
    // dot. Repeated names are kept as they come.
    item = trim_blanks(item.substr(0, item.find_first_of("/(")));
    if (!item.empty() && item != "*" && item.find('.') == std::string_view::npos && !item.starts_with('@')) {
      out.emplace_back(std::string(item));
    }
    // With no comma left, `substr` above has already taken the whole remainder, so the last item
    // is handled before the loop ends. An empty item, as in `A,,B`, is passed over.
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<void, ODataError> Engine::expand_secured(ir::plan::Plan& plan, ir::id::PlanId root,
                                                       const velid_webdata_rewrite::view::ViewContext& context,
                                                       const velid_webdata_rewrite::policy::Context* policy) const {
  // Without configured views there is nothing to expand, and the plan is left untouched.
  if (!views_) return {};
  // The scans have to be listed before `expand_views` rewrites the plan. `secure_view_reads` gets
  // this list as the state before expansion, and taking it later would count the scans that the
  // views bring in.
  const auto before = velid_webdata_rewrite::policy::scans(plan, root);
  if (auto expanded = velid_webdata_rewrite::view::expand_views(plan, root, *views_, catalog_, context); !expanded) {
    const auto& failed = expanded.error();
    // An internal failure is reported as a bug of the engine; other view failures are reported as
    // something the engine does not implement.
    if (failed.kind == velid_webdata_rewrite::view::ViewError::Kind::Internal) {
      return std::unexpected(ODataError::bug(failed.message));
    }
    return std::unexpected(ODataError::not_implemented(failed.message));
  }
  // A null `policy` expands the views without securing what they read. A caller serving a user's
  // request has to pass the context, as `plan_read` does.
  if (policy != nullptr) {
    auto secured = velid_webdata_rewrite::policy::secure_view_reads(plan, root, before, catalog_, catalog_, *policy);
    if (!secured) return std::unexpected(policy_error(secured.error()));
  }
  return {};
}

std::expected<StreamingResponse, ODataError> Engine::serve_in_context(const Request& request) const {
  // The short path applies when neither the request, the configuration nor the target mentions a
  // context. The target test is a plain substring search, so a match anywhere in it is enough to
  // take the longer path.
  if (!request.context && !config_.user_source && config_.context.empty() &&
      request.target.find("velid-context") == std::string::npos) {
    return serve(request);
  }
  auto resolved = resolve_context(request);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // From here on `resolved` replaces the original request. The checks, the group run and the final
  // `serve` must all see the same resolved context, so do not pass `request` to them.
  auto checks = authorising_checks(*resolved);
  if (!checks) return std::unexpected(std::move(checks.error()));
  if (checks->empty()) return serve(*resolved);
  // The checks run together, as one group, before the read is served.
  write::WriteGroup group;
  for (auto& check : *checks) {
    if (auto pushed = group.push(velid_webdata_ir::group::GroupMember{std::move(check), {}, 0, {}}, "", std::nullopt);
        !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
  }
  auto ran = write::run_group(*this, group, *resolved);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A group can run and still hold a failed member, so both results are tested: `ran` for the run
  // itself, then `first_error` for the checks. The read is not started if either fails.
  if (const auto* failed = ran->first_error()) return std::unexpected(authorising_error(*failed));
  return serve(*resolved);
}

std::expected<std::string, ODataError> Engine::whole_page_link(std::string_view path,
                                                               std::span<const std::string> parts,
                                                               const lower::Collection& page,
                                                               const std::vector<json::Row>& rows,
                                                               std::optional<std::size_t> keyset_column) const {
  // `rows` must already be cut to the page, since both its size and its last row feed the link.
  // For an empty page no cursor is passed, as `rows.back()` would have no row to refer to.
  const paging::NextPage plan = next_page(path, parts, page, rows.size(), keyset_column);
  return plan.link(rows.empty() ? std::nullopt : paging::NextPage::cursor_of(rows.back(), plan.columns));
}

std::expected<ReadPlan, ODataError> Engine::plan_read(const Request& request, const Prepared& prepared) const {
  const velid_webdata_rewrite::policy::Context policy_context = context_of(request);
  if (const auto* set = catalog_.set(prepared.target.set())) {
    // The selected names are checked against the caller's policy before lowering, so a refusal
    // here comes before any plan is built. A target whose set is not in the catalog skips this
    // check.
    if (auto ok = check_selected(*set, prepared.query.query, policy_context); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  const auto* addressed = catalog_.set(prepared.target.set());
  const lower::Request lowering{prepared.target, prepared.query.query, prepared.query.aliases, true,
                                addressed != nullptr && addressed->reads.keyset.has_value()};
  auto read = lower::lower_with(config_, catalog_, lowering, prepared.negotiated.max_page_size);
  if (!read) return std::unexpected(std::move(read.error()));
  // `property_response` handles a property of one entity. A property target on a collection has no
  // writer path, so it is stopped here as a bug.
  if (const auto* c = read->collection(); c != nullptr && c->shape.target.kind == lower::ShapeTarget::Kind::Property) {
    return std::unexpected(ODataError::bug("a property of a collection reached the writer"));
  }
  if (auto ok = default_fetch_criteria(request, read->plan, read->root); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // From here on a request that asks for explain reports gets one: the plan
  // as far as it got when a step fails, with placements when planning succeeds.
  const auto unplanned = [&](ODataError error) {
    if (request.explain)
      request.explain->push(velid_webdata_observe::report::ExplainReport::logical(read->plan, read->root));
    return std::unexpected(std::move(error));
  };
  // The caller's policy is applied to the plan as lowered, before views are expanded. The reads
  // that the expansion adds are secured separately in `expand_secured`.
  if (auto ok = secure(read->plan, read->root, policy_context); !ok) return unplanned(std::move(ok.error()));
  if (views_) {
    // The sets that are views read as the plans they stand for, secured for the caller.
    velid_webdata_rewrite::view::ViewContext context;
    context.root_scan = velid_webdata_rewrite::view::leaf_scan(read->plan, read->root);
    context.names = selected_names(prepared.query.query.select);
    if (const auto* binding = read_binding(request.target, catalog_)) context.label = binding->name;
    if (auto ok = expand_secured(read->plan, read->root, context, &policy_context); !ok) {
      return unplanned(std::move(ok.error()));
    }
  }

  // Validation comes after the policy and view rewrites, so it covers the plan that will be
  // planned and not just the one lowering produced. Its result is then required by `planner.plan`.
  auto validated = velid_webdata_validate::validate::validate(read->plan, read->root, catalog_, config_.limits);
  if (!validated) {
    namespace v = velid_webdata_validate::validate;
    const auto& errors = validated.error();
    // Too deep an expand is something the client asked for, so it answers 400 and wins over other
    // errors found beside it. If it is absent, the remaining errors mean lowering or a rewrite
    // built a bad plan.
    const auto deep = std::find_if(errors.begin(), errors.end(), [](const v::ValidationError& e) {
      return e.kind.kind == v::ValidationErrorKind::Kind::ExpandTooDeep;
    });
    if (deep != errors.end()) {
      return unplanned(ODataError::make(400, "QueryTooExpensive", v::to_string(*deep)).with_target("$expand"));
    }
    std::string detail;
    for (const auto& e : errors) detail += (detail.empty() ? "" : "; ") + v::to_string(e);
    return unplanned(ODataError::bug("the request lowered to an invalid plan: " + detail));
  }
  const velid_webdata_planner::Planner planner{*this,
                                               catalog_,
                                               {},
                                               std::max<std::uint32_t>(config_.emit_limit, 1),
                                               static_cast<std::uint8_t>(config_.refuse_unbounded ? 2 : 1),
                                               false,
                                               velid_webdata_residual::regex_compiles};
  auto planned = planner.plan(read->plan, read->root, *validated);
  if (!planned) return unplanned(plan_refusal(planned.error(), read->plan));
  // The success report is pushed before `read` and `planned` are moved into the result, as it
  // needs both.
  if (request.explain) {
    request.explain->push(velid_webdata_observe::report::ExplainReport::read(read->plan, read->root, *planned));
  }
  // Two tests are needed: the observer pointer may be null, and the callable behind it may be
  // empty.
  if (pushdown_observer_ && *pushdown_observer_) (*pushdown_observer_)(planned->summary);
  ReadPlan out;
  out.read = std::move(*read);
  out.graph = std::make_shared<const velid_webdata_planner::Planned>(std::move(*planned));
  // An error from here is returned without `unplanned`: the explain report has been pushed
  // already, and `read` has been moved from.
  if (auto ok = after_planning(request, prepared, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, ODataError> Engine::after_planning(const Request& request, const Prepared& prepared,
                                                       ReadPlan& read) const {
  const bool unbounded = !read.graph->unbounded.empty();
  // Skips the fingerprint when no feature needs it. A plan with unbounded parts is still recorded
  // when both the timeout block and the statistics are off.
  if (!timeout_block_ && !shape_stats_ && !unbounded) return {};
  std::optional<std::uint64_t> shape;
  // Failure to compute an identity does not fail the read. `shape` stays empty, the statistics
  // step is skipped, and the guard and the unbounded record are given the empty value.
  if (auto id = velid_webdata_fingerprint::fingerprint::shape_id(read.read.plan, read.read.root)) shape = *id;
  if (timeout_block_) {
    const ir::exec::TimeSpan budget = limits_until(request.deadline).budget;
    const auto left = std::chrono::seconds(budget.secs) + std::chrono::nanoseconds(budget.nanos);
    // The remaining budget is turned into a point in time. If adding it to the current time
    // overflows, `checked_add` gives no value, so the guard is told of no deadline.
    const std::optional<platform::runtime::Instant> deadline = platform::runtime::checked_add(
        platform::runtime::now(), std::chrono::duration_cast<platform::runtime::Duration>(left));
    auto guard = timeout_block_->guard(request.principal, read.read.plan, read.read.root, shape, *read.graph, deadline);
    // A refusal ends the read here, before a statistics slot is claimed for it. Success may still
    // hold no guard, in which case `read.guard` stays empty and `serve` passes a null pointer on.
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (*guard) read.guard = std::move(**guard);
  }
  if (shape_stats_ && shape) {
    // Records that a lookup took place, apart from what `claim` returned, since both values are
    // passed to `read_probe` later.
    read.shape_looked_up = true;
    // The shape text is passed as a callable, so the cache key is built only if `claim` asks for
    // it. Without a key the text is empty.
    read.shape_slot = shape_stats_->claim(*shape, prepared.target.set(), [&] {
      auto key = velid_webdata_fingerprint::canon::cache_key(read.read.plan, read.read.root);
      return key ? key->shape_text() : std::string();
    });
  }
  if (unbounded) unbounded_->record(shape, prepared.path, read.graph->unbounded);
  return {};
}

std::expected<StreamingResponse, ODataError> Engine::serve(const Request& request) const {
  const Split parts = split_target(request.target);
  // Trimming affects just this comparison; `prepare` still receives the request with its target
  // unchanged. The percent-encoded spelling `%24all` is accepted as well.
  const std::string_view trimmed = trim_slashes(parts.path);
  if (request.method == request::Method::Get && (trimmed == "$all" || trimmed == "%24all")) {
    return all_page(request, parts.query);
  }
  // The clock is read before `prepare`, so preparation counts towards the measured time, and it is
  // not read at all when statistics are off.
  const std::optional<platform::runtime::Instant> started =
      shape_stats_ ? std::optional(platform::runtime::now()) : std::nullopt;
  auto prepared = prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A function call leaves the pipeline here: it is not lowered or planned by `plan_read` and goes
  // to its own handler with the prepared query.
  if (const auto* op = std::get_if<path::Operation>(&prepared->target.form))
    return ops::serve_function(*this, request, *op, prepared->query);
  auto planned = plan_read(request, *prepared);
  // The hint is tried on planning errors alone. It uses the request's target, because the error
  // itself does not say which binding was read.
  if (!planned) return std::unexpected(binding_hint(std::move(planned.error()), request.target, catalog_));
  if (started) {
    planned->started = started;
    planned->planned_at = platform::runtime::now();
  }
  // The raw pointer borrows from `planned`, which lives to the end of this function. The streaming
  // path outlives that, so it copies the owning pointer into the body's state.
  const timeout_block::TimeoutGuard* guard = planned->guard.get();

  ir::exec::ExecContext ctx;
  if (request.principal) ctx.principal = *request.principal;
  ctx.limits = limits_until(request.deadline);
  auto stream = exec::start(planned->graph->graph, backends_, ctx, guard);
  if (!stream) return std::unexpected(std::move(stream.error()));

  std::vector<std::string> applied;
  if (auto echo = prefer::include_annotations_applied(request.prefer ? std::optional<std::string_view>(*request.prefer)
                                                                     : std::nullopt)) {
    applied.push_back(std::move(*echo));
  }
  const auto* addressed = catalog_.set(prepared->target.set());
  // Chooses between the two ways to answer. Streaming gives the stream away to the body; the whole
  // answer borrows it, as it is drained before this function returns.
  if (!whole_body_note(planned->read, prepared->negotiated, addressed)) {
    return stream_collection(*prepared, *planned, std::move(*stream), std::move(applied));
  }
  return answer_whole(request, *prepared, *planned, **stream, std::move(applied));
}

std::expected<StreamingResponse, ODataError> Engine::stream_collection(
    const Prepared& prepared, const ReadPlan& planned, std::unique_ptr<velid_webdata_exec::stream::GraphStream> stream,
    std::vector<std::string> applied) const {
  const Negotiated& negotiated = prepared.negotiated;
  const json::Writer writer{config_.root, negotiated.metadata, negotiated.ieee754_compatible,
                            config_.short_control_names && negotiated.version == "4.01"};
  StreamingResponse out;
  out.headers.emplace_back("Content-Type", json_type(negotiated.ieee754_compatible, negotiated.metadata));
  out.headers.emplace_back("OData-Version", std::string(negotiated.version));
  const lower::Collection& c = *planned.read.collection();
  // The page size is echoed when the client asked for one and the lowered page has one. The value
  // is the size actually used, which need not be the one requested.
  if (c.page_size && negotiated.max_page_size) {
    applied.insert(applied.begin(), "odata.maxpagesize=" + std::to_string(*c.page_size));
  }
  if (!applied.empty()) out.headers.emplace_back("Preference-Applied", joined_applied(applied));
  auto next = next_page(prepared.path, prepared.query.items, c, c.page_size.value_or(0),
                        keyset_at(catalog_.set(prepared.target.set()), c));
  // The state keeps the planned graph, the stream and the guard alive, since rows are still pulled
  // after this function and the locals of `serve` are gone.
  body::BodyState state{
      writer,       c.shape, c.page_size, std::move(next), c.count, {}, planned.graph, std::move(stream), planned.guard,
      std::nullopt,  // the probe, once the look-ahead is queued
  };
  // A failure that comes at once is answered as the error it is, before any header.
  while (state.ahead.size() < kLookAhead) {
    velid_webdata_exec::stream::Item item = state.stream->next();
    // An empty `item` is the end of the stream, while a filled one may hold an error. An error
    // among the items pulled here can still choose the response status; a later one surfaces from
    // the body, when the headers are already set.
    if (item && !*item) return std::unexpected(exec::noted(item->error(), planned.guard.get()));
    const bool row = item && std::holds_alternative<ir::fragment::Row>(**item);
    // The item that ends the loop is queued too, so the body sees it in its place. Three rows and
    // then a trailer leave four items in `ahead`; a long stream leaves 1000, and the rest is
    // pulled on demand.
    state.ahead.push_back(std::move(item));
    if (!row) break;
  }
  // The read waited until its first rows were queued.
  state.probe = shape_stats::read_probe(shape_stats_, planned.started, planned.planned_at, planned.shape_looked_up,
                                        planned.shape_slot);
  // The callable holds the body through a shared pointer, so copies of it continue one stream and
  // do not each start their own.
  out.body = [b = std::make_shared<body::CollectionBody>(std::move(state))] { return b->next(); };
  return out;
}

std::expected<StreamingResponse, ODataError> Engine::answer_whole(const Request& request, const Prepared& prepared,
                                                                  const ReadPlan& planned,
                                                                  velid_webdata_exec::stream::GraphStream& stream,
                                                                  std::vector<std::string> applied) const {
  const Negotiated& negotiated = prepared.negotiated;
  const lower::Lowered& read = planned.read;
  auto collected = exec::finish(stream, planned.guard.get());
  if (!collected) return std::unexpected(std::move(collected.error()));
  // Taken once the stream has been drained, so waiting for the rows falls within the read's
  // measured time and writing the body does not.
  const auto probe = shape_stats::read_probe(shape_stats_, planned.started, planned.planned_at, planned.shape_looked_up,
                                             planned.shape_slot);
  std::vector<json::Row> rows = std::move(collected->rows);
  // Saved before the page is cut, because the statistics want the rows read, including one past
  // the page's end.
  const std::uint64_t rows_read = rows.size();
  const std::optional<std::uint64_t> total = collected->trailer.count;
  const json::Writer writer{config_.root, negotiated.metadata, negotiated.ieee754_compatible,
                            config_.short_control_names && negotiated.version == "4.01"};

  Response r;
  if (std::holds_alternative<lower::CountOnly>(read.kind)) {
    // A count is answered from the stream's trailer and not from the number of rows, so a missing
    // trailer count is a bug and not zero.
    if (!total) return std::unexpected(ODataError::bug("the engine reported no count"));
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = std::to_string(*total);
  } else if (const auto* entity = std::get_if<lower::Entity>(&read.kind);
             entity != nullptr && entity->optional && rows.empty()) {
    // A single-valued navigation that leads nowhere: no content, not a missing entity.
    r.status = 204;
  } else if (entity != nullptr) {
    auto answered =
        entity_response(writer, entity->shape, rows, json_type(negotiated.ieee754_compatible, negotiated.metadata));
    if (!answered) return std::unexpected(std::move(answered.error()));
    r = std::move(*answered);
  } else {
    const lower::Collection& c = *read.collection();
    std::optional<std::string> next;
    // More rows than the page size mean there is a next page. With a size of 50 and 51 rows read,
    // the last is dropped and the link is built from the 50th; exactly 50 rows give no link.
    if (c.page_size && rows.size() > *c.page_size) {
      rows.resize(*c.page_size);
      // Has to follow the cut, since it inspects the last row that will be sent.
      auto keyset = keyset_cursor(catalog_.set(prepared.target.set()), c, rows);
      if (!keyset) return std::unexpected(std::move(keyset.error()));
      auto link = whole_page_link(prepared.path, prepared.query.items, c, rows, *keyset);
      if (!link) return std::unexpected(std::move(link.error()));
      next = std::move(*link);
    }
    if (c.count && !total) return std::unexpected(ODataError::bug("the engine reported no count for $count=true"));
    r.headers.emplace_back("Content-Type", json_type(negotiated.ieee754_compatible, negotiated.metadata));
    if (c.page_size && negotiated.max_page_size) {
      r.headers.emplace_back("Preference-Applied", "odata.maxpagesize=" + std::to_string(*c.page_size));
    }
    // The total is passed on just when the client asked for `$count`, even if the trailer happens
    // to hold one.
    auto body = writer.collection(c.shape, rows, c.count ? total : std::nullopt, next);
    if (!body) return std::unexpected(std::move(body.error()));
    r.body = std::move(*body);
  }
  if (probe) {
    // What the answer holds: one count, the one entity read, or the page.
    std::uint64_t answered = rows_read;
    if (std::holds_alternative<lower::CountOnly>(read.kind)) {
      answered = 1;
    } else if (std::holds_alternative<lower::Entity>(read.kind)) {
      answered = rows_read > 0 ? 1 : 0;
    } else if (const auto* c = read.collection(); c != nullptr && c->page_size) {
      // The extra row counts as read but not as answered: 51 rows read for a page of 50 finish as
      // 51 and 50. A collection without a page size counts all its rows as answered.
      answered = std::min<std::uint64_t>(rows_read, *c->page_size);
    }
    probe->finish(rows_read, answered);
  }
  // The page size may already stand in the header, so the remaining preferences are merged into it
  // here. A 304 below leaves this header out again.
  merge_applied(r.headers, std::move(applied));
  const std::optional<std::string_view> note = whole_body_note(read, negotiated, catalog_.set(prepared.target.set()));
  // The comparison needs the finished response, as the ETag comes from the row that was read. A
  // match therefore saves sending the body, not the read itself.
  if (not_modified(request, r)) return not_modified_response(request, r, note);
  StreamingResponse out;
  out.headers = std::move(r.headers);
  out.headers.emplace_back("OData-Version", std::string(negotiated.version));
  out.body = StreamingResponse::whole(std::move(r.body));
  out.status = r.status;
  out.note = note;
  return out;
}

}  // namespace velid_webdata_odata::engine
