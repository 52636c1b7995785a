#include "velid-webdata/odata/json.h"

#include <cmath>
#include <utility>

#include "platform/crypto/base64.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata/error.h"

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

}  // namespace

std::string Writer::context_url(const lower::Shape& shape, bool entity) const {
  std::string url = service_root + "/$metadata#" + shape.set_name.str();
  if (shape.is_explicit) {
    url += '(';
    bool first = true;
    for (const lower::ShapeCol& c : shape.cols) {
      if (!c.visible) continue;
      if (!first) url += ',';
      first = false;
      url += c.prop.name.view();
    }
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

std::expected<void, error::ODataError> Writer::entity(std::string& out, const lower::Shape& shape, const Row& row,
                                                      bool top) const {
  out += '{';
  bool first = true;
  if (top && metadata != Metadata::None) {
    out += "\"@odata.context\":";
    quoted(out, context_url(shape, true));
    first = false;
  }
  for (std::size_t i = 0; i < shape.cols.size() && i < row.size(); ++i) {
    if (!shape.cols[i].visible) continue;
    if (!first) out += ',';
    first = false;
    quoted(out, shape.cols[i].prop.name.view());
    out += ':';
    if (auto ok = value(out, row[i], shape.cols[i].prop.ty); !ok) return ok;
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
