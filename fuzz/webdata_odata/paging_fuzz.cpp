// Skip tokens, If-None-Match values, Velid-Context texts and typed JSON values
// arrive from outside. Whatever the bytes, a skip token decodes to a state of
// this request or to the one refusal of an invalid token, and an accepted
// offset token encodes back to itself; a condition parses or is ignored; a
// context text gives typed members or one client error; a decimal text gives
// a value or one message, never a text built past its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "velid-webdata/catalog/values.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/paging.h"
#include "velid-webdata/odata/write/stored.h"

namespace odata = velid_webdata_odata;
namespace values = velid_webdata_catalog::values;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void skip_token(std::string_view token) {
  constexpr std::string_view kKey = "Items?$select=Id";
  auto resumed = odata::paging::decode_resume(token, kKey);
  if (!resumed) {
    check(resumed.error().status() == 400 && resumed.error().message() == "$skiptoken is not valid for this request");
  } else if (const auto* offset = std::get_if<odata::paging::Offset>(&*resumed)) {
    check(odata::paging::base64url_decode(odata::paging::encode({offset->top, offset->skip}, kKey)) ==
          odata::paging::base64url_decode(token));
  }
  (void)odata::paging::decode_keyset(token, kKey);
}

void context_text(std::string_view text) {
  velid_webdata_catalog::config::RequestContext declared;
  declared.values = {
      {velid_webdata_ir::shared_str::SharedStr("tenant"),
       velid_webdata_ir::types::ScalarType::of(velid_webdata_ir::types::ScalarType::Kind::String), std::nullopt, false},
      {velid_webdata_ir::shared_str::SharedStr("limit"), velid_webdata_ir::types::ScalarType::decimal(10, 2),
       std::nullopt, false}};
  auto typed = odata::context::parse_context(declared, std::string(text));
  if (!typed) check(typed.error().status() == 400 || typed.error().status() == 431);
  if (typed) check(typed->size() <= odata::context::kMaxMembers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  skip_token(input);
  (void)odata::write::parse_condition(input);
  // The read's If-None-Match: a condition that parses accepts each of its own tags.
  if (const auto condition = odata::etag::Condition::parse(input)) {
    for (const std::string& tag : condition->tags) {
      check(condition->matches("W/\"" + tag + "\""));
    }
  }
  (void)odata::etag::unescape(input);
  context_text(input);
  auto decimal = values::value(velid_webdata_catalog::entity_set::EdmType::decimal(std::nullopt, std::nullopt),
                               values::JsonValue::string(input));
  if (!decimal) check(!decimal.error().empty());
  return 0;
}
