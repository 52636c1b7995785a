/*
 * Writes a JSON tree as text and words the refusal of an untyped operation result that an access
 * policy cannot be applied to.
 */
#include "velid-webdata/odata/ops.h"

namespace velid_webdata_odata::ops {

error::ODataError untyped_refused(std::string_view set, std::string_view operation) {
  const std::string s(set);
  return error::ODataError::internal("`" + std::string(operation) + "` of `" + s +
                                     "` returned an untyped result, which the access policy of `" + s +
                                     "` cannot be applied to; its result is refused");
}

// Appends to `out` without clearing it, so a value can be written into the middle of a larger
// text. The recursion goes as deep as the value is nested.
void write_json(std::string& out, const Json& json) {
  switch (json.kind) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += json.boolean ? "true" : "false"; return;
    // The stored text is copied without passing through a floating-point type, so 1.10 keeps its
    // zero and a long integer all its digits.
    case Json::Kind::Number: out += json.text; return;
    case Json::Kind::String: error::push_json_string(out, json.text); return;
    case Json::Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < json.elements.size(); ++i) {
        if (i) out += ',';
        write_json(out, json.elements[i]);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      out += '{';
      for (std::size_t i = 0; i < json.members.size(); ++i) {
        if (i) out += ',';
        error::push_json_string(out, json.members[i].name);
        out += ':';
        write_json(out, json.members[i].value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace velid_webdata_odata::ops
