/*
 * Turns the engine's answers to its own calls back into values and errors, reads parameter
 * literals from URLs, and runs a declared action inside a write group. The readers take text
 * through the catalog's JSON parser and decide themselves what malformed input means. The action
 * call reports only success or failure to the group and leaves its full outcome in the shared
 * `Answer`.
 */
#include "velid-webdata/odata/unit.h"

#include "velid-webdata/odata/engine.h"

#include <string>
#include <utility>

namespace velid_webdata_odata::unit {

using velid_webdata_catalog::json_doc::Json;

namespace {

// Null stands for a missing object, a missing member or one that is not a string, so callers can
// chain lookups unchecked. The pointer is into `object` and lasts no longer than it.
const std::string* text_of(const Json* object, std::string_view name) {
  if (object == nullptr || object->kind != Json::Kind::Object) return nullptr;
  const Json* m = object->member(name);
  return m != nullptr && m->kind == Json::Kind::String ? &m->text : nullptr;
}

}  // namespace

std::expected<Json, error::ODataError> parse_body(const engine::request::Response& response) {
  auto parsed = velid_webdata_catalog::json_doc::parse(response.body);
  if (!parsed || parsed->kind != Json::Kind::Object) {
    return std::unexpected(error::ODataError::bug("an engine call returned a body that is not a JSON object"));
  }
  return std::move(*parsed);
}

// Never fails itself: a body that is not JSON, or has no `error` object, still gives an error with
// the response's status and the fallback code and message.
error::ODataError error_of(const engine::request::Response& response) {
  auto parsed = velid_webdata_catalog::json_doc::parse(response.body);
  const Json* e = parsed && parsed->kind == Json::Kind::Object ? parsed->member("error") : nullptr;
  const std::string* message = text_of(e, "message");
  auto out = error::ODataError::with_status(response.status, "InternalError",
                                            message != nullptr ? *message : std::string("the call failed"));
  if (const std::string* code = text_of(e, "code")) out = std::move(out).with_code(*code);
  if (const std::string* target = text_of(e, "target")) out = std::move(out).with_target(*target);
  const Json* details = e != nullptr && e->kind == Json::Kind::Object ? e->member("details") : nullptr;
  if (details != nullptr && details->kind == Json::Kind::Array) {
    // An element that is not an object still adds a detail, with its fields left at their
    // defaults.
    for (const Json& d : details->elements) {
      error::ErrorDetail detail;
      if (const std::string* c = text_of(&d, "code")) detail.code = *c;
      if (const std::string* m = text_of(&d, "message")) detail.message = *m;
      if (const std::string* t = text_of(&d, "target")) detail.target = *t;
      out = std::move(out).with_detail(std::move(detail));
    }
  }
  if (const auto etag = response.header("ETag")) out = std::move(out).with_header("ETag", std::string(*etag));
  return out;
}

Json url_literal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string out;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Skips the second quote of a doubled pair: the literal '''' has two quotes inside and gives
      // one.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return Json::string(std::move(out));
  }
  if (auto parsed = velid_webdata_catalog::json_doc::parse(text)) return std::move(*parsed);
  return Json::string(std::string(text));
}

std::expected<velid_webdata_ir::group::GraphOutput, velid_webdata_ir::fragment::BackendError> ActionCall::run(
    const velid_webdata_ir::exec::ExecContext& /*context*/, std::uint32_t attempt) const {
  const std::optional<std::string_view> bound = key ? std::optional<std::string_view>(*key) : std::nullopt;
  auto outcome = engine->run_declared(*handler, set.view(), index, bound, params, request, attempt, true);
  const bool ok = outcome.has_value();
  // Stored on success and failure alike, because the group's error below is a fixed text and the
  // real one can be had only from this slot.
  answer->store(std::move(outcome));
  if (!ok) return std::unexpected(velid_webdata_ir::fragment::BackendError::other("velid-operation-failed"));
  return velid_webdata_ir::group::GraphOutput{};
}

}  // namespace velid_webdata_odata::unit
