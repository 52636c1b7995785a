#include "velid-webdata/odata/etag.h"

#include "platform/crypto/base64.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_odata::etag {

namespace {

bool needs_escape(unsigned char c) {
  return c < 0x21 || c > 0x7E || c == '!' || c == '"' || c == '%' || c == ',' || c == '\\' || c == '~';
}

}  // namespace

void escape(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t plain = 0;
  while (plain < bytes.size() && !needs_escape(static_cast<unsigned char>(bytes[plain]))) ++plain;
  if (plain == bytes.size()) {
    out += bytes;
    return;
  }
  out += bytes.substr(0, plain);
  for (std::size_t i = plain; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (needs_escape(c)) {
      out += '%';
      out += kHex[c >> 4U];
      out += kHex[c & 0x0FU];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void item(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += '!'; return;
    case K::Int64: out += std::to_string(v.as_int64()); return;
    case K::Decimal: {
      std::string text = v.as_decimal().to_string();
      if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
      }
      out += text;
      return;
    }
    case K::String: escape(out, v.as_string().view()); return;
    case K::Binary: {
      const auto& bytes = v.as_binary();
      out += platform::crypto::base64url_encode(bytes ? platform::crypto::ByteView(bytes->data(), bytes->size())
                                                      : platform::crypto::ByteView());
      return;
    }
    case K::Enum: out += std::to_string(v.as<velid_webdata_ir::value::EnumValue>().value); return;
    default: break;
  }
  const auto text = velid_webdata_ir::value::cast_scalar(
      v, velid_webdata_ir::types::ScalarType::of(velid_webdata_ir::types::ScalarType::Kind::String));
  if (!text || text->kind() != K::String) {
    out += "%00";
    return;
  }
  escape(out, text->as_string().view());
}

std::string encode(std::span<const std::pair<SharedStr, std::size_t>> columns, std::span<const Value> row) {
  std::string out = "W/\"";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += '~';
    const std::size_t at = columns[i].second;
    item(out, at < row.size() ? row[at] : Value::null());
  }
  out += '"';
  return out;
}

}  // namespace velid_webdata_odata::etag
