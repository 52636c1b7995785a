/*
 * Renders operation types and fields as debug text. The two methods call each other, so nested
 * objects unfold to any depth.
 */
#include "velid-webdata/ir/operation.h"

namespace velid_webdata_ir::operation {

std::string OperationType::debug_string() const {
  switch (kind) {
    case Kind::Scalar: return "Scalar(" + types::debug_string(scalar) + ")";
    case Kind::Object: {
      std::string out = "Object([";
      // Missing fields print like an empty list, "Object([])".
      if (fields) {
        for (std::size_t i = 0; i < fields->size(); ++i) {
          if (i) out += ", ";
          out += (*fields)[i].debug_string();
        }
      }
      return out + "])";
    }
    // A missing element type leaves the parentheses empty.
    case Kind::Collection: return "Collection(" + (element ? element->debug_string() : std::string()) + ")";
  }
  return {};
}

std::string OperationField::debug_string() const {
  // An absent default prints None, a present one Some(...).
  return "OperationField { name: \"" + name.str() + "\", ty: " + ty.debug_string() +
         ", optional: " + (optional ? "true" : "false") +
         ", default: " + (default_value ? "Some(" + value::debug_string(*default_value) + ")" : std::string("None")) +
         " }";
}

}  // namespace velid_webdata_ir::operation
