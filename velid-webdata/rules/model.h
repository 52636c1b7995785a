// A rule the service declares over one database constraint of a source: when
// a write breaks that constraint, the client is told the rule (its name, its
// own message, the property it concerns) instead of the database's failure.
//
//   Rule r{"positive_qty", "Lines", "lines_qty_check", std::nullopt, "Qty"};
//   matching(rules, "Lines", "lines_qty_check");   // the rules of that source and constraint
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velid_webdata_rules::model {

struct Rule {
  std::string name;
  std::string source;      // the source the constraint belongs to
  std::string constraint;  // the constraint's name in the database
  std::optional<std::string> message;
  std::optional<std::string> target;  // the property path the rule concerns
};

// The rules of `source` whose constraint is `constraint` (exact texts), in order.
std::vector<const Rule*> matching(const std::vector<Rule>& rules, std::string_view source, std::string_view constraint);

}  // namespace velid_webdata_rules::model
