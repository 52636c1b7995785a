#include "velid-webdata/odata/unit.h"

#include <string>
#include <utility>

namespace velid_webdata_odata::unit {

using velid_webdata_catalog::json_doc::Json;

namespace {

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

}  // namespace velid_webdata_odata::unit
