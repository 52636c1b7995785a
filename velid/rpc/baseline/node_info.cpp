/*
 * Builds the answer to "describe" in three steps: copy the identity out of the handle, merge the
 * pseudo services into the services text, then lay the node properties over the result. The merge
 * parses the stored JSON array, adds objects for names it does not list yet and writes the array
 * back as compact text with sorted keys. The last merge is remembered with its inputs, so
 * unchanged inputs skip the parsing. Properties come last, so a property named like the services
 * attribute replaces the merged text.
 */
#include "velid/rpc/baseline/node_info.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace velid::rpc::baseline {

namespace sb = platform::serial::baseline;

namespace {

using json = nlohmann::json;  // object keys in byte order

// Invalid UTF-8 becomes replacement characters, where the default error handler would throw.
std::string compact_sorted(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json sorted_pseudo_object(const std::string& name) {
  // Byte order of the keys is the fixed order of the object, so a sorted object writes the same text.
  return json::parse(list_pseudo_services({name}).front());
}

// Each branch tests the exact type, so a bool stays a `BoolValue` and is not turned into an
// integer.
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

// Array elements may come from configured text and have any shape. The string check has to precede
// `get_ref`, which throws on a type mismatch.
bool is_named(const json& element, const std::string& name) {
  if (!element.is_object()) return false;
  auto it = element.find("name");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

std::optional<std::string> merged_services_text(const std::string* stored, const std::vector<std::string>& pseudo) {
  json array = json::array();
  if (stored != nullptr) {
    // With the last argument false, bad JSON gives a discarded value and no exception. That case
    // and valid JSON that is no array, such as {}, both return none.
    array = json::parse(*stored, nullptr, false);
    if (array.is_discarded() || !array.is_array()) return std::nullopt;
  }
  // A name already listed (also by this merge) is not added again.
  for (const auto& name : pseudo) {
    const bool present = std::any_of(array.begin(), array.end(), [&name](const json& e) { return is_named(e, name); });
    if (!present) array.push_back(sorted_pseudo_object(name));
  }
  // Written anew even when no name was added, so spacing and key order of the stored text may
  // change: "[ ]" would come back as "[]".
  return compact_sorted(array);
}

namespace {

// Where the merged text goes: the first "velid.services" attribute, whether one
// exists and its text when its value is text; false when its value is no text.
struct ServicesSlot {
  // Three outcomes: no attribute (mergeable, null text), a text value (mergeable, pointer set), or
  // any other value (not mergeable).
  bool mergeable = true;
  std::vector<Attr>::iterator attr;
  // Points into the identity's attribute vector, so the slot must be used before that vector
  // changes.
  sb::TextValue* text = nullptr;
};

ServicesSlot services_slot(NodeIdentity& identity) {
  auto& attrs = identity.attributes;
  ServicesSlot slot;
  slot.attr = std::find_if(attrs.begin(), attrs.end(), [](const Attr& a) { return a.name == kServicesAttr; });
  if (slot.attr == attrs.end()) return slot;
  // An attribute with no value at all counts as no text as well.
  slot.text = slot.attr->value ? std::get_if<sb::TextValue>(&slot.attr->value->alt) : nullptr;
  slot.mergeable = slot.text != nullptr;  // a value that is no text stays as it is
  return slot;
}

// Call only with a mergeable slot. Null text then means that the attribute is absent; for a
// non-text value the append would create a second attribute of the same name.
void place(NodeIdentity& identity, const ServicesSlot& slot, std::string merged) {
  if (slot.text != nullptr) {
    slot.text->value = std::move(merged);
  } else {
    identity.attributes.push_back(Attr{std::string(kServicesAttr), Value{sb::TextValue{std::move(merged)}}});
  }
}

}  // namespace

// The same steps as in `assemble`, but without the memo.
void merge_pseudo_services(NodeIdentity& identity, const std::vector<std::string>& pseudo) {
  if (pseudo.empty()) return;
  const ServicesSlot slot = services_slot(identity);
  if (!slot.mergeable) return;
  auto merged = merged_services_text(slot.text != nullptr ? &slot.text->value : nullptr, pseudo);
  if (merged) place(identity, slot, std::move(*merged));
}

// One entry: the inputs of the last merge and its result, shared by copies of the `LiveNodeInfo`.
// A result of none is kept too, so text that is no array is not parsed again each time.
struct LiveNodeInfo::MergeMemo {
  std::mutex mu;
  // Tells a memo never written from one whose stored text is none.
  bool filled = false;
  std::optional<std::string> stored;  // none: no services attribute
  std::vector<std::string> pseudo;
  std::optional<std::string> merged;
};

LiveNodeInfo::LiveNodeInfo(NodeIdentityHandle identity, std::shared_ptr<LiveProperties> properties)
    : identity_(std::move(identity)), properties_(std::move(properties)), memo_(std::make_shared<MergeMemo>()) {}

std::optional<std::string> LiveNodeInfo::merged_text(const std::string* stored,
                                                     const std::vector<std::string>& pseudo) const {
  // A missing attribute matches only a held none, never an empty text.
  const auto same_stored = [stored](const std::optional<std::string>& held) {
    return stored == nullptr ? !held.has_value() : held.has_value() && *held == *stored;
  };
  {
    std::lock_guard lock(memo_->mu);
    if (memo_->filled && same_stored(memo_->stored) && memo_->pseudo == pseudo) return memo_->merged;
  }
  // Runs outside the lock so that a long merge does not hold up other callers. Two callers may do
  // the same merge at once, and the later one's entry stays.
  std::optional<std::string> merged = merged_services_text(stored, pseudo);
  std::lock_guard lock(memo_->mu);
  // Inputs and result are replaced under one lock, so a reader cannot pair the result of one merge
  // with the inputs of another.
  memo_->filled = true;
  memo_->stored = stored != nullptr ? std::optional<std::string>(*stored) : std::nullopt;
  memo_->pseudo = pseudo;
  memo_->merged = merged;
  return merged;
}

void lay_properties(NodeIdentity& identity, const NodeProperties& properties) {
  // An empty name or tag list means "not set" and keeps the configured value, so properties cannot
  // clear either.
  if (!properties.name.empty()) identity.node_name = properties.name;
  if (!properties.tags.empty()) identity.tags = properties.tags;
  for (const auto& [name, value] : properties.attributes) {
    auto& attrs = identity.attributes;
    // Only the first attribute of that name is replaced, at its position; later ones of the same
    // name stay.
    auto it = std::find_if(attrs.begin(), attrs.end(), [&name](const Attr& a) { return a.name == name; });
    if (it != attrs.end()) {
      *it = Attr{name, to_value(value)};
    } else {
      attrs.push_back(Attr{name, to_value(value)});
    }
  }
}

NodeIdentity LiveNodeInfo::assemble() const {
  // The identity and the names are read under separate locks, so a change between the two reads
  // can show in one and not in the other.
  NodeIdentity answer = identity_.get();
  const std::vector<std::string> pseudo = identity_.pseudo_services();
  if (!pseudo.empty()) {
    const ServicesSlot slot = services_slot(answer);
    if (slot.mergeable) {
      auto merged = merged_text(slot.text != nullptr ? &slot.text->value : nullptr, pseudo);
      if (merged) place(answer, slot, std::move(*merged));
    }
  }
  // Null properties skip the overlay. This step has to follow the merge for a property to win over
  // the merged text.
  if (properties_) lay_properties(answer, *properties_->load());
  return answer;
}

// Has no suspension point of its own, and the result always holds a value.
platform::runtime::Task<std::expected<NodeIdentity, error::Error>> LiveNodeInfo::describe() const {
  co_return assemble();
}

}  // namespace velid::rpc::baseline
