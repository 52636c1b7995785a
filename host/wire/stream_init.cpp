#include "host/wire/stream_init.h"

namespace tavric_host::wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at text[at], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(at);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < len) return 0;
  if (b(at + 1) < lo || b(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(at + i) < 0x80 || b(at + i) > 0xBF) return 0;
  }
  return len;
}

void append_quoted(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_uint(std::string& out, std::string_view key, std::uint64_t value) {
  out += ',';
  append_quoted(out, key);
  out += std::to_string(value);
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (const std::size_t len = utf8_sequence(text, at); len == 0) {
          out += kReplacement;
        } else {
          out.append(text.substr(at, len));
          at += len;
          continue;
        }
    }
    ++at;
  }
  return out;
}

std::string SourceIdent::to_json() const {
  std::string out = R"({"kind":")";
  out += window ? "window" : "display";
  out += '"';
  append_uint(out, "id", id);
  out += ',';
  append_quoted(out, "label");
  out += '"';
  out += json_escape(label);
  out += "\"}";
  return out;
}

std::string StreamInit::to_json() const {
  std::string out = "{";
  append_quoted(out, "role");
  out += '"';
  out += role;
  out += "\",";
  append_quoted(out, "codec");
  out += '"';
  out += codec;
  out += '"';
  append_uint(out, "codedWidth", coded_width);
  append_uint(out, "codedHeight", coded_height);
  if (src_width) append_uint(out, "srcWidth", *src_width);
  if (src_height) append_uint(out, "srcHeight", *src_height);
  if (b3) out += R"(,"b3":true)";
  if (chroma444) out += *chroma444 ? R"(,"chroma444":true)" : R"(,"chroma444":false)";
  append_uint(out, "sid", sid);
  append_uint(out, "epoch", epoch);
  if (src != nullptr) {
    out += ',';
    append_quoted(out, "src");
    out += src->to_json();
  }
  out += '}';
  return out;
}

std::string StreamInit::to_json_with_chroma_hevc_offer(const std::optional<ChromaHevcOffer>& offer) const {
  std::string out = to_json();
  if (!offer) return out;
  out.pop_back();
  out += ',';
  append_quoted(out, "hevcOfferCodec");
  out += '"';
  out += json_escape(offer->codec);
  out += '"';
  append_uint(out, "hevcOfferToken", offer->token);
  out += '}';
  return out;
}

}  // namespace tavric_host::wire
