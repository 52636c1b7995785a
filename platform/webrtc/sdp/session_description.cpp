/*
 * Reads SDP text into a SessionDescription, writes one back as text, and interprets some attribute
 * values on request. SessionDescription::parse goes line by line: what precedes the first m= line
 * belongs to the session, what follows belongs to the latest media section. Attributes are stored
 * only as name and optional value; the parse_ functions and max_message_size check their contents
 * later, so a malformed rtpmap does not make the whole description fail. Errors are returned as
 * invalid_input with a message quoting the offending text or line.
 */
#include "platform/webrtc/sdp/session_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace platform::webrtc::sdp {
namespace {

std::unexpected<Error> bad(std::string message) { return fail(ErrorCode::invalid_input, std::move(message)); }

// The whole string must be a number that fits T. For an 8-bit T, "96" is read, while "300", "96a",
// "+96" and an empty string give nothing.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at spaces only; runs of spaces count as one separator and a tab stays inside its word.
// The results are views into s, so they must not outlive it, and parse_extmap relies on that to
// find a word's position.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && s[at] == ' ') ++at;
    std::size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    // Trailing spaces leave at and end both at the end of the text, and no empty word is added.
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

// Folds only ASCII letters, whatever the locale. Texts of different length are never equal.
bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Splits at the first colon, so later colons stay in the value: "rtpmap:96 opus/48000/2" has the
// name "rtpmap". "sendrecv" has no value, whereas "x:" has an empty one, and write_attributes
// keeps the two apart.
Attribute read_attribute(std::string_view v) {
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos) return {std::string(v), std::nullopt};
  return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

Result<MediaDescription> read_media_line(std::string_view v, std::size_t line_no) {
  auto w = words(v);
  if (w.size() < 4)
    return bad(
        fmt::format("SDP line {}: an m= line needs media, port, proto and at least one format: \"m={}\".", line_no, v));
  MediaDescription m;
  m.media = std::string(w[0]);
  std::string_view port = w[1];
  // The count after the slash is optional: "9/2" gives port 9 and count 2. It is cut off here so
  // that only the port itself is parsed below.
  if (std::size_t slash = port.find('/'); slash != std::string_view::npos) {
    auto count = number<std::uint16_t>(port.substr(slash + 1));
    if (!count)
      return bad(
          fmt::format("SDP line {}: the m= port count \"{}\" is not a number.", line_no, port.substr(slash + 1)));
    m.port_count = *count;
    port = port.substr(0, slash);
  }
  auto p = number<std::uint16_t>(port);
  // Parsing as 16 bits also rejects ports over 65535.
  if (!p) return bad(fmt::format("SDP line {}: the m= port \"{}\" is not a port number.", line_no, port));
  m.port = *p;
  m.proto = std::string(w[2]);
  for (std::size_t i = 3; i < w.size(); ++i) m.formats.emplace_back(w[i]);
  return m;
}

void write_attributes(std::string& out, const std::vector<Attribute>& attributes) {
  for (const auto& a : attributes) {
    out += "a=";
    out += a.name;
    if (a.value) {
      out += ':';
      out += *a.value;
    }
    out += "\r\n";
  }
}

void write_lines(std::string& out, const std::vector<Line>& lines) {
  for (const auto& l : lines) {
    out += l.type;
    out += '=';
    out += l.value;
    out += "\r\n";
  }
}

// Nothing means the attribute is absent; an empty view means it is there with no value or an empty
// one. Among duplicates the first wins. The view points into the attributes and lasts only as long
// as they stay unchanged.
std::optional<std::string_view> first_named(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const auto& a : attributes)
    if (a.name == name) return a.value ? std::string_view(*a.value) : std::string_view();
  return std::nullopt;
}

std::vector<std::string_view> all_named(const std::vector<Attribute>& attributes, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& a : attributes)
    if (a.name == name) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  return out;
}

// Once a section is open, parse refuses these letters. Of the known types that leaves i, c, b, k
// and a for a section, besides m, which opens the next one.
constexpr std::string_view kSessionOnly =
    "vosuepzt"
    "r";  // not allowed inside a media section
constexpr std::string_view kKnownTypes = "vosiuepcbtrzkam";

}  // namespace

std::optional<std::string_view> MediaDescription::attribute(std::string_view name) const {
  return first_named(attributes, name);
}
std::vector<std::string_view> MediaDescription::attributes_named(std::string_view name) const {
  return all_named(attributes, name);
}
std::optional<std::string_view> SessionDescription::attribute(std::string_view name) const {
  return first_named(attributes, name);
}
std::vector<std::string_view> SessionDescription::attributes_named(std::string_view name) const {
  return all_named(attributes, name);
}

Result<SessionDescription> SessionDescription::parse(std::string_view text) {
  // Checked first, so the work and the copies below are bounded by the size limit.
  if (text.size() > kMaxDescriptionSize)
    return bad(
        fmt::format("An SDP description of {} bytes is over the {} accepted.", text.size(), kMaxDescriptionSize));
  SessionDescription d;
  bool seen_version = false, seen_origin = false, seen_name = false;
  std::size_t line_no = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    // Takes both CRLF and bare LF endings. Only one CR is removed, so a second one is caught by
    // the check below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped but still counted, which keeps the line numbers in errors true to
    // the text.
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return bad(fmt::format("SDP line {} is not of the form <letter>=<value>: \"{}\".", line_no,
                             line.substr(0, std::min<std::size_t>(line.size(), 40))));
    // Such a character would otherwise end up in a stored value and be written out again by
    // to_string.
    if (std::ranges::any_of(line, [](char c) { return c == '\0' || c == '\r'; }))
      return bad(fmt::format("SDP line {} holds a NUL or a bare CR.", line_no));
    char type = line[0];
    std::string_view value = line.substr(2);
    if (kKnownTypes.find(type) == std::string_view::npos)
      return bad(fmt::format("SDP line {} has the unknown type letter '{}'.", line_no, type));
    // The first line that is not blank must be exactly "v=0". It is not stored, as to_string
    // writes it as a constant.
    if (!seen_version) {
      if (type != 'v' || value != "0")
        return bad(fmt::format("An SDP description must start with \"v=0\", not \"{}\" (line {}).", line, line_no));
      seen_version = true;
      continue;
    }
    if (type == 'm') {
      auto m = read_media_line(value, line_no);
      if (!m) return std::unexpected(m.error());
      d.media.push_back(std::move(*m));
      continue;
    }
    // From the first m= line on, nothing reaches the session-level switch below.
    if (!d.media.empty()) {
      if (kSessionOnly.find(type) != std::string_view::npos)
        return bad(fmt::format("SDP line {}: \"{}=\" belongs to the session, not to a media section.", line_no, type));
      // Looked up anew for each line, because adding a section can move the earlier ones in
      // memory.
      MediaDescription& m = d.media.back();
      if (type == 'a')
        m.attributes.push_back(read_attribute(value));
      else
        m.lines.push_back({type, std::string(value)});
      continue;
    }
    switch (type) {
      case 'v': return bad(fmt::format("SDP line {}: a second v= line.", line_no));
      case 'o':
        if (seen_origin) return bad(fmt::format("SDP line {}: a second o= line.", line_no));
        // Only the number of fields is checked; the line is kept as raw text.
        if (words(value).size() != 6)
          return bad(fmt::format("SDP line {}: an o= line has six fields, not \"{}\".", line_no, value));
        d.origin = std::string(value);
        seen_origin = true;
        break;
      case 's':
        if (seen_name) return bad(fmt::format("SDP line {}: a second s= line.", line_no));
        d.session_name = std::string(value);
        seen_name = true;
        break;
      case 'a': d.attributes.push_back(read_attribute(value)); break;
      // Other known types, such as t= and c=, are kept as they are and may repeat.
      default: d.lines.push_back({type, std::string(value)}); break;
    }
  }
  // Reached for empty text and for text of blank lines only, since any other first line has been
  // accepted or refused above.
  if (!seen_version) return bad("An SDP description is empty.");
  if (!seen_origin) return bad("An SDP description has no o= line.");
  if (!seen_name) return bad("An SDP description has no s= line.");
  return d;
}

// Writes a fixed order: v=, o=, s=, the other lines, then the attributes, and the same
// lines-then-attributes order in each section. Order within each group is kept, but a c= that
// followed an a= in the input comes out before it.
std::string SessionDescription::to_string() const {
  std::string out = "v=0\r\no=" + origin + "\r\ns=" + session_name + "\r\n";
  write_lines(out, lines);
  write_attributes(out, attributes);
  for (const auto& m : media) {
    out += "m=" + m.media + ' ' + std::to_string(m.port);
    if (m.port_count) out += '/' + std::to_string(*m.port_count);
    out += ' ' + m.proto;
    for (const auto& f : m.formats) out += ' ' + f;
    out += "\r\n";
    write_lines(out, m.lines);
    write_attributes(out, m.attributes);
  }
  return out;
}

// For "96 opus/48000/2" the result is payload type 96, encoding "opus", clock rate 48000 and 2
// channels. Without the last part, channels keeps its default from RtpMap.
Result<RtpMap> parse_rtpmap(std::string_view value) {
  auto w = words(value);
  if (w.size() != 2)
    return bad(fmt::format("An rtpmap is \"<payload type> <encoding>/<clock rate>[/<channels>]\", not \"{}\".", value));
  auto pt = number<std::uint8_t>(w[0]);
  if (!pt || *pt > 127) return bad(fmt::format("The rtpmap payload type \"{}\" is not 0-127.", w[0]));
  RtpMap map{.payload_type = *pt};
  std::string_view rest = w[1];
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0)
    return bad(fmt::format("The rtpmap \"{}\" has no encoding name and clock rate.", value));
  map.encoding = std::string(rest.substr(0, slash));
  rest = rest.substr(slash + 1);
  slash = rest.find('/');
  // Without a second slash this takes all that is left.
  auto rate = number<std::uint32_t>(rest.substr(0, slash));
  if (!rate || *rate == 0) return bad(fmt::format("The rtpmap clock rate in \"{}\" is not a positive number.", value));
  map.clock_rate = *rate;
  if (slash != std::string_view::npos) {
    // Everything after the second slash must be one number, so a third slash is an error.
    auto ch = number<std::uint32_t>(rest.substr(slash + 1));
    if (!ch || *ch == 0) return bad(fmt::format("The rtpmap channel count in \"{}\" is not a positive number.", value));
    map.channels = *ch;
  }
  return map;
}

// Splits at the first space only and keeps the parameters as raw text for Fmtp::parameter to
// search. A lone "96" is accepted and has no parameters.
Result<Fmtp> parse_fmtp(std::string_view value) {
  std::size_t space = value.find(' ');
  auto pt = number<std::uint8_t>(value.substr(0, space));
  if (!pt || *pt > 127) return bad(fmt::format("The fmtp payload type in \"{}\" is not 0-127.", value));
  Fmtp f{.payload_type = *pt};
  if (space != std::string_view::npos) f.parameters = std::string(value.substr(space + 1));
  return f;
}

// In "minptime=10; useinbandfec=1" the key "useinbandfec" gives "1". Keys match without regard to
// case, the first match wins, and items without an equals sign are passed over. The view points
// into parameters.
std::optional<std::string_view> Fmtp::parameter(std::string_view key) const {
  std::string_view rest = parameters;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The first equals sign divides the item, so "k=a=b" has the value "a=b".
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && iequal(item.substr(0, eq), key)) return item.substr(eq + 1);
  }
  return std::nullopt;
}

Result<RtcpFeedback> parse_rtcp_feedback(std::string_view value) {
  auto w = words(value);
  if (w.size() < 2 || w.size() > 3)
    return bad(fmt::format("An rtcp-fb is \"<payload type|*> <type> [<parameter>]\", not \"{}\".", value));
  // The star stands for all payload types and is stored as text, like a number.
  if (w[0] != "*") {
    auto pt = number<std::uint8_t>(w[0]);
    if (!pt || *pt > 127) return bad(fmt::format("The rtcp-fb payload type \"{}\" is not 0-127 or *.", w[0]));
  }
  return RtcpFeedback{std::string(w[0]), std::string(w[1]), w.size() == 3 ? std::string(w[2]) : std::string()};
}

Result<ExtMap> parse_extmap(std::string_view value) {
  auto w = words(value);
  if (w.size() < 2)
    return bad(fmt::format("An extmap is \"<id>[/<direction>] <uri> [<attributes>]\", not \"{}\".", value));
  ExtMap e;
  std::string_view id = w[0];
  if (std::size_t slash = id.find('/'); slash != std::string_view::npos) {
    e.direction = std::string(id.substr(slash + 1));
    id = id.substr(0, slash);
  }
  auto n = number<std::uint16_t>(id);
  // Ids 0 and 15 are refused because the one-byte RTP header extension form gives them special
  // meaning.
  if (!n || *n == 0 || *n > 255 || *n == 15) return bad(fmt::format("The extmap id \"{}\" is not 1-14 or 16-255.", id));
  e.id = *n;
  e.uri = std::string(w[1]);
  if (w.size() > 2) {
    // The attributes run from the third word to the end of the value, with their inner spacing
    // intact. In "1 uri a  b" the third word starts at 6, giving "a  b".
    std::size_t from = static_cast<std::size_t>(w[2].data() - value.data());
    e.attributes = std::string(value.substr(from));
  }
  return e;
}

// An absent attribute gives the default, and a present one without a number is an error.
Result<std::optional<std::uint64_t>> max_message_size(const MediaDescription& section) {
  auto value = section.attribute("max-message-size");
  if (!value) return kDefaultMaxMessageSize;
  auto n = number<std::uint64_t>(*value);
  if (!n) return bad(fmt::format("An a=max-message-size is a number of bytes, not \"{}\".", *value));
  // Zero means the peer takes messages of any size, which the empty optional expresses. Callers
  // must not read it as a missing attribute.
  if (*n == 0) return std::optional<std::uint64_t>{};
  return *n;
}

}  // namespace platform::webrtc::sdp
