/*
 * JSON text is assembled by appending members in a fixed order, without a JSON object in between.
 * Small helpers write the keys, numbers and escaped strings, and the stream's text embeds the
 * source's text as a nested object. The variant with an offer reopens the finished text to add its
 * members at the end.
 */
#include "host/media/wire/stream_init.h"

#include "strict-json/write.h"

namespace tavric_host::wire {
namespace {

// The key is copied without escaping, so it must be a plain literal, as it is at each call here.
void append_quoted(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// The comma comes first, so this can never write an object's first member.
void append_uint(std::string& out, std::string_view key, std::uint64_t value) {
  out += ',';
  append_quoted(out, key);
  out += std::to_string(value);
}

// `text` as a JSON string, quotation marks included. The viewer pins these
// bytes: \b and \f as \u00XX, DEL as itself.
void append_text(std::string& out, std::string_view text) {
  strict_json::write::append_string(
      out, text, {.escape_delete = false, .short_escapes = strict_json::write::ShortEscapes::line_and_tab});
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  append_text(out, text);
  // The quotation marks are always there, so empty input gives two characters and the substring is
  // empty.
  return out.substr(1, out.size() - 2);  // without the quotation marks
}

std::string SourceIdent::to_json() const {
  // The literal ends inside the open string value; the quotation mark added after the kind closes
  // it.
  std::string out = R"({"kind":")";
  out += window ? "window" : "display";
  out += '"';
  append_uint(out, "id", id);
  out += ',';
  append_quoted(out, "label");
  append_text(out, label);
  out += '}';
  return out;
}

std::string StreamInit::to_json() const {
  std::string out = "{";
  append_quoted(out, "role");
  append_text(out, role);
  out += ',';
  append_quoted(out, "codec");
  append_text(out, codec);
  append_uint(out, "codedWidth", coded_width);
  append_uint(out, "codedHeight", coded_height);
  // Presence decides, not the value: a width of 0 that is set is still written.
  if (src_width) append_uint(out, "srcWidth", *src_width);
  if (src_height) append_uint(out, "srcHeight", *src_height);
  // A clear b3 leaves no trace, while chroma444 has three states: absent, true and false.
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
  // Only the outer closing brace is removed, even when src has left two at the end. The comma is
  // always right, because the object already has members.
  out.pop_back();
  out += ',';
  append_quoted(out, "hevcOfferCodec");
  append_text(out, offer->codec);
  append_uint(out, "hevcOfferToken", offer->token);
  out += '}';
  return out;
}

}  // namespace tavric_host::wire
