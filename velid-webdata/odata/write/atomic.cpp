// The driver of an atomicity group: its writes planned, in order, into one
// write group that runs as one unit, so that all of them land or none does.
// A later request may address the entity an earlier one creates by the
// earlier request's number: `$1`, `$1/Name`.
//
//   auto answer = engine.handle_atomic({post("/Items", "{\"Name\":\"a\"}"), patch("$1", "{\"Name\":\"b\"}")});
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::write {

namespace {

using velid_webdata_catalog::refusal::Method;

struct Addressed {
  Request request;                       // its target read after the entity, when it names one
  std::optional<std::uint32_t> chained;  // the member that creates the entity
};

// A target "$n..." names the entity the n-th request before it creates.
std::expected<Addressed, ODataError> addressed(const Request& request, std::size_t position,
                                               const std::vector<std::optional<std::uint32_t>>& created) {
  Addressed out{request, std::nullopt};
  const std::string_view target = request.target;
  if (!target.starts_with('$')) return out;
  std::size_t n = 0;
  const char* begin = target.data() + 1;
  const char* end = target.data() + target.size();
  const auto [stop, ec] = std::from_chars(begin, end, n);
  const std::string_view rest(stop, static_cast<std::size_t>(end - stop));
  if (ec != std::errc() || stop == begin || !(rest.empty() || rest.front() == '/' || rest.front() == '?')) {
    // `$metadata`, `$batch` and the like address no entity; the write path says so.
    return out;
  }
  const std::string named(target.substr(0, target.size() - rest.size()));
  if (n == 0 || n > position) {
    return std::unexpected(
        ODataError::invalid_request("`" + named + "` names no earlier request of the atomicity group"));
  }
  if (!created[n - 1]) {
    return std::unexpected(ODataError::invalid_request("`" + named + "` names a request that creates no entity"));
  }
  out.request.target = std::string(rest);
  out.chained = created[n - 1];
  return out;
}

bool needs_context(const Engine& engine, const Request& request) {
  return !engine.config().context.empty() || engine.config().user_source || request.context ||
         request.target.find("velid-context") != std::string::npos;
}

std::expected<PlannedWrite, ODataError> plan_one(const Engine& engine, const Request& request, std::size_t position,
                                                 WriteGroup& group,
                                                 const std::vector<std::optional<std::uint32_t>>& created) {
  if (request.method == Method::Get) {
    return std::unexpected(ODataError::invalid_request("an atomicity group holds writes only"));
  }
  if (needs_context(engine, request)) {
    return std::unexpected(ODataError::not_implemented("request context values are not supported by this service yet"));
  }
  auto target = addressed(request, position, created);
  if (!target) return std::unexpected(std::move(target.error()));
  // Every request reads its entity first: a keyed write that gives way is
  // planned again on its own, which a group of several cannot do.
  auto planned = plan_write_into(engine, target->request, group, true, target->chained);
  if (!planned) return planned;
  if (planned->prepared) {
    return std::unexpected(
        ODataError::not_implemented("an action that answers while it is planned cannot join an atomicity group"));
  }
  return planned;
}

}  // namespace

std::expected<std::vector<PlannedWrite>, std::pair<std::size_t, ODataError>> plan_atomic(
    const Engine& engine, const std::vector<Request>& requests, WriteGroup& group) {
  std::vector<PlannedWrite> out;
  std::vector<std::optional<std::uint32_t>> created;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto planned = plan_one(engine, requests[i], i, group, created);
    if (!planned) return std::unexpected(std::make_pair(i, std::move(planned.error())));
    std::optional<std::uint32_t> creates;
    if (planned->created && planned->reread) {
      creates = planned->reread;
      group.chain.name("$" + std::to_string(i + 1), *creates);
    }
    created.push_back(creates);
    out.push_back(std::move(*planned));
  }
  return out;
}

engine::AtomicAnswer handle_atomic(const Engine& engine, const std::vector<Request>& requests) {
  engine::AtomicAnswer answer;
  const auto refused = [&](std::size_t at, const ODataError& e) {
    const ODataError dependent =
        ODataError::make(424, "FailedDependency", "another request of the same atomic group failed");
    for (std::size_t i = 0; i < requests.size(); ++i) {
      answer.responses.push_back(engine::error_response(requests[i], i == at ? e : dependent));
    }
    answer.failed = at;
    return answer;
  };
  if (requests.empty()) return answer;
  WriteGroup group;
  auto planned = plan_atomic(engine, requests, group);
  if (!planned) return refused(planned.error().first, planned.error().second);
  auto result = run_group(engine, group, requests.front());
  if (!result) return refused(0, result.error());
  answer.committed = result->committed;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Response r = write_response(engine, requests[i], group, (*planned)[i], *result);
    if (!answer.committed && !answer.failed && r.status != 424) answer.failed = i;
    answer.responses.push_back(std::move(r));
  }
  return answer;
}

}  // namespace velid_webdata_odata::write
