// One request as the engine front reads it, and the complete answer it gives.
// The caller owns the request; the front only reads it.
//
//   Request r = Request::get("/Items?$top=2");
//   r.accept = "application/json";
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "velid-webdata/catalog/refusal.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/rewrite/policy/gate.h"

namespace velid_webdata_observe::report {
class ExplainSink;
}

namespace velid_webdata_odata::engine::request {

using velid_webdata_catalog::refusal::Method;

struct Request {
  std::string target;  // path, optionally "?" and the query, optionally "#" and an ignored fragment
  std::optional<std::string> accept;
  std::optional<std::string> extra_header;  // carried, never read
  std::optional<std::string> prefer;
  std::optional<std::string> max_version;  // OData-MaxVersion
  std::optional<velid_webdata_ir::exec::Principal> principal;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  velid_webdata_rewrite::policy::gate::RequestFacts facts;
  std::optional<std::string> context;  // the raw "Velid-Context" header
  // Where the explain reports of this request's plans go; copies of the
  // request share it. None: no reports are built.
  std::shared_ptr<velid_webdata_observe::report::ExplainSink> explain;
  // The moment by which the request must finish, on the runtime's clock.
  std::optional<platform::runtime::Instant> deadline;
  // The request's instant, as the time stamps of its writes hold it; the
  // wall clock's reading when absent.
  std::optional<std::chrono::system_clock::time_point> now;
  Method method = Method::Get;

  // A GET of `target` with nothing else set.
  static Request get(std::string_view target);
};

struct Response {
  std::vector<std::pair<std::string_view, std::string>> headers;  // names are static texts
  std::string body;
  std::uint16_t status = 200;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace velid_webdata_odata::engine::request
