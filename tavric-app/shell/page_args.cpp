#include "tavric-app/shell/page_args.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "tray-ipc/status.h"

namespace tavric_app::shell {

struct PageArgs::Parsed {
  nlohmann::json object;  // null when the arguments are not an object
};

namespace {

using nlohmann::json;

// How the decoder names a value it did not expect.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

}  // namespace

PageArgs::PageArgs(std::string command, std::string_view args_json, bool bytes)
    : command_(std::move(command)), bytes_(bytes), parsed_(std::make_unique<Parsed>()) {
  if (bytes_) return;
  json v = json::parse(args_json, nullptr, false);
  if (v.is_object()) parsed_->object = std::move(v);
}

PageArgs::~PageArgs() = default;
PageArgs::PageArgs(PageArgs&&) noexcept = default;

std::string PageArgs::failure(std::string_view key, const std::string& detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail;
}

namespace {

// The member, or the reply text of its absence.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::expected<const nlohmann::json*, std::string> PageArgs::lookup(std::string_view key) const {
  if (bytes_) {
    return std::unexpected(failure(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  return member(parsed_->object, key);
}

std::string PageArgs::missing(std::string_view key) const {
  return failure(key, "command " + command_ + " missing required key " + std::string(key));
}

PageArgs::Read<bool> PageArgs::boolean(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(failure(key, invalid_type(*v, "a boolean")));
  return v->get<bool>();
}

PageArgs::Read<std::optional<bool>> PageArgs::optional_boolean(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(failure(key, invalid_type(*v, "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

PageArgs::Read<std::string> PageArgs::text(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(failure(key, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

PageArgs::Read<std::optional<std::string>> PageArgs::optional_text(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(failure(key, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

PageArgs::Read<std::uint64_t> PageArgs::u64(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr) return std::unexpected(missing(key));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    return std::unexpected(failure(key, "invalid value: " + found(*v) + ", expected u64"));
  }
  return std::unexpected(failure(key, invalid_type(*v, "u64")));
}

PageArgs::Read<std::uint16_t> PageArgs::nonzero_u16(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_number_integer()) return std::unexpected(failure(key, invalid_type(*v, "a nonzero u16")));
  const bool fits = v->is_number_unsigned() && v->get<std::uint64_t>() >= 1 &&
                    v->get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max();
  if (!fits) return std::unexpected(failure(key, "invalid value: " + found(*v) + ", expected a nonzero u16"));
  return static_cast<std::uint16_t>(v->get<std::uint64_t>());
}

PageArgs::Read<tavric_tray_ipc::Route> PageArgs::route(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr) return std::unexpected(missing(key));
  auto route = tavric_tray_ipc::parse_route(v->dump());
  if (!route) return std::unexpected(failure(key, route.error()));
  return *route;
}

PageArgs::Read<tavric_tray_ipc::settings::Settings> PageArgs::settings(std::string_view key) const {
  const auto found_member = lookup(key);
  if (!found_member) return std::unexpected(found_member.error());
  const json* v = *found_member;
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(failure(key, invalid_type(*v, "struct Settings")));
  auto parsed = tavric_tray_ipc::settings::parse(v->dump());
  if (!parsed) return std::unexpected(failure(key, parsed.error()));
  return *parsed;
}

}  // namespace tavric_app::shell
