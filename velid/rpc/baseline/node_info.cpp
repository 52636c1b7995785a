#include "velid/rpc/baseline/node_info.h"

#include <nlohmann/json.hpp>

namespace velid::rpc::baseline {

namespace sb = platform::serial::baseline;

namespace {

using json = nlohmann::json;  // object keys in byte order

std::string compact_sorted(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json sorted_pseudo_object(const std::string& name) {
  // Byte order of the keys is the fixed order of the object, so a sorted object writes the same text.
  return json::parse(list_pseudo_services({name}).front());
}

Value to_value(const PropertyValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::int64_t>) return Value{sb::IntValue{x}};
        if constexpr (std::is_same_v<X, double>) return Value{sb::FloatValue{x}};
        if constexpr (std::is_same_v<X, bool>) return Value{sb::BoolValue{x}};
        if constexpr (std::is_same_v<X, std::string>) return Value{sb::TextValue{x}};
      },
      v);
}

bool is_named(const json& element, const std::string& name) {
  if (!element.is_object()) return false;
  auto it = element.find("name");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

void merge_pseudo_services(NodeIdentity& identity, const std::vector<std::string>& pseudo) {
  if (pseudo.empty()) return;
  auto& attrs = identity.attributes;
  auto it = std::find_if(attrs.begin(), attrs.end(), [](const Attr& a) { return a.name == kServicesAttr; });
  sb::TextValue* text = nullptr;
  json array = json::array();
  if (it != attrs.end()) {
    text = it->value ? std::get_if<sb::TextValue>(&it->value->alt) : nullptr;
    if (text == nullptr) return;  // a value that is no text stays as it is
    array = json::parse(text->value, nullptr, false);
    if (array.is_discarded() || !array.is_array()) return;
  }
  // A name already listed (also by this merge) is not added again.
  for (const auto& name : pseudo) {
    const bool present = std::any_of(array.begin(), array.end(), [&name](const json& e) { return is_named(e, name); });
    if (!present) array.push_back(sorted_pseudo_object(name));
  }
  if (text != nullptr) {
    text->value = compact_sorted(array);
  } else {
    attrs.push_back(Attr{std::string(kServicesAttr), Value{sb::TextValue{compact_sorted(array)}}});
  }
}

void lay_properties(NodeIdentity& identity, const NodeProperties& properties) {
  if (!properties.name.empty()) identity.node_name = properties.name;
  if (!properties.tags.empty()) identity.tags = properties.tags;
  for (const auto& [name, value] : properties.attributes) {
    auto& attrs = identity.attributes;
    auto it = std::find_if(attrs.begin(), attrs.end(), [&name](const Attr& a) { return a.name == name; });
    if (it != attrs.end()) {
      *it = Attr{name, to_value(value)};
    } else {
      attrs.push_back(Attr{name, to_value(value)});
    }
  }
}

NodeIdentity LiveNodeInfo::assemble() const {
  NodeIdentity answer = identity_.get();
  merge_pseudo_services(answer, identity_.pseudo_services());
  if (properties_) lay_properties(answer, *properties_->load());
  return answer;
}

platform::runtime::Task<std::expected<NodeIdentity, error::Error>> LiveNodeInfo::describe() const {
  co_return assemble();
}

}  // namespace velid::rpc::baseline
