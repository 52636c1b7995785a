// The OData JSON form of read results: typed values, entities and collection
// bodies, written straight into one text buffer (no document tree).
//
//   Writer w{"tavric", Metadata::Minimal, false};
//   w.collection(shape, rows, std::nullopt, std::nullopt);
//   // {"@odata.context":"tavric/$metadata#Items","value":[{"Code":"a","Qty":2}]}
//
// A row whose hidden-field flag cells hold true names those fields in
// "@VelidData.Hidden" before its properties; a `$ref` read writes each
// entity as its id alone. A row of rollup levels leaves out the rollup
// columns its "$rolled" mask marks as rolled up (bit i for the shape's
// i-th rollup name).
//
// A value is written by its declared Edm type: Int64 and Decimal become JSON
// strings under IEEE754Compatible, doubles keep a ".0" when integral and
// write NaN and the infinities as strings, dates and times as their
// canonical texts (a date-time with an offset of whole minutes in local
// time, any other in UTC with "Z"), binary as base64url; an encoded property
// is its key codec's external text. A value its type cannot hold, or one its
// codec cannot write, fails the body rather than being sent altered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/operation.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/lower.h"

namespace velid_webdata_odata::json {

enum class Metadata : std::uint8_t { Minimal, None, Full };

using Row = std::vector<velid_webdata_ir::value::Value>;

// The member names of one response shape, encoded once (a string literal and
// its ":") and used for every row: the control information the metadata
// level writes, each selected column with its type annotation under full
// metadata, the navigation links and, nested, each expanded navigation's own.
struct Plan {
  struct Col {
    std::string key;                        // "\"Name\":"
    std::optional<std::string> annotation;  // "\"Name@odata.type\":\"#Int64\"," (full metadata)
    std::optional<std::size_t> rollup;      // the position among the shape's rollup columns
    std::size_t cell = 0;
  };
  struct Expand {
    std::vector<Plan> nested;  // exactly one: the expanded level's plan
    std::string key;           // "\"Lines\":"
    std::string count_key;     // "\"Lines@odata.count\":"
  };
  std::optional<std::size_t> rolled_cell;  // the first "$rolled" column
  std::string context_key, id_key, etag_key, edit_link_key;
  std::vector<std::pair<std::string, std::string>> navigation_links;  // (encoded key, navigation name), full only
  std::vector<Expand> expands;
  std::optional<std::string> type_pair;  // "\"@odata.type\":\"#T\"" (full metadata, a shape with a type name)
  std::vector<Col> cols;
  // A selected column named by a path ("Address/City"): the columns are
  // written as nested objects, grouped by their leading segments.
  bool nested_paths = false;
};

struct Writer {
  std::string service_root;
  Metadata metadata = Metadata::Minimal;
  bool ieee754_compatible = false;
  // Control information named "@name" rather than "@odata.name" (a service
  // configured for it, answering OData 4.01).
  bool short_control_names = false;

  // "@odata.{name}", or "@{name}" with short control names.
  std::string control(std::string_view name) const;
  // Root, "/$metadata#", the set, the select list in parentheses when $select
  // was given, "/$entity" for one entity; for a `$ref` read
  // "/$metadata#Collection($ref)" or "/$metadata#$ref".
  std::string context_url(const lower::Shape& shape, bool entity) const;
  // Fails for a value its declared type cannot hold (an engine fault, logged)
  // and for an encoded value its codec cannot write (500 with the codec's text).
  std::expected<void, error::ODataError> value(std::string& out, const velid_webdata_ir::value::Value& v,
                                               const lower::EdmType& ty) const;
  // The text of a primitive value for `$value`: a string's own bytes, any
  // other value as `value` writes it without its enclosing quotes.
  std::expected<void, error::ODataError> raw_value(std::string& out, const velid_webdata_ir::value::Value& v,
                                                   const lower::EdmType& ty) const;
  // The body of one property read: the context (the entity's id and the
  // property, or the property's Edm type when the entity has no id), the
  // hidden-field annotation when `hidden`, then "value".
  std::expected<std::string, error::ODataError> property(const lower::Shape& shape, const Row& row, std::size_t col,
                                                         bool hidden) const;
  void count(std::string& out, std::uint64_t n) const;
  // The member names of a shape, for `entity_body` over each of its rows.
  Plan plan(const lower::Shape& shape) const;
  // One entity object of a planned shape; a top-level one (not `nested`)
  // starts with the context member.
  std::expected<void, error::ODataError> entity_body(std::string& out, const Plan& plan, const lower::Shape& shape,
                                                     const Row& row, bool nested) const;
  // One entity object; `top` adds the context member. Under full metadata it
  // also carries its type, id, edit link, the value types JSON cannot tell
  // and a link for each navigation it does not expand; aggregated rows have
  // a null id.
  std::expected<void, error::ODataError> entity(std::string& out, const lower::Shape& shape, const Row& row,
                                                bool top) const;
  // One expanded navigation of an entity: its count when asked, then the
  // related entity (or null) or the array of them. A cell of the wrong kind
  // is an engine fault.
  std::expected<void, error::ODataError> expanded(std::string& out, const lower::Shape& shape,
                                                  const lower::ShapeExpand& e, const Plan::Expand& plan, const Row& row,
                                                  bool& first) const;
  // The opening of a collection body: the context, the count when given first, then `"value":[`.
  std::string collection_head(const lower::Shape& shape, std::optional<std::uint64_t> count) const;
  // Its end: `]`, a count given last (a streamed body learns it after the rows), the next link.
  void collection_tail(std::string& out, std::optional<std::uint64_t> trailing_count,
                       const std::optional<std::string>& next_link) const;
  // An operation's result by its supplied type: null, a primitive checked
  // against its declared type, an object of the declared members (a Row), an
  // array of scalars (a Collection) or of objects (Rows). A value that does
  // not fit, or null in a required member, is a 500 naming the misfit.
  std::expected<void, error::ODataError> write_operation(std::string& out, const velid_webdata_ir::value::Value& v,
                                                         const velid_webdata_ir::operation::OperationType& ty) const;
  std::expected<void, error::ODataError> write_operation_row(
      std::string& out, const std::vector<velid_webdata_ir::value::Value>& row,
      const velid_webdata_ir::operation::OperationType& ty) const;
  // A whole collection body; a requested count is in the head.
  std::expected<std::string, error::ODataError> collection(const lower::Shape& shape, const std::vector<Row>& rows,
                                                           std::optional<std::uint64_t> total,
                                                           const std::optional<std::string>& next_link) const;
};

// The entity's id: the root, "/", the set and the key predicate in
// parentheses (the key's literal alone, or Name=literal pairs); none when the
// shape has no key or a key column is missing or null.
std::optional<std::string> entity_id(std::string_view service_root, const lower::Shape& shape, const Row& row);

}  // namespace velid_webdata_odata::json
