// The read pipeline of the engine front: parse, negotiate, lower, validate,
// plan, run, answer.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/observe/errors.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/expand.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/query.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_odata::engine {

namespace ir = velid_webdata_ir;
using error::ODataError;

namespace {

struct Split {
  std::string_view path;
  std::string_view query;
};

Split split_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A query part that only pages: $skip, $top and $skiptoken, in any case, with or without "$".
bool pages(std::string_view part) {
  std::string_view name = part.substr(0, part.find('='));
  std::string decoded = percent::decode(name).value_or(std::string(name));
  for (char& c : decoded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view n = decoded;
  if (n.starts_with('$')) n.remove_prefix(1);
  return n == "skiptoken" || n == "skip" || n == "top";
}

// The next page of an offset-paged read, as a link that restates the
// request's other options and asks for the rows after the ones sent.
std::string next_link(const ServiceConfig& config, std::string_view path, const std::vector<std::string>& parts,
                      const lower::Lowered& read, std::uint64_t sent) {
  std::string link = config.root + "/" + std::string(trim_slashes(path)) + "?";
  for (const std::string& part : parts) {
    if (pages(part)) continue;
    link += part;
    link += '&';
  }
  link += "$skip=" + std::to_string(read.skip + sent);
  if (read.top) link += "&$top=" + std::to_string(*read.top - sent);
  return link;
}

ODataError plan_refusal(const velid_webdata_planner::error::PlanError& e) {
  using K = velid_webdata_planner::error::PlanError::Kind;
  if (e.kind == K::UnboundedResidual) return ODataError::make(400, "QueryTooExpensive", e.to_string());
  auto event = velid_webdata_observe::errors::ErrorEvent::from_plan(e);
  event.status = 500;
  event.emit();
  return ODataError::internal("the request failed; the server log has the details");
}

struct Answer {
  std::vector<json::Row> rows;
  std::optional<std::uint64_t> count;
};

}  // namespace

std::expected<Response, ODataError> Engine::serve(const Request& request) const {
  const Split parts = split_target(request.target);
  const std::string_view trimmed = trim_slashes(parts.path);
  if (request.method == request::Method::Get && (trimmed == "$all" || trimmed == "%24all")) {
    return std::unexpected(ODataError::not_implemented("the read of every set is not supported by this service yet"));
  }
  auto prepared = prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const path::Target* target = &prepared->target;
  const query::ParsedQuery* query = &prepared->query;
  const Negotiated* negotiated = &prepared->negotiated;
  auto read = lower::lower_read(config_, catalog_, *target, *query, negotiated->max_page_size);
  if (!read) return std::unexpected(std::move(read.error()));

  auto validated = velid_webdata_validate::validate::validate(read->plan, read->root, catalog_, config_.limits);
  if (!validated) {
    std::string detail = "the lowered read does not validate:";
    for (const auto& e : validated.error()) detail += " " + velid_webdata_validate::validate::to_string(e) + ";";
    return std::unexpected(ODataError::bug(detail));
  }
  const velid_webdata_planner::Planner planner{*this,
                                               catalog_,
                                               {},
                                               std::max<std::uint32_t>(config_.emit_limit, 1),
                                               static_cast<std::uint8_t>(config_.refuse_unbounded ? 2 : 1),
                                               false,
                                               {}};
  auto planned = planner.plan(read->plan, read->root, *validated);
  if (!planned) return std::unexpected(plan_refusal(planned.error()));

  ir::exec::ExecContext ctx;
  if (request.principal) ctx.principal = *request.principal;
  ctx.limits = config_.limits;
  auto stream = velid_webdata_exec::run_graph_stream(planned->graph, backends_, ctx);
  if (!stream) return std::unexpected(exec::backend_error(stream.error()));
  auto out = velid_webdata_exec::collect(**stream);
  if (!out) return std::unexpected(exec::backend_error(out.error()));
  Answer answer{std::move(out->rows), out->trailer.count};

  const json::Writer writer{config_.root, negotiated->metadata, negotiated->ieee754_compatible};
  Response r;
  switch (read->kind) {
    case lower::ReadKind::Count: {
      if (!answer.count) return std::unexpected(ODataError::bug("the engine reported no count"));
      r.headers.emplace_back("Content-Type", "text/plain");
      r.body = std::to_string(*answer.count);
      break;
    }
    case lower::ReadKind::Entity: {
      if (answer.rows.empty()) {
        return std::unexpected(ODataError::not_found("no entity of `" + read->shape.set + "` has the requested key"));
      }
      if (answer.rows.size() > 1) {
        return std::unexpected(ODataError::internal("a key addressed more than one entity"));
      }
      r.headers.emplace_back("Content-Type", json_type(negotiated->ieee754_compatible, negotiated->metadata));
      if (auto ok = writer.entity(r.body, read->shape, answer.rows.front(), true); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      break;
    }
    case lower::ReadKind::Collection: {
      std::optional<std::string> next;
      if (read->page_size && answer.rows.size() > *read->page_size) {
        answer.rows.resize(*read->page_size);
        next = next_link(config_, prepared->path, query->items, *read, answer.rows.size());
      }
      if (read->count && !answer.count) {
        return std::unexpected(ODataError::bug("the engine reported no count for $count=true"));
      }
      r.headers.emplace_back("Content-Type", json_type(negotiated->ieee754_compatible, negotiated->metadata));
      if (read->page_size && negotiated->max_page_size) {
        r.headers.emplace_back("Preference-Applied", "odata.maxpagesize=" + std::to_string(*read->page_size));
      }
      auto body = writer.collection(read->shape, answer.rows, read->count ? answer.count : std::nullopt, next);
      if (!body) return std::unexpected(std::move(body.error()));
      r.body = std::move(*body);
      break;
    }
  }
  r.status = 200;
  r.headers.emplace_back("OData-Version", std::string(negotiated->version));
  return r;
}

}  // namespace velid_webdata_odata::engine
