/*
 * Prints operator names and checks a field and operator against a source's declaration.
 */
#include "velid-webdata/source_query/pushdown.h"

namespace velid_webdata_source_query::pushdown {

std::string_view name(Op op) {
  // Indexed by the enumerator's value, so the entries must keep the order of Op.
  static constexpr std::string_view n[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge", "In", "IsNull"};
  return n[static_cast<int>(op)];
}

bool Pushdown::allows(std::string_view field, Op op) const {
  if (!filter || filter->ops.count(op) == 0) return false;
  for (const auto& f : filter->fields) {
    if (f.view() == field) return true;
  }
  return false;
}

}  // namespace velid_webdata_source_query::pushdown
