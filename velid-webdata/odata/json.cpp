#include "velid-webdata/odata/json.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/crypto/base64.h"
#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::json {

namespace ir = velid_webdata_ir;
using K = lower::EdmType::Kind;
using VK = ir::value::Value::Kind;

namespace {

void quoted(std::string& out, std::string_view text) { error::push_json_string(out, text); }

void dbl(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"INF\"" : "\"-INF\"";
  } else {
    std::string text = ir::value::format_double(d);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    out += text;
  }
}

bool is_reference(const lower::Shape& shape) { return shape.target.kind == lower::ShapeTarget::Kind::Reference; }

// A key value as URL text: strings single-quoted with quotes doubled, typed
// literals without their prefix (durations and binaries keep it), all of it
// percent-encoded but for quotes and colons.
std::string key_literal(const ir::value::Value& v) {
  std::string text;
  switch (v.kind()) {
    case VK::Null: text = "null"; break;
    case VK::Boolean: text = v.as_bool() ? "true" : "false"; break;
    case VK::Int64: text = std::to_string(v.as_int64()); break;
    case VK::Double: text = ir::value::format_double(v.as_double()); break;
    case VK::String: {
      text = "'";
      for (const char c : v.as_string().view()) {
        text += c;
        if (c == '\'') text += '\'';
      }
      text += '\'';
      break;
    }
    case VK::Duration: text = "duration'" + ir::value::canonical_string(v).value_or("") + "'"; break;
    case VK::Binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      text = "binary'";
      if (const auto& bytes = v.as_binary()) {
        for (const std::uint8_t b : *bytes) {
          text += kHex[b >> 4U];
          text += kHex[b & 0xFU];
        }
      }
      text += '\'';
      break;
    }
    default: text = ir::value::canonical_string(v).value_or("null"); break;
  }
  std::string out = percent::encode(text);
  for (std::size_t at = 0; (at = out.find('%', at)) != std::string::npos;) {
    const std::string_view esc = std::string_view(out).substr(at, 3);
    if (esc == "%27" || esc == "%3A") {
      out.replace(at, 3, esc == "%27" ? "'" : ":");
    }
    ++at;
  }
  return out;
}

// The text of a key value of a column: an encoded key in its codec's text.
std::optional<std::string> key_text(const lower::EdmType& ty, const ir::value::Value& v) {
  if (ty.kind == K::Encoded && !v.is_null()) {
    auto text = ty.codec.encode(v);
    if (!text) return std::nullopt;
    return key_literal(ir::value::Value::string(*text));
  }
  return key_literal(v);
}

void hidden_annotation(std::string& out, const std::vector<std::string_view>& names) {
  out += "\"@VelidData.Hidden\":[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    quoted(out, names[i]);
  }
  out += ']';
}

}  // namespace

std::optional<std::string> entity_id(std::string_view service_root, const lower::Shape& shape, const Row& row) {
  if (shape.key_names.empty()) return std::nullopt;
  std::string predicate;
  for (const auto& name : shape.key_names) {
    const auto at = std::find_if(shape.cols.begin(), shape.cols.end(),
                                 [&](const lower::ShapeCol& c) { return c.prop.name == name; });
    const auto i = static_cast<std::size_t>(at - shape.cols.begin());
    if (at == shape.cols.end() || i >= row.size() || row[i].is_null()) return std::nullopt;
    auto text = key_text(at->prop.ty, row[i]);
    if (!text) return std::nullopt;
    if (!predicate.empty()) predicate += ',';
    if (shape.key_names.size() > 1) {
      predicate += name.view();
      predicate += '=';
    }
    predicate += *text;
  }
  std::string id(service_root);
  id += '/';
  id += shape.set_name.view();
  id += '(';
  id += predicate;
  id += ')';
  return id;
}

namespace {

// The items of a context URL's select list: the selected columns of an
// explicit $select, then each expanded navigation with its own list in
// parentheses. Empty when there is neither.
std::string select_list(const lower::Shape& shape) {
  std::string out;
  const auto item = [&out](std::string_view text) {
    if (!out.empty()) out += ',';
    out += text;
  };
  if (shape.is_explicit) {
    for (const lower::ShapeCol& c : shape.cols) {
      if (c.visible) item(c.prop.name.view());
    }
  }
  for (const lower::ShapeExpand& e : shape.expands) {
    item(e.name.view());
    out += '(';
    if (!e.shape.empty()) out += select_list(e.shape.front());
    out += ')';
  }
  return out;
}

}  // namespace

std::string Writer::context_url(const lower::Shape& shape, bool entity) const {
  if (is_reference(shape)) return service_root + (entity ? "/$metadata#$ref" : "/$metadata#Collection($ref)");
  std::string url = service_root + "/$metadata#" + shape.set_name.str();
  if (const std::string list = select_list(shape); !list.empty()) {
    url += '(';
    url += list;
    url += ')';
  }
  if (entity) url += "/$entity";
  return url;
}

void Writer::count(std::string& out, std::uint64_t n) const {
  if (ieee754_compatible) {
    out += '"' + std::to_string(n) + '"';
  } else {
    out += std::to_string(n);
  }
}

std::expected<void, error::ODataError> Writer::value(std::string& out, const ir::value::Value& v,
                                                     const lower::EdmType& ty) const {
  if (ty.kind == K::Encoded && v.kind() != VK::Null) {
    auto text = ty.codec.encode(v);
    if (!text)
      return std::unexpected(error::ODataError::bug("an encoded value cannot be written: " + text.error().to_string()));
    quoted(out, *text);
    return {};
  }
  switch (v.kind()) {
    case VK::Null: out += "null"; return {};
    case VK::Boolean: out += v.as_bool() ? "true" : "false"; return {};
    case VK::Int64: {
      if (ty.kind == K::Single || ty.kind == K::Double) {
        dbl(out, static_cast<double>(v.as_int64()));
        return {};
      }
      const std::string n = std::to_string(v.as_int64());
      const bool as_text = ieee754_compatible && (ty.kind == K::Int64 || ty.kind == K::Decimal);
      out += as_text ? '"' + n + '"' : n;
      return {};
    }
    case VK::Decimal: {
      const std::string n = ir::value::canonical_string(v).value_or("0");
      out += ieee754_compatible ? '"' + n + '"' : n;
      return {};
    }
    case VK::Double: dbl(out, v.as_double()); return {};
    case VK::String: quoted(out, v.as_string().view()); return {};
    case VK::Binary: {
      const auto& bytes = v.as_binary();
      const platform::crypto::ByteView view =
          bytes ? platform::crypto::ByteView(bytes->data(), bytes->size()) : platform::crypto::ByteView();
      quoted(out, platform::crypto::base64url_encode(view));
      return {};
    }
    default: break;
  }
  if (auto text = ir::value::canonical_string(v)) {
    quoted(out, *text);
  } else {
    out += "null";
  }
  return {};
}

std::expected<void, error::ODataError> Writer::raw_value(std::string& out, const ir::value::Value& v,
                                                         const lower::EdmType& ty) const {
  if (v.kind() == VK::String && ty.kind != K::Encoded) {
    out += v.as_string().view();
    return {};
  }
  std::string text;
  if (auto ok = value(text, v, ty); !ok) return ok;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    out += std::string_view(text).substr(1, text.size() - 2);
  } else {
    out += text;
  }
  return {};
}

std::expected<std::string, error::ODataError> Writer::property(const lower::Shape& shape, const Row& row,
                                                               std::size_t col, bool hidden) const {
  const lower::ShapeCol& c = shape.cols.at(col);
  std::string out = "{";
  if (metadata != Metadata::None) {
    std::string url = service_root + "/$metadata#";
    if (auto id = entity_id(service_root, shape, row)) {
      std::string_view rest = *id;
      if (rest.starts_with(service_root)) rest.remove_prefix(service_root.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      url += rest;
      url += '/';
      url += c.prop.name.view();
    } else {
      url += c.prop.ty.name();
    }
    out += "\"@odata.context\":";
    quoted(out, url);
    out += ',';
  }
  if (hidden) {
    hidden_annotation(out, {c.prop.name.view()});
    out += ',';
  }
  out += "\"value\":";
  if (auto ok = value(out, row.at(col), c.prop.ty); !ok) return std::unexpected(std::move(ok.error()));
  out += '}';
  return out;
}

namespace {

// The rollup levels a row of aggregated rows left out: the Int64 of its
// first "$rolled" cell, 0 without one.
std::uint64_t rolled_mask(const lower::Shape& shape, const Row& row) {
  if (shape.keys.empty()) return 0;
  for (std::size_t i = 0; i < shape.cols.size() && i < row.size(); ++i) {
    if (shape.cols[i].prop.name.view() != "$rolled") continue;
    return row[i].kind() == VK::Int64 ? static_cast<std::uint64_t>(row[i].as_int64()) : 0;
  }
  return 0;
}

// Whether `name` is a rollup column the row's level rolled up: its bit in the mask.
bool rolled_up(const lower::Shape& shape, std::uint64_t mask, std::string_view name) {
  if (mask == 0) return false;
  for (std::size_t k = 0; k < shape.keys.size(); ++k) {
    if (shape.keys[k].view() == name) return ((mask >> (k % 64)) & 1U) != 0;
  }
  return false;
}

}  // namespace

std::expected<void, error::ODataError> Writer::entity(std::string& out, const lower::Shape& shape, const Row& row,
                                                      bool top) const {
  if (row.size() != shape.cols.size() + shape.expand_nodes) {
    return std::unexpected(error::ODataError::bug("a row of " + shape.set_name.str() + " has " +
                                                  std::to_string(row.size()) + " cells, expected " +
                                                  std::to_string(shape.cols.size() + shape.expand_nodes)));
  }
  out += '{';
  bool first = true;
  if (top && metadata != Metadata::None) {
    out += "\"@odata.context\":";
    quoted(out, context_url(shape, true));
    first = false;
  }
  if (is_reference(shape)) {
    auto id = entity_id(service_root, shape, row);
    if (!id) return std::unexpected(error::ODataError::bug("a reference of " + shape.set_name.str() + " has no key"));
    if (!first) out += ',';
    out += "\"@odata.id\":";
    quoted(out, *id);
    out += '}';
    return {};
  }
  if (shape.etag_cols && !shape.etag_cols->empty() && metadata != Metadata::None) {
    if (!first) out += ',';
    first = false;
    out += "\"@odata.etag\":";
    quoted(out, etag::encode(*shape.etag_cols, row));
  }
  std::vector<std::string_view> hidden;
  for (const auto& [field, at] : shape.hidden_flags) {
    if (at < row.size() && row[at].kind() == VK::Boolean && row[at].as_bool()) hidden.push_back(field.view());
  }
  if (!hidden.empty()) {
    if (!first) out += ',';
    first = false;
    hidden_annotation(out, hidden);
  }
  const std::uint64_t rolled = rolled_mask(shape, row);
  for (std::size_t i = 0; i < shape.cols.size(); ++i) {
    if (!shape.cols[i].visible || rolled_up(shape, rolled, shape.cols[i].prop.name.view())) continue;
    if (!first) out += ',';
    first = false;
    quoted(out, shape.cols[i].prop.name.view());
    out += ':';
    if (auto ok = value(out, row[i], shape.cols[i].prop.ty); !ok) return ok;
  }
  for (const lower::ShapeExpand& e : shape.expands) {
    if (auto ok = expanded(out, shape, e, row, first); !ok) return ok;
  }
  out += '}';
  return {};
}

std::expected<void, error::ODataError> Writer::expanded(std::string& out, const lower::Shape& shape,
                                                        const lower::ShapeExpand& e, const Row& row,
                                                        bool& first) const {
  const std::size_t base = shape.cols.size();
  const auto bug = [&](const std::string& text) { return std::unexpected(error::ODataError::bug(text)); };
  const auto shown = [](const ir::value::Value* v) { return v != nullptr ? ir::value::debug_string(*v) : "missing"; };
  const ir::value::Value* cell = e.has_rows && base + e.ordinal < row.size() ? &row[base + e.ordinal] : nullptr;
  if (e.has_rows && (cell == nullptr || e.shape.empty())) return bug("`" + e.name.str() + "` expanded to missing");
  std::optional<std::uint64_t> count;
  if (e.count_mode == 0) {
    if (cell == nullptr || cell->kind() != VK::Rows) return bug("`" + e.name.str() + "` expanded to " + shown(cell));
    count = cell->as_rows().size();
  } else if (e.count_mode == 1) {
    const ir::value::Value* c =
        e.count_ordinal && base + *e.count_ordinal < row.size() ? &row[base + *e.count_ordinal] : nullptr;
    if (c == nullptr || c->kind() != VK::Row) return bug("the count cell of `" + e.name.str() + "` is " + shown(c));
    const auto& items = c->as_row();
    if (items.empty() || items.front().kind() != VK::Int64) {
      return bug("the count of `" + e.name.str() + "` is " + shown(c));
    }
    count = static_cast<std::uint64_t>(std::max<std::int64_t>(items.front().as_int64(), 0));
  }
  if (count) {
    if (!first) out += ',';
    first = false;
    quoted(out, e.name.str() + "@odata.count");
    out += ':';
    this->count(out, *count);
  }
  if (cell == nullptr) return {};
  if (!first) out += ',';
  first = false;
  quoted(out, e.name.view());
  out += ':';
  const lower::Shape& nested = e.shape.front();
  if (e.many) {
    if (cell->kind() != VK::Rows) return bug("`" + e.name.str() + "` expanded to " + shown(cell));
    out += '[';
    const auto& rows = cell->as_rows();
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k > 0) out += ',';
      if (auto ok = entity(out, nested, rows[k], false); !ok) return ok;
    }
    out += ']';
    return {};
  }
  if (cell->is_null()) {
    out += "null";
    return {};
  }
  if (cell->kind() != VK::Row) return bug("`" + e.name.str() + "` expanded to " + shown(cell));
  return entity(out, nested, cell->as_row(), false);
}

std::expected<void, error::ODataError> Writer::write_operation(std::string& out, const ir::value::Value& v,
                                                               const ir::operation::OperationType& ty) const {
  using OK = ir::operation::OperationType::Kind;
  if (v.is_null()) {
    out += "null";
    return {};
  }
  const auto misfit = [] {
    return std::unexpected(error::ODataError::internal("the result does not fit its supplied shape"));
  };
  switch (ty.kind) {
    case OK::Scalar: {
      if (auto bad = velid_webdata_catalog::binding::check_primitive(v, ty.scalar)) {
        return std::unexpected(error::ODataError::internal(*bad));
      }
      auto edm = velid_webdata_catalog::binding::edm(ty.scalar);
      if (!edm) return std::unexpected(error::ODataError::internal(edm.error()));
      return value(out, v, *edm);
    }
    case OK::Object:
      if (v.kind() != VK::Row) return misfit();
      return write_operation_row(out, v.as_row(), ty);
    case OK::Collection: {
      if (!ty.element) return misfit();
      const bool objects = ty.element->kind == OK::Object;
      if (objects ? v.kind() != VK::Rows : v.kind() != VK::Collection) return misfit();
      out += '[';
      bool first = true;
      const auto next = [&] {
        if (!first) out += ',';
        first = false;
      };
      if (objects) {
        for (const auto& r : v.as_rows()) {
          next();
          if (auto ok = write_operation_row(out, r, *ty.element); !ok) return ok;
        }
      } else {
        for (const auto& item : v.as_collection().items()) {
          next();
          if (auto ok = write_operation(out, item, *ty.element); !ok) return ok;
        }
      }
      out += ']';
      return {};
    }
  }
  return misfit();
}

std::expected<void, error::ODataError> Writer::write_operation_row(std::string& out,
                                                                   const std::vector<ir::value::Value>& row,
                                                                   const ir::operation::OperationType& ty) const {
  const std::size_t n = ty.fields ? ty.fields->size() : 0;
  if (row.size() != n)
    return std::unexpected(error::ODataError::internal("the result does not fit its supplied shape"));
  out += '{';
  for (std::size_t i = 0; i < n; ++i) {
    const ir::operation::OperationField& f = (*ty.fields)[i];
    if (row[i].is_null() && !f.optional) {
      return std::unexpected(error::ODataError::internal("a required result member is null"));
    }
    if (i > 0) out += ',';
    quoted(out, f.name.view());
    out += ':';
    if (auto ok = write_operation(out, row[i], f.ty); !ok) return ok;
  }
  out += '}';
  return {};
}

std::string Writer::collection_head(const lower::Shape& shape, std::optional<std::uint64_t> count) const {
  std::string out = "{";
  if (metadata != Metadata::None) {
    out += "\"@odata.context\":";
    quoted(out, context_url(shape, false));
    out += ',';
  }
  if (count) {
    out += "\"@odata.count\":";
    this->count(out, *count);
    out += ',';
  }
  out += "\"value\":[";
  return out;
}

void Writer::collection_tail(std::string& out, std::optional<std::uint64_t> trailing_count,
                             const std::optional<std::string>& next_link) const {
  out += ']';
  if (trailing_count) {
    out += ",\"@odata.count\":";
    count(out, *trailing_count);
  }
  if (next_link) {
    out += ",\"@odata.nextLink\":";
    quoted(out, *next_link);
  }
  out += '}';
}

std::expected<std::string, error::ODataError> Writer::collection(const lower::Shape& shape,
                                                                 const std::vector<Row>& rows,
                                                                 std::optional<std::uint64_t> total,
                                                                 const std::optional<std::string>& next_link) const {
  std::string out = collection_head(shape, total);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    if (auto ok = entity(out, shape, rows[i], false); !ok) return std::unexpected(std::move(ok.error()));
  }
  collection_tail(out, std::nullopt, next_link);
  return out;
}

}  // namespace velid_webdata_odata::json
