// An entity body of a write turned into typed property values, nested
// entities of owned navigations, delta entries and `@odata.bind` references.
// Nothing is read from a backend here. Members are visited in ascending byte
// order of their names; a body in which one object gives a member twice is
// refused whole (`read_json`). Type
// failures of single values are gathered in the caller's details list, every
// other fault ends the parse.
//
//   std::vector<ErrorDetail> details;
//   auto body = body::parse_entity(catalog, orders, R"({"Id":7,"Lines":[{"No":1}]})", details);
//   // body->values == {("Id", 7)}, body->navs == {("Lines", Entities{[{("No", 1)}]})}
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "strict-json/value.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/write/values.h"

namespace velid_webdata_odata::write::body {

using error::ErrorDetail;
using error::ODataError;
using velid_webdata_catalog::service_catalog::ServiceCatalog;

// Objects may nest this deep below the top one.
inline constexpr std::uint16_t kMaxDepth = 16;

struct EntityBody;

enum class RefAction : std::uint8_t { Add, Unlink, Delete };

struct RefEntry {
  std::string url;
  std::string key;
  RefAction action = RefAction::Add;
};

struct DeltaEntry {
  enum class Kind : std::uint8_t { Upsert, Removed };
  Kind kind = Kind::Upsert;
  std::optional<std::string> id;
  std::vector<EntityBody> body;  // exactly one
};

struct Entities {
  std::vector<EntityBody> items;  // empty: null or []
};
struct Delta {
  std::vector<DeltaEntry> entries;
};
struct Refs {
  std::vector<RefEntry> entries;
};
using NavPayload = std::variant<Entities, Delta, Refs>;

struct BoundRef {
  std::string url;
  std::string key;
  std::vector<SharedStr> columns;
  std::string target;
  SharedStr set;
};

struct EntityBody {
  ValueList values;
  std::vector<std::pair<SharedStr, NavPayload>> navs;
  std::vector<BoundRef> binds;
};

// How a body of an atomicity group's request reads an `@odata.bind` that
// names an entity an earlier request of the group creates ("$1"): the key
// values of that entity of `target` (a marker for a value the database
// assigns, bound when the group runs), or none when `url` names no such
// entity, which the reader then takes for an entity URL. A name of an
// entity of another set, or of one an earlier request deleted, is its error.
using ChainedBind =
    std::function<std::expected<std::optional<ValueList>, ODataError>(std::string_view url, const EntitySet& target)>;

// The JSON document of a request body read into `doc`, its root value; a
// text that is not JSON is 400 "the request body is not valid JSON: ...",
// and one in which an object, at any depth, gives a name twice (the same
// text once escapes are decoded: "Qty" and "Q\u0074y" are one name) is 400
// "`Qty` is given more than once in one object of the request body", its
// target the member's place ("Lines[0]/Qty").
std::expected<strict_json::BufferedValue, ODataError> read_json(strict_json::Document& doc, std::string_view text);

// `chained` (none outside an atomicity group) reads the binds that name
// entities earlier requests of the group create.
std::expected<EntityBody, ODataError> parse_entity(const ServiceCatalog& catalog, const EntitySet& set,
                                                   std::string_view text, std::vector<ErrorDetail>& details,
                                                   const ChainedBind* chained = nullptr);
std::expected<EntityBody, ODataError> entity(const ServiceCatalog& catalog, const EntitySet& set,
                                             const strict_json::BufferedValue& object, const std::string& prefix,
                                             std::uint16_t depth, std::vector<ErrorDetail>& details,
                                             const ChainedBind* chained = nullptr);
// The key text of the entity of `set` the URL addresses; absolute and
// relative URLs alike, only the segments from the set's name on count.
std::expected<std::string, std::string> entity_in_url(const ServiceCatalog& catalog, const EntitySet& set,
                                                      std::string_view url);

}  // namespace velid_webdata_odata::write::body
