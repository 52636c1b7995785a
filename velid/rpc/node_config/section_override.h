// One section of a remote override as a caller sends it and as the view lists
// it: the section's name and its settings as one JSON document text.
#pragma once

#include <string>

namespace velid::rpc::node_config {

struct SectionOverride {
  std::string section;
  std::string settings_json;

  bool operator==(const SectionOverride&) const = default;
};

}  // namespace velid::rpc::node_config
