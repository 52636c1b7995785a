#include <cstddef>

#include "host/viewer_control/input/kind_reader.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace tavric_host::input::detail {

using strict_json::BufferedValue;
using strict_json::Error;
using strict_json::ValueKind;

strict_json::Result<std::size_t> read_unit_variant(BufferedValue value, std::initializer_list<std::string_view> names) {
  std::string_view name;
  BufferedValue content = value;
  bool has_content = false;
  switch (value.kind()) {
    case ValueKind::String: name = value.as_string(); break;
    case ValueKind::Object: {
      if (value.size() != 1) {
        return std::unexpected(Error::invalid_value(strict_json::unexpected::map, "map with a single key"));
      }
      auto member = *value.members().begin();
      name = member.key;
      content = member.value;
      has_content = true;
      break;
    }
    default: return std::unexpected(strict_json::record::type_error(value, "string or map"));
  }
  // The name is matched before the value is looked at.
  std::size_t index = 0;
  for (auto candidate : names) {
    if (candidate == name) break;
    ++index;
  }
  if (index == names.size()) return std::unexpected(Error::unknown_variant(name, names));
  if (has_content) {
    bool unit = content.is_null() || (content.kind() == ValueKind::Object && content.size() == 0);
    if (!unit) return std::unexpected(strict_json::record::type_error(content, "unit"));
  }
  return index;
}

}  // namespace tavric_host::input::detail
